// The analog input record: raw reading -> engineering value, limit alarms, deadbands.
#include <cmath>
#include <cstring>

#include "alarm.h"
#include "cvtBpt.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsTime.h"
#include "errlog.h"
#include "menuConvert.h"
#include "menuYesNo.h"
#include "limitAlarm.h"
#include "recGbl.h"
#include "recSup.h"
#include "special.h"

#define GEN_SIZE_OFFSET
#include "aiRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

// Device support table for ai. The record uses number to see how many function entries follow.
// init_record and special refuse a table with fewer than six, and read_ai must be set.
struct aidset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_ai;          // 0: convert RVAL, 2: VAL was set, no conversion
    DEVSUPFUN special_linconv;  // (prec, after): ESLO/EOFF from EGUF/EGUL
};

using recFn = long (*)(aiRecord *);
using linconvFn = long (*)(aiRecord *, int);

// The DSET pointer is stored untyped on the record, so each use casts it back to the ai table
// shape. It may be null, which process and init_record check before calling through it.
aidset *devOf(aiRecord *prec) { return reinterpret_cast<aidset *>(prec->dset); }

// Posts when |new - last| exceeds the deadband; a negative deadband posts every time, and a
// change into or out of NaN or infinity always counts.
void checkDeadband(double &last, double now, double deadband, unsigned &mask, unsigned bits)
{
    // Example: last 1.0, now 1.3 and deadband 0.5 give delta 0.3, so nothing is posted and last
    // stays 1.0. With deadband -1 the same change posts. NaN to NaN leaves delta 0, while +inf to
    // -inf becomes HUGE_VAL.
    double delta = 0;
    if (std::isfinite(now) && std::isfinite(last))
        delta = std::fabs(last - now);
    else if (std::isnan(now) != std::isnan(last) || std::isinf(now) != std::isinf(last) ||
             (std::isinf(now) && now != last))
        delta = HUGE_VAL;
    if (delta > deadband) {
        mask |= bits;
        // last only moves when a post is made, so a slow drift accumulates until it crosses the
        // deadband.
        last = now;
    }
}

long readValue(aiRecord *prec)
{
    aidset *pdset = devOf(prec);
    // On the completion pass of an asynchronous read, SIML is not read again, so the device that
    // started the read also finishes it.
    if (prec->pact)
        return reinterpret_cast<recFn>(pdset->read_ai)(prec);

    // SIML is read into SIMM on every first pass. If that link read fails, its status is returned
    // and process then skips conversion.
    long status = dbGetLink(&prec->siml, DBR_USHORT, &prec->simm, nullptr, nullptr);
    if (status)
        return status;
    if (prec->simm == menuYesNoNO)
        return reinterpret_cast<recFn>(pdset->read_ai)(prec);
    if (prec->simm == menuYesNoYES) {
        // In simulation, VAL comes straight from SIOL as a double, with no raw conversion. If the
        // SIOL read fails, VAL keeps its old value, but the SIMM alarm is still raised and 2 is
        // returned.
        if (dbGetLink(&prec->siol, DBR_DOUBLE, &prec->sval, nullptr, nullptr) == 0) {
            prec->val = prec->sval;
            prec->udf = std::isnan(prec->val);
        }
        recGblSetSevr(prec, SIMM_ALARM, prec->sims);
        return 2;
    }
    // Any SIMM value other than NO or YES is treated as an invalid mode.
    recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
    return -1;
}

void convert(aiRecord *prec)
{
    // Example: RVAL 100, ROFF 0, ASLO 0 (skipped) and AOFF 0, with LINR LINEAR, ESLO 0.01 and EOFF
    // -5, give 100*0.01-5 = -4.
    double val = double(prec->rval) + double(prec->roff);
    if (prec->aslo != 0.0)
        val *= prec->aslo;
    val += prec->aoff;

    switch (prec->linr) {
    case menuConvertNO_CONVERSION:
        break;
    case menuConvertLINEAR:
    case menuConvertSLOPE:
        val = val * prec->eslo + prec->eoff;
        break;
    default:
        // Any other LINR selects a breakpoint table, passed along with INIT, PBRK and LBRK. A
        // failed lookup raises a MAJOR soft alarm, but VAL is still set from whatever val holds.
        if (cvtRawToEngBpt(&val, prec->linr, prec->init, &prec->pbrk, &prec->lbrk))
            recGblSetSevr(prec, SOFT_ALARM, MAJOR_ALARM);
        break;
    }

    // The first value after start-up (or after a NaN) is taken as it is.
    if (prec->smoo != 0.0 && !prec->init && std::isfinite(prec->val))
        prec->val = val * (1.0 - prec->smoo) + prec->val * prec->smoo;
    else
        prec->val = val;
    // With SMOO 0.5, a previous VAL of 2 and a new reading of -4, VAL becomes -4*0.5 + 2*0.5 = -1.
    prec->udf = std::isnan(prec->val);
}


void monitor(aiRecord *prec)
{
    // The mask starts from the alarm bits, so a change of alarm state alone still posts VAL.
    unsigned mask = recGblResetAlarms(prec);
    checkDeadband(prec->mlst, prec->val, prec->mdel, mask, DBE_VALUE);
    checkDeadband(prec->alst, prec->val, prec->adel, mask, DBE_LOG);
    if (mask) {
        db_post_events(prec, &prec->val, mask);
        // RVAL is posted only when something else caused a post and RVAL differs from the last
        // posted raw value.
        if (prec->oraw != prec->rval) {
            db_post_events(prec, &prec->rval, mask | DBE_VALUE | DBE_LOG);
            prec->oraw = prec->rval;
        }
    }
}

long init_record(aiRecord *prec, int pass)
{
    if (pass == 0)
        return 0;

    // Constant SIML and SIOL links are loaded once here. A constant SIOL that yields a value marks
    // VAL as defined.
    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
    if (prec->siol.type == CONSTANT && recGblInitConstantLink(&prec->siol, DBF_DOUBLE, &prec->sval))
        prec->udf = 0;

    aidset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "ai: init_record");
        return S_dev_noDSET;
    }
    if (pdset->number < 6 || !pdset->read_ai) {
        recGblRecordError(S_dev_missingSup, prec, "ai: init_record");
        return S_dev_missingSup;
    }
    // INIT stays set until the first process finishes. This makes the first convert skip smoothing
    // and passes INIT to the breakpoint lookup.
    prec->init = 1;
    const double eoff = prec->eoff, eslo = prec->eslo;
    // Device support from before EOFF existed counts from EGUL.
    if (prec->eslo == 1.0 && prec->eoff == 0.0)
        prec->eoff = prec->egul;
    if (pdset->init_record) {
        long status = reinterpret_cast<recFn>(pdset->init_record)(prec);
        // Under SLOPE, the user's ESLO and EOFF are put back, so values a device init_record
        // computed cannot replace them.
        if (prec->linr == menuConvertSLOPE) {
            prec->eoff = eoff;
            prec->eslo = eslo;
        }
        // 2 is an analog support's "VAL is done, nothing to convert", as for ao: no failure.
        if (status && status != 2)
            return status;
    }
    // Seeding the monitor and alarm history from VAL makes the first processing compare against
    // the initial value.
    prec->mlst = prec->val;
    prec->alst = prec->val;
    prec->lalm = prec->val;
    prec->oraw = prec->rval;
    return 0;
}

long process(aiRecord *prec)
{
    aidset *pdset = devOf(prec);
    // PACT on entry tells a first pass (0) from the completion pass of an asynchronous read (1).
    const unsigned char pact = prec->pact;
    if (!pdset || !pdset->read_ai) {
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "read_ai");
        return S_dev_missingSup;
    }
    // TIME is saved before recGblGetTimeStamp below overwrites it, so checkAlarms gets the
    // previous timestamp.
    const epicsTimeStamp lastTime = prec->time;

    long status = readValue(prec);
    // If the device set PACT on a first pass, a read is still running. process returns now and
    // runs the rest when called again with PACT set.
    if (!pact && prec->pact)
        return 0;  // the device finishes later
    prec->pact = 1;

    recGblGetTimeStamp(prec);
    // Status 0 means RVAL needs converting. Status 2 means VAL is already set and is reported as
    // success. Any other status leaves VAL unchanged but still runs alarms, monitors and the
    // forward link.
    if (status == 0)
        convert(prec);
    else if (status == 2)
        status = 0;

    limitAlarm::checkAlarms(prec, lastTime);
    monitor(prec);
    recGblFwdLink(prec);

    // Clearing INIT ends the start-up or post-special state, so later converts smooth normally.
    prec->init = 0;
    prec->pact = 0;
    return status;
}

long special(dbAddr *paddr, int after)
{
    auto *prec = reinterpret_cast<aiRecord *>(paddr->precord);
    aidset *pdset = devOf(prec);
    // Only fields flagged SPC_LINCONV are handled here; any other special field is an error.
    if (paddr->special != SPC_LINCONV) {
        recGblDbaddrError(S_db_badChoice, paddr, "ai: special");
        return S_db_badChoice;
    }
    if (!pdset || pdset->number < 6) {
        recGblDbaddrError(S_db_noMod, paddr, "ai: special");
        return S_db_noMod;
    }
    // A put to a conversion field sets INIT, so the next convert skips smoothing and passes INIT
    // to the breakpoint lookup.
    prec->init = 1;
    if (prec->linr == menuConvertLINEAR && pdset->special_linconv) {
        // Only LINEAR with a special_linconv routine involves the device. The before-put call
        // passes straight through, and any change the device makes to EOFF or ESLO afterwards is
        // posted.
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

// The result tells the limitAlarm helpers whether a field is VAL or one of its four alarm limits.
bool isValueLike(aiRecord *prec, const void *pfield)
{
    return pfield == &prec->val || pfield == &prec->hihi || pfield == &prec->high ||
           pfield == &prec->low || pfield == &prec->lolo;
}

constexpr auto get_units = &limitAlarm::getUnits<aiRecord>;

long get_precision(dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<aiRecord *>(paddr->precord);
    *precision = prec->prec;
    // VAL takes PREC unchanged. Other fields start from PREC and recGblGetPrec may adjust it for
    // their type.
    if (paddr->pfield == &prec->val)
        return 0;
    recGblGetPrec(paddr, precision);
    return 0;
}

long get_graphic_double(dbAddr *paddr, dbr_grDouble *pgd)
{
    auto *prec = reinterpret_cast<aiRecord *>(paddr->precord);
    return limitAlarm::getGraphicDouble<aiRecord>(paddr, pgd, isValueLike(prec, paddr->pfield));
}

long get_control_double(dbAddr *paddr, dbr_ctrlDouble *pcd)
{
    auto *prec = reinterpret_cast<aiRecord *>(paddr->precord);
    return limitAlarm::getControlDouble<aiRecord>(paddr, pcd, isValueLike(prec, paddr->pfield));
}

constexpr auto get_alarm_double = &limitAlarm::getAlarmDouble<aiRecord>;

template <class F>
RECSUPFUN fn(F f)
{
    // The rset holds untyped entries, so each typed function is cast to RECSUPFUN; slot order
    // below must follow the rset layout.
    return reinterpret_cast<RECSUPFUN>(f);
}

} // namespace

extern "C" {

rset aiRSET = {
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
// Exports the table by name so the database can attach it to the ai record type.
epicsExportAddress(rset, aiRSET);

} // extern "C"
