// The sixteen states shared by the mbbi and mbbo records: raw values ZRVL..FFVL, strings
// ZRST..FFST and severities ZRSV..FFSV, each group laid out contiguously in the record.
#ifndef INC_mbbStates_H
#define INC_mbbStates_H

#include <cstring>

#include "dbAccess.h"
#include "dbBase.h"
#include "dbDefs.h"

namespace mbbStates {

constexpr int count = 16;

template <class Rec> const epicsUInt32 *values(const Rec *prec) { return &prec->zrvl; }
template <class Rec> const epicsEnum16 *severities(const Rec *prec) { return &prec->zrsv; }
template <class Rec> const char *string(const Rec *prec, int i)
{
    return prec->zrst + i * sizeof prec->zrst;
}

// States are "defined" once any value or string is set; only then does the raw value go
// through the table.
template <class Rec> bool defined(const Rec *prec)
{
    for (int i = 0; i < count; ++i)
        if (values(prec)[i] != 0 || string(prec, i)[0] != 0)
            return true;
    return false;
}

// The state whose value is raw, or 65535 (unknown) when none matches.
template <class Rec> epicsEnum16 stateOf(const Rec *prec, epicsUInt32 raw)
{
    for (int i = 0; i < count; ++i)
        if (values(prec)[i] == raw)
            return static_cast<epicsEnum16>(i);
    return 65535;
}

// Mask of the low nobt bits (all bits from 32 on).
inline epicsUInt32 maskOf(unsigned nobt)
{
    return nobt >= 32 ? 0xffffffffu : (epicsUInt32(1) << nobt) - 1;
}

// Index of the field an address names.
inline int fieldIndex(const dbAddr *paddr) { return paddr->pfldDes->indRecordType; }

template <class Rec> long getEnumStr(const dbAddr *paddr, char *pstring, int valIndex)
{
    auto *prec = reinterpret_cast<const Rec *>(paddr->precord);
    epicsEnum16 val = *static_cast<const epicsEnum16 *>(paddr->pfield);
    if (fieldIndex(paddr) != valIndex) {
        std::strcpy(pstring, "Illegal_Value");
    } else if (val < count) {
        std::strncpy(pstring, string(prec, val), sizeof prec->zrst);
        pstring[sizeof prec->zrst - 1] = 0;
    } else {
        std::strcpy(pstring, "Illegal Value");
    }
    return 0;
}

template <class Rec> long getEnumStrs(const dbAddr *paddr, dbr_enumStrs *pes)
{
    auto *prec = reinterpret_cast<const Rec *>(paddr->precord);
    std::memset(pes->strs, 0, sizeof pes->strs);
    epicsUInt32 n = 0;
    for (int i = 0; i < count; ++i) {
        std::strncpy(pes->strs[i], string(prec, i), sizeof prec->zrst);
        if (string(prec, i)[0])
            n = i + 1;
    }
    pes->no_str = n;
    return 0;
}

template <class Rec> long putEnumStr(const dbAddr *paddr, const char *pstring)
{
    auto *prec = reinterpret_cast<Rec *>(paddr->precord);
    if (prec->sdef)
        for (int i = 0; i < count; ++i)
            if (std::strncmp(string(prec, i), pstring, sizeof prec->zrst) == 0) {
                prec->val = static_cast<epicsEnum16>(i);
                return 0;
            }
    return S_db_badChoice;
}

} // namespace mbbStates

#endif
