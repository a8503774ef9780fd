/* Name registries. Each registry is identified by the address of an object its owner keeps;
   names are unique within one registry. */
#ifndef INC_registry_H
#define INC_registry_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void *registryId;

/* Add name; returns 1, or 0 (and changes nothing) when name is already in the registry. */
int registryAdd(registryId id, const char *name, void *data);
/* Add name or replace its data; returns 1 (0 only for a NULL id or name). */
int registrySet(registryId id, const char *name, void *data);
/* Replace the data of a name that is present; returns 1, or 0 when it is absent. */
int registryChange(registryId id, const char *name, void *data);
/* The data of name, NULL when absent. */
void *registryFind(registryId id, const char *name);
/* Empty every registry. */
void registryFree(void);
/* Print every entry; returns 0. */
int registryDump(void);

#ifdef __cplusplus
}
#endif

#endif
