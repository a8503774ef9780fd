// Exit handlers are checked in forked children: the test process itself must live on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "epicsExit.h"
#include "epicsThread.h"
#include "errlog.h"

namespace {

int pipeOut = -1;

void note(void *arg)
{
    const char *text = static_cast<const char *>(arg);
    ssize_t n = write(pipeOut, text, std::strlen(text));
    (void)n;
}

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
    if (pid == 0) {
        close(fds[0]);
        pipeOut = fds[1];
        body();
        _exit(99); // the body should have ended the process
    }
    close(fds[1]);
    std::string written;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        written.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, written};
}

TEST(Exit, HandlersRunLastFirstThenTheProcessEnds)
{
    Result r = inChild([] {
        epicsAtExit(note, const_cast<char *>("first "));
        epicsAtExit(note, const_cast<char *>("second "));
        epicsAtExit(note, const_cast<char *>("third "));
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
        epicsExit(3);
    });
    EXPECT_EQ(9, r.status);
    EXPECT_EQ("inner outer ", r.written);
}

TEST(Exit, PlainExitRunsTheHandlersToo)
{
    Result r = inChild([] {
        epicsAtExit(note, const_cast<char *>("x "));
        std::exit(4);
    });
    EXPECT_EQ(4, r.status);
    EXPECT_EQ("x ", r.written);
}

void captureToPipe(void *, const char *message) { note(const_cast<char *>(message)); }

TEST(Exit, MessagesQueuedByHandlersAreWrittenBeforeTheEnd)
{
    Result r = inChild([] {
        eltc(0);
        errlogAddListener(captureToPipe, nullptr);
        epicsAtExit([](void *) { errlogPrintf("handler says goodbye\n"); }, nullptr);
        epicsExit(0);
    });
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("handler says goodbye\n", r.written);
}

} // namespace
