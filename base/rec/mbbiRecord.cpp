// The multi-bit binary input record: a raw value mapped onto sixteen named states.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "alarm.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "menuYesNo.h"
#include "recGbl.h"
#include "recSup.h"
#include "special.h"

#define GEN_SIZE_OFFSET
#include "mbbiRecord.h"
#undef GEN_SIZE_OFFSET

#include "mbbStates.h"

namespace {

// Device support table cast from DSET. init_record and process reject it when read_mbbi is
// missing.
struct mbbidset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_mbbi;  // 0: RVAL read, convert; 2: VAL read, do not convert
};

using recFn = long (*)(mbbiRecord *);

mbbidset *devOf(mbbiRecord *prec) { return reinterpret_cast<mbbidset *>(prec->dset); }

// Pass 1 sets MASK before device init_record and computes SDEF after it, so states set by the
// device count. LALM is seeded from VAL, so the first processing raises no change-of-state alarm
// unless VAL moved.
long init_record(mbbiRecord *prec, int pass)
{
    if (pass == 0)
        return 0;
    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
    if (prec->siol.type == CONSTANT)
        recGblInitConstantLink(&prec->siol, DBF_ULONG, &prec->sval);

    mbbidset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "mbbi: init_record");
        return S_dev_noDSET;
    }
    if (pdset->number < 5 || !pdset->read_mbbi) {
        recGblRecordError(S_dev_missingSup, prec, "mbbi: init_record");
        return S_dev_missingSup;
    }
    prec->mask = mbbStates::maskOf(prec->nobt);
    if (pdset->init_record) {
        long status = reinterpret_cast<recFn>(pdset->init_record)(prec);
        if (status)
            return status;
    }
    prec->sdef = mbbStates::defined(prec);
    prec->mlst = prec->val;
    prec->lalm = prec->val;
    prec->oraw = prec->rval;
    return 0;
}

long readValue(mbbiRecord *prec)
{
    mbbidset *pdset = devOf(prec);
    // While PACT is set, this is an asynchronous completion, so the device is called again without
    // rereading SIML.
    if (prec->pact)
        return reinterpret_cast<recFn>(pdset->read_mbbi)(prec);

    long status = dbGetLink(&prec->siml, DBR_USHORT, &prec->simm, nullptr, nullptr);
    if (status)
        return status;
    if (prec->simm == menuYesNoNO)
        return reinterpret_cast<recFn>(pdset->read_mbbi)(prec);
    if (prec->simm != menuYesNoYES) {
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return -1;
    }
    // The simulated value is the state itself.
    status = dbGetLink(&prec->siol, DBR_ULONG, &prec->sval, nullptr, nullptr);
    if (status == 0) {
        // Only the low 16 bits are kept: SVAL 70000 becomes 4464. That is not below 16, so
        // checkAlarms then uses UNSV.
        prec->val = static_cast<epicsEnum16>(prec->sval);
        prec->udf = 0;
    }
    recGblSetSevr(prec, SIMM_ALARM, prec->sims);
    // Returning 2 keeps process from overwriting the simulated state with a lookup of RVAL.
    return 2;
}

// Alarm filter (AFTC) over the state severity; the sign of AFVL gives it hysteresis.
int filterSeverity(mbbiRecord *prec, const epicsTimeStamp *timeLast, int sevr)
{
    // Example with AFTC 1, a previous AFVL of 2, a new severity of 0 and 1 s elapsed: alpha is
    // 0.5, so AFVL becomes 1.0. Its fraction is not above 0.6, so it stays positive and severity 1
    // is returned.
    double afvl = prec->afvl;
    // An AFVL of 0 means the filter has not started, or was reset while AFTC was off, so it starts
    // at the current severity.
    if (afvl == 0) {
        afvl = sevr;
    } else {
        double t = epicsTimeDiffInSeconds(&prec->time, timeLast);
        double alpha = prec->aftc / (t + prec->aftc);
        afvl = alpha * afvl + ((afvl > 0) ? (1 - alpha) : (alpha - 1)) * sevr;
        if (afvl - std::floor(afvl) > 0.6)
            afvl = -afvl;
    }
    prec->afvl = afvl;
    return std::abs(static_cast<int>(std::floor(afvl)));
}

void checkAlarms(mbbiRecord *prec, const epicsTimeStamp *timeLast)
{
    if (prec->udf) {
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
        return;
    }
    epicsEnum16 val = prec->val;
    // States 0..15 use their own severity from ZRSV on. VAL 65535 from a failed stateOf lookup, or
    // any other VAL from 16 up, uses UNSV.
    int sevr = val < mbbStates::count ? mbbStates::severities(prec)[val] : prec->unsv;
    if (prec->aftc > 0)
        sevr = filterSeverity(prec, timeLast, sevr);
    else
        prec->afvl = 0;
    recGblSetSevr(prec, STATE_ALARM, static_cast<epicsEnum16>(sevr));

    // The change-of-state alarm with COSV is raised only when VAL differs from LALM, and LALM then
    // follows VAL.
    if (val == prec->lalm)
        return;
    recGblSetSevr(prec, COS_ALARM, prec->cosv);
    prec->lalm = val;
}

// VAL has no deadband: any change posts it with value and log. RVAL is posted on its own when it
// differs from ORAW.
void monitor(mbbiRecord *prec)
{
    unsigned short mask = recGblResetAlarms(prec);
    if (prec->mlst != prec->val) {
        mask |= DBE_VALUE | DBE_LOG;
        prec->mlst = prec->val;
    }
    if (mask)
        db_post_events(prec, &prec->val, mask);
    if (prec->oraw != prec->rval) {
        db_post_events(prec, &prec->rval, mask | DBE_VALUE | DBE_LOG);
        prec->oraw = prec->rval;
    }
}

long process(mbbiRecord *prec)
{
    mbbidset *pdset = devOf(prec);
    unsigned char pact = prec->pact;
    if (!pdset || !pdset->read_mbbi) {
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "read_mbbi");
        return S_dev_missingSup;
    }
    // The previous time stamp is saved for filterSeverity before TIME is refreshed.
    epicsTimeStamp timeLast = prec->time;

    long status = readValue(prec);
    if (!pact && prec->pact)
        return 0;  // the device completes later
    prec->pact = 1;

    recGblGetTimeStamp(prec);
    // With SDEF set, the shifted raw value is looked up. If the values of states 0, 1 and 2 are 0,
    // 1 and 4, raw 4 gives state 2 and raw 3 gives 65535. Without SDEF, raw 3 is state 3.
    if (status == 0) {
        epicsUInt32 raw = prec->rval;
        if (prec->shft > 0)
            raw = prec->shft < 32 ? raw >> prec->shft : 0;
        // Without any state defined the raw value is the state.
        prec->val = prec->sdef ? mbbStates::stateOf(prec, raw) : static_cast<epicsEnum16>(raw);
        prec->udf = 0;
    } else if (status == 2) {
        status = 0;
    }

    checkAlarms(prec, &timeLast);
    monitor(prec);
    recGblFwdLink(prec);
    prec->pact = 0;
    return status;
}

// Nothing is done before the put. After a put to an SPC_MOD field, SDEF is recomputed, which
// switches the raw-value lookup in process on or off. Any other special type is rejected.
long special(dbAddr *paddr, int after)
{
    auto *prec = reinterpret_cast<mbbiRecord *>(paddr->precord);
    if (!after)
        return 0;
    if (paddr->special != SPC_MOD) {
        recGblDbaddrError(S_db_badChoice, paddr, "mbbi: special");
        return S_db_badChoice;
    }
    // The state strings are properties: the put itself tells every subscriber.
    prec->sdef = mbbStates::defined(prec);
    return 0;
}

// Only VAL gets its state string. For any other field the result is a fixed "Illegal_Value".
long get_enum_str(const dbAddr *paddr, char *pstring)
{
    return mbbStates::getEnumStr<mbbiRecord>(paddr, pstring, mbbiRecordVAL);
}

// no_str is one past the highest non-empty string, so gaps below it count: strings only in states
// 0 and 3 give 4.
long get_enum_strs(const dbAddr *paddr, dbr_enumStrs *pes)
{
    return mbbStates::getEnumStrs<mbbiRecord>(paddr, pes);
}

// A match is only possible while SDEF is set. It sets VAL to that state's index and clears UDF
// here without processing the record.
long put_enum_str(const dbAddr *paddr, const char *pstring)
{
    long status = mbbStates::putEnumStr<mbbiRecord>(paddr, pstring);
    if (status == 0)
        reinterpret_cast<mbbiRecord *>(paddr->precord)->udf = 0;
    return status;
}

} // namespace

extern "C" {

// Beyond init and process, only special and the three enum string entries are provided.
rset mbbiRSET = {
    RSETNUMBER,
    nullptr,
    nullptr,
    reinterpret_cast<RECSUPFUN>(init_record),
    reinterpret_cast<RECSUPFUN>(process),
    reinterpret_cast<RECSUPFUN>(special),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    reinterpret_cast<RECSUPFUN>(get_enum_str),
    reinterpret_cast<RECSUPFUN>(get_enum_strs),
    reinterpret_cast<RECSUPFUN>(put_enum_str),
    nullptr,
    nullptr,
    nullptr,
};
epicsExportAddress(rset, mbbiRSET);

} // extern "C"
