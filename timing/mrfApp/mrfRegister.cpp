// The event receiver module's shell commands: the driver's (ErConfigure, ErDebugLevel, ER),
// the VME64x CR/CSR reports and settings, and the EEPROM fix-up.
#include <cstdio>

#include "drvMrfEr.h"
#include "epicsExport.h"
#include "iocsh.h"
#include "mrfVme64x.h"
#include "plx9080Eeprom.h"

namespace {

const iocshArg argCard = {"Card", iocshArgInt};
const iocshArg argAddr = {"CardAddress", iocshArgInt};
const iocshArg argVector = {"IrqVector", iocshArgInt};
const iocshArg argLevel = {"IrqLevel", iocshArgInt};
const iocshArg argForm = {"FormFactor", iocshArgInt};
// The order here is the order of the a[] slots that the ErConfigure handler reads.
const iocshArg *const configureArgs[] = {&argCard, &argAddr, &argVector, &argLevel, &argForm};
const iocshFuncDef configureDef = {"ErConfigure", 5, configureArgs};
const iocshArg argDebug = {"Level", iocshArgInt};
const iocshArg *const debugArgs[] = {&argDebug};
const iocshFuncDef debugDef = {"ErDebugLevel", 1, debugArgs};
const iocshFuncDef erDef = {"ER", 0, nullptr};

void drvMrfErRegister()
{
    // Address, vector and level arrive as shell ints and are passed on as unsigned 32-bit values;
    // card and form factor stay int.
    iocshRegister(&configureDef, [](const iocshArgBuf *a) {
        ErConfigure(a[0].ival, epicsUInt32(a[1].ival), epicsUInt32(a[2].ival),
                    epicsUInt32(a[3].ival), a[4].ival);
    });
    // Sets ErDebug directly to the shell's value, with no range check.
    iocshRegister(&debugDef, [](const iocshArgBuf *a) { ErDebug = a[0].ival; });
    // ER's return value is dropped; the console prints its own messages.
    iocshRegister(&erDef, [](const iocshArgBuf *) { ER(); });
}

} // namespace

// Exported so that a registrar entry in the database definition can run this function and make the
// three commands available in the shell.
epicsExportRegistrar(drvMrfErRegister);

namespace {

const iocshArg argSlot = {"slot", iocshArgInt};
const iocshArg argFunc = {"func", iocshArgInt};
const iocshArg argAder = {"ader", iocshArgInt};
const iocshArg argIrqLevel = {"level", iocshArgInt};
const iocshArg *const slotArgs[] = {&argSlot};
const iocshArg *const aderArgs[] = {&argSlot, &argFunc, &argAder};
const iocshArg *const levelArgs[] = {&argSlot, &argIrqLevel};
const iocshFuncDef crShowDef = {"vmeCRShow", 1, slotArgs};
const iocshFuncDef snShowDef = {"vmeCRShowSerialNo", 1, slotArgs};
const iocshFuncDef csrShowDef = {"vmeCSRShow", 1, slotArgs};
const iocshFuncDef aderDef = {"vmeCSRWriteADER", 3, aderArgs};
const iocshFuncDef levelDef = {"vmeCSRSetIrqLevel", 2, levelArgs};

void drvMrfRegister()
{
    iocshRegister(&crShowDef, [](const iocshArgBuf *a) { vmeCRShow(a[0].ival); });
    iocshRegister(&snShowDef, [](const iocshArgBuf *a) { vmeCRShowSerialNo(a[0].ival); });
    iocshRegister(&csrShowDef, [](const iocshArgBuf *a) { vmeCSRShow(a[0].ival); });
    // The status is printed because the shell drops return values: 0 means success, and -1 means a
    // bad function number or a failed write.
    iocshRegister(&aderDef, [](const iocshArgBuf *a) {
        printf("%d\n", vmeCSRWriteADER(a[0].ival, a[1].ival, uint32_t(a[2].ival)));
    });
    // Prints 0 when the level read back matches. It prints -1 for a bad level, an unreadable CR or
    // a mismatch, and otherwise the probe's own status.
    iocshRegister(&levelDef, [](const iocshArgBuf *a) {
        printf("%d\n", vmeCSRSetIrqLevel(a[0].ival, a[1].ival));
    });
}

} // namespace

epicsExportRegistrar(drvMrfRegister);

namespace {

const iocshArg argInstance = {"Instance", iocshArgInt};
const iocshArg argDoIt = {"DoIt", iocshArgInt};
const iocshArg *const fixupArgs[] = {&argInstance, &argDoIt};
const iocshFuncDef fixupDef = {"evrEEPROMFixup", 2, fixupArgs};

void evrEEPROMFixupRegister()
{
    // Instance and DoIt are passed through unchanged.
    iocshRegister(&fixupDef, [](const iocshArgBuf *a) { evrEEPROMFixup(a[0].ival, a[1].ival); });
}

} // namespace

epicsExportRegistrar(evrEEPROMFixupRegister);
