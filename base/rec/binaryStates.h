// The two states of the bi and bo records: ZNAM and ONAM. Internal.
#ifndef INC_binaryStates_H
#define INC_binaryStates_H

#include <cstring>

#include "dbAccess.h"
#include "dbBase.h"

namespace binaryStates {

// Names the state held by VAL: 0 gives ZNAM and 1 gives ONAM, copied up to the field's size and
// then terminated. Any other field, or a value above 1, yields "Illegal_Value". Both paths return
// 0.
template <class Rec>
long getEnumStr(const dbAddr *paddr, char *pstring)
{
    auto *prec = reinterpret_cast<Rec *>(paddr->precord);
    const epicsEnum16 v = *static_cast<const epicsEnum16 *>(paddr->pfield);
    if (paddr->pfield != &prec->val || v > 1) {
        std::strcpy(pstring, "Illegal_Value");
        return 0;
    }
    const char *name = v ? prec->onam : prec->znam;
    std::strncpy(pstring, name, sizeof prec->znam);
    pstring[sizeof prec->znam] = 0;
    return 0;
}

template <class Rec>
long getEnumStrs(const dbAddr *paddr, dbr_enumStrs *pes)
{
    auto *prec = reinterpret_cast<Rec *>(paddr->precord);
    // Clients cope badly with no states at all: two are always reported.
    pes->no_str = 2;
    std::memset(pes->strs, 0, sizeof pes->strs);
    // Each buffer is zeroed first and its last byte is never copied into, so each name stays
    // terminated even at full length.
    std::strncpy(pes->strs[0], prec->znam, sizeof pes->strs[0] - 1);
    std::strncpy(pes->strs[1], prec->onam, sizeof pes->strs[1] - 1);
    return 0;
}

// ZNAM is tried first, so when the two names are equal the string always selects 0. When nothing
// matches, VAL and UDF are left untouched.
template <class Rec>
long putEnumStr(const dbAddr *paddr, const char *pstring)
{
    auto *prec = reinterpret_cast<Rec *>(paddr->precord);
    if (std::strncmp(pstring, prec->znam, sizeof prec->znam) == 0)
        prec->val = 0;
    else if (std::strncmp(pstring, prec->onam, sizeof prec->onam) == 0)
        prec->val = 1;
    else
        return S_db_badChoice;
    prec->udf = 0;
    return 0;
}

} // namespace binaryStates

#endif
