// The time stamp of a pulse as the timing module makes it: now, with the pulse identifier in
// the low 17 bits of the nanoseconds.
#ifndef INC_zupaPulseId_H
#define INC_zupaPulseId_H

#include "epicsTime.h"
#include "evrTime.h"

inline epicsTimeStamp zupaTestPulseStamp(unsigned pulseId)
{
    epicsTimeStamp ts{};
    epicsTimeGetCurrent(&ts);
    evrTimePutPulseID(&ts, pulseId);
    return ts;
}

#endif
