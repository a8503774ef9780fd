/*
 * Stands in for the timing layer's outside inputs (the time base counter, the system clock and the
 * kernel's ntp_adjtime result) with values held here, and pushes synthetic patterns through the
 * PATTERN slot and the pipeline. Each public helper calls installClock first, so whichever runs
 * first installs the fakes, and it does so once. The time base and NTP result are atomics; the
 * clock, which generalTime reads through readFakeClock, is guarded by clockMutex. freshTiming
 * recreates both message slots and the pipeline, then runs fiducials until no pulse of an earlier
 * test is left.
 */
#include "evrTestSupport.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "evrTimeBase.h"
#include "generalTime.h"

namespace evrtest {

namespace {

// Read by the timing layer once evrTimeBaseOverride has installed readFakeTimeBase; it changes
// only through timeBaseSet and timeBaseAdvance.
std::atomic<epicsUInt32> fakeTimeBase{0};
epicsUInt32 readFakeTimeBase() { return fakeTimeBase.load(); }

std::atomic<int> fakeNtp{0};
int readFakeNtp() { return fakeNtp.load(); }

// Guards fakeClock, which the registered provider, clockNow and clockAdvance all read or change.
std::mutex clockMutex;
epicsTimeStamp fakeClock{0, 0};

int readFakeClock(epicsTimeStamp *pDest)
{
    std::lock_guard<std::mutex> guard(clockMutex);
    *pDest = fakeClock;
    return epicsTimeOK;
}

void installClock()
{
    // A function-local static is initialised once even if several threads race to it, so the
    // provider and both overrides are registered a single time for the whole test run.
    static const bool done = [] {
        // Ahead of the host clock, so that the clock never appears to step back, and in
        // the middle of a second.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        epicsTimeFromTimespec(&fakeClock, &now);
        fakeClock.secPastEpoch += 100;
        fakeClock.nsec = 400000000;
        generalTimeRegisterCurrentProvider("evr test clock", 1, readFakeClock);
        evrNtpAdjtimeOverride(readFakeNtp);
        evrTimeBaseOverride(readFakeTimeBase);
        return true;
    }();
    (void)done;
}

} // namespace

void timeBaseSet(epicsUInt32 ticks)
{
    installClock();
    fakeTimeBase = ticks;
}

void timeBaseAdvance(epicsUInt32 ticks)
{
    installClock();
    fakeTimeBase += ticks;
}

epicsTimeStamp clockNow()
{
    installClock();
    std::lock_guard<std::mutex> guard(clockMutex);
    return fakeClock;
}

void clockAdvance(double seconds)
{
    installClock();
    std::lock_guard<std::mutex> guard(clockMutex);
    epicsTimeAddSeconds(&fakeClock, seconds);
}

void ntpResult(int result)
{
    installClock();
    fakeNtp = result;
}

evrMessagePattern_ts makePattern(epicsUInt32 pulseId, epicsTimeStamp time, epicsUInt32 timeSlot)
{
    evrMessagePattern_ts p{};
    p.header_s.type = EVR_PATTERN_TYPE;
    p.header_s.version = EVR_PATTERN_VERSION;
    // The time slot sits in the top three bits of modifier word 3: slot 4 gives 0x80000000.
    p.modifier_a[3] = timeSlot << 29;
    p.modifier_a[5] = MPS_VALID;
    p.time = time;
    // The pulse identifier goes into the low bits of nsec, which can carry into the next second
    // (see the pulse-identifier test).
    evrTimePutPulseID(&p.time, pulseId);
    return p;
}

evrMessagePattern_ts patternNow(epicsUInt32 pulseId, double ms, epicsUInt32 timeSlot)
{
    epicsTimeStamp t = clockNow();
    epicsTimeAddSeconds(&t, ms / 1000.0);
    return makePattern(pulseId, t, timeSlot);
}

void writePattern(const evrMessagePattern_ts &pattern)
{
    // Encoding to bytes and splitting them back into words runs the same decode the driver path
    // takes, not a direct copy of the struct.
    epicsUInt8 bytes[EVR_MESSAGE_PATTERN_SIZE];
    evrMessagePatternEncode(&pattern, bytes);
    evrMessage_tu message{};
    evrMessageWordsFromBytes(bytes, EVR_MESSAGE_WORDS, message.data_a);
    evrMessageWrite(EVR_MESSAGE_PATTERN, &message);
}

int fiducial()
{
    evrMessageStart(EVR_MESSAGE_FIDUCIAL);
    epicsUInt32 mps = 0;
    // The FIDUCIAL slot is latched first, as the timing task does, before evrPattern reads the
    // PATTERN slot.
    int status = evrPattern(0, &mps);
    EXPECT_EQ(evrTime(mps), 0);
    return status;
}

void fiducialTimeout()
{
    epicsUInt32 mps = 0;
    EXPECT_EQ(evrPatternTimeout(&mps), 0);
}

void freshTiming()
{
    installClock();
    clockAdvance(20.0);
    ntpResult(0);
    ASSERT_EQ(evrMessageCreate(EVR_MESSAGE_PATTERN_NAME, EVR_MESSAGE_PATTERN_SIZE),
              EVR_MESSAGE_PATTERN);
    ASSERT_EQ(evrMessageCreate(EVR_MESSAGE_FIDUCIAL_NAME, EVR_MESSAGE_FIDUCIAL_SIZE),
              EVR_MESSAGE_FIDUCIAL);
    ASSERT_EQ(evrTimeInit(0, 0), 0);
    // Sets slots 1 and 4 as the accepted pair; the tests expect that pair as the default.
    ASSERT_EQ(evrTimeInit(1, 4), 0);
    // A timeout, then a fiducial without a message for every pipeline entry: nothing of an
    // earlier test is left, and the next pattern must match the clock's second.
    fiducialTimeout();
    for (int i = 0; i < 4; ++i)
        fiducial();
}

} // namespace evrtest
