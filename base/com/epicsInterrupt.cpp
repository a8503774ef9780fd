// On a host nothing runs at interrupt level; the lock keeps the exclusion it promises.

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

int epicsInterruptLock(void)
{
    globalLock().lock();
    return 0;
}

void epicsInterruptUnlock(int key) { globalLock().unlock(); }

int epicsInterruptIsInterruptContext(void) { return 0; }

void epicsInterruptContextMessage(const char *message)
{
    if (message) {
        std::fputs(message, stderr);
        std::fflush(stderr);
    }
}

} // extern "C"
