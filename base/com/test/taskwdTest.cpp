/*
 * Drives the task watchdog with a thread that registers itself and then suspends. The test checks
 * that the suspend callback, the any-thread callback and the monitor all hear of it. It also
 * checks that the show output lists the thread and that errlog carries exactly one suspension
 * message. Seen is shared between the test thread and the callbacks: its events let the test block
 * until the callbacks have run, and its mutex guards the list of monitor calls. The second test
 * removes entries that were never added and looks for the complaints in errlog.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "epicsEvent.h"
#include "epicsStdio.h"
#include "epicsThread.h"
#include "errlog.h"
#include "errlogCapture.h"
#include "taskwd.h"
#include "testTemp.h"

namespace {

// Holds what the callbacks report. victim filters out events about other threads, so unrelated
// watched threads cannot add entries.
struct Seen {
    epicsEventId callback = epicsEventMustCreate(epicsEventEmpty);
    epicsEventId any = epicsEventMustCreate(epicsEventEmpty);
    std::mutex lock;
    std::vector<std::string> monitorCalls;
    epicsThreadId anyTid = nullptr;
    epicsThreadId victim = nullptr;
    ~Seen()
    {
        epicsEventDestroy(callback);
        epicsEventDestroy(any);
    }
    // Called from the monitor callbacks, which may run on another thread, so the append is done
    // under the lock.
    void record(const char *what, epicsThreadId tid)
    {
        if (tid != victim)
            return;
        std::lock_guard<std::mutex> g(lock);
        monitorCalls.emplace_back(what);
    }
};

void onSuspend(void *usr) { epicsEventSignal(static_cast<Seen *>(usr)->callback); }
void onAny(void *usr, epicsThreadId tid)
{
    auto *s = static_cast<Seen *>(usr);
    if (tid == s->victim) {
        s->anyTid = tid;
        epicsEventSignal(s->any);
    }
}

// Handlers for insert, notify and remove, in that order. Notify tags fatal events so the expected
// sequence can tell them apart.
const taskwdMonitor monitor = {
    [](void *usr, epicsThreadId tid) { static_cast<Seen *>(usr)->record("insert", tid); },
    [](void *usr, epicsThreadId tid, int fatal) {
        static_cast<Seen *>(usr)->record(fatal ? "notify fatal" : "notify", tid);
    },
    [](void *usr, epicsThreadId tid) { static_cast<Seen *>(usr)->record("remove", tid); },
};

struct Victim {
    Seen *seen;
    std::atomic<bool> registered{false};
};

void watchedThenSuspended(void *arg)
{
    auto *v = static_cast<Victim *>(arg);
    // victim is set before taskwdInsert so that the insert event already passes the filter in
    // record.
    v->seen->victim = epicsThreadGetIdSelf();
    taskwdInsert(0, onSuspend, v->seen);
    v->registered = true;
    epicsThreadSuspendSelf();
    // Reached only after the test resumes the thread, and it produces the remove event.
    taskwdRemove(0);
}

std::string showText(int level)
{
    FILE *out = vexaTestTmpFile();
    epicsSetThreadStdout(out);
    taskwdShow(level);
    epicsSetThreadStdout(nullptr);
    std::string text = vexaTestReadBack(out);
    std::fclose(out);
    return text;
}

TEST(Taskwd, NoticesASuspendedThreadAndTellsEveryone)
{
    double period = 0.02;
    // Shortens the scan period to 0.02 s so the suspension is noticed quickly. The store is atomic
    // because another thread may read the value.
    __atomic_store(&taskwdPeriod, &period, __ATOMIC_RELAXED);
    eltc(0);
    ErrlogCapture capture;
    Seen seen;
    taskwdMonitorAdd(&monitor, &seen);
    taskwdAnyInsert(&seen, onAny, &seen);
    Victim v{&seen};

    epicsThreadId id = epicsThreadCreate("victim", epicsThreadPriorityLow,
                                         epicsThreadGetStackSize(epicsThreadStackSmall),
                                         watchedThenSuspended, &v);
    ASSERT_NE(nullptr, id);
    ASSERT_EQ(epicsEventWaitOK, epicsEventWaitWithTimeout(seen.callback, 5.0));
    ASSERT_EQ(epicsEventWaitOK, epicsEventWaitWithTimeout(seen.any, 5.0));
    EXPECT_EQ(id, seen.anyTid);

    std::string shown = showText(1);
    EXPECT_NE(std::string::npos, shown.find("threads registered")) << shown;
    EXPECT_NE(std::string::npos, shown.find("victim")) << shown;
    EXPECT_NE(std::string::npos, shown.find("Suspended")) << shown;

    char expected[96];
    std::snprintf(expected, sizeof expected, "Thread victim (%p) suspended\n",
                  static_cast<void *>(id));
    std::vector<std::string> messages = capture.messages();
    int reports = 0;
    for (const auto &m : messages)
        reports += m == expected;
    // Counting exact matches checks that repeated scans do not report the same suspension again.
    EXPECT_EQ(1, reports) << "the same suspension must be reported once";

    epicsThreadResume(id);
    // Polls for up to about 5 s for the resumed thread to finish and its name to disappear.
    for (int i = 0; i < 5000 && epicsThreadGetId("victim"); ++i)
        epicsThreadSleep(0.001);
    EXPECT_EQ(nullptr, epicsThreadGetId("victim"));

    taskwdAnyRemove(&seen);
    taskwdMonitorDel(&monitor, &seen);
    std::lock_guard<std::mutex> g(seen.lock);
    // The fatal notify falls between insert and remove, which shows the suspension was reported as
    // fatal for that thread.
    EXPECT_EQ((std::vector<std::string>{"insert", "notify fatal", "remove"}), seen.monitorCalls);
    errlogFlush();
    eltc(1);
}

TEST(Taskwd, RemovingWhatWasNeverRegisteredIsReported)
{
    eltc(0);
    ErrlogCapture capture;
    int key;
    // Neither the main thread nor &key was registered, so both calls must log a complaint.
    taskwdRemove(epicsThreadGetIdSelf());
    taskwdAnyRemove(&key);
    std::string text = capture.text();
    eltc(1);
    EXPECT_NE(std::string::npos, text.find("taskwdRemove: Thread _main_")) << text;
    EXPECT_NE(std::string::npos, text.find("not registered")) << text;
    EXPECT_NE(std::string::npos, text.find("taskwdAnyRemove")) << text;
}

} // namespace
