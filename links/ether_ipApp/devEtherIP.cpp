// Device supports that connect records to ControlLogix tags: the link text names the PLC, the
// tag and flags; inputs read the tag's stored data, outputs change it and let the PLC's scan
// thread write it, and the scan thread's callbacks keep outputs in step with the PLC.
//
// Record routines run with the record locked and take only one tag's data lock. The registry
// (driver and PLC locks) is never entered under a record lock: a link changed at run time is
// parsed in place but registered by a worker thread that holds no record lock.
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm.h"
#include "cvtBpt.h"
#include "dbAccess.h"
#include "dbAddr.h"
#include "dbBase.h"
#include "ellLib.h"
#include "dbLock.h"
#include "dbScan.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "link.h"
#include "menuConvert.h"
#include "menuFtype.h"
#include "recGbl.h"
#include "recSup.h"

#include "aiRecord.h"
#include "aoRecord.h"
#include "biRecord.h"
#include "boRecord.h"
#include "mbbiDirectRecord.h"
#include "mbbiRecord.h"
#include "mbboDirectRecord.h"
#include "mbboRecord.h"
#include "stringinRecord.h"
#include "waveformRecord.h"

#include "drvEtherIPPvt.h"

#ifndef S_dev_noMemory
// Each record's DevicePrivate is allocated by init_record, filled from the LinkSpec that
// parse_link builds out of the link text, and bound to a PLC and TagInfo through register_tag and
// install. Each read, and each write's first pass, compares the link text with the stored copy. A
// difference clears the binding, bumps the generation and queues a Job for one worker thread,
// which registers the new tag and installs it only if the generation still matches. Inputs copy
// out of the tag's data under its data lock. Outputs that change the data set do_write and stay
// active until their driver callback processes them again.
#define S_dev_noMemory (M_devSup | 25) /* Memory allocation failed */
#endif

namespace {

// Bits of DevicePrivate::special, one per flag a link may carry.
enum SpecialOptions : unsigned {
    SPCO_READ_SINGLE_ELEMENT = 0x0001,
    SPCO_SCAN_PERIOD = 0x0002,
    SPCO_BIT = 0x0004,
    SPCO_FORCE = 0x0008,
    SPCO_PLC_ERRORS = 0x0010,
    SPCO_PLC_TASK_SLOW = 0x0020,
    SPCO_LIST_ERRORS = 0x0040,
    SPCO_LIST_TICKS = 0x0080,
    SPCO_LIST_SCAN_TIME = 0x0100,
    SPCO_LIST_MIN_SCAN_TIME = 0x0200,
    SPCO_LIST_MAX_SCAN_TIME = 0x0400,
    SPCO_TAG_TRANSFER_TIME = 0x0800,
    SPCO_LIST_TIME = 0x1000,
};
// The union of the nine statistic bits, PLC_ERRORS (0x0010) through LIST_TIME (0x1000); any of
// them makes an ai report a driver statistic instead of tag data.
constexpr unsigned SPCO_STATISTICS = 0x1FF0;

// The trailing space in 'S ' and 'B ' makes those entries match only a word that link_words joined
// with its number.
struct SpecialOption {
    const char *text;
    size_t length;
    unsigned bit;
};

// Compared in this order by prefix of the given length: the first match wins.
const SpecialOption special_options[] = {
    {"E", 1, SPCO_READ_SINGLE_ELEMENT},
    {"S ", 2, SPCO_SCAN_PERIOD},
    {"B ", 2, SPCO_BIT},
    {"FORCE", 5, SPCO_FORCE},
    {"PLC_ERRORS", 10, SPCO_PLC_ERRORS},
    {"PLC_TASK_SLOW", 13, SPCO_PLC_TASK_SLOW},
    {"LIST_ERRORS", 11, SPCO_LIST_ERRORS},
    {"LIST_TICKS", 10, SPCO_LIST_TICKS},
    {"LIST_SCAN_TIME", 14, SPCO_LIST_SCAN_TIME},
    {"LIST_MIN_SCAN_TIME", 18, SPCO_LIST_MIN_SCAN_TIME},
    {"LIST_MAX_SCAN_TIME", 18, SPCO_LIST_MAX_SCAN_TIME},
    {"TAG_TRANSFER_TIME", 17, SPCO_TAG_TRANSFER_TIME},
    {"LIST_TIME", 9, SPCO_LIST_TIME},
};

// Per-record state, allocated zeroed by init_record and hung on DPVT. The strings are heap copies
// made by setText. plc and tag stay null until a registration is installed, and reads and writes
// refuse the data while either is null.
struct DevicePrivate {
    // The link as last analysed; check_link compares the live link text against it to detect a
    // change.
    char *link_text;
    char *PLC_name;
    char *string_tag;
    // Tag element the record starts at; for a bit record, the 32-bit element holding its first
    // bit.
    size_t element;
    // Selects the first bit within element; a bit record's further bits run upward from it.
    CN_UDINT mask;
    unsigned special;
    PLC *plc;
    TagInfo *tag;
    IOSCANPVT ioscanpvt;
    // Registration bookkeeping: what the record asks of the registry, where its callback is
    // hooked (only touched during initialisation and by the relink worker), and which link
    // analysis is current.
    DBLINK *link; // the record's INP or OUT
    // scan_callback for inputs, a check_*_callback for outputs; this is what gets hooked onto the
    // tag.
    EIPCallback callback;
    // Elements the record holds (NELM for a waveform, otherwise 1); bits is the number of bits a
    // bit record covers, 0 for value records.
    size_t count;
    size_t bits;
    bool output;
    // Where the callback is hooked right now, which can lag plc and tag while a relink job is
    // queued.
    PLC *cb_plc;
    TagInfo *cb_tag;
    // Bumped by each link change; a Job carries the value it was made for, so a job outdated by a
    // later change does not install its tag.
    unsigned long generation;
    // Heap copy of the key built in Complaints::finish, freed by forget.
    char *complaint; // what the record last said about its configuration; record lock held
};

// What a link text asks for, found without touching the registry.
struct LinkSpec {
    std::string plc_name;
    std::string tag;
    unsigned special = 0;
    // Seconds between the tag's transfers; parse_link always leaves it positive.
    double period = 0.0;
    size_t element = 0;
    // Last 32-bit element the bit range touches; it differs from element only when a bit record's
    // bits cross an element boundary.
    size_t last_element = 0;
    // Defaults to bit 0 of the element.
    CN_UDINT mask = 1;
};

// Any record type can be passed, because each starts with the dbCommon fields.
DevicePrivate *pvtOf(const void *rec)
{
    return static_cast<DevicePrivate *>(static_cast<const dbCommon *>(rec)->dpvt);
}

dbCommon *common(void *rec) { return static_cast<dbCommon *>(rec); }

// What one processing of a record says about its configuration: a bit or element beyond
// the tag, a FTVL or a type that cannot be converted. A misconfigured record is processed
// again and again; it says so once, and again only when what it says changes or after it
// has worked in between. Messages of the tag conversions are collected on this thread while
// one is active. Record lock held.
class Complaints {
public:
    // Makes itself this thread's active collector and points EIP_printf_capture at captured_. It
    // remembers the previous collector and capture so that nested instances restore them in
    // finish.
    Complaints(dbCommon *rec, DevicePrivate *pvt)
        : rec_(rec), pvt_(pvt), outer_(active_), outer_capture_(EIP_printf_capture)
    {
        active_ = this;
        EIP_printf_capture = &captured_;
    }
    // An instance left without an explicit finish, as on an early return, counts as a failed
    // access.
    ~Complaints() { finish(false); }
    Complaints(const Complaints &) = delete;
    Complaints &operator=(const Complaints &) = delete;

    // An errlog message; said at once when no record is listening.
    static void say(const char *format, ...) EIP_PRINTF_STYLE(1, 2)
    {
        char text[256];
        va_list ap;
        va_start(ap, format);
        // Longer messages are cut to 255 characters.
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        if (active_)
            active_->add(Kind::errlog, 0, text);
        else
            errlogPrintf("%s", text);
    }
    // Collected only when the active instance belongs to this same record; any other record's
    // error is reported at once.
    static void record_error(long status, dbCommon *rec, const char *text)
    {
        if (active_ && active_->rec_ == rec)
            active_->add(Kind::record, status, text);
        else
            recGblRecordError(status, rec, text);
    }

    // `worked`: the record's access succeeded, so a later fault is news again.
    void finish(bool worked)
    {
        // finish runs once; the destructor's call after an explicit finish does nothing.
        if (done_)
            return;
        done_ = true;
        // Restored before printing, so the messages below go straight out instead of being
        // captured again.
        active_ = outer_;
        EIP_printf_capture = outer_capture_;
        flush_captured();
        // Success drops the stored key, so the next fault prints even if it repeats the previous
        // one.
        if (worked) {
            forget();
            return;
        }
        if (said_.empty() || !pvt_)
            return;
        // Encodes each message's kind, status and text in order; for example, an errlog message
        // 'x' contributes "10:x\n", since eip, errlog and record are kinds 0, 1 and 2.
        std::string key;
        for (const Said &m : said_)
            key += char('0' + int(m.kind)) + std::to_string(m.status) + ':' + m.text + '\n';
        // Same set of messages as last time: stay silent.
        if (pvt_->complaint && key == pvt_->complaint)
            return;
        forget();
        // If the copy cannot be allocated, the messages still print, and the same set prints again
        // next time.
        pvt_->complaint = static_cast<char *>(std::malloc(key.size() + 1));
        if (pvt_->complaint)
            std::memcpy(pvt_->complaint, key.c_str(), key.size() + 1);
        for (const Said &m : said_) {
            switch (m.kind) {
            case Kind::eip: EIP_printf(0, "%s", m.text.c_str()); break;
            case Kind::errlog: errlogPrintf("%s", m.text.c_str()); break;
            case Kind::record: recGblRecordError(m.status, rec_, m.text.c_str()); break;
            }
        }
    }

    // A changed link makes whatever the record says news again.
    static void forget(DevicePrivate *pvt)
    {
        std::free(pvt->complaint);
        pvt->complaint = nullptr;
    }

private:
    enum class Kind { eip, errlog, record };
    struct Said {
        Kind kind;
        long status;
        std::string text;
    };
    void forget()
    {
        if (pvt_)
            forget(pvt_);
    }
    // Turns captured output into one eip entry, keeping its order relative to the say and
    // record_error entries that follow.
    void flush_captured()
    {
        if (!captured_.empty())
            said_.push_back({Kind::eip, 0, captured_});
        captured_.clear();
    }
    void add(Kind kind, long status, const char *text)
    {
        flush_captured();
        said_.push_back({kind, status, text});
    }

    // Per thread, because each collector must see only the messages of the processing running on
    // its own thread.
    static thread_local Complaints *active_;
    dbCommon *rec_;
    DevicePrivate *pvt_;
    Complaints *outer_;
    std::string *outer_capture_;
    std::string captured_;
    std::vector<Said> said_;
    bool done_ = false;
};
thread_local Complaints *Complaints::active_ = nullptr;


// The link field of each supported record type, found once at initialisation by name so
// that one routine serves all ten.
DBLINK *linkOf(dbCommon *rec, bool output)
{
    dbAddr addr;
    std::string name = std::string(rec->name) + (output ? ".OUT" : ".INP");
    // Non-zero means the record has no such field; init_record then refuses the record.
    if (dbNameToAddr(name.c_str(), &addr))
        return nullptr;
    return static_cast<DBLINK *>(addr.pfield);
}

bool setText(char **target, const std::string &text)
{
    return EIP_strdup(target, text.data(), text.size());
}

// ------------------------------------------------------------------- link analysis

double get_period(dbCommon *rec)
{
    // Passive, event and I/O Intr come at or before SCAN_IO_EVENT in the SCAN menu and have no
    // period.
    if (rec->scan <= SCAN_IO_EVENT)
        return -1.0;
    dbAddr addr;
    std::string name = std::string(rec->name) + ".SCAN";
    if (dbNameToAddr(name.c_str(), &addr))
        return -1.0;
    char text[MAX_STRING_SIZE + 1] = {};
    long n = 1;
    if (dbGet(&addr, DBR_STRING, text, nullptr, &n, nullptr))
        return -1.0;
    // The menu choice is read as text; for example, ".5 second" gives 0.5. A choice without
    // "second" is not a period.
    if (!std::strstr(text, "second"))
        return -1.0;
    char *end = nullptr;
    double period = std::strtod(text, &end);
    if (end == text || !std::isfinite(period))
        return -1.0;
    return period;
}

// A number after "S " or "B ": the word holds it, and nothing but it follows.
bool flag_number(const std::string &word, double *value)
{
    // The word is "S <n>" or "B <n>", so the number starts after two characters. For example, "B
    // 7" gives 7, while "B 7x" and a bare "B" fail.
    if (word.size() <= 2)
        return false;
    const char *text = word.c_str() + 2;
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

// Splits the link into words; "S" and "B" take the number that follows as part of the word.
std::vector<std::string> link_words(const char *text)
{
    std::vector<std::string> words;
    const char *p = text;
    auto skip = [&] {
        while (*p == ' ' || *p == '\t')
            ++p;
    };
    auto word = [&] {
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t')
            ++p;
        return std::string(start, p);
    };
    skip();
    while (*p) {
        std::string w = word();
        // A lone S or B takes the next word as its number, so "S 0.5" becomes one word. At the end
        // of the text it stays alone, and parse_link then rejects it.
        if ((w == "S" || w == "B")) {
            skip();
            if (*p)
                w += " " + word();
        }
        words.push_back(w);
        skip();
    }
    return words;
}

// Fills spec from the words in this order: PLC, tag, then flags. On failure it prints why and
// returns S_db_badField. plc_name is already set once a first word exists, which callers use to
// keep PLC_name for the dump.
long parse_link(dbCommon *rec, const char *text, size_t count, size_t bits, LinkSpec *spec)
{
    std::vector<std::string> words = link_words(text);
    if (words.empty()) {
        errlogPrintf("devEtherIP (%s): Missing PLC in link '%s'\n", rec->name, text);
        return S_db_badField;
    }
    spec->plc_name = words[0];
    if (words.size() < 2) {
        errlogPrintf("devEtherIP (%s): Missing tag in link '%s'\n", rec->name, text);
        return S_db_badField;
    }
    spec->tag = words[1];
    double scan_flag = 0.0;
    long bit_number = 0;
    for (size_t i = 2; i < words.size(); ++i) {
        const std::string &w = words[i];
        const SpecialOption *found = nullptr;
        for (const SpecialOption &o : special_options)
            if (w.compare(0, o.length, o.text, o.length) == 0 && w.size() >= o.length) {
                found = &o;
                break;
            }
        // Reached only for a lone S or B without a number; mapping it to its flag lets the number
        // check below report the error.
        if (!found && (w == "S" || w == "B"))
            found = w == "S" ? &special_options[1] : &special_options[2];
        if (!found) {
            errlogPrintf("devEtherIP (%s): Invalid flag '%s' in link '%s'\n", rec->name,
                         w.c_str(), text);
            return S_db_badField;
        }
        spec->special |= found->bit;
        if (found->bit == SPCO_READ_SINGLE_ELEMENT && count > 1) {
            errlogPrintf("devEtherIP (%s): Array record cannot use 'E' flag ('%s')\n", rec->name,
                         text);
            return S_db_badField;
        }
        if (found->bit == SPCO_SCAN_PERIOD && !flag_number(w, &scan_flag)) {
            errlogPrintf("devEtherIP (%s): Error in scan flag in link '%s'\n", rec->name, text);
            return S_db_badField;
        }
        if (found->bit == SPCO_BIT) {
            double v = 0.0;
            // Only bits of one 32-bit element can be named.
            if (!flag_number(w, &v) || v < 0.0 || v >= 32.0) {
                errlogPrintf("devEtherIP (%s): Error in bit flag in link '%s'\n", rec->name,
                             text);
                return S_db_badField;
            }
            // The fraction is dropped: "B 3.9" gives bit 3.
            bit_number = static_cast<long>(v);
        }
    }

    // The period is chosen in this order: a positive S flag, then a periodic SCAN, then the
    // driver's default rate, then 1 s with a warning. "S 0" passes the flag check but falls
    // through to SCAN.
    if ((spec->special & SPCO_SCAN_PERIOD) && scan_flag > 0.0)
        spec->period = scan_flag;
    else if ((spec->period = get_period(rec)) > 0.0) {
    } else if (drvEtherIP_default_rate > 0.0)
        spec->period = drvEtherIP_default_rate;
    else {
        spec->period = 1.0;
        errlogPrintf("devEtherIP (%s): cannot decode SCAN field, no scan flag given\n",
                     rec->name);
        errlogPrintf("Device support will use the default of %g secs, ", spec->period);
        errlogPrintf("please complete the record configuration\n");
    }

    size_t index = 0;
    const std::string &tag = spec->tag;
    // With E, the brackets stay in the tag name sent to the driver and element stays 0.
    if (!tag.empty() && tag.back() == ']' && !(spec->special & SPCO_READ_SINGLE_ELEMENT)) {
        size_t open = tag.rfind('[');
        bool ok = open != std::string::npos && open > 0;
        if (ok) {
            const char *digits = tag.c_str() + open + 1;
            char *end = nullptr;
            errno = 0;
            // Base 0 accepts decimal, 0x hex or leading-0 octal. "a[0x10]" gives tag "a" and index
            // 16, while "a[]", "[3]" and "a[-1]" are refused.
            long v = std::strtol(digits, &end, 0);
            ok = end != digits && *end == ']' && end + 1 == tag.c_str() + tag.size() &&
                 errno != ERANGE && v >= 0;
            if (ok) {
                index = static_cast<size_t>(v);
                spec->tag = tag.substr(0, open);
            }
        }
        if (!ok) {
            errlogPrintf("devEtherIP (%s): malformed array tag in '%s'\n", rec->name, text);
            return S_db_badField;
        }
    }

    if (count > 1 && (bits > 0 || (spec->special & SPCO_BIT))) {
        errlogPrintf("devEtherIP (%s): cannot access bits for array records\n", rec->name);
        return S_db_badField;
    }
    // For value records and B links, the index picks the element and the B number picks the bit;
    // for example, "a[4] B 3" gives element 4 and mask 0x8.
    if (bits == 0 || (spec->special & SPCO_BIT)) {
        spec->mask = CN_UDINT(1) << bit_number;
        spec->element = index;
        spec->last_element = index;
    } else {
        spec->mask = CN_UDINT(1) << (index % 32);
        spec->element = index / 32;
        spec->last_element = (index + bits - 1) / 32;
    }
    return 0;
}

// Hooks the record's callback onto its current tag, or takes it off, as the record's kind
// and SCAN ask. Never under the record's lock.
void sync_callback(dbCommon *rec)
{
    // plc and tag are read under the record lock because check_link and run_job change them; the
    // driver is called only after unlocking.
    DevicePrivate *pvt = pvtOf(rec);
    dbScanLock(rec);
    PLC *plc = pvt->plc;
    TagInfo *tag = pvt->tag;
    // Outputs always follow the PLC's value, while inputs need the callback only while SCAN is I/O
    // Intr.
    const bool want = plc && tag && (pvt->output || rec->scan == SCAN_IO_EVENT);
    dbScanUnlock(rec);
    // A changed tag is unhooked here and the new one hooked below; an unchanged tag stays hooked
    // without a driver call.
    if (pvt->cb_tag && (!want || pvt->cb_tag != tag)) {
        drvEtherIP_remove_callback(pvt->cb_plc, pvt->cb_tag, pvt->callback, rec);
        pvt->cb_plc = nullptr;
        pvt->cb_tag = nullptr;
    }
    if (want && !pvt->cb_tag) {
        drvEtherIP_add_callback(plc, tag, pvt->callback, rec);
        pvt->cb_plc = plc;
        pvt->cb_tag = tag;
    }
}

// Finds the PLC and registers the tag; the messages of a failed registration.
TagInfo *register_tag(dbCommon *rec, DevicePrivate *pvt, const LinkSpec &spec, PLC **plc)
{
    *plc = drvEtherIP_find_PLC(spec.plc_name.c_str());
    if (!*plc) {
        errlogPrintf("devEtherIP (%s): unknown PLC '%s'\n", rec->name, spec.plc_name.c_str());
        return nullptr;
    }
    // Asks for enough elements to reach last_element. A scalar record has count 1, so element 4
    // registers 5 elements, and a waveform at index 0 registers NELM.
    TagInfo *tag =
        drvEtherIP_add_tag(*plc, spec.period, spec.tag.c_str(), pvt->count + spec.last_element);
    if (!tag)
        errlogPrintf("devEtherIP (%s): cannot register tag '%s' with driver\n", rec->name,
                     spec.tag.c_str());
    return tag;
}

// Called during initialisation or with the record lock held, because reads and writes use these
// fields under that lock.
void install(DevicePrivate *pvt, const LinkSpec &spec, PLC *plc, TagInfo *tag)
{
    pvt->element = spec.element;
    pvt->mask = spec.mask;
    pvt->special = spec.special;
    pvt->plc = plc;
    pvt->tag = tag;
}

// ------------------------------------------------------------------- relink worker

struct Job {
    dbCommon *rec;
    unsigned long generation;
    bool relink; // false: only bring the callback in line with SCAN
    // Parsed link; left empty when relink is false.
    LinkSpec spec;
};

// Never destroyed: the worker waits on them until the process ends.
std::mutex &jobMutex = *new std::mutex;
std::condition_variable &jobWake = *new std::condition_variable;
std::deque<Job> &jobs = *new std::deque<Job>;
bool workerRunning = false;
bool workerBusy = false;

void run_job(Job &job)
{
    dbCommon *rec = job.rec;
    DevicePrivate *pvt = pvtOf(rec);
    if (job.relink) {
        // Off the old tag first, whatever comes of the new link.
        if (pvt->cb_tag) {
            drvEtherIP_remove_callback(pvt->cb_plc, pvt->cb_tag, pvt->callback, rec);
            pvt->cb_plc = nullptr;
            pvt->cb_tag = nullptr;
        }
        PLC *plc = nullptr;
        TagInfo *tag = register_tag(rec, pvt, job.spec, &plc);
        // Registration failed: check_link already cleared plc and tag, so the record alarms until
        // its link changes again.
        if (!tag)
            return;
        dbScanLock(rec);
        // A later link change bumped the generation while this job registered; that change's own
        // job will install.
        const bool current = pvt->generation == job.generation;
        if (current)
            install(pvt, job.spec, plc, tag);
        dbScanUnlock(rec);
        if (!current)
            return;
        sync_callback(rec);
        // Only after an install; outdated and failed jobs return before reaching here.
        drvEtherIP_restart();
        return;
    }
    // SCAN changed or the new link was refused: sync_callback adds or drops the hook to match.
    sync_callback(rec);
}

void worker()
{
    std::unique_lock<std::mutex> lock(jobMutex);
    for (;;) {
        // Jobs run one at a time in queue order, with jobMutex released while the driver is
        // called, so queue_job and devEtherIP_sync are not held up.
        jobWake.wait(lock, [] { return !jobs.empty(); });
        Job job = std::move(jobs.front());
        jobs.pop_front();
        // workerBusy covers the time between popping a job and finishing it, when the queue may
        // already be empty.
        workerBusy = true;
        lock.unlock();
        run_job(job);
        lock.lock();
        workerBusy = false;
        // Wakes devEtherIP_sync, which rechecks for an empty queue and an idle worker.
        jobWake.notify_all();
    }
}

void queue_job(Job job)
{
    std::lock_guard<std::mutex> lock(jobMutex);
    // Started by the first job; the thread stays detached for the rest of the process.
    if (!workerRunning) {
        std::thread(worker).detach();
        workerRunning = true;
    }
    jobs.push_back(std::move(job));
    jobWake.notify_all();
}

// ------------------------------------------------------------------- initialisation

long analyze_link(dbCommon *rec, DevicePrivate *pvt, const char *text)
{
    // Stored before parsing, so a link that fails here is not analysed again by check_link until
    // its text changes.
    if (!setText(&pvt->link_text, text)) {
        errlogPrintf("devEtherIP (%s): Cannot copy link\n", rec->name);
        return S_dev_noMemory;
    }
    LinkSpec spec;
    long status = parse_link(rec, text, pvt->count, pvt->bits, &spec);
    // PLC_name is kept even when parsing fails later, for dump_DevicePrivate.
    if (!spec.plc_name.empty() && !setText(&pvt->PLC_name, spec.plc_name)) {
        errlogPrintf("devEtherIP (%s): Cannot copy PLC\n", rec->name);
        return S_dev_noMemory;
    }
    if (status)
        return status;
    if (!setText(&pvt->string_tag, spec.tag)) {
        errlogPrintf("devEtherIP (%s): Cannot copy tag\n", rec->name);
        return S_dev_noMemory;
    }
    PLC *plc = nullptr;
    TagInfo *tag = register_tag(rec, pvt, spec, &plc);
    if (!tag)
        return S_db_badField;
    install(pvt, spec, plc, tag);
    // Same rule as sync_callback: outputs are always hooked, inputs only while SCAN is I/O Intr.
    if (pvt->output || rec->scan == SCAN_IO_EVENT) {
        drvEtherIP_add_callback(plc, tag, pvt->callback, rec);
        pvt->cb_plc = plc;
        pvt->cb_tag = tag;
    }
    return 0;
}

long check_link(dbCommon *rec, DevicePrivate *pvt);

// Told by the database when a record's link was changed: the new link is taken up at once
// (registered by the worker), not only at the record's next processing.
long add_record(dbCommon *rec)
{
    // A link that is refused shows its alarm at once: the record may have no other reason
    // to process.
    DevicePrivate *pvt = pvtOf(rec);
    // pvt is null when init_record failed before allocating it.
    if (pvt && check_link(rec, pvt))
        scanOnce(rec);
    return 0;
}
long del_record(dbCommon *) { return 0; }
dsxt devEtherIP_dsxt = {add_record, del_record};

// Lets the database change the record's link at run time.
void extend(dbCommon *rec)
{
    if (!rec->rdes)
        return;
    // Walks the record type's device supports and attaches devEtherIP_dsxt to each entry using
    // this record's DSET, leaving an entry that already has an extension alone.
    for (ELLNODE *n = ellFirst(&rec->rdes->devList); n; n = ellNext(n)) {
        devSup *sup = reinterpret_cast<devSup *>(n);
        if (sup->pdset == rec->dset && !sup->pdsxt)
            sup->pdsxt = &devEtherIP_dsxt;
    }
}

long init_record(dbCommon *rec, EIPCallback callback, bool output, size_t count, size_t bits)
{
    // Runs first, so run-time link changes reach add_record even when initialisation fails below.
    extend(rec);
    // calloc zeroes the struct, so every pointer, generation and cb_* field starts null or 0.
    DevicePrivate *pvt = static_cast<DevicePrivate *>(std::calloc(1, sizeof(DevicePrivate)));
    if (!pvt) {
        errlogPrintf("devEtherIP (%s): cannot allocate DPVT\n", rec->name);
        return S_dev_noMemory;
    }
    pvt->callback = callback;
    pvt->count = count;
    pvt->bits = bits;
    pvt->output = output;
    // Attached before the checks, so a record that fails here still has DPVT and repeats its link
    // error at each processing.
    rec->dpvt = pvt;
    DBLINK *link = pvt->link = linkOf(rec, output);
    if (!link || link->type != INST_IO) {
        errlogPrintf("devEtherIP (%s): INP is not INST_IO\n", rec->name);
        return S_db_badField;
    }
    // Set up before analyze_link, so get_ioint_info has a handle even when the link is refused.
    scanIoInit(&pvt->ioscanpvt);
    return analyze_link(rec, pvt, link->value.instio.string ? link->value.instio.string : "");
}

// A changed link is parsed here, under the record's lock; its registration is left to the
// relink worker. Until that is done the record has no tag and alarms.
long check_link(dbCommon *rec, DevicePrivate *pvt)
{
    DBLINK *link = pvt->link;
    if (!link || link->type != INST_IO) {
        errlogPrintf("devEtherIP (%s): INP is not INST_IO\n", rec->name);
        return S_db_badField;
    }
    const char *text = link->value.instio.string ? link->value.instio.string : "";
    // Unchanged text is the usual path on every processing; nothing else is done.
    if (pvt->link_text && std::strcmp(pvt->link_text, text) == 0)
        return 0;
    if (rec->tpro)
        printf("Rec '%s': EtherIP link has changed, restarting\n", rec->name);
    // Until the worker installs the new tag, lock_data fails and the record alarms.
    rec->udf = 1;
    pvt->plc = nullptr;
    pvt->tag = nullptr;
    // Makes any job still queued for an earlier text outdated.
    ++pvt->generation;
    Complaints::forget(pvt);
    if (!setText(&pvt->link_text, text)) {
        errlogPrintf("devEtherIP (%s): Cannot copy link\n", rec->name);
        return S_dev_noMemory;
    }
    Job job{rec, pvt->generation, true, {}};
    long status = parse_link(rec, text, pvt->count, pvt->bits, &job.spec);
    if (!job.spec.plc_name.empty() && !setText(&pvt->PLC_name, job.spec.plc_name)) {
        errlogPrintf("devEtherIP (%s): Cannot copy PLC\n", rec->name);
        return S_dev_noMemory;
    }
    if (status) {
        // Nothing to register, but the callback leaves the old tag.
        job.relink = false;
        queue_job(std::move(job));
        return status;
    }
    if (!setText(&pvt->string_tag, job.spec.tag)) {
        errlogPrintf("devEtherIP (%s): Cannot copy tag\n", rec->name);
        return S_dev_noMemory;
    }
    queue_job(std::move(job));
    return 0;
}

// run is 0 before record initialisation and 1 after it, so the threads start once every tag has
// been registered.
long init(int run)
{
    // Every entry table shares this routine: the threads start once.
    if (run == 1 && drvEtherIP_running() == 0)
        drvEtherIP_restart();
    return 0;
}

// The int argument (add or delete) is not needed, because the worker's sync_callback reads SCAN
// itself. During iocInit interruptAccept is false, and analyze_link has already hooked the
// callback.
long get_ioint_info(int, dbCommon *rec, IOSCANPVT *ppvt)
{
    DevicePrivate *pvt = pvtOf(rec);
    if (!pvt)
        return S_dev_NoInit;
    *ppvt = pvt->ioscanpvt;
    // SCAN changed at run time: the callback follows, off the record's lock.
    if (interruptAccept)
        queue_job(Job{rec, pvt->generation, false, {}});
    return 0;
}

// ------------------------------------------------------------------- data access

void dump_DevicePrivate(const dbCommon *rec)
{
    const DevicePrivate *pvt = pvtOf(rec);
    if (!pvt) {
        printf("   Device Private = 0\n");
        return;
    }
    printf("   link_text  : '%s'\n", pvt->link_text ? pvt->link_text : "");
    printf("   PLC_name   : '%s'\n", pvt->PLC_name ? pvt->PLC_name : "");
    printf("   string_tag : '%s', element %d\n", pvt->string_tag ? pvt->string_tag : "",
           (int)pvt->element);
    printf("   mask       : 0x%08X    spec. opts.: %d\n", (unsigned)pvt->mask, (int)pvt->special);
    printf("   plc        : 0x%08X    tag        : 0x%08X\n",
           (unsigned)reinterpret_cast<uintptr_t>(pvt->plc),
           (unsigned)reinterpret_cast<uintptr_t>(pvt->tag));
}

bool check_data(const dbCommon *rec, const DevicePrivate *pvt)
{
    // The same tests as lock_data but without the data lock; used only for the trace in
    // check_ao_callback.
    return pvt && pvt->plc && pvt->tag && pvt->tag->scanlist && pvt->tag->valid_data_size > 0 &&
           pvt->element < pvt->tag->elements;
}

// On success the tag's data lock is held.
bool lock_data(dbCommon *rec, DevicePrivate *pvt)
{
    if (!pvt || !pvt->plc || !pvt->tag || !pvt->tag->scanlist) {
        // rec->sevr still holds the last processing's severity, so a lasting fault prints once
        // rather than at every processing.
        if (rec->sevr != INVALID_ALARM)
            printf("devEtherIP lock_data (%s): no tag\n", rec->name);
        return false;
    }
    if (epicsMutexLock(pvt->tag->data_lock) != epicsMutexLockOK) {
        if (rec->sevr != INVALID_ALARM)
            printf("devEtherIP lock_data (%s): no lock\n", rec->name);
        return false;
    }
    // Unlocks before returning false: the lock is held only when true is returned.
    if (!pvt->tag->valid_data_size || pvt->element >= pvt->tag->elements) {
        epicsMutexUnlock(pvt->tag->data_lock);
        if (rec->tpro && rec->sevr != INVALID_ALARM)
            printf("devEtherIP lock_data (%s): no data\n", rec->name);
        return false;
    }
    return true;
}

void unlock_data(DevicePrivate *pvt) { epicsMutexUnlock(pvt->tag->data_lock); }

CN_UINT type_of(const TagInfo *tag)
{
    CN_UINT type;
    // The first two bytes of the tag's data hold its CIP type code.
    unpack_UINT(tag->data, &type);
    return type;
}

// The element lies inside the tag's valid data (data lock held).
bool element_ok(const TagInfo *tag, size_t element)
{
    if (tag->valid_data_size < 2)
        return false;
    size_t el = CIP_Type_size(type_of(tag));
    // A type for which CIP_Type_size gives 0 allows element 0 only.
    if (el == 0)
        return element == 0;
    // The data is the 2-byte type followed by elements of the type's size. A REAL is 4 bytes, so
    // element 2 needs 2 + 3·4 = 14 valid bytes.
    return 2 + (element + 1) * el <= tag->valid_data_size;
}

bool get_element_UDINT(const TagInfo *tag, size_t element, CN_UDINT *value)
{
    return element_ok(tag, element) && get_CIP_UDINT(tag->data, element, value);
}

bool get_bits(dbCommon *rec, DevicePrivate *pvt, size_t bits, epicsUInt32 *rval)
{
    const TagInfo *tag = pvt->tag;
    size_t element = pvt->element;
    CN_UDINT mask = pvt->mask, value = 0;
    if (!get_element_UDINT(tag, element, &value)) {
        Complaints::say("EIP get_bits(%s), element %d failed\n", rec->name, (int)element);
        return false;
    }
    epicsUInt32 result = 0;
    // Bit i of the result comes from the i-th bit upward from mask. For example, mask 1<<30 with 4
    // bits reads bits 30 and 31 of element, then bits 0 and 1 of element+1.
    for (size_t i = 0; i < bits; ++i) {
        if (value & mask)
            result |= epicsUInt32(1) << i;
        // Stops before shifting, so a range ending on bit 31 does not load an element past the
        // registered last one.
        if (i + 1 == bits)
            break;
        mask <<= 1;
        // A mask shifted past bit 31 wraps to 0, so reading continues at bit 0 of the next
        // element.
        if (mask == 0) {
            mask = 1;
            ++element;
            if (!get_element_UDINT(tag, element, &value)) {
                Complaints::say("EIP get_bits(%s), element %d failed\n", rec->name, (int)element);
                return false;
            }
        }
    }
    *rval = result;
    return true;
}

bool put_bits(dbCommon *rec, DevicePrivate *pvt, size_t bits, epicsUInt32 rval)
{
    TagInfo *tag = pvt->tag;
    size_t element = pvt->element;
    CN_UDINT mask = pvt->mask, value = 0;
    auto fail = [&] {
        Complaints::say("EIP put_bits(%s), element %d failed\n", rec->name, (int)element);
        return false;
    };
    if (!get_element_UDINT(tag, element, &value))
        return fail();
    for (size_t i = 0; i < bits; ++i) {
        // Read-modify-write: only the bits in the range change, and the rest of each element keeps
        // what the tag held.
        if (rval & (epicsUInt32(1) << i))
            value |= mask;
        else
            value &= ~mask;
        if (i + 1 == bits)
            break;
        mask <<= 1;
        if (mask == 0) {
            // The finished element is written back before moving on.
            if (!put_CIP_UDINT(tag->data, element, value))
                return fail();
            mask = 1;
            ++element;
            if (!get_element_UDINT(tag, element, &value))
                return fail();
        }
    }
    // The last element touched is written here.
    if (!put_CIP_UDINT(tag->data, element, value))
        return fail();
    return true;
}

void read_alarm(dbCommon *rec) { recGblSetSevr(rec, READ_ALARM, INVALID_ALARM); }
void write_alarm(dbCommon *rec) { recGblSetSevr(rec, WRITE_ALARM, INVALID_ALARM); }

// Common start of every read: trace, link check. Non-zero: the status to return.
long start_read(dbCommon *rec, DevicePrivate *pvt)
{
    if (rec->tpro)
        dump_DevicePrivate(rec);
    if (!pvt) {
        read_alarm(rec);
        return S_dev_NoInit;
    }
    // Runs on each processing, so a link changed at run time is detected and queued here as well.
    long status = check_link(rec, pvt);
    if (status)
        read_alarm(rec);
    return status;
}

// ------------------------------------------------------------------- inputs

double statistic(const DevicePrivate *pvt)
{
    // The first set flag in this order wins. Since only statistic links get here, falling through
    // means TAG_TRANSFER_TIME. LIST_TICKS and LIST_TIME both give the scan time's seconds.
    const unsigned s = pvt->special;
    // Dereferenced under the data lock, after lock_data has checked plc, tag and scanlist.
    const ScanList *list = pvt->tag->scanlist;
    if (s & SPCO_PLC_ERRORS)
        return double(pvt->plc->plc_errors);
    if (s & SPCO_PLC_TASK_SLOW)
        return double(pvt->plc->slow_scans);
    if (s & SPCO_LIST_ERRORS)
        return double(list->list_errors);
    if (s & (SPCO_LIST_TICKS | SPCO_LIST_TIME))
        return double(list->scan_time.secPastEpoch);
    if (s & SPCO_LIST_SCAN_TIME)
        return list->last_scan_time;
    if (s & SPCO_LIST_MIN_SCAN_TIME)
        return list->min_scan_time;
    if (s & SPCO_LIST_MAX_SCAN_TIME)
        return list->max_scan_time;
    return pvt->tag->transfer_time;
}

long ai_read(aiRecord *rec)
{
    dbCommon *c = common(rec);
    DevicePrivate *pvt = pvtOf(rec);
    if (long status = start_read(c, pvt))
        return status;
    // direct means VAL was set here, so 2 is returned and the record skips the RVAL conversion;
    // direct is cleared only when RVAL was set.
    bool ok = false, direct = true;
    Complaints said(c, pvt);
    if (lock_data(c, pvt)) {
        if (pvt->special & SPCO_STATISTICS) {
            rec->val = statistic(pvt);
            ok = true;
        } else if (type_of(pvt->tag) == T_CIP_REAL) {
            double value;
            ok = element_ok(pvt->tag, pvt->element) &&
                 get_CIP_double(pvt->tag->data, pvt->element, &value);
            if (ok)
                rec->val = value;
        } else {
            CN_DINT value;
            ok = element_ok(pvt->tag, pvt->element) &&
                 get_CIP_DINT(pvt->tag->data, pvt->element, &value);
            if (ok) {
                rec->rval = value;
                direct = false;
            }
        }
        unlock_data(pvt);
    }
    said.finish(ok);
    if (ok)
        rec->udf = 0;
    else
        read_alarm(c);
    // A failed read also returns 2, so the old RVAL is not converted into VAL.
    return direct ? 2 : 0;
}

template <class Rec>
long bits_read(Rec *rec, size_t bits)
{
    dbCommon *c = common(rec);
    DevicePrivate *pvt = pvtOf(rec);
    if (long status = start_read(c, pvt))
        return status;
    bool ok = false;
    Complaints said(c, pvt);
    if (lock_data(c, pvt)) {
        epicsUInt32 rval = 0;
        // RVAL gets the bits from bit 0 upward; the record converts it, which is why SHFT is
        // forced to 0 at initialisation.
        ok = get_bits(c, pvt, bits, &rval);
        if (ok)
            rec->rval = rval;
        unlock_data(pvt);
    }
    said.finish(ok);
    if (ok)
        rec->udf = 0;
    else
        read_alarm(c);
    return 0;
}

long bi_read(biRecord *rec) { return bits_read(rec, 1); }
long mbbi_read(mbbiRecord *rec) { return bits_read(rec, rec->nobt); }
long mbbi_direct_read(mbbiDirectRecord *rec) { return bits_read(rec, rec->nobt); }

long si_read(stringinRecord *rec)
{
    dbCommon *c = common(rec);
    DevicePrivate *pvt = pvtOf(rec);
    if (long status = start_read(c, pvt))
        return status;
    bool ok = false;
    Complaints said(c, pvt);
    if (lock_data(c, pvt)) {
        char text[sizeof rec->val];
        // Only element 0 of a string tag is read; all sizeof VAL bytes are copied.
        ok = pvt->element == 0 && get_CIP_STRING(pvt->tag->data, text, sizeof text);
        if (ok)
            std::memcpy(rec->val, text, sizeof text);
        unlock_data(pvt);
    }
    said.finish(ok);
    if (ok)
        rec->udf = 0;
    else
        read_alarm(c);
    return 0;
}

long wf_read(waveformRecord *rec)
{
    dbCommon *c = common(rec);
    DevicePrivate *pvt = pvtOf(rec);
    if (long status = start_read(c, pvt))
        return status;
    bool ok = false;
    Complaints said(c, pvt);
    if (lock_data(c, pvt)) {
        const TagInfo *tag = pvt->tag;
        const size_t nelm = rec->nelm;
        if (tag->elements < nelm) {
            // Registered for fewer elements than the record holds: left as it is.
            unlock_data(pvt);
            return 0;
        }
        const CN_UINT type = type_of(tag);
        size_t i = 0;
        bool type_ok = true;
        // FTVL must suit the tag type: REAL needs DOUBLE, SINT needs CHAR or UCHAR, and any other
        // type needs LONG or CHAR. CHAR from a wider type keeps the low byte, so 0x1234 gives
        // 0x34.
        if (type == T_CIP_REAL) {
            if (rec->ftvl == menuFtypeDOUBLE) {
                double *out = static_cast<double *>(rec->bptr);
                // Each loop stops at the first element outside the valid data; ok then fails below
                // and NORD keeps its old value.
                for (double v; i < nelm && element_ok(tag, i) && get_CIP_double(tag->data, i, &v); ++i)
                    out[i] = v;
            } else {
                // Collected by said, because the active collector belongs to this record, so it
                // prints once until the fault changes or a read works.
                Complaints::record_error(S_db_badField, common(rec),
                                  "EtherIP: tag data type requires waveform FTVL==DOUBLE");
                type_ok = false;
            }
        } else if (type == T_CIP_SINT) {
            if (rec->ftvl == menuFtypeCHAR || rec->ftvl == menuFtypeUCHAR) {
                CN_USINT *out = static_cast<CN_USINT *>(rec->bptr);
                for (CN_USINT v; i < nelm && element_ok(tag, i) && get_CIP_USINT(tag->data, i, &v); ++i)
                    out[i] = v;
            } else {
                Complaints::record_error(S_db_badField, common(rec),
                                  "EtherIP: tag data type requires waveform FTVL==CHAR/UCHAR");
                type_ok = false;
            }
        } else if (rec->ftvl == menuFtypeLONG) {
            epicsInt32 *out = static_cast<epicsInt32 *>(rec->bptr);
            for (CN_DINT v; i < nelm && element_ok(tag, i) && get_CIP_DINT(tag->data, i, &v); ++i)
                out[i] = v;
        } else if (rec->ftvl == menuFtypeCHAR) {
            epicsInt8 *out = static_cast<epicsInt8 *>(rec->bptr);
            for (CN_DINT v; i < nelm && element_ok(tag, i) && get_CIP_DINT(tag->data, i, &v); ++i)
                out[i] = static_cast<epicsInt8>(v & 0xFF);
        } else {
            Complaints::record_error(S_db_badField, common(rec),
                              "EtherIP: tag type requires waveform FTVL==LONG or CHAR");
            type_ok = false;
        }
        unlock_data(pvt);
        ok = type_ok && i == nelm;
        if (ok)
            rec->nord = static_cast<epicsUInt32>(nelm);
    }
    said.finish(ok);
    if (ok)
        rec->udf = 0;
    else
        read_alarm(c);
    return 0;
}

void scan_callback(void *arg)
{
    // Hooked only for I/O Intr inputs (see sync_callback); it asks for the record's I/O Intr scan.
    dbCommon *rec = static_cast<dbCommon *>(arg);
    if (rec->tpro)
        printf("EIP scan_callback('%s')\n", rec->name);
    DevicePrivate *pvt = pvtOf(rec);
    if (pvt)
        scanIoRequest(pvt->ioscanpvt);
}

// ------------------------------------------------------------------- outputs

// The write a completing output asked for went out and was confirmed: the tag holds valid
// data and no write of it is pending.
bool write_confirmed(DevicePrivate *pvt)
{
    if (!pvt || !pvt->tag)
        return false;
    TagInfo *tag = pvt->tag;
    if (epicsMutexLock(tag->data_lock) != epicsMutexLockOK)
        return false;
    // Both flags clear with valid data counts as confirmed; a valid_data_size of 0 counts as
    // failed.
    bool ok = tag->valid_data_size > 0 && !tag->do_write && !tag->is_writing;
    epicsMutexUnlock(tag->data_lock);
    return ok;
}

// The tag holds valid data and a write is still to go out: the record stays active until the
// transfer that carries it has been handled.
bool write_pending(DevicePrivate *pvt)
{
    if (!pvt || !pvt->tag)
        return false;
    TagInfo *tag = pvt->tag;
    if (epicsMutexLock(tag->data_lock) != epicsMutexLockOK)
        return false;
    bool pending = tag->valid_data_size > 0 && (tag->do_write || tag->is_writing);
    epicsMutexUnlock(tag->data_lock);
    return pending;
}

// A write whose failure the record reports is not sent later: when the PLC returns, it
// would overwrite what the PLC or a newer write set meanwhile.
void withdraw_write(DevicePrivate *pvt)
{
    if (!pvt || !pvt->tag)
        return;
    TagInfo *tag = pvt->tag;
    if (epicsMutexLock(tag->data_lock) != epicsMutexLockOK)
        return;
    // The write is dropped only when the tag has no valid data and no transfer is under way;
    // otherwise it is left to go out.
    if (tag->valid_data_size == 0 && !tag->is_writing)
        tag->do_write = false;
    epicsMutexUnlock(tag->data_lock);
}

void mark_write(dbCommon *rec, TagInfo *tag)
{
    // Another write already queued on this tag: the flag stays set, and one transfer carries the
    // data as it now stands.
    if (tag->do_write)
        EIP_printf(6, "'%s': already writing\n", rec->name);
    // The caller holds the data lock. PACT 1 keeps the record active until its output callback
    // processes it again.
    tag->do_write = true;
    rec->pact = 1;
}

// Steps 1 and 2 of every write; `done` when the caller returns the result at once.
long start_write(dbCommon *rec, DevicePrivate *pvt, bool *done)
{
    *done = true;
    // The second pass, started by check_output once the write is no longer pending, completes the
    // record.
    if (rec->pact) {
        if (rec->tpro)
            printf("'%s': written\n", rec->name);
        if (!write_confirmed(pvt)) {
            withdraw_write(pvt);
            write_alarm(rec);
        }
        rec->pact = 0;
        return 0;
    }
    if (rec->tpro)
        dump_DevicePrivate(rec);
    if (!pvt) {
        write_alarm(rec);
        return S_dev_NoInit;
    }
    long status = check_link(rec, pvt);
    if (status) {
        write_alarm(rec);
        return status;
    }
    *done = false;
    return 0;
}

long ao_write(aoRecord *rec)
{
    dbCommon *c = common(rec);
    DevicePrivate *pvt = pvtOf(rec);
    bool done;
    long status = start_write(c, pvt, &done);
    if (done)
        return status;
    Complaints said(c, pvt);
    if (!lock_data(c, pvt)) {
        write_alarm(c);
        return 0;
    }
    TagInfo *tag = pvt->tag;
    bool ok;
    // REAL tags are compared with and written from VAL; other types use RVAL, which the record has
    // already converted.
    if (type_of(tag) == T_CIP_REAL) {
        double current;
        ok = element_ok(tag, pvt->element) && get_CIP_double(tag->data, pvt->element, &current);
        // A value equal to the tag's is not written, and the record completes at once with PACT
        // still 0.
        if (ok && current != rec->val) {
            if (c->tpro)
                printf("'%s': write %g!\n", c->name, rec->val);
            ok = put_CIP_double(tag->data, pvt->element, rec->val);
            if (ok)
                mark_write(c, tag);
        }
    } else {
        CN_DINT current;
        ok = element_ok(tag, pvt->element) && get_CIP_DINT(tag->data, pvt->element, &current);
        if (ok && current != rec->rval) {
            if (c->tpro)
                printf("'%s': write %ld (0x%lX)!\n", c->name, (long)rec->rval,
                       (unsigned long)rec->rval);
            ok = put_CIP_DINT(tag->data, pvt->element, rec->rval);
            if (ok)
                mark_write(c, tag);
        }
    }
    unlock_data(pvt);
    said.finish(ok);
    if (ok)
        c->udf = 0;
    else
        write_alarm(c);
    return 0;
}

template <class Rec>
long bits_write(Rec *rec, size_t bits)
{
    dbCommon *c = common(rec);
    DevicePrivate *pvt = pvtOf(rec);
    bool done;
    long status = start_write(c, pvt, &done);
    if (done)
        return status;
    Complaints said(c, pvt);
    if (!lock_data(c, pvt)) {
        write_alarm(c);
        return 0;
    }
    TagInfo *tag = pvt->tag;
    epicsUInt32 current = 0;
    bool ok = get_bits(c, pvt, bits, &current);
    // Only the bits the record covers are compared; an unchanged value is not written.
    if (ok && current != rec->rval) {
        if (c->tpro)
            printf("'%s': write %lu\n", c->name, (unsigned long)rec->rval);
        ok = put_bits(c, pvt, bits, rec->rval);
        if (ok)
            mark_write(c, tag);
    }
    unlock_data(pvt);
    said.finish(ok);
    if (ok)
        c->udf = 0;
    else
        write_alarm(c);
    return 0;
}

long bo_write(boRecord *rec) { return bits_write(rec, 1); }
long mbbo_write(mbboRecord *rec) { return bits_write(rec, rec->nobt); }
long mbbo_direct_write(mbboDirectRecord *rec) { return bits_write(rec, rec->nobt); }

void process_record(dbCommon *rec)
{
    // Calls the record type's process routine directly; check_output holds dbScanLock around it.
    reinterpret_cast<long (*)(dbCommon *)>(rec->rset->process)(rec);
}

// Steps shared by the output callbacks. `read` fetches the PLC's value under the data lock
// and tells whether it differs from the record's; `take` copies it into the record; `keep`
// traces the value kept for FORCE.
template <class Read, class Take, class Keep>
void check_output(dbCommon *rec, Read read, Take take, Keep keep)
{
    DevicePrivate *pvt = pvtOf(rec);
    bool process_once = false;
    dbScanLock(rec);
    // A write in progress completes once the driver no longer has it queued or sending; until then
    // each callback tries again.
    if (rec->pact) {
        if (!write_pending(pvt))
            process_record(rec);
    } else {
        // The checks of check_data, made under the data lock together with the read.
        bool valid = false, differs = false, readable = false;
        Complaints said(rec, pvt);
        if (pvt && pvt->plc && pvt->tag && pvt->tag->scanlist &&
            epicsMutexLock(pvt->tag->data_lock) == epicsMutexLockOK) {
            valid = pvt->tag->valid_data_size > 0 && pvt->element < pvt->tag->elements;
            readable = valid && read(&differs);
            said.finish(readable);
            epicsMutexUnlock(pvt->tag->data_lock);
        }
        if (!valid) {
            // The record's write then fails and raises its alarm.
            process_record(rec);
        } else if (readable && (rec->udf || rec->sevr == INVALID_ALARM || differs)) {
            // Updates only when the record has no good value yet or the PLC's value differs. With
            // FORCE, a defined record keeps its value so that processing writes it back over the
            // PLC's; an undefined record always takes the PLC's value.
            if (rec->udf || !(pvt->special & SPCO_FORCE))
                take();
            else
                keep();
            // Periodic records process on their own. Passive, event and I/O Intr records are
            // queued once after the lock is dropped, so a taken value is posted or a kept one is
            // written.
            process_once = rec->scan < SCAN_1ST_PERIODIC;
        }
    }
    dbScanUnlock(rec);
    if (process_once)
        scanOnce(rec);
}

void check_ao_callback(void *arg)
{
    aoRecord *rec = static_cast<aoRecord *>(arg);
    dbCommon *c = common(rec);
    DevicePrivate *pvt = pvtOf(rec);
    if (c->tpro) {
        if (c->pact)
            printf("EIP check_ao_callback('%s'), pact=%d\n", c->name, c->pact);
        else if (!check_data(c, pvt))
            printf("EIP check_ao_callback('%s'), no data\n", c->name);
    }
    // Filled by the read lambda and used by take, which runs later under the same record lock.
    bool real = false;
    double dvalue = 0.0;
    CN_DINT ivalue = 0;
    check_output(
        c,
        [&](bool *differs) {
            const TagInfo *tag = pvt->tag;
            if (!element_ok(tag, pvt->element))
                return false;
            real = type_of(tag) == T_CIP_REAL;
            if (real) {
                if (!get_CIP_double(tag->data, pvt->element, &dvalue))
                    return false;
                *differs = dvalue != rec->val;
            } else {
                if (!get_CIP_DINT(tag->data, pvt->element, &ivalue))
                    return false;
                *differs = ivalue != rec->rval;
            }
            return true;
        },
        [&] {
            if (real) {
                if (c->tpro)
                    printf("'%s': got %g from driver\n", c->name, dvalue);
                rec->pval = rec->val = dvalue;
                c->udf = 0;
                if (c->tpro)
                    printf("'%s': updated record's value %g\n", c->name, rec->val);
                return;
            }
            if (c->tpro)
                printf("AO '%s': got %ld from driver\n", c->name, (long)ivalue);
            // Raw to engineering units: (raw + ROFF) × ASLO if non-zero, plus AOFF, then LINR. For
            // example, raw 100 with ASLO 0.5, AOFF 1 and SLOPE with ESLO 2, EOFF 3 gives 51, then
            // 105.
            double value = double(ivalue) + double(rec->roff);
            if (rec->aslo != 0.0)
                value *= rec->aslo;
            value += rec->aoff;
            switch (rec->linr) {
            case menuConvertNO_CONVERSION: break;
            case menuConvertSLOPE:
            case menuConvertLINEAR: value = value * rec->eslo + rec->eoff; break;
            default:
            {
                // 1: extrapolated beyond the table, still a value.
                long status = cvtRawToEngBpt(&value, rec->linr, 0, &rec->pbrk, &rec->lbrk);
                // Any other breakpoint status leaves VAL and RVAL untouched.
                if (status != 0 && status != 1)
                    return;
                break;
            }
            }
            rec->rval = ivalue;
            rec->pval = rec->val = value;
            c->udf = 0;
            if (c->tpro)
                printf("'%s': updated record's value to %g\n", c->name, rec->val);
        },
        [&] {
            if (!c->tpro)
                return;
            if (real)
                printf("'%s': will re-write record's value %g\n", c->name, rec->val);
            else
                printf("AO '%s': will re-write record's rval 0x%X\n", c->name,
                       (unsigned)rec->rval);
        });
}

template <class Rec, class Assign>
void check_bits_callback(Rec *rec, size_t bits, Assign assign, const char *keep_format)
{
    dbCommon *c = common(rec);
    DevicePrivate *pvt = pvtOf(rec);
    epicsUInt32 value = 0;
    check_output(
        c,
        [&](bool *differs) {
            if (!get_bits(c, pvt, bits, &value))
                return false;
            *differs = value != rec->rval;
            return true;
        },
        [&] {
            if (c->tpro)
                printf("'%s': got %lu from driver\n", c->name, (unsigned long)value);
            // RVAL is set first, so assign can derive VAL from it.
            rec->rval = value;
            assign();
            c->udf = 0;
            if (c->tpro)
                printf("'%s': updated record to tag, val = %u\n", c->name, (unsigned)rec->val);
        },
        [&] {
            if (c->tpro)
                printf(keep_format, c->name, (unsigned)rec->rval);
        });
}

void check_bo_callback(void *arg)
{
    boRecord *rec = static_cast<boRecord *>(arg);
    check_bits_callback(rec, 1, [rec] { rec->val = rec->rval != 0; },
                        "'%s': will re-write record's value %u\n");
}

void check_mbbo_callback(void *arg)
{
    mbboRecord *rec = static_cast<mbboRecord *>(arg);
    check_bits_callback(
        rec, rec->nobt,
        [rec] {
            if (rec->sdef) {
                // ZRVL through FFVL are read as 16 consecutive values; VAL stays 65535 when none
                // equals RVAL.
                const epicsUInt32 *states = &rec->zrvl;
                rec->val = 65535;
                for (epicsEnum16 i = 0; i < 16; ++i)
                    if (states[i] == rec->rval) {
                        rec->val = i;
                        break;
                    }
            } else {
                // With no states defined, RVAL becomes the state number, cut to 16 bits.
                rec->val = static_cast<epicsEnum16>(rec->rval);
            }
            if (common(rec)->tpro)
                printf("--> val = %u\n", (unsigned)rec->val);
        },
        "'%s': will re-write record's rval 0x%X\n");
}

void check_mbbo_direct_callback(void *arg)
{
    mbboDirectRecord *rec = static_cast<mbboDirectRecord *>(arg);
    // VAL takes the low 16 bits of RVAL.
    check_bits_callback(rec, rec->nobt,
                        [rec] { rec->val = static_cast<epicsUInt16>(rec->rval); },
                        "'%s': re-write record's rval 0x%X\n");
}

// ------------------------------------------------------------------- entry tables

long ai_init_record(aiRecord *rec)
{
    // Any LINR other than SLOPE is replaced by no conversion.
    if (rec->linr != menuConvertSLOPE)
        rec->linr = menuConvertNO_CONVERSION;
    return init_record(common(rec), scan_callback, false, 1, 0);
}
long bi_init_record(biRecord *rec) { return init_record(common(rec), scan_callback, false, 1, 1); }
long mbbi_init_record(mbbiRecord *rec)
{
    // get_bits already places the first bit at bit 0 of RVAL, so no shift is needed.
    rec->shft = 0;
    return init_record(common(rec), scan_callback, false, 1, rec->nobt);
}
long mbbi_direct_init_record(mbbiDirectRecord *rec)
{
    rec->shft = 0;
    return init_record(common(rec), scan_callback, false, 1, rec->nobt);
}
long si_init_record(stringinRecord *rec)
{
    return init_record(common(rec), scan_callback, false, 1, 0);
}
long wf_init_record(waveformRecord *rec)
{
    // count NELM makes register_tag ask for NELM elements plus the index.
    return init_record(common(rec), scan_callback, false, rec->nelm, 0);
}

// Outputs start from the PLC's value: nothing to convert at initialisation.
long output_status(long status) { return status ? status : 2; }
long ao_init_record(aoRecord *rec)
{
    return output_status(init_record(common(rec), check_ao_callback, true, 1, 0));
}
long bo_init_record(boRecord *rec)
{
    return output_status(init_record(common(rec), check_bo_callback, true, 1, 1));
}
long mbbo_init_record(mbboRecord *rec)
{
    rec->shft = 0;
    // SHFT 0 for the same reason as mbbi.
    return output_status(init_record(common(rec), check_mbbo_callback, true, 1, rec->nobt));
}
long mbbo_direct_init_record(mbboDirectRecord *rec)
{
    rec->shft = 0;
    return output_status(
        init_record(common(rec), check_mbbo_direct_callback, true, 1, rec->nobt));
}

// Entry table in the order the database reads it: count, report, init, init_record,
// get_ioint_info, read or write, then a sixth slot left null.
struct DSET6 {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, io, special;
};
// The five-entry form used for stringin and waveform.
struct DSET5 {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, io;
};

// Casts each typed routine to the generic DEVSUPFUN that the tables hold.
template <class F>
DEVSUPFUN fn(F f)
{
    return reinterpret_cast<DEVSUPFUN>(f);
}

} // namespace

// Blocks until the queue is empty and the worker is idle, including jobs queued while waiting.
extern "C" void devEtherIP_sync(void)
{
    std::unique_lock<std::mutex> lock(jobMutex);
    jobWake.wait(lock, [] { return jobs.empty() && !workerBusy; });
}

extern "C" {
DSET6 devAiEtherIP = {6, nullptr, fn(init), fn(ai_init_record), fn(get_ioint_info),
                      fn(ai_read), nullptr};
DSET6 devBiEtherIP = {6, nullptr, fn(init), fn(bi_init_record), fn(get_ioint_info),
                      fn(bi_read), nullptr};
DSET6 devMbbiEtherIP = {6, nullptr, fn(init), fn(mbbi_init_record), fn(get_ioint_info),
                        fn(mbbi_read), nullptr};
DSET6 devMbbiDirectEtherIP = {6, nullptr, fn(init), fn(mbbi_direct_init_record),
                              fn(get_ioint_info), fn(mbbi_direct_read), nullptr};
DSET5 devSiEtherIP = {5, nullptr, fn(init), fn(si_init_record), fn(get_ioint_info),
                      fn(si_read)};
DSET5 devWfEtherIP = {5, nullptr, fn(init), fn(wf_init_record), fn(get_ioint_info),
                      fn(wf_read)};
// Output tables have no get_ioint_info; their callback is hooked by analyze_link and sync_callback
// whatever SCAN is.
DSET6 devAoEtherIP = {6, nullptr, fn(init), fn(ao_init_record), nullptr, fn(ao_write), nullptr};
DSET6 devBoEtherIP = {6, nullptr, fn(init), fn(bo_init_record), nullptr, fn(bo_write), nullptr};
DSET6 devMbboEtherIP = {6, nullptr, fn(init), fn(mbbo_init_record), nullptr, fn(mbbo_write),
                        nullptr};
DSET6 devMbboDirectEtherIP = {6, nullptr, fn(init), fn(mbbo_direct_init_record), nullptr,
                              fn(mbbo_direct_write), nullptr};
}

epicsExportAddress(dset, devAiEtherIP);
epicsExportAddress(dset, devBiEtherIP);
epicsExportAddress(dset, devMbbiEtherIP);
epicsExportAddress(dset, devMbbiDirectEtherIP);
epicsExportAddress(dset, devSiEtherIP);
epicsExportAddress(dset, devWfEtherIP);
epicsExportAddress(dset, devAoEtherIP);
epicsExportAddress(dset, devBoEtherIP);
epicsExportAddress(dset, devMbboEtherIP);
epicsExportAddress(dset, devMbboDirectEtherIP);
