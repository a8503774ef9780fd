// mbbo "Async Soft Channel": VAL is written to OUT from a callback thread.
#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"
#include "recSup.h"
#include "mbboRecord.h"
#include "multiAsyncOut.h"

namespace {

// Hands the mbbo record to multiAsyncOut with OUT, the DBR_USHORT type, the address of VAL and a
// label for error messages. Writes go through multiAsyncOut::write with the record viewed as
// dbCommon. init_record passes a failure status on unchanged but turns success into 2, so the
// record does not rebuild VAL from RVAL.
long init_record(mbboRecord *prec)
{
    auto *pdbc = reinterpret_cast<dbCommon *>(prec);
    long status = multiAsyncOut::initRecord(pdbc, &prec->out, DBR_USHORT, &prec->val,
                                            "devMbboSoftCallback (init_record)");
    return status ? status : 2;  // keep VAL
}

long write_mbbo(mbboRecord *prec)
{
    return multiAsyncOut::write(reinterpret_cast<dbCommon *>(prec));
}

} // namespace

extern "C" {

struct {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_mbbo;
} devMbboSoftCallback = {
    5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
    reinterpret_cast<DEVSUPFUN>(write_mbbo)};
epicsExportAddress(dset, devMbboSoftCallback);

} // extern "C"
