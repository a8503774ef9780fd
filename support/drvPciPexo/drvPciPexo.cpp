// drvPciPexo: registers BAR 0 of the first pexo board through drvUioPciGen and writes the
// channels' DAC registers.
#include "drvPciPexo.h"

#include <atomic>
#include <bit>
#include <cstdint>

#include "cantProceed.h"
#include "devBusMapped.h"
#include "devLibPCI.h"
#include "drvSup.h"
#include "drvUioPciGen.h"
#include "epicsExport.h"
#include "errlog.h"

namespace {

std::atomic<volatile char *> pexoBase{nullptr};

inline void ioBarrier()
{
#if defined(__PPC__) || defined(__powerpc__)
    __asm__ __volatile__("eieio" ::: "memory");
#endif
}

epicsUInt32 toLittleEndian(epicsUInt32 v)
{
    if constexpr (std::endian::native == std::endian::big)
        return __builtin_bswap32(v);
    return v;
}

int foundOne(void *, const epicsPCIDevice *) { return 1; }

// Whether the bus holds a board with the pexo IDs (a bus that cannot be listed holds none
// that could be used; devlib2 says why).
bool boardPresent()
{
    static const epicsPCIID ids[] = {
        DEVPCI_DEVICE_VENDOR(PEXO_PCI_DEVICE_ID, PEXO_PCI_VENDOR_ID), DEVPCI_END};
    return devPCIFindCB(ids, foundOne, nullptr, 0) == 1;
}

} // namespace

extern "C" {

long pexo_init(void)
{
    // A machine without the board is no fault: one line says so, and the IOC runs on.
    if (!boardPresent()) {
        errlogPrintf("drvPciPexo: no PEXO corrector board found; driver idle\n");
        return 0;
    }
    int r = drvUioPciGenRegisterDevice(PEXO_PCI_VENDOR_ID, PEXO_PCI_DEVICE_ID, DEVPCI_ANY_SUBVENDOR,
                                       DEVPCI_ANY_SUBDEVICE, 0, 1, "pexo");
    if (r < 0) {
        errlogPrintf("drvPciPexo error: Unable to register PEXO device\n");
        return r;
    }
    DevBusMappedDev d = devBusMappedFind(PEXO_DEVICE_NAME);
    if (!d)
        cantProceed("drvPciPexo INTERNAL ERROR: PEXO device registered but not found!\n");
    pexoBase.store(static_cast<volatile char *>(d->baseAddr));
    return r;
}

long pexo_report(int level)
{
    errlogPrintf("drvPciPexo: Pseudo driver for PCIe PEXO\n");
    if (level <= 0)
        return 0;
    if (const epicsPCIDevice *dev = drvUioPciGenFindDev(PEXO_DEVICE_NAME)) {
        errlogPrintf("PEXO PCI Device info:\n");
        devPCIShowDevice(level, dev);
    } else {
        errlogPrintf("drvPciPexo error: PEXO device %s not found.\n", PEXO_DEVICE_NAME);
    }
    if (DevBusMappedDev d = devBusMappedFind(PEXO_DEVICE_NAME))
        errlogPrintf("  Base Addr. mapped @%p\n", const_cast<void *>(d->baseAddr));
    else
        errlogPrintf("drvPciPexo error: PEXO (devBusMapped) %s not found.\n", PEXO_DEVICE_NAME);
    return 0;
}

int drvPciPexoVexaSetDAC(void *card, int dac_channel, epicsInt32 dac_val)
{
    volatile char *base = pexoBase.load();
    if (card || dac_channel < 0 || dac_channel >= PEXO_CHANNELS || !base)
        return -1;
    *reinterpret_cast<volatile epicsUInt32 *>(base + PEXO_DAC_OFFSET(dac_channel)) =
        toLittleEndian(static_cast<epicsUInt32>(dac_val));
    ioBarrier();
    return 0;
}

drvet drvPciPexo = {2, reinterpret_cast<DRVSUPFUN>(pexo_report), reinterpret_cast<DRVSUPFUN>(pexo_init)};
epicsExportAddress(drvet, drvPciPexo);

} // extern "C"
