// pciPexo: pexoDump, pexoSetAdcRange and md for commissioning the pexo corrector board.
#include "pciPexo.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devBusMapped.h"
#include "drvPciPexo.h"
#include "drvUioPciGen.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "epicsTypes.h"
#include "errlog.h"
#include "iocsh.h"

namespace {

volatile char *pexoBase = nullptr;  // set by the first successful pexoDump, never cleared

// Puts a word into little-endian byte order: on a big-endian host 0x01020304 becomes 0x04030201,
// on a little-endian host it passes unchanged.
epicsUInt32 toLittleEndian(epicsUInt32 v)
{
    if constexpr (std::endian::native == std::endian::big)
        return __builtin_bswap32(v);
    return v;
}

// One volatile access of the item's width, so the device sees a 1-, 2- or 4-byte read; any size
// other than 1 or 2 reads 4 bytes.
epicsUInt32 readItem(const volatile unsigned char *p, int size)
{
    switch (size) {
    case 1: return *p;
    case 2: return *reinterpret_cast<const volatile epicsUInt16 *>(p);
    default: return *reinterpret_cast<const volatile epicsUInt32 *>(p);
    }
}

// The characters of the bytes shown on a line.
void printChars(const volatile unsigned char *from, int n)
{
    // Two spaces separate the character column from the hex; unprintable bytes show as '.'.
    std::string s = "  ";
    for (int i = 0; i < n; i++) {
        unsigned char c = from[i];
        s += std::isprint(c) ? static_cast<char>(c) : '.';
    }
    epicsStdoutPrintf("%s", s.c_str());
}

// ---------------------------------------------------------------------------------------

const iocshFuncDef dumpDef = {"pexoDump", 0, nullptr};
void dumpCall(const iocshArgBuf *) { pexoDump(); }

const iocshArg rangeArg0 = {"PEXO Channel (0-15)", iocshArgInt};
const iocshArg rangeArg1 = {"ADC Fullscale Value", iocshArgInt};
const iocshArg *const rangeArgs[] = {&rangeArg0, &rangeArg1};
const iocshFuncDef rangeDef = {"pexoSetAdcRange", 2, rangeArgs};
// The return value is dropped, so a refused range prints nothing at the shell.
void rangeCall(const iocshArgBuf *a) { pexoSetAdcRange(a[0].ival, a[1].ival); }

// The address takes a full pointer's width, wider than the shell's integers.
const iocshArg mdArg0 = {"Address", iocshArgString};
const iocshArg mdArg1 = {"Count", iocshArgInt};
const iocshArg mdArg2 = {"Size", iocshArgInt};
const iocshArg *const mdArgs[] = {&mdArg0, &mdArg1, &mdArg2};
const iocshFuncDef mdDef = {"md", 3, mdArgs};
// Base 0 accepts 0x-prefixed hex, a leading-0 octal or decimal. Null or empty text, trailing
// characters, or an out-of-range value (errno set) give a message and no dump.
void mdCall(const iocshArgBuf *a)
{
    const char *text = a[0].sval;
    char *end = nullptr;
    errno = 0;
    unsigned long address = text ? std::strtoul(text, &end, 0) : 0;
    if (!text || end == text || *end || errno) {
        epicsStdoutPrintf("md: \"%s\" is not an address\n", text ? text : "");
        return;
    }
    md(address, a[1].ival, a[2].ival);
}

} // namespace

extern "C" {

int pexoDump(void)
{
    // After the board has been found once, later calls return 0 without searching or printing.
    if (pexoBase)
        return 0;
    DevBusMappedDev d = devBusMappedFind(PEXO_DEVICE_NAME);
    if (!d) {
        errlogPrintf("Error: PEXO device " PEXO_DEVICE_NAME " not found.\n");
        return -1;
    }
    epicsStdoutPrintf("   Base Address. mapped @%p\n", const_cast<void *>(d->baseAddr));
    // pexoSetAdcRange writes through this base.
    pexoBase = static_cast<volatile char *>(d->baseAddr);
    return 0;
}

int pexoSetAdcRange(int channel, int value)
{
    // Refuses a bad channel or value, and any call made before pexoDump has found the board.
    if (channel < 0 || channel >= PEXO_CHANNELS || value < 0 || value > PEXO_ADC_RANGE_MAX ||
        !pexoBase)
        return -1;
    *reinterpret_cast<volatile epicsUInt32 *>(pexoBase + PEXO_ADC_RANGE_OFFSET(channel)) =
        toLittleEndian(static_cast<epicsUInt32>(value));
    return 0;
}

int md(unsigned long address, int count, int size)
{
    // Any size other than 1, 2 or 4 dumps 4-byte items.
    if (size != 1 && size != 2 && size != 4)
        size = 4;
    if (count <= 0) {
        epicsStdoutPrintf("\n");
        return 0;
    }
    // count is bytes, rounded up to whole items: count 10 with size 4 gives 3 items, 12 bytes.
    int items = (count + size - 1) / size;
    size_t nbytes = static_cast<size_t>(items) * static_cast<size_t>(size);
    auto *start = reinterpret_cast<const volatile unsigned char *>(static_cast<std::uintptr_t>(address));
    // The whole span is checked against drvUioPciGen's mapped regions before any read.
    if (!drvUioPciGenMapped(start, nbytes)) {
        epicsStdoutPrintf("md: 0x%08lx..0x%08lx is not inside a mapped device region\n", address,
                          address + nbytes - 1);
        return 0;
    }
    // Each line covers 16 bytes: 16 items of size 1, 8 of size 2, 4 of size 4.
    const int perLine = 16 / size;
    for (int i = 0; i < items; i++) {
        size_t off = static_cast<size_t>(i) * static_cast<size_t>(size);
        // Each 16-byte boundary starts a new line. First the previous line's characters are
        // printed, reading those bytes again one at a time.
        if (off % 16 == 0) {
            if (i)
                printChars(start + off - 16, 16);
            epicsStdoutPrintf("\n0x%08lx:", address + off);
        }
        epicsStdoutPrintf("  %0*x", 2 * size, readItem(start + off, size));
    }
    // onLine is 1..perLine items on the last line. With 3 items of size 4, onLine is 3, so one
    // missing item pads 10 spaces (two spaces plus 8 hex digits).
    int onLine = (items - 1) % perLine + 1;
    int missing = perLine - onLine;
    epicsStdoutPrintf("%*s", (2 * size + 2) * missing, "");
    // The last line's characters start at its first item, 12 bytes from start in the example
    // above.
    printChars(start + static_cast<size_t>(items - onLine) * static_cast<size_t>(size), onLine * size);
    epicsStdoutPrintf("\n");
    return 0;
}

// Makes pexoDump, pexoSetAdcRange and md available as shell commands.
void pciPexoRegistrar(void)
{
    iocshRegister(&dumpDef, dumpCall);
    iocshRegister(&rangeDef, rangeCall);
    iocshRegister(&mdDef, mdCall);
}

epicsExportRegistrar(pciPexoRegistrar);

} // extern "C"
