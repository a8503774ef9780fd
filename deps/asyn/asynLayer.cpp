// asyn as this build carries it: the record, the device supports, the driver and the shell
// commands exist so that definitions and scripts written for asyn load, but there are no
// port drivers; records that need one stay out of processing with an INVALID alarm.
#include <cstdio>

#include "alarm.h"
#include "dbAccess.h"
#include "depsLayer.h"
#include "drvSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "asynRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

const char kModule[] = "asyn";

// Pass 0 does nothing. In pass 1 the refusal is made under the asynRecordDevice name, and its
// status becomes the record's init status.
long asynRecInitRecord(void *p, int pass)
{
    auto *prec = static_cast<asynRecord *>(p);
    if (pass == 0)
        return 0;
    return depsLayerRefuseRecord(reinterpret_cast<dbCommon *>(prec), kModule, "asynRecordDevice");
}

long asynRecProcess(void *p)
{
    auto *prec = static_cast<asynRecord *>(p);
    // Reached only when the record was made processable by hand: there is still no port.
    prec->pact = 1;
    recGblSetSevr(prec, COMM_ALARM, INVALID_ALARM);
    recGblResetAlarms(prec);
    return S_dev_noDevSup;
}

// The driver's report and init do nothing and succeed, so a startup that names drvAsyn still
// completes.
long drvAsynReport(int) { return 0; }
long drvAsynInit() { return 0; }

// Each entry holds a shell command name, its argument labels and the message kept for it. A null
// name ends each table.
const depsLayerCommand asynCommands[] = {
    {"asynReport", {"level", "portName"}, "no asyn ports exist in this build"},
    {"asynSetOption", {"portName", "addr", "key", "value"},
     "this build has no asyn port drivers; option not set"},
    {"asynShowOption", {"portName", "addr", "key"}, "this build has no asyn port drivers"},
    {"asynSetTraceMask", {"portName", "addr", "mask"},
     "this build has no asyn port drivers; trace mask not set"},
    {"asynSetTraceIOMask", {"portName", "addr", "mask"},
     "this build has no asyn port drivers; trace I/O mask not set"},
    {"asynSetTraceFile", {"portName", "addr", "filename"},
     "this build has no asyn port drivers; trace file not set"},
    {"asynEnable", {"portName", "addr", "yesNo"}, "this build has no asyn port drivers"},
    {"asynAutoConnect", {"portName", "addr", "yesNo"}, "this build has no asyn port drivers"},
    {nullptr, {}, nullptr}};

const depsLayerCommand flushCommands[] = {
    {"asynInterposeFlushConfig", {"portName", "addr", "timeout"},
     "this build has no asyn port drivers; nothing to interpose on"},
    {nullptr, {}, nullptr}};

const depsLayerCommand eosCommands[] = {
    {"asynInterposeEosConfig", {"portName", "addr", "processEosIn", "processEosOut"},
     "this build has no asyn port drivers; nothing to interpose on"},
    {nullptr, {}, nullptr}};

const depsLayerCommand ipCommands[] = {
    {"drvAsynIPPortConfigure",
     {"portName", "host:port [protocol]", "priority", "noAutoConnect", "noProcessEos"},
     "this build has no asyn IP port driver; no port created"},
    {nullptr, {}, nullptr}};

const depsLayerCommand ipServerCommands[] = {
    {"drvAsynIPServerPortConfigure",
     {"portName", "serverInfo", "maxClients", "priority", "noAutoConnect", "noProcessEos"},
     "this build has no asyn IP server port driver; no port created"},
    {nullptr, {}, nullptr}};

const depsLayerCommand serialCommands[] = {
    {"drvAsynSerialPortConfigure", {"portName", "ttyName", "priority", "noAutoConnect", "noProcessEos"},
     "this build has no asyn serial port driver; no port created"},
    {nullptr, {}, nullptr}};

} // namespace

// This casts each function to the RECSUPFUN type the rset entries hold.
#define R(f) reinterpret_cast<RECSUPFUN>(f)
extern "C" {
// Only init_record and process are supplied; every other entry is null.
rset asynRSET = {RSETNUMBER, nullptr, nullptr, R(asynRecInitRecord), R(asynRecProcess),
                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr, nullptr};
epicsExportAddress(rset, asynRSET);

// The driver table holds two entries, report and init.
drvet drvAsyn = {2, reinterpret_cast<DRVSUPFUN>(drvAsynReport),
                 reinterpret_cast<DRVSUPFUN>(drvAsynInit)};
epicsExportAddress(drvet, drvAsyn);

// Each registrar registers only its own table, so which commands exist depends on which registrars
// the loaded definitions name.
void asynRegister(void) { depsLayerRegisterCommands(asynCommands); }
void asynInterposeFlushRegister(void) { depsLayerRegisterCommands(flushCommands); }
void asynInterposeEosRegister(void) { depsLayerRegisterCommands(eosCommands); }
void drvAsynIPPortRegisterCommands(void) { depsLayerRegisterCommands(ipCommands); }
void drvAsynIPServerPortRegisterCommands(void) { depsLayerRegisterCommands(ipServerCommands); }
void drvAsynSerialPortRegisterCommands(void) { depsLayerRegisterCommands(serialCommands); }
epicsExportRegistrar(asynRegister);
epicsExportRegistrar(asynInterposeFlushRegister);
epicsExportRegistrar(asynInterposeEosRegister);
epicsExportRegistrar(drvAsynIPPortRegisterCommands);
epicsExportRegistrar(drvAsynIPServerPortRegisterCommands);
epicsExportRegistrar(drvAsynSerialPortRegisterCommands);
}
#undef R

// One device support is declared for each asyn name that record definitions may refer to, all
// under kModule. What each does is left to DEPS_LAYER_DSET.
DEPS_LAYER_DSET(kModule, asynRecordDevice)
DEPS_LAYER_DSET(kModule, asynAiInt32)
DEPS_LAYER_DSET(kModule, asynAiInt32Average)
DEPS_LAYER_DSET(kModule, asynAiFloat64)
DEPS_LAYER_DSET(kModule, asynAiFloat64Average)
DEPS_LAYER_DSET(kModule, asynAoInt32)
DEPS_LAYER_DSET(kModule, asynAoFloat64)
DEPS_LAYER_DSET(kModule, asynBiInt32)
DEPS_LAYER_DSET(kModule, asynBiUInt32Digital)
DEPS_LAYER_DSET(kModule, asynBoInt32)
DEPS_LAYER_DSET(kModule, asynBoUInt32Digital)
DEPS_LAYER_DSET(kModule, asynLiInt32)
DEPS_LAYER_DSET(kModule, asynLiUInt32Digital)
DEPS_LAYER_DSET(kModule, asynLoInt32)
DEPS_LAYER_DSET(kModule, asynLoUInt32Digital)
DEPS_LAYER_DSET(kModule, asynMbbiInt32)
DEPS_LAYER_DSET(kModule, asynMbbiUInt32Digital)
DEPS_LAYER_DSET(kModule, asynMbbiDirectUInt32Digital)
DEPS_LAYER_DSET(kModule, asynMbboInt32)
DEPS_LAYER_DSET(kModule, asynMbboUInt32Digital)
DEPS_LAYER_DSET(kModule, asynMbboDirectUInt32Digital)
DEPS_LAYER_DSET(kModule, asynSiOctetCmdResponse)
DEPS_LAYER_DSET(kModule, asynSiOctetWriteRead)
DEPS_LAYER_DSET(kModule, asynSiOctetRead)
DEPS_LAYER_DSET(kModule, asynSoOctetWrite)
DEPS_LAYER_DSET(kModule, asynWfOctetCmdResponse)
DEPS_LAYER_DSET(kModule, asynWfOctetWriteRead)
DEPS_LAYER_DSET(kModule, asynWfOctetRead)
DEPS_LAYER_DSET(kModule, asynWfOctetWrite)
DEPS_LAYER_DSET(kModule, asynInt8ArrayWfIn)
DEPS_LAYER_DSET(kModule, asynInt8ArrayWfOut)
DEPS_LAYER_DSET(kModule, asynInt16ArrayWfIn)
DEPS_LAYER_DSET(kModule, asynInt16ArrayWfOut)
DEPS_LAYER_DSET(kModule, asynInt32ArrayWfIn)
DEPS_LAYER_DSET(kModule, asynInt32ArrayWfOut)
DEPS_LAYER_DSET(kModule, asynInt32TimeSeries)
DEPS_LAYER_DSET(kModule, asynFloat32ArrayWfIn)
DEPS_LAYER_DSET(kModule, asynFloat32ArrayWfOut)
DEPS_LAYER_DSET(kModule, asynFloat64ArrayWfIn)
DEPS_LAYER_DSET(kModule, asynFloat64ArrayWfOut)
DEPS_LAYER_DSET(kModule, asynFloat64TimeSeries)
