// Timing driver: the event receiver's interrupt callbacks, the three timing tasks and the
// fiducial functions other drivers register.
//
// At interrupt level the data-buffer callback stores each pattern and the event callback
// turns the fiducial (event 1) into a wake-up of the timing task and queues every other code
// to the event task. Per fiducial the timing task runs pattern reception, the pipeline advance
// and the fiducial functions, in that order; the record task then processes the PATTERN and
// FIDUCIAL readers.
#include "drvEvr.h"

#include <cstdio>
#include <new>

#include "dbScan.h"
#include "drvEvrCard.h"
#include "drvSup.h"
#include "epicsEvent.h"
#include "epicsExport.h"
#include "epicsMessageQueue.h"
#include "epicsMutex.h"
#include "epicsThread.h"
#include "errlog.h"
#include "evrMessage.h"
#include "evrPattern.h"
#include "evrTime.h"
#include "vyk.h"

namespace {

// Shared state ties the parts together. evrEvent signals evrTaskEventSem only while the timing
// task has set readyForFiducial, and it puts other codes on eventTaskQueue. After each fiducial or
// timeout, evrTask signals evrRecordEventSem for evrRecord. evrTimeRegister fills the
// fiducial-function list under its mutex, and the list is walked once per fiducial. evrInitialize
// creates all of this once; registration is refused until its mutex exists.
constexpr unsigned kEventQueueCapacity = 256;
// 0.06 s is about 21 fiducial periods; a longer wait takes the timeout path.
constexpr double kFiducialWait = 0.06; // s: a fiducial is due every 1/360 s

using EventMessage = epicsInt16;

ELLLIST evrFiducialFuncList_s = ELLLIST_INIT;
epicsMutexId evrRWMutex_ps = nullptr;
ErCardStruct *pCard = nullptr;
epicsEventId evrTaskEventSem = nullptr;
epicsEventId evrRecordEventSem = nullptr;
epicsMessageQueueId eventTaskQueue = nullptr;
// Set by the timing task and cleared by evrEvent at interrupt level, hence volatile.
volatile int readyForFiducial = 0; // 1 while the timing task waits for a fiducial
int evrInitialized = 0;            // 0 not yet, 1 done, -1 failed or under way

void queueEvent(EventMessage event)
{
    // Dropped when full: interrupt level never waits.
    epicsMessageQueueTrySend(eventTaskQueue, &event, sizeof event);
}

// A failed lock skips this fiducial's functions rather than blocking. The functions run with the
// mutex held, so a registration waits until they return.
void runFiducialFunctions()
{
    if (epicsMutexLock(evrRWMutex_ps) != epicsMutexLockOK)
        return;
    for (ELLNODE *n = ellFirst(&evrFiducialFuncList_s); n; n = ellNext(n)) {
        auto *f = reinterpret_cast<evrFiducialFunc_ts *>(n);
        f->func(f->arg);
    }
    epicsMutexUnlock(evrRWMutex_ps);
}

void evrTask(void *)
{
    // A failure here ends the task before any fiducial is awaited, leaving fiducials unserviced.
    if (evrTimeInit(0, 0)) {
        errlogPrintf("evrTask: Exit due to bad status from evrTimeInit\n");
        return;
    }
    // Without a card no fiducial can arrive, so the task ends here.
    if (!pCard) {
        errlogPrintf("evrTask: could not find an EVR module\n");
        return;
    }
    epicsUInt32 mps = 0; // carries over when a pattern brings none
    for (;;) {
        // Set before waiting so that evrEvent signals only an idle task; evrEvent clears it when
        // it signals.
        readyForFiducial = 1;
        epicsEventWaitStatus status = epicsEventWaitWithTimeout(evrTaskEventSem, kFiducialWait);
        evrMessageLap(EVR_MESSAGE_FIDUCIAL);
        if (status == epicsEventWaitOK) {
            // Order matters: the pattern is read and mps updated before evrTime advances the
            // pipeline with it, and the fiducial functions then see the advanced pipeline.
            evrPattern(0, &mps);
            evrTime(mps);
            runFiducialFunctions();
            evrMessageEnd(EVR_MESSAGE_FIDUCIAL);
            // The fiducial also goes to the event task, after the fiducial work, so its event
            // processing sees the new pipeline.
            queueEvent(EVENT_FIDUCIAL);
            evrMessageQ(EVR_MESSAGE_FIDUCIAL, epicsMessageQueuePending(eventTaskQueue));
        } else {
            // On timeout the flag clears, so a late fiducial is counted as a no-data error instead
            // of signalling; evrPatternTimeout runs with the carried mps.
            readyForFiducial = 0;
            evrPatternTimeout(&mps);
            if (status != epicsEventWaitTimeout) {
                errlogPrintf("evrTask: Exit due to bad status from epicsEventWaitWithTimeout\n");
                return;
            }
        }
        // Both paths, fiducial or timeout, wake the record task once.
        evrMessageStart(EVR_MESSAGE_PATTERN);
        epicsEventSignal(evrRecordEventSem);
    }
}

void evrEventTask(void *)
{
    for (;;) {
        EventMessage event;
        // A short or failed receive is skipped.
        if (epicsMessageQueueReceive(eventTaskQueue, &event, sizeof event) != sizeof event)
            continue;
        // Codes outside 0..MAX_EVR_EVENT-1 are dropped.
        if (event < 0 || event >= MAX_EVR_EVENT)
            continue;
        evrTimeEventProcessing(event);
        // Event records know codes 0..255; the delayed interrupt (256) reaches only the
        // card's I/O-interrupt list of that code.
        if (event < EVENT_DELAYED_IRQ)
            post_event(event);
        // Without a card nothing is scanned here.
        if (pCard)
            scanIoRequest(evrCardIoScan(pCard, event));
    }
}

void evrRecord(void *)
{
    // Runs one pass per signal from evrTask; since an EPICS event is binary, several signals
    // during a pass give one more pass.
    while (epicsEventWait(evrRecordEventSem) == epicsEventWaitOK) {
        evrMessageProcess(EVR_MESSAGE_PATTERN);
        evrMessageProcess(EVR_MESSAGE_FIDUCIAL);
        evrMessageEnd(EVR_MESSAGE_PATTERN);
    }
    errlogPrintf("evrRecord: Exit due to bad status from epicsEventWait\n");
}

bool startTask(const char *name, unsigned priority, EPICSTHREADFUNC func)
{
    return epicsThreadCreate(name, priority, epicsThreadGetStackSize(epicsThreadStackMedium),
                             func, nullptr) != nullptr;
}

long evrReport(int interest);

} // namespace

extern "C" {

void evrEvent(int /*cardNo*/, epicsInt16 eventNum, epicsUInt32 /*timeNum*/)
{
    // Every code but the fiducial is only queued without waiting, keeping interrupt work short.
    if (eventNum != EVENT_FIDUCIAL) {
        queueEvent(eventNum);
    } else if (readyForFiducial) {
        readyForFiducial = 0;
        evrMessageClockCounter(EVR_MESSAGE_FIDUCIAL, evrCardTicks());
        evrMessageStart(EVR_MESSAGE_FIDUCIAL);
        epicsEventSignal(evrTaskEventSem);
    } else {
        // The timing task is still busy with the previous fiducial.
        evrMessageNoDataError(EVR_MESSAGE_FIDUCIAL);
    }
    // Negative codes are not counted.
    if (eventNum >= 0)
        evrTimeCount(static_cast<unsigned>(eventNum));
}

void evrSend(ErCardStruct *card, epicsInt16 messageSize, void *message)
{
    const auto *message_pu = static_cast<const evrMessage_tu *>(message);
    const unsigned type = message_pu->pattern_s.header_s.type;
    // The clock count is read on entry, before the pattern is written.
    const epicsUInt32 ticks = evrCardTicks();
    // A data-buffer error, a wrong size or a refused write all count as a checksum error on the
    // pattern slot; only a stored pattern records the clock count.
    if ((card && evrCardDBuffError(card)) ||
        messageSize != EVR_MESSAGE_PATTERN_SIZE || evrMessageWrite(type, message_pu))
        evrMessageCheckSumError(EVR_MESSAGE_PATTERN);
    else
        evrMessageClockCounter(EVR_MESSAGE_PATTERN, ticks);
}

int evrInitialize(void)
{
    if (evrInitialized == 1)
        return 0;
    if (evrInitialized == -1) {
        errlogPrintf("evrInitialize: error in previous call\n");
        return -1;
    }
    // Marked failed before any step, so every early return leaves it at -1 and later calls are
    // refused.
    evrInitialized = -1;
    if (vykInit() ||
        evrMessageCreate(EVR_MESSAGE_PATTERN_NAME, EVR_MESSAGE_PATTERN_SIZE) !=
            EVR_MESSAGE_PATTERN ||
        evrMessageCreate(EVR_MESSAGE_FIDUCIAL_NAME, EVR_MESSAGE_FIDUCIAL_SIZE) !=
            EVR_MESSAGE_FIDUCIAL)
        return -1;
    evrTaskEventSem = epicsEventCreate(epicsEventEmpty);
    evrRecordEventSem = epicsEventCreate(epicsEventEmpty);
    if (!evrTaskEventSem || !evrRecordEventSem)
        return -1;
    evrRWMutex_ps = epicsMutexCreate();
    if (!evrRWMutex_ps) {
        errlogPrintf("evrInitialize: unable to create the EVR fiducial function mutex\n");
        return -1;
    }
    // Looked up before the tasks start, so evrTask's card check can see it.
    pCard = evrCardFind();
    eventTaskQueue = epicsMessageQueueCreate(kEventQueueCapacity, sizeof(EventMessage));
    if (!eventTaskQueue)
        return -1;
    // The timing task runs highest, then the event task, then the record task, so fiducial work
    // preempts event handling.
    if (!startTask("evrTask", epicsThreadPriorityHigh + 1, evrTask)) {
        errlogPrintf("evrInitialize: unable to create the EVR task\n");
        return -1;
    }
    if (!startTask("evrEventTask", epicsThreadPriorityHigh, evrEventTask)) {
        errlogPrintf("evrInitialize: unable to crate the evrEvent task\n");
        return -1;
    }
    if (!startTask("evrRecord", epicsThreadPriorityScanHigh + 10, evrRecord)) {
        errlogPrintf("evrInitialize: unable to create the EVR record task\n");
        return -1;
    }
    // Callbacks are hooked only after the queue, semaphores and all three tasks exist.
    pCard = evrCardFind();
    if (pCard)
        evrCardHook(pCard, evrSend, evrEvent);
    else
        errlogPrintf("evrInitialize: cannot find an EVR module\n");
    evrInitialized = 1;
    return 0;
}

int evrTimeRegister(FIDUCIALFUNCTION fiducialFunc, void *fiducialArg)
{
    if (!fiducialFunc) {
        errlogPrintf("evrTimeRegister: invalid fiducial function argument\n");
        return -1;
    }
    if (!evrRWMutex_ps) {
        errlogPrintf("evrTimeRegister: evrTimeRegister must be called after evrInitialize\n");
        return -1;
    }
    // Each call appends a new entry and nothing here removes one, so a function registered twice
    // runs twice per fiducial.
    auto *entry = new (std::nothrow) evrFiducialFunc_ts{};
    if (!entry) {
        errlogPrintf("evrTimeRegister: unable to allocate memory for the fiducial function\n");
        return -1;
    }
    entry->func = fiducialFunc;
    entry->arg = fiducialArg;
    // Waits for any pass over the list under way in the timing task to finish.
    if (epicsMutexLock(evrRWMutex_ps) != epicsMutexLockOK) {
        delete entry;
        errlogPrintf("evrTimeRegister: unable to lock the EVR fiducial function mutex\n");
        return -1;
    }
    ellAdd(&evrFiducialFuncList_s, &entry->node);
    epicsMutexUnlock(evrRWMutex_ps);
    return 0;
}

} // extern "C"

namespace {

long evrReport(int interest)
{
    // Interest 0 or below prints nothing and is returned unchanged.
    if (interest <= 0)
        return interest;
    if (pCard) {
        evrCardReport(pCard);
        epicsTimeStamp t{};
        evrModifier_ta mod{};
        epicsUInt32 status;
        // Reads the current pipeline time to print its pulse id next to the card's count.
        evrTimeGetFromPipeline(&t, evrTimeCurrent, mod, &status, nullptr, nullptr, nullptr);
        printf("Pulse ID from Data = %lu, from EVR: %lu\n",
               static_cast<unsigned long>(PULSEID(t)),
               static_cast<unsigned long>(evrCardSecondsSR(pCard)));
    }
    if (evrRWMutex_ps)
        for (ELLNODE *n = ellFirst(&evrFiducialFuncList_s); n; n = ellNext(n))
            printf("Registered fiducial function %p\n",
                   reinterpret_cast<void *>(reinterpret_cast<evrFiducialFunc_ts *>(n)->func));
    evrMessageReport(EVR_MESSAGE_FIDUCIAL, EVR_MESSAGE_FIDUCIAL_NAME, interest);
    evrMessageReport(EVR_MESSAGE_PATTERN, EVR_MESSAGE_PATTERN_NAME, interest);
    return interest;
}

// Adapts evrInitialize to the driver table's init entry.
long evrInit() { return evrInitialize(); }

} // namespace

extern "C" {
// Two entries, report then init, hence number 2.
drvet drvEvr = {2, reinterpret_cast<DRVSUPFUN>(evrReport), reinterpret_cast<DRVSUPFUN>(evrInit)};
}
epicsExportAddress(drvet, drvEvr);
