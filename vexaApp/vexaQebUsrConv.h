/* The corrector's per-pulse conversion, field setpoint to DAC count, and the rule for taking a
 * fast-link blob: pure functions, used by the pull function of vexaQebUsr. No I/O. */
#ifndef INC_vexaQebUsrConv_H
#define INC_vexaQebUsrConv_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEXA_QEB_POLY_MAX 12

/* The magnet's scaling, as read from its records on the pulse. */
typedef struct vexaQebScaling {
    const double *polycoef;     /* constant term first */
    unsigned nelm;              /* coefficients the waveform holds */
    double isetptHi, isetptLo;  /* drive limits of the current setpoint */
    double vsetptHi, vsetptLo;  /* drive limits of the voltage setpoint (used only when Hi > Lo) */
    double i2vslope;
    double vsetptESLO, vsetptEOFF, vsetptASLO, vsetptAOFF;
    uint16_t vsetptLINR;
} vexaQebScaling;

typedef enum vexaQebConvStatus {
    vexaQebConvOk = 0,      /* dacval is to be written */
    vexaQebConvBadPoly,     /* not 2..12 coefficients: nothing written */
    vexaQebConvBadValue     /* a value not finite or beyond an int: nothing written */
} vexaQebConvStatus;

typedef struct vexaQebConv {
    double Ival;
    double Vval;            /* the voltage, then the raw value */
    int dacval;
    int calcBad;            /* 1 when the conversion counts as bad (also when it is written) */
} vexaQebConv;

/* Field to current with the polynomial; 0, or -1 for a polynomial of other than 2..12 terms. */
int vexaCalcBtoI(const double *polycoef, unsigned nelm, double Bval, double *Ival);

/* The whole chain: field -> current (clamped) -> voltage (clamped) -> raw value as an ao
 * converts -> count, rounded half away from zero. A zero current or slope is counted in
 * calcBad and still converted. */
vexaQebConvStatus vexaQebConvert(const vexaQebScaling *scaling, double Bval, vexaQebConv *out);

typedef enum vexaQebBlobUse {
    vexaQebBlobRefused = 0, /* wrong pulse, type or version, or no element: count zupaExc1Cnt */
    vexaQebBlobTaken,       /* store its first element: count zupaCnt */
    vexaQebBlobTakenBad     /* as taken, and count zupaBadCnt */
} vexaQebBlobUse;

/* verify: the result of qebVerifyPulseIdZupaBlob; nelm: the elements the blob carries. */
vexaQebBlobUse vexaQebBlobCheck(int verify, unsigned nelm);

#ifdef __cplusplus
}
#endif

#endif
