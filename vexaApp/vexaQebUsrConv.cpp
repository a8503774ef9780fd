/*
 * Turns a field setpoint into a DAC count in fixed steps: polynomial to current, a current clamp,
 * voltage by slope with its own clamp, the ao raw conversion, then rounding. The first step that
 * fails ends the chain and is reported as a status. A separate check sorts a fast-link blob into
 * refused, taken, or taken but bad. The functions keep no state, and vexaQebConvert is the only
 * caller of vexaCalcBtoI here.
 */
#include "vexaQebUsrConv.h"

#include <climits>
#include <cmath>

int vexaCalcBtoI(const double *polycoef, unsigned nelm, double Bval, double *Ival)
{
    if (!polycoef || nelm < 2 || nelm > VEXA_QEB_POLY_MAX)
        return -1;
    if (nelm == 2) {
        *Ival = polycoef[0] + polycoef[1] * Bval;
        return 0;
    }
    double value = polycoef[nelm - 1];
    // Horner's rule from the highest term down: for coefficients {1, 2, 3} and B = 2, value goes
    // 3, then 3*2+2 = 8, then 8*2+1 = 17.
    for (unsigned n = nelm - 1; n-- > 0;)
        value = value * Bval + polycoef[n];
    *Ival = value;
    return 0;
}

vexaQebConvStatus vexaQebConvert(const vexaQebScaling *s, double Bval, vexaQebConv *out)
{
    // Cleared first so an early return never leaves a count from an earlier call.
    out->calcBad = 0;
    out->dacval = 0;
    double Ival;
    if (vexaCalcBtoI(s->polycoef, s->nelm, Bval, &Ival)) {
        out->calcBad = 1;
        return vexaQebConvBadPoly;
    }
    if (Ival > s->isetptHi)
        Ival = s->isetptHi;
    // Lo is tested last, so with Hi below Lo the current ends at Lo; a NaN passes both tests
    // unchanged.
    if (Ival < s->isetptLo)
        Ival = s->isetptLo;
    out->Ival = Ival;
    // A non-finite current would otherwise vanish into the 0 an ESLO of 0 gives.
    if (!std::isfinite(Ival)) {
        out->calcBad = 1;
        return vexaQebConvBadValue;
    }

    if (Ival == 0 || s->i2vslope == 0)
        out->calcBad = 1;
    double Vval = Ival * s->i2vslope;
    if (s->vsetptHi > s->vsetptLo) {
        if (Vval > s->vsetptHi)
            Vval = s->vsetptHi;
        if (Vval < s->vsetptLo)
            Vval = s->vsetptLo;
    }
    if (!std::isfinite(Vval)) {
        out->Vval = Vval;
        out->calcBad = 1;
        return vexaQebConvBadValue;
    }
    if (s->vsetptLINR == 1 || s->vsetptLINR == 2)
        Vval = (s->vsetptESLO == 0) ? 0 : (Vval - s->vsetptEOFF) / s->vsetptESLO;
    Vval -= s->vsetptAOFF;
    if (s->vsetptASLO != 0)
        Vval /= s->vsetptASLO;
    out->Vval = Vval;

    // NaN fails both comparisons; anything whose rounding leaves an int is no count either.
    double rounded = (Vval >= 0) ? Vval + 0.5 : Vval - 0.5;
    if (!(rounded > double(INT_MIN) - 1.0 && rounded < double(INT_MAX) + 1.0)) {
        out->calcBad = 1;
        return vexaQebConvBadValue;
    }
    out->dacval = int(rounded);
    return vexaQebConvOk;
}

vexaQebBlobUse vexaQebBlobCheck(int verify, unsigned nelm)
{
    // A blob without elements carries no value: its first element would be stale buffer bytes.
    if (verify < 0 || nelm < 1)
        return vexaQebBlobRefused;
    return verify > 0 ? vexaQebBlobTakenBad : vexaQebBlobTaken;
}
