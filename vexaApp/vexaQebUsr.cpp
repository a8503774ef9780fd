// The corrector's per-pulse user functions. Initialisation resolves every record once; the
// per-pulse path reads them through the stored addresses, without their scan locks, and
// neither looks up names nor allocates.
#include "vexaQebUsr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbAccess.h"
#include "drvQeb.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "errlog.h"
#include "initHooks.h"
#include "zupaUtil.h"

extern "C" {
// Points at the pull data most recently allocated: each multiplexer's initialisation overwrites
// it, so with several multiplexers it holds only the last one's.
pullUsrData_ts *ppullUsrData = nullptr;
// Verbosity threshold: above 1 initialisation errors also go to stdout, above 3 conversion
// messages print, above 4 every per-pulse trace prints. The default of 3 prints initialisation
// errors but nothing per pulse.
int vexaQebUsrFlag = 3;
}
// Exported so it can be registered as a shell variable and changed while running.
epicsExportAddress(int, vexaQebUsrFlag);

namespace {

// The multiplexer keeps its unit untyped; this casts it back.
qeb_ts *unitOf(mux_ts *pMux) { return static_cast<qeb_ts *>(pMux->pQeb); }

// A matched slot read without the unit's lock: in range before it indexes anything.
unsigned slotIndex(unsigned slot) { return slot < VEXA_QEB_USR_SLOTS ? slot : 0; }

// The channel as the driver takes it: the integer part modulo 65536. A value with no integer
// part becomes a channel no card has, which the driver refuses.
epicsUInt16 dacChannel(double dacchan)
{
    // NaN, infinity or a magnitude of 2^31 or more would make the int conversion below undefined,
    // so these map straight to 0xFFFF.
    if (!std::isfinite(dacchan) || std::fabs(dacchan) >= 2147483648.0)
        return 0xFFFF;
    // Truncates toward zero, then wraps modulo 65536. For example 3.7 gives 3, -1.0 gives 65535,
    // and 70000.0 gives 4464.
    return static_cast<epicsUInt16>(static_cast<int>(dacchan));
}

// Reads one element, with no options, as a double. The result is dbGet's status, with zero meaning
// success.
long getDouble(DBADDR *addr, double *value)
{
    return dbGet(addr, DBR_DOUBLE, value, nullptr, nullptr, nullptr);
}

// The block is zeroed, so every counter, pwfReady and initPullBad start at 0. It is attached to
// the multiplexer only when the allocation succeeds; otherwise pPullUsr stays as it was.
pullUsrData_ts *vexaQebUsrPullInitMemory(mux_ts *pMux)
{
    auto *p = static_cast<pullUsrData_ts *>(calloc(1, sizeof(pullUsrData_ts)));
    if (!p) {
        if (vexaQebUsrFlag > 1)
            epicsStdoutPrintf("vexaQebUsrPullInitMemroy error calloc memory space\n");
        return nullptr;
    }
    // A placeholder card name that stands until DACCARDNAME is read.
    strcpy(p->daccard_ca, "ao0");
    pMux->pPullUsr = p;
    ppullUsrData = p;
    return p;
}

void vexaQebUsrPullInitZupa(mux_ts *pMux, pullUsrData_ts *p)
{
    // Each of the four slots gets its own name, built from the multiplexer name and slot number,
    // and its own subscription. A failed subscription marks the block bad, but the remaining slots
    // are still tried.
    for (unsigned n = 0; n < 4; ++n) {
        usrDataSlot_ts *s = &p->dataSlot[n];
        makeZupaPVNamewithSlotNumber(pMux->name, s->pvname_ca, sizeof s->pvname_ca, int(n));
        s->zupaId = zupaZELKPV2ZupaID(s->pvname_ca);
        int status = zupaSubscribe(s->zupaId, 0);
        if (status) {
            errlogPrintf("ERROR: %s\n", zupaStrerror(status));
            if (vexaQebUsrFlag > 1)
                epicsStdoutPrintf("vexaQebUsrPullInitZupa: ERROR: %s\n", zupaStrerror(status));
            p->initPullBad = 1;
        }
    }
}

// The waveform name is "<device>:IVB", truncated by snprintf if it does not fit.
void ivbName(char *name, size_t size, const mux_ts *pMux)
{
    snprintf(name, size, "%s:IVB", pMux->device);
}

// A waveform's data exist only once its record is initialised, after the drivers (and with
// them the unit's initialisation calls): the address is taken again then.
void vexaQebUsrPolysAfterInit(initHookState state)
{
    // Only the after-database-init state matters; every other hook call returns at once.
    if (state != initHookAfterInitDatabase)
        return;
    // Visits every multiplexer of every unit. It acts only on those using this pull function that
    // have data, whose first lookup succeeded (precord set) and that are not yet ready.
    for (qeb_ts *q = findFirstQeb(); q; q = reinterpret_cast<qeb_ts *>(ellNext(&q->node)))
        for (mux_ts *m = reinterpret_cast<mux_ts *>(ellFirst(&q->muxList)); m;
             m = reinterpret_cast<mux_ts *>(ellNext(&m->node))) {
            auto *p = static_cast<pullUsrData_ts *>(m->pPullUsr);
            if (m->pPullFunc != vexaQebUsrPull || !p || !p->pwfAddr.precord || p->pwfReady)
                continue;
            char name[VEXA_QEB_USR_NAME_SIZE + 8];
            ivbName(name, sizeof name, m);
            DBADDR addr;
            if (dbNameToAddr(name, &addr)) {
                errlogPrintf("vexaQebUsrPull: mux %s: %s is gone after initialisation\n",
                             m->name, name);
                continue;
            }
            // The address is written before the release store, and the acquire load in
            // vexaQebUsrGetPolysFromPV pairs with it, so a reader that sees pwfReady set also sees
            // the whole address.
            p->pwfAddr = addr;
            __atomic_store_n(&p->pwfReady, 1, __ATOMIC_RELEASE);
        }
}

// Resolves the waveform once at initialisation. If interrupts are already accepted, the records
// are initialised and the address is usable at once; otherwise the hook re-resolves it later.
int vexaQebUsrGetPolysFromPVInit(mux_ts *pMux, pullUsrData_ts *p)
{
    char name[VEXA_QEB_USR_NAME_SIZE + 8];
    ivbName(name, sizeof name, pMux);
    // Zeroing leaves precord null, which both the hook and the per-pulse read test before using
    // the address.
    if (dbNameToAddr(name, &p->pwfAddr)) {
        memset(&p->pwfAddr, 0, sizeof p->pwfAddr);
        if (vexaQebUsrFlag > 1)
            epicsStdoutPrintf("vexaQebUsrGetPolysFromPV: dbNameToAddr of %s failed\n", name);
        errlogPrintf("vexaQebUsrGetPolysFromPV: dbNameToAddr of %s failed\n", name);
        return -1;
    }
    if (interruptAccept) {
        p->pwfReady = 1;
    } else {
        // Registers the hook once per process; a failed registration leaves hooked false, so the
        // next multiplexer tries again.
        static bool hooked = false;
        if (!hooked)
            hooked = initHookRegister(vexaQebUsrPolysAfterInit) == 0;
    }
    return 0;
}

// Resolves P<suffix> into addr; -1 with the message when no such field exists.
int resolveField(const pullUsrData_ts *p, const char *suffix, DBADDR *addr, char *name,
                 size_t size)
{
    // No separator is added: a device "PS1" with suffix "ISETPT.DRVH" gives "PS1ISETPT.DRVH".
    snprintf(name, size, "%s%s", p->pexoDevice_ca, suffix);
    if (dbNameToAddr(name, addr)) {
        if (vexaQebUsrFlag > 1)
            epicsStdoutPrintf("vexaQebUsrGetFieldsFromPVs: dbNameToAddr of %s failed\n", name);
        return -1;
    }
    return 0;
}

// The DAC card: its name from DACCARDNAME, the card of that name. Without either the
// multiplexer works all the same and the IP231 driver refuses (and it counts) every write.
void vexaQebUsrGetDacCard(mux_ts *pMux, pullUsrData_ts *p)
{
    char name[2 * VEXA_QEB_USR_NAME_SIZE];
    char card[MAX_STRING_SIZE] = {};
    // The short circuit means the string is read only from an address that resolved. On either
    // failure name still holds the attempted PV name for the message.
    bool read = resolveField(p, "DACCARDNAME", &p->daccardAddr, name, sizeof name) == 0 &&
                dbGet(&p->daccardAddr, DBR_STRING, card, nullptr, nullptr, nullptr) == 0;
    if (!read) {
        strcpy(p->daccard_ca, "ao0");
        p->pcard = nullptr;
        errlogPrintf("vexaQebUsrPullInit: mux %s: DAC card name %s cannot be read; card \"ao0\" "
                     "without a card: every DAC write is refused\n", pMux->name, name);
        return;
    }
    // Bounded copy; a longer name is truncated to the buffer.
    snprintf(p->daccard_ca, sizeof p->daccard_ca, "%s", card);
    // A null pcard is kept and still passed to every write in vexasetDAC.
    p->pcard = ip231GetByName(p->daccard_ca);
    if (!p->pcard)
        errlogPrintf("vexaQebUsrPullInit: mux %s: no IP231 card named \"%s\": every DAC write "
                     "is refused\n", pMux->name, p->daccard_ca);
}

// Resolves and reads P<suffix> as a double; a failed read is logged with `what` (the name
// alone, or the field's label before it).
int resolveDouble(const pullUsrData_ts *p, const char *suffix, DBADDR *addr, double *value,
                  const char *what)
{
    char name[2 * VEXA_QEB_USR_NAME_SIZE];
    if (resolveField(p, suffix, addr, name, sizeof name))
        return -1;
    if (getDouble(addr, value)) {
        errlogPrintf("vexaQeb UsrGetFieldsFromPVs: Error for dbGet of %s%s\n", what, name);
        return -1;
    }
    return 0;
}

// PEXODEVNAME must come first, because every other field name is built from it. The first failure
// returns -1 and leaves the later addresses unresolved. A missing DAC card does not fail this
// function; the result is the I2VSLOPE read.
int vexaQebUsrGetFieldsFromPVsInit(mux_ts *pMux, pullUsrData_ts *p)
{
    char name[2 * VEXA_QEB_USR_NAME_SIZE];
    snprintf(name, sizeof name, "%s:PEXODEVNAME", pMux->device);
    if (dbNameToAddr(name, &p->pexoDeviceAddr)) {
        if (vexaQebUsrFlag > 1)
            epicsStdoutPrintf("vexaQebUsrGetFieldsFromPVs: dbNameToAddr of %s failed\n", name);
        return -1;
    }
    // Zeroed so the copy below is terminated even if the record's string fills the buffer.
    char text[MAX_STRING_SIZE] = {};
    if (dbGet(&p->pexoDeviceAddr, DBR_STRING, text, nullptr, nullptr, nullptr)) {
        errlogPrintf("vexaQeb UsrGetFieldsFromPVs: Error for dbGet of PEXODEVNAME = %s\n", name);
        return -1;
    }
    snprintf(p->pexoDevice_ca, sizeof p->pexoDevice_ca, "%s", text);

    struct Field {
        const char *suffix;
        DBADDR *addr;
        double *value;
    };
    // Each entry is resolved and its current value read into the matching cached double.
    const Field doubles[] = {
        {"ISETPT.DRVH", &p->isetptHiAddr, &p->isetptHi},
        {"ISETPT.DRVL", &p->isetptLoAddr, &p->isetptLo},
        {"VSETPT.DRVH", &p->vsetptHiAddr, &p->vsetptHi},
        {"VSETPT.DRVL", &p->vsetptLoAddr, &p->vsetptLo},
        {"VSETPT.ESLO", &p->vsetptESLOAddr, &p->vsetptESLO},
        {"VSETPT.EOFF", &p->vsetptEOFFAddr, &p->vsetptEOFF},
        {"VSETPT.ASLO", &p->vsetptASLOAddr, &p->vsetptASLO},
        {"VSETPT.AOFF", &p->vsetptAOFFAddr, &p->vsetptAOFF},
    };
    // An empty label, so a failed read is logged with the PV name alone.
    for (const Field &f : doubles)
        if (resolveDouble(p, f.suffix, f.addr, f.value, ""))
            return -1;
    if (resolveField(p, "VSETPT.LINR", &p->vsetptLINRAddr, name, sizeof name))
        return -1;
    // LINR is read as a menu index (enum), not as a double.
    if (dbGet(&p->vsetptLINRAddr, DBR_ENUM, &p->vsetptLINR, nullptr, nullptr, nullptr)) {
        errlogPrintf("vexaQeb UsrGetFieldsFromPVs: Error for dbGet of %s\n", name);
        return -1;
    }
    if (resolveDouble(p, "DACCHAN", &p->dacchanAddr, &p->dacchan, "DACCHAN = "))
        return -1;
    // DACCHAN and the card name are read only here, at initialisation; the per-pulse refresh does
    // not re-read them.
    vexaQebUsrGetDacCard(pMux, p);
    return resolveDouble(p, "I2VSLOPE.VAL", &p->i2vslopeAddr, &p->i2vslope, "I2VSLOPE = ");
}

// Runs allocation, subscriptions, waveform lookup and field lookup in that order. Failures in the
// last three set initPullBad, which makes every pulse return early. A failed allocation leaves
// pPullUsr unset, which the pulse path also checks.
void vexaQebUsrPullInit(mux_ts *pMux)
{
    errlogPrintf("vexaQebUsrPullInit: qeb: (%s), mux: (%s), pvName: (%s) , its fbckMode: (%d), "
                 "device: (%s)\n", unitOf(pMux)->name, pMux->name, getPVNameFromMux(pMux),
                 pMux->fbckMode, pMux->device);
    pullUsrData_ts *p = vexaQebUsrPullInitMemory(pMux);
    if (!p) {
        if (vexaQebUsrFlag > 1)
            epicsStdoutPrintf("vexaQebUsrPullInit error getting/setting usr pull memory\n");
        return;
    }
    vexaQebUsrPullInitZupa(pMux, p);
    if (vexaQebUsrGetPolysFromPVInit(pMux, p)) {
        errlogPrintf("vexaQebUsrPullInit error getting polys\n");
        if (vexaQebUsrFlag > 1)
            epicsStdoutPrintf("vexaQebUsrPullInit error getting polys\n");
        p->initPullBad = 1;
    }
    if (vexaQebUsrGetFieldsFromPVsInit(pMux, p)) {
        errlogPrintf("vexaQebUsrPullInit error getting PEXO configs\n");
        if (vexaQebUsrFlag > 1)
            epicsStdoutPrintf("vexaQebUsrPullInit error getting PEXO configs\n");
        p->initPullBad = 1;
    }
}

// The coefficients the waveform holds (its NORD, not its capacity). One element beyond the
// most a polynomial takes is read, so that a longer one is seen as such.
int vexaQebUsrGetPolysFromPV(pullUsrData_ts *p)
{
    // Until the address is resolved and published, this returns -1, and the pulse counts it in
    // getPVsBadCnt.
    if (!p->pwfAddr.precord || !__atomic_load_n(&p->pwfReady, __ATOMIC_ACQUIRE))
        return -1;
    double coef[VEXA_QEB_POLY_MAX + 1];
    // In/out count: on input the most elements to read, on return the number delivered.
    long n = VEXA_QEB_POLY_MAX + 1;
    if (dbGet(&p->pwfAddr, DBR_DOUBLE, coef, nullptr, &n, nullptr))
        return -1;
    // nelm keeps the full count even above VEXA_QEB_POLY_MAX, so the conversion can see an
    // over-long polynomial. Only the first VEXA_QEB_POLY_MAX coefficients are copied.
    p->nelm = static_cast<unsigned>(n);
    if (p->nelm == 0) {
        if (vexaQebUsrFlag > 4)
            epicsStdoutPrintf("vexaQebUsrGetPolysFromPV: No polys yet!\n");
        return -1;
    }
    memcpy(p->polycoef, coef, sizeof(double) * (n < VEXA_QEB_POLY_MAX ? n : VEXA_QEB_POLY_MAX));
    // A zero slope is read again here before the conversion.
    if (p->i2vslope == 0 && getDouble(&p->i2vslopeAddr, &p->i2vslope))
        return -1;
    return 0;
}

// Refreshes the cached limits and scaling through the stored addresses. The short circuit stops at
// the first failure, leaving later values from the previous pulse.
int vexaQebUsrGetFieldsFromPVs(pullUsrData_ts *p)
{
    if (getDouble(&p->isetptHiAddr, &p->isetptHi) || getDouble(&p->isetptLoAddr, &p->isetptLo) ||
        getDouble(&p->vsetptHiAddr, &p->vsetptHi) || getDouble(&p->vsetptLoAddr, &p->vsetptLo) ||
        getDouble(&p->i2vslopeAddr, &p->i2vslope) ||
        getDouble(&p->vsetptESLOAddr, &p->vsetptESLO) ||
        getDouble(&p->vsetptEOFFAddr, &p->vsetptEOFF) ||
        getDouble(&p->vsetptASLOAddr, &p->vsetptASLO) ||
        getDouble(&p->vsetptAOFFAddr, &p->vsetptAOFF) ||
        dbGet(&p->vsetptLINRAddr, DBR_ENUM, &p->vsetptLINR, nullptr, nullptr, nullptr))
        return -1;
    return 0;
}

// The newest blob of the current slot, taken when it belongs to this pulse.
void vexaQebUsrTakeBlob(mux_ts *pMux, usrDataSlot_ts *s)
{
    ZupaBlobRef blob = nullptr;
    // A failed fetch, or no blob at all, is counted in zupaExc2Cnt.
    if (zupaGetBlob(s->zupaId, &blob, 0) || !blob) {
        s->zupaExc2Cnt++;
        return;
    }
    // The pulse-id check and the blob's element count decide the outcome. A refused blob is only
    // counted. A bad but taken blob is counted as bad and still stored.
    switch (vexaQebBlobCheck(qebVerifyPulseIdZupaBlob(blob, pMux), blob->hdr.nelm)) {
    case vexaQebBlobRefused:
        s->zupaExc1Cnt++;
        break;
    case vexaQebBlobTakenBad:
        s->zupaBadCnt++;
        [[fallthrough]];
    case vexaQebBlobTaken:
        // Only the first double of the blob is stored.
        setDataToZupaDataSlot(pMux, blob->dref.p_dbl[0]);
        s->zupaCnt++;
        break;
    }
    // Every blob obtained above is released here, whatever the outcome.
    zupaReleaseBlob(&blob);
}

void vexasetDAC(mux_ts *pMux, pullUsrData_ts *p, const usrDataSlot_ts *s)
{
    // A refused write is only counted; there is no retry.
    if (ip231Write(p->pcard, dacChannel(p->dacchan), s->dacval))
        p->dacWriteBadCnt++;
    if (vexaQebUsrFlag > 4)
        epicsStdoutPrintf("vexasetDac: Writing Vval=%f; dacval=%d, (Bval = %f; Ival=%f) to daccard=%s for "
               "PEXO dev=%s, device=%s\n", s->Vval, s->dacval, s->Bval, s->Ival, p->daccard_ca,
               p->pexoDevice_ca, pMux->device);
}

// Per pulse: check the gates, refresh the polynomial and fields, store the newest blob into the
// current slot, then convert the advance slot's value and write the DAC.
void vexaQebUsrPullPulse(mux_ts *pMux)
{
    qeb_ts *pQeb = unitOf(pMux);
    pMux->pMuxDebugInfo->usrPullCounter++;
    if (!pQeb->activateUsrPull) {
        if (vexaQebUsrFlag > 4)
            epicsStdoutPrintf("vexaQebUsrPull exiting cuz activateUsrPull==0 !\n");
        return;
    }
    auto *p = static_cast<pullUsrData_ts *>(pMux->pPullUsr);
    if (!p)
        return;
    if (p->initPullBad) {
        if (vexaQebUsrFlag > 4)
            epicsStdoutPrintf("vexaQebUsrPull exiting cuz initPullBad ==0 !\n");
        return;
    }
    if (vexaQebUsrGetPolysFromPV(p)) {
        p->getPVsBadCnt++;
        if (vexaQebUsrFlag > 4)
            epicsStdoutPrintf("vexaQebUsrPull error in reading  POLYCOEF fields   !\n");
        return;
    }
    if (vexaQebUsrGetFieldsFromPVs(p)) {
        p->getPVsBadCnt++;
        if (vexaQebUsrFlag > 4)
            epicsStdoutPrintf("vexaQebUsrPull error in reading Fields from ISETPT, VSETPT PVs!\n");
        return;
    }

    // The blob goes to the current matched slot, while the computation below uses the advance
    // slot; the two indices can differ.
    vexaQebUsrTakeBlob(pMux, &p->dataSlot[slotIndex(pQeb->current.matchedDataSlot)]);

    usrDataSlot_ts *s = &p->dataSlot[slotIndex(pQeb->advance.matchedDataSlot)];
    s->Bval = getDataFromDataSlot_vMux(pMux);
    if (vexaQebUsrFlag > 4)
        epicsStdoutPrintf(" getDataFromDataSlot=%f\n", s->Bval);

    // Positional initialisation: the order must match vexaQebScaling's members.
    const vexaQebScaling scaling = {p->polycoef,  p->nelm,       p->isetptHi,   p->isetptLo,
                                    p->vsetptHi,  p->vsetptLo,   p->i2vslope,   p->vsetptESLO,
                                    p->vsetptEOFF, p->vsetptASLO, p->vsetptAOFF, p->vsetptLINR};
    vexaQebConv out;
    vexaQebConvStatus status = vexaQebConvert(&scaling, s->Bval, &out);
    // With a bad polynomial only Bval is updated in the slot; Ival, Vval and dacval keep their
    // earlier values and nothing is written.
    if (status == vexaQebConvBadPoly) {
        if (vexaQebUsrFlag > 3)
            epicsStdoutPrintf("vexaCalcBtoI for %s: Invalid poly coef.\n", pMux->name);
        s->calcBadCnt++;
        if (vexaQebUsrFlag > 3)
            epicsStdoutPrintf("didn't vexaCalcItoV\n");
        return;
    }
    s->Ival = out.Ival;
    s->Vval = out.Vval;
    // calcBad is counted but does not stop the pulse; with an Ok status the value is still
    // written.
    if (out.calcBad)
        s->calcBadCnt++;
    if (p->i2vslope == 0 && vexaQebUsrFlag > 1)
        epicsStdoutPrintf("vexaCalcItoV for %s: Invalid Ival=%f or i2vslope=%f; Vval clipped\n", pMux->name,
               s->Ival, p->i2vslope);
    // Any other non-Ok status stores Ival and Vval but keeps the previous dacval and writes
    // nothing.
    if (status != vexaQebConvOk) {
        if (vexaQebUsrFlag > 3)
            epicsStdoutPrintf("vexaQebUsrPull for %s: Ival=%f, Vval=%f give no DAC count; nothing written\n",
                   pMux->name, s->Ival, s->Vval);
        return;
    }
    s->dacval = out.dacval;
    vexasetDAC(pMux, p, s);
}

// Only logs, and only for multiplexers whose pull side has data.
void vexaQebUsrPushInit(mux_ts *pMux)
{
    if (!pMux->pPullUsr)
        return;
    errlogPrintf("vexaQebUsrPushInit: qeb: (%s), mux: (%s), pvName: (%s) , fbckMode: (%d), "
                 "device: (%s)\n", unitOf(pMux)->name, pMux->name, getPVNameFromMux(pMux),
                 unitOf(pMux)->fbckMode, pMux->device);
}

} // namespace

extern "C" {

// The driver's entry point, taking the multiplexer untyped. A non-zero initFlag runs
// initialisation; zero runs one pulse.
void vexaQebUsrPull(void *mux, epicsUInt8 initFlag)
{
    auto *pMux = static_cast<mux_ts *>(mux);
    if (!pMux)
        return;
    if (initFlag)
        vexaQebUsrPullInit(pMux);
    else
        vexaQebUsrPullPulse(pMux);
}

// The push side does no data work: per pulse it only counts when push is activated.
void vexaQebUsrPush(void *mux, epicsUInt8 initFlag)
{
    auto *pMux = static_cast<mux_ts *>(mux);
    if (!pMux)
        return;
    if (initFlag) {
        vexaQebUsrPushInit(pMux);
        return;
    }
    if (unitOf(pMux)->activateUsrPush)
        pMux->pMuxDebugInfo->usrPushCounter++;
    else if (vexaQebUsrFlag > 4)
        epicsStdoutPrintf("vexaQebUsrPush exiting cuz activateUsrPush==0 !\n");
}

} // extern "C"

// Registered under their own names (function lines of vexaQebUsr.dbd), so that createMux
// finds them.
epicsRegisterFunction(vexaQebUsrPull);
epicsRegisterFunction(vexaQebUsrPush);
