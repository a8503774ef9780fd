// The simulated PCI bus: devices and their BAR memory live in the process.
#include "devLibPCISim.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Holds simulated PCI devices in a process-wide list and serves them as the "sim" implementation;
// each device has IDs and zeroed, page-aligned heap memory for each BAR with a nonzero size. Tests
// add devices with devPCISimAddDevice, reach BAR memory directly with devPCISimBarMemory, and make
// a BAR's mapping fail with devPCISimFailMapping. Searches, mapping and BAR lengths go through
// simFind, simToLocalAddr and simBarLen, which reach a device through its devpvt.
struct SimDevice {
    epicsPCIDevice dev{};
    epicsUInt32 size[PCIBARCOUNT] = {};
    void *mem[PCIBARCOUNT] = {};
    bool failMap[PCIBARCOUNT] = {};
};

struct Sim {
    std::mutex lock;
    std::vector<std::unique_ptr<SimDevice>> devices;
};

Sim &sim()
{
    static Sim s;
    return s;
}

// Callers hold sim().lock; the lookup compares bus, device and function only.
SimDevice *at(unsigned b, unsigned d, unsigned f)
{
    for (auto &s : sim().devices)
        if (s->dev.bus == b && s->dev.device == d && s->dev.function == f)
            return s.get();
    return nullptr;
}

// Devices come in the order they were added, and the callback runs after the lock is released.
int simFind(const epicsPCIID *idlist, devPCISearchFn searchfn, void *arg, unsigned int)
{
    std::vector<const epicsPCIDevice *> hits;
    {
        std::lock_guard<std::mutex> g(sim().lock);
        for (auto &s : sim().devices)
            if (devLibPCIMatch(idlist, &s->dev.id))
                hits.push_back(&s->dev);
    }
    for (auto *d : hits)
        if (int r = searchfn(arg, d))
            return r;
    return 0;
}

int simToLocalAddr(const epicsPCIDevice *dev, unsigned int bar, volatile void **pp, unsigned int)
{
    auto *s = static_cast<SimDevice *>(dev->devpvt);
    // A BAR of size 0 has no memory and is refused.
    if (!s || !s->mem[bar])
        return S_dev_badRequest;
    if (s->failMap[bar])
        return S_dev_addrMapFail;
    *pp = s->mem[bar];
    return 0;
}

int simBarLen(const epicsPCIDevice *dev, unsigned int bar, epicsUInt32 *len)
{
    auto *s = static_cast<SimDevice *>(dev->devpvt);
    if (!s || !s->size[bar])
        return S_dev_badRequest;
    *len = s->size[bar];
    return 0;
}

devLibPCI simImpl = {"sim", nullptr, nullptr, simFind, simToLocalAddr, simBarLen};

} // namespace

extern "C" {

int devPCISimRegister(void) { return devLibPCIRegisterDriver(&simImpl); }

int devPCISimAddDevice(unsigned int bus, unsigned int device, unsigned int function,
                       const epicsPCIID *id, const epicsUInt32 barSizes[PCIBARCOUNT])
{
    // Bus, device and function must fit in 8, 5 and 3 bits.
    if (!id || bus > 255 || device > 31 || function > 7)
        return -1;
    std::lock_guard<std::mutex> g(sim().lock);
    if (at(bus, device, function))
        return -1;
    auto s = std::make_unique<SimDevice>();
    s->dev.id = *id;
    s->dev.bus = bus;
    s->dev.device = device;
    s->dev.function = function;
    s->dev.irq = 10;
    s->dev.driver = "uio_pci_generic";
    s->dev.devpvt = s.get();
    for (unsigned b = 0; barSizes && b < PCIBARCOUNT; b++) {
        if (!barSizes[b])
            continue;
        s->size[b] = barSizes[b];
        // aligned_alloc needs a size that is a multiple of the alignment, so a 100-byte BAR gets
        // 4096 bytes.
        s->mem[b] = std::aligned_alloc(4096, (barSizes[b] + 4095) / 4096 * 4096);
        if (!s->mem[b])
            return -1;
        std::memset(s->mem[b], 0, barSizes[b]);
    }
    sim().devices.push_back(std::move(s));
    return 0;
}

volatile void *devPCISimBarMemory(unsigned int bus, unsigned int device, unsigned int function,
                                  unsigned int bar)
{
    std::lock_guard<std::mutex> g(sim().lock);
    SimDevice *s = at(bus, device, function);
    return (s && bar < PCIBARCOUNT) ? s->mem[bar] : nullptr;
}

int devPCISimFailMapping(unsigned int bus, unsigned int device, unsigned int function,
                         unsigned int bar)
{
    std::lock_guard<std::mutex> g(sim().lock);
    SimDevice *s = at(bus, device, function);
    if (!s || bar >= PCIBARCOUNT)
        return -1;
    s->failMap[bar] = true;
    return 0;
}

} // extern "C"
