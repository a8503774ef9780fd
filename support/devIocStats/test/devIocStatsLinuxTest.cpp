// The operating-system layer on Linux, read from fixture /proc trees, and the texts that come
// from the environment.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testTemp.h"
#include "vexaCaseName.h"
#include "devIocStats.h"
#include "devIocStatsPvt.h"

namespace fs = std::filesystem;

namespace {

// Time the fake clock reports; each test moves it forward by hand.
double fakeNow = 0;
double fakeClock()
{
    return fakeNow;
}

class IocStatsProc : public ::testing::Test {
protected:
    // Points the library at an empty fixture tree with self/fd and at the fake clock, starting at
    // 100 s.
    void SetUp() override
    {
        fs::create_directories(root_ / "self" / "fd");
        devIocStatsSetProcRoot(root_.c_str());
        devIocStatsSetClock(fakeClock);
        fakeNow = 100;
    }
    void TearDown() override
    {
        // Null restores /proc and the monotonic clock for tests outside this fixture.
        devIocStatsSetProcRoot(nullptr);
        devIocStatsSetClock(nullptr);
    }
    void write(const std::string &name, const std::string &text)
    {
        scratch_.write(name, text);
    }
    // Builds a stat line with utime and stime as the 12th and 13th fields after the name.
    static std::string selfStat(const std::string &name, unsigned long utime, unsigned long stime)
    {
        return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 900 0 0 0 " +
               std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 7 0\n";
    }
    static double ticks() { return double(sysconf(_SC_CLK_TCK)); }
    static double cpus() { return double(sysconf(_SC_NPROCESSORS_CONF)); }
    VexaScratchDir scratch_{"iocStatsProc"};
    const fs::path root_ = scratch_.path();
};

TEST_F(IocStatsProc, MachineLoadIsBusyTicksOverElapsedTimeAndCpus)
{
    // At initialisation the busy count is 1000 + 50 + 250 ticks.
    write("stat", "cpu  1000 50 250 9000 0 0 0\ncpu0 1 2 3 4\n");
    ASSERT_EQ(devIocStatsInitCpuUsage(), 0);
    fakeNow = 102;
    // One second of ticks added to user time; only the first three counts matter.
    const double busy = ticks(); // one second of busy time in the interval
    write("stat", "cpu  " + std::to_string(1000 + long(busy)) + " 50 250 9100 0 0 0\n");
    loadInfo li{1, -1, -1};
    ASSERT_EQ(devIocStatsGetCpuUsage(&li), 0);
    // One busy second over 2 s is 50 percent of one CPU, divided among all; with 4 CPUs, 12.5.
    EXPECT_DOUBLE_EQ(li.cpuLoad, 100.0 / (cpus() * 2.0));
}

TEST_F(IocStatsProc, ProcessLoadReadsTicksAfterANameWithBlanks)
{
    write("self/stat", selfStat("my ioc (main)", 100, 20));
    loadInfo li{0, -1, -1};
    // Initialisation also reports the configured CPU count.
    ASSERT_EQ(devIocStatsInitCpuUtilization(&li), 0);
    EXPECT_EQ(li.noOfCpus, long(cpus()));
    fakeNow = 101;
    const long more = long(ticks()) / 2; // half a second busy
    write("self/stat", selfStat("my ioc (main)", 100 + more, 20));
    ASSERT_EQ(devIocStatsGetCpuUtilization(&li), 0);
    // Half a second busy in one second: 50 percent of one CPU, divided by the CPU count.
    EXPECT_NEAR(li.iocLoad, double(more) / ticks() * 100.0 / cpus(), 1e-9);
}

TEST_F(IocStatsProc, NoTimeBetweenReadingsGivesNoLoad)
{
    // The clock stays at 100, so both intervals are zero and the large tick jump is ignored.
    write("stat", "cpu 10 10 10 10\n");
    write("self/stat", selfStat("ioc", 10, 10));
    loadInfo li{0, -1, -1};
    devIocStatsInitCpuUsage();
    devIocStatsInitCpuUtilization(&li);
    write("stat", "cpu 500 10 10 10\n");
    write("self/stat", selfStat("ioc", 500, 10));
    ASSERT_EQ(devIocStatsGetCpuUsage(&li), 0);
    ASSERT_EQ(devIocStatsGetCpuUtilization(&li), 0);
    EXPECT_EQ(li.cpuLoad, 0.0);
    EXPECT_EQ(li.iocLoad, 0.0);
}

TEST_F(IocStatsProc, UnreadableLoadFilesGiveZero)
{
    loadInfo li{0, -1, -1};
    // No fixture files: busy stays 0, so even 5 s elapsed gives no load.
    devIocStatsInitCpuUsage();
    devIocStatsInitCpuUtilization(&li);
    fakeNow = 105;
    EXPECT_EQ(devIocStatsGetCpuUsage(&li), 0);
    EXPECT_EQ(devIocStatsGetCpuUtilization(&li), 0);
    EXPECT_EQ(li.cpuLoad, 0.0);
    EXPECT_EQ(li.iocLoad, 0.0);
}

struct MemCase {
    const char *title;
    const char *meminfo;
    double total, free;
};

// Runs each meminfo case in the /proc fixture.
class IocStatsMeminfo : public IocStatsProc, public ::testing::WithParamInterface<MemCase> {};

TEST_P(IocStatsMeminfo, TotalAndFreeFromMeminfo)
{
    const MemCase &c = GetParam();
    // Resident size is 300 pages.
    write("self/statm", "5000 300 100 10 0 200 0\n");
    write("meminfo", c.meminfo);
    ASSERT_EQ(devIocStatsInitMemUsage(), 0);
    // Block fields start at -7 to show that they are left untouched.
    memInfo mi{-1, -1, -1, -7, -7, -7};
    ASSERT_EQ(devIocStatsGetMemUsage(&mi), 0) << c.title;
    EXPECT_EQ(mi.numBytesTotal, c.total) << c.title;
    EXPECT_EQ(mi.numBytesFree, c.free) << c.title;
    EXPECT_EQ(mi.numBytesAlloc, 300.0 * double(sysconf(_SC_PAGESIZE))) << c.title;
    // Block figures are not kept on Linux.
    EXPECT_EQ(mi.numBlocksFree, -7);
    EXPECT_EQ(mi.maxBlockSizeFree, -7);
}

INSTANTIATE_TEST_SUITE_P(
    Linux, IocStatsMeminfo,
    ::testing::Values(
        MemCase{"all four", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 500 kB\n"
                            "Buffers: 20 kB\nCached: 30 kB\nSwapCached: 9 kB\n",
                1000 * 1024.0, 150 * 1024.0},
        MemCase{"no Cached line", "MemTotal: 2048 kB\nMemFree: 1024 kB\nBuffers: 1 kB\n"
                                  "HugePages_Total: 0\nHugepagesize: 2048 kB\n",
                2048 * 1024.0, 1025 * 1024.0},
        MemCase{"names compared whole", "MemTotal: 10 kB\nMemFreeX: 5 kB\nCached: 2 kB\n",
                10 * 1024.0, 2 * 1024.0},
        MemCase{"empty file", "", 0.0, 0.0}),
    VEXA_CASE_NAME(title));

// Without statm and meminfo every byte figure is 0 and the call still succeeds.
TEST_F(IocStatsProc, MissingMemoryFilesGiveZero)
{
    devIocStatsInitMemUsage();
    memInfo mi{-1, -1, -1, 0, 0, 0};
    EXPECT_EQ(devIocStatsGetMemUsage(&mi), 0);
    EXPECT_EQ(mi.numBytesAlloc, 0.0);
    EXPECT_EQ(mi.numBytesTotal, 0.0);
    EXPECT_EQ(mi.numBytesFree, 0.0);
}

TEST_F(IocStatsProc, DescriptorsCountTheEntriesButNotTheDirectoryItself)
{
    // Standard input, output and error, and the descriptor the reader holds on the directory.
    for (const char *n : {"0", "1", "2", "3"})
        write(std::string("self/fd/") + n, "");
    fdInfo fi{-1, -1};
    ASSERT_EQ(devIocStatsInitFDUsage(), 0);
    ASSERT_EQ(devIocStatsGetFDUsage(&fi), 0);
    EXPECT_EQ(fi.used, 3);
    EXPECT_GT(fi.max, 0);
}

TEST_F(IocStatsProc, DescriptorDirectoryMissingSetsNothing)
{
    // Without the directory the call fails and leaves both fields as they were.
    fs::remove_all(root_ / "self" / "fd");
    fdInfo fi{-5, -5};
    EXPECT_EQ(devIocStatsGetFDUsage(&fi), -1);
    EXPECT_EQ(fi.used, -5);
    EXPECT_EQ(fi.max, -5);
}

// No fixture here, so the real /proc of this process is read.
TEST(IocStatsLinux, RealDescriptorsOfThisProcess)
{
    fdInfo fi{-1, -1};
    ASSERT_EQ(devIocStatsGetFDUsage(&fi), 0);
    EXPECT_GE(fi.used, 3);
    EXPECT_GE(fi.max, fi.used);
}

// Each figure this system does not keep returns -1 and leaves its output unchanged.
TEST(IocStatsDefault, FiguresThisSystemDoesNotKeep)
{
    memInfo ws{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(devIocStatsInitWorkspaceUsage(), 0);
    EXPECT_EQ(devIocStatsGetWorkspaceUsage(&ws), -1);
    EXPECT_EQ(ws.numBytesTotal, 1);
    clustInfo ci = {{7, 7, 7, 7}, {7, 7, 7, 7}};
    EXPECT_EQ(devIocStatsInitClusterInfo(), 0);
    EXPECT_EQ(devIocStatsGetClusterInfo(0, &ci), -1);
    EXPECT_EQ(ci[0][0], 7);
    int n = 9;
    EXPECT_EQ(devIocStatsGetClusterUsage(1, &n), -1);
    EXPECT_EQ(n, 9);
    ifErrInfo ie{4, 5};
    EXPECT_EQ(devIocStatsInitIFErrors(), 0);
    EXPECT_EQ(devIocStatsGetIFErrors(&ie), -1);
    EXPECT_EQ(ie.ierrors, 4);
    int susp = -1;
    EXPECT_EQ(devIocStatsInitSuspTasks(), 0);
    EXPECT_EQ(devIocStatsGetSuspTasks(&susp), 0);
    // Zero as long as no thread watched by the task watchdog has failed.
    EXPECT_EQ(susp, 0);
}

TEST(IocStatsDefault, BootLineAndSystemTexts)
{
    char *t = nullptr;
    EXPECT_EQ(devIocStatsInitBootInfo(), 0);
    EXPECT_EQ(devIocStatsGetBootLine(&t), 0);
    EXPECT_STREQ(t, "<not implemented>");
    EXPECT_EQ(devIocStatsGetBSPVersion(&t), -1);
    EXPECT_STREQ(t, "<not available>");
    ASSERT_EQ(devIocStatsInitSystemInfo(), 0);
    utsname u{};
    uname(&u);
    ASSERT_EQ(devIocStatsGetKernelVersion(&t), 0);
    EXPECT_EQ(std::string(t), std::string(u.sysname) + " " + u.release + " " + u.machine);
    char host[64] = {};
    gethostname(host, sizeof host - 1);
    ASSERT_EQ(devIocStatsGetHostname(&t), 0);
    EXPECT_STREQ(t, host);
    ASSERT_EQ(devIocStatsGetPwd(&t), 0);
    EXPECT_EQ(fs::path(t), fs::current_path());
}

// Environment variables of the texts, cleared around each case.
class IocStatsEnv : public ::testing::Test {
protected:
    // Every variable the script, engineer and location texts read; saved, cleared and restored
    // around each case.
    static constexpr const char *kVars[] = {"STARTUP", "IOCSH_STARTUP_SCRIPT", "ST_CMD",
                                            "ENGINEER", "LOGNAME", "USER", "LOCATION"};
    void SetUp() override
    {
        for (const char *v : kVars) {
            if (const char *s = getenv(v))
                saved_.emplace_back(v, s);
            unsetenv(v);
        }
    }
    void TearDown() override
    {
        for (const char *v : kVars)
            unsetenv(v);
        for (auto &[k, v] : saved_)
            setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> saved_;
};

struct ScriptCase {
    const char *startup, *iocsh, *stcmd;
    const char *text;
    int result;
};

TEST_F(IocStatsEnv, StartupScriptFromTheEnvironment)
{
    // STARTUP joined with ST_CMD comes first, then IOCSH_STARTUP_SCRIPT; ST_CMD alone gives
    // nothing, and an empty STARTUP or ST_CMD counts as unset.
    const ScriptCase cases[] = {
        {nullptr, "/ioc/st.cmd", nullptr, "/ioc/st.cmd", 0},
        {nullptr, nullptr, nullptr, "<not available>", -1},
        {nullptr, nullptr, "st.cmd", "<not available>", -1},
        {"/ioc/boot", "/ignored", "st.cmd", "/ioc/boot/st.cmd", 0},
        {"", "/ioc/st2.cmd", "", "/ioc/st2.cmd", 0},
    };
    for (const ScriptCase &c : cases) {
        auto set = [](const char *n, const char *v) { v ? setenv(n, v, 1) : unsetenv(n); };
        set("STARTUP", c.startup);
        set("IOCSH_STARTUP_SCRIPT", c.iocsh);
        set("ST_CMD", c.stcmd);
        char *t = nullptr;
        EXPECT_EQ(devIocStatsGetStartupScript(&t), c.result) << c.text;
        EXPECT_STREQ(t, c.text);
    }
}

TEST_F(IocStatsEnv, LongStartupScriptGrowsItsBuffer)
{
    // A 300-character directory makes a 307-character result.
    const std::string longName(300, 'd');
    setenv("STARTUP", longName.c_str(), 1);
    setenv("ST_CMD", "st.cmd", 1);
    char *t = nullptr;
    ASSERT_EQ(devIocStatsGetStartupScriptDefault(&t), 0);
    EXPECT_EQ(std::string(t), longName + "/st.cmd");
}

TEST_F(IocStatsEnv, EachThreadBuildsTheScriptTextInItsOwnBuffer)
{
    setenv("STARTUP", "/ioc/boot", 1);
    setenv("ST_CMD", "st.cmd", 1);
    char *mine = nullptr;
    ASSERT_EQ(devIocStatsGetStartupScriptDefault(&mine), 0);
    std::vector<char *> others(4, nullptr);
    std::vector<std::thread> threads;
    for (char *&p : others)
        threads.emplace_back([&p] {
            for (int i = 0; i < 200; ++i)
                devIocStatsGetStartupScriptDefault(&p);
        });
    for (auto &t : threads)
        t.join();
    // A buffer per thread: no other thread's pointer equals the main thread's, whose text survives
    // their 800 calls.
    for (char *p : others)
        EXPECT_NE(p, mine);
    EXPECT_STREQ(mine, "/ioc/boot/st.cmd");
}

struct UpTimeCase {
    unsigned long secs;
    const char *text;
};

TEST(IocStatsUpTime, DaysHoursMinutesSeconds)
{
    // Days appear only from one day on, singular for one; the time is always two-digit HH:MM:SS.
    const UpTimeCase cases[] = {
        {0, "00:00:00"},
        {59, "00:00:59"},
        {86400 + 3600 + 60 + 1, "1 day, 01:01:01"},
        {2 * 86400, "2 days, 00:00:00"},
        {86399, "23:59:59"},
        {400 * 86400 + 7322, "400 days, 02:02:02"},
    };
    for (const UpTimeCase &c : cases) {
        char d[40];
        // Filled with 'x' so that a missing terminator would fail the comparison.
        memset(d, 'x', sizeof d);
        devIocStatsFormatUpTime(c.secs, d);
        EXPECT_STREQ(d, c.text) << c.secs;
    }
}

// ENGINEER is preferred to LOGNAME, and LOGNAME to USER; with none set the text is not available.
TEST_F(IocStatsEnv, EngineerAndLocationFallBack)
{
    char *t = nullptr;
    EXPECT_EQ(devIocStatsGetEngineer(&t), -1);
    EXPECT_STREQ(t, "<not available>");
    setenv("USER", "ops", 1);
    EXPECT_EQ(devIocStatsGetEngineer(&t), 0);
    EXPECT_STREQ(t, "ops");
    setenv("LOGNAME", "login", 1);
    EXPECT_EQ(devIocStatsGetEngineer(&t), 0);
    EXPECT_STREQ(t, "login");
    setenv("ENGINEER", "Jane Doe", 1);
    EXPECT_EQ(devIocStatsGetEngineer(&t), 0);
    EXPECT_STREQ(t, "Jane Doe");

    EXPECT_EQ(devIocStatsGetLocation(&t), -1);
    EXPECT_STREQ(t, "<not available>");
    setenv("LOCATION", "Hall B", 1);
    EXPECT_EQ(devIocStatsGetLocation(&t), 0);
    EXPECT_STREQ(t, "Hall B");
}

} // namespace
