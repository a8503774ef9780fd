// The string input record: a 40-character VAL read by device support, posted on change.
#include <cstring>

#include "alarm.h"
#include "arrayRecUtil.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "menuYesNo.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "stringinRecord.h"
#undef GEN_SIZE_OFFSET

using arrayRecUtil::rsetEntry;

namespace {

// Layout of the device support table; process casts its entries to the record's own signature, and
// read_stringin must be present.
struct sidset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_stringin;
};

using recFn = long (*)(stringinRecord *);

sidset *devOf(stringinRecord *prec) { return reinterpret_cast<sidset *>(prec->dset); }

long init_record(stringinRecord *prec, int pass)
{
    if (pass == 0)
        return 0;

    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
    // When SIOL is a constant that loads a value into SVAL, UDF is cleared.
    if (prec->siol.type == CONSTANT && recGblInitConstantLink(&prec->siol, DBF_STRING, prec->sval))
        prec->udf = 0;

    sidset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "stringin: init_record");
        return S_dev_noDSET;
    }
    // At least five entries are required so that read_stringin lies inside the table.
    if (pdset->number < 5 || !pdset->read_stringin) {
        recGblRecordError(S_dev_missingSup, prec, "stringin: init_record");
        return S_dev_missingSup;
    }
    // The status of device init_record becomes the record's init status.
    if (pdset->init_record)
        return reinterpret_cast<recFn>(pdset->init_record)(prec);
    return 0;
}

long readValue(stringinRecord *prec)
{
    sidset *pdset = devOf(prec);
    // On the completion call of an asynchronous read PACT is already set, so device support is
    // called again without rereading SIML or checking simulation.
    if (prec->pact)
        return reinterpret_cast<recFn>(pdset->read_stringin)(prec);

    long status = dbGetLink(&prec->siml, DBR_USHORT, &prec->simm, nullptr, nullptr);
    if (status)
        return status;
    if (prec->simm == menuYesNoNO)
        return reinterpret_cast<recFn>(pdset->read_stringin)(prec);
    // A SIMM other than NO or YES raises an INVALID alarm and reads nothing.
    if (prec->simm != menuYesNoYES) {
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return -1;
    }
    status = dbGetLink(&prec->siol, DBR_STRING, prec->sval, nullptr, nullptr);
    if (status == 0) {
        // VAL and UDF change only if the SIOL read succeeds, but SIMM_ALARM at SIMS severity is
        // raised either way.
        std::memcpy(prec->val, prec->sval, sizeof prec->val);
        prec->val[sizeof prec->val - 1] = 0;
        prec->udf = 0;
    }
    recGblSetSevr(prec, SIMM_ALARM, prec->sims);
    return status;
}

void monitor(stringinRecord *prec)
{
    unsigned short mask = recGblResetAlarms(prec);
    // Alarm bits make mask nonzero even when VAL is unchanged, so alarm changes are still posted.
    if (std::strncmp(prec->oval, prec->val, sizeof prec->val) != 0) {
        mask |= DBE_VALUE | DBE_LOG;
        std::memcpy(prec->oval, prec->val, sizeof prec->oval);
    }
    if (mask)
        db_post_events(prec, prec->val, mask);
}

long process(stringinRecord *prec)
{
    sidset *pdset = devOf(prec);
    // The PACT value on entry tells a first call apart from the completion call.
    unsigned char pact = prec->pact;
    if (!pdset || !pdset->read_stringin) {
        // With support missing PACT stays set, so the record is left marked active.
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "read_stringin");
        return S_dev_missingSup;
    }

    long status = readValue(prec);
    // If device support set PACT, it has started an asynchronous read; the record finishes when it
    // is processed again with PACT set.
    if (!pact && prec->pact)
        return 0;
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    monitor(prec);
    recGblFwdLink(prec);
    prec->pact = 0;
    return status;
}

} // namespace

extern "C" {

rset stringinRSET = {RSETNUMBER, nullptr, nullptr, rsetEntry(init_record), rsetEntry(process),
                     nullptr,    nullptr, nullptr, nullptr,                nullptr,
                     nullptr,    nullptr, nullptr, nullptr,                nullptr,
                     nullptr,    nullptr, nullptr};
epicsExportAddress(rset, stringinRSET);

} // extern "C"
