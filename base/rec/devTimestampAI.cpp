// ai "Soft Timestamp": VAL is the record's own time stamp, in seconds past the EPICS epoch.
#include "devSup.h"
#include "epicsExport.h"
#include "recGbl.h"
#include "aiRecord.h"

namespace {

long read_ai(aiRecord *prec)
{
    recGblGetTimeStamp(prec);
    prec->val = double(prec->time.secPastEpoch) + double(prec->time.nsec) * 1e-9;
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
} devTimestampAI = {6, nullptr, nullptr, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(read_ai),
                    nullptr};
epicsExportAddress(dset, devTimestampAI);

} // extern "C"
