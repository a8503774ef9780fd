/* The processor's time base and the kernel clock's synchronisation state, as the timing
 * layer reads them. Everything platform-specific of the timing layer goes through here. */
#ifndef INC_evrTimeBase_H
#define INC_evrTimeBase_H

#include "epicsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lower 32 bits of the free-running time base; differences are taken unsigned and wrap. */
epicsUInt32 evrTimeBaseLow(void);
/* Time-base ticks per microsecond. */
double evrTimeBaseTicksPerUsec(void);
/* Result of the kernel's ntp_adjtime with a zero-filled request: 0 while the clock is
 * synchronised, non-zero (the clock state, or -1) otherwise. */
int evrNtpAdjtime(void);

/* Test hooks: a replacement time base, and a fixed ntp_adjtime result; null / 0 restore the
 * real ones. */
void evrTimeBaseOverride(epicsUInt32 (*read)(void));
void evrNtpAdjtimeOverride(int (*adjtime)(void));

#ifdef __cplusplus
}
#endif

#endif
