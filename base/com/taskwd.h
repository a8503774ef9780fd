/* Task watchdog: a low-priority thread looks at the registered threads periodically and
 * reports those found suspended. */
#ifndef INC_taskwd_H
#define INC_taskwd_H

#include "epicsThread.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds between two checks; may be changed at any time (tests shorten it). */
extern double taskwdPeriod;

void taskwdInit(void);

typedef void (*TASKWDFUNC)(void *usr);
/* tid 0 means the calling thread. callback(usr) runs when the thread is found suspended. */
void taskwdInsert(epicsThreadId tid, TASKWDFUNC callback, void *usr);
void taskwdRemove(epicsThreadId tid);

/* Monitors hear about every watched thread. */
typedef struct {
    void (*insert)(void *usr, epicsThreadId tid);
    void (*notify)(void *usr, epicsThreadId tid, int fatal);
    void (*remove)(void *usr, epicsThreadId tid);
} taskwdMonitor;

void taskwdMonitorAdd(const taskwdMonitor *funcs, void *usr);
void taskwdMonitorDel(const taskwdMonitor *funcs, void *usr);

/* callback(usr, tid) runs whenever any watched thread is found suspended. */
typedef void (*TASKWDANYFUNC)(void *usr, epicsThreadId tid);
void taskwdAnyInsert(void *key, TASKWDANYFUNC callback, void *usr);
void taskwdAnyRemove(void *key);

void taskwdShow(int level);

#ifdef __cplusplus
}
#endif

#endif
