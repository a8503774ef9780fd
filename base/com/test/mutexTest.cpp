/*
 * Exercises the recursive EPICS mutex from C and from C++, and the interrupt lock. Helper threads
 * made with epicsThreadCreate report back through an epicsEvent, which the test waits on before
 * the struct they write goes out of scope. std::thread helpers are joined instead. Shared
 * counters, updated under the lock by several threads, show that no increment is lost and that no
 * two threads were inside at once. Errlog output is captured, and stdout is redirected to a
 * temporary file, so that report text can be searched.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "epicsEvent.h"
#include "epicsGuard.h"
#include "epicsInterrupt.h"
#include "epicsMutex.h"
#include "epicsStdio.h"
#include "epicsThread.h"
#include "errlog.h"
#include "errlogCapture.h"
#include "testTemp.h"

namespace {

// Carries a lock to another thread and brings back the result of its try. The result starts as an
// error, so a value that was never set cannot look like success.
struct TryFromOther {
    epicsMutexId lock;
    epicsMutexLockStatus result = epicsMutexLockError;
    epicsEventId done = epicsEventMustCreate(epicsEventEmpty);
    ~TryFromOther() { epicsEventDestroy(done); }
};

void tryLockThere(void *arg)
{
    auto *t = static_cast<TryFromOther *>(arg);
    // A successful try is undone at once, so the probe leaves the lock as it found it.
    t->result = epicsMutexTryLock(t->lock);
    if (t->result == epicsMutexLockOK)
        epicsMutexUnlock(t->lock);
    epicsEventSignal(t->done);
}

epicsMutexLockStatus tryFromAnotherThread(epicsMutexId lock)
{
    TryFromOther t{lock};
    EXPECT_NE(nullptr, epicsThreadCreate("tryLock", epicsThreadPriorityMedium,
                                         epicsThreadGetStackSize(epicsThreadStackSmall),
                                         tryLockThere, &t));
    // This wait is required because the thread writes into t, which lives in this stack frame.
    epicsEventMustWait(t.done);
    return t.result;
}

// Three acquisitions (two locks and one try) need three unlocks before any other thread can take
// the lock.
TEST(Mutex, RecursiveLockingNeedsAsManyUnlocks)
{
    epicsMutexId m = epicsMutexMustCreate();
    ASSERT_EQ(epicsMutexLockOK, epicsMutexLock(m));
    ASSERT_EQ(epicsMutexLockOK, epicsMutexLock(m));
    ASSERT_EQ(epicsMutexLockOK, epicsMutexTryLock(m));
    epicsMutexUnlock(m);
    epicsMutexUnlock(m);
    // After two of the three unlocks the lock is still held once, so the other thread's try
    // reports epicsMutexLockTimeout.
    EXPECT_EQ(epicsMutexLockTimeout, tryFromAnotherThread(m));
    epicsMutexUnlock(m);
    EXPECT_EQ(epicsMutexLockOK, tryFromAnotherThread(m));
    epicsMutexDestroy(m);
}

struct Shared {
    epicsMutexId lock;
    long counter = 0;
    // inside counts the threads currently in the critical section. Any value other than 1 just
    // after entering is recorded as an overlap.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> finished{0};
};

void hammer(void *arg)
{
    auto *s = static_cast<Shared *>(arg);
    for (int i = 0; i < 2000; ++i) {
        epicsMutexMustLock(s->lock);
        if (++s->inside != 1)
            ++s->overlaps;
        ++s->counter;
        --s->inside;
        epicsMutexUnlock(s->lock);
    }
    ++s->finished;
}

TEST(Mutex, ExcludesOtherThreads)
{
    Shared s{epicsMutexMustCreate()};
    constexpr int threads = 4;
    for (int i = 0; i < threads; ++i)
        ASSERT_NE(nullptr, epicsThreadCreate("hammer", epicsThreadPriorityMedium,
                                             epicsThreadGetStackSize(epicsThreadStackSmall),
                                             hammer, &s));
    // Polls up to 10000 times at 1 ms each, about 10 s in all, for all four threads to finish.
    for (int i = 0; i < 10000 && s.finished < threads; ++i)
        epicsThreadSleep(0.001);
    ASSERT_EQ(threads, s.finished);
    // 4 threads times 2000 increments gives 8000 if none was lost.
    EXPECT_EQ(threads * 2000L, s.counter);
    EXPECT_EQ(0, s.overlaps);
    epicsMutexDestroy(s.lock);
}

TEST(Mutex, MisuseIsReportedAndHarmless)
{
    // eltc(0) stops errlog from echoing to the console while the capture collects the messages,
    // and eltc(1) turns the echo back on.
    eltc(0);
    ErrlogCapture capture;
    epicsMutexId m = epicsMutexMustCreate();
    epicsMutexUnlock(m); // not held
    EXPECT_EQ(epicsMutexLockError, epicsMutexLock(nullptr));
    EXPECT_EQ(epicsMutexLockError, epicsMutexTryLock(nullptr));
    epicsMutexLock(m);
    epicsMutexDestroy(m); // held: kept, not freed
    epicsMutexUnlock(m);
    std::string text = capture.text();
    eltc(1);
    EXPECT_NE(std::string::npos, text.find("epicsMutexUnlock: thread _main_ does not hold lock"))
        << text;
    EXPECT_NE(std::string::npos, text.find("it is locked")) << text;
    // The unlock above freed the lock, so this destroy releases it.
    epicsMutexDestroy(m);
}

// Redirects only this thread's stdout to a temporary file, runs show, then reads the text back and
// closes the file.
std::string captureStdout(void (*show)(void *), void *arg)
{
    FILE *out = vexaTestTmpFile();
    epicsSetThreadStdout(out);
    show(arg);
    epicsSetThreadStdout(nullptr);
    std::string text = vexaTestReadBack(out);
    std::fclose(out);
    return text;
}

TEST(Mutex, ShowAllCanListOnlyTheLockedOnes)
{
    epicsMutexId held = epicsMutexMustCreate();
    epicsMutexId free = epicsMutexMustCreate();
    epicsMutexLock(held);
    char heldText[32], freeText[32];
    // Each mutex is printed as its address with %p, so the reports can be searched for it.
    std::snprintf(heldText, sizeof heldText, "%p", static_cast<void *>(held));
    std::snprintf(freeText, sizeof freeText, "%p", static_cast<void *>(free));

    // These lambdas capture nothing, so they convert to the plain function pointer that
    // captureStdout takes.
    std::string locked = captureStdout([](void *) { epicsMutexShowAll(1, 1); }, nullptr);
    std::string all = captureStdout([](void *) { epicsMutexShowAll(0, 0); }, nullptr);
    epicsMutexUnlock(held);

    // The locked-only report names the held mutex with the source file that created it and its
    // owner thread, and leaves out the free one. The full report includes the free one.
    EXPECT_NE(std::string::npos, locked.find(heldText)) << locked;
    EXPECT_NE(std::string::npos, locked.find("mutexTest.cpp")) << locked;
    EXPECT_NE(std::string::npos, locked.find("locked by thread _main_")) << locked;
    EXPECT_EQ(std::string::npos, locked.find(freeText)) << locked;
    EXPECT_NE(std::string::npos, all.find(freeText)) << all;
    epicsMutexDestroy(held);
    epicsMutexDestroy(free);
}

// From a thread the IOC did not create, as a library's own thread would.
bool otherThreadGets(epicsMutex &m)
{
    bool got = false;
    // A try from a separate thread shows whether the lock is free to anyone but its holder.
    std::thread t([&] {
        got = m.tryLock();
        if (got)
            m.unlock();
    });
    t.join();
    return got;
}

TEST(Mutex, ClassAndGuard)
{
    epicsMutex m;
    {
        epicsGuard<epicsMutex> guard(m);
        EXPECT_FALSE(otherThreadGets(m));
        EXPECT_TRUE(m.tryLock()); // recursive
        m.unlock();
        // assertIdenticalMutex passes for the guarded mutex and throws epicsMutex::invalidMutex
        // for any other mutex.
        guard.assertIdenticalMutex(m);
        epicsMutex other;
        EXPECT_THROW(guard.assertIdenticalMutex(other), epicsMutex::invalidMutex);
        {
            // The release object unlocks the guard's mutex for its scope and relocks it on
            // leaving, so another thread can take the lock only inside this block.
            epicsGuardRelease<epicsMutex> unguard(guard);
            EXPECT_TRUE(otherThreadGets(m));
        }
        EXPECT_FALSE(otherThreadGets(m));
    }
    EXPECT_TRUE(otherThreadGets(m));
    {
        // std::unique_lock with try_to_lock calls the mutex's try_lock, so this compiles only if
        // epicsMutex offers the standard Lockable names.
        std::unique_lock<epicsMutex> lk(m, std::try_to_lock);
        EXPECT_TRUE(lk.owns_lock());
    }
}

struct InterruptProbe {
    std::atomic<bool> entered{false};
    epicsEventId done = epicsEventMustCreate(epicsEventEmpty);
};

void takeInterruptLock(void *arg)
{
    auto *p = static_cast<InterruptProbe *>(arg);
    int key = epicsInterruptLock();
    p->entered = true;
    epicsInterruptUnlock(key);
    epicsEventSignal(p->done);
}

TEST(Interrupt, LockIsRecursiveAndKeepsOthersOut)
{
    // The test itself runs in ordinary thread context, not in an interrupt.
    EXPECT_EQ(0, epicsInterruptIsInterruptContext());
    InterruptProbe p;
    int outer = epicsInterruptLock();
    // The interrupt lock is taken twice. The probe thread can enter only after both keys are
    // released, in reverse order.
    int inner = epicsInterruptLock();
    ASSERT_NE(nullptr, epicsThreadCreate("intrProbe", epicsThreadPriorityHigh,
                                         epicsThreadGetStackSize(epicsThreadStackSmall),
                                         takeInterruptLock, &p));
    EXPECT_EQ(epicsEventWaitTimeout, epicsEventWaitWithTimeout(p.done, 0.05));
    EXPECT_FALSE(p.entered);
    epicsInterruptUnlock(inner);
    // Releasing the inner key still leaves the outer hold, so the probe is still kept out.
    EXPECT_EQ(epicsEventWaitTimeout, epicsEventWaitWithTimeout(p.done, 0.02));
    epicsInterruptUnlock(outer);
    // After the last release the probe takes the lock, sets entered and signals.
    EXPECT_EQ(epicsEventWaitOK, epicsEventWaitWithTimeout(p.done, 5.0));
    EXPECT_TRUE(p.entered);
    epicsEventDestroy(p.done);
}

} // namespace
