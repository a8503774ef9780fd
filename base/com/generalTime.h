/* General time: time providers registered by name and priority, asked in priority order. */
#ifndef INC_generalTime_H
#define INC_generalTime_H

#include "epicsTime.h"

/* Event numbers 0 .. NUM_TIME_EVENTS-1 are valid, plus epicsTimeEventBestTime. */
#define NUM_TIME_EVENTS 256

/* Priority of the built-in "OS Clock" current provider and "Last Resort Event" provider. */
#define LAST_RESORT_PRIORITY 999

typedef int (*TIMECURRENTFUN)(epicsTimeStamp *pDest);
typedef int (*TIMEEVENTFUN)(epicsTimeStamp *pDest, int eventNumber);

#ifdef __cplusplus
extern "C" {
#endif

/* Sets up the framework and registers the OS clock; every entry point calls it, so
 * calling it directly is only needed to have the providers in place early. */
void generalTime_Init(void);
void generalTime_InitOnce(void *arg);

/* Providers with the lower priority number are asked first; equal priorities in
 * registration order. A provider returns epicsTimeOK when it has a time. */
int generalTimeRegisterCurrentProvider(const char *name, int priority, TIMECURRENTFUN getTime);
int generalTimeRegisterEventProvider(const char *name, int priority, TIMEEVENTFUN getEvent);
/* Adds an interrupt-safe getter to the provider already registered under this name and
 * priority; S_time_noProvider when there is none. */
int generalTimeAddIntCurrentProvider(const char *name, int priority, TIMECURRENTFUN getTime);
int generalTimeAddIntEventProvider(const char *name, int priority, TIMEEVENTFUN getEvent);

/* Current time from the providers, skipping those of priority ignorePrio; *pPrio gets the
 * priority of the provider that answered. */
int generalTimeGetExceptPriority(epicsTimeStamp *pDest, int *pPrio, int ignorePrio);
int generalTimeGetCurrentPriority(epicsTimeStamp *pDest, int *pPrio);
int generalTimeGetEventPriority(epicsTimeStamp *pDest, int eventNumber, int *pPrio);

/* Registers a provider (priority 999) that answers any event with the current time. */
int installLastResortEventProvider(void);

/* Times a provider stepped back and the previous time was handed out again. */
void generalTimeResetErrorCounts(void);
int generalTimeGetErrorCounts(void);

/* Name of the provider that gave the last time, or NULL when the last attempt failed. */
const char *generalTimeCurrentProviderName(void);
const char *generalTimeEventProviderName(void);
const char *generalTimeHighestCurrentName(void);
const char *generalTimeCurrentTpName(void);
const char *generalTimeEventTpName(void);
/* Older registration names. */
int generalTimeCurrentTpRegister(const char *name, int priority, TIMECURRENTFUN getTime);
int generalTimeEventTpRegister(const char *name, int priority, TIMEEVENTFUN getEvent);

long generalTimeReport(int level);

#ifdef __cplusplus
}
#endif

#endif
