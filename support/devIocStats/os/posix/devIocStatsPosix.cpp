// IOC statistics, POSIX: kernel text (not on the VME target, whose layer has its own), host
// name and working directory.
#include <string>

#include <sys/utsname.h>
#include <unistd.h>

#include "devIocStats.h"

namespace {

// Text returned by every getter here on failure.
char notavail[] = "<not available>";
#if !defined(__rtems__) && !defined(VEXA_TARGET_RTEMS)
std::string versionstring;
#endif
char host[64];
char pwd[1024];

} // namespace

extern "C" {

#if !defined(__rtems__) && !defined(VEXA_TARGET_RTEMS)
int devIocStatsInitSystemInfo(void)
{
    // Built only while empty, so repeated initialisation keeps the first text; a failed uname
    // leaves it empty and the getter reports not available.
    if (versionstring.empty()) {
        utsname u{};
        if (uname(&u) == 0)
            versionstring = std::string(u.sysname) + " " + u.release + " " + u.machine;
    }
    return 0;
}

int devIocStatsGetKernelVersion(char **pval)
{
    if (versionstring.empty()) {
        *pval = notavail;
        return -1;
    }
    *pval = versionstring.data();
    return 0;
}

int devIocStatsGetBSPVersion(char **pval)
{
    *pval = notavail;
    return -1;
}

#endif

int devIocStatsInitHostInfo(void)
{
    return 0;
}

int devIocStatsGetHostname(char **pval)
{
    // One byte is kept back and set to zero below, since a truncated name may lack its terminator.
    if (gethostname(host, sizeof host - 1)) {
        *pval = notavail;
        return -1;
    }
    host[sizeof host - 1] = '\0';
    *pval = host;
    return 0;
}

int devIocStatsGetPwd(char **pval)
{
    // Fails, for instance, when the path with its terminator exceeds the 1024-byte buffer.
    if (!getcwd(pwd, sizeof pwd)) {
        *pval = notavail;
        return -1;
    }
    *pval = pwd;
    return 0;
}

} // extern "C"
