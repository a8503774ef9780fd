// IOC statistics, POSIX: kernel text, host name and working directory.
#include <string>

#include <sys/utsname.h>
#include <unistd.h>

#include "devIocStats.h"

namespace {

char notavail[] = "<not available>";
std::string versionstring;
char host[64];
char pwd[1024];

} // namespace

extern "C" {

int devIocStatsInitSystemInfo(void)
{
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

int devIocStatsInitHostInfo(void)
{
    return 0;
}

int devIocStatsGetHostname(char **pval)
{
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
    if (!getcwd(pwd, sizeof pwd)) {
        *pval = notavail;
        return -1;
    }
    *pval = pwd;
    return 0;
}

} // extern "C"
