// Driver of the MRF Series-200 event receiver: ErConfigure for the VME, PMC and embedded
// forms, the interrupt handler and the register-level operations.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <bsp/VME.h>
#include <bsp/bspExt.h>
#include <bsp/irq.h>
#include <libcpu/io.h>
#include <rtems/pci.h>

#include "devLibVME.h"
#include "drvMrfEr.h"
#include "drvSup.h"
#include "epicsExit.h"
#include "epicsExport.h"
#include "epicsInterrupt.h"
#include "epicsThread.h"
#include "errlog.h"
#include "mrfVme64x.h"
#include "plx9080Eeprom.h"

extern "C" {
// Debug level for the register operations: any nonzero value traces each non-zero word written by
// ErProgramRam, and 10 or more makes ErSetOtp print its selected channel's readback.
int ErDebug = 0;
// Verbosity threshold: above 1 prints scan and form-factor failures in ErConfigure, above 3 adds
// init traces and the local address of VME/embedded cards.
int drvMrfErFlag = 2;
// Byte blocks of the embedded interrupt controller; ErConfigure rejects the embedded form while
// either is null, and cfEnableIntr, cfDisableIntr and ErIrqHandler skip their writes when
// ErEmbeddedEport is null.
volatile uint8_t *ErEmbeddedIcr = nullptr;
volatile uint8_t *ErEmbeddedEport = nullptr;
epicsExportAddress(int, ErDebug);
epicsExportAddress(int, drvMrfErFlag);
}

namespace {

// Owner name passed to devRegisterAddress and devUnregisterAddress, and the title of ErDrvReport.
const char CardName[] = "MRF Series 200 Event Receiver Card";

// Configured cards; Link is the first member of ErCardStruct, so each list node pointer is cast
// straight to its card.
ELLLIST ErCardList;
// Set on the first ErConfigure call; before that, every lookup and iteration returns null.
bool ErCardListInit = false;
// Set by ErDrvInit so that ErConfigure refuses changes from then on.
bool ConfigureLock = false;
// Makes ErFinishDrvInit enable system-level interrupts only once.
bool DevInitLock = false;
// Counts VME and embedded cards together: it picks which VME64x instance the next VME call takes,
// and any nonzero value blocks an embedded card.
int ErVMECount = 0;
// Number of PMC cards claimed so far; the next PMC call takes the match after these.
int ErPMCCount = 0;

// PCI identifiers matched during the PMC scan; EVR_SUBSYS_IDS is compared against the whole
// subsystem ID dword.
constexpr uint32_t PLX_VENDOR = 0x10B5, PLX_9030 = 0x9030;
constexpr uint32_t EVR_SUBSYS_IDS = 0x10C81A3E;
constexpr uint32_t FRACDIV_VALUE = 0x018741AD;
// PLX_INTCSR_VALUE is written little-endian at BAR0 plus this offset during PMC configuration.
constexpr uint16_t PLX_INTCSR_OFFSET = 0x4C;
constexpr uint16_t PLX_INTCSR_VALUE = 0x0043;
// The RAM clear normally ends within microseconds; a card still busy after this long is dead.
constexpr double RESET_BUSY_LIMIT_S = 1.0;

// Embedded form: offsets in the controller's byte blocks.
constexpr unsigned ICR01 = 0x0C41, IMRL = 0x0C0C;
// Byte offsets from ErEmbeddedEport.
constexpr unsigned EPPAR = 1, EPDDR = 2, EPIER = 3, EPDR = 4, EPFR = 6;

/* Register access with the bus's byte order */
inline uint16_t rd(volatile const uint16_t &r) { return in_be16(&r); }
// Big-endian accessors, chosen by register width through the overloads.
inline void wr(volatile uint16_t &r, uint16_t v) { out_be16(&r, v); }
inline uint32_t rd(volatile const uint32_t &r) { return in_be32(&r); }
inline void wr(volatile uint32_t &r, uint32_t v) { out_be32(&r, v); }

// Holds off interrupts for its scope, so ErIrqHandler cannot write Control or IrqEnables between a
// read and the write that follows it.
struct IntLock {
    int key;
    IntLock() : key(epicsInterruptLock()) {}
    ~IntLock() { epicsInterruptUnlock(key); }
};

// True for the PMC and embedded forms; ErGetTicks and ErIrqHandler then exchange the roles of the
// two 16-bit halves of each 32-bit register pair.
bool swappedPairs(const ErCardStruct *c) { return c->FormFactor != ER_FORM_VME; }

// Both thunks pass the card to ErIrqHandler; one goes to devConnectInterruptVME, the other to
// pmc_irq_install.
void vmeIsr(void *arg) { ErIrqHandler(static_cast<ErCardStruct *>(arg)); }
void pciIsr(void *arg) { ErIrqHandler(static_cast<ErCardStruct *>(arg)); }

void sleepQuanta(int n) { epicsThreadSleep(n * epicsThreadSleepQuantum()); }

// Used on every ErConfigure failure after the mutex exists; the card has not been linked into
// ErCardList at that point.
void freeCard(ErCardStruct *c)
{
    epicsMutexDestroy(c->CardLock);
    std::free(c);
}

} // namespace

extern "C" {

// Linear search by Cardno; null if no card has been configured yet or none has this number.
ErCardStruct *ErGetCardStruct(int Card)
{
    if (!ErCardListInit)
        return nullptr;
    for (ELLNODE *n = ellFirst(&ErCardList); n; n = ellNext(n)) {
        auto *c = reinterpret_cast<ErCardStruct *>(n);
        if (c->Cardno == Card)
            return c;
    }
    return nullptr;
}

ErCardStruct *ErFirstCard(void)
{
    return ErCardListInit ? reinterpret_cast<ErCardStruct *>(ellFirst(&ErCardList)) : nullptr;
}

// pCard must be a card taken from ErCardList; the result is null after the last card.
ErCardStruct *ErNextCard(ErCardStruct *pCard)
{
    return reinterpret_cast<ErCardStruct *>(ellNext(&pCard->Link));
}

// Returns 0 or -1. The card is zero-allocated, located and quiesced according to FormFactor,
// connected to its interrupt and then initialised in common code. It joins ErCardList only at the
// very end, so lookups never see a half-built card.
int ErConfigure(int Card, epicsUInt32 CardAddress, epicsUInt32 IrqVector, epicsUInt32 IrqLevel,
                int FormFactor)
{
    if (ConfigureLock) {
        printf("ErConfigure: Cannot change configuration after iocInit has been called.\n");
        return -1;
    }
    if (!ErCardListInit) {
        ellInit(&ErCardList);
        ErCardListInit = true;
    }
    // The unsigned cast also rejects negative numbers; 0 to ER_MAX_CARD inclusive are accepted.
    if (unsigned(Card) > ER_MAX_CARD) {
        printf("ErConfigure: Card number %d is invalid, must be 0-%d\n", Card, ER_MAX_CARD);
        return -1;
    }
    if (ErGetCardStruct(Card)) {
        printf("ErConfigure: Card number %d has already been configured\n", Card);
        return -1;
    }
    // Zero fill leaves every handler pointer null and the counters and RxvioPending at 0, so
    // ErIrqHandler calls no handler until one is registered.
    auto *pCard = static_cast<ErCardStruct *>(std::calloc(1, sizeof(ErCardStruct)));
    if (!pCard) {
        printf("ErConfigure: Unable to allocate memory for ER card structure\n");
        return -1;
    }
    pCard->CardLock = epicsMutexCreate();
    if (!pCard->CardLock) {
        printf("ErConfigure: Unable to create mutex for ER card structure\n");
        std::free(pCard);
        return -1;
    }
    pCard->Cardno = epicsInt16(Card);
    pCard->IrqLevel = int(IrqLevel);

    if (FormFactor == ER_FORM_PMC) {
        int bus = 0, dev = 0, fn = 0, found = 0, taken = -1;
        // Walks every PLX 9030 instance and counts those whose subsystem dword matches. It takes
        // the (ErPMCCount+1)th match, so PMC cards are claimed in PCI enumeration order whatever
        // Card number is given; for example, the second PMC call, with ErPMCCount 1, takes the
        // second matching device.
        for (int inst = 0; !pci_find_device(PLX_VENDOR, PLX_9030, inst, &bus, &dev, &fn); ++inst) {
            uint32_t ids = 0;
            pci_read_config_dword(bus, dev, fn, PCI_SUBSYSTEM_VENDOR_ID, &ids);
            if (ids == EVR_SUBSYS_IDS && ++found == ErPMCCount + 1) {
                taken = inst;
                break;
            }
        }
        if (taken < 0) {
            if (drvMrfErFlag > 1)
                printf("ErConfigure: epicsPciFindDevice unable to find match for subsystem vendorid %d, device %d and instance #%d.\n",
                       0x1A3E, 0x10C8, Card);
            freeCard(pCard);
            return -1;
        }
        ++ErPMCCount;
        uint32_t bar0 = 0, bar2 = 0;
        uint8_t line = 0;
        pci_read_config_dword(bus, dev, fn, PCI_BASE_ADDRESS_0, &bar0);
        // Strips the low flag bits so only the memory base address remains.
        bar0 &= PCI_BASE_ADDRESS_MEM_MASK;
        // PCI-side bridge register, hence the little-endian store, unlike the card's big-endian
        // registers.
        out_le16(reinterpret_cast<volatile uint16_t *>(uintptr_t(bar0) + PLX_INTCSR_OFFSET),
                 PLX_INTCSR_VALUE);
        pci_read_config_byte(bus, dev, fn, PCI_INTERRUPT_LINE, &line);
        pci_read_config_dword(bus, dev, fn, PCI_BASE_ADDRESS_2, &bar2);
        bar2 &= PCI_BASE_ADDRESS_MEM_MASK;
        printf("ErConfigure: epicsPciConfigInLong for bus %d, dev %d, func %d at PCI_BASE_ADDRESS_2 (0x%08x) returns PCI addr 0x%08x\n",
               bus, dev, fn, PCI_BASE_ADDRESS_2, bar2);
        // Packs bus, device and function for ErDrvReport to unpack; for example, bus 1, device 3,
        // function 0 gives 0x118.
        pCard->Slot = epicsInt16((bus << 8) | ((dev << 3) & 0xF8) | (fn & 7));
        pCard->FormFactor = ER_FORM_PMC;
        // The BAR2 address is used directly as the CPU pointer to the register block.
        pCard->pEr = reinterpret_cast<volatile MrfErRegs *>(uintptr_t(bar2));
        pCard->IrqVector = line;
        volatile MrfErRegs *pEr = pCard->pEr;
        // Card interrupts are silenced, keeping only the ER_CTL_KEEP bits of Control, before the
        // handler is installed.
        wr(pEr->IrqEnables, 0);
        wr(pEr->Control, uint16_t((rd(pEr->Control) & ER_CTL_KEEP) | 0x180F));
        // A nonzero return means the install failed.
        if (pmc_irq_install(line, pciIsr, pCard)) {
            errPrintf(-1, __FILE__, __LINE__,
                      "ErConfigure: Unable to Connect Event Receiver Card %d to interrupt vector 0x%04X\n",
                      Card, unsigned(line));
            freeCard(pCard);
            return -1;
        }
    } else if (FormFactor == ER_FORM_VME || FormFactor == ER_FORM_EMBEDDED) {
        int slot = 0;
        uint32_t boardId = 0;
        if (FormFactor == ER_FORM_VME) {
            int found = 0;
            // Repeats the scan ErVMECount+1 times, each time starting from the slot found last, so
            // the nth VME call takes the nth EVR; a zero slot means the scan ran out. boardId is
            // left from the final hit.
            while (found < ErVMECount + 1) {
                slot = mrfFindNextEVR(slot, &boardId);
                if (!slot) {
                    printf("ErConfigure: VME64x scan found no EVR instance %u\n", unsigned(found));
                    freeCard(pCard);
                    return -1;
                }
                ++found;
            }
        } else {
            // The embedded form shares ErVMECount, so it is only accepted as the first
            // VME/embedded card.
            if (ErVMECount > 0) {
                printf("ErConfigure: Only one Embedded EVR instance allowed\n");
                freeCard(pCard);
                return -1;
            }
            if (!ErEmbeddedIcr || !ErEmbeddedEport) {
                printf("ErConfigure: no embedded EVR interrupt controller on this board\n");
                freeCard(pCard);
                return -1;
            }
        }
        ++ErVMECount;
        // VME cards are mapped in A24 space, the embedded card in A16.
        const epicsAddressType at = FormFactor == ER_FORM_VME ? atVMEA24 : atVMEA16;
        volatile void *local = nullptr;
        if (devRegisterAddress(CardName, at, CardAddress, sizeof(MrfErRegs), &local)) {
            errPrintf(-1, __FILE__, __LINE__,
                      "ErConfigure: Unable to register Event Receiver Card %d at VME/A24 address 0x%08X\n",
                      Card, CardAddress);
            freeCard(pCard);
            return -1;
        }
        // For failures after the address was registered: prints the format with Card and v,
        // unregisters, frees and yields -1.
        auto fail = [&](const char *fmt, unsigned v) {
            printf(fmt, Card, v);
            devUnregisterAddress(at, CardAddress, CardName);
            freeCard(pCard);
            return -1;
        };
        if (FormFactor == ER_FORM_VME) {
            // The ADER is written for CSR function 0 or 1 depending on boardId; its low byte is
            // replaced by 0xF4.
            int func = boardId == 0x455246C8 ? 0 : 1;
            if (vmeCSRWriteADER(slot, func, (CardAddress & 0xFFFFFF00) | 0xF4))
                return fail("ErConfigure: Unable to set Event Receiver Card %d at A24 address to 0x%08X\n", CardAddress);
            if (vmeCSRSetIrqLevel(slot, int(IrqLevel)))
                return fail("ErConfigure: Unable to set Event Receiver Card %d Irq Level 0x%08X\n", IrqLevel);
        }
        if (drvMrfErFlag > 3)
            printf("ErConfigure: Board is now accessible at local address 0x%08x.\n",
                   unsigned(uintptr_t(local)));
        uint16_t probe;
        // Two-byte probe read at the mapped base; nonzero means the access faulted, so the card is
        // rejected.
        if (devReadProbe(2, local, &probe))
            return fail("ErConfigure: Unable to read Event Receiver Card %d at VME/A24 address 0x%08X\n", CardAddress);
        pCard->Slot = epicsInt16(slot);
        pCard->FormFactor = char(FormFactor);
        pCard->pEr = static_cast<volatile MrfErRegs *>(local);
        pCard->IrqVector = int(IrqVector);
        volatile MrfErRegs *pEr = pCard->pEr;
        wr(pEr->IrqEnables, 0);
        wr(pEr->Control, uint16_t((rd(pEr->Control) & ER_CTL_KEEP) | 0x180F));
        // Programs ICR01, clears bit 1 of IMRL, and zeroes EPPAR, EPDR and EPDDR; bit 1 is the
        // same bit that cfEnableIntr sets in EPIER and ErIrqHandler writes to EPFR.
        if (FormFactor == ER_FORM_EMBEDDED) {
            out_8(ErEmbeddedIcr + ICR01, 0x30);
            auto *imrl = reinterpret_cast<volatile uint32_t *>(ErEmbeddedIcr + IMRL);
            out_be32(imrl, in_be32(imrl) & ~2u);
            out_8(ErEmbeddedEport + EPPAR, 0);
            out_8(ErEmbeddedEport + EPDR, 0);
            out_8(ErEmbeddedEport + EPDDR, 0);
        }
        // The embedded form is also connected through the VME vector API, using IrqVector.
        if (devConnectInterruptVME(IrqVector, vmeIsr, pCard)) {
            errPrintf(-1, __FILE__, __LINE__,
                      "ErConfigure: Unable to Connect Event Receiver Card %d to interrupt vector 0x%04X\n",
                      Card, unsigned(IrqVector));
            devUnregisterAddress(at, CardAddress, CardName);
            freeCard(pCard);
            return -1;
        }
    } else {
        if (drvMrfErFlag > 1)
            printf("ErConfigure: unrecognized EVR form factor: %d\n", FormFactor);
        freeCard(pCard);
        return -1;
    }

    // A card whose master enable is off gets a full reset first. FracDiv is then written; PMC
    // cards get a second reset after it, while the other forms load their interrupt vector
    // register.
    volatile MrfErRegs *pEr = pCard->pEr;
    if (!(rd(pEr->Control) & ER_CTL_ENABLE)) {
        ErResetAll(pCard);
        sleepQuanta(10);
    }
    wr(pEr->FracDiv, FRACDIV_VALUE);
    if (pCard->FormFactor == ER_FORM_PMC) {
        sleepQuanta(10);
        ErResetAll(pCard);
        sleepQuanta(10);
    } else {
        wr(pEr->IrqVector, uint16_t(pCard->IrqVector));
        sleepQuanta(1);
    }
    // Keeps the ER_CTL_KEEP_IRQ bits and ORs in 0x1001.
    wr(pEr->Control, uint16_t((rd(pEr->Control) & ER_CTL_KEEP_IRQ) | 0x1001));
    ellAdd(&ErCardList, &pCard->Link);
    return 0;
}

// Handlers are read on each interrupt; registering null stops the calls for that kind.
void ErRegisterDevEventHandler(ErCardStruct *pCard, DEV_EVENT_FUNC func) { pCard->DevEventFunc = func; }
void ErRegisterDevErrorHandler(ErCardStruct *pCard, DEV_ERROR_FUNC func) { pCard->DevErrorFunc = func; }
void ErRegisterDevDBuffHandler(ErCardStruct *pCard, DEV_DBUFF_FUNC func) { pCard->DevDBuffFunc = func; }

// Returns -1 for an unknown card. Low, high and low again are read with interrupts held off. If
// the low half wrapped between its two reads (lo1 > lo2), the high half is read again to catch the
// carry. For example, lo1 0xFFFF, h 0x0001, lo2 0x0002 leads to a re-read of h as 0x0002, giving
// 0x00020002.
int ErGetTicks(int Card, epicsUInt32 *Ticks)
{
    ErCardStruct *c = ErGetCardStruct(Card);
    if (!c)
        return -1;
    volatile MrfErRegs *pEr = c->pEr;
    volatile uint16_t &lo = swappedPairs(c) ? pEr->EventCounterHi : pEr->EventCounterLo;
    volatile uint16_t &hi = swappedPairs(c) ? pEr->EventCounterLo : pEr->EventCounterHi;
    IntLock l;
    uint16_t lo1 = rd(lo), h = rd(hi), lo2 = rd(lo);
    if (lo1 > lo2)
        h = rd(hi);
    *Ticks = uint32_t(h) << 16 | lo2;
    return 0;
}

// Returns 1 if the handler left a violation pending or Control shows one now, and 0 otherwise;
// both sources are cleared, the flag being acknowledged by writing it back the same way
// ErIrqHandler does.
int ErCheckTaxi(ErCardStruct *pCard)
{
    volatile MrfErRegs *pEr = pCard->pEr;
    IntLock l;
    bool seen = pCard->RxvioPending != 0;
    pCard->RxvioPending = 0;
    uint16_t ctl = rd(pEr->Control);
    if (ctl & ER_CTL_RXVIO) {
        wr(pEr->Control, uint16_t((ctl & ER_CTL_KEEP_IRQ) | ER_CTL_RXVIO));
        seen = true;
    }
    return seen;
}

int ErMasterEnableGet(ErCardStruct *pCard) { return (rd(pCard->pEr->Control) & ER_CTL_ENABLE) != 0; }

// Keeps only the Control bits in 0x4360, then sets or clears ER_CTL_ENABLE.
void ErMasterEnableSet(ErCardStruct *pCard, int Enable)
{
    volatile MrfErRegs *pEr = pCard->pEr;
    IntLock l;
    uint16_t v = rd(pEr->Control) & 0x4360;
    wr(pEr->Control, uint16_t(Enable ? v | ER_CTL_ENABLE : v));
}

epicsUInt16 ErGetFpgaVersion(ErCardStruct *pCard) { return rd(pCard->pEr->FPGAVersion); }
epicsUInt32 ErGetSecondsSR(ErCardStruct *pCard) { return rd(pCard->pEr->SecondsSR); }

// Returns 1 only while the RAMs are enabled and RamNumber is the active one (2 if
// ER_CTL_RAM2_ACTIVE is set, else 1); any other RamNumber returns 0.
int ErGetRamStatus(ErCardStruct *pCard, int RamNumber)
{
    uint16_t ctl = rd(pCard->pEr->Control);
    if (!(ctl & ER_CTL_RAM_ENABLE))
        return 0;
    int active = (ctl & ER_CTL_RAM2_ACTIVE) ? 2 : 1;
    return RamNumber == active;
}

// Overwrites the whole DataBuffControl register with 0x9000 or 0x4000.
void ErEnableDBuff(ErCardStruct *pCard, int Enable)
{
    IntLock l;
    wr(pCard->pEr->DataBuffControl, uint16_t(Enable ? 0x9000 : 0x4000));
}

// Enabling sets the bits and turns on the master IRQ enable in Control. Disabling only clears the
// bits, so the master enable stays on even when no source remains.
static void setIrqBits(ErCardStruct *pCard, uint16_t bits, int Enable)
{
    volatile MrfErRegs *pEr = pCard->pEr;
    IntLock l;
    uint16_t e = rd(pEr->IrqEnables);
    if (Enable) {
        wr(pEr->IrqEnables, uint16_t(e | bits));
        wr(pEr->Control, uint16_t((rd(pEr->Control) & ER_CTL_KEEP) | ER_CTL_IRQ_ENABLE));
    } else {
        wr(pEr->IrqEnables, uint16_t(e & ~bits));
    }
}

void ErDBuffIrq(ErCardStruct *pCard, int Enable) { setIrqBits(pCard, ER_IRQ_DBUFF, Enable); }
void ErTaxiIrq(ErCardStruct *pCard, int Enable) { setIrqBits(pCard, ER_IRQ_RXVIO, Enable); }
void ErEventIrq(ErCardStruct *pCard, int Enable) { setIrqBits(pCard, ER_IRQ_EVENT, Enable); }

// Mask 0 clears every source and the master enable. 0xFFFF is a query: it returns the low 5 bits
// of IrqEnables, or 0 while the master enable is off. Any other value replaces IrqEnables
// wholesale and sets the master enable. Only the query returns nonzero.
epicsUInt16 ErEnableIrq(ErCardStruct *pCard, epicsUInt16 Mask)
{
    volatile MrfErRegs *pEr = pCard->pEr;
    IntLock l;
    if (Mask == 0) {
        wr(pEr->IrqEnables, 0);
        wr(pEr->Control, uint16_t(rd(pEr->Control) & ER_CTL_KEEP));
        return 0;
    }
    if (Mask == 0xFFFF) {
        if (!(rd(pEr->Control) & ER_CTL_IRQ_ENABLE))
            return 0;
        return rd(pEr->IrqEnables) & 0x1F;
    }
    wr(pEr->IrqEnables, Mask);
    wr(pEr->Control, uint16_t((rd(pEr->Control) & ER_CTL_KEEP) | ER_CTL_IRQ_ENABLE));
    return 0;
}

// The PMC form never loads its vector register. ErEnableIrq then replaces the whole enable mask
// with 8, dropping any other sources.
int ErRestart(ErCardStruct *pCard)
{
    if (pCard->FormFactor != ER_FORM_PMC)
        wr(pCard->pEr->IrqVector, uint16_t(pCard->IrqVector));
    ErEnableIrq(pCard, 8);
    return 0;
}

// Unlocked read-modify-write of one bit; bit must be below 16.
static void setBit(volatile uint16_t &reg, int bit, int on)
{
    uint16_t v = rd(reg);
    wr(reg, uint16_t(on ? v | (1u << bit) : v & ~(1u << bit)));
}

void ErSetTrg(ErCardStruct *pCard, int Channel, int Enable) { setBit(pCard->pEr->TriggerEventEnables, Channel, Enable); }
void ErSetOtl(ErCardStruct *pCard, int Channel, int Enable) { setBit(pCard->pEr->OutputLevelEnables, Channel, Enable); }
void ErSetOtb(ErCardStruct *pCard, int Channel, int Enable) { setBit(pCard->pEr->DBusEnables, Channel, Enable); }
void ErSetTickPre(ErCardStruct *pCard, epicsUInt16 Counts) { wr(pCard->pEr->EventCounterPrescaler, Counts); }

// Ports 0 to 6 and maps 0 to 42 are accepted; anything else returns -1 without touching the card.
int ErSetFPMap(ErCardStruct *pCard, int Port, epicsUInt16 Map)
{
    if (Port < 0 || Port > 6 || Map > 42)
        return -1;
    wr(pCard->pEr->FPMap[Port], Map);
    return 0;
}

static void setPol(volatile MrfErRegs *pEr, uint32_t bit, int Pol)
{
    uint32_t v = rd(pEr->OutputPol);
    wr(pEr->OutputPol, Pol ? v | bit : v & ~bit);
}

// DelayPulseSelect must be written first, since the width and delay writes go to the selected
// channel 0x10|Channel. The polarity bit is 0x800<<Channel, so channel 0 uses bit 11 and channel 3
// uses 0x4000. None of this is interrupt-locked.
void ErSetOtp(ErCardStruct *pCard, int Channel, int Enable, epicsUInt32 Delay, epicsUInt32 Width, int Pol)
{
    volatile MrfErRegs *pEr = pCard->pEr;
    wr(pEr->DelayPulseSelect, uint16_t(0x10 | Channel));
    wr(pEr->ExtWidth, Width);
    wr(pEr->ExtDelay, Delay);
    setPol(pEr, 0x800u << Channel, Pol);
    setBit(pEr->OutputPulseEnables, Channel, Enable);
    if (ErDebug >= 10)
        printf("ErSetOtp(): Card %d, OTP Chan %d, Select Addr %x, Width = %u, Delay = %u\n",
               pCard->Cardno, Channel, unsigned(rd(pEr->DelayPulseSelect)),
               unsigned(rd(pEr->ExtWidth)), unsigned(rd(pEr->ExtDelay)));
}

// Same select-then-write order as ErSetOtp, but the select value is the bare channel and the
// polarity bit is 1<<Channel; ErResetAll covers channels 0 to 3.
void ErSetDg(ErCardStruct *pCard, int Channel, int Enable, epicsUInt32 Delay, epicsUInt32 Width,
             epicsUInt16 Prescaler, int Pol)
{
    volatile MrfErRegs *pEr = pCard->pEr;
    wr(pEr->DelayPulseSelect, uint16_t(Channel));
    wr(pEr->DelayPrescaler, Prescaler);
    wr(pEr->ExtDelay, Delay);
    wr(pEr->ExtWidth, Width);
    setPol(pEr, 1u << Channel, Pol);
    setBit(pEr->DelayPulseEnables, Channel, Enable);
}

// Select value 4 addresses the delayed-interrupt counter. Disabling clears only the enable bit and
// leaves the delay and prescaler as they were.
void ErSetDirq(ErCardStruct *pCard, int Enable, epicsUInt16 Delay, epicsUInt16 Prescaler)
{
    volatile MrfErRegs *pEr = pCard->pEr;
    if (Enable) {
        wr(pEr->DelayPulseSelect, 4);
        wr(pEr->PulseDelay, Delay);
        wr(pEr->DelayPrescaler, Prescaler);
        wr(pEr->IrqEnables, uint16_t(rd(pEr->IrqEnables) | ER_IRQ_DIRQ));
    } else {
        wr(pEr->IrqEnables, uint16_t(rd(pEr->IrqEnables) & ~ER_IRQ_DIRQ));
    }
}

// Control bits 8 to 9 hold the RAM state: 2 means RAM 1 is active and 3 means RAM 2, matching what
// ErEnableRam writes. The active and number checks and the select writes run with interrupts held
// off. The 256 address/data writes run after the lock is released; RamBuf must hold 256 words,
// indexed by event code.
void ErProgramRam(ErCardStruct *pCard, epicsUInt16 *RamBuf, int RamNumber)
{
    volatile MrfErRegs *pEr = pCard->pEr;
    {
        IntLock l;
        uint16_t ctl = rd(pEr->Control);
        int act = (ctl >> 8) & 3;
        if ((RamNumber == 1 && act == 2) || (RamNumber == 2 && act == 3)) {
            printf("ErProgramRam: Card %d.  Attempt to program RAM %d while it is active\n",
                   pCard->Cardno, RamNumber);
            return;
        }
        if (RamNumber != 1 && RamNumber != 2) {
            printf("ErProgramRam: Card %d.  Invalid RAM number (%d) requested\n", pCard->Cardno, RamNumber);
            return;
        }
        // Keeps the Control bits in 0xC320 plus the RAM select, then writes the ER_CTL_KEEP_IRQ
        // bits with 0x10.
        wr(pEr->Control, uint16_t((ctl & 0xC320) | (RamNumber == 2 ? ER_CTL_RAM2_SELECT : 0)));
        wr(pEr->Control, uint16_t((rd(pEr->Control) & ER_CTL_KEEP_IRQ) | 0x10));
    }
    if (ErDebug)
        printf("RAM download for RAM %d\n", RamNumber);
    for (int a = 0; a < 256; ++a) {
        wr(pEr->EventRamAddr, uint16_t(a));
        wr(pEr->EventRamData, RamBuf[a]);
        if (ErDebug && RamBuf[a])
            printf("Event %d: write %d  read %d \n", a, RamBuf[a], rd(pEr->EventRamData));
    }
}

// 0 clears bit 9 through mask 0xC160; 1 and 2 set the state field to 2 or 3 above mask 0xC060. An
// invalid number is only reported.
void ErEnableRam(ErCardStruct *pCard, int RamNumber)
{
    volatile MrfErRegs *pEr = pCard->pEr;
    IntLock l;
    uint16_t ctl = rd(pEr->Control);
    switch (RamNumber) {
    case 0: wr(pEr->Control, uint16_t(ctl & 0xC160)); break;
    case 1: wr(pEr->Control, uint16_t((ctl & 0xC060) + 0x200)); break;
    case 2: wr(pEr->Control, uint16_t((ctl & 0xC060) + 0x300)); break;
    default:
        printf("ErEnableRam: Card %d.  Invalid RAM number (%d) requested\n", pCard->Cardno, RamNumber);
    }
}

// Ping-pong update: the RAM not in use is written and then switched to. With RAMs off or RAM 2
// active, RAM 1 is chosen; with RAM 1 active, RAM 2 is chosen, and the next call goes back to 1.
void ErUpdateRam(ErCardStruct *pCard, epicsUInt16 *RamBuf)
{
    uint16_t ctl = rd(pCard->pEr->Control);
    int ram = (!(ctl & ER_CTL_RAM_ENABLE) || (ctl & ER_CTL_RAM2_ACTIVE)) ? 1 : 2;
    ErProgramRam(pCard, RamBuf, ram);
    ErEnableRam(pCard, ram);
}

// Control is cut to its 0xC160 bits while draining. Each entry is discarded by reading both FIFO
// words, up to 256 entries, so a stuck not-empty flag cannot spin forever with interrupts off.
// Afterwards the ER_CTL_KEEP_IRQ bits and the saved RAM-enable bit are restored.
void ErFlushFifo(ErCardStruct *pCard)
{
    volatile MrfErRegs *pEr = pCard->pEr;
    IntLock l;
    uint16_t saved = rd(pEr->Control);
    wr(pEr->Control, uint16_t(saved & 0xC160));
    for (int i = 0; i < 256 && (rd(pEr->Control) & ER_CTL_FIFO_NEMPTY); ++i) {
        rd(pEr->EventFifo);
        rd(pEr->EventTimeHi);
    }
    wr(pEr->Control, uint16_t((rd(pEr->Control) & ER_CTL_KEEP_IRQ) | (saved & ER_CTL_RAM_ENABLE)));
}

// Runs under the card mutex. It silences interrupts, flushes the FIFO, zeroes all 14 pulse
// outputs, 4 delay generators, the enables, selects, prescaler and front-panel maps, and disables
// the data buffer while keeping its enabled bit. It then writes the RAM-clear Control sequence and
// polls busy. The closing writes and master enable follow even after a timeout, which only turns
// the result into -1.
int ErResetAll(ErCardStruct *pCard)
{
    volatile MrfErRegs *pEr = pCard->pEr;
    int status = 0;
    epicsMutexLock(pCard->CardLock);
    ErEnableIrq(pCard, 0);
    wr(pEr->Control, uint16_t(rd(pEr->Control) & 0x4160));
    ErFlushFifo(pCard);
    for (int n = 0; n < 14; ++n)
        ErSetOtp(pCard, n, 0, 0, 0, 0);
    for (int n = 0; n < 4; ++n)
        ErSetDg(pCard, n, 0, 0, 0, 0, 0);
    wr(pEr->IrqEnables, uint16_t(rd(pEr->IrqEnables) & ~ER_IRQ_DIRQ));
    wr(pEr->OutputPulseEnables, 0);
    wr(pEr->OutputLevelEnables, 0);
    wr(pEr->DelayPulseEnables, 0);
    wr(pEr->TriggerEventEnables, 0);
    wr(pEr->DBusEnables, 0);
    wr(pEr->DelayPulseSelect, 0);
    wr(pEr->EventCounterPrescaler, 0);
    for (int p = 0; p < 7; ++p)
        wr(pEr->FPMap[p], 0);
    wr(pEr->DataBuffControl, uint16_t((rd(pEr->DataBuffControl) & ER_DB_ENABLED) | 0x4000));
    wr(pEr->Control, 0x201F);
    wr(pEr->Control, 0x208F);
    // The 0.01 s fallback keeps waited growing when the reported quantum is 0; at 0.01 s the loop
    // polls about 100 times.
    const double quantum = epicsThreadSleepQuantum() > 0 ? epicsThreadSleepQuantum() : 0.01;
    double waited = 0;
    while (rd(pEr->Control) & ER_CTL_BUSY) {
        if (waited >= RESET_BUSY_LIMIT_S) {
            errlogPrintf("drvMrfEr: ER card %d stays busy after its RAM clear; card not ready\n",
                         pCard->Cardno);
            status = -1;
            break;
        }
        epicsThreadSleep(quantum);
        waited += quantum;
    }
    wr(pEr->Control, 0x205F);
    wr(pEr->Control, 0x20CF);
    wr(pEr->Control, uint16_t((rd(pEr->Control) & 0x4360) | ER_CTL_ENABLE));
    epicsMutexUnlock(pCard->CardLock);
    return status;
}

// Control is snapshotted into S, then written back with only the ER_CTL_KEEP bits in K. Each flag
// seen in S is acknowledged by writing K with that flag, in order: receive violation, heartbeat,
// data buffer, event FIFO, FIFO full, delayed interrupt. The master IRQ enable is set again at the
// end.
void ErIrqHandler(ErCardStruct *pCard)
{
    volatile MrfErRegs *pEr = pCard->pEr;
    const uint16_t S = rd(pEr->Control);
    const uint16_t K = S & ER_CTL_KEEP;
    wr(pEr->Control, K);
    const uint16_t D = rd(pEr->DataBuffControl);
    // Handlers exist only once a record installed them; the flags are acknowledged regardless.
    auto error = [pCard](int code) {
        if (pCard->DevErrorFunc)
            pCard->DevErrorFunc(pCard, code);
    };

    if (S & ER_CTL_RXVIO) {
        wr(pEr->Control, uint16_t(K | ER_CTL_RXVIO));
        pCard->RxvioCount++;
        pCard->RxvioPending = 1;
        error(ER_ERROR_TAXI);
    }
    if (S & ER_CTL_HEARTBEAT) {
        wr(pEr->Control, uint16_t(K | ER_CTL_HEARTBEAT));
        error(ER_ERROR_HEART);
    }
    if (D & ER_DB_RECEIVED) {
        // The received flag is acknowledged by keeping the low 14 bits of the D snapshot and
        // setting 0x4000.
        wr(pEr->DataBuffControl, uint16_t((D & 0x3FFF) | 0x4000));
        unsigned size = D & ER_DB_SIZE;
        // The card's copy holds 512 words; a larger size is a corrupt buffer.
        bool bad = (D & ER_DB_CHECKSUM) || size > sizeof pCard->DataBuffer;
        pCard->DBuffError = bad;
        if (bad)
            error(ER_ERROR_DBUFF);
        if (pCard->DevDBuffFunc) {
            if (size > sizeof pCard->DataBuffer)
                size = sizeof pCard->DataBuffer;
            pCard->DBuffSize = epicsUInt16(size);
            for (unsigned i = 0; i < size / 4; ++i)
                pCard->DataBuffer[i] = rd(pEr->DataBuffer[i]);
            pCard->DevDBuffFunc(pCard, epicsInt16(size), pCard->DataBuffer);
            // Re-checked because the handler may have unregistered itself; the buffer is re-armed
            // only while a handler remains.
            if (pCard->DevDBuffFunc) {
                uint16_t v = uint16_t((rd(pEr->DataBuffControl) & 0x3FFF) | 0x8000);
                wr(pEr->DataBuffControl, v);
                wr(pEr->DataBuffControl, v);
            }
        }
    }
    if (S & ER_CTL_EVENT_IRQ) {
        wr(pEr->Control, uint16_t(K | ER_CTL_EVENT_IRQ));
        const bool sw = swappedPairs(pCard);
        // Each entry takes two reads, high word first. When not swapped, the code is the low byte
        // of lo16 and the 24-bit time is hi16<<8 plus the top byte of lo16: hi16 0x1234 and lo16
        // 0x5601 give event 1 at time 0x123456. The swapped forms exchange the two words.
        for (int i = 0; i < 256 && (rd(pEr->Control) & ER_CTL_FIFO_NEMPTY); ++i) {
            uint16_t hi16 = rd(pEr->EventTimeHi); // 0x16
            uint16_t lo16 = rd(pEr->EventFifo);   // 0x14
            epicsInt16 code;
            epicsUInt32 time;
            if (!sw) {
                code = epicsInt16(lo16 & 0xFF);
                time = (uint32_t(hi16) << 8) | (lo16 >> 8);
            } else {
                code = epicsInt16(hi16 & 0xFF);
                time = (uint32_t(lo16) << 8) | (hi16 >> 8);
            }
            if (pCard->DevEventFunc)
                pCard->DevEventFunc(pCard, code, time);
        }
    }
    // Reported after the drain, as lost events.
    if (S & ER_CTL_FIFO_FULL) {
        wr(pEr->Control, uint16_t(K | ER_CTL_FIFO_FULL));
        error(ER_ERROR_LOST);
    }
    if (S & ER_CTL_DIRQ) {
        wr(pEr->Control, uint16_t(K | ER_CTL_DIRQ));
        // The delayed interrupt reaches the event handler as event ER_EVENT_DIRQ with time 0.
        if (pCard->DevEventFunc)
            pCard->DevEventFunc(pCard, ER_EVENT_DIRQ, 0);
    }
    wr(pEr->Control, uint16_t((rd(pEr->Control) & ER_CTL_KEEP) | ER_CTL_IRQ_ENABLE));
    rd(pEr->DataBuffControl);
    // Clears bit 1 of the edge-port flag register, the same bit that cfEnableIntr enables.
    if (pCard->FormFactor == ER_FORM_EMBEDDED && ErEmbeddedEport)
        out_8(ErEmbeddedEport + EPFR, 2);
}

long ErDrvInit(void)
{
    if (drvMrfErFlag > 3)
        printf("drvMrfEr: ErDrvInit() entered\n");
    ConfigureLock = true;
    // The capture-less lambda converts to a plain function pointer; at exit it disables every
    // card's interrupts.
    epicsAtExit([](void *) { ErRebootFunc(); }, nullptr);
    return 0;
}

// Acts only on a call with AfterRecordInit nonzero, and only once. It enables the system-level
// interrupt for each card: its VME level, the embedded edge port, or the PIC line that IrqVector
// holds for PMC.
long ErFinishDrvInit(int AfterRecordInit)
{
    if (!AfterRecordInit || DevInitLock)
        return 0;
    if (drvMrfErFlag > 3)
        printf("drvMrfEr: ErFinishDrvInit(%d) called\n", AfterRecordInit);
    for (ErCardStruct *c = ErFirstCard(); c; c = ErNextCard(c)) {
        if (c->FormFactor == ER_FORM_VME)
            devEnableInterruptLevelVME(unsigned(c->IrqLevel));
        else if (c->FormFactor == ER_FORM_EMBEDDED)
            cfEnableIntr();
        else
            BSP_enable_irq_at_pic(c->IrqVector);
    }
    DevInitLock = true;
    return 0;
}

void ErRebootFunc(void)
{
    for (ErCardStruct *c = ErFirstCard(); c; c = ErNextCard(c))
        ErEnableIrq(c, 0);
}

// The level argument is ignored. PMC slots are unpacked from the bus/device/function packing;
// other forms turn the local pointer back into a bus address using the address modifier that
// matches their A24 or A16 mapping.
long ErDrvReport(int)
{
    printf("\n-------------------- %s Hardware Report --------------------\n", CardName);
    ErCardStruct *c = ErFirstCard();
    if (!c)
        printf("  No Event Receiver cards were configured\n");
    for (; c; c = ErNextCard(c)) {
        unsigned fw = ErGetFpgaVersion(c);
        unsigned address = 0;
        if (c->FormFactor == ER_FORM_PMC) {
            printf("  Card %d in slot %d/%d/%d.  Firmware Version = %4.4X.\n", c->Cardno,
                   (c->Slot >> 8) & 0xFF, (c->Slot >> 3) & 0x1F, c->Slot & 7, fw);
            printf("       Form factor = PMC\n");
            address = unsigned(uintptr_t(c->pEr));
        } else {
            printf("  Card %d in slot %d.  Firmware Version = %4.4X.\n", c->Cardno, c->Slot, fw);
            printf(c->FormFactor == ER_FORM_VME ? "       Form factor = VME\n"
                                                : "       Form factor = Embedded\n");
            unsigned long vme = 0;
            BSP_local2vme_adrs(c->FormFactor == ER_FORM_VME ? VME_AM_STD_SUP_DATA : VME_AM_SUP_SHORT_IO,
                               reinterpret_cast<unsigned long>(c->pEr), &vme);
            address = unsigned(vme);
        }
        printf("       Address = %8.8x,  Vector = %3.3X,  Level = %d\n", address,
               unsigned(c->IrqVector), c->IrqLevel);
        printf("       %s,  ", ErMasterEnableGet(c) ? "Enabled" : "Disabled");
        printf("%d Frame Errors\n", int(c->RxvioCount));
    }
    return 0;
}

// Sets bit 1 of EPIER; cfDisableIntr clears the whole register.
int cfEnableIntr(void)
{
    if (ErEmbeddedEport)
        out_8(ErEmbeddedEport + EPIER, 2);
    return 0;
}

int cfDisableIntr(void)
{
    if (drvMrfErFlag > 3)
        printf("cfDisableIntr: disabling interrupts.\n");
    if (ErEmbeddedEport)
        out_8(ErEmbeddedEport + EPIER, 0);
    return 0;
}

} // extern "C"

extern "C" {
// Driver support table with 2 entries: report, then init.
drvet drvMrf200Er = {2, reinterpret_cast<DRVSUPFUN>(ErDrvReport), reinterpret_cast<DRVSUPFUN>(ErDrvInit)};
epicsExportAddress(drvet, drvMrf200Er);
}
