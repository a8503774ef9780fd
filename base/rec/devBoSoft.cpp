// bo "Soft Channel": VAL is written to OUT.
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "boRecord.h"

namespace {

long init_record(boRecord *prec) { return 2; }  // keep VAL

long write_bo(boRecord *prec)
{
    return dbPutLink(&prec->out, DBR_USHORT, &prec->val, 1);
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
} devBoSoft = {5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
               reinterpret_cast<DEVSUPFUN>(write_bo)};
epicsExportAddress(dset, devBoSoft);

} // extern "C"
