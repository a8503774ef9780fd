// Timers on passive queues (run when the test says) and on active queues (their own thread).
#include <atomic>
#include <cfloat>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "epicsThread.h"
#include "epicsTimer.h"

namespace {

// Tests the epicsTimer API on two kinds of queue. Passive queues run due timers only when
// epicsTimerQueuePassiveProcess is called, so those tests start timers in the past and then
// process. PassiveQueue makes one queue per test and counts its reschedule notifications. Its
// TearDown destroys every timer made through timer() before destroying the queue. Active queues
// run callbacks on their own thread, so those tests poll with eventually and use atomics to check
// that cancel and destroy wait for a running callback.
epicsTimeStamp nowPlus(double seconds)
{
    epicsTimeStamp ts;
    epicsTimeGetCurrent(&ts);
    epicsTimeAddSeconds(&ts, seconds);
    return ts;
}

// Records the order in which timers expire.
struct Log {
    // Guards fired, because active-queue callbacks add from the queue's thread while the test
    // reads.
    std::mutex lock;
    std::vector<int> fired;
    void add(int id)
    {
        std::lock_guard<std::mutex> guard(lock);
        fired.push_back(id);
    }
    // Returns a copy taken under the lock, so the caller can compare it while callbacks keep
    // adding.
    std::vector<int> get()
    {
        std::lock_guard<std::mutex> guard(lock);
        return fired;
    }
};

// Callback argument naming the log and the id to record. It must stay valid until its timer is
// destroyed.
struct Tagged {
    Log *log;
    int id;
};

void logCallback(void *arg)
{
    auto *t = static_cast<Tagged *>(arg);
    t->log->add(t->id);
}

class PassiveQueue : public ::testing::Test {
protected:
    // The fixture itself is the reschedule argument, so onReschedule can count calls.
    void SetUp() override { queue = epicsTimerQueuePassiveCreate(onReschedule, nullptr, this); }
    void TearDown() override
    {
        // Timers go before their queue. Timers that destroy themselves are kept out of this list.
        for (epicsTimerId t : timers)
            epicsTimerQueuePassiveDestroyTimer(queue, t);
        epicsTimerQueuePassiveDestroy(queue);
    }
    static void onReschedule(void *self) { ++static_cast<PassiveQueue *>(self)->reschedules; }

    epicsTimerId timer(int id)
    {
        // Tags live on the heap and are owned by the fixture, so the pointer handed to the timer
        // does not move when tags grows.
        tags.push_back(std::make_unique<Tagged>(Tagged{&log, id}));
        epicsTimerId t = epicsTimerQueuePassiveCreateTimer(queue, logCallback, tags.back().get());
        timers.push_back(t);
        return t;
    }

    epicsTimerQueuePassiveId queue = nullptr;
    std::vector<epicsTimerId> timers;
    std::vector<std::unique_ptr<Tagged>> tags;
    Log log;
    int reschedules = 0;
};

// Every timer except id 6 is already due. Process runs them earliest first, and timers with the
// same time run in start order: 3 and 4 at -2 s, then 2 and 7 at -1 s. It then returns the delay
// to id 6, about 100 s ahead.
TEST_F(PassiveQueue, ExpiresInTimeOrderThenStartOrder)
{
    // (id, seconds from now at start)
    const struct {
        int id;
        double at;
    } starts[] = {{1, -3}, {2, -1}, {3, -2}, {4, -2}, {5, -2.5}, {6, 100}, {7, -1}};
    std::vector<epicsTimeStamp> times;
    epicsTimeStamp base = nowPlus(0);
    for (const auto &s : starts) {
        epicsTimeStamp at = base;
        epicsTimeAddSeconds(&at, s.at);
        epicsTimerStartTime(timer(s.id), &at);
    }
    double next = epicsTimerQueuePassiveProcess(queue);
    EXPECT_EQ(log.get(), (std::vector<int>{1, 5, 3, 4, 2, 7}));
    EXPECT_GT(next, 50.0);
    EXPECT_LE(next, 100.0);
    EXPECT_GT(epicsTimerQueuePassiveGetDelayToNextExpire(queue), 50.0);
}

// A timer that was created but never started is not pending, so there is nothing to wait for and
// the result is DBL_MAX.
TEST_F(PassiveQueue, NothingPendingMeansNoNextExpiry)
{
    timer(1);
    EXPECT_EQ(epicsTimerQueuePassiveProcess(queue), DBL_MAX);
    EXPECT_EQ(epicsTimerQueuePassiveGetDelayToNextExpire(queue), DBL_MAX);
    EXPECT_TRUE(log.get().empty());
}

// Starting a pending timer again replaces its expiry. Here a moves from +100 s into the past,
// reads a delay of 0, runs once, and then reads -DBL_MAX as idle, while b keeps its own time.
TEST_F(PassiveQueue, RestartReschedulesAPendingTimer)
{
    epicsTimerId a = timer(1), b = timer(2);
    epicsTimerStartDelay(a, 100);
    epicsTimerStartDelay(b, 100);
    EXPECT_GT(epicsTimerGetExpireDelay(a), 50.0);
    epicsTimeStamp past = nowPlus(-1);
    epicsTimerStartTime(a, &past);
    EXPECT_EQ(epicsTimerGetExpireDelay(a), 0.0);
    epicsTimerQueuePassiveProcess(queue);
    EXPECT_EQ(log.get(), (std::vector<int>{1}));
    // It ran once and is idle: a second pass does not run it again.
    epicsTimerQueuePassiveProcess(queue);
    EXPECT_EQ(log.get(), (std::vector<int>{1}));
    EXPECT_EQ(epicsTimerGetExpireDelay(a), -DBL_MAX);
    EXPECT_GT(epicsTimerGetExpireDelay(b), 50.0);
}

// Restarting a at b's time puts a behind b, so among equal times the latest start decides the
// order.
TEST_F(PassiveQueue, RestartWithEqualTimeGoesBehindTheOthers)
{
    epicsTimeStamp at = nowPlus(-1);
    epicsTimerId a = timer(1);
    epicsTimerStartTime(a, &at);
    epicsTimerStartTime(timer(2), &at);
    epicsTimerStartTime(a, &at);
    epicsTimerQueuePassiveProcess(queue);
    EXPECT_EQ(log.get(), (std::vector<int>{2, 1}));
}

// A cancelled timer is idle and reads -DBL_MAX.
TEST_F(PassiveQueue, CancelledTimerDoesNotRun)
{
    epicsTimerId a = timer(1), b = timer(2);
    epicsTimerStartDelay(a, 0);
    epicsTimerStartDelay(b, 0);
    epicsTimerCancel(a);
    epicsTimerCancel(a); // twice is harmless
    EXPECT_EQ(epicsTimerGetExpireDelay(a), -DBL_MAX);
    epicsTimerQueuePassiveProcess(queue);
    EXPECT_EQ(log.get(), (std::vector<int>{2}));
}

TEST_F(PassiveQueue, NegativeDelayExpiresAtOnce)
{
    epicsTimerStartDelay(timer(1), -5);
    epicsTimerQueuePassiveProcess(queue);
    EXPECT_EQ(log.get(), (std::vector<int>{1}));
}

// The hook fires only when a start makes a timer the earliest. That happens at the first start and
// again when c at 50 s goes ahead of a at 100 s. b at 200 s goes behind and does not notify.
TEST_F(PassiveQueue, ReschedulesAreNotifiedForANewFirstTimer)
{
    epicsTimerId a = timer(1), b = timer(2), c = timer(3);
    epicsTimerStartDelay(a, 100);
    EXPECT_EQ(reschedules, 1);
    epicsTimerStartDelay(b, 200); // behind a
    EXPECT_EQ(reschedules, 1);
    epicsTimerStartDelay(c, 50); // new first
    EXPECT_EQ(reschedules, 2);
}

struct SelfRestart {
    epicsTimerId timer = nullptr;
    int runs = 0;
    int restartsLeft = 0;
};

void selfRestart(void *arg)
{
    auto *s = static_cast<SelfRestart *>(arg);
    ++s->runs;
    // Post-decrement: starting from 2, the callback restarts on its first two runs only, giving
    // three runs in all.
    if (s->restartsLeft-- > 0)
        epicsTimerStartDelay(s->timer, 0);
}

// A timer restarted with delay 0 from its own callback does not run again in the same pass. Each
// pass runs it once and returns 0.0 because it is due again. After the third run nothing restarts
// it, so the next pass returns DBL_MAX.
TEST_F(PassiveQueue, TimerRestartedFromItsCallbackWaitsForTheNextPass)
{
    SelfRestart s;
    s.restartsLeft = 2;
    s.timer = epicsTimerQueuePassiveCreateTimer(queue, selfRestart, &s);
    timers.push_back(s.timer);
    epicsTimerStartDelay(s.timer, 0);
    EXPECT_EQ(epicsTimerQueuePassiveProcess(queue), 0.0);
    EXPECT_EQ(s.runs, 1);
    epicsTimerQueuePassiveProcess(queue);
    epicsTimerQueuePassiveProcess(queue);
    EXPECT_EQ(s.runs, 3);
    EXPECT_EQ(epicsTimerQueuePassiveProcess(queue), DBL_MAX);
    EXPECT_EQ(s.runs, 3);
}

struct SelfDestroy {
    epicsTimerQueuePassiveId queue;
    epicsTimerId timer;
    int runs = 0;
};

void selfDestroy(void *arg)
{
    auto *s = static_cast<SelfDestroy *>(arg);
    ++s->runs;
    epicsTimerCancel(s->timer); // from its own callback: returns at once
    // The handle is gone after this call, so the callback must not use s->timer again.
    epicsTimerQueuePassiveDestroyTimer(s->queue, s->timer);
}

TEST_F(PassiveQueue, TimerMayDestroyItselfFromItsCallback)
{
    SelfDestroy s{queue, nullptr};
    // Not added to timers, because its own callback destroys it.
    s.timer = epicsTimerQueuePassiveCreateTimer(queue, selfDestroy, &s);
    epicsTimerStartDelay(s.timer, 0);
    epicsTimerQueuePassiveProcess(queue);
    EXPECT_EQ(s.runs, 1);
    EXPECT_EQ(epicsTimerQueuePassiveProcess(queue), DBL_MAX);
}

TEST_F(PassiveQueue, BadArgumentsAreRefused)
{
    // A null callback or a null queue yields no timer. A bad stamp, a null stamp, a NaN delay and
    // null handles are ignored, which leaves a idle at -DBL_MAX.
    EXPECT_EQ(epicsTimerQueuePassiveCreateTimer(queue, nullptr, nullptr), nullptr);
    EXPECT_EQ(epicsTimerQueuePassiveCreateTimer(nullptr, logCallback, nullptr), nullptr);
    epicsTimerId a = timer(1);
    epicsTimeStamp bad{1, 2000000000};
    epicsTimerStartTime(a, &bad);
    epicsTimerStartTime(a, nullptr);
    epicsTimerStartDelay(a, std::nan(""));
    EXPECT_EQ(epicsTimerGetExpireDelay(a), -DBL_MAX);
    epicsTimerStartDelay(nullptr, 1);
    epicsTimerCancel(nullptr);
    EXPECT_EQ(epicsTimerGetExpireDelay(nullptr), -DBL_MAX);

    // A timer handed to another queue's destroy is left alone.
    epicsTimerQueuePassiveId other = epicsTimerQueuePassiveCreate(nullptr, nullptr, nullptr);
    epicsTimerQueuePassiveDestroyTimer(other, a);
    epicsTimerQueuePassiveDestroy(other);
    // a survived the other queue's destroy and still runs on its own queue.
    epicsTimerStartDelay(a, 0);
    epicsTimerQueuePassiveProcess(queue);
    EXPECT_EQ(log.get(), (std::vector<int>{1}));
}

TEST_F(PassiveQueue, ShowDescribesTheQueue)
{
    epicsTimerStartDelay(timer(1), 10);
    vexaCaptureStdout();
    // Verbose queue output reports the pending count, and timer output names the timer's state.
    epicsTimerQueuePassiveShow(queue, 1);
    epicsTimerShow(timers[0], 0);
    std::string out = vexaGetCapturedStdout();
    EXPECT_NE(out.find("1 items pending"), std::string::npos) << out;
    EXPECT_NE(out.find("state = pending"), std::string::npos) << out;
}

// Waits (bounded) for a condition that another thread brings about.
template <typename Pred>
bool eventually(Pred pred, double seconds = 10.0)
{
    // Polls pred every millisecond against a steady clock until it holds or the deadline passes,
    // and returns whether it held.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// With a first argument of 1, allocation hands out one shared queue per priority. A different
// priority, or a first argument of 0, gives a separate queue. Each allocation is matched by a
// release. After a is released, b still holds the shared queue, so e receives it again.
TEST(ActiveQueue, SharedQueuesAreCountedPerPriority)
{
    epicsTimerQueueId a = epicsTimerQueueAllocate(1, 41);
    epicsTimerQueueId b = epicsTimerQueueAllocate(1, 41);
    epicsTimerQueueId c = epicsTimerQueueAllocate(1, 42);
    epicsTimerQueueId d = epicsTimerQueueAllocate(0, 41);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    epicsTimerQueueRelease(a);
    // Still held once: the same queue comes back, and it still runs timers.
    epicsTimerQueueId e = epicsTimerQueueAllocate(1, 41);
    EXPECT_EQ(e, b);
    Log log;
    Tagged tag{&log, 9};
    epicsTimerId t = epicsTimerQueueCreateTimer(e, logCallback, &tag);
    epicsTimerStartDelay(t, 0.001);
    EXPECT_TRUE(eventually([&] { return log.get().size() == 1; }));
    epicsTimerQueueDestroyTimer(e, t);
    epicsTimerQueueRelease(b);
    epicsTimerQueueRelease(e);
    epicsTimerQueueRelease(c);
    epicsTimerQueueRelease(d);
}

TEST(ActiveQueue, RunsTimersInExpiryOrder)
{
    epicsTimerQueueId q = epicsTimerQueueAllocate(0, epicsThreadPriorityMedium);
    ASSERT_NE(q, nullptr);
    Log log;
    std::vector<Tagged> tags;
    for (int i = 0; i < 5; ++i)
        tags.push_back({&log, i});
    // tags is filled completely before any timer takes an element's address, since a later
    // push_back could move the elements.
    std::vector<epicsTimerId> timers;
    for (auto &tag : tags)
        timers.push_back(epicsTimerQueueCreateTimer(q, logCallback, &tag));
    // Started out of order; expire in order of their times.
    epicsTimeStamp base = nowPlus(0.05);
    // Timer i expires at base plus offsets[i], giving the order 1, 3, 4, 2, 0. The 0.05 s lead
    // lets all five start before the first is due.
    const double offsets[] = {0.04, 0.0, 0.03, 0.01, 0.02};
    const int expected[] = {1, 3, 4, 2, 0};
    for (int i = 0; i < 5; ++i) {
        epicsTimeStamp at = base;
        epicsTimeAddSeconds(&at, offsets[i]);
        epicsTimerStartTime(timers[i], &at);
    }
    ASSERT_TRUE(eventually([&] { return log.get().size() == 5; }));
    EXPECT_EQ(log.get(), std::vector<int>(std::begin(expected), std::end(expected)));
    for (epicsTimerId t : timers)
        epicsTimerQueueDestroyTimer(q, t);
    epicsTimerQueueRelease(q);
}

// The thread is left waiting on a, due in 60 s. Starting b with no delay must wake the thread
// early, so b runs and a does not within the wait.
TEST(ActiveQueue, ANewEarlierTimerWakesTheThread)
{
    epicsTimerQueueId q = epicsTimerQueueAllocate(0, epicsThreadPriorityMedium);
    Log log;
    Tagged late{&log, 1}, early{&log, 2};
    epicsTimerId a = epicsTimerQueueCreateTimer(q, logCallback, &late);
    epicsTimerId b = epicsTimerQueueCreateTimer(q, logCallback, &early);
    epicsTimerStartDelay(a, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // let the thread wait on a
    epicsTimerStartDelay(b, 0);
    EXPECT_TRUE(eventually([&] { return log.get().size() == 1; }));
    EXPECT_EQ(log.get(), (std::vector<int>{2}));
    epicsTimerQueueDestroyTimer(q, a);
    epicsTimerQueueDestroyTimer(q, b);
    epicsTimerQueueRelease(q);
}

// The test sets cancelReturned after each cancel, and a callback that sees it set counts as a late
// run. inCallback marks a callback in progress.
struct RaceState {
    std::atomic<bool> cancelReturned{false};
    std::atomic<bool> inCallback{false};
    std::atomic<int> lateRuns{0};
    std::atomic<int> runs{0};
};

void raceCallback(void *arg)
{
    auto *s = static_cast<RaceState *>(arg);
    s->inCallback = true;
    if (s->cancelReturned)
        ++s->lateRuns;
    ++s->runs;
    // Sometimes linger, so cancel meets a running callback.
    if (s->runs % 3 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    s->inCallback = false;
}

TEST(ActiveQueue, CallbackNeverRunsAfterCancelReturns)
{
    epicsTimerQueueId q = epicsTimerQueueAllocate(0, epicsThreadPriorityMedium);
    RaceState s;
    epicsTimerId t = epicsTimerQueueCreateTimer(q, raceCallback, &s);
    // Each iteration starts the timer with a delay of 0 to 0.3 ms, sometimes sleeps, and then
    // cancels. Cancel must not return while the callback is running, so inCallback is false right
    // after it.
    for (int i = 0; i < 300; ++i) {
        s.cancelReturned = false;
        epicsTimerStartDelay(t, (i % 4) * 0.0001);
        if (i % 2)
            std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 30));
        epicsTimerCancel(t);
        s.cancelReturned = true;
        ASSERT_FALSE(s.inCallback) << "iteration " << i;
    }
    // The pause lets any late callback show itself. runs above zero confirms that some starts
    // fired before their cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(s.lateRuns, 0);
    EXPECT_GT(s.runs, 0);
    epicsTimerQueueDestroyTimer(q, t);
    epicsTimerQueueRelease(q);
}

struct Restarter {
    epicsTimerId timer = nullptr;
    std::atomic<bool> cancelReturned{false};
    std::atomic<int> lateRuns{0};
    std::atomic<int> runs{0};
};

void restartingCallback(void *arg)
{
    auto *r = static_cast<Restarter *>(arg);
    if (r->cancelReturned)
        ++r->lateRuns;
    ++r->runs;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    // The timer restarts itself with no delay, so cancel usually finds it either running or
    // pending.
    epicsTimerStartDelay(r->timer, 0);
}

TEST(ActiveQueue, CancelStopsATimerThatRestartsItself)
{
    epicsTimerQueueId q = epicsTimerQueueAllocate(0, epicsThreadPriorityMedium);
    Restarter r;
    r.timer = epicsTimerQueueCreateTimer(q, restartingCallback, &r);
    epicsTimerStartDelay(r.timer, 0);
    ASSERT_TRUE(eventually([&] { return r.runs > 5; }));
    // Cancel must stop the cycle even when it meets the callback mid-run and about to restart.
    // Afterwards the timer is idle and no further callback runs.
    epicsTimerCancel(r.timer);
    r.cancelReturned = true;
    EXPECT_EQ(epicsTimerGetExpireDelay(r.timer), -DBL_MAX);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(r.lateRuns, 0);
    epicsTimerQueueDestroyTimer(q, r.timer);
    epicsTimerQueueRelease(q);
}

struct Slow {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

void slowCallback(void *arg)
{
    auto *s = static_cast<Slow *>(arg);
    s->started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s->finished = true;
}

TEST(ActiveQueue, DestroyWaitsForARunningCallback)
{
    epicsTimerQueueId q = epicsTimerQueueAllocate(0, epicsThreadPriorityMedium);
    Slow s;
    epicsTimerId t = epicsTimerQueueCreateTimer(q, slowCallback, &s);
    epicsTimerStartDelay(t, 0);
    ASSERT_TRUE(eventually([&] { return s.started.load(); }));
    // Destroy is called while the 20 ms callback sleeps, and it must wait, so finished is already
    // true when it returns.
    epicsTimerQueueDestroyTimer(q, t);
    EXPECT_TRUE(s.finished);
    epicsTimerQueueRelease(q);
}

TEST(ActiveQueue, ShowNamesPriorityAndSharing)
{
    epicsTimerQueueId q = epicsTimerQueueAllocate(1, 43);
    vexaCaptureStdout();
    // For a shared queue, the output names the thread priority and says the queue is shared.
    epicsTimerQueueShow(q, 0);
    std::string out = vexaGetCapturedStdout();
    EXPECT_NE(out.find("thread priority 43"), std::string::npos) << out;
    EXPECT_NE(out.find("shared"), std::string::npos) << out;
    epicsTimerQueueRelease(q);
}

} // namespace
