// Breakpoint-table conversions. A table is a list of (raw, eng) points; interval i runs
// from point i to point i+1 and its slope is stored with point i.
#include <cmath>

#include "cvtBpt.h"
#include "dbBase.h"
#include "dbStaticLib.h"
#include "errlog.h"
#include "menuConvert.h"

namespace {

enum class From { raw, eng };

double axis(const brkInt &b, From from) { return from == From::raw ? b.raw : b.eng; }

bool within(const brkInt *p, int i, double v, From from)
{
    double a = axis(p[i], from), b = axis(p[i + 1], from);
    return (a <= v && v <= b) || (b <= v && v <= a);
}

brkTable *findTable(short linr, bool report, const char *caller)
{
    if (linr <= menuConvertLINEAR)
        return nullptr;
    if (!pdbbase) {
        if (report)
            errlogPrintf("%s: no database is loaded\n", caller);
        return nullptr;
    }
    dbMenu *pm = dbFindMenu(pdbbase, "menuConvert");
    if (!pm) {
        if (report)
            errlogPrintf("%s: menuConvert is not loaded\n", caller);
        return nullptr;
    }
    if (linr >= pm->nChoice) {
        if (report)
            errlogPrintf("%s: LINR %d is beyond the %d choices of menuConvert\n", caller, linr,
                         pm->nChoice);
        return nullptr;
    }
    const char *name = pm->papChoiceValue[linr];
    brkTable *pt = dbFindBrkTable(pdbbase, name);
    if (!pt) {
        if (report)
            errlogPrintf("%s: no breakpoint table \"%s\" is loaded\n", caller, name);
        return nullptr;
    }
    if (pt->number < 2 || !pt->paBrkInt) {
        if (report)
            errlogPrintf("%s: breakpoint table \"%s\" has fewer than two points\n", caller, name);
        return nullptr;
    }
    return pt;
}

// The interval holding v, searched first from the remembered one in the direction the
// table runs there, then the other way. -1 when v is outside the table.
int findInterval(const brkTable *pt, double v, From from, int start)
{
    const brkInt *p = pt->paBrkInt;
    const int last = static_cast<int>(pt->number) - 2;
    if (within(p, start, v, from))
        return start;
    bool rising = axis(p[start + 1], from) >= axis(p[start], from);
    bool above = v > axis(p[start], from);
    int dir = (above == rising) ? 1 : -1;
    for (int pass = 0; pass < 2; ++pass, dir = -dir)
        for (int i = start + dir; i >= 0 && i <= last; i += dir)
            if (within(p, i, v, from))
                return i;
    return -1;
}

long convert(double *pval, short linr, short init, void **ppbrk, short *plbrk, From from,
             const char *caller)
{
    brkTable *pt = static_cast<brkTable *>(*ppbrk);
    if (init || !pt) {
        pt = findTable(linr, init != 0, caller);
        *ppbrk = pt;
        if (!pt)
            return S_dbLib_badField;
        *plbrk = 0;
    }
    const brkInt *p = pt->paBrkInt;
    const int last = static_cast<int>(pt->number) - 2;
    double v = *pval;
    int start = *plbrk;
    if (start < 0 || start > last)
        start = 0;

    if (std::isnan(v))
        return 1;  // NaN converts to NaN; where the next search starts stays as it was
    long status = 0;
    int i = findInterval(pt, v, from, start);
    if (i < 0) {
        // Outside the table: carry on along the end interval nearest to the value.
        status = 1;
        double d0 = std::fabs(v - axis(p[0], from));
        double dn = std::fabs(v - axis(p[last + 1], from));
        i = (dn < d0) ? last : 0;
    }
    *plbrk = static_cast<short>(i);
    const brkInt &b = p[i];
    if (from == From::raw)
        *pval = b.eng + (v - b.raw) * b.slope;
    else
        *pval = (b.slope == 0.0) ? b.raw : b.raw + (v - b.eng) / b.slope;
    return status;
}

} // namespace

extern "C" {

long cvtRawToEngBpt(double *pval, short linr, short init, void **ppbrk, short *plbrk)
{
    return convert(pval, linr, init, ppbrk, plbrk, From::raw, "cvtRawToEngBpt");
}

long cvtEngToRawBpt(double *pval, short linr, short init, void **ppbrk, short *plbrk)
{
    return convert(pval, linr, init, ppbrk, plbrk, From::eng, "cvtEngToRawBpt");
}

} // extern "C"
