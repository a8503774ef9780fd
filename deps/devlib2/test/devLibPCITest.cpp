// The PCI look-up over the simulated bus: ID lists, searches, BARs, the show routines and
// the pcish peek and poke commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devLibPCI.h"
#include "devLibPCISim.h"
#include "iocsh.h"
#include "pciTestUtil.h"

namespace {

// Field order is device, vendor, subdevice, subvendor, class, revision, as
// DEVPCI_DEVICE_VENDOR(0x1000, 0x10ee) matching it and devPCIShow printing 10ee:1000 show.
const epicsPCIID boardId = {0x1000, 0x10ee, 0x0007, 0x10ee, 0x118000, 1};
const epicsPCIID otherId = {0x2000, 0x1234, 0x0001, 0x5678, 0x020000, 0};

class SimEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The default implementation is registered first, so selecting "sim" chooses between two
        // registered implementations.
        devLibPCIRegisterBaseDefault();
        ASSERT_EQ(0, devPCISimRegister());
        ASSERT_EQ(0, devPCISimRegister());  // again: harmless
        ASSERT_EQ(0, devLibPCIUse("sim"));
        // One size per BAR; 0 marks an absent BAR.
        const epicsUInt32 bars[PCIBARCOUNT] = {0x100, 0, 0x1000, 0, 0, 0};
        const epicsUInt32 small[PCIBARCOUNT] = {0x40, 0, 0, 0, 0, 0};
        // Added out of order: searches list them as added.
        ASSERT_EQ(0, devPCISimAddDevice(3, 0, 0, &boardId, bars));
        ASSERT_EQ(0, devPCISimAddDevice(1, 2, 1, &otherId, small));
        ASSERT_EQ(0, devPCISimAddDevice(2, 0, 0, &boardId, bars));
        // The same bus, device and function cannot be added twice, and device number 32 is
        // refused.
        ASSERT_EQ(-1, devPCISimAddDevice(2, 0, 0, &otherId, small));
        ASSERT_EQ(-1, devPCISimAddDevice(1, 32, 0, &otherId, small));
        // Makes mapping BAR 2 of 02:00.0 fail; PciBars and DiagsetFailures rely on it.
        ASSERT_EQ(0, devPCISimFailMapping(2, 0, 0, 2));
        // Registers the shell commands that the Pcish tests run through iocshCmd.
        devLibPCIIOCSH();
        pcish();
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new SimEnv);

// Collects bb:dd.f strings in callback order; returning 0 keeps the search going.
std::vector<std::string> found(const epicsPCIID *ids)
{
    std::vector<std::string> out;
    devPCIFindCB(ids, [](void *arg, const epicsPCIDevice *d) {
        char s[32];
        std::snprintf(s, sizeof s, "%02x:%02x.%x", d->bus, d->device, d->function);
        static_cast<std::vector<std::string> *>(arg)->push_back(s);
        return 0;
    }, &out, 0);
    return out;
}

TEST(PciIdList, WildcardsMatchAnythingAndTheListEndsAtItsEnd)
{
    struct Case {
        const char *what;
        epicsPCIID entry;
        bool matches;
    } cases[] = {
        {"any", DEVPCI_DEVICE_ANY(), true},
        {"device and vendor", DEVPCI_DEVICE_VENDOR(0x1000, 0x10ee), true},
        {"other vendor", DEVPCI_DEVICE_VENDOR(0x1000, 0x10ef), false},
        {"subsystem", DEVPCI_SUBDEVICE_SUBVENDOR(0x1000, 0x10ee, 0x0007, 0x10ee), true},
        {"other subdevice", DEVPCI_SUBDEVICE_SUBVENDOR(0x1000, 0x10ee, 0x0008, 0x10ee), false},
        {"class", {DEVPCI_ANY_DEVICE, DEVPCI_ANY_VENDOR, DEVPCI_ANY_SUBDEVICE,
                   DEVPCI_ANY_SUBVENDOR, 0x118000, DEVPCI_ANY_REVISION}, true},
        {"revision", {DEVPCI_ANY_DEVICE, DEVPCI_ANY_VENDOR, DEVPCI_ANY_SUBDEVICE,
                      DEVPCI_ANY_SUBVENDOR, DEVPCI_ANY_CLASS, 2}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const epicsPCIID list[] = {c.entry, DEVPCI_END};
        EXPECT_EQ(c.matches, devLibPCIMatch(list, &boardId) != 0);
    }
    const epicsPCIID two[] = {DEVPCI_DEVICE_VENDOR(1, 2), DEVPCI_DEVICE_VENDOR(0x2000, 0x1234),
                              DEVPCI_END};
    EXPECT_TRUE(devLibPCIMatch(two, &otherId));
    // DEVPCI_END ends the list before the wildcard that follows it is seen.
    const epicsPCIID empty[] = {DEVPCI_END, DEVPCI_DEVICE_ANY()};
    EXPECT_FALSE(devLibPCIMatch(empty, &otherId));
}

TEST(PciSearch, FindsMatchingDevicesInBusOrderOfTheImplementation)
{
    const epicsPCIID any[] = {DEVPCI_DEVICE_ANY(), DEVPCI_END};
    EXPECT_EQ((std::vector<std::string>{"03:00.0", "01:02.1", "02:00.0"}), found(any));
    const epicsPCIID board[] = {DEVPCI_DEVICE_VENDOR(0x1000, 0x10ee), DEVPCI_END};
    EXPECT_EQ((std::vector<std::string>{"03:00.0", "02:00.0"}), found(board));
    EXPECT_EQ("sim", std::string(devLibPCIDriverName()));
}

TEST(PciSearch, CallbackStopsTheSearchWithItsValue)
{
    const epicsPCIID any[] = {DEVPCI_DEVICE_ANY(), DEVPCI_END};
    int calls = 0;
    // A nonzero callback value stops the search after one call and becomes the result.
    EXPECT_EQ(7, devPCIFindCB(any, [](void *arg, const epicsPCIDevice *) {
        ++*static_cast<int *>(arg);
        return 7;
    }, &calls, 0));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(S_dev_badArgument, devPCIFindCB(nullptr, nullptr, nullptr, 0));
}

TEST(PciSearch, ByBusDeviceFunction)
{
    const epicsPCIID any[] = {DEVPCI_DEVICE_ANY(), DEVPCI_END};
    const epicsPCIDevice *d = nullptr;
    ASSERT_EQ(0, devPCIFindBDF(any, 1, 2, 1, &d, 0));
    EXPECT_EQ(0x1234u, d->id.vendor);
    EXPECT_EQ(S_dev_noDevice, devPCIFindBDF(any, 1, 2, 2, &d, 0));
    const epicsPCIID board[] = {DEVPCI_DEVICE_VENDOR(0x1000, 0x10ee), DEVPCI_END};
    // A device at the address whose IDs do not match is reported the same as no device.
    EXPECT_EQ(S_dev_noDevice, devPCIFindBDF(board, 1, 2, 1, &d, 0));
}

TEST(PciBars, MappingAndLength)
{
    const epicsPCIID any[] = {DEVPCI_DEVICE_ANY(), DEVPCI_END};
    const epicsPCIDevice *d = nullptr;
    ASSERT_EQ(0, devPCIFindBDF(any, 3, 0, 0, &d, 0));
    volatile void *p = nullptr;
    EXPECT_EQ(0, devPCIToLocalAddr(d, 2, &p, DEVLIB_MAP_UIO1TO1));
    EXPECT_EQ(devPCISimBarMemory(3, 0, 0, 2), p);
    epicsUInt32 len = 0;
    EXPECT_EQ(0, devPCIBarLen(d, 2, &len));
    EXPECT_EQ(0x1000u, len);
    // BAR 1 has size 0, so it is absent (bad request), while BAR 6 equals PCIBARCOUNT and is out
    // of range (bad argument).
    EXPECT_EQ(S_dev_badRequest, devPCIToLocalAddr(d, 1, &p, 0));
    EXPECT_EQ(S_dev_badRequest, devPCIBarLen(d, 1, &len));
    EXPECT_EQ(S_dev_badArgument, devPCIToLocalAddr(d, 6, &p, 0));
    EXPECT_EQ(S_dev_badArgument, devPCIBarLen(d, 6, &len));
    ASSERT_EQ(0, devPCIFindBDF(any, 2, 0, 0, &d, 0));
    EXPECT_EQ(S_dev_addrMapFail, devPCIToLocalAddr(d, 2, &p, 1));
}

TEST(PciUse, OnlyKnownImplementationsAndNoSwitchOnceInUse)
{
    const epicsPCIID any[] = {DEVPCI_DEVICE_ANY(), DEVPCI_END};
    // The first search fixes the implementation: selecting it again succeeds, but switching to
    // another is refused.
    found(any);  // in use from here on
    EXPECT_EQ(S_dev_badArgument, devLibPCIUse("nosuch"));
    EXPECT_EQ(S_dev_badArgument, devLibPCIUse(nullptr));
    EXPECT_EQ(0, devLibPCIUse("sim"));
#if defined(__linux__)
    EXPECT_EQ(S_dev_badRequest, devLibPCIUse("native"));
#endif
    EXPECT_EQ("sim", std::string(devLibPCIDriverName()));
}

TEST(PciShow, DevicesAtEachLevel)
{
    StdoutCapture out;
    // Level 0 prints the location, IRQ and IDs; level 2 adds the subsystem, the class and only the
    // BARs that are present, here 0 and 2.
    devPCIShow(0, 0x1234, 0, 0);
    EXPECT_EQ("PCI 0000:01:02.1 IRQ 10\n  vendor:device 1234:2000 rev 00\n", out.text());
    StdoutCapture two;
    devPCIShow(2, 0x10ee, 0x1000, 1);
    std::string t = two.text();
    EXPECT_NE(std::string::npos, t.find("PCI 0000:03:00.0 IRQ 10\n  vendor:device 10ee:1000 rev 01\n"
                                        "  subved:subdev 10ee:0007\n  class 118000 driver uio_pci_generic\n"
                                        "  BAR 0 32-bit MMIO 256 bytes\n  BAR 2 32-bit MMIO 4096 bytes\n"))
        << t;
    EXPECT_NE(std::string::npos, t.find("PCI 0000:02:00.0")) << t;
    StdoutCapture none;
    devPCIShow(0, 0, 0, 1);  // exact: vendor 0 matches nothing
    EXPECT_EQ("", none.text());
}

class Pcish : public ::testing::Test {
protected:
    // Memory of BAR 0 of 01:02.1 (0x40 bytes), read directly to check what pciwrite stored.
    volatile epicsUInt8 *bar0 = static_cast<volatile epicsUInt8 *>(devPCISimBarMemory(1, 2, 1, 0));
    std::string run(const std::string &cmd)
    {
        StdoutCapture out;
        iocshCmd(cmd.c_str());
        return out.text();
    }
};

TEST_F(Pcish, ReadAndWriteTheChosenBar)
{
    EXPECT_NE(std::string::npos, run("pcidiagset 1 2 1 0 0x1234 0x2000 1").find(
                                     "pcidiagset: 01:02.1 BAR 0 mapped at "));
    // Two 32-bit items from offset 4 fill offsets 4 and 8; the memcpy checks the one at 8.
    EXPECT_EQ("", run("pciwrite 32 4 0x11223344 2"));
    epicsUInt32 w;
    std::memcpy(&w, const_cast<epicsUInt8 *>(bar0) + 8, 4);
    EXPECT_EQ(0x11223344u, w);
    EXPECT_EQ("0x00000004: 11223344 11223344\n", run("pciread 32 4 2"));
    // 0x3f is the last byte of the 64-byte BAR, so a one-byte write there is allowed.
    EXPECT_EQ("", run("pciwrite 8 0x3f 0xab 1"));
    EXPECT_EQ(0xab, bar0[0x3f]);
    // The 16-bit view shows the low half of each 32-bit word first, as a little-endian host stores
    // it.
    EXPECT_EQ("0x00000000: 0000 0000 3344 1122 3344 1122 0000 0000\n0x00000010: 0000\n",
              run("pciread 16 0 9"));
}

TEST_F(Pcish, RefusesWhatLeavesTheBar)
{
    // Zero vendor and device without exact accept any IDs at 01:02.1.
    run("pcidiagset 1 2 1 0 0 0 0");
    struct Case {
        const char *cmd;
        const char *says;
    } cases[] = {
        {"pciread 32 0x3c 2", "leave the BAR (64 bytes)"},
        {"pciread 8 -1 1", "leave the BAR"},
        {"pciwrite 16 0x40 1 1", "leave the BAR"},
        {"pciwrite 32 0 1 -1", "leave the BAR"},
        {"pciread 12 0 1", "bits must be 8, 16 or 32"},
        {"pciread 32 2 1", "not a multiple of 4"},
    };
    for (const auto &c : cases)
        EXPECT_NE(std::string::npos, run(c.cmd).find(c.says)) << c.cmd;
}

TEST_F(Pcish, DiagsetFailures)
{
    // In order: the vendor differs, BAR 2 of 02:00.0 was set to fail mapping, BAR 7 is past
    // PCIBARCOUNT, and BAR 1 is absent.
    EXPECT_NE(std::string::npos, run("pcidiagset 1 2 1 0 0x1111 0 0").find("no device 01:02.1"));
    EXPECT_NE(std::string::npos, run("pcidiagset 2 0 0 2 0 0 0").find("cannot map the BAR"));
    EXPECT_NE(std::string::npos, run("pcidiagset 1 2 1 7 0 0 0").find("bad address"));
    EXPECT_NE(std::string::npos, run("pcidiagset 1 2 1 1 0 0 0").find("cannot map the BAR"));
}

} // namespace
