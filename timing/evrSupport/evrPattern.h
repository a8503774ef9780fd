/* Timing pattern reception: once per fiducial, the PATTERN message latched at that fiducial
 * is validated and written into the pipeline's evrTimeNext3 entry, or an invalid pattern
 * that keeps the pipeline's time moving; and the rule by which other modules match a
 * pattern against a beam code, time slot and inclusion and exclusion masks. */
#ifndef INC_evrPattern_H
#define INC_evrPattern_H

#include "epicsTypes.h"
#include "evrMessage.h"

/* Module counters, as the pattern-state subroutine shows them. */
typedef struct {
    epicsUInt32 msgCount;
    epicsUInt32 msgRolloverCount;
    epicsUInt32 patternErrCount;
    epicsUInt32 invalidErrCount;
    epicsUInt32 invalidMPSCount;
    epicsUInt32 syncErrCount;
    epicsUInt32 invalidTimeCount;
    epicsUInt32 timeoutCount;
    epicsUInt32 deltaTimeMax;
    epicsUInt32 ntpStatus;
} evrPatternCounts_ts;

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds a pattern's time may differ from the system time. */
extern epicsUInt32 evrDeltaTimeMax;

/* timeout: non-zero when the wait for the fiducial expired. *mpsModifier_p gets modifier
 * word 5 for the pipeline advance. */
int evrPattern(int timeout, epicsUInt32 *mpsModifier_p);
/* The timing task's wait for a fiducial expired: the pipeline advances three times, and every
 * stage it brings up to the current one holds a timeout pattern (status 10, pulse identifier
 * invalid), so no pulse shows as current twice. *mpsModifier_p as for evrPattern. */
int evrPatternTimeout(epicsUInt32 *mpsModifier_p);
/* 1 when the pattern's six modifier words match; beamCode and timeSlot 0 match any. */
int evrPatternCheck(epicsUInt32 beamCode, epicsUInt32 timeSlot, const evrModifier_ta inclusion_a,
                    const evrModifier_ta exclusion_a, const evrModifier_ta modifier_a);

/* Copies the counters; the reset clears all but patternErrCount and ntpStatus. */
int evrPatternCounts(evrPatternCounts_ts *counts_ps);
int evrPatternCountsReset(void);

#ifdef __cplusplus
}
#endif

#endif
