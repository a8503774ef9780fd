// Per-pulse setpoint unit: units, multiplexers, data slots and the accessors of the user
// functions.
#include "drvQeb.h"

#include <bsp.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drvSup.h"
#include "epicsExport.h"
#include "epicsMessageQueue.h"
#include "epicsThread.h"
#include "errlog.h"
#include "registryFunction.h"
#include "zupa.h"

#include "qebPvt.h"

// Builds and holds the per-pulse setpoint units and their multiplexers, and gives the user
// functions and records their data-slot and pattern accessors. The first configuration call runs
// qebOnceInit once. That call makes the global list and mutex, the processing queue and the thread
// running qebUhcbTask, and replaces this default clock rate with the board's. createQeb gives each
// unit its own lock, two history rings, a queue element and a timer whose routine queueToUhcb
// receives that element. createMux hangs multiplexers off an existing unit and looks up their push
// and pull functions by registered name.
epicsUInt32 clock_ticks_insec = 33333333;

namespace qebPvt {
// Units in creation order; createQeb takes each new unit's id from this list's count before adding
// it.
ELLLIST qebList_s = ELLLIST_INIT;
// Guards additions to qebList_s; it is made in qebOnceInit, so it is null until the first
// configuration call.
epicsMutexId qebGlobalMutex = nullptr;
// Holds qebQueueComp_ts elements, QEB_QUEUE_LEN deep, copied by value since the element size is
// sizeof(qebQueueComp_ts).
epicsMessageQueueId qebQueue = nullptr;
} // namespace qebPvt

using namespace qebPvt;

namespace {

epicsThreadOnceId qebOnce = EPICS_THREAD_ONCE_INIT;

// The time base's rate. The board support knows it (bus clock over the divisor); only when
// it does not is it measured across a one-second sleep, which would hold up the first
// configuration call for that long.
epicsUInt32 qebMeasureClock()
{
    // The product is taken in 64 bits so it cannot overflow; a zero or over-32-bit rate falls
    // through to measuring. Example: bus 100000000 and divisor 4000 give 1000*100000000/4000 =
    // 25000000.
    if (BSP_bus_frequency && BSP_time_base_divisor) {
        unsigned long long rate =
            1000ull * BSP_bus_frequency / BSP_time_base_divisor;
        if (rate && rate <= 0xffffffffull)
            return static_cast<epicsUInt32>(rate);
    }
    epicsUInt32 first, second;
    // Repeats when the low word did not advance or wrapped during the sleep (second <= first), so
    // the difference is the ticks counted over one second.
    do {
        first = BSP_timebase_low();
        epicsThreadSleep(1.0);
        second = BSP_timebase_low();
    } while (second <= first);
    return second - first;
}

void qebOnceInit(void *)
{
    ellInit(&qebList_s);
    qebGlobalMutex = epicsMutexMustCreate();
    qebQueue = epicsMessageQueueCreate(QEB_QUEUE_LEN, sizeof(qebQueueComp_ts));
    epicsThreadMustCreate("uhcbQeb", 90, epicsThreadGetStackSize(epicsThreadStackMedium),
                          qebUhcbTask, nullptr);
    // Runs last, so any one-second measurement happens after the queue and thread exist; until it
    // returns, clock_ticks_insec keeps its default.
    clock_ticks_insec = qebMeasureClock();
}

void copyName(char *dst, size_t size, const char *src)
{
    // A null source gives an empty string; snprintf cuts to size-1 characters and terminates.
    snprintf(dst, size, "%s", src ? src : "");
}

// The multiplexer's device: its name cut at the last ':' (kept whole when the only ':' is
// the first character or there is none).
void deriveDevice(char *device, const char *name)
{
    copyName(device, QEB_NAME_SIZE, name);
    char *colon = strrchr(device, ':');
    // Example: "AB:CD:EF" becomes "AB:CD", while ":X" and "ABC" stay whole.
    if (colon && colon != device)
        *colon = '\0';
}

// The indexes are signed, so both ends are checked before indexing QEB_MAX_SLOTS slots or
// EVR_MODIFIER_MAX words.
bool slotOk(int slot) { return slot >= 0 && slot < QEB_MAX_SLOTS; }
bool idxOk(int idx) { return idx >= 0 && idx < EVR_MODIFIER_MAX; }

// The matched slot as the user functions see it, read without lockQeb: it is always in range
// (zero until the first match), but check before indexing all the same.
unsigned safeSlot(unsigned slot) { return slot < QEB_MAX_SLOTS ? slot : 0; }

// createMux sets pQeb to the owning unit, so every mux passed here must come from createMux.
qeb_ts *muxQeb(mux_ts *pMux) { return static_cast<qeb_ts *>(pMux->pQeb); }

} // namespace

extern "C" {

// Each configuration entry calls this first; epicsThreadOnce runs qebOnceInit a single time even
// with concurrent callers.
void qebInitOnce(void) { epicsThreadOnce(&qebOnce, qebOnceInit, nullptr); }

int createQeb(char *qebName, int pipelineIndex, char *description)
{
    qebInitOnce();
    // Everything is allocated before anything is filled in, so a failure frees only these and no
    // unit is listed.
    auto *pQeb = static_cast<qeb_ts *>(calloc(1, sizeof(qeb_ts)));
    auto *pComp = static_cast<qebQueueComp_ts *>(calloc(1, sizeof(qebQueueComp_ts)));
    auto *pDebug = static_cast<qebDebugInfo_ts *>(calloc(1, sizeof(qebDebugInfo_ts)));
    epicsMutexId lock = epicsMutexCreate();
    // Each ring has room for QEB_HISTORY_LEN pairs of ints.
    epicsRingBytesId curHist = epicsRingBytesCreate(QEB_HISTORY_LEN * 2 * sizeof(int));
    epicsRingBytesId advHist = epicsRingBytesCreate(QEB_HISTORY_LEN * 2 * sizeof(int));
    if (!pQeb || !pComp || !pDebug || !lock || !curHist || !advHist) {
        errlogPrintf("createQeb(%s): memory allocation fail.\n", qebName ? qebName : "");
        free(pQeb);
        free(pComp);
        free(pDebug);
        if (lock)
            epicsMutexDestroy(lock);
        if (curHist)
            epicsRingBytesDelete(curHist);
        if (advHist)
            epicsRingBytesDelete(advHist);
        return -1;
    }
    copyName(pQeb->name, sizeof pQeb->name, qebName);
    copyName(pQeb->description, sizeof pQeb->description, description);
    pQeb->pipelineIdx = static_cast<unsigned>(pipelineIndex);
    // A new unit starts with the unit, pull, push and diagnostics switched on and feedback off.
    pQeb->activateQeb = pQeb->activateUsrPull = pQeb->activateUsrPush = pQeb->activateDiag = 1;
    pQeb->fbckMode = 0;
    pQeb->pFiducial = qebFiducial;
    pQeb->lockQeb = lock;
    scanIoInit(&pQeb->ioscanpvt);
    pComp->pfunc = qebProcessing;
    pComp->parg = pQeb;
    pQeb->pProcessQueueComp = pComp;
    pQeb->pQebDebugInfo = pDebug;
    pQeb->delay_in_usec = 500.0;
    pQeb->current.id_history = curHist;
    pQeb->advance.id_history = advHist;
    pQeb->current.usedFlag = pQeb->advance.usedFlag = 1;
    pQeb->current.missingCounter = pQeb->advance.missingCounter = 0;
    // The timer routine gets pComp, the element that pairs qebProcessing with this unit; when no
    // board timer is left the null pointer is printed and the unit is still created.
    pQeb->pQebTimer = qebTimerSetup(queueToUhcb, pComp);
    errlogPrintf("timer: %p\n", static_cast<void *>(pQeb->pQebTimer));
    ellInit(&pQeb->muxList);
    epicsMutexLock(qebGlobalMutex);
    // Example: the third unit gets 2<<16 = 0x20000; createMux ORs in the mux's position, so that
    // unit's first mux is 0x20000 and its second 0x20001.
    pQeb->id = static_cast<unsigned>(ellCount(&qebList_s)) << 16;
    ellAdd(&qebList_s, &pQeb->node);
    epicsMutexUnlock(qebGlobalMutex);
    return 0;
}

int createMux(char *qebName, char *attribute, char *pushFuncName, char *pullFuncName,
              char *description)
{
    qebInitOnce();
    // A unit must exist before its muxes; it is found by exact name.
    qeb_ts *pQeb = findQeb(qebName);
    if (!pQeb) {
        errlogPrintf("createMux: there is not QEB which has name %s\n", qebName ? qebName : "");
        return -1;
    }
    auto *pMux = static_cast<mux_ts *>(calloc(1, sizeof(mux_ts)));
    auto *pDebug = static_cast<muxDebugInfo_ts *>(calloc(1, sizeof(muxDebugInfo_ts)));
    epicsMutexId lock = epicsMutexCreate();
    if (!pMux || !pDebug || !lock) {
        errlogPrintf("createMux(%s): memory allocation fail.\n", attribute ? attribute : "");
        free(pMux);
        free(pDebug);
        if (lock)
            epicsMutexDestroy(lock);
        return -1;
    }
    pMux->pMuxDebugInfo = pDebug;
    copyName(pMux->name, sizeof pMux->name, attribute);
    copyName(pMux->description, sizeof pMux->description, description);
    copyName(pMux->pushFuncName, sizeof pMux->pushFuncName, pushFuncName);
    copyName(pMux->pullFuncName, sizeof pMux->pullFuncName, pullFuncName);
    deriveDevice(pMux->device, pMux->name);
    pMux->lockMux = lock;
    scanIoInit(&pMux->ioscanpvt);
    pMux->pQeb = pQeb;
    // Each name is looked up in the registry; a missing function is logged and left null, and the
    // mux is still added.
    pMux->pPushFunc = reinterpret_cast<QEBUSRFUNC>(registryFunctionFind(pMux->pushFuncName));
    if (!pMux->pPushFunc)
        errlogPrintf("createMux(%s): could not find user function %s.\n", pMux->name,
                     pMux->pushFuncName);
    pMux->pPullFunc = reinterpret_cast<QEBUSRFUNC>(registryFunctionFind(pMux->pullFuncName));
    if (!pMux->pPullFunc)
        errlogPrintf("createMux(%s): could not find user function %s.\n", pMux->name,
                     pMux->pullFuncName);
    epicsMutexLock(pQeb->lockQeb);
    pMux->id = pQeb->id | static_cast<unsigned>(ellCount(&pQeb->muxList));
    ellAdd(&pQeb->muxList, &pMux->node);
    epicsMutexUnlock(pQeb->lockQeb);
    return 0;
}

int makeAssociation(char *attribute1, char *attribute2)
{
    qebInitOnce();
    // Each attribute is searched across all units and the first mux of that name is taken.
    mux_ts *pMux1 = findMuxwithOnlyName(attribute1);
    if (!pMux1) {
        errlogPrintf("makeAssociation: could not find the mux for the attribute (%s)\n",
                     attribute1 ? attribute1 : "");
        return -1;
    }
    mux_ts *pMux2 = findMuxwithOnlyName(attribute2);
    if (!pMux2) {
        errlogPrintf("makeAssociation: could not find the mux for the attribute (%s)\n",
                     attribute2 ? attribute2 : "");
        return -1;
    }
    if (pMux1->pQeb != pMux2->pQeb) {
        errlogPrintf("makeAssociation: two muxes have to be in same QEB\n");
        return -1;
    }
    // The pointer is set both ways; an earlier partner of either mux is left as it was.
    pMux1->pAssociation = pMux2;
    pMux2->pAssociation = pMux1;
    return 0;
}

// Linear search by exact name; the first match wins and a null name gives null.
qeb_ts *findQeb(const char *qebName)
{
    if (!qebName)
        return nullptr;
    for (qeb_ts *p = qebFirst(); p; p = qebNext(p))
        if (!strcmp(p->name, qebName))
            return p;
    return nullptr;
}

qeb_ts *findFirstQeb(void) { return qebFirst(); }

qeb_ts *findQebbyId(unsigned id)
{
    for (qeb_ts *p = qebFirst(); p; p = qebNext(p))
        if (p->id == id)
            return p;
    return nullptr;
}

mux_ts *findMux(const char *qebName, const char *attribute)
{
    qeb_ts *pQeb = findQeb(qebName);
    if (!pQeb || !attribute)
        return nullptr;
    for (mux_ts *m = muxFirst(pQeb); m; m = muxNext(m))
        if (!strcmp(m->name, attribute))
            return m;
    return nullptr;
}

mux_ts *findMuxwithOnlyName(const char *attribute)
{
    if (!attribute)
        return nullptr;
    for (qeb_ts *p = qebFirst(); p; p = qebNext(p))
        for (mux_ts *m = muxFirst(p); m; m = muxNext(m))
            if (!strcmp(m->name, attribute))
                return m;
    return nullptr;
}

// muxId is the full id with the unit bits, not the position in the list.
mux_ts *findMuxbyId(unsigned qebId, unsigned muxId)
{
    qeb_ts *pQeb = findQebbyId(qebId);
    if (!pQeb)
        return nullptr;
    for (mux_ts *m = muxFirst(pQeb); m; m = muxNext(m))
        if (m->id == muxId)
            return m;
    return nullptr;
}

mux_ts *findMuxwithOnlyId(unsigned muxId)
{
    for (qeb_ts *p = qebFirst(); p; p = qebNext(p))
        for (mux_ts *m = muxFirst(p); m; m = muxNext(m))
            if (m->id == muxId)
                return m;
    return nullptr;
}

char *getPVNameFromMux(mux_ts *pMux) { return pMux->name; }
char *getDevNameFromMux(mux_ts *pMux) { return pMux->device; }

int makeZupaPVNamewithSlotNumber(const char *muxName, char *buffer, size_t size, int slot)
{
    // Example: mux "A:B" and slot 3 give "A:B:GETZUPA_3", 13 characters; a 13-byte buffer returns
    // -1 holding the name cut to 12.
    int n = snprintf(buffer, size, "%s:GETZUPA_%d", muxName ? muxName : "", slot);
    return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : n;
}

int setDataToZupaDataSlot(mux_ts *pMux, double data)
{
    // Writes into the slot the current match chose, read before lockMux is taken, whereas the
    // getters read the advance match.
    unsigned slot = safeSlot(muxQeb(pMux)->current.matchedDataSlot);
    epicsMutexLock(pMux->lockMux);
    pMux->dataSlot[slot].zupaData = data;
    epicsMutexUnlock(pMux->lockMux);
    return 0;
}

int setDataToZupaDataSlot_DSn(mux_ts *pMux, double data, int slot)
{
    // The caller picks the slot; anything outside 0 to QEB_MAX_SLOTS-1 returns -1 unwritten.
    if (!slotOk(slot))
        return -1;
    epicsMutexLock(pMux->lockMux);
    pMux->dataSlot[slot].zupaData = data;
    epicsMutexUnlock(pMux->lockMux);
    return 0;
}

static double slotValue(mux_ts *pMux, bool feedback)
{
    // Feedback reads zupaData, otherwise staticData, from the slot the advance match chose.
    unsigned slot = safeSlot(muxQeb(pMux)->advance.matchedDataSlot);
    epicsMutexLock(pMux->lockMux);
    double v = feedback ? pMux->dataSlot[slot].zupaData : pMux->dataSlot[slot].staticData;
    epicsMutexUnlock(pMux->lockMux);
    return v;
}

// Follows the mux's own fbckMode.
double getDataFromDataSlot_vMux(mux_ts *pMux) { return slotValue(pMux, pMux->fbckMode != 0); }

// Follows the unit's fbckMode and ignores the mux's.
double getDataFromDataSlot(mux_ts *pMux) { return slotValue(pMux, muxQeb(pMux)->fbckMode != 0); }

// Copies all QEB_MAX_SLOTS slots; pass 0 only when the caller already holds lockMux or no other
// thread touches the slots.
void updateStaticDataSlotFromZupaDataSlot(mux_ts *pMux, int mutex_protection)
{
    if (mutex_protection)
        epicsMutexLock(pMux->lockMux);
    for (dataSlot_ts &d : pMux->dataSlot)
        d.staticData = d.zupaData;
    if (mutex_protection)
        epicsMutexUnlock(pMux->lockMux);
}

// Reverse of the copy above, with the same locking rule.
void updateZupaDataSlotFromStaticDataSlot(mux_ts *pMux, int mutex_protection)
{
    if (mutex_protection)
        epicsMutexLock(pMux->lockMux);
    for (dataSlot_ts &d : pMux->dataSlot)
        d.zupaData = d.staticData;
    if (mutex_protection)
        epicsMutexUnlock(pMux->lockMux);
}

int qebVerifyPulseIdZupaBlob(const ZupaBlob *pBlob, mux_ts *pMux)
{
    // Returns -1 for null arguments or a pulse-id mismatch, and -2 for a blob of another version
    // or not of doubles.
    if (!pBlob || !pMux)
        return -1;
    if (pBlob->hdr.vers != ZUPA_VERSION || pBlob->hdr.type != ZUPA_TYPE_DBL)
        return -2;
    const patternMatches_ts &cur = muxQeb(pMux)->current;
    // The pulse id is the low 17 bits of the nanoseconds stored for current's matched slot;
    // example: nsec 0x123456 gives 0x03456.
    epicsUInt32 want = cur.prev_timestamp[safeSlot(cur.matchedDataSlot)].nsec & 0x1ffffu;
    return ZUPA_BLOB_PULSEID(pBlob) == want ? 0 : -1;
}

// Each expansion defines a get and put pair for one pattern-slot array, copied whole under lockQeb
// so these callers see no half-written modifier.
#define QEB_PATTERN_MODIFIER(getName, putName, member)                                       \
    int getName(qeb_ts *pQeb, int slot, evrModifier_ta modifier)                           \
    {                                                                                        \
        if (!pQeb || !slotOk(slot))                                                          \
            return -1;                                                                       \
        epicsMutexLock(pQeb->lockQeb);                                                       \
        memcpy(modifier, pQeb->patternData[slot].member, sizeof(evrModifier_ta));            \
        epicsMutexUnlock(pQeb->lockQeb);                                                     \
        return 0;                                                                            \
    }                                                                                        \
    int putName(qeb_ts *pQeb, int slot, const evrModifier_ta modifier)                     \
    {                                                                                        \
        if (!pQeb || !slotOk(slot))                                                          \
            return -1;                                                                       \
        epicsMutexLock(pQeb->lockQeb);                                                       \
        memcpy(pQeb->patternData[slot].member, modifier, sizeof(evrModifier_ta));            \
        epicsMutexUnlock(pQeb->lockQeb);                                                     \
        return 0;                                                                            \
    }
QEB_PATTERN_MODIFIER(getInclusionModifier, putInclusionModifier, inclusion)
QEB_PATTERN_MODIFIER(getExclusionModifier, putExclusionModifier, exclusion)

#define QEB_PATTERN_MASK(getName, putName, member)                                           \
    int getName(qeb_ts *pQeb, int slot, int idx, epicsUInt32 *mask)                        \
    {                                                                                        \
        if (!pQeb || !slotOk(slot) || !idxOk(idx) || !mask)                                  \
            return -1;                                                                       \
        epicsMutexLock(pQeb->lockQeb);                                                       \
        *mask = pQeb->patternData[slot].member[idx];                                         \
        epicsMutexUnlock(pQeb->lockQeb);                                                     \
        return 0;                                                                            \
    }                                                                                        \
    int putName(qeb_ts *pQeb, int slot, int idx, epicsUInt32 mask)                         \
    {                                                                                        \
        if (!pQeb || !slotOk(slot) || !idxOk(idx))                                           \
            return -1;                                                                       \
        epicsMutexLock(pQeb->lockQeb);                                                       \
        pQeb->patternData[slot].member[idx] = mask;                                          \
        epicsMutexUnlock(pQeb->lockQeb);                                                     \
        return 0;                                                                            \
    }
QEB_PATTERN_MASK(getInclusionMask, putInclusionMask, inclusion)
QEB_PATTERN_MASK(getExclusionMask, putExclusionMask, exclusion)

void qebUsrPullDummy(void *pMuxArg, epicsUInt8 initFlag)
{
    auto *pMux = static_cast<mux_ts *>(pMuxArg);
    // With initFlag set this only logs the names; otherwise it counts the call.
    if (initFlag) {
        errlogPrintf("qebUsrPullDummyInit: qeb(%s), mux(%s)\n", muxQeb(pMux)->name, pMux->name);
        return;
    }
    pMux->pMuxDebugInfo->usrPullCounter++;
}

void qebUsrPushDummy(void *pMuxArg, epicsUInt8 initFlag)
{
    auto *pMux = static_cast<mux_ts *>(pMuxArg);
    if (initFlag) {
        errlogPrintf("qebUsrPushDummyInit: qeb(%s), mux(%s)\n", muxQeb(pMux)->name, pMux->name);
        return;
    }
    pMux->pMuxDebugInfo->usrPushCounter++;
}

} // extern "C"

// Driver entry table of two functions, report then init, exported under the name drvQeb.
static drvet drvQeb = {2, reinterpret_cast<DRVSUPFUN>(qebReport),
                       reinterpret_cast<DRVSUPFUN>(qebInitialize)};
extern "C" {
epicsExportAddress(drvet, drvQeb);
}

// Registered under their own names (function lines of qeb.dbd), so that createMux finds them.
epicsRegisterFunction(qebUsrPullDummy);
epicsRegisterFunction(qebUsrPushDummy);
