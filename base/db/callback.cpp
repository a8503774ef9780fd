// Callback queues and threads, and the timer behind delayed requests.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "callback.h"
#include "dbAccess.h"
#include "dbLock.h"
#include "epicsEvent.h"
#include "epicsThread.h"
#include "errlog.h"
#include "recSup.h"

namespace {

using Clock = std::chrono::steady_clock;

// One FIFO per callback priority. A single thread per queue takes entries in order, so work at one
// priority never overlaps. highWater is the deepest the queue has been, overflows counts requests
// refused because it was full, and done is signalled once the thread has exited.
struct Queue {
    const char *threadName;
    unsigned priority;
    std::mutex m;
    std::condition_variable cv;
    std::deque<CALLBACK *> q;
    size_t highWater = 0;
    unsigned long overflows = 0;
    bool stop = false;
    bool running = false;
    epicsEventId done = nullptr;
};

// Indexed by CALLBACK::priority (priorityLow 0 to priorityHigh 2). Thread priorities are placed
// relative to the scan thread priorities.
Queue gQueues[NUM_CALLBACK_PRIORITIES] = {
    {"cbLow", epicsThreadPriorityScanLow - 1},
    {"cbMedium", epicsThreadPriorityScanLow + 4},
    {"cbHigh", epicsThreadPriorityScanHigh + 1},
};
std::mutex gInitMutex;
bool gInitialized = false;
// Maximum entries per queue, shared by all three queues; it can only change before callbackInit.
size_t gQueueSize = 2000;

// Delayed requests.
std::mutex gTimerMutex;
std::condition_variable gTimerCv;
// Keyed by due time, so begin() is always the earliest request. Equal times are allowed, and each
// CALLBACK appears at most once because a new delayed request first removes the pending one.
std::multimap<Clock::time_point, CALLBACK *> gTimers;
bool gTimerStop = false;
bool gTimerRunning = false;
epicsEventId gTimerDone = nullptr;

void queueThread(void *arg)
{
    auto *q = static_cast<Queue *>(arg);
    for (;;) {
        CALLBACK *pcb;
        {
            std::unique_lock<std::mutex> lk(q->m);
            // After stop is set the thread keeps taking entries until the queue is empty. Work
            // queued before callbackShutdown therefore still runs.
            q->cv.wait(lk, [&] { return q->stop || !q->q.empty(); });
            if (q->q.empty())
                break;
            pcb = q->q.front();
            q->q.pop_front();
        }
        // The callback runs without the queue lock held, so it may queue more work, even at its
        // own priority.
        if (pcb->callback)
            pcb->callback(pcb);
    }
    epicsEventSignal(q->done);
}

void timerThread(void *)
{
    std::unique_lock<std::mutex> lk(gTimerMutex);
    while (!gTimerStop) {
        if (gTimers.empty()) {
            gTimerCv.wait(lk);
            continue;
        }
        auto first = gTimers.begin();
        // The time is copied because the wait releases the lock, and the entry may be cancelled or
        // replaced meanwhile. The loop then looks at begin() again.
        Clock::time_point due = first->first;  // the entry may go while we wait
        if (due > Clock::now()) {
            gTimerCv.wait_until(lk, due);
            continue;
        }
        CALLBACK *pcb = first->second;
        gTimers.erase(first);
        // Clearing the pending mark before queuing lets the callback re-arm itself with
        // callbackRequestDelayed.
        pcb->timer = nullptr;
        // The timer lock is not held while queuing, so other threads can add or cancel delayed
        // requests during the call.
        lk.unlock();
        callbackRequest(pcb);
        lk.lock();
    }
    lk.unlock();
    epicsEventSignal(gTimerDone);
}

void processCallback(CALLBACK *pcb)
{
    // The user field must point to the record, as callbackSetProcess arranges.
    auto *prec = static_cast<dbCommon *>(pcb->user);
    rset *prset = prec->rset;
    dbScanLock(prec);
    if (prset && prset->process)
        reinterpret_cast<long (*)(dbCommon *)>(prset->process)(prec);
    dbScanUnlock(prec);
}

// The caller holds gTimerMutex. The search is linear and removes the first entry for this
// callback.
void removeTimer(CALLBACK *pcb)
{
    for (auto it = gTimers.begin(); it != gTimers.end(); ++it) {
        if (it->second == pcb) {
            gTimers.erase(it);
            break;
        }
    }
    pcb->timer = nullptr;
}

} // namespace

extern "C" {

long callbackInit(void)
{
    std::lock_guard<std::mutex> g(gInitMutex);
    if (gInitialized)
        return 0;
    // Events are created once and kept, so a restart after callbackShutdown reuses them.
    for (auto &q : gQueues) {
        q.stop = false;
        if (!q.done)
            q.done = epicsEventMustCreate(epicsEventEmpty);
        if (!epicsThreadCreate(q.threadName, q.priority,
                               epicsThreadGetStackSize(epicsThreadStackBig), queueThread, &q)) {
            errlogPrintf("callbackInit: cannot start thread %s\n", q.threadName);
            // The call returns without setting gInitialized, so a later call retries.
            return -1;
        }
        q.running = true;
    }
    gTimerStop = false;
    if (!gTimerDone)
        gTimerDone = epicsEventMustCreate(epicsEventEmpty);
    // A failed timer thread is not fatal here. gTimerRunning stays false, so shutdown does not
    // wait for it.
    if (epicsThreadCreate("cbTimer", epicsThreadPriorityScanHigh + 2,
                          epicsThreadGetStackSize(epicsThreadStackMedium), timerThread, nullptr))
        gTimerRunning = true;
    gInitialized = true;
    return 0;
}

void callbackShutdown(void)
{
    std::lock_guard<std::mutex> g(gInitMutex);
    if (!gInitialized)
        return;
    for (auto &q : gQueues) {
        {
            std::lock_guard<std::mutex> lk(q.m);
            q.stop = true;
        }
        q.cv.notify_all();
        // Waiting on done means the queue was drained first, as queueThread shows.
        if (q.running)
            epicsEventWait(q.done);
        q.running = false;
    }
    {
        std::lock_guard<std::mutex> lk(gTimerMutex);
        gTimerStop = true;
        // Pending delayed requests are dropped without running. Their marks are cleared so a later
        // callbackRequestDelayed treats them as new.
        for (auto &t : gTimers)
            t.second->timer = nullptr;
        gTimers.clear();
    }
    gTimerCv.notify_all();
    if (gTimerRunning)
        epicsEventWait(gTimerDone);
    gTimerRunning = false;
    // Everything returns to the uninitialized state, so callbackInit can start the threads again.
    gInitialized = false;
}

int callbackSetQueueSize(int size)
{
    std::lock_guard<std::mutex> g(gInitMutex);
    if (gInitialized) {
        errlogPrintf("Callback system already initialized\n");
        return -1;
    }
    if (size <= 0) {
        errlogPrintf("callbackSetQueueSize: size must be positive, not %d\n", size);
        return -1;
    }
    gQueueSize = static_cast<size_t>(size);
    return 0;
}

int callbackRequest(CALLBACK *pcb)
{
    if (!pcb) {
        errlogPrintf("callbackRequest: pcallback was NULL\n");
        return S_db_notInit;
    }
    int priority = pcb->priority;
    if (priority < 0 || priority >= NUM_CALLBACK_PRIORITIES) {
        errlogPrintf("callbackRequest: Bad priority %d\n", priority);
        return S_db_badChoice;
    }
    // The first request starts the threads if no one called callbackInit.
    if (!gInitialized)
        callbackInit();
    Queue &q = gQueues[priority];
    {
        std::lock_guard<std::mutex> lk(q.m);
        // With the default size of 2000, a request finding 2000 entries already queued is refused
        // and counted in overflows.
        if (q.q.size() >= gQueueSize) {
            ++q.overflows;
            errlogPrintf("callbackRequest: %s ring buffer full\n", q.threadName);
            return S_db_bufFull;
        }
        q.q.push_back(pcb);
        q.highWater = std::max(q.highWater, q.q.size());
    }
    q.cv.notify_one();
    return 0;
}

void callbackSetProcess(CALLBACK *pcallback, int Priority, void *pRec)
{
    callbackSetCallback(processCallback, pcallback);
    callbackSetPriority(Priority, pcallback);
    callbackSetUser(pRec, pcallback);
}

int callbackRequestProcessCallback(CALLBACK *pCallback, int Priority, void *pRec)
{
    callbackSetProcess(pCallback, Priority, pRec);
    return callbackRequest(pCallback);
}

void callbackRequestDelayed(CALLBACK *pcb, double seconds)
{
    if (!gInitialized)
        callbackInit();
    // Negative delays become 0, so the request is queued on the timer thread's next pass.
    if (seconds < 0)
        seconds = 0;
    auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(seconds));
    {
        std::lock_guard<std::mutex> lk(gTimerMutex);
        if (pcb->timer)
            removeTimer(pcb);
        gTimers.emplace(when, pcb);
        // A non-null timer field is the only pending mark. Its value is just the callback itself.
        pcb->timer = pcb;  // marks "pending"
    }
    // This wakes the timer thread so it recomputes its wait when the new request is earlier than
    // the one it sleeps on.
    gTimerCv.notify_all();
}

void callbackCancelDelayed(CALLBACK *pcb)
{
    std::lock_guard<std::mutex> lk(gTimerMutex);
    if (pcb->timer)
        removeTimer(pcb);
}

void callbackRequestProcessCallbackDelayed(CALLBACK *pCallback, int Priority, void *pRec,
                                           double seconds)
{
    callbackSetProcess(pCallback, Priority, pRec);
    callbackRequestDelayed(pCallback, seconds);
}

int callbackQueueShow(int reset)
{
    printf("PRIORITY  HIGH-WATER MARK  ITEMS IN Q  Q SIZE  %% USED  Q OVERFLOWS\n");
    static const char *names[] = {"LOW", "MEDIUM", "HIGH"};
    for (int i = 0; i < NUM_CALLBACK_PRIORITIES; ++i) {
        Queue &q = gQueues[i];
        std::lock_guard<std::mutex> lk(q.m);
        printf("%8s  %15zu  %10zu  %6zu  %6.1f  %11lu\n", names[i], q.highWater, q.q.size(),
               gQueueSize, 100.0 * q.q.size() / gQueueSize, q.overflows);
        if (reset) {
            // A reset starts the high-water mark at the current depth, not at zero.
            q.highWater = q.q.size();
            q.overflows = 0;
        }
    }
    return 0;
}

void callbackSync(void)
{
    if (!gInitialized)
        return;
    // The cast in the marker callback works because cb is the first member, so the CALLBACK
    // pointer is the Marker's address.
    struct Marker {
        CALLBACK cb;
        epicsEventId ev;
    };
    // Every queue is drained up to a marker; work queued by drained work may chain to other
    // queues, so go round until a full pass found nothing else queued.
    for (int pass = 0; pass < 10; ++pass) {
        bool anyWork = false;
        for (int i = 0; i < NUM_CALLBACK_PRIORITIES; ++i) {
            {
                // Emptiness is sampled before the marker is queued. A queue that held nothing
                // contributes no work to this pass.
                std::lock_guard<std::mutex> lk(gQueues[i].m);
                anyWork = anyWork || !gQueues[i].q.empty();
            }
            Marker m;
            m.ev = epicsEventMustCreate(epicsEventEmpty);
            m.cb.callback = [](CALLBACK *p) {
                epicsEventSignal(reinterpret_cast<Marker *>(p)->ev);
            };
            m.cb.priority = i;
            m.cb.user = nullptr;
            m.cb.timer = nullptr;
            // Each queue has a single FIFO thread, so the marker runs only after everything queued
            // ahead of it. If the queue is full there is no wait.
            if (callbackRequest(&m.cb) == 0)
                epicsEventWait(m.ev);
            epicsEventDestroy(m.ev);
        }
        if (!anyWork)
            break;
    }
}

} // extern "C"
