// A soft IOC for tests driven by outside Channel Access clients: loads the standard record
// types and the server, runs the start-up script given, then serves until it is killed.
#include <cstdio>
#include <unistd.h>

#include "dbAccess.h"
#include "dbStaticLib.h"
#include "epicsThread.h"
#include "iocsh.h"

extern "C" int caTestIoc_registerRecordDeviceDriver(struct dbBase *pbase);

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s st.cmd\n", argv[0]);
        return 2;
    }
    if (dbLoadDatabase(CAS_TEST_DBD, nullptr, nullptr) ||
        caTestIoc_registerRecordDeviceDriver(pdbbase)) {
        std::fprintf(stderr, "caTestIoc: cannot load %s\n", CAS_TEST_DBD);
        return 1;
    }
    if (iocsh(argv[1]) != 0)
        return 1;
    std::fflush(stdout);
    if (isatty(0))
        return iocsh(nullptr);
    for (;;)
        epicsThreadSleep(3600.0);
}
