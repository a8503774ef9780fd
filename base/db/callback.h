/* Callback threads: work queued from drivers, scanning and timers, run at three priorities. */
#ifndef INC_callback_H
#define INC_callback_H

#ifdef __cplusplus
extern "C" {
#endif

#define NUM_CALLBACK_PRIORITIES 3
#define priorityLow    0
#define priorityMedium 1
#define priorityHigh   2

typedef struct callbackPvt {
    void (*callback)(struct callbackPvt *);
    int priority;
    void *user;    /* for the user */
    void *timer;   /* for callbackRequestDelayed */
} CALLBACK;

typedef CALLBACK epicsCallback;
typedef void (*CALLBACKFUNC)(struct callbackPvt *);

#define callbackSetCallback(PFUN, PCALLBACK) ((PCALLBACK)->callback = (PFUN))
#define callbackSetPriority(PRIORITY, PCALLBACK) ((PCALLBACK)->priority = (PRIORITY))
#define callbackGetPriority(PRIORITY, PCALLBACK) ((PRIORITY) = (PCALLBACK)->priority)
#define callbackSetUser(USER, PCALLBACK) ((PCALLBACK)->user = (void *)(USER))
#define callbackGetUser(USER, PCALLBACK) ((USER) = (PCALLBACK)->user)

/* Starts the three threads (cbLow, cbMedium, cbHigh); later calls do nothing. */
long callbackInit(void);
/* Stops the threads after the work already queued. */
void callbackShutdown(void);
/* Queues the callback; S_db_bufFull (and a message) when its priority's queue is full. */
int callbackRequest(CALLBACK *pCallback);
/* Makes the callback process the record (record support process() under its lock). */
void callbackSetProcess(CALLBACK *pcallback, int Priority, void *pRec);
int callbackRequestProcessCallback(CALLBACK *pCallback, int Priority, void *pRec);
/* Queues the callback after a delay; a pending delayed request is replaced. */
void callbackRequestDelayed(CALLBACK *pCallback, double seconds);
void callbackCancelDelayed(CALLBACK *pcallback);
void callbackRequestProcessCallbackDelayed(CALLBACK *pCallback, int Priority, void *pRec,
                                           double seconds);
/* Queue length per priority; only before callbackInit. */
int callbackSetQueueSize(int size);
int callbackQueueShow(int reset);
/* Waits until everything queued before the call (delayed requests aside) has run. */
void callbackSync(void);

#ifdef __cplusplus
}
#endif

#ifndef S_db_bufFull
#include "errMdef.h"
#define S_db_bufFull (M_dbAccess | 68) /* Callback queue full */
#endif

#endif
