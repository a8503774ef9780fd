// Pattern reception: acceptance against the system clock, the invalid pattern that keeps
// time moving, and the whole way from the data buffer to a record's time stamp.
#include <vector>

#include <gtest/gtest.h>

#include "evrTestSupport.h"
#include "evrTime.h"
#include "generalTime.h"

namespace {

using evrtest::clockAdvance;
using evrtest::clockNow;
using evrtest::fiducial;
using evrtest::patternNow;
using evrtest::writePattern;

// Returns a fresh snapshot of the pattern counters; the zero-initialised struct means any field
// the call leaves unset reads as 0.
evrPatternCounts_ts counts()
{
    evrPatternCounts_ts c{};
    evrPatternCounts(&c);
    return c;
}

// One pipeline entry as evrTimeGetFromPipeline reports it: status is that call's return value, and
// patternStatus is the entry's own pattern status.
struct Entry {
    int status;
    epicsTimeStamp time;
    evrModifier_ta mods;
    epicsUInt32 patternStatus;
};

// The newest entry, which the latest fiducial filled.
Entry newest()
{
    Entry e{};
    // The last three out-arguments are passed as null because no test here reads them.
    e.status = evrTimeGetFromPipeline(&e.time, evrTimeNext2, e.mods, &e.patternStatus, nullptr,
                                      nullptr, nullptr);
    return e;
}

// Compares both fields. Pulse IDs are read from the stamp with PULSEID, so a match also means the
// same pulse ID.
bool sameTime(const epicsTimeStamp &a, const epicsTimeStamp &b)
{
    return a.secPastEpoch == b.secPastEpoch && a.nsec == b.nsec;
}

// Ordering by seconds first, then nanoseconds. An equal stamp counts as not before, so a repeated
// time passes but a backward step fails.
bool notBefore(const epicsTimeStamp &a, const epicsTimeStamp &b)
{
    return a.secPastEpoch > b.secPastEpoch ||
           (a.secPastEpoch == b.secPastEpoch && a.nsec >= b.nsec);
}

class EvrPattern : public ::testing::Test {
protected:
    void SetUp() override { evrtest::freshTiming(); }

    // Brings the error count to 0 with a good pattern, returns it.
    static evrMessagePattern_ts synchronise(epicsUInt32 pulseId = 1000)
    {
        // A pattern at the present clock time is accepted from the fresh state and brings the
        // error count down from 3 to 0.
        evrMessagePattern_ts p = patternNow(pulseId);
        writePattern(p);
        EXPECT_EQ(fiducial(), 0);
        EXPECT_EQ(counts().patternErrCount, 0u);
        return p;
    }
};

TEST_F(EvrPattern, AcceptanceAgainstTheSystemClock)
{
    struct Case {
        const char *what;
        int errorsBefore;         // failures (no data) after a good pattern; 3: after a timeout
        double offsetSec;         // pattern time minus system time
        int ntp;                  // ntp_adjtime result
        epicsUInt32 status;       // of the entry
        bool accepted;
        epicsUInt32 errorsAfter;
        epicsUInt32 badTimes;     // invalidTimeCount added
    } cases[] = {
        {"same second after a timeout", 3, 0, 0, 0, true, 0, 0},
        {"one second off after a timeout", 3, 1, 0, 3, false, 3, 0},
        {"eleven seconds off, clock synchronised", 0, 11, 0, 3, false, 1, 1},
        {"eleven seconds behind, clock synchronised", 0, -11, 0, 3, false, 1, 1},
        {"eleven seconds off, clock unsynchronised", 0, 11, 5, 0, true, 0, 1},
        {"eleven seconds off, unsynchronised, after a timeout", 3, 11, -1, 0, true, 0, 1},
        {"ten seconds off is too far", 0, 10, 0, 3, false, 1, 1},
        {"nine seconds ahead while synchronised", 0, 9, 0, 0, true, 0, 0},
        {"one second off after one failure", 1, 1, 0, 3, false, 1, 0},
        {"same second after one failure", 1, 0, 0, 0, true, 0, 0},
        {"eleven off after two failures", 2, 11, 0, 3, false, 3, 1},
    };
    // Each row resets timing, because the error count and the previous entry carry over from one
    // fiducial to the next.
    for (const Case &c : cases) {
        evrtest::freshTiming();
        // Rows with 3 errors skip synchronising and keep the fresh state's count. Rows with 0 to 2
        // synchronise and then add that many fiducials without a message.
        if (c.errorsBefore < 3) {
            synchronise();
            for (int i = 0; i < c.errorsBefore; ++i)
                fiducial(); // no message: status 2
        }
        ASSERT_EQ(counts().patternErrCount, epicsUInt32(c.errorsBefore)) << c.what;
        evrtest::ntpResult(c.ntp);
        evrPatternCounts_ts before = counts();
        // Taken before the new pattern is written, so it is the entry an invalid pattern may fall
        // back to.
        Entry previous = newest();
        // Read before the fiducial; an invalid pattern built from the clock is expected to carry
        // exactly this time.
        epicsTimeStamp now = clockNow();
        evrMessagePattern_ts p = patternNow(2000, c.offsetSec * 1000.0 + 10);
        writePattern(p);
        EXPECT_EQ(fiducial(), 0) << c.what;
        evrPatternCounts_ts after = counts();
        Entry e = newest();
        // Read together, the rows show these rules. With no errors, offsets up to 9 s are accepted
        // and 10 s or more are refused and counted as invalid time. After any failure only the
        // same second is accepted. An unsynchronised clock (ntp result not 0) accepts 11 s off but
        // still counts it.
        EXPECT_EQ(e.patternStatus, c.status) << c.what;
        EXPECT_EQ(after.patternErrCount, c.errorsAfter) << c.what;
        EXPECT_EQ(after.invalidTimeCount - before.invalidTimeCount, c.badTimes) << c.what;
        // Any nonzero ntp result, whether 5 or -1, shows as status 1.
        EXPECT_EQ(after.ntpStatus, c.ntp ? 1u : 0u) << c.what;
        if (c.accepted) {
            EXPECT_TRUE(sameTime(e.time, p.time)) << c.what;
            EXPECT_EQ(e.mods[0], p.modifier_a[0]) << c.what;
        } else {
            // The invalid pattern: the previous time up to two failures, else the clock's.
            epicsTimeStamp want = c.errorsAfter <= 2 ? previous.time : now;
            evrTimePutPulseID(&want, PULSEID_INVALID);
            EXPECT_TRUE(sameTime(e.time, want)) << c.what;
            // The modulo-720 bit is masked out because the marker may be forced on any fiducial.
            // The rest of word 0 must be exactly SYNC_ERROR.
            EXPECT_EQ(e.mods[0] & ~epicsUInt32(MODULO720_MASK), epicsUInt32(SYNC_ERROR))
                << c.what;
        }
        // Restored so the next row and later tests see a synchronised clock.
        evrtest::ntpResult(0);
    }
}

TEST_F(EvrPattern, FailuresAndTheirStatus)
{
    // The rows run in order on shared state. The error count climbs 1, 2, 3 and then holds at 3,
    // which is why each row's errorsAfter depends on the rows above it.
    synchronise();
    struct Case {
        const char *what;
        int kind; // 0 no message, 1 timeout, 2 wrong type, 3 wrong version
        epicsUInt32 status;
        epicsUInt32 errorsAfter;
        epicsUInt32 invalid, timeouts;
    } cases[] = {
        {"no message at the fiducial", 0, 2, 1, 0, 0},
        {"wrong type", 2, 1, 2, 1, 0},
        {"wrong version", 3, 1, 3, 1, 0},
        {"held at three", 0, 2, 3, 0, 0},
        {"timeout", 1, 10, 3, 0, 1},
    };
    for (const Case &c : cases) {
        evrPatternCounts_ts before = counts();
        epicsTimeStamp now = clockNow();
        if (c.kind == 1) {
            // A first argument of 1 drives the timeout path directly. mps starts at 7 to show that
            // the timeout clears it to 0.
            epicsUInt32 mps = 7;
            ASSERT_EQ(evrPattern(1, &mps), 0);
            EXPECT_EQ(mps, 0u);
            ASSERT_EQ(evrTime(mps), 0);
        } else {
            // Kinds 2 and 3 send a pattern with one bad header field. Kind 0 writes nothing before
            // the fiducial.
            if (c.kind >= 2) {
                evrMessagePattern_ts p = patternNow(3000);
                if (c.kind == 2)
                    p.header_s.type = 2;
                else
                    p.header_s.version = 0;
                writePattern(p);
            }
            fiducial();
        }
        evrPatternCounts_ts after = counts();
        Entry e = newest();
        EXPECT_EQ(e.patternStatus, c.status) << c.what;
        EXPECT_EQ(after.patternErrCount, c.errorsAfter) << c.what;
        EXPECT_EQ(after.invalidErrCount - before.invalidErrCount, c.invalid) << c.what;
        EXPECT_EQ(after.timeoutCount - before.timeoutCount, c.timeouts) << c.what;
        // Every kind of failure, a timeout included, counts exactly one invalid MPS word.
        EXPECT_EQ(after.invalidMPSCount - before.invalidMPSCount, 1u) << c.what;
        EXPECT_EQ(PULSEID(e.time), epicsUInt32(PULSEID_INVALID)) << c.what;
        // Word 0 is skipped because it carries SYNC_ERROR and possibly the modulo-720 marker.
        for (int k = 1; k < EVR_MODIFIER_MAX; ++k)
            EXPECT_EQ(e.mods[k], 0u) << c.what << " word " << k;
        // Only the timeout row pins the time; with no previous good pattern to fall back on, it
        // must be the clock's time with an invalid pulse ID.
        if (c.kind == 1) {
            epicsTimeStamp want = now;
            evrTimePutPulseID(&want, PULSEID_INVALID);
            EXPECT_TRUE(sameTime(e.time, want)) << c.what;
        }
    }
}

TEST_F(EvrPattern, ARejectedPatternNeverKeepsAnOlderStatus)
{
    // Fill all four entries with good patterns, so that the recycled entry held status 0.
    synchronise(100);
    // Pulses 101 to 103 are 2.8, 5.6 and 8.4 ms ahead, each accepted while the error count stays
    // 0.
    for (epicsUInt32 id = 101; id < 104; ++id) {
        writePattern(patternNow(id, (id - 100) * 2.8));
        ASSERT_EQ(fiducial(), 0);
    }
    fiducial(); // one failure
    // After one failure only the same second is accepted, so a pattern 1020 ms ahead is refused.
    // It must not inherit the recycled entry's old status 0.
    writePattern(patternNow(105, 1000.0 + 20)); // a second off: not trusted yet
    fiducial();
    Entry e = newest();
    EXPECT_EQ(e.patternStatus, epicsUInt32(PATTERN_INVALID_TIMESTAMP));
    EXPECT_EQ(PULSEID(e.time), epicsUInt32(PULSEID_INVALID));
    EXPECT_EQ(e.mods[0] & SYNC_ERROR, epicsUInt32(SYNC_ERROR));
}

TEST_F(EvrPattern, SyncErrorsAndMpsWords)
{
    synchronise();
    evrPatternCounts_ts before = counts();
    // The third argument is the time slot, read back as 6 by TIMESLOT.
    evrMessagePattern_ts p = patternNow(1001, 2.8, 6);
    p.modifier_a[0] |= SYNC_ERROR | 0x0700;
    p.modifier_a[5] = 0x1234; // bit 0 clear
    writePattern(p);
    // The fiducial steps are run by hand here so that the MPS word evrPattern returns can be
    // inspected.
    evrMessageStart(EVR_MESSAGE_FIDUCIAL);
    epicsUInt32 mps = 0;
    ASSERT_EQ(evrPattern(0, &mps), 0);
    ASSERT_EQ(evrTime(mps), 0);
    EXPECT_EQ(mps, 0x1234u);
    evrPatternCounts_ts after = counts();
    EXPECT_EQ(after.syncErrCount - before.syncErrCount, 1u);
    EXPECT_EQ(after.invalidMPSCount - before.invalidMPSCount, 1u);
    EXPECT_EQ(after.patternErrCount, 0u);
    Entry e = newest();
    // A sync error is reported in the status but does not reject the pattern. The error count
    // stays 0 and the pattern's own time is kept.
    EXPECT_EQ(e.patternStatus, epicsUInt32(PATTERN_SYNC_ERROR));
    EXPECT_TRUE(sameTime(e.time, p.time)); // accepted, with its own time
    EXPECT_EQ(BEAMCODE(e.mods), 7u);
    EXPECT_EQ(TIMESLOT(e.mods), 6u);
}

TEST_F(EvrPattern, TheModulo720MarkerIsForcedAfterTwoSecondsWithoutOne)
{
    // The set-up advanced the clock: its first invalid pattern already forced a marker.
    fiducial();
    // No marker yet: the set-up's forced marker restarted the two-second wait.
    EXPECT_EQ(newest().mods[0], epicsUInt32(SYNC_ERROR));
    clockAdvance(1.9);
    fiducial();
    EXPECT_EQ(newest().mods[0], epicsUInt32(SYNC_ERROR));
    // 1.9 s plus 0.2 s is 2.1 s without a marker, so this fiducial forces one. The next fiducial
    // shows none again, because the wait restarted.
    clockAdvance(0.2);
    fiducial();
    EXPECT_EQ(newest().mods[0], epicsUInt32(SYNC_ERROR | MODULO720_MASK));
    fiducial();
    EXPECT_EQ(newest().mods[0], epicsUInt32(SYNC_ERROR));

    // A pattern's own marker moves the marker time too.
    clockAdvance(1.5);
    evrMessagePattern_ts p = patternNow(10);
    p.modifier_a[0] |= MODULO720_MASK;
    writePattern(p);
    fiducial();
    // This is 3 s after the forced marker but only 1.5 s after the pattern's marker, so no marker
    // is forced.
    clockAdvance(1.5);
    fiducial();
    EXPECT_EQ(newest().mods[0], epicsUInt32(SYNC_ERROR));
}

TEST_F(EvrPattern, CountersResetButTheErrorStateStays)
{
    // Two fiducials without a message, plus an ntp failure, so there is something for the reset to
    // clear.
    fiducial();
    evrtest::ntpResult(3);
    fiducial();
    ASSERT_EQ(evrPatternCountsReset(), 0);
    evrPatternCounts_ts c = counts();
    // Every message counter is cleared. The error count and ntp status describe the present state,
    // so they survive the reset.
    EXPECT_EQ(c.msgCount + c.msgRolloverCount + c.invalidErrCount + c.invalidMPSCount +
                  c.syncErrCount + c.invalidTimeCount + c.timeoutCount + c.deltaTimeMax,
              0u);
    EXPECT_EQ(c.patternErrCount, 3u);
    EXPECT_EQ(c.ntpStatus, 1u);
    evrtest::ntpResult(0);
}

// The way a pulse takes: the data buffer, the fiducial, the pipeline, and a record's time
// stamp through general time.
class EvrTimingFlow : public EvrPattern {};

TEST_F(EvrTimingFlow, ThreePatternsGiveTheFirstPulseItsTime)
{
    // Pulses are 2.8 ms apart. After three fiducials the fiducial event reports the first pattern,
    // pulse 10.
    evrMessagePattern_ts p[3] = {patternNow(10, 0), patternNow(11, 2.8), patternNow(12, 5.6)};
    for (const auto &pattern : p) {
        writePattern(pattern);
        EXPECT_EQ(fiducial(), 0);
    }
    epicsTimeStamp direct, general;
    ASSERT_EQ(evrTimeGet(&direct, EVENT_FIDUCIAL), 0);
    EXPECT_EQ(PULSEID(direct), 10u);
    EXPECT_TRUE(sameTime(direct, p[0].time));
    int prio = 0;
    // General time serves the event from the provider named evrTimeGet at priority 1000, with the
    // same stamp as the direct call.
    ASSERT_EQ(generalTimeGetEventPriority(&general, EVENT_FIDUCIAL, &prio), epicsTimeOK);
    EXPECT_STREQ(generalTimeEventProviderName(), "evrTimeGet");
    EXPECT_EQ(prio, 1000);
    EXPECT_EQ(PULSEID(general), 10u);
    EXPECT_TRUE(sameTime(general, p[0].time));
    // The best time is the current pulse in an accepted slot.
    ASSERT_EQ(epicsTimeGetEvent(&general, epicsTimeEventBestTime), epicsTimeOK);
    EXPECT_EQ(PULSEID(general), 10u);
}

TEST_F(EvrTimingFlow, WithoutPatternsEventTimeIsTheSystemTime)
{
    for (int i = 0; i < 4; ++i)
        fiducial();
    epicsTimeStamp direct, general;
    // With no accepted pattern the direct call returns -1. General time then falls through to the
    // provider at priority 2000.
    EXPECT_EQ(evrTimeGet(&direct, EVENT_FIDUCIAL), -1);
    clockAdvance(0.5);
    // Taken after the 0.5 s advance, so the match shows the fallback reads the clock at call time,
    // not at the last fiducial.
    epicsTimeStamp want = clockNow();
    evrTimePutPulseID(&want, PULSEID_INVALID);
    int prio = 0;
    ASSERT_EQ(generalTimeGetEventPriority(&general, EVENT_FIDUCIAL, &prio), epicsTimeOK);
    EXPECT_STREQ(generalTimeEventProviderName(), "evrTimeGetSystem");
    EXPECT_EQ(prio, 2000);
    EXPECT_TRUE(sameTime(general, want));
    EXPECT_EQ(PULSEID(general), epicsUInt32(PULSEID_INVALID));
    ASSERT_EQ(epicsTimeGetEvent(&general, 77), epicsTimeOK); // a code that never occurred
    EXPECT_EQ(PULSEID(general), epicsUInt32(PULSEID_INVALID));
    // The same with no fiducials at all: timeouts.
    evrtest::fiducialTimeout();
    clockAdvance(0.5);
    ASSERT_EQ(epicsTimeGetEvent(&general, EVENT_FIDUCIAL), epicsTimeOK);
    want = clockNow();
    evrTimePutPulseID(&want, PULSEID_INVALID);
    EXPECT_TRUE(sameTime(general, want));
}

// A wait without a fiducial (the loaded host delayed the generator) between pulses: the current
// stage shows timeout patterns until the first new pulse has come through the pipeline, and no
// pulse is current twice, neither one shown before the gap nor one announced for a fiducial
// that never came. The timeout is counted once.
TEST_F(EvrTimingFlow, AfterATimeoutNoPulseIsCurrentTwice)
{
    struct Stage {
        epicsUInt32 pulseId, status;
    };
    std::vector<Stage> shown;
    // Records the pulse ID and status at the current stage after each step.
    auto current = [&] {
        epicsTimeStamp t{};
        evrModifier_ta mod{};
        epicsUInt32 status = 0;
        evrTimeGetFromPipeline(&t, evrTimeCurrent, mod, &status, nullptr, nullptr, nullptr);
        shown.push_back({PULSEID(t), status});
    };
    for (epicsUInt32 id = 10; id <= 16; ++id) {
        writePattern(patternNow(id, (id - 10) * 2.8));
        ASSERT_EQ(fiducial(), 0);
        current();
    }
    const evrPatternCounts_ts before = counts();
    evrtest::fiducialTimeout();
    current();
    EXPECT_EQ(counts().timeoutCount - before.timeoutCount, 1u);
    for (epicsUInt32 id = 40; id <= 44; ++id) {
        // The resumed pulses are 2.8 ms apart starting at a 70 ms offset.
        writePattern(patternNow(id, 70.0 + (id - 40) * 2.8));
        ASSERT_EQ(fiducial(), 0);
        current();
    }
    std::vector<epicsUInt32> ids;
    for (const Stage &s : shown)
        ids.push_back(s.pulseId);
    // The fresh pipeline's invalid stages, 10..14 (15 and 16 were only announced), three
    // timeout stages, 40..42.
    const epicsUInt32 invalid = PULSEID_INVALID;
    EXPECT_EQ(ids, (std::vector<epicsUInt32>{invalid, invalid, 10, 11, 12, 13, 14, invalid,
                                             invalid, invalid, 40, 41, 42}))
        << "pulses shown as current";
    // Indices 0 to 6 are the seven fresh fiducials. Index 7 follows the timeout, and 8 and 9
    // follow pulses 40 and 41, which are still only announced.
    for (size_t i = 7; i < 10; ++i)
        EXPECT_EQ(shown[i].status, epicsUInt32(PATTERN_TIMEOUT)) << "stage " << i;
}

TEST_F(EvrTimingFlow, LateRepeatedAndMalformedPatternsAreCountedAndNeverMoveTimeBack)
{
    for (epicsUInt32 id = 10; id <= 12; ++id) {
        writePattern(patternNow(id, (id - 10) * 2.8));
        ASSERT_EQ(fiducial(), 0);
    }
    epicsTimeStamp latestDirect, latestGeneral;
    ASSERT_EQ(evrTimeGet(&latestDirect, EVENT_FIDUCIAL), 0);
    ASSERT_EQ(epicsTimeGetEvent(&latestGeneral, EVENT_FIDUCIAL), epicsTimeOK);

    evrMessagePattern_ts repeated = patternNow(12, 5.6);
    // Pulse 9 is older than pulse 12, the last accepted one.
    evrMessagePattern_ts late = patternNow(9, -2.8);          // older than the last one
    evrMessagePattern_ts stale = patternNow(13, -11000.0);    // far behind the clock
    evrMessagePattern_ts lateSecond = patternNow(13, -1000.0); // a second behind
    evrMessagePattern_ts malformed = patternNow(13, 8.4);
    malformed.header_s.version = 7;
    struct Case {
        const char *what;
        const evrMessagePattern_ts *pattern;
        // Member pointers let one loop check a different counter per row. A null pointer means
        // that table is not checked.
        epicsUInt32 evrPatternCounts_ts::*counter;
        epicsUInt32 evrTimeCounts_ts::*pipelineCounter;
    } cases[] = {
        {"repeated", &repeated, nullptr, &evrTimeCounts_ts::samePulseCount},
        {"late", &late, &evrPatternCounts_ts::invalidTimeCount, nullptr},
        {"stale", &stale, &evrPatternCounts_ts::invalidTimeCount, nullptr},
        {"a second late", &lateSecond, &evrPatternCounts_ts::invalidTimeCount, nullptr},
        {"malformed", &malformed, &evrPatternCounts_ts::invalidErrCount, nullptr},
    };
    for (const Case &c : cases) {
        evrPatternCounts_ts before = counts();
        evrTimeCounts_ts pipeBefore{};
        evrTimeCounts(&pipeBefore);
        writePattern(*c.pattern);
        fiducial();
        evrPatternCounts_ts after = counts();
        evrTimeCounts_ts pipeAfter{};
        evrTimeCounts(&pipeAfter);
        if (c.counter) {
            EXPECT_EQ(after.*c.counter - before.*c.counter, 1u) << c.what;
        }
        if (c.pipelineCounter) {
            EXPECT_EQ(pipeAfter.*c.pipelineCounter - pipeBefore.*c.pipelineCounter, 1u)
                << c.what;
        }
        // Each bad pattern leaves the newest fiducial's status at 1.
        EXPECT_EQ(pipeAfter.fiducialStatus, 1u) << c.what;
        // Let the bad entry travel to the current stage; time must never go back.
        for (int i = 0; i < 3; ++i) {
            epicsTimeStamp direct, general;
            evrTimeGet(&direct, EVENT_FIDUCIAL);
            ASSERT_EQ(epicsTimeGetEvent(&general, EVENT_FIDUCIAL), epicsTimeOK);
            EXPECT_TRUE(notBefore(direct, latestDirect)) << c.what << " " << i;
            EXPECT_TRUE(notBefore(general, latestGeneral)) << c.what << " " << i;
            latestDirect = direct;
            latestGeneral = general;
            if (i < 2)
                fiducial();
        }
        // Good patterns take over again.
        clockAdvance(1.0);
        // Four good pulses, 20 to 23, bring the current stage to 21, two behind the newest.
        for (epicsUInt32 k = 0; k < 4; ++k) {
            writePattern(patternNow(20 + k, k * 2.8));
            fiducial();
        }
        epicsTimeStamp direct;
        ASSERT_EQ(evrTimeGet(&direct, EVENT_FIDUCIAL), 0) << c.what;
        EXPECT_EQ(PULSEID(direct), 21u) << c.what;
        latestDirect = direct;
        ASSERT_EQ(epicsTimeGetEvent(&latestGeneral, EVENT_FIDUCIAL), epicsTimeOK);
        EXPECT_TRUE(sameTime(latestGeneral, direct)) << c.what;
        // The bad patterns are rebuilt against the new newest pulse, 23, so the next row again
        // tests a repeat of 23, a late 20, and 25 either far behind, a second behind or malformed.
        repeated = patternNow(23, 3 * 2.8); // the newest again
        late = patternNow(20, 0.0);
        stale = patternNow(25, -11000.0);
        lateSecond = patternNow(25, -1000.0);
        malformed = patternNow(25, 11.2);
        malformed.header_s.version = 7;
    }
}

} // namespace
