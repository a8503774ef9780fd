// Record support of the dfanout record: VAL (or the value read from DOL in closed loop) is
// written to the selected output links OUTA..OUTH.
#include <cstring>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "epicsExport.h"
#include "limitAlarm.h"
#include "menuOmsl.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "dfanoutRecord.h"
#undef GEN_SIZE_OFFSET

#include "calcRecUtil.h"

using namespace calcRecUtil;

namespace {

// Processing reads DOL into VAL in closed loop and reads SELL into SELN. It then checks alarms,
// writes VAL to the outputs that SELM and SELN choose, posts monitors and fires the forward link,
// all in one synchronous pass with PACT held. The outputs are taken as OUT_ARG_MAX consecutive
// DBLINK fields starting at OUTA.
constexpr int OUT_ARG_MAX = 8;

long init_record(dfanoutRecord *prec, int pass)
{
    if (pass == 0)
        return 0;
    // On pass 1 a constant DOL and SELL give the starting VAL and SELN. MLST, ALST and LALM are
    // then set to VAL so the first monitor and alarm comparisons start from it.
    if (prec->dol.type == CONSTANT && recGblInitConstantLink(&prec->dol, DBF_DOUBLE, &prec->val))
        prec->udf = FALSE;
    if (prec->sell.type == CONSTANT)
        recGblInitConstantLink(&prec->sell, DBF_USHORT, &prec->seln);
    prec->mlst = prec->val;
    prec->alst = prec->val;
    prec->lalm = prec->val;
    return 0;
}

void put(dfanoutRecord *prec, DBLINK *plink)
{
    // A failed write raises a MAJOR link alarm, and the remaining selected outputs are still
    // written.
    if (dbPutLink(plink, DBR_DOUBLE, &prec->val, 1))
        recGblSetSevr(prec, LINK_ALARM, MAJOR_ALARM);
}

void pushValues(dfanoutRecord *prec)
{
    DBLINK *plink = &prec->outa;
    switch (prec->selm) {
    case dfanoutSELM_All:
        for (int i = 0; i < OUT_ARG_MAX; ++i)
            put(prec, plink + i);
        break;
    case dfanoutSELM_Specified:
        // SELN counts links from 1, so 3 selects OUTC. A value above 8 raises an invalid alarm,
        // and 0 writes nothing.
        if (prec->seln > OUT_ARG_MAX) {
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
            return;
        }
        if (prec->seln == 0)
            return;
        put(prec, plink + prec->seln - 1);
        break;
    case dfanoutSELM_Mask:
        if (prec->seln == 0)
            return;
        if (prec->seln > 255) {
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
            return;
        }
        // Each set bit i of SELN selects link i, so SELN 5 (binary 101) writes OUTA and OUTC.
        for (int i = 0; i < OUT_ARG_MAX; ++i)
            if (prec->seln & (1u << i))
                put(prec, plink + i);
        break;
    default:
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
    }
}

long process(dfanoutRecord *prec)
{
    if (!prec->pact && prec->omsl == menuOmslclosed_loop) {
        long status = dbGetLink(&prec->dol, DBR_DOUBLE, &prec->val, nullptr, nullptr);
        if (prec->dol.type != CONSTANT && status == 0)
            prec->udf = FALSE;
    }
    prec->pact = TRUE;
    recGblGetTimeStamp(prec);
    // SELN is read from SELL on every processing, before the outputs are chosen.
    dbGetLink(&prec->sell, DBR_USHORT, &prec->seln, nullptr, nullptr);
    checkAlarms(prec);
    pushValues(prec);
    monitorValue(prec);
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

constexpr auto get_units = &limitAlarm::getUnits<dfanoutRecord>;

long get_precision(dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<dfanoutRecord *>(paddr->precord);
    *precision = prec->prec;
    // PREC applies as given to VAL, and for other fields recGblGetPrec may adjust it.
    if (fieldIndex(paddr) != dfanoutRecordVAL)
        recGblGetPrec(paddr, precision);
    return 0;
}

// VAL and the four alarm thresholds count as value fields for the limit routines below.
bool isValueLike(const dbAddr *paddr)
{
    int i = fieldIndex(paddr);
    return i == dfanoutRecordVAL || i == dfanoutRecordHIHI || i == dfanoutRecordHIGH ||
           i == dfanoutRecordLOW || i == dfanoutRecordLOLO;
}

long get_graphic_double(dbAddr *paddr, struct dbr_grDouble *pgd)
{
    return limitAlarm::getGraphicDouble<dfanoutRecord>(paddr, pgd, isValueLike(paddr));
}

long get_control_double(dbAddr *paddr, struct dbr_ctrlDouble *pcd)
{
    return limitAlarm::getControlDouble<dfanoutRecord>(paddr, pcd, isValueLike(paddr));
}

constexpr auto get_alarm_double = &limitAlarm::getAlarmDouble<dfanoutRecord>;

} // namespace

// R casts each routine to RECSUPFUN so it fits its slot in the rset table. Position decides which
// entry a routine fills, and nullptr marks entries this record does not provide.
#define R(f) reinterpret_cast<RECSUPFUN>(f)
static rset dfanoutRSET = {RSETNUMBER, nullptr, nullptr, R(init_record), R(process), nullptr,
                           nullptr, nullptr, nullptr, nullptr, R(get_units), R(get_precision),
                           nullptr, nullptr, nullptr, R(get_graphic_double),
                           R(get_control_double), R(get_alarm_double)};
#undef R
epicsExportAddress(rset, dfanoutRSET);
