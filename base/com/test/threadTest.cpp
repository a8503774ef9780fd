/*
 * Tests thread creation, names, priorities, once-only initialization, suspension, per-thread
 * storage, the ok-to-block flag, show output and exit handlers. Most tests hand a small struct to
 * a new thread, which fills it in and then signals an event or sets an atomic. The test waits on
 * that event, or polls with eventually, before reading the struct, and that wait orders the reads
 * after the thread's writes. Threads that block on an event are released at the end. The test then
 * waits for their names to disappear before destroying the event.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "epicsEvent.h"
#include "epicsExit.h"
#include "epicsStdio.h"
#include "epicsThread.h"
#include "errlog.h"
#include "testTemp.h"

namespace {

// Waits (bounded) until cond() holds.
template <class Cond> bool eventually(Cond cond)
{
    // 5000 polls of 1 ms allow about 5 s before the final check.
    for (int i = 0; i < 5000; ++i) {
        if (cond())
            return true;
        epicsThreadSleep(0.001);
    }
    return cond();
}

// Filled in by reportSelf on the new thread. done is signalled last, so the other fields are
// complete once the wait returns.
struct SelfReport {
    epicsEventId done = epicsEventMustCreate(epicsEventEmpty);
    epicsThreadId id = nullptr;
    std::string name;
    unsigned priority = 0;
    epicsThreadId byName = nullptr;
    ~SelfReport() { epicsEventDestroy(done); }
};

void reportSelf(void *arg)
{
    auto *r = static_cast<SelfReport *>(arg);
    r->id = epicsThreadGetIdSelf();
    r->name = epicsThreadGetNameSelf();
    r->priority = epicsThreadGetPrioritySelf();
    r->byName = epicsThreadGetId(r->name.c_str());
    epicsEventSignal(r->done);
}

TEST(Thread, CreatedThreadKnowsItsNameIdAndPriority)
{
    // A request above the maximum is clamped, so 150 becomes epicsThreadPriorityMax, which is 99.
    struct Case {
        const char *name;
        unsigned priority, expected;
    } cases[] = {
        {"tLow", epicsThreadPriorityLow, 10},
        {"tScanHigh", epicsThreadPriorityScanHigh, 70},
        {"tTooHigh", 150, epicsThreadPriorityMax},
    };
    for (const auto &c : cases) {
        SelfReport r;
        epicsThreadId id = epicsThreadCreate(c.name, c.priority,
                                             epicsThreadGetStackSize(epicsThreadStackSmall),
                                             reportSelf, &r);
        ASSERT_NE(nullptr, id);
        epicsEventMustWait(r.done);
        EXPECT_EQ(id, r.id);
        EXPECT_EQ(c.name, r.name);
        EXPECT_EQ(c.expected, r.priority);
        EXPECT_EQ(id, r.byName);
    }
}

TEST(Thread, PriorityConstants)
{
    EXPECT_EQ(0, epicsThreadPriorityMin);
    EXPECT_EQ(99, epicsThreadPriorityMax);
    EXPECT_EQ(50, epicsThreadPriorityMedium);
    EXPECT_EQ(20, epicsThreadPriorityCAServerLow);
    EXPECT_EQ(40, epicsThreadPriorityCAServerHigh);
    EXPECT_EQ(60, epicsThreadPriorityScanLow);
    EXPECT_EQ(91, epicsThreadPriorityIocsh);
    EXPECT_EQ(91, epicsThreadPriorityBaseMax);
}

TEST(Thread, MainThreadHasAName)
{
    EXPECT_STREQ("_main_", epicsThreadGetNameSelf());
    EXPECT_EQ(epicsThreadGetIdSelf(), epicsThreadGetId("_main_"));
    // A 3-byte buffer holds two characters and the terminator, so "_main_" is cut to "_m".
    char name[3];
    epicsThreadGetName(epicsThreadGetIdSelf(), name, sizeof name);
    EXPECT_STREQ("_m", name);
}

TEST(Thread, ForeignThreadsAreKnownToo)
{
    std::string name;
    epicsThreadId id = nullptr, again = nullptr;
    // A thread started with std::thread instead of epicsThreadCreate still gets an id and a
    // generated name when first asked, and that name finds the same id.
    std::thread t([&] {
        id = epicsThreadGetIdSelf();
        name = epicsThreadGetNameSelf();
        again = epicsThreadGetId(name.c_str());
    });
    t.join();
    EXPECT_NE(nullptr, id);
    EXPECT_EQ(id, again);
    // rfind starting at position 0 tests whether the name begins with the prefix.
    EXPECT_EQ(0u, name.rfind("non-EPICS_", 0)) << name;
}

TEST(Thread, UnknownNameGivesNoId) { EXPECT_EQ(nullptr, epicsThreadGetId("no such thread")); }

TEST(Thread, NeighbouringPriorityLevels)
{
    struct Case {
        unsigned priority;
        bool belowOk;
        unsigned below;
        bool aboveOk;
        unsigned above;
    } cases[] = {
        {50, true, 49, true, 51},
        {0, false, 0, true, 1},
        {99, true, 98, false, 0},
    };
    for (const auto &c : cases) {
        unsigned below = 1000, above = 1000;
        EXPECT_EQ(c.belowOk, epicsThreadHighestPriorityLevelBelow(c.priority, &below) ==
                                 epicsThreadBooleanStatusSuccess);
        EXPECT_EQ(c.aboveOk, epicsThreadLowestPriorityLevelAbove(c.priority, &above) ==
                                 epicsThreadBooleanStatusSuccess);
        if (c.belowOk)
            EXPECT_EQ(c.below, below);
        if (c.aboveOk)
            EXPECT_EQ(c.above, above);
    }
}

TEST(Thread, StackSizeClassesGrow)
{
    unsigned small = epicsThreadGetStackSize(epicsThreadStackSmall);
    unsigned medium = epicsThreadGetStackSize(epicsThreadStackMedium);
    unsigned big = epicsThreadGetStackSize(epicsThreadStackBig);
    EXPECT_GT(small, 0u);
    EXPECT_LT(small, medium);
    EXPECT_LT(medium, big);
}

struct OnceCounter {
    std::atomic<int> runs{0};
    std::atomic<int> sawUnfinished{0};
    std::atomic<int> finished{0};
    epicsThreadOnceId once = EPICS_THREAD_ONCE_INIT;
    epicsEventId start = epicsEventMustCreate(epicsEventEmpty);
    std::atomic<int> done{0};
};

// Sleeps 20 ms before setting finished, so racers that arrive in the meantime must wait instead of
// returning early.
void onceBody(void *arg)
{
    auto *c = static_cast<OnceCounter *>(arg);
    ++c->runs;
    epicsThreadSleep(0.02);
    c->finished = 1;
}

void onceRacer(void *arg)
{
    auto *c = static_cast<OnceCounter *>(arg);
    // Each racer passes the start signal on, so one signal from the test releases all eight in
    // quick succession.
    epicsEventMustWait(c->start);
    epicsEventSignal(c->start); // lets the next racer go
    epicsThreadOnce(&c->once, onceBody, c);
    // A racer that returns from epicsThreadOnce before finished is set counts as having seen
    // unfinished work.
    if (!c->finished)
        ++c->sawUnfinished;
    ++c->done;
}

TEST(Thread, OnceRunsExactlyOnceAndCallersWaitForIt)
{
    OnceCounter c;
    constexpr int racers = 8;
    for (int i = 0; i < racers; ++i)
        ASSERT_NE(nullptr, epicsThreadCreate("racer", epicsThreadPriorityMedium,
                                             epicsThreadGetStackSize(epicsThreadStackSmall),
                                             onceRacer, &c));
    epicsEventSignal(c.start);
    ASSERT_TRUE(eventually([&] { return c.done == racers; }));
    EXPECT_EQ(1, c.runs);
    EXPECT_EQ(0, c.sawUnfinished);
    // A later call after completion must not run the body again.
    epicsThreadOnce(&c.once, onceBody, &c);
    EXPECT_EQ(1, c.runs);
    epicsEventDestroy(c.start);
}

struct Sleeper {
    std::atomic<bool> resumed{false};
};

void suspendMe(void *arg)
{
    epicsThreadSuspendSelf();
    // Runs only after the thread is resumed, so resumed stays false while it is suspended.
    static_cast<Sleeper *>(arg)->resumed = true;
}

TEST(Thread, SuspendedThreadIsSeenAndCanBeResumed)
{
    Sleeper s;
    epicsThreadId id = epicsThreadCreate("suspender", epicsThreadPriorityLow,
                                         epicsThreadGetStackSize(epicsThreadStackSmall),
                                         suspendMe, &s);
    ASSERT_NE(nullptr, id);
    ASSERT_TRUE(eventually([&] { return epicsThreadIsSuspended(id) != 0; }));
    EXPECT_FALSE(s.resumed);
    epicsThreadResume(id);
    EXPECT_TRUE(eventually([&] { return s.resumed.load(); }));
    // The calling thread itself must not report as suspended.
    EXPECT_EQ(0, epicsThreadIsSuspended(epicsThreadGetIdSelf()));
}

void waitForEvent(void *arg) { epicsEventMustWait(static_cast<epicsEventId>(arg)); }

TEST(Thread, SetPriorityIsReflected)
{
    epicsEventId release = epicsEventMustCreate(epicsEventEmpty);
    epicsThreadId id = epicsThreadCreate("reprio", epicsThreadPriorityLow,
                                         epicsThreadGetStackSize(epicsThreadStackSmall),
                                         waitForEvent, release);
    ASSERT_NE(nullptr, id);
    // The new priority must be visible straight away through epicsThreadGetPriority.
    epicsThreadSetPriority(id, epicsThreadPriorityScanLow);
    EXPECT_EQ(unsigned(epicsThreadPriorityScanLow), epicsThreadGetPriority(id));
    epicsEventSignal(release);
    // The event is destroyed only after the thread is gone, because the thread waits on it.
    ASSERT_TRUE(eventually([&] { return epicsThreadGetId("reprio") == nullptr; }));
    epicsEventDestroy(release);
}

struct PrivateCheck {
    epicsThreadPrivateId key;
    int mine;
    // seenBefore starts at 1 instead of null, so the null expected later must come from
    // epicsThreadPrivateGet on the new thread.
    void *seenBefore = reinterpret_cast<void *>(1);
    void *seenAfter = nullptr;
    epicsEventId done = epicsEventMustCreate(epicsEventEmpty);
};

void usePrivate(void *arg)
{
    auto *p = static_cast<PrivateCheck *>(arg);
    p->seenBefore = epicsThreadPrivateGet(p->key);
    epicsThreadPrivateSet(p->key, &p->mine);
    p->seenAfter = epicsThreadPrivateGet(p->key);
    epicsEventSignal(p->done);
}

TEST(Thread, PrivateStorageIsPerThread)
{
    epicsThreadPrivateId key = epicsThreadPrivateCreate();
    ASSERT_NE(nullptr, key);
    int mainValue = 0;
    // The main thread's value must not show on the new thread, and the new thread's set must not
    // replace it.
    epicsThreadPrivateSet(key, &mainValue);
    PrivateCheck p{key, 1};
    ASSERT_NE(nullptr, epicsThreadCreate("private", epicsThreadPriorityLow,
                                         epicsThreadGetStackSize(epicsThreadStackSmall),
                                         usePrivate, &p));
    epicsEventMustWait(p.done);
    EXPECT_EQ(nullptr, p.seenBefore);
    EXPECT_EQ(&p.mine, p.seenAfter);
    EXPECT_EQ(&mainValue, epicsThreadPrivateGet(key));
    epicsThreadPrivateDelete(key);
    epicsEventDestroy(p.done);
}

struct BlockCheck {
    int seen = -1;
    epicsEventId done = epicsEventMustCreate(epicsEventEmpty);
};

void readOkToBlock(void *arg)
{
    auto *b = static_cast<BlockCheck *>(arg);
    b->seen = epicsThreadIsOkToBlock();
    epicsEventSignal(b->done);
}

TEST(Thread, OkToBlockIsPerThread)
{
    // The flag is per thread: a new thread starts at 0 even though this thread set 1. The flag is
    // reset to 0 afterwards so later tests see the default.
    epicsThreadSetOkToBlock(1);
    EXPECT_EQ(1, epicsThreadIsOkToBlock());
    BlockCheck b;
    ASSERT_NE(nullptr, epicsThreadCreate("block", epicsThreadPriorityLow,
                                         epicsThreadGetStackSize(epicsThreadStackSmall),
                                         readOkToBlock, &b));
    epicsEventMustWait(b.done);
    EXPECT_EQ(0, b.seen);
    epicsThreadSetOkToBlock(0);
    EXPECT_EQ(0, epicsThreadIsOkToBlock());
    epicsEventDestroy(b.done);
}

TEST(Thread, ShowAllListsLiveThreads)
{
    epicsEventId release = epicsEventMustCreate(epicsEventEmpty);
    epicsThreadId id = epicsThreadCreate("shownThread", epicsThreadPriorityMedium,
                                         epicsThreadGetStackSize(epicsThreadStackSmall),
                                         waitForEvent, release);
    ASSERT_NE(nullptr, id);
    FILE *out = vexaTestTmpFile();
    epicsSetThreadStdout(out);
    // Both calls write to the temporary file, so the thread's name should appear twice, once in
    // the full list and once in its own report.
    epicsThreadShowAll(1);
    epicsThreadShow(id, 0);
    // Restores the thread's normal stdout before the file is read back.
    epicsSetThreadStdout(nullptr);
    std::string text = vexaTestReadBack(out);
    std::fclose(out);
    epicsEventSignal(release);
    EXPECT_NE(std::string::npos, text.find("NAME")) << text;
    EXPECT_NE(std::string::npos, text.find("_main_")) << text;
    size_t first = text.find("shownThread");
    ASSERT_NE(std::string::npos, first) << text;
    EXPECT_NE(std::string::npos, text.find("shownThread", first + 1)) << text;
    ASSERT_TRUE(eventually([&] { return epicsThreadGetId("shownThread") == nullptr; }));
    epicsEventDestroy(release);
}

struct ExitOrder {
    std::string calls;
    std::atomic<bool> ended{false};
};
void noteA(void *p) { static_cast<ExitOrder *>(p)->calls += "A"; }
void noteB(void *p) { static_cast<ExitOrder *>(p)->calls += "B"; }
void registerThreadExits(void *p)
{
    // The handlers must run in reverse order of registration when the function returns, giving
    // "BA".
    epicsAtThreadExit(noteA, p);
    epicsAtThreadExit(noteB, p);
}

TEST(Thread, ThreadExitHandlersRunLastFirstWhenTheThreadEnds)
{
    ExitOrder o;
    ASSERT_NE(nullptr, epicsThreadCreate("exiter", epicsThreadPriorityLow,
                                         epicsThreadGetStackSize(epicsThreadStackSmall),
                                         registerThreadExits, &o));
    // calls is read only after the thread's name is gone, that is, after the thread has ended.
    ASSERT_TRUE(eventually([] { return epicsThreadGetId("exiter") == nullptr; }));
    EXPECT_EQ("BA", o.calls);
}

TEST(Thread, MissingFunctionIsRefused)
{
    eltc(0);
    // A null function makes creation fail with a null id. The error it logs is flushed while
    // eltc(0) is still in effect.
    EXPECT_EQ(nullptr, epicsThreadCreate("nofunc", 10, 0, nullptr, nullptr));
    errlogFlush();
    eltc(1);
}

TEST(Thread, SleepQuantumIsPositive)
{
    // The sleep quantum must be positive; zero and negative sleeps must return without blocking.
    EXPECT_GT(epicsThreadSleepQuantum(), 0.0);
    epicsThreadSleep(-1.0); // returns at once
    epicsThreadSleep(0.0);
}

} // namespace
