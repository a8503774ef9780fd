/* The two carriers of this build. Both sit in A16: slot n's I/O space at base + 0x100 n and its
 * ID space 0x80 above it; neither maps a memory space. */
#include <cstdio>
#include <cstdlib>
#include <new>

#include "devLibVME.h"
#include "drvIpac.h"
#include "epicsExport.h"
#include "errlog.h"
#include "iocsh.h"

namespace {

// text is reused by every reportA16 call for this carrier, so the returned string is overwritten
// by the next report.
struct A16Carrier {
    unsigned long base;
    volatile char *local;
    char text[64];
};

int initialiseA16(const char *type, const char *params, void **priv, unsigned short carrier)
{
    char *end = nullptr;
    unsigned long base = std::strtoul(params, &end, 0);
    // The whole text must be a number; strtoul with base 0 accepts 0x, octal and decimal forms.
    // The low 10 bits must be zero and the value at most 0xFC00, so that the 0x400-byte window
    // fits in A16: "0x6000" passes, while "0x6100" and "0x6000x" fail.
    if (end == params || *end != '\0' || base & 0x3FF || base > 0xFC00) {
        errlogPrintf("%s: carrier %u: \"%s\" is not an A16 base address (a multiple of 0x400)\n",
                     type, carrier, params);
        return S_IPAC_badDriver;
    }
    char owner[32];
    // The owner name becomes, for example, "XVME-9660-0" for carrier 0.
    std::snprintf(owner, sizeof owner, "%s-%u", type, carrier);
    volatile void *local = nullptr;
    // A failed registration returns devRegisterAddress's status, cut to int.
    if (long status = devRegisterAddress(owner, atVMEA16, base, 0x400, &local))
        return int(status);
    auto *c = new (std::nothrow) A16Carrier{base, static_cast<volatile char *>(local), {}};
    if (!c)
        return S_IPAC_badDriver;
    *priv = c;
    return 0;
}

const char *reportA16(void *priv, unsigned short slot)
{
    auto *c = static_cast<A16Carrier *>(priv);
    // For base 0x6000 and slot 2, the text is "A16 0x6200".
    std::snprintf(c->text, sizeof c->text, "A16 0x%04lx", c->base + 0x100ul * slot);
    return c->text;
}

void *baseAddrA16(void *priv, unsigned short slot, ipac_addr_t space)
{
    auto *c = static_cast<A16Carrier *>(priv);
    switch (space) {
    case ipac_addrIO:
    case ipac_addrIO32:
        // Both I/O widths give the same address. For slot 1, I/O is local + 0x100 and ID is local
        // + 0x180.
        return const_cast<char *>(c->local + 0x100 * slot);
    case ipac_addrID:
        return const_cast<char *>(c->local + 0x100 * slot + 0x80);
    default:
        return nullptr;
    }
}

int initXy9660(const char *p, void **priv, unsigned short c) { return initialiseA16("XVME-9660", p, priv, c); }
int initHy8002(const char *p, void **priv, unsigned short c) { return initialiseA16("Hy8002", p, priv, c); }

} // namespace

extern "C" {

// Both carriers share the same A16 handlers and have four slots each.
const ipac_carrier_t xy9660 = {"XVME-9660", 4, initXy9660, reportA16, baseAddrA16};
const ipac_carrier_t hy8002 = {"Hytec 8002", 4, initHy8002, reportA16, baseAddrA16};

int ipacAddXy9660(const char *cardParams) { return ipacAddCarrier(&xy9660, cardParams); }
int ipacAddHy8002(const char *cardParams) { return ipacAddCarrier(&hy8002, cardParams); }

} // extern "C"

namespace {

const iocshArg paramsArg = {"cardParams", iocshArgString};
const iocshArg *const paramsArgs[] = {&paramsArg};
const iocshFuncDef xyDef = {"ipacAddXy9660", 1, paramsArgs};
const iocshFuncDef hyDef = {"ipacAddHy8002", 1, paramsArgs};
// The status of the add is dropped; failures are already written to errlog.
void xyCall(const iocshArgBuf *a) { ipacAddXy9660(a[0].sval); }
void hyCall(const iocshArgBuf *a) { ipacAddHy8002(a[0].sval); }

void xy9660Registrar() { iocshRegister(&xyDef, xyCall); }
void Hy8002Registrar() { iocshRegister(&hyDef, hyCall); }

} // namespace
epicsExportRegistrar(xy9660Registrar);
epicsExportRegistrar(Hy8002Registrar);
