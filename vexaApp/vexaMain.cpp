/* vexaSoft (and vexa's own main): runs the start-up script named on the command line, then the
 * interactive shell. The registrar unit linked in has already registered the shell's commands. */
#include <cstddef>

#include "epicsExit.h"
#include "epicsThread.h"
#include "iocsh.h"

#ifdef VEXA_TARGET_RTEMS
#include <bsp.h>
#endif

int main(int argc, char *argv[])
{
#ifdef VEXA_TARGET_RTEMS
    __eabi();
#endif
    if (argc > 1) {
        iocsh(argv[1]);
        /* Lets the threads the script started print their first lines before the prompt. */
        epicsThreadSleep(.2);
    }
    iocsh(NULL);
    epicsExit(0);
    return 0;
}
