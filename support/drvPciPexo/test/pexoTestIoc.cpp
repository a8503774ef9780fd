/*
 * Builds a simulated PCI bus with two generic boards and, depending on simCase, a corrector board.
 * It then loads pexoTest.dbd, registers support, registers the generic boards' BARs through the
 * shell command, writes a scratch database and runs iocInit while errlog is captured. The captured
 * text is kept in startLog for pexoIocStartLog. pexoIocStart must run before any other helper. The
 * PV helpers go through dbAccess and throw when a PV is unknown, and shell captures stdout and
 * errlog of one iocsh command separately.
 */
#include "pexoTestIoc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "busTestUtil.h"
#include "dbAccess.h"
#include "dbStaticLib.h"
#include "devLibPCISim.h"
#include "epicsExit.h"
#include "errlog.h"
#include "iocInit.h"
#include "iocsh.h"
#include "pciTestUtil.h"
#include "testTemp.h"

extern "C" int pexoTest_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

std::string startLog;

// BAD:REG names a bus-mapped device that is never registered, so its init fails.
const char *const records =
    "record(longin, \"X0:REG\") { field(DTYP, \"Bus Address\") field(INP, \"#C0 S0 @x0.0+4,le32\") }\n"
    "record(longout, \"X1:REG\") { field(DTYP, \"Bus Address\") field(OUT, \"#C0 S0 @x1.2+8,be16\") }\n"
    "record(bo, \"X1:BIT\") { field(DTYP, \"Bus Address\") field(OUT, \"#C0 S0 @x1.2+0x10,m32\")\n"
    "                      field(MASK, \"0x10\") field(PINI, \"YES\") }\n"
    "record(ai, \"X0:ADC\") { field(DTYP, \"Bus Address\") field(INP, \"#C0 S0 @x0.2 + 0x20, le16s\") }\n"
    "record(stringin, \"X0:ID\") { field(DTYP, \"Bus Address\") field(INP, \"#C0 S0 @x0.2+0x100,m8(16)\") }\n"
    "record(longin, \"BAD:REG\") { field(DTYP, \"Bus Address\") field(INP, \"#C0 S0 @nosuch+4\") }\n";

const char *const pexoRecords =
    "record(ao, \"PEXO:DAC3\") { field(DTYP, \"Bus Address\") field(OUT, \"#C3 S6 @pexo0.0,le32\") }\n";

dbAddr addrOf(const std::string &pv)
{
    dbAddr addr;
    if (dbNameToAddr(pv.c_str(), &addr))
        throw std::runtime_error("no PV " + pv);
    return addr;
}

} // namespace

void pexoIocStart(const std::string &simCase)
{
    const epicsUInt32 bars[PCIBARCOUNT] = {0x100, 0, 0x1000, 0, 0, 0};
    const epicsUInt32 pexoBars[PCIBARCOUNT] = {0x1000, 0, 0, 0, 0, 0};
    // Fields in device, vendor, subdevice, subvendor order, as the header's "0x1234:0x0001" reads.
    const epicsPCIID board = {0x0001, 0x1234, 0x0101, 0x4321, 0x118000, 0};
    const epicsPCIID pexo = {0x1000, 0x10ee, 0x0007, 0x10ee, 0x118000, 0};
    // The simulated bus must be registered and selected before any device is added.
    if (devPCISimRegister() || devLibPCIUse("sim"))
        throw std::runtime_error("no simulated PCI bus");
    // Bus 2 is added before bus 1; the driver sorts by address, so 01:00.0 still becomes instance
    // 0.
    devPCISimAddDevice(2, 0, 0, &board, bars);
    devPCISimAddDevice(1, 0, 0, &board, bars);
    if (simCase != "absent")
        devPCISimAddDevice(4, 0, 0, &pexo, pexoBars);
    if (simCase == "unmapped")
        devPCISimFailMapping(4, 0, 0, 0);

    ErrlogCapture cap;
    const std::string path = VEXA_TEST_DIR ":" VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR
                             "/base/db:" VEXA_SOURCE_DIR "/support/devBusMapped:" VEXA_SOURCE_DIR
                             "/support/drvUioPciGen:" VEXA_SOURCE_DIR
                             "/support/drvPciPexo:" VEXA_SOURCE_DIR "/deps/devlib2:" VEXA_SOURCE_DIR
                             "/vexaApp";
    if (dbReadDatabase(&pdbbase, "pexoTest.dbd", path.c_str(), nullptr))
        throw std::runtime_error("pexoTest.dbd does not load");
    if (pexoTest_registerRecordDeviceDriver(pdbbase))
        throw std::runtime_error("pexoTest registration failed");
    // Vendor 0x1234, device 1, both sub IDs any (0x10000), every instance (-1), BAR mask 5 (BARs 0
    // and 2), prefix x: x0.0, x0.2, x1.0, x1.2.
    if (iocshCmd("drvUioPciGenRegisterDevice 0x1234 1 0x10000 0x10000 -1 5 x"))
        throw std::runtime_error("registration command failed");
    {
        VexaScratchDir scratch("pexoTest");
        // The DAC record is only loaded when a corrector board exists to back it.
        const std::string text = std::string(records) + (simCase == "board" ? pexoRecords : "");
        const std::string db = scratch.write("pexoTest.db", text);
        if (dbLoadRecords(db.c_str(), nullptr))
            throw std::runtime_error("pexoTest.db does not load");
    }
    if (iocInit())
        throw std::runtime_error("iocInit failed");
    // Holds everything errlog received from the dbd load through iocInit.
    startLog = cap.text();
}

void pexoIocStop()
{
    iocShutdown();
    // Prints queued messages before the process ends.
    errlogFlush();
}

std::string pexoIocStartLog() { return startLog; }

long getLong(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    epicsInt32 v = 0;
    long n = 1;
    if (dbGetField(&addr, DBR_LONG, &v, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    return v;
}

std::string getString(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    char buf[MAX_STRING_SIZE] = {};
    long n = 1;
    if (dbGetField(&addr, DBR_STRING, buf, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    // strnlen bounds the length, since a full-length value need not be terminated.
    return std::string(buf, strnlen(buf, sizeof buf));
}

long putLong(const std::string &pv, long value)
{
    dbAddr addr = addrOf(pv);
    epicsInt32 v = static_cast<epicsInt32>(value);
    // Returns the status instead of throwing, so tests can see a refused put.
    return dbPutField(&addr, DBR_LONG, &v, 1);
}

void processRecord(const std::string &name)
{
    if (putLong(name + ".PROC", 1))
        throw std::runtime_error("cannot process " + name);
}

ShellOutput shell(const std::string &cmd)
{
    // Both captures exist before the command runs and end after it, so neither output is lost.
    ErrlogCapture cap;
    StdoutCapture out;
    iocshCmd(cmd.c_str());
    return {out.text(), cap.text()};
}
