// devlib2 as this build carries it: the shell commands exist; the PCI look-up behind them
// comes with the PCI driver.
#include "depsLayer.h"
#include "epicsExport.h"

namespace {

const depsLayerCommand pciCommands[] = {
    {"devPCIShow", {"verbosity", "vendor", "device", "exact"},
     "this build has no PCI look-up; no devices listed"},
    {"devLibPCIUse", {"implementation"}, "this build has no PCI look-up; nothing selected"},
    {nullptr, {}, nullptr}};

const depsLayerCommand pcishCommands[] = {
    {"pcidiagset", {"bus", "device", "function", "bar", "vendor", "device id", "exact"},
     "this build has no PCI look-up; nothing mapped"},
    {"pciwrite", {"bits", "offset", "value", "count"}, "this build has no PCI look-up; nothing written"},
    {"pciread", {"bits", "offset", "count"}, "this build has no PCI look-up; nothing read"},
    {nullptr, {}, nullptr}};

} // namespace

extern "C" {
int devPCIDebug = 0;
epicsExportAddress(int, devPCIDebug);

void devLibPCIIOCSH(void) { depsLayerRegisterCommands(pciCommands); }
/* The operating system's PCI access is chosen here once the PCI driver provides one. */
void devLibPCIRegisterBaseDefault(void) {}
void pcish(void) { depsLayerRegisterCommands(pcishCommands); }
epicsExportRegistrar(devLibPCIIOCSH);
epicsExportRegistrar(devLibPCIRegisterBaseDefault);
epicsExportRegistrar(pcish);
}
