// Pattern reception and validation, once per fiducial in the timing task.
#include "evrPattern.h"

#include "evrTime.h"
#include "evrCount.h"
#include "evrTimeBase.h"

namespace {

constexpr epicsUInt32 patternErrMax = 3;
// With no modulo-720 marker for this long, one is forced so that event 121 keeps coming.
constexpr double mod720MaxGap = 2.0;
// A wait without a fiducial advances the pipeline by its depth.
constexpr int timeoutAdvances = 3;

epicsUInt32 msgCount = 0;
epicsUInt32 msgRolloverCount = 0;
epicsUInt32 patternErrCount = patternErrMax;
epicsUInt32 invalidErrCount = 0;
epicsUInt32 invalidMPSCount = 0;
epicsUInt32 syncErrCount = 0;
epicsUInt32 invalidTimeCount = 0;
epicsUInt32 timeoutCount = 0;
epicsUInt32 deltaTimeMax = 0;
epicsUInt32 ntpStatus = 0;
// Time of the latest accepted pattern; while patterns flow, none may go back before it.
epicsTimeStamp lastAcceptedTime = {0, 0};

void countPatternErr()
{
    if (patternErrCount < patternErrMax)
        ++patternErrCount;
}

// The invalid pattern that keeps the pipeline's time moving.
void markInvalid(evrMessagePattern_ts *pattern_ps, epicsUInt32 *timeslot_p,
                 const epicsTimeStamp &prevTime, const epicsTimeStamp &currentTime,
                 const epicsTimeStamp *mod720time_ps)
{
    pattern_ps->modifier_a[0] = SYNC_ERROR;
    for (int k = 1; k < EVR_MODIFIER_MAX; ++k)
        pattern_ps->modifier_a[k] = 0;
    pattern_ps->edefInitMask = 0;
    *timeslot_p = 0;
    pattern_ps->time = patternErrCount < patternErrMax ? prevTime : currentTime;
    evrTimePutPulseID(&pattern_ps->time, PULSEID_INVALID);
    if (epicsTimeDiffInSeconds(&currentTime, mod720time_ps) > mod720MaxGap)
        pattern_ps->modifier_a[0] |= MODULO720_MASK;
}

bool earlier(const epicsTimeStamp &a, const epicsTimeStamp &b)
{
    return a.secPastEpoch < b.secPastEpoch ||
           (a.secPastEpoch == b.secPastEpoch && a.nsec < b.nsec);
}

} // namespace

extern "C" {

epicsUInt32 evrDeltaTimeMax = 10;

int evrPattern(int timeout, epicsUInt32 *mpsModifier_p)
{
    evrCountUp(&msgCount, &msgRolloverCount);
    epicsTimeStamp currentTime = {0, 0};
    epicsTimeGetCurrent(&currentTime);
    ntpStatus = evrNtpAdjtime() != 0 ? 1 : 0;

    evrMessagePattern_ts *pattern_ps;
    epicsUInt32 *timeslot_p;
    epicsUInt32 *patternStatus_p;
    epicsTimeStamp *mod720time_ps;
    if (evrTimePatternPutStart(&pattern_ps, &timeslot_p, &patternStatus_p, &mod720time_ps))
        return -1;
    epicsTimeStamp prevTime = pattern_ps->time;

    evrMessageReadStatus_te readStatus =
        evrMessageRead(EVR_MESSAGE_PATTERN, reinterpret_cast<evrMessage_tu *>(pattern_ps));

    bool accepted = false;
    if (!timeout && readStatus == evrMessageOK && pattern_ps->header_s.type == EVR_PATTERN_TYPE &&
        pattern_ps->header_s.version == EVR_PATTERN_VERSION) {
        const epicsUInt32 patternSec = pattern_ps->time.secPastEpoch;
        const epicsUInt32 systemSec = currentTime.secPastEpoch;
        const bool recovering = patternErrCount >= patternErrMax;
        bool timeCounted = false;
        if (patternSec == systemSec) {
            accepted = true;
        } else {
            epicsUInt32 d = patternSec > systemSec ? patternSec - systemSec : systemSec - patternSec;
            if (d > deltaTimeMax)
                deltaTimeMax = d;
            if (d >= evrDeltaTimeMax) {
                ++invalidTimeCount;
                timeCounted = true;
                if (ntpStatus) {
                    accepted = true;
                } else {
                    countPatternErr();
                    *patternStatus_p = PATTERN_INVALID_TIMESTAMP;
                }
            } else if (patternErrCount == 0) {
                accepted = true;
            } else {
                // Not yet trusted again: the entry must not keep an older pattern's status.
                *patternStatus_p = PATTERN_INVALID_TIMESTAMP;
            }
        }
        // A pattern older than the last one taken would move every time stamp back;
        // only after a run of failures does the system clock alone decide.
        if (accepted && !recovering && earlier(pattern_ps->time, lastAcceptedTime)) {
            accepted = false;
            if (!timeCounted)
                ++invalidTimeCount;
            countPatternErr();
            *patternStatus_p = PATTERN_INVALID_TIMESTAMP;
        }
        if (accepted)
            patternErrCount = 0;
    } else {
        countPatternErr();
        if (timeout) {
            *patternStatus_p = PATTERN_TIMEOUT;
            patternErrCount = patternErrMax;
            ++timeoutCount;
        } else if (readStatus == evrMessageDataNotAvail) {
            *patternStatus_p = PATTERN_NO_DATA;
        } else {
            *patternStatus_p = PATTERN_INVALID_MESSAGE;
            ++invalidErrCount;
        }
    }

    if (accepted) {
        if (pattern_ps->modifier_a[0] & SYNC_ERROR) {
            *patternStatus_p = PATTERN_SYNC_ERROR;
            ++syncErrCount;
        } else {
            *patternStatus_p = PATTERN_OK;
        }
        *timeslot_p = TIMESLOT(pattern_ps->modifier_a);
        lastAcceptedTime = pattern_ps->time;
    } else {
        markInvalid(pattern_ps, timeslot_p, prevTime, currentTime, mod720time_ps);
    }

    *mpsModifier_p = pattern_ps->modifier_a[5];
    if (!(*mpsModifier_p & MPS_VALID))
        ++invalidMPSCount;
    return evrTimePatternPutEnd(pattern_ps->modifier_a[0] & MODULO720_MASK);
}

int evrPatternTimeout(epicsUInt32 *mpsModifier_p)
{
    int status = evrPattern(1, mpsModifier_p);
    evrTime(*mpsModifier_p);
    // The stages behind the first timeout pattern hold pulses already current or announced
    // for fiducials that never came: each takes a timeout pattern too (counted once).
    for (int stage = 1; stage < timeoutAdvances; ++stage) {
        epicsTimeStamp currentTime = {0, 0};
        epicsTimeGetCurrent(&currentTime);
        evrMessagePattern_ts *pattern_ps;
        epicsUInt32 *timeslot_p;
        epicsUInt32 *patternStatus_p;
        epicsTimeStamp *mod720time_ps;
        if (evrTimePatternPutStart(&pattern_ps, &timeslot_p, &patternStatus_p, &mod720time_ps)) {
            status = -1;
            evrTime(*mpsModifier_p);
            continue;
        }
        markInvalid(pattern_ps, timeslot_p, pattern_ps->time, currentTime, mod720time_ps);
        *patternStatus_p = PATTERN_TIMEOUT;
        if (evrTimePatternPutEnd(pattern_ps->modifier_a[0] & MODULO720_MASK))
            status = -1;
        evrTime(*mpsModifier_p);
    }
    return status;
}

int evrPatternCounts(evrPatternCounts_ts *counts_ps)
{
    counts_ps->msgCount = msgCount;
    counts_ps->msgRolloverCount = msgRolloverCount;
    counts_ps->patternErrCount = patternErrCount;
    counts_ps->invalidErrCount = invalidErrCount;
    counts_ps->invalidMPSCount = invalidMPSCount;
    counts_ps->syncErrCount = syncErrCount;
    counts_ps->invalidTimeCount = invalidTimeCount;
    counts_ps->timeoutCount = timeoutCount;
    counts_ps->deltaTimeMax = deltaTimeMax;
    counts_ps->ntpStatus = ntpStatus;
    return 0;
}

int evrPatternCountsReset(void)
{
    msgCount = 0;
    msgRolloverCount = 0;
    invalidErrCount = 0;
    syncErrCount = 0;
    invalidTimeCount = 0;
    deltaTimeMax = 0;
    timeoutCount = 0;
    invalidMPSCount = 0;
    return 0;
}

} // extern "C"
