/* spy over the stand-in's capture engine: passes, the table, the console, a second spy. */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <kernelSim.h>

#include "epicsStdio.h"
#include "iocsh.h"
#include "spyPvt.h"
#include "testTemp.h"

namespace {

using namespace std::chrono_literals;

TEST(SpyTable, KeepsTheBusiestLargestFirst)
{
    // 60 tasks with loads 1..60 in a shuffled order, and tasks that did not run.
    std::vector<rtems_capture_task_t> tasks(70);
    spyEntry table[spyMaxTasks] = {};
    for (int i = 0; i < 60; i++)
        spyTableInsert(table, &tasks[i], uint64_t((i * 37) % 60 + 1));
    for (int i = 60; i < 70; i++)
        spyTableInsert(table, &tasks[i], 0);
    for (int i = 0; i < spyMaxTasks; i++) {
        ASSERT_NE(table[i].task, nullptr);
        EXPECT_EQ(table[i].load, uint64_t(60 - i));
    }

    // While places are free, tasks that did not run take them, after those that did.
    spyEntry small[spyMaxTasks] = {};
    spyTableInsert(small, &tasks[0], 0);
    spyTableInsert(small, &tasks[1], 5);
    spyTableInsert(small, &tasks[2], 5);  // an equal load goes in front
    spyTableInsert(small, &tasks[3], 0);
    EXPECT_EQ(small[0].task, &tasks[2]);
    EXPECT_EQ(small[1].task, &tasks[1]);
    EXPECT_EQ(small[2].task, &tasks[0]);
    EXPECT_EQ(small[3].task, &tasks[3]);
    EXPECT_EQ(small[4].task, nullptr);
}

TEST(SpyTable, LoadSinceThePreviousLook)
{
    rtems_capture_task_t t{};
    t.ticks = 10;
    t.tick_offset = 300;
    EXPECT_EQ(spyTaskLoad(&t, 1000), 10300u);
    t.ticks = 12;
    t.tick_offset = 100;
    EXPECT_EQ(spyTaskLoad(&t, 1000), 1800u);
    EXPECT_EQ(spyTaskLoad(&t, 1000), 0u);
    t.tick_offset = 50;  // a sub-tick count that went back shows no load
    EXPECT_EQ(spyTaskLoad(&t, 1000), 0u);
    t.last_ticks = 0xFFFFFFFFu;  // the tick count wraps
    t.last_tick_offset = 0;
    t.ticks = 1;
    t.tick_offset = 0;
    EXPECT_EQ(spyTaskLoad(&t, 1000), 2000u);
}

/* The process's standard output, collected while the test runs spy. */
class Stdout {
public:
    Stdout()
    {
        std::fflush(stdout);
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        saved_ = dup(1);
        dup2(p[1], 1);
        close(p[1]);
        reader_ = std::thread([this, fd = p[0]] {
            char buf[512];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard g(m_);
                text_.append(buf, size_t(n));
                cv_.notify_all();
            }
            close(fd);
        });
    }
    ~Stdout()
    {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        reader_.join();
    }
    std::string text()
    {
        std::lock_guard g(m_);
        return text_;
    }
    bool waitFor(const std::function<bool(const std::string &)> &cond)
    {
        std::unique_lock g(m_);
        return cv_.wait_for(g, 30s, [&] { return cond(text_); });
    }

private:
    int saved_;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string text_;
};

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

const std::string prompt = "\nPress <return> to terminate.\n";
const std::string header = "   PID   PRI STATE   %CPU %STK  NAME\n";

/* Runs spy(seconds) in a thread of its own whose console is a pipe; until a line is typed. */
class SpyRun {
public:
    explicit SpyRun(int seconds)
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        in_ = fdopen(p[0], "r");
        write_ = p[1];
        done_ = std::async(std::launch::async, [this, seconds] {
            epicsSetThreadStdin(in_);
            spy(seconds);
            epicsSetThreadStdin(nullptr);
        });
    }
    void type(const char *text) { EXPECT_GT(write(write_, text, strlen(text)), 0); }
    bool returned() { return done_.wait_for(30s) == std::future_status::ready; }
    ~SpyRun()
    {
        close(write_);
        done_.wait();
        fclose(in_);
    }

private:
    FILE *in_;
    int write_;
    std::future<void> done_;
};

TEST(Spy, ReportsTheBusiestTasksEachPeriodUntilReturn)
{
    kernelSimReset();
    kernelSimHostThreads(0);
    kernelSimThread("tBusy", 600, 0);
    kernelSimThread("tMiddle", 300, 0);
    kernelSimThread("IDLE", 100, 0);
    kernelSimThreadStack("tBusy", 1000, 250);
    kernelSimThreadStack("tMiddle", 1000, 5000);  // more than its size shows 100

    spyRegisterCommands();
    spyRegisterCommands();
    EXPECT_NE(iocshFindCommand("spy"), nullptr);

    for (int round = 0; round < 2; round++) {
        Stdout out;
        {
            SpyRun run(1);
            // Two periods: the first pass, then two passes with a table.
            ASSERT_TRUE(out.waitFor([](const std::string &s) { return count(s, header) >= 2; }))
                << out.text();
            run.type("\n");
            ASSERT_TRUE(run.returned()) << "spy did not return after a line end";
        }
        std::string text = out.text();
        SCOPED_TRACE(text);
        // The first pass shows only its prompt; each later pass one prompt, then its table.
        ASSERT_EQ(text.compare(0, prompt.size(), prompt), 0);
        EXPECT_EQ(text.compare(prompt.size(), prompt.size(), prompt), 0);
        EXPECT_EQ(count(text, prompt), count(text, header) + 1);
        size_t table = text.find(header) + header.size();
        std::string rows = text.substr(table, text.find('\n', text.find('\n', text.find('\n', table) + 1) + 1) + 1 - table);
        std::regex row(R"(([0-9a-f]{8}) +(\d+) (\w+) +(\d+)\.(\d)  +(\d+)  (\S+)\n)");
        std::vector<std::string> names;
        std::vector<int> shares, stacks;
        for (std::sregex_iterator it(rows.begin(), rows.end(), row), end; it != end; ++it) {
            names.push_back((*it)[7]);
            shares.push_back(std::stoi((*it)[4]) * 10 + std::stoi((*it)[5]));
            stacks.push_back(std::stoi((*it)[6]));
        }
        ASSERT_EQ(names, (std::vector<std::string>{"tBusy", "tMiddle", "IDLE"}));
        EXPECT_NEAR(shares[0], 600, 15);
        EXPECT_NEAR(shares[1], 300, 15);
        EXPECT_NEAR(shares[2], 100, 15);
        EXPECT_EQ(stacks, (std::vector<int>{25, 100, 0}));
        // The state column is seven characters wide.
        EXPECT_NE(rows.find(" READY  "), std::string::npos);
    }
    kernelSimReset();
}

TEST(Spy, EndOfInputDoesNotEndIt)
{
    kernelSimReset();
    kernelSimHostThreads(0);
    kernelSimThread("tOnly", 500, 0);
    Stdout out;
    // A console file that ends, and later gets its line end.
    VexaScratchDir scratch("spyTest");
    const std::string path = scratch.path() / "console.txt";
    FILE *w = std::fopen(path.c_str(), "w");
    ASSERT_NE(w, nullptr);
    std::fputs("x", w);
    std::fflush(w);
    FILE *in = std::fopen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    auto done = std::async(std::launch::async, [in] {
        epicsSetThreadStdin(in);
        spy(0);
        epicsSetThreadStdin(nullptr);
    });
    // The line end comes at the latest when the test ends, a failed ASSERT included: the
    // future's destructor waits for spy to return.
    struct LineEnd {
        FILE *w;
        bool sent = false;
        void send()
        {
            if (sent)
                return;
            std::fputs("\n", w);
            std::fflush(w);
            sent = true;
        }
        ~LineEnd() { send(); }
    } lineEnd{w};
    ASSERT_TRUE(out.waitFor([](const std::string &s) { return count(s, prompt) >= 1; }));
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
    lineEnd.send();
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    std::fclose(w);
    std::fclose(in);
    kernelSimReset();
}

} // namespace
