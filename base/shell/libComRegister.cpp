/* Shell commands of the common library. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "envDefs.h"
#include "epicsMutex.h"
#include "epicsString.h"
#include "epicsThread.h"
#include "epicsExport.h"
#include "errlog.h"
#include "generalTime.h"

#include "iocsh.h"
#include "libComRegister.h"

namespace {

/* echo */
const iocshArg echoArg0 = {"string", iocshArgString};
const iocshArg *const echoArgs[] = {&echoArg0};
const iocshFuncDef echoFuncDef = {"echo", 1, echoArgs};
// Prints the single string argument with C-style escapes translated, then a newline, or only the
// newline when no argument was given. Only the first word after the command reaches it, so 'echo
// one two' prints just 'one'.
void echoCallFunc(const iocshArgBuf *args)
{
    char *str = args[0].sval;
    if (str) {
        /* Escapes only shrink the text, so it can be translated in place. */
        epicsStrnRawFromEscaped(str, std::strlen(str) + 1, str, std::strlen(str));
        std::printf("%s\n", str);
    } else {
        std::printf("\n");
    }
}

/* cd */
const iocshArg chdirArg0 = {"directory name", iocshArgString};
const iocshArg *const chdirArgs[] = {&chdirArg0};
const iocshFuncDef chdirFuncDef = {"cd", 1, chdirArgs};
void chdirCallFunc(const iocshArgBuf *args)
{
    const char *dir = args[0].sval;
    // A missing name is reported on stderr and no change is tried; a failing chdir is reported
    // with the strerror text for errno.
    if (!dir) {
        std::fprintf(stderr, "cd: missing directory name\n");
        return;
    }
    if (::chdir(dir) != 0)
        std::fprintf(stderr, "cd: can't change to \"%s\": %s\n", dir, std::strerror(errno));
}

/* pwd */
const iocshFuncDef pwdFuncDef = {"pwd", 0, nullptr};
void pwdCallFunc(const iocshArgBuf *)
{
    // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles and the call
    // repeats: 256, then 512, 1024 and so on. Any other errno ends the command with a message. On
    // success the path is NUL-terminated inside buf, so c_str() prints just the path and not the
    // spare zero bytes.
    std::string buf(256, '\0');
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) {
            std::fprintf(stderr, "pwd: %s\n", std::strerror(errno));
            return;
        }
        buf.resize(buf.size() * 2);
    }
    std::printf("%s\n", buf.c_str());
}

/* epicsEnvSet */
const iocshArg epicsEnvSetArg0 = {"name", iocshArgString};
const iocshArg epicsEnvSetArg1 = {"value", iocshArgString};
const iocshArg *const epicsEnvSetArgs[] = {&epicsEnvSetArg0, &epicsEnvSetArg1};
const iocshFuncDef epicsEnvSetFuncDef = {"epicsEnvSet", 2, epicsEnvSetArgs};
void epicsEnvSetCallFunc(const iocshArgBuf *args)
{
    const char *name = args[0].sval;
    const char *value = args[1].sval;
    // Both arguments are required; each missing one gets its own message on stdout and epicsEnvSet
    // is not called.
    if (!name) {
        std::printf("Missing environment variable name argument.\n");
        return;
    }
    if (!value) {
        std::printf("Missing environment variable value argument.\n");
        return;
    }
    epicsEnvSet(name, value);
}

/* epicsParamShow */
const iocshFuncDef epicsParamShowFuncDef = {"epicsParamShow", 0, nullptr};
void epicsParamShowCallFunc(const iocshArgBuf *)
{
    epicsPrtEnvParams();
}

/* epicsEnvShow */
const iocshArg epicsEnvShowArg0 = {"[name]", iocshArgString};
const iocshArg *const epicsEnvShowArgs[] = {&epicsEnvShowArg0};
const iocshFuncDef epicsEnvShowFuncDef = {"epicsEnvShow", 1, epicsEnvShowArgs};
void epicsEnvShowCallFunc(const iocshArgBuf *args)
{
    epicsEnvShow(args[0].sval);
}

/* epicsThreadSleep */
const iocshArg threadSleepArg0 = {"seconds", iocshArgDouble};
const iocshArg *const threadSleepArgs[] = {&threadSleepArg0};
const iocshFuncDef threadSleepFuncDef = {"epicsThreadSleep", 1, threadSleepArgs};
void threadSleepCallFunc(const iocshArgBuf *args)
{
    epicsThreadSleep(args[0].dval);
}

/* epicsThreadShowAll */
const iocshArg threadShowAllArg0 = {"level", iocshArgInt};
const iocshArg *const threadShowAllArgs[] = {&threadShowAllArg0};
const iocshFuncDef threadShowAllFuncDef = {"epicsThreadShowAll", 1, threadShowAllArgs};
void threadShowAllCallFunc(const iocshArgBuf *args)
{
    // The level is cast to unsigned, so a negative level such as -1 arrives as the largest
    // unsigned value.
    epicsThreadShowAll(unsigned(args[0].ival));
}

/* epicsMutexShowAll */
const iocshArg mutexShowAllArg0 = {"onlyLocked", iocshArgInt};
const iocshArg mutexShowAllArg1 = {"level", iocshArgInt};
const iocshArg *const mutexShowAllArgs[] = {&mutexShowAllArg0, &mutexShowAllArg1};
const iocshFuncDef mutexShowAllFuncDef = {"epicsMutexShowAll", 2, mutexShowAllArgs};
void mutexShowAllCallFunc(const iocshArgBuf *args)
{
    // onlyLocked is passed through as given, while level is cast to unsigned as in
    // epicsThreadShowAll.
    epicsMutexShowAll(args[0].ival, unsigned(args[1].ival));
}

/* errlogInit */
const iocshArg errlogInitArg0 = {"bufsize", iocshArgInt};
const iocshArg *const errlogInitArgs[] = {&errlogInitArg0};
const iocshFuncDef errlogInitFuncDef = {"errlogInit", 1, errlogInitArgs};
void errlogInitCallFunc(const iocshArgBuf *args)
{
    errlogInit(args[0].ival);
}

/* generalTimeReport */
const iocshArg generalTimeReportArg0 = {"interest_level", iocshArgInt};
const iocshArg *const generalTimeReportArgs[] = {&generalTimeReportArg0};
const iocshFuncDef generalTimeReportFuncDef = {"generalTimeReport", 1, generalTimeReportArgs};
void generalTimeReportCallFunc(const iocshArgBuf *args)
{
    generalTimeReport(args[0].ival);
}

/* system */
const iocshArg systemArg0 = {"command string", iocshArgString};
const iocshArg *const systemArgs[] = {&systemArg0};
const iocshFuncDef systemFuncDef = {"system", 1, systemArgs};
void systemCallFunc(const iocshArgBuf *args)
{
    if (!args[0].sval)
        return;
    // stdout is flushed first so text the shell has buffered appears before anything the command
    // interpreter writes to the same stream. A missing argument runs nothing and prints nothing.
    std::fflush(stdout);
    int status = std::system(args[0].sval);
    (void)status;
}

} // namespace

// Registers eleven commands; system is left to iocshSystemCommand. Registering a name again
// replaces the earlier entry, so calling this more than once re-registers the same set rather than
// adding copies.
extern "C" void libComRegister(void)
{
    iocshRegister(&echoFuncDef, echoCallFunc);
    iocshRegister(&chdirFuncDef, chdirCallFunc);
    iocshRegister(&pwdFuncDef, pwdCallFunc);
    iocshRegister(&epicsEnvSetFuncDef, epicsEnvSetCallFunc);
    iocshRegister(&epicsParamShowFuncDef, epicsParamShowCallFunc);
    iocshRegister(&epicsEnvShowFuncDef, epicsEnvShowCallFunc);
    iocshRegister(&threadSleepFuncDef, threadSleepCallFunc);
    iocshRegister(&threadShowAllFuncDef, threadShowAllCallFunc);
    iocshRegister(&mutexShowAllFuncDef, mutexShowAllCallFunc);
    iocshRegister(&errlogInitFuncDef, errlogInitCallFunc);
    iocshRegister(&generalTimeReportFuncDef, generalTimeReportCallFunc);
}

extern "C" void iocshSystemCommand(void)
{
    // std::system with a null pointer returns nonzero only when a command processor is available,
    // so the system command is registered only where it can actually run.
    if (std::system(nullptr))
        iocshRegister(&systemFuncDef, systemCallFunc);
}
// Exports iocshSystemCommand as a registrar, so it can be invoked by name rather than only by a
// direct call.
epicsExportRegistrar(iocshSystemCommand);
