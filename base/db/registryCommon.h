/* What a generated registrar calls: hand the compiled record, device and driver support
 * of an application to the loaded database definitions. */
#ifndef INC_registryCommon_H
#define INC_registryCommon_H

#include "dbStaticLib.h"
#include "devSup.h"
#include "drvSup.h"
#include "registryRecordType.h"

#ifdef __cplusplus
extern "C" {
#endif

/* For each name: the record type must be defined; registers its location and runs its
 * size-and-offset function so records of it can be created. */
void registerRecordTypes(DBBASE *pbase, int nRecordTypes,
                         const char *const *recordTypeNames, const recordTypeLocation *rtl);
/* For each dset name: the device must be defined by some device() statement. */
void registerDevices(DBBASE *pbase, int nDevices,
                     const char *const *deviceSupportNames, const dset *const *devsl);
/* For each driver name: the driver must be defined by a driver() statement. */
void registerDrivers(DBBASE *pbase, int nDrivers,
                     const char *const *driverSupportNames, struct drvet *const *drvsl);

#ifdef __cplusplus
}
#endif

#endif
