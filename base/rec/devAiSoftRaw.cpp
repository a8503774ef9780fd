// ai "Raw Soft Channel": INP is read into RVAL and the record converts it.
#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "link.h"
#include "recGbl.h"
#include "aiRecord.h"

namespace {

// A constant INP gives RVAL its starting value once. The three link types are accepted as they
// are, and any other INP type is rejected.
long init_record(aiRecord *prec)
{
    switch (prec->inp.type) {
    case CONSTANT:
        recGblInitConstantLink(&prec->inp, DBF_LONG, &prec->rval);
        break;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK:
        break;
    default:
        recGblRecordError(S_db_badField, prec, "devAiSoftRaw (init_record) Illegal INP field");
        return S_db_badField;
    }
    return 0;
}

long read_ai(aiRecord *prec)
{
    // The dbGetLink status is returned unchanged; 0 lets the ai record convert RVAL into VAL.
    return dbGetLink(&prec->inp, DBR_LONG, &prec->rval, nullptr, nullptr);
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
} devAiSoftRaw = {6, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
                  reinterpret_cast<DEVSUPFUN>(read_ai), nullptr};
epicsExportAddress(dset, devAiSoftRaw);

} // extern "C"
