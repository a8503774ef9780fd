// A soft IOC with the power-supply controller link and the Channel Access server, for tests
// driven by a real client: runs the start-up script given, then serves until killed.
#include <cstdio>
#include <unistd.h>

#include "dbAccess.h"
#include "dbStaticLib.h"
#include "epicsThread.h"
#include "etherPSC.h"
#include "iocsh.h"

extern "C" int etherPSCCaIoc_registerRecordDeviceDriver(struct dbBase *pbase);

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s st.cmd\n", argv[0]);
        return 2;
    }
    // A short poll period keeps the test brisk.
    EtherPSCDelay = 0.05;
    if (dbLoadDatabase(PSC_TEST_DBD, nullptr, nullptr) ||
        etherPSCCaIoc_registerRecordDeviceDriver(pdbbase)) {
        std::fprintf(stderr, "etherPSCCaIoc: cannot load %s\n", PSC_TEST_DBD);
        return 1;
    }
    if (iocsh(argv[1]) != 0)
        return 1;
    std::fflush(stdout);
    for (;;)
        epicsThreadSleep(3600.0);
}
