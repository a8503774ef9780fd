// The IOC core's interrupt lock on the target: the board's interrupt disable, which keeps the
// interrupt-level handlers out, and the board's idea of interrupt context.

#include <cstdio>

#include <rtems.h>

#include "epicsInterrupt.h"

extern "C" {

int epicsInterruptLock(void)
{
    rtems_interrupt_level level;
    rtems_interrupt_disable(level);
    return level;
}

void epicsInterruptUnlock(int key) { rtems_interrupt_enable(key); }

int epicsInterruptIsInterruptContext(void) { return rtems_interrupt_is_in_progress(); }

void epicsInterruptContextMessage(const char *message)
{
    if (message) {
        std::fputs(message, stderr);
        std::fflush(stderr);
    }
}

} // extern "C"
