// Channel Access links: links to process variables outside this IOC (or forced through CA
// with CA, CP or CPP). One thread owns the links' client context and makes every request;
// the client's own thread delivers connection changes and monitor updates into each link's
// cache, which record processing then reads without a network round trip.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The client's request codes share names with the database's: the client's header comes
// first, keeps only its compound codes, and gives way where the database has its own
// meaning for a name. Only the TIME codes are used here.
#define db_accessHFORdb_accessC
#include "cadef.h"
#undef DBR_GR_LONG
#undef DBR_GR_DOUBLE
#undef DBR_CTRL_LONG
#undef DBR_CTRL_DOUBLE
#undef VALID_DB_REQ
#undef INVALID_DB_REQ

#include "alarm.h"
#include "dbAccess.h"
#include "dbCa.h"
#include "dbRuntimePvt.h"
#include "dbScan.h"
#include "dbStaticLib.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"

namespace {

// The client's plain codes (DBR_STRING ... DBR_DOUBLE on the wire).
enum : short { caString = 0, caShort = 1, caFloat = 2, caEnum = 3, caChar = 4, caLong = 5, caDouble = 6 };

// The requests the link thread carries out; only Clear produces a follow-up request (Free), which
// it queues itself.
enum class Action { Connect, Monitor, MonitorString, Put, Clear, Free };

// The state of one CA link, shared by the link thread, the client's callback thread and record
// processing. Fields other than ch and the two subscriptions are read and written under m. ch,
// monitor and stringMonitor are set only by the link thread's requests.
struct caLink {
    std::mutex m;
    std::string pvname;
    // Cleared by dbCaRemoveLink under m; each callback checks it first and returns, so no update
    // reaches a link that is going away.
    struct link *plink = nullptr;   // NULL once the link is being removed
    dbCommon *precord = nullptr;
    // True for links with pvlOptInpNative; only these subscribe when the channel connects.
    bool input = false;
    chid ch = nullptr;
    evid monitor = nullptr, stringMonitor = nullptr;
    bool connected = false;
    bool everConnected = false;
    // One of the plain client codes once connected; TYPENOTCONN until the first connection.
    short nativeType = TYPENOTCONN;
    unsigned long nelements = 0;
    bool readAccess = false, writeAccess = false;
    // The monitored value: numbers (every native numeric type fits a double), or texts.
    bool gotValue = false;
    // gotValue and gotString are cleared on every disconnect, so reads fail until a fresh update
    // arrives. gotString means strs holds the server's text of a non-string value.
    bool gotString = false;
    // Set by the first DBR_STRING read of a non-string channel, so the text subscription is
    // requested only once.
    bool stringWanted = false;
    std::vector<double> nums;
    std::vector<std::string> strs;      // native strings, or the server's text of the value
    // Elements of the last update: in nums, or in strs for a native string channel. nStrValid
    // counts the text elements in strs.
    unsigned long nValid = 0;
    unsigned long nStrValid = 0;
    // Until the first update the link reads as a LINK alarm of INVALID severity.
    epicsEnum16 stat = LINK_ALARM, sevr = INVALID_ALARM;
    epicsTimeStamp time{};
    // A put waiting for the link thread: the newest wins.
    bool putPending = false;
    // While putPending is set, a later put replaces putNums or putStrs without queuing another
    // request, so the link thread sends only the newest data.
    bool putIsString = false;
    std::vector<double> putNums;
    std::vector<std::string> putStrs;
    // Counters shown by dbcar; they are never reset.
    unsigned long nDisconnect = 0;
    unsigned long nNoWrite = 0;
};

// One queued request for the link thread.
struct Work {
    Action what;
    caLink *pca;
};

// The link thread and its queue. queue and stop are guarded by m. ctx is the client context the
// thread creates for itself.
struct LinkThread {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Work> queue;
    std::thread thread;
    bool stop = false;
    ca_client_context *ctx = nullptr;
};

// enqueue takes gMutex and then the thread's m, in that order; dbCaShutdown holds gMutex while it
// empties the queue, so no request can slip in meanwhile.
std::mutex gMutex;              // gThread itself
LinkThread *gThread = nullptr;

// Gives the cache only for links already turned into CA_LINK; any other link type gives NULL.
caLink *caOf(const struct link *plink)
{
    return plink->type == CA_LINK ? static_cast<caLink *>(plink->value.pv_link.pvt) : nullptr;
}

// CP links always process the record on an update. CPP links do so only when the record's scan is
// 0 (Passive). The caller holds pca->m.
bool processesOnMonitor(const caLink *pca)
{
    if (!pca->plink || !pca->precord)
        return false;
    short mask = pca->plink->value.pv_link.pvlMask;
    return (mask & pvlOptCP) || ((mask & pvlOptCPP) && pca->precord->scan == 0);
}

// Hands a request to the link thread.
void enqueue(caLink *pca, Action what)
{
    std::lock_guard<std::mutex> g(gMutex);
    // Clear and Free delete the cache at once here, because no channel or callback can still reach
    // it.
    if (!gThread) {
        // No thread, no channel: nothing can call back any more.
        if (what == Action::Clear || what == Action::Free)
            delete pca;
        return;
    }
    std::lock_guard<std::mutex> q(gThread->m);
    // Once stop is set, only Clear is accepted. dbCaShutdown deletes any Clear left unprocessed
    // after the thread has ended.
    if (gThread->stop && what != Action::Clear) {
        // Too late for requests; a removal is still honoured when the thread has gone.
        return;
    }
    gThread->queue.push_back({what, pca});
    gThread->cv.notify_one();
}

// ---- callbacks from the client's thread ----

void eventCallback(struct event_handler_args args)
{
    // Runs on the client's thread for each monitor update. A failed update or one without data
    // leaves the cache as it was.
    auto *pca = static_cast<caLink *>(args.usr);
    if (args.status != ECA_NORMAL || !args.dbr)
        return;
    // Whether to process is decided under the link's lock, but scanOnce is called only after the
    // lock is released.
    bool process;
    {
        std::lock_guard<std::mutex> g(pca->m);
        if (!pca->plink)
            return;
        long type = args.type;
        long n = std::max<long>(args.count, 0);
        // Every TIME structure begins with status, severity and stamp, so the double form reads
        // them for any type.
        const auto *sts = static_cast<const dbr_time_double *>(args.dbr);
        pca->stat = static_cast<epicsEnum16>(sts->status);
        pca->sevr = static_cast<epicsEnum16>(sts->severity);
        pca->time = sts->stamp;
        const void *pv = dbr_value_ptr_const(args.dbr, type);
        // String elements are fixed MAX_STRING_SIZE slots that may lack a terminator, so strnlen
        // bounds each copy.
        if (type == DBR_TIME_STRING) {
            // At least one slot is kept even for a count of 0, but nValid/nStrValid record the
            // real count.
            pca->strs.assign(static_cast<std::size_t>(std::max<long>(n, 1)), std::string());
            for (long i = 0; i < n; ++i) {
                const char *s = static_cast<const char *>(pv) + i * MAX_STRING_SIZE;
                pca->strs[static_cast<std::size_t>(i)].assign(s, strnlen(s, MAX_STRING_SIZE));
            }
            // For a native string channel these strings are the value itself. Otherwise they come
            // from the text subscription and only gotString is set.
            if (pca->nativeType == caString) {
                pca->nValid = static_cast<unsigned long>(n);
                pca->gotValue = true;
            }
            pca->nStrValid = static_cast<unsigned long>(n);
            pca->gotString = true;
        } else {
            // Each element is copied out with memcpy into a local of its wire type, then widened
            // to double. The default branch handles DBR_TIME_DOUBLE.
            pca->nums.assign(static_cast<std::size_t>(std::max<long>(n, 1)), 0.0);
            for (long i = 0; i < n; ++i) {
                double v = 0;
                switch (type) {
                case DBR_TIME_SHORT: {
                    dbr_short_t x;
                    std::memcpy(&x, static_cast<const char *>(pv) + i * sizeof x, sizeof x);
                    v = x;
                    break;
                }
                case DBR_TIME_FLOAT: {
                    dbr_float_t x;
                    std::memcpy(&x, static_cast<const char *>(pv) + i * sizeof x, sizeof x);
                    v = x;
                    break;
                }
                case DBR_TIME_ENUM: {
                    dbr_enum_t x;
                    std::memcpy(&x, static_cast<const char *>(pv) + i * sizeof x, sizeof x);
                    v = x;
                    break;
                }
                case DBR_TIME_CHAR: {
                    dbr_char_t x;
                    std::memcpy(&x, static_cast<const char *>(pv) + i * sizeof x, sizeof x);
                    v = x;
                    break;
                }
                case DBR_TIME_LONG: {
                    dbr_long_t x;
                    std::memcpy(&x, static_cast<const char *>(pv) + i * sizeof x, sizeof x);
                    v = x;
                    break;
                }
                default: {
                    dbr_double_t x;
                    std::memcpy(&x, static_cast<const char *>(pv) + i * sizeof x, sizeof x);
                    v = x;
                    break;
                }
                }
                pca->nums[static_cast<std::size_t>(i)] = v;
            }
            pca->nValid = static_cast<unsigned long>(n);
            pca->gotValue = true;
        }
        // processesOnMonitor must see pca->m held, hence the call inside the block.
        process = processesOnMonitor(pca);
    }
    if (process)
        scanOnce(pca->precord);
}

void connectionCallback(struct connection_handler_args args)
{
    auto *pca = static_cast<caLink *>(ca_puser(args.chid));
    bool process = false;
    bool subscribe = false;
    {
        std::lock_guard<std::mutex> g(pca->m);
        if (!pca->plink)
            return;
        // On connect the type, count and access rights are cached. For example, a reconnect to a
        // channel of the same type and count, with a monitor already in place, queues no new
        // subscription.
        if (args.op == CA_OP_CONN_UP) {
            short type = ca_field_type(args.chid);
            unsigned long n = ca_element_count(args.chid);
            // A changed type or size needs a subscription of its own.
            subscribe = pca->input && (!pca->monitor || type != pca->nativeType || n != pca->nelements);
            // The new type and count are stored after the comparison that decides whether to
            // resubscribe.
            pca->nativeType = type;
            pca->nelements = n;
            pca->readAccess = ca_read_access(args.chid);
            pca->writeAccess = ca_write_access(args.chid);
            pca->connected = true;
            pca->everConnected = true;
        } else {
            // Counts only real transitions: a first "down" report for a link that never connected
            // does not add to nDisconnect.
            if (pca->connected)
                ++pca->nDisconnect;
            pca->connected = false;
            pca->gotValue = false;
            pca->gotString = false;
            // The record shows the loss at once.
            process = processesOnMonitor(pca);
        }
    }
    // Requests go through the link thread; callbacks never call the client's request functions
    // themselves.
    if (subscribe)
        enqueue(pca, Action::Monitor);
    if (process)
        scanOnce(pca->precord);
}

// Keeps the cached rights current; dbCaGetLink and dbCaPutLink refuse when the matching right is
// false.
void accessCallback(struct access_rights_handler_args args)
{
    auto *pca = static_cast<caLink *>(ca_puser(args.chid));
    std::lock_guard<std::mutex> g(pca->m);
    pca->readAccess = args.ar.read_access;
    pca->writeAccess = args.ar.write_access;
}

// ---- the link thread ----

void doWork(LinkThread *t, const Work &w)
{
    // Runs only on the link thread, one request at a time, in queue order.
    caLink *pca = w.pca;
    switch (w.what) {
    case Action::Connect: {
        // The cache is the channel's user pointer; each callback recovers it with ca_puser.
        int st = ca_create_channel(pca->pvname.c_str(), connectionCallback, pca,
                                   CA_PRIORITY_DB_LINKS, &pca->ch);
        // On failure ch stays NULL, so later Monitor and Put requests for this link return without
        // doing anything.
        if (st != ECA_NORMAL) {
            errlogPrintf("dbCa: cannot create a channel for \"%s\": %s\n", pca->pvname.c_str(),
                         ca_message(st));
            pca->ch = nullptr;
            return;
        }
        // Tracks rights changes after the channel is made.
        ca_replace_access_rights_event(pca->ch, accessCallback);
        return;
    }
    case Action::Monitor:
    case Action::MonitorString: {
        if (!pca->ch)
            return;
        bool str = w.what == Action::MonitorString;
        // ev refers to the cache's own member, so clearing and re-creating updates the stored
        // subscription in place.
        evid &ev = str ? pca->stringMonitor : pca->monitor;
        // Any earlier subscription of this kind is dropped first, so a changed type or count never
        // leaves two subscriptions running.
        if (ev) {
            ca_clear_subscription(ev);
            ev = nullptr;
        }
        short native = ca_field_type(pca->ch);
        if (native == TYPENOTCONN)
            return;
        // The text subscription asks DBR_TIME_STRING. The value subscription asks the TIME form of
        // the native type, which eventCallback converts into nums.
        long type = str ? DBR_TIME_STRING : dbf_type_to_DBR_TIME(native);
        int st = ca_create_subscription(type, 0, pca->ch, DBE_VALUE | DBE_ALARM, eventCallback,
                                        pca, &ev);
        if (st != ECA_NORMAL)
            errlogPrintf("dbCa: cannot monitor \"%s\": %s\n", pca->pvname.c_str(), ca_message(st));
        return;
    }
    // The pending data is taken by swapping it out under the lock. The lock is then released
    // before the network call, so new puts can queue meanwhile.
    case Action::Put: {
        bool isString;
        std::vector<double> nums;
        std::vector<std::string> strs;
        short native;
        {
            std::lock_guard<std::mutex> g(pca->m);
            if (!pca->putPending || !pca->ch)
                return;
            // Clearing the flag here lets the next dbCaPutLink queue a new request.
            pca->putPending = false;
            isString = pca->putIsString;
            nums.swap(pca->putNums);
            strs.swap(pca->putStrs);
            native = pca->nativeType;
        }
        int st = ECA_NORMAL;
        // Strings are sent when the caller gave strings or the channel is a string. Numbers are
        // printed with %.15g, so 3.5 goes as "3.5" and 1e20 as "1e+20".
        if (isString || native == caString) {
            if (!isString)
                for (double v : nums) {
                    char buf[MAX_STRING_SIZE];
                    std::snprintf(buf, sizeof buf, "%.15g", v);
                    strs.emplace_back(buf);
                }
            // The zero-filled buffer and strncpy of at most MAX_STRING_SIZE - 1 bytes leave every
            // element terminated.
            std::vector<char> buf(strs.size() * MAX_STRING_SIZE, 0);
            for (std::size_t i = 0; i < strs.size(); ++i)
                std::strncpy(&buf[i * MAX_STRING_SIZE], strs[i].c_str(), MAX_STRING_SIZE - 1);
            st = ca_array_put(caString, strs.size(), pca->ch, buf.data());
        } else {
            // A buffer of doubles holds at least as many bytes as nums.size() elements of any
            // native type, all of which are at most 8 bytes. Each value is narrowed to the native
            // type.
            std::vector<double> buf(nums.size() + 1);
            auto *p = reinterpret_cast<char *>(buf.data());
            for (std::size_t i = 0; i < nums.size(); ++i) {
                double v = nums[i];
                switch (native) {
                case caShort: { dbr_short_t x = static_cast<dbr_short_t>(v); std::memcpy(p + i * sizeof x, &x, sizeof x); break; }
                case caFloat: { dbr_float_t x = static_cast<dbr_float_t>(v); std::memcpy(p + i * sizeof x, &x, sizeof x); break; }
                case caEnum: { dbr_enum_t x = static_cast<dbr_enum_t>(v); std::memcpy(p + i * sizeof x, &x, sizeof x); break; }
                // Char and long go through long long first, so the fraction is dropped before
                // narrowing.
                case caChar: { dbr_char_t x = static_cast<dbr_char_t>(static_cast<long long>(v)); std::memcpy(p + i * sizeof x, &x, sizeof x); break; }
                case caLong: { dbr_long_t x = static_cast<dbr_long_t>(static_cast<long long>(v)); std::memcpy(p + i * sizeof x, &x, sizeof x); break; }
                default: { dbr_double_t x = v; std::memcpy(p + i * sizeof x, &x, sizeof x); break; }
                }
            }
            // The numbers go in the channel's own type, leaving no conversion to the server.
            st = ca_array_put(native, nums.size(), pca->ch, buf.data());
        }
        // A failed put is counted with the refused ones in nNoWrite.
        if (st != ECA_NORMAL) {
            std::lock_guard<std::mutex> g(pca->m);
            ++pca->nNoWrite;
            errlogPrintf("dbCa: put to \"%s\" failed: %s\n", pca->pvname.c_str(), ca_message(st));
        }
        return;
    }
    // Clearing the channel stops its callbacks. The monitors go with it, so only the pointers are
    // reset.
    case Action::Clear:
        // Requests the link's callbacks queued before the channel went are still ahead:
        // the link is freed behind them.
        if (pca->ch)
            ca_clear_channel(pca->ch);
        pca->ch = nullptr;
        pca->monitor = pca->stringMonitor = nullptr;
        {
            std::lock_guard<std::mutex> q(t->m);
            // Pushed directly rather than through enqueue, so the stop check cannot drop it. No
            // notify is needed: the loop checks the queue before it waits.
            t->queue.push_back({Action::Free, pca});
        }
        return;
    // Deleting the cache here, after everything queued ahead, means no earlier request still holds
    // it.
    case Action::Free:
        delete pca;
        return;
    }
}

void linkThreadMain(LinkThread *t)
{
    // Preemptive callbacks make the client deliver connection changes and updates on its own
    // threads, without this thread polling.
    ca_context_create(ca_enable_preemptive_callback);
    t->ctx = ca_current_context();
    for (;;) {
        std::deque<Work> batch;
        {
            std::unique_lock<std::mutex> g(t->m);
            t->cv.wait(g, [t] { return t->stop || !t->queue.empty(); });
            // The thread ends only once stop is set and the queue is empty, so requests queued
            // before dbCaShutdown are still carried out.
            if (t->stop && t->queue.empty())
                break;
            // The whole queue is taken at once, so enqueue is not blocked while requests go to the
            // network; ca_flush_io then sends the batch together.
            batch.swap(t->queue);
        }
        for (const auto &w : batch)
            doWork(t, w);
        ca_flush_io();
    }
    // Links not removed yet keep their cache; their channels go with the context.
    ca_context_destroy();
}

// Database request codes to the field types their buffers hold (dbRtConvertString's view).
short dbfOfRequest(short dbrType)
{
    // Indexed directly by the request code, so it is valid only for codes 0 through DBR_ENUM,
    // which is the range dbCaGetLink checks.
    static const short dbf[] = {DBF_STRING, DBF_CHAR,  DBF_UCHAR, DBF_SHORT,  DBF_USHORT,
                                DBF_LONG,   DBF_ULONG, DBF_FLOAT, DBF_DOUBLE, DBF_USHORT};
    return dbf[dbrType];
}

// Bytes of one element for each request code, in the same order as the table above; it gives the
// buffer stride.
std::size_t requestSize(short dbrType)
{
    static const std::size_t size[] = {MAX_STRING_SIZE, 1, 1, 2, 2, 4, 4, 4, 8, 2};
    return size[dbrType];
}

// Writes element i of a numeric request buffer. Integer targets go through long long, which drops
// the fraction. For example, 300.7 as DBR_UCHAR becomes 300, then 44.
void storeNumber(short dbrType, void *pbuffer, long i, double v)
{
    char *p = static_cast<char *>(pbuffer) + i * static_cast<long>(requestSize(dbrType));
    // NaN and infinities are stored as 0 in integer targets.
    auto integral = [v] { return std::isfinite(v) ? static_cast<long long>(v) : 0LL; };
    switch (dbrType) {
    case DBR_CHAR: { epicsInt8 x = static_cast<epicsInt8>(integral()); std::memcpy(p, &x, 1); break; }
    case DBR_UCHAR: { epicsUInt8 x = static_cast<epicsUInt8>(integral()); std::memcpy(p, &x, 1); break; }
    case DBR_SHORT: { epicsInt16 x = static_cast<epicsInt16>(integral()); std::memcpy(p, &x, 2); break; }
    case DBR_USHORT:
    case DBR_ENUM: { epicsUInt16 x = static_cast<epicsUInt16>(integral()); std::memcpy(p, &x, 2); break; }
    case DBR_LONG: { epicsInt32 x = static_cast<epicsInt32>(integral()); std::memcpy(p, &x, 4); break; }
    case DBR_ULONG: { epicsUInt32 x = static_cast<epicsUInt32>(integral()); std::memcpy(p, &x, 4); break; }
    case DBR_FLOAT: { epicsFloat32 x = static_cast<epicsFloat32>(v); std::memcpy(p, &x, 4); break; }
    // DBR_DOUBLE lands here; the value is stored unchanged.
    default: std::memcpy(p, &v, 8); break;
    }
}

// Reads element i of a numeric request buffer as a double. DBR_STRING is handled by the callers
// themselves.
double loadNumber(short dbrType, const void *pbuffer, long i)
{
    const char *p = static_cast<const char *>(pbuffer) + i * static_cast<long>(requestSize(dbrType));
    switch (dbrType) {
    case DBR_CHAR: { epicsInt8 x; std::memcpy(&x, p, 1); return x; }
    case DBR_UCHAR: { epicsUInt8 x; std::memcpy(&x, p, 1); return x; }
    case DBR_SHORT: { epicsInt16 x; std::memcpy(&x, p, 2); return x; }
    case DBR_USHORT:
    case DBR_ENUM: { epicsUInt16 x; std::memcpy(&x, p, 2); return x; }
    case DBR_LONG: { epicsInt32 x; std::memcpy(&x, p, 4); return x; }
    case DBR_ULONG: { epicsUInt32 x; std::memcpy(&x, p, 4); return x; }
    case DBR_FLOAT: { epicsFloat32 x; std::memcpy(&x, p, 4); return x; }
    default: { double x; std::memcpy(&x, p, 8); return x; }
    }
}

// The report's name for a native type; TYPENOTCONN and any other value outside the plain codes
// read as "not connected".
const char *dbfTextOfNative(short native)
{
    static const char *text[] = {"DBF_STRING", "DBF_SHORT", "DBF_FLOAT", "DBF_ENUM",
                                 "DBF_CHAR",   "DBF_LONG",  "DBF_DOUBLE"};
    return native >= 0 && native <= caDouble ? text[native] : "not connected";
}

} // namespace

extern "C" {

// Starts the link thread once; later calls return while it exists.
void dbCaLinkInit(void)
{
    std::lock_guard<std::mutex> g(gMutex);
    if (gThread)
        return;
    gThread = new LinkThread;
    gThread->thread = std::thread(linkThreadMain, gThread);
}

// Gathers the cache of every CA link, then polls every 10 ms for at most 500 ms. A link counts as
// ready when connected and, for an input link, holding a value.
void dbCaLinkInitWait(void)
{
    // Links get a short while to connect and bring their first value; a link that cannot is
    // read as disconnected, as it would be later. Nothing adds or removes links meanwhile.
    std::vector<caLink *> links;
    // The list is built once: links added after this walk are not waited for.
    dbRtForEachRecord([&](dbCommon *prec) {
        dbRtForEachLink(prec, [&](dbFldDes *, DBLINK *plink) {
            if (caLink *pca = caOf(plink))
                links.push_back(pca);
        });
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        auto ready = [](caLink *pca) {
            std::lock_guard<std::mutex> g(pca->m);
            return pca->connected && (!pca->input || pca->gotValue);
        };
        // Those still waiting stay at the front, so each round looks at fewer.
        links.erase(std::remove_if(links.begin(), links.end(), ready), links.end());
        if (links.empty() || std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Links keep their channels while the IOC is paused: nothing to start or stop.
void dbCaRun(void) {}
// dbCaRun and dbCaPause do nothing.
void dbCaPause(void) {}

// Sets stop and joins the thread. gThread stays set until the join, so removals arriving meanwhile
// are still queued and not deleted under a running thread.
void dbCaShutdown(void)
{
    LinkThread *t;
    {
        std::lock_guard<std::mutex> g(gMutex);
        t = gThread;
    }
    if (!t)
        return;
    {
        std::lock_guard<std::mutex> q(t->m);
        t->stop = true;
    }
    t->cv.notify_one();
    t->thread.join();
    // Holding gMutex keeps enqueue out while leftover Clear and Free entries are freed; other
    // leftover requests are simply dropped.
    std::lock_guard<std::mutex> g(gMutex);
    // Whatever arrived while the thread was ending: the channels are gone with its context.
    for (const auto &w : t->queue)
        if (w.what == Action::Clear || w.what == Action::Free)
            delete w.pca;
    gThread = nullptr;
    delete t;
}

void dbCaAddLink(struct link *plink)
{
    auto *pca = new caLink;
    // A link without a target name gets an empty name, which the channel request then rejects and
    // logs.
    pca->pvname = plink->value.pv_link.pvname ? plink->value.pv_link.pvname : "";
    pca->plink = plink;
    pca->precord = static_cast<dbCommon *>(plink->value.pv_link.precord);
    // Only links flagged pvlOptInpNative subscribe when their channel connects.
    pca->input = (plink->value.pv_link.pvlMask & pvlOptInpNative) != 0;
    plink->value.pv_link.pvt = pca;
    plink->type = CA_LINK;
    dbCaLinkInit();
    enqueue(pca, Action::Connect);
}

void dbCaRemoveLink(struct link *plink)
{
    caLink *pca = caOf(plink);
    // The link forgets the cache first, so caOf finds nothing and no reader reaches it after this
    // call.
    plink->value.pv_link.pvt = nullptr;
    if (!pca)
        return;
    {
        std::lock_guard<std::mutex> g(pca->m);
        // Setting plink to NULL under the lock stops callbacks that are already running from
        // touching the link.
        pca->plink = nullptr;
    }
    enqueue(pca, Action::Clear);
}

// Serves a read from the cache alone, never waiting on the network. Reading fails while
// disconnected, without read access, or before the first value.
long dbCaGetLink(struct link *plink, short dbrType, void *pbuffer, epicsEnum16 *pstat,
                 epicsEnum16 *psevr, long *nRequest)
{
    caLink *pca = caOf(plink);
    // With no nRequest, one element is read. The count is zeroed at once, so any failure reports 0
    // elements.
    long want = nRequest ? *nRequest : 1;
    if (nRequest)
        *nRequest = 0;
    // Only codes from DBR_STRING through DBR_ENUM are accepted, matching the tables of
    // dbfOfRequest and requestSize.
    if (!pca || dbrType < 0 || dbrType > DBR_ENUM)
        return -1;
    bool askString = false;
    long status = 0;
    {
        std::lock_guard<std::mutex> g(pca->m);
        if (!pca->connected || !pca->readAccess || !pca->gotValue)
            return -1;
        long n;
        if (dbrType == DBR_STRING) {
            // The first DBR_STRING read of a non-string channel fails and starts the text
            // subscription. Reads succeed once an update has brought the text.
            if (pca->nativeType != caString && !pca->gotString) {
                // The server's text of the value (with its precision and state names) is
                // monitored from the first read that asks for it.
                askString = !pca->stringWanted;
                pca->stringWanted = true;
                status = -1;
                n = 0;
            } else {
                // Copies at most the number of elements the last update held. For example, a
                // request for 10 with nStrValid 4 copies 4 and reports 4.
                n = std::min<long>(want, static_cast<long>(pca->nStrValid));
                for (long i = 0; i < n; ++i) {
                    char *p = static_cast<char *>(pbuffer) + i * MAX_STRING_SIZE;
                    std::strncpy(p, pca->strs[static_cast<std::size_t>(i)].c_str(), MAX_STRING_SIZE - 1);
                    p[MAX_STRING_SIZE - 1] = 0;
                }
            }
        } else if (pca->nativeType == caString) {
            // A string channel read as a number converts each element into the field type the
            // buffer holds. It stops at the first element that fails to convert.
            n = std::min<long>(want, static_cast<long>(pca->nValid));
            for (long i = 0; i < n && status == 0; ++i) {
                char *p = static_cast<char *>(pbuffer) + i * static_cast<long>(requestSize(dbrType));
                status = dbRtConvertString(pca->strs[static_cast<std::size_t>(i)].c_str(),
                                           dbfOfRequest(dbrType), MAX_STRING_SIZE, p);
            }
        } else {
            n = std::min<long>(want, static_cast<long>(pca->nValid));
            for (long i = 0; i < n; ++i)
                storeNumber(dbrType, pbuffer, i, pca->nums[static_cast<std::size_t>(i)]);
        }
        // Count, status and severity are written only when every element succeeded.
        if (status == 0) {
            if (nRequest)
                *nRequest = n;
            if (pstat)
                *pstat = pca->stat;
            if (psevr)
                *psevr = pca->sevr;
        }
    }
    // The request is queued only after pca->m is released, so the link lock is never held while
    // gMutex is taken.
    if (askString)
        enqueue(pca, Action::MonitorString);
    return status ? -1 : 0;
}

long dbCaPutLink(struct link *plink, short dbrType, const void *pbuffer, long nRequest)
{
    caLink *pca = caOf(plink);
    if (!pca || dbrType < 0 || dbrType > DBR_ENUM)
        return -1;
    {
        std::lock_guard<std::mutex> g(pca->m);
        if (!pca->connected || !pca->writeAccess) {
            ++pca->nNoWrite;
            return -1;
        }
        // The put is cut to the channel's element count. For example, nRequest 5 to a one-element
        // channel sends only the first element.
        long n = std::min<long>(nRequest, static_cast<long>(pca->nelements));
        // A zero or negative count succeeds without sending anything.
        if (n <= 0)
            return 0;
        pca->putIsString = dbrType == DBR_STRING;
        pca->putNums.clear();
        pca->putStrs.clear();
        for (long i = 0; i < n; ++i) {
            if (pca->putIsString) {
                const char *s = static_cast<const char *>(pbuffer) + i * MAX_STRING_SIZE;
                pca->putStrs.emplace_back(s, strnlen(s, MAX_STRING_SIZE));
            } else {
                pca->putNums.push_back(loadNumber(dbrType, pbuffer, i));
            }
        }
        // If a put is already queued, its data has just been replaced and no second request is
        // needed.
        bool queued = pca->putPending;
        pca->putPending = true;
        if (queued)
            return 0;
    }
    enqueue(pca, Action::Put);
    return 0;
}

// Non-CA links report 0.
int dbCaIsLinkConnected(const struct link *plink)
{
    caLink *pca = caOf(plink);
    if (!pca)
        return 0;
    std::lock_guard<std::mutex> g(pca->m);
    return pca->connected;
}

// The element count is the one cached at the last connection; the count is zeroed before any
// check.
long dbCaGetNelements(const struct link *plink, long *nelements)
{
    caLink *pca = caOf(plink);
    *nelements = 0;
    if (!pca)
        return -1;
    std::lock_guard<std::mutex> g(pca->m);
    if (!pca->connected)
        return -1;
    *nelements = static_cast<long>(pca->nelements);
    return 0;
}

// While disconnected, this reports a LINK alarm of INVALID severity and returns -1.
long dbCaGetAlarm(const struct link *plink, epicsEnum16 *pstat, epicsEnum16 *psevr)
{
    caLink *pca = caOf(plink);
    if (!pca)
        return -1;
    std::lock_guard<std::mutex> g(pca->m);
    if (!pca->connected) {
        if (pstat) *pstat = LINK_ALARM;
        if (psevr) *psevr = INVALID_ALARM;
        return -1;
    }
    if (pstat) *pstat = pca->stat;
    if (psevr) *psevr = pca->sevr;
    return 0;
}

// The stamp is the one from the last update; a connected link with no update yet gives the initial
// zero stamp.
long dbCaGetTimeStamp(const struct link *plink, epicsTimeStamp *pstamp)
{
    caLink *pca = caOf(plink);
    if (!pca)
        return -1;
    std::lock_guard<std::mutex> g(pca->m);
    if (!pca->connected)
        return -1;
    *pstamp = pca->time;
    return 0;
}

// The client's char type maps to DBF_UCHAR. TYPENOTCONN and unknown types give -1.
int dbCaGetLinkDBFtype(const struct link *plink)
{
    caLink *pca = caOf(plink);
    if (!pca)
        return -1;
    std::lock_guard<std::mutex> g(pca->m);
    if (!pca->connected)
        return -1;
    switch (pca->nativeType) {
    case caString: return DBF_STRING;
    case caShort: return DBF_SHORT;
    case caFloat: return DBF_FLOAT;
    case caEnum: return DBF_ENUM;
    case caChar: return DBF_UCHAR;
    case caLong: return DBF_LONG;
    case caDouble: return DBF_DOUBLE;
    default: return -1;
    }
}

// Reports CA links to stdout. Level 0 prints only totals, level 1 adds unconnected links, and
// level 2 also lists connected ones.
long dbcar(const char *recordname, int level)
{
    int nLinks = 0, nConnected = 0, noRead = 0, noWrite = 0;
    unsigned long nNoWrite = 0, nDisconnect = 0;
    // A NULL or empty name, or "*", selects every record.
    bool all = !recordname || !*recordname || std::strcmp(recordname, "*") == 0;
    // found starts true for the all-records case, so "not found" is printed only for a named
    // record that does not exist.
    bool found = all;
    dbRtForEachRecord([&](dbCommon *prec) {
        if (!all && std::strcmp(prec->name, recordname) != 0)
            return;
        found = true;
        dbRtForEachLink(prec, [&](dbFldDes *pfld, DBLINK *plink) {
            caLink *pca = caOf(plink);
            if (!pca)
                return;
            std::lock_guard<std::mutex> g(pca->m);
            ++nLinks;
            nNoWrite += pca->nNoWrite;
            nDisconnect += pca->nDisconnect;
            // Missing read or write rights are counted only among connected links.
            if (pca->connected) {
                ++nConnected;
                noRead += !pca->readAccess;
                noWrite += !pca->writeAccess;
                if (level > 1)
                    printf("%28s.%-4s --> %-28s connected (%s, %lu element%s%s%s)\n", prec->name,
                           pfld->name, pca->pvname.c_str(), dbfTextOfNative(pca->nativeType),
                           pca->nelements, pca->nelements == 1 ? "" : "s",
                           pca->readAccess ? "" : ", no read access",
                           pca->writeAccess ? "" : ", no write access");
            } else if (level > 0) {
                printf("%28s.%-4s --> %-28s not connected%s\n", prec->name, pfld->name,
                       pca->pvname.c_str(), pca->everConnected ? " (was connected)" : "");
            }
        });
    });
    if (!found) {
        printf("Record %s not found\n", recordname);
        return -1;
    }
    // The disconnect and refused-write counts are totals over the links the report visited.
    printf("Total %d CA link%s; %d connected, %d not connected.\n", nLinks,
           nLinks == 1 ? "" : "s", nConnected, nLinks - nConnected);
    printf("    %d can't read, %d can't write.  (%lu disconnects, %lu writes prohibited)\n\n",
           noRead, noWrite, nDisconnect, nNoWrite);
    return 0;
}

} // extern "C"
