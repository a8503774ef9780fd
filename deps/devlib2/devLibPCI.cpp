// devlib2 PCI look-up: the registered implementations, the one in use, and the calls that go
// through it.
#include "devLibPCI.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "epicsStdio.h"
#include "errSymTbl.h"
#include "errlog.h"

namespace {

// Keeps a process-wide registry of PCI look-up implementations and forwards every search,
// BAR-mapping and BAR-length call to one of them. Implementations are added with
// devLibPCIRegisterDriver, and devLibPCIUse may pick one by name. The first forwarded call,
// through current(), initialises the picked one (or else the first registered) and fixes it as the
// one in use. The registry, the pick and the one in use share a single mutex. Small callbacks turn
// the generic callback search into a look-up by bus/device/function and into a printed listing.
struct State {
    std::mutex lock;
    std::vector<devLibPCI *> impls;
    devLibPCI *chosen = nullptr;  // by devLibPCIUse, before first use
    devLibPCI *inUse = nullptr;   // initialised
};

// A function-local static is built on first call, so implementations registered from other files'
// static initialisers find it ready whatever the initialisation order.
State &state()
{
    static State s;
    return s;
}

// The lambda runs once during static initialisation and adds these status texts to the EPICS
// error-symbol table; the int it yields only exists to make it run.
const int statusTexts = [] {
    struct {
        long status;
        const char *text;
    } texts[] = {
        {S_dev_noMemory, "Memory allocation failed"},
        {S_dev_badArgument, "Bad function argument"},
        {S_dev_badRequest, "Invalid request for this device"},
        {S_dev_addrMapFail, "Unable to map address"},
        {S_dev_internal, "Internal failure"},
        {S_dev_noDevice, "No such device"},
    };
    for (auto &t : texts)
        errSymbolAdd(t.status, t.text);
    return 0;
}();

// Compares by name with strcmp; callers hold s.lock.
devLibPCI *findImpl(const char *name)
{
    for (auto *i : state().impls)
        if (std::strcmp(i->name, name) == 0)
            return i;
    return nullptr;
}

// The implementation in use, initialised on first call.
int current(devLibPCI **out)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // If pDevInit fails, inUse stays null, so the next call tries the initialisation again. Once
    // inUse is set, a later devLibPCIUse can no longer switch implementations.
    if (!s.inUse) {
        devLibPCI *impl = s.chosen ? s.chosen : (s.impls.empty() ? nullptr : s.impls.front());
        if (!impl) {
            errlogPrintf("devLibPCI: no PCI implementation registered\n");
            return S_dev_noDevice;
        }
        if (impl->pDevInit) {
            int status = impl->pDevInit();
            if (status) {
                errlogPrintf("devLibPCI: implementation \"%s\" failed to start (%d)\n", impl->name,
                             status);
                return status;
            }
        }
        s.inUse = impl;
        if (devPCIDebug)
            errlogPrintf("devLibPCI: using implementation \"%s\"\n", impl->name);
    }
    *out = s.inUse;
    return 0;
}

// A wanted value at or above the field's ANY constant is a wildcard. For example, want 0x10000
// with any 0x10000 matches every vendor, while want 0x10ee matches only 0x10ee.
bool fieldMatches(epicsUInt32 want, epicsUInt32 any, epicsUInt32 have)
{
    return want >= any || want == have;
}

struct BdfSearch {
    unsigned b, d, f;
    const epicsPCIDevice *found;
};

// Returning 1 stops the search, and devPCIFindCB passes that 1 back.
int bdfMatch(void *arg, const epicsPCIDevice *dev)
{
    auto *s = static_cast<BdfSearch *>(arg);
    if (dev->bus == s->b && dev->device == s->d && dev->function == s->f) {
        s->found = dev;
        return 1;
    }
    return 0;
}

struct ShowSearch {
    int lvl, vendor, device, exact;
};

// Always returns 0, so every device gets checked. With exact=0, a vendor or device of 0 matches
// all; with exact=1, 0 matches only an ID of 0.
int showOne(void *arg, const epicsPCIDevice *dev)
{
    auto *s = static_cast<ShowSearch *>(arg);
    bool vendorOk = s->exact ? dev->id.vendor == unsigned(s->vendor)
                             : (s->vendor == 0 || dev->id.vendor == unsigned(s->vendor));
    bool deviceOk = s->exact ? dev->id.device == unsigned(s->device)
                             : (s->device == 0 || dev->id.device == unsigned(s->device));
    if (vendorOk && deviceOk)
        devPCIShowDevice(s->lvl, dev);
    return 0;
}

} // namespace

extern "C" {

// pDevInit and pDevFinal may be null; the other three hooks are required. Registering the same
// table twice succeeds, but a different table with a registered name is refused.
int devLibPCIRegisterDriver(devLibPCI *impl)
{
    if (!impl || !impl->name || !impl->pDevPCIFind || !impl->pDevPCIToLocalAddr ||
        !impl->pDevPCIBarLen)
        return S_dev_badArgument;
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (devLibPCI *old = findImpl(impl->name))
        return old == impl ? 0 : S_dev_badArgument;
    s.impls.push_back(impl);
    return 0;
}

int devLibPCIUse(const char *use)
{
    if (!use || !*use) {
        errlogPrintf("devLibPCIUse: no implementation named\n");
        return S_dev_badArgument;
    }
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    devLibPCI *impl = findImpl(use);
    if (!impl) {
        errlogPrintf("devLibPCIUse: no PCI implementation \"%s\"\n", use);
        return S_dev_badArgument;
    }
    // Re-selecting the implementation already in use is accepted and changes nothing.
    if (s.inUse && s.inUse != impl) {
        errlogPrintf("devLibPCIUse: implementation \"%s\" is in use already; \"%s\" not taken\n",
                     s.inUse->name, use);
        return S_dev_badRequest;
    }
    s.chosen = impl;
    return 0;
}

// Reports the implementation in use, else the picked one, else the first registered, else null.
// This matches the order current() would choose.
const char *devLibPCIDriverName(void)
{
    State &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.inUse)
        return s.inUse->name;
    if (s.chosen)
        return s.chosen->name;
    return s.impls.empty() ? nullptr : s.impls.front()->name;
}

int devLibPCIMatch(const epicsPCIID *idlist, const epicsPCIID *id)
{
    // The list ends at the entry whose device is DEVPCI_LAST_DEVICE. Every one of the six fields
    // must match for an entry to count.
    for (const epicsPCIID *e = idlist; e && e->device != DEVPCI_LAST_DEVICE; ++e) {
        if (fieldMatches(e->device, DEVPCI_ANY_DEVICE, id->device) &&
            fieldMatches(e->vendor, DEVPCI_ANY_VENDOR, id->vendor) &&
            fieldMatches(e->sub_device, DEVPCI_ANY_SUBDEVICE, id->sub_device) &&
            fieldMatches(e->sub_vendor, DEVPCI_ANY_SUBVENDOR, id->sub_vendor) &&
            fieldMatches(e->pci_class, DEVPCI_ANY_CLASS, id->pci_class) &&
            fieldMatches(e->revision, DEVPCI_ANY_REVISION, id->revision))
            return 1;
    }
    return 0;
}

int devPCIFindCB(const epicsPCIID *idlist, devPCISearchFn searchfn, void *arg, unsigned int opt)
{
    if (!idlist || !searchfn)
        return S_dev_badArgument;
    devLibPCI *impl;
    if (int status = current(&impl))
        return status;
    return impl->pDevPCIFind(idlist, searchfn, arg, opt);
}

int devPCIFindBDF(const epicsPCIID *idlist, unsigned int b, unsigned int d, unsigned int f,
                  const epicsPCIDevice **found, unsigned int opt)
{
    if (!found)
        return S_dev_badArgument;
    BdfSearch s{b, d, f, nullptr};
    int status = devPCIFindCB(idlist, bdfMatch, &s, opt);
    // A hit makes devPCIFindCB return bdfMatch's 1, so a non-zero status is only an error when
    // nothing was found.
    if (status && !s.found)
        return status;
    if (!s.found)
        return S_dev_noDevice;
    *found = s.found;
    return 0;
}

int devPCIToLocalAddr(const epicsPCIDevice *dev, unsigned int bar, volatile void **ppLocalAddr,
                      unsigned int opt)
{
    // The bar index is checked here because the implementations index their per-BAR arrays with it
    // unchecked.
    if (!dev || !ppLocalAddr || bar >= PCIBARCOUNT)
        return S_dev_badArgument;
    devLibPCI *impl;
    if (int status = current(&impl))
        return status;
    return impl->pDevPCIToLocalAddr(dev, bar, ppLocalAddr, opt);
}

int devPCIBarLen(const epicsPCIDevice *dev, unsigned int bar, epicsUInt32 *len)
{
    if (!dev || !len || bar >= PCIBARCOUNT)
        return S_dev_badArgument;
    devLibPCI *impl;
    if (int status = current(&impl))
        return status;
    return impl->pDevPCIBarLen(dev, bar, len);
}

void devPCIShow(int lvl, int vendor, int device, int exact)
{
    // One all-wildcard entry lists every device; showOne then applies the vendor and device
    // filter.
    static const epicsPCIID any[] = {DEVPCI_DEVICE_ANY(), DEVPCI_END};
    ShowSearch s{lvl, vendor, device, exact};
    int status = devPCIFindCB(any, showOne, &s, 0);
    if (status) {
        char text[80];
        errSymLookup(status, text, sizeof text);
        epicsStdoutPrintf("devPCIShow: PCI look-up failed: %s\n", text);
    }
}

void devPCIShowDevice(int lvl, const epicsPCIDevice *dev)
{
    if (!dev) {
        epicsStdoutPrintf("devPCIShowDevice: no device\n");
        return;
    }
    epicsStdoutPrintf("PCI %04x:%02x:%02x.%x IRQ %u\n", dev->domain, dev->bus, dev->device,
                      dev->function, dev->irq);
    epicsStdoutPrintf("  vendor:device %04x:%04x rev %02x\n", dev->id.vendor, dev->id.device,
                      dev->id.revision);
    // Level 0 prints address and IDs, level 1 adds subsystem IDs, class, driver and slot, and
    // level 2 adds BARs.
    if (lvl < 1)
        return;
    epicsStdoutPrintf("  subved:subdev %04x:%04x\n", dev->id.sub_vendor, dev->id.sub_device);
    epicsStdoutPrintf("  class %06x driver %s\n", dev->id.pci_class,
                      dev->driver ? dev->driver : "<none>");
    if (dev->slot)
        epicsStdoutPrintf("  slot %s\n", dev->slot);
    if (lvl < 2)
        return;
    for (unsigned b = 0; b < PCIBARCOUNT; b++) {
        epicsUInt32 len = 0;
        // BARs whose length lookup fails or is zero are absent or unusable and are left out.
        if (devPCIBarLen(dev, b, &len) || len == 0)
            continue;
        epicsStdoutPrintf("  BAR %u %s %s %u bytes\n", b, dev->bar[b].addr64 ? "64-bit" : "32-bit",
                          dev->bar[b].ioport ? "IO" : "MMIO", len);
    }
}

} // extern "C"
