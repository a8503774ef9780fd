// bo "General Time": OUT @RSTERRCNT resets the general-time error counter when written.
#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsString.h"
#include "generalTime.h"
#include "link.h"
#include "recGbl.h"
#include "boRecord.h"

namespace {

// The written value is ignored, so any write resets the counts.
void resetErrors(int) { generalTimeResetErrorCounts(); }

struct Channel {
    const char *name;
    void (*put)(int);
};

const Channel channels[] = {
    {"RSTERRCNT", resetErrors},
};

long init_record(boRecord *prec)
{
    if (prec->out.type != INST_IO) {
        recGblRecordError(S_db_badField, prec, "devBoGeneralTime::init_bo: Illegal OUT field");
        // PACT is left set so the record never processes with an unusable OUT.
        prec->pact = 1;
        return S_db_badField;
    }
    // A missing parameter string is compared as empty. The comparison ignores case, so
    // "@rsterrcnt" also matches.
    const char *parm = prec->out.value.instio.string ? prec->out.value.instio.string : "";
    for (const Channel &c : channels) {
        if (epicsStrCaseCmp(parm, c.name) == 0) {
            prec->dpvt = const_cast<Channel *>(&c);
            prec->mask = 0;
            // Returning 2 keeps VAL as it is at init instead of deriving it from RVAL.
            return 2;
        }
    }
    recGblRecordError(S_db_badField, prec, "devBoGeneralTime::init_bo: Bad parm");
    prec->pact = 1;
    prec->dpvt = nullptr;
    return S_db_badField;
}

long write_bo(boRecord *prec)
{
    auto *pchan = static_cast<const Channel *>(prec->dpvt);
    if (!pchan)
        return -1;
    // The put is called whether VAL is 0 or 1.
    pchan->put(prec->val);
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
    DEVSUPFUN write_bo;
} devBoGeneralTime = {5, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
                      reinterpret_cast<DEVSUPFUN>(write_bo)};
epicsExportAddress(dset, devBoGeneralTime);

} // extern "C"
