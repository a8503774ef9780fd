// modbus as this build carries it: its configure commands say that there is no port driver.
#include "depsLayer.h"
#include "epicsExport.h"

namespace {

// The null-name row ends the table for depsLayerRegisterCommands. The eight argument names fill
// args exactly.
const depsLayerCommand modbusCommands[] = {
    {"drvModbusAsynConfigure",
     {"portName", "tcpPortName", "slaveAddress", "modbusFunction", "modbusStartAddress",
      "modbusLength", "dataType", "pollMsec"},
     "this build has no Modbus port driver; no port created"},
    {nullptr, {}, nullptr}};

// Each table is separate, so each registrar adds only its own command.
const depsLayerCommand interposeCommands[] = {
    {"modbusInterposeConfig", {"portName", "linkType", "timeoutMsec", "writeDelayMsec"},
     "this build has no Modbus port driver; nothing to interpose on"},
    {nullptr, {}, nullptr}};

} // namespace

extern "C" {
// Both are exported registrars; each one only registers its commands, which print what is lacking.
void drvModbusAsynRegister(void) { depsLayerRegisterCommands(modbusCommands); }
void modbusInterposeRegister(void) { depsLayerRegisterCommands(interposeCommands); }
epicsExportRegistrar(drvModbusAsynRegister);
epicsExportRegistrar(modbusInterposeRegister);
}
