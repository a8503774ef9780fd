/* devBusMapped: records read and write registers of memory-mapped devices.
 *
 * A driver (or the start-up script) registers a device by name with its base address; a
 * record's VME_IO link "#C<card> S<shift> @<base>[+<offset>][,<method>[(<args>)][,<ioscan>]]"
 * names that device (or a raw address), an offset, an access method and optionally an
 * I/O-interrupt scan list. The device supports devAiBus ... devSoBus read and write through
 * the access method.
 */
#ifndef INC_devBusMapped_H
#define INC_devBusMapped_H

#include "dbCommon.h"
#include "dbScan.h"
#include "epicsMutex.h"
#include "epicsTime.h"
#include "epicsTypes.h"
#include "link.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A registered device; created by devBusMappedRegister and never freed. */
typedef struct DevBusMappedDevRec_ {
    volatile void *baseAddr;
    epicsMutexId mutex;   /* held by output supports around each write or read-modify-write */
    void *udata;          /* for the registering driver; NULL until it sets it */
    const char *name;
} DevBusMappedDevRec, *DevBusMappedDev;

typedef struct DevBusMappedPvtRec_ *DevBusMappedPvt;

/* Element idx (counted in the method's width) at the record's address; 0 on success. */
typedef int (*DevBusMappedRead)(DevBusMappedPvt pvt, epicsUInt32 *pvalue, int idx,
                                dbCommon *prec);
typedef int (*DevBusMappedWrite)(DevBusMappedPvt pvt, epicsUInt32 value, int idx,
                                 dbCommon *prec);

typedef struct DevBusMappedAccessRec_ {
    DevBusMappedRead rd;
    DevBusMappedWrite wr;
} DevBusMappedAccessRec, *DevBusMappedAccess;

/* Source of device time stamps (records with TSE -2). */
typedef int (*DevBusMappedTSGet)(epicsTimeStamp *pts);

/* Per-record private area; the record's DPVT points to it. */
typedef struct DevBusMappedPvtRec_ {
    dbCommon *prec;
    DevBusMappedAccess acc;
    DevBusMappedDev dev;      /* NULL for a constant (raw address) link */
    IOSCANPVT scan;           /* named by the link, or NULL */
    void *udata;              /* for the device support */
    long *args;               /* arguments of the access method, or NULL */
    int nargs;
    volatile void *addr;      /* element 0 */
} DevBusMappedPvtRec;

/* Registrar: creates the registries' lock. Must run before any device is registered. */
void devBusMappedInit(void);

/* NULL when the name exists or memory or the mutex cannot be had. */
DevBusMappedDev devBusMappedRegister(const char *name, volatile void *baseAddress);
DevBusMappedDev devBusMappedFind(const char *name);
/* 0, or -1 when the name exists or memory fails. */
int devBusMappedRegisterIO(const char *name, DevBusMappedAccess access);
int devBusMappedRegisterIOScan(const char *name, IOSCANPVT scan);
/* Returns the previous source; installs newGetTS unless it is NULL. */
DevBusMappedTSGet devBusMappedTSGetInstall(DevBusMappedTSGet newGetTS);

/* Parses the record's link into pvt (allocated when NULL); prec->dpvt = pvt.
 * 0, or 1 with PACT set when the record cannot address its device. */
int devBusVmeLinkInit(DBLINK *l, DevBusMappedPvt pvt, dbCommon *prec);

/* Element 0 (with READ/WRITE INVALID alarm on failure and the device time stamp for TSE -2),
 * and element idx (alarm only). Return the method's result. */
int devBusMappedGetVal(DevBusMappedPvt pvt, epicsUInt32 *pvalue, dbCommon *prec);
int devBusMappedPutVal(DevBusMappedPvt pvt, epicsUInt32 value, dbCommon *prec);
int devBusMappedGetArrVal(DevBusMappedPvt pvt, epicsUInt32 *pvalue, int idx, dbCommon *prec);
int devBusMappedPutArrVal(DevBusMappedPvt pvt, epicsUInt32 value, int idx, dbCommon *prec);

/* get_ioint_info of every bus-mapped device support. */
long devBusMappedGetIointInfo(int cmd, dbCommon *prec, IOSCANPVT *ppvt);

/* The lock an output takes around a write: the device's mutex, or, for a link that names
 * no device (a constant address), one lock shared by all such links. */
epicsMutexId devBusMappedLockOf(DevBusMappedPvt pvt);

/* Sets the record's time stamp from the device time source (used when TSE is -2). */
void devBusMappedStamp(dbCommon *prec);

/* One device, or every device for NULL (returns their number). */
int devBusMappedDump(DevBusMappedDev dev);
long devBusMappedReport(int level);

#ifdef __cplusplus
}
#endif

#endif
