// subArray "Soft Channel": reads INP as an array of FTVL (the first INDX + NELM elements, at
// most MALM) and keeps the NELM elements that start at INDX; NORD is how many there were.
#include <cstring>

#include "arrayRecUtil.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "link.h"
#include "recGbl.h"
#include "subArrayRecord.h"

using arrayRecUtil::dsetEntry;

namespace {

long init_record(subArrayRecord *prec)
{
    switch (prec->inp.type) {
    case CONSTANT:
        prec->nord = 0;
        break;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK:
        break;
    default:
        recGblRecordError(S_db_badField, prec, "devSASoft (init_record) Illegal INP field");
        return S_db_badField;
    }
    return 0;
}

long read_sa(subArrayRecord *prec)
{
    long nRequest = static_cast<long>(prec->indx) + static_cast<long>(prec->nelm);
    if (nRequest > static_cast<long>(prec->malm))
        nRequest = static_cast<long>(prec->malm);

    if (prec->inp.type == CONSTANT)
        nRequest = prec->nord;
    else
        dbGetLink(&prec->inp, static_cast<short>(prec->ftvl), prec->bptr, nullptr, &nRequest);

    long ecount = nRequest - static_cast<long>(prec->indx);
    if (ecount > 0) {
        long esize = dbValueSize(static_cast<short>(prec->ftvl));
        if (ecount > static_cast<long>(prec->nelm))
            ecount = static_cast<long>(prec->nelm);
        auto *buf = static_cast<char *>(prec->bptr);
        std::memmove(buf, buf + prec->indx * esize, static_cast<size_t>(ecount * esize));
    } else {
        ecount = 0;
    }
    prec->nord = static_cast<epicsInt32>(ecount);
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
    DEVSUPFUN read_sa;
} devSASoft = {5, nullptr, nullptr, dsetEntry(init_record), nullptr, dsetEntry(read_sa)};
epicsExportAddress(dset, devSASoft);

} // extern "C"
