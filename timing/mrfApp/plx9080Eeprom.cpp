// The PLX bridge of the PMC event receiver: interrupt hook, serial EEPROM bit-banged through
// the bridge's CNTRL register, and the EEPROM fix-up command.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <bsp.h>
#include <libcpu/io.h>
#include <rtems.h>
#include <rtems/pci.h>

#include "plx9080Eeprom.h"

namespace {

/* --- interrupt hook --- */

void noop(const rtems_irq_connect_data *) {}
// Always returns 0. It is the isOn hook of every connect record built below.
int isOff(const rtems_irq_connect_data *) { return 0; }

// Builds the record passed both to install and to removal. The record is zero-initialized first,
// so any field not set here is zero. name carries the IRQ line, hdl and handle carry the handler
// and its argument, and both on/off hooks do nothing.
rtems_irq_connect_data connectData(rtems_irq_number line, rtems_irq_hdl h, rtems_irq_hdl_param a)
{
    rtems_irq_connect_data d{};
    d.name = line;
    d.hdl = h;
    d.handle = a;
    d.on = noop;
    d.off = noop;
    d.isOn = isOff;
    d.next_handler = nullptr;
    return d;
}

/* --- EEPROM --- */

struct EeDesc {
    const char *name;
    int abits;
    int size_bits;
};
// Indexed by plx9080_ee_type, which init sets to 0, 1 or 2 from eeType 46, 56 or 66. abits is the
// address width sent after the opcode, and size_bits/16 is the word count: 93C66 gives 4096/16 =
// 256 words. Init never selects the null entry.
const EeDesc eeDesc[] = {{"93C46", 6, 1024}, {"93C56", 8, 2048}, {"93C66", 8, 4096}, {nullptr, 0, 0}};

// Bits of the bridge's EEPROM control word. Clock, chip select and data out are driven here and
// data in is sampled. PRESENT is only read by init. RELOAD is set and then polled until the bridge
// clears it.
constexpr uint32_t EE_CLK = 0x01000000, EE_CS = 0x02000000, EE_DOUT = 0x04000000,
                   EE_DIN = 0x08000000, EE_PRESENT = 0x10000000, EE_RELOAD = 0x20000000;
// The bridge's own protocol times are microseconds; a part not ready within this many clock
// ticks is broken or absent.
constexpr int EE_READY_TICKS = 500;
// Limit, in clock ticks, on how long plx9080_ee_reload waits for the bridge to clear the reload
// bit.
constexpr int EE_RELOAD_TICKS = 500;

// Both are set by plx9080_ee_init. A type of -1 or a null register means init has not run, and
// initDone refuses every EEPROM access in that case.
int plx9080_ee_type = -1;
volatile uint32_t *plx9080_ee_reg = nullptr;

// Every EEPROM signal passes through this one register, located by init. It is read and written
// little-endian.
uint32_t cntrl() { return in_le32(plx9080_ee_reg); }
void setCntrl(uint32_t v) { out_le32(plx9080_ee_reg, v); }

// Busy-waits on the low timebase word. The tick count is rounded up and then one more tick is
// added, so the wait is never shorter than asked even when it starts just before a tick. For
// example, bus 100000000 and divisor 4000 give 25 ticks per µs, so 400 ns becomes
// (25*400+999)/1000 + 1 = 11 ticks.
void waitNs(unsigned ns)
{
    // ticks per µs = bus / divisor / 1000
    uint64_t perUs = uint64_t(BSP_bus_frequency) / (BSP_time_base_divisor ? BSP_time_base_divisor : 1000) / 1000;
    // A very slow clock would round to zero ticks per µs; one tick is the minimum.
    if (!perUs)
        perUs = 1;
    uint32_t ticks = uint32_t((perUs * ns + 999) / 1000) + 1;
    uint32_t t0 = BSP_timebase_low();
    // The unsigned difference stays correct when the low word wraps between reads.
    while (uint32_t(BSP_timebase_low() - t0) < ticks) {
    }
}

// Clock and data out are dropped together with the chip-select change, so each transaction starts
// and ends with both low. ns is the hold time after the change.
void select(bool on, unsigned ns)
{
    uint32_t v = cntrl() & ~(EE_CLK | EE_DOUT);
    setCntrl(on ? v | EE_CS : v & ~EE_CS);
    waitNs(ns);
}

// Data is set up 400 ns before the rising clock edge and the clock is held high 1 µs. Clock and
// data then fall together.
void sendBit(bool b)
{
    uint32_t v = cntrl();
    setCntrl(b ? v | EE_DOUT : v & ~EE_DOUT);
    waitNs(400);
    setCntrl(cntrl() | EE_CLK);
    waitNs(1000);
    setCntrl(cntrl() & ~(EE_CLK | EE_DOUT));
    waitNs(1000);
}

// Sends a start bit of 1, two opcode bits, then the address MSB first over abits bits. For a 93C66
// (abits 8), reading word 6 sends 1,1,0 then 00000110. Chip select must already be on.
void sendCmd(unsigned opcode, unsigned address)
{
    const int abits = eeDesc[plx9080_ee_type].abits;
    sendBit(true);
    sendBit(opcode & 2);
    sendBit(opcode & 1);
    for (int i = abits - 1; i >= 0; --i)
        sendBit((address >> i) & 1);
}

// Clocks 16 bits in MSB first, keeping DOUT low. DIN is sampled after each falling edge. The read
// command must already have been sent with chip select on.
unsigned readBits16()
{
    unsigned v = 0;
    for (int i = 0; i < 16; ++i) {
        setCntrl(cntrl() & ~EE_DOUT);
        waitNs(400);
        setCntrl(cntrl() | EE_CLK);
        waitNs(1000);
        setCntrl(cntrl() & ~EE_CLK);
        waitNs(1000);
        v = (v << 1) | ((cntrl() & EE_DIN) ? 1 : 0);
    }
    return v;
}

// Toggles chip select, then polls until DIN reads high, sleeping one clock tick per try. On
// success it toggles chip select again and leaves it high, so the next sendCmd in writeWords goes
// out selected. On timeout it leaves chip select low and returns false.
bool waitReady()
{
    select(false, 1000);
    select(true, 400);
    int n = 0;
    while (!(cntrl() & EE_DIN)) {
        if (++n > EE_READY_TICKS) {
            std::fprintf(stderr, "plx9080_ee: EEPROM never became ready\n");
            select(false, 1000);
            return false;
        }
        rtems_task_wake_after(1);
    }
    select(false, 1000);
    select(true, 400);
    return true;
}

// Gives 64, 128 or 256 words for the three parts. It is only valid after init.
int words() { return eeDesc[plx9080_ee_type].size_bits / 16; }

bool initDone()
{
    if (plx9080_ee_type < 0 || !plx9080_ee_reg) {
        std::fprintf(stderr, "plx9080_ee_init() not executed\n");
        return false;
    }
    return true;
}

// One complete transaction: select, send read opcode 2, shift in the word, deselect.
unsigned readWord(unsigned address)
{
    select(true, 400);
    sendCmd(2, address);
    unsigned v = readBits16();
    select(false, 1000);
    return v;
}

// Sends the enable command once, then for each word sends opcode 3 and opcode 1 at consecutive
// addresses, waiting for ready after each. There is no bound check on address+i, so callers keep
// it below words(). The disable command is sent even after a failure. Returns 0 or -1.
long writeWords(unsigned address, const std::vector<unsigned> &values)
{
    const int abits = eeDesc[plx9080_ee_type].abits;
    select(true, 400);
    // Places binary 11 in the top two address bits after opcode 0. With abits 8 this is 0xC0.
    sendCmd(0, 3u << (abits - 2)); // write enable
    // Deselecting ends the enable transaction before the first word's command starts.
    select(false, 1000);
    select(true, 400);
    long status = 0;
    for (unsigned i = 0; i < values.size(); ++i) {
        sendCmd(3, address + i);
        if (!waitReady()) {
            status = -1;
            break;
        }
        sendCmd(1, address + i);
        for (int b = 15; b >= 0; --b)
            sendBit((values[i] >> b) & 1);
        if (!waitReady()) {
            status = -1;
            break;
        }
    }
    // Opcode 0 with address 0 is the disable command.
    sendCmd(0, 0); // write disable
    select(false, 1000);
    return status;
}

void usage()
{
    std::fprintf(stderr, "Usage: plx9080_ee_init(int instance, int plxType, int eeType)\n");
    std::fprintf(stderr, "       known plxTypes are 9080, 9030\n");
    std::fprintf(stderr, "       known eeTypes  are 46 56 66 (atmel 93Cxx)\n");
}

// Printed only on exits taken before anything is written.
const char *const UNCHANGED = "==> Errors encountered; EEPROM UNCHANGED\n";

} // namespace

extern "C" {

// The BSP call reports success as nonzero; this function returns 0 in that case and -1 otherwise.
int pmc_irq_install(rtems_irq_number line, rtems_irq_hdl handler, rtems_irq_hdl_param arg)
{
    rtems_irq_connect_data d = connectData(line, handler, arg);
    if (BSP_install_rtems_shared_irq_handler(&d)) {
        std::fprintf(stderr, "pmc_irq_install: ISR installation successful\n");
        return 0;
    }
    std::fprintf(stderr, "pmc_irq_install: ISR installation failed\n");
    return -1;
}

int pmc_isr_uninstall(rtems_irq_number line, rtems_irq_hdl handler, rtems_irq_hdl_param arg)
{
    rtems_irq_connect_data d = connectData(line, handler, arg);
    if (BSP_remove_rtems_irq_handler(&d))
        return 0;
    std::fprintf(stderr, "ISR removal failed\n");
    return -1;
}

// Checks both types, finds the instance-th PCI device with vendor 0x10B5 and the matching device
// ID, and locates the control word at BAR0 + 0x50 (9030) or + 0x6C (9080). It returns 0 only when
// the PRESENT bit is set. The register and type stay set even on -1 from this check, so later
// calls pass initDone.
long plx9080_ee_init(int instance, int plxType, int eeType)
{
    if (plxType != 9030 && plxType != 9080) {
        std::fprintf(stderr, "Unknown PLX type %u\n", unsigned(plxType));
        usage();
        return -1;
    }
    // Maps eeType to an eeDesc index: 46→0, 56→1, 66→2, any other value → -1.
    int type = eeType == 46 ? 0 : eeType == 56 ? 1 : eeType == 66 ? 2 : -1;
    if (type < 0) {
        std::fprintf(stderr, "Unknown EEPROM type %u\n", unsigned(eeType));
        usage();
        return -1;
    }
    int bus, dev, fn;
    const uint16_t deviceId = plxType == 9030 ? 0x9030 : 0x9080;
    // A nonzero result means no such instance.
    if (pci_find_device(0x10B5, deviceId, instance, &bus, &dev, &fn)) {
        std::fprintf(stderr, "NO PLX %u unit #%u found\n", unsigned(plxType), unsigned(instance));
        return -1;
    }
    uint32_t bar0 = 0, ids = 0;
    pci_read_config_dword(bus, dev, fn, PCI_BASE_ADDRESS_0, &bar0);
    bar0 &= PCI_BASE_ADDRESS_MEM_MASK;
    printf("PLX %u found at 0x%08lx", unsigned(plxType), static_cast<unsigned long>(bar0));
    // The subsystem vendor ID is in the low 16 bits and the subsystem device ID in the high 16
    // bits.
    pci_read_config_dword(bus, dev, fn, PCI_SUBSYSTEM_VENDOR_ID, &ids);
    plx9080_ee_reg = reinterpret_cast<volatile uint32_t *>(uintptr_t(bar0) + (plxType == 9030 ? 0x50 : 0x6C));
    plx9080_ee_type = type;
    bool present = cntrl() & EE_PRESENT;
    printf(", %sEEPROM present\n", present ? "" : "NO ");
    printf("Subsytem vendor ID 0x%04lx, device ID 0x%04lx\n", static_cast<unsigned long>(ids & 0xFFFF),
           static_cast<unsigned long>(ids >> 16));
    return present ? 0 : -1;
}

// A nonnegative address returns that single word. Words are 16 bits, so a valid result is never
// negative and -1 marks an error. A negative address dumps every word to f (stdout when f is
// null), one hex value per line, and returns the last word read.
long plx9080_ee_read(long address, FILE *f)
{
    if (!initDone())
        return -1;
    if (address >= 0) {
        if (address >= words()) {
            std::fprintf(stderr, "Invalid address: 0x%08x\n", unsigned(address));
            return -1;
        }
        return long(readWord(unsigned(address)));
    }
    if (!f)
        f = stdout;
    long v = 0;
    for (int a = 0; a < words(); ++a) {
        v = long(readWord(unsigned(a)));
        std::fprintf(f, "0x%04x\n", unsigned(v));
    }
    return v;
}

// After writing, reads the word back and returns that value, so the caller can compare it with
// what was written. A value outside 0..0xFFFF is refused before any access.
long plx9080_ee_write(int address, int value)
{
    if (!initDone())
        return -1;
    if (address < 0 || address >= words()) {
        std::fprintf(stderr, "Invalid address: 0x%08x\n", unsigned(address));
        return -1;
    }
    if (unsigned(value) >= 0x10000) {
        std::fprintf(stderr, "Invalid data: 0x%08x\n", unsigned(value));
        return -1;
    }
    if (writeWords(unsigned(address), {unsigned(value)}))
        return -1;
    return long(readWord(unsigned(address)));
}

// Parses each line with %i, so decimal, 0x hex and leading-0 octal are all accepted. Nothing is
// written unless the whole file parses. Values go to consecutive words from address 0. A blank
// line fails the parse. An empty file writes nothing: only enable and disable are sent, and the
// result is 0.
long plx9080_ee_write_from_file(char *name)
{
    if (!initDone())
        return -1;
    FILE *f = name ? std::fopen(name, "r") : nullptr;
    if (!f) {
        std::fprintf(stderr, "Error opening '%s': %s\n", name ? name : "", std::strerror(errno));
        return -1;
    }
    std::vector<unsigned> values;
    char line[256];
    int n = 0;
    long status = 0;
    while (std::fgets(line, sizeof line, f)) {
        // A line longer than the buffer: skip the rest of it.
        if (!std::strchr(line, '\n') && !std::feof(f)) {
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        }
        int v;
        if (std::sscanf(line, "%i", &v) != 1) {
            std::fprintf(stderr, "Unable to read word %i\n", n);
            status = -1;
            break;
        }
        if (n >= words()) {
            std::fprintf(stderr, "Too many values in file\n");
            status = -1;
            break;
        }
        // A negative value also fails this check, because its unsigned value is at least 0x10000.
        if (unsigned(v) >= 0x10000) {
            std::fprintf(stderr, "Invalid data: 0x%08x\n", unsigned(v));
            status = -1;
            break;
        }
        values.push_back(unsigned(v));
        ++n;
    }
    std::fclose(f);
    if (status)
        return status;
    return writeWords(0, values);
}

// Sets RELOAD, then polls once per clock tick until the bridge clears it, giving up after
// EE_RELOAD_TICKS tries.
long plx9080_ee_reload(void)
{
    if (!initDone())
        return -1;
    setCntrl(cntrl() | EE_RELOAD);
    for (int n = 0; cntrl() & EE_RELOAD; ++n) {
        if (n >= EE_RELOAD_TICKS) {
            std::fprintf(stderr, "plx9080_ee_reload: bridge never finished its reload\n");
            return -1;
        }
        rtems_task_wake_after(1);
    }
    return 0;
}

// Reads word 6 (SSDID) and word 7 (SSVID) of a 9030 with a 93C66. If they already hold
// 0x10C8/0x1A3E, it returns 0. It writes only when they still hold 0x9030/0x10B5. With doit 0 it
// stops after the check. Otherwise it writes word 7, then word 6, checks each read-back, and
// finally has the bridge reload.
int evrEEPROMFixup(int instance, int doit)
{
    if (plx9080_ee_init(instance, 9030, 66)) {
        // Instance 0 prints "Is there 1 PMC EVR?"; instance 1 prints "Are there 2 PMC EVRs?".
        std::fprintf(stderr, "%s there %i PMC EVR%s?\n", instance ? "Are" : "Is", instance + 1,
                     instance ? "s" : "");
        std::fprintf(stderr, "%s", UNCHANGED);
        return -1;
    }
    long ssdid = plx9080_ee_read(6, nullptr), ssvid = plx9080_ee_read(7, nullptr);
    if (ssdid < 0 || ssvid < 0) {
        std::fprintf(stderr, "Unable to read EEPROM\n");
        std::fprintf(stderr, "%s", UNCHANGED);
        return -1;
    }
    if (ssdid == 0x10C8 && ssvid == 0x1A3E) {
        std::fprintf(stderr, "EVR EEPROM Contents already OK, leaving now.\n");
        return 0;
    }
    if (ssdid != 0x9030 || ssvid != 0x10B5) {
        std::fprintf(stderr, "Subsystem vendor/device ID in EEPROM has already\n");
        std::fprintf(stderr, "been programmed: SSVID 0x%04x/SSDID 0x%04x.\n", unsigned(ssvid), unsigned(ssdid));
        std::fprintf(stderr, "Is unit #%u really a PMC EVR?\n", unsigned(instance));
        std::fprintf(stderr, "%s", UNCHANGED);
        return -1;
    }
    std::fprintf(stderr, "\n> Sanity check passed...\n");
    if (!doit) {
        std::fprintf(stderr, "> Informational mode only; EEPROM contents unmodified.\n");
        std::fprintf(stderr, "==> Call again with nonzero 'doit' argument to apply change.\n");
        return 0;
    }
    // text is a format string that takes value.
    struct Step {
        const char *text;
        int address;
        unsigned value;
    };
    const Step steps[] = {{"> Writing MRF id (0x%04x) to EEPROM SSVID\n", 7, 0x1A3E},
                          {"> Writing EVR id (0x%04x) to EEPROM SSDID\n", 6, 0x10C8}};
    for (const Step &s : steps) {
        std::fprintf(stderr, s.text, s.value);
        long back = plx9080_ee_write(s.address, int(s.value));
        // A negative result is a write failure; any other result that differs from the value
        // written is a read-back mismatch.
        if (back < 0 || unsigned(back) != s.value) {
            std::fprintf(stderr, "FAILED -- ");
            if (back < 0)
                std::fprintf(stderr, "write error\n");
            else
                std::fprintf(stderr, "read back: 0x%04x (mismatch)\n", unsigned(back));
            std::fprintf(stderr, "==> Errors encountered; EEPROM POSSIBLY CORRUPTED\n");
            return -1;
        }
    }
    if (plx9080_ee_reload()) {
        std::fprintf(stderr, "==> Errors encountered; EEPROM written but not reloaded\n");
        return -1;
    }
    std::fprintf(stderr, "==> EEPROM successfully fixed\n");
    return 0;
}

} // extern "C"
