// Record support of the sel record: VAL is the input SELN, or the highest, lowest or median
// of the inputs that hold a number.
#include <cmath>
#include <cstring>
#include <limits>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "epicsExport.h"
#include "limitAlarm.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "selRecord.h"
#undef GEN_SIZE_OFFSET

#include "calcRecUtil.h"

using namespace calcRecUtil;

namespace {

// Twelve inputs A..L with links INPA..INPL; the loops below step a link pointer and a value
// pointer together, which relies on those fields lying consecutively in the record.
constexpr int SEL_MAX = 12;

// Only pass 1 does work: every input is set to NaN first and constant links then overwrite their
// own, so an input with neither a constant nor a live link stays NaN.
long init_record(selRecord *prec, int pass)
{
    if (pass == 0)
        return 0;
    // Unused inputs hold NaN so that they never win a High, Low or Median selection.
    DBLINK *plink = &prec->inpa;
    double *pvalue = &prec->a;
    for (int i = 0; i < SEL_MAX; ++i, ++plink, ++pvalue) {
        *pvalue = std::numeric_limits<double>::quiet_NaN();
        if (plink->type == CONSTANT)
            recGblInitConstantLink(plink, DBF_DOUBLE, pvalue);
    }
    // A constant NVL sets SELN once here; otherwise fetchValues reads NVL on each processing in
    // Specified mode.
    if (prec->nvl.type == CONSTANT)
        recGblInitConstantLink(&prec->nvl, DBF_USHORT, &prec->seln);
    return 0;
}

long fetchValues(selRecord *prec)
{
    DBLINK *plink = &prec->inpa;
    double *pvalue = &prec->a;
    // Specified mode reads only SELN and the one selected input; the other inputs keep whatever
    // values they already held.
    if (prec->selm == selSELM_Specified) {
        if (prec->nvl.type != CONSTANT) {
            long status = dbGetLink(&prec->nvl, DBR_USHORT, &prec->seln, nullptr, nullptr);
            if (status)
                return status;
        }
        // SELN of 12 or more would index past L, so the read is refused with an INVALID alarm and
        // the nonzero return makes process skip doSel.
        if (prec->seln >= SEL_MAX) {
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
            return -1;
        }
        return dbGetLink(plink + prec->seln, DBR_DOUBLE, pvalue + prec->seln, nullptr, nullptr);
    }
    // Every link is read even after one fails; the first nonzero status is kept and returned.
    long status = 0;
    for (int i = 0; i < SEL_MAX; ++i, ++plink, ++pvalue) {
        long s = dbGetLink(plink, DBR_DOUBLE, pvalue, nullptr, nullptr);
        if (!status)
            status = s;
    }
    return status;
}

void doSel(selRecord *prec)
{
    const double *pvalue = &prec->a;
    double val;
    switch (prec->selm) {
    case selSELM_Specified:
        if (prec->seln >= SEL_MAX) {
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
            return;
        }
        val = pvalue[prec->seln];
        break;
    // High starts at -infinity and Low at +infinity, and NaN inputs are skipped, so if all inputs
    // are NaN the start value survives and the test after the switch treats it as nothing
    // selected.
    case selSELM_High_Signal:
        val = -std::numeric_limits<double>::infinity();
        for (int i = 0; i < SEL_MAX; ++i)
            if (!std::isnan(pvalue[i]) && pvalue[i] > val)
                val = pvalue[i];
        break;
    case selSELM_Low_Signal:
        val = std::numeric_limits<double>::infinity();
        for (int i = 0; i < SEL_MAX; ++i)
            if (!std::isnan(pvalue[i]) && pvalue[i] < val)
                val = pvalue[i];
        break;
    // Non-NaN inputs are insertion-sorted into order, and n counts them.
    case selSELM_Median_Signal: {
        // Insertion into order; at most twelve values.
        double order[SEL_MAX];
        int n = 0;
        for (int i = 0; i < SEL_MAX; ++i) {
            double v = pvalue[i];
            if (std::isnan(v))
                continue;
            int j = n++;
            for (; j > 0 && order[j - 1] > v; --j)
                order[j] = order[j - 1];
            order[j] = v;
        }
        if (n == 0) {
            val = std::numeric_limits<double>::infinity();
            break;
        }
        // For odd n this is the middle value; for even n it is the upper of the two middle ones,
        // e.g. sorted 1, 2, 3, 4 gives order[2] = 3.
        val = order[n / 2];
        break;
    }
    default:
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return;
    }
    // In High, Low and Median any infinite result raises UDF_ALARM at UDFS severity and leaves VAL
    // unchanged, even when a real input was infinite; Specified mode stores infinities as read.
    if (std::isinf(val) && prec->selm != selSELM_Specified) {
        // Nothing to select from: VAL keeps its value.
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
        return;
    }
    prec->val = val;
    // A NaN reaching VAL can only come from Specified mode, and it leaves UDF set.
    prec->udf = std::isnan(val);
}

long process(selRecord *prec)
{
    prec->pact = TRUE;
    // If fetching fails VAL keeps its old value, but the timestamp, alarms, monitors and forward
    // link still run.
    if (fetchValues(prec) == 0)
        doSel(prec);
    recGblGetTimeStamp(prec);
    checkAlarms(prec);
    unsigned short mask = monitorValue(prec);
    monitorArgs(prec, &prec->a, &prec->la, SEL_MAX, mask);
    // NLST holds the SELN last posted, so SELN is posted only when it changes.
    if (prec->nlst != prec->seln) {
        prec->nlst = prec->seln;
        db_post_events(prec, &prec->seln, mask | DBE_VALUE | DBE_LOG);
    }
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

constexpr auto get_units = &limitAlarm::getUnits<selRecord>;

// VAL reports PREC unchanged; other fields start from PREC and then pass through recGblGetPrec.
long get_precision(dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<selRecord *>(paddr->precord);
    *precision = prec->prec;
    if (fieldIndex(paddr) != selRecordVAL)
        recGblGetPrec(paddr, precision);
    return 0;
}

// The range tests rely on A..L and LA..LL being consecutive in the generated field index order.
bool isValueLike(const dbAddr *paddr)
{
    int i = fieldIndex(paddr);
    return i == selRecordVAL || i == selRecordHIHI || i == selRecordHIGH || i == selRecordLOW ||
           i == selRecordLOLO || (i >= selRecordA && i <= selRecordL) ||
           (i >= selRecordLA && i <= selRecordLL);
}

long get_graphic_double(dbAddr *paddr, struct dbr_grDouble *pgd)
{
    return limitAlarm::getGraphicDouble<selRecord>(paddr, pgd, isValueLike(paddr));
}

long get_control_double(dbAddr *paddr, struct dbr_ctrlDouble *pcd)
{
    return limitAlarm::getControlDouble<selRecord>(paddr, pcd, isValueLike(paddr));
}

constexpr auto get_alarm_double = &limitAlarm::getAlarmDouble<selRecord>;

} // namespace

#define R(f) reinterpret_cast<RECSUPFUN>(f)
static rset selRSET = {RSETNUMBER, nullptr, nullptr, R(init_record), R(process), nullptr,
                       nullptr, nullptr, nullptr, nullptr, R(get_units), R(get_precision),
                       nullptr, nullptr, nullptr, R(get_graphic_double), R(get_control_double),
                       R(get_alarm_double)};
#undef R
epicsExportAddress(rset, selRSET);
