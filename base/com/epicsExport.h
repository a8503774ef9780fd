/* Exporting support entry points by name.
 *
 * A module exports the address of an entry table, variable or registrar under a fixed
 * symbol name (pvar_<type>_<name>, pvar_func_<name>); the generated registrar of an
 * application refers to those symbols and so pulls the modules it names into the link.
 * The exported symbols have C linkage whether the module is written in C or C++.
 */
#ifndef INC_epicsExport_H
#define INC_epicsExport_H

#ifdef __cplusplus
extern "C" {
#endif

/* Generic entry point: registrars, and size-and-offset functions stored as such. */
typedef void (*REGISTRAR)(void);

#if defined(__has_include)
#  if __has_include("registryFunction.h")
#    include "registryFunction.h"
#    define INC_epicsExport_HAVE_REGISTRY 1
#  endif
#endif
#ifndef INC_epicsExport_HAVE_REGISTRY
typedef void (*REGISTRYFUNCTION)(void);
int registryFunctionAdd(const char * const name, REGISTRYFUNCTION func);
#endif

#ifdef __cplusplus
}
#endif

#define EPICS_EXPORT_POBJ(typ, obj) pvar_##typ##_##obj
#define EPICS_EXPORT_PFUNC(obj) pvar_func_##obj

#ifdef __cplusplus
#  define EPICS_EXPORT_CDECL(decl) extern "C" { extern decl; }
#else
#  define EPICS_EXPORT_CDECL(decl) extern decl;
#endif

/* epicsExportAddress(rset, aiRSET); defines rset *pvar_rset_aiRSET = &aiRSET */
#define epicsExportAddress(typ, obj) \
    EPICS_EXPORT_CDECL(typ *EPICS_EXPORT_POBJ(typ, obj)) \
    typ *EPICS_EXPORT_POBJ(typ, obj) = (typ *)(char *)&obj

/* epicsExportRegistrar(myRegistrar); defines REGISTRAR pvar_func_myRegistrar */
#define epicsExportRegistrar(func) \
    EPICS_EXPORT_CDECL(REGISTRAR EPICS_EXPORT_PFUNC(func)) \
    REGISTRAR EPICS_EXPORT_PFUNC(func) = (REGISTRAR)&func

/* epicsRegisterFunction(mySub); makes mySub findable in the function registry once the
 * registrar generated for a function(mySub) line has run. */
#define epicsRegisterFunction(func) \
    static void register_func_##func(void) \
    { \
        registryFunctionAdd(#func, (REGISTRYFUNCTION)(func)); \
    } \
    epicsExportRegistrar(register_func_##func)

#endif
