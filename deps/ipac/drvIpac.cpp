/*
 * Keeps a fixed table of IndustryPack carriers and answers questions about their slots through
 * each carrier's driver. ipacAddCarrier runs the driver's initialise and, only on success, appends
 * the driver and its private data; a carrier's number is its index in that table, so it must be
 * added before any call names it. ipmBaseAddr, ipmCheck, ipmIdent and ipmValidate each build on
 * the one before: the place is checked, the ID space is found, the bus is probed, the ID format is
 * detected, then manufacturer and model are read. ipacReport walks the same table for the shell
 * command and for the driver-support report entry.
 */
#include "drvIpac.h"

#include <libcpu/io.h>

#include <cstdio>
#include <cstdint>
#include <cstring>

#include "devLibVME.h"
#include "drvSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "iocsh.h"

namespace {

// The private data is whatever the driver's initialise stored, and it is handed back unchanged to
// that driver's baseAddr and report.
struct Carrier {
    const ipac_carrier_t *driver;
    void *cPrivate;
};
// Entries 0 to nCarriers - 1 are filled in order and are never removed.
Carrier carriers[IPAC_MAX_CARRIERS];
int nCarriers = 0;

// With one 4-slot carrier, (0, 3) passes, while (0, 4) and (1, 0) fail because slot 4 and carrier
// 1 do not exist.
bool validPlace(int carrier, int slot)
{
    return carrier >= 0 && carrier < nCarriers && slot >= 0 &&
           slot < carriers[carrier].driver->numberSlots;
}

enum class IdFormat { none, ipac, vita };

/* The identifier, read as the module presents it. */
IdFormat idFormat(const volatile uint8_t *id)
{
    // bytes holds offsets 0 to 3, where the word format keeps "VITA". odd holds offsets 1, 3, 5
    // and 7, where the byte format puts "IPAC", one letter per odd byte.
    char bytes[4], odd[4];
    for (int i = 0; i < 4; ++i) {
        bytes[i] = char(in_8(id + i));
        odd[i] = char(in_8(id + 2 * i + 1));
    }
    // The byte format is tested first.
    if (std::memcmp(odd, "IPAC", 4) == 0)
        return IdFormat::ipac;
    if (std::memcmp(bytes, "VITA", 4) == 0)
        return IdFormat::vita;
    return IdFormat::none;
}

} // namespace

extern "C" {

int ipacAddCarrier(const ipac_carrier_t *pcarrier, const char *cardParams)
{
    if (!pcarrier || !pcarrier->initialise || !pcarrier->baseAddr || pcarrier->numberSlots == 0) {
        errlogPrintf("ipacAddCarrier: carrier table invalid\n");
        return S_IPAC_badTable;
    }
    if (nCarriers >= IPAC_MAX_CARRIERS) {
        errlogPrintf("ipacAddCarrier: too many carriers (%d)\n", IPAC_MAX_CARRIERS);
        return S_IPAC_tooMany;
    }
    void *priv = nullptr;
    // A null parameter text becomes an empty string, so initialise always gets text; the carrier
    // number it is given is the index the carrier will take.
    int status = pcarrier->initialise(cardParams ? cardParams : "", &priv,
                                      static_cast<unsigned short>(nCarriers));
    if (status) {
        errlogPrintf("ipacAddCarrier: %s \"%s\" not added: %d\n", pcarrier->carrierType,
                     cardParams ? cardParams : "", status);
        return status;
    }
    // The count grows only here, so a failed carrier leaves no gap in the numbering.
    carriers[nCarriers++] = {pcarrier, priv};
    return 0;
}

// Returns -1 while no carrier has been added.
int ipacLatestCarrier(void) { return nCarriers - 1; }

void *ipmBaseAddr(int carrier, int slot, ipac_addr_t space)
{
    if (!validPlace(carrier, slot))
        return nullptr;
    // The result may still be null when the carrier maps no such space.
    return carriers[carrier].driver->baseAddr(carriers[carrier].cPrivate,
                                              static_cast<unsigned short>(slot), space);
}

int ipmCheck(int carrier, int slot)
{
    if (!validPlace(carrier, slot))
        return S_IPAC_badAddress;
    auto *id = static_cast<volatile uint8_t *>(ipmBaseAddr(carrier, slot, ipac_addrID));
    // The one-byte probe at offset 1 checks that the bus answers before idFormat reads the space
    // without a guard.
    uint8_t probe;
    if (!id || devReadProbe(1, id + 1, &probe) != 0)
        return S_IPAC_noModule;
    return idFormat(id) == IdFormat::none ? S_IPAC_noIpacId : 0;
}

int ipmIdent(int carrier, int slot, int *manufacturerId, int *modelId)
{
    int status = ipmCheck(carrier, slot);
    if (status)
        return status;
    auto *id = static_cast<volatile uint8_t *>(ipmBaseAddr(carrier, slot, ipac_addrID));
    // In the byte format the IDs are single bytes at offsets 0x09 and 0x0B; otherwise they are
    // big-endian words at 0x08 and 0x0A.
    if (idFormat(id) == IdFormat::ipac) {
        *manufacturerId = in_8(id + 0x09);
        *modelId = in_8(id + 0x0B);
    } else {
        *manufacturerId = in_be16(reinterpret_cast<volatile uint16_t *>(id + 0x08));
        *modelId = in_be16(reinterpret_cast<volatile uint16_t *>(id + 0x0A));
    }
    return 0;
}

int ipmValidate(int carrier, int slot, int manufacturerId, int modelId)
{
    int manufacturer = 0, model = 0;
    int status = ipmIdent(carrier, slot, &manufacturer, &model);
    if (status)
        return status;
    return manufacturer == manufacturerId && model == modelId ? 0 : S_IPAC_badModule;
}

int ipacReport(int interest)
{
    for (int c = 0; c < nCarriers; ++c) {
        const ipac_carrier_t *d = carriers[c].driver;
        // At interest 0 or below, only this one line per carrier is printed.
        printf("IP Carrier %2d: %s, %d slots\n", c, d->carrierType, d->numberSlots);
        if (interest <= 0)
            continue;
        for (int s = 0; s < d->numberSlots; ++s) {
            int manufacturer = 0, model = 0;
            int status = ipmIdent(c, s, &manufacturer, &model);
            // Slot 0 prints as 'A'. Any failure other than a missing module means the module
            // answered but had no identifier.
            if (status == S_IPAC_noModule)
                printf("  Slot %c: no module\n", 'A' + s);
            else if (status)
                printf("  Slot %c: no valid identifier\n", 'A' + s);
            else
                printf("  Slot %c: manufacturer 0x%02x model 0x%02x\n", 'A' + s, manufacturer,
                       model);
            // The carrier's own text is printed only above interest 1, and only when report
            // returns text.
            if (d->report && interest > 1)
                if (const char *r = d->report(carriers[c].cPrivate, static_cast<unsigned short>(s)))
                    printf("    %s\n", r);
        }
    }
    return 0;
}

// There is nothing to initialise, and the argument is ignored.
int ipacInitialise(int) { return 0; }

// A driver-support entry table with two entries, report then init, exported as drvIpac.
struct {
    long number;
    DRVSUPFUN report;
    DRVSUPFUN init;
} drvIpac = {2, reinterpret_cast<DRVSUPFUN>(ipacReport), reinterpret_cast<DRVSUPFUN>(ipacInitialise)};
epicsExportAddress(drvet, drvIpac);

} // extern "C"

namespace {

const iocshArg reportArg0 = {"interest", iocshArgInt};
const iocshArg *const reportArgs[] = {&reportArg0};
const iocshFuncDef reportDef = {"ipacReport", 1, reportArgs};
// The shell's integer argument is passed on as the interest level.
void reportCall(const iocshArgBuf *args) { ipacReport(args[0].ival); }

void ipacRegistrar()
{
    iocshRegister(&reportDef, reportCall);
}

} // namespace
epicsExportRegistrar(ipacRegistrar);
