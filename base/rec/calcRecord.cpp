// Record support of the calc record: VAL = CALC(A..L), with limit alarms and deadbands.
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
#include "postfix.h"
#include "limitAlarm.h"
#include "recGbl.h"
#include "recSup.h"
#include "special.h"

#define GEN_SIZE_OFFSET
#include "calcRecord.h"
#undef GEN_SIZE_OFFSET

#include "calcRecUtil.h"

using namespace calcRecUtil;

namespace {

// Pass 1 loads constant input links into A..L, and any constant that loads clears UDF. A CALC that
// fails to compile is logged but does not stop initialisation.
long init_record(calcRecord *prec, int pass)
{
    if (pass == 0)
        return 0;
    DBLINK *plink = &prec->inpa;
    double *pvalue = &prec->a;
    for (int i = 0; i < CALCPERFORM_NARGS; ++i, ++plink, ++pvalue) {
        if (plink->type == CONSTANT && recGblInitConstantLink(plink, DBF_DOUBLE, pvalue))
            prec->udf = FALSE;
    }
    short err;
    if (postfix(prec->calc, prec->rpcl, &err)) {
        recGblRecordError(S_db_badField, prec, "calc: init_record: Illegal CALC field");
        errlogPrintf("%s.CALC: %s in expression \"%s\"\n", prec->name, calcErrorStr(err),
                     prec->calc);
    }
    return 0;
}


// Every link is read even after one fails, and the first nonzero status is returned.
long fetchValues(calcRecord *prec)
{
    long status = 0;
    DBLINK *plink = &prec->inpa;
    double *pvalue = &prec->a;
    for (int i = 0; i < CALCPERFORM_NARGS; ++i, ++plink, ++pvalue) {
        long s = dbGetLink(plink, DBR_DOUBLE, pvalue, nullptr, nullptr);
        if (!status)
            status = s;
    }
    return status;
}

// If any input fetch fails, the expression is not run and VAL keeps its previous value. A run that
// yields NaN leaves UDF set. The alarm mask from the VAL post is passed on, so A..L are also
// posted on an alarm change.
long process(calcRecord *prec)
{
    prec->pact = TRUE;
    if (fetchValues(prec) == 0) {
        if (calcPerform(&prec->a, &prec->val, prec->rpcl))
            recGblSetSevr(prec, CALC_ALARM, INVALID_ALARM);
        else
            prec->udf = std::isnan(prec->val);
    }
    // The previous timestamp is kept for checkAlarms before a new one is taken.
    epicsTimeStamp timeLast = prec->time;
    recGblGetTimeStamp(prec);
    limitAlarm::checkAlarms(prec, timeLast);
    unsigned short mask = monitorValue(prec);
    monitorArgs(prec, &prec->a, &prec->la, CALCPERFORM_NARGS, mask);
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

// A CALC that does not compile is refused and the previous expression kept.
thread_local std::string savedCalc;

// Called before and after a put to CALC. savedCalc pairs the two calls, so this works only if both
// run on the same thread with no other CALC put between them there. Any other field is refused.
long special(dbAddr *paddr, int after)
{
    auto *prec = reinterpret_cast<calcRecord *>(paddr->precord);
    if (fieldIndex(paddr) != calcRecordCALC) {
        recGblDbaddrError(S_db_badChoice, paddr, "calc: special");
        return S_db_badChoice;
    }
    if (!after) {
        savedCalc.assign(prec->calc, strnlen(prec->calc, sizeof prec->calc));
        return 0;
    }
    char rpcl[sizeof prec->rpcl];
    short err;
    // Compiling into a local buffer leaves RPCL, and so the running expression, untouched when the
    // new text fails.
    if (postfix(prec->calc, rpcl, &err)) {
        errlogPrintf("%s.CALC: %s in expression \"%s\"; the expression is unchanged\n",
                     prec->name, calcErrorStr(err), prec->calc);
        std::snprintf(prec->calc, sizeof prec->calc, "%s", savedCalc.c_str());
        return S_db_badField;
    }
    std::memcpy(prec->rpcl, rpcl, sizeof rpcl);
    return 0;
}

constexpr auto get_units = &limitAlarm::getUnits<calcRecord>;

// VAL uses PREC; other fields start from PREC and are then set by recGblGetPrec.
long get_precision(dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<calcRecord *>(paddr->precord);
    *precision = prec->prec;
    if (fieldIndex(paddr) != calcRecordVAL)
        recGblGetPrec(paddr, precision);
    return 0;
}

// Marks the fields that limitAlarm's display and control helpers treat as value fields. A..L and
// LA..LL are matched as index ranges, so each group must stay consecutive.
bool isValueLike(const dbAddr *paddr, const calcRecord *prec)
{
    int i = fieldIndex(paddr);
    return i == calcRecordVAL || i == calcRecordHIHI || i == calcRecordHIGH ||
           i == calcRecordLOW || i == calcRecordLOLO || (i >= calcRecordA && i <= calcRecordL) ||
           (i >= calcRecordLA && i <= calcRecordLL);
}

long get_graphic_double(dbAddr *paddr, struct dbr_grDouble *pgd)
{
    auto *prec = reinterpret_cast<calcRecord *>(paddr->precord);
    return limitAlarm::getGraphicDouble<calcRecord>(paddr, pgd, isValueLike(paddr, prec));
}

long get_control_double(dbAddr *paddr, struct dbr_ctrlDouble *pcd)
{
    auto *prec = reinterpret_cast<calcRecord *>(paddr->precord);
    return limitAlarm::getControlDouble<calcRecord>(paddr, pcd, isValueLike(paddr, prec));
}

constexpr auto get_alarm_double = &limitAlarm::getAlarmDouble<calcRecord>;

} // namespace

#define R(f) reinterpret_cast<RECSUPFUN>(f)
// Slots follow the rset order; a null slot is a service calc does not provide.
static rset calcRSET = {RSETNUMBER, nullptr, nullptr, R(init_record), R(process), R(special),
                        nullptr, nullptr, nullptr, nullptr, R(get_units), R(get_precision),
                        nullptr, nullptr, nullptr, R(get_graphic_double),
                        R(get_control_double), R(get_alarm_double)};
#undef R
epicsExportAddress(rset, calcRSET);
