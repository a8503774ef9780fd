// bo "Raw Soft Channel": RVAL (MASK or 0 when MASK is set) is written to OUT.
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "boRecord.h"

namespace {

long init_record(boRecord *prec) { return 2; }  // keep VAL

long write_bo(boRecord *prec)
{
    return dbPutLink(&prec->out, DBR_ULONG, &prec->rval, 1);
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
} devBoSoftRaw = {5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
                  reinterpret_cast<DEVSUPFUN>(write_bo)};
epicsExportAddress(dset, devBoSoftRaw);

} // extern "C"
