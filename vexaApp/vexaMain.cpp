/* vexaSoft: runs the start-up script named on the command line, then the interactive shell.
 * The registrar unit linked in has already registered the shell's commands. */
#include <cstddef>

#include "epicsExit.h"
#include "epicsThread.h"
#include "iocsh.h"

int main(int argc, char *argv[])
{
    if (argc > 1) {
        iocsh(argv[1]);
        /* Lets the threads the script started print their first lines before the prompt. */
        epicsThreadSleep(.2);
    }
    iocsh(NULL);
    epicsExit(0);
    return 0;
}
