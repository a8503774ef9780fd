// The string output record: VAL (or DOL in closed loop) written through device support.
#include <cstring>

#include "alarm.h"
#include "arrayRecUtil.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "menuIvoa.h"
#include "menuOmsl.h"
#include "outputRec.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "stringoutRecord.h"
#undef GEN_SIZE_OFFSET

using arrayRecUtil::rsetEntry;

namespace {

// Same table layout as for input; write_stringout must be present and the table must have at least
// five entries.
struct sodset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_stringout;
};

using recFn = long (*)(stringoutRecord *);

sodset *devOf(stringoutRecord *prec) { return reinterpret_cast<sodset *>(prec->dset); }

long init_record(stringoutRecord *prec, int pass)
{
    if (pass == 0)
        return 0;

    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
    // A constant DOL loads VAL directly at init and clears UDF when it loads a value.
    if (prec->dol.type == CONSTANT && recGblInitConstantLink(&prec->dol, DBF_STRING, prec->val))
        prec->udf = 0;

    sodset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "stringout: init_record");
        return S_dev_noDSET;
    }
    if (pdset->number < 5 || !pdset->write_stringout) {
        recGblRecordError(S_dev_missingSup, prec, "stringout: init_record");
        return S_dev_missingSup;
    }
    if (pdset->init_record)
        return reinterpret_cast<recFn>(pdset->init_record)(prec);
    return 0;
}

long writeValue(stringoutRecord *prec)
{
    // VAL is passed to writeOrSimulate as string data, together with the device write routine.
    return writeOrSimulate(prec, devOf(prec)->write_stringout, DBR_STRING, prec->val);
}

void monitor(stringoutRecord *prec)
{
    unsigned short mask = recGblResetAlarms(prec);
    if (std::strncmp(prec->oval, prec->val, sizeof prec->val) != 0) {
        mask |= DBE_VALUE | DBE_LOG;
        std::memcpy(prec->oval, prec->val, sizeof prec->oval);
    }
    if (mask)
        db_post_events(prec, prec->val, mask);
}

long process(stringoutRecord *prec)
{
    sodset *pdset = devOf(prec);
    unsigned char pact = prec->pact;
    long status = 0;
    if (!pdset || !pdset->write_stringout) {
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "write_stringout");
        return S_dev_missingSup;
    }

    // In closed loop DOL is read only on the first call, not on the asynchronous completion; a
    // failed read's status is handed to writeByIvoa.
    if (!pact && prec->dol.type != CONSTANT && prec->omsl == menuOmslclosed_loop) {
        status = dbGetLink(&prec->dol, DBR_STRING, prec->val, nullptr, nullptr);
        if (status == 0)
            prec->udf = 0;
    }

    // The UDF alarm is raised before writing, so its severity is already set when writeByIvoa
    // runs.
    if (prec->udf)
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);

    // The lambda is the action writeByIvoa is given for replacing VAL with IVOV, which it cuts to
    // fit VAL with a terminator.
    status = writeByIvoa(prec, status, "stringout:process Illegal IVOA field", writeValue,
                         [](stringoutRecord *r) {
                             std::memcpy(r->val, r->ivov, sizeof r->val);
                             r->val[sizeof r->val - 1] = 0;
                         });

    // A write that set PACT is still in progress; monitors and the forward link wait for the
    // completion call.
    if (!pact && prec->pact)
        return 0;
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    monitor(prec);
    // The forward link runs only after VAL has been written and posted.
    recGblFwdLink(prec);
    prec->pact = 0;
    return status;
}

} // namespace

extern "C" {

rset stringoutRSET = {RSETNUMBER, nullptr, nullptr, rsetEntry(init_record), rsetEntry(process),
                      nullptr,    nullptr, nullptr, nullptr,                nullptr,
                      nullptr,    nullptr, nullptr, nullptr,                nullptr,
                      nullptr,    nullptr, nullptr};
epicsExportAddress(rset, stringoutRSET);

} // extern "C"
