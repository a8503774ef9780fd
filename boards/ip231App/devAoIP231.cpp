/* ao records on IP231 channels: link "card:channel:DATA". */
#include <cstdio>

#include "alarm.h"
#include "aoRecord.h"
#include "cantProceed.h"
#include "dbAccess.h"
#include "devSup.h"
#include "drvIP231.h"
#include "epicsExport.h"
#include "errlog.h"
#include "ip231Cal.h"
#include "link.h"
#include "recGbl.h"

namespace {

// The only function this support has; write_ao refuses any other.
enum { ip231Data = 0 };

// Private data stored in dpvt once init_record has succeeded.
struct IP231_DEVDATA {
    IP231_ID card;
    uint16_t channel;
    int function;
};

// Scales the full 16-bit span onto EGUL..EGUF: with EGUL -10 and EGUF 10, ESLO is 20/65536, about
// 0.000305 per count.
long setLinConv(aoRecord *prec)
{
    prec->roff = 0;
    prec->eslo = (prec->eguf - prec->egul) / 65536.0;
    return 0;
}

/* The link's card and channel, or a message and false. */
bool parseLink(aoRecord *prec, IP231_DEVDATA *dev)
{
    // init_record has already checked that OUT is INST_IO before this runs.
    const char *text = prec->out.value.instio.string;
    ip231Link link{};
    ip231LinkStatus s = ip231ParseLink(text, &link);
    if (s == ip231LinkEmpty) {
        errlogPrintf("No INP/OUT field for record %s!\n", prec->name);
        return false;
    }
    if (s != ip231LinkOk) {
        errlogPrintf("Record %s INP/OUT string %s format is illegal!\n", prec->name, text);
        return false;
    }
    // The card is looked up before the channel check, so an unknown card is reported even when the
    // channel is also wrong.
    IP231_ID card = ip231GetByName(link.name);
    if (!card) {
        errlogPrintf("Record %s IP231 %s is not registered!\n", prec->name, link.name);
        return false;
    }
    s = ip231CheckLink(&link);
    if (s == ip231LinkChannel) {
        errlogPrintf("Record %s channel number %d is out of range for IP231 %s!\n", prec->name,
                     link.channel, link.name);
        return false;
    }
    if (s != ip231LinkOk) {
        errlogPrintf("Record %s param %s is illegal!\n", prec->name, link.param);
        return false;
    }
    *dev = {card, uint16_t(link.channel), ip231Data};
    return true;
}

long init_record(aoRecord *prec)
{
    if (prec->out.type != INST_IO) {
        recGblRecordError(S_db_badField, prec, "devAoIP231 Init_record, Illegal INP");
        // PACT left at 1 keeps the record from ever being processed.
        prec->pact = 1;
        return S_db_badField;
    }
    setLinConv(prec);
    IP231_DEVDATA dev;
    if (!parseLink(prec, &dev)) {
        errlogPrintf("Fail to init devdata for record %s!\n", prec->name);
        recGblRecordError(S_db_badField, prec, "Init devdata Error");
        prec->pact = 1;
        return S_db_badField;
    }
    int value = 0;
    // The card's present value is read back into RVAL so the record starts from what the DAC
    // holds; on failure dpvt stays null and each later write raises an invalid write alarm.
    if (ip231Read(dev.card, dev.channel, &value) != 0)
        return -1;
    // Allocated only after the read succeeds, so no failed record holds private data.
    auto *pdev = static_cast<IP231_DEVDATA *>(callocMustSucceed(1, sizeof dev, "devAoIP231"));
    *pdev = dev;
    prec->dpvt = pdev;
    prec->rval = value;
    prec->stat = prec->sevr = 0;
    // Clearing UDF marks the read-back value as defined.
    prec->udf = 0;
    return 0;
}

long write_ao(aoRecord *prec)
{
    auto *dev = static_cast<IP231_DEVDATA *>(prec->dpvt);
    // A null dpvt, a function other than ip231Data or a failed write all fall through to the
    // alarm.
    if (dev && dev->function == ip231Data && ip231Write(dev->card, dev->channel, prec->rval) == 0)
        return 0;
    recGblSetSevr(prec, WRITE_ALARM, INVALID_ALARM);
    return -1;
}

long special_linconv(aoRecord *prec, int after)
{
    // Called before and after a change to a conversion field; ESLO is recomputed only on the after
    // call.
    return after ? setLinConv(prec) : 0;
}

} // namespace

extern "C" {

// Six routines; report, init and get_ioint_info are left empty.
struct {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_ao;
    DEVSUPFUN special_linconv;
} devAoIP231 = {6, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(init_record), nullptr,
                reinterpret_cast<DEVSUPFUN>(write_ao), reinterpret_cast<DEVSUPFUN>(special_linconv)};
epicsExportAddress(dset, devAoIP231);

} // extern "C"
