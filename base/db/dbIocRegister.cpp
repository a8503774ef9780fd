// Shell commands of the run-time database.
#include "asDbLib.h"
#include "callback.h"
#include "dbAccess.h"
#include "dbCa.h"
#include "dbEvent.h"
#include "dbLock.h"
#include "dbNotify.h"
#include "dbScan.h"
#include "dbServer.h"
#include "dbTest.h"
#include "iocInit.h"
#include "iocsh.h"

namespace {

const iocshArg argPv = {"record name", iocshArgString};
const iocshArg argLevel = {"interest level", iocshArgInt};
const iocshArg argValue = {"value", iocshArgString};

// Each command macro defines NAMEDef, with the stringized NAME as the shell command name, and
// NAMECall, which runs CALL as pasted. CALL may therefore use args.
#define CMD0(NAME, CALL) \
    const iocshFuncDef NAME##Def = {#NAME, 0, nullptr}; \
    void NAME##Call(const iocshArgBuf *) { CALL; }

// With one argument, CALL reads args[0] through the member matching the argument's type: sval for
// strings, ival for ints, dval for doubles.
#define CMD1(NAME, A1, CALL) \
    const iocshArg *const NAME##Args[] = {&A1}; \
    const iocshFuncDef NAME##Def = {#NAME, 1, NAME##Args}; \
    void NAME##Call(const iocshArgBuf *args) { CALL; }

// The argument order in NAME##Args is the order the shell passes them, so args[0] is A1 and
// args[1] is A2.
#define CMD2(NAME, A1, A2, CALL) \
    const iocshArg *const NAME##Args[] = {&A1, &A2}; \
    const iocshFuncDef NAME##Def = {#NAME, 2, NAME##Args}; \
    void NAME##Call(const iocshArgBuf *args) { CALL; }

// In these lines NAME is also the C function that CALL invokes, so each shell command carries the
// same name as the function it runs.
CMD0(iocInit, iocInit())
CMD0(iocBuild, iocBuild())
CMD0(iocRun, iocRun())
CMD0(iocPause, iocPause())

const iocshArg argPvName = {"pv name", iocshArgString};
// The record-access test commands: dbgf, dbpf and dbtpn take a PV name with a value, and dbpr and
// dbtr take a record name.
CMD1(dbgf, argPvName, dbgf(args[0].sval))
CMD2(dbpf, argPvName, argValue, dbpf(args[0].sval, args[1].sval))
CMD2(dbpr, argPv, argLevel, dbpr(args[0].sval, args[1].ival))
CMD1(dbtr, argPv, dbtr(args[0].sval))
CMD2(dbtpn, argPvName, argValue, dbtpn(args[0].sval, args[1].sval))
CMD0(dbNotifyDump, dbNotifyDump())

const iocshArg argDriver = {"driver name", iocshArgString};
// The report commands. dbel and dbsr take an unsigned level, so their int argument is cast before
// the call.
CMD2(dbior, argDriver, argLevel, dbior(args[0].sval, args[1].ival))
CMD0(dbhcr, dbhcr())
CMD2(dbcar, argPv, argLevel, dbcar(args[0].sval, args[1].ival))
const iocshArg argVerbose = {"verbose", iocshArgInt};
CMD1(dbnr, argVerbose, dbnr(args[0].ival))
CMD2(dbel, argPv, argLevel, dbel(args[0].sval, static_cast<unsigned>(args[1].ival)))
CMD2(dblsr, argPv, argLevel, dblsr(args[0].sval, args[1].ival))
CMD1(dbLockShowLocked, argLevel, dbLockShowLocked(args[0].ival))
CMD1(dbsr, argLevel, dbsr(static_cast<unsigned>(args[0].ival)))

const iocshArg argRate = {"rate", iocshArgDouble};
CMD1(scanppl, argRate, scanppl(args[0].dval))
const iocshArg argEvent = {"event number", iocshArgInt};
CMD1(scanpel, argEvent, scanpel(args[0].sval ? args[0].ival : -1))
CMD0(scanpiol, scanpiol())

const iocshArg argSize = {"bufsize", iocshArgInt};
// callbackSetQueueSize and scanOnceSetQueueSize share the one "bufsize" argument description.
CMD1(callbackSetQueueSize, argSize, callbackSetQueueSize(args[0].ival))
const iocshArg argReset = {"reset", iocshArgInt};
CMD1(callbackQueueShow, argReset, callbackQueueShow(args[0].ival))
CMD1(scanOnceSetQueueSize, argSize, scanOnceSetQueueSize(args[0].ival))

const iocshArg argAcf = {"ascf", iocshArgString};
// The access-security commands: a file name and substitutions, then asInit, and asdbdump to print
// the result.
CMD1(asSetFilename, argAcf, asSetFilename(args[0].sval))
const iocshArg argSubst = {"substitutions", iocshArgString};
CMD1(asSetSubstitutions, argSubst, asSetSubstitutions(args[0].sval))
CMD0(asInit, asInit())
CMD0(asdbdump, asdbdump())

void registerCommands()
{
    // Each call pairs a definition made by the macros above with its call function; both names
    // come from the same NAME.
    iocshRegister(&iocInitDef, iocInitCall);
    iocshRegister(&iocBuildDef, iocBuildCall);
    iocshRegister(&iocRunDef, iocRunCall);
    iocshRegister(&iocPauseDef, iocPauseCall);
    iocshRegister(&dbgfDef, dbgfCall);
    iocshRegister(&dbpfDef, dbpfCall);
    iocshRegister(&dbprDef, dbprCall);
    iocshRegister(&dbtrDef, dbtrCall);
    iocshRegister(&dbtpnDef, dbtpnCall);
    iocshRegister(&dbNotifyDumpDef, dbNotifyDumpCall);
    iocshRegister(&dbiorDef, dbiorCall);
    iocshRegister(&dbhcrDef, dbhcrCall);
    iocshRegister(&dbcarDef, dbcarCall);
    iocshRegister(&dbnrDef, dbnrCall);
    iocshRegister(&dbelDef, dbelCall);
    iocshRegister(&dblsrDef, dblsrCall);
    iocshRegister(&dbLockShowLockedDef, dbLockShowLockedCall);
    iocshRegister(&dbsrDef, dbsrCall);
    iocshRegister(&scanpplDef, scanpplCall);
    iocshRegister(&scanpelDef, scanpelCall);
    iocshRegister(&scanpiolDef, scanpiolCall);
    iocshRegister(&callbackSetQueueSizeDef, callbackSetQueueSizeCall);
    iocshRegister(&callbackQueueShowDef, callbackQueueShowCall);
    iocshRegister(&scanOnceSetQueueSizeDef, scanOnceSetQueueSizeCall);
    iocshRegister(&asSetFilenameDef, asSetFilenameCall);
    iocshRegister(&asSetSubstitutionsDef, asSetSubstitutionsCall);
    iocshRegister(&asInitDef, asInitCall);
    iocshRegister(&asdbdumpDef, asdbdumpCall);
}

// The constructor of this namespace-scope object runs during static initialization and passes
// registerCommands to iocshRegisterCommonHook instead of registering the commands there directly.
struct Registrar {
    Registrar() { iocshRegisterCommonHook(registerCommands); }
} gRegistrar;

} // namespace

// Referenced by iocInit.cpp so that linking the run-time database brings its commands.
extern "C" void dbIocRegisterLink(void) {}
