// A thread that cannot go on reports why and suspends itself; the rest of the IOC keeps running
// and the task watchdog sees the suspended thread.

#include "cantProceed.h"

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "epicsThread.h"
#include "errlog.h"

namespace {

[[noreturn]] void suspendForever()
{
    for (;;)
        epicsThreadSuspendSelf();
}

// what: "callocMustSucceed(4, 8)" or "mallocMustSucceed(32)"; fn: "calloc" or "malloc".
template <class Allocate>
void *mustSucceed(bool zero, const std::string &what, const char *fn, const char *errorMessage,
                  Allocate allocate)
{
    const char *msg = errorMessage ? errorMessage : "";
    if (zero) {
        errlogPrintf("%s: %s - zero size requested\n", msg, what.c_str());
        cantProceed(nullptr);
    }
    for (;;) {
        void *mem = allocate();
        if (mem)
            return mem;
        // Resumed by hand: memory may have been freed meanwhile, so try again.
        errlogPrintf("%s: %s - %s failed\n", msg, what.c_str(), fn);
        errlogPrintf("Thread %s (%p) suspending.\n", epicsThreadGetNameSelf(),
                     static_cast<void *>(epicsThreadGetIdSelf()));
        errlogFlush();
        epicsThreadSuspendSelf();
    }
}

} // namespace

extern "C" {

void cantProceed(const char *errorMessage, ...)
{
    if (errorMessage) {
        va_list pvar;
        va_start(pvar, errorMessage);
        errlogVprintf(errorMessage, pvar);
        va_end(pvar);
    }
    errlogPrintf("Thread %s (%p) can't proceed, suspending.\n", epicsThreadGetNameSelf(),
                 static_cast<void *>(epicsThreadGetIdSelf()));
    errlogFlush();
    suspendForever();
}

void *callocMustSucceed(size_t count, size_t size, const char *errorMessage)
{
    std::string what = "callocMustSucceed(" + std::to_string(count) + ", " +
                       std::to_string(size) + ")";
    return mustSucceed(count == 0 || size == 0, what, "calloc", errorMessage,
                       [=] { return std::calloc(count, size); });
}

void *mallocMustSucceed(size_t size, const char *errorMessage)
{
    std::string what = "mallocMustSucceed(" + std::to_string(size) + ")";
    return mustSucceed(size == 0, what, "malloc", errorMessage, [=] { return std::malloc(size); });
}

} // extern "C"
