/*
 * Drives rumb VME boards. RUMB_config maps each card's A24 block and adds the card to a list.
 * RUMB_init, the driver's init entry, then probes, clears and resets each listed board, reads its
 * firmware words, waits for calibration and marks it present. Device support and shell commands
 * find cards in that list by number or by local address. Mode changes go through RUMB_changeMode,
 * which does the read-modify-write under the card's lock when the address belongs to a listed
 * card. The remaining functions print registers.
 */
#include "drvRUMB.h"

#include <libcpu/io.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "cantProceed.h"
#include "devLibVME.h"
#include "drvSup.h"
#include "epicsExport.h"
#include "epicsThread.h"
#include "errlog.h"
#include "rumbConv.h"

// 56 words of data, range and AC put reset at 0xE0 and mode_control at 0xE4, within a 256-byte
// block.
static_assert(sizeof(RUMB_MAP) == 256, "rumb register block");
static_assert(offsetof(RUMB_MAP, mode_control) == 0xE4, "rumb mode register");

namespace {

ELLLIST RUMB_card_list;
// The list is initialised by the first RUMB_config, so firstCard returns null before that.
bool listInited = false;
int nPresent = 0;

RUMB_ID firstCard() { return listInited ? reinterpret_cast<RUMB_ID>(ellFirst(&RUMB_card_list)) : nullptr; }
RUMB_ID nextCard(RUMB_ID c) { return reinterpret_cast<RUMB_ID>(ellNext(&c->node)); }

uint32_t rd(const volatile uint32_t *r) { return in_be32(r); }
void wt(volatile uint32_t *r, uint32_t v) { out_be32(r, v); }

void dumpRegisters(RUMB_MAP *m, const char *head)
{
    printf("%s\n", head);
    printf("STATUS reg: 0x%x  mode_control: 0x%x\n", rd(&m->status), rd(&m->mode_control));
}

long initBoard(RUMB_ID c)
{
    RUMB_MAP *m = c->pRUMB;
    uint32_t probe;
    // A 4-byte probe read that faults means no board answers at that address.
    if (long status = devReadProbe(4, m, &probe)) {
        errlogPrintf("RUMB Card %hd not found at (A24) address 0x%8.8lx\n", c->card, c->bus_addr);
        return status;
    }
    if (RUMB_DRV_DEBUG) {
        printf("RUMB Card %hd found at (A24) address 0x%8.8lx\n", c->card, c->bus_addr);
        dumpRegisters(m, "\nBefore the clear");
    }
    // This clears the 56 data, range and AC words as one run from data[0], which relies on the
    // layout asserted above.
    for (int w = 0; w < 56; ++w)
        wt(&m->data[0] + w, 0);
    wt(&m->reset, 0);
    if (RUMB_DRV_DEBUG)
        printf("Wait of %f seconds after reset\n", 2.0);
    epicsThreadSleep(2.0);
    wt(&m->mode_control, 0);
    wt(&m->pad, 0);
    wt(&m->diag_mode, 0);
    for (auto &p : m->padding)
        wt(&p, 0);
    if (RUMB_DRV_DEBUG)
        dumpRegisters(m, "\nAfter the clear");

    // In firmware-revision mode the data words hold version numbers. All 32 are stored as floats,
    // and then the mode is cleared.
    wt(&m->mode_control, RUMB_FW_REV);
    if (RUMB_DRV_DEBUG)
        printf("Wait of %f seconds before reading fw version\n", 0.2);
    epicsThreadSleep(0.2);
    for (int n = 0; n < 32; ++n)
        c->fw_version[n] = float(rd(&m->data[n]));
    wt(&m->mode_control, 0);

    if (rd(&m->status) & RUMB_CAL_DONE) {
        if (RUMB_DRV_DEBUG)
            printf("Calibration bit is set. Proceed as normal.\n");
        return 0;
    }
    // This polls for calibration once a second for up to 10 s. The function returns 0 either way,
    // so the board is marked present even if calibration never completes.
    for (int i = 1; i <= 10; ++i) {
        epicsThreadSleep(1.0);
        if (uint32_t bit = rd(&m->status) & RUMB_CAL_DONE) {
            printf("Calibration: status register = 0x%lx\n", (unsigned long)bit);
            epicsThreadSleep(1.0);
            printf("Detected calibration successful after %2d seconds\n", i);
            return 0;
        }
    }
    if (RUMB_DRV_DEBUG)
        printf("Waited 10 seconds for calibration to complete and finally gave up.\n");
    return 0;
}

void channelDump(RUMB_ID c, bool firmware)
{
    RUMB_MAP *m = c->pRUMB;
    printf("STATUS reg: 0x%x\n", rd(&m->status));
    for (int16_t n = 0; n < 32; ++n) {
        // This prints each data word's integer value, not the float that rumbDataFloat would give.
        double data = rd(&m->data[n]);
        if (firmware)
            printf("\tch %2hd: data %e\t firmware ver: 0x%X\n", n, data, unsigned(c->fw_version[n]));
        else
            printf("\tch %2hd: data %e\n", n, data);
    }
}

// This matches the mapped local address, not the A24 bus address.
RUMB_ID cardAt(unsigned long address)
{
    for (RUMB_ID c = firstCard(); c; c = nextCard(c))
        if (reinterpret_cast<unsigned long>(c->pRUMB) == address)
            return c;
    return nullptr;
}

int showMode(RUMB_MAP *m)
{
    printf("mode_control  Addr = %lu, Value = %lu\n", reinterpret_cast<unsigned long>(&m->mode_control),
           (unsigned long)rd(&m->mode_control));
    printf("status        Addr = %lu, Value = %lu\n", reinterpret_cast<unsigned long>(&m->status),
           (unsigned long)rd(&m->status));
    return 0;
}

int changeAndShow(unsigned long address, uint32_t clear, uint32_t set)
{
    auto *m = reinterpret_cast<RUMB_MAP *>(address);
    RUMB_changeMode(m, clear, set);
    return showMode(m);
}

} // namespace

extern "C" {

int RUMB_DRV_DEBUG = 0;

// A configured card is returned whether or not it is present.
RUMB_ID RUMB_find(int card)
{
    for (RUMB_ID c = firstCard(); c; c = nextCard(c))
        if (c->card == card)
            return c;
    return nullptr;
}

int RUMB_config(int16_t card, unsigned long a24addr)
{
    if (!listInited) {
        ellInit(&RUMB_card_list);
        listInited = true;
        if (RUMB_DRV_DEBUG)
            printf("The size of RUMB Memory Map is %d\n", int(sizeof(RUMB_MAP)));
    }
    // A duplicate card number or bus address is rejected before any mapping.
    for (RUMB_ID c = firstCard(); c; c = nextCard(c)) {
        if (c->card == card) {
            errlogPrintf("RUMB Create: %hd already existed!\n", card);
            return -1;
        }
        if (c->bus_addr == a24addr) {
            errlogPrintf("RUMB Create: 0x%lx already existed!\n", a24addr);
            return -1;
        }
    }
    auto *c = static_cast<RUMB_ID>(callocMustSucceed(1, sizeof(RUMBCNFG), "RUMB_config"));
    char owner[16];
    // %.2hd pads to two digits, so card 3 is registered as "RUMB-03".
    std::snprintf(owner, sizeof owner, "RUMB-%.2hd", card);
    volatile void *local = nullptr;
    if (devRegisterAddress(owner, atVMEA24, a24addr, sizeof(RUMB_MAP), &local) != 0) {
        errlogPrintf("RUMB card %d at A24 bus addr=0x%lx local addr=0x%lx is invalid", card, a24addr,
                     reinterpret_cast<unsigned long>(local));
        free(c);
        return S_dev_addrMapFail;
    }
    c->pRUMB = static_cast<RUMB_MAP *>(const_cast<void *>(local));
    c->card = uint16_t(card);
    c->bus_addr = a24addr;
    c->registered = 1;
    c->lock = epicsMutexMustCreate();
    ellAdd(&RUMB_card_list, &c->node);
    return 0;
}

long RUMB_init(void)
{
    long status = 0;
    // Only cards configured before this runs are initialised. status keeps the last card's result,
    // so an earlier failure that is followed by a success returns 0.
    for (RUMB_ID c = firstCard(); c; c = nextCard(c)) {
        status = initBoard(c);
        if (status) {
            errlogPrintf("DRVSUP: RUMB card %d found, initialization failed\n", c->card);
            continue;
        }
        c->present = 1;
        ++nPresent;
        if (RUMB_DRV_DEBUG)
            printf("RUMB: card %d initialized successfully at %p (A24)\n\n", c->card,
                   static_cast<void *>(c->pRUMB));
    }
    return status;
}

int RUMB_present(int card)
{
    RUMB_ID c = RUMB_find(card);
    // This reruns the full board initialisation, including clear, reset and at least 2.2 s of
    // sleep. It does not change the present flag.
    return c && initBoard(c) == 0 ? 1 : 0;
}

int RUMB_get_adrs(int card, RUMB_MAP **address)
{
    RUMB_ID c = RUMB_find(card);
    if (!c || !c->present)
        return -1;
    if (address)
        *address = c->pRUMB;
    return 0;
}

int RUMB_version(int card, int *version)
{
    RUMB_ID c = RUMB_find(card);
    if (!c || !c->present)
        return -1;
    // A null pointer prints the version instead of returning it.
    if (version)
        *version = int(c->fw_version[0]);
    else
        printf("RUMB Card %hd firmware version %f\n", int16_t(card), double(c->fw_version[0]));
    return 0;
}

long RUMB_report(int level)
{
    // Level 1 dumps the data words, level 2 adds firmware words, and level 3 or more prints the
    // status word and dumps nothing.
    level &= 0xFF;
    if (nPresent == 0) {
        printf("No RUMB Modules present\n");
        return 0;
    }
    for (RUMB_ID c = firstCard(); c; c = nextCard(c)) {
        if (!c->present)
            continue;
        if (level >= 3)
            printf("RUMB:\tcard %hd\tA24: %p\t status: 0x%x\n", c->card, static_cast<void *>(c->pRUMB),
                   rd(&c->pRUMB->status));
        else
            printf("RUMB:\tcard %hd\tA24: 0x%06lx\n", c->card, c->bus_addr);
        if (level == 1 || level == 2)
            channelDump(c, level == 2);
    }
    return 0;
}

void RUMB_changeMode(RUMB_MAP *m, uint32_t clear, uint32_t set)
{
    RUMB_ID c = cardAt(reinterpret_cast<unsigned long>(m));
    if (c)
        epicsMutexMustLock(c->lock);
    // The base is the status word, not mode_control. For example, status low bits 5 with clear 1
    // and set 2 give (5 & ~1) | 2 = 6. An unlisted address is written without a lock.
    wt(&m->mode_control, ((rd(&m->status) & 7) & ~clear) | set);
    if (c)
        epicsMutexUnlock(c->lock);
}

int RUMB_setAnalogChData(unsigned long a) { return changeAndShow(a, RUMB_FW_REV, 0); }
int RUMB_setFirmwareRev(unsigned long a) { return changeAndShow(a, 0, RUMB_FW_REV); }
int RUMB_setNormalScan(unsigned long a) { return changeAndShow(a, RUMB_FAST_SCAN, 0); }
int RUMB_setFastScan(unsigned long a) { return changeAndShow(a, 0, RUMB_FAST_SCAN); }
int RUMB_setBigEndian(unsigned long a) { return changeAndShow(a, RUMB_LITTLE_END, 0); }
int RUMB_setLittleEndian(unsigned long a) { return changeAndShow(a, 0, RUMB_LITTLE_END); }
// Sets all three mode bits, while RUMB_resetMode clears all three.
int RUMB_setModeMask(unsigned long a) { return changeAndShow(a, 7, 7); }
int RUMB_resetMode(unsigned long a) { return changeAndShow(a, 7, 0); }

// This dumps every register at a raw local address. It splits range words into four bytes and AC
// words into two signed halves.
int RUMB_testMem(unsigned long address)
{
    auto *m = reinterpret_cast<RUMB_MAP *>(address);
    for (int n = 0; n < 32; ++n)
        printf("data[%2d]   Addr = %p, Value = %f\n", n, (void *)&m->data[n], double(rd(&m->data[n])));
    for (int n = 0; n < 8; ++n) {
        uint32_t w = rd(&m->range[n]);
        printf("range[%2d]    Addr = %p, Values = %d, %d, %d, %d\n", n, (void *)&m->range[n],
               int(w & 0xFF), int(w >> 8 & 0xFF), int(w >> 16 & 0xFF), int(w >> 24));
    }
    for (int n = 0; n < 16; ++n) {
        uint32_t w = rd(&m->ac[n]);
        printf("ac[%2d]       Addr = %p, Values = %d, %d\n", n, (void *)&m->ac[n], rumbAcRaw(w, 0),
               rumbAcRaw(w, 1));
    }
    const struct {
        const char *name;
        volatile uint32_t *reg;
    } regs[] = {{"reset", &m->reset}, {"mode_control", &m->mode_control}, {"status", &m->status},
                {"pad", &m->pad}, {"diag_mode", &m->diag_mode}};
    for (const auto &r : regs)
        printf("%-13s Addr = %p, Value = %lu\n", r.name, (void *)r.reg, (unsigned long)rd(r.reg));
    for (int n = 0; n < 3; ++n)
        printf("padding[%1d]   Addr = %p, Value = %lu\n", n, (void *)&m->padding[n],
               (unsigned long)rd(&m->padding[n]));
    return 0;
}

int checkStatus(unsigned long address)
{
    auto *m = reinterpret_cast<RUMB_MAP *>(address);
    uint32_t status = rd(&m->status);
    // Only the calibration-done bit decides which line is printed.
    printf(status & RUMB_CAL_DONE ? "Calibration OK\n" : "Calibration ERROR\n");
    printf("status        Addr = %lu, Value = %lu, Mask = %d\n", reinterpret_cast<unsigned long>(&m->status),
           (unsigned long)status, RUMB_CAL_DONE);
    return 0;
}

// This is a two-entry driver table whose init runs RUMB_init.
struct {
    long number;
    DRVSUPFUN report;
    DRVSUPFUN init;
} drvRUMB = {2, reinterpret_cast<DRVSUPFUN>(RUMB_report), reinterpret_cast<DRVSUPFUN>(RUMB_init)};
epicsExportAddress(drvet, drvRUMB);

} // extern "C"
