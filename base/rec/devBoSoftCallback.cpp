// bo "Async Soft Channel": VAL is written to OUT from a callback thread and the record
// completes there, so a put with completion (CA put-callback) waits for the write and
// whatever the write processes.
#include <cstdlib>

#include "alarm.h"
#include "callback.h"
#include "dbAccess.h"
#include "dbLock.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "recGbl.h"
#include "recSup.h"
#include "boRecord.h"

namespace {

struct devPvt {
    CALLBACK callback;
    boRecord *prec;
    long status;
};

void writeDone(CALLBACK *pcb)
{
    void *user;
    callbackGetUser(user, pcb);
    auto *pvt = static_cast<devPvt *>(user);
    boRecord *prec = pvt->prec;
    auto *pdbc = reinterpret_cast<dbCommon *>(prec);
    dbScanLock(pdbc);
    pvt->status = dbPutLink(&prec->out, DBR_USHORT, &prec->val, 1);
    reinterpret_cast<long (*)(dbCommon *)>(pdbc->rset->process)(pdbc);
    dbScanUnlock(pdbc);
}

long init_record(boRecord *prec)
{
    auto *pvt = static_cast<devPvt *>(std::calloc(1, sizeof(devPvt)));
    if (!pvt) {
        recGblRecordError(S_rec_outMem, prec, "devBoSoftCallback (init_record)");
        return S_rec_outMem;
    }
    pvt->prec = prec;
    callbackSetCallback(writeDone, &pvt->callback);
    callbackSetUser(pvt, &pvt->callback);
    prec->dpvt = pvt;
    return 2;  // keep VAL
}

long write_bo(boRecord *prec)
{
    auto *pvt = static_cast<devPvt *>(prec->dpvt);
    if (!pvt)
        return -1;
    if (prec->pact)
        return pvt->status;  // the second half: the write has been done
    if (prec->out.type == CONSTANT)
        return 0;
    callbackSetPriority(prec->prio, &pvt->callback);
    prec->pact = 1;
    if (callbackRequest(&pvt->callback)) {
        // No room in the queue: write now rather than lose the value.
        prec->pact = 0;
        return dbPutLink(&prec->out, DBR_USHORT, &prec->val, 1);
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
    DEVSUPFUN write_bo;
} devBoSoftCallback = {5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
                       reinterpret_cast<DEVSUPFUN>(write_bo)};
epicsExportAddress(dset, devBoSoftCallback);

} // extern "C"
