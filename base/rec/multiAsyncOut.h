// "Async Soft Channel" output devices of the longout, mbbo and mbboDirect records: the
// value is written to OUT from a callback thread and the record completes there, so a put
// with completion waits for the write and whatever the write processes.
#ifndef INC_multiAsyncOut_H
#define INC_multiAsyncOut_H

#include <cstdlib>

#include "callback.h"
#include "dbAccess.h"
#include "dbLock.h"
#include "recGbl.h"
#include "recSup.h"

namespace multiAsyncOut {

struct Pvt {
    CALLBACK callback;
    dbCommon *prec;
    struct link *plink;
    short dbrType;
    const void *pvalue;
    long status;
};

inline void writeDone(CALLBACK *pcb)
{
    void *user;
    callbackGetUser(user, pcb);
    auto *pvt = static_cast<Pvt *>(user);
    dbCommon *prec = pvt->prec;
    dbScanLock(prec);
    pvt->status = dbPutLink(pvt->plink, pvt->dbrType, pvt->pvalue, 1);
    reinterpret_cast<long (*)(dbCommon *)>(prec->rset->process)(prec);
    dbScanUnlock(prec);
}

// Attaches the device's private part (0, or the failure).
inline long initRecord(dbCommon *prec, struct link *plink, short dbrType, const void *pvalue,
                       const char *who)
{
    auto *pvt = static_cast<Pvt *>(std::calloc(1, sizeof(Pvt)));
    if (!pvt) {
        recGblRecordError(S_rec_outMem, prec, who);
        return S_rec_outMem;
    }
    pvt->prec = prec;
    pvt->plink = plink;
    pvt->dbrType = dbrType;
    pvt->pvalue = pvalue;
    callbackSetCallback(writeDone, &pvt->callback);
    callbackSetUser(pvt, &pvt->callback);
    prec->dpvt = pvt;
    return 0;
}

inline long write(dbCommon *prec)
{
    auto *pvt = static_cast<Pvt *>(prec->dpvt);
    if (!pvt)
        return -1;
    if (prec->pact)
        return pvt->status;  // the second half: the write has been done
    if (pvt->plink->type == CONSTANT)
        return 0;
    callbackSetPriority(prec->prio, &pvt->callback);
    prec->pact = 1;
    if (callbackRequest(&pvt->callback)) {
        // No room in the queue: write now rather than lose the value.
        prec->pact = 0;
        return dbPutLink(pvt->plink, pvt->dbrType, pvt->pvalue, 1);
    }
    return 0;
}

} // namespace multiAsyncOut

#endif
