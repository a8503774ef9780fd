/* drvUioPciGen: BARs of PCI devices registered as bus-mapped devices.
 *
 * Each selected BAR is mapped through devlib2 (on Linux through UIO) and registered with
 * devBusMapped as "<prefix><instance>.<bar>", so records reach its registers through the
 * bus device supports. Shell commands register devices and peek and poke their registers.
 */
#ifndef INC_drvUioPciGen_H
#define INC_drvUioPciGen_H

#include "devBusMapped.h"
#include "devLibPCI.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One registered BAR; the udata of its DevBusMappedDev points here. Never removed. */
typedef struct DrvUioPciGenPvt_ {
    const epicsPCIDevice *dev;
    unsigned bar;
    DevBusMappedDev bmd;
    struct DrvUioPciGenPvt_ *next;
} DrvUioPciGenPvtRec, *DrvUioPciGenPvt;

/* IDs above 0xffff (or negative) mean any. filter: the instance among the matching devices
 * (0-based), -1 for all of them, or below -1 a PCI address (bus in bits 8..15, device in
 * 3..7, function in 0..2). Registers each BAR n set in bar_bitmask.
 * Returns the instance registered, the number of matching devices for filter -1, or -1
 * (also when a requested BAR could not be mapped; BARs registered before stay). */
int drvUioPciGenRegisterDevice(int vendor_id, int device_id, int subvendor_id, int subdevice_id,
                               int filter, int bar_bitmask, const char *name_prefix);

/* The PCI device / the registration behind a name registered by this driver, or NULL. */
const epicsPCIDevice *drvUioPciGenFindDev(const char *name);
DrvUioPciGenPvt drvUioPciGenFindPvt(const char *name);

/* The base address of any registered bus-mapped device, or NULL. */
volatile void *devBusMappedExtFindBA(const char *name);

/* The registration whose mapped BAR holds all of [start, start + nbytes), or NULL: lets
 * memory dumps stay inside what was mapped. */
DrvUioPciGenPvt drvUioPciGenMapped(const volatile void *start, size_t nbytes);

/* One register access of |width| (1, 2 or 4) bytes at the offset: width > 0 reads into
 * *val_p (zero-extended), width < 0 writes its low bytes. 0 or -1. */
int drvUioPciGenRW(const char *nm, epicsUInt32 *val_p, int off, int width);

/* Driver entry points and the registrar of the shell commands. */
long drvUioPciGenInit(void);
long drvUioPciGenReport(int level);
void drvUioPciGenRegistrar(void);

#ifdef __cplusplus
}
#endif

#endif
