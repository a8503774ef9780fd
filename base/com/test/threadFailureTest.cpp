// Threads that cannot go on: they report, suspend themselves, and the process goes on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cantProceed.h"
#include "epicsAssert.h"
#include "epicsThread.h"
#include "errlog.h"
#include "errlogCapture.h"

namespace {

// Polls cond every millisecond for about 5 s, then makes one last check.
template <class Cond> bool eventually(Cond cond)
{
    for (int i = 0; i < 5000; ++i) {
        if (cond())
            return true;
        epicsThreadSleep(0.001);
    }
    return cond();
}

// Each body fails in a different way, and its thread must end up suspended instead of taking the
// process down.
void giveUp(void *) { cantProceed("giveUp: the %s is missing\n", "widget"); }
void failAssertion(void *) { epicsAssert("gadget.c", 42, "ptr != 0", nullptr); }
void throwSomething(void *) { throw std::runtime_error("bad widget"); }
void allocateNothing(void *) { callocMustSucceed(0, 8, "allocateNothing"); }
// Asks for nearly SIZE_MAX bytes, so the allocation cannot succeed.
void allocateTooMuch(void *) { mallocMustSucceed(SIZE_MAX - 4096, "allocateTooMuch"); }
// Calls epicsThreadOnce on the same id from inside its own once function, which must be reported
// as a recursive call.
void onceInner(void *id) { epicsThreadOnce(static_cast<epicsThreadOnceId *>(id), onceInner, id); }
void onceAgain(void *)
{
    auto *id = new epicsThreadOnceId(EPICS_THREAD_ONCE_INIT); // the thread never ends
    onceInner(id);
}

TEST(ThreadFailure, FailingThreadsReportAndSuspend)
{
    struct Case {
        const char *thread;
        EPICSTHREADFUNC func;
        std::vector<std::string> expected;
    } cases[] = {
        {"giveUp", giveUp, {"giveUp: the widget is missing\n", "Thread giveUp (", "can't proceed, suspending.\n"}},
        {"asserter", failAssertion, {"A call to 'assert(ptr != 0)'", "by thread 'asserter' failed in gadget.c line 42.",
                                     "Calling epicsThreadSuspendSelf()"}},
        {"thrower", throwSomething, {"thread \"thrower\" ended by an uncaught exception: bad widget"}},
        {"onceAgain", onceAgain, {"epicsThreadOnce: recursive call", "in thread onceAgain", "can't proceed"}},
        {"allocZero", allocateNothing, {"allocateNothing: callocMustSucceed(0, 8)", "can't proceed"}},
#ifndef __SANITIZE_ADDRESS__ // the sanitizer stops the process on such a request
        {"allocHuge", allocateTooMuch, {"allocateTooMuch: mallocMustSucceed(", ") - malloc failed\n",
                                        "Thread allocHuge (", "suspending.\n"}},
#endif
    };
    eltc(0);
    for (const auto &c : cases) {
        ErrlogCapture capture;
        epicsThreadId id = epicsThreadCreate(c.thread, epicsThreadPriorityLow,
                                             epicsThreadGetStackSize(epicsThreadStackSmall),
                                             c.func, nullptr);
        ASSERT_NE(nullptr, id);
        // Each case waits until its thread is suspended, then looks for every expected fragment in
        // the text captured since that case began.
        ASSERT_TRUE(eventually([&] { return epicsThreadIsSuspended(id) != 0; })) << c.thread;
        std::string text = capture.text();
        for (const auto &e : c.expected)
            EXPECT_NE(std::string::npos, text.find(e)) << c.thread << ": " << text;
    }
    eltc(1);
}

TEST(ThreadFailure, AllocationThatSucceedsIsZeroed)
{
    // 16 times 4 is 64 bytes, and every one must be zero.
    auto *p = static_cast<unsigned char *>(callocMustSucceed(16, 4, "test"));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(0, p[i]);
    free(p);
    void *q = mallocMustSucceed(10, "test");
    EXPECT_NE(nullptr, q);
    free(q);
}

} // namespace
