// bi "Raw Soft Channel": INP is read into RVAL (masked by MASK when set); VAL = RVAL != 0.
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
        // A constant INP sets the starting RVAL once at init.
        recGblInitConstantLink(&prec->inp, DBF_ULONG, &prec->rval);
        break;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK:
        break;
    default:
        recGblRecordError(S_db_badField, prec, "devBiSoftRaw (init_record) Illegal INP field");
        return S_db_badField;
    }
    return 0;
}

long read_bi(biRecord *prec)
{
    long status = dbGetLink(&prec->inp, DBR_ULONG, &prec->rval, nullptr, nullptr);
    // A MASK of 0 keeps every bit. Otherwise only the masked bits survive: RVAL 0x13 with MASK
    // 0x10 leaves 0x10.
    if (status == 0 && prec->mask)
        prec->rval &= prec->mask;
    // A status of 0 lets the bi record derive VAL from RVAL, which is nonzero or zero.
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
    DEVSUPFUN read_bi;
} devBiSoftRaw = {5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
                  reinterpret_cast<DEVSUPFUN>(read_bi)};
epicsExportAddress(dset, devBiSoftRaw);

} // extern "C"
