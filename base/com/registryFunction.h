/* Functions registered by name (subroutine records, shell-callable routines). */
#ifndef INC_registryFunction_H
#define INC_registryFunction_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*REGISTRYFUNCTION)(void);

typedef struct registryFunctionRef {
    const char *name;
    REGISTRYFUNCTION addr;
} registryFunctionRef;

/* Register func under name. A later registration of the same name replaces the earlier one.
   Returns 1, 0 for a NULL name. */
int registryFunctionAdd(const char *name, REGISTRYFUNCTION func);
/* The function registered as name. A name never registered is looked up among the program's
   global symbols (epicsFindSymbol) and registered when found. NULL when not found. */
REGISTRYFUNCTION registryFunctionFind(const char *name);
/* registryFunctionAdd for each entry; returns 1 when every one was added. */
int registryFunctionRefAdd(registryFunctionRef ref[], int nfunctions);

#ifdef __cplusplus
}
#endif

#endif
