// Record support of the sub record: VAL is computed by the function registered as SNAM; the
// function registered as INAM runs once at initialisation.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "errlog.h"
#include "epicsExport.h"
#include "limitAlarm.h"
#include "recGbl.h"
#include "recSup.h"
#include "registryFunction.h"

#define GEN_SIZE_OFFSET
#include "subRecord.h"
#undef GEN_SIZE_OFFSET

#include "calcRecUtil.h"

using namespace calcRecUtil;

namespace {

// Record support for the sub record, which calls a registered C function to compute VAL from
// twelve double inputs A..L fetched through links INPA..INPL; this constant is that count. Pass 1
// of initialisation loads constant links, runs the optional INAM function once and resolves SNAM
// into SADR, and an empty SNAM parks the record with PACT set. Each processing fetches all inputs
// and calls SADR, then sets alarms, posts monitors for VAL and the inputs, and follows the forward
// link. A put to SNAM goes through special before and after the write, and an unregistered name is
// rolled back.
constexpr int INP_ARG_MAX = 12;

long init_record(subRecord *prec, int pass)
{
    if (pass == 0)
        return 0;
    DBLINK *plink = &prec->inpa;
    double *pvalue = &prec->a;
    // Both pointers step together, so this depends on INPA..INPL and on A..L each being
    // consecutive in the record structure.
    for (int i = 0; i < INP_ARG_MAX; ++i, ++plink, ++pvalue) {
        // Constant links put their value into A..L now, so the first processing already has them.
        if (plink->type == CONSTANT)
            recGblInitConstantLink(plink, DBF_DOUBLE, pvalue);
    }

    if (prec->inam[0]) {
        auto init = reinterpret_cast<SUBFUNCPTR>(registryFunctionFind(prec->inam));
        if (!init) {
            recGblRecordError(S_db_BadSub, prec, "Init subroutine (INAM)");
            errlogPrintf("%s: sub record: init subroutine \"%s\" is not registered\n",
                         prec->name, prec->inam);
            return S_db_BadSub;
        }
        // INAM's return value is ignored; only a missing registration fails initialisation.
        init(prec);
    }

    if (prec->snam[0] == 0) {
        // Nothing to call: the record never processes until SNAM is given.
        errlogPrintf("%s.SNAM is empty\n", prec->name);
        // With PACT set, processing does nothing; special clears it once a registered SNAM is
        // written.
        prec->pact = TRUE;
        return 0;
    }
    prec->sadr = reinterpret_cast<SUBFUNCPTR>(registryFunctionFind(prec->snam));
    if (!prec->sadr) {
        recGblRecordError(S_db_BadSub, prec, "Proc subroutine (SNAM)");
        errlogPrintf("%s: sub record: subroutine \"%s\" is not registered\n", prec->name,
                     prec->snam);
        return S_db_BadSub;
    }
    // MLST, ALST and LALM start at the initial VAL.
    prec->mlst = prec->val;
    prec->alst = prec->val;
    prec->lalm = prec->val;
    return 0;
}

long fetchValues(subRecord *prec)
{
    DBLINK *plink = &prec->inpa;
    double *pvalue = &prec->a;
    for (int i = 0; i < INP_ARG_MAX; ++i, ++plink, ++pvalue) {
        // The first link that fails stops the loop and leaves the later inputs with their previous
        // values. The -1 makes process skip the subroutine.
        if (dbGetLink(plink, DBR_DOUBLE, pvalue, nullptr, nullptr))
            return -1;
    }
    return 0;
}

long doSub(subRecord *prec)
{
    SUBFUNCPTR psub = prec->sadr;
    if (!psub) {
        // Without SADR the record still completes, with an INVALID BAD_SUB alarm.
        recGblSetSevr(prec, BAD_SUB_ALARM, INVALID_ALARM);
        return 0;
    }
    long status = psub(prec);
    // A negative status raises SOFT at the severity in BRSV; otherwise a NaN result marks the
    // record undefined. The status is passed back so process can see a 1.
    if (status < 0)
        recGblSetSevr(prec, SOFT_ALARM, prec->brsv);
    else
        prec->udf = std::isnan(prec->val);
    return status;
}

long process(subRecord *prec)
{
    unsigned char pact = prec->pact;
    long status = 0;
    if (!pact) {
        // PACT is held while the links are read and is cleared again before the subroutine runs,
        // so the check below recognises a subroutine that sets PACT.
        prec->pact = TRUE;
        status = fetchValues(prec);
        prec->pact = FALSE;
    }
    // A failed fetch skips the subroutine but still completes processing with the time stamp,
    // alarms and monitors.
    if (status == 0)
        status = doSub(prec);

    // An asynchronous subroutine sets PACT and is processed again to complete.
    if (!pact && prec->pact)
        return 0;
    prec->pact = TRUE;
    // Status 1 returns with PACT still set, skipping the time stamp, alarms, monitors and forward
    // link.
    if (status == 1)
        return 0;

    recGblGetTimeStamp(prec);
    checkAlarms(prec);
    unsigned short mask = monitorValue(prec);
    // A..L are compared with LA..LL and posted with the same mask that VAL used.
    monitorArgs(prec, &prec->a, &prec->la, INP_ARG_MAX, mask);
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

// An SNAM that names no registered function is refused and the previous one kept.
thread_local std::string savedSnam;

long special(dbAddr *paddr, int after)
{
    auto *prec = reinterpret_cast<subRecord *>(paddr->precord);
    // Only SNAM is handled here; any other field is refused.
    if (fieldIndex(paddr) != subRecordSNAM) {
        recGblDbaddrError(S_db_badChoice, paddr, "sub: special");
        return S_db_badChoice;
    }
    if (!after) {
        // Before the write the old name is saved, bounded by the field size in case it fills the
        // field without a terminator.
        savedSnam.assign(prec->snam, strnlen(prec->snam, sizeof prec->snam));
        return 0;
    }
    // An emptied SNAM is accepted, and SADR keeps the function it had.
    if (prec->snam[0] == 0)
        return 0;
    auto psub = reinterpret_cast<SUBFUNCPTR>(registryFunctionFind(prec->snam));
    if (!psub) {
        recGblRecordError(S_db_BadSub, prec, prec->snam);
        errlogPrintf("%s.SNAM: subroutine \"%s\" is not registered; SNAM is unchanged\n",
                     prec->name, prec->snam);
        // The saved name goes back into SNAM, cut to the field's size by snprintf.
        std::snprintf(prec->snam, sizeof prec->snam, "%s", savedSnam.c_str());
        return S_db_BadSub;
    }
    prec->sadr = psub;
    // A record idle for want of a subroutine may now process.
    if (savedSnam.empty() && prec->pact) {
        prec->pact = FALSE;
        prec->rpro = FALSE;
    }
    return 0;
}

constexpr auto get_units = &limitAlarm::getUnits<subRecord>;

long get_precision(dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<subRecord *>(paddr->precord);
    *precision = prec->prec;
    // VAL uses PREC as it is; for other fields recGblGetPrec may adjust it.
    if (fieldIndex(paddr) != subRecordVAL)
        recGblGetPrec(paddr, precision);
    return 0;
}

bool isValueLike(const dbAddr *paddr)
{
    int i = fieldIndex(paddr);
    // VAL, the four alarm limits, A..L and LA..LL share the record's display and control range.
    // The range tests rely on those field indexes being consecutive.
    return i == subRecordVAL || i == subRecordHIHI || i == subRecordHIGH || i == subRecordLOW ||
           i == subRecordLOLO || (i >= subRecordA && i <= subRecordL) ||
           (i >= subRecordLA && i <= subRecordLL);
}

long get_graphic_double(dbAddr *paddr, struct dbr_grDouble *pgd)
{
    return limitAlarm::getGraphicDouble<subRecord>(paddr, pgd, isValueLike(paddr));
}

long get_control_double(dbAddr *paddr, struct dbr_ctrlDouble *pcd)
{
    return limitAlarm::getControlDouble<subRecord>(paddr, pcd, isValueLike(paddr));
}

constexpr auto get_alarm_double = &limitAlarm::getAlarmDouble<subRecord>;

} // namespace

// Casts each routine to the generic type that the positional rset table holds.
#define R(f) reinterpret_cast<RECSUPFUN>(f)
static rset subRSET = {RSETNUMBER, nullptr, nullptr, R(init_record), R(process), R(special),
                       nullptr, nullptr, nullptr, nullptr, R(get_units), R(get_precision),
                       nullptr, nullptr, nullptr, R(get_graphic_double), R(get_control_double),
                       R(get_alarm_double)};
#undef R
epicsExportAddress(rset, subRSET);
