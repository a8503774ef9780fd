// stringin "Soft Channel": INP is read as a string straight into VAL.
#include "alarm.h"
#include "arrayRecUtil.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "link.h"
#include "recGbl.h"
#include "stringinRecord.h"

using arrayRecUtil::dsetEntry;

namespace {

// Reads INP as a string into VAL. A constant INP sets VAL once at init and clears UDF only if the
// constant was taken. PV, DB and CA links are read on each processing, and any other link type
// fails init with S_db_badField. After a read, UDF is cleared only for a non-constant link whose
// read returned 0, so a constant never changes UDF after init.
long init_record(stringinRecord *prec)
{
    switch (prec->inp.type) {
    case CONSTANT:
        if (recGblInitConstantLink(&prec->inp, DBF_STRING, prec->val))
            prec->udf = 0;
        break;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK:
        break;
    default:
        recGblRecordError(S_db_badField, prec, "devSiSoft (init_record) Illegal INP field");
        return S_db_badField;
    }
    return 0;
}

long read_stringin(stringinRecord *prec)
{
    long status = dbGetLink(&prec->inp, DBR_STRING, prec->val, nullptr, nullptr);
    if (prec->inp.type != CONSTANT && status == 0)
        prec->udf = 0;
    return status;
}

} // namespace

extern "C" {

struct {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_stringin;
} devSiSoft = {5, nullptr, nullptr, dsetEntry(init_record), nullptr, dsetEntry(read_stringin)};
epicsExportAddress(dset, devSiSoft);

} // extern "C"
