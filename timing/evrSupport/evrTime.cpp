// Timing pattern pipeline, EDEF times and event-code times.
#include "evrTime.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "dbScan.h"
#include "epicsMutex.h"
#include "errlog.h"
#include "evrCount.h"
#include "generalTime.h"

namespace {

constexpr int providerPriority = 1000;
constexpr int systemProviderPriority = 2000;
constexpr epicsUInt32 nsecPerSec = 1000000000u;

// Storage for the pipeline entries. Rotation only swaps the pointers in evr_aps, never the data.
// evr_aps[evrTimeActive] keeps pointing at evr_as[evrTimeActive], so that slot never takes part in
// a rotation.
evrTimePattern_ts evr_as[MAX_EVR_TIME];
evrTimePattern_ts *evr_aps[MAX_EVR_TIME];
evrTimeEdef_ts edef_as[MAX_EDEF];
// Indexed by event code 0..256. Code 0 is the best time, which is the current pulse when it falls
// in an accepted time slot.
evrTime_ts eventCodeTime_as[MAX_EVR_EVENT];

epicsUInt32 msgCount = 0;
epicsUInt32 msgRolloverCount = 0;
epicsUInt32 samePulseCount = 0;
epicsUInt32 skipPulseCount = 0;
epicsUInt32 pulseErrCount = 0;
// Starts at 1, not valid, and stays there until evrTime completes an advance with the mutex held.
epicsUInt32 fiducialStatus = 1;
epicsUInt32 firstTimeSlot = 1;
epicsUInt32 secondTimeSlot = 4;
epicsUInt32 activeTimeSlot = 0;
// Time of the latest modulo-720 pulse. Set at start-up and refreshed by evrTimePatternPutEnd; the
// pattern writer receives a pointer to it.
epicsTimeStamp mod720time = {0, 0};

// Published last by the one-time set-up: once readers see it, the tables are in place.
std::atomic<epicsMutexId> evrTimeRWMutex_ps{nullptr};
std::once_flag initFlag;
// Set to 0 only after both providers are registered and the mutex exists. Because call_once never
// runs initTables again, a failed set-up makes every later evrTimeInit return -1.
int initStatus = -1;

// Takes the pipeline mutex; null when there is none or it cannot be taken.
epicsMutexId lockPipeline()
{
    // The acquire load pairs with the release store in initTables, so a caller that sees the mutex
    // also sees the filled tables.
    epicsMutexId mutex = evrTimeRWMutex_ps.load(std::memory_order_acquire);
    if (!mutex || epicsMutexLock(mutex) != epicsMutexLockOK)
        return nullptr;
    return mutex;
}

// The pair is accepted when both values are 0..6, they are not both 0, and two non-zero values
// differ by exactly 3. Examples: (1,4) and (0,5) pass; (2,4), (0,0) and (7,4) are refused.
bool timeSlotPairAcceptable(epicsInt32 first, epicsInt32 second)
{
    if (first < 0 || first > 6 || second < 0 || second > 6)
        return false;
    if (first == 0 && second == 0)
        return false;
    if (first != 0 && second != 0 && first - second != 3 && second - first != 3)
        return false;
    return true;
}

void initTables()
{
    epicsTimeGetCurrent(&mod720time);
    // Every initial stamp carries the invalid pulse identifier, so nothing reads as a real pulse
    // before patterns arrive.
    evrTimePutPulseID(&mod720time, PULSEID_INVALID);
    for (int i = 0; i < MAX_EVR_TIME; ++i) {
        std::memset(&evr_as[i], 0, sizeof evr_as[i]);
        evr_as[i].pattern_s.time = mod720time;
        evr_as[i].timeStatus = -1;
        evr_aps[i] = &evr_as[i];
    }
    for (auto &edef : edef_as) {
        std::memset(&edef, 0, sizeof edef);
        edef.sevr = EDEF_SEVR_INVALID;
        edef.timeInit = mod720time;
    }
    for (auto &code : eventCodeTime_as) {
        code.time = mod720time;
        code.status = -1;
        code.count = 0;
    }
    // General time tries event providers lowest priority number first. evrTimeGetSystem therefore
    // answers only when evrTimeGet returns a non-zero status.
    if (generalTimeRegisterEventProvider("evrTimeGet", providerPriority, evrTimeGet) != 0 ||
        generalTimeRegisterEventProvider("evrTimeGetSystem", systemProviderPriority,
                                         evrTimeGetSystem) != 0) {
        errlogPrintf("evrTimeInit: unable to register the timing time providers\n");
        return;
    }
    epicsMutexId mutex = epicsMutexCreate();
    if (!mutex) {
        errlogPrintf("evrTimeInit: unable to create the timing pipeline mutex\n");
        return;
    }
    initStatus = 0;
    // The mutex is published last. If registration or mutex creation fails, it is never stored,
    // and every lockPipeline call returns null.
    evrTimeRWMutex_ps.store(mutex, std::memory_order_release);
}

// Difference of two identifiers; 1 or -PULSEID_MAX means the second follows the first.
bool pulseFollows(epicsUInt32 earlier, epicsUInt32 later)
{
    // Example: earlier 5, later 6 gives 1. Earlier PULSEID_MAX, later 0 gives -PULSEID_MAX, which
    // is the wrap. Any other difference, including 0, does not follow.
    epicsInt32 diff = static_cast<epicsInt32>(later) - static_cast<epicsInt32>(earlier);
    return diff == 1 || diff == -PULSEID_MAX;
}

void invalidateFiducialCodes()
{
    eventCodeTime_as[0].status = -1;
    eventCodeTime_as[EVENT_FIDUCIAL].status = -1;
}

void updateEdefs()
{
    // Called after rotation. EDEFs initialised by the next2 pattern take next2's time as their
    // init time. EDEFs active in word 4 of the current pattern take the current time, the
    // averaging flag, and a severity where minor wins over major, and neither gives INVALID.
    const evrTimePattern_ts &next2 = *evr_aps[evrTimeNext2];
    const evrTimePattern_ts &current = *evr_aps[evrTimeCurrent];
    epicsUInt32 active = current.pattern_s.modifier_a[4] & MOD5_EDEF_MASK;
    if (!next2.pattern_s.edefInitMask && !active)
        return;
    for (int i = 0; i < MAX_EDEF; ++i) {
        epicsUInt32 bit = 1u << i;
        evrTimeEdef_ts &edef = edef_as[i];
        if (next2.pattern_s.edefInitMask & bit)
            edef.timeInit = next2.pattern_s.time;
        if (active & bit) {
            edef.time = current.pattern_s.time;
            edef.avgdone = (current.pattern_s.edefAvgDoneMask & bit) ? 1 : 0;
            if (current.pattern_s.edefMinorMask & bit)
                edef.sevr = EDEF_SEVR_MINOR;
            else if (current.pattern_s.edefMajorMask & bit)
                edef.sevr = EDEF_SEVR_MAJOR;
            else
                edef.sevr = EDEF_SEVR_INVALID;
        }
    }
}

} // namespace

extern "C" {

epicsUInt32 evrActiveFiducialTime = 0;

// Both the timing task and the FIDUCIAL record call this, in either order.
int evrTimeInit(epicsInt32 firstTimeSlotIn, epicsInt32 secondTimeSlotIn)
{
    // The timing task and the FIDUCIAL record may both come first: set up once, and a
    // refused pair does not keep the tables from being set up.
    std::call_once(initFlag, initTables);
    if (initStatus != 0)
        return -1;
    if (timeSlotPairAcceptable(firstTimeSlotIn, secondTimeSlotIn)) {
        // The pair is written under the mutex because evrTime reads it while advancing.
        epicsMutexId mutex = lockPipeline();
        if (!mutex)
            return -1;
        firstTimeSlot = static_cast<epicsUInt32>(firstTimeSlotIn);
        secondTimeSlot = static_cast<epicsUInt32>(secondTimeSlotIn);
        epicsMutexUnlock(mutex);
    }
    return 0;
}

int evrTimePatternPutStart(evrMessagePattern_ts **pattern_pps, epicsUInt32 **timeslot_pp,
                           epicsUInt32 **patternStatus_pp, epicsTimeStamp **mod720time_pps)
{
    // On success the mutex stays locked. The caller must follow with evrTimePatternPutEnd, which
    // unlocks it.
    if (!lockPipeline())
        return -1;
    evrTimePattern_ts &next3 = *evr_aps[evrTimeNext3];
    next3.timeStatus = 0;
    // Next3 starts with next2's time. If the writer stores no new time, the entry repeats the
    // previous identifier, and evrTime counts that as the same pulse.
    next3.pattern_s.time = evr_aps[evrTimeNext2]->pattern_s.time;
    *pattern_pps = &next3.pattern_s;
    *timeslot_pp = &next3.timeslot;
    *patternStatus_pp = &next3.patternStatus;
    *mod720time_pps = &mod720time;
    return 0;
}

int evrTimePatternPutEnd(int modulo720Flag)
{
    // This function does not lock. It only releases the lock taken by a successful
    // evrTimePatternPutStart; calling it without one unlocks a mutex this thread does not hold.
    epicsMutexId mutex = evrTimeRWMutex_ps.load(std::memory_order_acquire);
    if (!mutex)
        return -1;
    if (modulo720Flag) {
        post_event(EVENT_MODULO720);
        // The modulo-720 time is refreshed after the event is posted, still under the mutex.
        epicsTimeGetCurrent(&mod720time);
    }
    epicsMutexUnlock(mutex);
    return 0;
}

int evrTime(epicsUInt32 mpsModifier)
{
    // Counted on every call, including when the mutex cannot be taken.
    evrCountUp(&msgCount, &msgRolloverCount);
    epicsMutexId mutex = lockPipeline();
    if (!mutex) {
        fiducialStatus = 1;
        invalidateFiducialCodes();
        return -1;
    }
    // The MPS word goes into word 5 of every entry still ahead, before rotation moves them up.
    for (int id : {evrTimeNext1, evrTimeNext2, evrTimeNext3})
        evr_aps[id]->pattern_s.modifier_a[5] = mpsModifier;
    // The old current entry becomes next3. It reads as invalid until the next
    // evrTimePatternPutStart sets its status to 0.
    evr_aps[evrTimeCurrent]->timeStatus = -1;
    fiducialStatus = 0;

    evrTimePattern_ts *oldCurrent = evr_aps[evrTimeCurrent];
    // Example: with A, B, C, D at current, next1, next2, next3, the order afterwards is B, C, D,
    // A.
    evr_aps[evrTimeCurrent] = evr_aps[evrTimeNext1];
    evr_aps[evrTimeNext1] = evr_aps[evrTimeNext2];
    evr_aps[evrTimeNext2] = evr_aps[evrTimeNext3];
    evr_aps[evrTimeNext3] = oldCurrent;

    updateEdefs();

    evrTimePattern_ts &current = *evr_aps[evrTimeCurrent];
    evrTimePattern_ts &next1 = *evr_aps[evrTimeNext1];
    evrTimePattern_ts &next2 = *evr_aps[evrTimeNext2];
    epicsUInt32 p0 = PULSEID(current.pattern_s.time);
    epicsUInt32 p1 = PULSEID(next1.pattern_s.time);
    epicsUInt32 p2 = PULSEID(next2.pattern_s.time);
    // Only the first failing check applies. A pattern error in any of the three entries comes
    // first. Next, a next1-to-next2 break is counted as same or skipped. Finally, a
    // current-to-next1 break sets the status without being counted.
    if (current.patternStatus || next1.patternStatus || next2.patternStatus) {
        fiducialStatus = 1;
        ++pulseErrCount;
    } else if (!pulseFollows(p1, p2)) {
        fiducialStatus = 1;
        if (p2 == p1)
            ++samePulseCount;
        else
            ++skipPulseCount;
    } else if (!pulseFollows(p0, p1)) {
        fiducialStatus = 1;
    }

    // Time slot 0 is accepted whatever the configured pair. The whole entry is copied into the
    // evrTimeActive slot.
    if (current.timeslot == 0 || current.timeslot == firstTimeSlot ||
        current.timeslot == secondTimeSlot) {
        evr_as[evrTimeActive] = current;
        activeTimeSlot = 1;
        evrActiveFiducialTime = evrFiducialTime;
    } else {
        activeTimeSlot = 0;
    }

    // Example: identifiers 7, 7, 7 mean three fiducials passed without a new pattern.
    if (p2 == p1 && p1 == p0) {
        // The pipeline is not advancing: nothing in it is a new pulse.
        current.timeStatus = -1;
        next1.timeStatus = -1;
        next2.timeStatus = -1;
        invalidateFiducialCodes();
    } else {
        // The fiducial code always follows the current pulse. Code 0, the best time, follows it
        // only in an accepted time slot.
        eventCodeTime_as[EVENT_FIDUCIAL].time = current.pattern_s.time;
        eventCodeTime_as[EVENT_FIDUCIAL].status = current.timeStatus;
        if (activeTimeSlot) {
            eventCodeTime_as[0].time = current.pattern_s.time;
            eventCodeTime_as[0].status = current.timeStatus;
        }
    }
    epicsMutexUnlock(mutex);
    return 0;
}

int evrTimeGetFromPipeline(epicsTimeStamp *epicsTime_ps, evrTimeId_te id,
                           evrModifier_ta modifier_a, epicsUInt32 *patternStatus_p,
                           epicsUInt32 *edefAvgDoneMask_p, epicsUInt32 *edefMinorMask_p,
                           epicsUInt32 *edefMajorMask_p)
{
    epicsMutexId mutex = nullptr;
    // An out-of-range id or a failed lock zeroes the outputs and returns -1.
    if (static_cast<unsigned int>(id) >= MAX_EVR_TIME || !(mutex = lockPipeline())) {
        if (epicsTime_ps)
            *epicsTime_ps = epicsTimeStamp{0, 0};
        // The status and mask outputs are written only when modifier_a is non-null, in both
        // branches.
        if (modifier_a) {
            std::memset(modifier_a, 0, sizeof(evrModifier_ta));
            for (epicsUInt32 *out : {patternStatus_p, edefAvgDoneMask_p, edefMinorMask_p,
                                     edefMajorMask_p})
                if (out)
                    *out = 0;
        }
        return -1;
    }
    const evrTimePattern_ts &entry = *evr_aps[id];
    if (epicsTime_ps)
        *epicsTime_ps = entry.pattern_s.time;
    if (modifier_a) {
        std::memcpy(modifier_a, entry.pattern_s.modifier_a, sizeof(evrModifier_ta));
        if (patternStatus_p)
            *patternStatus_p = entry.patternStatus;
        if (edefAvgDoneMask_p)
            *edefAvgDoneMask_p = entry.pattern_s.edefAvgDoneMask;
        if (edefMinorMask_p)
            *edefMinorMask_p = entry.pattern_s.edefMinorMask;
        if (edefMajorMask_p)
            *edefMajorMask_p = entry.pattern_s.edefMajorMask;
    }
    // An entry's own invalid status (-1) takes precedence; otherwise the result is fiducialStatus,
    // 0 or 1.
    int status = entry.timeStatus;
    if (status == 0)
        status = static_cast<int>(fiducialStatus);
    epicsMutexUnlock(mutex);
    return status;
}

int evrTimeGetFromEdef(unsigned int edefIdx, epicsTimeStamp *edefTime_ps,
                       epicsTimeStamp *edefTimeInit_ps, int *edefAvgDone_p,
                       epicsEnum16 *edefSevr_p)
{
    epicsMutexId mutex = nullptr;
    // An index outside 0..MAX_EDEF-1 or a failed lock zeroes every non-null output and returns -1.
    if (edefIdx >= MAX_EDEF || !(mutex = lockPipeline())) {
        if (edefTime_ps)
            *edefTime_ps = epicsTimeStamp{0, 0};
        if (edefTimeInit_ps)
            *edefTimeInit_ps = epicsTimeStamp{0, 0};
        if (edefAvgDone_p)
            *edefAvgDone_p = 0;
        if (edefSevr_p)
            *edefSevr_p = 0;
        return -1;
    }
    const evrTimeEdef_ts &edef = edef_as[edefIdx];
    if (edefTime_ps)
        *edefTime_ps = edef.time;
    if (edefTimeInit_ps)
        *edefTimeInit_ps = edef.timeInit;
    if (edefAvgDone_p)
        *edefAvgDone_p = edef.avgdone;
    if (edefSevr_p)
        *edefSevr_p = edef.sevr;
    epicsMutexUnlock(mutex);
    return 0;
}

int evrTimeGet(epicsTimeStamp *epicsTime_ps, int eventCode)
{
    if (!epicsTime_ps)
        return -1;
    // General time's best-time request (-1) is served from code 0.
    if (eventCode == epicsTimeEventBestTime)
        eventCode = 0;
    epicsMutexId mutex = nullptr;
    if (eventCode < 0 || eventCode >= MAX_EVR_EVENT || !(mutex = lockPipeline())) {
        *epicsTime_ps = epicsTimeStamp{0, 0};
        return -1;
    }
    *epicsTime_ps = eventCodeTime_as[eventCode].time;
    // A non-zero status makes general time fall back to the next provider.
    int status = eventCodeTime_as[eventCode].status;
    epicsMutexUnlock(mutex);
    return status;
}

int evrTimeGetSystem(epicsTimeStamp *epicsTime_ps, int eventCode)
{
    // eventCode is not used: any code gets the system time.
    if (!epicsTime_ps || epicsTimeGetCurrent(epicsTime_ps) != epicsTimeOK)
        return -1;
    evrTimePutPulseID(epicsTime_ps, PULSEID_INVALID);
    return 0;
}

int evrTimePutPulseID(epicsTimeStamp *epicsTime_ps, unsigned int pulseID)
{
    // The identifier replaces the low 17 bits of nsec. Example: nsec 999,990,000 masked is
    // 999,948,288. Adding 131071 gives 1,000,079,359, which carries: secPastEpoch rises by 1, and
    // nsec becomes (79,359 masked to 0) | 131071 = 131071.
    pulseID &= PULSEID_BITS;
    epicsUInt32 nsec = (epicsTime_ps->nsec & ~epicsUInt32(PULSEID_BITS)) | pulseID;
    if (nsec >= nsecPerSec) {
        ++epicsTime_ps->secPastEpoch;
        nsec = ((nsec - nsecPerSec) & ~epicsUInt32(PULSEID_BITS)) | pulseID;
    }
    epicsTime_ps->nsec = nsec;
    return 0;
}

int evrTimeCount(unsigned int eventCode)
{
    // Codes 1..256 only; code 0 has no count.
    if (eventCode < 1 || eventCode >= MAX_EVR_EVENT)
        return -1;
    // Interrupt level: no mutex, only this word.
    __atomic_fetch_add(&eventCodeTime_as[eventCode].count, 1u, __ATOMIC_RELAXED);
    return 0;
}

int evrTimeEventProcessing(epicsInt16 eventNum)
{
    if (eventNum < 0 || eventNum >= MAX_EVR_EVENT)
        return -1;
    epicsMutexId mutex = lockPipeline();
    if (!mutex) {
        // Without the mutex the code is marked invalid, leaving its time as it was.
        eventCodeTime_as[eventNum].status = -1;
        return -1;
    }
    eventCodeTime_as[eventNum].time = evr_aps[evrTimeCurrent]->pattern_s.time;
    eventCodeTime_as[eventNum].status = evr_aps[evrTimeCurrent]->timeStatus;
    epicsMutexUnlock(mutex);
    return 0;
}

int evrTimeCounts(evrTimeCounts_ts *counts_ps)
{
    epicsMutexId mutex = lockPipeline();
    // The values are copied whether or not the lock was taken. -1 tells the caller they were read
    // without the mutex.
    counts_ps->msgCount = msgCount;
    counts_ps->msgRolloverCount = msgRolloverCount;
    counts_ps->samePulseCount = samePulseCount;
    counts_ps->skipPulseCount = skipPulseCount;
    counts_ps->pulseErrCount = pulseErrCount;
    counts_ps->fiducialStatus = fiducialStatus;
    counts_ps->firstTimeSlot = firstTimeSlot;
    counts_ps->secondTimeSlot = secondTimeSlot;
    counts_ps->activeTimeSlot = activeTimeSlot;
    if (!mutex)
        return -1;
    epicsMutexUnlock(mutex);
    return 0;
}

int evrTimeCountsReset(void)
{
    // No mutex is taken. fiducialStatus and the time-slot settings are left as they are.
    msgCount = 0;
    msgRolloverCount = 0;
    samePulseCount = 0;
    skipPulseCount = 0;
    pulseErrCount = 0;
    return 0;
}

int evrTimeEventCountTake(unsigned int eventCode, epicsUInt32 *count_p)
{
    epicsMutexId mutex = nullptr;
    if (eventCode < 1 || eventCode >= MAX_EVR_EVENT || !(mutex = lockPipeline())) {
        *count_p = 0;
        return -1;
    }
    *count_p = __atomic_exchange_n(&eventCodeTime_as[eventCode].count, 0u, __ATOMIC_RELAXED);
    epicsMutexUnlock(mutex);
    return 0;
}

} // extern "C"
