// stringin "Soft Timestamp": VAL is the record's time stamp formatted by the INST_IO
// parameter, an epicsTimeToStrftime format such as "@%Y-%m-%d %H:%M:%S.%03f".
#include "alarm.h"
#include "arrayRecUtil.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsTime.h"
#include "link.h"
#include "recGbl.h"
#include "stringinRecord.h"

using arrayRecUtil::dsetEntry;

namespace {

long init_record(stringinRecord *prec)
{
    if (prec->inp.type != INST_IO) {
        recGblRecordError(S_db_badField, prec, "devTimestampSI (init_record) Illegal INP field");
        return S_db_badField;
    }
    return 0;
}

long read_stringin(stringinRecord *prec)
{
    if (prec->inp.type != INST_IO)
        return S_db_badField;
    recGblGetTimeStamp(prec);
    const char *format = prec->inp.value.instio.string ? prec->inp.value.instio.string : "";
    // Formatted at full length first: a text that does not fit VAL is an error, not a cut.
    char text[256];
    size_t len = epicsTimeToStrftime(text, sizeof text, format, &prec->time);
    if (len >= sizeof prec->val) {
        prec->udf = 1;
        recGblSetSevr(prec, UDF_ALARM, INVALID_ALARM);
        return -1;
    }
    for (size_t i = 0; i <= len; ++i)
        prec->val[i] = text[i];
    prec->udf = 0;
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
    DEVSUPFUN read_stringin;
} devTimestampSI = {5, nullptr, nullptr, dsetEntry(init_record), nullptr,
                    dsetEntry(read_stringin)};
epicsExportAddress(dset, devTimestampSI);

} // extern "C"
