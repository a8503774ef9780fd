// A soft IOC with the bus-coupler driver and the Channel Access server, for the checks of a
// real client: runs the start-up script given, then serves until killed.
#include <cstdio>

#include "dbAccess.h"
#include "dbStaticLib.h"
#include "epicsThread.h"
#include "iocsh.h"

extern "C" int bx9000CaIoc_registerRecordDeviceDriver(struct dbBase *pbase);

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s st.cmd\n", argv[0]);
        return 2;
    }
    if (dbLoadDatabase(BX9000_TEST_DBD, nullptr, nullptr) ||
        bx9000CaIoc_registerRecordDeviceDriver(pdbbase)) {
        std::fprintf(stderr, "bx9000CaIoc: cannot load %s\n", BX9000_TEST_DBD);
        return 1;
    }
    if (iocsh(argv[1]) != 0)
        return 1;
    std::fflush(stdout);
    for (;;)
        epicsThreadSleep(3600.0);
}
