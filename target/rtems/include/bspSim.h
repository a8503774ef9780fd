/* Simulated boards on the host stand-in of the VME IOC's target.
 *
 * A board claims space on the simulated buses and interrupt lines; drivers then reach it
 * through the board support (<bsp/VME.h>, <rtems/pci.h>, <bsp/irq.h>) exactly as on the
 * target, and tests drive the board and read it back.
 *
 *   auto csr  = bspSim::claimCrCsr(5);                        // slot 5's CR/CSR space
 *   csr->put8(0x1f, 'C'); csr->put8(0x23, 'R');               // plain memory, bus order
 *   auto regs = bspSim::claimVme(0x39, 0x300000, 0x1000);     // A24, big-endian registers
 *   regs->onRead  = [&](uint32_t off, unsigned size) { ... return value; };
 *   regs->onWrite = [&](uint32_t off, unsigned size, uint32_t value) { ... };
 *   bspSim::raiseVme(4, 0x60);                                // level 4, vector 0x60
 *
 * Regions. A region is memory at a fixed local address: what the board keeps, in the bus
 * byte order the region was claimed with (VME: big-endian). A driver's plain pointer accesses
 * read and write that memory directly; accesses through the bus accessors (<libcpu/io.h>
 * in_be32/out_le16..., bspExtMemProbe) go through the region's hooks when they are set, so
 * the board sees each of them. Hooks get and give the register's value as a number of
 * `size` bytes (1, 2 or 4) in the region's byte order; without a hook the access uses the
 * memory. Set hooks before drivers use the region; they run in the accessing thread (any
 * task, or interrupt level), so a board guards its own state.
 * A region stays claimed while its shared_ptr lives; dropping it frees the space.
 *
 * VME: every address of a window has a local address (BSP_vme2local_adrs), but only claimed
 * addresses answer: an access elsewhere in a window is a bus error (bspExtMemProbe reports
 * it; the accessors print it and a read gives all ones). Local memory outside the windows
 * (the host's own) always answers.
 *
 * PCI: addPci puts a device in the configuration space (bus 0, the next free device number,
 * function 0); addBar gives it a memory region whose BAR value is its local address.
 *
 * Interrupts run on one "interrupt level" thread, which holds the interrupt lock
 * (rtems_interrupt_disable, epicsInterruptLock) while a handler runs; a directive that would
 * block is refused there. A raised line that is disabled stays pending until enabled.
 *
 * The boot program builds a crate from a file of lines "<kind> key=value ...", one board each;
 * modules make their kinds known with a static BoardKind (their library must then be linked
 * whole into the boot program).
 */
#ifndef INC_bspSim_H
#define INC_bspSim_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace bspSim {

enum class ByteOrder { big, little };

class Region {
public:
    Region(const Region &) = delete;
    Region &operator=(const Region &) = delete;
    ~Region();

    /* The memory, at the local address drivers use. */
    uint8_t *data() const { return base_; }
    std::size_t size() const { return size_; }
    unsigned long localAddress() const { return reinterpret_cast<unsigned long>(base_); }
    ByteOrder order() const { return order_; }

    /* The memory read and written in the region's byte order, without the hooks: for the
     * board's own code and for tests. size is 1, 2 or 4. */
    uint32_t get(uint32_t offset, unsigned size) const;
    void put(uint32_t offset, unsigned size, uint32_t value);
    uint8_t get8(uint32_t offset) const { return uint8_t(get(offset, 1)); }
    uint16_t get16(uint32_t offset) const { return uint16_t(get(offset, 2)); }
    uint32_t get32(uint32_t offset) const { return get(offset, 4); }
    void put8(uint32_t offset, uint8_t v) { put(offset, 1, v); }
    void put16(uint32_t offset, uint16_t v) { put(offset, 2, v); }
    void put32(uint32_t offset, uint32_t v) { put(offset, 4, v); }

    /* Register hooks (see above). */
    std::function<uint32_t(uint32_t offset, unsigned size)> onRead;
    std::function<void(uint32_t offset, unsigned size, uint32_t value)> onWrite;

    /* Accesses through the bus accessors, counted. */
    unsigned long reads() const;
    unsigned long writes() const;

    struct Impl;
    Region(uint8_t *base, std::size_t size, ByteOrder order, std::function<void()> release);

private:
    friend struct Impl;
    uint8_t *base_;
    std::size_t size_;
    ByteOrder order_;
    std::function<void()> release_;
    mutable unsigned long reads_ = 0, writes_ = 0;
};

/* --- VME --- */

/* Claims size bytes at vmeAddress of the space of address modifier am (A16, A24, A32 or
 * CR/CSR 0x2F). Throws std::runtime_error for an unknown modifier, an address outside the
 * window or space another region holds. */
std::shared_ptr<Region> claimVme(unsigned am, uint32_t vmeAddress, uint32_t size,
                                 ByteOrder order = ByteOrder::big);
/* The 512 KiB CR/CSR space of a slot (1..21). */
std::shared_ptr<Region> claimCrCsr(unsigned slot);
constexpr uint32_t crCsrSlotSize = 0x80000;

/* Raises a VME interrupt: the handler installed at vector runs at interrupt level once the
 * level (1..7) is enabled. */
void raiseVme(unsigned level, unsigned vector);

/* --- PCI --- */

class PciDevice {
public:
    PciDevice(const PciDevice &) = delete;
    PciDevice &operator=(const PciDevice &) = delete;
    ~PciDevice();

    int bus() const { return bus_; }
    int device() const { return dev_; }
    int function() const { return fn_; }

    /* Configuration space (256 bytes, little-endian). Writes by drivers to a BAR of all ones
     * read back its size mask once (the standard sizing); other writes to BARs are ignored
     * (regions do not move). */
    uint32_t config(unsigned offset, unsigned size) const;
    void setConfig(unsigned offset, unsigned size, uint32_t value);
    /* Called after every configuration write of a driver. */
    std::function<void(unsigned offset, unsigned size, uint32_t value)> onConfigWrite;

    /* A memory BAR (0..5) of size bytes (rounded up to a page); its value is the local address
     * of the region. */
    std::shared_ptr<Region> addBar(unsigned bar, uint32_t size,
                                   ByteOrder order = ByteOrder::little);
    std::shared_ptr<Region> bar(unsigned n) const;

    /* The interrupt line (configuration byte 0x3C). */
    int irqLine() const { return int(config(0x3c, 1)); }

    struct Impl;
    PciDevice(int bus, int dev, int fn);

private:
    friend struct Impl;
    int bus_, dev_, fn_;
    uint8_t cfg_[256] = {};
    uint32_t barSize_[6] = {};
    bool sizing_[6] = {};
    std::shared_ptr<Region> bars_[6];
};

/* Adds a device with those IDs and interrupt line; the subsystem IDs go to dword 0x2C. It stays
 * in the configuration space while its shared_ptr lives. */
std::shared_ptr<PciDevice> addPci(uint16_t vendor, uint16_t device, uint8_t irqLine,
                                  uint16_t subVendor = 0, uint16_t subDevice = 0);

/* --- Interrupts --- */

/* Raises an interrupt controller line: every handler installed on it runs at interrupt level
 * (at once when the line is enabled, else once it is). */
void raiseIrq(int line);
/* Runs fn at interrupt level (a board's own interrupt-time work). */
void atInterruptLevel(std::function<void()> fn);
/* Returns once everything raised or queued before the call has run at interrupt level. */
void interruptSync();
/* Whether the caller runs at interrupt level. */
bool inInterrupt();

/* --- Timers, time base, reset --- */

/* The number of one-shot timers and their clock (default 4 at 33333333 Hz). For tests, before
 * any timer is set up. */
void setTimers(unsigned instances, uint32_t clockHz);
/* Makes the time base read value now; it counts on from there (tests start it near the wrap). */
void setTimeBase(uint32_t value);
/* What bsp_reset does instead of ending the program; resets() counts the calls. */
void onReset(std::function<void()> hook);
unsigned resets();

/* Bus errors seen by the accessors (not by probes). */
unsigned long busErrors();

/* --- Crate files --- */

using Params = std::map<std::string, std::string>;
/* Makes a board from its parameters; returns what keeps it alive, or null with error set. */
using BoardFactory = std::function<std::shared_ptr<void>(const Params &, std::string &error)>;

struct BoardKind {
    BoardKind(const char *kind, BoardFactory factory);
};
/* One board from a line "<kind> key=value ...". */
std::shared_ptr<void> createBoard(const std::string &line, std::string &error);
/* A number parameter (C notation), or dflt when absent; false for one that does not parse. */
bool paramNumber(const Params &p, const char *key, unsigned long dflt, unsigned long &value);

} // namespace bspSim

#endif
