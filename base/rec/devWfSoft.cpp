// waveform "Soft Channel": INP is read as an array of FTVL, up to NELM elements; NORD
// becomes the number obtained.
#include "arrayRecUtil.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsTime.h"
#include "link.h"
#include "recGbl.h"
#include "waveformRecord.h"

using arrayRecUtil::dsetEntry;

namespace {

long init_record(waveformRecord *prec)
{
    switch (prec->inp.type) {
    case CONSTANT:
        // Nothing to read: empty, except that a one-element array always has its element.
        prec->nord = prec->nelm == 1 ? 1 : 0;
        break;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK:
        break;
    default:
        recGblRecordError(S_db_badField, prec, "devWfSoft (init_record) Illegal INP field");
        return S_db_badField;
    }
    return 0;
}

long read_wf(waveformRecord *prec)
{
    long nRequest = static_cast<long>(prec->nelm);
    dbGetLink(&prec->inp, static_cast<short>(prec->ftvl), prec->bptr, nullptr, &nRequest);
    if (nRequest > 0) {
        prec->nord = static_cast<epicsUInt32>(nRequest);
        if (prec->tsel.type == CONSTANT && prec->tse == epicsTimeEventDeviceTime)
            dbGetTimeStamp(&prec->inp, &prec->time);
    }
    return 0;
}

} // namespace

extern "C" {

struct {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_wf;
} devWfSoft = {5, nullptr, nullptr, dsetEntry(init_record), nullptr, dsetEntry(read_wf)};
epicsExportAddress(dset, devWfSoft);

} // extern "C"
