/* Beam-synchronous averaging: a device's samples are folded into the running average of every
 * event definition (EDEF) whose latest pulse carries the sample's time; when an EDEF's
 * averaging completes, the result is published to the device's vyk record of that EDEF. */
#ifndef INC_vyk_H
#define INC_vyk_H

#include "dbScan.h"
#include "ellLib.h"
#include "epicsTime.h"
#include "epicsTypes.h"
#include "evrTime.h"

#define VYK_NAME_SIZE 61

typedef struct {
    double val;
    double rms;
    int cnt;
    int readcnt;
    epicsTimeStamp time;
    epicsUInt32 nochange;
    epicsUInt32 noread;
    int readFlag;
    int reset;
    double avg;
    double var;
    int avgcnt;
    epicsTimeStamp timeData;
    epicsTimeStamp timeInit;
    IOSCANPVT ioscanpvt;
    epicsUInt16 stat;
    epicsUInt16 sevr;
} vyk_ts;

typedef struct {
    ELLNODE node;
    char name[VYK_NAME_SIZE];
    int noAverage;
    vyk_ts vyk_as[MAX_EDEF];
} vykDevice_ts;

#ifdef __cplusplus
extern "C" {
#endif

int vykInit(void);
int vykSecnInit(const char *secnName, int noAverage, vykDevice_ts **dev_pps);
/* noAveraging has no effect: the device's noAverage decides. */
int vykSecnAvg(const epicsTimeStamp *secnTime_ps, double secnVal, epicsUInt16 secnStat,
               epicsUInt16 secnSevr, int noAveraging, vykDevice_ts *dev_ps);

#ifdef __cplusplus
}
#endif

#endif
