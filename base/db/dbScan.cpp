// Scan lists and the threads that process them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "callback.h"
#include "dbAccess.h"
#include "dbLock.h"
#include "dbRuntimePvt.h"
#include "dbScan.h"
#include "dbStaticLib.h"
#include "devSup.h"
#include "epicsEvent.h"
#include "epicsThread.h"
#include "errlog.h"
#include "recGbl.h"

// Keeps records on scan lists chosen by their SCAN field and processes them from periodic threads,
// from callback-thread requests for events and I/O interrupts, and from one scanOnce queue thread.
// Each record owns one scan_element, kept in spvt, which scanAdd moves between lists by taking it
// off its old list first. listAdd and listDelete keep a PHAS-ordered multimap and drop the cached
// order, which listOrder rebuilds lazily so scanList can walk it without the list lock. scanInit
// reads menuScan to make one Periodic per period choice, adds every record, and starts threads
// that stay idle until scanRun sets the control state to run. scanShutdown stops the threads and
// unhooks the elements; dbScanCleanup then frees event lists, queued requests and elements.
struct scan_list;

struct scan_element {
    // Read without the list lock by scanList and scanAdd; it names the list the element is on, or
    // is null after listDelete or scanShutdown.
    std::atomic<scan_list *> plist{nullptr};
    dbCommon *precord = nullptr;
    // Lets listDelete erase this exact entry even when other records share the same PHAS key.
    std::multimap<short, scan_element *>::iterator pos;   // valid while on a list
};

// Adding and removing a record costs a logarithm of the list, whatever its size: a list of
// many thousands of records builds in n log n. The scan itself walks the order it last built.
struct scan_list {
    // Guards elems and order only; records are locked separately with dbScanLock.
    std::mutex m;
    // By PHAS; a multimap keeps equal phases in the order added.
    std::multimap<short, scan_element *> elems;
    // A scan in progress holds its own reference, so it finishes with the old order after a change
    // resets this pointer.
    std::shared_ptr<const std::vector<scan_element *>> order;   // null once elems changed
};

struct io_scan_list {
    // One list and one callback per callback priority; each callback's user pointer is the list of
    // the same index.
    scan_list lists[NUM_CALLBACK_PRIORITIES];
    CALLBACK callback[NUM_CALLBACK_PRIORITIES];
};

namespace {

using Clock = std::chrono::steady_clock;

// Read by the periodic threads on each pass: init and pause leave them idle, run makes them scan,
// exit ends them.
enum class Ctl { init, run, pause, exit };

// Bounds the event numbers accepted by scanAdd and post_event and the size of gEvents, so valid
// numbers are 0 to 255.
constexpr int kMaxEvents = 256;
const char *kPriorityName[NUM_CALLBACK_PRIORITIES] = {"LOW", "MEDIUM", "HIGH"};

struct Periodic {
    scan_list list;
    double period = 0;
    std::string name;
    // Consecutive passes that ended after their deadline; a pass that ends in time resets it to 0.
    unsigned long overruns = 0;
    // True only when the thread was created; scanShutdown waits on done just in that case.
    bool running = false;
    epicsEventId started = nullptr;
    epicsEventId done = nullptr;

    ~Periodic()
    {
        if (started)
            epicsEventDestroy(started);
        if (done)
            epicsEventDestroy(done);
    }
};

// Created on demand by eventScan the first time a record uses an event number; freed only by
// dbScanCleanup.
struct EventScan {
    scan_list lists[NUM_CALLBACK_PRIORITIES];
    CALLBACK callback[NUM_CALLBACK_PRIORITIES];
};

std::mutex gCtlMutex;
std::condition_variable gCtlCv;
Ctl gCtl = Ctl::init;
// While false scanAdd does nothing; while true a repeated scanInit returns at once.
bool gScanInitDone = false;
std::vector<std::unique_ptr<Periodic>> gPeriodic;
std::mutex gEventMutex;
EventScan *gEvents[kMaxEvents] = {};
std::mutex gIoMutex;
std::vector<io_scan_list *> gIoLists;

// scanOnce queue.
std::mutex gOnceMutex;
std::condition_variable gOnceCv;
std::deque<dbCommon *> gOnce;
// Capacity of gOnce; scanOnce refuses a request once this many records already wait.
size_t gOnceSize = 1000;
bool gOnceRunning = false;
bool gOnceStop = false;
bool gOnceShutdown = false;   // after scanShutdown, until the next scanInit
// Signalled by onceThread when it exits; created once and reused by later threads.
epicsEventId gOnceDone = nullptr;
unsigned long gOnceOverflows = 0;

// Entries with equal PHAS go after those already present, so A(PHAS 1), B(0), C(0) added in that
// order scan as B, C, A.
void listAdd(scan_list *psl, scan_element *pse)
{
    std::lock_guard<std::mutex> g(psl->m);
    pse->pos = psl->elems.emplace(pse->precord->phas, pse);
    // Forces the next listOrder to rebuild the vector from elems.
    psl->order.reset();
    pse->plist.store(psl);
}

void listDelete(scan_list *psl, scan_element *pse)
{
    std::lock_guard<std::mutex> g(psl->m);
    // Erasing only when the element is on this very list keeps a pos that belongs to another list
    // from being used here.
    if (pse->plist.load() == psl) {
        psl->elems.erase(pse->pos);
        psl->order.reset();
    }
    pse->plist.store(nullptr);
}

// Empties the list but leaves each element's plist as it is.
void listClear(scan_list *psl)
{
    std::lock_guard<std::mutex> g(psl->m);
    psl->elems.clear();
    psl->order.reset();
}

bool listEmpty(scan_list *psl)
{
    std::lock_guard<std::mutex> g(psl->m);
    return psl->elems.empty();
}

// The records in scan order as they stand now; a scan walks this copy unlocked.
std::shared_ptr<const std::vector<scan_element *>> listOrder(scan_list *psl)
{
    std::lock_guard<std::mutex> g(psl->m);
    // Rebuilt only after a change reset it; an unchanged list hands every scan the same vector.
    if (!psl->order) {
        auto v = std::make_shared<std::vector<scan_element *>>();
        v->reserve(psl->elems.size());
        for (auto &e : psl->elems)
            v->push_back(e.second);
        psl->order = std::move(v);
    }
    return psl->order;
}

void scanList(scan_list *psl)
{
    // The snapshot is taken under the list lock and walked without it, so records may be added or
    // removed, the current one too, while the scan runs.
    auto snapshot = listOrder(psl);
    for (scan_element *pse : *snapshot) {
        dbCommon *prec = pse->precord;
        dbScanLock(prec);
        // Checked under the record's lock, so a record taken off this list after the snapshot was
        // made is skipped rather than processed.
        if (pse->plist.load() == psl)   // still on this list
            dbProcess(prec);
        dbScanUnlock(prec);
    }
}

// The user pointer is the scan_list set up by eventScan or scanIoInit.
void eventCallback(CALLBACK *pcb) { scanList(static_cast<scan_list *>(pcb->user)); }

Ctl ctl()
{
    std::lock_guard<std::mutex> g(gCtlMutex);
    return gCtl;
}

// Starts sit on a fixed grid: next advances one period per pass, so a 1 s list whose scans take
// 0.2 s starts at 1 s, 2 s, 3 s. A scan ending past its deadline counts an overrun and restarts
// the grid from now; with the deadline already passed the wait returns at once and the next pass
// follows without a pause.
void periodicThread(void *arg)
{
    auto *pp = static_cast<Periodic *>(arg);
    // Converts the double period to the clock's ticks, e.g. 0.1 becomes 100 ms.
    auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(pp->period));
    auto next = Clock::now();
    bool first = true;
    for (;;) {
        Ctl c = ctl();
        if (first) {
            // scanInit waits for this: the first pass never scans, so the first scan
            // comes one period after scanInit.
            epicsEventSignal(pp->started);
            first = false;
        }
        if (c == Ctl::exit)
            break;
        auto start = Clock::now();
        if (c == Ctl::run)
            scanList(&pp->list);
        next += period;
        auto now = Clock::now();
        if (next <= now) {
            ++pp->overruns;
            // Warns at the tenth overrun in a row and then at every hundredth: 100, 200, 300 and
            // so on.
            if (pp->overruns == 10 || (pp->overruns >= 100 && pp->overruns % 100 == 0)) {
                // Measures only this pass's scan, not the time already lost before it.
                double took = std::chrono::duration<double>(now - start).count();
                errlogPrintf("\ndbScan warning from '%s' scan thread:\n"
                             "\tScan processing took %.3f seconds.\n"
                             "\tOver-runs have now happened %lu times in a row.\n"
                             "\tTo fix this, move some records to a slower scan rate.\n",
                             pp->name.c_str(), took, pp->overruns);
            }
            next = now;
        } else {
            pp->overruns = 0;
        }
        std::unique_lock<std::mutex> lk(gCtlMutex);
        // Sleeps until next but returns early once scanShutdown sets exit and notifies; the
        // predicate means other wakeups do not end the wait.
        gCtlCv.wait_until(lk, next, [] { return gCtl == Ctl::exit; });
    }
    // Signalled after the loop, so scanShutdown's wait ends only once this thread has left
    // scanList.
    epicsEventSignal(pp->done);
}

// Takes records in FIFO order; when gOnceStop is set it still processes every queued record,
// exiting only on an empty queue.
void onceThread(void *)
{
    for (;;) {
        dbCommon *prec;
        {
            std::unique_lock<std::mutex> lk(gOnceMutex);
            gOnceCv.wait(lk, [] { return gOnceStop || !gOnce.empty(); });
            if (gOnce.empty())
                break;
            prec = gOnce.front();
            gOnce.pop_front();
        }
        // The record is processed outside gOnceMutex, so scanOnce callers are not held up by
        // processing.
        dbScanLock(prec);
        dbProcess(prec);
        dbScanUnlock(prec);
    }
    epicsEventSignal(gOnceDone);
}

// Starts the thread from scanInit or the first scanOnce; it does nothing while one runs or after
// scanShutdown until scanInit clears gOnceShutdown.
void startOnceThread()
{
    std::lock_guard<std::mutex> g(gOnceMutex);
    if (gOnceRunning || gOnceShutdown)
        return;
    if (!gOnceDone)
        gOnceDone = epicsEventMustCreate(epicsEventEmpty);
    // Clears a stop left by an earlier scanShutdown, otherwise the new thread would exit on an
    // empty queue.
    gOnceStop = false;
    if (epicsThreadCreate("scanOnce", epicsThreadPriorityScanLow + 7,
                          epicsThreadGetStackSize(epicsThreadStackBig), onceThread, nullptr))
        gOnceRunning = true;
    else
        errlogPrintf("scanInit: cannot start thread scanOnce\n");
}

// "10 second", ".5 second", "1 seconds" -> seconds; 0 when the text is not a period.
double parsePeriod(const char *choice)
{
    char *end;
    double v = std::strtod(choice, &end);
    // Rejects text with no number and zero, negative or NaN values, since !(v > 0) is true for NaN
    // as well.
    if (end == choice || !(v > 0))
        return 0;
    while (*end == ' ')
        ++end;
    // Only the prefix is compared, so "second" and "seconds" both match, while "1 minute" gives 0.
    if (std::strncmp(end, "second", 6) == 0)
        return v;
    return 0;
}

// Prints nothing, not even the heading, for an empty list, so reports skip unused lists.
void printList(scan_list *psl, const char *message)
{
    auto elems = listOrder(psl);
    if (elems->empty())
        return;
    printf("%s\n", message);
    for (scan_element *pse : *elems)
        printf("    %-28s\n", pse->precord->name);
}

// The element is made on first use and kept across scanAdd, scanDelete and scanShutdown; only
// dbScanCleanup frees it.
scan_element *elementOf(dbCommon *prec)
{
    if (!prec->spvt) {
        auto *pse = new scan_element;
        pse->precord = prec;
        prec->spvt = pse;
    }
    return prec->spvt;
}

// Precondition: evnt is 0 to kMaxEvents-1, checked by scanAdd; creating under gEventMutex makes
// two records of one event share one EventScan.
EventScan *eventScan(int evnt)
{
    std::lock_guard<std::mutex> g(gEventMutex);
    if (!gEvents[evnt]) {
        auto *pes = new EventScan;
        for (int i = 0; i < NUM_CALLBACK_PRIORITIES; ++i) {
            callbackSetCallback(eventCallback, &pes->callback[i]);
            callbackSetPriority(i, &pes->callback[i]);
            callbackSetUser(&pes->lists[i], &pes->callback[i]);
            pes->callback[i].timer = nullptr;
        }
        gEvents[evnt] = pes;
    }
    return gEvents[evnt];
}

// The record is left off every list, since scanAdd has already removed it before its checks.
void toPassive(dbCommon *prec, const char *why)
{
    recGblRecordError(-1, prec, why);
    prec->scan = SCAN_PASSIVE;
}

} // namespace

extern "C" {

long scanInit(void)
{
    // A second call before scanShutdown changes nothing and reports success.
    if (gScanInitDone)
        return 0;
    gPeriodic.clear();
    {
        std::lock_guard<std::mutex> g(gOnceMutex);
        gOnceShutdown = false;
    }
    dbMenu *pmenu = pdbbase ? dbFindMenu(pdbbase, "menuScan") : nullptr;
    // Without a database or menuScan, -1 returns before gScanInitDone is set, so later scanAdd
    // calls stay no-ops.
    if (!pmenu) {
        errlogPrintf("scanInit: menuScan is not defined\n");
        return -1;
    }
    // Menu choice i gets gPeriodic index i - SCAN_1ST_PERIODIC, the mapping scanAdd and scanPeriod
    // rely on.
    for (int i = SCAN_1ST_PERIODIC; i < pmenu->nChoice; ++i) {
        auto pp = std::make_unique<Periodic>();
        pp->period = parsePeriod(pmenu->papChoiceValue[i]);
        if (pp->period <= 0) {
            errlogPrintf("scanInit: menuScan choice \"%s\" is not a scan period\n",
                         pmenu->papChoiceValue[i]);
            // A choice that is not a period still gets a list, scanned each second, so SCAN values
            // keep matching gPeriodic.
            pp->period = 1.0;
        }
        char name[40];
        // %g gives names such as "scan-0.5" or "scan-10".
        std::snprintf(name, sizeof name, "scan-%g", pp->period);
        pp->name = name;
        gPeriodic.push_back(std::move(pp));
    }
    {
        std::lock_guard<std::mutex> g(gCtlMutex);
        gCtl = Ctl::init;
    }
    // Set before adding records because scanAdd ignores every call until it is true.
    gScanInitDone = true;
    dbRtForEachRecord([](dbCommon *prec) { scanAdd(prec); });

    // Faster periods run at higher priority.
    int n = static_cast<int>(gPeriodic.size());
    for (int i = 0; i < n; ++i) {
        Periodic *pp = gPeriodic[i].get();
        unsigned prio = epicsThreadPriorityScanLow;
        // Priority grows with the list index: with 3 lists and a span S from Low to High, indexes
        // get Low, Low+S/2 and Low+S in integer arithmetic; a single list runs at Low.
        if (n > 1)
            prio += (i * (epicsThreadPriorityScanHigh - epicsThreadPriorityScanLow)) / (n - 1);
        pp->done = epicsEventMustCreate(epicsEventEmpty);
        pp->started = epicsEventMustCreate(epicsEventEmpty);
        pp->running = epicsThreadCreate(pp->name.c_str(), prio,
                                        epicsThreadGetStackSize(epicsThreadStackBig),
                                        periodicThread, pp) != nullptr;
        // Waiting for started means each thread has made its first, idle pass before the next one
        // is created.
        if (pp->running)
            epicsEventWait(pp->started);
        else
            errlogPrintf("scanInit: cannot start thread %s\n", pp->name.c_str());
    }
    startOnceThread();
    return 0;
}

void scanRun(void)
{
    {
        std::lock_guard<std::mutex> g(gCtlMutex);
        // Leaves exit in place while scanShutdown is stopping the threads.
        if (gCtl != Ctl::exit)
            gCtl = Ctl::run;
    }
    // Lets post_event and scanIoRequest queue callbacks.
    interruptAccept = 1;
}

void scanPause(void)
{
    {
        std::lock_guard<std::mutex> g(gCtlMutex);
        if (gCtl != Ctl::exit)
            gCtl = Ctl::pause;
    }
    interruptAccept = 0;
}

void scanShutdown(void)
{
    // Cleared first so no new event or I/O callbacks are queued while the threads stop.
    interruptAccept = 0;
    {
        std::lock_guard<std::mutex> g(gCtlMutex);
        gCtl = Ctl::exit;
    }
    // Wakes every sleeping periodic thread so it sees exit without waiting out its period.
    gCtlCv.notify_all();
    for (auto &pp : gPeriodic) {
        if (pp->running)
            epicsEventWait(pp->done);
        pp->running = false;
    }
    {
        std::lock_guard<std::mutex> g(gOnceMutex);
        gOnceStop = true;
        // From here scanOnce refuses requests and startOnceThread starts nothing until the next
        // scanInit.
        gOnceShutdown = true;
    }
    gOnceCv.notify_all();
    // The once thread processes whatever is still queued before it signals.
    if (gOnceRunning)
        epicsEventWait(gOnceDone);
    gOnceRunning = false;
    // Records keep their elements; forget the lists.
    dbRtForEachRecord([](dbCommon *prec) {
        if (prec->spvt)
            prec->spvt->plist.store(nullptr);
    });
    // Frees the Periodic objects, their lists and events, only after their threads have ended.
    gPeriodic.clear();
    // Event lists stay until dbScanCleanup: queued callbacks may still name them.
    gScanInitDone = false;
    std::lock_guard<std::mutex> g(gCtlMutex);
    // Back to init, so a later scanInit and scanRun can start scanning again.
    gCtl = Ctl::init;
}

double scanPeriod(int scan)
{
    // E.g. SCAN_1ST_PERIODIC + 1 gives the second period choice; Passive, Event, I/O Intr and
    // out-of-range values give 0.
    int i = scan - SCAN_1ST_PERIODIC;
    if (i < 0 || i >= static_cast<int>(gPeriodic.size()))
        return 0.0;
    return gPeriodic[i]->period;
}

void post_event(int event)
{
    // Events posted before scanRun or after scanPause or scanShutdown are dropped.
    if (!interruptAccept)
        return;
    if (event < 0 || event >= kMaxEvents) {
        errlogPrintf("post_event: illegal event number %d (0 to %d)\n", event, kMaxEvents - 1);
        return;
    }
    EventScan *pes;
    {
        std::lock_guard<std::mutex> g(gEventMutex);
        pes = gEvents[event];
    }
    if (!pes)
        return;
    // Queues one callback per priority that has records; the lists are processed later on the
    // callback threads.
    for (int i = 0; i < NUM_CALLBACK_PRIORITIES; ++i) {
        if (!listEmpty(&pes->lists[i]))
            callbackRequest(&pes->callback[i]);
    }
}

void scanAdd(dbCommon *prec)
{
    if (!gScanInitDone)
        return;
    int scan = prec->scan;
    // A Passive record is neither added nor taken off a list here.
    if (scan == SCAN_PASSIVE)
        return;
    scan_element *pse = elementOf(prec);
    // Removing first lets a changed SCAN, EVNT, PRIO or PHAS move the record instead of leaving it
    // on two lists.
    if (pse->plist.load())
        scanDelete(prec);
    // Valid values run from 0 to SCAN_1ST_PERIODIC plus the number of periods, minus one; with 7
    // periods, SCAN 10 or higher is illegal.
    if (scan < 0 || scan >= SCAN_1ST_PERIODIC + static_cast<int>(gPeriodic.size())) {
        toPassive(prec, "scanAdd detected illegal SCAN value");
        return;
    }
    int prio = prec->prio;
    if (scan == SCAN_EVENT) {
        int evnt = prec->evnt;
        if (evnt < 0 || evnt >= kMaxEvents) {
            toPassive(prec, "scanAdd detected illegal EVNT value");
            return;
        }
        if (prio < 0 || prio >= NUM_CALLBACK_PRIORITIES) {
            toPassive(prec, "scanAdd: illegal prio field");
            return;
        }
        listAdd(&eventScan(evnt)->lists[prio], pse);
        return;
    }
    if (scan == SCAN_IO_EVENT) {
        dset *pdset = prec->dset;
        if (!pdset) {
            toPassive(prec, "scanAdd: I/O Intr not valid (no DSET) ");
            return;
        }
        if (!pdset->get_ioint_info) {
            toPassive(prec, "scanAdd: I/O Intr not valid (no get_ioint_info)");
            return;
        }
        IOSCANPVT piosl = nullptr;
        // Asks device support for the record's I/O list with 0 as first argument; a non-zero
        // status or a null list makes the record Passive.
        if (reinterpret_cast<long (*)(int, dbCommon *, IOSCANPVT *)>(pdset->get_ioint_info)(
                0, prec, &piosl)) {
            toPassive(prec, "scanAdd: I/O Intr not valid (get_ioint_info failed)");
            return;
        }
        if (!piosl) {
            toPassive(prec, "scanAdd: I/O Intr not valid");
            return;
        }
        if (prio < 0 || prio >= NUM_CALLBACK_PRIORITIES) {
            toPassive(prec, "scanAdd: illegal prio field");
            return;
        }
        listAdd(&piosl->lists[prio], pse);
        return;
    }
    // Every remaining value names a periodic list.
    listAdd(&gPeriodic[scan - SCAN_1ST_PERIODIC]->list, pse);
}

void scanDelete(dbCommon *prec)
{
    scan_element *pse = prec->spvt;
    if (!pse)
        return;
    scan_list *psl = pse->plist.load();
    // A record on no list needs nothing further, not even the device support call.
    if (!psl)
        return;
    // Device support is told of the removal with argument 1; its status and list are not used,
    // since the element's plist decides the list.
    if (prec->scan == SCAN_IO_EVENT && prec->dset && prec->dset->get_ioint_info) {
        IOSCANPVT piosl = nullptr;
        reinterpret_cast<long (*)(int, dbCommon *, IOSCANPVT *)>(prec->dset->get_ioint_info)(
            1, prec, &piosl);
    }
    listDelete(psl, pse);
}

int scanOnce(dbCommon *precord)
{
    // Returns -1 after scanShutdown or when gOnceSize requests already wait, 0 once queued; the
    // same record may be queued more than once.
    startOnceThread();
    {
        std::lock_guard<std::mutex> g(gOnceMutex);
        if (gOnceShutdown)
            return -1;
        if (gOnce.size() >= gOnceSize) {
            ++gOnceOverflows;
            errlogPrintf("scanOnce: Ring buffer overflow\n");
            return -1;
        }
        gOnce.push_back(precord);
    }
    gOnceCv.notify_one();
    return 0;
}

int scanOnceSetQueueSize(int size)
{
    if (size <= 0) {
        errlogPrintf("scanOnceSetQueueSize: size must be positive, not %d\n", size);
        return -1;
    }
    std::lock_guard<std::mutex> g(gOnceMutex);
    // Applies to later requests; entries already beyond a smaller size stay queued.
    gOnceSize = static_cast<size_t>(size);
    return 0;
}

int scanppl(double rate)
{
    for (auto &pp : gPeriodic) {
        // A rate of 0 or less lists every period; otherwise only periods within 0.05 s, so rate 1
        // matches 1.0 but not 0.5.
        if (rate > 0.0 && std::fabs(rate - pp->period) > 0.05)
            continue;
        char message[80];
        std::snprintf(message, sizeof message, "Scan Period= %f seconds ", pp->period);
        printList(&pp->list, message);
    }
    return 0;
}

int scanpel(int event_number)
{
    for (int e = 0; e < kMaxEvents; ++e) {
        // A negative number shows every event that has an EventScan.
        if (event_number >= 0 && e != event_number)
            continue;
        EventScan *pes;
        {
            std::lock_guard<std::mutex> g(gEventMutex);
            pes = gEvents[e];
        }
        if (!pes)
            continue;
        for (int i = 0; i < NUM_CALLBACK_PRIORITIES; ++i) {
            char message[80];
            std::snprintf(message, sizeof message, "Event %d Priority %s", e, kPriorityName[i]);
            printList(&pes->lists[i], message);
        }
    }
    return 0;
}

int scanpiol(void)
{
    std::vector<io_scan_list *> lists;
    {
        std::lock_guard<std::mutex> g(gIoMutex);
        // Copies the vector so printing does not hold gIoMutex.
        lists = gIoLists;
    }
    for (io_scan_list *piosl : lists) {
        for (int i = 0; i < NUM_CALLBACK_PRIORITIES; ++i) {
            char message[80];
            std::snprintf(message, sizeof message, "IO Event: Priority %s", kPriorityName[i]);
            printList(&piosl->lists[i], message);
        }
    }
    return 0;
}

void scanIoInit(IOSCANPVT *ppios)
{
    // dbScanCleanup clears this list's contents but never frees it, so the IOSCANPVT stays valid.
    auto *piosl = new io_scan_list;
    for (int i = 0; i < NUM_CALLBACK_PRIORITIES; ++i) {
        callbackSetCallback(eventCallback, &piosl->callback[i]);
        callbackSetPriority(i, &piosl->callback[i]);
        callbackSetUser(&piosl->lists[i], &piosl->callback[i]);
        piosl->callback[i].timer = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(gIoMutex);
        gIoLists.push_back(piosl);
    }
    *ppios = piosl;
}

unsigned int scanIoRequest(IOSCANPVT piosl)
{
    if (!interruptAccept || !piosl)
        return 0;
    unsigned int queued = 0;
    // The result has bit i set when the priority-i callback was accepted: records only at MEDIUM
    // give 2; before scanRun or for null the result is 0.
    for (int i = 0; i < NUM_CALLBACK_PRIORITIES; ++i) {
        if (!listEmpty(&piosl->lists[i]) && callbackRequest(&piosl->callback[i]) == 0)
            queued |= 1u << i;
    }
    return queued;
}

void dbScanPiniProcess(int pini)
{
    // Lowest phase first; within a phase, in the database's order.
    std::vector<dbCommon *> recs;
    dbRtForEachRecord([&](dbCommon *prec) {
        if (prec->pini == pini)
            recs.push_back(prec);
    });
    // Each record is processed on the calling thread, whatever its SCAN value.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const dbCommon *a, const dbCommon *b) { return a->phas < b->phas; });
    for (dbCommon *prec : recs) {
        dbScanLock(prec);
        dbProcess(prec);
        dbScanUnlock(prec);
    }
}

} // extern "C"

// After scanShutdown: I/O lists outlive the records of a database that is about to be freed.
void dbScanCleanup()
{
    {
        std::lock_guard<std::mutex> g(gEventMutex);
        for (auto &pes : gEvents) {
            // Afterwards post_event finds null for each event and returns.
            delete pes;
            pes = nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> g(gOnceMutex);
        // Drops requests not yet processed, since their records are about to be freed.
        gOnce.clear();
    }
    std::lock_guard<std::mutex> g(gIoMutex);
    // Empties the I/O lists but keeps them for the device support that holds them.
    for (io_scan_list *piosl : gIoLists)
        for (auto &l : piosl->lists)
            listClear(&l);
    dbRtForEachRecord([](dbCommon *prec) {
        delete prec->spvt;
        // A later scanAdd makes a fresh element through elementOf.
        prec->spvt = nullptr;
    });
}
