// Generic subroutines: a polynomial, logarithm, exponential and logarithmic deadband for sub
// records, and a least-squares line fit with its residual for genSub records.
#include "subSys.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cantProceed.h"
#include "dbAccess.h"
#include "dbFldTypes.h"
#include "devSup.h"
#include "epicsExport.h"
#include "recGbl.h"
#include "registryFunction.h"

#include "genSubRecord.h"
#include "subRecord.h"

#include "vexaSubArgs.h"

using namespace vexaSubArgs;

#ifndef S_dev_badInit
// Defined here only when the included headers do not provide it; its message text is registered
// below.
#define S_dev_badInit (M_devLib | 27) /* Device failed during initialization */
#endif

namespace {

// Runs during static initialization so the status has message text before any record reports it.
[[maybe_unused]] const bool statusTextsAdded = [] {
    errSymbolAdd(S_dev_badInit, "Device failed during initialization");
    return true;
}();

// Holds the mutex for its scope and unlocks it on every return path; copying is deleted so the
// mutex cannot be unlocked twice.
class PvtLock {
public:
    explicit PvtLock(epicsMutexId id) : id_(id) { epicsMutexLock(id_); }
    ~PvtLock() { epicsMutexUnlock(id_); }
    PvtLock(const PvtLock &) = delete;
    PvtLock &operator=(const PvtLock &) = delete;

private:
    epicsMutexId id_;
};

// Points to use: the record's A, never more than both arrays hold.
long pointsToUse(genSubRecord *prec, const devicePvt_s *pvt)
{
    // Takes the integer part of A, capped at npts: A = 50 with 20-element arrays uses 20. A below
    // 2 is passed through, and the fit then refuses it.
    long a = intPart(in(prec, A));
    return std::min<long>(a, pvt->npts);
}

} // namespace

extern "C" long subSysInit(subRecord *) { return 0; }

// Horner form of A + B L + C L^2 + D L^3 + E L^4: with L = 2 and A..E all 1, VAL = 31.
extern "C" long subSysPoly(subRecord *prec)
{
    const double x = prec->l;
    prec->val = prec->a + x * (prec->b + x * (prec->c + x * (prec->d + x * prec->e)));
    return 0;
}

extern "C" long subSysLog(subRecord *prec)
{
    // A zero B or D is replaced by 1 in the record itself, so neither division below is by zero.
    if (prec->b == 0)
        prec->b = 1;
    if (prec->d == 0)
        prec->d = 1;
    // log10 needs K > 0; otherwise the routine returns -1 and leaves VAL unchanged.
    prec->k = (prec->l - prec->a) / prec->b;
    if (prec->k <= 0)
        return -1;
    // With L = 1000, A = 0, B = 1, C = 0 and D = 1, K is 1000 and VAL is 3.
    prec->val = std::log10(prec->k) / prec->d - prec->c;
    return 0;
}

extern "C" long subSysExp(subRecord *prec)
{
    if (prec->b == 0)
        prec->b = 1;
    if (prec->d == 0)
        prec->d = 1;
    // L is overwritten with the exponent L x D + C, then VAL = A + B x 10^L: L = 2, D = 1, C = 0,
    // A = 0, B = 1 gives VAL = 100.
    prec->l = prec->l * prec->d + prec->c;
    prec->val = prec->a + prec->b * std::pow(10.0, prec->l);

    // A change of F (or G) posts the next value whatever the deadband.
    if (prec->mdel != 0)
        prec->h = prec->mdel;
    if (prec->f != prec->j) {
        prec->j = prec->f;
        prec->mdel = 0;
    } else {
        prec->mdel = prec->h;
    }
    // The same for ADEL, keeping it in I, with G watched through K.
    if (prec->adel != 0)
        prec->i = prec->adel;
    if (prec->g != prec->k) {
        prec->k = prec->g;
        prec->adel = 0;
    } else {
        prec->adel = prec->i;
    }
    return 0;
}

extern "C" long subSysLogDel(subRecord *prec)
{
    // VAL follows A even when the logarithm fails.
    prec->val = prec->a;
    // A non-positive A returns -1 and leaves every deadband field unchanged.
    if (prec->a <= 0)
        return -1;
    prec->b = std::log10(prec->a);

    prec->g = prec->b - prec->k;
    if (prec->c == 0 || std::fabs(prec->g) > prec->e) {
        prec->k = prec->b;
        if (prec->mdel >= 0) {
            prec->i = prec->mdel;
            prec->mdel = -1;
        }
    } else if (prec->i >= 0) {
        prec->mdel = prec->i;
        prec->i = -1;
    }

    // The archive side works the same way, with H, F, L, ADEL and J.
    prec->h = prec->b - prec->l;
    if (prec->c == 0 || std::fabs(prec->h) > prec->f) {
        prec->l = prec->b;
        if (prec->adel >= 0) {
            prec->j = prec->adel;
            prec->adel = -1;
        }
    } else if (prec->j >= 0) {
        prec->adel = prec->j;
        prec->j = -1;
    }
    // C stays 1 from now on, so only the first pass forces both posts.
    prec->c = 1;
    return 0;
}

extern "C" long subSysFitLSqInit(genSubRecord *prec)
{
    // A second init is refused, so no second area or mutex is made.
    if (prec->dpvt) {
        recGblRecordError(S_dev_badInit, prec, "subSysFitLSqInit: already initialized");
        return -1;
    }
    // The fit reads B and C as double arrays, so any other field type is refused.
    if (inType(prec, B) != DBF_DOUBLE) {
        recGblRecordError(S_db_badField, prec, "subSysFitLSqInit: bad FTB field, expect DOUBLE");
        return -1;
    }
    if (inType(prec, C) != DBF_DOUBLE) {
        recGblRecordError(S_db_badField, prec, "subSysFitLSqInit: bad FTC field, expect DOUBLE");
        return -1;
    }
    // callocMustSucceed does not return null; it stops the thread instead.
    auto *pvt = static_cast<devicePvt_s *>(
        callocMustSucceed(1, sizeof(devicePvt_s), "calloc failed for subSysFitLSqInit"));
    pvt->mlock = epicsMutexMustCreate();
    // npts is the smaller of the two array capacities, so the fit never reads past either array.
    pvt->npts = std::min(inCount(prec, B), inCount(prec, C));
    prec->dpvt = pvt;
    return 0;
}

extern "C" long subSysFitLSq(genSubRecord *prec)
{
    // Outputs are cleared first, so a record without its private area shows 0 for all three.
    setOut(prec, A, 0);
    setOut(prec, B, 0);
    setOut(prec, C, 0);
    // The integer part of F turns on the printed trace.
    const long debug = intPart(in(prec, F));
    auto *pvt = static_cast<devicePvt_s *>(prec->dpvt);
    if (!pvt) {
        if (debug)
            printf("FitLSq: %s not not initialized\n", prec->name);
        return -1;
    }
    if (debug)
        printf("\nFitLSq: %s\n", prec->name);
    double intercept = 0, slope = 0, r2 = 0;
    long status;
    {
        PvtLock lock(pvt->mlock);
        status = FitLSq(pointsToUse(prec, pvt), inDoubles(prec, B), inDoubles(prec, C),
                        &intercept, &slope, &r2, debug);
    }
    // Written even on failure, when FitLSq has left all three at 0.
    setOut(prec, A, intercept);
    setOut(prec, B, slope);
    setOut(prec, C, r2);
    return status;
}

extern "C" long subSysFitLSqResidual(genSubRecord *prec)
{
    auto *pvt = static_cast<devicePvt_s *>(prec->dpvt);
    if (!pvt)
        return -1;
    double residual = 0;
    long status;
    {
        PvtLock lock(pvt->mlock);
        status = FitLSqResidual(pointsToUse(prec, pvt), inDoubles(prec, B), inDoubles(prec, C),
                                in(prec, D), in(prec, E), out(prec, A), out(prec, B), &residual,
                                0);
    }
    setOut(prec, D, residual);
    return status;
}

extern "C" long FitLSq(long npts, double x[], double y[], double *intercept, double *slope,
                       double *r2, long debug)
{
    *intercept = *slope = *r2 = 0;
    // Fewer than 2 points, or a missing array, returns -1 with all three results 0.
    if (npts < 2 || !x || !y) {
        if (debug)
            printf("FitLSq: Too few data points (%ld)\n", npts);
        return -1;
    }
    const double n = static_cast<double>(npts);
    double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    for (long i = 0; i < npts; ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
        syy += y[i] * y[i];
        if (debug)
            printf("%ld:  dac: %g\tiact: %g\tsumx: %g\tsumy: %g\tsumxx: %g\tsumxy: %g\t"
                   "sumyy: %g\n",
                   i, y[i], x[i], sx, sy, sxx, sxy, syy);
    }
    // d is n Σx² − (Σx)², near zero when all x are equal; the slope then stays 0 and the line is
    // flat at the mean of y. For x = 1, 2, 3 and y = 2, 4, 6: d = 42 − 36 = 6, b = (84 − 72) / 6 =
    // 2, a = 4 − 2 x 2 = 0.
    const double d = n * sxx - sx * sx;
    double b = 0;
    if (d > 1e-10)
        b = (n * sxy - sx * sy) / d;
    else if (debug)
        printf("Warning slope is near 0\n");
    const double meanX = sx / n, meanY = sy / n;
    const double a = meanY - b * meanX;

    double total = 0, residual = 0;
    for (long i = 0; i < npts; ++i) {
        total += (y[i] - meanY) * (y[i] - meanY);
        residual += (y[i] - a - b * x[i]) * (y[i] - a - b * x[i]);
    }
    // r² = 1 − residual / total; the example gives residual 0, so r² is 1. When all y are equal,
    // total is 0 and r² is reported as 0.
    const double r = total != 0 ? (total - residual) / total : 0;
    *slope = b;
    *intercept = a;
    *r2 = r;

    if (debug) {
        const char *rule = "---------------------------------------------\n";
        printf("x mean(avg_x) = %0.5E\n", meanX);
        printf("y mean(avg_y) = %0.5E\n", meanY);
        printf("\nThe linear equation that best fits the given data:\n");
        printf("      y = %2.8lfx + %2.8f\n", b, a);
        printf("%s", rule);
        printf("    Original (xy)  (y_i - y_avg)^2      (y_i - a_0) - a_1*x_i)^2\n");
        printf("%s", rule);
        for (long i = 0; i < npts; ++i)
            printf("  (%0.2f  %0.2f)\t%0.5E\t%0.5E\n", x[i], y[i],
                   (y[i] - meanY) * (y[i] - meanY), (y[i] - a - b * x[i]) * (y[i] - a - b * x[i]));
        printf("%s", rule);
        printf("Sum of (y_i - y_avg)^2 = %0.5E\t\n", total);
        printf("Sum of (y_i - a_0 - a_1*x_i)^2 = %0.5E\t\n", residual);
        // n − 1 is at least 1 here, since at least 2 points got this far.
        printf("Standard deviations(St) = %0.5E\n", std::sqrt(total / (n - 1)));
        printf("Coefficient of determination(r^2) = %0.5E (goodfit)\n", r);
        if (r > 0)
            printf("Correlation coefficient(r) = %0.5E\t\n", std::sqrt(r));
        else
            printf("Correlation coefficient(r) not avail, since r_sqr=%0.5E\n", r);
    }
    return 0;
}

extern "C" long FitLSqResidual(long npts, double x[], double y[], double intercept1,
                               double slope1, double intercept2, double slope2,
                               double *residual, long debug)
{
    *residual = 0;
    // No points, or a missing array, returns -1 with a residual of 0.
    if (npts <= 0 || !x || !y) {
        if (debug)
            printf("FitLSqResidual: No data points\n");
        return -1;
    }
    if (slope2 == 0) {
        if (debug)
            printf("FitLSqResidual: Error, due to zero slopes\n");
        return -1;
    }
    double sum = 0;
    for (long i = 0; i < npts; ++i)
        sum += std::fabs(((x[i] * slope1 + intercept1) - intercept2) / slope2 - y[i]);
    *residual = sum / static_cast<double>(npts);
    return 0;
}

// Each routine, and each plain fit function, is found by name through its own registrar.
epicsRegisterFunction(subSysInit);
epicsRegisterFunction(subSysFitLSqInit);
epicsRegisterFunction(subSysLogDel);
epicsRegisterFunction(subSysExp);
epicsRegisterFunction(subSysPoly);
epicsRegisterFunction(subSysLog);
epicsRegisterFunction(subSysFitLSq);
epicsRegisterFunction(subSysFitLSqResidual);
epicsRegisterFunction(FitLSq);
epicsRegisterFunction(FitLSqResidual);
