// longout "Soft Channel": VAL is written to OUT.
#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"
#include "recSup.h"
#include "longoutRecord.h"

namespace {

// Nothing to read back: VAL stays as the database or DOL gave it.
long init_record(longoutRecord *)
{
    return 0;
}

long write_longout(longoutRecord *prec)
{
    return dbPutLink(&prec->out, DBR_LONG, &prec->val, 1);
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
} devLoSoft = {
    5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
    reinterpret_cast<DEVSUPFUN>(write_longout)};
epicsExportAddress(dset, devLoSoft);

} // extern "C"
