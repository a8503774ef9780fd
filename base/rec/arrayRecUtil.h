// Helpers shared by the array record types (waveform, aai, aao, subArray). Internal.
#ifndef INC_arrayRecUtil_H
#define INC_arrayRecUtil_H

#include <cstdlib>
#include <cstring>

#include "cantProceed.h"
#include "dbAccess.h"
#include "dbBase.h"
#include "dbFldTypes.h"
#include "errlog.h"
#include "devSup.h"
#include "recGbl.h"
#include "recSup.h"

namespace arrayRecUtil {

// Support tables keep EPICS's untyped entry shapes.
template <typename F>
RECSUPFUN rsetEntry(F f)
{
    return reinterpret_cast<RECSUPFUN>(f);
}

template <typename F>
DEVSUPFUN dsetEntry(F f)
{
    return reinterpret_cast<DEVSUPFUN>(f);
}

inline int fieldIndex(const dbAddr *paddr) { return paddr->pfldDes->indRecordType; }

// FTVL names a DBF type directly; anything past ENUM falls back to UCHAR, as Base does.
inline void checkFtvl(epicsEnum16 &ftvl)
{
    if (ftvl > DBF_ENUM)
        ftvl = DBF_UCHAR;
}

// The buffer behind VAL: count elements of FTVL. A count the machine cannot hold is cut to
// one element (with a message) rather than stopping the IOC.
inline void *allocBuffer(const char *recName, const char *countField, epicsUInt32 &count,
                         epicsEnum16 ftvl)
{
    const size_t size = static_cast<size_t>(dbValueSize(static_cast<short>(ftvl)));
    if (void *p = std::calloc(count, size))
        return p;
    errlogPrintf("%s: no memory for the %u elements of VAL (%s); %s set to 1\n", recName,
                 count, countField, countField);
    count = 1;
    return callocMustSucceed(1, size, "array record buffer");
}

// VAL and, when it changed, NORD are posted after the alarms are settled.
template <typename Rec, typename Count>
void postArray(Rec *prec, Count oldNord)
{
    unsigned short mask = recGblResetAlarms(prec);
    db_post_events(prec, prec->bptr, mask | DBE_VALUE | DBE_LOG);
    if (prec->nord != oldNord)
        db_post_events(prec, &prec->nord, DBE_VALUE | DBE_LOG);
}

// VAL holds NORD elements from the start of the buffer; a put counts what it brought, up to NELM.
template <typename Rec>
long getArrayInfo(dbAddr *paddr, long *no_elements, long *offset)
{
    auto *prec = reinterpret_cast<Rec *>(paddr->precord);
    *no_elements = static_cast<long>(prec->nord);
    *offset = 0;
    return 0;
}

template <typename Rec>
long putArrayInfo(dbAddr *paddr, long nNew)
{
    auto *prec = reinterpret_cast<Rec *>(paddr->precord);
    epicsUInt32 n = nNew < 0 ? 0 : static_cast<epicsUInt32>(nNew);
    prec->nord = n > prec->nelm ? prec->nelm : n;
    return 0;
}

// VAL is served from the record's buffer: capacity elements of FTVL.
template <typename Rec>
long cvtDbaddr(dbAddr *paddr, Rec *prec, long capacity)
{
    paddr->pfield = prec->bptr;
    paddr->no_elements = capacity;
    paddr->field_type = static_cast<short>(prec->ftvl);
    paddr->field_size = static_cast<short>(dbValueSize(prec->ftvl));
    paddr->dbr_field_type = static_cast<short>(prec->ftvl);
    return 0;
}

// Units, precision and display/control ranges of VAL come from EGU, PREC, HOPR/LOPR.
template <typename Rec>
long getUnits(dbAddr *, char *units, Rec *prec)
{
    std::strncpy(units, prec->egu, DB_UNITS_SIZE);
    units[DB_UNITS_SIZE - 1] = 0;
    return 0;
}

template <typename Rec>
long getPrecision(dbAddr *paddr, long *precision, Rec *prec, int valIndex)
{
    *precision = prec->prec;
    if (fieldIndex(paddr) != valIndex)
        recGblGetPrec(paddr, precision);
    return 0;
}

template <typename Rec>
long getGraphicDouble(dbAddr *paddr, dbr_grDouble *pgd, Rec *prec, int valIndex)
{
    if (fieldIndex(paddr) == valIndex) {
        pgd->upper_disp_limit = prec->hopr;
        pgd->lower_disp_limit = prec->lopr;
    } else {
        recGblGetGraphicDouble(paddr, pgd);
    }
    return 0;
}

template <typename Rec>
long getControlDouble(dbAddr *paddr, dbr_ctrlDouble *pcd, Rec *prec, int valIndex)
{
    if (fieldIndex(paddr) == valIndex) {
        pcd->upper_ctrl_limit = prec->hopr;
        pcd->lower_ctrl_limit = prec->lopr;
    } else {
        recGblGetControlDouble(paddr, pcd);
    }
    return 0;
}

} // namespace arrayRecUtil

#endif
