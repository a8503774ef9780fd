/* Generic subroutines: polynomial, logarithm, exponential and logarithmic deadband for sub
 * records; a least-squares line fit and its residual for genSub records, and the fit as
 * plain functions. */
#ifndef INC_subSys_H
#define INC_subSys_H

#include "epicsMutex.h"

struct subRecord;
struct genSubRecord;

#ifdef __cplusplus
extern "C" {
#endif

/* Private area of a fit record (and of the calibration check). */
struct devicePvt_s {
    unsigned npts;          /* the smaller of NOB and NOC */
    epicsMutexId mlock;     /* guards the fit over the arrays */
};

long subSysInit(struct subRecord *prec);
long subSysPoly(struct subRecord *prec);
long subSysLog(struct subRecord *prec);
long subSysExp(struct subRecord *prec);
long subSysLogDel(struct subRecord *prec);
long subSysFitLSqInit(struct genSubRecord *prec);
long subSysFitLSq(struct genSubRecord *prec);
long subSysFitLSqResidual(struct genSubRecord *prec);

/* Straight line y = intercept + slope x through npts points; 0, or -1 with fewer than 2. */
long FitLSq(long npts, double x[], double y[], double *intercept, double *slope, double *r2,
            long debug);
/* Mean distance between the points and line 1 mapped through line 2; 0 or -1. */
long FitLSqResidual(long npts, double x[], double y[], double intercept1, double slope1,
                    double intercept2, double slope2, double *residual, long debug);

#ifdef __cplusplus
}
#endif

#endif
