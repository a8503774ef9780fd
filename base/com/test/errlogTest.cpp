/*
 * Tests of errlog message delivery: order and completeness across threads, flushing, overflow and
 * truncation, severity filtering, errPrintf formatting, listener removal and the console switch.
 * The fixture turns console echo off for each test and flushes before turning it back on, so
 * messages reach ErrlogCapture listeners without being printed. Tests that resize the buffers with
 * errlogInit2 set them back to 1 MiB and 4096-byte messages afterwards. The console itself is
 * checked in a forked child whose descriptor 2 is a pipe.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "epicsEvent.h"
#include "epicsThread.h"
#include "errMdef.h"
#include "errlog.h"
#include "errlogCapture.h"

namespace {

class Errlog : public ::testing::Test {
protected:
    void SetUp() override { eltc(0); }
    void TearDown() override
    {
        errlogFlush();
        eltc(1);
    }
};

// Per-thread arguments. writers is reserved before the loop, so push_back does not reallocate and
// the pointer handed to each thread stays valid.
struct Writer {
    int thread;
    int count;
    epicsEventId done;
};

void writeMessages(void *arg)
{
    auto *w = static_cast<Writer *>(arg);
    for (int i = 0; i < w->count; ++i)
        errlogPrintf("writer %d message %d\n", w->thread, i);
    epicsEventSignal(w->done);
}

TEST_F(Errlog, ManyThreadsKeepTheirOrderAndLoseNothing)
{
    ErrlogCapture capture;
    constexpr int threads = 6, perThread = 400;
    std::vector<Writer> writers;
    writers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        writers.push_back(Writer{t, perThread, epicsEventMustCreate(epicsEventEmpty)});
        ASSERT_NE(nullptr, epicsThreadCreate(("writer" + std::to_string(t)).c_str(),
                                             epicsThreadPriorityMedium,
                                             epicsThreadGetStackSize(epicsThreadStackSmall),
                                             writeMessages, &writers.back()));
    }
    for (auto &w : writers) {
        epicsEventMustWait(w.done);
        epicsEventDestroy(w.done);
    }

    // next[t] is the message index expected next from thread t. Lines from other sources are
    // skipped, and the total must be 6 x 400 = 2400.
    std::map<int, int> next;
    int total = 0;
    for (const auto &m : capture.messages()) {
        int t, i;
        if (std::sscanf(m.c_str(), "writer %d message %d", &t, &i) != 2)
            continue;
        EXPECT_EQ(next[t], i) << "out of order: " << m;
        next[t] = i + 1;
        ++total;
    }
    EXPECT_EQ(threads * perThread, total);
}

TEST_F(Errlog, FlushReturnsOnlyAfterEveryQueuedMessageWasDelivered)
{
    ErrlogCapture capture;
    for (int i = 0; i < 50; ++i)
        errlogPrintf("line %d\n", i);
    auto got = capture.messages(); // flushes
    ASSERT_EQ(50u, got.size());
    EXPECT_EQ("line 49\n", got.back());
}

// Lets slowListener stall delivery on its first message until the test signals "open". exchange
// makes only the first call wait.
struct Gate {
    epicsEventId open;
    std::atomic<bool> blocked{false};
};

void slowListener(void *pPrivate, const char *)
{
    auto *g = static_cast<Gate *>(pPrivate);
    if (!g->blocked.exchange(true))
        epicsEventMustWait(g->open);
}

TEST_F(Errlog, FullBufferSaysHowManyMessagesWereDiscarded)
{
    // A 1280-byte buffer with 256-byte messages holds few entries, so most of the 200 flood lines
    // must be dropped while delivery is stalled.
    errlogInit2(1280, 256);
    Gate gate{epicsEventMustCreate(epicsEventEmpty)};
    errlogAddListener(slowListener, &gate);
    ErrlogCapture capture;

    errlogPrintf("first\n");
    // Waits until delivery is stuck in slowListener, so every flood line queues behind it.
    while (!gate.blocked)
        epicsThreadSleep(0.001);
    constexpr int sent = 200;
    for (int i = 0; i < sent; ++i)
        errlogPrintf("flood %03d .......................................\n", i);
    epicsEventSignal(gate.open);

    int delivered = 0, discarded = -1;
    for (const auto &m : capture.messages()) {
        if (m.rfind("flood", 0) == 0)
            ++delivered;
        // discarded stays -1 unless a notice line matches. Every flood line was either delivered
        // or counted in the notice, so the two must add up to 200.
        std::sscanf(m.c_str(), "errlog: %d messages were discarded", &discarded);
    }
    // The listener is removed before its event is destroyed, and the default sizes are restored
    // before the assertions can end the test.
    errlogRemoveListener(slowListener);
    epicsEventDestroy(gate.open);
    errlogInit2(1 << 20, 4096);

    ASSERT_GT(discarded, 0) << "no notice of the discarded messages";
    EXPECT_EQ(sent, delivered + discarded);
}

TEST_F(Errlog, OverlongMessageIsMarkedAsTruncated)
{
    // With a 300-byte message limit, the 1000-character line keeps its first 300 characters,
    // followed by the marker and a newline.
    errlogInit2(1 << 20, 300);
    ErrlogCapture capture;
    errlogPrintf("%s\n", std::string(1000, 'x').c_str());
    auto got = capture.messages();
    errlogInit2(1 << 20, 4096);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(std::string(300, 'x') + "<<TRUNCATED>>\n", got[0]);
}

TEST_F(Errlog, MessagesLongerThanTheFormattingBufferArriveWhole)
{
    ErrlogCapture capture;
    std::string line(3000, 'y');
    // The return value is the full formatted length: 3000 characters plus the newline is 3001.
    EXPECT_EQ(int(line.size()) + 1, errlogPrintf("%s\n", line.c_str()));
    auto got = capture.messages();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(line + "\n", got[0]);
}

TEST_F(Errlog, SeverityPrefixAndThreshold)
{
    ErrlogCapture capture;
    struct Case {
        errlogSevEnum threshold, severity;
        const char *expected; // nullptr: dropped
    } cases[] = {
        {errlogInfo, errlogInfo, "sevr=info m\n"},
        {errlogInfo, errlogFatal, "sevr=fatal m\n"},
        {errlogMajor, errlogMinor, nullptr},
        {errlogMajor, errlogMajor, "sevr=major m\n"},
    };
    for (const auto &c : cases) {
        errlogSetSevToLog(c.threshold);
        errlogSevPrintf(c.severity, "m\n");
    }
    errlogSetSevToLog(errlogInfo);
    std::vector<std::string> expected;
    for (const auto &c : cases)
        if (c.expected)
            expected.emplace_back(c.expected);
    EXPECT_EQ(expected, capture.messages());
    EXPECT_STREQ("minor", errlogGetSevEnumString(errlogMinor));
    EXPECT_STREQ("fatal", errlogSevEnumString[errlogFatal]);
}

TEST_F(Errlog, ErrPrintfNamesTheStatusAndOptionallyTheSource)
{
    // Module 600, number 9. errPrintf puts the registered text before the formatted message. With
    // errVerbose set and status 0, it prints the file and line on a line of their own first.
    const long status = (600L << 16) | 9;
    ASSERT_EQ(0, errSymbolAdd(status, "Widget jammed"));
    ErrlogCapture capture;
    errPrintf(status, "here.c", 12, "while %s", "turning");
    errMessage(status, "plain");
    errVerbose = 1;
    errPrintf(0, "there.c", 34, "no status");
    errVerbose = 0;
    auto got = capture.messages();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ("Widget jammed while turning\n", got[0]);
    EXPECT_EQ("Widget jammed plain\n", got[1]);
    EXPECT_EQ("filename=\"there.c\" line number=34\nno status\n", got[2]);
}

TEST_F(Errlog, NoConsoleVariantAndErrlogMessageReachListeners)
{
    ErrlogCapture capture;
    errlogPrintfNoConsole("quiet %d\n", 1);
    // errlogMessage takes its text as is, so "%d" arrives literally.
    errlogMessage("verbatim %d\n");
    EXPECT_EQ((std::vector<std::string>{"quiet 1\n", "verbatim %d\n"}), capture.messages());
}

struct Counter {
    std::atomic<int> calls{0};
};
void countingListener(void *p, const char *) { ++static_cast<Counter *>(p)->calls; }
// Removes itself during its first delivery, so c hears only "one".
void selfRemovingListener(void *p, const char *)
{
    ++static_cast<Counter *>(p)->calls;
    errlogRemoveListeners(selfRemovingListener, p);
    errlogFlush(); // must not wait for itself
}

TEST_F(Errlog, RemovedListenersHearNothingMore)
{
    Counter a, b, c;
    errlogAddListener(countingListener, &a);
    errlogAddListener(countingListener, &b);
    errlogAddListener(selfRemovingListener, &c);
    errlogPrintf("one\n");
    errlogFlush();
    // errlogRemoveListeners matches both function and argument and returns how many it removed.
    // errlogRemoveListener then matches the function alone, which by now leaves only b's. Result:
    // a hears one message, b two, c one.
    EXPECT_EQ(1, errlogRemoveListeners(countingListener, &a));
    errlogPrintf("two\n");
    errlogFlush();
    EXPECT_EQ(1, errlogRemoveListener(countingListener));
    errlogPrintf("three\n");
    errlogFlush();
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(2, b.calls);
    EXPECT_EQ(1, c.calls);
    EXPECT_EQ(0, errlogRemoveListeners(countingListener, &b));
}

TEST_F(Errlog, ConsoleOffStillFeedsListeners)
{
    ErrlogCapture capture;
    eltc(0);
    errlogPrintf("to listeners only\n");
    EXPECT_EQ((std::vector<std::string>{"to listeners only\n"}), capture.messages());
}

// The console is the process's standard error; the child's is a pipe read here.
TEST(ErrlogConsole, ConsoleGetsMessagesOnlyWhileEnabled)
{
    // The parent has used errlog (and has a listener) before the fork.
    ErrlogCapture parentCapture;
    errlogPrintfNoConsole("before the fork\n");
    errlogFlush();
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // The child points descriptor 2 at the pipe's write end, and prints with echo on, off and on
    // again. It exits through _exit, so the parent's atexit handlers and test state do not run in
    // it.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        eltc(1);
        errlogPrintf("shown %d\n", 1);
        eltc(0);
        errlogPrintf("hidden\n");
        eltc(1);
        errlogSevPrintf(errlogMajor, "shown %d\n", 2);
        errlogFlush();
        _exit(0);
    }
    // Closing the parent's copy of the write end lets read return 0 once the child exits. Only the
    // two lines printed with echo on should arrive, the second with its severity prefix.
    close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(fds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("shown 1\nsevr=major shown 2\n", text);
}

} // namespace
