// The binary input record: a two-state value with state and change-of-state alarms.
#include <cstring>

#include "alarm.h"
#include "binaryStates.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "menuYesNo.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "biRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

// Device support table for bi. init_record refuses a table with fewer than five entries, and
// read_bi must be set.
struct bidset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_bi;  // 0: VAL from RVAL, 2: VAL was set
};

using recFn = long (*)(biRecord *);

bidset *devOf(biRecord *prec) { return reinterpret_cast<bidset *>(prec->dset); }

long readValue(biRecord *prec)
{
    bidset *pdset = devOf(prec);
    // On the completion pass of an asynchronous read, SIML is not read again and read_bi finishes
    // the read.
    if (prec->pact)
        return reinterpret_cast<recFn>(pdset->read_bi)(prec);

    long status = dbGetLink(&prec->siml, DBR_USHORT, &prec->simm, nullptr, nullptr);
    if (status)
        return status;
    if (prec->simm == menuYesNoNO)
        return reinterpret_cast<recFn>(pdset->read_bi)(prec);
    if (prec->simm == menuYesNoYES) {
        // SVAL is read as an unsigned 32-bit value and narrowed to 16 bits without reducing it to
        // 0 or 1. A simulated 2 therefore leaves VAL at 2.
        if (dbGetLink(&prec->siol, DBR_ULONG, &prec->sval, nullptr, nullptr) == 0) {
            prec->val = epicsEnum16(prec->sval);
            prec->udf = 0;
        }
        recGblSetSevr(prec, SIMM_ALARM, prec->sims);
        return 2;
    }
    // SIMM values other than NO and YES raise an invalid soft alarm and return -1.
    recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
    return -1;
}

void checkAlarms(biRecord *prec)
{
    const epicsEnum16 val = prec->val;
    // UDF takes precedence: only the UDF alarm is raised, and LALM is left unchanged.
    if (prec->udf) {
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
        return;
    }
    // Values above 1 raise neither a state alarm nor a change-of-state alarm.
    if (val > 1)
        return;
    // Example: LALM 0 and VAL 1 raise STATE_ALARM at OSV and COS_ALARM at COSV, then LALM becomes
    // 1. A following processing at 1 raises only the state alarm.
    recGblSetSevr(prec, STATE_ALARM, val == 0 ? prec->zsv : prec->osv);
    if (val == prec->lalm)
        return;
    recGblSetSevr(prec, COS_ALARM, prec->cosv);
    prec->lalm = val;
}

void monitor(biRecord *prec)
{
    unsigned mask = recGblResetAlarms(prec);
    // VAL posts on any change, with no deadband, and alarm bits alone also post it.
    if (prec->mlst != prec->val) {
        mask |= DBE_VALUE | DBE_LOG;
        prec->mlst = prec->val;
    }
    if (mask)
        db_post_events(prec, &prec->val, mask);
    // RVAL posts whenever it changes, even when the mask is empty.
    if (prec->oraw != prec->rval) {
        db_post_events(prec, &prec->rval, mask | DBE_VALUE | DBE_LOG);
        prec->oraw = prec->rval;
    }
}

long init_record(biRecord *prec, int pass)
{
    if (pass == 0)
        return 0;

    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
    if (prec->siol.type == CONSTANT && recGblInitConstantLink(&prec->siol, DBF_ULONG, &prec->sval))
        prec->udf = 0;

    bidset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "bi: init_record");
        return S_dev_noDSET;
    }
    if (pdset->number < 5 || !pdset->read_bi) {
        recGblRecordError(S_dev_missingSup, prec, "bi: init_record");
        return S_dev_missingSup;
    }
    // Any nonzero status from the device init_record ends initialisation, 2 included.
    if (pdset->init_record) {
        long status = reinterpret_cast<recFn>(pdset->init_record)(prec);
        if (status)
            return status;
    }
    // Seeding MLST, LALM and ORAW from the initial values stops the first processing from counting
    // start-up as a change.
    prec->mlst = prec->val;
    prec->lalm = prec->val;
    prec->oraw = prec->rval;
    return 0;
}

long process(biRecord *prec)
{
    bidset *pdset = devOf(prec);
    const unsigned char pact = prec->pact;
    if (!pdset || !pdset->read_bi) {
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "read_bi");
        return S_dev_missingSup;
    }

    long status = readValue(prec);
    if (!pact && prec->pact)
        return 0;  // the device finishes later
    prec->pact = 1;

    recGblGetTimeStamp(prec);
    if (status == 0) {
        // Any nonzero RVAL reads as 1: RVAL 0x40 gives VAL 1, and RVAL 0 gives 0.
        prec->val = prec->rval ? 1 : 0;
        prec->udf = 0;
    } else if (status == 2) {
        status = 0;
    }

    // Alarms and monitors run for every status, including failed reads where VAL kept its old
    // value.
    checkAlarms(prec);
    monitor(prec);
    recGblFwdLink(prec);

    prec->pact = 0;
    return status;
}

// The string functions for VAL's two states come from the shared binaryStates helpers.
constexpr auto get_enum_str = &binaryStates::getEnumStr<biRecord>;

constexpr auto get_enum_strs = &binaryStates::getEnumStrs<biRecord>;

constexpr auto put_enum_str = &binaryStates::putEnumStr<biRecord>;

template <class F>
RECSUPFUN fn(F f)
{
    return reinterpret_cast<RECSUPFUN>(f);
}

} // namespace

extern "C" {

// bi fills the enum string slots and leaves units, precision and range slots null.
rset biRSET = {
    RSETNUMBER,
    nullptr,                   // report
    nullptr,                   // init
    fn(init_record),
    fn(process),
    nullptr,                   // special
    nullptr,                   // get_value
    nullptr,                   // cvt_dbaddr
    nullptr,                   // get_array_info
    nullptr,                   // put_array_info
    nullptr,                   // get_units
    nullptr,                   // get_precision
    fn(get_enum_str),
    fn(get_enum_strs),
    fn(put_enum_str),
    nullptr,                   // get_graphic_double
    nullptr,                   // get_control_double
    nullptr,                   // get_alarm_double
};
// Exports the table by name so the database can attach it to the bi record type.
epicsExportAddress(rset, biRSET);

} // extern "C"
