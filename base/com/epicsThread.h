/* Threads: creation by name and priority, sleeping, suspension, once-only initialisation and
 * thread-private storage. Priorities run 0 (lowest) to 99 (highest). */
#ifndef INC_epicsThread_H
#define INC_epicsThread_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*EPICSTHREADFUNC)(void *parm);

#define epicsThreadPriorityMax          99
#define epicsThreadPriorityMin           0

/* Some commonly used priorities */
#define epicsThreadPriorityLow          10
#define epicsThreadPriorityMedium       50
#define epicsThreadPriorityHigh         90

/* The priorities the IOC's own threads use */
#define epicsThreadPriorityCAServerLow  20
#define epicsThreadPriorityCAServerHigh 40
#define epicsThreadPriorityScanLow      60
#define epicsThreadPriorityScanHigh     70
#define epicsThreadPriorityIocsh        91
#define epicsThreadPriorityBaseMax      91

typedef enum {
    epicsThreadStackSmall, epicsThreadStackMedium, epicsThreadStackBig
} epicsThreadStackSizeClass;

typedef enum {
    epicsThreadBooleanStatusFailure, epicsThreadBooleanStatusSuccess
} epicsThreadBooleanStatus;

unsigned int epicsThreadGetStackSize(epicsThreadStackSizeClass size);

typedef struct epicsThreadOSD *epicsThreadId;

typedef epicsThreadId epicsThreadOnceId;
#define EPICS_THREAD_ONCE_INIT 0

/* Runs func(arg) exactly once per id; concurrent callers return only after it has run. */
void epicsThreadOnce(epicsThreadOnceId *id, EPICSTHREADFUNC func, void *arg);

/* Returns 0 when the thread cannot be created (a message says why). */
epicsThreadId epicsThreadCreate(const char *name, unsigned int priority, unsigned int stackSize,
                                EPICSTHREADFUNC funptr, void *parm);
/* As epicsThreadCreate, but a failure stops the calling thread (cantProceed). */
epicsThreadId epicsThreadMustCreate(const char *name, unsigned int priority,
                                    unsigned int stackSize, EPICSTHREADFUNC funptr, void *parm);

void epicsThreadSuspendSelf(void);
void epicsThreadResume(epicsThreadId id);
unsigned int epicsThreadGetPriority(epicsThreadId id);
unsigned int epicsThreadGetPrioritySelf(void);
void epicsThreadSetPriority(epicsThreadId id, unsigned int priority);
epicsThreadBooleanStatus epicsThreadHighestPriorityLevelBelow(unsigned int priority,
                                                              unsigned *pPriorityJustBelow);
epicsThreadBooleanStatus epicsThreadLowestPriorityLevelAbove(unsigned int priority,
                                                             unsigned *pPriorityJustAbove);
int epicsThreadIsEqual(epicsThreadId id1, epicsThreadId id2);
int epicsThreadIsSuspended(epicsThreadId id);
void epicsThreadSleep(double seconds);
double epicsThreadSleepQuantum(void);
epicsThreadId epicsThreadGetIdSelf(void);
/* 0 when no live thread has that name. */
epicsThreadId epicsThreadGetId(const char *name);
int epicsThreadGetCPUs(void);

const char *epicsThreadGetNameSelf(void);
/* Copies the name into name[size], always terminated. */
void epicsThreadGetName(epicsThreadId id, char *name, size_t size);

int epicsThreadIsOkToBlock(void);
void epicsThreadSetOkToBlock(int isOkToBlock);

void epicsThreadShowAll(unsigned int level);
void epicsThreadShow(epicsThreadId id, unsigned int level);

typedef struct epicsThreadPrivateOSD *epicsThreadPrivateId;
epicsThreadPrivateId epicsThreadPrivateCreate(void);
void epicsThreadPrivateDelete(epicsThreadPrivateId id);
void epicsThreadPrivateSet(epicsThreadPrivateId, void *);
void *epicsThreadPrivateGet(epicsThreadPrivateId);

#ifdef __cplusplus
}
#endif

#endif
