/* Shell commands of the static database. iocshRegisterCommon registers them through the
 * shell's hook (see the static initialiser in dbStaticLib.cpp). */
#include "dbStaticLib.h"
#include "iocsh.h"

// Registers the static database's shell commands and three integer variables with iocsh. Each
// command pairs an argument table and its iocshFuncDef with a call function that unpacks the
// iocshArgBuf entries in table order and forwards them to the matching static database function.
// Commands whose first argument has the pdbbase type go through base(), which falls back to the
// global pdbbase. dbStaticIocRegister hands every pair and the variable table to the shell.
extern "C" void dbStaticIocRegister(void);

namespace {

// Shared first argument of the dump commands; the shell fills vval for it, which base() reads.
const iocshArg argPdbbase = {"pdbbase", iocshArgPdbbase};
// Shared second argument of the commands that take a record type name.
const iocshArg argRecType = {"recordTypeName", iocshArgString};

DBBASE *base(const iocshArgBuf &a)
{
    // A null pointer argument selects the global pdbbase, so the dump commands work on the loaded
    // database by default.
    return a.vval ? static_cast<DBBASE *>(a.vval) : pdbbase;
}

const iocshArg loadDatabaseArg0 = {"file name", iocshArgString};
const iocshArg loadDatabaseArg1 = {"path", iocshArgString};
const iocshArg loadDatabaseArg2 = {"substitutions", iocshArgString};
const iocshArg *const loadDatabaseArgs[] = {&loadDatabaseArg0, &loadDatabaseArg1,
                                            &loadDatabaseArg2};
// The count must equal the array length, since the call function reads a[0] to a[2] in that order.
const iocshFuncDef loadDatabaseDef = {"dbLoadDatabase", 3, loadDatabaseArgs};
// The status returned by dbLoadDatabase is not passed back to the shell.
void loadDatabaseCall(const iocshArgBuf *a) { dbLoadDatabase(a[0].sval, a[1].sval, a[2].sval); }

const iocshArg loadRecordsArg0 = {"file name", iocshArgString};
const iocshArg loadRecordsArg1 = {"substitutions", iocshArgString};
const iocshArg *const loadRecordsArgs[] = {&loadRecordsArg0, &loadRecordsArg1};
const iocshFuncDef loadRecordsDef = {"dbLoadRecords", 2, loadRecordsArgs};
// File name first, then the substitution text, the same order as loadRecordsArgs.
void loadRecordsCall(const iocshArgBuf *a) { dbLoadRecords(a[0].sval, a[1].sval); }

const iocshArg loadTemplateArg0 = {"file name", iocshArgString};
const iocshArg loadTemplateArg1 = {"substitutions", iocshArgString};
const iocshArg *const loadTemplateArgs[] = {&loadTemplateArg0, &loadTemplateArg1};
const iocshFuncDef loadTemplateDef = {"dbLoadTemplate", 2, loadTemplateArgs};
void loadTemplateCall(const iocshArgBuf *a) { dbLoadTemplate(a[0].sval, a[1].sval); }

const iocshArg dblArg0 = {"record type", iocshArgString};
const iocshArg dblArg1 = {"fields", iocshArgString};
const iocshArg *const dblArgs[] = {&dblArg0, &dblArg1};
const iocshFuncDef dblDef = {"dbl", 2, dblArgs};
// Both strings go to dbl unchanged; a record type and a field list select what it prints.
void dblCall(const iocshArgBuf *a) { dbl(a[0].sval, a[1].sval); }

const iocshArg *const dumpPathArgs[] = {&argPdbbase};
const iocshFuncDef dumpPathDef = {"dbDumpPath", 1, dumpPathArgs};
void dumpPathCall(const iocshArgBuf *a) { dbDumpPath(base(a[0])); }

const iocshArg dumpRecordArg2 = {"interest level", iocshArgInt};
const iocshArg *const dumpRecordArgs[] = {&argPdbbase, &argRecType, &dumpRecordArg2};
const iocshFuncDef dumpRecordDef = {"dbDumpRecord", 3, dumpRecordArgs};
// The interest level arrives as an int in ival, matching its iocshArgInt declaration.
void dumpRecordCall(const iocshArgBuf *a) { dbDumpRecord(base(a[0]), a[1].sval, a[2].ival); }

const iocshArg dumpMenuArg1 = {"menuName", iocshArgString};
const iocshArg *const dumpMenuArgs[] = {&argPdbbase, &dumpMenuArg1};
const iocshFuncDef dumpMenuDef = {"dbDumpMenu", 2, dumpMenuArgs};
void dumpMenuCall(const iocshArgBuf *a) { dbDumpMenu(base(a[0]), a[1].sval); }

const iocshArg *const dumpRecordTypeArgs[] = {&argPdbbase, &argRecType};
const iocshFuncDef dumpRecordTypeDef = {"dbDumpRecordType", 2, dumpRecordTypeArgs};
void dumpRecordTypeCall(const iocshArgBuf *a) { dbDumpRecordType(base(a[0]), a[1].sval); }

const iocshArg dumpFieldArg2 = {"fieldName", iocshArgString};
const iocshArg *const dumpFieldArgs[] = {&argPdbbase, &argRecType, &dumpFieldArg2};
const iocshFuncDef dumpFieldDef = {"dbDumpField", 3, dumpFieldArgs};
void dumpFieldCall(const iocshArgBuf *a) { dbDumpField(base(a[0]), a[1].sval, a[2].sval); }

const iocshArg *const dumpDeviceArgs[] = {&argPdbbase, &argRecType};
const iocshFuncDef dumpDeviceDef = {"dbDumpDevice", 2, dumpDeviceArgs};
void dumpDeviceCall(const iocshArgBuf *a) { dbDumpDevice(base(a[0]), a[1].sval); }

const iocshArg *const dumpDriverArgs[] = {&argPdbbase};
const iocshFuncDef dumpDriverDef = {"dbDumpDriver", 1, dumpDriverArgs};
void dumpDriverCall(const iocshArgBuf *a) { dbDumpDriver(base(a[0])); }

const iocshArg *const dumpRegistrarArgs[] = {&argPdbbase};
const iocshFuncDef dumpRegistrarDef = {"dbDumpRegistrar", 1, dumpRegistrarArgs};
void dumpRegistrarCall(const iocshArgBuf *a) { dbDumpRegistrar(base(a[0])); }

const iocshArg *const dumpFunctionArgs[] = {&argPdbbase};
const iocshFuncDef dumpFunctionDef = {"dbDumpFunction", 1, dumpFunctionArgs};
void dumpFunctionCall(const iocshArgBuf *a) { dbDumpFunction(base(a[0])); }

const iocshArg *const dumpVariableArgs[] = {&argPdbbase};
const iocshFuncDef dumpVariableDef = {"dbDumpVariable", 1, dumpVariableArgs};
void dumpVariableCall(const iocshArgBuf *a) { dbDumpVariable(base(a[0])); }

const iocshArg dumpBreaktableArg1 = {"tableName", iocshArgString};
const iocshArg *const dumpBreaktableArgs[] = {&argPdbbase, &dumpBreaktableArg1};
const iocshFuncDef dumpBreaktableDef = {"dbDumpBreaktable", 2, dumpBreaktableArgs};
void dumpBreaktableCall(const iocshArgBuf *a) { dbDumpBreaktable(base(a[0]), a[1].sval); }

const iocshArg pvdDumpArg1 = {"verbose", iocshArgInt};
const iocshArg *const pvdDumpArgs[] = {&argPdbbase, &pvdDumpArg1};
const iocshFuncDef pvdDumpDef = {"dbPvdDump", 2, pvdDumpArgs};
// The verbose value is the int in ival.
void pvdDumpCall(const iocshArgBuf *a) { dbPvdDump(base(a[0]), a[1].ival); }

const iocshArg *const reportDeviceConfigArgs[] = {&argPdbbase};
const iocshFuncDef reportDeviceConfigDef = {"dbReportDeviceConfig", 1, reportDeviceConfigArgs};
// This report always goes to stdout.
void reportDeviceConfigCall(const iocshArgBuf *a) { dbReportDeviceConfig(base(a[0]), stdout); }

// Ends with a null-named entry; each entry binds a shell name to the address of an int global, so
// the shell can read and set it.
const iocshVarDef variables[] = {
    {"dbRecordsOnceOnly", iocshArgInt, &dbRecordsOnceOnly},
    {"dbBptNotMonotonic", iocshArgInt, &dbBptNotMonotonic},
    {"dbTemplateMaxVars", iocshArgInt, &dbTemplateMaxVars},
    {nullptr, iocshArgInt, nullptr}};

} // namespace

extern "C" void dbStaticIocRegister(void)
{
    // Each def is registered with the call function built for its own table; pairing a def with
    // another call would read arguments of the wrong type.
    iocshRegister(&loadDatabaseDef, loadDatabaseCall);
    iocshRegister(&loadRecordsDef, loadRecordsCall);
    iocshRegister(&loadTemplateDef, loadTemplateCall);
    iocshRegister(&dblDef, dblCall);
    iocshRegister(&dumpPathDef, dumpPathCall);
    iocshRegister(&dumpRecordDef, dumpRecordCall);
    iocshRegister(&dumpMenuDef, dumpMenuCall);
    iocshRegister(&dumpRecordTypeDef, dumpRecordTypeCall);
    iocshRegister(&dumpFieldDef, dumpFieldCall);
    iocshRegister(&dumpDeviceDef, dumpDeviceCall);
    iocshRegister(&dumpDriverDef, dumpDriverCall);
    iocshRegister(&dumpRegistrarDef, dumpRegistrarCall);
    iocshRegister(&dumpFunctionDef, dumpFunctionCall);
    iocshRegister(&dumpVariableDef, dumpVariableCall);
    iocshRegister(&dumpBreaktableDef, dumpBreaktableCall);
    iocshRegister(&pvdDumpDef, pvdDumpCall);
    iocshRegister(&reportDeviceConfigDef, reportDeviceConfigCall);
    // Registers the whole null-terminated table in one call.
    iocshRegisterVariable(variables);
}
