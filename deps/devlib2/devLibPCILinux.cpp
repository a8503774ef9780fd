// devlib2 PCI look-up on Linux ("native"): devices from sysfs, BARs mapped through the
// kernel's UIO interface (the device must be bound to a UIO driver such as uio_pci_generic).
#include "devLibPCILinux.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errlog.h"

namespace fs = std::filesystem;

namespace {

// Builds, once, a list of PCI devices from the sysfs tree under a configurable root, reading each
// device's IDs, IRQ, BAR ranges and bound driver, and serves it as the "native" implementation.
// Searches filter that list with devLibPCIMatch. BAR mapping finds the device's UIO node, reads
// the mapping's size and offset from sysfs, mmaps the node, and caches the address per BAR. One
// mutex in the Linux singleton guards the list, the roots and the mapping cache, and the roots can
// change only before the list is built.
constexpr unsigned long ioResourceIo = 0x100;
constexpr unsigned long ioResourceMem64 = 0x100000;

struct Bar {
    unsigned long long start = 0, end = 0;
    unsigned long flags = 0;
    // A BAR with start and end both 0 is absent. A nonzero start equal to end is a one-byte range.
    bool present() const { return end > start || (start != 0 && end == start); }
    // Inclusive range: start 0xfe000000 and end 0xfe000fff give 4096.
    unsigned long long length() const { return present() ? end - start + 1 : 0; }
};

struct LinuxDevice {
    epicsPCIDevice dev{};
    std::string dir;      // its sysfs directory
    std::string slot, driver;
    Bar bars[PCIBARCOUNT];
    // Mapped addresses are cached per BAR, so a second request for a BAR returns the same address
    // without another mmap.
    volatile void *mapped[PCIBARCOUNT] = {};
};

struct Linux {
    std::mutex lock;
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
    bool listed = false;
    // The devices are held by unique_ptr, so each epicsPCIDevice, and the devpvt back-pointer into
    // it, keeps its address as the vector grows.
    std::vector<std::unique_ptr<LinuxDevice>> devices;
};

Linux &lx()
{
    static Linux l;
    return l;
}

bool readText(const fs::path &p, std::string &out)
{
    std::ifstream in(p);
    if (!in)
        return false;
    std::getline(in, out);
    return true;
}

bool readNumber(const fs::path &p, unsigned long long &out, int base = 0)
{
    std::string s;
    if (!readText(p, s) || s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtoull(s.c_str(), &end, base);
    // Base 0 accepts the "0x10ee" form that sysfs uses; a missing, empty or unparsable file yields
    // false.
    return errno == 0 && end != s.c_str();
}

std::unique_ptr<LinuxDevice> readDevice(const fs::path &dir)
{
    unsigned dom, bus, dev, fn;
    std::string name = dir.filename().string();
    // The directory name is domain:bus:device.function in hex, for example 0000:03:00.0. Other
    // names are skipped.
    if (std::sscanf(name.c_str(), "%x:%x:%x.%x", &dom, &bus, &dev, &fn) != 4)
        return nullptr;
    auto d = std::make_unique<LinuxDevice>();
    d->dir = dir.string();
    d->dev.domain = dom;
    d->dev.bus = bus;
    d->dev.device = dev;
    d->dev.function = fn;
    unsigned long long v;
    // Devices without a readable vendor or device ID are left out; the other ID fields default to
    // 0.
    if (!readNumber(dir / "vendor", v))
        return nullptr;
    d->dev.id.vendor = static_cast<epicsUInt32>(v);
    if (!readNumber(dir / "device", v))
        return nullptr;
    d->dev.id.device = static_cast<epicsUInt32>(v);
    d->dev.id.sub_vendor = readNumber(dir / "subsystem_vendor", v) ? static_cast<epicsUInt32>(v) : 0;
    d->dev.id.sub_device = readNumber(dir / "subsystem_device", v) ? static_cast<epicsUInt32>(v) : 0;
    d->dev.id.pci_class = readNumber(dir / "class", v) ? static_cast<epicsUInt32>(v) : 0;
    d->dev.id.revision = readNumber(dir / "revision", v) ? static_cast<epicsUInt16>(v) : 0;
    d->dev.irq = readNumber(dir / "irq", v, 10) ? static_cast<epicsUInt8>(v) : 0;

    std::ifstream res(dir / "resource");
    std::string line;
    // Each resource line holds start, end and flags in hex. Only the first six lines, one per BAR,
    // are read, and a malformed line leaves that BAR absent.
    for (int b = 0; b < PCIBARCOUNT && std::getline(res, line); b++) {
        Bar &bar = d->bars[b];
        if (std::sscanf(line.c_str(), "%llx %llx %lx", &bar.start, &bar.end, &bar.flags) != 3)
            bar = Bar{};
        d->dev.bar[b].ioport = (bar.flags & ioResourceIo) != 0;
        d->dev.bar[b].addr64 = (bar.flags & ioResourceMem64) != 0;
        d->dev.bar[b].below1M = bar.present() && bar.end < 0x100000;
    }
    std::error_code ec;
    fs::path drv = fs::read_symlink(dir / "driver", ec);
    if (!ec)
        d->driver = drv.filename().string();
    d->dev.driver = d->driver.empty() ? nullptr : d->driver.c_str();
    d->dev.slot = nullptr;
    d->dev.devpvt = d.get();
    return d;
}

int listDevices()
{
    Linux &l = lx();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.listed)
        return 0;
    fs::path root = fs::path(l.sysRoot) / "bus/pci/devices";
    std::error_code ec;
    std::vector<fs::path> dirs;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        dirs.push_back(it->path());
    // A listing error leaves listed false, so the next search tries again.
    if (ec) {
        errlogPrintf("devLibPCI: cannot list %s: %s\n", root.c_str(), ec.message().c_str());
        return S_dev_noDevice;
    }
    // Sorting by directory name gives searches a fixed domain/bus/device/function order.
    std::sort(dirs.begin(), dirs.end());
    for (auto &p : dirs)
        if (auto d = readDevice(p))
            l.devices.push_back(std::move(d));
    l.listed = true;
    return 0;
}

int linuxInit(void) { return listDevices(); }

int linuxFind(const epicsPCIID *idlist, devPCISearchFn searchfn, void *arg, unsigned int)
{
    if (int status = listDevices())
        return status;
    // Matches are collected under the lock and the callback runs unlocked. This lets the callback
    // call devPCIToLocalAddr, which takes the same non-recursive mutex.
    std::vector<const epicsPCIDevice *> hits;
    {
        std::lock_guard<std::mutex> g(lx().lock);
        for (auto &d : lx().devices)
            if (devLibPCIMatch(idlist, &d->dev.id))
                hits.push_back(&d->dev);
    }
    for (auto *d : hits)
        if (int r = searchfn(arg, d))
            return r;
    return 0;
}

LinuxDevice *ours(const epicsPCIDevice *dev) { return static_cast<LinuxDevice *>(dev->devpvt); }

// The UIO device bound to the PCI device: "uioN".
bool uioOf(const LinuxDevice &d, std::string &uio)
{
    std::error_code ec;
    for (auto it = fs::directory_iterator(fs::path(d.dir) / "uio", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n.rfind("uio", 0) == 0) {
            uio = n;
            return true;
        }
    }
    return false;
}

int linuxToLocalAddr(const epicsPCIDevice *dev, unsigned int bar, volatile void **ppLocalAddr,
                     unsigned int opt)
{
    LinuxDevice *d = ours(dev);
    if (!d)
        return S_dev_badArgument;
    std::lock_guard<std::mutex> g(lx().lock);
    if (d->mapped[bar]) {
        *ppLocalAddr = d->mapped[bar];
        return 0;
    }
    if (!d->bars[bar].present() || dev->bar[bar].ioport)
        return S_dev_badRequest;
    unsigned map = bar;
    // By default, mappings are numbered over memory BARs only. For example, with BAR0 an I/O port,
    // BAR1 absent and BAR2 memory, BAR2 is mapping 0 here but mapping 2 with DEVLIB_MAP_UIO1TO1.
    if (opt != DEVLIB_MAP_UIO1TO1) {
        map = 0;
        for (unsigned b = 0; b < bar; b++)
            if (d->bars[b].present() && !dev->bar[b].ioport)
                map++;
    }
    std::string uio;
    if (!uioOf(*d, uio)) {
        errlogPrintf("devLibPCI: %s is not bound to a UIO driver\n", d->dir.c_str());
        return S_dev_addrMapFail;
    }
    fs::path maps = fs::path(d->dir) / "uio" / uio / "maps" / ("map" + std::to_string(map));
    unsigned long long size = 0, offset = 0;
    if (!readNumber(maps / "size", size) || size == 0) {
        errlogPrintf("devLibPCI: %s has no mapping %u\n", uio.c_str(), map);
        return S_dev_addrMapFail;
    }
    readNumber(maps / "offset", offset);
    std::string node = lx().devRoot + "/" + uio;
    int fd = ::open(node.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        errlogPrintf("devLibPCI: cannot open %s: %s\n", node.c_str(), std::strerror(errno));
        return S_dev_addrMapFail;
    }
    long page = ::sysconf(_SC_PAGESIZE);
    // UIO selects mapping N by an mmap offset of N pages. The length includes the in-page offset,
    // and that offset is added back to the returned address.
    void *p = ::mmap(nullptr, size + offset, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                     static_cast<off_t>(map) * page);
    ::close(fd);
    if (p == MAP_FAILED) {
        errlogPrintf("devLibPCI: cannot map %s mapping %u: %s\n", node.c_str(), map,
                     std::strerror(errno));
        return S_dev_addrMapFail;
    }
    d->mapped[bar] = static_cast<char *>(p) + offset;
    *ppLocalAddr = d->mapped[bar];
    return 0;
}

int linuxBarLen(const epicsPCIDevice *dev, unsigned int bar, epicsUInt32 *len)
{
    LinuxDevice *d = ours(dev);
    if (!d)
        return S_dev_badArgument;
    unsigned long long l = d->bars[bar].length();
    // Lengths that do not fit in 32 bits are refused.
    if (l == 0 || l > 0xffffffffull)
        return S_dev_badRequest;
    *len = static_cast<epicsUInt32>(l);
    return 0;
}

devLibPCI linuxImpl = {"native", linuxInit, nullptr, linuxFind, linuxToLocalAddr, linuxBarLen};

} // namespace

extern "C" {

// Ignored once the device list has been built, since the list was read from the old roots.
void devLibPCILinuxRoots(const char *sysRoot, const char *devRoot)
{
    std::lock_guard<std::mutex> g(lx().lock);
    if (lx().listed)
        return;
    if (sysRoot)
        lx().sysRoot = sysRoot;
    if (devRoot)
        lx().devRoot = devRoot;
}

int devLibPCIRegisterLinux(void) { return devLibPCIRegisterDriver(&linuxImpl); }

} // extern "C"
