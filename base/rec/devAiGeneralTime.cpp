// ai "General Time": INP @TIME reads the current time (seconds past the EPICS epoch) from
// the general-time providers.
#include <iterator>

#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsString.h"
#include "epicsTime.h"
#include "link.h"
#include "recGbl.h"
#include "aiRecord.h"

namespace {

// Adds the nanoseconds as a fraction: secPastEpoch 100 and nsec 500000000 give 100.5. When no time
// is available it returns -1 and leaves *pseconds untouched.
int currentTime(double *pseconds)
{
    epicsTimeStamp ts;
    if (epicsTimeGetCurrent(&ts))
        return -1;
    *pseconds = double(ts.secPastEpoch) + double(ts.nsec) * 1e-9;
    return 0;
}

// Pairs an INP parameter name with the getter that read_ai calls through dpvt.
struct Channel {
    const char *name;
    int (*get)(double *);
};

const Channel channels[] = {
    {"TIME", currentTime},
};

long init_record(aiRecord *prec)
{
    if (prec->inp.type != INST_IO) {
        recGblRecordError(S_db_badField, prec, "devAiGeneralTime::init_ai: Illegal INP field");
        // PACT is left set so the record never processes with an unusable INP.
        prec->pact = 1;
        return S_db_badField;
    }
    // A missing parameter string is compared as empty. The comparison ignores case, so "@time"
    // also selects TIME.
    const char *parm = prec->inp.value.instio.string ? prec->inp.value.instio.string : "";
    for (const Channel &c : channels) {
        if (epicsStrCaseCmp(parm, c.name) == 0) {
            prec->dpvt = const_cast<Channel *>(&c);
            return 0;
        }
    }
    recGblRecordError(S_db_badField, prec, "devAiGeneralTime::init_ai: Bad parm");
    prec->pact = 1;
    prec->dpvt = nullptr;
    return S_db_badField;
}

long read_ai(aiRecord *prec)
{
    auto *pchan = static_cast<const Channel *>(prec->dpvt);
    if (!pchan)
        return -1;
    if (pchan->get(&prec->val) == 0) {
        prec->udf = 0;
        // Returning 2 tells the ai record that VAL already holds the final value and must not be
        // converted.
        return 2;
    }
    // On failure UDF is set and an INVALID read alarm is raised.
    prec->udf = 1;
    recGblSetSevr(prec, READ_ALARM, INVALID_ALARM);
    return -1;
}

} // namespace

extern "C" {

struct {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_ai;
    DEVSUPFUN special_linconv;
} devAiGeneralTime = {6, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
                      reinterpret_cast<DEVSUPFUN>(read_ai), nullptr};
epicsExportAddress(dset, devAiGeneralTime);

} // extern "C"
