// One-shot hardware timers of the per-pulse setpoint unit.
#include "drvQebTimer.h"

#include <bsp.h>
#include <cstdlib>

#include "epicsMutex.h"
#include "epicsThread.h"
#include "errlog.h"

namespace {

// Hands out one board timer per setup call, numbered in order until the board's count of instances
// is reached, and starts each as a one-shot delay converted from microseconds to clock counts. The
// list records what was allocated so qebTimerReport can print it. Its mutex is made once, on the
// first setup.
ELLLIST qebTimerList_s = ELLLIST_INIT;
epicsMutexId qebTimerMutex = nullptr;
epicsThreadOnceId qebTimerOnce = EPICS_THREAD_ONCE_INIT;

void qebTimerInit(void *) { qebTimerMutex = epicsMutexMustCreate(); }

} // namespace

extern "C" {

unsigned qebTimerCount(unsigned clock_freq, double delay_usec)
{
    // The count is cut toward zero; example: 33333333 Hz and 500 microseconds give 16666.67, so
    // 16666.
    return static_cast<unsigned>(clock_freq * delay_usec * 0.000001);
}

qebTimer_ts *qebTimerSetup(QEBTIMERISR isr, void *arg)
{
    epicsThreadOnce(&qebTimerOnce, qebTimerInit, nullptr);
    auto *pTimer = static_cast<qebTimer_ts *>(calloc(1, sizeof(qebTimer_ts)));
    if (!pTimer)
        return nullptr;
    epicsMutexLock(qebTimerMutex);
    // The id is the number of timers already set up, so ids run 0, 1, 2 and the first id the board
    // lacks is refused.
    unsigned id = static_cast<unsigned>(ellCount(&qebTimerList_s));
    if (static_cast<int>(id) >= BSP_timer_instances()) {
        epicsMutexUnlock(qebTimerMutex);
        free(pTimer);
        return nullptr;
    }
    pTimer->id = id;
    pTimer->clock_freq = BSP_timer_clock_get(id);
    pTimer->isr = isr;
    pTimer->arg = arg;
    BSP_timer_setup(id, isr, arg, 0);
    ellAdd(&qebTimerList_s, &pTimer->node);
    epicsMutexUnlock(qebTimerMutex);
    return pTimer;
}

int qebTimerStart(qebTimer_ts *pTimer, double delay_usec)
{
    return BSP_timer_start(pTimer->id, qebTimerCount(pTimer->clock_freq, delay_usec));
}

int qebTimerReport(void)
{
    errlogPrintf("drvQebTimer: %d timers have been allocated.\n", ellCount(&qebTimerList_s));
    for (auto *p = reinterpret_cast<qebTimer_ts *>(ellFirst(&qebTimerList_s)); p;
         p = reinterpret_cast<qebTimer_ts *>(ellNext(&p->node))) {
        errlogPrintf("Timer (%p)\n", static_cast<void *>(p));
        errlogPrintf("    id        : %d\n", static_cast<int>(p->id));
        errlogPrintf("    clock_freq: %d\n", static_cast<int>(p->clock_freq));
        errlogPrintf("    isr       : %p\n", reinterpret_cast<void *>(p->isr));
        errlogPrintf("    arg of isr: %p\n", p->arg);
    }
    return 0;
}

} // extern "C"
