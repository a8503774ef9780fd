// drvUioPciGen: lists the PCI devices once, maps the selected BARs and registers them with
// devBusMapped; peek and poke from the shell.
#include "drvUioPciGen.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "drvSup.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "errlog.h"
#include "iocsh.h"

namespace {

// Linux maps BAR n through UIO mapping n; the RTEMS board support maps BARs directly.
#if defined(__linux__)
constexpr unsigned mapOption = DEVLIB_MAP_UIO1TO1;
#else
// Elsewhere BARs are mapped directly, with no option.
constexpr unsigned mapOption = 0;
#endif

constexpr unsigned anyId = 0x10000;

// Process-wide driver state under one mutex. The device list is built at most once, and every
// registered BAR is kept in a list sorted by keyOf.
struct Driver {
    std::mutex lock;
    bool listTried = false;
    int count = -1;  // devices in the list; -1 before it is built
    std::vector<const epicsPCIDevice *> devices;
    DrvUioPciGenPvt registered = nullptr;  // sorted by key
};

// Function-local static, built on first use whichever entry point comes first.
Driver &drv()
{
    static Driver d;
    return d;
}

// Orders registrations by bus, device, function and BAR: 01:00.0 BAR 2 gives 4096 + 2 = 4098, and
// 04:00.0 BAR 0 gives 16384.
unsigned keyOf(const epicsPCIDevice *d, unsigned bar)
{
    return d->bus * 4096 + d->device * 128 + d->function * 16 + bar;
}

const epicsPCIID anyDevice[] = {DEVPCI_DEVICE_ANY(), DEVPCI_END};

struct Collect {
    std::vector<const epicsPCIDevice *> *out;
    // Counts down from the list size; each device found fills the slot below it.
    size_t next;  // filled from the end
};

// Returning 0 lets the search go on through every device.
int countOne(void *arg, const epicsPCIDevice *) { ++*static_cast<int *>(arg); return 0; }

int collectOne(void *arg, const epicsPCIDevice *dev)
{
    auto *c = static_cast<Collect *>(arg);
    if (c->next == 0)
        return 0;  // more devices than counted: the list keeps those counted
    (*c->out)[--c->next] = dev;
    return 0;
}

// Builds the device list once; a list that cannot be built stays empty.
int buildList()
{
    Driver &d = drv();
    std::lock_guard<std::mutex> g(d.lock);
    // Never retried. After a failure count is 0, so later calls return 0 with an empty list.
    if (d.listTried)
        return d.count < 0 ? -1 : 0;
    d.listTried = true;
    int n = 0;
    // Two passes, one to size the list and one to fill it, because devices come only through the
    // callback.
    int status = devPCIFindCB(anyDevice, countOne, &n, 0);
    if (status) {
        errlogPrintf("drvUioPciGen: unable to count number of PCI devices (%i)\n", status);
        d.count = 0;
        return -1;
    }
    try {
        d.devices.assign(n, nullptr);
    } catch (const std::bad_alloc &) {
        errlogPrintf("drvUioPciGen: no memory for PCI device list\n");
        d.count = 0;
        return -1;
    }
    Collect c{&d.devices, d.devices.size()};
    status = devPCIFindCB(anyDevice, collectOne, &c, 0);
    if (status) {
        errlogPrintf("drvUioPciGen: unable to count number of PCI devices (%i)\n", status);
        d.devices.clear();
        d.count = 0;
        return -1;
    }
    // Fewer devices the second time: drop the empty slots at the front.
    d.devices.erase(d.devices.begin(), d.devices.begin() + static_cast<long>(c.next));
    // Sorted by bus address, so instance numbers follow the address and not the order of
    // discovery.
    std::sort(d.devices.begin(), d.devices.end(), [](auto *a, auto *b) {
        if (a->bus != b->bus)
            return a->bus < b->bus;
        if (a->device != b->device)
            return a->device < b->device;
        return a->function < b->function;
    });
    d.count = static_cast<int>(d.devices.size());
    return 0;
}

// 0..0xffff is an ID; a negative value or 0x10000 and above means any.
bool given(int id) { return id >= 0 && id <= 0xffff; }

bool idMatches(int want, epicsUInt32 have) { return !given(want) || epicsUInt32(want) == have; }

// Linear search of the sorted list; callers hold the lock.
DrvUioPciGenPvt findKey(unsigned key)
{
    for (DrvUioPciGenPvt p = drv().registered; p; p = p->next)
        if (keyOf(p->dev, p->bar) == key)
            return p;
    return nullptr;
}

// Walks the next pointers and links the entry before the first one with a key not below its own.
// Callers hold the lock.
void insertSorted(DrvUioPciGenPvt pvt)
{
    unsigned key = keyOf(pvt->dev, pvt->bar);
    DrvUioPciGenPvt *at = &drv().registered;
    while (*at && keyOf((*at)->dev, (*at)->bar) < key)
        at = &(*at)->next;
    pvt->next = *at;
    *at = pvt;
}

// unmapped lets the other BARs go on; fatal ends the whole registration.
enum class BarResult { registered, unmapped, fatal };

BarResult registerBar(const epicsPCIDevice *dev, unsigned bar, int instance, const char *prefix)
{
    volatile void *base = nullptr;
    // Mapping is done before the lock is taken.
    if (devPCIToLocalAddr(dev, bar, &base, mapOption)) {
        errlogPrintf("drvUioPciGen: devPCIToLocalAddr failed for %02x:%02x:%1x, BAR #%i\n",
                     dev->bus, dev->device, dev->function, bar);
        return BarResult::unmapped;
    }
    std::lock_guard<std::mutex> g(drv().lock);
    // The same device and BAR registered a second time, for example by a repeated command, is
    // fatal.
    if (findKey(keyOf(dev, bar))) {
        errlogPrintf("drvUioPciGen: devPCIToLocalAddr failed for %02x:%02x:%1x, BAR #%i - "
                     "already present!\n",
                     dev->bus, dev->device, dev->function, bar);
        return BarResult::fatal;
    }
    std::string name;
    try {
        // Room for the prefix, "instance.bar" and the terminator: prefix x, instance 1, BAR 2
        // gives "x1.2". A name that would not fit is refused.
        size_t room = std::char_traits<char>::length(prefix) + 10;
        name.resize(room);
        int n = std::snprintf(name.data(), room, "%s%u.%u", prefix, unsigned(instance), bar);
        if (n < 0 || size_t(n) >= room) {
            errlogPrintf("drvUioPciGen: name too long (%02x:%02x:%1x, BAR #%i)\n", dev->bus,
                         dev->device, dev->function, bar);
            return BarResult::fatal;
        }
        name.resize(size_t(n));
    } catch (const std::bad_alloc &) {
        errlogPrintf("drvUioPciGen: no memory for string buffer\n");
        return BarResult::fatal;
    }
    // bmd is set just below, and next is set by insertSorted.
    auto *pvt = new (std::nothrow) DrvUioPciGenPvtRec{dev, bar, nullptr, nullptr};
    if (!pvt) {
        errlogPrintf("drvUioPciGen: no memory for pvt struct\n");
        return BarResult::fatal;
    }
    pvt->bmd = devBusMappedRegister(name.c_str(), base);
    if (!pvt->bmd) {
        errlogPrintf("drvUioPciGen: unable to register with devBusMapped (instance #%i, BAR #%i)\n",
                     instance, bar);
        delete pvt;
        return BarResult::fatal;
    }
    // The back-pointer lets ownPvt recognise bus-mapped devices this driver registered.
    pvt->bmd->udata = pvt;
    insertSorted(pvt);
    return BarResult::registered;
}

// A registration of ours behind the bus-mapped device, or NULL.
DrvUioPciGenPvt ownPvt(DevBusMappedDev bmd)
{
    // Both directions are checked, so a device that another driver registered with its own udata
    // is not taken for ours.
    if (!bmd || !bmd->udata)
        return nullptr;
    std::lock_guard<std::mutex> g(drv().lock);
    for (DrvUioPciGenPvt p = drv().registered; p; p = p->next)
        if (p == bmd->udata && p->bmd == bmd)
            return p;
    return nullptr;
}

// One register access in the processor's byte order. A misaligned offset goes through
// types that may sit anywhere (still one access where the processor allows it).
struct Aligned {
    using U16 = epicsUInt16;
    using U32 = epicsUInt32;
};
// Packed members let the compiler use an access that is valid at any address.
struct Unaligned {
    struct __attribute__((packed, may_alias)) U16 { epicsUInt16 v; };
    struct __attribute__((packed, may_alias)) U32 { epicsUInt32 v; };
};

template <class T> epicsUInt32 load(volatile char *a)
{
    if constexpr (std::is_integral_v<T>)
        return *reinterpret_cast<volatile T *>(a);
    else
        return reinterpret_cast<volatile T *>(a)->v;
}

template <class T> void store(volatile char *a, epicsUInt32 v)
{
    if constexpr (std::is_integral_v<T>)
        *reinterpret_cast<volatile T *>(a) = static_cast<T>(v);
    else
        reinterpret_cast<volatile T *>(a)->v = static_cast<decltype(T::v)>(v);
}

// Any width other than 1 or 2 is a 32-bit access; the caller allows only 1, 2 and 4.
template <class A> void access(volatile char *a, epicsUInt32 *val_p, unsigned w, bool read)
{
    if (read) {
        switch (w) {
        case 1: *val_p = *reinterpret_cast<volatile epicsUInt8 *>(a); break;
        case 2: *val_p = load<typename A::U16>(a); break;
        default: *val_p = load<typename A::U32>(a); break;
        }
    } else {
        switch (w) {
        case 1: *reinterpret_cast<volatile epicsUInt8 *>(a) = static_cast<epicsUInt8>(*val_p); break;
        case 2: store<typename A::U16>(a, *val_p); break;
        default: store<typename A::U32>(a, *val_p); break;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Shell commands

const iocshArg regArg0 = {"PCI vendor id (>0xffff for 'any')", iocshArgInt};
const iocshArg regArg1 = {"PCI device id (>0xffff for 'any')", iocshArgInt};
const iocshArg regArg2 = {"PCI subvendor id (>0xffff for 'any')", iocshArgInt};
const iocshArg regArg3 = {"PCI subdevice id (>0xffff for 'any')", iocshArgInt};
const iocshArg regArg4 = {"Instance (0-based); use -1 for 'all'", iocshArgInt};
const iocshArg regArg5 = {"BARs - bitmask of BARs to be mapped", iocshArgInt};
const iocshArg regArg6 = {"name prefix", iocshArgString};
const iocshArg *const regArgs[] = {&regArg0, &regArg1, &regArg2, &regArg3,
                                   &regArg4, &regArg5, &regArg6};
const iocshFuncDef regDef = {"drvUioPciGenRegisterDevice", 7, regArgs};
// An omitted string argument reaches the command as null.
void regCall(const iocshArgBuf *a)
{
    if (!a[6].sval) {
        errlogPrintf("drvUioPciGenRegisterDevice: no name prefix given; nothing registered\n");
        return;
    }
    drvUioPciGenRegisterDevice(a[0].ival, a[1].ival, a[2].ival, a[3].ival, a[4].ival, a[5].ival,
                               a[6].sval);
}

const iocshArg nameArg = {"uioPciGen device name", iocshArgString};
const iocshArg offArg = {"offset", iocshArgInt};
const iocshArg valArg = {"val", iocshArgInt};
const iocshArg *const rdArgs[] = {&nameArg, &offArg};
const iocshArg *const wrArgs[] = {&nameArg, &offArg, &valArg};

template <int Width> void rdCall(const iocshArgBuf *a)
{
    epicsUInt32 v = 0;
    // Prints hex and decimal only when the access succeeded.
    if (drvUioPciGenRW(a[0].sval, &v, a[1].ival, Width) == 0)
        epicsStdoutPrintf("0x%08x (%u)\n", v, v);
}

template <int Width> void wrCall(const iocshArgBuf *a)
{
    epicsUInt32 v = static_cast<epicsUInt32>(a[2].ival);
    // A negative width asks drvUioPciGenRW to write.
    drvUioPciGenRW(a[0].sval, &v, a[1].ival, -Width);
}

const iocshFuncDef rd8Def = {"drvUioPciGenRd8", 2, rdArgs};
const iocshFuncDef rd16Def = {"drvUioPciGenRd16", 2, rdArgs};
const iocshFuncDef rd32Def = {"drvUioPciGenRd32", 2, rdArgs};
const iocshFuncDef wr8Def = {"drvUioPciGenWr8", 3, wrArgs};
const iocshFuncDef wr16Def = {"drvUioPciGenWr16", 3, wrArgs};
const iocshFuncDef wr32Def = {"drvUioPciGenWr32", 3, wrArgs};

} // namespace

extern "C" {

int drvUioPciGenRegisterDevice(int vendor_id, int device_id, int subvendor_id, int subdevice_id,
                               int filter, int bar_bitmask, const char *name_prefix)
{
    // Builds the list even when the shell command runs before driver init; a failed build leaves
    // it empty, so nothing matches.
    buildList();
    if (!name_prefix)
        return -1;
    // Below -1 the filter holds an address in its low 16 bits: -64512 is 0xFFFF0400, which is bus
    // 4, device 0, function 0.
    bool byAddress = filter < -1;
    // By ID, either vendor and device or both sub IDs must be given.
    if (!byAddress && !(given(vendor_id) && given(device_id)) &&
        !(given(subvendor_id) && given(subdevice_id)))
        return -1;

    std::vector<const epicsPCIDevice *> devices;
    {
        std::lock_guard<std::mutex> g(drv().lock);
        // A copy, so mapping happens without holding the lock.
        devices = drv().devices;
    }
    unsigned selBus = 0, selDev = 0, selFn = 0;
    if (byAddress) {
        selBus = (unsigned(filter) >> 8) & 0xff;
        selDev = (unsigned(filter) >> 3) & 0x1f;
        selFn = unsigned(filter) & 0x7;
        auto it = std::find_if(devices.begin(), devices.end(), [&](auto *d) {
            return d->bus == selBus && d->device == selDev && d->function == selFn;
        });
        if (it == devices.end())
            return -1;
        // Taking the found device's own IDs makes the loop count its instance among devices with
        // those IDs.
        vendor_id = int((*it)->id.vendor);
        device_id = int((*it)->id.device);
        subvendor_id = int((*it)->id.sub_vendor);
        subdevice_id = int((*it)->id.sub_device);
    }

    int instance = 0;
    bool selectedAny = false;
    bool unmapped = false;
    for (const epicsPCIDevice *d : devices) {
        if (!idMatches(vendor_id, d->id.vendor) || !idMatches(device_id, d->id.device) ||
            !idMatches(subvendor_id, d->id.sub_vendor) ||
            !idMatches(subdevice_id, d->id.sub_device))
            continue;
        // The instance counts only matching devices, in address order.
        bool selected = byAddress ? (d->bus == selBus && d->device == selDev && d->function == selFn)
                                  : (filter == -1 || instance == filter);
        if (selected) {
            selectedAny = true;
            // Each set bit selects a BAR: mask 5 maps BARs 0 and 2.
            for (unsigned bar = 0; bar < 32; bar++) {
                if (!(unsigned(bar_bitmask) & (1u << bar)))
                    continue;
                BarResult r = registerBar(d, bar, instance, name_prefix);
                if (r == BarResult::fatal)
                    return -1;
                if (r == BarResult::unmapped)
                    unmapped = true;
            }
            // A BAR that could not be mapped is not registered: the caller must not count on it.
            if (filter != -1)
                return unmapped ? -1 : instance;
        }
        instance++;
    }
    if (!selectedAny || unmapped)
        return -1;
    // With filter -1 the result is the number of matching devices; two boards give 2.
    return instance;
}

DrvUioPciGenPvt drvUioPciGenFindPvt(const char *name)
{
    return ownPvt(devBusMappedFind(name));
}

const epicsPCIDevice *drvUioPciGenFindDev(const char *name)
{
    DrvUioPciGenPvt p = drvUioPciGenFindPvt(name);
    return p ? p->dev : nullptr;
}

volatile void *devBusMappedExtFindBA(const char *name)
{
    DevBusMappedDev d = devBusMappedFind(name);
    return d ? d->baseAddr : nullptr;
}

// Finds the registered BAR that holds all of [start, start + nbytes). The check subtracts rather
// than adds, so it cannot wrap: in a 0x1000 BAR, 4 bytes at 0xffc fit and 5 do not.
DrvUioPciGenPvt drvUioPciGenMapped(const volatile void *start, size_t nbytes)
{
    std::vector<DrvUioPciGenPvt> regs;
    {
        std::lock_guard<std::mutex> g(drv().lock);
        for (DrvUioPciGenPvt p = drv().registered; p; p = p->next)
            regs.push_back(p);
    }
    auto first = reinterpret_cast<std::uintptr_t>(start);
    for (DrvUioPciGenPvt p : regs) {
        epicsUInt32 len;
        // A BAR whose length cannot be read is skipped.
        if (devPCIBarLen(p->dev, p->bar, &len))
            continue;
        auto base = reinterpret_cast<std::uintptr_t>(p->bmd->baseAddr);
        if (first >= base && first - base <= len && nbytes <= len - (first - base))
            return p;
    }
    return nullptr;
}

int drvUioPciGenRW(const char *nm, epicsUInt32 *val_p, int off, int width)
{
    if (!nm) {
        errlogPrintf("drvUioPciGen: no device name given\n");
        return -1;
    }
    DrvUioPciGenPvt p = drvUioPciGenFindPvt(nm);
    if (!p) {
        errlogPrintf("%s: No such device found\n", nm);
        return -1;
    }
    if (!val_p) {
        errlogPrintf("%s: no value given\n", nm);
        return -1;
    }
    epicsUInt32 len = 0;
    if (devPCIBarLen(p->dev, p->bar, &len)) {
        errlogPrintf("%s: Unable to determine region size (BAR %u)\n", nm, p->bar);
        return -1;
    }
    // The sign of width picks read or write, and its size picks 1, 2 or 4 bytes.
    unsigned w = width < 0 ? unsigned(-width) : unsigned(width);
    if (w != 1 && w != 2 && w != 4) {
        errlogPrintf("Error: Unsupported width: %u (not 1,2,4)\n", w);
        return -1;
    }
    // A 64-bit sum keeps off + w from wrapping: in 0x100 bytes, 4 bytes at 0xfc fit and 4 at 0xfd
    // do not.
    if (off < 0 || static_cast<unsigned long long>(w) + static_cast<unsigned long long>(off) > len) {
        errlogPrintf("Offset out of range (Region %u size: %u)!\n", p->bar, len);
        return -1;
    }
    // A misaligned offset is reported, but the access still goes ahead through Unaligned.
    if (unsigned(off) % w)
        errlogPrintf("Error: Misaligned offset!\n");
    volatile char *a = static_cast<volatile char *>(p->bmd->baseAddr) + off;
    if (unsigned(off) % w == 0)
        access<Aligned>(a, val_p, w, width > 0);
    else
        access<Unaligned>(a, val_p, w, width > 0);
    return 0;
}

// iocInit calls this through the drvet below; it returns buildList's status.
long drvUioPciGenInit(void) { return buildList(); }

long drvUioPciGenReport(int level)
{
    errlogPrintf("drvUioPciGen: Generic driver for devBusMapped devSup on PCI MMIO devices\n");
    if (level <= 0)
        return 0;
    std::vector<DrvUioPciGenPvt> regs;
    std::vector<const epicsPCIDevice *> devices;
    {
        std::lock_guard<std::mutex> g(drv().lock);
        for (DrvUioPciGenPvt p = drv().registered; p; p = p->next)
            regs.push_back(p);
        devices = drv().devices;
    }
    errlogPrintf("Registered Devices and BARs:\n");
    errlogPrintf("Name:                         PCI:         BAR #  Mapped @   Len\n");
    for (auto *p : regs) {
        epicsUInt32 len;
        if (devPCIBarLen(p->dev, p->bar, &len))
            len = 0xdeadbeef;
        errlogPrintf("%-30s0000:%02x:%02x.%1d     %1d  %p 0x%08x\n", p->bmd->name, p->dev->bus,
                     p->dev->device, int(p->dev->function), int(p->bar),
                     const_cast<void *>(p->bmd->baseAddr), len);
    }
    // Level 2 and above also lists every device in the list.
    if (level <= 1)
        return 0;
    errlogPrintf("Devices known to devlib2:\n");
    for (auto *d : devices)
        errlogPrintf("0000:%02x:%02x:%1x 0x%04x 0x%04x 0x%04x 0x%04x\n", d->bus, d->device,
                     d->function, d->id.vendor, d->id.device, d->id.sub_vendor, d->id.sub_device);
    return 0;
}

// Exported below as the registrar that adds the shell commands.
void drvUioPciGenRegistrar(void)
{
    iocshRegister(&regDef, regCall);
    iocshRegister(&rd8Def, rdCall<1>);
    iocshRegister(&rd16Def, rdCall<2>);
    iocshRegister(&rd32Def, rdCall<4>);
    iocshRegister(&wr8Def, wrCall<1>);
    iocshRegister(&wr16Def, wrCall<2>);
    iocshRegister(&wr32Def, wrCall<4>);
}

// Two entries: report, then init.
drvet drvUioPciGen = {2, reinterpret_cast<DRVSUPFUN>(drvUioPciGenReport),
                      reinterpret_cast<DRVSUPFUN>(drvUioPciGenInit)};
epicsExportAddress(drvet, drvUioPciGen);
epicsExportRegistrar(drvUioPciGenRegistrar);

} // extern "C"
