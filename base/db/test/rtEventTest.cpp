// Event subscriptions: masks, values captured at post time, bounded queues, slow
// subscribers, flow control, cancellation, extra labor.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dbEvent.h"
#include "dbLock.h"
#include "epicsThread.h"
#include "rtTestSupport.h"

namespace {

// Collects what a subscription delivers; can hold its callbacks at a gate.
struct Collector {
    // The mutex guards every field below. The condition variable is signalled when a callback
    // reaches the gate, when the gate opens and after each value is stored, so every waiter
    // re-checks its own predicate.
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> values;
    std::vector<unsigned short> severities;
    bool gateOpen = true;
    bool inCallback = false;

    // Reads the field as a single double through the field log pfl, so a value captured at post
    // time is what gets stored. It then marks itself as in the callback and parks until the gate
    // opens. While it is parked, the context's event thread is held, so later posts pile up in the
    // queue; the tests build on this. The severity is taken from the field log, or 0 when none is
    // passed.
    static void callback(void *arg, dbAddr *paddr, int, db_field_log *pfl)
    {
        auto *self = static_cast<Collector *>(arg);
        double v = 0;
        long n = 1;
        // Asks for one element. The status is ignored, so a failed read stores 0.
        dbGetField(paddr, DBR_DOUBLE, &v, nullptr, &n, pfl);
        std::unique_lock<std::mutex> lk(self->m);
        self->inCallback = true;
        self->cv.notify_all();
        // The wait releases the mutex, so open() can take it and set gateOpen from another thread.
        self->cv.wait(lk, [&] { return self->gateOpen; });
        self->inCallback = false;
        self->values.push_back(v);
        self->severities.push_back(pfl ? pfl->sevr : 0);
        self->cv.notify_all();
    }

    // Affects only callbacks that reach the gate afterwards. Tests call it before the put whose
    // delivery they want to hold.
    void close()
    {
        std::lock_guard<std::mutex> g(m);
        gateOpen = false;
    }
    void open()
    {
        std::lock_guard<std::mutex> g(m);
        gateOpen = true;
        cv.notify_all();
    }
    // With the gate open, inCallback is true only for a moment. Callers close the gate first so
    // the flag stays set until open(). It gives up after 5 s.
    bool waitInCallback()
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(5), [&] { return inCallback; });
    }
    // Waits until the last value seen is `last`.
    bool waitLast(double last)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(10),
                           [&] { return !values.empty() && values.back() == last; });
    }
    // Uses >= so that extra deliveries do not make the wait fail.
    bool waitCount(size_t n)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return values.size() >= n; });
    }
    // Returns a copy taken under the lock, so it can be compared while the event thread keeps
    // appending.
    std::vector<double> snapshot()
    {
        std::lock_guard<std::mutex> g(m);
        return values;
    }
};

// Each test starts a fresh database from rtStart and gets its own event context, whose thread is
// named "rtEvents" (ExtraLaborRunsOnTheContextThread checks that name).
class RtEvents : public ::testing::Test {
protected:
    dbEventCtx ctx = nullptr;
    std::vector<dbEventSubscription> subs;

    void SetUp() override
    {
        rtStart("rtEvent.db");
        ctx = db_init_events();
        ASSERT_EQ(db_start_events(ctx, "rtEvents", nullptr, nullptr, 50), DB_EVENT_OK);
    }
    // Subscriptions are cancelled before their context is closed, and both happen before the
    // database stops. A test that cancels one itself must remove it from subs.
    void TearDown() override
    {
        for (auto s : subs)
            db_cancel_event(s);
        db_close_events(ctx);
        rtStop();
    }
    dbEventSubscription subscribe(const char *pv, Collector &c, unsigned mask,
                                  dbEventCtx in = nullptr)
    {
        dbAddr addr = rtAddr(pv);
        dbEventSubscription s = db_add_event(in ? in : ctx, &addr, Collector::callback, &c, mask);
        // The subscription is enabled at once, so the very next post reaches the collector.
        db_event_enable(s);
        subs.push_back(s);
        return s;
    }
};

// db_post_single_event sends the current value (1) to this subscription only. Waiting for it
// before the puts fixes the order as 1, 2, 3.
TEST_F(RtEvents, SubscriberGetsCurrentThenPostedValues)
{
    rtPutDouble("ev", 1);
    Collector c;
    dbEventSubscription s = subscribe("ev", c, DBE_VALUE);
    db_post_single_event(s);
    ASSERT_TRUE(c.waitCount(1));
    rtPutDouble("ev", 2);
    rtPutDouble("ev", 3);
    ASSERT_TRUE(c.waitLast(3));
    EXPECT_EQ(c.snapshot(), (std::vector<double>{1, 2, 3}));
}

// Only puts that change the alarm state reach the DBE_ALARM subscriber. The value 1 leaves UDF and
// 150 enters HIHI, while 2 changes nothing, so the expected list is {1, 150}.
TEST_F(RtEvents, MasksSelectWhatIsDelivered)
{
    Collector alarms, props, logs;
    subscribe("ev", alarms, DBE_ALARM);
    subscribe("ev.EGU", props, DBE_PROPERTY);
    subscribe("ev.F64", logs, DBE_LOG);
    rtPutDouble("ev", 1);    // leaves UDF: an alarm change
    rtPutDouble("ev", 2);    // no alarm change
    rtPutDouble("ev", 150);  // HIHI
    ASSERT_TRUE(alarms.waitLast(150));
    EXPECT_EQ(alarms.snapshot(), (std::vector<double>{1, 150}));
    rtPutString("ev.EGU", "mV");
    ASSERT_TRUE(props.waitCount(1));
    rtPutDouble("ev.F64", 5);
    ASSERT_TRUE(logs.waitLast(5));
    EXPECT_EQ(props.snapshot().size(), 1u);
}

// A display watching VAL must hear that the units or limits changed.
TEST_F(RtEvents, PropertyChangeReachesEverySubscriberOfTheRecord)
{
    // The DBE_PROPERTY subscriber on VAL gets the EGU change exactly once and nothing from the
    // value put. The DBE_VALUE subscriber sees only the 7.
    Collector onValue, onUnits, valueOnly;
    subscribe("ev", onValue, DBE_PROPERTY);
    subscribe("ev.EGU", onUnits, DBE_PROPERTY);
    subscribe("ev", valueOnly, DBE_VALUE);
    rtPutString("ev.EGU", "kV");
    ASSERT_TRUE(onValue.waitCount(1));
    ASSERT_TRUE(onUnits.waitCount(1));
    rtPutDouble("ev", 7);
    ASSERT_TRUE(valueOnly.waitLast(7));
    EXPECT_EQ(onValue.snapshot().size(), 1u);
    EXPECT_EQ(valueOnly.snapshot(), (std::vector<double>{7}));
}

// The gate holds the delivery of 0 while 1..20 are posted. Each queued entry must carry the value
// it had when posted, so 0..20 arrive in order, with nothing merged or lost.
TEST_F(RtEvents, ValuesAreCapturedWhenPosted)
{
    Collector c;
    subscribe("ev", c, DBE_VALUE);
    c.close();
    rtPutDouble("ev", 0);
    ASSERT_TRUE(c.waitInCallback());
    for (int i = 1; i <= 20; ++i)
        rtPutDouble("ev", i);
    c.open();
    ASSERT_TRUE(c.waitLast(20));
    std::vector<double> expected;
    for (int i = 0; i <= 20; ++i)
        expected.push_back(i);
    EXPECT_EQ(c.snapshot(), expected);
}

// 20000 posts are made against a parked callback. The record's count must still reach n + 1 (the 0
// plus every put), and after the gate opens the last value delivered must be n.
TEST_F(RtEvents, SlowSubscriberNeverBlocksProcessingAndEndsWithTheLatestValue)
{
    Collector slow;
    subscribe("ev", slow, DBE_VALUE | DBE_LOG | DBE_ALARM);
    slow.close();
    rtPutDouble("ev", 0);
    ASSERT_TRUE(slow.waitInCallback());
    // The subscriber is stuck; processing goes on regardless.
    const int n = 20000;
    for (int i = 1; i <= n; ++i)
        rtPutDouble("ev", i);
    EXPECT_EQ(rtRecord("ev")->cnt, n + 1);
    slow.open();
    ASSERT_TRUE(slow.waitLast(n));
    std::vector<double> got = slow.snapshot();
    // The queue is bounded: most values were replaced, never piled up.
    EXPECT_LT(got.size(), 1000u);
    // What did arrive is in posting order.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

// The second context runs its own thread. Its collector receives all 51 values (0..50) while the
// first context's callback is parked.
TEST_F(RtEvents, ContextsAreIndependent)
{
    dbEventCtx other = db_init_events();
    ASSERT_EQ(db_start_events(other, "rtEvents2", nullptr, nullptr, 50), DB_EVENT_OK);
    Collector slow, fast;
    dbEventSubscription ss = subscribe("ev", slow, DBE_VALUE);
    dbAddr addr = rtAddr("ev");
    dbEventSubscription fs = db_add_event(other, &addr, Collector::callback, &fast, DBE_VALUE);
    db_event_enable(fs);
    slow.close();
    rtPutDouble("ev", 0);
    ASSERT_TRUE(slow.waitInCallback());
    for (int i = 1; i <= 50; ++i)
        rtPutDouble("ev", i);
    ASSERT_TRUE(fast.waitLast(50));
    EXPECT_EQ(fast.snapshot().size(), 51u);
    slow.open();
    ASSERT_TRUE(slow.waitLast(50));
    // fs and other are not in subs, so they are cleaned up here. ss is in subs and is cancelled by
    // TearDown.
    db_cancel_event(fs);
    db_close_events(other);
    (void)ss;
}

// With flow control on while 1..10 are posted, only the newest is kept. After the gate opens, the
// collector holds just {0, 10}.
TEST_F(RtEvents, FlowControlKeepsOnlyTheLatest)
{
    Collector c;
    subscribe("ev", c, DBE_VALUE);
    c.close();
    rtPutDouble("ev", 0);
    ASSERT_TRUE(c.waitInCallback());
    db_event_flow_ctrl_mode_on(ctx);
    for (int i = 1; i <= 10; ++i)
        rtPutDouble("ev", i);
    db_event_flow_ctrl_mode_off(ctx);
    c.open();
    ASSERT_TRUE(c.waitLast(10));
    EXPECT_EQ(c.snapshot(), (std::vector<double>{0, 10}));
}

// Array values are read at delivery rather than captured at post time, and the subscription holds
// one queued entry at a time. The callback already read 7 before parking, so the 70 and 700 posts
// collapse into one delivery that reads 700.
TEST_F(RtEvents, ArraysAreReadWhenDelivered)
{
    Collector c;
    subscribe("ev.ARR", c, DBE_VALUE);
    dbAddr addr = rtAddr("ev.ARR");
    double v[3] = {7, 8, 9};
    c.close();
    dbPutField(&addr, DBR_DOUBLE, v, 3);
    ASSERT_TRUE(c.waitInCallback());
    v[0] = 70;
    dbPutField(&addr, DBR_DOUBLE, v, 3);
    v[0] = 700;
    dbPutField(&addr, DBR_DOUBLE, v, 3);
    c.open();
    ASSERT_TRUE(c.waitLast(700));
    EXPECT_LE(c.snapshot().size(), 2u);  // one entry per array subscription at a time
}

// The put of 1 made while the subscription is disabled is never delivered, even after it is
// enabled again.
TEST_F(RtEvents, DisabledAndCancelledSubscriptionsStaySilent)
{
    Collector c;
    dbEventSubscription s = subscribe("ev", c, DBE_VALUE);
    db_event_disable(s);
    rtPutDouble("ev", 1);
    db_event_enable(s);
    rtPutDouble("ev", 2);
    ASSERT_TRUE(c.waitLast(2));
    EXPECT_EQ(c.snapshot(), std::vector<double>{2});

    // Cancel with events queued and one being delivered: nothing after cancel returns.
    c.close();
    rtPutDouble("ev", 3);
    ASSERT_TRUE(c.waitInCallback());
    rtPutDouble("ev", 4);
    rtPutDouble("ev", 5);
    // db_cancel_event is called while the callback for 3 is parked. The opener thread opens the
    // gate after 50 ms so that the delivery in progress can finish. The queued 4 and 5 must be
    // dropped, so 3 stays the last value.
    std::thread opener([&] {
        epicsThreadSleep(0.05);
        c.open();
    });
    db_cancel_event(s);
    // Removes s, the last one pushed, so TearDown does not cancel it a second time.
    subs.pop_back();
    opener.join();
    size_t n = c.snapshot().size();
    rtPutDouble("ev", 6);
    // Gives a stray delivery of 6 time to appear before the count is compared.
    epicsThreadSleep(0.05);
    EXPECT_EQ(c.snapshot().size(), n);
    EXPECT_EQ(c.snapshot().back(), 3);
}

TEST_F(RtEvents, ExtraLaborRunsOnTheContextThread)
{
    // Statics, because the lambda must be capture-free to convert to the plain function pointer
    // that db_add_extra_labor_event takes.
    static std::atomic<int> runs{0};
    static std::atomic<bool> onContextThread{false};
    db_add_extra_labor_event(ctx, [](void *) {
        epicsThreadSleep(0.02);
        onContextThread = std::string(epicsThreadGetNameSelf()) == "rtEvents";
        ++runs;
    }, nullptr);
    db_post_extra_labor(ctx);
    // The flush must wait for the 20 ms job to finish, because runs is checked right after it.
    db_flush_extra_labor_event(ctx);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(onContextThread);
}

TEST_F(RtEvents, ShellListsSubscriptions)
{
    Collector c;
    subscribe("ev", c, DBE_VALUE | DBE_ALARM);
    // At level 0, dbel prints the field and its event mask in braces.
    std::string out = rtCaptureStdout([] { dbel("ev", 0); });
    EXPECT_NE(out.find("VAL { VALUE ALARM }"), std::string::npos) << out;
}

} // namespace
