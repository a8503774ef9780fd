// Time base and kernel clock state of the timing layer.
#include "evrTimeBase.h"

#include <atomic>
#include <ctime>

#include <sys/timex.h>

namespace {

std::atomic<epicsUInt32 (*)(void)> timeBaseHook{nullptr};
std::atomic<int (*)(void)> adjtimeHook{nullptr};

// Until the target's board support is linked in, the host clock stands in for the
// time base at the usual 33.33 MHz (bus 133.33 MHz, divisor 4000 per ms).
constexpr double hostBusFrequency = 133333333.0;
constexpr double hostTimeBaseDivisor = 4000.0;

epicsUInt32 hostTimeBase()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long ns = static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
                            static_cast<unsigned long long>(now.tv_nsec);
    return static_cast<epicsUInt32>(ns / 30ull);
}

} // namespace

extern "C" {

epicsUInt32 evrTimeBaseLow(void)
{
    if (auto hook = timeBaseHook.load(std::memory_order_acquire))
        return hook();
    return hostTimeBase();
}

double evrTimeBaseTicksPerUsec(void) { return hostBusFrequency / hostTimeBaseDivisor / 1000.0; }

int evrNtpAdjtime(void)
{
    if (auto hook = adjtimeHook.load(std::memory_order_acquire))
        return hook();
    struct timex request = {}; // modes 0: read only
    return ntp_adjtime(&request);
}

void evrTimeBaseOverride(epicsUInt32 (*read)(void)) { timeBaseHook.store(read); }

void evrNtpAdjtimeOverride(int (*adjtime)(void)) { adjtimeHook.store(adjtime); }

} // extern "C"
