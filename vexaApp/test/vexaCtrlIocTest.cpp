// The magnet control program in a running IOC: the magnet database with its simulated supply,
// the program reaching it through Channel Access, driven the way an operator drives it.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "seqCom.h"
#include "seqPvt.h"
#include "vexaCtrl.h"
#include "vexaCtrlFixture.h"

namespace {

using vexaCtrlTest::Journal;
using vexaCtrlTest::MagnetIoc;
using vexaCtrlTest::waitFor;
using Names = std::vector<std::string>;
using Values = std::vector<double>;

const std::string M = "TM1";
std::string pv(const std::string &suffix) { return M + ":" + suffix; }

class CtrlIoc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        MagnetIoc::omit("TM3", "CALBFITLSQ");
        MagnetIoc::start({{"TM1", ""}, {"TM2", "C1=0.0125,C2=0"}, {"TM3", ""}});
    }
    static void TearDownTestSuite() { MagnetIoc::stop(); }
    void SetUp() override
    {
        // What a test may have changed (cases share the IOC when run in one process).
        for (const auto &[s, v] : std::vector<std::pair<std::string, double>>{
                 {"SIM:GAIN", 1}, {"TRIMTYPE", 0}, {"TRIMRAMPRATE", 100}, {"SOFTRAMP", 0},
                 {"TRIMDLYPCT", 10}, {"BDES", 0}, {"ICTRL", 0}, {"STATESETPT", 0},
                 {"SIM:TRIP", 0}, {"SIM:NEVERON", 0}, {"REVSWSET", 0}, {"IRAMPRATE", 100}})
            put(s, v);
        ASSERT_TRUE(MagnetIoc::waitValue(pv("STATE"), 0));
        ASSERT_TRUE(MagnetIoc::startCtrl(M)) << MagnetIoc::takeLog();
        MagnetIoc::takeLog();
    }
    void TearDown() override { MagnetIoc::stopCtrl(M); }

    static double get(const std::string &s) { return MagnetIoc::get(pv(s)); }
    static std::string str(const std::string &s) { return MagnetIoc::getString(pv(s)); }
    static void put(const std::string &s, double v) { MagnetIoc::put(pv(s), v); }
    static void request(const std::string &f) { MagnetIoc::request(M, f); }
    // Waits until a request has been carried out and the program waits again. The last
    // writes of a function are not waited for by the program: give them a moment to land.
    static bool finished(double timeout = 10)
    {
        const bool done = waitFor([] {
            return MagnetIoc::getString(pv("CTRL")) == "Ready" &&
                   MagnetIoc::state(M) == "vexaCtrl_request_wait" &&
                   seqrt::waitIdle(M.c_str(), 0.01);
        }, timeout);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return done;
    }
    static bool supplyOn()
    {
        put("STATESETPT", 1);
        return MagnetIoc::waitValue(pv("STATE"), 1) &&
               MagnetIoc::waitMessage(M, "Power Supply Turned On");
    }
    static Journal *journal(const Names &suffixes)
    {
        Names pvs;
        for (const auto &s : suffixes)
            pvs.push_back(pv(s));
        return new Journal(pvs);
    }
    // A trim whose first step ramps for nine seconds, in its ramp wait; j follows the function
    // state and the setpoints from before the request.
    static bool trimInItsRamp(std::unique_ptr<Journal> &j)
    {
        if (!supplyOn())
            return false;
        put("TRIMRAMPRATE", 1);
        put("BDES", 1.0);
        j.reset(journal({"CTRLSTATE", "ICTRL"}));
        request("Trim");
        return waitFor([] { return MagnetIoc::state(M) == "vexaCtrl_ramp_wait"; });
    }
};

TEST_F(CtrlIoc, SaveLoadAndUndoOfTheFieldSetpointAndTheConfigurationCopy)
{
    put("BDES", 1.5);
    request("Save BDES");
    ASSERT_TRUE(finished());
    EXPECT_EQ(get("BDESSAVE"), 1.5);

    put("BDES", 2.25);
    request("Load BDES");
    ASSERT_TRUE(finished());
    EXPECT_EQ(get("BDES"), 1.5);

    put("BDESPREVTRIM", 0.75);
    request("Undo BDES");
    ASSERT_TRUE(finished());
    EXPECT_EQ(get("BDES"), 0.75);

    put("BCON", 3.125);
    request("BCON to BDES");
    ASSERT_TRUE(finished());
    EXPECT_EQ(get("BDES"), 3.125);
    // The desired current followed the field setpoint through the polynomial.
    const double i = get("IDES");
    EXPECT_NEAR(0.1 * i + 1e-4 * i * i, 3.125, 1e-9);
    EXPECT_EQ(get("CTRLSTATE"), 0);
    EXPECT_EQ(get("FUNC"), 0);
}

TEST_F(CtrlIoc, ResetClearsATripOnlyWithTheSupplyOff)
{
    ASSERT_TRUE(supplyOn());
    std::unique_ptr<Journal> j(journal({"CTRLSTATE"}));
    request("Reset");
    ASSERT_TRUE(MagnetIoc::waitMessage(M, "RESET aborted, Supply is On!"));
    ASSERT_TRUE(finished());
    EXPECT_TRUE(waitFor([&] { return j->values(pv("CTRLSTATE")) == Values{6, 0}; }))
        << j->values(pv("CTRLSTATE")).size();

    put("SIM:TRIP", 1);
    ASSERT_TRUE(MagnetIoc::waitMessage(M, "Power Supply Tripped Off"));
    EXPECT_EQ(get("INTLKSUMY"), 1);
    request("Reset");
    ASSERT_TRUE(finished());
    EXPECT_TRUE(MagnetIoc::waitValue(pv("SIM:TRIP"), 0));
    EXPECT_TRUE(MagnetIoc::waitValue(pv("INTLKSUMY"), 0, 2));
    EXPECT_NE(MagnetIoc::takeLog().find("TM1 Power Supply Tripped Off\n"), std::string::npos);
}

TEST_F(CtrlIoc, DacZeroSetsTheCurrentToZero)
{
    ASSERT_TRUE(supplyOn());
    put("ICTRL", 3);
    ASSERT_TRUE(MagnetIoc::waitValue(pv("IACT"), 3));
    std::unique_ptr<Journal> j(journal({"CTRLSTATE", "ICTRL"}));
    request("DAC Zero");
    ASSERT_TRUE(finished());
    EXPECT_TRUE(MagnetIoc::waitValue(pv("IACT"), 0));
    EXPECT_EQ(j->values(pv("ICTRL")), Values{0});
    EXPECT_TRUE(j->values(pv("CTRLSTATE")).empty());  // Done all along

    // With the supply off the DAC is zeroed all the same, and the function ends in error.
    put("STATESETPT", 0);
    ASSERT_TRUE(MagnetIoc::waitMessage(M, "Power Supply Turned Off"));
    put("ICTRL", 2);
    request("DAC Zero");
    ASSERT_TRUE(finished());
    EXPECT_EQ(get("ICTRL"), 0);
    EXPECT_TRUE(waitFor([&] { return j->values(pv("CTRLSTATE")) == Values{6, 0}; }));
}

TEST_F(CtrlIoc, CalibrationIsRefused)
{
    put("BDES", 0.5);
    std::unique_ptr<Journal> j(journal({"CTRLSTATE", "BCTRL", "SNLSTATMSG"}));
    request("Calb");
    ASSERT_TRUE(finished());
    EXPECT_EQ(str("SNLSTATMSG"), "Calibration aborted; Not implemented");
    EXPECT_EQ(get("BCTRL"), 0.5);  // the field setpoint is handed back
    EXPECT_EQ(get("BCTRLGO.DISV"), 1);
    EXPECT_TRUE(j->values(pv("CTRLSTATE")).empty());  // ends as Done
    EXPECT_NE(MagnetIoc::takeLog().find("TM1 Calibration aborted; Not implemented\n"),
              std::string::npos);
}

TEST_F(CtrlIoc, TrimBringsTheFieldIntoToleranceInSteps)
{
    ASSERT_TRUE(supplyOn());
    put("SIM:GAIN", 0.98);       // the supply gives 2 % less than asked
    put("TRIMRAMPRATE", 1000);   // every move within one tick of the supply
    put("TRIMDLYPCT", -50);      // ramp delays of 0.25 s
    put("BDES", 1.0);
    const double ides = get("IDES");
    std::unique_ptr<Journal> j(journal({"ICTRL", "IRAMPRATE", "PROGRESS", "CTRLSTATE",
                                        "TRIMTRYCNT", "TRIMOK", "BLIMITS"}));
    request("Trim");
    ASSERT_TRUE(finished(20));

    // 90 % and 99 % of the way from 0, IDES, then IDES plus the difference left.
    const Values ictrl = j->values(pv("ICTRL"));
    ASSERT_EQ(ictrl.size(), 4u);
    EXPECT_NEAR(ictrl[0], ides * 0.9, 1e-9);
    EXPECT_NEAR(ictrl[1], 0.98 * ictrl[0] + (ides - 0.98 * ictrl[0]) * 0.99, 1e-9);
    EXPECT_NEAR(ictrl[2], ides, 1e-9);
    EXPECT_NEAR(ictrl[3], ides + (ides - 0.98 * ides), 1e-9);
    // The full rate, a tenth, a hundredth, and the full rate again at the end.
    EXPECT_EQ(j->values(pv("IRAMPRATE")), (Values{1000, 100, 10, 1000}));
    EXPECT_EQ(j->values(pv("PROGRESS")), (Values{20, 40, 60, 80, 100, 0}));
    EXPECT_EQ(j->values(pv("TRIMTRYCNT")), (Values{1, 2, 3, 4}));
    EXPECT_EQ(j->values(pv("BLIMITS")), (Values{1, 0}));
    EXPECT_EQ(j->values(pv("TRIMOK")), (Values{1}));
    // Waiting, settling after the third step, and Done.
    const Values states = j->values(pv("CTRLSTATE"));
    EXPECT_NE(std::find(states.begin(), states.end(), 11), states.end());
    EXPECT_EQ(states.back(), 0);
    EXPECT_LE(get("BADIFF"), get("TRIMBTOL"));
    EXPECT_EQ(get("BDELTAS.M"), 0);
    EXPECT_EQ(str("TRIMTOD").size(), 19u);
}

TEST_F(CtrlIoc, PerturbSetsTheCurrentAtOnce)
{
    ASSERT_TRUE(supplyOn());
    put("BDES", 0.3);
    std::unique_ptr<Journal> j(journal({"ICTRL", "BLIMITS", "IRAMPRATE"}));
    request("Perturb");
    ASSERT_TRUE(finished());
    EXPECT_EQ(j->values(pv("ICTRL")), Values{get("IDES")});
    EXPECT_EQ(j->values(pv("BLIMITS")), (Values{1, 0}));
    EXPECT_TRUE(MagnetIoc::waitValue(pv("IACT"), get("IDES")));
}

TEST_F(CtrlIoc, AnAbortDuringARampEndsTheTrim)
{
    std::unique_ptr<Journal> j;
    ASSERT_TRUE(trimInItsRamp(j));
    ASSERT_EQ(get("RAMPSTATE"), 1);
    put("ABORT", 1);
    ASSERT_TRUE(finished(2));
    EXPECT_EQ(str("SNLSTATMSG"), "Trim aborted by user");
    const Values states = j->values(pv("CTRLSTATE"));
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(Values(states.end() - 2, states.end()), (Values{8, 0}));
    EXPECT_EQ(j->values(pv("ICTRL")).size(), 1u);  // no further step
    EXPECT_EQ(get("TRIMOK"), 0);
    EXPECT_TRUE(MagnetIoc::waitValue(pv("ABORT"), 0, 3));  // the button returns by itself
}

TEST_F(CtrlIoc, ATripDuringARampEndsTheTrimAtOnceWithTheFault)
{
    std::unique_ptr<Journal> j;
    ASSERT_TRUE(trimInItsRamp(j));
    MagnetIoc::takeLog();
    put("SIM:TRIP", 1);
    ASSERT_TRUE(finished(3));  // long before the ramp's time is up
    const Values states = j->values(pv("CTRLSTATE"));
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(Values(states.end() - 2, states.end()), (Values{CS_ERROR, 0}));
    EXPECT_EQ(j->values(pv("ICTRL")).size(), 1u);  // nothing more to the tripped supply
    std::string log;
    EXPECT_TRUE(waitFor([&] {
        log += MagnetIoc::takeLog();
        return log.find("TM1 Trim aborted; due to Fault\n") != std::string::npos;
    })) << log;
    put("STATESETPT", 0);
    put("RESET", 1);
    EXPECT_TRUE(MagnetIoc::waitValue(pv("INTLKSUMY"), 0));
}

TEST_F(CtrlIoc, ASupplyStillRampingAfterItsTimeIsReportedAndTheTrimGoesOn)
{
    ASSERT_TRUE(supplyOn());
    put("TRIMTYPE", 1);       // one step at the full rate
    put("TRIMRAMPRATE", 20);  // about half a second to 1 T.m
    put("TRIMDLYPCT", -90);   // but the program waits only 0.05 s
    put("BDES", 1.0);
    std::unique_ptr<Journal> j(journal({"SNLSTATMSG"}));
    request("Trim");
    ASSERT_TRUE(finished());
    const Names texts = j->texts(pv("SNLSTATMSG"));
    // 9.9 A at 20 A/s, less 90 %: 0.0495 s.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "still ramping after ramp 0.049510 sec, "),
              texts.end()) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts.back(), "timeout after settle 0.200000 sec");
    // A report goes to the error log in full; a note does not.
    const std::string log = MagnetIoc::takeLog();
    EXPECT_NE(log.find("TM1 timeout after settle 0.200000 sec\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("still ramping after ramp"), std::string::npos);
    EXPECT_EQ(get("TRIMOK"), 0);  // the field was checked while still moving
}

TEST_F(CtrlIoc, TheSoftRampWritesTheCurrentInSteps)
{
    ASSERT_TRUE(supplyOn());
    put("TRIMTYPE", 1);
    put("TRIMRAMPRATE", 10);
    put("SOFTRAMP", 1);
    put("SOFTSTEPTIME", 0.05);  // steps of 0.5 A
    put("BDES", 0.2);
    const double ides = get("IDES");
    std::unique_ptr<Journal> j(journal({"ICTRL", "CTRLSTATE"}));
    request("Trim");
    ASSERT_TRUE(finished());
    const Values ictrl = j->values(pv("ICTRL"));
    const unsigned steps = unsigned(ides / 0.5);
    ASSERT_EQ(ictrl.size(), steps);  // the first point, 0, is no change
    for (unsigned i = 0; i < steps; ++i)
        EXPECT_NEAR(ictrl[i], ides * (i + 1) / steps, 1e-9) << i;
    const Values states = j->values(pv("CTRLSTATE"));
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(Values(states.begin(), states.begin() + 2), (Values{2, 1}));  // Waiting, Ramping
    EXPECT_EQ(get("TRIMOK"), 1);
}

TEST_F(CtrlIoc, AnInstanceWaitsWhileOneOfItsChannelsIsMissing)
{
    ASSERT_FALSE(MagnetIoc::exists("TM3:CALBFITLSQ"));
    ASSERT_TRUE(MagnetIoc::exists("TM3:CALBFITLSQ.VALA") == false);
    ASSERT_NE(seq(vexaCtrlProgram(), "DEV=TM3, name=TM3", 0), nullptr);
    EXPECT_FALSE(waitFor([] { return MagnetIoc::state("TM3") != ""; }, 1.0));
    vexaCaptureStdout();
    seqChanShow("TM3", "-");
    const std::string out = vexaGetCapturedStdout();
    EXPECT_NE(out.find("\"TM3:CALBFITLSQ.PROC\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"TM3:CALBFITLSQ.VALC\""), std::string::npos);
    EXPECT_EQ(out.find("\"TM3:CTRL.RVAL\""), std::string::npos);
    // Nothing was written: the program has not begun.
    EXPECT_EQ(MagnetIoc::getString("TM3:SNLSTATMSG"), "");
    MagnetIoc::stopCtrl("TM3");
}

TEST_F(CtrlIoc, TheDatabaseHoldsEveryChannelOfTheProgram)
{
    const seqProgram *p = vexaCtrlProgram();
    for (unsigned i = 0; i < p->numChans; ++i) {
        std::string name = p->pChan[i].chName;
        name.replace(0, 5, M);  // "{DEV}"
        EXPECT_TRUE(MagnetIoc::exists(name)) << name;
    }
}

TEST_F(CtrlIoc, RequestsByNameCarryTheirFunctionCodes)
{
    const std::vector<std::pair<std::string, double>> codes = {
        {"Ready", 0},     {"Unused", 1},     {"Trim", 2},       {"Calb", 3},
        {"Stdz", 4},      {"Degauss", 5},    {"Perturb", 6},    {"DAC Zero", 7},
        {"Reset", 8},     {"Turn On", 9},    {"Turn Off", 10},  {"Save BDES", 11},
        {"Load BDES", 12}, {"Undo BDES", 13}, {"Fbck", 14},     {"BCON to BDES", 15}};
    MagnetIoc::stopCtrl(M);  // the record alone
    for (const auto &[name, code] : codes) {
        MagnetIoc::putString(pv("CTRL"), name);
        EXPECT_EQ(get("CTRL.RVAL"), code) << name;
    }
    MagnetIoc::putString(pv("CTRL"), "Ready");
}

// ---------------------------------------------------------------------------------------
// the simulated supply on its own

TEST_F(CtrlIoc, TheSimulatedSupplySwitchesAfterItsDelayAndRampsTheCurrent)
{
    MagnetIoc::stopCtrl(M);
    put("IRAMPRATE", 10);
    put("ICTRL", 2);
    EXPECT_EQ(get("ISETPT"), 2);
    put("STATESETPT", 1);
    EXPECT_EQ(get("STATE"), 0);  // not before SIM:ONDLY (0.2 s)
    ASSERT_TRUE(MagnetIoc::waitValue(pv("STATE"), 1));
    ASSERT_TRUE(waitFor([] { return MagnetIoc::get(pv("RAMPSTATE")) == 1; }));
    ASSERT_TRUE(MagnetIoc::waitValue(pv("IACT"), 2));
    EXPECT_TRUE(MagnetIoc::waitValue(pv("RAMPSTATE"), 0, 1));
    EXPECT_EQ(get("RAMPDONE"), 1);
    // The field through the polynomial 0.1 I + 1e-4 I^2.
    EXPECT_NEAR(get("BACT"), 0.2004, 1e-12);
    put("SIM:GAIN", 0.5);
    EXPECT_TRUE(MagnetIoc::waitValue(pv("IACT"), 1));
    put("STATESETPT", 0);
    EXPECT_TRUE(MagnetIoc::waitValue(pv("STATE"), 0));
    EXPECT_TRUE(MagnetIoc::waitValue(pv("IACT"), 0));
}

TEST_F(CtrlIoc, TheReversingSwitchMovesOnlyWhileTheSupplyIsOff)
{
    MagnetIoc::stopCtrl(M);
    put("STATESETPT", 1);
    ASSERT_TRUE(MagnetIoc::waitValue(pv("STATE"), 1));
    MagnetIoc::putString(pv("REVSWSET"), "Reverse");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // three ticks
    EXPECT_EQ(get("REVSWSTATE.RVAL"), 0);
    put("STATESETPT", 0);
    EXPECT_TRUE(MagnetIoc::waitValue(pv("REVSWSTATE.RVAL"), 1));
    EXPECT_EQ(MagnetIoc::getString(pv("REVSWSTATE")), "Reverse");
    MagnetIoc::putString(pv("REVSWSET"), "Normal");
    EXPECT_TRUE(MagnetIoc::waitValue(pv("REVSWSTATE.RVAL"), 0));
}

TEST_F(CtrlIoc, TheSimulatedSupplyTripsAndCanBeKeptFromComingOn)
{
    MagnetIoc::stopCtrl(M);
    put("STATESETPT", 1);
    ASSERT_TRUE(MagnetIoc::waitValue(pv("STATE"), 1));
    put("SIM:TRIP", 1);
    EXPECT_TRUE(MagnetIoc::waitValue(pv("STATE"), 0));
    EXPECT_TRUE(MagnetIoc::waitValue(pv("INTLKSUMY"), 1));
    EXPECT_EQ(get("STATESETPT"), 1);  // still commanded on
    put("STATESETPT", 0);
    put("RESET", 1);
    EXPECT_TRUE(MagnetIoc::waitValue(pv("INTLKSUMY"), 0));

    put("SIM:NEVERON", 1);
    put("STATESETPT", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well past SIM:ONDLY
    EXPECT_EQ(get("STATE"), 0);
    put("SIM:NEVERON", 0);
    EXPECT_TRUE(MagnetIoc::waitValue(pv("STATE"), 1));
}

TEST_F(CtrlIoc, AStraightLineMagnetConvertsWithItsOwnSlope)
{
    MagnetIoc::put("TM2:BDES", 0.025);
    EXPECT_DOUBLE_EQ(MagnetIoc::get("TM2:IDES"), 2.0);
    MagnetIoc::put("TM2:STATESETPT", 1);
    ASSERT_TRUE(MagnetIoc::waitValue("TM2:STATE", 1));
    MagnetIoc::put("TM2:ICTRL", 4);
    ASSERT_TRUE(MagnetIoc::waitValue("TM2:IACT", 4));
    EXPECT_TRUE(waitFor([] { return MagnetIoc::get("TM2:BACT") == 0.05; }));
    MagnetIoc::put("TM2:STATESETPT", 0);
}

} // namespace
