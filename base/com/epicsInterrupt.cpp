// On a host nothing runs at interrupt level; the lock keeps the exclusion it promises.
// The definitions are weak: the VME target's stand-in replaces them with its board's own.

#include "epicsInterrupt.h"

#include <cstdio>
#include <mutex>

namespace {
std::recursive_mutex &globalLock()
{
    static auto *m = new std::recursive_mutex;
    return *m;
}
} // namespace

extern "C" {

__attribute__((weak)) int epicsInterruptLock(void)
{
    globalLock().lock();
    return 0;
}

__attribute__((weak)) void epicsInterruptUnlock(int key) { globalLock().unlock(); }

__attribute__((weak)) int epicsInterruptIsInterruptContext(void) { return 0; }

__attribute__((weak)) void epicsInterruptContextMessage(const char *message)
{
    if (message) {
        std::fputs(message, stderr);
        std::fflush(stderr);
    }
}

} // extern "C"
