/*
 * Gives the EPICS device library's VME calls on top of the RTEMS board support: bus-to-local
 * address translation, claimed address ranges, bus-error probes and interrupt vectors. One
 * process-wide Registry holds, under one mutex, a list of claimed ranges per address space and a
 * map from vector to handler and argument. devRegisterAddress checks a range against its space's
 * limit and the ranges already claimed, then translates it through devBusToLocalAddr before
 * recording it. devConnectInterruptVME records the handler before installing vmeTrampoline with
 * the board support, which looks the vector up and calls the stored handler with its stored
 * argument.
 */
#include "devLibVME.h"

#include <bsp/VME.h>
#include <bsp/bspExt.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "epicsExport.h"
#include "errlog.h"

// Indexed by epicsAddressType, so its five names must stay in the enum's order, one for each value
// below atLast.
const char *epicsAddressTypeName[] = {"VME A16", "VME A24", "VME A32", "ISA", "VME CSR"};

namespace {

// One claimed range in bus addresses, with the owner's name copied into the entry.
struct Entry {
    size_t base, size;
    std::string owner;
};

struct Registry {
    std::mutex lock;
    // One list per address type, indexed by epicsAddressType and kept in registration order;
    // devAddressMap prints them in that order.
    std::vector<Entry> spaces[atLast];
    // The handlers' calling form differs from the board support's: kept per vector.
    std::map<unsigned, std::pair<void (*)(void *), void *>> isrs;
};

// A function-local static, built on first use, so every caller shares the same lists, map and
// lock.
Registry &registry()
{
    static Registry r;
    return r;
}

// Sets the VME address modifier and the exclusive upper bound of bus addresses for the space: 64
// KiB for A16, 16 MiB for A24 and CSR, and all of size_t for A32. It returns false for atISA,
// which has no VME modifier.
bool addressModifier(epicsAddressType t, unsigned long *am, size_t *limit)
{
    switch (t) {
    case atVMEA16: *am = VME_AM_SUP_SHORT_IO; *limit = 0x10000; return true;
    case atVMEA24: *am = VME_AM_STD_SUP_DATA; *limit = 0x1000000; return true;
    case atVMEA32: *am = VME_AM_EXT_SUP_DATA; *limit = ~size_t(0); return true;
    case atVMECSR: *am = VME_AM_CSR; *limit = 0x1000000; return true;
    default: return false;
    }
}

// CSR and ISA have no space-specific code, so they report an unknown address type.
long badAddress(epicsAddressType t)
{
    switch (t) {
    case atVMEA16: return S_dev_badA16;
    case atVMEA24: return S_dev_badA24;
    case atVMEA32: return S_dev_badA32;
    default: return S_dev_uknAddrType;
    }
}

// The board support passes the vector; arg is the null given at install time. A vector missing
// from the map is ignored.
void vmeTrampoline(void *arg, unsigned long vector)
{
    Registry &r = registry();
    auto it = r.isrs.find(unsigned(vector));
    if (it != r.isrs.end())
        it->second.first(it->second.second);
}

} // namespace

long devBusToLocalAddr(epicsAddressType addrType, size_t busAddress, volatile void **ppLocal)
{
    unsigned long am, local;
    size_t limit;
    if (addrType < 0 || addrType >= atLast || !addressModifier(addrType, &am, &limit))
        return S_dev_uknAddrType;
    // The limit is checked before the board support is asked: an A24 address of 0x1000000 equals
    // the limit and yields S_dev_badA24 at once.
    if (busAddress >= limit || BSP_vme2local_adrs(am, busAddress, &local) != 0)
        return badAddress(addrType);
    *ppLocal = reinterpret_cast<volatile void *>(local);
    return 0;
}

long devRegisterAddress(const char *pOwnerName, epicsAddressType addrType,
                        size_t base, size_t size, volatile void **pPhysicalAddress)
{
    // A null owner is stored as the empty string, so unregistering must pass null or "" to match
    // it.
    const char *owner = pOwnerName ? pOwnerName : "";
    if (addrType < 0 || addrType >= atLast) {
        errlogPrintf("devRegisterAddress: %s: unknown address type %d\n", owner, int(addrType));
        return S_dev_uknAddrType;
    }
    unsigned long am;
    size_t limit;
    if (!addressModifier(addrType, &am, &limit) || size == 0 || base >= limit ||
        size > limit - base) {
        errlogPrintf("devRegisterAddress: %s: 0x%zx (%zu bytes) is not in %s\n", owner, base,
                     size, epicsAddressTypeName[addrType]);
        return badAddress(addrType);
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (const Entry &e : r.spaces[addrType])
        if (base < e.base + e.size && e.base < base + size) {
            errlogPrintf("devRegisterAddress: %s at %s 0x%zx overlaps %s at 0x%zx\n", owner,
                         epicsAddressTypeName[addrType], base, e.owner.c_str(), e.base);
            return S_dev_addressOverlap;
        }
    volatile void *local = nullptr;
    // Only the base is translated, and only after the overlap check; a failed mapping leaves the
    // registry unchanged.
    if (devBusToLocalAddr(addrType, base, &local) != 0) {
        errlogPrintf("devRegisterAddress: %s: %s 0x%zx is not mapped\n", owner,
                     epicsAddressTypeName[addrType], base);
        return S_dev_addrMapFail;
    }
    r.spaces[addrType].push_back({base, size, owner});
    // The caller may pass null when it needs only the claim and not the address.
    if (pPhysicalAddress)
        *pPhysicalAddress = local;
    return 0;
}

// Matches on the exact base alone, so an address inside a claimed range finds nothing. A base held
// by another owner is reported as not found and left registered.
long devUnregisterAddress(epicsAddressType addrType, size_t base, const char *pOwnerName)
{
    if (addrType < 0 || addrType >= atLast)
        return S_dev_uknAddrType;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto &v = r.spaces[addrType];
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->base == base) {
            if (it->owner != (pOwnerName ? pOwnerName : "")) {
                errlogPrintf("devUnregisterAddress: %s 0x%zx belongs to %s, not %s\n",
                             epicsAddressTypeName[addrType], base, it->owner.c_str(),
                             pOwnerName ? pOwnerName : "");
                return S_dev_addressNotFound;
            }
            v.erase(it);
            return 0;
        }
    return S_dev_addressNotFound;
}

long devReadProbe(unsigned wordSize, volatile const void *ptr, void *pValueRead)
{
    if (wordSize != 1 && wordSize != 2 && wordSize != 4)
        return S_dev_badRequest;
    // Mode 0 asks the board support for a read that reports a bus error rather than raising it.
    rtems_status_code s = bspExtMemProbe(const_cast<void *>(ptr), 0, int(wordSize), pValueRead);
    return s == RTEMS_SUCCESSFUL ? 0 : S_dev_noDevice;
}

long devWriteProbe(unsigned wordSize, volatile void *ptr, const void *pValueWritten)
{
    if (wordSize != 1 && wordSize != 2 && wordSize != 4)
        return S_dev_badRequest;
    // The value is copied into a local buffer so the board support gets a writable pointer without
    // casting away const on the caller's data.
    unsigned char buf[4];
    for (unsigned i = 0; i < wordSize; ++i)
        buf[i] = static_cast<const unsigned char *>(pValueWritten)[i];
    rtems_status_code s = bspExtMemProbe(const_cast<void *>(ptr), 1, int(wordSize), buf);
    return s == RTEMS_SUCCESSFUL ? 0 : S_dev_noDevice;
}

// Vectors above 255 and null handlers are refused, and a vector already in the map gives
// S_dev_vectorInUse. The handler is stored before the board support installs the trampoline, so an
// interrupt arriving right after installation finds it.
long devConnectInterruptVME(unsigned vector, void (*fn)(void *), void *parameter)
{
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (vector > 255 || !fn)
            return S_dev_vecInstlFail;
        if (r.isrs.count(vector))
            return S_dev_vectorInUse;
        r.isrs[vector] = {fn, parameter};
    }
    // If installation fails, the entry is erased again so the vector can be retried.
    if (BSP_installVME_isr(vector, vmeTrampoline, nullptr) != 0) {
        std::lock_guard<std::mutex> g(r.lock);
        r.isrs.erase(vector);
        return S_dev_vecInstlFail;
    }
    return 0;
}

// Only the handler that connected the vector can disconnect it. The board-support removal happens
// with the lock released and before the entry is erased.
long devDisconnectInterruptVME(unsigned vector, void (*fn)(void *))
{
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.isrs.find(vector);
        if (it == r.isrs.end() || it->second.first != fn)
            return S_dev_vectorNotInUse;
    }
    BSP_removeVME_isr(vector, vmeTrampoline, nullptr);
    std::lock_guard<std::mutex> g(r.lock);
    r.isrs.erase(vector);
    return 0;
}

int devInterruptInUseVME(unsigned vector)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    return r.isrs.count(vector) ? 1 : 0;
}

// Levels outside 1..7 fail without calling the board support.
long devEnableInterruptLevelVME(unsigned level)
{
    return level >= 1 && level <= 7 && BSP_enableVME_int_lvl(level) == 0 ? 0 : S_dev_intEnFail;
}

long devDisableInterruptLevelVME(unsigned level)
{
    return level >= 1 && level <= 7 && BSP_disableVME_int_lvl(level) == 0 ? 0 : S_dev_intDissFail;
}

// Prints inclusive ends: a range at 0x1000 of 0x100 bytes prints as 0x00001000-0x000010ff.
long devAddressMap(void)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (int t = 0; t < atLast; ++t)
        for (const Entry &e : r.spaces[t])
            printf("%s 0x%08zx-0x%08zx %s\n", epicsAddressTypeName[t], e.base,
                   e.base + e.size - 1, e.owner.c_str());
    return 0;
}

/* devlib2's VME tools, whose registrars the VME IOC's registrar calls. What they would add is
 * here already or wanted by nothing in this IOC:
 * - vmecsr: the CR/CSR reports and settings this IOC uses are the event receiver module's
 *   (vmeCRShow, vmeCRShowSerialNo, vmeCSRShow, vmeCSRWriteADER, vmeCSRSetIrqLevel, registered
 *   by drvMrfRegister); a second set of the same would only shadow them.
 * - vmesh: no VME peek and poke commands.
 * - devReplaceVirtualOS: this devLib maps the CR/CSR space itself (atVMECSR), so there is no
 *   operating-system layer to replace. */
extern "C" {
// Empty bodies exported as registrars, so the IOC's registrar calls resolve; calling them does
// nothing.
void vmecsr(void) {}
void vmesh(void) {}
void devReplaceVirtualOS(void) {}
epicsExportRegistrar(vmecsr);
epicsExportRegistrar(vmesh);
epicsExportRegistrar(devReplaceVirtualOS);
}
