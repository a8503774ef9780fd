/* Time stamps: seconds and nanoseconds since the EPICS epoch, 1990-01-01 00:00 UTC. */
#ifndef INC_epicsTime_H
#define INC_epicsTime_H

#include <stddef.h>
#include <time.h>

#include "epicsTypes.h"
#include "errMdef.h"

/* Seconds from the POSIX epoch (1970) to the EPICS epoch (1990). */
#define POSIX_TIME_AT_EPICS_EPOCH 631152000u

typedef struct epicsTimeStamp {
    epicsUInt32 secPastEpoch;
    epicsUInt32 nsec;
} epicsTimeStamp;

/* Status values returned by the epicsTime and general-time routines. */
#define epicsTimeOK 0
#define epicsTimeERROR (-1)
#define S_time_noProvider     (M_time | 1) /* No time provider */
#define S_time_badEvent       (M_time | 2) /* Bad event number */
#define S_time_badArgs        (M_time | 3) /* Invalid arguments */
#define S_time_noMemory       (M_time | 4) /* Out of memory */
#define S_time_unsynchronized (M_time | 5) /* Provider not synchronized */
#define S_time_timezone       (M_time | 6) /* Invalid timezone */
#define S_time_conversion     (M_time | 7) /* Time conversion error */

/* Special event numbers for epicsTimeGetEvent (and a record's TSE field). */
#define epicsTimeEventCurrentTime 0
#define epicsTimeEventBestTime (-1)
#define epicsTimeEventDeviceTime (-2)

struct timespec;
struct timeval;

#ifdef __cplusplus
extern "C" {
#endif

/* Current time from the highest-priority working provider; never goes backwards. */
int epicsTimeGetCurrent(epicsTimeStamp *pDest);
/* Time of an event: 0 is the current time, -1 the event providers' best time. */
int epicsTimeGetEvent(epicsTimeStamp *pDest, int eventNumber);
/* Callable where no lock may be taken; only providers with an interrupt-safe getter answer. */
int epicsTimeGetCurrentInt(epicsTimeStamp *pDest);
int epicsTimeGetEventInt(epicsTimeStamp *pDest, int eventNumber);

/* Non-zero when nsec is below one second. */
int epicsTimeIsValid(const epicsTimeStamp *pTS);

int epicsTimeToTime_t(time_t *pDest, const epicsTimeStamp *pSrc);
int epicsTimeFromTime_t(epicsTimeStamp *pDest, time_t src);
int epicsTimeToTM(struct tm *pDest, unsigned long *pNSecDest, const epicsTimeStamp *pSrc);
int epicsTimeToGMTM(struct tm *pDest, unsigned long *pNSecDest, const epicsTimeStamp *pSrc);
int epicsTimeFromTM(epicsTimeStamp *pDest, const struct tm *pSrc, unsigned long nSecSrc);
int epicsTimeFromGMTM(epicsTimeStamp *pDest, const struct tm *pSrc, unsigned long nSecSrc);
int epicsTimeToTimespec(struct timespec *pDest, const epicsTimeStamp *pSrc);
int epicsTimeFromTimespec(epicsTimeStamp *pDest, const struct timespec *pSrc);
int epicsTimeToTimeval(struct timeval *pDest, const epicsTimeStamp *pSrc);
int epicsTimeFromTimeval(epicsTimeStamp *pDest, const struct timeval *pSrc);

/* left - right, signed. */
double epicsTimeDiffInSeconds(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight);
void epicsTimeAddSeconds(epicsTimeStamp *pDest, double secondsToAdd);

int epicsTimeEqual(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight);
int epicsTimeNotEqual(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight);
int epicsTimeLessThan(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight);
int epicsTimeLessThanEqual(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight);
int epicsTimeGreaterThan(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight);
int epicsTimeGreaterThanEqual(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight);

/* strftime in local time, plus "%f" / "%0<n>f" for the fraction of the second
 * (6 digits by default, n = 1..9 digits; truncated, never rounded). Returns the
 * number of characters written, terminator excluded. */
size_t epicsTimeToStrftime(char *pBuff, size_t bufLength, const char *pFormat,
                           const epicsTimeStamp *pTS);
void epicsTimeShow(const epicsTimeStamp *pTS, unsigned int interestLevel);

/* Reentrant wrappers of localtime and gmtime. */
int epicsTime_localtime(const time_t *clock, struct tm *result);
int epicsTime_gmtime(const time_t *clock, struct tm *result);

#ifdef __cplusplus
}
#endif

#endif
