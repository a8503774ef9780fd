// devlib2's registrars and shell commands: the PCI look-up (devPCIShow, devLibPCIUse), the
// operating system's default implementation, and the register peek/poke of pcish.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "devLibPCI.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "errSymTbl.h"
#include "errlog.h"
#include "iocsh.h"
#if defined(__linux__)
#include "devLibPCILinux.h"
#endif

namespace {

const iocshArg showArg0 = {"verbosity", iocshArgInt};
const iocshArg showArg1 = {"vendor", iocshArgInt};
const iocshArg showArg2 = {"device", iocshArgInt};
const iocshArg showArg3 = {"exact", iocshArgInt};
// The order of this array fixes the a[] indices that showCall reads.
const iocshArg *const showArgs[] = {&showArg0, &showArg1, &showArg2, &showArg3};
const iocshFuncDef showDef = {"devPCIShow", 4, showArgs};
void showCall(const iocshArgBuf *a) { devPCIShow(a[0].ival, a[1].ival, a[2].ival, a[3].ival); }

const iocshArg useArg0 = {"implementation", iocshArgString};
const iocshArg *const useArgs[] = {&useArg0};
const iocshFuncDef useDef = {"devLibPCIUse", 1, useArgs};
void useCall(const iocshArgBuf *a) { devLibPCIUse(a[0].sval); }

// ---------------------------------------------------------------------------------------
// pcish: one BAR chosen by pcidiagset, then read and written by pciread and pciwrite.

struct Diag {
    // Guards base and length between pcidiagset and the pciread and pciwrite commands.
    std::mutex lock;
    // Null until a pcidiagset call succeeds; checkAccess refuses every access while it is null.
    volatile char *base = nullptr;
    epicsUInt32 length = 0;
};

Diag &diag()
{
    static Diag d;
    return d;
}

// Search criteria passed to diagMatch through devPCIFindCB's void pointer; found is set on a
// match.
struct DiagSearch {
    int b, d, f, vendor, device, exact;
    const epicsPCIDevice *found;
};

// Vendor or device 0 means "any" unless exact is set, in which case 0 must match literally.
// Returning 1 stops the search at the first match.
int diagMatch(void *arg, const epicsPCIDevice *dev)
{
    auto *s = static_cast<DiagSearch *>(arg);
    if (dev->bus != unsigned(s->b) || dev->device != unsigned(s->d) ||
        dev->function != unsigned(s->f))
        return 0;
    if ((s->exact || s->vendor) && dev->id.vendor != unsigned(s->vendor))
        return 0;
    if ((s->exact || s->device) && dev->id.device != unsigned(s->device))
        return 0;
    s->found = dev;
    return 1;
}

void printStatus(const char *cmd, const char *what, int status)
{
    // errSymLookup writes at most 80 bytes, so long message texts are cut short.
    char text[80];
    errSymLookup(status, text, sizeof text);
    epicsStdoutPrintf("%s: %s: %s\n", cmd, what, text);
}

void pcidiagset(int b, int d, int f, int bar, int vendor, int device, int exact)
{
    static const epicsPCIID any[] = {DEVPCI_DEVICE_ANY(), DEVPCI_END};
    // Negative numbers are refused here because diagMatch casts them to unsigned.
    if (b < 0 || d < 0 || f < 0 || bar < 0 || bar >= PCIBARCOUNT) {
        epicsStdoutPrintf("pcidiagset: bad address %d:%d.%d BAR %d\n", b, d, f, bar);
        return;
    }
    DiagSearch s{b, d, f, vendor, device, exact, nullptr};
    // Found is tested rather than status, because devPCIFindCB returns the callback's 1 on a
    // match.
    int status = devPCIFindCB(any, diagMatch, &s, 0);
    if (!s.found) {
        if (status)
            printStatus("pcidiagset", "PCI look-up failed", status);
        else
            epicsStdoutPrintf("pcidiagset: no device %02x:%02x.%x with those IDs\n", b, d, f);
        return;
    }
    volatile void *base = nullptr;
    epicsUInt32 len = 0;
    // DEVLIB_MAP_UIO1TO1 maps BAR n as UIO mapping n.
    if ((status = devPCIToLocalAddr(s.found, bar, &base, DEVLIB_MAP_UIO1TO1))) {
        printStatus("pcidiagset", "cannot map the BAR", status);
        return;
    }
    if ((status = devPCIBarLen(s.found, bar, &len))) {
        printStatus("pcidiagset", "cannot tell the BAR's length", status);
        return;
    }
    // The lock is taken only to publish the new BAR, which replaces any earlier choice; the lookup
    // and mapping run before it.
    std::lock_guard<std::mutex> g(diag().lock);
    diag().base = static_cast<volatile char *>(base);
    diag().length = len;
    epicsStdoutPrintf("pcidiagset: %02x:%02x.%x BAR %d mapped at %p, %u bytes\n", b, d, f, bar,
                      const_cast<char *>(diag().base), len);
}

// Checks a pciread/pciwrite request against the chosen BAR; the item size in bytes or 0.
unsigned checkAccess(const char *cmd, int bits, int offset, int count)
{
    if (bits != 8 && bits != 16 && bits != 32) {
        epicsStdoutPrintf("%s: bits must be 8, 16 or 32, not %d\n", cmd, bits);
        return 0;
    }
    // Callers hold diag().lock, so base and length cannot change while the request is checked and
    // carried out.
    unsigned size = unsigned(bits) / 8;
    if (!diag().base) {
        epicsStdoutPrintf("%s: no BAR chosen; use pcidiagset first\n", cmd);
        return 0;
    }
    // Computed in unsigned long long so offset + count * size cannot overflow. With a 64-byte BAR,
    // pciread 32 0x3c 2 needs 60 + 8 = 68 bytes and is refused. A count of 0 passes.
    if (offset < 0 || count < 0 ||
        static_cast<unsigned long long>(offset) + static_cast<unsigned long long>(count) * size >
            diag().length) {
        epicsStdoutPrintf("%s: offset %d and count %d leave the BAR (%u bytes)\n", cmd, offset,
                          count, diag().length);
        return 0;
    }
    // Each item must be aligned to its size: a 32-bit read at offset 2 is refused.
    if (offset % size) {
        epicsStdoutPrintf("%s: offset %d is not a multiple of %u\n", cmd, offset, size);
        return 0;
    }
    return size;
}

// Reads through a volatile pointer of the item's width, so each call makes one access of exactly
// that size; size 4 takes the default case.
epicsUInt32 peek(volatile char *p, unsigned size)
{
    switch (size) {
    case 1: return *reinterpret_cast<volatile epicsUInt8 *>(p);
    case 2: return *reinterpret_cast<volatile epicsUInt16 *>(p);
    default: return *reinterpret_cast<volatile epicsUInt32 *>(p);
    }
}

void poke(volatile char *p, unsigned size, epicsUInt32 v)
{
    switch (size) {
    case 1: *reinterpret_cast<volatile epicsUInt8 *>(p) = static_cast<epicsUInt8>(v); break;
    case 2: *reinterpret_cast<volatile epicsUInt16 *>(p) = static_cast<epicsUInt16>(v); break;
    default: *reinterpret_cast<volatile epicsUInt32 *>(p) = v; break;
    }
}

void pciread(int bits, int offset, int count)
{
    std::lock_guard<std::mutex> g(diag().lock);
    unsigned size = checkAccess("pciread", bits, offset, count);
    if (!size)
        return;
    for (int i = 0; i < count; i++) {
        unsigned off = unsigned(offset) + unsigned(i) * size;
        // Each row holds 16 bytes, so 16 / size items; with 16-bit items, 9 reads print 8 items at
        // 0x0 and 1 at 0x10. The leading newline ends the previous row.
        if (i % (16 / size) == 0)
            epicsStdoutPrintf("%s0x%08x:", i ? "\n" : "", off);
        // Zero-padded to two hex digits per byte.
        epicsStdoutPrintf(" %0*x", int(2 * size), peek(diag().base + off, size));
    }
    epicsStdoutPrintf("\n");
}

void pciwrite(int bits, int offset, int value, int count)
{
    std::lock_guard<std::mutex> g(diag().lock);
    unsigned size = checkAccess("pciwrite", bits, offset, count);
    if (!size)
        return;
    // The same value goes to count consecutive items; poke truncates it to the item width.
    for (int i = 0; i < count; i++)
        poke(diag().base + unsigned(offset) + unsigned(i) * size, size, static_cast<epicsUInt32>(value));
}

const iocshArg diagArg0 = {"bus", iocshArgInt};
const iocshArg diagArg1 = {"device", iocshArgInt};
const iocshArg diagArg2 = {"function", iocshArgInt};
const iocshArg diagArg3 = {"bar", iocshArgInt};
const iocshArg diagArg4 = {"vendor", iocshArgInt};
const iocshArg diagArg5 = {"device id", iocshArgInt};
const iocshArg diagArg6 = {"exact", iocshArgInt};
const iocshArg *const diagArgs[] = {&diagArg0, &diagArg1, &diagArg2, &diagArg3,
                                    &diagArg4, &diagArg5, &diagArg6};
const iocshFuncDef diagDef = {"pcidiagset", 7, diagArgs};
void diagCall(const iocshArgBuf *a)
{
    pcidiagset(a[0].ival, a[1].ival, a[2].ival, a[3].ival, a[4].ival, a[5].ival, a[6].ival);
}

const iocshArg bitsArg = {"bits", iocshArgInt};
const iocshArg offsetArg = {"offset", iocshArgInt};
const iocshArg valueArg = {"value", iocshArgInt};
const iocshArg countArg = {"count", iocshArgInt};
const iocshArg *const writeArgs[] = {&bitsArg, &offsetArg, &valueArg, &countArg};
const iocshFuncDef writeDef = {"pciwrite", 4, writeArgs};
void writeCall(const iocshArgBuf *a) { pciwrite(a[0].ival, a[1].ival, a[2].ival, a[3].ival); }
const iocshArg *const readArgs[] = {&bitsArg, &offsetArg, &countArg};
const iocshFuncDef readDef = {"pciread", 3, readArgs};
void readCall(const iocshArgBuf *a) { pciread(a[0].ival, a[1].ival, a[2].ival); }

} // namespace

extern "C" {
// Exported so a dbd variable entry can set it from the shell.
int devPCIDebug = 0;
epicsExportAddress(int, devPCIDebug);

void devLibPCIIOCSH(void)
{
    iocshRegister(&showDef, showCall);
    iocshRegister(&useDef, useCall);
}

// On Linux this only registers the native implementation; devLibPCIUse picks which one is used. On
// other systems it does nothing.
void devLibPCIRegisterBaseDefault(void)
{
#if defined(__linux__)
    devLibPCIRegisterLinux();
#endif
}

void pcish(void)
{
    iocshRegister(&diagDef, diagCall);
    iocshRegister(&writeDef, writeCall);
    iocshRegister(&readDef, readCall);
}

epicsExportRegistrar(devLibPCIIOCSH);
epicsExportRegistrar(devLibPCIRegisterBaseDefault);
epicsExportRegistrar(pcish);
}
