// mbbiDirect "Soft Channel": VAL is read from INP, without conversion.
#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"
#include "recSup.h"
#include "mbbiDirectRecord.h"

namespace {

// Reads INP as an unsigned short straight into VAL of an mbbiDirect record, without going through
// RVAL. A constant INP sets VAL once at init and clears UDF only if it parsed, PV, DB and CA links
// are read on each processing, and other link types fail init. read_mbbi returns 2 whatever
// dbGetLink reported, which is the record-support code for a value set directly with no
// conversion, and a failed read leaves UDF as it was.
long init_record(mbbiDirectRecord *prec)
{
    switch (prec->inp.type) {
    case CONSTANT:
        if (recGblInitConstantLink(&prec->inp, DBF_USHORT, &prec->val))
            prec->udf = 0;
        break;
    case PV_LINK:
    case DB_LINK:
    case CA_LINK:
        break;
    default:
        recGblRecordError(S_db_badField, prec, "devMbbiDirectSoft (init_record) Illegal INP field");
        return S_db_badField;
    }
    return 0;
}

long read_mbbi(mbbiDirectRecord *prec)
{
    long status = dbGetLink(&prec->inp, DBR_USHORT, &prec->val, nullptr, nullptr);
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
    DEVSUPFUN read_mbbi;
} devMbbiDirectSoft = {
    5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
    reinterpret_cast<DEVSUPFUN>(read_mbbi)};
epicsExportAddress(dset, devMbbiDirectSoft);

} // extern "C"
