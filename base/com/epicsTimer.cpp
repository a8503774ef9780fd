// Timer queues: a time-ordered set of pending timers, run by their own thread (active) or by
// their owner (passive).
#include "epicsTimer.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "epicsStdio.h"
#include "epicsThread.h"
#include "errlog.h"

namespace {
struct TimerQueue;
}

// The C handle of a timer, allocated by its queue's create and freed by destroy or, when destroyed
// from its own callback, by process after that callback returns.
struct epicsTimerForC {
    // idle is not scheduled, pending sits in the queue's set, and expired marks a timer whose
    // callback process is running.
    enum class State { idle, pending, expired };

    TimerQueue *queue;
    epicsTimerCallback callback;
    void *arg;
    // The rest is guarded by the queue's lock.
    State state = State::idle;
    epicsTimeStamp expire{};
    // Also lets process skip timers started during its current pass.
    std::uint64_t seq = 0; // start order, to break ties between equal expiry times
    // Set by destroy when the timer is destroyed from inside its own callback.
    bool destroyAfterCallback = false;
    // While non-zero, start ignores the timer.
    int cancelWaiters = 0; // threads in cancel waiting for the callback to return
};

namespace {

const char *stateName(epicsTimerForC::State s)
{
    switch (s) {
    case epicsTimerForC::State::idle:
        return "idle";
    case epicsTimerForC::State::pending:
        return "pending";
    case epicsTimerForC::State::expired:
        return "expired";
    }
    return "?";
}

// Orders the pending set; the seq tie-break makes every key unique, so timers with the same expiry
// all fit in the std::set and run in start order. A timer's expire and seq must not change while
// it is in the set.
struct EarlierFirst {
    bool operator()(const epicsTimerForC *a, const epicsTimerForC *b) const
    {
        if (a->expire.secPastEpoch != b->expire.secPastEpoch)
            return a->expire.secPastEpoch < b->expire.secPastEpoch;
        if (a->expire.nsec != b->expire.nsec)
            return a->expire.nsec < b->expire.nsec;
        return a->seq < b->seq;
    }
};

epicsTimeStamp now()
{
    epicsTimeStamp ts{};
    epicsTimeGetCurrent(&ts);
    return ts;
}

// The scheduling core shared by active and passive queues; lock guards the members below and the
// timers' state fields.
struct TimerQueue {
    explicit TimerQueue(const char *kind) : kind(kind) {}

    const char *kind; // for messages
    std::mutex lock;
    std::condition_variable callbackDone;
    std::set<epicsTimerForC *, EarlierFirst> pending;
    std::uint64_t nextSeq = 0;
    // The timer whose callback is executing, with its thread in runningThread; cancel uses them to
    // decide whether to wait.
    epicsTimerForC *running = nullptr;
    std::thread::id runningThread;
    // Timers created and not yet destroyed; a queue is not freed while this is non-zero.
    std::size_t timerCount = 0;
    // Told the expiry time of a timer that became the first; called without the lock held.
    std::function<void(const epicsTimeStamp &)> notifyReschedule;

    epicsTimerForC *create(epicsTimerCallback callback, void *arg)
    {
        if (!callback) {
            errlogPrintf("%s: a timer needs a callback function\n", kind);
            return nullptr;
        }
        // Allocated outside the lock; only the count needs it.
        auto *t = new epicsTimerForC{this, callback, arg};
        std::lock_guard<std::mutex> guard(lock);
        ++timerCount;
        return t;
    }

    void start(epicsTimerForC *t, const epicsTimeStamp &expire)
    {
        bool first;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Being cancelled while its callback runs: a restart (typically by that callback)
            // would make the cancel wait for ever, or leave the timer running after it.
            if (t->cancelWaiters > 0)
                return;
            // Removed before its expire and seq change, because the set's order depends on them.
            if (t->state == epicsTimerForC::State::pending)
                pending.erase(t);
            t->expire = expire;
            t->seq = nextSeq++;
            t->state = epicsTimerForC::State::pending;
            pending.insert(t);
            // Only a timer that became the earliest moves the next expiry earlier, so only then is
            // the owner told.
            first = *pending.begin() == t;
        }
        // Called after the lock is released because the active queue's notifier locks the same
        // non-recursive mutex.
        if (first && notifyReschedule)
            notifyReschedule(expire);
    }

    // Leaves the timer neither pending nor running in another thread.
    void cancelLocked(std::unique_lock<std::mutex> &lk, epicsTimerForC *t)
    {
        for (;;) {
            if (t->state == epicsTimerForC::State::pending) {
                pending.erase(t);
                t->state = epicsTimerForC::State::idle;
            }
            // A callback running on another thread is waited for; a cancel from the callback's own
            // thread does not wait, since that would deadlock. The loop then re-checks both
            // conditions.
            if (running == t && runningThread != std::this_thread::get_id()) {
                ++t->cancelWaiters;
                // The wait releases the lock so process can retake it after the callback and clear
                // running.
                callbackDone.wait(lk, [this, t] { return running != t; });
                --t->cancelWaiters;
                continue;
            }
            return;
        }
    }

    void cancel(epicsTimerForC *t)
    {
        std::unique_lock<std::mutex> lk(lock);
        cancelLocked(lk, t);
    }

    void destroy(epicsTimerForC *t)
    {
        std::unique_lock<std::mutex> lk(lock);
        cancelLocked(lk, t);
        // After cancelLocked, running can still be this timer only when destroy is called on the
        // callback's own thread.
        if (running == t) {
            // Destroyed from its own callback: freed once the callback returns.
            t->destroyAfterCallback = true;
            return;
        }
        --timerCount;
        lk.unlock();
        delete t;
    }

    double delayToNextLocked(const epicsTimeStamp &at) const
    {
        // DBL_MAX means nothing is pending; an overdue first timer reports 0.
        if (pending.empty())
            return DBL_MAX;
        return std::max(0.0, epicsTimeDiffInSeconds(&(*pending.begin())->expire, &at));
    }

    double delayToNext()
    {
        epicsTimeStamp at = now();
        std::lock_guard<std::mutex> guard(lock);
        return delayToNextLocked(at);
    }

    // Runs the timers expired at the time of the call. Timers started during the pass, even
    // if already due, wait for the next pass, so a timer that restarts itself with no delay
    // cannot hold the queue forever.
    double process()
    {
        epicsTimeStamp at = now();
        std::unique_lock<std::mutex> lk(lock);
        // Every timer started from here on gets a seq of at least passSeq.
        const std::uint64_t passSeq = nextSeq;
        for (;;) {
            epicsTimerForC *t = nullptr;
            // Scans in expiry order, stops at the first timer not yet due and skips due timers
            // started in this pass: a callback restarting its timer with zero delay gives it a new
            // seq, so the pass ends.
            for (epicsTimerForC *cand : pending) {
                if (epicsTimeGreaterThan(&cand->expire, &at))
                    break;
                if (cand->seq < passSeq) {
                    t = cand;
                    break;
                }
            }
            if (!t)
                break;
            pending.erase(t);
            t->state = epicsTimerForC::State::expired;
            running = t;
            runningThread = std::this_thread::get_id();
            // The callback runs unlocked so it may start, cancel or destroy timers, all of which
            // take the lock.
            lk.unlock();
            t->callback(t->arg);
            lk.lock();
            running = nullptr;
            // A timer the callback restarted stays pending; one it cancelled is already idle.
            if (t->state == epicsTimerForC::State::expired)
                t->state = epicsTimerForC::State::idle;
            if (t->destroyAfterCallback) {
                // A start after destroy within the same callback would have put the timer back in
                // the set.
                if (t->state == epicsTimerForC::State::pending)
                    pending.erase(t);
                --timerCount;
                delete t;
            }
            // Wakes cancel calls waiting for this callback.
            callbackDone.notify_all();
        }
        lk.unlock();
        // Computed afresh with a new time, so time spent in callbacks counts.
        return delayToNext();
    }

    double expireDelay(epicsTimerForC *t)
    {
        epicsTimeStamp at = now();
        std::lock_guard<std::mutex> guard(lock);
        // -DBL_MAX when the timer is idle or its callback is running; an overdue timer reports 0.
        if (t->state != epicsTimerForC::State::pending)
            return -DBL_MAX;
        return std::max(0.0, epicsTimeDiffInSeconds(&t->expire, &at));
    }

    void showTimerLocked(const epicsTimerForC *t, const epicsTimeStamp &at, unsigned level)
    {
        if (t->state == epicsTimerForC::State::pending) {
            // An overdue timer shows a negative delay.
            epicsStdoutPrintf("epicsTimer %p, state = %s, delay = %f\n", static_cast<const void *>(t),
                              stateName(t->state), epicsTimeDiffInSeconds(&t->expire, &at));
        } else {
            epicsStdoutPrintf("epicsTimer %p, state = %s\n", static_cast<const void *>(t),
                              stateName(t->state));
        }
        if (level > 0)
            epicsStdoutPrintf("    callback %p, argument %p\n",
                              reinterpret_cast<void *>(t->callback), t->arg);
    }

    void show(unsigned level)
    {
        epicsTimeStamp at = now();
        std::lock_guard<std::mutex> guard(lock);
        epicsStdoutPrintf("epicsTimerQueue with %zu items pending, %zu timers\n", pending.size(),
                          timerCount);
        // Each timer is shown with level - 1, so level 1 lists the timers and level 2 adds their
        // callbacks.
        if (level > 0)
            for (const epicsTimerForC *t : pending)
                showTimerLocked(t, at, level - 1);
    }
};

bool belongsTo(const char *who, epicsTimerId timer, const TimerQueue *queue)
{
    if (!timer) {
        errlogPrintf("%s: no timer given\n", who);
        return false;
    }
    // A null queue skips the ownership check, as the timer-only calls do.
    if (queue && timer->queue != queue) {
        errlogPrintf("%s: timer %p does not belong to that queue\n", who,
                     static_cast<void *>(timer));
        return false;
    }
    return true;
}

} // namespace

struct epicsTimerQueueActiveForC {
    TimerQueue core{"epicsTimerQueue"};
    bool shared = false;
    unsigned priority = 0;
    // Counts the allocations sharing this queue; release stops the thread when it reaches zero.
    int references = 1;
    epicsThreadId thread = nullptr;
    // Set by run; stopActive compares it to spot a release from one of this queue's callbacks.
    std::thread::id threadId;
    // Thread control, under core.lock.
    std::condition_variable wake;
    bool wakeRequested = false;
    // waiting and wakeAt let the notifier skip waking a thread that will look again before the new
    // expiry.
    bool waiting = false;
    epicsTimeStamp wakeAt{}; // when a waiting thread will look again by itself
    bool exitRequested = false;
    bool exited = false;
    // Set when released from its own thread with no timers left; run then frees the queue.
    bool deleteOnExit = false;
    std::condition_variable exitedCv;

    void run()
    {
        {
            std::lock_guard<std::mutex> guard(core.lock);
            // Set under the lock because stopActive reads it under the lock.
            threadId = std::this_thread::get_id();
        }
        for (;;) {
            double delay = core.process();
            // Expiry times are wall-clock times; waking now and then keeps a queue honest
            // when the clock is stepped.
            double wait = std::min(delay, 10.0);
            epicsTimeStamp until = now();
            epicsTimeAddSeconds(&until, wait);
            std::unique_lock<std::mutex> lk(core.lock);
            // A request made while process ran is not slept through: wakeRequested stays set and
            // the wait is skipped.
            if (!exitRequested && !wakeRequested) {
                waiting = true;
                wakeAt = until;
                // The predicate guards against spurious wake-ups.
                wake.wait_for(lk, std::chrono::duration<double>(wait),
                              [this] { return wakeRequested || exitRequested; });
                waiting = false;
            }
            wakeRequested = false;
            if (exitRequested)
                break;
        }
        std::unique_lock<std::mutex> lk(core.lock);
        // Lets stopActive, waiting on exitedCv, go on to free or keep the queue.
        exited = true;
        exitedCv.notify_all();
        if (deleteOnExit) {
            lk.unlock();
            delete this;
        }
    }
};

struct epicsTimerQueuePassiveForC {
    TimerQueue core{"epicsTimerQueuePassive"};
    epicsTimerQueueNotifyReschedule reschedule = nullptr;
    epicsTimerQueueNotifyQuantum quantum = nullptr;
    void *pPrivate = nullptr;
};

namespace {

// Registry of shared active queues, so allocations can find one with the same priority.
struct SharedQueues {
    std::mutex lock;
    std::vector<epicsTimerQueueActiveForC *> queues;
};

SharedQueues &sharedQueues()
{
    // Allocated once and never destroyed, so it stays usable during program exit.
    static SharedQueues *s = new SharedQueues;
    return *s;
}

void activeThread(void *arg) { static_cast<epicsTimerQueueActiveForC *>(arg)->run(); }

void stopActive(epicsTimerQueueActiveForC *q)
{
    std::unique_lock<std::mutex> lk(q->core.lock);
    q->exitRequested = true;
    q->wake.notify_all();
    // The thread cannot wait for itself to leave, so it is only told to exit.
    if (q->threadId == std::this_thread::get_id()) {
        // Released from one of its own callbacks: the thread frees the queue as it leaves.
        q->deleteOnExit = q->core.timerCount == 0;
        return;
    }
    // Waits until run has left its loop and set exited.
    q->exitedCv.wait(lk, [q] { return q->exited; });
    if (q->core.timerCount != 0) {
        // Timers still refer to the queue: keep it so they can still be destroyed.
        errlogPrintf("epicsTimerQueueRelease: queue (thread priority %u) released with %zu "
                     "timers still created; they will not expire\n",
                     q->priority, q->core.timerCount);
        return;
    }
    lk.unlock();
    delete q;
}

} // namespace

extern "C" {

epicsTimerQueueId epicsTimerQueueAllocate(int okToShare, unsigned int threadPriority)
{
    SharedQueues &s = sharedQueues();
    std::lock_guard<std::mutex> guard(s.lock);
    // Only shared queues are in the registry, so a private queue is never handed out; the first
    // shared queue of the same priority is reused.
    if (okToShare) {
        for (epicsTimerQueueActiveForC *q : s.queues) {
            if (q->priority == threadPriority) {
                ++q->references;
                return q;
            }
        }
    }
    auto *q = new epicsTimerQueueActiveForC;
    q->shared = okToShare != 0;
    q->priority = threadPriority;
    epicsTimerQueueActiveForC *self = q;
    q->core.notifyReschedule = [self](const epicsTimeStamp &expire) {
        std::lock_guard<std::mutex> guard(self->core.lock);
        // A thread already due to look before this expiry needs no wake-up.
        if (self->waiting && epicsTimeGreaterThanEqual(&expire, &self->wakeAt))
            return;
        // Example: a thread waiting until 12:00:10 is not woken for a timer due at 12:00:20; a
        // thread busy in process gets wakeRequested, so it will not sleep.
        self->wakeRequested = true;
        self->wake.notify_all();
    };
    // Created while the registry lock is held; the new thread executes run.
    q->thread = epicsThreadCreate("timerQueue", threadPriority,
                                  epicsThreadGetStackSize(epicsThreadStackMedium), activeThread, q);
    if (!q->thread) {
        errlogPrintf("epicsTimerQueueAllocate: cannot create the timer thread (priority %u)\n",
                     threadPriority);
        // Not yet in the registry, so freeing it here leaves nothing behind.
        delete q;
        return nullptr;
    }
    if (q->shared)
        s.queues.push_back(q);
    return q;
}

void epicsTimerQueueRelease(epicsTimerQueueId queue)
{
    if (!queue) {
        errlogPrintf("epicsTimerQueueRelease: no queue given\n");
        return;
    }
    {
        SharedQueues &s = sharedQueues();
        std::lock_guard<std::mutex> guard(s.lock);
        // The last reference leaves the registry under its lock, so no later allocation is handed
        // this queue while it stops.
        if (--queue->references > 0)
            return;
        s.queues.erase(std::remove(s.queues.begin(), s.queues.end(), queue), s.queues.end());
    }
    // Stopping waits for the thread, so it is done outside the registry lock.
    stopActive(queue);
}

epicsTimerId epicsTimerQueueCreateTimer(epicsTimerQueueId queue, epicsTimerCallback callback,
                                        void *arg)
{
    if (!queue) {
        errlogPrintf("epicsTimerQueueCreateTimer: no queue given\n");
        return nullptr;
    }
    return queue->core.create(callback, arg);
}

void epicsTimerQueueDestroyTimer(epicsTimerQueueId queue, epicsTimerId timer)
{
    // A null queue is not checked against; the timer is destroyed through its own queue.
    if (!belongsTo("epicsTimerQueueDestroyTimer", timer, queue ? &queue->core : nullptr))
        return;
    timer->queue->destroy(timer);
}

void epicsTimerQueueShow(epicsTimerQueueId queue, unsigned int level)
{
    if (!queue) {
        epicsStdoutPrintf("epicsTimerQueue: no queue given\n");
        return;
    }
    epicsStdoutPrintf("epicsTimerQueue: thread priority %u, %s, %d reference(s)\n",
                      queue->priority, queue->shared ? "shared" : "private", queue->references);
    queue->core.show(level);
}

epicsTimerQueuePassiveId epicsTimerQueuePassiveCreate(epicsTimerQueueNotifyReschedule reschedule,
                                                      epicsTimerQueueNotifyQuantum quantum,
                                                      void *pPrivate)
{
    auto *q = new epicsTimerQueuePassiveForC;
    q->reschedule = reschedule;
    q->quantum = quantum;
    q->pPrivate = pPrivate;
    // Without a callback, nothing is told of a new earliest expiry.
    if (reschedule)
        q->core.notifyReschedule = [reschedule, pPrivate](const epicsTimeStamp &) {
            // Only pPrivate is passed on; the expiry time is dropped.
            reschedule(pPrivate);
        };
    return q;
}

void epicsTimerQueuePassiveDestroy(epicsTimerQueuePassiveId queue)
{
    if (!queue)
        return;
    {
        std::lock_guard<std::mutex> guard(queue->core.lock);
        // With timers left, the queue stays allocated, as stopActive does for active queues.
        if (queue->core.timerCount != 0) {
            errlogPrintf("epicsTimerQueuePassiveDestroy: %zu timers still created; the queue "
                         "is kept for them\n", queue->core.timerCount);
            return;
        }
    }
    delete queue;
}

epicsTimerId epicsTimerQueuePassiveCreateTimer(epicsTimerQueuePassiveId queue,
                                               epicsTimerCallback callback, void *arg)
{
    if (!queue) {
        errlogPrintf("epicsTimerQueuePassiveCreateTimer: no queue given\n");
        return nullptr;
    }
    return queue->core.create(callback, arg);
}

void epicsTimerQueuePassiveDestroyTimer(epicsTimerQueuePassiveId queue, epicsTimerId timer)
{
    if (!belongsTo("epicsTimerQueuePassiveDestroyTimer", timer, queue ? &queue->core : nullptr))
        return;
    timer->queue->destroy(timer);
}

double epicsTimerQueuePassiveProcess(epicsTimerQueuePassiveId queue)
{
    // A null queue reads as one with nothing pending.
    return queue ? queue->core.process() : DBL_MAX;
}

double epicsTimerQueuePassiveGetDelayToNextExpire(epicsTimerQueuePassiveId queue)
{
    return queue ? queue->core.delayToNext() : DBL_MAX;
}

void epicsTimerQueuePassiveShow(epicsTimerQueuePassiveId queue, unsigned int level)
{
    if (!queue) {
        epicsStdoutPrintf("epicsTimerQueuePassive: no queue given\n");
        return;
    }
    queue->core.show(level);
}

void epicsTimerStartTime(epicsTimerId timer, const epicsTimeStamp *pTime)
{
    if (!belongsTo("epicsTimerStartTime", timer, nullptr))
        return;
    // A stamp whose nsec is a second or more is refused.
    if (!pTime || !epicsTimeIsValid(pTime)) {
        errlogPrintf("epicsTimerStartTime: timer %p: no valid expiry time given\n",
                     static_cast<void *>(timer));
        return;
    }
    timer->queue->start(timer, *pTime);
}

void epicsTimerStartDelay(epicsTimerId timer, double delaySeconds)
{
    if (!belongsTo("epicsTimerStartDelay", timer, nullptr))
        return;
    if (std::isnan(delaySeconds)) {
        errlogPrintf("epicsTimerStartDelay: timer %p: the delay is not a number\n",
                     static_cast<void *>(timer));
        return;
    }
    epicsTimeStamp expire = now();
    // Zero or negative delays leave the expiry at the current time, so the timer is due on the
    // next pass.
    if (delaySeconds > 0)
        epicsTimeAddSeconds(&expire, delaySeconds);
    timer->queue->start(timer, expire);
}

void epicsTimerCancel(epicsTimerId timer)
{
    if (!belongsTo("epicsTimerCancel", timer, nullptr))
        return;
    timer->queue->cancel(timer);
}

double epicsTimerGetExpireDelay(epicsTimerId timer)
{
    // -DBL_MAX covers both a null timer and one not pending.
    if (!belongsTo("epicsTimerGetExpireDelay", timer, nullptr))
        return -DBL_MAX;
    return timer->queue->expireDelay(timer);
}

void epicsTimerShow(epicsTimerId timer, unsigned int level)
{
    if (!timer) {
        epicsStdoutPrintf("epicsTimer: no timer given\n");
        return;
    }
    epicsTimeStamp at = now();
    // Takes the timer's queue lock so the state and expiry are read consistently.
    std::lock_guard<std::mutex> guard(timer->queue->lock);
    timer->queue->showTimerLocked(timer, at, level);
}

} // extern "C"
