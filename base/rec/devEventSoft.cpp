// Soft device support of the event record: the event number is read from INP.
#include "dbAccess.h"
#include "dbDefs.h"
#include "devSup.h"
#include "epicsExport.h"
#include "recGbl.h"

#include "eventRecord.h"

namespace {

// Event-record soft input: a constant INP sets VAL once at initialization, and any other INP is
// read into VAL as an unsigned short on each processing. The DSET lists five routines, of which
// only init_record and read_event are given.
struct eventDSET {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_event;
};

long initRecord(eventRecord *prec)
{
    // UDF is cleared only when the constant actually parsed into VAL.
    if (prec->inp.type == CONSTANT && recGblInitConstantLink(&prec->inp, DBF_USHORT, &prec->val))
        prec->udf = FALSE;
    return 0;
}

long readEvent(eventRecord *prec)
{
    long status = dbGetLink(&prec->inp, DBR_USHORT, &prec->val, nullptr, nullptr);
    if (prec->inp.type != CONSTANT && status == 0)
        prec->udf = FALSE;
    return status;
}

} // namespace

static eventDSET devEventSoft = {5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(initRecord),
                                 nullptr, reinterpret_cast<DEVSUPFUN>(readEvent)};
epicsExportAddress(dset, devEventSoft);
