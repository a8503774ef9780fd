// Record support of the erevent record: one event code's entry in the card's event RAM.
#include <cstdio>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "ereventRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

struct ErEventDset {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, process;
};

long ErEventInitRec(ereventRecord *prec, int pass)
{
    if (pass == 0)
        return 0;
    auto *pdset = reinterpret_cast<ErEventDset *>(prec->dset);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "eg: ErEventInitRec");
        return S_dev_noDSET;
    }
    if (pdset->number < 5) {
        recGblRecordError(S_dev_missingSup, prec, "eg: ErEventInitRec");
        return S_dev_missingSup;
    }
    if (!pdset->init_record)
        return 0;
    return reinterpret_cast<long (*)(ereventRecord *)>(pdset->init_record)(prec);
}

long ErEventProc(ereventRecord *prec)
{
    auto *pdset = reinterpret_cast<ErEventDset *>(prec->dset);
    prec->pact = TRUE;
    if (prec->tpro > 10)
        printf("recErEvent::ErEventProc(%s) entered\n", prec->name);
    if (pdset && pdset->process) {
        long status = reinterpret_cast<long (*)(ereventRecord *)>(pdset->process)(prec);
        if (status)
            return status;
    }
    prec->udf = FALSE;
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    db_post_events(prec, &prec->val, mask | DBE_VALUE | DBE_LOG);
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

} // namespace

#define R(f) reinterpret_cast<RECSUPFUN>(f)
extern "C" {
rset ereventRSET = {RSETNUMBER, nullptr, nullptr, R(ErEventInitRec), R(ErEventProc), nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr};
}
#undef R
epicsExportAddress(rset, ereventRSET);
