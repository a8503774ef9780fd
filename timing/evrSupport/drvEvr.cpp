// Timing driver: initialisation and the fiducial-function list.
//
// The timing tasks and the event receiver hook-up come with the driver's tasks; what is here
// is what other drivers register against during their own initialisation.
#include "drvEvr.h"

#include <new>

#include "epicsMutex.h"
#include "errlog.h"
#include "evrMessage.h"

namespace {

ELLLIST evrFiducialFuncList_s = ELLLIST_INIT;
epicsMutexId evrRWMutex_ps = nullptr;
int evrInitialized = 0; // 0 not yet, 1 done, -1 failed or under way

} // namespace

extern "C" {

int evrInitialize(void)
{
    if (evrInitialized == 1)
        return 0;
    if (evrInitialized == -1) {
        errlogPrintf("evrInitialize: error in previous call\n");
        return -1;
    }
    evrInitialized = -1;
    if (evrMessageCreate(EVR_MESSAGE_PATTERN_NAME, EVR_MESSAGE_PATTERN_SIZE) !=
            EVR_MESSAGE_PATTERN ||
        evrMessageCreate(EVR_MESSAGE_FIDUCIAL_NAME, EVR_MESSAGE_FIDUCIAL_SIZE) !=
            EVR_MESSAGE_FIDUCIAL)
        return -1;
    evrRWMutex_ps = epicsMutexCreate();
    if (!evrRWMutex_ps) {
        errlogPrintf("evrInitialize: unable to create the EVR fiducial function mutex\n");
        return -1;
    }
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
    auto *entry = new (std::nothrow) evrFiducialFunc_ts{};
    if (!entry) {
        errlogPrintf("evrTimeRegister: unable to allocate memory for the fiducial function\n");
        return -1;
    }
    entry->func = fiducialFunc;
    entry->arg = fiducialArg;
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
