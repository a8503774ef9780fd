// Record support shared by the subroutine records of 26 inputs A..Z (sSub, longSub): the
// routines found by name, the fetch of the inputs, the call and its status, display and alarm
// limits, and the support entry table. A record type gives a traits structure:
//   Rec, Value, Func, InitFunc; dbfType, dbrType (the inputs' types);
//   field indices VAL, HIHI, HIGH, LOW, LOLO, A, Z, LA, LZ;
//   checkAlarms(Rec *) and monitor(Rec *), which differ with the value type.
#ifndef INC_subRecordSup_H
#define INC_subRecordSup_H

#include <cstring>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "errlog.h"
#include "recGbl.h"
#include "recSup.h"
#include "registryFunction.h"

namespace subRecordSup {

constexpr int kInputs = 26;

template <class T> DBLINK *inLink(typename T::Rec *prec, int i) { return &prec->inpa + i; }
template <class T> typename T::Value *inValue(typename T::Rec *prec, int i) { return &prec->a + i; }
template <class T> typename T::Value *lastValue(typename T::Rec *prec, int i) { return &prec->la + i; }
inline int fieldIndex(const dbAddr *paddr) { return paddr->pfldDes->indRecordType; }
template <class T> typename T::Rec *recordOf(dbAddr *paddr)
{
    return reinterpret_cast<typename T::Rec *>(paddr->precord);
}

template <class T> long process(typename T::Rec *prec);

template <class T> long init_record(typename T::Rec *prec, int pass)
{
    if (pass == 0)
        return 0;

    for (int i = 0; i < kInputs; ++i) {
        DBLINK *plink = inLink<T>(prec, i);
        if (plink->type == CONSTANT)
            recGblInitConstantLink(plink, T::dbfType, inValue<T>(prec, i));
    }

    if (prec->inam[0]) {
        auto init = reinterpret_cast<typename T::InitFunc>(registryFunctionFind(prec->inam));
        if (!init) {
            recGblRecordError(S_db_BadSub, prec, "recSub(init_record)");
            return S_db_BadSub;
        }
        init(prec, process<T>);
    }

    if (prec->snam[0] == 0) {
        // With nothing to call the record stays busy and never processes.
        errlogPrintf("%s snam not specified\n", prec->name);
        prec->pact = TRUE;
        return 0;
    }
    prec->sadr = reinterpret_cast<typename T::Func>(registryFunctionFind(prec->snam));
    if (!prec->sadr) {
        recGblRecordError(S_db_BadSub, prec, "recSub(init_record)");
        return S_db_BadSub;
    }
    return 0;
}

template <class T> long fetchValues(typename T::Rec *prec)
{
    for (int i = 0; i < kInputs; ++i) {
        DBLINK *plink = inLink<T>(prec, i);
        if (plink->type == CONSTANT)
            continue;
        if (dbGetLink(plink, T::dbrType, inValue<T>(prec, i), nullptr, nullptr))
            return -1;
    }
    return 0;
}

template <class T> long doSub(typename T::Rec *prec)
{
    if (!prec->sadr) {
        recGblSetSevr(prec, BAD_SUB_ALARM, INVALID_ALARM);
        return 0;
    }
    long status = prec->sadr(prec);
    if (status < 0)
        recGblSetSevr(prec, SOFT_ALARM, prec->brsv);
    else
        prec->udf = FALSE;
    return status;
}

template <class T> long process(typename T::Rec *prec)
{
    const unsigned char pact = prec->pact;
    long status = 0;

    // A routine completing asynchronously is called again without a new fetch.
    if (!pact || !prec->sadr) {
        prec->pact = TRUE;
        status = fetchValues<T>(prec);
        prec->pact = FALSE;
    }
    if (status == 0)
        status = doSub<T>(prec);

    if (!pact && prec->pact)
        return 0;
    prec->pact = TRUE;
    if (status == 1)
        return 0;

    recGblGetTimeStamp(prec);
    T::checkAlarms(prec);
    T::monitor(prec);
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

// Inputs, including those the routine wrote, are posted when they moved.
template <class T> void postInputs(typename T::Rec *prec, unsigned short mask)
{
    for (int i = 0; i < kInputs; ++i) {
        typename T::Value *pnew = inValue<T>(prec, i), *plast = lastValue<T>(prec, i);
        if (*pnew != *plast) {  // a NaN never equals anything, so it always posts
            db_post_events(prec, pnew, mask | DBE_VALUE | DBE_LOG);
            *plast = *pnew;
        }
    }
}

template <class T> long get_units(dbAddr *paddr, char *units)
{
    std::strncpy(units, recordOf<T>(paddr)->egu, DB_UNITS_SIZE);
    return 0;
}

template <class T> long get_precision(dbAddr *paddr, long *precision)
{
    *precision = recordOf<T>(paddr)->prec;
    if (fieldIndex(paddr) != T::VAL)
        recGblGetPrec(paddr, precision);
    return 0;
}

// Fields shown against the operating range.
template <class T> bool hasRange(const dbAddr *paddr)
{
    int i = fieldIndex(paddr);
    return i == T::VAL || i == T::HIHI || i == T::HIGH || i == T::LOW || i == T::LOLO ||
           (i >= T::A && i <= T::Z) || (i >= T::LA && i <= T::LZ);
}

template <class T> long get_graphic_double(dbAddr *paddr, struct dbr_grDouble *pgd)
{
    auto *prec = recordOf<T>(paddr);
    if (hasRange<T>(paddr)) {
        pgd->upper_disp_limit = prec->hopr;
        pgd->lower_disp_limit = prec->lopr;
    } else {
        recGblGetGraphicDouble(paddr, pgd);
    }
    return 0;
}

template <class T> long get_control_double(dbAddr *paddr, struct dbr_ctrlDouble *pcd)
{
    auto *prec = recordOf<T>(paddr);
    if (hasRange<T>(paddr)) {
        pcd->upper_ctrl_limit = prec->hopr;
        pcd->lower_ctrl_limit = prec->lopr;
    } else {
        recGblGetControlDouble(paddr, pcd);
    }
    return 0;
}

template <class T> long get_alarm_double(dbAddr *paddr, struct dbr_alDouble *pad)
{
    auto *prec = recordOf<T>(paddr);
    if (fieldIndex(paddr) == T::VAL) {
        pad->upper_alarm_limit = prec->hihi;
        pad->upper_warning_limit = prec->high;
        pad->lower_warning_limit = prec->low;
        pad->lower_alarm_limit = prec->lolo;
    } else {
        recGblGetAlarmDouble(paddr, pad);
    }
    return 0;
}

template <class F> RECSUPFUN rfn(F f) { return reinterpret_cast<RECSUPFUN>(f); }

// The entry table: init_record, process, units, precision and the three limit queries.
template <class T> rset makeRset()
{
    return rset{RSETNUMBER,
                nullptr,                   // report
                nullptr,                   // initialize
                rfn(init_record<T>),
                rfn(process<T>),
                nullptr,                   // special
                nullptr,                   // get_value
                nullptr,                   // cvt_dbaddr
                nullptr,                   // get_array_info
                nullptr,                   // put_array_info
                rfn(get_units<T>),
                rfn(get_precision<T>),
                nullptr,                   // get_enum_str
                nullptr,                   // get_enum_strs
                nullptr,                   // put_enum_str
                rfn(get_graphic_double<T>),
                rfn(get_control_double<T>),
                rfn(get_alarm_double<T>)};
}

} // namespace subRecordSup

#endif
