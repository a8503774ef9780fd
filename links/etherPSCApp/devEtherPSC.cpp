// Device supports of the Ethernet power-supply controller: inputs hand out their slot,
// outputs mark it pending for the driver's send thread.
#include <cstring>

#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"

#include "aiRecord.h"
#include "aoRecord.h"
#include "biRecord.h"
#include "boRecord.h"
#include "longinRecord.h"
#include "mbboRecord.h"
#include "stringinRecord.h"

#include "drvEtherPSCPvt.h"

namespace {

class NodeLock {
public:
    explicit NodeLock(PSCRECORD *slot) : n_(slot->pnode) { epicsMutexLock(n_->lock); }
    ~NodeLock() { epicsMutexUnlock(n_->lock); }
    NodeLock(const NodeLock &) = delete;
    NodeLock &operator=(const NodeLock &) = delete;

private:
    ETHERPSCNODE *n_;
};

PSCRECORD *slotOf(void *precord) { return static_cast<PSCRECORD *>(static_cast<dbCommon *>(precord)->dpvt); }

// Outputs keep the 2 of a successful attachment: the record converts nothing at init.
// Inputs give 0, which their records take as plain success.
long attach(dbCommon *prec, DBLINK *plink, bool input)
{
    if (plink->type != BITBUS_IO) {
        errlogPrintf("devEtherPSC: %s: %s is not a bitbus link (#L0 N0 P0 S<signal> @<address>)\n",
                     prec->name, input ? "INP" : "OUT");
        return -1;
    }
    const long status = etherPSCdrvInitRecord(&plink->value.bitbusio, prec);
    if (status != 2)
        return -1;
    return input ? 0 : 2;
}

// The communication alarm of a lost node, unless something worse was already raised; an
// output written meanwhile shows it too, as its value cannot reach the controller.
void raiseSlotAlarm(dbCommon *prec, const PSCRECORD *slot)
{
    if (slot->nsta && prec->nsev <= MAJOR_ALARM) {
        prec->nsta = static_cast<epicsEnum16>(slot->nsta);
        prec->nsev = INVALID_ALARM;
    }
}

// A slot that nothing was ever stored in has no value to hand out, whatever processes the
// record (a scan, a node's loss or its return): the record keeps its own value and UDF.
bool noValue(dbCommon *prec, const PSCRECORD *slot)
{
    if (slot->filled)
        return false;
    if (prec->udf)
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
    prec->pact = 0;
    return true;
}

// The driver completes an output, with PACT set, only to clear the alarm of a node's loss
// once the node answers again: nothing is to be sent.
bool driverCompletion(dbCommon *prec)
{
    if (!prec->pact)
        return false;
    prec->pact = 0;
    return true;
}

long initAi(aiRecord *prec) { return attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, true); }
long initAo(aoRecord *prec) { return attach(reinterpret_cast<dbCommon *>(prec), &prec->out, false); }
long initBi(biRecord *prec) { return attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, true); }
long initBo(boRecord *prec) { return attach(reinterpret_cast<dbCommon *>(prec), &prec->out, false); }
long initLi(longinRecord *prec) { return attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, true); }
long initMbbo(mbboRecord *prec) { return attach(reinterpret_cast<dbCommon *>(prec), &prec->out, false); }
long initSi(stringinRecord *prec) { return attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, true); }

long readAi(aiRecord *prec)
{
    PSCRECORD *slot = slotOf(prec);
    if (!slot)
        return 2;
    NodeLock lock(slot);
    raiseSlotAlarm(reinterpret_cast<dbCommon *>(prec), slot);
    if (noValue(reinterpret_cast<dbCommon *>(prec), slot))
        return 2;
    prec->val = slot->val.ai;
    prec->udf = 0;
    prec->pact = 0;
    return 2;
}

long readBi(biRecord *prec)
{
    PSCRECORD *slot = slotOf(prec);
    if (!slot)
        return 2;
    NodeLock lock(slot);
    raiseSlotAlarm(reinterpret_cast<dbCommon *>(prec), slot);
    if (noValue(reinterpret_cast<dbCommon *>(prec), slot))
        return 2; // nothing to convert
    prec->rval = static_cast<epicsUInt32>(slot->val.bi);
    prec->udf = 0;
    prec->pact = 0;
    return 0;
}

long readLi(longinRecord *prec)
{
    PSCRECORD *slot = slotOf(prec);
    if (!slot)
        return 2;
    NodeLock lock(slot);
    raiseSlotAlarm(reinterpret_cast<dbCommon *>(prec), slot);
    if (noValue(reinterpret_cast<dbCommon *>(prec), slot))
        return 2; // not 0, which would clear UDF
    prec->val = static_cast<epicsInt32>(slot->val.li);
    prec->udf = 0;
    prec->pact = 0;
    return 0;
}

long readSi(stringinRecord *prec)
{
    PSCRECORD *slot = slotOf(prec);
    if (!slot)
        return 2;
    NodeLock lock(slot);
    raiseSlotAlarm(reinterpret_cast<dbCommon *>(prec), slot);
    if (noValue(reinterpret_cast<dbCommon *>(prec), slot))
        return 0;
    const size_t length = strnlen(slot->val.si, ETHERPSC_TEXTLEN);
    const size_t room = sizeof prec->val - 1;
    std::memcpy(prec->val, slot->val.si, length < room ? length : room);
    prec->val[length < room ? length : room] = '\0';
    prec->oval[0] = '\0'; // a value monitor for every reading
    prec->udf = 0;
    prec->pact = 0;
    return 0;
}

long writeAo(aoRecord *prec)
{
    PSCRECORD *slot = slotOf(prec);
    if (!slot)
        return 2;
    NodeLock lock(slot);
    raiseSlotAlarm(reinterpret_cast<dbCommon *>(prec), slot);
    if (driverCompletion(reinterpret_cast<dbCommon *>(prec)))
        return 0;
    slot->val.ao.next = prec->val;
    slot->set = 1;
    return 0;
}

long writeBo(boRecord *prec)
{
    PSCRECORD *slot = slotOf(prec);
    if (!slot)
        return 2;
    NodeLock lock(slot);
    raiseSlotAlarm(reinterpret_cast<dbCommon *>(prec), slot);
    if (driverCompletion(reinterpret_cast<dbCommon *>(prec)))
        return 0;
    if (slot->signal == 1) {
        slot->set = 1;
        slot->val.bo = prec->val ? 1 : 0;
    } else if (slot->signal == 2 && prec->val) {
        slot->set = 1;
    }
    return 0;
}

long writeMbbo(mbboRecord *prec)
{
    PSCRECORD *slot = slotOf(prec);
    if (!slot)
        return 2;
    NodeLock lock(slot);
    raiseSlotAlarm(reinterpret_cast<dbCommon *>(prec), slot);
    if (driverCompletion(reinterpret_cast<dbCommon *>(prec)))
        return 0;
    if (slot->signal == 1) {
        slot->set = 1;
        slot->val.bo = static_cast<int>(prec->rval);
    }
    return 0;
}

template <class F>
DEVSUPFUN dfn(F f)
{
    return reinterpret_cast<DEVSUPFUN>(f);
}

} // namespace

extern "C" {

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read_ai, special_linconv;
} devAiEtherPSC = {6, nullptr, nullptr, dfn(initAi), nullptr, dfn(readAi), nullptr};
epicsExportAddress(dset, devAiEtherPSC);

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, write_ao, special_linconv;
} devAoEtherPSC = {6, nullptr, nullptr, dfn(initAo), nullptr, dfn(writeAo), nullptr};
epicsExportAddress(dset, devAoEtherPSC);

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read_bi;
} devBiEtherPSC = {5, nullptr, nullptr, dfn(initBi), nullptr, dfn(readBi)};
epicsExportAddress(dset, devBiEtherPSC);

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, write_bo;
} devBoEtherPSC = {5, nullptr, nullptr, dfn(initBo), nullptr, dfn(writeBo)};
epicsExportAddress(dset, devBoEtherPSC);

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read_longin;
} devLiEtherPSC = {5, nullptr, nullptr, dfn(initLi), nullptr, dfn(readLi)};
epicsExportAddress(dset, devLiEtherPSC);

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, write_mbbo;
} devMbboEtherPSC = {5, nullptr, nullptr, dfn(initMbbo), nullptr, dfn(writeMbbo)};
epicsExportAddress(dset, devMbboEtherPSC);

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read_stringin;
} devSiEtherPSC = {5, nullptr, nullptr, dfn(initSi), nullptr, dfn(readSi)};
epicsExportAddress(dset, devSiEtherPSC);

} // extern "C"
