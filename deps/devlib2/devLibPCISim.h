/* A simulated PCI bus ("sim") for tests: devices with IDs and BARs in plain memory.
 * Select it with devLibPCIUse("sim") (or the shell command) before the first search. */
#ifndef INC_devLibPCISim_H
#define INC_devLibPCISim_H

#include <stddef.h>

#include "devLibPCI.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers "sim"; safe to call more than once. */
int devPCISimRegister(void);

/* Adds a device at bus:device.function with the given IDs (class and revision as given)
 * and memory BARs of the given sizes (0: no BAR). Devices are listed in the order added.
 * 0, or -1 for an address in use or out of range. */
int devPCISimAddDevice(unsigned int bus, unsigned int device, unsigned int function,
                       const epicsPCIID *id, const epicsUInt32 barSizes[PCIBARCOUNT]);

/* The memory behind a BAR, for a test to look at or set the registers; NULL when none. */
volatile void *devPCISimBarMemory(unsigned int bus, unsigned int device, unsigned int function,
                                  unsigned int bar);

/* Makes mapping a BAR fail (as a device not bound to UIO would). */
int devPCISimFailMapping(unsigned int bus, unsigned int device, unsigned int function,
                         unsigned int bar);

#ifdef __cplusplus
}
#endif

#endif
