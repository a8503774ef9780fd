// ao "Soft Channel": OVAL (after drive limits and rate of change) is written to OUT.
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "aoRecord.h"

namespace {

long init_record(aoRecord *prec) { return 2; }  // keep VAL

long write_ao(aoRecord *prec)
{
    return dbPutLink(&prec->out, DBR_DOUBLE, &prec->oval, 1);
}

} // namespace

extern "C" {

struct {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_ao;
    DEVSUPFUN special_linconv;
} devAoSoft = {6, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
               reinterpret_cast<DEVSUPFUN>(write_ao), nullptr};
epicsExportAddress(dset, devAoSoft);

} // extern "C"
