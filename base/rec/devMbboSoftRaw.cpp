// mbbo "Raw Soft Channel": RVAL, masked, is written to OUT.
#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"
#include "recSup.h"
#include "mbboRecord.h"

namespace {

long init_record(mbboRecord *prec)
{
    // NOBT 0 keeps every bit; the mask covers the bits after the SHFT shift.
    if (prec->nobt == 0)
        prec->mask = 0xffffffffu;
    prec->mask = prec->shft < 32 ? prec->mask << prec->shft : 0;
    return 2;  // keep VAL
}

long write_mbbo(mbboRecord *prec)
{
    epicsUInt32 data = prec->rval & prec->mask;
    return dbPutLink(&prec->out, DBR_ULONG, &data, 1);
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
} devMbboSoftRaw = {
    5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
    reinterpret_cast<DEVSUPFUN>(write_mbbo)};
epicsExportAddress(dset, devMbboSoftRaw);

} // extern "C"
