/* The timing pattern pipeline: every pattern describes the pulse three fiducials ahead; the
 * pipeline advances once per fiducial and gives each pulse, event definition (EDEF) and
 * event code its time stamp. The pulse identifier is carried in the low 17 bits of the
 * nanoseconds of a pulse's time stamp. */
#ifndef INC_evrTime_H
#define INC_evrTime_H

#include "epicsTime.h"
#include "epicsTypes.h"
#include "evrMessage.h"

#define MAX_EDEF 20
#define MAX_EVR_EVENT 257                /* event codes 0..256 */
#define EVENT_FIDUCIAL 1
#define EVENT_MODULO720 121
#define EVENT_DELAYED_IRQ 256

#define PULSEID_BITS 0x1ffff
#define PULSEID_INVALID 0x1ffff
#define PULSEID_MAX 131039               /* identifiers wrap from here to 0 */
#define PULSEID(time) ((time).nsec & PULSEID_BITS)

/* Modifier words of a pattern. */
#define BEAMCODE(modifier_a) (((modifier_a)[0] >> 8) & 0x1f)
#define TIMESLOT(modifier_a) ((modifier_a)[3] >> 29)
#define SYNC_ERROR 0x4000                /* word 0: pattern invalid / synchronisation error */
#define MODULO720_MASK 0x8000            /* word 0 */
#define MPS_VALID 0x1                    /* word 5 */
#define MOD5_EDEF_MASK 0x000fffff        /* word 4: EDEFs active in the pulse */

/* Pattern status of a pipeline entry. */
#define PATTERN_OK 0
#define PATTERN_INVALID_MESSAGE 1
#define PATTERN_NO_DATA 2
#define PATTERN_INVALID_TIMESTAMP 3
#define PATTERN_SYNC_ERROR 4
#define PATTERN_TIMEOUT 10

/* Alarm severities of an EDEF. */
#define EDEF_SEVR_MINOR 1
#define EDEF_SEVR_MAJOR 2
#define EDEF_SEVR_INVALID 3

typedef enum {
    evrTimeCurrent = 0,
    evrTimeNext1 = 1,
    evrTimeNext2 = 2,
    evrTimeNext3 = 3,
    evrTimeActive = 4
} evrTimeId_te;
#define MAX_EVR_TIME 5

typedef struct {
    evrMessagePattern_ts pattern_s;
    epicsUInt32 timeslot;
    epicsUInt32 patternStatus;
    int timeStatus;                      /* 0 valid, -1 invalid */
} evrTimePattern_ts;

typedef struct {
    epicsTimeStamp time;                 /* latest pulse in which the EDEF was active */
    epicsTimeStamp timeInit;             /* pulse that initialised it */
    int avgdone;
    epicsEnum16 sevr;
} evrTimeEdef_ts;

typedef struct {
    epicsTimeStamp time;
    int status;                          /* 0 valid, -1 invalid */
    epicsUInt32 count;                   /* occurrences since last read */
} evrTime_ts;

/* Module counters, as the timing record subroutines show them. */
typedef struct {
    epicsUInt32 msgCount;
    epicsUInt32 msgRolloverCount;
    epicsUInt32 samePulseCount;
    epicsUInt32 skipPulseCount;
    epicsUInt32 pulseErrCount;
    epicsUInt32 fiducialStatus;
    epicsUInt32 firstTimeSlot;
    epicsUInt32 secondTimeSlot;
    epicsUInt32 activeTimeSlot;
} evrTimeCounts_ts;

#ifdef __cplusplus
extern "C" {
#endif

/* Time base at the fiducial of the latest pulse in an accepted time slot. */
extern epicsUInt32 evrActiveFiducialTime;

/* The first call sets up the tables and registers the general-time providers, whatever
 * the pair; a pair is taken only when both are 0..6, not both 0, and 3 apart when both are
 * non-zero. 0 once the tables are in place (a refused pair only leaves the previous pair),
 * -1 when the set-up failed. */
int evrTimeInit(epicsInt32 firstTimeSlotIn, epicsInt32 secondTimeSlotIn);
/* Takes the pipeline mutex and keeps it until evrTimePatternPutEnd; hands out the
 * evrTimeNext3 entry to be filled. */
int evrTimePatternPutStart(evrMessagePattern_ts **pattern_pps, epicsUInt32 **timeslot_pp,
                           epicsUInt32 **patternStatus_pp, epicsTimeStamp **mod720time_pps);
int evrTimePatternPutEnd(int modulo720Flag);
/* Advances the pipeline; once per fiducial, after the pattern reception. */
int evrTime(epicsUInt32 mpsModifier);
int evrTimeGetFromPipeline(epicsTimeStamp *epicsTime_ps, evrTimeId_te id,
                           evrModifier_ta modifier_a, epicsUInt32 *patternStatus_p,
                           epicsUInt32 *edefAvgDoneMask_p, epicsUInt32 *edefMinorMask_p,
                           epicsUInt32 *edefMajorMask_p);
int evrTimeGetFromEdef(unsigned int edefIdx, epicsTimeStamp *edefTime_ps,
                       epicsTimeStamp *edefTimeInit_ps, int *edefAvgDone_p,
                       epicsEnum16 *edefSevr_p);
/* Event-time providers: the code's time (-1, the best time, is code 0), and the system time
 * with an invalid pulse identifier. */
int evrTimeGet(epicsTimeStamp *epicsTime_ps, int eventCode);
int evrTimeGetSystem(epicsTimeStamp *epicsTime_ps, int eventCode);
int evrTimePutPulseID(epicsTimeStamp *epicsTime_ps, unsigned int pulseID);
/* Interrupt level: counts an occurrence of the code (1..256). */
int evrTimeCount(unsigned int eventCode);
/* The code's time and status take those of the current pulse. */
int evrTimeEventProcessing(epicsInt16 eventNum);

/* For the timing record subroutines: the counters (under the mutex; -1 without it), the
 * reset of the five pipeline counters, and a code's occurrences since the last call. */
int evrTimeCounts(evrTimeCounts_ts *counts_ps);
int evrTimeCountsReset(void);
int evrTimeEventCountTake(unsigned int eventCode, epicsUInt32 *count_p);

#ifdef __cplusplus
}
#endif

#endif
