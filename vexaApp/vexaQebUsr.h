/* The corrector's per-pulse user functions of the per-pulse setpoint unit: the pull function
 * turns each matched pulse's field setpoint (the fast-link value under feedback, else the
 * static setpoint) into an IP231 DAC count; the push function only counts. */
#ifndef INC_vexaQebUsr_H
#define INC_vexaQebUsr_H

#include "dbAddr.h"
#include "drvIP231.h"
#include "epicsTypes.h"
#include "zupa.h"

#include "vexaQebUsrConv.h"

#define VEXA_QEB_USR_NAME_SIZE 64
#define VEXA_QEB_USR_SLOTS 16

typedef struct usrDataSlot_ts {
    ZupaID zupaId;
    char pvname_ca[VEXA_QEB_USR_NAME_SIZE];
    double Bval;
    double Ival;
    double Vval;                /* the voltage, then the raw value */
    int dacval;
    unsigned calcBadCnt;        /* invalid polynomial, zero current or slope, no count */
    unsigned zupaBadCnt;        /* blobs taken with a positive check result */
    unsigned zupaCnt;           /* blobs taken */
    unsigned zupaExc1Cnt;       /* blobs refused: pulse, version, type, or no element */
    unsigned zupaExc2Cnt;       /* pulses with no blob to take */
} usrDataSlot_ts;

typedef struct pullUsrData_ts {
    double polycoef[VEXA_QEB_POLY_MAX];
    int initPullBad;
    int getPVsBadCnt;
    unsigned nelm;              /* coefficients the waveform holds (13: more than 12) */
    char pexoDevice_ca[VEXA_QEB_USR_NAME_SIZE];
    double i2vslope;
    double isetptHi, isetptLo;
    double vsetptHi, vsetptLo;
    double vsetptESLO, vsetptEOFF, vsetptASLO, vsetptAOFF;
    epicsUInt16 vsetptLINR;
    double dacchan;
    char daccard_ca[VEXA_QEB_USR_NAME_SIZE];
    DBADDR pwfAddr;             /* precord NULL: no waveform */
    DBADDR isetptHiAddr, isetptLoAddr;
    DBADDR vsetptHiAddr, vsetptLoAddr;
    DBADDR vsetptESLOAddr, vsetptEOFFAddr, vsetptASLOAddr, vsetptAOFFAddr;
    DBADDR vsetptLINRAddr;
    DBADDR i2vslopeAddr;
    DBADDR dacchanAddr;
    DBADDR daccardAddr;
    DBADDR pexoDeviceAddr;
    IP231_ID pcard;
    usrDataSlot_ts dataSlot[VEXA_QEB_USR_SLOTS];
    unsigned dacWriteBadCnt;    /* DAC writes the IP231 driver refused */
    int pwfReady;               /* pwfAddr reaches the waveform's data (records initialised) */
} pullUsrData_ts;

#ifdef __cplusplus
extern "C" {
#endif

/* The most recently initialised multiplexer's data (read by vexazupaStatus). */
extern pullUsrData_ts *ppullUsrData;
/* Verbosity: a message marked "> n" is printed when the flag exceeds n. */
extern int vexaQebUsrFlag;

void vexaQebUsrPull(void *pMux, epicsUInt8 initFlag);
void vexaQebUsrPush(void *pMux, epicsUInt8 initFlag);

#ifdef __cplusplus
}
#endif

#endif
