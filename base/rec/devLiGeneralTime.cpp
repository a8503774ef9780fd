// longin "General Time": figures of the time-provider framework, chosen by the INP
// instrument parameter ("@GETERRCNT": how often a provider's time went backwards).
#include <cstring>
#include <string>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsString.h"
#include "errlog.h"
#include "generalTime.h"
#include "link.h"
#include "recGbl.h"
#include "recSup.h"
#include "longinRecord.h"

namespace {

// Maps the INP instrument parameter to a getter of the general-time framework. init_record trims
// the parameter, matches it case-insensitively against the channels table and keeps the matching
// entry in DPVT. read_longin then calls that entry's getter into VAL on each processing. An
// unknown or non-INST_IO parameter fails init and leaves PACT set.
struct Channel {
    const char *name;
    epicsInt32 (*get)();
};

epicsInt32 errorCount() { return generalTimeGetErrorCounts(); }

const Channel channels[] = {
    {"GETERRCNT", errorCount},
};

// Strips leading and trailing spaces and tabs, and null or all-blank input gives an empty string.
// For "  GETERRCNT\t", b is 2 and e is 10, so substr(2, 9) gives "GETERRCNT".
std::string trimmed(const char *s)
{
    std::string t = s ? s : "";
    size_t b = t.find_first_not_of(" \t");
    size_t e = t.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
}

long init_record(longinRecord *prec)
{
    if (prec->inp.type != INST_IO) {
        recGblRecordError(S_db_badField, prec, "devLiGeneralTime::init_record: Illegal INP field");
        // PACT stays set so the record does not process with an unusable INP.
        prec->pact = 1;
        return S_db_badField;
    }
    std::string parm = trimmed(prec->inp.value.instio.string);
    for (const Channel &c : channels)
        if (epicsStrCaseCmp(parm.c_str(), c.name) == 0) {
            prec->dpvt = const_cast<Channel *>(&c);
            return 0;
        }
    recGblRecordError(S_db_badField, prec, "devLiGeneralTime::init_record: Bad parm");
    prec->pact = 1;
    prec->dpvt = nullptr;
    return S_db_badField;
}

long read_longin(longinRecord *prec)
{
    auto *pchan = static_cast<const Channel *>(prec->dpvt);
    if (!pchan)
        return -1;
    prec->val = pchan->get();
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
    DEVSUPFUN read_longin;
} devLiGeneralTime = {
    5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
    reinterpret_cast<DEVSUPFUN>(read_longin)};
epicsExportAddress(dset, devLiGeneralTime);

} // extern "C"
