// mbbo "Soft Channel": the state number VAL is written to OUT.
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

// Nothing to read back: VAL stays as the database or DOL gave it.
long init_record(mbboRecord *)
{
    return 2;
}

long write_mbbo(mbboRecord *prec)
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
    DEVSUPFUN write_mbbo;
} devMbboSoft = {
    5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
    reinterpret_cast<DEVSUPFUN>(write_mbbo)};
epicsExportAddress(dset, devMbboSoft);

} // extern "C"
