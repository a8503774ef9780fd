// The application's fast-link shell commands: start the link with the application's fixed
// settings, show the corrector pull functions' state.
#include <cstdio>

#include "epicsExport.h"
#include "epicsStdio.h"
#include "errlog.h"
#include "iocsh.h"
#include "registryFunction.h"
#include "zupa.h"

#include "vexaQebUsr.h"
#include "vexaRegister.h"

extern "C" {

// The argument is not used: the application's prefix and buffer count are fixed.
int vexazupaInit(char *ipAddr)
{
    // Traces only when the shared verbosity exceeds 4.
    if (vexaQebUsrFlag > 4) {
        epicsStdoutPrintf("vexazupaInit reached !! \n");
        epicsStdoutPrintf("vexazupaInit calling zupaInit(239.255.0.0,20) !! \n");
    }
    int status = zupaInit("239.255.0.0", 20);
    // A nonzero status is logged with its text and also returned, though the shell wrapper below
    // drops it.
    if (status)
        errlogPrintf("vexazupaInit: zupaInit failed: %s\n", zupaStrerror(status));
    return status;
}

// Read without a lock while the per-pulse thread updates the figures.
void vexazupaStatus(void)
{
    // Read once so the null test and every field below use the same pointer.
    const pullUsrData_ts *p = ppullUsrData;
    if (!p) {
        epicsStdoutPrintf(" Invalid Command. Data variable is empty \n");
        return;
    }
    // Only the first two of the sixteen slots are shown.
    for (int n = 0; n < 2; ++n) {
        const usrDataSlot_ts *s = &p->dataSlot[n];
        epicsStdoutPrintf("Bval = %f\n", s->Bval);
        epicsStdoutPrintf("  Ival = %f\n", s->Ival);
        epicsStdoutPrintf("  Vval = %f\n", s->Vval);
        epicsStdoutPrintf("  dacval = %d\n", s->dacval);
        epicsStdoutPrintf("  calcBadCnt= %d\n", int(s->calcBadCnt));
        epicsStdoutPrintf("  zupaBadCnt = %u\n", s->zupaBadCnt);
        epicsStdoutPrintf("  total zupaCnt = %u\n", s->zupaCnt);
        epicsStdoutPrintf("  zupa comm err = %u\n", s->zupaExc1Cnt);
        epicsStdoutPrintf("  zupa vers/data type mismatch = %d\n", int(s->zupaExc2Cnt));
    }
}

void vexazupaPVName(char *pvName)
{
    errlogPrintf("vexazupaPVName: Not implemented yet\n");
}

} // extern "C"

namespace {

const iocshArg initArg0 = {"IP Addr", iocshArgString};
const iocshArg *const initArgs[] = {&initArg0};
const iocshFuncDef initDef = {"vexazupaInit", 1, initArgs};
// The shell passes the string as typed; vexazupaInit ignores it, and its status is dropped here.
void initCall(const iocshArgBuf *a) { vexazupaInit(a[0].sval); }

// No arguments, so the argument table is null.
const iocshFuncDef statusDef = {"vexazupaStatus", 0, nullptr};
void statusCall(const iocshArgBuf *) { vexazupaStatus(); }

const iocshArg pvArg0 = {"PV Name", iocshArgString};
const iocshArg *const pvArgs[] = {&pvArg0};
const iocshFuncDef pvDef = {"vexazupaPVName", 1, pvArgs};
void pvCall(const iocshArgBuf *a) { vexazupaPVName(a[0].sval); }

} // namespace

// Adds each command twice: to the function registry, so it can be looked up by name, and to iocsh
// with the definitions above.
extern "C" void vexaRegistrar(void)
{
    registryFunctionAdd("vexazupaInit", reinterpret_cast<REGISTRYFUNCTION>(vexazupaInit));
    registryFunctionAdd("vexazupaStatus", reinterpret_cast<REGISTRYFUNCTION>(vexazupaStatus));
    registryFunctionAdd("vexazupaPVName", reinterpret_cast<REGISTRYFUNCTION>(vexazupaPVName));
    iocshRegister(&initDef, initCall);
    iocshRegister(&statusDef, statusCall);
    iocshRegister(&pvDef, pvCall);
}
// Lets a dbd registrar entry name this function, so it runs when the application's database
// definitions are registered.
epicsExportRegistrar(vexaRegistrar);
