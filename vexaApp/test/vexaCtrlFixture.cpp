// The test IOC of the magnet control program, and the journal of posted values.
#include "vexaCtrlFixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "dbAccess.h"
#include "dbEvent.h"
#include "dbStaticLib.h"
#include "db_field_log.h"
#include "epicsThread.h"
#include "errlog.h"
#include "iocInit.h"
#include "seqCom.h"
#include "seqPvt.h"
#include "testPorts.h"
#include "testTemp.h"
#include "vexaCtrl.h"

// Registers the record, device and driver support of the loaded definition; it must run after
// dbLoadDatabase and before dbLoadRecords.
extern "C" int vexaCtrlTest_registerRecordDeviceDriver(struct dbBase *pbase);

namespace vexaCtrlTest {

const char *const fastMacros =
    "PSONDLY=0.3,PSOFFDLY=0.3,RAMPSTARTDLY=0.2,SETTLE=0.2,ONDLY=0.2,TRIMRATE=100,DEGAUSRATE=100";

namespace {

// logLock guards logText, which onLog fills from the error log's listener. omitted collects omit()
// calls until start.
std::mutex logLock;
std::vector<std::pair<std::string, std::string>> omitted;

// The text of a database file without the record named "$(DEV):suffix".
std::string withoutRecord(const std::string &path, const std::string &suffix)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // The closing quote and parenthesis make the match exact, so the suffix "CALB" would not match
    // the record "CALBFITLSQ".
    const std::string head = "\"$(DEV):" + suffix + "\")";
    const auto at = text.find(head);
    if (at == std::string::npos)
        throw std::runtime_error("vexaCtrlTest: no record " + suffix + " in " + path);
    // The record is cut from its "record(" through the first line that starts with "}", including
    // that brace; this expects the closing brace at the start of a line.
    const auto begin = text.rfind("record(", at);
    const auto end = text.find("\n}", at);
    text.erase(begin, end + 2 - begin);
    return text;
}
std::string logText;

void onLog(void *, const char *message)
{
    std::lock_guard lk(logLock);
    logText += message;
}

dbAddr addrOf(const std::string &pv)
{
    dbAddr a;
    // Throws on an unknown name, so every accessor below fails loudly rather than reading garbage.
    if (dbNameToAddr(pv.c_str(), &a))
        throw std::runtime_error("vexaCtrlTest: no such field " + pv);
    return a;
}

} // namespace

void MagnetIoc::start(const std::vector<std::pair<std::string, std::string>> &magnets)
{
    // Copies without the omitted records, kept until the IOC has read them.
    VexaScratchDir copies("vexaCtrlTest");
    int copied = 0;
    std::vector<std::pair<std::string, std::string>> dbs;
    for (const auto &[dev, extra] : magnets) {
        std::string macros = "DEV=" + dev + "," + fastMacros;
        if (!extra.empty())
            macros += "," + extra;
        for (const char *db : {"vexaMagnet.db", "vexaMagnetSim.db"}) {
            std::string path = std::string(VEXA_SOURCE_DIR "/vexaApp/Db/") + db;
            // Only vexaMagnet.db is trimmed. Several omissions for one magnet chain: each copy is
            // made from the previous one, e.g. TM3 without CALBFITLSQ loads "1.db". The copies
            // live until startWith has loaded them and start returns.
            for (const auto &[odev, suffix] : omitted) {
                if (odev != dev || std::string(db) != "vexaMagnet.db")
                    continue;
                path = copies.write(std::to_string(++copied) + ".db", withoutRecord(path, suffix));
            }
            // Each magnet loads both files with DEV, fastMacros and then its extra macros, so an
            // extra macro follows the fast default it overrides, e.g. TM2's C1 and C2.
            dbs.emplace_back(path, macros);
        }
    }
    startWith(dbs);
}

void MagnetIoc::startWith(const std::vector<std::pair<std::string, std::string>> &dbs)
{
    // Order matters: the definition and registration come before the records, the records before
    // iocInit, and only then do programs get the Channel Access layer.
    vexaTestCaEnv();
    errlogAddListener(onLog, nullptr);
    if (dbLoadDatabase(VEXA_CTRL_TEST_DBD, nullptr, nullptr) ||
        vexaCtrlTest_registerRecordDeviceDriver(pdbbase))
        throw std::runtime_error("vexaCtrlTest: cannot load the definition");
    for (const auto &[path, macros] : dbs) {
        if (dbLoadRecords(path.c_str(), macros.c_str()))
            throw std::runtime_error("vexaCtrlTest: cannot load " + path);
    }
    if (iocInit())
        throw std::runtime_error("vexaCtrlTest: iocInit failed");
    seqrt::setPvLayerFactory(seqrt::channelAccessLayerFactory());
}

void MagnetIoc::omit(const std::string &dev, const std::string &suffix)
{
    omitted.emplace_back(dev, suffix);
}

void MagnetIoc::stop()
{
    iocShutdown();
    // The flush lets queued error messages reach the listener before the IOC is gone.
    errlogFlush();
}

bool MagnetIoc::startCtrl(const std::string &dev, double timeout)
{
    const std::string macros = "DEV=" + dev + ", name=" + dev;
    if (!seq(vexaCtrlProgram(), macros.c_str(), 0))
        return false;
    return waitFor(
        [&] {
            // Each poll checks for idle with a 0.05 s wait, so the overall timeout bounds the
            // wait.
            return state(dev) == "vexaCtrl_request_wait" && seqrt::waitIdle(dev.c_str(), 0.05);
        },
        timeout);
}

void MagnetIoc::stopCtrl(const std::string &dev)
{
    if (seqrt::instanceRunning(dev.c_str()))
        seqStop(dev.c_str());
}

std::string MagnetIoc::state(const std::string &dev) { return seqrt::currentState(dev.c_str(), 0); }

bool MagnetIoc::exists(const std::string &pv)
{
    dbAddr a;
    return dbNameToAddr(pv.c_str(), &a) == 0;
}

double MagnetIoc::get(const std::string &pv)
{
    dbAddr a = addrOf(pv);
    double v = 0;
    long n = 1;
    if (dbGetField(&a, DBR_DOUBLE, &v, nullptr, &n, nullptr))
        throw std::runtime_error("vexaCtrlTest: cannot read " + pv);
    return v;
}

std::string MagnetIoc::getString(const std::string &pv)
{
    dbAddr a = addrOf(pv);
    // The extra zeroed byte keeps the text terminated even when a value fills all MAX_STRING_SIZE
    // characters.
    char v[MAX_STRING_SIZE + 1] = {};
    long n = 1;
    if (dbGetField(&a, DBR_STRING, v, nullptr, &n, nullptr))
        throw std::runtime_error("vexaCtrlTest: cannot read " + pv);
    return v;
}

std::vector<double> MagnetIoc::getArray(const std::string &pv)
{
    dbAddr a = addrOf(pv);
    std::vector<double> v(a.no_elements);
    long n = a.no_elements;
    if (dbGetField(&a, DBR_DOUBLE, v.data(), nullptr, &n, nullptr))
        throw std::runtime_error("vexaCtrlTest: cannot read " + pv);
    // dbGetField lowers n to the count it delivered, so the vector shrinks to the elements
    // actually present.
    v.resize(size_t(n));
    return v;
}

void MagnetIoc::put(const std::string &pv, double value)
{
    dbAddr a = addrOf(pv);
    if (dbPutField(&a, DBR_DOUBLE, &value, 1))
        throw std::runtime_error("vexaCtrlTest: cannot write " + pv);
}

void MagnetIoc::putString(const std::string &pv, const std::string &value)
{
    dbAddr a = addrOf(pv);
    char v[MAX_STRING_SIZE] = {};
    // Longer values are cut to MAX_STRING_SIZE - 1 characters, leaving the zero terminator.
    value.copy(v, MAX_STRING_SIZE - 1);
    if (dbPutField(&a, DBR_STRING, v, 1))
        throw std::runtime_error("vexaCtrlTest: cannot write " + pv + " = " + value);
}

void MagnetIoc::request(const std::string &dev, const std::string &function)
{
    // The string form has the menu record map the state name to its code, e.g. "Trim" to 2.
    putString(dev + ":CTRL", function);
}

bool MagnetIoc::waitMessage(const std::string &dev, const std::string &text, double timeout)
{
    return waitFor([&] { return getString(dev + ":SNLSTATMSG") == text; }, timeout);
}

bool MagnetIoc::waitValue(const std::string &pv, double value, double timeout)
{
    // Compares for exact equality, so value must be exactly what the record holds.
    return waitFor([&] { return get(pv) == value; }, timeout);
}

std::string MagnetIoc::takeLog()
{
    // Flushing first hands pending messages to onLog; the swap leaves logText empty for the next
    // call.
    errlogFlush();
    std::lock_guard lk(logLock);
    std::string s;
    s.swap(logText);
    return s;
}

// ---------------------------------------------------------------------------------------

struct Journal::Sub {
    // A back pointer to the journal, so onEvent can append to the journal's entries.
    Journal *journal;
    std::string pv;
    dbAddr addr;
    dbEventSubscription es = nullptr;
};

Journal::Journal(const std::vector<std::string> &pvs)
{
    ctx_ = db_init_events();
    if (!ctx_ || db_start_events(ctx_, "vexaCtrlJournal", nullptr, nullptr,
                                 epicsThreadPriorityMedium) != DB_EVENT_OK)
        throw std::runtime_error("vexaCtrlTest: cannot start an event context");
    for (const auto &pv : pvs) {
        // A throw part-way through this loop leaves the Subs made so far in subs_ and the context
        // open.
        auto *s = new Sub{this, pv, addrOf(pv)};
        s->es = db_add_event(ctx_, &s->addr, onEvent, s, DBE_VALUE);
        if (!s->es)
            throw std::runtime_error("vexaCtrlTest: cannot subscribe to " + pv);
        db_event_enable(s->es);
        subs_.push_back(s);
    }
    // A mask no post carries: only the journal's own single posts reach the marker.
    if (!subs_.empty()) {
        // The marker sits on the first field's address but is reached only by db_post_single_event
        // in entries().
        marker_ = db_add_event(ctx_, &subs_[0]->addr, onMarker, this, 0x8000);
        if (!marker_)
            throw std::runtime_error("vexaCtrlTest: cannot add the journal's marker");
        db_event_enable(marker_);
    }
}

void Journal::onMarker(void *arg, dbAddr *, int, db_field_log *)
{
    auto *self = static_cast<Journal *>(arg);
    {
        std::lock_guard lk(self->lock_);
        // Counted under lock_, so entries() can wait on cv_ for the count to pass its target.
        ++self->markers_;
    }
    self->cv_.notify_all();
}

Journal::~Journal()
{
    // Subscriptions are cancelled and the context closed before the Subs are freed, because
    // callbacks hold pointers to them.
    for (Sub *s : subs_)
        db_cancel_event(s->es);
    if (marker_)
        db_cancel_event(marker_);
    db_close_events(ctx_);
    for (Sub *s : subs_)
        delete s;
}

void Journal::onEvent(void *arg, dbAddr *, int, db_field_log *pfl)
{
    auto *s = static_cast<Sub *>(arg);
    Entry e{s->pv, 0, ""};
    // Without a field log the entry keeps value 0 and empty text. A string is read only up to
    // MAX_STRING_SIZE characters, since it need not be terminated.
    if (pfl) {
        switch (s->addr.field_type) {
        case DBF_STRING:
            e.text.assign(pfl->field.dbf_string, strnlen(pfl->field.dbf_string, MAX_STRING_SIZE));
            break;
        case DBF_DOUBLE: e.value = pfl->field.dbf_double; break;
        case DBF_FLOAT: e.value = pfl->field.dbf_float; break;
        case DBF_LONG: e.value = pfl->field.dbf_long; break;
        case DBF_ULONG: e.value = pfl->field.dbf_ulong; break;
        case DBF_SHORT: e.value = pfl->field.dbf_short; break;
        case DBF_USHORT: e.value = pfl->field.dbf_ushort; break;
        case DBF_CHAR: e.value = pfl->field.dbf_char; break;
        case DBF_UCHAR: e.value = pfl->field.dbf_uchar; break;
        // Every remaining field type is read as an enum.
        default: e.value = pfl->field.dbf_enum; break;
        }
    }
    std::lock_guard lk(s->journal->lock_);
    s->journal->entries_.push_back(std::move(e));
}

std::vector<Journal::Entry> Journal::entries()
{
    std::unique_lock lk(lock_);
    // The marker is queued behind the posts made before it, so once its callback has run, the
    // earlier events have run too. lock_ is released while posting because the callbacks take it.
    // After 5 s the entries are returned as they are.
    if (marker_) {
        const unsigned want = markers_ + 1;
        lk.unlock();
        db_post_single_event(marker_);
        lk.lock();
        cv_.wait_for(lk, std::chrono::seconds(5), [&] { return markers_ >= want; });
    }
    return entries_;
}

std::vector<double> Journal::values(const std::string &pv)
{
    std::vector<double> v;
    for (const auto &e : entries())
        if (e.pv == pv)
            v.push_back(e.value);
    return v;
}

std::vector<std::string> Journal::texts(const std::string &pv)
{
    std::vector<std::string> v;
    for (const auto &e : entries())
        if (e.pv == pv)
            v.push_back(e.text);
    return v;
}

int Journal::find(const std::string &pv, double value, int from)
{
    const auto all = entries();
    // A negative from is taken as 0, and values are compared exactly.
    for (size_t i = size_t(from < 0 ? 0 : from); i < all.size(); ++i)
        if (all[i].pv == pv && all[i].value == value)
            return int(i);
    return -1;
}

} // namespace vexaCtrlTest
