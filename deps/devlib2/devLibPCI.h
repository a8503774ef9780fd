/* devlib2's PCI look-up: find PCI devices by their IDs, map their BARs into the IOC.
 *
 * The look-up goes through one implementation chosen by name with devLibPCIUse before the
 * first search (default: the first registered one; devLibPCIRegisterBaseDefault registers
 * the operating system's, "native" on Linux). Every function returns 0 or a devLib status.
 */
#ifndef INC_devLibPCI_H
#define INC_devLibPCI_H

#include "epicsTypes.h"
#include "errMdef.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef S_dev_success
#define S_dev_success      0
#define S_dev_noMemory     (M_devLib | 35)  /* Memory allocation failed */
#define S_dev_badArgument  (M_devLib | 41)  /* Bad function argument */
#define S_dev_badRequest   (M_devLib | 43)  /* Invalid request for this device */
#define S_dev_addrMapFail  (M_devLib | 47)  /* Unable to map address */
#define S_dev_internal     (M_devLib | 53)  /* Internal failure */
#define S_dev_noDevice     (M_devLib | 55)  /* No such device */
#endif

/* One entry of an ID list; a value above a field's range (the ANY constants) matches
 * anything. A list ends with DEVPCI_END. */
typedef struct epicsPCIID {
    epicsUInt32 device, vendor;
    epicsUInt32 sub_device, sub_vendor;
    epicsUInt32 pci_class;
    epicsUInt16 revision;
} epicsPCIID;

#define DEVPCI_ANY_DEVICE    0x10000
#define DEVPCI_ANY_VENDOR    0x10000
#define DEVPCI_ANY_SUBDEVICE 0x10000
#define DEVPCI_ANY_SUBVENDOR 0x10000
#define DEVPCI_ANY_CLASS     0x1000000
#define DEVPCI_ANY_REVISION  0x100
#define DEVPCI_LAST_DEVICE   0xffff0000

#define DEVPCI_END {DEVPCI_LAST_DEVICE, 0, 0, 0, 0, 0}
#define DEVPCI_DEVICE_ANY()                                                                   \
    {DEVPCI_ANY_DEVICE, DEVPCI_ANY_VENDOR, DEVPCI_ANY_SUBDEVICE, DEVPCI_ANY_SUBVENDOR,        \
     DEVPCI_ANY_CLASS, DEVPCI_ANY_REVISION}
#define DEVPCI_DEVICE_VENDOR(dev, vend)                                                       \
    {dev, vend, DEVPCI_ANY_SUBDEVICE, DEVPCI_ANY_SUBVENDOR, DEVPCI_ANY_CLASS,                \
     DEVPCI_ANY_REVISION}
#define DEVPCI_SUBDEVICE_SUBVENDOR(dev, vend, subdev, subvend)                                \
    {dev, vend, subdev, subvend, DEVPCI_ANY_CLASS, DEVPCI_ANY_REVISION}

#define PCIBARCOUNT 6

typedef struct PCIBar {
    unsigned int ioport : 1;   /* an I/O-port BAR, not memory */
    unsigned int addr64 : 1;   /* a 64-bit memory BAR (takes the next slot too) */
    unsigned int below1M : 1;
} PCIBar;

typedef struct epicsPCIDevice {
    epicsPCIID id;
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int function;
    PCIBar bar[PCIBARCOUNT];
    epicsUInt8 irq;
    void *devpvt;          /* the implementation's */
    const char *slot;      /* physical slot name or NULL */
    const char *driver;    /* kernel driver bound to it or NULL */
} epicsPCIDevice;

/* Called for each matching device; a non-zero return stops the search and is returned. */
typedef int (*devPCISearchFn)(void *arg, const epicsPCIDevice *dev);

/* Mapping options of devPCIToLocalAddr on Linux: BAR n through UIO mapping n, or through
 * the n-th of the memory BARs only (the default). */
#define DEVLIB_MAP_UIO1TO1    1
#define DEVLIB_MAP_UIOCOMPACT 2

int devPCIFindCB(const epicsPCIID *idlist, devPCISearchFn searchfn, void *arg, unsigned int opt);
int devPCIFindBDF(const epicsPCIID *idlist, unsigned int b, unsigned int d, unsigned int f,
                  const epicsPCIDevice **found, unsigned int opt);
int devPCIToLocalAddr(const epicsPCIDevice *dev, unsigned int bar, volatile void **ppLocalAddr,
                      unsigned int opt);
int devPCIBarLen(const epicsPCIDevice *dev, unsigned int bar, epicsUInt32 *len);

/* Devices matching vendor and device (0: any; with exact, 0 must match too). */
void devPCIShow(int lvl, int vendor, int device, int exact);
void devPCIShowDevice(int lvl, const epicsPCIDevice *dev);

/* Chooses the implementation by name; refused once a search has used another one. */
int devLibPCIUse(const char *use);
const char *devLibPCIDriverName(void);

/* Whether id matches any entry of idlist. */
int devLibPCIMatch(const epicsPCIID *idlist, const epicsPCIID *id);

extern int devPCIDebug;

/* An implementation of the look-up. */
typedef struct devLibPCI {
    const char *name;
    int (*pDevInit)(void);
    int (*pDevFinal)(void);
    int (*pDevPCIFind)(const epicsPCIID *idlist, devPCISearchFn searchfn, void *arg,
                       unsigned int opt);
    int (*pDevPCIToLocalAddr)(const epicsPCIDevice *dev, unsigned int bar,
                              volatile void **ppLocalAddr, unsigned int opt);
    int (*pDevPCIBarLen)(const epicsPCIDevice *dev, unsigned int bar, epicsUInt32 *len);
} devLibPCI;

/* 0, or S_dev_badArgument for a name already registered. The table must stay. */
int devLibPCIRegisterDriver(devLibPCI *impl);

/* Registrars. */
void devLibPCIIOCSH(void);
void devLibPCIRegisterBaseDefault(void);
void pcish(void);

#ifdef __cplusplus
}
#endif

#endif
