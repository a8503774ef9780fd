// The per-pulse setpoint unit on the stand-in's timers and time base, fed by the timing
// pipeline with scripted patterns.
#include <bsp.h>
#include <bspSim.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drvQeb.h"
#include "drvQebTimer.h"
#include "epicsThread.h"
#include "evrTestSupport.h"
#include "registryFunction.h"
#include "seqCom.h"
#include "zupa.h"

namespace {

char *S(const char *s) { return const_cast<char *>(s); }

// Waits on a condition with a generous bound.
template <class F> bool waitFor(F cond, double seconds = 10.0)
{
    for (double t = 0; t < seconds; t += 0.001) {
        if (cond())
            return true;
        epicsThreadSleep(0.001);
    }
    return cond();
}

// What the timer test's own routine saw.
struct TimerShot {
    std::atomic<int> calls{0};
    std::atomic<void *> arg{nullptr};
    std::atomic<bool> atInterruptLevel{false};
    std::chrono::steady_clock::time_point at;
};
TimerShot timerShot;
int timerShotArg;
qebTimer_ts *spareTimer;

void timerShotRoutine(void *arg)
{
    timerShot.at = std::chrono::steady_clock::now();
    timerShot.arg = arg;
    timerShot.atInterruptLevel = bspSim::inInterrupt();
    timerShot.calls++;
}

// One suite-wide configuration: units and multiplexers are never freed. The board has three
// timers: U and V take two, the timer test the third, so any later unit gets none.
class Qeb : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool done = false;
        if (done)
            return;
        done = true;
        bspSim::setTimers(3, 33333333);
        registryFunctionAdd("qebUsrPullDummy", reinterpret_cast<REGISTRYFUNCTION>(qebUsrPullDummy));
        registryFunctionAdd("qebUsrPushDummy", reinterpret_cast<REGISTRYFUNCTION>(qebUsrPushDummy));
        ASSERT_EQ(createQeb(S("U"), 3, S("unit under test")), 0);
        ASSERT_EQ(createMux(S("U"), S("X:Y"), S("qebUsrPushDummy"), S("qebUsrPullDummy"), S("first")), 0);
        ASSERT_EQ(createMux(S("U"), S("X:Z:W"), S("qebUsrPushDummy"), S("qebUsrPullDummy"), S("second")), 0);
        ASSERT_EQ(createQeb(S("V"), 0, S("second unit")), 0);
        ASSERT_EQ(createMux(S("V"), S("ABC"), S("qebUsrPushDummy"), S("qebUsrPullDummy"), S("")), 0);
        ASSERT_EQ(createMux(S("V"), S(":AB"), S("qebUsrPushDummy"), S("qebUsrPullDummy"), S("")), 0);
        spareTimer = qebTimerSetup(timerShotRoutine, &timerShotArg);
        ASSERT_NE(spareTimer, nullptr);
    }
};

// Modifier word 1 of the scripted pulses selects the slot: bit 0 slot 0, bit 1 slot 1.
int slotOfWord1(epicsUInt32 w) { return w == 1u ? 0 : w == 2u ? 1 : -1; }

// The slot a pipeline stage's pattern should match, from the pattern the timing layer holds.
int expectedSlot(evrTimeId_te stage)
{
    epicsTimeStamp t;
    evrModifier_ta mod{};
    epicsUInt32 status = 0;
    evrTimeGetFromPipeline(&t, stage, mod, &status, nullptr, nullptr, nullptr);
    return slotOfWord1(mod[1]);
}

// n fiducials of pulses carrying word 1, as the timing task runs them.
void feed(unsigned n, epicsUInt32 word1)
{
    static epicsUInt32 pulse = 50000;
    for (unsigned i = 0; i < n; ++i) {
        evrMessagePattern_ts p = evrtest::patternNow(pulse += 3, 0.0);
        p.modifier_a[1] = word1;
        evrtest::writePattern(p);
        evrtest::fiducial();
        evrtest::clockAdvance(1.0 / 360);
    }
}

void clearPatternSlots(qeb_ts *q)
{
    const evrModifier_ta zero{};
    for (int s = 0; s < QEB_MAX_SLOTS; ++s) {
        ASSERT_EQ(putInclusionModifier(q, s, zero), 0);
        ASSERT_EQ(putExclusionModifier(q, s, zero), 0);
        q->patternData[s].beamCode = 0;
        q->patternData[s].timeSlot = 0;
    }
}

// Slot 0 takes pulses with bit 0 of modifier word 1, slot 1 those with bit 1; slots 2 and 3
// ask for a bit no pulse carries; slot 4 matches everything but takes no part.
int scriptedSlot(unsigned pulse) { return pulse % 5 == 0 ? 0 : pulse % 5 == 1 ? 1 : pulse % 5 == 2 ? 0 : -1; }

epicsUInt32 scriptedWord1(unsigned pulse)
{
    int s = scriptedSlot(pulse);
    return s == 0 ? 1u : s == 1 ? 2u : 0u;
}

TEST_F(Qeb, SevenHundredTwentyFiducialsOfAScriptedPattern)
{
    qeb_ts *u = findQeb("U");
    ASSERT_NE(u, nullptr);
    ASSERT_NE(u->pQebTimer, nullptr);
    ASSERT_EQ(putInclusionMask(u, 0, 1, 1u), 0);
    ASSERT_EQ(putInclusionMask(u, 1, 1, 2u), 0);
    ASSERT_EQ(putInclusionMask(u, 2, 4, 0x80000000u), 0);
    ASSERT_EQ(putInclusionMask(u, 3, 4, 0x80000000u), 0);
    ASSERT_EQ(putInclusionMask(u, 16, 1, 1u), -1);
    ASSERT_EQ(putInclusionMask(u, 0, 6, 1u), -1);
    std::string init = captureErrlog([] { ASSERT_EQ(qebInitialize(), 0); });
    EXPECT_NE(init.find("qebUsrPullDummyInit: qeb(U), mux(X:Y)\n"), std::string::npos) << init;
    EXPECT_NE(init.find("qebUsrPushDummyInit: qeb(U), mux(X:Z:W)\n"), std::string::npos) << init;

    evrtest::freshTiming();
    mux_ts *m1 = findMux("U", "X:Y");
    mux_ts *m2 = findMux("U", "X:Z:W");
    ASSERT_TRUE(m1 && m2);
    // What each pulse must match follows from the patterns the pipeline holds, not from the
    // unit's own counters.
    std::vector<int> cur, adv;
    unsigned matched = 0;
    const unsigned base = 1000;
    for (unsigned i = 0; i < 720; ++i) {
        evrMessagePattern_ts p = evrtest::patternNow(base + 3 * i, 0.0);
        p.modifier_a[1] = scriptedWord1(i);
        evrtest::writePattern(p);
        evrtest::fiducial();
        evrtest::clockAdvance(1.0 / 360);
        cur.push_back(expectedSlot(evrTimeCurrent));
        adv.push_back(expectedSlot(evrTimeNext3));
        matched += adv.back() >= 0;
        qebFiducial(u);
        // Processing runs on the timer's expiry; wait for it before the next fiducial.
        ASSERT_TRUE(waitFor([&] { return m2->pMuxDebugInfo->usrPushCounter == matched; }))
            << "fiducial " << i;
        if (adv.back() >= 0) {
            EXPECT_EQ(u->advance.matchedDataSlot, unsigned(adv.back())) << "fiducial " << i;
        }
        if (cur.back() >= 0) {
            EXPECT_EQ(u->current.matchedDataSlot, unsigned(cur.back())) << "fiducial " << i;
        }
    }
    EXPECT_EQ(u->fiducialCounter, 720u);
    EXPECT_EQ(u->droppedPulseCounter, 0u);
    // The script gives each of slots 0 and 1 and no slot a share of the pulses.
    EXPECT_GT(matched, 360u);
    EXPECT_LT(matched, 720u);
    EXPECT_EQ(m1->pMuxDebugInfo->usrPullCounter, matched);
    EXPECT_EQ(m2->pMuxDebugInfo->usrPullCounter, matched);
    EXPECT_EQ(m1->pMuxDebugInfo->usrPushCounter, matched);
    EXPECT_EQ(u->callbackCallCounter, matched);

    // The snapshot at fiducial 720 holds fiducials 360..719. The current pulse of fiducial i
    // is the one written pipeline-depth fiducials earlier; the advance stage 3 sees it
    // earlier still, so the advance history leads the current one.
    int lead = -1;
    for (int d = 0; d < 5 && lead < 0; ++d) {
        bool same = true;
        for (int k = 0; k + d < QEB_HISTORY_LEN; ++k)
            same = same && u->advance.snapshot_history[k] == u->current.snapshot_history[k + d];
        if (same)
            lead = d;
    }
    EXPECT_GT(lead, 0) << "advance history does not lead the current one";
    int depth = -1;
    for (int d = 0; d < 6 && depth < 0; ++d) {
        bool same = true;
        for (int k = 0; k < QEB_HISTORY_LEN; ++k)
            same = same && u->current.snapshot_history[k] == scriptedSlot(360 + k - d);
        if (same)
            depth = d;
    }
    EXPECT_GE(depth, 0) << "current history does not follow the script";
    for (int k = 0; k < QEB_HISTORY_LEN; ++k) {
        EXPECT_EQ(u->advance.snapshot_history[k], adv[360 + k]) << k;
        EXPECT_EQ(u->current.snapshot_history[k], cur[360 + k]) << k;
    }

    // The current match stamps the current slot's time; the pulse identifier check uses it.
    ZupaBlob blob{};
    blob.hdr.vers = ZUPA_VERSION;
    blob.hdr.type = ZUPA_TYPE_DBL;
    blob.hdr.tsLo = u->current.prev_timestamp[u->current.matchedDataSlot].nsec;
    EXPECT_EQ(qebVerifyPulseIdZupaBlob(&blob, m1), 0);
    blob.hdr.tsLo ^= 1;
    EXPECT_EQ(qebVerifyPulseIdZupaBlob(&blob, m1), -1);
    blob.hdr.type = ZUPA_TYPE_FLT;
    EXPECT_EQ(qebVerifyPulseIdZupaBlob(&blob, m1), -2);
    blob.hdr.type = ZUPA_TYPE_DBL;
    blob.hdr.vers = 0x12;
    EXPECT_EQ(qebVerifyPulseIdZupaBlob(&blob, m1), -2);
    EXPECT_EQ(qebVerifyPulseIdZupaBlob(nullptr, m1), -1);

    std::string out;
    std::string err = captureErrlog([&] { out = captureStdout([] { qebReport(1); }); });
    for (const char *want : {"drvQeb Report\n", "QEB  name                          : U\n",
                             "     fiducial counter              : 720\n",
                             "     number of muxes               : 2\n"
                             "     delay for timer isr     (usec): ",
                             "  MUX name (attribute)                : X:Y\n",
                             "    device name                       : X:Z\n",
                             "    data pull function                : qebUsrPullDummy (",
                             "Data slot F : pUsr1 (", "drvQeb ",
                             "drvQebTimer: 3 timers have been allocated.\n",
                             "    Inclusion mask and Exclusion mask:\n"})
        EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
    for (const char *want : {"data slot 0\n", "    inclusion mask:  (5) 0x00000000  (4) 0x00000000  (3) 0x00000000  (2) 0x00000000  (1) 0x00000001  (0) 0x00000000\n",
                             "    history of current pattern matching:", "    history of advance pattern matching:"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

TEST_F(Qeb, NamesIdsAndAssociations)
{
    qeb_ts *v = findQeb("V");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(findQeb("U")->id, 0x00000u);
    EXPECT_EQ(v->id, 0x10000u);
    EXPECT_EQ(findMux("V", ":AB")->id, 0x10001u);
    EXPECT_EQ(findMuxwithOnlyId(0x10001u), findMux("V", ":AB"));
    EXPECT_EQ(findMuxbyId(0x00000u, 0x00001u), findMux("U", "X:Z:W"));
    struct { const char *name, *device; } devs[] = {{"X:Y", "X"}, {"X:Z:W", "X:Z"}, {"ABC", "ABC"}, {":AB", ":AB"}};
    for (auto &d : devs)
        EXPECT_STREQ(getDevNameFromMux(findMuxwithOnlyName(d.name)), d.device) << d.name;
    // A further unit gets no timer; the queue takes its pulses at once.
    std::string err = captureErrlog([] {
        static bool w = (createQeb(S("W"), 0, S("no timer")), true);
        (void)w;
    });
    ASSERT_NE(findQeb("W"), nullptr);
    EXPECT_EQ(findQeb("W")->pQebTimer, nullptr);

    struct Case { const char *a, *b; int rc; const char *msg; } cases[] = {
        {"X:Y", "ABC", -1, "makeAssociation: two muxes have to be in same QEB\n"},
        {"nope", "gone", -1, "makeAssociation: could not find the mux for the attribute (nope)\n"},
        {"X:Y", "gone", -1, "makeAssociation: could not find the mux for the attribute (gone)\n"},
        {"ABC", ":AB", 0, ""},
    };
    for (auto &c : cases) {
        int rc = 99;
        std::string e = captureErrlog([&] { rc = makeAssociation(S(c.a), S(c.b)); });
        EXPECT_EQ(rc, c.rc) << c.a;
        EXPECT_EQ(e, c.msg) << c.a;
    }
    EXPECT_EQ(findMuxwithOnlyName("ABC")->pAssociation, findMuxwithOnlyName(":AB"));
    EXPECT_EQ(findMuxwithOnlyName(":AB")->pAssociation, findMuxwithOnlyName("ABC"));

    std::string e = captureErrlog([] {
        EXPECT_EQ(createMux(S("V"), S("NOFN"), S("pushMissing"), S("pullMissing"), S("")), 0);
        EXPECT_EQ(createMux(S("none"), S("Q"), S("a"), S("b"), S("")), -1);
    });
    EXPECT_EQ(e, "createMux(NOFN): could not find user function pushMissing.\n"
                 "createMux(NOFN): could not find user function pullMissing.\n"
                 "createMux: there is not QEB which has name none\n");
    EXPECT_EQ(findMuxwithOnlyName("NOFN")->pPushFunc, nullptr);

    char buf[40];
    EXPECT_EQ(makeZupaPVNamewithSlotNumber("X:Y", buf, sizeof buf, 2), 13);
    EXPECT_STREQ(buf, "X:Y:GETZUPA_2");
    char small[8];
    EXPECT_EQ(makeZupaPVNamewithSlotNumber("X:Y", small, sizeof small, 2), -1);
}

TEST_F(Qeb, DataSlotAccessorsFollowTheMatchedSlotsAndTheModes)
{
    qeb_ts *v = findQeb("V");
    ASSERT_NE(v, nullptr);
    mux_ts *m = findMux("V", "ABC");
    for (int i = 0; i < QEB_MAX_SLOTS; ++i) {
        m->dataSlot[i].staticData = 100 + i;
        m->dataSlot[i].zupaData = 200 + i;
    }
    v->advance.matchedDataSlot = 3;
    v->current.matchedDataSlot = 5;
    struct { epicsUInt8 muxMode, unitMode; double vMux, unit; } cases[] = {
        {0, 0, 103, 103}, {1, 0, 203, 103}, {0, 1, 103, 203}, {1, 1, 203, 203}};
    for (auto &c : cases) {
        m->fbckMode = c.muxMode;
        v->fbckMode = c.unitMode;
        EXPECT_EQ(getDataFromDataSlot_vMux(m), c.vMux);
        EXPECT_EQ(getDataFromDataSlot(m), c.unit);
    }
    m->fbckMode = v->fbckMode = 0;
    EXPECT_EQ(setDataToZupaDataSlot(m, 7.5), 0);
    EXPECT_EQ(m->dataSlot[5].zupaData, 7.5);
    EXPECT_EQ(setDataToZupaDataSlot_DSn(m, 8.5, 15), 0);
    EXPECT_EQ(m->dataSlot[15].zupaData, 8.5);
    EXPECT_EQ(setDataToZupaDataSlot_DSn(m, 9.5, 16), -1);
    // An index out of range (never set by the per-pulse path) falls back to slot 0.
    v->current.matchedDataSlot = 99;
    EXPECT_EQ(setDataToZupaDataSlot(m, 1.25), 0);
    EXPECT_EQ(m->dataSlot[0].zupaData, 1.25);
    v->current.matchedDataSlot = 0;
    updateStaticDataSlotFromZupaDataSlot(m, 1);
    EXPECT_EQ(m->dataSlot[15].staticData, 8.5);
    for (int i = 0; i < QEB_MAX_SLOTS; ++i)
        m->dataSlot[i].staticData = -i;
    updateZupaDataSlotFromStaticDataSlot(m, 0);
    EXPECT_EQ(m->dataSlot[9].zupaData, -9);
}

TEST_F(Qeb, TimerRunsItsRoutineOnceAtInterruptLevelAfterTheDelay)
{
    EXPECT_EQ(qebTimerCount(33333333, 500.0), 16666u);
    EXPECT_EQ(qebTimerCount(33333333, 0.0), 0u);
    ASSERT_NE(spareTimer, nullptr);
    EXPECT_EQ(spareTimer->id, 2u);
    EXPECT_EQ(spareTimer->clock_freq, 33333333u);
    EXPECT_EQ(qebTimerSetup(timerShotRoutine, nullptr), nullptr); // all three taken
    for (double delay : {2000.0, 500.0}) {
        const int before = timerShot.calls;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(qebTimerStart(spareTimer, delay), 0);
        ASSERT_TRUE(waitFor([&] { return timerShot.calls == before + 1; })) << delay;
        const double waited = std::chrono::duration<double, std::micro>(timerShot.at - start).count();
        EXPECT_GE(waited, delay);
        EXPECT_EQ(timerShot.arg, &timerShotArg);
        EXPECT_TRUE(timerShot.atInterruptLevel);
        // One expiry per start: the timer does not reload.
        epicsThreadSleep(0.02);
        EXPECT_EQ(timerShot.calls, before + 1) << delay;
    }
}

// Where a unit's processing is queued from: at once from the timing task (delay 0 or below),
// or from the timer's routine once the delay has passed.
TEST_F(Qeb, ADelayOfZeroOrBelowQueuesTheProcessingAtOnce)
{
    qeb_ts *v = findQeb("V");
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->pQebTimer, nullptr);
    evrtest::freshTiming();
    clearPatternSlots(v);
    v->pipelineIdx = 0;
    feed(4, 1);
    struct Case { double delay; bool atOnce; } cases[] = {{0.0, true}, {-5.0, true}, {20000.0, false}};
    for (const Case &c : cases) {
        v->delay_in_usec = c.delay;
        const unsigned pulls = findMux("V", "ABC")->pMuxDebugInfo->usrPullCounter;
        feed(1, 1);
        const epicsUInt32 t0 = BSP_timebase_low();
        qebFiducial(v);
        const epicsUInt32 t1 = BSP_timebase_low();
        ASSERT_TRUE(waitFor([&] { return findMux("V", "ABC")->pMuxDebugInfo->usrPullCounter == pulls + 1; }))
            << c.delay;
        ASSERT_EQ(qebProcessingIdle(10.0), 0);
        const qebDebugInfo_ts *d = v->pQebDebugInfo;
        const bool inCall = epicsUInt32(d->tick_cnt_timerIsr - t0) <= epicsUInt32(t1 - t0);
        if (c.atOnce) {
            EXPECT_TRUE(inCall) << c.delay;
        } else {
            // Never early: 20 ms at 33.33 MHz. Only a call shorter than the delay shows that
            // the processing was not queued within it: the host may hold this thread longer.
            constexpr epicsUInt32 delayTicks = 666666u;
            EXPECT_GE(epicsUInt32(d->tick_cnt_timerIsr - d->tick_cnt_fiducial), delayTicks) << c.delay;
            if (epicsUInt32(t1 - t0) < delayTicks) {
                EXPECT_FALSE(inCall) << c.delay;
            }
        }
    }
    v->delay_in_usec = 500.0;
}

// Which slots the current and the coming pulse match, for pattern-slot set-ups and pipeline
// indices; pulses carry bit 0 of modifier word 1.
TEST_F(Qeb, OnlySlotsZeroToThreeMatchAndPipelineIndexFiveReadsAnAllZeroPattern)
{
    qeb_ts *v = findQeb("V");
    ASSERT_NE(v, nullptr);
    constexpr epicsUInt32 NEVER = 0x80000000u; // word 4 bit no pulse carries
    struct Slot { int word; epicsUInt32 bits; };
    struct Case {
        const char *what;
        unsigned pipelineIdx;
        std::vector<Slot> slots; // slots 0.. in order; the rest all zero
        int current, advance;    // -1: no match
    } cases[] = {
        {"all zero: slot 0 matches every pulse", 0, {}, 0, 0},
        {"a slot asking for the pulse's bit", 3, {{1, 2}, {1, 1}}, 1, 1},
        {"slots 4..15 never match", 0, {{4, NEVER}, {4, NEVER}, {4, NEVER}, {4, NEVER}}, -1, -1},
        {"slots 4..15 never match, configured", 2,
         {{4, NEVER}, {4, NEVER}, {4, NEVER}, {4, NEVER}, {1, 1}, {1, 1}}, -1, -1},
        {"index 5 reads all zero: the all-zero slot", 5, {{1, 1}, {0, 0}}, 0, 1},
        {"index 5 reads all zero: no slot wants it", 5, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 0, -1},
    };
    // Processing queued at once: finished when the queue is idle.
    v->delay_in_usec = 0.0;
    evrtest::freshTiming();
    feed(4, 1);
    for (const Case &c : cases) {
        clearPatternSlots(v);
        for (size_t s = 0; s < c.slots.size(); ++s)
            if (c.slots[s].bits) {
                ASSERT_EQ(putInclusionMask(v, int(s), c.slots[s].word, c.slots[s].bits), 0);
            }
        v->pipelineIdx = c.pipelineIdx;
        // Slot 9 is never a match result: it shows a record left alone.
        v->current.matchedDataSlot = v->advance.matchedDataSlot = 9;
        const unsigned fid = v->fiducialCounter, cb = v->callbackCallCounter;
        feed(1, 1);
        qebFiducial(v);
        ASSERT_EQ(qebProcessingIdle(10.0), 0);
        EXPECT_EQ(v->fiducialCounter, fid + 1) << c.what;
        EXPECT_EQ(v->current.matchedDataSlot, c.current < 0 ? 9u : unsigned(c.current)) << c.what;
        EXPECT_EQ(v->advance.matchedDataSlot, c.advance < 0 ? 9u : unsigned(c.advance)) << c.what;
        EXPECT_EQ(v->callbackCallCounter, cb + (c.advance >= 0)) << c.what;
        if (c.pipelineIdx == 5 && c.advance >= 0) {
            EXPECT_EQ(v->advance.timestamp.secPastEpoch, 0u) << c.what;
            EXPECT_EQ(v->advance.timestamp.nsec, 0u) << c.what;
            EXPECT_EQ(v->advance.patternStatus, 0u) << c.what;
            for (int w = 0; w < EVR_MODIFIER_MAX; ++w)
                EXPECT_EQ(v->advance.modifier[w], 0u) << c.what << " word " << w;
        }
    }
    clearPatternSlots(v);
    v->pipelineIdx = 0;
    v->delay_in_usec = 500.0;
}

// A unit switched off is skipped at every fiducial: counters, match records and histories
// stay as they were; switched on, it takes the next fiducial.
TEST_F(Qeb, ActivateQebZeroFreezesTheUnit)
{
    qeb_ts *v = findQeb("V");
    ASSERT_NE(v, nullptr);
    v->delay_in_usec = 0.0; // processing queued at once: finished when the queue is idle
    evrtest::freshTiming();
    clearPatternSlots(v);
    v->pipelineIdx = 0;
    feed(4, 1);
    qebFiducial(v);
    ASSERT_EQ(qebProcessingIdle(10.0), 0);
    v->activateQeb = 0;
    const unsigned fid = v->fiducialCounter, cb = v->callbackCallCounter;
    const unsigned pulls = findMux("V", "ABC")->pMuxDebugInfo->usrPullCounter;
    const epicsTimeStamp cur = v->current.timestamp, adv = v->advance.timestamp, unit = v->timestamp;
    const int ring = epicsRingBytesUsedBytes(v->current.id_history);
    for (int i = 0; i < 5; ++i) {
        feed(1, 2);
        qebFiducial(v);
    }
    ASSERT_EQ(qebProcessingIdle(10.0), 0);
    EXPECT_EQ(v->fiducialCounter, fid);
    EXPECT_EQ(v->callbackCallCounter, cb);
    EXPECT_EQ(findMux("V", "ABC")->pMuxDebugInfo->usrPullCounter, pulls);
    EXPECT_EQ(v->current.timestamp.nsec, cur.nsec);
    EXPECT_EQ(v->advance.timestamp.nsec, adv.nsec);
    EXPECT_EQ(v->timestamp.nsec, unit.nsec);
    EXPECT_EQ(epicsRingBytesUsedBytes(v->current.id_history), ring);
    v->activateQeb = 1;
    feed(1, 2);
    qebFiducial(v);
    ASSERT_EQ(qebProcessingIdle(10.0), 0);
    EXPECT_EQ(v->fiducialCounter, fid + 1);
    EXPECT_EQ(v->callbackCallCounter, cb + 1);
    EXPECT_NE(v->timestamp.nsec, unit.nsec);
    v->delay_in_usec = 500.0;
}

// Both state programs' tables: connected before they start, re-entrant, the new event-flag
// semantics; their channels and state sets.
extern "C" void sncQebRegistrar(void);
extern "C" void sncQebZupaPushRegistrar(void);

TEST(QebSeq, ProgramTables)
{
    sncQebRegistrar();
    sncQebZupaPushRegistrar();
    struct Case {
        const char *name;
        unsigned chans, sets, evFlags;
        const char *firstChan, *lastChan;
    } cases[] = {
        {"sncQeb", 11, 2, 5, "{MUX_NAME}:FBCK", "{ADMIN_NAME}"},
        {"sncQebZupaPush", 5, 1, 4, "{MUX_NAME}:FBCK", "{MUX_NAME}:SETDATA_3"},
    };
    for (const Case &c : cases) {
        const seqProgram *p = seqFindProgByName(c.name);
        ASSERT_NE(p, nullptr) << c.name;
        EXPECT_EQ(p->magic, 2001006) << c.name;
        EXPECT_STREQ(p->progName, c.name);
        EXPECT_EQ(p->numChans, c.chans) << c.name;
        EXPECT_EQ(p->numSS, c.sets) << c.name;
        EXPECT_EQ(p->numEvFlags, c.evFlags) << c.name;
        EXPECT_EQ(p->options, 0x1cu) << c.name;
        EXPECT_EQ(p->pParams, nullptr) << c.name;
        EXPECT_EQ(p->entryFunc, nullptr) << c.name;
        EXPECT_EQ(p->exitFunc, nullptr) << c.name;
        EXPECT_EQ(p->numQueues, 0u) << c.name;
        EXPECT_NE(p->pVarInit, nullptr) << c.name;
        EXPECT_STREQ(p->pChan[0].chName, c.firstChan);
        EXPECT_STREQ(p->pChan[c.chans - 1].chName, c.lastChan);
    }
}

} // namespace
