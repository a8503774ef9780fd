/* Time stamps: seconds and nanoseconds since the EPICS epoch, 1990-01-01 00:00 UTC. */
#ifndef INC_epicsTime_H
#define INC_epicsTime_H

#include "epicsTypes.h"

/* Seconds from the POSIX epoch (1970) to the EPICS epoch (1990). */
#define POSIX_TIME_AT_EPICS_EPOCH 631152000u

typedef struct epicsTimeStamp {
    epicsUInt32 secPastEpoch;
    epicsUInt32 nsec;
} epicsTimeStamp;

#endif
