// bi "Soft Channel": INP is read straight into VAL.
#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "link.h"
#include "recGbl.h"
#include "biRecord.h"

namespace {

long init_record(biRecord *prec)
{
    switch (prec->inp.type) {
    case CONSTANT:
        // UDF is cleared only when the constant link actually supplied a value.
        if (recGblInitConstantLink(&prec->inp, DBF_ENUM, &prec->val))
            prec->udf = 0;
        break;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK:
        break;
    default:
        recGblRecordError(S_db_badField, prec, "devBiSoft (init_record) Illegal INP field");
        return S_db_badField;
    }
    return 0;
}

long read_bi(biRecord *prec)
{
    // A constant link already gave its value at init, so reading it again does not clear UDF. Only
    // a successful read through a real link does.
    if (dbGetLink(&prec->inp, DBR_USHORT, &prec->val, nullptr, nullptr) == 0 &&
        prec->inp.type != CONSTANT)
        prec->udf = 0;
    // Returning 2 tells the bi record that VAL is already set and must not be derived from RVAL.
    return 2;
}

} // namespace

extern "C" {

struct {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_bi;
} devBiSoft = {5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
               reinterpret_cast<DEVSUPFUN>(read_bi)};
epicsExportAddress(dset, devBiSoft);

} // extern "C"
