// longout "Async Soft Channel": VAL is written to OUT from a callback thread.
#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"
#include "recSup.h"
#include "longoutRecord.h"
#include "multiAsyncOut.h"

namespace {

// Hands the longout record to multiAsyncOut. init_record registers OUT, the DBR_LONG type, the
// address of VAL and a label for error messages, and passes the status back unchanged, so success
// returns 0. Each write_longout call then goes to multiAsyncOut::write with the record viewed as
// dbCommon.
long init_record(longoutRecord *prec)
{
    auto *pdbc = reinterpret_cast<dbCommon *>(prec);
    long status = multiAsyncOut::initRecord(pdbc, &prec->out, DBR_LONG, &prec->val,
                                            "devLoSoftCallback (init_record)");
    return status;
}

long write_longout(longoutRecord *prec)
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
    DEVSUPFUN write_longout;
} devLoSoftCallback = {
    5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
    reinterpret_cast<DEVSUPFUN>(write_longout)};
epicsExportAddress(dset, devLoSoftCallback);

} // extern "C"
