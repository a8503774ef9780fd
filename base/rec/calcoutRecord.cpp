// Record support of the calcout record: a calc that writes VAL, or the value of OCAL, to
// OUT through its device support, when OOPT says so and after ODLY seconds.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "alarm.h"
#include "callback.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "dbScan.h"
#include "devSup.h"
#include "errlog.h"
#include "epicsExport.h"
#include "menuIvoa.h"
#include "postfix.h"
#include "recGbl.h"
#include "recSup.h"
#include "special.h"

#define GEN_SIZE_OFFSET
#include "calcoutRecord.h"
#undef GEN_SIZE_OFFSET

#include "calcRecUtil.h"

using namespace calcRecUtil;

// The links INPA..INPL, OUT and their states INAV..INLV, OUTV are walked as arrays.
static_assert(offsetof(calcoutRecord, out) == offsetof(calcoutRecord, inpa) + 12 * sizeof(DBLINK));
// updateLinkStates relies on these layouts: OUT sits directly after INPL, and OUTV directly after
// INLV.
static_assert(offsetof(calcoutRecord, outv) ==
              offsetof(calcoutRecord, inav) + 12 * sizeof(epicsEnum16));

// Allocated in pass 0 of init_record and reached through RPVT.
struct calcoutPvt {
    CALLBACK doOutCb;  // delayed output
};

namespace {

// Device support table. A NUMBER below 5 or a missing write routine is refused at initialisation.
struct calcoutDSET {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write;
};

// The INxV/OUTV state of a link, from what the link became at initialisation.
epicsEnum16 linkState(const DBLINK *plink)
{
    // Unrecognised link types are reported as constant.
    switch (plink->type) {
    case CONSTANT: return calcoutINAV_CON;
    case DB_LINK: return calcoutINAV_LOC;
    case CA_LINK: return dbIsLinkConnected(plink) ? calcoutINAV_EXT : calcoutINAV_EXT_NC;
    default: return calcoutINAV_CON;
    }
}

// Links may change at run time: report their state whenever it changed.
void updateLinkStates(calcoutRecord *prec, bool post)
{
    // Loops thirteen times: i 0..11 covers INPA..INPL and i 12 covers OUT. Without post, as at
    // initialisation, the states are only stored.
    DBLINK *plink = &prec->inpa;
    epicsEnum16 *pstate = &prec->inav;
    for (int i = 0; i <= CALCPERFORM_NARGS; ++i, ++plink, ++pstate) {
        // INAV..INLV are followed by OUTV as INPA..INPL are by OUT.
        epicsEnum16 s = linkState(plink);
        if (s != *pstate) {
            *pstate = s;
            if (post) {
                db_post_events(prec, pstate, DBE_VALUE | DBE_LOG);
                // An input changed into a constant gives its value once.
                if (s == calcoutINAV_CON && i < CALCPERFORM_NARGS &&
                    recGblInitConstantLink(plink, DBF_DOUBLE, &prec->a + i))
                    db_post_events(prec, &prec->a + i, DBE_VALUE | DBE_LOG);
            }
        }
    }
}

// Pass 0 only allocates the private block, value-initialised. Pass 1 compiles CALC and OCAL and
// keeps each result in CLCV and OCLV. An OCAL error is reported only when DOPT uses OCAL. A device
// init_record error is returned before the last-value fields are seeded.
long init_record(calcoutRecord *prec, int pass)
{
    if (pass == 0) {
        prec->rpvt = new calcoutPvt{};
        return 0;
    }
    DBLINK *plink = &prec->inpa;
    double *pvalue = &prec->a;
    for (int i = 0; i < CALCPERFORM_NARGS; ++i, ++plink, ++pvalue) {
        if (plink->type == CONSTANT)
            recGblInitConstantLink(plink, DBF_DOUBLE, pvalue);
    }
    updateLinkStates(prec, false);

    short err;
    prec->clcv = postfix(prec->calc, prec->rpcl, &err);
    if (prec->clcv) {
        recGblRecordError(S_db_badField, prec, "calcout: init_record: Illegal CALC field");
        errlogPrintf("%s.CALC: %s in expression \"%s\"\n", prec->name, calcErrorStr(err),
                     prec->calc);
    }
    prec->oclv = postfix(prec->ocal, prec->orpc, &err);
    if (prec->dopt == calcoutDOPT_Use_OVAL && prec->oclv) {
        recGblRecordError(S_db_badField, prec, "calcout: init_record: Illegal OCAL field");
        errlogPrintf("%s.OCAL: %s in expression \"%s\"\n", prec->name, calcErrorStr(err),
                     prec->ocal);
    }

    auto *pdset = reinterpret_cast<calcoutDSET *>(prec->dset);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "calcout: init_record");
        return S_dev_noDSET;
    }
    if (pdset->number < 5 || !pdset->write) {
        recGblRecordError(S_dev_missingSup, prec, "calcout: init_record");
        return S_dev_missingSup;
    }
    if (pdset->init_record) {
        long status = reinterpret_cast<long (*)(calcoutRecord *)>(pdset->init_record)(prec);
        if (status)
            return status;
    }
    // PVAL, MLST, ALST, LALM and POVL are seeded from the start values, so the first processing
    // compares against those values.
    prec->pval = prec->val;
    prec->mlst = prec->val;
    prec->alst = prec->val;
    prec->lalm = prec->val;
    prec->povl = prec->oval;
    return 0;
}

long fetchValues(calcoutRecord *prec)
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

// Without a write routine, the output is skipped and the record alarms INVALID. The write
// routine's status is ignored.
void writeValue(calcoutRecord *prec)
{
    auto *pdset = reinterpret_cast<calcoutDSET *>(prec->dset);
    if (!pdset || !pdset->write) {
        errlogPrintf("%s: calcout has no device support write routine\n", prec->name);
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return;
    }
    reinterpret_cast<long (*)(calcoutRecord *)>(pdset->write)(prec);
}

void writeAndSignal(calcoutRecord *prec)
{
    writeValue(prec);
    // An OEVT above 0 posts that event number after each write.
    if (prec->oevt > 0)
        post_event(static_cast<int>(prec->oevt));
}

// OVAL is computed from OCAL when DOPT says so; otherwise it is copied from VAL. Below INVALID
// severity it is always written. At INVALID, IVOA chooses to write anyway, skip the write, or
// write IVOV. An unknown IVOA is logged and nothing is written.
void execOutput(calcoutRecord *prec)
{
    if (prec->dopt == calcoutDOPT_Use_OVAL) {
        if (calcPerform(&prec->a, &prec->oval, prec->orpc))
            recGblSetSevr(prec, CALC_ALARM, INVALID_ALARM);
        else
            prec->udf = std::isnan(prec->oval);
    } else {
        prec->oval = prec->val;
    }
    if (prec->udf)
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);

    if (prec->nsev < INVALID_ALARM) {
        writeAndSignal(prec);
        return;
    }
    switch (prec->ivoa) {
    case menuIvoaContinue_normally:
        writeAndSignal(prec);
        break;
    case menuIvoaDon_t_drive_outputs:
        break;
    case menuIvoaSet_output_to_IVOV:
        prec->oval = prec->ivov;
        writeAndSignal(prec);
        break;
    default:
        recGblRecordError(S_db_badField, prec, "calcout: process Illegal IVOA field");
    }
}

bool wantOutput(const calcoutRecord *prec)
{
    switch (prec->oopt) {
    case calcoutOOPT_Every_Time: return true;
    case calcoutOOPT_On_Change: return std::fabs(prec->pval - prec->val) > prec->mdel;
    case calcoutOOPT_When_Zero: return prec->val == 0.0;
    case calcoutOOPT_When_Non_zero: return prec->val != 0.0;
    case calcoutOOPT_Transition_To_Zero: return prec->pval != 0.0 && prec->val == 0.0;
    case calcoutOOPT_Transition_To_Non_zero: return prec->pval == 0.0 && prec->val != 0.0;
    default: return false;
    }
}

void monitor(calcoutRecord *prec)
{
    unsigned short mask = monitorValue(prec);
    monitorArgs(prec, &prec->a, &prec->la, CALCPERFORM_NARGS, mask);
    // OVAL is posted on any change; a move from NaN to NaN counts as no change.
    if (prec->povl != prec->oval && !(std::isnan(prec->povl) && std::isnan(prec->oval))) {
        db_post_events(prec, &prec->oval, mask | DBE_VALUE | DBE_LOG);
        prec->povl = prec->oval;
    }
}

// Entered three ways: a fresh processing with PACT clear; reprocessing by the delayed callback
// with PACT and DLYA set; and completion of an asynchronous write with PACT set and DLYA clear.
long process(calcoutRecord *prec)
{
    calcoutPvt *pvt = prec->rpvt;
    if (!prec->pact) {
        prec->pact = TRUE;
        updateLinkStates(prec, true);
        if (fetchValues(prec) == 0) {
            if (calcPerform(&prec->a, &prec->val, prec->rpcl))
                recGblSetSevr(prec, CALC_ALARM, INVALID_ALARM);
            else
                prec->udf = std::isnan(prec->val);
        }
        checkAlarms(prec);
        bool doOutput = wantOutput(prec);
        // PVAL is updated whether or not the output fires, so On_Change and the transition options
        // always compare consecutive processings.
        prec->pval = prec->val;
        if (doOutput) {
            if (prec->odly > 0.0) {
                // The record stays busy until the delayed callback writes the output.
                prec->dlya = 1;
                recGblGetTimeStamp(prec);
                db_post_events(prec, &prec->dlya, DBE_VALUE);
                // Returning with PACT still TRUE keeps the record busy. The callback processes it
                // again after ODLY seconds, and that call takes the DLYA branch.
                callbackRequestProcessCallbackDelayed(&pvt->doOutCb, prec->prio, prec,
                                                      prec->odly);
                return 0;
            }
            // PACT is cleared so device support can set it to signal an asynchronous write. If it
            // does, completion arrives as a later processing.
            prec->pact = FALSE;
            execOutput(prec);
            if (prec->pact)
                return 0;
            prec->pact = TRUE;
        }
        recGblGetTimeStamp(prec);
    } else if (prec->dlya) {
        prec->dlya = 0;
        recGblGetTimeStamp(prec);
        db_post_events(prec, &prec->dlya, DBE_VALUE);
        // Asynchronous device support sees a record that is not yet busy.
        prec->pact = FALSE;
        execOutput(prec);
        if (prec->pact)
            return 0;
        prec->pact = TRUE;
    } else {
        // Completion of an asynchronous write.
        recGblGetTimeStamp(prec);
    }
    monitor(prec);
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

// Holds the CALC or OCAL text from the before-put call of special for its after-put call on the
// same thread.
thread_local std::string savedExpr;

// CALC and OCAL are handled alike: the text is saved before a put and compiled after it. If the
// compile fails, the old text is restored; the compiled code replaces RPCL or ORPC only on
// success. A successful compile clears CLCV or OCLV and posts it if it was set.
long special(dbAddr *paddr, int after)
{
    auto *prec = reinterpret_cast<calcoutRecord *>(paddr->precord);
    int index = fieldIndex(paddr);
    bool isCalc = index == calcoutRecordCALC;
    if (isCalc || index == calcoutRecordOCAL) {
        char *expr = isCalc ? prec->calc : prec->ocal;
        if (!after) {
            savedExpr.assign(expr, strnlen(expr, sizeof prec->calc));
            return 0;
        }
        // Compiling into a local buffer keeps the running code intact if the new text fails.
        char code[sizeof prec->rpcl];
        short err;
        if (postfix(expr, code, &err)) {
            errlogPrintf("%s.%s: %s in expression \"%s\"; the expression is unchanged\n",
                         prec->name, isCalc ? "CALC" : "OCAL", calcErrorStr(err), expr);
            std::snprintf(expr, sizeof prec->calc, "%s", savedExpr.c_str());
            return S_db_badField;
        }
        std::memcpy(isCalc ? prec->rpcl : prec->orpc, code, sizeof code);
        epicsInt32 *pvalid = isCalc ? &prec->clcv : &prec->oclv;
        if (*pvalid) {
            *pvalid = 0;
            db_post_events(prec, pvalid, DBE_VALUE);
        }
        return 0;
    }
    // Link puts act only after the change. The offset from INPA selects the link and, for inputs,
    // the matching one of A..L. A new constant input is loaded and posted at once, while OUT only
    // has its state updated.
    if ((index >= calcoutRecordINPA && index <= calcoutRecordINPL) || index == calcoutRecordOUT) {
        if (!after)
            return 0;
        int i = index - calcoutRecordINPA;
        DBLINK *plink = &prec->inpa + i;
        if (plink->type == CONSTANT && index != calcoutRecordOUT) {
            recGblInitConstantLink(plink, DBF_DOUBLE, &prec->a + i);
            db_post_events(prec, &prec->a + i, DBE_VALUE);
        }
        updateLinkStates(prec, true);
        return 0;
    }
    // Other fields with special processing are refused.
    recGblDbaddrError(S_db_badChoice, paddr, "calcout: special");
    return S_db_badChoice;
}

constexpr auto get_units = &limitAlarm::getUnits<calcoutRecord>;

// ODLY, in seconds, has two decimals; VAL uses PREC; other fields start from PREC and are then set
// by recGblGetPrec.
long get_precision(dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<calcoutRecord *>(paddr->precord);
    int i = fieldIndex(paddr);
    *precision = prec->prec;
    if (i == calcoutRecordODLY) {
        *precision = 2;
        return 0;
    }
    if (i != calcoutRecordVAL)
        recGblGetPrec(paddr, precision);
    return 0;
}

// Value-like fields, which include OVAL, PVAL, A..L and LA..LL, take HOPR and LOPR as their
// display and control limits.
bool isValueLike(const dbAddr *paddr)
{
    int i = fieldIndex(paddr);
    return i == calcoutRecordVAL || i == calcoutRecordHIHI || i == calcoutRecordHIGH ||
           i == calcoutRecordLOW || i == calcoutRecordLOLO || i == calcoutRecordOVAL ||
           i == calcoutRecordPVAL || (i >= calcoutRecordA && i <= calcoutRecordL) ||
           (i >= calcoutRecordLA && i <= calcoutRecordLL);
}

long get_graphic_double(dbAddr *paddr, struct dbr_grDouble *pgd)
{
    auto *prec = reinterpret_cast<calcoutRecord *>(paddr->precord);
    if (isValueLike(paddr)) {
        pgd->upper_disp_limit = prec->hopr;
        pgd->lower_disp_limit = prec->lopr;
    } else if (fieldIndex(paddr) == calcoutRecordODLY) {
        // ODLY is displayed over 0..10 seconds, but its control limits run up to 100000.
        pgd->upper_disp_limit = 10;
        pgd->lower_disp_limit = 0;
    } else {
        recGblGetGraphicDouble(paddr, pgd);
    }
    return 0;
}

long get_control_double(dbAddr *paddr, struct dbr_ctrlDouble *pcd)
{
    auto *prec = reinterpret_cast<calcoutRecord *>(paddr->precord);
    if (isValueLike(paddr)) {
        pcd->upper_ctrl_limit = prec->hopr;
        pcd->lower_ctrl_limit = prec->lopr;
    } else if (fieldIndex(paddr) == calcoutRecordODLY) {
        pcd->upper_ctrl_limit = 100000;
        pcd->lower_ctrl_limit = 0;
    } else {
        recGblGetControlDouble(paddr, pcd);
    }
    return 0;
}

constexpr auto get_alarm_double = &limitAlarm::getAlarmDouble<calcoutRecord>;

} // namespace

#define R(f) reinterpret_cast<RECSUPFUN>(f)
// Slots follow the rset order; a null slot is a service calcout does not provide.
static rset calcoutRSET = {RSETNUMBER, nullptr, nullptr, R(init_record), R(process),
                           R(special), nullptr, nullptr, nullptr, nullptr, R(get_units),
                           R(get_precision), nullptr, nullptr, nullptr,
                           R(get_graphic_double), R(get_control_double), R(get_alarm_double)};
#undef R
epicsExportAddress(rset, calcoutRSET);
