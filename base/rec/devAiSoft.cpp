// ai "Soft Channel": INP is read straight into VAL; no conversion.
#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "link.h"
#include "recGbl.h"
#include "aiRecord.h"

namespace {

long init_record(aiRecord *prec)
{
    switch (prec->inp.type) {
    case CONSTANT:
        if (recGblInitConstantLink(&prec->inp, DBF_DOUBLE, &prec->val))
            prec->udf = 0;
        break;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK:
        break;
    default:
        recGblRecordError(S_db_badField, prec, "devAiSoft (init_record) Illegal INP field");
        return S_db_badField;
    }
    // The value arrives in engineering units: the record must not convert it.
    prec->linr = 0;
    return 0;
}

long read_ai(aiRecord *prec)
{
    long status = dbGetLink(&prec->inp, DBR_DOUBLE, &prec->val, nullptr, nullptr);
    if (prec->inp.type != CONSTANT && status == 0)
        prec->udf = 0;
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
    DEVSUPFUN read_ai;
    DEVSUPFUN special_linconv;
} devAiSoft = {6, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
               reinterpret_cast<DEVSUPFUN>(read_ai), nullptr};
epicsExportAddress(dset, devAiSoft);

} // extern "C"
