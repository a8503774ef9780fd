// ER: the console diagnostic of an event receiver card (register, RAM, FIFO and data-buffer
// dumps, reset, RAM selection, receive-violation counter).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libcpu/io.h>
#include <unistd.h>

#include "drvMrfEr.h"

namespace {

// Default card number shown at the prompt; it keeps the last number entered, so later ER calls
// start on the same card.
int lastCard = 0;

// Every register access goes through these big-endian accessors, and the overload is chosen by the
// field's width.
inline uint16_t rd(volatile const uint16_t &r) { return in_be16(&r); }
inline void wr(volatile uint16_t &r, uint16_t v) { out_be16(&r, v); }
inline uint32_t rd(volatile const uint32_t &r) { return in_be32(&r); }

void dumpRegs(ErCardStruct *c)
{
    volatile MrfErRegs *p = c->pEr;
    // Control is read once, so the bit list below decodes the same value this line prints.
    const uint16_t ctl = rd(p->Control);
    printf("Control reg:    %4.4X \n", ctl);
    printf("RAM addr&data:  %4.4X %4.4X \n", rd(p->EventRamAddr), rd(p->EventRamData));
    printf("OTP, LVL, TEV:  %4.4X %4.4X %4.4X \n", rd(p->OutputPulseEnables),
           rd(p->OutputLevelEnables), rd(p->TriggerEventEnables));
    printf("PDP enab:       %4.4X \n", rd(p->DelayPulseEnables));
    printf("Evt ctr hi,lo:  %4.4X %4.4X \n", rd(p->EventCounterHi), rd(p->EventCounterLo));
    printf("TS ctr hi, lo:  %4.4X %4.4X \n", rd(p->TimeStampHi), rd(p->TimeStampLo));
    printf("Evt fifo,time:  %4.4X %4.4X \n", rd(p->EventFifo), rd(p->EventTimeHi));
    printf("PDP sel, dly,w: %4.4X %4.4X %4.4X \n", rd(p->DelayPulseSelect), rd(p->PulseDelay),
           rd(p->PulseWidth));
    printf("PDP prescaler:  %4.4X \n", rd(p->DelayPrescaler));
    printf("EVT ctr presc:  %4.4X \n", rd(p->EventCounterPrescaler));
    // On the PMC form factor the vector shown is the one kept in the card struct, not the
    // IrqVector register.
    unsigned vec = c->FormFactor == ER_FORM_PMC ? unsigned(c->IrqVector) : rd(p->IrqVector);
    printf("IRQ vec, enab:  %4.4X %4.4X \n", vec, rd(p->IrqEnables));
    printf("DB enab, data:  %4.4X %4.4X \n", rd(p->DBusEnables), rd(p->DBusData));
    printf("Clock ctl:      %4.4X \n", rd(p->ClockControl));
    printf("Ref clock ctl:  %8.8X \n", unsigned(rd(p->FracDiv)));
    printf("Data buf ctl:   %4.4X \n", rd(p->DataBuffControl));
    printf("FPGA version :  %4.4X \n", rd(p->FPGAVersion));
    printf("Card status info: \n");
    struct Bit {
        int bit;
        const char *set, *unset;
    };
    static const Bit bits[] = {
        {15, "Card enabled", "Card disabled"},
        {14, "IRQs enabled", "IRQs disabled"},
        {12, "Heartbeat lost", "Heartbeat OK"},
        {11, "Event interrupt arrived", "No Event interrupt"},
        {9, "RAM enabled", "RAM disabled"},
        {8, "RAM 2 selected", "RAM 1 selected"},
        {6, "RAM 2 selected for VME access", "RAM 1 selected for VME access"},
        {5, "RAM address auto-increment enabled", "disabled"},
        {4, "Delayed Interrupt arrived", "No delayed interrupt"},
        {2, "Event FIFO (was) full", "Event FIFO OK"},
        {1, "Event FIFO is not empty", "Event FIFO is empty"},
        {0, "RXVIO detected", "RXVIO clear"},
    };
    for (const Bit &b : bits) {
        // For example, ctl 0x8201 lists bits 15, 9 and 0 as set and every other bit with its unset
        // text.
        bool on = ctl & (1u << b.bit);
        printf(" %02d%s%s \n", b.bit, on ? " is set: *" : "  unset: *", on ? b.set : b.unset);
    }
    printf("--\n");
}

void dumpRam(ErCardStruct *c, int ram)
{
    volatile MrfErRegs *p = c->pEr;
    // Only RAMs 1 and 2 exist; any other number is reported and no register is touched.
    if (ram != 1 && ram != 2) {
        printf("Invalid RAM number (%d) requested\n", ram);
        return;
    }
    if (ErGetRamStatus(c, ram))
        printf("RAM %d is Active!\n", ram);
    // Keeps ER_CTL_ENABLE, IRQ_ENABLE, RAM_ENABLE, RAM2_ACTIVE and AUTO_INC (0xC320) and clears
    // the other bits. It then sets ER_CTL_RAM2_SELECT only for RAM 2, which picks the RAM that the
    // address and data registers reach.
    wr(p->Control, uint16_t((rd(p->Control) & 0xC320) | (ram == 2 ? 0x40 : 0)));
    // Next it keeps the enables, RAM2_ACTIVE and the selection just written (0xC340), and sets
    // 0x30, which is ER_CTL_AUTO_INC with ER_CTL_DIRQ.
    wr(p->Control, uint16_t((rd(p->Control) & 0xC340) | 0x30));
    wr(p->EventRamAddr, 0);
    // The loop never writes the address, so stepping through the 256 entries relies on the
    // auto-increment set above. The address is read before the data so that each line is labelled,
    // and zero entries are skipped.
    for (int i = 0; i < 256; ++i) {
        uint16_t a = rd(p->EventRamAddr), d = rd(p->EventRamData);
        if (d)
            printf("RAM 0x%2.2X (=%3d), 0x%4.4X\n", a, a, d);
    }
    // Clears auto-increment again and keeps the enables and the RAM selection.
    wr(p->Control, uint16_t(rd(p->Control) & 0xC340));
}

void dumpFifo(ErCardStruct *c)
{
    volatile MrfErRegs *p = c->pEr;
    // Drains at most 256 entries and stops early once ER_CTL_FIFO_NEMPTY reads clear.
    for (int i = 0; i < 256 && (rd(p->Control) & ER_CTL_FIFO_NEMPTY); ++i) {
        uint16_t fifo = rd(p->EventFifo), hi = rd(p->EventTimeHi);
        // The two halfwords are printed in opposite orders on VME and on the other form factors.
        if (c->FormFactor == ER_FORM_VME)
            printf("FIFO event: %4.4X%4.4X\n", hi, fifo);
        else
            printf("FIFO event: %4.4X%4.4X\n", fifo, hi);
    }
}

void dumpDataBuffer(ErCardStruct *c)
{
    volatile MrfErRegs *p = c->pEr;
    uint16_t st = rd(p->DataBuffControl);
    printf("\nData Buffer Status Register = %4.4X, ", st);
    printf("%d bytes in data buffer, ", st & 0xFFF);
    if (st & ER_DB_ENABLED) {
        printf("Data Stream is enabled\n");
        printf("%s", (st & ER_DB_RECEIVED) ? " -- Data buffer received" : " -- Waiting for data buffer");
        printf("%s", (st & ER_DB_CHECKSUM) ? ", Checksum error.\n" : ".\n");
    } else {
        printf("Data Stream is not enabled.\n");
    }
    // Converts the byte count in the low 12 bits to 32-bit words, capped at DataBuffer's 512. For
    // example, 0xA0 (160 bytes) gives 40 words in five rows of eight, and the third row is
    // labelled 040 by its byte offset.
    unsigned n = (st & 0xFFF) / 4;
    if (n > 512)
        n = 512;
    for (unsigned i = 0; i < n; i += 8) {
        printf("%3.3X:", i * 4);
        for (unsigned j = i; j < i + 8 && j < n; ++j)
            printf(" %8.8X", unsigned(rd(p->DataBuffer[j])));
        printf("\n");
    }
}

// The console's input is the shell's: read byte by byte, so that nothing past the menu's own
// lines is taken from the shell.
bool readLine(char *buf, int size)
{
    // Flushes first, so a prompt printed without a newline appears before the read blocks.
    fflush(stdout);
    int n = 0;
    for (;;) {
        char ch;
        ssize_t got = ::read(0, &ch, 1);
        // A read interrupted by a signal is retried rather than taken as end of input.
        if (got < 0 && errno == EINTR)
            continue;
        // On end of input or a read error, the text read so far is kept. The result is false only
        // when nothing was read, so end of input at the start of a line ends the caller's loop,
        // while a last line without a newline still counts.
        if (got <= 0) {
            buf[n] = 0;
            return n > 0;
        }
        if (ch == '\n')
            break;
        if (n < size - 1) // the rest of a longer line is dropped
            buf[n++] = ch;
    }
    buf[n] = 0;
    return true;
}

void menu()
{
    printf("r - Reset everything on the event receiver\n");
    printf("f - Drain the event FIFO\n");
    printf("1 - Dump event RAM 1\n");
    printf("2 - Dump event RAM 2\n");
    printf("y - Dump data buffer\n");
    printf("z - Dump event receiver regs\n");
    printf("a - Enable RAM 1\n");
    printf("b - Enable RAM 2\n");
    printf("d - Disable RAMs\n");
    printf("s - Show RXVIO counter\n");
    printf("v - Clear RXVIO counter\n");
    printf("q - quit\n");
}

} // namespace

extern "C" int ER(void)
{
    char line[101];
    printf("\n--------------------- Event Receiver Card Diagnostic ---------------------\n");
    printf("Enter Card number [%d]:", lastCard);
    // An unreadable line, or one with no leading number (end == line, as for an empty line), keeps
    // the default. Otherwise the number replaces the default, even if that card then proves
    // invalid.
    if (readLine(line, sizeof line)) {
        char *end;
        long v = std::strtol(line, &end, 10);
        if (end != line)
            lastCard = int(v);
    }
    // A null card struct ends the diagnostic with -1 before any register is touched.
    ErCardStruct *c = ErGetCardStruct(lastCard);
    if (!c) {
        printf("Invalid card number specified\n");
        return -1;
    }
    printf("Card address: %p\n", static_cast<void *>(const_cast<MrfErRegs *>(c->pEr)));
    for (;;) {
        menu();
        // End of input quits with 0. Only a line's first character selects an action, so an empty
        // or unknown line just shows the menu again.
        if (!readLine(line, sizeof line))
            return 0;
        switch (line[0]) {
        case 'r': ErResetAll(c); break;
        case 'f': dumpFifo(c); break;
        case '1': dumpRam(c, 1); break;
        case '2': dumpRam(c, 2); break;
        case 'y': dumpDataBuffer(c); break;
        case 'z': dumpRegs(c); break;
        case 'a': ErEnableRam(c, 1); break;
        case 'b': ErEnableRam(c, 2); break;
        case 'd': ErEnableRam(c, 0); break;
        // The RXVIO count shown and cleared here is held in the card struct, not in a register.
        case 's': printf("RXVIO_COUNT=%d\n", int(c->RxvioCount)); break;
        case 'v': c->RxvioCount = 0; break;
        case 'q': return 0;
        default: break;
        }
    }
}
