// The analog output record: desired value -> drive limits -> rate of change -> raw value.
#include <climits>
#include <cmath>
#include <cstring>

#include "alarm.h"
#include "cvtBpt.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "menuConvert.h"
#include "menuIvoa.h"
#include "menuOmsl.h"
#include "limitAlarm.h"
#include "outputRec.h"
#include "recGbl.h"
#include "recSup.h"
#include "special.h"

#define GEN_SIZE_OFFSET
#include "aoRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

// Device support table for ao. init_record and special refuse a table with fewer than six entries,
// and write_ao must be set.
struct aodset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;      // 0: RVAL holds a read-back to convert into VAL, 2: keep VAL
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_ao;
    DEVSUPFUN special_linconv;  // (prec, after): ESLO/EOFF from EGUF/EGUL
};

using recFn = long (*)(aoRecord *);
using linconvFn = long (*)(aoRecord *, int);

aodset *devOf(aoRecord *prec) { return reinterpret_cast<aodset *>(prec->dset); }

// Same rule as ai. For example, last 4, now 4.2 and deadband 0.1 post and move last to 4.2, while
// a negative deadband posts on every call.
void checkDeadband(double &last, double now, double deadband, unsigned &mask, unsigned bits)
{
    double delta = 0;
    if (std::isfinite(now) && std::isfinite(last))
        delta = std::fabs(last - now);
    else if (std::isnan(now) != std::isnan(last) || std::isinf(now) != std::isinf(last) ||
             (std::isinf(now) && now != last))
        delta = HUGE_VAL;
    if (delta > deadband) {
        mask |= bits;
        last = now;
    }
}

// DOL into value. In closed loop a put to VAL does not count: the previous value does.
long fetchValue(aoRecord *prec, double *pvalue)
{
    // PACT is held at 1 while DOL is read, then restored whether or not the read succeeds.
    const unsigned char pact = prec->pact;
    prec->pact = 1;
    prec->val = prec->pval;
    long status = dbGetLink(&prec->dol, DBR_DOUBLE, pvalue, nullptr, nullptr);
    prec->pact = pact;
    if (status) {
        recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
        return status;
    }
    // Incremental mode adds DOL to the previous value: PVAL 10 and DOL 2 give 12.
    if (prec->oif == aoOIF_Incremental)
        *pvalue += prec->val;
    return 0;
}

void convert(aoRecord *prec, double value)
{
    // Drive limits apply only when DRVH is above DRVL. For example, DRVL 0, DRVH 10 and a value of
    // 12 give 10, while equal limits leave any value unclamped.
    if (prec->drvh > prec->drvl) {
        if (value > prec->drvh)
            value = prec->drvh;
        else if (value < prec->drvl)
            value = prec->drvl;
    }
    // VAL and PVAL hold the clamped target; only OVAL and the raw value below are rate limited.
    prec->val = value;
    prec->pval = value;

    // OVAL moves toward VAL by at most OROC per processing.
    if (prec->oroc != 0) {
        // Example: OVAL 0, target 10 and OROC 3 move OVAL to 3, then 6, 9 and 10 on later
        // processings. A negative OROC behaves like its absolute value.
        double diff = value - prec->oval;
        double step = std::fabs(prec->oroc);
        if (diff < 0) {
            if (step < -diff)
                value = prec->oval - step;
        } else if (step < diff) {
            value = prec->oval + step;
        }
    }
    // OMOD records whether OVAL moved, so monitor posts OVAL even when VAL's deadbands do not
    // trigger.
    prec->omod = (prec->oval != value);
    prec->oval = value;

    switch (prec->linr) {
    case menuConvertNO_CONVERSION:
        break;
    case menuConvertLINEAR:
    case menuConvertSLOPE:
        // Example: value 5 with EOFF -5 and ESLO 0.01 gives (5+5)/0.01 = 1000. An ESLO of 0 yields
        // 0 instead of dividing.
        value = (prec->eslo == 0.0) ? 0 : (value - prec->eoff) / prec->eslo;
        break;
    default:
        // A failed breakpoint lookup raises a MAJOR soft alarm and returns early, leaving RVAL at
        // its previous value.
        if (cvtEngToRawBpt(&value, prec->linr, prec->init, &prec->pbrk, &prec->lbrk)) {
            recGblSetSevr(prec, SOFT_ALARM, MAJOR_ALARM);
            return;
        }
        break;
    }
    // The raw-side steps run in reverse of the read direction: AOFF is removed, the value is
    // divided by a nonzero ASLO, then ROFF is removed.
    value -= prec->aoff;
    if (prec->aslo != 0)
        value /= prec->aslo;
    value -= prec->roff;
    // Round half away from zero into what RVAL can hold.
    value = (value >= 0) ? value + 0.5 : value - 0.5;
    // Example: 1000.4 becomes 1000.9 and truncates to 1000, and -2.5 becomes -3.0 and stays -3.
    // NaN becomes 0, and values beyond the 32-bit range saturate at INT_MAX or INT_MIN.
    if (std::isnan(value))
        value = 0;
    if (value >= double(INT_MAX))
        prec->rval = INT_MAX;
    else if (value <= double(INT_MIN))
        prec->rval = INT_MIN;
    else
        prec->rval = epicsInt32(value);
}


long writeValue(aoRecord *prec)
{
    // The write and simulation handling are left to writeOrSimulate, which is given write_ao and
    // OVAL as a double.
    return writeOrSimulate(prec, devOf(prec)->write_ao, DBR_DOUBLE, &prec->oval);
}

void monitor(aoRecord *prec)
{
    unsigned mask = recGblResetAlarms(prec);
    checkDeadband(prec->mlst, prec->val, prec->mdel, mask, DBE_VALUE);
    checkDeadband(prec->alst, prec->val, prec->adel, mask, DBE_LOG);
    if (mask)
        db_post_events(prec, &prec->val, mask);
    // OVAL is posted when VAL's deadbands or alarms set a bit or OVAL moved. RVAL and RBV are
    // checked only then, each posting if it differs from its last posted value.
    if (prec->omod)
        mask |= DBE_VALUE | DBE_LOG;
    if (mask) {
        prec->omod = 0;
        db_post_events(prec, &prec->oval, mask);
        if (prec->oraw != prec->rval) {
            db_post_events(prec, &prec->rval, mask | DBE_VALUE | DBE_LOG);
            prec->oraw = prec->rval;
        }
        if (prec->orbv != prec->rbv) {
            db_post_events(prec, &prec->rbv, mask | DBE_VALUE | DBE_LOG);
            prec->orbv = prec->rbv;
        }
    }
}

long init_record(aoRecord *prec, int pass)
{
    if (pass == 0)
        return 0;

    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);

    aodset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "ao: init_record");
        return S_dev_noDSET;
    }
    // A constant DOL gives VAL its start value; UDF then stays set only if that value is NaN.
    if (prec->dol.type == CONSTANT && recGblInitConstantLink(&prec->dol, DBF_DOUBLE, &prec->val))
        prec->udf = std::isnan(prec->val);
    if (pdset->number < 6 || !pdset->write_ao) {
        recGblRecordError(S_dev_missingSup, prec, "ao: init_record");
        return S_dev_missingSup;
    }
    // INIT stays set through the read-back conversion below and the first processing, which clears
    // it.
    prec->init = 1;
    const double eoff = prec->eoff, eslo = prec->eslo;
    // Device support from before EOFF existed counts from EGUL.
    if (prec->eslo == 1.0 && prec->eoff == 0.0)
        prec->eoff = prec->egul;

    if (pdset->init_record) {
        long status = reinterpret_cast<recFn>(pdset->init_record)(prec);
        // Under SLOPE, the user's ESLO and EOFF win over anything the device init_record computed.
        if (prec->linr == menuConvertSLOPE) {
            prec->eoff = eoff;
            prec->eslo = eslo;
        }
        if (status == 0) {
            // The device read back the output: VAL follows from RVAL.
            double value = double(prec->rval) + double(prec->roff);
            if (prec->aslo != 0.0)
                value *= prec->aslo;
            value += prec->aoff;
            bool ok = true;
            switch (prec->linr) {
            case menuConvertNO_CONVERSION:
                break;
            case menuConvertLINEAR:
            case menuConvertSLOPE:
                value = value * prec->eslo + prec->eoff;
                break;
            default:
                if (cvtRawToEngBpt(&value, prec->linr, prec->init, &prec->pbrk, &prec->lbrk))
                    ok = false;
                break;
            }
            // A failed breakpoint lookup leaves VAL as it was, with no alarm raised.
            if (ok) {
                prec->val = value;
                prec->udf = std::isnan(value);
            }
        } else if (status != 2) {
            return status;
        }
    }
    // OVAL, PVAL and the monitor and alarm history all start from VAL, so the first OROC step and
    // deadband checks measure from it.
    prec->oval = prec->pval = prec->val;
    prec->mlst = prec->val;
    prec->alst = prec->val;
    prec->lalm = prec->val;
    prec->oraw = prec->rval;
    prec->orbv = prec->rbv;
    return 0;
}

long process(aoRecord *prec)
{
    aodset *pdset = devOf(prec);
    const unsigned char pact = prec->pact;
    long status = 0;
    if (!pdset || !pdset->write_ao) {
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "write_ao");
        return S_dev_missingSup;
    }

    // The target is only computed on a first pass. The completion pass of an asynchronous write
    // reuses the OVAL and RVAL already set.
    if (!prec->pact) {
        double value;
        // DOL is read only in closed loop with a non-constant link; otherwise the VAL last put is
        // the target. If fetchValue fails, convert is skipped and its status goes on to
        // writeByIvoa.
        if (prec->dol.type != CONSTANT && prec->omsl == menuOmslclosed_loop)
            status = fetchValue(prec, &value);
        else
            value = prec->val;
        if (!status)
            convert(prec, value);
        // UDF follows VAL even when convert was skipped.
        prec->udf = std::isnan(prec->val);
    }

    limitAlarm::checkAlarms(prec);

    // writeByIvoa gets the status so far and the message for an illegal IVOA value. It also gets
    // the write step and a step that sets VAL to IVOV and runs it through convert.
    status = writeByIvoa(prec, status, "ao:process Illegal IVOA field", writeValue,
                         [](aoRecord *r) {
                             r->val = r->ivov;
                             convert(r, r->ivov);
                         });

    // If the device set PACT on a first pass, a write is still running; the rest happens on the
    // completion call.
    if (!pact && prec->pact)
        return 0;  // the device finishes later
    prec->pact = 1;

    recGblGetTimeStamp(prec);
    monitor(prec);
    recGblFwdLink(prec);

    // INIT is cleared after the first complete processing; special sets it again.
    prec->init = 0;
    prec->pact = 0;
    return status;
}

long special(dbAddr *paddr, int after)
{
    auto *prec = reinterpret_cast<aoRecord *>(paddr->precord);
    aodset *pdset = devOf(prec);
    if (paddr->special != SPC_LINCONV) {
        recGblDbaddrError(S_db_badChoice, paddr, "ao: special");
        return S_db_badChoice;
    }
    if (!pdset || pdset->number < 6) {
        recGblDbaddrError(S_db_noMod, paddr, "ao: special");
        return S_db_noMod;
    }
    prec->init = 1;
    // Only LINEAR with a special_linconv routine involves the device; other LINR values only set
    // INIT.
    if (prec->linr == menuConvertLINEAR && pdset->special_linconv) {
        if (!after)
            return reinterpret_cast<linconvFn>(pdset->special_linconv)(prec, after);
        // Device support that sets only ESLO counts from EGUL.
        const double eoff = prec->eoff, eslo = prec->eslo;
        prec->eoff = prec->egul;
        long status = reinterpret_cast<linconvFn>(pdset->special_linconv)(prec, after);
        if (eoff != prec->eoff)
            db_post_events(prec, &prec->eoff, DBE_VALUE | DBE_LOG);
        if (eslo != prec->eslo)
            db_post_events(prec, &prec->eslo, DBE_VALUE | DBE_LOG);
        return status;
    }
    return 0;
}

bool isValueLike(aoRecord *prec, const void *pfield)
{
    // VAL, its four alarm limits and the OVAL and PVAL copies share VAL's display and control
    // settings.
    return pfield == &prec->val || pfield == &prec->hihi || pfield == &prec->high ||
           pfield == &prec->low || pfield == &prec->lolo || pfield == &prec->oval ||
           pfield == &prec->pval;
}

constexpr auto get_units = &limitAlarm::getUnits<aoRecord>;

long get_precision(dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<aoRecord *>(paddr->precord);
    *precision = prec->prec;
    // VAL, OVAL and PVAL use PREC unchanged; other fields start from PREC and go through
    // recGblGetPrec.
    if (paddr->pfield == &prec->val || paddr->pfield == &prec->oval ||
        paddr->pfield == &prec->pval)
        return 0;
    recGblGetPrec(paddr, precision);
    return 0;
}

long get_graphic_double(dbAddr *paddr, dbr_grDouble *pgd)
{
    auto *prec = reinterpret_cast<aoRecord *>(paddr->precord);
    return limitAlarm::getGraphicDouble<aoRecord>(paddr, pgd, isValueLike(prec, paddr->pfield));
}

long get_control_double(dbAddr *paddr, dbr_ctrlDouble *pcd)
{
    auto *prec = reinterpret_cast<aoRecord *>(paddr->precord);
    // Value-like fields report DRVH and DRVL as control limits, the same bounds convert clamps to
    // when DRVH is above DRVL.
    if (isValueLike(prec, paddr->pfield)) {
        pcd->upper_ctrl_limit = prec->drvh;
        pcd->lower_ctrl_limit = prec->drvl;
    } else {
        recGblGetControlDouble(paddr, pcd);
    }
    return 0;
}

constexpr auto get_alarm_double = &limitAlarm::getAlarmDouble<aoRecord>;

template <class F>
RECSUPFUN fn(F f)
{
    return reinterpret_cast<RECSUPFUN>(f);
}

} // namespace

extern "C" {

// Null slots are support routines the ao record does not provide.
rset aoRSET = {
    RSETNUMBER,
    nullptr,                   // report
    nullptr,                   // init
    fn(init_record),
    fn(process),
    fn(special),
    nullptr,                   // get_value
    nullptr,                   // cvt_dbaddr
    nullptr,                   // get_array_info
    nullptr,                   // put_array_info
    fn(get_units),
    fn(get_precision),
    nullptr,                   // get_enum_str
    nullptr,                   // get_enum_strs
    nullptr,                   // put_enum_str
    fn(get_graphic_double),
    fn(get_control_double),
    fn(get_alarm_double),
};
// Exports the table by name so the database can attach it to the ao record type.
epicsExportAddress(rset, aoRSET);

} // extern "C"
