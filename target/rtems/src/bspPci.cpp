// The simulated PCI configuration space: devices added by boards, found by their IDs and read
// through the board's configuration access functions.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <bspSim.h>
#include <rtems/pci.h>

#include "bspSimPvt.h"

namespace bspSim {

namespace {

// Keeps an in-memory PCI configuration space in which each device lives in one mutex-guarded list,
// held only as weak pointers, so a device drops out of the bus once the board releases its last
// shared_ptr. addPci puts each new device on bus 0, function 0, at the lowest free device number
// from 1 to 31, and fills in its IDs and interrupt registers. The access functions in
// BSP_pci_configuration and pci_find_device reach devices only through that list. Impl::access
// finds the device by bus, device and function, enforces BAR sizing and read-only IDs, then calls
// the device's onConfigWrite hook. addBar backs a BAR with anonymous memory and writes the
// mapping's address into the BAR register.
struct Devices {
    std::mutex m;
    std::vector<std::weak_ptr<PciDevice>> list;  // in the order added
};

Devices &devices()
{
    // Allocated with new and never deleted, so the list stays valid even while static destructors
    // run.
    static auto *d = new Devices;
    return *d;
}

// Returns a locked shared_ptr, so the device stays alive while access uses it after the list lock
// is released; expired entries are skipped and the first match in add order wins.
std::shared_ptr<PciDevice> findBdf(int bus, int dev, int fn)
{
    auto &d = devices();
    std::lock_guard guard(d.m);
    for (auto &w : d.list)
        if (auto p = w.lock(); p && p->bus() == bus && p->device() == dev && p->function() == fn)
            return p;
    return nullptr;
}

} // namespace

struct PciDevice::Impl {
    static int access(int bus, int dev, int fn, unsigned off, unsigned size, uint32_t *val,
                      bool write)
    {
        auto p = findBdf(bus, dev, fn);
        if (!p)
            return PCIBIOS_DEVICE_NOT_FOUND;
        // The access must fit inside cfg_ and be aligned to its size: a 2-byte access at offset
        // 0x11 fails because 0x11 % 2 is 1.
        if (off + size > sizeof p->cfg_ || off % size)
            return PCIBIOS_BAD_REGISTER_NUMBER;
        // The six 4-byte BAR registers occupy the 24 bytes from PCI_BASE_ADDRESS_0; bar is used
        // only when isBar holds.
        const bool isBar = off >= PCI_BASE_ADDRESS_0 && off < PCI_BASE_ADDRESS_0 + 24;
        const unsigned bar = (off - PCI_BASE_ADDRESS_0) / 4;
        if (!write) {
            // A sizing probe answers exactly once: after all ones were written, the next dword
            // read returns the size mask and later reads return the stored address again. For a
            // 0x10000-byte BAR, ~(0x10000 - 1) is 0xFFFF0000; a BAR with no region reads 0.
            if (isBar && size == 4 && p->sizing_[bar]) {
                p->sizing_[bar] = false;
                *val = p->barSize_[bar] ? ~(p->barSize_[bar] - 1) : 0;
            } else {
                *val = p->config(off, size);
            }
            return PCIBIOS_SUCCESSFUL;
        }
        // A BAR write never changes the stored address; only a dword of all ones arms sizing, and
        // any other BAR write is dropped apart from the hook.
        if (isBar) {
            if (size == 4 && *val == 0xFFFFFFFFu)
                p->sizing_[bar] = true;
        } else if (off >= 4) {  // the IDs are read-only
            p->setConfig(off, size, *val);
        }
        // The hook sees every accepted write, including BAR and ID writes that were not stored,
        // and runs without the list lock.
        if (p->onConfigWrite)
            p->onConfigWrite(off, size, *val);
        return PCIBIOS_SUCCESSFUL;
    }
};

PciDevice::PciDevice(int bus, int dev, int fn) : bus_(bus), dev_(dev), fn_(fn) {}

PciDevice::~PciDevice() = default;

// Assembles the value little-endian: bytes 0x34 and 0x12 at the offset give 0x1234 for size 2.
// Unlike access, a bad offset throws rather than returning a status.
uint32_t PciDevice::config(unsigned offset, unsigned size) const
{
    if (offset + size > sizeof cfg_)
        throw std::out_of_range("bspSim: configuration offset out of range");
    uint32_t v = 0;
    for (unsigned i = 0; i < size; i++)
        v |= uint32_t(cfg_[offset + i]) << (8 * i);
    return v;
}

// Stores the value little-endian, keeping only its low size bytes.
void PciDevice::setConfig(unsigned offset, unsigned size, uint32_t value)
{
    if (offset + size > sizeof cfg_)
        throw std::out_of_range("bspSim: configuration offset out of range");
    for (unsigned i = 0; i < size; i++)
        cfg_[offset + i] = uint8_t(value >> (8 * i));
}

// The BAR size is rounded up to whole pages and then to a power of two, so the sizing mask in
// access is well formed. With 4096-byte pages, 5000 becomes 8192 and 12288 becomes 16384. The
// region owns the mapping and unmaps it when the region is released.
std::shared_ptr<Region> PciDevice::addBar(unsigned bar, uint32_t size, ByteOrder order)
{
    if (bar > 5 || size == 0)
        throw std::runtime_error("bspSim: bad BAR");
    const uint32_t page = uint32_t(sysconf(_SC_PAGESIZE));
    uint32_t rounded = (size + page - 1) / page * page;
    uint32_t pow2 = page;
    while (pow2 < rounded)
        pow2 <<= 1;
    // Below 4 GiB, so that the 32-bit BAR holds the local address (a 32-bit host has no
    // other addresses).
#ifndef MAP_32BIT
#define MAP_32BIT 0
#endif
    void *p = mmap(nullptr, pow2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                   -1, 0);
    if (p == MAP_FAILED)
        throw std::runtime_error("bspSim: cannot map a PCI BAR below 4 GiB");
    auto region = makeRegion(static_cast<uint8_t *>(p), pow2, order,
                             [p, pow2] { munmap(p, pow2); });
    bars_[bar] = region;
    barSize_[bar] = pow2;
    // The BAR holds the low 32 bits of the mapping's address.
    setConfig(PCI_BASE_ADDRESS_0 + 4 * bar, 4, uint32_t(uintptr_t(p)));
    return region;
}

// Numbers of 6 and above give nullptr, as does a BAR never added.
std::shared_ptr<Region> PciDevice::bar(unsigned n) const { return n < 6 ? bars_[n] : nullptr; }

std::shared_ptr<PciDevice> addPci(uint16_t vendor, uint16_t device, uint8_t irqLine,
                                  uint16_t subVendor, uint16_t subDevice)
{
    auto &d = devices();
    std::lock_guard guard(d.m);
    // Expired entries are pruned first, so their device numbers become free again.
    d.list.erase(std::remove_if(d.list.begin(), d.list.end(),
                                [](auto &w) { return w.expired(); }),
                 d.list.end());
    // Finds the lowest device number from 1 not used by a live device; device 0 is never handed
    // out.
    int dev = 1;
    for (bool taken = true; taken && dev < 32;) {
        taken = false;
        for (auto &w : d.list)
            if (auto p = w.lock(); p && p->device() == dev)
                taken = true;
        if (taken)
            dev++;
    }
    if (dev >= 32)
        throw std::runtime_error("bspSim: PCI bus full");
    auto p = std::shared_ptr<PciDevice>(new PciDevice(0, dev, 0));
    p->setConfig(PCI_VENDOR_ID, 2, vendor);
    p->setConfig(PCI_DEVICE_ID, 2, device);
    p->setConfig(PCI_SUBSYSTEM_VENDOR_ID, 2, subVendor);
    p->setConfig(PCI_SUBSYSTEM_ID, 2, subDevice);
    p->setConfig(PCI_INTERRUPT_LINE, 1, irqLine);
    // Interrupt pin 1 is INTA.
    p->setConfig(PCI_INTERRUPT_PIN, 1, 1);
    d.list.push_back(p);
    return p;
}

} // namespace bspSim

using namespace bspSim;

namespace {

int rdByte(unsigned char b, unsigned char s, unsigned char f, unsigned char o, uint8_t *v)
{
    uint32_t x = 0;
    // A failed read returns all ones, like a read of an absent PCI device.
    int st = PciDevice::Impl::access(b, s, f, o, 1, &x, false);
    *v = st ? 0xff : uint8_t(x);
    return st;
}
int rdWord(unsigned char b, unsigned char s, unsigned char f, unsigned char o, uint16_t *v)
{
    uint32_t x = 0;
    int st = PciDevice::Impl::access(b, s, f, o, 2, &x, false);
    *v = st ? 0xffff : uint16_t(x);
    return st;
}
int rdDword(unsigned char b, unsigned char s, unsigned char f, unsigned char o, uint32_t *v)
{
    uint32_t x = 0;
    int st = PciDevice::Impl::access(b, s, f, o, 4, &x, false);
    *v = st ? 0xffffffffu : x;
    return st;
}
int wrByte(unsigned char b, unsigned char s, unsigned char f, unsigned char o, uint8_t v)
{
    uint32_t x = v;
    return PciDevice::Impl::access(b, s, f, o, 1, &x, true);
}
int wrWord(unsigned char b, unsigned char s, unsigned char f, unsigned char o, uint16_t v)
{
    uint32_t x = v;
    return PciDevice::Impl::access(b, s, f, o, 2, &x, true);
}
int wrDword(unsigned char b, unsigned char s, unsigned char f, unsigned char o, uint32_t v)
{
    uint32_t x = v;
    return PciDevice::Impl::access(b, s, f, o, 4, &x, true);
}

// Read byte, word and dword come first, then the three writes, in the struct's field order.
const pci_config_access_functions accessFunctions = {rdByte, rdWord, rdDword,
                                                     wrByte, wrWord, wrDword};

} // namespace

extern "C" {

// The pci_* functions below call through this table, so whatever sits in pci_functions serves
// them.
pci_config BSP_pci_configuration = {nullptr, nullptr, &accessFunctions};

int pci_find_device(unsigned short vendorid, unsigned short deviceid, int instance, int *pbus,
                    int *pdev, int *pfun)
{
    // A negative instance matches nothing.
    if (instance < 0)
        return -1;
    auto &d = devices();
    // Matches are gathered under the lock and sorted after it is released. With matching devices
    // at device numbers 3 and 1, instance 0 is device 1 even when device 3 was added first.
    std::vector<std::shared_ptr<PciDevice>> found;
    {
        std::lock_guard guard(d.m);
        for (auto &w : d.list)
            if (auto p = w.lock(); p && p->config(PCI_VENDOR_ID, 2) == vendorid &&
                                   p->config(PCI_DEVICE_ID, 2) == deviceid)
                found.push_back(p);
    }
    // Instances count in bus, device, function order, as a bus scan meets them.
    std::sort(found.begin(), found.end(), [](auto &a, auto &b) {
        return std::tuple(a->bus(), a->device(), a->function()) <
               std::tuple(b->bus(), b->device(), b->function());
    });
    if (size_t(instance) >= found.size())
        return -1;
    auto &p = found[size_t(instance)];
    // Each output pointer may be null, in which case that field is not reported.
    if (pbus)
        *pbus = p->bus();
    if (pdev)
        *pdev = p->device();
    if (pfun)
        *pfun = p->function();
    return 0;
}

int pci_read_config_byte(unsigned char bus, unsigned char slot, unsigned char fun,
                         unsigned char offset, uint8_t *val)
{
    return BSP_pci_configuration.pci_functions->read_config_byte(bus, slot, fun, offset, val);
}
int pci_read_config_word(unsigned char bus, unsigned char slot, unsigned char fun,
                         unsigned char offset, uint16_t *val)
{
    return BSP_pci_configuration.pci_functions->read_config_word(bus, slot, fun, offset, val);
}
int pci_read_config_dword(unsigned char bus, unsigned char slot, unsigned char fun,
                          unsigned char offset, uint32_t *val)
{
    return BSP_pci_configuration.pci_functions->read_config_dword(bus, slot, fun, offset, val);
}
int pci_write_config_byte(unsigned char bus, unsigned char slot, unsigned char fun,
                          unsigned char offset, uint8_t val)
{
    return BSP_pci_configuration.pci_functions->write_config_byte(bus, slot, fun, offset, val);
}
int pci_write_config_word(unsigned char bus, unsigned char slot, unsigned char fun,
                          unsigned char offset, uint16_t val)
{
    return BSP_pci_configuration.pci_functions->write_config_word(bus, slot, fun, offset, val);
}
int pci_write_config_dword(unsigned char bus, unsigned char slot, unsigned char fun,
                           unsigned char offset, uint32_t val)
{
    return BSP_pci_configuration.pci_functions->write_config_dword(bus, slot, fun, offset, val);
}

} // extern "C"
