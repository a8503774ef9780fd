// stringout "Soft Channel": VAL is written to OUT as a string.
#include "dbAccess.h"
#include "devSup.h"
#include "arrayRecUtil.h"
#include "epicsExport.h"
#include "stringoutRecord.h"

using arrayRecUtil::dsetEntry;

namespace {

long write_stringout(stringoutRecord *prec)
{
    return dbPutLink(&prec->out, DBR_STRING, prec->val, 1);
}

} // namespace

extern "C" {

struct {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_stringout;
} devSoSoft = {5, nullptr, nullptr, nullptr, nullptr, dsetEntry(write_stringout)};
epicsExportAddress(dset, devSoSoft);

} // extern "C"
