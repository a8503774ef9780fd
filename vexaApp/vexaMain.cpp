/* vexaSoft: runs the start-up script named on the command line, then the interactive shell. */
#include <cstddef>

#include "epicsExit.h"
#include "epicsThread.h"
#include "iocsh.h"

int main(int argc, char *argv[])
{
    /* The application's registrar will take this over in its static initialisation. */
    iocshRegisterCommon();
    if (argc > 1) {
        iocsh(argv[1]);
        epicsThreadSleep(.2);
    }
    iocsh(NULL);
    epicsExit(0);
    return 0;
}
