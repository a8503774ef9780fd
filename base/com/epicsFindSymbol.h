/* Global symbols of the running program and of shared objects loaded into it. */
#ifndef INC_epicsFindSymbol_H
#define INC_epicsFindSymbol_H

#ifdef __cplusplus
extern "C" {
#endif

/* Load a shared object with its symbols made global; NULL on failure (see epicsLoadError). */
void *epicsLoadLibrary(const char *name);
/* Why the last epicsLoadLibrary or epicsFindSymbol of this thread failed; NULL if it did not. */
const char *epicsLoadError(void);
/* Address of a global symbol, NULL when there is none. Programs are linked so that their own
   globals are visible (-rdynamic). */
void *epicsFindSymbol(const char *name);

#ifdef __cplusplus
}
#endif

#endif
