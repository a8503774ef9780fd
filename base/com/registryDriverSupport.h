/* Driver support entry tables registered by name. */
#ifndef INC_registryDriverSupport_H
#define INC_registryDriverSupport_H

#ifdef __cplusplus
extern "C" {
#endif

struct drvet;

/* Returns 1, or 0 when the name is already registered (the first stays). */
int registryDriverSupportAdd(const char *name, struct drvet *pdrvet);
struct drvet *registryDriverSupportFind(const char *name);

#ifdef __cplusplus
}
#endif

#endif
