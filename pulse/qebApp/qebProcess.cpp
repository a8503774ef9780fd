// Per-pulse matching and processing of the setpoint unit: the fiducial function, the timer
// routine, and the thread uhcbQeb that calls the user functions.
#include <bsp.h>
#include <atomic>
#include <cstring>

#include "drvEvr.h"
#include "epicsEvent.h"
#include "epicsThread.h"
#include "errlog.h"
#include "evrPattern.h"
#include "evrTime.h"

#include "qebPvt.h"

using namespace qebPvt;

namespace {

// Elements handed to uhcbQeb and not yet finished: lets a caller wait until it is idle.
std::atomic<unsigned> qebInFlight{0};

// Ticks between two readings of the time base, in microseconds. The unsigned subtraction keeps the
// span right across a wrap: from 0xFFFFFFF0 to 0x10 gives 32 ticks, about 0.96 µs at 33,333,333
// ticks per second.
double ticksToUsec(epicsUInt32 from, epicsUInt32 to)
{
    return static_cast<double>(static_cast<epicsUInt32>(to - from)) / clock_ticks_insec * 1000000.0;
}

// First of the matching slots 0..3 for one pipeline stage, or -1.
int qebMatch(qeb_ts *pQeb, evrTimeId_te stage, epicsTimeStamp *time, evrModifier_ta modifier,
             epicsUInt32 *status)
{
    // The outputs are zeroed first. A stage index outside the pipeline therefore leaves an
    // all-zero timestamp, modifier and status, and the slots are still checked against that zeroed
    // modifier.
    memset(modifier, 0, sizeof(evrModifier_ta));
    *status = 0;
    *time = epicsTimeStamp{0, 0};
    if (static_cast<unsigned>(stage) < MAX_EVR_TIME)
        evrTimeGetFromPipeline(time, stage, modifier, status, nullptr, nullptr, nullptr);
    for (int s = 0; s < QEB_MATCH_SLOTS; ++s) {
        const pattern_ts &p = pQeb->patternData[s];
        if (evrPatternCheck(p.beamCode, p.timeSlot, p.inclusion, p.exclusion, modifier))
            return s;
    }
    return -1;
}

// Copies one match into a record. usedFlag returns to 0 with each new match, and pockcel_perm
// takes bit 19 of modifier word 2.
void recordMatch(patternMatches_ts &m, int slot, const epicsTimeStamp &time,
                 const evrModifier_ta modifier, epicsUInt32 status)
{
    m.patternStatus = status;
    memcpy(m.modifier, modifier, sizeof(evrModifier_ta));
    m.matchedDataSlot = static_cast<unsigned>(slot);
    m.usedFlag = 0;
    m.pockcel_perm = (modifier[2] >> 19) & 1u;
    (void)time;
}

// This is called on every fiducial with the slot or with -1, so the history also shows pulses that
// matched nothing.
void appendHistory(patternMatches_ts &m, int slot)
{
    // The ring holds twice the snapshot; drop the oldest entry rather than lose the newest.
    if (epicsRingBytesFreeBytes(m.id_history) < static_cast<int>(sizeof slot)) {
        int old;
        epicsRingBytesGet(m.id_history, reinterpret_cast<char *>(&old), sizeof old);
    }
    epicsRingBytesPut(m.id_history, reinterpret_cast<char *>(&slot), sizeof slot);
}

void takeSnapshot(patternMatches_ts &m)
{
    // Each get removes entries, so afterwards the ring is empty and the next snapshot covers only
    // the fiducials since this one. With 370 entries queued, 10 are dropped and 360 are copied.
    int used = epicsRingBytesUsedBytes(m.id_history) / static_cast<int>(sizeof(int));
    // Keep only the latest 360.
    for (; used > QEB_HISTORY_LEN; --used) {
        int old;
        epicsRingBytesGet(m.id_history, reinterpret_cast<char *>(&old), sizeof old);
    }
    int n = epicsRingBytesGet(m.id_history, reinterpret_cast<char *>(m.snapshot_history),
                              QEB_HISTORY_LEN * sizeof(int));
    // If fewer entries than QEB_HISTORY_LEN were read, the rest are set to -1, the same mark a
    // pulse without a match gets.
    for (int i = n / static_cast<int>(sizeof(int)); i < QEB_HISTORY_LEN; ++i)
        m.snapshot_history[i] = -1;
}

} // namespace

namespace qebPvt {

// Runs each queued element's function on this thread. The in-flight count drops only after the
// function returns, so qebProcessingIdle waits for the work itself and not just for the dequeue.
void qebUhcbTask(void *)
{
    for (;;) {
        qebQueueComp_ts comp{};
        if (epicsMessageQueueReceive(qebQueue, &comp, sizeof comp) < 0)
            continue;
        if (comp.pfunc)
            comp.pfunc(comp.parg);
        qebInFlight--;
    }
}

} // namespace qebPvt

extern "C" {

// Returns -1 when no unit exists. Each multiplexer's pull and push functions are called with 1
// before any unit is registered with the timing layer, so these calls come before every per-pulse
// call, which passes 0.
long qebInitialize(void)
{
    qebInitOnce();
    if (!qebFirst()) {
        errlogPrintf("qebIntialize: there are no registered QEB\n");
        return -1;
    }
    for (qeb_ts *p = qebFirst(); p; p = qebNext(p))
        for (mux_ts *m = muxFirst(p); m; m = muxNext(m)) {
            if (m->pPullFunc)
                m->pPullFunc(m, 1);
            if (m->pPushFunc)
                m->pPushFunc(m, 1);
        }
    for (qeb_ts *p = qebFirst(); p; p = qebNext(p))
        evrTimeRegister(qebFiducial, p);
    return 0;
}

void qebFiducial(void *arg)
{
    auto *pQeb = static_cast<qeb_ts *>(arg);
    if (!pQeb->activateQeb)
        return;
    qebDebugInfo_ts *dbg = pQeb->pQebDebugInfo;
    dbg->tick_cnt_begin = BSP_timebase_low();

    epicsTimeStamp curTime, advTime;
    evrModifier_ta curMod, advMod;
    epicsUInt32 curStatus, advStatus;
    // Both pipeline reads and both matches happen before the lock is taken, so the lock covers
    // only the record updates.
    int s = qebMatch(pQeb, evrTimeCurrent, &curTime, curMod, &curStatus);
    int a = qebMatch(pQeb, static_cast<evrTimeId_te>(pQeb->pipelineIdx), &advTime, advMod,
                     &advStatus);

    epicsMutexLock(pQeb->lockQeb);
    pQeb->fiducialCounter++;
    pQeb->timestamp = curTime;
    if (s >= 0) {
        pQeb->current.timestamp = curTime;
        // The current record stamps the matched slot with this pulse's time. The advance record
        // below instead keeps, for its slot, the time of the previous advance match of whatever
        // slot.
        pQeb->current.prev_timestamp[s] = curTime;
        recordMatch(pQeb->current, s, curTime, curMod, curStatus);
    }
    if (a >= 0) {
        pQeb->advance.prev_timestamp[a] = pQeb->advance.timestamp;
        pQeb->advance.timestamp = advTime;
        recordMatch(pQeb->advance, a, advTime, advMod, advStatus);
        pQeb->callbackCallCounter++;
    }
    appendHistory(pQeb->current, s);
    appendHistory(pQeb->advance, a);
    // Every QEB_HISTORY_LEN fiducials, both histories are copied out and the records on the unit's
    // I/O scan list are processed.
    if (pQeb->fiducialCounter % QEB_HISTORY_LEN == 0) {
        takeSnapshot(pQeb->current);
        takeSnapshot(pQeb->advance);
        scanIoRequest(pQeb->ioscanpvt);
    }
    double delay = pQeb->delay_in_usec;
    epicsMutexUnlock(pQeb->lockQeb);
    dbg->tick_cnt_fiducial = BSP_timebase_low();

    if (a < 0)
        return;
    if (pQeb->pQebTimer && delay > 0.0) {
        // The timer routine queues the processing and counts a full queue itself.
        if (qebTimerStart(pQeb->pQebTimer, delay) != 0) {
            // A timer that fails to start counts as a dropped pulse, and no processing is queued
            // for it.
            epicsMutexLock(pQeb->lockQeb);
            pQeb->droppedPulseCounter++;
            epicsMutexUnlock(pQeb->lockQeb);
        }
        return;
    }
    // With no timer, or with a delay of zero or below, processing is queued at once from the
    // timing task.
    queueToUhcb(pQeb->pProcessQueueComp);
}

// Called either from the timer's routine or directly. Either way it records the queueing moment in
// tick_cnt_timerIsr, which qebProcessing turns into delay_timerIsr_usec.
void queueToUhcb(void *arg)
{
    auto *pComp = static_cast<qebQueueComp_ts *>(arg);
    auto *pQeb = static_cast<qeb_ts *>(pComp->parg);
    pQeb->pQebDebugInfo->tick_cnt_timerIsr = BSP_timebase_low();
    // The count is raised before the send, so a waiter never sees an empty queue with nothing in
    // flight while the element is on its way. A failed send undoes the count.
    qebInFlight++;
    if (epicsMessageQueueTrySend(qebQueue, pComp, sizeof(qebQueueComp_ts)) != 0) {
        qebInFlight--;
        // No lock at interrupt level: only this unit's pulses count here.
        __atomic_add_fetch(&pQeb->droppedPulseCounter, 1u, __ATOMIC_RELAXED);
    }
}

// Runs on uhcbQeb. It calls every multiplexer's pull function in list order, then every push
// function, each with 0, and times each call.
void qebProcessing(void *arg)
{
    auto *pQeb = static_cast<qeb_ts *>(arg);
    qebDebugInfo_ts *dbg = pQeb->pQebDebugInfo;
    dbg->tick_cnt_pullFunc = BSP_timebase_low();
    for (mux_ts *m = muxFirst(pQeb); m; m = muxNext(m)) {
        m->pMuxDebugInfo->tick_cnt_pullStart = BSP_timebase_low();
        if (m->pPullFunc)
            m->pPullFunc(m, 0);
        m->pMuxDebugInfo->tick_cnt_pullEnd = BSP_timebase_low();
    }
    dbg->tick_cnt_pushFunc = BSP_timebase_low();
    for (mux_ts *m = muxFirst(pQeb); m; m = muxNext(m)) {
        m->pMuxDebugInfo->tick_cnt_pushStart = BSP_timebase_low();
        if (m->pPushFunc)
            m->pPushFunc(m, 0);
        m->pMuxDebugInfo->tick_cnt_pushEnd = BSP_timebase_low();
    }
    dbg->tick_cnt_diagFunc = BSP_timebase_low();
    epicsMutexLock(pQeb->lockQeb);
    // All of these delays are measured from the end of the fiducial routine's locked section.
    dbg->delay_timerIsr_usec = ticksToUsec(dbg->tick_cnt_fiducial, dbg->tick_cnt_timerIsr);
    dbg->delay_pullFunc_usec = ticksToUsec(dbg->tick_cnt_fiducial, dbg->tick_cnt_pullFunc);
    dbg->delay_pushFunc_usec = ticksToUsec(dbg->tick_cnt_fiducial, dbg->tick_cnt_pushFunc);
    dbg->delay_diagFunc_usec = ticksToUsec(dbg->tick_cnt_fiducial, dbg->tick_cnt_diagFunc);
    epicsMutexUnlock(pQeb->lockQeb);
    for (mux_ts *m = muxFirst(pQeb); m; m = muxNext(m)) {
        muxDebugInfo_ts *md = m->pMuxDebugInfo;
        epicsMutexLock(m->lockMux);
        md->spinTime_pullFunc_usec = ticksToUsec(md->tick_cnt_pullStart, md->tick_cnt_pullEnd);
        md->spinTime_pushFunc_usec = ticksToUsec(md->tick_cnt_pushStart, md->tick_cnt_pushEnd);
        epicsMutexUnlock(m->lockMux);
    }
    epicsMutexLock(pQeb->lockQeb);
    dbg->spinTime_fiduFunc_usec = ticksToUsec(dbg->tick_cnt_begin, dbg->tick_cnt_fiducial);
    dbg->spinTime_diagFunc_usec = ticksToUsec(dbg->tick_cnt_diagFunc, BSP_timebase_low());
    epicsMutexUnlock(pQeb->lockQeb);
}

// Polls every millisecond for up to timeout seconds. It returns 0 once nothing is in flight and
// the queue is empty or absent, and -1 otherwise. A timeout of zero or below returns -1 without
// checking.
int qebProcessingIdle(double timeout)
{
    for (double waited = 0.0; waited < timeout; waited += 0.001) {
        if (qebInFlight.load() == 0 && (!qebQueue || epicsMessageQueuePending(qebQueue) == 0))
            return 0;
        epicsThreadSleep(0.001);
    }
    return -1;
}

} // extern "C"
