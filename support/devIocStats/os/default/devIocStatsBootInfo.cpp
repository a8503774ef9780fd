// IOC statistics, shared defaults of both builds: the boot line and the start-up script.
#include "devIocStats.h"

#if defined(__rtems__) || defined(VEXA_TARGET_RTEMS)
#include <rtems/rtems_bsdnet.h>
#endif

namespace {
[[maybe_unused]] char notImplemented[] = "<not implemented>";
[[maybe_unused]] char notAvailable[] = "<not available>";
} // namespace

extern "C" {

int devIocStatsInitBootInfo(void)
{
    return 0;
}

int devIocStatsGetBootLine(char **pval)
{
#if defined(__rtems__) || defined(VEXA_TARGET_RTEMS)
    // A board that booted without BOOTP has no line.
    if (!rtems_bsdnet_bootp_cmdline) {
        *pval = notAvailable;
        return -1;
    }
    *pval = rtems_bsdnet_bootp_cmdline;
#else
    *pval = notImplemented;
#endif
    return 0;
}

int devIocStatsGetStartupScript(char **pval)
{
    return devIocStatsGetStartupScriptDefault(pval);
}

} // extern "C"
