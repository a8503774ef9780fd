// stringout "Async Soft Channel": VAL is written to OUT from a callback thread and the record
// completes there, so a put with completion waits for the write and whatever it processes.
#include <cstdlib>

#include "arrayRecUtil.h"
#include "callback.h"
#include "dbAccess.h"
#include "dbLock.h"
#include "devSup.h"
#include "epicsExport.h"
#include "recGbl.h"
#include "recSup.h"
#include "stringoutRecord.h"

using arrayRecUtil::dsetEntry;

namespace {

struct devPvt {
    CALLBACK callback;
    stringoutRecord *prec;
    long status;
};

void writeDone(CALLBACK *pcb)
{
    void *user;
    callbackGetUser(user, pcb);
    auto *pvt = static_cast<devPvt *>(user);
    stringoutRecord *prec = pvt->prec;
    auto *pdbc = reinterpret_cast<dbCommon *>(prec);
    dbScanLock(pdbc);
    pvt->status = dbPutLink(&prec->out, DBR_STRING, prec->val, 1);
    reinterpret_cast<long (*)(dbCommon *)>(pdbc->rset->process)(pdbc);
    dbScanUnlock(pdbc);
}

long init_record(stringoutRecord *prec)
{
    auto *pvt = static_cast<devPvt *>(std::calloc(1, sizeof(devPvt)));
    if (!pvt) {
        recGblRecordError(S_rec_outMem, prec, "devSoSoftCallback (init_record)");
        return S_rec_outMem;
    }
    pvt->prec = prec;
    callbackSetCallback(writeDone, &pvt->callback);
    callbackSetUser(pvt, &pvt->callback);
    prec->dpvt = pvt;
    return 0;
}

long write_stringout(stringoutRecord *prec)
{
    auto *pvt = static_cast<devPvt *>(prec->dpvt);
    if (!pvt)
        return -1;
    if (prec->pact)
        return pvt->status;  // second half: the write is done
    if (prec->out.type == CONSTANT)
        return 0;
    callbackSetPriority(prec->prio, &pvt->callback);
    prec->pact = 1;
    if (callbackRequest(&pvt->callback)) {
        // The queue is full: write now rather than lose the value.
        prec->pact = 0;
        return dbPutLink(&prec->out, DBR_STRING, prec->val, 1);
    }
    return 0;
}

} // namespace

extern "C" {

struct {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_stringout;
} devSoSoftCallback = {5, nullptr, nullptr, dsetEntry(init_record), nullptr,
                       dsetEntry(write_stringout)};
epicsExportAddress(dset, devSoSoftCallback);

} // extern "C"
