// Soft device supports of the calcout record: OVAL written through OUT, either plainly
// ("Soft Channel") or with completion ("Async Soft Channel").
#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "devSup.h"
#include "epicsExport.h"
#include "recGbl.h"

#include "calcoutRecord.h"

namespace {

struct calcoutDSET {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write;
};

long writeSoft(calcoutRecord *prec)
{
    return dbPutLink(&prec->out, DBR_DOUBLE, &prec->oval, 1);
}

// Database links complete synchronously, so the write is done when dbPutLink returns;
// Channel Access links are written without waiting for the server.
long writeSoftCallback(calcoutRecord *prec)
{
    if (prec->pact)
        return 0;
    long status = dbPutLink(&prec->out, DBR_DOUBLE, &prec->oval, 1);
    if (status)
        recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
    return status;
}

} // namespace

static calcoutDSET devCalcoutSoft = {5, nullptr, nullptr, nullptr, nullptr,
                                     reinterpret_cast<DEVSUPFUN>(writeSoft)};
static calcoutDSET devCalcoutSoftCallback = {5, nullptr, nullptr, nullptr, nullptr,
                                             reinterpret_cast<DEVSUPFUN>(writeSoftCallback)};
epicsExportAddress(dset, devCalcoutSoft);
epicsExportAddress(dset, devCalcoutSoftCallback);
