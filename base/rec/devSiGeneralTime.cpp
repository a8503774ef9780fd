// stringin "General Time": the names of the time providers in use. INP @BESTTCP gives the
// current-time provider that answered last, @BESTTEP the event-time provider, @TOPTCP the
// highest-priority current-time provider.
#include <cstring>

#include "alarm.h"
#include "arrayRecUtil.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsString.h"
#include "generalTime.h"
#include "link.h"
#include "recGbl.h"
#include "stringinRecord.h"

using arrayRecUtil::dsetEntry;

namespace {

// Maps the INP instrument parameter to a general-time function that names a provider. init_record
// clears DPVT, demands an INST_IO link and keeps the case-insensitively matched channels entry in
// DPVT. read_stringin calls that entry on each processing and copies the name into VAL. The
// parameter is compared as given, without trimming, and a failed init leaves DPVT null and PACT
// set.
struct Channel {
    const char *name;
    const char *(*provider)(void);
};

const Channel channels[] = {
    {"BESTTCP", generalTimeCurrentProviderName},
    {"BESTTEP", generalTimeEventProviderName},
    {"TOPTCP", generalTimeHighestCurrentName},
};

long init_record(stringinRecord *prec)
{
    prec->dpvt = nullptr;
    if (prec->inp.type != INST_IO) {
        recGblRecordError(S_db_badField, prec, "devSiGeneralTime::init_si: Illegal INP field");
        prec->pact = 1;
        return S_db_badField;
    }
    // A null parameter is compared as an empty string, which matches no entry.
    const char *parm = prec->inp.value.instio.string ? prec->inp.value.instio.string : "";
    for (const Channel &c : channels) {
        if (epicsStrCaseCmp(parm, c.name) == 0) {
            prec->dpvt = const_cast<Channel *>(&c);
            return 0;
        }
    }
    recGblRecordError(S_db_badField, prec, "devSiGeneralTime::init_si: Bad parm");
    prec->pact = 1;
    return S_db_badField;
}

long read_stringin(stringinRecord *prec)
{
    auto *pchan = static_cast<const Channel *>(prec->dpvt);
    if (!pchan)
        return -1;
    const char *name = pchan->provider();
    // A null name means no provider answered, and VAL then shows a fixed message instead.
    if (!name)
        name = "No working providers";
    // At most sizeof VAL minus one characters are copied and the last byte is forced to zero, so a
    // long name is cut but stays terminated.
    std::strncpy(prec->val, name, sizeof prec->val - 1);
    prec->val[sizeof prec->val - 1] = 0;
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
} devSiGeneralTime = {5, nullptr, nullptr, dsetEntry(init_record), nullptr,
                      dsetEntry(read_stringin)};
epicsExportAddress(dset, devSiGeneralTime);

} // extern "C"
