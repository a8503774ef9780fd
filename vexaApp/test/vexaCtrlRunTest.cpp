// The magnet control program against an in-process channel layer with virtual time: orders
// of writes and of rows that are hard to see from outside.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "vexaCtrl.h"
#include "vexaCtrlFixture.h"

namespace {

using vexaCtrlTest::FakeMagnet;
using Writes = std::vector<FakeMagnet::Write>;
using Names = std::vector<std::string>;
using Values = std::vector<double>;

// Plays the magnet's records: a supply whose current is gain x setpoint at once, a field of
// 0.1 T.m/A, and the differences the database derives from them.
struct Records {
    double gain = 1;
    double slope = 0.1;
    void attach(FakeMagnet &m)
    {
        m.onWrite = [this](FakeMagnet &mm, const std::string &s) {
            if (s == "ICTRL")
                moveTo(mm, mm.value("ICTRL"));
        };
    }
    void moveTo(FakeMagnet &m, double setpoint)
    {
        const double i = setpoint * gain;
        m.poke("ISETPT", setpoint);
        m.poke("IACT", i);
        update(m);
    }
    void update(FakeMagnet &m)
    {
        const double i = m.value("IACT");
        const double bact = i * slope;
        m.poke("BACT", bact);
        m.poke("IDIFF", m.value("IDES") - i);
        m.poke("BADIFF", std::fabs(m.value("BDES") - bact));
        m.poke("BDELTAS.M", std::fabs(m.value("BDES") - bact) > m.value("TRIMBTOL"));
    }
    void field(FakeMagnet &m, double bdes)
    {
        m.poke("BDES", bdes);
        m.poke("IDES", bdes / slope);
        update(m);
    }
};

// Runs virtual time until the program waits for requests again.
bool runToEnd(FakeMagnet &m, double step = 0.25, int most = 400)
{
    for (int i = 0; i < most; ++i) {
        if (m.state() == "vexaCtrl_request_wait")
            return true;
        m.advance(step);
    }
    return m.state() == "vexaCtrl_request_wait";
}

Writes only(const Writes &w, const Names &pvs)
{
    Writes out;
    for (const auto &e : w)
        for (const auto &p : pvs)
            if (e.pv == p)
                out.push_back(e);
    return out;
}

std::string dump(const Writes &w)
{
    std::string s;
    for (const auto &e : w) {
        char b[160];
        snprintf(b, sizeof b, "%s=%g%s%s\n", e.pv.c_str(), e.value, e.text.empty() ? "" : " ",
                 e.text.c_str());
        s += b;
    }
    return s;
}

class CtrlRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        rec.attach(m);
        ASSERT_TRUE(m.start());
        m.takeWrites();
    }
    FakeMagnet m;
    Records rec;
};

Values doubles(std::initializer_list<double> v) { return Values(v); }

// Element by element within 1e-9.
::testing::AssertionResult near(const Values &got, const Values &want)
{
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i)
        same = std::fabs(got[i] - want[i]) < 1e-9;
    if (same)
        return ::testing::AssertionSuccess();
    std::string g, e;
    for (double v : got)
        g += std::to_string(v) + " ";
    for (double v : want)
        e += std::to_string(v) + " ";
    return ::testing::AssertionFailure() << "got { " << g << "} want { " << e << "}";
}

// ---------------------------------------------------------------------------------------
// the program table

TEST(CtrlTable, StatesChannelsFlagsAndOptions)
{
    const seqProgram *p = vexaCtrlProgram();
    ASSERT_EQ(p->numSS, 1u);
    EXPECT_STREQ(p->progName, "vexaCtrl");
    EXPECT_STREQ(p->pSS[0].ssName, "vexaCtrl");
    const Names states = {
        "vexaCtrl_init", "vexaCtrl_request_wait", "vexaCtrl_perturb", "vexaCtrl_trim",
        "vexaCtrl_trim_get_set_current", "vexaCtrl_stdz", "vexaCtrl_stdz_get_set_current",
        "vexaCtrl_ramp_start_wait", "vexaCtrl_ramp_wait", "vexaCtrl_softramp",
        "vexaCtrl_settling_wait", "vexaCtrl_turn_on", "vexaCtrl_turn_off", "vexaCtrl_feedback_on",
        "vexaCtrl_degauss", "vexaCtrl_degauss_set_current", "vexaCtrl_degauss_trim",
        "vexaCtrl_change_polarity", "vexaCtrl_done"};
    ASSERT_EQ(p->pSS[0].numStates, states.size());
    for (unsigned i = 0; i < states.size(); ++i) {
        EXPECT_EQ(p->pSS[0].pStates[i].stateName, states[i]);
        EXPECT_EQ(p->pSS[0].pStates[i].options, 0u) << states[i];
    }
    EXPECT_EQ(p->pSS[0].numDelays, 4u);
    EXPECT_EQ(p->numEvFlags, 6u);
    EXPECT_EQ(p->options, unsigned(OPT_DEBUG | OPT_CONN | OPT_REENT | OPT_NEWEF));
    EXPECT_STREQ(p->pParams, "");
    EXPECT_EQ(p->entryFunc, nullptr);
    EXPECT_EQ(p->exitFunc, nullptr);

    ASSERT_EQ(p->numChans, 141u);
    unsigned monitored = 0, idiff = 0;
    std::map<unsigned, std::string> flags;
    for (unsigned i = 0; i < p->numChans; ++i) {
        const seqChan &c = p->pChan[i];
        EXPECT_EQ(std::string(c.chName).rfind("{DEV}:", 0), 0u) << c.chName;
        EXPECT_EQ(c.queueSize, 0);
        monitored += c.monFlag ? 1 : 0;
        idiff += std::string(c.chName) == "{DEV}:IDIFF";
        if (c.efId)
            flags[c.efId] = c.chName;
    }
    EXPECT_EQ(monitored, 48u);
    EXPECT_EQ(idiff, 2u);
    EXPECT_EQ(flags, (std::map<unsigned, std::string>{
                         {1, "{DEV}:CTRL.RVAL"}, {2, "{DEV}:ABORT.RVAL"}, {3, "{DEV}:FBCK"},
                         {4, "{DEV}:QEB"}, {5, "{DEV}:REVSWSTATE.RVAL"}, {6, "{DEV}:STATE"}}));
    // Arrays and strings by their element counts.
    auto count = [&](const char *name) {
        for (unsigned i = 0; i < p->numChans; ++i)
            if (std::string(p->pChan[i].chName) == name)
                return p->pChan[i].count;
        return 0u;
    };
    EXPECT_EQ(count("{DEV}:DEGAUSWF"), 54u);
    EXPECT_EQ(count("{DEV}:STDZWF"), 21u);
    EXPECT_EQ(count("{DEV}:DACWF"), 10u);
    EXPECT_EQ(count("{DEV}:SNLSTATMSG"), 1u);
    // The code tables start the block; everything else starts at zero.
    const auto *init = static_cast<const vexaCtrlVars *>(p->pVarInit);
    EXPECT_STREQ(init->func_c[15], "BCON to BDES");
    EXPECT_STREQ(init->status_c[20], "OK");
    EXPECT_STREQ(init->polarity_c[2], "Moving");
    EXPECT_STREQ(init->ramp_c[1], "Ramping");
    EXPECT_EQ(init->ctrlstate, 0);
    EXPECT_EQ(vexaCtrlFuncName(init, 16), std::string("Unknown"));
    EXPECT_EQ(vexaCtrlStatusName(init, -1), std::string("Unknown"));
}

TEST_F(CtrlRun, DebugPrintsTheEntryOfEachState)
{
    m.set("DEBUG", 1);
    m.set("TRIMDISABLE.RVAL", 1);
    vexaCaptureStdout();
    m.request(FUNC_TRIM);
    const std::string out = vexaGetCapturedStdout();
    EXPECT_NE(out.find("Entering vexaCtrl_trim: ctrlstate=OK\n"), std::string::npos) << out;
    EXPECT_NE(out.find("FK Trim aborted; function disabled\n"), std::string::npos);
    EXPECT_NE(out.find("\nEntering vexaCtrl_done: ctrlstate=Unavailable\n"), std::string::npos);

    m.set("DEBUG", 0);
    m.request(0);
    vexaCaptureStdout();
    m.request(FUNC_TRIM);
    EXPECT_EQ(vexaGetCapturedStdout(), "");
}

// ---------------------------------------------------------------------------------------
// trim

TEST_F(CtrlRun, TrimApproachesInThreeStepsThenStepsByTheCurrentDifference)
{
    rec.gain = 0.98;  // the supply gives 2 % less than it is asked for
    rec.field(m, 1.0);
    m.request(FUNC_TRIM);
    ASSERT_TRUE(runToEnd(m));
    const Writes w = m.takeWrites();

    // 90 % and 99 % of the way, IDES, then IDES plus the difference left.
    EXPECT_TRUE(near(FakeMagnet::valuesOf(w, "ICTRL"), {9, 9.9882, 10, 10.2})) << dump(w);
    EXPECT_EQ(FakeMagnet::valuesOf(w, "IRAMPRATE"), doubles({10, 1, 0.1, 0.1, 10}));
    EXPECT_EQ(FakeMagnet::valuesOf(w, "TRIMTRYCNT"), doubles({1, 2, 3, 4}));
    // Each step waits for its own move, from the current read before it, + 10 %.
    const Values delays = FakeMagnet::valuesOf(w, "TRIMRAMPDLY");
    ASSERT_EQ(delays.size(), 4u);
    EXPECT_DOUBLE_EQ(delays[0], 9 / 10.0 * 1.1);            // 0 to 9 A at 10 A/s
    EXPECT_NEAR(delays[1], (9.9882 - 8.82) / 1 * 1.1, 1e-9);  // from 98 % of 9 A at 1 A/s
    EXPECT_DOUBLE_EQ(delays[2], 0.55);  // 0.1 A/s and less: 0.5 s, + 10 %
    EXPECT_DOUBLE_EQ(delays[3], 0.55);
    EXPECT_EQ(FakeMagnet::valuesOf(w, "PROGRESS"),
              doubles({0, 20, 40, 40, 60, 60, 80, 80, 100, 100, 100, 0}));
    EXPECT_EQ(FakeMagnet::valuesOf(w, "TRIMOK"), doubles({1}));
    EXPECT_EQ(FakeMagnet::valuesOf(w, "BLIMITS"), doubles({1, 0}));
    // Only the third step settles.
    const Names texts = FakeMagnet::textsOf(w, "SNLSTATMSG");
    ASSERT_EQ(texts.size(), 21u);
    EXPECT_EQ(texts[15], "TRIM settle =1.00 sec");
    // Function states as written: waiting per step, settling after the third; the step that
    // ends the trim passes through the ramp wait (0), then the exit writes 0 and 0.
    EXPECT_EQ(FakeMagnet::valuesOf(w, "CTRLSTATE"), doubles({2, 2, 2, 2, 2, 11, 2, 2, 0, 0, 0}));

    // One step, in order: progress, rate, the five notes, the delay, the setpoint, progress.
    const Names firstStep = {"PROGRESS", "PROGRESS", "BLIMITS", "IRAMPRATE", "SNLSTATMSG",
                             "SNLSTATMSG", "SNLSTATMSG", "SNLSTATMSG", "SNLSTATMSG",
                             "TRIMRAMPDLY", "ICTRL", "PROGRESS"};
    const Names all = FakeMagnet::order(w);
    EXPECT_EQ(Names(all.begin(), all.begin() + 12), firstStep);
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG")[0], "Trim from iact =0.000000");
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG")[3], "Trim to ictrl=0.000000");
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG")[4], "Trim iramprate=10.000000");

    // The end: the field setpoint handed back, the rate restored, TRIMOK, then the exit.
    const Names tail(all.end() - 13, all.end());
    EXPECT_EQ(tail, (Names{"BCTRLGO.DISV", "BCTRL.DISV", "BCTRL", "BCTRL.OMSL", "BCTRLGO.DISV",
                           "IRAMPRATE", "TRIMOK", "BLIMITS", "CTRLSTATE", "PROGRESS", "CTRL",
                           "FUNC", "CTRLSTATE"}));
    EXPECT_EQ(m.value("BCTRL"), 1.0);
    EXPECT_EQ(m.value("BDESPREVTRIM"), 0.0);  // the setpoint of the trim before
    EXPECT_EQ(m.text("TRIMTOD").size(), 19u);  // mm/dd/yyyy hh:mm:ss
}

TEST_F(CtrlRun, EachStepWaitsForTheRampItHasJustCommanded)
{
    m.set("TRIMRAMPRATE", 20);
    m.set("TRIMDLYPCT", 0);
    rec.field(m, 5.3);  // IDES 53 A: a first step of 47.7 A, 2.385 s at 20 A/s
    m.request(FUNC_TRIM);
    // RAMPSTARTDLY (0.5 s), then the ramp's own time before the next step is computed.
    m.advance(0.5);
    ASSERT_EQ(m.state(), "vexaCtrl_ramp_wait");
    m.advance(2.3);
    EXPECT_EQ(m.state(), "vexaCtrl_ramp_wait");
    EXPECT_EQ(FakeMagnet::valuesOf(m.takeWrites(), "ICTRL").size(), 1u);
    m.advance(0.1);
    EXPECT_EQ(FakeMagnet::valuesOf(m.takeWrites(), "ICTRL").size(), 1u);  // the second step
    ASSERT_TRUE(runToEnd(m));
    const Values delays = FakeMagnet::valuesOf(m.takeWrites(), "TRIMRAMPDLY");
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_NEAR(delays[0], 0.053 / 0.2, 1e-9);  // the third step: 0.053 A at 0.2 A/s
}

struct MaxTryCase {
    const char *name;
    double maxnum;
    double fieldError;  // BDES - BACT, held whatever the current
    double tries;       // TRIMTRYCNT at the end
    double trimok;
};

class CtrlRunMaxTries : public CtrlRun, public ::testing::WithParamInterface<MaxTryCase> {};

TEST_P(CtrlRunMaxTries, TheTrimEndsAfterTrimmaxnumTries)
{
    const MaxTryCase &c = GetParam();
    m.set("TRIMBTOL", 0.25);
    m.set("TRIMMAXNUM", c.maxnum);
    rec.field(m, 0.5);
    m.onWrite = [&](FakeMagnet &mm, const std::string &s) {
        if (s != "ICTRL")
            return;
        mm.poke("IACT", mm.value("ICTRL") * 0.5);
        mm.poke("BACT", 0.5 - c.fieldError);
        mm.poke("IDIFF", mm.value("IDES") - mm.value("IACT"));
    };
    m.request(FUNC_TRIM);
    ASSERT_TRUE(runToEnd(m));
    const Writes w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::valuesOf(w, "TRIMTRYCNT").back(), c.tries) << dump(w);
    EXPECT_EQ(FakeMagnet::valuesOf(w, "TRIMOK"), doubles({c.trimok}));
    EXPECT_EQ(FakeMagnet::valuesOf(w, "CTRLSTATE").back(), 0);
    // However many steps: never more than 100 %, and 100 % when it ends.
    const Values progress = FakeMagnet::valuesOf(w, "PROGRESS");
    EXPECT_EQ(*std::max_element(progress.begin(), progress.end()), 100) << dump(w);
    EXPECT_EQ(progress[progress.size() - 2], 100);
}

INSTANTIATE_TEST_SUITE_P(
    Tries, CtrlRunMaxTries,
    ::testing::Values(MaxTryCase{"outOfTolerance", 5, 0.3, 5, 0},
                      // Equal to the tolerance: not within it for the stop test, within it
                      // for TRIMOK.
                      MaxTryCase{"atTheTolerance", 4, 0.25, 4, 1},
                      MaxTryCase{"withinButStepLeft", 6, 0.1, 6, 1},
                      // The count is 3 at its first check: a smaller limit ends it there.
                      MaxTryCase{"limitTwo", 2, 0.3, 3, 0},
                      MaxTryCase{"limitZero", 0, 0.3, 3, 0},
                      MaxTryCase{"limitNegative", -1, 0.1, 3, 1}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(CtrlRun, ATrimAlreadyWithinToleranceMovesNothing)
{
    m.set("BDESPREVTRIM", 0.25);
    m.stop();
    ASSERT_TRUE(m.start());  // bdesprev comes from BDESPREVTRIM at start
    rec.field(m, 0.0);       // IDES 0, IACT 0: within tolerance
    m.takeWrites();
    m.set("BDES", 0.5);  // read into bdesprev, not used for the current
    m.request(FUNC_TRIM);
    ASSERT_TRUE(runToEnd(m));
    const Writes w = m.takeWrites();
    EXPECT_TRUE(FakeMagnet::valuesOf(w, "ICTRL").empty()) << dump(w);
    EXPECT_EQ(FakeMagnet::valuesOf(w, "BDESPREVTRIM"), doubles({0.25}));
    EXPECT_EQ(FakeMagnet::valuesOf(w, "TRIMOK"), doubles({0}));
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG"),
              Names{"Trim aborted; already within tolerance"});
    EXPECT_EQ(FakeMagnet::valuesOf(w, "CTRLSTATE"), doubles({0, 0}));
    // The next trim that ends within tolerance hands 0.5 on.
    rec.field(m, 1.0);
    m.request(0);
    m.request(FUNC_TRIM);
    ASSERT_TRUE(runToEnd(m));
    EXPECT_EQ(FakeMagnet::valuesOf(m.takeWrites(), "BDESPREVTRIM"), doubles({0.5}));
}

// With the field inside a wide tolerance, a current off by more than the smallest step is
// trimmed whichever side of IDES it is on.
class CtrlRunOffset : public CtrlRun, public ::testing::WithParamInterface<double> {};

TEST_P(CtrlRunOffset, ACurrentOffOnEitherSideIsTrimmed)
{
    m.set("TRIMBTOL", 10);
    m.set("TRIMSTEPMIN", 0.01);
    rec.field(m, 0.5);  // IDES 5
    rec.moveTo(m, 5 + GetParam());
    m.takeWrites();
    m.request(FUNC_TRIM);
    ASSERT_TRUE(runToEnd(m));
    const Writes w = m.takeWrites();
    EXPECT_FALSE(FakeMagnet::valuesOf(w, "ICTRL").empty()) << dump(w);
    EXPECT_NE(FakeMagnet::textsOf(w, "SNLSTATMSG"), Names{"Trim aborted; already within tolerance"})
        << dump(w);
    EXPECT_NEAR(m.value("IACT"), 5, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Sides, CtrlRunOffset, ::testing::Values(-3.0, 3.0),
                         [](const auto &i) { return i.param < 0 ? std::string("below") : std::string("above"); });

TEST_F(CtrlRun, ASingleStepTrimGoesStraightToIdesAndSettles)
{
    m.set("TRIMTYPE", 1);
    rec.field(m, 0.8);
    m.request(FUNC_TRIM);
    ASSERT_TRUE(runToEnd(m));
    const Writes w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::valuesOf(w, "ICTRL"), doubles({8})) << dump(w);
    EXPECT_EQ(FakeMagnet::valuesOf(w, "IRAMPRATE"), doubles({10, 10}));
    EXPECT_EQ(FakeMagnet::valuesOf(w, "TRIMTRYCNT"), doubles({1}));
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG")[5], "TRIM settle =1.00 sec");
    EXPECT_EQ(FakeMagnet::valuesOf(w, "TRIMOK"), doubles({1}));
}

TEST_F(CtrlRun, AMagnetStandardizedTheOtherWayGetsAMiniStandardizeFirst)
{
    m.set("IADJUST.RVAL", 0);  // moving down; standardized upward
    m.set("STDZMINISETPT", 7);
    m.set("STDZMINIDLY", 0.3);  // a settle of at least 1 s
    rec.field(m, 0.8);
    m.request(FUNC_TRIM);
    // The move, its ramp wait, then the settle: still settling 0.9 s into it.
    for (int i = 0; i < 40 && m.state() != "vexaCtrl_settling_wait"; ++i)
        m.advance(0.1);
    ASSERT_EQ(m.state(), "vexaCtrl_settling_wait");
    m.advance(0.9);
    EXPECT_EQ(m.state(), "vexaCtrl_settling_wait");
    m.advance(0.2);
    EXPECT_NE(m.state(), "vexaCtrl_settling_wait");
    ASSERT_TRUE(runToEnd(m));
    const Writes w = m.takeWrites();
    const Names move = {"SNLSTATMSG", "STDZMINISETPT.PROC", "IRAMPRATE", "ICTRL", "TRIMRAMPDLY"};
    const Names all = FakeMagnet::order(w);
    EXPECT_EQ(Names(all.begin(), all.begin() + 5), move)
        << dump(w);
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG")[0], "Perform Mini-stdz");
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG")[1], "Mini-stdz settle =1.0 sec");
    // From the mini-standardize setpoint the trim approaches IDES as usual.
    const Values ictrl = FakeMagnet::valuesOf(w, "ICTRL");
    ASSERT_GE(ictrl.size(), 4u);
    EXPECT_EQ(ictrl[0], 7);
    EXPECT_DOUBLE_EQ(ictrl[1], 7 + (8 - 7) * 0.9);
    EXPECT_DOUBLE_EQ(FakeMagnet::valuesOf(w, "TRIMRAMPDLY")[0], 7 / 10.0 * 1.1);
}

// ---------------------------------------------------------------------------------------
// ramping and settling

TEST_F(CtrlRun, TheSoftRampWritesOnePointPerStepTime)
{
    m.set("SOFTRAMP", 1);
    m.set("SOFTSTEPTIME", 0.1);
    rec.field(m, 1.0);  // IDES 10 A at 10 A/s: steps of 1 A
    m.request(FUNC_TRIM);
    // The first point is written one step time after the soft ramp starts.
    for (int i = 0; i < 20 && m.state() != "vexaCtrl_softramp"; ++i)
        m.advance(0.01);
    ASSERT_EQ(m.state(), "vexaCtrl_softramp");
    m.takeWrites();
    m.advance(0.05);
    EXPECT_TRUE(FakeMagnet::valuesOf(m.takeWrites(), "ICTRL").empty());
    m.advance(0.06);
    for (int i = 0; i < 9; ++i)
        m.advance(0.11);  // one point each
    const Writes w = m.takeWrites();
    EXPECT_TRUE(near(FakeMagnet::valuesOf(w, "ICTRL"), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << dump(w);
    EXPECT_EQ(FakeMagnet::valuesOf(w, "CTRLSTATE").front(), CS_RAMPING);
    // Nine steps took ten periods; the next step's ramp starts from the present setpoint
    // one period later, at a tenth of the rate (0.1 A per period, whole steps).
    m.advance(0.11);
    const Writes after = m.takeWrites();
    EXPECT_EQ(FakeMagnet::valuesOf(after, "ICTRL"), doubles({9})) << dump(after);
    m.advance(0.11);
    EXPECT_TRUE(near(FakeMagnet::valuesOf(m.takeWrites(), "ICTRL"), {9.11}));  // 0.99 A in 9 steps
    ASSERT_TRUE(runToEnd(m, 0.11, 2000));
}

struct SoftRampCase {
    const char *name;
    double ides;
    double stepTime;
    double points;     // ICTRL writes
    double endState;   // CTRLSTATE written by the exit of done
    const char *message;
};

class CtrlRunSoftRamp : public CtrlRun, public ::testing::WithParamInterface<SoftRampCase> {};

TEST_P(CtrlRunSoftRamp, TheTableHoldsAtMost5000Points)
{
    const SoftRampCase &c = GetParam();
    m.set("SOFTRAMP", 1);
    m.set("SOFTSTEPTIME", c.stepTime);
    m.set("TRIMTYPE", 1);  // one step straight to IDES at 10 A/s
    rec.field(m, c.ides * 0.1);
    m.set("IDES", c.ides);
    m.request(FUNC_TRIM);
    ASSERT_TRUE(runToEnd(m, c.stepTime + 0.01, 6000));
    const Writes w = m.takeWrites();
    const Values ictrl = FakeMagnet::valuesOf(w, "ICTRL");
    EXPECT_EQ(double(ictrl.size()), c.points);
    if (!ictrl.empty()) {
        EXPECT_EQ(ictrl.back(), c.ides);
    }
    const Values states = FakeMagnet::valuesOf(w, "CTRLSTATE");
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], c.endState);
    const Names texts = FakeMagnet::textsOf(w, "SNLSTATMSG");
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.message), texts.end()) << dump(only(w, {"SNLSTATMSG"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CtrlRunSoftRamp,
    ::testing::Values(SoftRampCase{"steps4999", 6248.75, 0.125, 5000, CS_DONE, "TRIM settle =1.00 sec"},
                      SoftRampCase{"steps5000", 6250, 0.125, 0, CS_ERROR, "Trim soft ramp error"},
                      SoftRampCase{"noStepTime", 5.0, 0, 0, CS_ERROR, "Trim soft ramp error"},
                      // Shorter than one step: the target alone, then the settle.
                      SoftRampCase{"lessThanAStep", 0.05, 0.1, 1, CS_DONE, "TRIM settle =1.00 sec"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(CtrlRun, ASettleLongerThanAMinuteTimesOut)
{
    m.set("TRIMSETL", 90);
    rec.field(m, 1.0);
    m.request(FUNC_TRIM);
    for (int i = 0; i < 200 && m.state() != "vexaCtrl_settling_wait"; ++i)
        m.advance(0.5);
    // Run to the third step's settle.
    for (int i = 0; i < 200; ++i) {
        if (m.value("CTRLSTATE") == double(CS_SETTLING))
            break;
        m.advance(0.25);
    }
    ASSERT_EQ(m.value("CTRLSTATE"), CS_SETTLING);
    m.takeWrites();
    m.advance(59.5);
    EXPECT_EQ(m.state(), "vexaCtrl_settling_wait");
    m.advance(1);
    ASSERT_TRUE(runToEnd(m));
    const Writes w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG"), Names{"timeout after settling 60.000000 sec"});
    EXPECT_EQ(FakeMagnet::valuesOf(w, "CTRLSTATE"), doubles({CS_TIMEOUT, 0}));
    EXPECT_EQ(FakeMagnet::valuesOf(w, "TRIMOK"), doubles({0}));
}

TEST_F(CtrlRun, AbortStopsARampWaitOnlyWhenAbortReadsOne)
{
    rec.field(m, 1.0);
    m.set("RAMPSTATE", 1);  // the supply reports ramping: straight to the ramp wait
    m.request(FUNC_TRIM);
    ASSERT_EQ(m.state(), "vexaCtrl_ramp_wait");
    m.set("ABORT.RVAL", 0);  // a change back to 0 sets the flag but is no abort
    EXPECT_EQ(m.state(), "vexaCtrl_ramp_wait");
    m.takeWrites();
    m.set("ABORT.RVAL", 1);
    ASSERT_EQ(m.state(), "vexaCtrl_request_wait");
    const Writes w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG"), Names{"Trim aborted by user"});
    EXPECT_EQ(FakeMagnet::valuesOf(w, "CTRLSTATE"), doubles({CS_ABORT, 0}));
    EXPECT_EQ(FakeMagnet::valuesOf(w, "TRIMOK"), doubles({0}));
    EXPECT_EQ(FakeMagnet::valuesOf(w, "CTRLSTATE").size(), 2u);
}

struct SupplyOffCase {
    const char *name;
    double interlock;
    const char *message;
};

class CtrlRunSupplyOff : public CtrlRun, public ::testing::WithParamInterface<SupplyOffCase> {};

TEST_P(CtrlRunSupplyOff, ASupplyOffBeforeTheRampEndsTheFunction)
{
    m.set("INTLKSUMY", GetParam().interlock);
    m.set("STATE", 0);
    rec.field(m, 1.0);
    m.takeWrites();
    m.request(FUNC_TRIM);
    ASSERT_EQ(m.state(), "vexaCtrl_request_wait");
    const Writes w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG").back(), GetParam().message);
    EXPECT_EQ(FakeMagnet::valuesOf(w, "CTRLSTATE"), doubles({CS_WAITING, CS_ERROR, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Why, CtrlRunSupplyOff,
    ::testing::Values(SupplyOffCase{"off", 0, "Trim aborted; supply Off"},
                      SupplyOffCase{"fault", 1, "Trim aborted; due to Fault"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(CtrlRun, WithoutARampRateThereIsNoRampWait)
{
    m.set("TRIMRAMPRATE", 0);
    m.set("RAMPSTARTDLY", 1000);
    rec.field(m, 1.0);
    m.request(FUNC_TRIM);
    // Three approach steps and the settle: done long before RAMPSTARTDLY.
    ASSERT_TRUE(runToEnd(m, 0.25, 40));
    EXPECT_EQ(FakeMagnet::valuesOf(m.takeWrites(), "TRIMOK"), doubles({1}));
}

TEST_F(CtrlRun, StillRampingAfterTheRampDelayIsReportedAndTheTrimGoesOn)
{
    m.set("TRIMTYPE", 1);
    rec.field(m, 1.0);
    m.set("RAMPSTATE", 1);
    m.request(FUNC_TRIM);
    ASSERT_EQ(m.state(), "vexaCtrl_ramp_wait");
    m.takeWrites();
    m.advance(1.0);
    EXPECT_EQ(m.state(), "vexaCtrl_ramp_wait");
    m.advance(0.2);  // past the ramp delay: 10 A at 10 A/s, + 10 %
    ASSERT_EQ(m.state(), "vexaCtrl_settling_wait");
    m.advance(1.1);  // past the settle, still ramping
    m.set("RAMPSTATE", 0);
    ASSERT_TRUE(runToEnd(m));
    const Names texts = FakeMagnet::textsOf(m.takeWrites(), "SNLSTATMSG");
    ASSERT_GE(texts.size(), 3u);
    // Longer than the status record holds: its first 39 characters.
    EXPECT_EQ(texts[0], "still ramping after ramp 1.100000 sec, ");
    EXPECT_EQ(texts[1], "TRIM settle =1.00 sec");
    EXPECT_EQ(texts[2], "timeout after settle 1.000000 sec");
}

// ---------------------------------------------------------------------------------------
// requests carried out in the dispatch

struct QuickCase {
    const char *name;
    int code;
    std::vector<std::pair<std::string, double>> before;  // values set first
    Names writes;                                         // in order, before the exit of done
    Values values;                                        // of those writes
    double endState;                                      // CTRLSTATE written by the exit
    const char *message;                                  // "" for none
};

class CtrlRunQuick : public CtrlRun, public ::testing::WithParamInterface<QuickCase> {};

TEST_P(CtrlRunQuick, TheRequestIsCarriedOutInTheTransition)
{
    const QuickCase &c = GetParam();
    m.set("BDES", 1.5);
    m.set("BDESSAVE", 2.5);
    m.set("BDESPREVTRIM", 3.5);
    m.set("BCON", 4.5);
    for (const auto &[pv, v] : c.before)
        m.set(pv, v);
    m.takeWrites();
    m.request(c.code);
    ASSERT_EQ(m.state(), "vexaCtrl_request_wait");
    Writes w = m.takeWrites();
    const Names exitOrder = {"BLIMITS", "CTRLSTATE", "PROGRESS", "CTRL", "FUNC", "CTRLSTATE"};
    ASSERT_GE(w.size(), exitOrder.size()) << dump(w);
    const Writes exit(w.end() - 6, w.end());
    EXPECT_EQ(FakeMagnet::order(exit), exitOrder);
    EXPECT_EQ(exit[1].value, c.endState);
    w.resize(w.size() - 6);
    Writes shown;
    for (const auto &e : w)
        if (e.pv != "SNLSTATMSG")
            shown.push_back(e);
    EXPECT_EQ(FakeMagnet::order(shown), c.writes) << dump(w);
    Values vals;
    for (const auto &e : shown)
        vals.push_back(e.value);
    EXPECT_EQ(vals, c.values);
    const Names texts = FakeMagnet::textsOf(w, "SNLSTATMSG");
    EXPECT_EQ(texts, *c.message ? Names{c.message} : Names{});
}

const Names handBack = {"BCTRLGO.DISV", "BCTRL.DISV", "BCTRL", "BCTRL.OMSL", "BCTRLGO.DISV",
                        "IRAMPRATE"};

INSTANTIATE_TEST_SUITE_P(
    Requests, CtrlRunQuick,
    ::testing::Values(
        QuickCase{"saveBdes", FUNC_SAVEBDES, {}, {"BDESSAVE"}, {1.5}, 0, ""},
        QuickCase{"loadBdes", FUNC_LOADBDES, {}, {"BDES"}, {2.5}, 0, ""},
        QuickCase{"undoBdes", FUNC_UNDOBDES, {}, {"BDES"}, {3.5}, 0, ""},
        QuickCase{"bconToBdes", FUNC_BCON2BDES, {}, {"BDES"}, {4.5}, 0, ""},
        QuickCase{"resetWhileOff", FUNC_RESET, {{"STATE", 0}}, {"RESET"}, {1}, 0, ""},
        QuickCase{"resetWhileOn", FUNC_RESET, {}, {}, {}, CS_ERROR, "RESET aborted, Supply is On!"},
        QuickCase{"dacZeroOn", FUNC_DACZERO, {}, {"IDIRECT.PROC", "ICTRL"}, {1, 0}, 0, ""},
        QuickCase{"dacZeroOff", FUNC_DACZERO, {{"STATE", 0}}, {"IDIRECT.PROC", "ICTRL"}, {1, 0},
                  CS_ERROR, ""},
        // The directions are those read last (here never): nothing is lost.
        QuickCase{"dacZeroDoesNotReadTheDirections", FUNC_DACZERO,
                  {{"STDZOK", 1}, {"IADJUST.RVAL", 0}}, {"IDIRECT.PROC", "ICTRL"}, {1, 0}, 0, ""},
        // Refused: not done.
        QuickCase{"dacZeroUnavailable", FUNC_DACZERO, {{"UNAVAIL", 1}}, {}, {}, CS_UNAVAIL,
                  "DAC Zero aborted; Unavailable"},
        // Refused, and the field setpoint is handed back as after any function.
        QuickCase{"calibration", FUNC_CALB, {},
                  {"BCTRLGO.DISV", "BCTRL.DISV", "BCTRL", "BCTRL.OMSL", "BCTRLGO.DISV", "IRAMPRATE"},
                  {0, 1, 1.5, 0, 1, 10}, 0, "Calibration aborted; Not implemented"},
        QuickCase{"calibrationUnavailable", FUNC_CALB, {{"UNAVAIL", 1}},
                  {"BCTRLGO.DISV", "BCTRL", "BCTRL.OMSL", "BCTRLGO.DISV", "IRAMPRATE"},
                  {0, 1.5, 0, 1, 10}, 0, "Calibration aborted; Not implemented"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(CtrlRun, RequestCodesWithoutAFunctionWaitForTheNextChange)
{
    for (int code : {1, 16, 99}) {
        m.request(code);
        EXPECT_EQ(m.state(), "vexaCtrl_request_wait");
        EXPECT_TRUE(m.takeWrites().empty()) << code;
    }
    // The flag stayed set: a supply change is still seen, and the next request runs.
    m.request(FUNC_SAVEBDES);
    EXPECT_EQ(FakeMagnet::order(m.takeWrites()).front(), "BDESSAVE");
}

TEST_F(CtrlRun, FlagsAreTakenInRowOrder)
{
    // The per-pulse unit and an abort change while a request arrives: each is cleared in its
    // own pass, and the request still runs.
    m.set("QEB", 1);
    m.set("ABORT.RVAL", 1);
    m.request(FUNC_SAVEBDES);
    EXPECT_EQ(FakeMagnet::order(m.takeWrites()).front(), "BDESSAVE");
    // Under the per-pulse unit a perturb only copies BDES to BCTRL and returns the request.
    m.set("BDES", 0.5);
    m.takeWrites();
    m.request(FUNC_PERTURB);
    const Writes w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::order(w), (Names{"BCTRL", "SNLSTATMSG", "CTRL", "FUNC"}));
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG"), Names{"QEB ON, Perturb, READY"});
    m.request(0);
    m.request(FUNC_TRIM);
    EXPECT_EQ(FakeMagnet::textsOf(m.takeWrites(), "SNLSTATMSG"),
              Names{"Trim (perturb)->QEB, READY"});
}

TEST_F(CtrlRun, FeedbackHoldsOffRequests)
{
    m.set("QEB", 0);
    m.takeWrites();
    m.set("FBCK", 1);
    EXPECT_EQ(m.state(), "vexaCtrl_feedback_on");
    Writes w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::order(w),
              (Names{"SNLSTATMSG", "BCTRL.OMSL", "CTRL.OMSL", "SNLSTATMSG"}));
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG"),
              (Names{"FBCK turned ON", "Invalid - turn QEB ON!"}));
    EXPECT_EQ(FakeMagnet::valuesOf(w, "CTRL.OMSL"), doubles({1}));

    m.request(FUNC_TRIM);
    w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::order(w), (Names{"SNLSTATMSG", "CTRL", "FUNC"}));
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG"), Names{"FBCK Control-Setting back to READY"});

    m.set("FBCK", 2);  // hold: back to requests without a message
    EXPECT_EQ(m.state(), "vexaCtrl_request_wait");
    w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::order(w), (Names{"BCTRL.OMSL", "CTRL.OMSL"}));

    m.set("FBCK", 1);
    m.takeWrites();
    m.set("FBCK", 0);
    w = m.takeWrites();
    // 44 characters: the status record shows 39.
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG"), Names{"FBCK turned OFF; BCTRL is SUP; CTRL ena"});
    EXPECT_EQ(FakeMagnet::valuesOf(w, "BCTRL.OMSL"), doubles({0}));
}

struct SupplyChangeCase {
    const char *name;
    std::vector<std::pair<std::string, double>> before;
    double state;
    Names texts;
    Names writes;
};

class CtrlRunSupplyChange : public CtrlRun, public ::testing::WithParamInterface<SupplyChangeCase> {};

TEST_P(CtrlRunSupplyChange, ASupplyChangeWhileIdleIsReported)
{
    const SupplyChangeCase &c = GetParam();
    m.set("STATE", 1 - c.state);
    for (const auto &[pv, v] : c.before)
        m.set(pv, v);
    m.takeWrites();
    m.set("STATE", c.state);
    const Writes w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG"), c.texts);
    Names other;
    for (const auto &e : w)
        if (e.pv != "SNLSTATMSG")
            other.push_back(e.pv);
    EXPECT_EQ(other, c.writes);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CtrlRunSupplyChange,
    ::testing::Values(
        SupplyChangeCase{"trippedOff", {{"STATESETPT", 1}, {"TURNEDOFF", 0}}, 0,
                         {"Power Supply Tripped Off"}, {}},
        SupplyChangeCase{"commandedOff", {{"STATESETPT", 0}}, 0, {"Power Supply Turned Off"}, {}},
        SupplyChangeCase{"turnedOffByRequest", {{"STATESETPT", 1}, {"TURNEDOFF", 1}}, 0,
                         {"Power Supply Turned Off"}, {}},
        SupplyChangeCase{"on", {}, 1, {"Power Supply Turned On"}, {}},
        SupplyChangeCase{"onStdzDisabled", {{"STDZOK", 1}, {"STDZDISABLE.RVAL", 1}}, 1,
                         {"Power Supply Turned On"}, {"STDZOK"}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(CtrlRun, StandardizationLostReportsTheTime)
{
    m.set("STATE", 0);
    m.set("STDZOK", 1);
    m.takeWrites();
    m.set("STATE", 1);
    const Writes w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::order(w),
              (Names{"SNLSTATMSG", "STDZOK", "STDZLOSTTOD", "SNLSTATMSG"}));
    const Names texts = FakeMagnet::textsOf(w, "SNLSTATMSG");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Power Supply Turned On");
    const std::string when = FakeMagnet::textsOf(w, "STDZLOSTTOD").at(0);
    EXPECT_EQ(when.size(), 19u);
    EXPECT_EQ(texts[1], "Stdz lost at " + when.substr(0, 26));
    EXPECT_EQ(m.value("STDZOK"), 0);
}

// ---------------------------------------------------------------------------------------
// perturb

struct PerturbCase {
    const char *name;
    std::vector<std::pair<std::string, double>> before;
    Names writes;  // up to the exit of done, messages left out
    double endState;
    Names texts;
};

class CtrlRunPerturb : public CtrlRun, public ::testing::WithParamInterface<PerturbCase> {};

TEST_P(CtrlRunPerturb, APerturbSetsIdesAtOnce)
{
    const PerturbCase &c = GetParam();
    m.set("IDES", 7.25);
    m.set("BDES", 0.725);
    for (const auto &[pv, v] : c.before)
        m.set(pv, v);
    m.takeWrites();
    m.request(FUNC_PERTURB);
    ASSERT_EQ(m.state(), "vexaCtrl_request_wait");
    Writes w = m.takeWrites();
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(w[w.size() - 5].value, c.endState);  // CTRLSTATE of the exit
    w.resize(w.size() - 6);
    Names order;
    for (const auto &e : w)
        if (e.pv != "SNLSTATMSG")
            order.push_back(e.pv);
    EXPECT_EQ(order, c.writes) << dump(w);
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG"), c.texts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CtrlRunPerturb,
    ::testing::Values(
        PerturbCase{"plain", {}, Names{"IDIRECT.PROC", "BLIMITS", "ICTRL", "BCTRLGO.DISV",
                                       "BCTRL.DISV", "BCTRL", "BCTRL.OMSL", "BCTRLGO.DISV",
                                       "IRAMPRATE"}, 0, {}},
        PerturbCase{"losesStdz", {{"STDZOK", 1}, {"IADJUST.RVAL", 0}},
                    Names{"IDIRECT.PROC", "STDZLOSTTOD", "STDZOK", "BLIMITS", "ICTRL",
                          "BCTRLGO.DISV", "BCTRL.DISV", "BCTRL", "BCTRL.OMSL", "BCTRLGO.DISV",
                          "IRAMPRATE"}, 0, {"Stdz lost during perturb"}},
        PerturbCase{"unavailable", {{"UNAVAIL", 1}},
                    Names{"BCTRLGO.DISV", "BCTRL", "BCTRL.OMSL", "BCTRLGO.DISV", "IRAMPRATE"},
                    CS_UNAVAIL, {"Perturb Aborted; device unavailable"}},
        PerturbCase{"disabled", {{"PTRBDISABLE.RVAL", 1}},
                    Names{"BCTRLGO.DISV", "BCTRL", "BCTRL.OMSL", "BCTRLGO.DISV", "IRAMPRATE"},
                    CS_ERROR, {"Perturb Aborted; function Disabled"}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(CtrlRun, ATrimDisabledIsRefusedAsUnavailable)
{
    m.set("TRIMDISABLE.RVAL", 1);
    m.takeWrites();
    m.request(FUNC_TRIM);
    const Writes w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG"), Names{"Trim aborted; function disabled"});
    EXPECT_EQ(FakeMagnet::valuesOf(w, "CTRLSTATE"), doubles({CS_UNAVAIL, 0}));
    EXPECT_TRUE(FakeMagnet::valuesOf(w, "TRIMOK").empty());  // not written when unavailable
}

TEST_F(CtrlRun, DacZeroLosesTheStandardizationWithTheDirectionsReadLast)
{
    m.set("STDZOK", 1);
    m.set("IADJUST.RVAL", 0);
    m.set("TRIMDISABLE.RVAL", 1);
    m.request(FUNC_TRIM);  // refused, but it read both directions
    m.request(0);
    m.takeWrites();
    m.request(FUNC_DACZERO);
    const Writes w = m.takeWrites();
    const Names all = FakeMagnet::order(w);
    EXPECT_EQ(Names(all.begin(), all.begin() + 4),
              (Names{"IDIRECT.PROC", "ICTRL", "STDZLOSTTOD", "STDZOK"}));
    EXPECT_TRUE(FakeMagnet::textsOf(w, "SNLSTATMSG").empty());  // without a message
    EXPECT_EQ(m.value("STDZOK"), 0);
}

struct UnavailCase {
    const char *name;
    const char *where;  // the state in which UNAVAIL turns 1
    Names texts;
};

class CtrlRunUnavail : public CtrlRun, public ::testing::WithParamInterface<UnavailCase> {};

TEST_P(CtrlRunUnavail, UnavailableEndsATrimWhereverItIsSeen)
{
    const UnavailCase &c = GetParam();
    m.set("TRIMTYPE", 1);
    m.set("RAMPSTATE", 1);
    rec.field(m, 1.0);
    m.request(FUNC_TRIM);
    for (int i = 0; i < 40 && m.state() != c.where; ++i)
        m.advance(0.1);
    ASSERT_EQ(m.state(), c.where);
    m.takeWrites();
    m.set("UNAVAIL", 1);
    ASSERT_TRUE(runToEnd(m));
    const Writes w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG"), c.texts);
    EXPECT_EQ(FakeMagnet::valuesOf(w, "CTRLSTATE"), doubles({CS_UNAVAIL, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Where, CtrlRunUnavail,
    ::testing::Values(UnavailCase{"rampWait", "vexaCtrl_ramp_wait",
                                  {"ramp wait detected Unavailable state"}},
                      UnavailCase{"settle", "vexaCtrl_settling_wait", {}}),
    [](const auto &i) { return std::string(i.param.name); });

// A supply that trips or is switched off while a step ramps or settles ends the function at
// once: no further setpoint is written to it.
struct TripCase {
    const char *name;
    const char *where;
    double softramp;
    double interlock;
    const char *message;
};

class CtrlRunTrip : public CtrlRun, public ::testing::WithParamInterface<TripCase> {};

TEST_P(CtrlRunTrip, ASupplyOffDuringARampOrSettleEndsTheFunctionAtOnce)
{
    const TripCase &c = GetParam();
    m.set("TRIMTYPE", 1);
    m.set("SOFTRAMP", c.softramp);
    m.set("RAMPSTATE", c.softramp ? 0 : 1);
    m.set("TRIMSETL", 30);
    rec.field(m, 1.0);
    m.request(FUNC_TRIM);
    for (int i = 0; i < 40 && m.state() != c.where; ++i)
        m.advance(0.1);
    ASSERT_EQ(m.state(), c.where);
    m.takeWrites();
    m.set("INTLKSUMY", c.interlock);
    m.set("STATE", 0);
    ASSERT_EQ(m.state(), "vexaCtrl_request_wait");  // without any time passing
    const Writes w = m.takeWrites();
    EXPECT_TRUE(FakeMagnet::valuesOf(w, "ICTRL").empty()) << dump(w);
    const Names texts = FakeMagnet::textsOf(w, "SNLSTATMSG");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], c.message);
    EXPECT_EQ(FakeMagnet::valuesOf(w, "CTRLSTATE"), doubles({CS_ERROR, 0}));
    EXPECT_EQ(FakeMagnet::valuesOf(w, "TRIMOK"), doubles({0}));
}

INSTANTIATE_TEST_SUITE_P(
    Where, CtrlRunTrip,
    ::testing::Values(TripCase{"rampWait", "vexaCtrl_ramp_wait", 0, 1, "Trim aborted; due to Fault"},
                      TripCase{"softRamp", "vexaCtrl_softramp", 1, 0, "Trim aborted; supply Off"},
                      TripCase{"settle", "vexaCtrl_settling_wait", 0, 1,
                               "Trim aborted; due to Fault"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(CtrlRun, UnavailableBeforeTheFirstStepIsReported)
{
    m.set("UNAVAIL", 1);
    m.takeWrites();
    m.request(FUNC_TRIM);
    const Writes w = m.takeWrites();
    EXPECT_EQ(FakeMagnet::textsOf(w, "SNLSTATMSG"), Names{"TRIM aborted; Unavailable"});
    EXPECT_EQ(FakeMagnet::valuesOf(w, "CTRLSTATE"), doubles({CS_UNAVAIL, 0}));
}

// ---------------------------------------------------------------------------------------
// the end of a standardize

struct StdzEndCase {
    const char *name;
    double cycles;     // STDZCYCLENUM; 0 fails at once
    double supplyOff;  // STDZPS.RVAL
    Values ctrl;       // CTRL written by the end of the standardize
    Values statesetpt;
};

class CtrlRunStdzEnd : public CtrlRun, public ::testing::WithParamInterface<StdzEndCase> {};

// What follows a standardize (the supply off, or a trim) follows only one that ended well.
TEST_P(CtrlRunStdzEnd, OnlyAStandardizeThatEndedWellIsFollowedUp)
{
    const StdzEndCase &c = GetParam();
    m.set("STDZCYCLENUM", c.cycles);
    m.set("STDZPS.RVAL", c.supplyOff);
    m.set("STDZIMIN", -1);
    m.set("STDZIMAX", 1);
    m.set("STDZDISABLE.RVAL", 0);
    m.set("CALBOK", 1);
    m.set("TRIMDISABLE.RVAL", 1);  // a trim that follows ends at once
    m.request(FUNC_STDZ);
    ASSERT_TRUE(runToEnd(m, 0.25, 400));
    const Writes w = m.takeWrites();
    Values ctrl = FakeMagnet::valuesOf(w, "CTRL");
    // Leave out the exit's resets to 0.
    std::erase(ctrl, 0.0);
    EXPECT_EQ(ctrl, c.ctrl) << dump(w);
    EXPECT_EQ(FakeMagnet::valuesOf(w, "STATESETPT"), c.statesetpt);
    EXPECT_EQ(FakeMagnet::valuesOf(w, "STDZGO").back(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CtrlRunStdzEnd,
    ::testing::Values(StdzEndCase{"failedSupplyStaysOn", 0, 1, {}, {}},
                      StdzEndCase{"failedNoTrim", 0, 0, {}, {}},
                      StdzEndCase{"wellSupplyOff", 1, 1, {}, {0}},
                      StdzEndCase{"wellThenTrim", 1, 0, {1}, {}}),
    [](const auto &i) { return std::string(i.param.name); });

} // namespace
