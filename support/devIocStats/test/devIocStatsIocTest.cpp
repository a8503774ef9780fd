// The statistics of a running IOC, read through a Channel Access client of this process.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "alarm.h"
#include "cadef.h"
#include "epicsVersion.h"
#include "devIocStatsTestIoc.h"
#include "testPorts.h"
#include "testTemp.h"

namespace fs = std::filesystem;

namespace {

// Prefix of the test database's record names.
const std::string P = "STATS";
// Everything printed while the IOC started; the initialisation test searches it for error
// messages.
std::string initOutput;
std::optional<VexaScratchDir> scratch;
fs::path startDir, workDir;

class IocEnvironment : public ::testing::Environment {
public:
    // The environment is set before the IOC starts, because the texts under test are taken from
    // it.
    void SetUp() override
    {
        vexaTestCaEnv();
        setenv("IOCSTATS_TEST_VAR", "magnets of hall B", 1);
        unsetenv("IOCSTATS_NOT_SET");
        setenv("ENGINEER", "J. Operator", 1);
        setenv("LOCATION", "Hall B rack 7", 1);
        setenv("STARTUP", "/ioc/boot/vexaSoft-with-a-long-directory-name", 1);
        setenv("ST_CMD", "st.cmd", 1);
        // A long working directory, to be shown in two parts.
        workDir = scratch.emplace("iocStatsPwd").path() / "home" / "operator" / "ioc";
        fs::create_directories(workDir);
        startDir = fs::current_path();
        fs::current_path(workDir);
        // Re-read so that workDir matches what getcwd reports inside the IOC.
        workDir = fs::current_path(); // as getcwd() gives it, should $TMPDIR hold a link
        initOutput = iocStatsTestStart(P);
    }
    // Stops the IOC first, then leaves the scratch folder, then removes it.
    void TearDown() override
    {
        iocStatsTestStop();
        // Out of the folder before it goes.
        std::error_code ec;
        if (!startDir.empty())
            fs::current_path(startDir, ec);
        scratch.reset();
    }
};

// Registered during static initialisation; Google Test takes ownership and runs SetUp once before
// all tests.
const auto *const env = ::testing::AddGlobalTestEnvironment(new IocEnvironment);

// One client context per test: its channels are the test's own.
class IocStatsIoc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fresh preemptive-callback context per test, so no channel outlives its test.
        ASSERT_EQ(ca_context_create(ca_enable_preemptive_callback), ECA_NORMAL);
    }
    void TearDown() override
    {
        // Clears every channel opened through channel() before the context goes.
        for (chid ch : channels_)
            ca_clear_channel(ch);
        ca_context_destroy();
    }
    chid channel(const std::string &suffix)
    {
        chid ch = nullptr;
        // A full name, or a name of the test database under its prefix.
        const std::string name = suffix.find(':') != std::string::npos ? suffix : P + ":" + suffix;
        // Each call opens a new channel and waits up to 5 s for it to connect; the exception fails
        // the test.
        if (ca_create_channel(name.c_str(), nullptr, nullptr, 0, &ch) != ECA_NORMAL ||
            ca_pend_io(5.0) != ECA_NORMAL)
            throw std::runtime_error("no channel " + name);
        channels_.push_back(ch);
        return ch;
    }
    template <class T>
    void get(const std::string &suffix, chtype type, T *value, unsigned long count = 1)
    {
        chid ch = channel(suffix);
        // value must hold count elements of type; reads and waits up to 5 s.
        if (ca_array_get(type, count, ch, value) != ECA_NORMAL || ca_pend_io(5.0) != ECA_NORMAL)
            throw std::runtime_error("cannot read " + suffix);
    }
    double number(const std::string &suffix)
    {
        dbr_double_t v = 0;
        get(suffix, DBR_DOUBLE, &v);
        return v;
    }
    std::string text(const std::string &suffix)
    {
        dbr_string_t s = {};
        get(suffix, DBR_STRING, &s);
        // strnlen bounds a text that fills all 40 bytes without a terminator.
        return std::string(s, strnlen(s, sizeof s));
    }
    dbr_sts_double status(const std::string &suffix)
    {
        dbr_sts_double v{};
        get(suffix, DBR_STS_DOUBLE, &v);
        return v;
    }
    void put(const std::string &suffix, double v)
    {
        chid ch = channel(suffix);
        ASSERT_EQ(ca_array_put(DBR_DOUBLE, 1, ch, &v), ECA_NORMAL);
        ASSERT_EQ(ca_pend_io(5.0), ECA_NORMAL);
    }
    void putText(const std::string &suffix, const std::string &v)
    {
        chid ch = channel(suffix);
        dbr_string_t s = {};
        // The copy leaves at least the last byte zero.
        strncpy(s, v.c_str(), sizeof s - 1);
        ASSERT_EQ(ca_array_put(DBR_STRING, 1, ch, s), ECA_NORMAL);
        ASSERT_EQ(ca_pend_io(5.0), ECA_NORMAL);
    }
    // Polls until pred holds or about three seconds passed; true when it held.
    template <class Pred>
    static bool waitFor(Pred pred)
    {
        // 60 tries 50 ms apart, about three seconds, then one last check.
        for (int i = 0; i < 60; ++i) {
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return pred();
    }
    std::vector<chid> channels_;
};

TEST_F(IocStatsIoc, RecordCountAndStaticFigures)
{
    EXPECT_EQ(number("RECORDS"), iocStatsTestRecordCount());
    EXPECT_EQ(number("NCPU"), double(sysconf(_SC_NPROCESSORS_CONF)));
    EXPECT_EQ(number("MIN_SYS_MBUF"), 100.0);
    EXPECT_EQ(number("SUSP"), 0.0);
    EXPECT_GT(number("MEM_TOTAL"), 0.0);
    EXPECT_GT(number("MEM_ALLOC"), 0.0);
    EXPECT_LE(number("MEM_ALLOC"), number("MEM_TOTAL"));
}

TEST_F(IocStatsIoc, DescriptorsInUseAndAllowed)
{
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(number("MAXFD"), double(lim.rlim_cur));
    // Waits for the first descriptor scan.
    ASSERT_TRUE(waitFor([&] { return number("FD") >= 3; }));
    EXPECT_LT(number("FD"), number("MAXFD"));
}

TEST_F(IocStatsIoc, LoadsAreShares)
{
    ASSERT_TRUE(waitFor([&] { return number("CPU") >= 0; }));
    EXPECT_LE(number("CPU"), 100.0);
    EXPECT_GE(number("IOC_CPU"), 0.0);
}

TEST_F(IocStatsIoc, ChannelAccessCountsWhileAClientIsConnected)
{
    for (const char *s : {"RECORDS", "FD", "KERNEL"})
        channel(s);
    EXPECT_TRUE(waitFor([&] { return number("CA_CLIENTS") >= 1; }));
    // This client's channels, and the two the reads themselves hold.
    EXPECT_TRUE(waitFor([&] { return number("CA_CONN") >= 5; })) << number("CA_CONN");
}

TEST_F(IocStatsIoc, UpTimeCountsFromInitialisation)
{
    ASSERT_TRUE(waitFor([&] { return !text("UPTIME").empty(); }));
    const std::string t = text("UPTIME");
    // Just started: hours are 00 and minutes a single digit.
    EXPECT_TRUE(std::regex_match(t, std::regex("00:0[0-9]:[0-5][0-9]"))) << t;
}

TEST_F(IocStatsIoc, IdentityTexts)
{
    EXPECT_EQ(text("ENGINEER"), "J. Operator");
    EXPECT_EQ(text("LOCATION"), "Hall B rack 7");
    // The release text is the one the restore listing shows.
    EXPECT_EQ(text("EPICS_VER"), std::string(EPICS_VERSION_STRING).substr(0, 39));
    EXPECT_EQ(text("EPICS_VER").rfind("EPICS R3.14.12", 0), 0u);
    EXPECT_EQ(text("BSP"), "<not available>");
    EXPECT_EQ(text("BOOT1"), "<not implemented>");
    char host[64] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(text("HOST"), std::string(host).substr(0, 39));
    EXPECT_EQ(text("KERNEL").rfind("Linux ", 0), 0u);
    // The script text in slices of 39 characters.
    const std::string script = "/ioc/boot/vexaSoft-with-a-long-directory-name/st.cmd";
    EXPECT_EQ(text("SCRIPT1"), script.substr(0, 39));
    // The 52-character path leaves 13 characters for the second slice.
    EXPECT_EQ(text("SCRIPT2"), script.substr(39));
}

TEST_F(IocStatsIoc, WorkingDirectoryInSlicesAndArrays)
{
    const std::string pwd = workDir.string();
    EXPECT_EQ(text("PWD1"), pwd.substr(0, 39));
    // The second slice holds characters 39 to 77, empty for a short path.
    EXPECT_EQ(text("PWD2"), pwd.size() > 39 ? pwd.substr(39, 39) : "");

    char buf[256] = {};
    get("PWD", DBR_CHAR, buf, 256);
    EXPECT_EQ(std::string(buf), pwd);
    // Cut to the array: nine characters, their end, and NORD counts no more than that.
    chid small = channel("PWD_SHORT");
    EXPECT_EQ(ca_element_count(small), 10u);
    char cut[10] = {};
    get("PWD_SHORT", DBR_CHAR, cut, 10);
    EXPECT_EQ(std::string(cut, strnlen(cut, 10)), pwd.substr(0, 9));
    // NORD counts the terminator: nine characters plus one give 10, and the full array gives the
    // path length plus 1.
    EXPECT_EQ(number("PWD_SHORT.NORD"), 10.0);
    EXPECT_EQ(number("PWD.NORD"), double(pwd.size() + 1));
}

TEST_F(IocStatsIoc, EnvironmentAndConfigurationTexts)
{
    EXPECT_EQ(text("ENV"), "magnets of hall B");
    EXPECT_EQ(text("ENV_UNSET"), "<not available>");
    EXPECT_EQ(text("CA_PORT"), getenv("EPICS_CA_SERVER_PORT"));
}

TEST_F(IocStatsIoc, BadAddressesAreRefusedAtInitialisation)
{
    for (const char *msg : {"devAiStats (init_record) Illegal INP parm field",
                            "devAiClusts (init_record) Illegal INP parm field",
                            "devStringinStats (init_record) Illegal INP parm field",
                            "devStringinEnvVar (init_record) Illegal INP parm field",
                            "devWaveformStats (init_record) Illegal FTVL field"})
        EXPECT_NE(initOutput.find(msg), std::string::npos) << msg << "\n" << initOutput;
    for (const char *rec : {"BAD_PARM", "BAD_RATE", "CLUST_BAD"})
        EXPECT_NE(initOutput.find(P + ":" + rec), std::string::npos) << rec;
    // The example database initialises cleanly.
    EXPECT_EQ(initOutput.find("ADMIN:"), std::string::npos) << initOutput;
    // Never given a value.
    EXPECT_EQ(number("BAD_PARM.UDF"), 1.0);
}

TEST_F(IocStatsIoc, ExampleDatabaseServesItsFigures)
{
    EXPECT_EQ(number("ADMIN:FD_UPD_TIME"), 10.0);
    EXPECT_EQ(number("ADMIN:CPU_UPD_TIME"), 20.0);
    EXPECT_EQ(number("ADMIN:RECORD_CNT"), iocStatsTestRecordCount());
    EXPECT_EQ(text("ADMIN:LOCATION"), "Hall B rack 7");
    EXPECT_EQ(text("ADMIN:CA_SRVR_PORT"), getenv("EPICS_CA_SERVER_PORT"));
}

TEST_F(IocStatsIoc, ClusterFiguresWithoutInformation)
{
    EXPECT_EQ(number("CLUST"), 0.0);
    EXPECT_EQ(number("CLUST_BIG"), 0.0);
}

TEST_F(IocStatsIoc, InterruptRecordFollowsItsTimerAndItsRate)
{
    // Rate the example database gives the descriptor timer.
    EXPECT_EQ(number("FD_RATE"), 10.0);
    // Writing no rate keeps the period.
    put("FD_RATE", 0);
    EXPECT_EQ(number("FD_RATE"), 10.0);

    // A new rate takes effect when the timer is next armed: detach the example database's
    // descriptor records, whose 10 s timer is pending, so that attaching arms it afresh.
    put("FD_RATE", 0.3);
    putText("ADMIN:FD_CNT.SCAN", "Passive");
    putText("ADMIN:FD_MAX.SCAN", "Passive");
    putText("FD_INTR.SCAN", "I/O Intr");
    // COUNT advances with each FD_INTR run.
    const double start = number("COUNT");
    ASSERT_TRUE(waitFor([&] { return number("COUNT") >= start + 1; }));
    const double slowFrom = number("COUNT");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // At 0.3 s roughly two runs fit in 600 ms; at 0.02 s about 30, hence the margin of 5.
    const double slow = number("COUNT") - slowFrom;

    put("FD_RATE", 0.02);
    EXPECT_NEAR(number("FD_RATE"), 0.02, 1e-12);
    // 350 ms outlasts the 0.3 s period already armed.
    std::this_thread::sleep_for(std::chrono::milliseconds(350)); // the slow period runs out
    const double fastFrom = number("COUNT");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const double fast = number("COUNT") - fastFrom;
    EXPECT_GT(fast, slow + 5) << "slow " << slow << " fast " << fast;

    // Detached: the timer stops re-arming and the count stays.
    putText("FD_INTR.SCAN", "Passive");
    // Lets a run already under way finish before the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const double stopped = number("COUNT");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(number("COUNT"), stopped);
}

TEST_F(IocStatsIoc, ScanMonitorLimitsAndAlarms)
{
    // E equals the period once the first run has recorded it.
    ASSERT_TRUE(waitFor([&] { return number("SCANMON.E") == 0.1; }));
    // Two and five periods of 0.1 on each side.
    EXPECT_NEAR(number("SCANMON.HIGH"), 0.2, 1e-9);
    EXPECT_NEAR(number("SCANMON.HIHI"), 0.5, 1e-9);
    EXPECT_NEAR(number("SCANMON.LOW"), -0.2, 1e-9);
    EXPECT_NEAR(number("SCANMON.LOLO"), -0.5, 1e-9);

    // Interval mode with limits below the period: every run past the first is HIHI.
    ASSERT_TRUE(waitFor([&] { return status("SCANMON_LATE").severity == MAJOR_ALARM; }));
    const dbr_sts_double late = status("SCANMON_LATE");
    EXPECT_EQ(late.status, HIHI_ALARM);
    EXPECT_GT(late.value, 0.05);
    EXPECT_NEAR(number("SCANMON_LATE.HIHI"), 0.07, 1e-9);
    // LOW at minus the period shows interval mode with a 0.1 s period; each interval of about 0.1
    // s exceeds the 0.07 HIHI.
    EXPECT_NEAR(number("SCANMON_LATE.LOW"), -0.1, 1e-9);
}

} // namespace
