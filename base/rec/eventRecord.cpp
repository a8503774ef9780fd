// Record support of the event record: each processing posts the database event VAL
// (records with SCAN "Event" and that EVNT then process).
#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "dbScan.h"
#include "devSup.h"
#include "epicsExport.h"
#include "menuYesNo.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "eventRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

// Layout of the device support table that DSET is cast to. readValue calls read_event only when
// number is at least 5 and the entry is non-null.
struct eventDSET {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_event;
};

// Pass 0 does nothing. Pass 1 loads constant SIML and SIOL links once into SIMM and SVAL, then
// runs the optional device init_record and returns its status. A record without DSET still
// initialises.
long init_record(eventRecord *prec, int pass)
{
    if (pass == 0)
        return 0;
    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
    if (prec->siol.type == CONSTANT)
        recGblInitConstantLink(&prec->siol, DBF_USHORT, &prec->sval);
    auto *pdset = reinterpret_cast<eventDSET *>(prec->dset);
    if (pdset && pdset->init_record)
        return reinterpret_cast<long (*)(eventRecord *)>(pdset->init_record)(prec);
    return 0;
}

// A failed SIML read returns its status at once. SIMM NO calls the device, or does nothing without
// one. YES copies SVAL, read through SIOL, into VAL and raises the SIMS alarm. Any other SIMM
// gives an INVALID soft alarm and -1.
long readValue(eventRecord *prec)
{
    auto *pdset = reinterpret_cast<eventDSET *>(prec->dset);
    long status = dbGetLink(&prec->siml, DBR_USHORT, &prec->simm, nullptr, nullptr);
    if (status)
        return status;
    if (prec->simm == menuYesNoNO) {
        if (pdset && pdset->number >= 5 && pdset->read_event)
            return reinterpret_cast<long (*)(eventRecord *)>(pdset->read_event)(prec);
        return 0;
    }
    if (prec->simm == menuYesNoYES) {
        status = dbGetLink(&prec->siol, DBR_USHORT, &prec->sval, nullptr, nullptr);
        if (status == 0) {
            prec->val = prec->sval;
            prec->udf = FALSE;
        }
    } else {
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return -1;
    }
    recGblSetSevr(prec, SIMM_ALARM, prec->sims);
    return status;
}

long process(eventRecord *prec)
{
    unsigned char pact = prec->pact;
    readValue(prec);
    // Asynchronous device support completes later.
    if (!pact && prec->pact)
        return 0;
    prec->pact = TRUE;
    // Only positive values are posted, so a VAL of 0 posts no event.
    if (prec->val > 0)
        post_event(prec->val);
    recGblGetTimeStamp(prec);
    // Alarms gathered during this processing become the record's alarm here. The returned mask
    // adds alarm changes to the VAL monitor, which is always posted with DBE_VALUE.
    unsigned short mask = recGblResetAlarms(prec);
    db_post_events(prec, &prec->val, mask | DBE_VALUE);
    recGblFwdLink(prec);
    // PACT is cleared only after the forward link has run.
    prec->pact = FALSE;
    return 0;
}

} // namespace

#define R(f) reinterpret_cast<RECSUPFUN>(f)
static rset eventRSET = {RSETNUMBER, nullptr, nullptr, R(init_record), R(process), nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr};
#undef R
epicsExportAddress(rset, eventRSET);
