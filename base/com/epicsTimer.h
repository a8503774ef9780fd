/* Timers: one-shot callbacks at a time or after a delay, run by a timer queue. An active queue
 * has its own thread; a passive queue runs the expired timers when its owner asks. */
#ifndef INC_epicsTimer_H
#define INC_epicsTimer_H

#include "epicsTime.h"

typedef struct epicsTimerForC *epicsTimerId;
typedef void (*epicsTimerCallback)(void *pPrivate);

typedef struct epicsTimerQueueActiveForC *epicsTimerQueueId;
typedef struct epicsTimerQueuePassiveForC *epicsTimerQueuePassiveId;
typedef void (*epicsTimerQueueNotifyReschedule)(void *pPrivate);
typedef void (*epicsTimerQueueNotifyQuantum)(void *pPrivate);

#ifdef __cplusplus
extern "C" {
#endif

/* With okToShare, queues of the same thread priority are one queue, counted per allocation. */
epicsTimerQueueId epicsTimerQueueAllocate(int okToShare, unsigned int threadPriority);
void epicsTimerQueueRelease(epicsTimerQueueId queue);
epicsTimerId epicsTimerQueueCreateTimer(epicsTimerQueueId queue, epicsTimerCallback callback,
                                        void *arg);
/* Cancels the timer (waiting for a running callback) and frees it. */
void epicsTimerQueueDestroyTimer(epicsTimerQueueId queue, epicsTimerId timer);
void epicsTimerQueueShow(epicsTimerQueueId queue, unsigned int level);

/* reschedule is called when a newly started timer becomes the first to expire. */
epicsTimerQueuePassiveId epicsTimerQueuePassiveCreate(epicsTimerQueueNotifyReschedule reschedule,
                                                      epicsTimerQueueNotifyQuantum quantum,
                                                      void *pPrivate);
void epicsTimerQueuePassiveDestroy(epicsTimerQueuePassiveId queue);
epicsTimerId epicsTimerQueuePassiveCreateTimer(epicsTimerQueuePassiveId queue,
                                               epicsTimerCallback callback, void *arg);
void epicsTimerQueuePassiveDestroyTimer(epicsTimerQueuePassiveId queue, epicsTimerId timer);
/* Runs every timer expired by now, earliest first, in the calling thread (one thread at a
 * time); returns the delay to the next expiry (DBL_MAX when none is pending). */
double epicsTimerQueuePassiveProcess(epicsTimerQueuePassiveId queue);
double epicsTimerQueuePassiveGetDelayToNextExpire(epicsTimerQueuePassiveId queue);
void epicsTimerQueuePassiveShow(epicsTimerQueuePassiveId queue, unsigned int level);

/* Starting a pending timer reschedules it. Timers expire in time order, equal times in the
 * order they were started. */
void epicsTimerStartTime(epicsTimerId timer, const epicsTimeStamp *pTime);
void epicsTimerStartDelay(epicsTimerId timer, double delaySeconds);
/* On return the callback is neither running (unless called from the callback itself) nor
 * due to run. A start while the cancel waits for a running callback is ignored. */
void epicsTimerCancel(epicsTimerId timer);
/* Seconds until expiry (0 when overdue), or -DBL_MAX when the timer is not pending. */
double epicsTimerGetExpireDelay(epicsTimerId timer);
void epicsTimerShow(epicsTimerId timer, unsigned int level);

#ifdef __cplusplus
}
#endif

#endif
