// Init-hook registry.
#include <mutex>
#include <vector>

#include "errlog.h"
#include "initHooks.h"

namespace {
// Guards the hook list during registration, copying and clearing.
std::mutex gMutex;
std::vector<initHookFunction> &hooks()
{
    // Built on first call, so a registration made during static initialization of another file
    // finds the list constructed.
    static std::vector<initHookFunction> v;  // registrars run at static-init time
    return v;
}
} // namespace

extern "C" {

int initHookRegister(initHookFunction func)
{
    // A null function is ignored. The result is always 0, and registering the same function twice
    // calls it twice.
    if (!func)
        return 0;
    std::lock_guard<std::mutex> g(gMutex);
    hooks().push_back(func);
    return 0;
}

void initHookAnnounce(initHookState state)
{
    std::vector<initHookFunction> copy;
    {
        std::lock_guard<std::mutex> g(gMutex);
        // Hooks run on a copy, outside the lock. A hook may therefore register another without
        // deadlock, but the new one is not called for the current state.
        copy = hooks();
    }
    for (initHookFunction f : copy)
        f(state);
}

const char *initHookName(int state)
{
    // Indexed by initHookState value, so this order must match the enum.
    static const char *names[] = {
        "initHookAtIocBuild",           "initHookAtBeginning",
        "initHookAfterCallbackInit",    "initHookAfterCaLinkInit",
        "initHookAfterInitDrvSup",      "initHookAfterInitRecSup",
        "initHookAfterInitDevSup",      "initHookAfterInitDatabase",
        "initHookAfterFinishDevSup",    "initHookAfterScanInit",
        "initHookAfterInitialProcess",  "initHookAfterCaServerInit",
        "initHookAfterIocBuilt",        "initHookAtIocRun",
        "initHookAfterDatabaseRunning", "initHookAfterCaServerRunning",
        "initHookAfterIocRunning",      "initHookAtIocPause",
        "initHookAfterCaServerPaused",  "initHookAfterDatabasePaused",
        "initHookAfterIocPaused",       "initHookAfterInterruptAccept",
        "initHookAtEnd"};
    // Values outside the table give "Not an initHookState" instead of indexing past it.
    if (state < 0 || state >= static_cast<int>(sizeof names / sizeof names[0]))
        return "Not an initHookState";
    return names[state];
}

void initHookFree(void)
{
    std::lock_guard<std::mutex> g(gMutex);
    hooks().clear();
}

} // extern "C"
