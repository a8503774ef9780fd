// A thread that cannot go on reports why and suspends itself; the rest of the IOC keeps running
// and the task watchdog sees the suspended thread.

#include "cantProceed.h"

#include <cstdarg>
#include <cstdlib>

#include "epicsThread.h"
#include "errlog.h"

namespace {

[[noreturn]] void suspendForever()
{
    for (;;)
        epicsThreadSuspendSelf();
}

void *mustSucceed(size_t count, size_t size, const char *errorMessage, const char *what)
{
    const char *msg = errorMessage ? errorMessage : "";
    if (count == 0 || size == 0) {
        errlogPrintf("%s: %s(%zu, %zu) - zero size requested\n", msg, what, count, size);
        cantProceed(nullptr);
    }
    for (;;) {
        void *mem = std::calloc(count, size);
        if (mem)
            return mem;
        // Resumed by hand: memory may have been freed meanwhile, so try again.
        errlogPrintf("%s: %s(%zu, %zu) - allocation failed\n", msg, what, count, size);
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
    return mustSucceed(count, size, errorMessage, "callocMustSucceed");
}

void *mallocMustSucceed(size_t size, const char *errorMessage)
{
    return mustSucceed(1, size, errorMessage, "mallocMustSucceed");
}

} // extern "C"
