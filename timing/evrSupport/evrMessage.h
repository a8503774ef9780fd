/* Timing message slots: the store between the event receiver's data-buffer interrupt, which
 * writes the timing system's messages, and the timing task, which reads one per fiducial;
 * with the processing-time statistics of every slot.
 *
 * A message arrives as 32-bit words in the processor's order, as the event receiver driver
 * reads them from its data buffer. On the timing fibre (and in the simulated event
 * generator) the same message is a sequence of big-endian words: the codec below converts
 * between the two. */
#ifndef INC_evrMessage_H
#define INC_evrMessage_H

#include <stddef.h>

#include "epicsTime.h"
#include "epicsTypes.h"

struct dbCommon;

#define EVR_MAX_INT 0x7fffffff          /* counters roll over above this */
#define EVR_MESSAGE_MAX_SIZE 52          /* bytes copied by every write */
#define EVR_MESSAGE_WORDS 13
#define EVR_MODIFIER_MAX 6
#define EVR_PNET_MODIFIER_MAX 4
#define MAX_DELTA_TIME 720               /* entries of procTimeDelta_a */

/* Slot indices; the index is also the message type in the first word of a message. */
#define EVR_MESSAGE_PNET 0
#define EVR_MESSAGE_PATTERN 1
#define EVR_MESSAGE_DATA 2
#define EVR_MESSAGE_FIDUCIAL 3
#define EVR_MESSAGE_MAX 4

#define EVR_MESSAGE_PNET_NAME "PNET"
#define EVR_MESSAGE_PATTERN_NAME "PATTERN"
#define EVR_MESSAGE_DATA_NAME "DATA"
#define EVR_MESSAGE_FIDUCIAL_NAME "FIDUCIAL"
#define EVR_MESSAGE_PNET_SIZE 16
#define EVR_MESSAGE_PATTERN_SIZE 52
#define EVR_MESSAGE_DATA_SIZE 52
#define EVR_MESSAGE_FIDUCIAL_SIZE 0

/* The PATTERN header the timing system sends. */
#define EVR_PATTERN_TYPE 1
#define EVR_PATTERN_VERSION 1

typedef epicsUInt32 evrModifier_ta[EVR_MODIFIER_MAX];

/* The header is the first 32-bit word, type in its upper half. The field order follows the
 * processor's byte order so that the structure overlays the word as the driver stores it. */
typedef struct {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    epicsUInt16 type;
    epicsUInt16 version;
#else
    epicsUInt16 version;
    epicsUInt16 type;
#endif
} evrMessageHeader_ts;

typedef struct {
    epicsUInt32 modifier_a[EVR_PNET_MODIFIER_MAX];
} evrMessagePnet_ts;

typedef struct {
    evrMessageHeader_ts header_s;
    evrModifier_ta modifier_a;
    epicsTimeStamp time;
    epicsUInt32 edefAvgDoneMask;
    epicsUInt32 edefMinorMask;
    epicsUInt32 edefMajorMask;
    epicsUInt32 edefInitMask;
} evrMessagePattern_ts;

typedef union {
    evrMessagePnet_ts pnet_s;
    evrMessagePattern_ts pattern_s;
    epicsUInt32 data_a[EVR_MESSAGE_WORDS];
} evrMessage_tu;

typedef enum {
    evrMessageOK = 0,
    evrMessageInpError = 1,
    evrMessageDataNotAvail = 2
} evrMessageReadStatus_te;

typedef struct {
    evrMessage_tu message_au[2];
    struct dbCommon *record_ps;
    epicsTimeStamp resetTime_s;
    epicsUInt32 notRead_a[2];
    epicsInt32 readingIdx;
    epicsUInt32 newestIdx;
    epicsUInt32 fiducialIdx;
    epicsUInt32 updateCount;
    epicsUInt32 updateCountRollover;
    epicsUInt32 overwriteCount;
    epicsUInt32 writeErrorCount;
    epicsUInt32 noDataCount;
    epicsUInt32 checkSumErrorCount;
    epicsUInt32 procTimeStart;
    epicsUInt32 procTimeLap;
    epicsUInt32 procTimeEnd;
    epicsUInt32 procTimeDeltaStartMax;
    epicsUInt32 procTimeDeltaStartMin;
    epicsUInt32 procTimeDeltaMax;
    epicsUInt32 procTimeDeltaCount;
    epicsUInt32 procTimeDelayMin;
    epicsUInt32 procTimeDelayMax;
    epicsUInt32 procTimeDelay;
    epicsUInt32 procTimeDelta_a[MAX_DELTA_TIME];
    epicsUInt32 absoluteStartTime;
    epicsUInt32 absoluteStartTimeMin;
    epicsUInt32 absoluteStartTimeMax;
    epicsUInt32 qPend;
    epicsUInt32 qPendMax;
    void *lock; /* not used */
} evrMessage_ts;

#ifdef __cplusplus
static_assert(sizeof(evrMessagePattern_ts) == EVR_MESSAGE_PATTERN_SIZE, "pattern layout");
static_assert(sizeof(evrMessage_tu) == EVR_MESSAGE_MAX_SIZE, "message layout");
extern "C" {
#endif

/* Time-base ticks per microsecond, set by every slot creation. */
extern double evrTicksPerUsec;
/* Time base latched at the start of the latest fiducial. */
extern epicsUInt32 evrFiducialTime;

int evrMessageCreate(const char *messageName_a, size_t messageSize);
int evrMessageRegister(const char *messageName_a, size_t messageSize, struct dbCommon *record_ps);
/* Interrupt level. */
int evrMessageWrite(unsigned int messageIdx, const evrMessage_tu *message_pu);
evrMessageReadStatus_te evrMessageRead(unsigned int messageIdx, evrMessage_tu *message_pu);
int evrMessageStart(unsigned int messageIdx);
int evrMessageLap(unsigned int messageIdx);
int evrMessageEnd(unsigned int messageIdx);
int evrMessageQ(unsigned int messageIdx, int pend);
int evrMessageClockCounter(unsigned int messageIdx, epicsUInt32 evrClockCounter);
int evrMessageCheckSumError(unsigned int messageIdx);
int evrMessageNoDataError(unsigned int messageIdx);
int evrMessageCounts(unsigned int messageIdx, epicsUInt32 *updateCount_p,
                     epicsUInt32 *updateCountRollover_p, epicsUInt32 *overwriteCount_p,
                     epicsUInt32 *noDataCount_p, epicsUInt32 *writeErrorCount_p,
                     epicsUInt32 *checkSumErrorCount_p, epicsUInt32 *procTimeStartMin_p,
                     epicsUInt32 *procTimeStartMax_p, epicsUInt32 *procTimeDeltaAvg_p,
                     epicsUInt32 *procTimeDeltaMax_p);
int evrMessageCountsFiducial(unsigned int messageIdx, epicsUInt32 *procTimeDelay_p,
                             epicsUInt32 *procTimeDelayMin_p, epicsUInt32 *procTimeDelayMax_p);
int evrMessageCountsClockCounter(unsigned int messageIdx, epicsUInt32 *absoluteStartTime_p,
                                 epicsUInt32 *absoluteStartTimeMin_p,
                                 epicsUInt32 *absoluteStartTimeMax_p);
int evrMessageCountsQ(unsigned int messageIdx, epicsUInt32 *qPend_p, epicsUInt32 *qPendMax_p);
int evrMessageCountReset(unsigned int messageIdx);
int evrMessageReport(unsigned int messageIdx, const char *messageName_a, int interest);
int evrMessageProcess(unsigned int messageIdx);

/* Codec of the PATTERN message between the fibre's big-endian bytes and the structure. */
void evrMessagePatternEncode(const evrMessagePattern_ts *pattern_ps,
                             epicsUInt8 bytes_a[EVR_MESSAGE_PATTERN_SIZE]);
void evrMessagePatternDecode(const epicsUInt8 bytes_a[EVR_MESSAGE_PATTERN_SIZE],
                             evrMessagePattern_ts *pattern_ps);
/* Big-endian bytes to words in the processor's order, as the driver reads its data buffer. */
void evrMessageWordsFromBytes(const epicsUInt8 *bytes_a, size_t wordCount,
                              epicsUInt32 *words_a);
void evrMessageWordsToBytes(const epicsUInt32 *words_a, size_t wordCount, epicsUInt8 *bytes_a);

#ifdef __cplusplus
}
#endif

#endif
