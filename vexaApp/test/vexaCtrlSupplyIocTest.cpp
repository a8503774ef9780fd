// Standardize, degauss, turn on, turn off and the polarity change of the magnet control
// program in a running IOC: the magnet database with its records-simulated supply, the program
// reaching it through Channel Access, driven the way an operator drives it.
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "vexaCtrl.h"
#include "vexaCtrlFixture.h"

namespace {

using vexaCtrlTest::Journal;
using vexaCtrlTest::MagnetIoc;
using vexaCtrlTest::waitFor;
using Names = std::vector<std::string>;
using Values = std::vector<double>;

const std::string M = "TS1";
std::string pv(const std::string &suffix) { return M + ":" + suffix; }

// What any test may change, and the value it starts from.
const std::vector<std::pair<const char *, double>> settings = {
    {"ABORT", 0},         {"SIM:NEVERON", 0},     {"SIM:TRIP", 0},        {"SIM:ONDLY", 0.2},
    {"PSONDLY", 0.3},     {"PSOFFDLY", 0.3},      {"PSTYPE", 0},          {"ONOFFCTRL", 1},
    {"OUTOFSERVICE", 0},  {"TRIMRAMPRATE", 100},  {"IRAMPRATE", 100},     {"TRIMSETL", 0.1},
    {"RAMPSTARTDLY", 0.1},
    {"STDZPS", 1},        {"STDZDIRECT", 1},      {"STDZCYCLENUM", 1},    {"STDZIMIN", -2},
    {"STDZIMAX", 2},      {"STDZIFINAL", 0.5},    {"DEGAUSBLIMIT", 2},    {"DEGAUSCYCLES", 2},
    {"DEGAUSRAMPRATE", 100}, {"SOFTSTEPTIME", 0.01}, {"DEGAUSSETL", 0.05}, {"TRIMTYPE", 0},
    {"BDES", 0},          {"ICTRL", 0},           {"STDZCYCLECNT", -1},   {"STDZOK", 0},
};

// One IOC for the whole process, whichever suites run in it: it is started by the first test
// and stopped once every test has run.
bool iocStarted = false;
class IocEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (iocStarted)
            MagnetIoc::stop();
    }
};
const auto *const iocEnvironment = ::testing::AddGlobalTestEnvironment(new IocEnvironment);

class CtrlSupplyIoc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!iocStarted)
            MagnetIoc::start({{M, ""}});
        iocStarted = true;
    }
    void SetUp() override
    {
        // Off, with the switch in Normal, before the program starts.
        put("STATESETPT", 0);
        for (const auto &[s, v] : settings)
            put(s, v);
        ASSERT_TRUE(MagnetIoc::waitValue(pv("STATE"), 0));
        put("REVSWSET", 0);
        ASSERT_TRUE(MagnetIoc::waitValue(pv("REVSWSTATE"), 0));
        ASSERT_TRUE(MagnetIoc::startCtrl(M, 30)) << MagnetIoc::takeLog();
        MagnetIoc::takeLog();
    }
    void TearDown() override { MagnetIoc::stopCtrl(M); }

    static double get(const std::string &s) { return MagnetIoc::get(pv(s)); }
    static std::string str(const std::string &s) { return MagnetIoc::getString(pv(s)); }
    static void put(const std::string &s, double v) { MagnetIoc::put(pv(s), v); }
    static void request(const std::string &f) { MagnetIoc::request(M, f); }
    static bool finished(double timeout = 10)
    {
        return waitFor([] {
            return MagnetIoc::getString(pv("CTRL")) == "Ready" &&
                   MagnetIoc::state(M) == "vexaCtrl_request_wait";
        }, timeout);
    }
    static bool supplyOn()
    {
        put("STATESETPT", 1);
        return MagnetIoc::waitValue(pv("STATE"), 1) &&
               MagnetIoc::waitMessage(M, "Power Supply Turned On");
    }
    // The switch to Reverse while off (the supply stays off).
    static bool reverse()
    {
        put("REVSWSET", 1);
        return MagnetIoc::waitValue(pv("REVSWSTATE"), 1);
    }
    static std::unique_ptr<Journal> journal(const Names &suffixes)
    {
        Names pvs;
        for (const auto &s : suffixes)
            pvs.push_back(pv(s));
        return std::make_unique<Journal>(pvs);
    }
    // The degauss table for the present settings, once the lower limit has followed the
    // upper one (through a link that is served like any channel).
    static bool degaussTable()
    {
        if (!waitFor([] { return get("DEGAUSIMIN") == -get("DEGAUSBLIMIT"); }))
            return false;
        put("DEGAUSGO.PROC", 1);
        return true;
    }
    static bool has(const Values &v, double x)
    {
        return std::find(v.begin(), v.end(), x) != v.end();
    }
};

// ---------------------------------------------------------------------------------------

TEST_F(CtrlSupplyIoc, StandardizeCyclesLimitLimitFinalThenTurnsTheSupplyOff)
{
    ASSERT_TRUE(supplyOn());
    auto j = journal({"ICTRL", "STDZCYCLECNT", "STDZGO", "STATESETPT", "CTRLSTATE"});
    request("Stdz");
    ASSERT_TRUE(finished(15)) << MagnetIoc::state(M);
    // Up first (STDZDIRECT Up), down, the final current (written again by the checking pass).
    EXPECT_EQ(j->values(pv("ICTRL")), (Values{2, -2, 0.5}));
    EXPECT_EQ(j->values(pv("STDZCYCLECNT")), (Values{0, 1, 2, 3}));
    EXPECT_EQ(j->values(pv("STDZGO")), (Values{2, 1}));
    EXPECT_EQ(j->values(pv("STATESETPT")), Values{0});
    EXPECT_EQ(get("STDZOK"), 1);
    EXPECT_FALSE(str("STDZTOD").empty());
    EXPECT_TRUE(MagnetIoc::waitValue(pv("STATE"), 0));
    const auto states = j->values(pv("CTRLSTATE"));
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 1], 0);
    // Waiting, Ramping and Settling on the way.
    EXPECT_TRUE(has(states, double(CS_WAITING)));
    EXPECT_TRUE(has(states, double(CS_SETTLING)));
}

TEST_F(CtrlSupplyIoc, StandardizeWithTheSupplyLeftOnIsFollowedByATrim)
{
    put("STDZPS", 0);
    put("STDZDIRECT", 0);
    ASSERT_TRUE(supplyOn());
    auto j = journal({"ICTRL", "CTRL"});
    request("Stdz");
    // The standardize asks for the trim itself; the trim brings the current back to IDES (0).
    ASSERT_TRUE(waitFor([&] { return has(j->values(pv("CTRL")), 1); }, 15));
    ASSERT_TRUE(finished(15));
    const auto ictrl = j->values(pv("ICTRL"));
    ASSERT_GE(ictrl.size(), 4u);
    EXPECT_EQ((Values{ictrl[0], ictrl[1], ictrl[2]}), (Values{-2, 2, 0.5}));
    EXPECT_NEAR(ictrl.back(), 0, 1e-6);
    EXPECT_EQ(get("STATE"), 1);
    EXPECT_EQ(get("STDZOK"), 1);
}

// The program reads the table before it asks for it to be computed: the table must already
// follow every change of its inputs.
TEST_F(CtrlSupplyIoc, DegaussTableFollowsItsInputsWithoutBeingAskedFor)
{
    put("PSTYPE", 0);
    put("DEGAUSCYCLES", 2);
    ASSERT_TRUE(waitFor([] { return get("DEGAUSSUB.VALB") > 0; }));
    const double points = get("DEGAUSSUB.VALB");
    put("DEGAUSCYCLES", 3);
    EXPECT_TRUE(waitFor([&] { return get("DEGAUSSUB.VALB") > points; }));
    const double bipolar = get("DEGAUSSUB.VALB");
    put("PSTYPE", 2);  // a switch passes zero between the signs: more points
    EXPECT_TRUE(waitFor([&] { return get("DEGAUSSUB.VALB") > bipolar; }));
    put("DEGAUSBLIMIT", 1.5);
    EXPECT_TRUE(waitFor([] { return get("DEGAUSIMIN") == -1.5; }));
}

// The supply types by the names an operator picks: a bipolar supply is driven through negative
// currents, a unipolar one is not degaussed.
TEST_F(CtrlSupplyIoc, TheSupplyTypeNamesSayWhatTheProgramDoes)
{
    MagnetIoc::putString(pv("PSTYPE"), "Bipolar");
    EXPECT_TRUE(MagnetIoc::waitValue(pv("PSTYPE.RVAL"), 0));
    ASSERT_TRUE(degaussTable());
    ASSERT_TRUE(waitFor([] {
        const auto wf = MagnetIoc::getArray(pv("DEGAUSWF"));
        return has(wf, 2) && has(wf, -2);
    }));
    MagnetIoc::putString(pv("PSTYPE"), "Unipolar");
    EXPECT_TRUE(MagnetIoc::waitValue(pv("PSTYPE.RVAL"), 1));
    ASSERT_TRUE(supplyOn());
    request("Degauss");
    ASSERT_TRUE(finished());
    EXPECT_TRUE(MagnetIoc::waitMessage(M, "DEGAUSS aborted, function not allowed"))
        << str("SNLSTATMSG");
}

TEST_F(CtrlSupplyIoc, DegaussChangesPolarityAtEachSignChangeAndEndsOff)
{
    put("PSTYPE", 2);
    ASSERT_TRUE(degaussTable());  // 0, 2, 0, -2, 0 twice: five-point cycles for a switch
    ASSERT_TRUE(waitFor([] { return MagnetIoc::get(pv("DEGAUSSUB.VALB")) == 11; }));
    ASSERT_TRUE(supplyOn());
    put("STDZOK", 1);
    auto j = journal({"REVSWSET", "REVSWSTATE", "STATESETPT", "ICTRL", "DEGAUSOK"});
    vexaCaptureStdout();
    request("Degauss");
    const bool ended = finished(30);
    const std::string out = vexaGetCapturedStdout();
    ASSERT_TRUE(ended) << MagnetIoc::state(M);
    EXPECT_NE(out.find("Degauss complete:  "), std::string::npos) << out;
    // Reverse for -2, Normal for the second 2, Reverse for the last -2; zeros keep it.
    EXPECT_EQ(j->values(pv("REVSWSET")), (Values{1, 0, 1}));
    EXPECT_EQ(j->values(pv("REVSWSTATE")), (Values{1, 0, 1}));
    // Off and on around every switch move, off at the end (the supply has on/off control).
    EXPECT_EQ(j->values(pv("STATESETPT")), (Values{0, 1, 0, 1, 0, 1, 0}));
    EXPECT_TRUE(MagnetIoc::waitValue(pv("STATE"), 0));
    const auto ictrl = j->values(pv("ICTRL"));
    EXPECT_TRUE(has(ictrl, 2) && has(ictrl, -2) && has(ictrl, 1.8) && has(ictrl, -1.98));
    EXPECT_EQ(j->values(pv("DEGAUSOK")), (Values{1}));
    EXPECT_EQ(get("STDZOK"), 0);
    EXPECT_GT(get("DEGAUSTIME"), 0);
    EXPECT_FALSE(str("DEGAUSTOD").empty());
}

TEST_F(CtrlSupplyIoc, TurnOnAndOffWithoutReversingSwitch)
{
    auto j = journal({"STATESETPT", "CTRLSTATE", "TURNEDOFF", "REVSWSET"});
    request("Turn On");
    ASSERT_TRUE(finished());
    EXPECT_EQ(get("STATE"), 1);
    EXPECT_TRUE(waitFor([&] { return j->values(pv("CTRLSTATE")) == Values{15, 0}; }));

    request("Turn Off");
    ASSERT_TRUE(finished());
    EXPECT_EQ(get("STATE"), 0);
    EXPECT_EQ(get("TURNEDOFF"), 1);
    EXPECT_EQ(j->values(pv("STATESETPT")), (Values{1, 0}));
    EXPECT_TRUE(waitFor([&] { return j->values(pv("CTRLSTATE")) == Values{15, 0, 14, 0}; }));
    EXPECT_TRUE(j->values(pv("REVSWSET")).empty());
    EXPECT_TRUE(MagnetIoc::waitMessage(M, "Power Supply Turned Off"));
}

TEST_F(CtrlSupplyIoc, TurnOnWithReversingSwitchComesOnInNormal)
{
    put("PSTYPE", 2);
    ASSERT_TRUE(reverse());
    auto j = journal({"STATESETPT", "REVSWSET", "REVSWSTATE"});
    request("Turn On");
    ASSERT_TRUE(finished());
    EXPECT_EQ(get("STATE"), 1);
    EXPECT_EQ(get("REVSWSTATE"), 0);
    EXPECT_EQ(j->values(pv("REVSWSET")), Values{0});
    EXPECT_EQ(j->values(pv("STATESETPT")), Values{1});
    EXPECT_EQ(get("CTRLSTATE"), 0);

    request("Turn Off");
    ASSERT_TRUE(finished());
    EXPECT_EQ(get("STATE"), 0);
    EXPECT_EQ(get("REVSWSTATE"), 0);
}

TEST_F(CtrlSupplyIoc, TurnOnOfASupplyOnInReverseTurnsItOffAndFails)
{
    put("PSTYPE", 2);
    ASSERT_TRUE(reverse());
    ASSERT_TRUE(supplyOn());
    auto j = journal({"STATESETPT", "REVSWSET", "CTRLSTATE"});
    request("Turn On");
    ASSERT_TRUE(finished());
    EXPECT_TRUE(waitFor([&] { return j->values(pv("CTRLSTATE")) == Values{6, 0}; }));
    EXPECT_EQ(j->values(pv("STATESETPT")), Values{0});
    EXPECT_EQ(j->values(pv("REVSWSET")), Values{0});
    // Off, the switch then goes to Normal.
    EXPECT_TRUE(MagnetIoc::waitValue(pv("STATE"), 0));
    EXPECT_TRUE(MagnetIoc::waitValue(pv("REVSWSTATE"), 0));
}

TEST_F(CtrlSupplyIoc, ASupplyThatNeverComesOnEndsInTimeout)
{
    put("SIM:NEVERON", 1);
    auto j = journal({"STATESETPT", "CTRLSTATE"});
    request("Turn On");
    // Five checks, one every PSONDLY (0.3 s).
    ASSERT_TRUE(finished(10));
    EXPECT_TRUE(waitFor([&] { return j->values(pv("CTRLSTATE")) == Values{15, 7, 0}; }))
        << j->values(pv("CTRLSTATE")).size();
    EXPECT_EQ(j->values(pv("STATESETPT")), Values{1});
    EXPECT_EQ(get("STATE"), 0);
}

// ---------------------------------------------------------------------------------------
// An abort in the middle of each function.

struct AbortCase {
    const char *what;
    const char *request;
    std::vector<std::pair<const char *, double>> before;   // settings
    bool supplyOn;
    std::vector<std::pair<const char *, double>> afterOn;  // settings once it is on
    const char *abortIn;  // the state the program is in when the operator aborts
    double shown;         // and the function state it shows (-1: any)
    const char *message;
    bool logged;          // reported (error log), not only noted
};

void PrintTo(const AbortCase &c, std::ostream *os) { *os << c.what; }

class CtrlSupplyIocAbort : public CtrlSupplyIoc,
                           public ::testing::WithParamInterface<AbortCase> {};

TEST_P(CtrlSupplyIocAbort, EndsTheFunctionWithAbort)
{
    const AbortCase &c = GetParam();
    for (const auto &[s, v] : c.before)
        put(s, v);
    if (std::string(c.request) == "Degauss") {
        ASSERT_TRUE(degaussTable());
    }
    if (c.supplyOn) {
        ASSERT_TRUE(supplyOn());
    }
    for (const auto &[s, v] : c.afterOn)
        put(s, v);
    auto j = journal({"CTRLSTATE"});
    MagnetIoc::takeLog();
    request(c.request);
    // Each case waits for a state and function state that the program keeps for half a
    // minute at least: the abort cannot land in the state after it.
    ASSERT_TRUE(waitFor([&] {
        return MagnetIoc::state(M) == c.abortIn && (c.shown < 0 || get("CTRLSTATE") == c.shown);
    }, 10)) << MagnetIoc::state(M);
    put("ABORT", 1);
    ASSERT_TRUE(finished());
    EXPECT_TRUE(waitFor([&] {
        const auto s = j->values(pv("CTRLSTATE"));
        return s.size() >= 2 && s[s.size() - 2] == double(CS_ABORT) && s.back() == 0;
    }));
    // A report is logged (its status message may be followed at once by the supply's own);
    // a note only shows in the status message.
    // The error log is written by its own thread: wait for the line.
    const std::string line = M + " " + c.message + "\n";
    std::string log;
    const bool inLog = waitFor([&] {
        log += MagnetIoc::takeLog();
        return log.find(line) != std::string::npos;
    }, c.logged ? 5 : 0.5);
    EXPECT_EQ(inLog, c.logged) << log;
    if (!c.logged) {
        EXPECT_TRUE(MagnetIoc::waitMessage(M, c.message)) << str("SNLSTATMSG");
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachFunction, CtrlSupplyIocAbort,
    ::testing::Values(
        AbortCase{"Standardize", "Stdz", {{"TRIMSETL", 30}}, true, {},
                  "vexaCtrl_settling_wait", CS_SETTLING, "Stdz aborted by user", false},
        // Soft steps of 2 mA every 2 s: the first point's approach (0 to 1.8 A) ramps for half
        // an hour. The zero point before it passes the soft ramp and a settle without writing,
        // so the wait is for a ramp that writes points.
        AbortCase{"Degauss", "Degauss", {{"SOFTSTEPTIME", 2}, {"DEGAUSRAMPRATE", 0.001}}, true,
                  {}, "vexaCtrl_softramp", CS_RAMPING, "Degauss soft ramp aborted by user", true},
        AbortCase{"PolarityChange", "Degauss", {{"PSTYPE", 2}, {"PSONDLY", 10}}, true,
                  {{"SIM:NEVERON", 1}}, "vexaCtrl_turn_on", CS_ONWAIT, "Degauss aborted by user",
                  true},
        AbortCase{"TurnOn", "Turn On", {{"SIM:NEVERON", 1}, {"PSONDLY", 30}}, false, {},
                  "vexaCtrl_turn_on", CS_ONWAIT, "Turn On aborted by user", true},
        AbortCase{"TurnOff", "Turn Off", {}, true, {{"SIM:ONDLY", 30}}, "vexaCtrl_turn_off",
                  CS_OFFWAIT, "Turn Off aborted by user", true}),
    [](const ::testing::TestParamInfo<AbortCase> &i) { return std::string(i.param.what); });

} // namespace
