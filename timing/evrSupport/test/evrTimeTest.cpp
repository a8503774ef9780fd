// The pattern pipeline: advance, pulse continuity, time slots, EDEF and event-code times.
#include <cstring>

#include <gtest/gtest.h>

#include "evrTestSupport.h"
#include "evrTime.h"

namespace {

using evrtest::fiducial;
using evrtest::makePattern;
using evrtest::patternNow;
using evrtest::writePattern;

// The pattern must be in the PATTERN slot before fiducial() runs evrPattern, or that fiducial sees
// no message.
void feed(const evrMessagePattern_ts &p)
{
    writePattern(p);
    fiducial();
}

// evrTimeCounts' status is ignored; the fixture tests call this only after freshTiming has set the
// pipeline up.
evrTimeCounts_ts counts()
{
    evrTimeCounts_ts c{};
    evrTimeCounts(&c);
    return c;
}

// Both fields are compared, since epicsTimeStamp is a plain struct with no equality operator.
bool sameTime(const epicsTimeStamp &a, const epicsTimeStamp &b)
{
    return a.secPastEpoch == b.secPastEpoch && a.nsec == b.nsec;
}

// Runs first, before anything sets the pipeline up.
TEST(EvrTimeBeforeInit, EveryAccessorFailsWithZeroedOutputs)
{
    // Outputs start at 7 or 9 so that a call which zeroes them is told apart from one that leaves
    // them alone.
    epicsTimeStamp t{7, 7};
    evrModifier_ta mods = {1, 2, 3, 4, 5, 6};
    epicsUInt32 status = 9, avg = 9, minor = 9, major = 9;
    EXPECT_EQ(evrTimeGetFromPipeline(&t, evrTimeCurrent, mods, &status, &avg, &minor, &major), -1);
    EXPECT_EQ(t.secPastEpoch, 0u);
    EXPECT_EQ(t.nsec, 0u);
    for (epicsUInt32 v : mods)
        EXPECT_EQ(v, 0u);
    EXPECT_EQ(status + avg + minor + major, 0u);

    epicsTimeStamp e{7, 7}, ei{7, 7};
    int done = 9;
    epicsEnum16 sevr = 9;
    EXPECT_EQ(evrTimeGetFromEdef(0, &e, &ei, &done, &sevr), -1);
    EXPECT_EQ(e.secPastEpoch + ei.secPastEpoch + done + sevr, 0u);

    t = {7, 7};
    EXPECT_EQ(evrTimeGet(&t, 1), -1);
    EXPECT_EQ(t.secPastEpoch, 0u);
    epicsUInt32 mps = 0;
    EXPECT_EQ(evrTime(mps), -1);
    evrMessagePattern_ts *p;
    epicsUInt32 *slot, *pstatus;
    epicsTimeStamp *mod720;
    EXPECT_EQ(evrTimePatternPutStart(&p, &slot, &pstatus, &mod720), -1);
    EXPECT_EQ(evrTimePatternPutEnd(0), -1);
    EXPECT_EQ(evrTimeEventProcessing(1), -1);
    evrTimeCounts_ts c{};
    EXPECT_EQ(evrTimeCounts(&c), -1);
    // Before setup the counts report fiducialStatus 1 and the default slot pair 1 and 4.
    EXPECT_EQ(c.fiducialStatus, 1u);
    EXPECT_EQ(c.firstTimeSlot, 1u);
    EXPECT_EQ(c.secondTimeSlot, 4u);
}

TEST(EvrTimePulseId, ReplacesTheLowBitsAndCarriesIntoTheNextSecond)
{
    // Worked case: nsec 999999999 with its low 17 bits cleared is 999948288, so identifiers up to
    // 51711 keep nsec below 1e9; 51712 would reach exactly 1e9, and the expected result moves to
    // second 11 with nsec equal to the identifier alone.
    struct Case {
        epicsUInt32 sec, nsec, id, wantSec, wantNsec;
    } cases[] = {
        {10, 999999999, 5, 10, 999948293},      // no carry for a small identifier
        {10, 999999999, 51711, 10, 999999999},  // the largest that stays in the second
        {10, 999999999, 51712, 11, 51712},      // the smallest that carries
        {10, 999999999, 131039, 11, 131039},
        {10, 999999999, PULSEID_INVALID, 11, PULSEID_INVALID},
        {10, 123456789, 10, 10, (123456789u & ~0x1ffffu) | 10u},
        {10, 0, 0x20005, 10, 5},                // only 17 bits are taken
        {0xffffffff, 0, 7, 0xffffffff, 7},
    };
    for (const Case &c : cases) {
        epicsTimeStamp t{c.sec, c.nsec};
        EXPECT_EQ(evrTimePutPulseID(&t, c.id), 0);
        EXPECT_EQ(t.secPastEpoch, c.wantSec) << c.nsec << " id " << c.id;
        EXPECT_EQ(t.nsec, c.wantNsec) << c.nsec << " id " << c.id;
        // Every result, carried or not, stays a valid nanosecond count.
        EXPECT_LT(t.nsec, 1000000000u);
        // PULSEID reads back only the bits PULSEID_BITS covers, so 0x20005 comes back as 5.
        EXPECT_EQ(PULSEID(t), c.id & PULSEID_BITS);
    }
}

class EvrTime : public ::testing::Test {
protected:
    // Every test starts from fresh slots, a flushed pipeline and a new second on the clock.
    void SetUp() override { evrtest::freshTiming(); }
};

TEST_F(EvrTime, TimeSlotPairs)
{
    struct Case {
        epicsInt32 first, second;
        bool taken;
    } cases[] = {
        {2, 6, false}, {3, 0, true},  {1, 4, true},  {0, 0, false}, {7, 4, false},
        {-1, 2, false}, {4, 1, true}, {0, 5, true},  {3, 6, true},  {2, 4, false},
        {6, 7, false},
    };
    for (const Case &c : cases) {
        // A refused pair leaves the previous slots in place while evrTimeInit still returns 0, so
        // each case first restores 1 and 4 and then expects 1 and 4 for a refusal.
        ASSERT_EQ(evrTimeInit(1, 4), 0);
        EXPECT_EQ(evrTimeInit(c.first, c.second), 0) << c.first << "," << c.second;
        evrTimeCounts_ts n = counts();
        epicsUInt32 wantFirst = c.taken ? c.first : 1, wantSecond = c.taken ? c.second : 4;
        EXPECT_EQ(n.firstTimeSlot, wantFirst) << c.first << "," << c.second;
        EXPECT_EQ(n.secondTimeSlot, wantSecond) << c.first << "," << c.second;
    }
    // Later tests rely on the default pair being in force.
    ASSERT_EQ(evrTimeInit(1, 4), 0);
}

TEST_F(EvrTime, ThreePatternsReachTheCurrentStageInOrder)
{
    evrMessagePattern_ts p[3] = {patternNow(10, 0), patternNow(11, 2.8), patternNow(12, 5.6)};
    for (int i = 0; i < 3; ++i) {
        feed(p[i]);
        epicsTimeStamp next2;
        evrModifier_ta mods;
        EXPECT_EQ(evrTimeGetFromPipeline(&next2, evrTimeNext2, mods, nullptr, nullptr, nullptr,
                                         nullptr),
                  i < 2 ? 1 : 0); // pulse errors while invalid entries remain
        // Each fed pattern is at once visible as Next2, even while the read's status is 1.
        EXPECT_TRUE(sameTime(next2, p[i].time)) << i;
    }
    epicsTimeStamp t;
    EXPECT_EQ(evrTimeGetFromPipeline(&t, evrTimeCurrent, nullptr, nullptr, nullptr, nullptr,
                                     nullptr),
              0);
    // After three feeds the first pattern has reached Current and the second is Next1.
    EXPECT_EQ(PULSEID(t), 10u);
    EXPECT_EQ(evrTimeGetFromPipeline(&t, evrTimeNext1, nullptr, nullptr, nullptr, nullptr,
                                     nullptr),
              0);
    EXPECT_EQ(PULSEID(t), 11u);
    EXPECT_EQ(counts().fiducialStatus, 0u);
    // With slot 1 accepted, EVENT_FIDUCIAL and code 0 both give the current pulse's time.
    EXPECT_EQ(evrTimeGet(&t, EVENT_FIDUCIAL), 0);
    EXPECT_TRUE(sameTime(t, p[0].time));
    EXPECT_EQ(evrTimeGet(&t, 0), 0);
    EXPECT_TRUE(sameTime(t, p[0].time));
    epicsTimeStamp best;
    EXPECT_EQ(evrTimeGet(&best, epicsTimeEventBestTime), 0);
    EXPECT_TRUE(sameTime(best, t));
    // Codes above 256 and negative codes other than the best-time one are refused.
    EXPECT_EQ(evrTimeGet(&t, 257), -1);
    EXPECT_EQ(evrTimeGet(&t, -2), -1);
    EXPECT_EQ(evrTimeGet(&t, -1000), -1);
}

// Identifiers wrap from 131039 to 0 and still count as consecutive. Only a repeat or skip between
// the newest two entries adds to the counters, while fiducialStatus reports a break anywhere in
// the pipeline: 100, 102, 103 gives status 1 with no new count.
TEST_F(EvrTime, PulseContinuity)
{
    struct Case {
        const char *what;
        epicsUInt32 p0, p1, p2;
        epicsUInt32 fiducialStatus, same, skip;
    } cases[] = {
        {"consecutive", 100, 101, 102, 0, 0, 0},
        {"wrap at the newest", 131038, 131039, 0, 0, 0, 0},
        {"wrap at the next", 131039, 0, 1, 0, 0, 0},
        {"newest repeats", 100, 101, 101, 1, 1, 0},
        {"newest skips", 100, 101, 103, 1, 0, 1},
        {"newest skips across the wrap", 131038, 131039, 1, 1, 0, 1},
        {"newest goes back", 100, 101, 99, 1, 0, 1},
        {"the next skips", 100, 102, 103, 1, 0, 0},
    };
    for (const Case &c : cases) {
        // Each case needs its own fresh pipeline, or the previous case's pulses would sit behind
        // the new ones.
        evrtest::freshTiming();
        feed(patternNow(c.p0, 0));
        feed(patternNow(c.p1, 2.8));
        evrTimeCounts_ts before = counts();
        feed(patternNow(c.p2, 5.6));
        evrTimeCounts_ts after = counts();
        EXPECT_EQ(after.fiducialStatus, c.fiducialStatus) << c.what;
        EXPECT_EQ(after.samePulseCount - before.samePulseCount, c.same) << c.what;
        EXPECT_EQ(after.skipPulseCount - before.skipPulseCount, c.skip) << c.what;
        EXPECT_EQ(after.pulseErrCount, before.pulseErrCount) << c.what;
        // Each fed pattern adds exactly one to msgCount, whatever its continuity.
        EXPECT_EQ(after.msgCount - before.msgCount, 1u) << c.what;
    }
}

TEST_F(EvrTime, AnEntryWithABadStatusCountsAPulseError)
{
    feed(patternNow(100, 0));
    feed(patternNow(101, 2.8));
    feed(patternNow(102, 5.6));
    evrTimeCounts_ts before = counts();
    fiducial(); // no message at this fiducial
    evrTimeCounts_ts after = counts();
    // The entry built from a missing message has a bad status, which counts as a pulse error and
    // not as a repeat or a skip.
    EXPECT_EQ(after.pulseErrCount - before.pulseErrCount, 1u);
    EXPECT_EQ(after.fiducialStatus, 1u);
    EXPECT_EQ(after.samePulseCount, before.samePulseCount);
    EXPECT_EQ(after.skipPulseCount, before.skipPulseCount);
}

TEST_F(EvrTime, AStalledPipelineInvalidatesTheFiducialCodes)
{
    evrMessagePattern_ts p = patternNow(500, 0);
    feed(p);
    feed(patternNow(501, 2.8));
    feed(patternNow(502, 5.6));
    epicsTimeStamp t;
    ASSERT_EQ(evrTimeGet(&t, EVENT_FIDUCIAL), 0);
    // The same pattern over and over: nothing in the pipeline is a new pulse.
    evrMessagePattern_ts same = patternNow(503, 8.4);
    for (int i = 0; i < 3; ++i)
        feed(same);
    // Once Current, Next1 and Next2 all hold the same pulse, both fiducial codes and every
    // pipeline stage read back -1.
    EXPECT_EQ(evrTimeGet(&t, EVENT_FIDUCIAL), -1);
    EXPECT_EQ(evrTimeGet(&t, 0), -1);
    for (evrTimeId_te id : {evrTimeCurrent, evrTimeNext1, evrTimeNext2})
        EXPECT_EQ(evrTimeGetFromPipeline(&t, id, nullptr, nullptr, nullptr, nullptr, nullptr),
                  -1)
            << id;
}

TEST_F(EvrTime, OnlyAcceptedTimeSlotsMoveEventCodeZero)
{
    ASSERT_EQ(evrTimeInit(1, 4), 0);
    evrMessagePattern_ts p1 = patternNow(10, 0, 1);
    evrMessagePattern_ts p2 = patternNow(11, 2.8, 3);
    feed(p1);
    feed(p2);
    feed(patternNow(12, 5.6, 4));
    // Moves the time base, so any later latch of evrActiveFiducialTime would differ from the value
    // saved next.
    evrtest::timeBaseAdvance(1234);
    epicsUInt32 activeFiducial = evrActiveFiducialTime;
    epicsTimeStamp code0, code1, active;
    ASSERT_EQ(evrTimeGet(&code0, 0), 0);
    EXPECT_TRUE(sameTime(code0, p1.time));
    // The current pulse p1 is in accepted slot 1, so it is the active one.
    EXPECT_EQ(counts().activeTimeSlot, 1u);

    feed(patternNow(13, 8.4, 1)); // p2, in slot 3, becomes the current pulse
    // p2's slot 3 is not accepted: activeTimeSlot drops to 0, code 0 keeps p1's time while
    // EVENT_FIDUCIAL takes p2's.
    EXPECT_EQ(counts().activeTimeSlot, 0u);
    ASSERT_EQ(evrTimeGet(&code0, 0), 0);
    ASSERT_EQ(evrTimeGet(&code1, EVENT_FIDUCIAL), 0);
    EXPECT_TRUE(sameTime(code0, p1.time));
    EXPECT_TRUE(sameTime(code1, p2.time));
    evrModifier_ta mods;
    EXPECT_EQ(evrTimeGetFromPipeline(&active, evrTimeActive, mods, nullptr, nullptr, nullptr,
                                     nullptr),
              0);
    // evrTimeActive still gives the last accepted pulse, p1, along with its modifiers.
    EXPECT_TRUE(sameTime(active, p1.time));
    EXPECT_EQ(TIMESLOT(mods), 1u);
    EXPECT_EQ(evrActiveFiducialTime, activeFiducial);

    feed(patternNow(14, 11.2, 1)); // slot 4 is accepted too
    ASSERT_EQ(evrTimeGet(&code0, 0), 0);
    EXPECT_EQ(PULSEID(code0), 12u);
    // Slot 4's pulse is active again, and its fiducial latch is taken over.
    EXPECT_EQ(evrActiveFiducialTime, evrFiducialTime);
}

TEST_F(EvrTime, EdefTimes)
{
    // EDEF i: what the pattern says about it -> what the table keeps.
    struct Case {
        int edef;
        bool active, avgDone, minor, major;
        int wantAvgDone;
        epicsEnum16 wantSevr;
    } cases[] = {
        {0, true, false, false, false, 0, EDEF_SEVR_INVALID},
        {1, true, true, true, false, 1, EDEF_SEVR_MINOR},
        {2, true, false, true, true, 0, EDEF_SEVR_MINOR}, // minor wins over major
        {3, true, true, false, true, 1, EDEF_SEVR_MAJOR},
        {19, true, true, false, false, 1, EDEF_SEVR_INVALID},
        {5, false, true, true, true, 0, EDEF_SEVR_INVALID}, // not active: untouched
    };
    evrMessagePattern_ts first = patternNow(20, 0);
    for (const Case &c : cases) {
        // EDEF n is bit n of each mask; modifier word 4 marks it active in this pulse.
        epicsUInt32 bit = 1u << c.edef;
        if (c.active)
            first.modifier_a[4] |= bit;
        if (c.avgDone)
            first.edefAvgDoneMask |= bit;
        if (c.minor)
            first.edefMinorMask |= bit;
        if (c.major)
            first.edefMajorMask |= bit;
    }
    // EDEF 7 appears only in the init mask, with no active or severity bits.
    first.edefInitMask = 1u << 7;
    feed(first);
    epicsTimeStamp time, timeInit;
    int avgDone;
    epicsEnum16 sevr;
    // The init mask counts as soon as the pattern is announced (evrTimeNext2).
    ASSERT_EQ(evrTimeGetFromEdef(7, &time, &timeInit, &avgDone, &sevr), 0);
    EXPECT_TRUE(sameTime(timeInit, first.time));
    // Only the init time is set for EDEF 7; with no minor or major bit its severity reads invalid.
    EXPECT_EQ(sevr, EDEF_SEVR_INVALID);

    feed(patternNow(21, 2.8));
    feed(patternNow(22, 5.6)); // first is now the current pulse
    // Active EDEFs take the pulse's time and avgDone; severity is minor if the minor bit is set,
    // else major, else invalid. Inactive EDEF 5 keeps its earlier zero state despite its bits.
    for (const Case &c : cases) {
        ASSERT_EQ(evrTimeGetFromEdef(c.edef, &time, &timeInit, &avgDone, &sevr), 0);
        EXPECT_EQ(sameTime(time, first.time), c.active) << c.edef;
        EXPECT_EQ(avgDone, c.wantAvgDone) << c.edef;
        EXPECT_EQ(sevr, c.wantSevr) << c.edef;
    }
    // MAX_EDEF itself is one past the last valid index.
    EXPECT_EQ(evrTimeGetFromEdef(MAX_EDEF, &time, &timeInit, &avgDone, &sevr), -1);
    // Every output pointer may be null.
    EXPECT_EQ(evrTimeGetFromEdef(0, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(EvrTime, PipelineReadsGiveMasksOnlyWithTheModifiers)
{
    evrMessagePattern_ts p = patternNow(30, 0);
    p.modifier_a[0] = 0x0500;
    p.edefAvgDoneMask = 0x11;
    p.edefMinorMask = 0x22;
    p.edefMajorMask = 0x44;
    feed(p);
    epicsUInt32 status = 9, avg = 9, minor = 9, major = 9;
    epicsTimeStamp t;
    // Without a modifiers array the mask outputs are not written; the status is 1 because entries
    // before this one are still invalid.
    EXPECT_EQ(evrTimeGetFromPipeline(&t, evrTimeNext2, nullptr, &status, &avg, &minor, &major), 1);
    // 9 + 9 + 9 + 9: none was written.
    EXPECT_EQ(status + avg + minor + major, 36u); // untouched
    evrModifier_ta mods;
    evrTimeGetFromPipeline(&t, evrTimeNext2, mods, &status, &avg, &minor, &major);
    EXPECT_EQ(mods[0], 0x0500u);
    // The status output reports this valid entry as 0, separate from the call's return of 1.
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(avg, 0x11u);
    EXPECT_EQ(minor, 0x22u);
    EXPECT_EQ(major, 0x44u);
    // A null time pointer is accepted.
    EXPECT_EQ(evrTimeGetFromPipeline(nullptr, evrTimeNext2, mods, nullptr, nullptr, nullptr,
                                     nullptr),
              1);

    t = {7, 7};
    mods[0] = 7;
    // 5 is no stage the reader knows: every output is zeroed and the call fails.
    EXPECT_EQ(evrTimeGetFromPipeline(&t, static_cast<evrTimeId_te>(5), mods, &status, &avg,
                                     &minor, &major),
              -1);
    EXPECT_EQ(t.secPastEpoch + t.nsec + mods[0] + status + avg + minor + major, 0u);
}

TEST_F(EvrTime, TheMpsWordGoesIntoTheAnnouncedPulses)
{
    feed(patternNow(40, 0));
    feed(patternNow(41, 2.8));
    evrMessagePattern_ts p = patternNow(42, 5.6);
    // fiducial() is spelled out here so that evrTime gets a chosen MPS word instead of the one
    // evrPattern reports.
    writePattern(p);
    evrMessageStart(EVR_MESSAGE_FIDUCIAL);
    epicsUInt32 mps = 0;
    ASSERT_EQ(evrPattern(0, &mps), 0);
    // evrPattern hands back the pattern's MPS word, the MPS_VALID set by makePattern.
    EXPECT_EQ(mps, MPS_VALID);
    ASSERT_EQ(evrTime(0xabc0), 0);
    // Written before the advance into the three announced pulses, which are now the
    // current one and the next two.
    evrModifier_ta mods;
    for (evrTimeId_te id : {evrTimeCurrent, evrTimeNext1, evrTimeNext2}) {
        evrTimeGetFromPipeline(nullptr, id, mods, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(mods[5], 0xabc0u) << id;
    }
    // The entry that was current, to be refilled, keeps what the advance before wrote.
    evrTimeGetFromPipeline(nullptr, evrTimeNext3, mods, nullptr, nullptr, nullptr, nullptr);
    // evrTimeNext3 names the entry that was current before this advance.
    EXPECT_EQ(mods[5], epicsUInt32(MPS_VALID));
}

TEST_F(EvrTime, EventCodesCountAndTakeTheCurrentPulse)
{
    evrMessagePattern_ts p = patternNow(50, 0);
    feed(p);
    feed(patternNow(51, 2.8));
    feed(patternNow(52, 5.6));
    epicsUInt32 n = 99;
    // Taking the count first clears whatever earlier feeds left for code 40.
    ASSERT_EQ(evrTimeEventCountTake(40, &n), 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(evrTimeCount(40), 0);
    // Counting accepts codes 1 to 256; 0 and 257 are refused.
    EXPECT_EQ(evrTimeCount(0), -1);
    EXPECT_EQ(evrTimeCount(257), -1);
    EXPECT_EQ(evrTimeCount(256), 0);
    ASSERT_EQ(evrTimeEventCountTake(40, &n), 0);
    // A take returns the count gathered since the last take and resets it, so the second take
    // gives 0.
    EXPECT_EQ(n, 5u);
    ASSERT_EQ(evrTimeEventCountTake(40, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(evrTimeEventCountTake(0, &n), -1);

    epicsTimeStamp t;
    // No processing of code 40 has happened yet, so it has no time.
    EXPECT_EQ(evrTimeGet(&t, 40), -1); // never seen
    EXPECT_EQ(evrTimeEventProcessing(40), 0);
    // Processing stamps the code with the current pulse's time, p's.
    EXPECT_EQ(evrTimeGet(&t, 40), 0);
    EXPECT_TRUE(sameTime(t, p.time));
    EXPECT_EQ(evrTimeEventProcessing(-1), -1);
    EXPECT_EQ(evrTimeEventProcessing(257), -1);
    EXPECT_EQ(evrTimeEventProcessing(256), 0);
}

TEST_F(EvrTime, PatternPutHandsOutTheNewestEntry)
{
    feed(patternNow(60, 0));
    evrMessagePattern_ts *p;
    epicsUInt32 *slot, *status;
    epicsTimeStamp *mod720;
    epicsTimeStamp next2;
    evrTimeGetFromPipeline(&next2, evrTimeNext2, nullptr, nullptr, nullptr, nullptr, nullptr);
    // PutStart hands out the newest pipeline entry plus pointers to its slot, status and mod720
    // time.
    ASSERT_EQ(evrTimePatternPutStart(&p, &slot, &status, &mod720), 0);
    EXPECT_TRUE(sameTime(p->time, next2)); // pre-set to the previous pattern's time
    evrtest::clockAdvance(1.0);
    EXPECT_EQ(evrTimePatternPutEnd(1), 0);
    // After PutEnd the handed-out mod720 time holds the clock's time, one second past the fed
    // pattern.
    EXPECT_TRUE(sameTime(*mod720, evrtest::clockNow()));
}

} // namespace
