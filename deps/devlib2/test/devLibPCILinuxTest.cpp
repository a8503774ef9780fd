// The Linux implementation against a sysfs tree and UIO nodes of the test's own making:
// plain files stand in for /sys and /dev/uioN, so no real device is touched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "devLibPCI.h"
#include "devLibPCILinux.h"
#include "testTemp.h"

namespace fs = std::filesystem;

namespace {

// Emplaced in SetUp and reset in TearDown, so one directory serves every test; root is its path,
// and all fake files are written below it.
std::optional<VexaScratchDir> scratch;
fs::path root;

void put(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(p) << text;
}

const char *const noBar = "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";

// A device: BAR 0 an I/O port, BAR 1 256 bytes of memory, BAR 2 absent, BAR 3 8 KiB of
// 64-bit memory.
void makeDevice(const std::string &name, const char *vendor, const char *device, bool uio)
{
    // The directory name is domain:bus:device.function, which is how byBdf(5, 0, 0) finds
    // "0000:05:00.0".
    fs::path d = root / "sys/bus/pci/devices" / name;
    put(d / "vendor", std::string(vendor) + "\n");
    put(d / "device", std::string(device) + "\n");
    put(d / "subsystem_vendor", "0x10ee\n");
    put(d / "subsystem_device", "0x0007\n");
    put(d / "class", "0x118000\n");
    put(d / "revision", "0x02\n");
    put(d / "irq", "16\n");
    // Each line gives start, end and flags; a length is end - start + 1, so 0xe01f - 0xe000 + 1 =
    // 0x20, 0xff + 1 = 0x100 and 0x1fff + 1 = 0x2000, the values BarLengthsFromTheResourceFile
    // expects.
    put(d / "resource", std::string("0x000000000000e000 0x000000000000e01f 0x0000000000040101\n") +
                            "0x00000000f7000000 0x00000000f70000ff 0x0000000000040200\n" + noBar +
                            "0x00000000f6000000 0x00000000f6001fff 0x0000000000140204\n" + noBar +
                            noBar + noBar);
    if (!uio)
        return;
    // UIO mappings 0 and 1 (the memory BARs, compact) of one page each; the node is a
    // plain file holding both pages.
    long page = sysconf(_SC_PAGESIZE);
    for (int m = 0; m < 2; m++) {
        put(d / "uio/uio3/maps" / ("map" + std::to_string(m)) / "size", "0x100\n");
        put(d / "uio/uio3/maps" / ("map" + std::to_string(m)) / "offset", "0x0\n");
    }
    // Under the UIO convention, mapping m sits at offset m times the page size in the node, so
    // mapping 1 reads "page1".
    std::vector<char> bytes(2 * page, 0);
    std::strcpy(bytes.data(), "page0");
    std::strcpy(bytes.data() + page, "page1");
    fs::create_directories(root / "dev");
    std::ofstream(root / "dev/uio3", std::ios::binary).write(bytes.data(), bytes.size());
}

class LinuxEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The roots are set before registration and selection, so the implementation reads the
        // fake tree instead of /sys and /dev.
        root = scratch.emplace("devLibPCILinux").path();
        makeDevice("0000:05:00.0", "0x10ee", "0x1000", true);
        makeDevice("0000:04:01.2", "0x8086", "0x1234", false);
        // A directory that has only a vendor file; setup still expects registration to succeed
        // with it present.
        put(root / "sys/bus/pci/devices/not-a-device/vendor", "0x1\n");
        devLibPCILinuxRoots((root / "sys").c_str(), (root / "dev").c_str());
        ASSERT_EQ(0, devLibPCIRegisterLinux());
        ASSERT_EQ(0, devLibPCIUse("native"));
    }
    void TearDown() override { scratch.reset(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new LinuxEnv);

// The status is ignored and dev starts as null; callers check the returned pointer.
const epicsPCIDevice *byBdf(unsigned b, unsigned d, unsigned f)
{
    const epicsPCIID any[] = {DEVPCI_DEVICE_ANY(), DEVPCI_END};
    const epicsPCIDevice *dev = nullptr;
    devPCIFindBDF(any, b, d, f, &dev, 0);
    return dev;
}

TEST(PciLinux, ReadsIdsIrqAndBarsFromSysfs)
{
    const epicsPCIDevice *d = byBdf(5, 0, 0);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0x10eeu, d->id.vendor);
    EXPECT_EQ(0x1000u, d->id.device);
    EXPECT_EQ(0x10eeu, d->id.sub_vendor);
    EXPECT_EQ(0x0007u, d->id.sub_device);
    EXPECT_EQ(0x118000u, d->id.pci_class);
    EXPECT_EQ(2, d->id.revision);
    EXPECT_EQ(16, d->irq);
    EXPECT_TRUE(d->bar[0].ioport);
    EXPECT_FALSE(d->bar[1].ioport);
    EXPECT_TRUE(d->bar[3].addr64);
    ASSERT_NE(nullptr, byBdf(4, 1, 2));
    EXPECT_EQ(0x8086u, byBdf(4, 1, 2)->id.vendor);
}

TEST(PciLinux, BarLengthsFromTheResourceFile)
{
    const epicsPCIDevice *d = byBdf(5, 0, 0);
    ASSERT_NE(nullptr, d);
    struct Case {
        unsigned bar;
        int status;
        epicsUInt32 len;
    } cases[] = {{0, 0, 0x20}, {1, 0, 0x100}, {2, S_dev_badRequest, 0}, {3, 0, 0x2000}};
    for (const auto &c : cases) {
        epicsUInt32 len = 0;
        EXPECT_EQ(c.status, devPCIBarLen(d, c.bar, &len)) << c.bar;
        EXPECT_EQ(c.len, len) << c.bar;
    }
}

TEST(PciLinux, MapsBarsThroughTheUioNode)
{
    const epicsPCIDevice *d = byBdf(5, 0, 0);
    ASSERT_NE(nullptr, d);
    volatile void *p = nullptr;
    // Compact: BAR 1 is the first memory BAR (mapping 0), BAR 3 the second.
    ASSERT_EQ(0, devPCIToLocalAddr(d, 3, &p, DEVLIB_MAP_UIOCOMPACT));
    EXPECT_STREQ("page1", static_cast<const char *>(const_cast<void *>(p)));
    volatile void *again = nullptr;
    EXPECT_EQ(0, devPCIToLocalAddr(d, 3, &again, DEVLIB_MAP_UIOCOMPACT));
    EXPECT_EQ(p, again);
    ASSERT_EQ(0, devPCIToLocalAddr(d, 1, &p, DEVLIB_MAP_UIO1TO1));
    EXPECT_STREQ("page1", static_cast<const char *>(const_cast<void *>(p)));
    // 1-to-1 numbering makes BAR 1 mapping 1, which also reads "page1".
    EXPECT_EQ(S_dev_badRequest, devPCIToLocalAddr(d, 0, &p, DEVLIB_MAP_UIO1TO1));  // I/O port
    EXPECT_EQ(S_dev_badRequest, devPCIToLocalAddr(d, 2, &p, DEVLIB_MAP_UIO1TO1));  // absent
}

TEST(PciLinux, DeviceWithoutUioCannotBeMapped)
{
    const epicsPCIDevice *d = byBdf(4, 1, 2);
    ASSERT_NE(nullptr, d);
    volatile void *p = nullptr;
    // No uio directory exists for this device, so mapping fails rather than being refused as a bad
    // request.
    EXPECT_EQ(S_dev_addrMapFail, devPCIToLocalAddr(d, 1, &p, DEVLIB_MAP_UIO1TO1));
}

} // namespace
