// Shared by the corrector user functions' test programs: a corrector's records, the IP231
// with zero calibration bytes on carrier 0, the test IOC's definition.
#ifndef INC_vexaQebUsrTestIoc_H
#define INC_vexaQebUsrTestIoc_H

#include <bspSim.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "boardSims.h"
#include "dbAccess.h"
#include "dbStaticLib.h"
#include "drvIP231.h"
#include "drvIpac.h"
#include "iocInit.h"
#include "testTemp.h"

namespace qebUsrTest {

inline char *S(const char *s) { return const_cast<char *>(s); }

// A corrector's records: polynomial waveform, controller prefix, current and voltage
// setpoints, slope, DAC channel and card. Parts can be left out to break its initialisation.
struct Magnet {
    std::string dev;
    std::string card = "dac0";
    unsigned chan = 0;
    bool ivb = true, pexo = true, cardName = true;
};

inline std::string magnetRecords(const Magnet &m)
{
    const std::string p = m.dev + ":";
    std::string db;
    if (m.ivb)
        db += "record(waveform, \"" + m.dev + ":IVB\") { field(FTVL, \"DOUBLE\") field(NELM, \"16\") }\n";
    if (m.pexo)
        db += "record(stringin, \"" + m.dev + ":PEXODEVNAME\") { field(VAL, \"" + p + "\") }\n";
    db += "record(ao, \"" + p + "ISETPT\") { field(DRVH, \"20\") field(DRVL, \"-20\") }\n";
    // +-10 V over 16 bits, offset binary: raw = (V + 10) / (20 / 65536).
    db += "record(ao, \"" + p + "VSETPT\") { field(DRVH, \"10\") field(DRVL, \"-10\") "
          "field(LINR, \"LINEAR\") field(ESLO, \"0.00030517578125\") field(EOFF, \"-10\") "
          "field(AOFF, \"0\") field(ASLO, \"1\") }\n";
    db += "record(ao, \"" + p + "I2VSLOPE\") { field(VAL, \"0.4\") }\n";
    db += "record(ao, \"" + p + "DACCHAN\") { field(VAL, \"" + std::to_string(m.chan) + "\") }\n";
    if (m.cardName)
        db += "record(stringin, \"" + p + "DACCARDNAME\") { field(VAL, \"" + m.card + "\") }\n";
    return db;
}

// Loads records given as text; dbLoadRecords' status.
inline long loadRecordsText(const std::string &text)
{
    VexaScratchDir scratch("vexaQebUsrTest");
    return dbLoadRecords(scratch.write("records.db", text).c_str(), nullptr);
}

inline dbAddr addr(const std::string &pv)
{
    dbAddr a{};
    EXPECT_EQ(dbNameToAddr(pv.c_str(), &a), 0) << pv;
    return a;
}
inline long putD(const std::string &pv, double v)
{
    dbAddr a = addr(pv);
    return dbPutField(&a, DBR_DOUBLE, &v, 1);
}
inline long putArray(const std::string &pv, const std::vector<double> &v)
{
    dbAddr a = addr(pv);
    return dbPutField(&a, DBR_DOUBLE, v.data(), long(v.size()));
}

// Two timers for the units, carrier 0 with an IP231 "dac0" in slot 0 whose calibration
// bytes are zero (so a count reaches its register unchanged), the definition registered.
inline void bringUpBoardAndDefinition(std::unique_ptr<boardSim::Ip231> &dac, IP231_ID &card,
                                      int (*registrar)(DBBASE *))
{
    // Channel Access on this process's loopback only (its own network namespace).
    setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
    setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO", 1);
    setenv("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1", 1);
    bspSim::setTimers(2, 33333333);
    ASSERT_EQ(ipacAddXy9660("0x0000"), 0);
    dac = std::make_unique<boardSim::Ip231>(0x0000, 0);
    for (uint32_t off = 0x40; off < 0x80; ++off)
        dac->region()->put8(off, 0);
    ASSERT_EQ(ip231Create(S("dac0"), 0, 0, S("transparent")), 0);
    card = ip231GetByName(S("dac0"));

    ASSERT_EQ(dbReadDatabase(&pdbbase, VEXA_QEBUSR_DBD, nullptr, nullptr), 0);
    ASSERT_EQ(registrar(pdbbase), 0);
}

// The database stops before the process ends: its link threads must not outlive what they
// use.
struct IocShutdownAtEnd : ::testing::Environment {
    void TearDown() override { iocShutdown(); }
};
inline ::testing::Environment *const iocShutdownAtEnd =
    ::testing::AddGlobalTestEnvironment(new IocShutdownAtEnd);

} // namespace qebUsrTest

#endif
