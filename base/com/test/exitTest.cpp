// Exit handlers are checked in forked children: the test process itself must live on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <chrono>
#include <csignal>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "epicsEvent.h"
#include "epicsExit.h"
#include "epicsThread.h"
#include "errlog.h"
#include "taskwd.h"

namespace {

// This is the write end of the pipe in the forked child. It stays -1 in the parent, which only
// reads.
int pipeOut = -1;

void note(void *arg)
{
    const char *text = static_cast<const char *>(arg);
    // The text goes out without its terminator. The parent concatenates everything it reads and
    // compares the whole string, so the byte count returned here is not needed.
    ssize_t n = write(pipeOut, text, std::strlen(text));
    (void)n;
}

// This handler calls epicsExit with 9 from inside the exit handlers, so 9 becomes the final
// status.
void exitAgain(void *) { epicsExit(9); }

struct Result {
    int status;
    std::string written;
};

// Runs body in a child; returns its exit status and what the handlers wrote.
Result inChild(void (*body)())
{
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    pid_t pid = fork();
    // The child keeps only the write end. If the body returns instead of ending the process,
    // _exit(99) skips every handler and reports a status the tests never expect.
    if (pid == 0) {
        close(fds[0]);
        pipeOut = fds[1];
        body();
        _exit(99); // the body should have ended the process
    }
    // The parent drops its copy of the write end so that read returns 0 once the child's copy
    // closes when the child ends.
    close(fds[1]);
    // A child that hangs is a failure, not a hung test. The pipe ends when the child does.
    std::string written;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // The 50 ms poll lets the loop recheck the 10 s deadline. A timeout or poll error just
        // retries.
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0)
            written.append(buf, size_t(n));
        else
            ended = true;
    }
    close(fds[0]);
    if (!ended) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "the child hung";
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A hung child, or one ended by a signal, yields -1, which never matches an expected exit
    // code.
    return {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, written};
}

TEST(Exit, HandlersRunLastFirstThenTheProcessEnds)
{
    Result r = inChild([] {
        epicsAtExit(note, const_cast<char *>("first "));
        epicsAtExit(note, const_cast<char *>("second "));
        epicsAtExit(note, const_cast<char *>("third "));
        // The handlers were registered first, second, third and must run in reverse order.
        epicsExit(5);
    });
    EXPECT_EQ(5, r.status);
    EXPECT_EQ("third second first ", r.written);
}

TEST(Exit, HandlersRunOnlyOnce)
{
    Result r = inChild([] {
        epicsAtExit(note, const_cast<char *>("a "));
        epicsAtExit(note, const_cast<char *>("b "));
        // The handlers run here. The later epicsExit must not run them again, so nothing follows
        // the bar in the output.
        epicsExitCallAtExits();
        note(const_cast<char *>("| "));
        epicsExit(0);
    });
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("b a | ", r.written);
}

TEST(Exit, AHandlerCallingEpicsExitDoesNotRepeatTheOthers)
{
    Result r = inChild([] {
        epicsAtExit(note, const_cast<char *>("outer "));
        epicsAtExit(exitAgain, nullptr);
        epicsAtExit(note, const_cast<char *>("inner "));
        // The handlers run inner, exitAgain, outer. exitAgain's nested epicsExit(9) sets the
        // status, and outer still runs exactly once.
        epicsExit(3);
    });
    EXPECT_EQ(9, r.status);
    EXPECT_EQ("inner outer ", r.written);
}

TEST(Exit, PlainExitRunsTheHandlersToo)
{
    Result r = inChild([] {
        epicsAtExit(note, const_cast<char *>("x "));
        // This is std::exit rather than epicsExit, and the handler must still run.
        std::exit(4);
    });
    EXPECT_EQ(4, r.status);
    EXPECT_EQ("x ", r.written);
}

void captureToPipe(void *, const char *message) { note(const_cast<char *>(message)); }

TEST(Exit, MessagesQueuedByHandlersAreWrittenBeforeTheEnd)
{
    Result r = inChild([] {
        // eltc(0) stops errlog's console echo, so the listener's copy sent to the pipe is the only
        // one.
        eltc(0);
        errlogAddListener(captureToPipe, nullptr);
        // A message queued from inside a handler must reach the listener before the process ends.
        epicsAtExit([](void *) { errlogPrintf("handler says goodbye\n"); }, nullptr);
        epicsExit(0);
    });
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("handler says goodbye\n", r.written);
}

void noteOnce(void *) { note(const_cast<char *>("once ")); }
void noteFromThread(void *arg)
{
    note(const_cast<char *>("thread "));
    epicsEventSignal(static_cast<epicsEventId>(arg));
}
void parentListener(void *, const char *) {}

TEST(Exit, AForkedChildOfABusyProcessCanStillUseEverything)
{
    // The parent's logging and watchdog threads are running, with a listener and a thread
    // parked in a wait, when the child is made.
    errlogAddListener(parentListener, nullptr);
    eltc(0);
    errlogPrintf("parent busy\n");
    // Starting the watchdog and inserting an entry means its thread is active at the moment of the
    // fork.
    taskwdInit();
    taskwdInsert(0, nullptr, nullptr);
    Result r = inChild([] {
        errlogAddListener(captureToPipe, nullptr);
        errlogPrintf("child logs ");
        errlogFlush();
        static epicsThreadOnceId once = EPICS_THREAD_ONCE_INIT;
        epicsThreadOnce(&once, noteOnce, nullptr);
        epicsEventId done = epicsEventMustCreate(epicsEventEmpty);
        // The child waits on done, so "thread " is written before epicsExit runs.
        epicsThreadCreate("childThread", epicsThreadPriorityLow, 0, noteFromThread, done);
        epicsEventMustWait(done);
        taskwdInsert(0, nullptr, nullptr);
        taskwdRemove(0);
        epicsExit(0);
    });
    // The parent removes its watchdog entry and listener and turns the console echo back on, so
    // later tests start from that state.
    taskwdRemove(0);
    errlogRemoveListener(parentListener);
    eltc(1);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("child logs once thread ", r.written);
}

} // namespace
