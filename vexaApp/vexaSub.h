/* Magnet subroutines: polynomial conversions, degauss and standardize waveforms, tolerance
 * and limit bands, legacy status words and supply checks. */
#ifndef INC_vexaSub_H
#define INC_vexaSub_H

#include "epicsMutex.h"
#include "epicsTypes.h"
#include "subSys.h"

struct subRecord;
struct sSubRecord;
struct genSubRecord;

#ifdef __cplusplus
extern "C" {
#endif

/* Debug level of the magnet routines (messages above 3 print by default). */
extern int vexaSubFlag;

/* Private area of an explode record. */
struct vexaWfCoef {
    double *pcoef;          /* the coefficient record's A..L */
    double *pdata;          /* the waveform's array */
    epicsUInt32 *pnord;     /* the waveform's NORD */
    long nelem;             /* the waveform's element count */
    epicsMutexId mlock;     /* never created by this unit */
};

/* Private area of a degauss or standardize record. */
struct vexaDegauss_s {
    double *data_a;         /* the record's VALA */
    epicsUInt32 *pnord;     /* the waveform's NORD */
    long nelem;             /* the waveform's NELM */
    epicsMutexId mlock;
};

/* Polynomials (sub records). */
long vexaInit(struct subRecord *prec);
long vexaInitPoly(struct subRecord *prec);
long vexaNumPolyCoef(struct subRecord *prec);
long vexaDbPoly(struct subRecord *prec);
long vexaPoly(struct subRecord *prec);
long vexaReversePoly(struct subRecord *prec);
long vexaExplodeInit(struct subRecord *prec);
long vexaExplode(struct subRecord *prec);

/* Degauss and standardize lists (genSub records). */
long vexaDegaussInit(struct genSubRecord *prec);
long vexaDegauss(struct genSubRecord *prec);
long vexaStdz(struct genSubRecord *prec);
/* The built-in degauss table selected by E (1, 2 or 4) and its length; NULL for others. */
const double *vexaDegaussTable(int type, long *length);

/* Bands. */
long vexaPhyDeltas(struct sSubRecord *prec);
long vexaRawDeltas(struct sSubRecord *prec);
long vexaLimits(struct subRecord *prec);
long vexaBCONLimits(struct genSubRecord *prec);

/* Status words (sSub records). */
long vexaHstaDecode(struct sSubRecord *prec);
long vexaHstaEncode(struct sSubRecord *prec);
long vexaQivStat(struct sSubRecord *prec);
long vexaStatDecode(struct sSubRecord *prec);
int vexaQivStatMsg(unsigned short stat, unsigned short hsta, int fault, int onOffControl);

/* Supply checks. */
long vexaRiplOK(struct subRecord *prec);
long vexaDrifting(struct genSubRecord *prec);
long vexaStdzLost(struct genSubRecord *prec);
long vexaCalbLimitsInit(struct genSubRecord *prec);
long vexaCalbLimits(struct genSubRecord *prec);
long vexaPexoLimits(struct genSubRecord *prec);
long vexaMpsLimits(struct genSubRecord *prec);

#ifdef __cplusplus
}
#endif

#endif
