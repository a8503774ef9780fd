// aao "Soft Channel": the NORD valid elements of VAL are written to OUT as FTVL.
#include "arrayRecUtil.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "link.h"
#include "recGbl.h"
#include "aaoRecord.h"

using arrayRecUtil::dsetEntry;

namespace {

long init_record(aaoRecord *prec)
{
    switch (prec->out.type) {
    case CONSTANT:
        // Nothing to read: empty, except that a one-element array always has its element.
        prec->nord = prec->nelm == 1 ? 1 : 0;
        break;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK:
        break;
    default:
        recGblRecordError(S_db_badField, prec, "devAaoSoft (init_record) Illegal OUT field");
        return S_db_badField;
    }
    return 0;
}

long write_aao(aaoRecord *prec)
{
    return dbPutLink(&prec->out, static_cast<short>(prec->ftvl), prec->bptr,
                     static_cast<long>(prec->nord));
}

} // namespace

extern "C" {

struct {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_aao;
} devAaoSoft = {5, nullptr, nullptr, dsetEntry(init_record), nullptr, dsetEntry(write_aao)};
epicsExportAddress(dset, devAaoSoft);

} // extern "C"
