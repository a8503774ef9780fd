// Standardize, degauss, turn on, turn off and the polarity change of vexaCtrl, run against an
// in-process channel layer with virtual time and a small supply model, so that orders of
// writes, check counts and time-outs are seen exactly.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "errlog.h"
#include "seqCom.h"
#include "seqFakeLayer.h"
#include "seqPvt.h"
#include "vexaCtrl.h"

namespace {

const std::string dev = "SUP:M1";
std::string pv(const std::string &suffix) { return dev + ":" + suffix; }

// A supply behind the magnet's process variables: on and off after a delay, a current that
// follows its setpoint at once, a reversing switch that moves only while the supply is off.
// Time is the harness's virtual time; pending changes happen when it passes them.
class SupplyModel {
public:
    double onDelay = 0;      // seconds from the on command to STATE 1
    double offDelay = 0;     // seconds from the off command to STATE 0
    bool neverOn = false;    // the supply ignores on commands
    bool stuckOn = false;    // the supply ignores off commands
    bool switchStuck = false;  // the reversing switch ignores its command
    bool frozen = false;     // the current does not follow its setpoint
    double rampDelay = 0.1;  // seconds from a setpoint to the current reaching it

    // Every write of the program, "SUFFIX=value", in order.
    std::vector<std::string> writes()
    {
        std::lock_guard lk(lock_);
        return writes_;
    }
    void clearWrites()
    {
        std::lock_guard lk(lock_);
        writes_.clear();
        values_.clear();
    }
    // The values written to one suffix, in order.
    std::vector<double> written(const std::string &suffix)
    {
        std::lock_guard lk(lock_);
        std::vector<double> out;
        for (const auto &[name, value] : values_)
            if (name == suffix)
                out.push_back(value);
        return out;
    }

    void onPut(FakeWorld &w, const std::string &name)
    {
        const std::string suffix = name.substr(dev.size() + 1);
        const double value = w.value(name);
        {
            std::lock_guard lk(lock_);
            char text[64];
            snprintf(text, sizeof text, "%s=%g", suffix.c_str(), value);
            writes_.push_back(suffix.ends_with("TOD") || suffix == "SNLSTATMSG"
                                  ? suffix + "=" + w.str(name)
                                  : text);
            values_.emplace_back(suffix, value);
        }
        if (suffix == "STATESETPT") {
            if (value != 0 && !neverOn)
                schedule(onDelay, [&w] { change(w, "STATE", 1); });
            else if (value == 0 && !stuckOn)
                schedule(offDelay, [&w] { change(w, "STATE", 0); });
        } else if (suffix == "REVSWSET") {
            if (w.value(pv("STATE")) == 0 && !switchStuck)
                change(w, "REVSWSTATE.RVAL", value);
        } else if (suffix == "ICTRL") {
            change(w, "ISETPT", value);
            if (!frozen)
                schedule(rampDelay, [&w, value] { change(w, "IACT", value); });
        } else if (suffix == "CTRL") {
            // The function-code record: 1 asks for a trim.
            change(w, "CTRL.RVAL", value == 1 ? double(FUNC_TRIM) : value);
        }
    }

    // Runs what is due at virtual time now.
    void tick(double now)
    {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lk(lock_);
            now_ = now;
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->first <= now + 1e-9) {
                    due.push_back(std::move(it->second));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto &f : due)
            f();
    }

private:
    void schedule(double delay, std::function<void()> f)
    {
        if (delay <= 0) {
            f();
            return;
        }
        std::lock_guard lk(lock_);
        pending_.emplace_back(now_ + delay, std::move(f));
    }
    // Records post a new value only.
    static void change(FakeWorld &w, const std::string &suffix, double value)
    {
        if (w.value(pv(suffix)) != value)
            w.set(pv(suffix), value);
    }

    std::mutex lock_;
    double now_ = 0;
    std::vector<std::pair<double, std::function<void()>>> pending_;
    std::vector<std::string> writes_;
    std::vector<std::pair<std::string, double>> values_;
};

// The settings every test starts from: a supply that is on, with on/off control, short delays.
const std::vector<std::pair<const char *, double>> baseSettings = {
    {"ONOFFCTRL", 1},          {"STATE", 1},           {"STATESETPT", 1},
    {"PSONDLY", 1},            {"PSOFFDLY", 1},        {"RAMPSTARTDLY", 0.1},
    {"TRIMRAMPRATE", 10},      {"TRIMSETL", 0.2},      {"STDZMINIDLY", 1},
    {"DEGAUSSETL", 0.2},       {"DEGAUSRAMPRATE", 100}, {"SOFTSTEPTIME", 0.01},
    {"DEGAUSENABLE.RVAL", 1},  {"CALBDISABLE.RVAL", 1}, {"CALBOK", 1},
    {"STDZCYCLENUM", 1},       {"STDZIMIN", -5},       {"STDZIMAX", 5},
    {"STDZIFINAL", 1},         {"IDELTAS.VAL", 0.05},  {"RAMPTIME", 0.3},
    {"TRIMMAXNUM", 5},
};

class CtrlSupply : public ::testing::Test {
protected:
    void SetUp() override
    {
        world.install();
        seqrt::useVirtualTime(true);
        const seqProgram *prog = vexaCtrlProgram();
        for (unsigned i = 0; i < prog->numChans; ++i) {
            std::string name = prog->pChan[i].chName;
            name.replace(name.find("{DEV}"), 5, dev);
            if (std::strcmp(prog->pChan[i].varType, "string") == 0)
                world.addString(name, "");
            else
                world.add(name, 0, prog->pChan[i].count);
        }
        for (const auto &[suffix, value] : baseSettings)
            world.set(pv(suffix), value);
        world.onPut = [this](const std::string &name) { supply.onPut(world, name); };
    }
    void TearDown() override
    {
        if (started_) {
            EXPECT_EQ(seqStop("supM1"), 0);
        }
        world.onPut = nullptr;
        seqrt::useVirtualTime(false);
        errlogFlush();
    }

    void start()
    {
        ASSERT_NE(seq(vexaCtrlProgram(), ("DEV=" + dev + ", name=supM1").c_str(), 0), nullptr);
        started_ = true;
        idle();
        ASSERT_EQ(state(), "vexaCtrl_request_wait");
        supply.clearWrites();
    }
    void idle() { ASSERT_TRUE(seqrt::waitIdle("supM1", 5)) << "vexaCtrl does not settle"; }
    std::string state() { return seqrt::currentState("supM1", 0); }
    void set(const std::string &suffix, double value)
    {
        world.set(pv(suffix), value);
        idle();
    }
    double get(const std::string &suffix) { return world.value(pv(suffix)); }
    void request(int code) { set("CTRL.RVAL", code); }

    // Moves virtual time in small steps until pred holds; false after limit seconds.
    bool runUntil(const std::function<bool()> &pred, double limit = 60)
    {
        for (double t = 0; t <= limit; t += step) {
            idle();
            if (pred())
                return true;
            now_ += step;
            seqrt::advanceVirtualTime(step);
            supply.tick(now_);
        }
        idle();
        return pred();
    }
    void runFor(double seconds)
    {
        runUntil([] { return false; }, seconds);
    }
    // Runs until the function has ended: the instance waits for requests again.
    bool finish(double limit = 60)
    {
        return runUntil([this] { return state() == "vexaCtrl_request_wait"; }, limit);
    }
    // True when the program showed this status message.
    bool said(const std::string &text)
    {
        const auto w = supply.writes();
        // SNLSTATMSG holds the first 39 characters.
        return std::find(w.begin(), w.end(), "SNLSTATMSG=" + text.substr(0, 39)) != w.end();
    }
    std::string messages()
    {
        std::string all;
        for (const auto &w : supply.writes())
            if (w.starts_with("SNLSTATMSG="))
                all += w.substr(11) + "\n";
        return all;
    }
    // The final function state: the value CTRLSTATE had before it was reset to 0.
    double finalState()
    {
        const auto all = supply.written("CTRLSTATE");
        return all.size() >= 2 ? all[all.size() - 2] : -1;
    }

    FakeWorld &world = FakeWorld::get();
    SupplyModel supply;
    static constexpr double step = 0.05;
    double now_ = 0;
    bool started_ = false;
};

// ---------------------------------------------------------------------------------------
// Standardize

TEST_F(CtrlSupply, StandardizeCyclesBetweenTheLimitsAndEndsOnTheFinalCurrent)
{
    struct Case {
        const char *what;
        double cycles;
        double direct;
        double iact;
        std::vector<double> setpoints;
        std::vector<double> moves;  // IMOVE: the first setpoint, then distances
    };
    const Case cases[] = {
        {"one cycle from below", 1, 0, 0, {-5, 5, 1, 1}, {-5, 10}},
        {"one cycle from above", 1, 1, 0, {5, -5, 1, 1}, {5, 10}},
        {"two cycles", 2, 0, 0, {-5, 5, -5, 5, 1, 1}, {-5, 10, 10, 10}},
        // The first limit counts as reached at once: one pass less.
        {"already at the first limit", 1, 0, -5, {-5, 5, 1, 1}, {-5, 5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        world.set(pv("STDZCYCLENUM"), c.cycles);
        world.set(pv("STDZDIRECT.RVAL"), c.direct);
        world.set(pv("IACT"), c.iact);
        world.set(pv("STDZPS.RVAL"), 1);  // supply off afterwards: no trim follows
        if (!started_)
            start();
        supply.clearWrites();
        request(FUNC_STDZ);
        ASSERT_TRUE(finish());
        EXPECT_EQ(supply.written("ICTRL"), c.setpoints);
        EXPECT_EQ(supply.written("IMOVE"), c.moves);
        EXPECT_EQ(finalState(), CS_DONE);
        EXPECT_EQ(get("STDZOK"), 1);
        EXPECT_EQ(supply.written("STDZGO"), (std::vector<double>{2, 1}));
        const auto counts = supply.written("STDZCYCLECNT");
        ASSERT_FALSE(counts.empty());
        EXPECT_EQ(counts.back(), 2 * c.cycles + 1);
        EXPECT_EQ(supply.written("STATESETPT"), std::vector<double>{0});
        EXPECT_EQ(get("STATE"), 0);
        const auto progress = supply.written("PROGRESS");
        ASSERT_GE(progress.size(), 2u);
        EXPECT_DOUBLE_EQ(progress.front(), 100 / (2 * c.cycles + 1));
        EXPECT_DOUBLE_EQ(progress[progress.size() - 2], 90);
        // The pass that checks the final current adds no share beyond 100 %.
        EXPECT_EQ(*std::max_element(progress.begin(), progress.end()), 100);
        world.set(pv("STATESETPT"), 1);
        set("STATE", 1);  // on again for the next case
    }
}

TEST_F(CtrlSupply, StandardizeWithTheSupplyLeftOnRequestsATrim)
{
    start();
    request(FUNC_STDZ);
    ASSERT_TRUE(runUntil([this] { return !supply.written("CTRL").empty(); }));
    EXPECT_EQ(supply.written("CTRL").front(), 1);
    EXPECT_TRUE(supply.written("STATESETPT").empty());
    // The request it made is taken like an operator's: a trim runs and ends.
    ASSERT_TRUE(runUntil([this] { return !supply.written("TRIMOK").empty(); }, 30));
    EXPECT_EQ(get("STATE"), 1);
}

TEST_F(CtrlSupply, StandardizeStopsWhenTheSupplyMissesASetpoint)
{
    supply.frozen = true;
    world.set(pv("STDZPS.RVAL"), 1);
    start();
    request(FUNC_STDZ);
    ASSERT_TRUE(finish());
    EXPECT_EQ(finalState(), CS_ERROR);
    EXPECT_TRUE(said("Out of tolerance; set to ifinal & abort")) << messages();
    EXPECT_TRUE(said("Error occured during ramp wait")) << messages();
    // The first limit, then the final current at once.
    EXPECT_EQ(supply.written("ICTRL"), (std::vector<double>{-5, 1}));
    EXPECT_EQ(supply.written("STDZGO"), (std::vector<double>{2, 1}));
}

TEST_F(CtrlSupply, StandardizeRefusals)
{
    struct Case {
        const char *what;
        const char *setting;
        double value;
        double state;
        const char *message;
    };
    const Case cases[] = {
        {"disabled", "STDZDISABLE.RVAL", 1, CS_DONE, "Stdz function is disabled"},
        {"slave supply", "STDZMAINPS", 1, CS_UNAVAIL, "Stdz unavailable; slave device"},
        {"calibration required", "CALBDISABLE.RVAL", 0, CS_UNAVAIL,
         "Stdz unavailabled, calibration required"},
        {"no cycles", "STDZCYCLENUM", 0, CS_ERROR, "Error occured during ramp wait"},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const double before = get(c.setting);
        world.set(pv("CALBOK"), 0);
        set(c.setting, c.value);
        supply.clearWrites();
        request(FUNC_STDZ);
        ASSERT_TRUE(finish());
        EXPECT_EQ(finalState(), c.state);
        EXPECT_TRUE(said(c.message)) << messages();
        EXPECT_TRUE(supply.written("ICTRL").empty());
        set(c.setting, before);
        world.set(pv("CALBOK"), 1);
    }
}

// ---------------------------------------------------------------------------------------
// Turn on and turn off

TEST_F(CtrlSupply, TurnOnOfASupplyWithoutSwitch)
{
    world.set(pv("STATE"), 0);
    supply.onDelay = 0.5;
    start();
    request(FUNC_TURNON);
    ASSERT_TRUE(finish(10));
    EXPECT_EQ(get("STATE"), 1);
    EXPECT_EQ(finalState(), CS_DONE);
    EXPECT_EQ(supply.written("STATESETPT"), std::vector<double>{1});
    EXPECT_EQ(supply.written("TURNEDOFF"), std::vector<double>{0});
    EXPECT_TRUE(supply.written("REVSWSET").empty());
}

TEST_F(CtrlSupply, TurnOnOfASupplyAlreadyOnDoesNothing)
{
    start();
    request(FUNC_TURNON);
    ASSERT_TRUE(finish(1));
    EXPECT_EQ(finalState(), CS_DONE);
    EXPECT_TRUE(supply.written("STATESETPT").empty());
}

TEST_F(CtrlSupply, TurnOnOfASwitchSupplyInReverseSetsNormalWithTheOnCommand)
{
    world.set(pv("PSTYPE.RVAL"), 2);
    world.set(pv("STATE"), 0);
    world.set(pv("REVSWSTATE.RVAL"), 1);
    world.set(pv("REVSWSET"), 1);
    supply.onDelay = 0.3;
    start();
    request(FUNC_TURNON);
    ASSERT_TRUE(finish(10));
    EXPECT_EQ(finalState(), CS_DONE);
    EXPECT_EQ(get("REVSWSTATE.RVAL"), 0);
    // The switch command goes out just before the on command.
    const auto w = supply.writes();
    const auto sw = std::find(w.begin(), w.end(), "REVSWSET=0");
    ASSERT_NE(sw, w.end());
    ASSERT_NE(sw + 1, w.end());
    EXPECT_EQ(*(sw + 1), "STATESETPT=1");
}

TEST_F(CtrlSupply, TurnOnOfASwitchSupplyFailsWhenTheSwitchStaysInReverse)
{
    world.set(pv("PSTYPE.RVAL"), 2);
    world.set(pv("STATE"), 0);
    world.set(pv("REVSWSTATE.RVAL"), 1);
    world.set(pv("REVSWSET"), 1);
    supply.switchStuck = true;
    start();
    request(FUNC_TURNON);
    ASSERT_TRUE(finish(10));
    EXPECT_EQ(finalState(), CS_ERROR);
    // It came on in Reverse: commanded off again, the switch to Normal.
    EXPECT_EQ(supply.written("STATESETPT"), (std::vector<double>{1, 0}));
    EXPECT_EQ(get("STATE"), 0);
}

TEST_F(CtrlSupply, TurnOnOfASwitchSupplyOnInReverseTurnsItOff)
{
    world.set(pv("PSTYPE.RVAL"), 2);
    world.set(pv("REVSWSTATE.RVAL"), 1);
    world.set(pv("REVSWSET"), 1);
    start();
    request(FUNC_TURNON);
    ASSERT_TRUE(finish(1));
    EXPECT_EQ(finalState(), CS_ERROR);
    const auto w = supply.writes();
    const auto off = std::find(w.begin(), w.end(), "STATESETPT=0");
    ASSERT_NE(off, w.end());
    ASSERT_NE(off + 1, w.end());
    EXPECT_EQ(*(off + 1), "REVSWSET=0");
}

TEST_F(CtrlSupply, TurnOnOfASupplyThatNeverComesOnTimesOut)
{
    world.set(pv("STATE"), 0);
    world.set(pv("PSONDLY"), 2);
    supply.neverOn = true;
    start();
    request(FUNC_TURNON);
    // Five checks, one every PSONDLY: about 10 s; the on command is not repeated.
    runFor(9.5);
    EXPECT_EQ(state(), "vexaCtrl_turn_on");
    ASSERT_TRUE(finish(1));
    EXPECT_EQ(finalState(), CS_TIMEOUT);
    EXPECT_EQ(supply.written("STATESETPT"), std::vector<double>{1});
}

TEST_F(CtrlSupply, TurnOnDebugLinesNameTheStatesAndTheChecks)
{
    world.set(pv("STATE"), 0);
    world.set(pv("DEBUG"), 1);
    supply.neverOn = true;
    start();
    vexaCaptureStdout();
    request(FUNC_TURNON);
    finish(6);
    const std::string out = vexaGetCapturedStdout();
    EXPECT_NE(out.find("Entering vexaCtrl_turn_on: ctrlstate=OK polarity chg=No\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\tTurning On Supply, ctrlstate=OK rampstate=Not Ramping\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("\ttimeout after "), std::string::npos) << out;
    EXPECT_NE(out.find("\tTurn On failed after, supply Off in Normal ctrlstate=Timeout\n"),
              std::string::npos) << out;
    EXPECT_EQ(finalState(), CS_TIMEOUT);
}

TEST_F(CtrlSupply, TurnOnRefusals)
{
    struct Case {
        const char *what;
        const char *setting;
        double value;
        const char *message;
    };
    const Case cases[] = {
        {"out of service", "OUTOFSERVICE", 1, "Turn On aborted, Out-of-Service"},
        {"no on/off control", "ONOFFCTRL", 0, "Turn On aborted, no digital ctrl"},
    };
    world.set(pv("STATE"), 0);
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const double before = get(c.setting);
        set(c.setting, c.value);
        supply.clearWrites();
        request(FUNC_TURNON);
        ASSERT_TRUE(finish(1));
        EXPECT_EQ(finalState(), CS_UNAVAIL);
        EXPECT_TRUE(said(c.message)) << messages();
        EXPECT_TRUE(supply.written("STATESETPT").empty());
        set(c.setting, before);
    }
}

TEST_F(CtrlSupply, TurnOff)
{
    supply.offDelay = 0.5;
    start();
    request(FUNC_TURNOFF);
    ASSERT_TRUE(finish(10));
    EXPECT_EQ(finalState(), CS_DONE);
    EXPECT_EQ(get("STATE"), 0);
    EXPECT_EQ(get("TURNEDOFF"), 1);
    const auto w = supply.writes();
    const auto ictrl = std::find(w.begin(), w.end(), "ICTRL=0");
    ASSERT_NE(ictrl, w.end());
    ASSERT_NE(ictrl + 1, w.end());
    EXPECT_EQ(*(ictrl + 1), "STATESETPT=0");
}

TEST_F(CtrlSupply, TurnOffOfASupplyAlreadyOffEndsAtOnce)
{
    world.set(pv("STATE"), 0);
    start();
    request(FUNC_TURNOFF);
    ASSERT_TRUE(finish(0.1));
    EXPECT_EQ(finalState(), CS_DONE);
    EXPECT_EQ(get("TURNEDOFF"), 1);
    EXPECT_TRUE(supply.written("STATESETPT").empty());
}

TEST_F(CtrlSupply, TurnOffRepeatsTheCommandUntilAborted)
{
    supply.stuckOn = true;
    start();
    request(FUNC_TURNOFF);
    runFor(3.1);  // PSOFFDLY 1: the command at 0, 1, 2 and 3 s
    EXPECT_EQ(supply.written("STATESETPT"), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(supply.written("ICTRL"), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(state(), "vexaCtrl_turn_off");
    set("ABORT.RVAL", 1);
    ASSERT_TRUE(finish(0.1));
    EXPECT_EQ(finalState(), CS_ABORT);
    EXPECT_TRUE(said("Turn Off aborted by user")) << messages();
}

TEST_F(CtrlSupply, TurnOffRefusals)
{
    struct Case {
        const char *what;
        double onoff;
        double outOfService;
        const char *message;
    };
    const Case cases[] = {
        {"out of service", 1, 1, "Turn Off aborted; Out-of-Service"},
        {"no on/off control", 0, 0, "Turn Off Error; no digital ctrl"},
    };
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        world.set(pv("ONOFFCTRL"), c.onoff);
        set("OUTOFSERVICE", c.outOfService);
        supply.clearWrites();
        request(FUNC_TURNOFF);
        ASSERT_TRUE(finish(1));
        EXPECT_EQ(finalState(), CS_ERROR);
        EXPECT_TRUE(said(c.message)) << messages();
        EXPECT_TRUE(supply.written("STATESETPT").empty());
    }
}

// ---------------------------------------------------------------------------------------
// Degauss

const std::vector<double> alternating = {0, 3, -1, 3, -1, 0};

class CtrlDegauss : public CtrlSupply {
protected:
    void SetUp() override
    {
        CtrlSupply::SetUp();
        // Soft steps of 0.1, 0.01 and 0.001 A: every approach step moves.
        world.set(pv("DEGAUSRAMPRATE"), 10);
    }
    void table(const std::vector<double> &points)
    {
        std::vector<double> wf(54, 0.0);
        std::copy(points.begin(), points.end(), wf.begin());
        world.set(pv("DEGAUSWF"), wf);
        world.set(pv("DEGAUSWF.NORD"), double(points.size()));
        world.set(pv("DEGAUSSUB.VALB"), points.empty() ? 0 : double(points.size() + 1));
    }
    // The point each approach ended on, in order (the last setpoint of every settle).
    std::vector<double> pointsReached()
    {
        std::vector<double> out;
        for (double s : supply.written("ICTRL")) {
            for (double p : alternating)
                if (s == p && p != 0 && (out.empty() || out.back() != s)) {
                    out.push_back(s);
                    break;
                }
        }
        return out;
    }
};

TEST_F(CtrlDegauss, ChangesPolarityAtEachSignChangeAndSwitchesOffAtTheEnd)
{
    world.set(pv("PSTYPE.RVAL"), 2);
    world.set(pv("STDZOK"), 1);
    table(alternating);
    // Late enough that every switching on fails two checks before it succeeds: the checks
    // of one change do not count against the next.
    supply.onDelay = 2.5;
    start();
    vexaCaptureStdout();
    request(FUNC_DEGAUSS);
    const bool ended = finish(120);
    const std::string out = vexaGetCapturedStdout();
    ASSERT_TRUE(ended) << state();
    EXPECT_NE(out.find("Degauss complete:  "), std::string::npos) << out;
    EXPECT_EQ(finalState(), CS_DONE);
    EXPECT_EQ(get("DEGAUSOK"), 1);
    EXPECT_EQ(get("STDZOK"), 0);
    EXPECT_GT(get("DEGAUSTIME"), 0);
    EXPECT_FALSE(world.str(pv("DEGAUSTOD")).empty());
    // Reverse for -1, Normal for 3, Reverse, and the final 0 keeps it.
    EXPECT_EQ(supply.written("REVSWSET"), (std::vector<double>{1, 0, 1}));
    // Off and on around each switch move, then off at the end.
    EXPECT_EQ(supply.written("STATESETPT"), (std::vector<double>{0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(get("STATE"), 0);
    EXPECT_EQ(pointsReached(), (std::vector<double>{3, -1, 3, -1}));
}

TEST_F(CtrlDegauss, ASwitchThatDoesNotMoveEndsInErrorAfterThreeChecks)
{
    world.set(pv("PSTYPE.RVAL"), 2);
    table({0, -2, 0});
    supply.switchStuck = true;
    start();
    request(FUNC_DEGAUSS);
    // On again in Normal: a failed check every PSONDLY (1 s), the third ends the function.
    ASSERT_TRUE(runUntil([this] { return supply.written("STATESETPT").size() == 2; }, 10));
    runFor(2.5);
    EXPECT_EQ(state(), "vexaCtrl_turn_on");
    ASSERT_TRUE(finish(1));
    EXPECT_EQ(finalState(), CS_ERROR);
    EXPECT_EQ(get("DEGAUSOK"), 0);
    // The supply that is on is switched off when the degauss ends.
    EXPECT_EQ(supply.written("STATESETPT"), (std::vector<double>{0, 1, 0}));
    EXPECT_EQ(supply.written("REVSWSET"), std::vector<double>{1});
}

TEST_F(CtrlDegauss, ApproachesEachPointInThreeSoftSteps)
{
    table({0, 2, 0});
    start();
    request(FUNC_DEGAUSS);
    ASSERT_TRUE(finish(60));
    EXPECT_EQ(finalState(), CS_DONE);
    const auto rates = supply.written("IRAMPRATE");
    // Three per point, a tenth of the one before each time.
    ASSERT_GE(rates.size(), 9u);
    for (size_t i = 0; i < 9; ++i)
        EXPECT_NEAR(rates[i], 10 * std::pow(0.1, double(i % 3)), 1e-12) << i;
    const auto ictrl = supply.written("ICTRL");
    ASSERT_FALSE(ictrl.empty());
    EXPECT_TRUE(std::find(ictrl.begin(), ictrl.end(), 1.8) != ictrl.end());
    EXPECT_TRUE(std::find(ictrl.begin(), ictrl.end(), 2) != ictrl.end());
    // Three points: PROGRESS 33, 66, 99 (integer share).
    const auto progress = supply.written("PROGRESS");
    EXPECT_NE(std::find(progress.begin(), progress.end(), 99), progress.end());
    EXPECT_EQ(std::find(progress.begin(), progress.end(), 132), progress.end());
}

TEST_F(CtrlDegauss, EveryApproachEndsOnItsTargetEvenWhenShorterThanASoftStep)
{
    // Soft steps of 10, 1 and 0.1 A: each approach of a 4 A point is shorter than its step.
    world.set(pv("SOFTSTEPTIME"), 1);
    table({0, 4, -4, 0});
    start();
    request(FUNC_DEGAUSS);
    ASSERT_TRUE(finish(120));
    EXPECT_EQ(finalState(), CS_DONE);
    const std::vector<double> want = {3.6, 3.96, 4, -3.6, -3.96, -4, 0};
    const auto ictrl = supply.written("ICTRL");
    ASSERT_EQ(ictrl.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(ictrl[i], want[i], 1e-12) << i;
}

TEST_F(CtrlDegauss, AFullTableStopsAtItsLastPoint)
{
    // 54 points, the waveform's size: the point count is one less than DEGAUSSUB.VALB.
    std::vector<double> points(54, 0.0);
    points[1] = 1;
    table(points);
    world.set(pv("TRIMTYPE"), 1);  // one move per point
    start();
    request(FUNC_DEGAUSS);
    ASSERT_TRUE(finish(120));
    EXPECT_EQ(finalState(), CS_DONE);
    const auto progress = supply.written("PROGRESS");
    ASSERT_FALSE(progress.empty());
    // 54 points with a share of 1 each, reset to 0 at the end.
    EXPECT_NE(std::find(progress.begin(), progress.end(), 54), progress.end());
    EXPECT_EQ(std::find(progress.begin(), progress.end(), 55), progress.end());
}

TEST_F(CtrlDegauss, AnEmptyTableCompletesAtOnce)
{
    table({});
    start();
    request(FUNC_DEGAUSS);
    ASSERT_TRUE(finish(1));
    EXPECT_EQ(finalState(), CS_DONE);
    EXPECT_EQ(get("DEGAUSOK"), 1);
    EXPECT_EQ(get("STATE"), 0);
    EXPECT_TRUE(supply.written("ICTRL").empty());
}

TEST_F(CtrlDegauss, Refusals)
{
    struct Case {
        const char *what;
        const char *setting;
        double value;
        const char *message;
    };
    const Case cases[] = {
        {"unavailable", "UNAVAIL", 1, "DEGAUSS aborted, PS is On and unavailable"},
        {"disabled", "DEGAUSENABLE.RVAL", 0, "DEGAUSS aborted, function disabled"},
        {"not degaussed", "PSTYPE.RVAL", 1, "DEGAUSS aborted, function not allowed"},
        {"type 3", "PSTYPE.RVAL", 3, "DEGAUSS aborted, function not allowed"},
    };
    table(alternating);
    start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const double before = get(c.setting);
        set(c.setting, c.value);
        supply.clearWrites();
        request(FUNC_DEGAUSS);
        ASSERT_TRUE(finish(1));
        EXPECT_EQ(finalState(), CS_UNAVAIL);
        EXPECT_TRUE(said(c.message)) << messages();
        EXPECT_TRUE(supply.written("ICTRL").empty());
        set(c.setting, before);
    }
}

TEST_F(CtrlDegauss, ASupplyTripEndsWithAnError)
{
    table(alternating);
    start();
    request(FUNC_DEGAUSS);
    ASSERT_TRUE(runUntil([this] { return supply.written("ICTRL").size() >= 3; }));
    const size_t written = supply.written("ICTRL").size();
    world.set(pv("INTLKSUMY"), 1);
    set("STATE", 0);
    // At once, in the middle of the soft ramp: no further point goes to the tripped supply.
    EXPECT_EQ(state(), "vexaCtrl_request_wait");
    ASSERT_TRUE(finish(10));
    EXPECT_EQ(finalState(), CS_ERROR);
    EXPECT_TRUE(said("Degauss aborted; due to Fault")) << messages();
    EXPECT_EQ(supply.written("ICTRL").size(), written);
    EXPECT_EQ(get("DEGAUSOK"), 0);
}

// ---------------------------------------------------------------------------------------
// Aborts in the middle of each function

TEST_F(CtrlSupply, AbortInTheMiddle)
{
    struct Case {
        const char *what;
        int func;
        std::function<void(FakeWorld &, SupplyModel &)> prepare;
        const char *waitIn;  // abort once the instance is in this state
        const char *message;
    };
    const Case cases[] = {
        {"standardize", FUNC_STDZ, [](FakeWorld &, SupplyModel &) {}, "vexaCtrl_ramp_wait",
         "Stdz aborted by user"},
        {"degauss", FUNC_DEGAUSS,
         [](FakeWorld &w, SupplyModel &s) {
             std::vector<double> wf(54, 0.0);
             wf[1] = 3;
             w.set(pv("DEGAUSWF"), wf);
             w.set(pv("DEGAUSSUB.VALB"), 4);
         },
         "vexaCtrl_softramp", "Degauss soft ramp aborted by user"},
        {"turn on", FUNC_TURNON,
         [](FakeWorld &w, SupplyModel &s) {
             w.set(pv("STATE"), 0);
             s.neverOn = true;
         },
         "vexaCtrl_turn_on", "Turn On aborted by user"},
        {"turn off", FUNC_TURNOFF, [](FakeWorld &w, SupplyModel &s) { s.stuckOn = true; },
         "vexaCtrl_turn_off", "Turn Off aborted by user"},
        {"polarity change", FUNC_DEGAUSS,
         [](FakeWorld &w, SupplyModel &s) {
             std::vector<double> wf(54, 0.0);
             wf[1] = -3;
             w.set(pv("DEGAUSWF"), wf);
             w.set(pv("DEGAUSSUB.VALB"), 4);
             w.set(pv("PSTYPE.RVAL"), 2);
             s.neverOn = true;
         },
         "vexaCtrl_turn_on", "Degauss aborted by user"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare(world, supply);
        if (!started_)
            start();
        supply.clearWrites();
        request(c.func);
        ASSERT_TRUE(runUntil([&] { return state() == c.waitIn; }, 20)) << state();
        set("ABORT.RVAL", 1);
        ASSERT_TRUE(finish(1));
        EXPECT_EQ(finalState(), CS_ABORT);
        EXPECT_TRUE(said(c.message)) << messages();
        set("ABORT.RVAL", 0);
        // Back to a supply that is on and behaves.
        supply.neverOn = supply.stuckOn = false;
        world.set(pv("PSTYPE.RVAL"), 0);
        world.set(pv("STATESETPT"), 1);
        set("STATE", 1);
        ASSERT_TRUE(finish(1));
    }
}

} // namespace
