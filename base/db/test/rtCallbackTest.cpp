// Callback threads and queues, and scanOnce.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <condition_variable>

#include "callback.h"
#include "epicsEvent.h"
#include "epicsThread.h"
#include "rtTestSupport.h"

namespace {

// One callback that stores the name of the thread it ran on, counts its calls and signals `ran`.
// The callback's user pointer is `this`, so a Probe must stay alive until its callback has run or
// been cancelled.
struct Probe {
    CALLBACK cb{};
    std::atomic<int> calls{0};
    std::string thread;
    epicsEventId ran = epicsEventMustCreate(epicsEventEmpty);

    explicit Probe(int priority)
    {
        callbackSetCallback(run, &cb);
        callbackSetPriority(priority, &cb);
        callbackSetUser(this, &cb);
    }
    ~Probe() { epicsEventDestroy(ran); }
    // The name and count are written before the signal, so a test that returns from `waitRan` sees
    // both.
    static void run(CALLBACK *pcb)
    {
        auto *self = static_cast<Probe *>(pcb->user);
        self->thread = epicsThreadGetNameSelf();
        ++self->calls;
        epicsEventSignal(self->ran);
    }
    // A callback that never runs fails the check after 5 seconds and does not hang the test.
    bool waitRan() { return epicsEventWaitWithTimeout(ran, 5.0) == epicsEventWaitOK; }
};

class RtCallbacks : public ::testing::Test {
protected:
    // Every test starts the callback threads and shuts them down, so queues and the queue size do
    // not leak between tests.
    void SetUp() override { callbackInit(); }
    void TearDown() override { callbackShutdown(); }
};

// Priorities 0 to `NUM_CALLBACK_PRIORITIES - 1` run on cbLow, cbMedium and cbHigh, whose thread
// priorities must rise in that order. Priority 7 lies outside the range and is refused.
TEST_F(RtCallbacks, EachPriorityHasItsThread)
{
    const char *names[] = {"cbLow", "cbMedium", "cbHigh"};
    unsigned prios[3];
    for (int p = 0; p < NUM_CALLBACK_PRIORITIES; ++p) {
        Probe probe(p);
        ASSERT_EQ(callbackRequest(&probe.cb), 0);
        ASSERT_TRUE(probe.waitRan());
        EXPECT_EQ(probe.thread, names[p]);
        prios[p] = epicsThreadGetPriority(epicsThreadGetId(names[p]));
    }
    EXPECT_LT(prios[0], prios[1]);
    EXPECT_LT(prios[1], prios[2]);
    Probe bad(7);
    EXPECT_NE(callbackRequest(&bad.cb), 0);
}

// A request delayed 0.2 seconds and then cancelled has not run 0.3 seconds later. A second delayed
// request for the same callback replaces the first, so it runs once and not twice.
TEST_F(RtCallbacks, DelayedRequestsRunLaterAndCanBeCancelled)
{
    Probe later(priorityMedium);
    callbackRequestDelayed(&later.cb, 0.02);
    ASSERT_TRUE(later.waitRan());
    EXPECT_EQ(later.calls, 1);

    Probe cancelled(priorityMedium);
    callbackRequestDelayed(&cancelled.cb, 0.2);
    callbackCancelDelayed(&cancelled.cb);
    epicsThreadSleep(0.3);
    EXPECT_EQ(cancelled.calls, 0);

    // A second request replaces the pending one.
    Probe twice(priorityLow);
    callbackRequestDelayed(&twice.cb, 0.05);
    callbackRequestDelayed(&twice.cb, 0.01);
    ASSERT_TRUE(twice.waitRan());
    epicsThreadSleep(0.1);
    EXPECT_EQ(twice.calls, 1);
}

// The queue size can be changed only while callbacks are shut down. The state is static because
// the blocker is a lambda with no captures.
TEST_F(RtCallbacks, FullQueueRefusesRequests)
{
    callbackShutdown();
    ASSERT_EQ(callbackSetQueueSize(4), 0);
    callbackInit();
    EXPECT_NE(callbackSetQueueSize(8), 0);  // too late once running

    // Hold the LOW thread so its queue fills.
    static std::mutex m;
    static std::condition_variable cv;
    static bool release = false;
    static std::atomic<bool> holding{false};
    CALLBACK blocker{};
    callbackSetCallback([](CALLBACK *) {
        std::unique_lock<std::mutex> lk(m);
        holding = true;
        cv.wait(lk, [] { return release; });
    }, &blocker);
    callbackSetPriority(priorityLow, &blocker);
    ASSERT_EQ(callbackRequest(&blocker), 0);
    // Waiting until the blocker runs takes it off the queue, so all 4 slots are free and exactly 4
    // of the 6 requests are accepted.
    while (!holding)
        epicsThreadSleep(0.001);
    std::vector<std::unique_ptr<Probe>> probes;
    int accepted = 0, refused = 0;
    for (int i = 0; i < 6; ++i) {
        probes.push_back(std::make_unique<Probe>(priorityLow));
        if (callbackRequest(&probes.back()->cb) == 0)
            ++accepted;
        else
            ++refused;
    }
    EXPECT_EQ(accepted, 4);
    EXPECT_EQ(refused, 2);
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    // After release, `callbackSync` waits for the accepted requests, so exactly 4 calls are
    // counted. The queue size is then set back to 2000 for the tests that follow.
    callbackSync();
    int ran = 0;
    for (auto &p : probes)
        ran += p->calls;
    EXPECT_EQ(ran, 4);
    callbackShutdown();
    callbackSetQueueSize(2000);
}

// `scanOnce` processes queued records in the order asked, acc2 before acc, and `rtSync` waits
// until both have run before the log is read.
TEST(RtScanOnce, ProcessesQueuedRecordsInOrder)
{
    rtStart("rtAccess.db");
    rtLogClear();
    scanOnce(reinterpret_cast<dbCommon *>(rtRecord("acc2")));
    scanOnce(reinterpret_cast<dbCommon *>(rtRecord("acc")));
    rtSync();
    EXPECT_EQ(rtLogOf("process "), (std::vector<std::string>{"process acc2", "process acc"}));
    rtStop();
}

} // namespace
