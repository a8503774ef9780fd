// longin "Soft Channel": VAL is read from INP.
#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"
#include "recSup.h"
#include "longinRecord.h"

namespace {

// Reads a 32-bit integer from INP into VAL. init_record accepts a constant, which sets VAL once,
// or a PV, DB or CA link, and rejects every other link type. read_longin fetches through the link
// on each processing. It clears UDF only after a successful read of a non-constant link, so a
// constant whose text did not parse leaves VAL undefined.
long init_record(longinRecord *prec)
{
    switch (prec->inp.type) {
    case CONSTANT:
        if (recGblInitConstantLink(&prec->inp, DBF_LONG, &prec->val))
            prec->udf = 0;
        break;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK:
        break;
    default:
        recGblRecordError(S_db_badField, prec, "devLiSoft (init_record) Illegal INP field");
        return S_db_badField;
    }
    return 0;
}

long read_longin(longinRecord *prec)
{
    long status = dbGetLink(&prec->inp, DBR_LONG, &prec->val, nullptr, nullptr);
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
    DEVSUPFUN read_longin;
} devLiSoft = {
    5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
    reinterpret_cast<DEVSUPFUN>(read_longin)};
epicsExportAddress(dset, devLiSoft);

} // extern "C"
