// The time stamp of a pulse, as the timing module gives it: the pulse identifier in the low
// 17 bits of the nanoseconds. Kept in this one place until the test sender can take it from
// the timing module itself.
#ifndef INC_zupaPulseId_H
#define INC_zupaPulseId_H

#include "epicsTime.h"

inline epicsTimeStamp zupaTestPulseStamp(unsigned pulseId)
{
    epicsTimeStamp ts{};
    epicsTimeGetCurrent(&ts);
    ts.nsec = (ts.nsec & ~0x1ffffu) | (pulseId & 0x1ffffu);
    if (ts.nsec >= 1000000000u) {
        ts.secPastEpoch += 1;
        ts.nsec = ((ts.nsec - 1000000000u) & ~0x1ffffu) | (pulseId & 0x1ffffu);
    }
    return ts;
}

#endif
