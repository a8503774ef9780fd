/* Per-pulse setpoint unit `qeb`: units tied to a stage of the timing pipeline, their
 * multiplexers (one actuator attribute each, sixteen data slots), the accessors the user pull
 * and push functions call, the per-pulse path and the reports. */
#ifndef INC_drvQeb_H
#define INC_drvQeb_H

#include "dbScan.h"
#include "ellLib.h"
#include "epicsMutex.h"
#include "epicsRingBytes.h"
#include "epicsTime.h"
#include "epicsTypes.h"
#include "evrMessage.h"
#include "drvQebTimer.h"

struct ZupaBlob;

#define QEB_NAME_SIZE 32
#define QEB_DESC_SIZE 80
#define QEB_MAX_SLOTS 16
#define QEB_MATCH_SLOTS 4          /* pattern slots that take part in matching */
#define QEB_HISTORY_LEN 360
#define QEB_QUEUE_LEN 1024

typedef void (*QEBUSRFUNC)(void *pMux, epicsUInt8 initFlag);
typedef void (*QEBCBFUNC)(void *pUsr);
typedef void (*QEBFIDUCIALFUNC)(void *pQeb);

typedef struct {
    void (*pfunc)(void *);
    void *parg;
} qebQueueComp_ts;

typedef struct {
    epicsUInt32 beamCode;
    epicsUInt32 timeSlot;
    evrModifier_ta inclusion;
    evrModifier_ta exclusion;
} pattern_ts;

typedef struct {
    epicsTimeStamp timestamp;
    epicsTimeStamp prev_timestamp[QEB_MAX_SLOTS];
    unsigned matchedDataSlot;
    unsigned usedFlag;
    epicsUInt32 patternStatus;
    epicsUInt32 missingCounter;
    epicsRingBytesId id_history;
    int snapshot_history[QEB_HISTORY_LEN];
    evrModifier_ta modifier;
    unsigned pockcel_perm;
} patternMatches_ts;

typedef struct {
    epicsUInt32 tick_cnt_begin;
    epicsUInt32 tick_cnt_fiducial;
    epicsUInt32 tick_cnt_timerIsr;
    epicsUInt32 tick_cnt_pullFunc;
    epicsUInt32 tick_cnt_pushFunc;
    epicsUInt32 tick_cnt_diagFunc;
    double delay_timerIsr_usec;
    double delay_pullFunc_usec;
    double delay_pushFunc_usec;
    double delay_diagFunc_usec;
    double spinTime_fiduFunc_usec;
    double spinTime_diagFunc_usec;
} qebDebugInfo_ts;

typedef struct {
    epicsUInt32 tick_cnt_pullStart;
    epicsUInt32 tick_cnt_pullEnd;
    epicsUInt32 tick_cnt_pushStart;
    epicsUInt32 tick_cnt_pushEnd;
    double spinTime_pullFunc_usec;
    double spinTime_pushFunc_usec;
    unsigned usrPullCounter;
    unsigned usrPushCounter;
} muxDebugInfo_ts;

typedef struct {
    ELLNODE node;
    unsigned id;
    char name[QEB_NAME_SIZE];
    char description[QEB_DESC_SIZE];
    unsigned fiducialCounter;
    unsigned callbackCallCounter;
    unsigned pipelineIdx;
    epicsUInt8 activateQeb;
    epicsUInt8 activateUsrPull;
    epicsUInt8 activateUsrPush;
    epicsUInt8 activateDiag;
    epicsUInt8 fbckMode;
    QEBFIDUCIALFUNC pFiducial;
    epicsMutexId lockQeb;
    IOSCANPVT ioscanpvt;
    qebTimer_ts *pQebTimer;
    double delay_in_usec;
    qebQueueComp_ts *pProcessQueueComp;
    qebDebugInfo_ts *pQebDebugInfo;
    pattern_ts patternData[QEB_MAX_SLOTS];
    patternMatches_ts current;
    patternMatches_ts advance;
    epicsTimeStamp timestamp;
    ELLLIST muxList;
    /* Pulses whose processing was lost: timer start refused or queue full. */
    unsigned droppedPulseCounter;
} qeb_ts;

typedef struct {
    void *pUsr1;
    void *pUsr2;
    void *pUsr3;
    double zupaData;
    double staticData;
} dataSlot_ts;

typedef struct {
    ELLNODE node;
    unsigned id;
    char name[QEB_NAME_SIZE];
    char description[QEB_DESC_SIZE];
    char device[QEB_NAME_SIZE];
    muxDebugInfo_ts *pMuxDebugInfo;
    epicsMutexId lockMux;
    QEBUSRFUNC pPullFunc;
    QEBUSRFUNC pPushFunc;
    void *pPullUsr;
    void *pPushUsr;
    QEBCBFUNC pCbOnFunc;
    QEBCBFUNC pCbOffFunc;
    void *pCbOnUsr;
    void *pCbOffUsr;
    char pullFuncName[QEB_NAME_SIZE];
    char pushFuncName[QEB_NAME_SIZE];
    void *pQeb;
    epicsUInt8 fbckMode;
    IOSCANPVT ioscanpvt;
    void *pAssociation;
    dataSlot_ts dataSlot[QEB_MAX_SLOTS];
} mux_ts;

#ifdef __cplusplus
extern "C" {
#endif

extern epicsUInt32 clock_ticks_insec;

/* Configuration, called by name from the start-up script before iocInit. */
int createQeb(char *qebName, int pipelineIndex, char *description);
int createMux(char *qebName, char *attribute, char *pushFuncName, char *pullFuncName,
              char *description);
int makeAssociation(char *attribute1, char *attribute2);

/* Look-ups (no lock: the lists only grow before iocInit). */
qeb_ts *findQeb(const char *qebName);
qeb_ts *findFirstQeb(void);
qeb_ts *findQebbyId(unsigned id);
mux_ts *findMux(const char *qebName, const char *attribute);
mux_ts *findMuxwithOnlyName(const char *attribute);
mux_ts *findMuxbyId(unsigned qebId, unsigned muxId);
mux_ts *findMuxwithOnlyId(unsigned muxId);
char *getPVNameFromMux(mux_ts *pMux);
char *getDevNameFromMux(mux_ts *pMux);
/* Writes "<muxName>:GETZUPA_<slot>" into a buffer of size bytes (cut to fit); its length,
 * or -1 when it did not fit. */
int makeZupaPVNamewithSlotNumber(const char *muxName, char *buffer, size_t size, int slot);

/* Data slots (each under lockMux). */
int setDataToZupaDataSlot(mux_ts *pMux, double data);
int setDataToZupaDataSlot_DSn(mux_ts *pMux, double data, int slot);
double getDataFromDataSlot_vMux(mux_ts *pMux);
double getDataFromDataSlot(mux_ts *pMux);
void updateStaticDataSlotFromZupaDataSlot(mux_ts *pMux, int mutex_protection);
void updateZupaDataSlotFromStaticDataSlot(mux_ts *pMux, int mutex_protection);
int qebVerifyPulseIdZupaBlob(const struct ZupaBlob *pBlob, mux_ts *pMux);

/* Pattern slots (under lockQeb); -1 for a slot or word out of range. */
int getInclusionModifier(qeb_ts *pQeb, int slot, evrModifier_ta modifier);
int putInclusionModifier(qeb_ts *pQeb, int slot, const evrModifier_ta modifier);
int getExclusionModifier(qeb_ts *pQeb, int slot, evrModifier_ta modifier);
int putExclusionModifier(qeb_ts *pQeb, int slot, const evrModifier_ta modifier);
int getInclusionMask(qeb_ts *pQeb, int slot, int idx, epicsUInt32 *mask);
int putInclusionMask(qeb_ts *pQeb, int slot, int idx, epicsUInt32 mask);
int getExclusionMask(qeb_ts *pQeb, int slot, int idx, epicsUInt32 *mask);
int putExclusionMask(qeb_ts *pQeb, int slot, int idx, epicsUInt32 mask);

void qebUsrPullDummy(void *pMux, epicsUInt8 initFlag);
void qebUsrPushDummy(void *pMux, epicsUInt8 initFlag);

/* Per-pulse path. */
long qebInitialize(void);
void qebFiducial(void *pQeb);
void queueToUhcb(void *pQueueComp);
void qebProcessing(void *pQeb);
/* Waits (up to timeout seconds) until the processing queue is empty and its last element has
 * run; 0, or -1 on timeout. For tests and shutdown. */
int qebProcessingIdle(double timeout);

/* Reports. */
long qebReport(int interest);
int drvQeb_show_list(void);
int drvQeb_show_qebReport(char *name);
int drvQeb_show_qebPatternReport(char *name);
int drvQeb_show_muxReport(char *name);
int drvQeb_show_muxDataReport(char *name);

/* Internal: the once-only initialisation, and the processing queue. */
void qebInitOnce(void);

#ifdef __cplusplus
}
#endif

#endif
