// Configuration parameters and the environment.
#include "envDefs.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "epicsStdio.h"
#include "epicsString.h"
#include "errlog.h"
#include "osiSock.h"

extern char **environ;

namespace {

bool onlyBlanks(const char *p)
{
    // Trailing blanks after a number are accepted: "5064 \n" parses, "5064x" does not.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        p++;
    return *p == '\0';
}

// Ports below this are reserved for system services.
constexpr long firstUserPort = 5000;

} // namespace

extern "C" {

const char *envGetConfigParamPtr(const ENV_PARAM *pParam)
{
    if (!pParam || !pParam->name)
        return nullptr;
    // A set variable overrides the default even when set to an empty string, which then yields
    // NULL instead of the default.
    const char *value = std::getenv(pParam->name);
    if (!value)
        value = pParam->pdflt;
    if (value && value[0] == '\0')
        value = nullptr;
    return value;
}

char *envGetConfigParam(const ENV_PARAM *pParam, int bufDim, char *pBuf)
{
    const char *value = envGetConfigParamPtr(pParam);
    if (!value || !pBuf || bufDim < 1)
        return nullptr;
    // strncpy leaves the copy unterminated when the value fills bufDim - 1 bytes, so the last byte
    // is set explicitly; with bufDim 1 the result is "".
    std::strncpy(pBuf, value, size_t(bufDim) - 1);
    pBuf[bufDim - 1] = '\0';
    return pBuf;
}

long envGetDoubleConfigParam(const ENV_PARAM *pParam, double *pDouble)
{
    const char *text = envGetConfigParamPtr(pParam);
    if (!text)
        return -1;
    char *end;
    // errno is cleared first because strtod sets ERANGE on overflow but does not reset errno on
    // success.
    errno = 0;
    double d = std::strtod(text, &end);
    // Rejected are text with no number, text with anything but blanks after the number, and a
    // value out of range.
    if (end == text || !onlyBlanks(end) || errno == ERANGE) {
        errlogPrintf("Unable to find a real number in %s=%s\n", pParam->name, text);
        return -1;
    }
    *pDouble = d;
    return 0;
}

long envGetLongConfigParam(const ENV_PARAM *pParam, long *pLong)
{
    const char *text = envGetConfigParamPtr(pParam);
    if (!text)
        return -1;
    char *end;
    errno = 0;
    long l = std::strtol(text, &end, 10);
    if (end == text || !onlyBlanks(end) || errno == ERANGE) {
        errlogPrintf("Unable to find an integer in %s=%s\n", pParam->name, text);
        return -1;
    }
    *pLong = l;
    return 0;
}

long envGetBoolConfigParam(const ENV_PARAM *pParam, int *pBool)
{
    const char *text = envGetConfigParamPtr(pParam);
    if (!text)
        return -1;
    *pBool = epicsStrCaseCmp(text, "yes") == 0;
    return 0;
}

long envGetInetAddrConfigParam(const ENV_PARAM *pParam, struct in_addr *pAddr)
{
    const char *text = envGetConfigParamPtr(pParam);
    if (!text)
        return -1;
    struct sockaddr_in sin;
    // The default port passed is 0; only the address part is kept.
    if (aToIPAddr(text, 0u, &sin) == 0) {
        *pAddr = sin.sin_addr;
        return 0;
    }
    errlogPrintf("Unable to find an IP address or valid number in %s=%s\n", pParam->name, text);
    return -1;
}

unsigned short envGetInetPortConfigParam(const ENV_PARAM *pParam, unsigned short defaultPort)
{
    long port;
    if (envGetLongConfigParam(pParam, &port) != 0) {
        // An unset parameter quietly means the default; a bad one was reported above.
        if (envGetConfigParamPtr(pParam)) {
            errlogPrintf("EPICS Environment \"%s\" integer fetch failed\n", pParam->name);
            errlogPrintf("setting \"%s\" = %u\n", pParam->name, unsigned(defaultPort));
        }
        return defaultPort;
    }
    // 5000 is rejected, 5001 and 65535 are accepted, and 65536 is rejected.
    if (port <= firstUserPort || port > USHRT_MAX) {
        errlogPrintf("EPICS Environment \"%s\" out of range\n", pParam->name);
        errlogPrintf("Setting \"%s\" = %u\n", pParam->name, unsigned(defaultPort));
        return defaultPort;
    }
    return static_cast<unsigned short>(port);
}

long envPrtConfigParam(const ENV_PARAM *pParam)
{
    if (!pParam)
        return -1;
    const char *value = envGetConfigParamPtr(pParam);
    if (value)
        std::fprintf(epicsGetStdout(), "%s: %s\n", pParam->name, value);
    else
        std::fprintf(epicsGetStdout(), "%s is undefined\n", pParam->name);
    return 0;
}

long epicsPrtEnvParams(void)
{
    // The list ends at its NULL entry.
    for (const ENV_PARAM **p = env_param_list; *p; ++p)
        envPrtConfigParam(*p);
    return 0;
}

void epicsEnvSet(const char *name, const char *value)
{
    // An empty name or one containing '=' is rejected before setenv, which refuses such names.
    if (!name || !*name || std::strchr(name, '=')) {
        errlogPrintf("epicsEnvSet: bad environment variable name \"%s\"\n", name ? name : "");
        return;
    }
    if (!value) {
        errlogPrintf("epicsEnvSet: no value given for %s\n", name);
        return;
    }
    // The third argument 1 replaces a value already present.
    if (setenv(name, value, 1) != 0)
        errlogPrintf("epicsEnvSet: setenv(\"%s\", \"%s\") failed: %s\n", name, value,
                     std::strerror(errno));
}

void epicsEnvUnset(const char *name)
{
    if (!name || !*name || std::strchr(name, '=')) {
        errlogPrintf("epicsEnvUnset: bad environment variable name \"%s\"\n", name ? name : "");
        return;
    }
    if (unsetenv(name) != 0)
        errlogPrintf("epicsEnvUnset: unsetenv(\"%s\") failed: %s\n", name, std::strerror(errno));
}

void epicsEnvShow(const char *name)
{
    FILE *out = epicsGetStdout();
    if (!name || !*name) {
        // Empty entries of the environment are skipped.
        for (char **e = environ; e && *e; ++e)
            if (**e)
                std::fprintf(out, "%s\n", *e);
        return;
    }
    const char *value = std::getenv(name);
    if (value)
        std::fprintf(out, "%s=%s\n", name, value);
    else
        std::fprintf(out, "%s is not an environment variable.\n", name);
}

} // extern "C"
