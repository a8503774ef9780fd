/* One-shot hardware timers of the per-pulse setpoint unit: one board timer per unit, started
 * once per pulse; its routine runs at interrupt level. */
#ifndef INC_drvQebTimer_H
#define INC_drvQebTimer_H

#include "ellLib.h"

typedef void (*QEBTIMERISR)(void *arg);

typedef struct {
    ELLNODE node;
    unsigned clock_freq;
    unsigned id;
    QEBTIMERISR isr;
    void *arg;
} qebTimer_ts;

#ifdef __cplusplus
extern "C" {
#endif

/* A timer, or NULL when none is left (or no memory). */
qebTimer_ts *qebTimerSetup(QEBTIMERISR isr, void *arg);
/* The board support's result. */
int qebTimerStart(qebTimer_ts *pTimer, double delay_usec);
int qebTimerReport(void);
/* The count qebTimerStart loads for a delay on a clock. */
unsigned qebTimerCount(unsigned clock_freq, double delay_usec);

#ifdef __cplusplus
}
#endif

#endif
