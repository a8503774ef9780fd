// The execution model of the sequencer run time, with small state programs against an
// in-process channel layer and virtual time.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "vexaCaseName.h"
#include "epicsThread.h"
#include "errlog.h"
#include "iocsh.h"
#include "seqCom.h"
#include "seqFakeLayer.h"
#include "seqPvt.h"

namespace {

// What the programs did, in order.
std::mutex journalLock;
// Guarded by journalLock, because actions append to it from state-set threads while the test
// thread drains it.
std::vector<std::string> journal;

void note(const std::string &s)
{
    std::lock_guard lk(journalLock);
    journal.push_back(s);
}

// Hands back the journal and empties it; clear() is needed because a moved-from vector is valid
// but not guaranteed to be empty.
std::vector<std::string> taken()
{
    std::lock_guard lk(journalLock);
    auto j = std::move(journal);
    journal.clear();
    return j;
}

using Lines = std::vector<std::string>;

class SeqRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test runs against the fake world under virtual time; the taken() call drops lines
        // an earlier test left behind.
        FakeWorld::get().install();
        seqrt::useVirtualTime(true);
        taken();
    }
    void TearDown() override
    {
        // Stops each instance this test started that is still running, so its threads cannot act
        // on globals the next test changes.
        for (const auto &n : started_) {
            if (seqrt::instanceRunning(n.c_str())) {
                EXPECT_EQ(seqStop(n.c_str()), 0) << n;
            }
        }
        seqrt::useVirtualTime(false);
        errlogFlush();
    }
    // Starts an instance named name and waits until its state sets sleep.
    void start(seqProgram &p, const std::string &name, const std::string &macros,
               bool settle = true)
    {
        // For name "f1" and macros "P=f1" the argument becomes "name=f1,P=f1"; with no macros it
        // is just "name=f1".
        const std::string all = "name=" + name + (macros.empty() ? "" : "," + macros);
        ASSERT_NE(seq(&p, all.c_str(), 0), nullptr);
        started_.push_back(name);
        // Pass settle = false for instances whose channels never connect, since waitIdle would
        // fail on them.
        if (settle)
            idle(name);
    }
    void idle(const std::string &name)
    {
        ASSERT_TRUE(seqrt::waitIdle(name.c_str(), 5)) << name << " does not settle";
    }
    std::string state(const std::string &name, unsigned ss = 0)
    {
        return seqrt::currentState(name.c_str(), ss);
    }
    // One shared fake world for all tests; each test uses its own PV prefix so channels from
    // different tests stay apart.
    FakeWorld &world = FakeWorld::get();
    std::vector<std::string> started_;
};

// ---------------------------------------------------------------------------------------
// flow: condition order, entry and exit actions, event flags set by monitors.

struct FlowVars {
    epicsInt32 go;
    epicsInt32 self;
    epicsInt32 other;
};
enum { flowGo, flowSelf, flowOther };
enum { flowSelfEf = 1, flowOtherEf = 2 };
enum { stA, stB, stC, stD };

// Views the instance's variable block as FlowVars inside conditions and actions.
#define FLOW(v) (reinterpret_cast<FlowVars *>(v))

// All three channels are monitored; go sets no event flag, while self and other each set their own
// flag when a value arrives.
seqChan flowChans[] = {
    {"{P}:go", offsetof(FlowVars, go), "go", "int", 1, 0, NOEVFLAG, 1, 0, 0},
    {"{P}:self", offsetof(FlowVars, self), "self", "int", 1, 0, flowSelfEf, 1, 0, 0},
    {"{P}:other", offsetof(FlowVars, other), "other", "int", 1, 0, flowOtherEf, 1, 0, 0},
};

// Rows are tested in table order and the first true one fires; for go == 1 both of the last two
// rows hold, for go >= 2 only the last.
const seqWhen flowA[] = {
    {[](SS_ID ss, USER_VAR *) { return seq_efTestAndClear(ss, flowSelfEf); },
     [](SS_ID, USER_VAR *) { note("self"); }, stA},
    {[](SS_ID ss, USER_VAR *) { return seq_efTestAndClear(ss, flowOtherEf); },
     [](SS_ID, USER_VAR *) { note("to B"); }, stB},
    {[](SS_ID, USER_VAR *v) { return seqBool(FLOW(v)->go == 1); },
     [](SS_ID, USER_VAR *) { note("first"); }, stC},
    {[](SS_ID, USER_VAR *v) { return seqBool(FLOW(v)->go >= 1); },
     [](SS_ID, USER_VAR *) { note("second"); }, stD},
};
const seqWhen flowB[] = {
    {[](SS_ID ss, USER_VAR *) { return seq_efTestAndClear(ss, flowSelfEf); },
     [](SS_ID, USER_VAR *) { note("back"); }, stA},
};
// No action: C and D both fall back to A once go returns to 0.
const seqWhen flowBackWhenIdle[] = {
    {[](SS_ID, USER_VAR *v) { return seqBool(FLOW(v)->go == 0); }, nullptr, stA},
};

// The first monitor values set the synced flags; the program starts without them.
void clearFlowFlags(SS_ID ss, USER_VAR *)
{
    // Clearing here, in the program's entry function, means the first monitor values cannot fire
    // rows in state A.
    seq_efClear(ss, flowSelfEf);
    seq_efClear(ss, flowOtherEf);
}

seqState flowStates[] = {
    {.stateName = "A",
     .entryFunc = [](SS_ID, USER_VAR *) { note("entry A"); },
     .exitFunc = [](SS_ID, USER_VAR *) { note("exit A"); },
     .pWhen = flowA, .numWhen = 4},
    {.stateName = "B",
     .entryFunc = [](SS_ID, USER_VAR *) { note("entry B"); },
     .exitFunc = [](SS_ID, USER_VAR *) { note("exit B"); },
     .pWhen = flowB, .numWhen = 1},
    {.stateName = "C",
     .entryFunc = [](SS_ID, USER_VAR *) { note("entry C"); },
     .pWhen = flowBackWhenIdle, .numWhen = 1},
    {.stateName = "D",
     .entryFunc = [](SS_ID, USER_VAR *) { note("entry D"); },
     .pWhen = flowBackWhenIdle, .numWhen = 1},
};
seqSS flowSS[] = {{"flow", flowStates, 4, 0}};
// numEvFlags 2 covers flags 1 and 2; OPT_CONN makes the state set wait until every channel is
// connected.
seqProgram flowProg = {
    .magic = MAGIC, .progName = "flow", .pChan = flowChans, .numChans = 3, .pSS = flowSS,
    .numSS = 1, .varSize = sizeof(FlowVars), .numEvFlags = 2,
    .options = OPT_CONN | OPT_REENT | OPT_NEWEF, .entryFunc = clearFlowFlags};

void addFlowPvs(FakeWorld &w, const std::string &p)
{
    // Each flow test adds its own copy of the three PVs, all starting at 0.
    for (const char *s : {":go", ":self", ":other"})
        w.add(p + s, 0);
}

TEST_F(SeqRun, FirstTrueConditionInTableOrderFires)
{
    addFlowPvs(world, "f1");
    start(flowProg, "f1", "P=f1");
    EXPECT_EQ(state("f1"), "A");
    // Drains the "entry A" line from the start, so the next check sees only the transition.
    taken();

    // go == 1 makes rows 2 and 3 true: row 2 wins.
    world.set("f1:go", 1);
    idle("f1");
    EXPECT_EQ(state("f1"), "C");
    // The transition's action runs first, then the exit action of A, then the entry action of C.
    EXPECT_EQ(taken(), (Lines{"first", "exit A", "entry C"}));

    // go = 0 takes C back to A, which logs "entry A"; go = 5 then fails go == 1, so only the >=
    // row fires and leads to D.
    world.set("f1:go", 0);
    idle("f1");
    world.set("f1:go", 5);
    idle("f1");
    EXPECT_EQ(state("f1"), "D");
    EXPECT_EQ(taken(), (Lines{"entry A", "second", "exit A", "entry D"}));
}

TEST_F(SeqRun, EntryAndExitRunOnlyOnAChangeOfState)
{
    addFlowPvs(world, "f2");
    start(flowProg, "f2", "P=f2");
    // Only the entry action appears: clearFlowFlags removed the flags the first monitor values had
    // set.
    EXPECT_EQ(taken(), (Lines{"entry A"}));

    world.set("f2:self", 1);  // monitor sets the flag; the transition leads back to A
    idle("f2");
    // A transition from A back to A runs neither exit nor entry by default.
    EXPECT_EQ(taken(), (Lines{"self"}));

    world.set("f2:other", 1);
    idle("f2");
    EXPECT_EQ(state("f2"), "B");
    EXPECT_EQ(taken(), (Lines{"to B", "exit A", "entry B"}));

    world.set("f2:self", 2);
    idle("f2");
    EXPECT_EQ(state("f2"), "A");
    EXPECT_EQ(taken(), (Lines{"back", "exit B", "entry A"}));
}

TEST_F(SeqRun, TheFirstMonitorValuesSetTheSyncedFlags)
{
    addFlowPvs(world, "f0");
    // Disabled for this one start only and restored at once, so later tests see the clearing entry
    // function again.
    flowProg.entryFunc = nullptr;
    start(flowProg, "f0", "P=f0");
    flowProg.entryFunc = clearFlowFlags;
    EXPECT_EQ(state("f0"), "B");
    // Both flags were set: the first row took the first, the second row the other.
    EXPECT_EQ(taken(), (Lines{"entry A", "self", "to B", "exit A", "entry B"}));
}

TEST_F(SeqRun, StateOptionsRunEntryAndExitOnSelfTransitions)
{
    addFlowPvs(world, "f3");
    // These options make a transition from A to A run A's exit and entry actions; reset before the
    // checks so the shared table is left as it was.
    flowStates[stA].options = OPT_DOENTRYFROMSELF | OPT_DOEXITTOSELF;
    start(flowProg, "f3", "P=f3");
    taken();
    world.set("f3:self", 1);
    idle("f3");
    flowStates[stA].options = 0;
    EXPECT_EQ(taken(), (Lines{"self", "exit A", "entry A"}));
}

TEST_F(SeqRun, MonitorOfAnUnsyncedChannelSetsNoFlag)
{
    addFlowPvs(world, "f4");
    start(flowProg, "f4", "P=f4");
    taken();
    // go carries no event flag, yet the monitor update still wakes the state set and its
    // conditions are tested again.
    world.set("f4:go", 7);  // D, go is not synced
    idle("f4");
    world.set("f4:go", 0);
    idle("f4");
    // go = 7 reaches D through the >= row; go = 0 then returns to A and its entry action runs.
    EXPECT_EQ(taken(), (Lines{"second", "exit A", "entry D", "entry A"}));
}

// ---------------------------------------------------------------------------------------
// timer: delays armed after entry, restarted on every entry (self-transitions included).

enum { timerKickEf = 1 };
struct TimerVars {
    epicsInt32 kick;
};
// Offset 0 because kick is the only member of TimerVars.
seqChan timerChans[] = {
    {"{P}:kick", 0, "kick", "int", 1, 0, timerKickEf, 1, 0, 0},
};
const seqWhen timerA[] = {
    {[](SS_ID ss, USER_VAR *) { return seq_efTestAndClear(ss, timerKickEf); },
     [](SS_ID, USER_VAR *) { note("kick"); }, 0},
    {[](SS_ID ss, USER_VAR *) { return seq_delay(ss, 1); },
     [](SS_ID, USER_VAR *) { note("late"); }, 1},
    {[](SS_ID ss, USER_VAR *) { return seq_delay(ss, 0); },
     [](SS_ID, USER_VAR *) { note("timeout"); }, 1},
};
seqState timerStates[] = {
    {.stateName = "waiting",
     .delayFunc =
         [](SS_ID ss, USER_VAR *) {
             seq_delayInit(ss, 0, 1.0);
             seq_delayInit(ss, 1, 5.0);
         },
     .entryFunc = [](SS_ID, USER_VAR *) { note("entry"); },
     .pWhen = timerA, .numWhen = 3},
    {.stateName = "expired"},
};
seqSS timerSS[] = {{"timer", timerStates, 2, 2}};
seqProgram timerProg = {
    .magic = MAGIC, .progName = "timer", .pChan = timerChans, .numChans = 1, .pSS = timerSS,
    .numSS = 1, .varSize = sizeof(TimerVars), .numEvFlags = 1,
    .options = OPT_CONN | OPT_REENT | OPT_NEWEF,
    .entryFunc = [](SS_ID ss, USER_VAR *) { seq_efClear(ss, timerKickEf); }};

struct DelayCase {
    seqMask stateOptions;
    // Expected state 0.6 s after a kick that itself came 0.6 s after entry.
    const char *afterKickAnd06;  // state 0.6 s after a kick that came 0.6 s after entry
};

class SeqDelay : public SeqRun, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(SeqDelay, DelayRunsFromTheLatestEntry)
{
    const DelayCase &c = GetParam();
    // The state options of waiting decide whether the kick's self-transition re-arms the delays.
    timerStates[0].options = c.stateOptions;
    world.add("t:kick", 0);
    start(timerProg, "t", "P=t");
    EXPECT_EQ(taken(), (Lines{"entry"}));

    seqrt::advanceVirtualTime(0.6);
    idle("t");
    EXPECT_EQ(state("t"), "waiting");
    world.set("t:kick", 1);
    idle("t");
    seqrt::advanceVirtualTime(0.6);
    idle("t");
    // By default the kick re-arms the delays, so 0.6 s later only 0.6 of 1.0 s have run and
    // waiting remains; with OPT_NORESETTIMERS 1.2 s have passed since entry and the 1.0 s delay
    // has expired.
    EXPECT_EQ(state("t"), c.afterKickAnd06);
    seqrt::advanceVirtualTime(0.5);
    idle("t");
    timerStates[0].options = 0;
    // After another 0.5 s, 1.1 s have passed since the kick, so both cases have expired.
    EXPECT_EQ(state("t"), "expired");
    // The shorter delay fires first; the entry action ran once only.
    const Lines j = taken();
    EXPECT_EQ(j.back(), "timeout");
    // The kick's self-transition ran no entry action; the one "entry" line was drained right after
    // start.
    EXPECT_EQ(std::count(j.begin(), j.end(), "entry"), 0);
}

// VEXA_CASE_NAME builds each case's name from its afterKickAnd06 field.
INSTANTIATE_TEST_SUITE_P(
    TimerOptions, SeqDelay,
    ::testing::Values(DelayCase{0, "waiting"}, DelayCase{OPT_NORESETTIMERS, "expired"}),
    VEXA_CASE_NAME(afterKickAnd06));

// Advancing the clock by exactly the delay expires it, wherever the clock stood at entry:
// a difference of readings rounds below the delay for some of these offsets.
TEST_F(SeqRun, ADelayExpiresWhenTheClockReachesItExactly)
{
    // The 0.3 s delay replaces both delays for this test; the original function is put back at the
    // end.
    const auto keep = timerStates[0].delayFunc;
    timerStates[0].delayFunc = [](SS_ID ss, USER_VAR *) { seq_delayInit(ss, 0, 0.3); };
    world.add("x:kick", 0);
    // The clock moves by 0.1 k + 0.013 before each start, so each of the 24 instances enters
    // waiting at a different absolute time.
    for (int k = 0; k < 24; ++k) {
        const std::string name = "x" + std::to_string(k);
        seqrt::advanceVirtualTime(0.1 * k + 0.013);
        // All instances use P=x and share the one x:kick PV; each is stopped before the next
        // starts.
        start(timerProg, name, "P=x");
        seqrt::advanceVirtualTime(0.3);
        idle(name.c_str());
        EXPECT_EQ(state(name.c_str()), "expired") << "entered at offset " << k;
        EXPECT_EQ(seqStop(name.c_str()), 0);
    }
    timerStates[0].delayFunc = keep;
    taken();
}

TEST_F(SeqRun, RealDelaysWakeTheStateSetWithoutEvents)
{
    // Real clock for this test: the 0.05 s delay must wake the state set with no channel event at
    // all.
    seqrt::useVirtualTime(false);
    timerStates[0].delayFunc = [](SS_ID ss, USER_VAR *) { seq_delayInit(ss, 0, 0.05); };
    world.add("r:kick", 0);
    // No settle: with real time the delay may already have run out, so the loop below polls for up
    // to 5 s instead.
    start(timerProg, "r", "P=r", false);
    for (int i = 0; i < 500 && state("r") != "expired"; ++i)
        epicsThreadSleep(0.01);
    // Restores the delays the timer table is built with for the tests that follow.
    timerStates[0].delayFunc = [](SS_ID ss, USER_VAR *) {
        seq_delayInit(ss, 0, 1.0);
        seq_delayInit(ss, 1, 5.0);
    };
    EXPECT_EQ(state("r"), "expired");
}

// ---------------------------------------------------------------------------------------
// flags: event-flag semantics, and flags shared by two state sets.

enum { flagEv = 1, flagHandOver = 2 };
struct FlagVars {
    epicsInt32 ev;
    epicsInt32 go;
    epicsInt32 out;
};
seqChan flagChans[] = {
    {"{P}:ev", offsetof(FlagVars, ev), "ev", "int", 1, 0, flagEv, 1, 0, 0},
    {"{P}:go", offsetof(FlagVars, go), "go", "int", 1, 0, NOEVFLAG, 1, 0, 0},
    {"{P}:out", offsetof(FlagVars, out), "out", "int", 1, 0, NOEVFLAG, 0, 0, 0},
};
// seq_efTest leaves the flag as it is; whether firing the transition clears it depends on
// OPT_NEWEF.
const seqWhen flagTestA[] = {
    {[](SS_ID ss, USER_VAR *) { return seq_efTest(ss, flagEv); }, nullptr, 1}};
const seqWhen flagTestB[] = {
    {[](SS_ID ss, USER_VAR *) { return seq_efTest(ss, flagEv); }, nullptr, 2}};
seqState flagStates[] = {
    {.stateName = "A", .pWhen = flagTestA, .numWhen = 1},
    {.stateName = "B", .pWhen = flagTestB, .numWhen = 1},
    {.stateName = "C"},
};
// go is monitored without a flag; when it reaches 1 this state set sets flagHandOver for the
// waiter.
const seqWhen setterRows[] = {
    {[](SS_ID, USER_VAR *v) { return seqBool(reinterpret_cast<FlagVars *>(v)->go == 1); },
     [](SS_ID ss, USER_VAR *) { seq_efSet(ss, flagHandOver); }, 1}};
// The waiter state set wakes on the flag the setter raised, clears it, and puts 7 to channel 2,
// {P}:out.
const seqWhen waiterRows[] = {
    {[](SS_ID ss, USER_VAR *) { return seq_efTestAndClear(ss, flagHandOver); },
     [](SS_ID ss, USER_VAR *v) {
         reinterpret_cast<FlagVars *>(v)->out = 7;
         seq_pvPut(ss, 2, DEFAULT);
     },
     1}};
seqState setterStates[] = {{.stateName = "set", .pWhen = setterRows, .numWhen = 1},
                           {.stateName = "setDone"}};
seqState waiterStates[] = {{.stateName = "wait", .pWhen = waiterRows, .numWhen = 1},
                           {.stateName = "waitDone"}};
// Three state sets in one program, each run on its own thread.
seqSS flagSS[] = {{"flags", flagStates, 3, 0},
                  {"setter", setterStates, 2, 0},
                  {"waiter", waiterStates, 2, 0}};
// The base options leave out OPT_NEWEF; SeqFlags adds it per case.
seqProgram flagProg = {
    .magic = MAGIC, .progName = "flags", .pChan = flagChans, .numChans = 3, .pSS = flagSS,
    .numSS = 3, .varSize = sizeof(FlagVars), .numEvFlags = 2, .options = OPT_CONN | OPT_REENT,
    .entryFunc = [](SS_ID ss, USER_VAR *) { seq_efClear(ss, flagEv); }};

struct FlagCase {
    seqMask options;
    const char *after;
};
class SeqFlags : public SeqRun, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(SeqFlags, AFlagTestedByAFiredTransition)
{
    // The options are changed before start and restored after the check, since flagProg is shared
    // with other tests.
    flagProg.options = OPT_CONN | OPT_REENT | GetParam().options;
    for (const char *s : {"e:ev", "e:go", "e:out"})
        world.add(s, 0);
    start(flagProg, "e", "P=e");
    world.set("e:ev", 1);
    idle("e");
    EXPECT_EQ(state("e", 0), GetParam().after);
    flagProg.options = OPT_CONN | OPT_REENT;
}

// With OPT_NEWEF the flag stays set after A fires, so B's test is true at once and the state set
// goes on to C; without it the fired transition clears the flag and B waits.
INSTANTIATE_TEST_SUITE_P(Semantics, SeqFlags,
                         ::testing::Values(FlagCase{OPT_NEWEF, "C"},  // the flag stays set
                                           FlagCase{0, "B"}),         // cleared when fired
                         VEXA_CASE_NAME(after));

TEST_F(SeqRun, EachStateSetHasItsThreadAndFlagsWakeTheOthers)
{
    for (const char *s : {"h:ev", "h:go", "h:out"})
        world.add(s, 0);
    start(flagProg, "h", "P=h");
    EXPECT_EQ(state("h", 1), "set");
    EXPECT_EQ(state("h", 2), "wait");
    world.set("h:go", 1);
    idle("h");
    EXPECT_EQ(state("h", 1), "setDone");
    EXPECT_EQ(state("h", 2), "waitDone");
    // out reaching 7 shows the waiter was woken by the flag set on another state set's thread.
    EXPECT_EQ(world.value("h:out"), 7);
    // The first state set's thread bears the instance name, the others the name with _1 and _2
    // appended.
    EXPECT_NE(epicsThreadGetId("h"), nullptr);
    EXPECT_NE(epicsThreadGetId("h_1"), nullptr);
    EXPECT_NE(epicsThreadGetId("h_2"), nullptr);
}

// ---------------------------------------------------------------------------------------
// conn: the state sets wait for every channel; counts of channels.

struct ConnVars {
    double a;
    double b;
    epicsInt32 assigned;
    epicsInt32 connected;
    epicsInt32 channels;
};
// The third entry has an empty name and shares b's offset: it counts as a channel but is not
// assigned, so the connection wait does not include it.
seqChan connChans[] = {
    {"{P}:a", offsetof(ConnVars, a), "a", "double", 1, 0, NOEVFLAG, 1, 0, 0},
    {"{P}:b", offsetof(ConnVars, b), "b", "double", 1, 0, NOEVFLAG, 0, 0, 0},
    {"", offsetof(ConnVars, b), "spare", "double", 1, 0, NOEVFLAG, 0, 0, 0},
};
// A row with no condition fires as soon as the state set has started.
const seqWhen connRows[] = {{nullptr,
                             [](SS_ID ss, USER_VAR *v) {
                                 auto *c = reinterpret_cast<ConnVars *>(v);
                                 c->assigned = epicsInt32(seq_pvAssignCount(ss));
                                 c->connected = epicsInt32(seq_pvConnectCount(ss));
                                 c->channels = epicsInt32(seq_pvChannelCount(ss));
                                 note("ran");
                             },
                             1}};
seqState connStates[] = {{.stateName = "start", .pWhen = connRows, .numWhen = 1},
                         {.stateName = "running"}};
seqSS connSS[] = {{"conn", connStates, 2, 0}};
ConnVars connBlock;
// No OPT_REENT: the program works in connBlock itself, which is why the test reads its results
// from there.
seqProgram connProg = {
    .magic = MAGIC, .progName = "conn", .pChan = connChans, .numChans = 3, .pSS = connSS,
    .numSS = 1, .varSize = sizeof(ConnVars), .numEvFlags = 0,
    .options = OPT_CONN | OPT_NEWEF, .pVarInit = &connBlock};

TEST_F(SeqRun, OneMissingChannelKeepsTheStateSetFromStarting)
{
    world.add("c1:a", 1.5);
    start(connProg, "c1", "P=c1", false);
    // Only c1:a exists, so the state set does not start: waitIdle fails after 0.2 s and no action
    // has run.
    EXPECT_FALSE(seqrt::waitIdle("c1", 0.2));
    EXPECT_EQ(state("c1"), "");
    EXPECT_TRUE(taken().empty());

    world.add("c1:b", 2.5);
    idle("c1");
    EXPECT_EQ(state("c1"), "running");
    EXPECT_EQ(taken(), (Lines{"ran"}));
    EXPECT_EQ(connBlock.a, 1.5);      // the monitor's first value came before the start
    // a and b are assigned and connected, 2 each; the unnamed third entry raises only the channel
    // count to 3.
    EXPECT_EQ(connBlock.assigned, 2);
    EXPECT_EQ(connBlock.connected, 2);
    EXPECT_EQ(connBlock.channels, 3);
}

TEST_F(SeqRun, WithoutConnectionWaitTheStateSetStartsAtOnce)
{
    // Without OPT_CONN, for this start only, the state set runs before b exists, and only a counts
    // as connected.
    connProg.options = OPT_NEWEF;
    world.add("c2:a", 1);
    start(connProg, "c2", "P=c2");
    connProg.options = OPT_CONN | OPT_NEWEF;
    EXPECT_EQ(state("c2"), "running");
    EXPECT_EQ(connBlock.connected, 1);
}

// link: connection changes wake the state set; time stamps of the last value.

struct LinkVars {
    double x;
    epicsInt32 connected;
    epicsTimeStamp stamp;
};
seqChan linkChans[] = {SEQ_CHAN(LinkVars, "{P}:x", x, "double", NOEVFLAG, 1)};
// In "up", losing the connection fires at once, records a connected count of 0 and moves to state
// 1, down.
const seqWhen linkUpRows[] = {
    {[](SS_ID ss, USER_VAR *) { return seqBool(!seq_pvConnected(ss, 0)); },
     [](SS_ID ss, USER_VAR *v) {
         reinterpret_cast<LinkVars *>(v)->connected = epicsInt32(seq_pvConnectCount(ss));
     },
     1}};
// In "down", reconnection fires; the SYNC get fetches the value and its time stamp before the
// transition back to up.
const seqWhen linkDownRows[] = {
    {[](SS_ID ss, USER_VAR *) { return seq_pvConnected(ss, 0); },
     [](SS_ID ss, USER_VAR *v) {
         reinterpret_cast<LinkVars *>(v)->connected = epicsInt32(seq_pvConnectCount(ss));
         seq_pvGet(ss, 0, SYNC);
         reinterpret_cast<LinkVars *>(v)->stamp = seq_pvTimeStamp(ss, 0);
     },
     0}};
seqState linkStates[] = {{.stateName = "up", .pWhen = linkUpRows, .numWhen = 1},
                         {.stateName = "down", .pWhen = linkDownRows, .numWhen = 1}};
seqSS linkSS[] = {{"link", linkStates, 2, 0}};
LinkVars linkBlock;
seqProgram linkProg = {
    .magic = MAGIC, .progName = "link", .pChan = linkChans, .numChans = 1, .pSS = linkSS,
    .numSS = 1, .varSize = sizeof(LinkVars), .options = OPT_CONN | OPT_NEWEF,
    .pVarInit = &linkBlock};

TEST_F(SeqRun, ConnectionChangesWakeTheStateSet)
{
    world.add("k:x", 1);
    start(linkProg, "k", "P=k");
    EXPECT_EQ(state("k"), "up");
    world.setUp("k:x", false);
    idle("k");
    EXPECT_EQ(state("k"), "down");
    EXPECT_EQ(linkBlock.connected, 0);

    // The change made while disconnected reaches x only through the SYNC get after reconnection,
    // giving 2.
    world.set("k:x", 2);  // the value changes while the channel is away
    world.setUp("k:x", true);
    idle("k");
    EXPECT_EQ(state("k"), "up");
    EXPECT_EQ(linkBlock.connected, 1);
    EXPECT_EQ(linkBlock.x, 2);
    EXPECT_NE(linkBlock.stamp.secPastEpoch, 0u);
}

// ---------------------------------------------------------------------------------------
// reent: instances with variables of their own, copied from the initial block.

enum { reentInEf = 1 };
struct ReentVars {
    epicsInt32 in;
    double out;
    double scale;
    char tag[MAX_STRING_SIZE];
};
// Each instance starts from a copy of this block: scale 2.5 and tag "init".
const ReentVars reentInit = {0, 0, 2.5, "init"};
seqChan reentChans[] = {
    {"{P}:in", offsetof(ReentVars, in), "in", "int", 1, 0, reentInEf, 1, 0, 0},
    {"{P}:out", offsetof(ReentVars, out), "out", "double", 1, 0, NOEVFLAG, 0, 0, 0},
    {"{P}:tag", offsetof(ReentVars, tag), "tag", "string", 1, 0, NOEVFLAG, 0, 0, 0},
};
const seqWhen reentRows[] = {
    {[](SS_ID ss, USER_VAR *) { return seq_efTestAndClear(ss, reentInEf); },
     [](SS_ID ss, USER_VAR *pv) {
         auto *v = reinterpret_cast<ReentVars *>(pv);
         // scale is read before being raised: the first trigger of an instance uses 2.5, the next
         // 3.5.
         v->out = v->in * v->scale;
         v->scale += 1;
         // The tag takes the instance's own P macro, so each instance writes its own prefix.
         snprintf(v->tag, sizeof v->tag, "%s", seq_macValueGet(ss, "P"));
         seq_pvPut(ss, 1, DEFAULT);
         seq_pvPut(ss, 2, DEFAULT);
     },
     0}};
seqState reentStates[] = {{.stateName = "loop", .pWhen = reentRows, .numWhen = 1}};
seqSS reentSS[] = {{"reent", reentStates, 1, 0}};
seqProgram reentProg = {
    .magic = MAGIC, .progName = "reent", .pChan = reentChans, .numChans = 3, .pSS = reentSS,
    .numSS = 1, .varSize = sizeof(ReentVars), .numEvFlags = 1,
    .options = OPT_CONN | OPT_REENT | OPT_NEWEF,
    .entryFunc = [](SS_ID ss, USER_VAR *) { seq_efClear(ss, reentInEf); },
    .exitFunc = [](SS_ID ss, USER_VAR *) { note(std::string("exit ") + seq_macValueGet(ss, "P")); },
    .pVarInit = const_cast<ReentVars *>(&reentInit)};

TEST_F(SeqRun, ReentrantInstancesKeepTheirOwnVariables)
{
    for (const char *p : {"ra", "rb"}) {
        world.add(std::string(p) + ":in", 0);
        world.add(std::string(p) + ":out", 0);
        world.addString(std::string(p) + ":tag", "");
        start(reentProg, p, std::string("P=") + p);
    }
    world.set("ra:in", 2);
    idle("ra");
    world.set("rb:in", 4);
    idle("rb");
    // The same value again still fires the row: 4 × 3.5 = 14.
    world.set("rb:in", 4);
    idle("rb");
    EXPECT_EQ(world.value("ra:out"), 5);   // 2 x 2.5
    EXPECT_EQ(world.value("rb:out"), 14);  // 4 x 3.5: rb's scale moved on, ra's did not
    EXPECT_EQ(world.str("ra:tag"), "ra");
    EXPECT_EQ(world.str("rb:tag"), "rb");
    // The initial block is only copied; its scale is still 2.5 after both instances ran.
    EXPECT_EQ(reentInit.scale, 2.5);
}

TEST_F(SeqRun, SeqStopEndsAnInstanceCleanly)
{
    world.add("s:in", 0);
    world.add("s:out", 0);
    world.addString("s:tag", "");
    start(reentProg, "s", "P=s");
    // One channel is open on s:in while the instance runs, none after seqStop.
    EXPECT_EQ(world.channels("s:in"), 1u);
    taken();
    EXPECT_EQ(seqStop("s"), 0);
    EXPECT_FALSE(seqrt::instanceRunning("s"));
    EXPECT_EQ(world.channels("s:in"), 0u);
    // The state-set thread has finished its work; give it a moment to leave the thread list.
    for (int i = 0; i < 1000 && epicsThreadGetId("s"); ++i)
        epicsThreadSleep(0.001);
    EXPECT_EQ(epicsThreadGetId("s"), nullptr);
    EXPECT_EQ(taken(), (Lines{"exit s"}));
    // Stopping a name that is no longer running returns -1.
    EXPECT_EQ(seqStop("s"), -1);
}

TEST_F(SeqRun, SeqStopEndsAnInstanceStillWaitingForChannels)
{
    // No PVs exist for w, so the state set never starts and the program's exit function does not
    // run when it is stopped.
    start(reentProg, "w", "P=w", false);
    EXPECT_EQ(seqStop("w"), 0);
    EXPECT_FALSE(seqrt::instanceRunning("w"));
    EXPECT_TRUE(taken().empty());  // the program never ran, so neither does its exit
}

// ---------------------------------------------------------------------------------------
// io: gets, puts, their completion, status and the program types.

struct IoVars {
    epicsInt32 cmd;
    epicsInt16 s;
    epicsUInt16 us;
    epicsInt32 l;
    epicsUInt32 ul;
    epicsInt8 c;
    epicsUInt8 uc;
    double d;
    char str[MAX_STRING_SIZE];
    double arr[4];
    epicsInt32 result;
    epicsInt32 count;
    epicsInt32 status;
    epicsInt32 severity;
};
// Indexes into ioChans; ioS through ioArr form the range the get and put loops walk.
enum { ioCmd, ioS, ioUs, ioL, ioUl, ioC, ioUc, ioD, ioStr, ioArr };
enum { ioCmdEf = 1 };
seqChan ioChans[] = {
    {"{P}:cmd", offsetof(IoVars, cmd), "cmd", "int", 1, 0, ioCmdEf, 1, 0, 0},
    {"{P}:s", offsetof(IoVars, s), "s", "short", 1, 0, NOEVFLAG, 0, 0, 0},
    {"{P}:us", offsetof(IoVars, us), "us", "unsigned short", 1, 0, NOEVFLAG, 0, 0, 0},
    {"{P}:l", offsetof(IoVars, l), "l", "long", 1, 0, NOEVFLAG, 0, 0, 0},
    {"{P}:ul", offsetof(IoVars, ul), "ul", "unsigned long", 1, 0, NOEVFLAG, 0, 0, 0},
    {"{P}:c", offsetof(IoVars, c), "c", "char", 1, 0, NOEVFLAG, 0, 0, 0},
    {"{P}:uc", offsetof(IoVars, uc), "uc", "unsigned char", 1, 0, NOEVFLAG, 0, 0, 0},
    {"{P}:d", offsetof(IoVars, d), "d", "double", 1, 0, NOEVFLAG, 0, 0, 0},
    {"{P}:str", offsetof(IoVars, str), "str", "string", 1, 0, NOEVFLAG, 0, 0, 0},
    {"{P}:arr", offsetof(IoVars, arr), "arr", "double", 4, 0, NOEVFLAG, 0, 0, 0},
};
// With no OPT_REENT the program runs directly in io, which the tests read and write.
IoVars io;
#define IO(v) (reinterpret_cast<IoVars *>(v))

enum { ioIdle, ioGetWait, ioPutWait };
const seqWhen ioIdleRows[] = {
    {[](SS_ID ss, USER_VAR *v) { return seqBool(IO(v)->cmd == 3 && seq_efTestAndClear(ss, ioCmdEf)); },
     [](SS_ID ss, USER_VAR *v) { IO(v)->result = seq_pvGet(ss, ioD, ASYNC); }, ioGetWait},
    {[](SS_ID ss, USER_VAR *v) { return seqBool(IO(v)->cmd == 4 && seq_efTestAndClear(ss, ioCmdEf)); },
     [](SS_ID ss, USER_VAR *v) { IO(v)->result = seq_pvPut(ss, ioD, ASYNC); }, ioPutWait},
    {[](SS_ID ss, USER_VAR *) { return seq_efTestAndClear(ss, ioCmdEf); },
     [](SS_ID ss, USER_VAR *pv) {
         IoVars *v = IO(pv);
         switch (v->cmd) {
         case 1:  // synchronous gets of every type
             v->result = 0;
             for (VAR_ID i = ioS; i <= ioArr; ++i)
                 v->result |= seq_pvGet(ss, i, SYNC) != pvStatOK;
             v->count = epicsInt32(seq_pvCount(ss, ioArr));
             break;
         case 2:  // plain puts of every type
             v->result = 0;
             for (VAR_ID i = ioS; i <= ioArr; ++i)
                 v->result |= seq_pvPut(ss, i, DEFAULT) != pvStatOK;
             break;
         case 5:
             v->result = seq_pvPut(ss, ioD, SYNC);
             break;
         case 6:
             v->result = seq_pvGet(ss, ioD, DEFAULT);
             // Status and severity are those of the value the get just returned.
             v->status = seq_pvStatus(ss, ioD);
             v->severity = seq_pvSeverity(ss, ioD);
             break;
         }
     },
     ioIdle}};
const seqWhen ioGetRows[] = {
    {[](SS_ID ss, USER_VAR *) { return seq_pvGetComplete(ss, ioD); },
     [](SS_ID, USER_VAR *) { note("got"); }, ioIdle}};
const seqWhen ioPutRows[] = {
    {[](SS_ID ss, USER_VAR *) { return seq_pvPutComplete(ss, ioD, 1, 0, nullptr); },
     [](SS_ID, USER_VAR *) { note("put done"); }, ioIdle}};
seqState ioStates[] = {
    {.stateName = "idle", .pWhen = ioIdleRows, .numWhen = 3},
    {.stateName = "getWait", .pWhen = ioGetRows, .numWhen = 1},
    {.stateName = "putWait", .pWhen = ioPutRows, .numWhen = 1},
};
seqSS ioSS[] = {{"io", ioStates, 3, 0}};
seqProgram ioProg = {
    .magic = MAGIC, .progName = "io", .pChan = ioChans, .numChans = 10, .pSS = ioSS,
    .numSS = 1, .varSize = sizeof(IoVars), .numEvFlags = 1,
    .options = OPT_CONN | OPT_NEWEF, .pVarInit = &io};

class SeqIo : public SeqRun {
protected:
    void SetUp() override
    {
        SeqRun::SetUp();
        // io is reset before the instance starts so each test begins from zero values.
        io = IoVars{};
        for (const char *s : {"cmd", "s", "us", "l", "ul", "c", "uc", "d"})
            world.add(std::string("io:") + s, 0);
        world.addString("io:str", "");
        // Three elements against the variable's four, so the fourth array element is left
        // untouched by a get.
        world.add("io:arr", 0, 3);  // fewer elements than the variable has
        start(ioProg, "io", "P=io");
    }
    void command(int cmd)
    {
        // Writing cmd fires its monitor, which sets ioCmdEf; the helper then waits for the state
        // set to finish the command.
        world.set("io:cmd", cmd);
        idle("io");
    }
};

TEST_F(SeqIo, SynchronousGetsConvertEveryProgramType)
{
    world.set("io:s", -12);
    world.set("io:us", 65000);
    world.set("io:l", -100000);
    world.set("io:ul", 4000000000.0);
    world.set("io:c", 200);  // a byte: -56 as a signed char
    world.set("io:uc", 200);
    world.set("io:d", 1.25);
    world.setString("io:str", "hello");
    world.set("io:arr", std::vector<double>{1, 2, 3});
    command(1);
    EXPECT_EQ(io.result, 0);
    EXPECT_EQ(io.s, -12);
    EXPECT_EQ(io.us, 65000);
    EXPECT_EQ(io.l, -100000);
    EXPECT_EQ(io.ul, 4000000000u);
    EXPECT_EQ(io.c, -56);
    EXPECT_EQ(io.uc, 200);
    EXPECT_EQ(io.d, 1.25);
    EXPECT_STREQ(io.str, "hello");
    EXPECT_EQ(io.arr[2], 3);
    // Only three elements came from the channel; the fourth stays at 0 from the reset in SetUp.
    EXPECT_EQ(io.arr[3], 0);
    EXPECT_EQ(io.count, 3);  // the channel's elements, not the variable's
}

TEST_F(SeqIo, PlainPutsCarryEveryProgramType)
{
    io.s = -3;
    io.us = 60000;
    io.l = 123456;
    io.ul = 3000000000u;
    io.c = -1;
    io.uc = 255;
    io.d = -0.5;
    strcpy(io.str, "forty characters at most");
    io.arr[0] = 9;
    io.arr[1] = 8;
    io.arr[2] = 7;
    command(2);
    EXPECT_EQ(io.result, 0);
    EXPECT_EQ(world.value("io:s"), -3);
    EXPECT_EQ(world.value("io:us"), 60000);
    EXPECT_EQ(world.value("io:l"), 123456);
    EXPECT_EQ(world.value("io:ul"), 3000000000.0);
    // The signed char -1 arrives in the channel as the byte value 255.
    EXPECT_EQ(world.value("io:c"), 255);
    EXPECT_EQ(world.value("io:uc"), 255);
    EXPECT_EQ(world.value("io:d"), -0.5);
    EXPECT_EQ(world.str("io:str"), "forty characters at most");
    EXPECT_EQ(world.value("io:arr", 2), 7);
}

TEST_F(SeqIo, AsynchronousGetCompletesInACondition)
{
    world.set("io:d", 3.5);
    command(3);
    EXPECT_EQ(io.result, pvStatOK);
    EXPECT_EQ(state("io"), "idle");
    EXPECT_EQ(taken(), (Lines{"got"}));
    EXPECT_EQ(io.d, 3.5);
}

TEST_F(SeqIo, AsynchronousPutWaitsForItsCompletion)
{
    world.holdPuts("io:d", true);
    io.d = 8;
    command(4);
    // The put's value already reached the world, but completion is held, so the state set stays in
    // putWait.
    EXPECT_EQ(state("io"), "putWait");
    EXPECT_EQ(world.value("io:d"), 8);
    world.completePuts("io:d", true);
    idle("io");
    EXPECT_EQ(state("io"), "idle");
    EXPECT_EQ(taken(), (Lines{"put done"}));
}

TEST_F(SeqIo, SynchronousPutReportsAFailedCompletion)
{
    world.holdPuts("io:d", true);
    // The state set blocks in the SYNC put until its completion, so the test polls for the put to
    // arrive rather than waiting for idle.
    world.set("io:cmd", 5);
    for (int i = 0; i < 500 && world.puts("io:d") == 0; ++i)
        epicsThreadSleep(0.002);
    // Completing with failure makes the SYNC put return pvStatERROR.
    world.completePuts("io:d", false);
    idle("io");
    EXPECT_EQ(io.result, pvStatERROR);
}

TEST_F(SeqIo, StatusAndSeverityOfTheLastValue)
{
    world.setAlarm("io:d", 4 /* HIGH */, 2 /* MAJOR */);
    command(6);
    EXPECT_EQ(io.result, pvStatOK);
    EXPECT_EQ(io.status, 4);
    EXPECT_EQ(io.severity, pvSevrMAJOR);
}

TEST_F(SeqIo, RequestsToADisconnectedChannelFailWithoutWaiting)
{
    // With io:d disconnected, the get and the SYNC put both return pvStatDISCONN at once instead
    // of waiting.
    world.setUp("io:d", false);
    command(6);
    EXPECT_EQ(io.result, pvStatDISCONN);
    EXPECT_EQ(io.status, pvStatDISCONN);
    command(5);
    EXPECT_EQ(io.result, pvStatDISCONN);
}

// ---------------------------------------------------------------------------------------
// Bad tables and calls give messages, never crashes.

TEST_F(SeqRun, BadTablesAreRefused)
{
    // Type name the run time does not accept.
    seqChan badType[] = {{"x", 0, "x", "float128", 1, 0, 0, 0, 0, 0}};
    // Two doubles at offset 8 end at byte 24, past varSize 16.
    seqChan outside[] = {{"x", 8, "x", "double", 2, 0, 0, 0, 0, 0}};
    // Event flag 3 with numEvFlags 2.
    seqChan badFlag[] = {{"x", 0, "x", "int", 1, 0, 3, 1, 0, 0}};
    seqState one[] = {{.stateName = "s"}};
    seqSS ss[] = {{"ss", one, 1, 0}};
    struct Case {
        const char *what;
        seqProgram prog;
    };
    char block[16] = {};
    const Case cases[] = {
        {"magic", {.magic = 1, .progName = "b", .pSS = ss, .numSS = 1, .pVarInit = block}},
        {"no state set", {.magic = MAGIC, .progName = "b", .pVarInit = block}},
        {"type", {.magic = MAGIC, .progName = "b", .pChan = badType, .numChans = 1,
                  .pSS = ss, .numSS = 1, .varSize = 16, .pVarInit = block}},
        {"outside", {.magic = MAGIC, .progName = "b", .pChan = outside, .numChans = 1,
                     .pSS = ss, .numSS = 1, .varSize = 16, .pVarInit = block}},
        {"flag", {.magic = MAGIC, .progName = "b", .pChan = badFlag, .numChans = 1,
                  .pSS = ss, .numSS = 1, .varSize = 16, .numEvFlags = 2, .pVarInit = block}},
        {"queues", {.magic = MAGIC, .progName = "b", .pSS = ss, .numSS = 1, .numQueues = 1,
                    .pVarInit = block}},
    };
    // Copied to a non-const program because seq takes a plain pointer.
    for (const auto &c : cases) {
        seqProgram p = c.prog;
        EXPECT_EQ(seq(&p, "", 0), nullptr) << c.what;
    }
    EXPECT_EQ(seq(nullptr, "", 0), nullptr);
}

TEST_F(SeqRun, ATransitionToAStateThatDoesNotExistStopsTheInstance)
{
    // No condition and a transition to state 9 in a program with one state.
    static const seqWhen rows[] = {{nullptr, nullptr, 9}};
    // Static so the tables outlive this function, since the instance's thread keeps reading them.
    static seqState states[] = {{.stateName = "s", .pWhen = rows, .numWhen = 1}};
    static seqSS ss[] = {{"ss", states, 1, 0}};
    static char block[8];
    static seqProgram p = {.magic = MAGIC, .progName = "lost", .pSS = ss, .numSS = 1,
                           .varSize = 8, .pVarInit = block};
    ASSERT_NE(seq(&p, "name=lost", 0), nullptr);
    for (int i = 0; i < 500 && seqrt::instanceRunning("lost"); ++i)
        epicsThreadSleep(0.005);
    EXPECT_FALSE(seqrt::instanceRunning("lost"));
}

TEST_F(SeqRun, UnknownFlagsAndDelaysAreIgnored)
{
    static const seqWhen rows[] = {
        {[](SS_ID ss, USER_VAR *) {
             seq_efSet(ss, 5);
             seq_delayInit(ss, 3, 1.0);
             // Flag 5 is beyond numEvFlags, delay 3 was never declared, and flag 0 is not a valid
             // flag; none of them makes the condition true, so row 0 never fires.
             return seqBool(seq_efTest(ss, 0) || seq_delay(ss, 3));
         },
         nullptr, 0},
        {[](SS_ID ss, USER_VAR *) { return seqBool(seq_pvGet(ss, 42, SYNC) == pvStatERROR); },
         nullptr, SEQ_EXIT_STATE}};
    static seqState states[] = {{.stateName = "s", .pWhen = rows, .numWhen = 2}};
    static seqSS ss[] = {{"ss", states, 1, 0}};
    static char block[8];
    static seqProgram p = {.magic = MAGIC, .progName = "odd", .pSS = ss, .numSS = 1,
                           .varSize = 8, .numEvFlags = 1, .pVarInit = block};
    ASSERT_NE(seq(&p, "name=odd", 0), nullptr);
    for (int i = 0; i < 500 && seqrt::instanceRunning("odd"); ++i)
        epicsThreadSleep(0.005);
    EXPECT_FALSE(seqrt::instanceRunning("odd"));  // the exit transition ended it
}

// ---------------------------------------------------------------------------------------
// Shell commands.

TEST_F(SeqRun, ShellCommandsStartShowAndStopInstances)
{
    seqRegisterSequencerCommands();
    seqRegisterSequencerProgram(&flowProg);
    EXPECT_EQ(seqFindProgByName("flow"), &flowProg);
    addFlowPvs(world, "sh");
    ASSERT_EQ(iocshCmd("seq flow \"P=sh,name=shflow\""), 0);
    // Recorded so TearDown stops the instance if a check below fails first.
    started_.push_back("shflow");
    idle("shflow");

    vexaCaptureStdout();
    seqShow(nullptr);
    seqShow("shflow");
    // The name filter "other" limits the listing to sh:other, so sh:go does not appear.
    seqChanShow("shflow", "other");
    iocshCmd("seq nosuchprogram");
    const std::string out = vexaGetCapturedStdout();
    EXPECT_NE(out.find("shflow"), std::string::npos);
    EXPECT_NE(out.find("Current state = \"A\""), std::string::npos);
    EXPECT_NE(out.find("Channel name: \"sh:other\""), std::string::npos);
    EXPECT_EQ(out.find("Channel name: \"sh:go\""), std::string::npos);
    EXPECT_NE(out.find("Can't find sequencer 'nosuchprogram'."), std::string::npos);

    ASSERT_EQ(iocshCmd("seqStop shflow"), 0);
    EXPECT_FALSE(seqrt::instanceRunning("shflow"));
}

TEST_F(SeqRun, UndefinedMacroLeavesTheNameAsWritten)
{
    // No P macro is given, so no channel name resolves; the instance is not settled and TearDown
    // stops it.
    start(flowProg, "um", "", false);
    vexaCaptureStdout();
    seqChanShow("um", "-");
    const std::string out = vexaGetCapturedStdout();
    EXPECT_NE(out.find("Channel name: \"{P}:go\""), std::string::npos);
}

} // namespace
