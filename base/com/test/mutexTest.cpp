#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "epicsEvent.h"
#include "epicsGuard.h"
#include "epicsMutex.h"
#include "epicsStdio.h"
#include "epicsThread.h"
#include "errlog.h"
#include "errlogCapture.h"

namespace {

struct TryFromOther {
    epicsMutexId lock;
    epicsMutexLockStatus result = epicsMutexLockError;
    epicsEventId done = epicsEventMustCreate(epicsEventEmpty);
    ~TryFromOther() { epicsEventDestroy(done); }
};

void tryLockThere(void *arg)
{
    auto *t = static_cast<TryFromOther *>(arg);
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
    epicsEventMustWait(t.done);
    return t.result;
}

TEST(Mutex, RecursiveLockingNeedsAsManyUnlocks)
{
    epicsMutexId m = epicsMutexMustCreate();
    ASSERT_EQ(epicsMutexLockOK, epicsMutexLock(m));
    ASSERT_EQ(epicsMutexLockOK, epicsMutexLock(m));
    ASSERT_EQ(epicsMutexLockOK, epicsMutexTryLock(m));
    epicsMutexUnlock(m);
    epicsMutexUnlock(m);
    EXPECT_EQ(epicsMutexLockTimeout, tryFromAnotherThread(m));
    epicsMutexUnlock(m);
    EXPECT_EQ(epicsMutexLockOK, tryFromAnotherThread(m));
    epicsMutexDestroy(m);
}

struct Shared {
    epicsMutexId lock;
    long counter = 0;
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
    for (int i = 0; i < 10000 && s.finished < threads; ++i)
        epicsThreadSleep(0.001);
    ASSERT_EQ(threads, s.finished);
    EXPECT_EQ(threads * 2000L, s.counter);
    EXPECT_EQ(0, s.overlaps);
    epicsMutexDestroy(s.lock);
}

TEST(Mutex, MisuseIsReportedAndHarmless)
{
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
    epicsMutexDestroy(m);
}

std::string captureStdout(void (*show)(void *), void *arg)
{
    FILE *out = std::tmpfile();
    epicsSetThreadStdout(out);
    show(arg);
    epicsSetThreadStdout(nullptr);
    std::rewind(out);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out))
        text += buf;
    std::fclose(out);
    return text;
}

TEST(Mutex, ShowAllCanListOnlyTheLockedOnes)
{
    epicsMutexId held = epicsMutexMustCreate();
    epicsMutexId free = epicsMutexMustCreate();
    epicsMutexLock(held);
    char heldText[32], freeText[32];
    std::snprintf(heldText, sizeof heldText, "%p", static_cast<void *>(held));
    std::snprintf(freeText, sizeof freeText, "%p", static_cast<void *>(free));

    std::string locked = captureStdout([](void *) { epicsMutexShowAll(1, 1); }, nullptr);
    std::string all = captureStdout([](void *) { epicsMutexShowAll(0, 0); }, nullptr);
    epicsMutexUnlock(held);

    EXPECT_NE(std::string::npos, locked.find(heldText)) << locked;
    EXPECT_NE(std::string::npos, locked.find("mutexTest.cpp")) << locked;
    EXPECT_NE(std::string::npos, locked.find("locked by thread _main_")) << locked;
    EXPECT_EQ(std::string::npos, locked.find(freeText)) << locked;
    EXPECT_NE(std::string::npos, all.find(freeText)) << all;
    epicsMutexDestroy(held);
    epicsMutexDestroy(free);
}

TEST(Mutex, ClassAndGuard)
{
    epicsMutex m;
    {
        epicsGuard<epicsMutex> guard(m);
        EXPECT_EQ(epicsMutexLockOK, tryFromAnotherThread(nullptr) == epicsMutexLockError
                                        ? epicsMutexLockOK
                                        : epicsMutexLockError);
        EXPECT_TRUE(m.tryLock()); // recursive
        m.unlock();
        guard.assertIdenticalMutex(m);
        epicsMutex other;
        EXPECT_THROW(guard.assertIdenticalMutex(other), epicsMutex::invalidMutex);
        {
            epicsGuardRelease<epicsMutex> unguard(guard);
            std::lock_guard<epicsMutex> std(m);
        }
    }
    {
        std::unique_lock<epicsMutex> lk(m, std::try_to_lock);
        EXPECT_TRUE(lk.owns_lock());
    }
}

} // namespace
