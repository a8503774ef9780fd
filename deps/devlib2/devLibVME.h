/* The VME part of the device library: bus address registration and mapping, probes, and VME
 * interrupt connection, over the target's board support. */
#ifndef INC_devLibVME_H
#define INC_devLibVME_H

#include <stddef.h>

#include "devSup.h"
#include "errMdef.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    atVMEA16,
    atVMEA24,
    atVMEA32,
    atISA,
    atVMECSR,
    atLast
} epicsAddressType;

extern const char *epicsAddressTypeName[];

#define S_dev_success          0
#define S_dev_vectorInUse      (M_devLib | 1)  /* interrupt vector in use */
#define S_dev_vecInstlFail     (M_devLib | 3)  /* interrupt vector install failed */
#define S_dev_uknIntType       (M_devLib | 5)  /* unrecognized interrupt type */
#define S_dev_vectorNotInUse   (M_devLib | 7)  /* interrupt vector not in use by caller */
#define S_dev_badA16           (M_devLib | 9)  /* invalid VME A16 address */
#define S_dev_badA24           (M_devLib | 11) /* invalid VME A24 address */
#define S_dev_badA32           (M_devLib | 13) /* invalid VME A32 address */
#define S_dev_uknAddrType      (M_devLib | 15) /* unrecognized address space type */
#define S_dev_addressOverlap   (M_devLib | 17) /* specified device address overlaps another */
#define S_dev_addrMapFail      (M_devLib | 21) /* unable to map address */
#define S_dev_intEnFail        (M_devLib | 27) /* unable to enable interrupt level */
#define S_dev_intDissFail      (M_devLib | 29) /* unable to disable interrupt level */
#define S_dev_noMemory         (M_devLib | 31) /* memory allocation failed */
#define S_dev_addressNotFound  (M_devLib | 33) /* specified device address unregistered */
#define S_dev_noDevice         (M_devLib | 35) /* no device at specified address */
#define S_dev_badRequest       (M_devLib | 43) /* unsupported request */

/* Registers size bytes at a bus address for an owner and gives their local address. Fails for
 * an unknown or unmapped space, and for bytes another owner holds (named in the message). */
long devRegisterAddress(const char *pOwnerName, epicsAddressType addrType,
                        size_t logicalBaseAddress, size_t size,
                        volatile void **pPhysicalAddress);
long devUnregisterAddress(epicsAddressType addrType, size_t logicalBaseAddress,
                          const char *pOwnerName);
long devBusToLocalAddr(epicsAddressType addrType, size_t busAddress, volatile void **ppLocal);
/* One read (write) of wordSize bytes (1, 2, 4) that reports a bus error as S_dev_noDevice. */
long devReadProbe(unsigned wordSize, volatile const void *ptr, void *pValueRead);
long devWriteProbe(unsigned wordSize, volatile void *ptr, const void *pValueWritten);

long devConnectInterruptVME(unsigned vectorNumber, void (*pFunction)(void *), void *parameter);
long devDisconnectInterruptVME(unsigned vectorNumber, void (*pFunction)(void *));
int devInterruptInUseVME(unsigned vectorNumber);
long devEnableInterruptLevelVME(unsigned level);
long devDisableInterruptLevelVME(unsigned level);

/* The registered addresses ("devAddressMap" prints them). */
long devAddressMap(void);

#ifdef __cplusplus
}
#endif

#endif
