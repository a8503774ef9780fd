// Time base and kernel clock state of the timing layer.
#include "evrTimeBase.h"

#include <atomic>

#include <sys/timex.h>

#include <bsp.h>

namespace {

// A null hook means the board's own source is used.
std::atomic<epicsUInt32 (*)(void)> timeBaseHook{nullptr};
std::atomic<int (*)(void)> adjtimeHook{nullptr};

} // namespace

extern "C" {

epicsUInt32 evrTimeBaseLow(void)
{
    if (auto hook = timeBaseHook.load(std::memory_order_acquire))
        return hook();
    return BSP_timebase_low();
}

double evrTimeBaseTicksPerUsec(void)
{
    return static_cast<double>(BSP_bus_frequency) / BSP_time_base_divisor / 1000.0;
}

int evrNtpAdjtime(void)
{
    if (auto hook = adjtimeHook.load(std::memory_order_acquire))
        return hook();
    // A zero-filled timex has modes 0, so the call only reads the clock state.
    struct timex request = {}; // modes 0: read only
    return ntp_adjtime(&request);
}

// Storing null falls back to the real source on the next read.
void evrTimeBaseOverride(epicsUInt32 (*read)(void)) { timeBaseHook.store(read); }

void evrNtpAdjtimeOverride(int (*adjtime)(void)) { adjtimeHook.store(adjtime); }

} // extern "C"
