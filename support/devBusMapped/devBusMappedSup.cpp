// The ten bus-mapped device supports: ai, ao, bi, bo, longin, longout, mbbi, mbbo, stringin,
// stringout over the link's access method.
#include <algorithm>
#include <cstdlib>

#include "aiRecord.h"
#include "alarm.h"
#include "aoRecord.h"
#include "biRecord.h"
#include "boRecord.h"
#include "dbAccessDefs.h"
#include "devBusMapped.h"
#include "devSup.h"
#include "epicsExport.h"
#include "longinRecord.h"
#include "longoutRecord.h"
#include "mbbiRecord.h"
#include "mbboRecord.h"
#include "recGbl.h"
#include "recSup.h"
#include "stringinRecord.h"
#include "stringoutRecord.h"

namespace {

// DPVT holds the area devBusVmeLinkInit filled in, so these helpers are only meaningful after
// init_record succeeded.
DevBusMappedPvt pvtOf(void *prec) { return static_cast<DevBusMappedPvt>(static_cast<dbCommon *>(prec)->dpvt); }
dbCommon *common(void *prec) { return static_cast<dbCommon *>(prec); }

// Holds the lock of the record's device around a write or a read-modify-write.
class DeviceLock {
public:
    // Locks the device's mutex, or the lock shared by constant-address links, until scope ends, so
    // a read-modify-write cannot interleave with another writer on that lock.
    explicit DeviceLock(DevBusMappedPvt pvt) : m_(devBusMappedLockOf(pvt)) { epicsMutexMustLock(m_); }
    ~DeviceLock() { epicsMutexUnlock(m_); }
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

private:
    epicsMutexId m_;
};

// Logs the message against the record and returns S_db_badField for init_record to report as its
// failure.
long badLink(void *prec, const char *text)
{
    recGblRecordError(S_db_badField, prec, text);
    return S_db_badField;
}

// Initial read of an output; a failure raises READ/INVALID on the record.
bool readBack(void *prec, epicsUInt32 &v)
{
    // True only for status 0; otherwise the caller ignores v and keeps the record's own field.
    return devBusMappedGetVal(pvtOf(prec), &v, common(prec)) == 0;
}

// ---------------------------------------------------------------------------------------

long aiInit(aiRecord *prec)
{
    if (devBusVmeLinkInit(&prec->inp, nullptr, common(prec)))
        return badLink(prec, "devAiBus (init_record) Illegal INP field");
    return 0;
}

long aiRead(aiRecord *prec)
{
    epicsUInt32 v;
    int status = devBusMappedGetVal(pvtOf(prec), &v, common(prec));
    // RVAL changes only on success; returning 0 lets the ai record convert RVAL into VAL.
    if (status == 0)
        prec->rval = static_cast<epicsInt32>(v);
    return status;
}

long aoInit(aoRecord *prec)
{
    if (devBusVmeLinkInit(&prec->out, nullptr, common(prec)))
        return badLink(prec, "devAoBus (init_record) Illegal OUT field");
    // With PINI set the register is not read; returning 2 tells the record support not to convert
    // RVAL into VAL.
    if (prec->pini)
        return 2;
    epicsUInt32 v;
    if (readBack(prec, v))
        prec->rval = static_cast<epicsInt32>(v);
    // Moves any READ alarm from a failed read-back into STAT and SEVR before the first processing.
    recGblResetAlarms(prec);
    return 0;
}

long aoWrite(aoRecord *prec)
{
    DeviceLock lock(pvtOf(prec));
    return devBusMappedPutVal(pvtOf(prec), static_cast<epicsUInt32>(prec->rval), common(prec));
}

long biInit(biRecord *prec)
{
    if (devBusVmeLinkInit(&prec->inp, nullptr, common(prec)))
        return badLink(prec, "devBiBus (init_record) Illegal INP field");
    prec->udf = 0;
    return 0;
}

long biRead(biRecord *prec)
{
    epicsUInt32 v;
    int status = devBusMappedGetVal(pvtOf(prec), &v, common(prec));
    if (status < 0)
        return status;
    // Any non-negative status counts as success; a zero MASK keeps the whole register, e.g.
    // register 0x35 with MASK 0x4 gives RVAL 0x4.
    prec->rval = prec->mask ? (v & prec->mask) : v;
    return 0;
}

long boInit(boRecord *prec)
{
    if (devBusVmeLinkInit(&prec->out, nullptr, common(prec)))
        return badLink(prec, "devBoBus (init_record) Illegal OUT field");
    if (prec->pini)
        return 2;
    epicsUInt32 v;
    if (readBack(prec, v))
        prec->rval = prec->mask ? (v & prec->mask) : v;
    recGblResetAlarms(prec);
    return 0;
}

// Bits outside the mask keep the register's value.
long maskedWrite(void *prec, epicsUInt32 rval, epicsUInt32 mask, epicsUInt32 *rbv)
{
    DevBusMappedPvt pvt = pvtOf(prec);
    DeviceLock lock(pvt);
    if (!mask)
        return devBusMappedPutVal(pvt, rval, common(prec));
    epicsUInt32 reg;
    // Read and write share one lock hold, so the register cannot change in between; a failed read
    // writes nothing.
    int status = devBusMappedGetVal(pvt, &reg, common(prec));
    if (status < 0)
        return status;
    if (rbv)
        *rbv = reg;
    // Example: RVAL 0x1, MASK 0x1, register 0xF0 writes 0xF1.
    return devBusMappedPutVal(pvt, (rval & mask) | (reg & ~mask), common(prec));
}

long boWrite(boRecord *prec) { return maskedWrite(prec, prec->rval, prec->mask, nullptr); }

long liInit(longinRecord *prec)
{
    if (devBusVmeLinkInit(&prec->inp, nullptr, common(prec)))
        return badLink(prec, "devLiBus (init_record) Illegal INP field");
    return 0;
}

long liRead(longinRecord *prec)
{
    epicsUInt32 v;
    int status = devBusMappedGetVal(pvtOf(prec), &v, common(prec));
    if (status == 0)
        prec->val = static_cast<epicsInt32>(v);
    return status;
}

long loInit(longoutRecord *prec)
{
    if (devBusVmeLinkInit(&prec->out, nullptr, common(prec)))
        return badLink(prec, "devLoBus (init_record) Illegal OUT field");
    // With PINI set no read-back happens and VAL keeps its configured value.
    if (prec->pini)
        return 0;
    epicsUInt32 v;
    if (readBack(prec, v))
        prec->val = static_cast<epicsInt32>(v);
    recGblResetAlarms(prec);
    return 0;
}

long loWrite(longoutRecord *prec)
{
    DeviceLock lock(pvtOf(prec));
    return devBusMappedPutVal(pvtOf(prec), static_cast<epicsUInt32>(prec->val), common(prec));
}

template <class Rec> void shiftMask(Rec *prec)
{
    // NOBT 0 means all 32 bits; the mask then moves up by SHFT, e.g. 0xF with SHFT 8 becomes
    // 0xF00. SHFT 32 or more gives 0, since a 32-bit shift that far is undefined in C++.
    if (prec->nobt == 0)
        prec->mask = 0xffffffffu;
    prec->mask = prec->shft < 32 ? prec->mask << prec->shft : 0;
}

long mbbiInit(mbbiRecord *prec)
{
    if (devBusVmeLinkInit(&prec->inp, nullptr, common(prec)))
        return badLink(prec, "devMbbiBus (init_record) Illegal INP field");
    shiftMask(prec);
    return 0;
}

long mbbiRead(mbbiRecord *prec)
{
    epicsUInt32 v;
    int status = devBusMappedGetVal(pvtOf(prec), &v, common(prec));
    if (status >= 0)
        prec->rval = v & prec->mask;
    return status;
}

long mbboInit(mbboRecord *prec)
{
    if (devBusVmeLinkInit(&prec->out, nullptr, common(prec)))
        return badLink(prec, "devMbboBus (init_record) Illegal OUT field");
    shiftMask(prec);
    epicsUInt32 v;
    // The read-back comes before the PINI check, so RBV (whole register) and RVAL (masked bits)
    // are loaded even with PINI set.
    if (readBack(prec, v)) {
        prec->rbv = v;
        prec->rval = v & prec->mask;
    }
    if (prec->pini)
        return 2;
    recGblResetAlarms(prec);
    return 0;
}

long mbboWrite(mbboRecord *prec)
{
    // A register that cannot be read is not written: its other bits would be lost.
    DevBusMappedPvt pvt = pvtOf(prec);
    DeviceLock lock(pvt);
    epicsUInt32 reg;
    int status = devBusMappedGetVal(pvt, &reg, common(prec));
    if (status < 0)
        return status;
    prec->rbv = reg;
    return devBusMappedPutVal(pvt, (prec->rval & prec->mask) | (reg & ~prec->mask), common(prec));
}

// ---------------------------------------------------------------------------------------
// Strings: one character per element of the access method.

constexpr int stringSize = 40;

// bus must stay first: DPVT points at bus and siRead casts it back to SiPvt.
struct SiPvt {
    DevBusMappedPvtRec bus;  // first: the record's DPVT points to both
    int length;
};

long siInit(stringinRecord *prec)
{
    // Zeroed so args is NULL and nargs 0 until the link parser fills them; devBusVmeLinkInit uses
    // this area instead of allocating.
    auto *p = static_cast<SiPvt *>(std::calloc(1, sizeof(SiPvt)));
    if (!p) {
        recGblRecordError(S_rec_outMem, prec, "devSiBus (init_record) No memory for DPVT struct");
        prec->pact = 1;
        return S_rec_outMem;
    }
    if (devBusVmeLinkInit(&prec->inp, &p->bus, common(prec))) {
        prec->pact = 1;
        return badLink(prec, "devSiBus (init_record) Illegal INP field");
    }
    // Argument 0 gives the character count: 1 to 38 are kept, anything else becomes 39, e.g. 10
    // stays 10 and 50 gives 39, so the terminator always fits in the 40-byte VAL.
    long n = p->bus.nargs > 0 ? p->bus.args[0] : 0;
    p->length = (n >= 1 && n <= stringSize - 2) ? static_cast<int>(n) : stringSize - 1;
    return 0;
}

long siRead(stringinRecord *prec)
{
    auto *p = reinterpret_cast<SiPvt *>(pvtOf(prec));
    int status = 0;
    int i = 0;
    {
        // One lock hold covers the whole string; reading stops at the length, a failed element or
        // a zero character, and VAL is terminated there.
        DeviceLock lock(&p->bus);
        for (; i < p->length; i++) {
            epicsUInt32 v;
            status = devBusMappedGetArrVal(&p->bus, &v, i, common(prec));
            if (status || v == 0)
                break;
            prec->val[i] = static_cast<char>(v);
        }
        prec->val[i] = 0;
    }
    // Element reads do not stamp, so TSE -2 gets one device time stamp for the whole string.
    if (prec->tse == epicsTimeEventDeviceTime)
        devBusMappedStamp(common(prec));
    return status;
}

long soInit(stringoutRecord *prec)
{
    if (devBusVmeLinkInit(&prec->out, nullptr, common(prec))) {
        prec->pact = 1;
        return badLink(prec, "devSoBus (init_record) Illegal OUT field");
    }
    DevBusMappedPvt pvt = pvtOf(prec);
    // Without a positive length argument the record keeps PACT set and never processes.
    if (pvt->nargs < 1 || pvt->args[0] <= 0) {
        prec->pact = 1;
        return badLink(prec, "devSoBus (init_record) Illegal OUT field: input method needs "
                             "'length' argument > 0");
    }
    return 0;
}

long soWrite(stringoutRecord *prec)
{
    DevBusMappedPvt pvt = pvtOf(prec);
    int n = static_cast<int>(std::min<long>(pvt->args[0], stringSize));
    int status = 0;
    {
        DeviceLock lock(pvt);
        for (int i = 0; i < n; i++) {
            // Widening through unsigned char keeps characters from 0x80 up from sign-extending
            // into the upper bits.
            auto c = static_cast<unsigned char>(prec->val[i]);
            status = devBusMappedPutArrVal(pvt, c, i, common(prec));
            // The NUL is written too, then writing stops: length 8 with VAL abc fills elements 0
            // to 3 with 'a', 'b', 'c', 0; a string filling all n elements gets no terminator.
            if (status || c == 0)
                break;
        }
    }
    if (prec->tse == epicsTimeEventDeviceTime)
        devBusMappedStamp(common(prec));
    return status;
}

// Casts each support routine to DEVSUPFUN, the untyped pointer a dset holds; record support calls
// it with its own record type.
template <class F> DEVSUPFUN dfn(F f) { return reinterpret_cast<DEVSUPFUN>(f); }

// ai and ao dsets carry a sixth entry, special_linconv, left NULL here.
struct Dset6 {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read_write, special_linconv;
};
struct Dset5 {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read_write;
};

} // namespace

extern "C" {

// Entry count, no report or init, then init_record, the shared get_ioint_info and the read or
// write routine.
Dset6 devAiBus = {6, nullptr, nullptr, dfn(aiInit), dfn(devBusMappedGetIointInfo), dfn(aiRead), nullptr};
Dset6 devAoBus = {6, nullptr, nullptr, dfn(aoInit), dfn(devBusMappedGetIointInfo), dfn(aoWrite), nullptr};
Dset5 devBiBus = {5, nullptr, nullptr, dfn(biInit), dfn(devBusMappedGetIointInfo), dfn(biRead)};
Dset5 devBoBus = {5, nullptr, nullptr, dfn(boInit), dfn(devBusMappedGetIointInfo), dfn(boWrite)};
Dset5 devLiBus = {5, nullptr, nullptr, dfn(liInit), dfn(devBusMappedGetIointInfo), dfn(liRead)};
Dset5 devLoBus = {5, nullptr, nullptr, dfn(loInit), dfn(devBusMappedGetIointInfo), dfn(loWrite)};
Dset5 devMbbiBus = {5, nullptr, nullptr, dfn(mbbiInit), dfn(devBusMappedGetIointInfo), dfn(mbbiRead)};
Dset5 devMbboBus = {5, nullptr, nullptr, dfn(mbboInit), dfn(devBusMappedGetIointInfo), dfn(mbboWrite)};
Dset5 devSiBus = {5, nullptr, nullptr, dfn(siInit), dfn(devBusMappedGetIointInfo), dfn(siRead)};
Dset5 devSoBus = {5, nullptr, nullptr, dfn(soInit), dfn(devBusMappedGetIointInfo), dfn(soWrite)};

// Exports each dset under its name for the database definition to refer to.
epicsExportAddress(dset, devAiBus);
epicsExportAddress(dset, devAoBus);
epicsExportAddress(dset, devBiBus);
epicsExportAddress(dset, devBoBus);
epicsExportAddress(dset, devLiBus);
epicsExportAddress(dset, devLoBus);
epicsExportAddress(dset, devMbbiBus);
epicsExportAddress(dset, devMbboBus);
epicsExportAddress(dset, devSiBus);
epicsExportAddress(dset, devSoBus);

} // extern "C"
