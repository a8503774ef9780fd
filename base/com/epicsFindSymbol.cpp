// Symbol look-up through the dynamic linker.
#include "epicsFindSymbol.h"

#include <dlfcn.h>

extern "C" {

void *epicsLoadLibrary(const char *name)
{
    if (!name)
        return nullptr;
    // Clears any earlier error so that, if dlopen fails, epicsLoadError reports only this call's
    // reason.
    dlerror();
    return dlopen(name, RTLD_LAZY | RTLD_GLOBAL);
}

const char *epicsLoadError(void)
{
    return dlerror();
}

void *epicsFindSymbol(const char *name)
{
    // An empty name finds nothing.
    if (!name || !*name)
        return nullptr;
    dlerror();
    return dlsym(RTLD_DEFAULT, name);
}

} // extern "C"
