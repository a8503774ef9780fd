/* The Linux implementation of the PCI look-up ("native"). */
#ifndef INC_devLibPCILinux_H
#define INC_devLibPCILinux_H

#include "devLibPCI.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers "native"; done by devLibPCIRegisterBaseDefault. */
int devLibPCIRegisterLinux(void);

/* Where sysfs and the UIO device nodes are ("/sys", "/dev"); only before the first search.
 * Tests point these at a tree of their own. */
void devLibPCILinuxRoots(const char *sysRoot, const char *devRoot);

#ifdef __cplusplus
}
#endif

#endif
