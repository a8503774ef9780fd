// Registration of PCI BARs on the simulated bus: selection by IDs, instance, address and BAR
// mask, the names, peek and poke with their range checks, and the report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "busTestUtil.h"
#include "devBusMapped.h"
#include "devLibPCISim.h"
#include "drvUioPciGen.h"
#include "iocsh.h"
#include "pciTestUtil.h"

namespace {

// Any ID above 0xffff counts as "any", so 0x10000 is the smallest value that leaves an ID
// unmatched.
constexpr int any = 0x10000;
constexpr int vendor = 0x1234;

// The fields are in epicsPCIID order: device, vendor, subdevice, subvendor, class and revision.
// Every board shares the vendor and subvendor, so the device ID picks the kind of test.
epicsPCIID idOf(unsigned device, unsigned subdevice)
{
    return {device, vendor, subdevice, 0x4321, 0x118000, 0};
}

// Boards come in pairs of the same IDs, one pair per kind of test; each pair is added in
// reverse bus order so that the driver's sorting shows in the instance numbers.
const epicsUInt32 bars[PCIBARCOUNT] = {0x100, 0, 0x1000, 0, 0, 0};

// Builds the simulated bus once, before any test runs. Each board has BAR 0 of 0x100 bytes and BAR
// 2 of 0x1000 bytes; BAR 1 is absent.
class PciGenEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        devBusMappedInit();
        ASSERT_EQ(0, devPCISimRegister());
        ASSERT_EQ(0, devLibPCIUse("sim"));
        // For each kind k, bus 2k+1 is added before bus 2k. With kind 2 that is bus 5 then bus 4,
        // yet instance 0 must be bus 4 and instance 1 bus 5.
        for (unsigned kind = 1; kind <= 8; kind++) {
            epicsPCIID id = idOf(kind, 0x100 + kind);
            ASSERT_EQ(0, devPCISimAddDevice(2 * kind + 1, 0, 0, &id, bars));
            ASSERT_EQ(0, devPCISimAddDevice(2 * kind, 0, 0, &id, bars));
        }
        // This is the only board off function 0. It is reached by PCI address in
        // ByPciAddressWithOnlyVendorGiven.
        epicsPCIID lone = idOf(0x55, 0x155);
        ASSERT_EQ(0, devPCISimAddDevice(0x20, 3, 2, &lone, bars));
        epicsPCIID broken = idOf(0x66, 0x166);
        ASSERT_EQ(0, devPCISimAddDevice(0x21, 0, 0, &broken, bars));
        // Mapping BAR 0 of bus 0x21 fails, while its BAR 2 still maps. This lets one registration
        // succeed in part.
        ASSERT_EQ(0, devPCISimFailMapping(0x21, 0, 0, 0));
        // Installs the iocsh commands that PeekPoke runs through iocshCmd.
        drvUioPciGenRegistrar();
    }
};
// gtest takes ownership of the environment and calls its SetUp before the first test.
const auto *env = ::testing::AddGlobalTestEnvironment(new PciGenEnv);

struct Bdf {
    unsigned bus, device, function;
};

// Checks that every lookup agrees for one name. devBusMapped's base address is the simulated BAR
// memory, and the registration's bmd and the device's udata point at each other.
void expectRegistered(const char *name, Bdf at, unsigned bar)
{
    SCOPED_TRACE(name);
    DevBusMappedDev d = devBusMappedFind(name);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(devPCISimBarMemory(at.bus, at.device, at.function, bar), d->baseAddr);
    EXPECT_EQ(d->baseAddr, devBusMappedExtFindBA(name));
    const epicsPCIDevice *pci = drvUioPciGenFindDev(name);
    ASSERT_NE(nullptr, pci);
    EXPECT_EQ(at.bus, pci->bus);
    DrvUioPciGenPvt pvt = drvUioPciGenFindPvt(name);
    ASSERT_NE(nullptr, pvt);
    EXPECT_EQ(bar, pvt->bar);
    EXPECT_EQ(d, pvt->bmd);
    EXPECT_EQ(pvt, d->udata);
}

TEST(PciGenRegister, AllBoardsOfTheIdsWithTheirMaskedBars)
{
    ErrlogCapture cap;
    // Mask 5 selects BARs 0 and 2. Filter -1 registers both kind-1 boards and returns their count,
    // 2. The captured log must stay empty.
    EXPECT_EQ(2, drvUioPciGenRegisterDevice(vendor, 1, any, any, -1, 5, "x"));
    expectRegistered("x0.0", {2, 0, 0}, 0);
    expectRegistered("x0.2", {2, 0, 0}, 2);
    expectRegistered("x1.0", {3, 0, 0}, 0);
    expectRegistered("x1.2", {3, 0, 0}, 2);
    EXPECT_EQ(nullptr, devBusMappedFind("x0.1"));
    EXPECT_EQ("", cap.text());
}

TEST(PciGenRegister, OneInstanceOnly)
{
    // Filter 1 picks the second board in bus order, bus 5, and names only its BARs "y1.*".
    // Instance 2 does not exist, so the second call returns -1.
    EXPECT_EQ(1, drvUioPciGenRegisterDevice(vendor, 2, any, any, 1, 5, "y"));
    expectRegistered("y1.0", {5, 0, 0}, 0);
    expectRegistered("y1.2", {5, 0, 0}, 2);
    EXPECT_EQ(nullptr, devBusMappedFind("y0.0"));
    EXPECT_EQ(-1, drvUioPciGenRegisterDevice(vendor, 2, any, any, 2, 5, "y"));
}

// The first registration already mapped BAR 0 of bus 6. Registering it again under another prefix
// is refused, and nothing is registered under the new prefix.
TEST(PciGenRegister, SameBarTwiceIsRefused)
{
    EXPECT_EQ(0, drvUioPciGenRegisterDevice(vendor, 3, any, any, 0, 1, "t"));
    ErrlogCapture cap;
    EXPECT_EQ(-1, drvUioPciGenRegisterDevice(vendor, 3, any, any, 0, 1, "other"));
    EXPECT_EQ("drvUioPciGen: devPCIToLocalAddr failed for 06:00:0, BAR #0 - already present!\n",
              cap.text());
    EXPECT_EQ(nullptr, devBusMappedFind("other0.0"));
}

// A match needs both vendor and device, or both subvendor and subdevice. Vendor with subvendor
// alone, or device with subvendor and no vendor, returns -1.
TEST(PciGenRegister, IdsMustNameADeviceOrASubsystem)
{
    struct Case {
        int v, d, sv, sd, filter;
        int result;
    } cases[] = {
        {vendor, any, 0x4321, any, 0, -1},           // vendor and subvendor only
        {vendor, any, 0x4321, any, -1, -1},
        {any, any, 0x4321, 0x104, 0, 0},             // the subsystem pair is enough
        {-1, 4, 0x4321, any, 1, -1},                 // negative: any
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(c.result, drvUioPciGenRegisterDevice(c.v, c.d, c.sv, c.sd, c.filter, 4, "s"));
    }
    // The subsystem pair 0x4321/0x104 found kind 4; instance 0 of that kind is bus 8.
    expectRegistered("s0.2", {8, 0, 0}, 2);
    // A null prefix refuses the registration even though the IDs match.
    EXPECT_EQ(-1, drvUioPciGenRegisterDevice(vendor, 4, any, any, 0, 4, nullptr));
}

TEST(PciGenRegister, ByPciAddressWithOnlyVendorGiven)
{
    // The top bits make the value below -1, which marks a PCI address. Bus 0x20, device 3,
    // function 2 encode as 0x2000 | 0x18 | 2.
    int address = static_cast<int>(0xffff0000u | (0x20u << 8) | (3u << 3) | 2u);
    EXPECT_EQ(0, drvUioPciGenRegisterDevice(vendor, any, any, any, address, 4, "addr"));
    expectRegistered("addr0.2", {0x20, 3, 2}, 2);
    // Function 1 has no board at that bus and device, so nothing matches.
    int missing = static_cast<int>(0xffff0000u | (0x20u << 8) | (3u << 3) | 1u);
    EXPECT_EQ(-1, drvUioPciGenRegisterDevice(vendor, any, any, any, missing, 4, "none"));
}

TEST(PciGenRegister, UnmappableBarIsReportedAsAFailure)
{
    ErrlogCapture cap;
    // BAR 0 fails and the call returns -1. BAR 2 is still registered, because BARs done before the
    // failure stay and the rest are still tried.
    EXPECT_EQ(-1, drvUioPciGenRegisterDevice(vendor, 0x66, any, any, 0, 5, "u"));
    EXPECT_NE(std::string::npos,
              cap.text().find("drvUioPciGen: devPCIToLocalAddr failed for 21:00:0, BAR #0\n"));
    EXPECT_EQ(nullptr, devBusMappedFind("u0.0"));
    expectRegistered("u0.2", {0x21, 0, 0}, 2);  // the other BAR is in place
    // Filter -1 over a board whose only selected BAR fails also returns -1, not a count.
    EXPECT_EQ(-1, drvUioPciGenRegisterDevice(vendor, 0x66, any, any, -1, 1, "w"));
}

// Registrations are never removed, so BARs 0 and 2 of bus 14 are registered once and shared by
// every test in this fixture. The first 8 bytes of BAR 2 are reset before each test.
class PeekPoke : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!devBusMappedFind("p0.2")) {
            ASSERT_EQ(0, drvUioPciGenRegisterDevice(vendor, 7, any, any, 0, 5, "p"));
        }
        mem = static_cast<volatile epicsUInt8 *>(devPCISimBarMemory(14, 0, 0, 2));
        // Fills the bytes 0x11, 0x22, … 0x88, so byte 2 reads 0x33.
        for (int i = 0; i < 8; i++)
            mem[i] = static_cast<epicsUInt8>(0x11 * (i + 1));
    }
    struct Out {
        std::string out, log;
    };
    // Runs one shell command and returns what it printed and what it logged, captured separately.
    Out run(const std::string &cmd)
    {
        ErrlogCapture cap;
        StdoutCapture out;
        iocshCmd(cmd.c_str());
        return {out.text(), cap.text()};
    }
    volatile epicsUInt8 *mem = nullptr;
};

// The expected words are built with memcpy from the same bytes. Reads therefore follow host byte
// order, not a fixed endianness.
TEST_F(PeekPoke, ReadsInTheProcessorsOrder)
{
    epicsUInt32 w32, w16 = 0;
    std::memcpy(&w32, const_cast<epicsUInt8 *>(mem) + 4, 4);
    std::memcpy(&w16, const_cast<epicsUInt8 *>(mem) + 2, 2);
    char line[64];
    std::snprintf(line, sizeof line, "0x%08x (%u)\n", w32, w32);
    EXPECT_EQ(line, run("drvUioPciGenRd32 p0.2 4").out);
    std::snprintf(line, sizeof line, "0x%08x (%u)\n", w16, w16);
    EXPECT_EQ(line, run("drvUioPciGenRd16 p0.2 2").out);
    EXPECT_EQ("0x00000033 (51)\n", run("drvUioPciGenRd8 p0.2 2").out);
}

TEST_F(PeekPoke, WritesTheLowBytes)
{
    // 0x1ff written as a byte stores only 0xff and leaves byte 1 unchanged.
    EXPECT_EQ("", run("drvUioPciGenWr8 p0.2 0 0x1ff").log);
    EXPECT_EQ(0xff, mem[0]);
    EXPECT_EQ(0x22, mem[1]);
    run("drvUioPciGenWr16 p0.2 2 0x12345678");
    epicsUInt16 w16;
    std::memcpy(&w16, const_cast<epicsUInt8 *>(mem) + 2, 2);
    EXPECT_EQ(0x5678, w16);
    // The value -1 stores as 0xffffffff across all four bytes.
    run("drvUioPciGenWr32 p0.2 0x10 -1");
    epicsUInt32 w32;
    std::memcpy(&w32, const_cast<epicsUInt8 *>(mem) + 0x10, 4);
    EXPECT_EQ(0xffffffffu, w32);
}

// The BAR 2 size is 4096: offset 4095 is the last byte and 4092 the last whole word. Negative
// offsets are out of range, and BAR 0 ends at 255. The exact log text and whether anything was
// printed are checked per command.
TEST_F(PeekPoke, RangeAndAlignment)
{
    struct Case {
        const char *cmd;
        const char *log;   // exact
        bool printed;
    } cases[] = {
        {"drvUioPciGenWr8 p0.2 4095 1", "", false},
        {"drvUioPciGenWr8 p0.2 4096 1", "Offset out of range (Region 2 size: 4096)!\n", false},
        {"drvUioPciGenRd32 p0.2 4092", "", true},
        {"drvUioPciGenRd32 p0.2 4093", "Offset out of range (Region 2 size: 4096)!\n", false},
        {"drvUioPciGenRd8 p0.2 -1", "Offset out of range (Region 2 size: 4096)!\n", false},
        {"drvUioPciGenWr32 p0.2 -4 0", "Offset out of range (Region 2 size: 4096)!\n", false},
        {"drvUioPciGenRd32 p0.2 2", "Error: Misaligned offset!\n", true},
        {"drvUioPciGenRd8 p0.0 255", "", true},
        {"drvUioPciGenRd8 p0.0 256", "Offset out of range (Region 0 size: 256)!\n", false},
        {"drvUioPciGenRd8 nosuch 0", "nosuch: No such device found\n", false},
        {"drvUioPciGenRd8", "drvUioPciGen: no device name given\n", false},
        {"drvUioPciGenWr8", "drvUioPciGen: no device name given\n", false},
        {"drvUioPciGenRegisterDevice 0x1234 4 0x10000 0x10000 0 1",
         "drvUioPciGenRegisterDevice: no name prefix given; nothing registered\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        auto r = run(c.cmd);
        EXPECT_EQ(c.log, r.log);
        EXPECT_EQ(c.printed, !r.out.empty()) << r.out;
    }
    // This is the one accepted write in the table, at offset 4095.
    EXPECT_EQ(1, mem[4095]);
    epicsUInt32 v = 0;
    ErrlogCapture cap;
    // Called directly, widths other than ±1, ±2 and ±4 are refused with a logged error.
    EXPECT_EQ(-1, drvUioPciGenRW("p0.2", &v, 0, 3));
    EXPECT_EQ(-1, drvUioPciGenRW("p0.2", &v, 0, 0));
    EXPECT_EQ("Error: Unsupported width: 3 (not 1,2,4)\nError: Unsupported width: 0 (not 1,2,4)\n",
              cap.text());
}

// A device registered straight with devBusMapped has no registration of this driver. Only the
// generic base-address lookup finds it, and the peek command refuses it.
TEST_F(PeekPoke, OnlyDevicesOfThisDriver)
{
    // Static storage keeps the registered address valid after the test returns, since nothing
    // unregisters it.
    alignas(4) static unsigned char plain[16];
    ASSERT_NE(nullptr, devBusMappedRegister("plainDev", plain));
    EXPECT_EQ(nullptr, drvUioPciGenFindDev("plainDev"));
    EXPECT_EQ(nullptr, drvUioPciGenFindPvt("plainDev"));
    EXPECT_EQ(static_cast<volatile void *>(plain), devBusMappedExtFindBA("plainDev"));
    EXPECT_EQ(nullptr, devBusMappedExtFindBA("nosuch"));
    EXPECT_EQ("plainDev: No such device found\n", run("drvUioPciGenRd8 plainDev 0").log);
}

TEST(PciGenReport, Levels)
{
    // The guard keeps a repeated run of the test from registering the kind-8 boards twice.
    if (!devBusMappedFind("r0.0")) {
        ASSERT_EQ(2, drvUioPciGenRegisterDevice(vendor, 8, any, any, -1, 1, "r"));
    }
    ErrlogCapture zero;
    drvUioPciGenReport(0);
    EXPECT_EQ("drvUioPciGen: Generic driver for devBusMapped devSup on PCI MMIO devices\n",
              zero.text());
    ErrlogCapture one;
    drvUioPciGenReport(1);
    std::string t = one.text();
    char line[128];
    // Builds the level-1 row for r1.0 exactly: name padded to 30, PCI address, BAR, mapped address
    // and 0x100 length.
    std::snprintf(line, sizeof line, "%-30s0000:%02x:%02x.%1d     %1d  %p 0x%08x\n", "r1.0", 0x11, 0, 0, 0,
                  const_cast<void *>(devPCISimBarMemory(0x11, 0, 0, 0)), 0x100);
    EXPECT_NE(std::string::npos,
              t.find("Registered Devices and BARs:\n"
                     "Name:                         PCI:         BAR #  Mapped @   Len\n"))
        << t;
    EXPECT_NE(std::string::npos, t.find(line)) << t;
    // The devlib2 device list only appears from level 2 on.
    EXPECT_EQ(std::string::npos, t.find("Devices known to devlib2:"));
    // Sorted by bus, device, function, BAR: r0.0 (bus 0x10) before r1.0 (bus 0x11).
    EXPECT_LT(t.find("r0.0"), t.find("r1.0"));
    ErrlogCapture two;
    drvUioPciGenReport(2);
    t = two.text();
    // Level 2 lists the simulated boards in bus order, although each pair was added in reverse.
    EXPECT_NE(std::string::npos, t.find("Devices known to devlib2:\n"
                                        "0000:02:00:0 0x1234 0x0001 0x4321 0x0101\n"
                                        "0000:03:00:0 0x1234 0x0001 0x4321 0x0101\n"
                                        "0000:04:00:0 0x1234 0x0002 0x4321 0x0102\n"))
        << t;
    EXPECT_NE(std::string::npos, t.find("0000:20:03:2 0x1234 0x0055 0x4321 0x0155\n")) << t;
}

} // namespace
