// Record support of the sSub record: a sub record with 26 double inputs, for routines that
// need more arguments than the sub record of the base set gives them.
#include <cmath>
#include <cstring>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "dbFldTypes.h"
#include "errlog.h"
#include "epicsExport.h"
#include "recGbl.h"
#include "recSup.h"
#include "registryFunction.h"

#define GEN_SIZE_OFFSET
#include "sSubRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

constexpr int NUM_INPUTS = 26;

int fieldIndex(const dbAddr *paddr) { return paddr->pfldDes->indRecordType; }

DBLINK *inLink(sSubRecord *prec, int i) { return &prec->inpa + i; }
double *inValue(sSubRecord *prec, int i) { return &prec->a + i; }
double *lastValue(sSubRecord *prec, int i) { return &prec->la + i; }

long process(sSubRecord *prec);

long init_record(sSubRecord *prec, int pass)
{
    if (pass == 0)
        return 0;

    for (int i = 0; i < NUM_INPUTS; ++i) {
        DBLINK *plink = inLink(prec, i);
        if (plink->type == CONSTANT)
            recGblInitConstantLink(plink, DBF_DOUBLE, inValue(prec, i));
    }

    if (prec->inam[0]) {
        auto init = reinterpret_cast<SSUBINITFUNCPTR>(registryFunctionFind(prec->inam));
        if (!init) {
            recGblRecordError(S_db_BadSub, prec, "recSub(init_record)");
            return S_db_BadSub;
        }
        init(prec, process);
    }

    if (prec->snam[0] == 0) {
        // With nothing to call the record stays busy and never processes.
        errlogPrintf("%s snam not specified\n", prec->name);
        prec->pact = TRUE;
        return 0;
    }
    prec->sadr = reinterpret_cast<SSUBFUNCPTR>(registryFunctionFind(prec->snam));
    if (!prec->sadr) {
        recGblRecordError(S_db_BadSub, prec, "recSub(init_record)");
        return S_db_BadSub;
    }
    return 0;
}

long fetchValues(sSubRecord *prec)
{
    for (int i = 0; i < NUM_INPUTS; ++i) {
        DBLINK *plink = inLink(prec, i);
        if (plink->type == CONSTANT)
            continue;
        if (dbGetLink(plink, DBR_DOUBLE, inValue(prec, i), nullptr, nullptr))
            return -1;
    }
    return 0;
}

long doSub(sSubRecord *prec)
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

// The first limit that applies decides; LALM remembers it so that HYST holds the alarm.
void checkAlarms(sSubRecord *prec)
{
    if (prec->udf) {
        recGblSetSevr(prec, UDF_ALARM, INVALID_ALARM);
        return;
    }
    const double val = prec->val, hyst = prec->hyst, lalm = prec->lalm;
    struct Limit {
        double limit;
        epicsEnum16 sevr;
        epicsEnum16 stat;
        bool upper;
    };
    const Limit limits[] = {
        {prec->hihi, prec->hhsv, HIHI_ALARM, true},
        {prec->lolo, prec->llsv, LOLO_ALARM, false},
        {prec->high, prec->hsv, HIGH_ALARM, true},
        {prec->low, prec->lsv, LOW_ALARM, false},
    };
    for (const Limit &l : limits) {
        if (!l.sevr)
            continue;
        bool applies = l.upper ? (val >= l.limit || (lalm == l.limit && val >= l.limit - hyst))
                               : (val <= l.limit || (lalm == l.limit && val <= l.limit + hyst));
        if (applies) {
            if (recGblSetSevr(prec, l.stat, l.sevr))
                prec->lalm = l.limit;
            return;
        }
    }
    prec->lalm = val;
}

void monitor(sSubRecord *prec)
{
    unsigned short mask = recGblResetAlarms(prec);
    if (std::fabs(prec->mlst - prec->val) > prec->mdel) {
        mask |= DBE_VALUE;
        prec->mlst = prec->val;
    }
    if (std::fabs(prec->alst - prec->val) > prec->adel) {
        mask |= DBE_LOG;
        prec->alst = prec->val;
    }
    if (mask)
        db_post_events(prec, &prec->val, mask);

    // Inputs, including those the routine wrote, are posted when they moved.
    for (int i = 0; i < NUM_INPUTS; ++i) {
        double *pnew = inValue(prec, i), *plast = lastValue(prec, i);
        if (*pnew != *plast) {  // a NaN never equals anything, so it always posts
            db_post_events(prec, pnew, mask | DBE_VALUE | DBE_LOG);
            *plast = *pnew;
        }
    }
}

long process(sSubRecord *prec)
{
    const unsigned char pact = prec->pact;
    long status = 0;

    // A routine completing asynchronously is called again without a new fetch.
    if (!pact || !prec->sadr) {
        prec->pact = TRUE;
        status = fetchValues(prec);
        prec->pact = FALSE;
    }
    if (status == 0)
        status = doSub(prec);

    if (!pact && prec->pact)
        return 0;
    prec->pact = TRUE;
    if (status == 1)
        return 0;

    recGblGetTimeStamp(prec);
    checkAlarms(prec);
    monitor(prec);
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

long get_units(dbAddr *paddr, char *units)
{
    auto *prec = reinterpret_cast<sSubRecord *>(paddr->precord);
    std::strncpy(units, prec->egu, DB_UNITS_SIZE);
    return 0;
}

long get_precision(dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<sSubRecord *>(paddr->precord);
    *precision = prec->prec;
    if (fieldIndex(paddr) != sSubRecordVAL)
        recGblGetPrec(paddr, precision);
    return 0;
}

// Fields shown against the operating range.
bool hasRange(const dbAddr *paddr)
{
    int i = fieldIndex(paddr);
    return i == sSubRecordVAL || i == sSubRecordHIHI || i == sSubRecordHIGH ||
           i == sSubRecordLOW || i == sSubRecordLOLO || (i >= sSubRecordA && i <= sSubRecordZ) ||
           (i >= sSubRecordLA && i <= sSubRecordLZ);
}

long get_graphic_double(dbAddr *paddr, struct dbr_grDouble *pgd)
{
    auto *prec = reinterpret_cast<sSubRecord *>(paddr->precord);
    if (hasRange(paddr)) {
        pgd->upper_disp_limit = prec->hopr;
        pgd->lower_disp_limit = prec->lopr;
    } else {
        recGblGetGraphicDouble(paddr, pgd);
    }
    return 0;
}

long get_control_double(dbAddr *paddr, struct dbr_ctrlDouble *pcd)
{
    auto *prec = reinterpret_cast<sSubRecord *>(paddr->precord);
    if (hasRange(paddr)) {
        pcd->upper_ctrl_limit = prec->hopr;
        pcd->lower_ctrl_limit = prec->lopr;
    } else {
        recGblGetControlDouble(paddr, pcd);
    }
    return 0;
}

long get_alarm_double(dbAddr *paddr, struct dbr_alDouble *pad)
{
    auto *prec = reinterpret_cast<sSubRecord *>(paddr->precord);
    if (fieldIndex(paddr) == sSubRecordVAL) {
        pad->upper_alarm_limit = prec->hihi;
        pad->upper_warning_limit = prec->high;
        pad->lower_warning_limit = prec->low;
        pad->lower_alarm_limit = prec->lolo;
    } else {
        recGblGetAlarmDouble(paddr, pad);
    }
    return 0;
}

} // namespace

#define R(f) reinterpret_cast<RECSUPFUN>(f)
extern "C" {
rset sSubRSET = {RSETNUMBER,
                 nullptr,                   // report
                 nullptr,                   // initialize
                 R(init_record),
                 R(process),
                 nullptr,                   // special
                 nullptr,                   // get_value
                 nullptr,                   // cvt_dbaddr
                 nullptr,                   // get_array_info
                 nullptr,                   // put_array_info
                 R(get_units),
                 R(get_precision),
                 nullptr,                   // get_enum_str
                 nullptr,                   // get_enum_strs
                 nullptr,                   // put_enum_str
                 R(get_graphic_double),
                 R(get_control_double),
                 R(get_alarm_double)};
}
#undef R
epicsExportAddress(rset, sSubRSET);
