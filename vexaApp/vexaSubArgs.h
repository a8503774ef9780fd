// Typed access to genSub arguments for the magnet and generic routines: a routine reads and
// writes element 0 of an argument in whatever type the database gave it, so a record wired
// with other types than expected gives wrong numbers, never a write outside an array.
#ifndef INC_vexaSubArgs_H
#define INC_vexaSubArgs_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbFldTypes.h"
#include "epicsTypes.h"
#include "genSubRecord.h"

namespace vexaSubArgs {

inline void *inPtr(genSubRecord *p, int i) { return (&p->a)[i]; }
inline void *outPtr(genSubRecord *p, int i) { return (&p->vala)[i]; }
inline epicsEnum16 inType(const genSubRecord *p, int i) { return (&p->fta)[i]; }
inline epicsEnum16 outType(const genSubRecord *p, int i) { return (&p->ftva)[i]; }
inline epicsUInt32 inCount(const genSubRecord *p, int i) { return (&p->noa)[i]; }
inline epicsUInt32 outCount(const genSubRecord *p, int i) { return (&p->nova)[i]; }

inline double load(const void *pv, epicsEnum16 type)
{
    if (!pv)
        return 0;
    switch (type) {
    case DBF_STRING: return std::strtod(static_cast<const char *>(pv), nullptr);
    case DBF_CHAR: return *static_cast<const epicsInt8 *>(pv);
    case DBF_UCHAR: return *static_cast<const epicsUInt8 *>(pv);
    case DBF_SHORT: return *static_cast<const epicsInt16 *>(pv);
    case DBF_USHORT:
    case DBF_ENUM: return *static_cast<const epicsUInt16 *>(pv);
    case DBF_LONG: return *static_cast<const epicsInt32 *>(pv);
    case DBF_ULONG: return *static_cast<const epicsUInt32 *>(pv);
    case DBF_FLOAT: return *static_cast<const epicsFloat32 *>(pv);
    case DBF_DOUBLE: return *static_cast<const epicsFloat64 *>(pv);
    default: return 0;
    }
}

// Integer types take the value truncated toward zero and clamped to their range.
template <typename T>
T toInt(double v, double lo, double hi)
{
    if (std::isnan(v))
        return 0;
    v = std::trunc(v);
    return static_cast<T>(v < lo ? lo : v > hi ? hi : v);
}

inline void store(void *pv, epicsEnum16 type, double v)
{
    if (!pv)
        return;
    switch (type) {
    case DBF_STRING: std::snprintf(static_cast<char *>(pv), MAX_STRING_SIZE, "%.15g", v); break;
    case DBF_CHAR: *static_cast<epicsInt8 *>(pv) = toInt<epicsInt8>(v, -128, 127); break;
    case DBF_UCHAR: *static_cast<epicsUInt8 *>(pv) = toInt<epicsUInt8>(v, 0, 255); break;
    case DBF_SHORT: *static_cast<epicsInt16 *>(pv) = toInt<epicsInt16>(v, -32768, 32767); break;
    case DBF_USHORT:
    case DBF_ENUM: *static_cast<epicsUInt16 *>(pv) = toInt<epicsUInt16>(v, 0, 65535); break;
    case DBF_LONG:
        *static_cast<epicsInt32 *>(pv) = toInt<epicsInt32>(v, -2147483648.0, 2147483647.0);
        break;
    case DBF_ULONG:
        *static_cast<epicsUInt32 *>(pv) = toInt<epicsUInt32>(v, 0, 4294967295.0);
        break;
    case DBF_FLOAT: *static_cast<epicsFloat32 *>(pv) = static_cast<epicsFloat32>(v); break;
    case DBF_DOUBLE: *static_cast<epicsFloat64 *>(pv) = v; break;
    default: break;
    }
}

// Element 0 of input A..U (i = 0..20) or output VALA..VALU; 0 when it has no array.
inline double in(genSubRecord *p, int i) { return load(inPtr(p, i), inType(p, i)); }
inline double out(genSubRecord *p, int i) { return load(outPtr(p, i), outType(p, i)); }
inline void setOut(genSubRecord *p, int i, double v) { store(outPtr(p, i), outType(p, i), v); }

// Text into an output: a string output takes it whole, a character array as much as fits.
inline void setOutText(genSubRecord *p, int i, const char *text)
{
    void *pv = outPtr(p, i);
    if (!pv)
        return;
    epicsEnum16 type = outType(p, i);
    if (type == DBF_STRING) {
        std::snprintf(static_cast<char *>(pv), MAX_STRING_SIZE, "%s", text);
    } else if ((type == DBF_CHAR || type == DBF_UCHAR) && outCount(p, i) > 0) {
        std::snprintf(static_cast<char *>(pv), outCount(p, i), "%s", text);
    }
}

// The double array of an argument, or NULL when it is not one.
inline double *inDoubles(genSubRecord *p, int i)
{
    return inType(p, i) == DBF_DOUBLE ? static_cast<double *>(inPtr(p, i)) : nullptr;
}
inline double *outDoubles(genSubRecord *p, int i)
{
    return outType(p, i) == DBF_DOUBLE ? static_cast<double *>(outPtr(p, i)) : nullptr;
}

// Integer part of a double field, 0 for a NaN, clamped to 32 bits.
inline long intPart(double v) { return toInt<epicsInt32>(v, -2147483648.0, 2147483647.0); }

enum { A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U };

} // namespace vexaSubArgs

#endif
