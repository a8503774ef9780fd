/*
 * Checks the binary event API through its C functions and its class wrapper. It covers wait
 * results from empty and full starting states, waking a waiter in a second thread, a timed wait
 * cut short by a signal, and null handles. Each test makes its own events and destroys them before
 * it returns.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "epicsEvent.h"
#include "epicsThread.h"

namespace {

TEST(Event, WaitResultsFromEachState)
{
    // Each row gives the starting state, the number of signals sent before any wait, the first
    // wait's timeout, and the expected results of that wait and of a following tryWait. For
    // example, Full with 2 signals gives OK and then a timeout, because the event holds at most
    // one pending signal.
    struct Case {
        epicsEventInitialState initial;
        int signals;
        double timeout;
        epicsEventWaitStatus first, second;
    } cases[] = {
        {epicsEventEmpty, 0, 0.0, epicsEventWaitTimeout, epicsEventWaitTimeout},
        {epicsEventEmpty, 0, 0.02, epicsEventWaitTimeout, epicsEventWaitTimeout},
        {epicsEventEmpty, 0, -1.0, epicsEventWaitTimeout, epicsEventWaitTimeout},
        {epicsEventFull, 0, 0.0, epicsEventWaitOK, epicsEventWaitTimeout},
        {epicsEventEmpty, 1, 0.02, epicsEventWaitOK, epicsEventWaitTimeout},
        // Binary: signals before a wait do not add up.
        {epicsEventEmpty, 3, 0.02, epicsEventWaitOK, epicsEventWaitTimeout},
        {epicsEventFull, 2, 0.0, epicsEventWaitOK, epicsEventWaitTimeout},
    };
    for (const auto &c : cases) {
        epicsEventId e = epicsEventMustCreate(c.initial);
        for (int i = 0; i < c.signals; ++i)
            epicsEventSignal(e);
        EXPECT_EQ(c.first, epicsEventWaitWithTimeout(e, c.timeout));
        // This tryWait shows that one successful wait always leaves the event empty, however many
        // signals came before it.
        EXPECT_EQ(c.second, epicsEventTryWait(e));
        epicsEventDestroy(e);
    }
}

// The two events form a handshake between the threads. rounds is atomic because ponger increments
// it in its own thread while the main thread reads it.
struct PingPong {
    epicsEventId ping = epicsEventMustCreate(epicsEventEmpty);
    epicsEventId pong = epicsEventMustCreate(epicsEventEmpty);
    std::atomic<int> rounds{0};
};

void ponger(void *arg)
{
    auto *p = static_cast<PingPong *>(arg);
    // The count of 100 matches the main loop, so each ping is consumed by exactly one iteration
    // here.
    for (int i = 0; i < 100; ++i) {
        epicsEventMustWait(p->ping);
        ++p->rounds;
        epicsEventSignal(p->pong);
    }
}

TEST(Event, WakesAWaiterInAnotherThread)
{
    PingPong p;
    ASSERT_NE(nullptr, epicsThreadCreate("ponger", epicsThreadPriorityMedium,
                                         epicsThreadGetStackSize(epicsThreadStackSmall), ponger,
                                         &p));
    for (int i = 0; i < 100; ++i) {
        epicsEventSignal(p.ping);
        // The 5 second limit turns a lost wakeup into a failure that names the round, instead of a
        // hang.
        ASSERT_EQ(epicsEventWaitOK, epicsEventWaitWithTimeout(p.pong, 5.0)) << "round " << i;
    }
    EXPECT_EQ(100, p.rounds);
    epicsEventDestroy(p.ping);
    epicsEventDestroy(p.pong);
}

void signalLater(void *arg)
{
    epicsThreadSleep(0.02);
    epicsEventSignal(static_cast<epicsEventId>(arg));
}

TEST(Event, TimedWaitEndsEarlyWhenSignalled)
{
    epicsEventId e = epicsEventMustCreate(epicsEventEmpty);
    ASSERT_NE(nullptr, epicsThreadCreate("signaller", epicsThreadPriorityMedium,
                                         epicsThreadGetStackSize(epicsThreadStackSmall),
                                         signalLater, e));
    // The timeout is 1e12 seconds, so an OK result can only come from signalLater's signal after
    // about 0.02 s.
    EXPECT_EQ(epicsEventWaitOK, epicsEventWaitWithTimeout(e, 1.0e12));
    epicsEventDestroy(e);
}

TEST(Event, NullEventIsAnError)
{
    // A null handle gives an error status from both waits. The signal on null below only has to
    // return.
    EXPECT_EQ(epicsEventWaitError, epicsEventWait(nullptr));
    EXPECT_EQ(epicsEventWaitError, epicsEventWaitWithTimeout(nullptr, 0.1));
    epicsEventSignal(nullptr);
}

TEST(Event, ClassInterface)
{
    epicsEvent e;
    EXPECT_FALSE(e.tryWait());
    // Two signals before a wait leave one pending, so the first wait succeeds and the second times
    // out.
    e.signal();
    e.signal();
    EXPECT_TRUE(e.wait(0.01));
    EXPECT_FALSE(e.wait(0.01));
    epicsEvent full(epicsEventFull);
    // The event starts full, so this untimed wait returns at once.
    full.wait();
}

} // namespace
