// A soft IOC of the subroutine record types and routines for tests driven by a Channel
// Access client: runs the start-up script given, then serves until it is killed.
#include <cstdio>

#include "dbAccess.h"
#include "dbStaticLib.h"
#include "epicsThread.h"
#include "iocsh.h"

extern "C" int vexaSubCaIoc_registerRecordDeviceDriver(struct dbBase *pbase);

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s st.cmd\n", argv[0]);
        return 2;
    }
    if (dbLoadDatabase(VEXA_SUB_CA_DBD, nullptr, nullptr) ||
        vexaSubCaIoc_registerRecordDeviceDriver(pdbbase)) {
        std::fprintf(stderr, "vexaSubCaIoc: cannot load %s\n", VEXA_SUB_CA_DBD);
        return 1;
    }
    if (iocsh(argv[1]) != 0)
        return 1;
    std::fflush(stdout);
    for (;;)
        epicsThreadSleep(3600.0);
}
