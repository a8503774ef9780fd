// mbbi "Raw Soft Channel": RVAL is read from INP, masked, and converted by the record.
#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"
#include "recSup.h"
#include "mbbiRecord.h"

namespace {

long init_record(mbbiRecord *prec)
{
    switch (prec->inp.type) {
    case CONSTANT:
        recGblInitConstantLink(&prec->inp, DBF_ULONG, &prec->rval);
        break;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK:
        break;
    default:
        recGblRecordError(S_db_badField, prec, "devMbbiSoftRaw (init_record) Illegal INP field");
        return S_db_badField;
    }
    // NOBT 0 keeps every bit; the mask is moved to where SHFT takes the bits from.
    if (prec->nobt == 0)
        prec->mask = 0xffffffffu;
    prec->mask = prec->shft < 32 ? prec->mask << prec->shft : 0;
    return 0;
}

long read_mbbi(mbbiRecord *prec)
{
    long status = dbGetLink(&prec->inp, DBR_ULONG, &prec->rval, nullptr, nullptr);
    if (status == 0)
        prec->rval &= prec->mask;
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
    DEVSUPFUN read_mbbi;
} devMbbiSoftRaw = {
    5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
    reinterpret_cast<DEVSUPFUN>(read_mbbi)};
epicsExportAddress(dset, devMbbiSoftRaw);

} // extern "C"
