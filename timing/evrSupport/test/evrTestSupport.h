// Test fixtures of the timing layer: a settable time base, system clock and kernel clock
// state, captured messages, and synthetic patterns fed through the slots and the pipeline.
#ifndef INC_evrTestSupport_H
#define INC_evrTestSupport_H

#include "comTestCapture.h"
#include "evrMessage.h"
#include "evrPattern.h"
#include "evrTime.h"

namespace evrtest {

// Time base: installs the fake on first use.
void timeBaseSet(epicsUInt32 ticks);
void timeBaseAdvance(epicsUInt32 ticks);

// System clock: a current-time provider ahead of the OS clock, moving only when told to.
epicsTimeStamp clockNow();
void clockAdvance(double seconds);

// Result the kernel's ntp_adjtime gives (0: synchronised).
void ntpResult(int result);

// A valid pattern (type 1, version 1) for pulseId at the given time, in a time slot, with a
// valid MPS word.
evrMessagePattern_ts makePattern(epicsUInt32 pulseId, epicsTimeStamp time,
                                 epicsUInt32 timeSlot = 1);
// Pattern at the system clock plus ms milliseconds.
evrMessagePattern_ts patternNow(epicsUInt32 pulseId, double ms = 0.0, epicsUInt32 timeSlot = 1);

// The data-buffer side: the pattern as big-endian bytes, read into words as the driver does.
void writePattern(const evrMessagePattern_ts &pattern);
// One fiducial as the timing task runs it: latch, pattern reception, pipeline advance.
// Returns evrPattern's status.
int fiducial();
// A timing task wait that timed out: three advances, each with a timeout pattern.
void fiducialTimeout();

// Fresh PATTERN and FIDUCIAL slots, the pipeline set up, a new second on the clock, the
// kernel clock synchronised; every pipeline entry then holds an invalid pattern.
void freshTiming();

} // namespace evrtest

#endif
