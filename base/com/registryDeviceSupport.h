/* Device support entry tables registered by name. */
#ifndef INC_registryDeviceSupport_H
#define INC_registryDeviceSupport_H

#ifdef __cplusplus
extern "C" {
#endif

struct dset;

/* Returns 1, or 0 when the name is already registered (the first stays). */
int registryDeviceSupportAdd(const char *name, const struct dset *pdset);
struct dset *registryDeviceSupportFind(const char *name);

#ifdef __cplusplus
}
#endif

#endif
