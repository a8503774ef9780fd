// The simulated event receiver and its event generator.
#include "simEvr.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <pthread.h>
#include <sched.h>


namespace simEvr {

namespace {

// Bits of the 32-bit EEPROM control register at offset 0x50 of the PLX window: clock, chip select,
// data towards the chip, data from the chip, present and reload.
constexpr uint32_t EE_CLK = 0x01000000, EE_CS = 0x02000000, EE_DOUT = 0x04000000,
                   EE_DIN = 0x08000000, EE_PRESENT = 0x10000000, EE_RELOAD = 0x20000000;
constexpr uint32_t USER_CSR = 0x7FB00;
// The timing system's seconds count from 1990 (the EPICS epoch), in POSIX seconds.
constexpr int64_t kEpicsEpoch = 631152000;

// Configuration ROM bytes sit in the last byte of each 32-bit word, so word 7 is at offset 31.
void crByte(bspSim::Region &csr, unsigned word, uint8_t v) { csr.put8(4 * word + 3, v); }

} // namespace

/* --- EEPROM --- */

Eeprom::Eeprom(unsigned abits) : mem_(abits == 6 ? 64 : 256, 0xFFFF), abits_(abits) {}

// The present bit always reads set. While selected, the data-in bit shows the bit being shifted
// out during a read, and otherwise the ready state: set once no write or erase is busy.
uint32_t Eeprom::readCntrl()
{
    uint32_t v = cntrl_ | EE_PRESENT;
    bool din = false;
    if (cntrl_ & EE_CS)
        din = reading_ ? din_ : !busy_;
    return din ? v | EE_DIN : v;
}

// A reload request calls onReload and is dropped from the stored bits unless stuckReload keeps it
// set. Any change of chip select ends the command being decoded; deselecting also ends a busy
// write unless stuckBusy holds it. Only a rising clock edge with chip select already high moves
// data, so a clock edge in the same write that raises chip select is ignored.
void Eeprom::writeCntrl(uint32_t v)
{
    const uint32_t prev = cntrl_;
    if ((v & EE_RELOAD) && !stuckReload) {
        if (onReload)
            onReload();
        v &= ~EE_RELOAD;
    }
    cntrl_ = v & (EE_CLK | EE_CS | EE_DOUT | EE_RELOAD);
    const bool cs = cntrl_ & EE_CS, prevCs = prev & EE_CS;
    if (cs != prevCs) {
        started_ = false;
        nbits_ = 0;
        shift_ = 0;
        outBits_ = inBits_ = 0;
        reading_ = false;
        if (!cs && busy_ && !stuckBusy)
            busy_ = false;
        return;
    }
    if (cs && (cntrl_ & EE_CLK) && !(prev & EE_CLK)) {
        if (reading_) {
            if (outBits_ > 0) {
                // Read data leaves most significant bit first; after the 16th bit the data-in bit
                // keeps its last value.
                din_ = (outWord_ >> (outBits_ - 1)) & 1;
                --outBits_;
            }
            return;
        }
        clockIn(cntrl_ & EE_DOUT);
    }
}

// Decodes the serial protocol one bit at a time: while inBits_ counts down, bits fill a data word;
// otherwise a 1 start bit, then two opcode bits and abits_ address bits. With abits_ 6, the bits 1
// 0 000111 after the start bit give opcode 2 (read) at address 7.
void Eeprom::clockIn(bool bit)
{
    if (inBits_ > 0) {
        inWord_ = uint16_t(inWord_ << 1 | bit);
        // The word is stored only if writes were enabled when its last bit arrived; the chip then
        // reads busy until deselected.
        if (--inBits_ == 0 && writeEnabled_) {
            mem_[address_] = inWord_;
            ++writes_;
            busy_ = true;
        }
        return;
    }
    if (!started_) {
        if (bit) {
            started_ = true;
            nbits_ = 0;
            shift_ = 0;
        }
        return;
    }
    shift_ = shift_ << 1 | bit;
    if (++nbits_ < 2 + abits_)
        return;
    started_ = false;
    const int opcode = int(shift_ >> abits_);
    address_ = shift_ & ((1u << abits_) - 1);
    switch (opcode) {
    case 2:
        reading_ = true;
        din_ = false;
        outBits_ = 16;
        outWord_ = mem_[address_ % mem_.size()];
        break;
    case 0: {
        // The top two address bits pick the sub-command: both set enables writes, both clear
        // disables them, the other two values change nothing.
        unsigned top = address_ >> (abits_ - 2);
        if (top == 3)
            writeEnabled_ = true;
        else if (top == 0)
            writeEnabled_ = false;
        break;
    }
    case 3:
        if (writeEnabled_) {
            mem_[address_ % mem_.size()] = 0xFFFF;
            busy_ = true;
        }
        break;
    case 1:
        // The address is reduced here so the store in the data phase stays inside mem_.
        address_ %= unsigned(mem_.size());
        inBits_ = 16;
        inWord_ = 0;
        break;
    }
}

/* --- card --- */

Card::Card(const Vme &v) : slot_(v.slot)
{
    // Builds the configuration ROM a VME crate scan looks for: the "CR" signature, the
    // manufacturer identifier, the board identifier big-endian in words 12 to 15, the revision,
    // and the pointer to the user CSR.
    csr_ = bspSim::claimCrCsr(v.slot);
    bspSim::Region &c = *csr_;
    crByte(c, 7, 'C');
    crByte(c, 8, 'R');
    const uint8_t oui[] = {0x00, 0x0E, 0xB2};
    for (int i = 0; i < 3; ++i)
        crByte(c, 9 + i, oui[i]);
    for (int i = 0; i < 4; ++i)
        crByte(c, 12 + i, uint8_t(v.boardId >> (24 - 8 * i)));
    crByte(c, 19, 0x01); // revision
    // User CSR at 0x07FB00, least significant byte first.
    crByte(c, 44, 0x00);
    crByte(c, 45, 0xFB);
    crByte(c, 46, 0x07);
    // A six-byte serial number whose last byte is the slot, so each receiver in a crate differs.
    const uint8_t sn[] = {0x00, 0x0E, 0xB2, 0x00, 0x01, uint8_t(v.slot)};
    for (int i = 0; i < 6; ++i)
        c.put8(USER_CSR + 16 + 4 * i + 3, sn[i]);
    // The receiver registers are a 0x1000-byte window in A24 space at the crate file's address.
    regs_ = bspSim::claimVme(0x3d, v.a24, 0x1000);
    csr_->onWrite = [this](uint32_t off, unsigned size, uint32_t value) {
        csr_->put(off, size, value);
        // Only a write touching the first user CSR word, which carries the interrupt level, can
        // bring back a pending interrupt.
        if (off < USER_CSR + 4 && off + size > USER_CSR)
            levelChanged();
    };
    setup();
}

// The subsystem identifiers go into EEPROM words 6 and 7 so the reload hook can copy them into PCI
// configuration space, subsystem device above vendor at 0x2C.
Card::Card(const Pmc &p) : pmc_(true), line_(p.irqLine)
{
    eeprom_.setWord(6, p.subDevice);
    eeprom_.setWord(7, p.subVendor);
    pci_ = bspSim::addPci(0x10B5, 0x9030, p.irqLine, p.subVendor, p.subDevice);
    plx_ = pci_->addBar(0, 0x80, bspSim::ByteOrder::little);
    regs_ = pci_->addBar(2, 0x1000, bspSim::ByteOrder::big);
    // Only a 32-bit access at 0x50 reaches the EEPROM; every other PLX register is plain memory.
    plx_->onRead = [this](uint32_t off, unsigned size) -> uint32_t {
        std::lock_guard<std::mutex> g(lock_);
        if (off == 0x50 && size == 4)
            return eeprom_.readCntrl();
        return plx_->get(off, size);
    };
    plx_->onWrite = [this](uint32_t off, unsigned size, uint32_t value) {
        std::lock_guard<std::mutex> g(lock_);
        if (off == 0x50 && size == 4)
            eeprom_.writeCntrl(value);
        else
            plx_->put(off, size, value);
    };
    eeprom_.onReload = [this] {
        pci_->setConfig(0x2C, 4, uint32_t(eeprom_.word(6)) << 16 | eeprom_.word(7));
    };
    setup();
}

// Clears every hook that captured this card, so later accesses to the regions no longer call into
// it.
Card::~Card()
{
    regs_->onRead = nullptr;
    regs_->onWrite = nullptr;
    if (csr_)
        csr_->onWrite = nullptr;
    if (plx_) {
        plx_->onRead = nullptr;
        plx_->onWrite = nullptr;
    }
}

// Reserving kControlLog entries lets the control log grow without allocating from an interrupt
// handler.
void Card::setup()
{
    ctlWrites_.reserve(kControlLog);
    regs_->put16(0x2E, 0x1102); // firmware
    regs_->onRead = [this](uint32_t off, unsigned size) { return read(off, size); };
    regs_->onWrite = [this](uint32_t off, unsigned size, uint32_t v) { write(off, size, v); };
}

// The VME and PMC cards swap the two counter halves and the two FIFO words: the VME card has the
// low counter half at 0x0C and the code word at 0x14, the PMC card the reverse. A 32-bit read at
// 0x54 gives the seconds shift register; other sizes and unknown offsets read the memory behind
// the registers.
uint32_t Card::read(uint32_t off, unsigned size)
{
    std::lock_guard<std::mutex> g(lock_);
    const uint32_t lo = pmc_ ? 0x0E : 0x0C, hi = pmc_ ? 0x0C : 0x0E;
    const uint32_t fifoWord = pmc_ ? 0x16 : 0x14, timeHi = pmc_ ? 0x14 : 0x16;
    if (size == 4 && off == 0x54)
        return secondsSR_;
    if (size != 2)
        return regs_->get(off, size);
    if (off == 0x00) {
        uint16_t v = ctl_;
        if (!fifo_.empty())
            v |= 0x0002;
        // A RAM clear leaves the busy bit set for busyReads_ reads; a negative count is never
        // decremented, so busy then stays set.
        if (busyReads_ != 0) {
            v |= 0x0080;
            if (busyReads_ > 0)
                --busyReads_;
        }
        return v;
    }
    if (off == 0x02)
        return ramAddr_;
    if (off == 0x04) {
        // The RAM reached through the data port is chosen by control bit 0x40; with 0x20 set the
        // address steps after each access and wraps after 255.
        uint16_t v = ram_[(ctl_ & 0x40) ? 1 : 0][ramAddr_];
        if (ctl_ & 0x20)
            ramAddr_ = (ramAddr_ + 1) & 0xFF;
        return v;
    }
    if (off == lo)
        return counterLocked() & 0xFFFF;
    if (off == hi)
        return counterLocked() >> 16;
    if (off == fifoWord || off == timeHi) {
        // An entry holds the code in bits 0..7 and the 24-bit timestamp above it. Code 0x23 at
        // time 0x123456 gives the code word 0x5623 and the time-high word 0x1234.
        uint32_t head = fifo_.empty() ? 0 : fifo_.front();
        uint16_t v = off == fifoWord ? uint16_t((head & 0xFF) | ((head >> 8) & 0xFF) << 8)
                                     : uint16_t(head >> 16);
        // Reading the word at 0x14 takes the entry.
        if (off == 0x14 && !fifo_.empty())
            fifo_.pop_front();
        return v;
    }
    if (off == 0x20)
        return vector_;
    if (off == 0x22)
        return irqEn_;
    if (off == 0x7A)
        return dbCtl_;
    return regs_->get(off, size);
}

// Control writes clear the write-1-to-clear flags in 0x1815 and copy the settings in 0xC360;
// writing 0x0801 clears flags 0x0800 and 0x0001. The interrupt check runs after the lock is
// released.
void Card::write(uint32_t off, unsigned size, uint32_t value)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        const uint16_t v = uint16_t(value);
        if (size == 2 && off == 0x00) {
            // The latest writes only: the interrupt handler writes Control at every interrupt,
            // and a card running for days must not grow (nor allocate at interrupt level).
            if (ctlWrites_.size() == kControlLog)
                ctlWrites_.erase(ctlWrites_.begin(), ctlWrites_.begin() + kControlLog / 2);
            ctlWrites_.push_back(v);
            ctl_ &= uint16_t(~(v & 0x1815)); // flags: write 1 to clear
            ctl_ = uint16_t((ctl_ & ~0xC360) | (v & 0xC360));
            // The clear command clears the RAM that the written value's 0x40 bit selects, not the
            // one stored before this write.
            if ((v & 0x2000) && (v & 0x0080)) {
                std::memset(ram_[(v & 0x40) ? 1 : 0], 0, sizeof ram_[0]);
                busyReads_ = clearBusyReads_;
            } else if ((v & 0x2000) && (v & 0x0002)) {
                fifo_.clear();
            }
        } else if (size == 2 && off == 0x02) {
            ramAddr_ = v & 0xFF;
        } else if (size == 2 && off == 0x04) {
            ram_[(ctl_ & 0x40) ? 1 : 0][ramAddr_] = v;
            if (ctl_ & 0x20)
                ramAddr_ = (ramAddr_ + 1) & 0xFF;
        } else if (size == 2 && off == 0x20) {
            vector_ = v;
        } else if (size == 2 && off == 0x22) {
            irqEn_ = v;
        } else if (size == 2 && off == 0x7A) {
            // The data buffer's enable bit comes only from the written value; writing 0x4000
            // acknowledges the last buffer and disarms, writing 0x8000 arms for the next one, and
            // either clears size and flags.
            uint16_t keep = dbCtl_ & 0x6FFF;
            if (v & 0x4000) {
                keep = 0;
                armed_ = false;
            }
            if (v & 0x8000) {
                keep = 0;
                armed_ = true;
            }
            dbCtl_ = uint16_t(keep | (v & 0x1000));
        } else if ((size == 2 && (off == 0x0C || off == 0x0E || off == 0x14 || off == 0x16))) {
            // counters and FIFO are read-only
        } else {
            regs_->put(off, size, value);
        }
    }
    maybeRaise();
}

// Nothing is pending without the master enable 0x4000; each status source counts only with its
// enable bit: violation or heartbeat loss with 0x01, FIFO use or overflow with 0x0A, the delayed
// interrupt with 0x10, a received data buffer with 0x20.
bool Card::pendingLocked() const
{
    if (!(ctl_ & 0x4000))
        return false;
    return ((ctl_ & 0x1001) && (irqEn_ & 0x01)) || ((ctl_ & 0x0804) && (irqEn_ & 0x0A)) ||
           ((ctl_ & 0x0010) && (irqEn_ & 0x10)) || ((dbCtl_ & 0x4000) && (irqEn_ & 0x20));
}

// Raises only on the change from not pending to pending, so a condition raises once until software
// clears it; levelChanged is the only way to raise again while it stays pending.
void Card::maybeRaise()
{
    bool edge;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The memory behind the state registers shows them to plain reads.
        regs_->put16(0x00, uint16_t(ctl_ | (fifo_.empty() ? 0 : 2)));
        regs_->put16(0x20, vector_);
        regs_->put16(0x22, irqEn_);
        regs_->put16(0x7A, dbCtl_);
        bool p = pendingLocked();
        edge = p && !asserted_;
        asserted_ = p;
    }
    if (edge)
        raise();
}

void Card::raise()
{
    ++raised_;
    if (pmc_) {
        bspSim::raiseIrq(line_);
        return;
    }
    // The VME level is the low three bits of the first user CSR word; level 0 raises nothing,
    // though raised_ still counts the attempt.
    unsigned level = csr_->get32(USER_CSR) & 7;
    if (level)
        bspSim::raiseVme(level, vector_ & 0xFF);
}

void Card::pushFifoLocked(unsigned code)
{
    // The FIFO holds 511 entries; further events are dropped and set the overflow flag.
    if (fifo_.size() >= 511) {
        ctl_ |= 0x0004;
        return;
    }
    const uint32_t t = counterLocked() & 0xFFFFFF;
    fifo_.push_back((code & 0xFF) | (t & 0xFF) << 8 | (t >> 8) << 16);
    ctl_ |= 0x0800;
}

// Codes 0x70 and 0x71 shift one seconds bit in, most significant first, and 0x7A restarts the
// heartbeat, before the mapping is checked. Mapping needs both the enable bit 0x8000 and the
// mapping enable 0x0200; bit 0x0100 picks the RAM, independent of the 0x40 that picks the one the
// data port reaches.
void Card::eventLocked(unsigned code)
{
    // The receiver's own codes, whatever the mapping says.
    if (code == 0x70 || code == 0x71)
        secondsSR_ = secondsSR_ << 1 | (code & 1);
    if (code == 0x7A) {
        heartbeat_ = std::chrono::steady_clock::now();
        heartbeatFlagged_ = false;
    }
    if (!(ctl_ & 0x8000) || !(ctl_ & 0x0200) || code > 255)
        return;
    // Bits 0..13 of the code's mapping word each count a firing of that output; bit 15 stores the
    // event in the FIFO.
    const uint16_t mask = ram_[(ctl_ & 0x0100) ? 1 : 0][code];
    for (int b = 0; b < 14; ++b)
        if (mask & (1u << b))
            ++fired_[b];
    if (mask & 0x8000)
        pushFifoLocked(code);
}

void Card::event(unsigned code)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        eventLocked(code);
    }
    maybeRaise();
}

void Card::events(const std::vector<unsigned> &codes)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        for (unsigned code : codes)
            eventLocked(code);
    }
    maybeRaise();
}

// Nothing is stored unless the buffer is enabled; an enabled but unarmed card only counts the
// buffer as missed. A 3000-byte buffer copies 2048 bytes at 0x800 and reports 3000 in the size
// field.
void Card::dataBuffer(const std::vector<uint8_t> &bytes, bool checksumError)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!(dbCtl_ & 0x1000))
            return;
        if (!armed_) {
            ++missedBuffers_;
            return;
        }
        // The size field says up to 4095 bytes; the buffer holds 2048.
        size_t n = bytes.size() > 2048 ? 2048 : bytes.size();
        size_t said = bytes.size() > 0xFFF ? 0xFFF : bytes.size();
        for (size_t i = 0; i < n; ++i)
            regs_->put8(uint32_t(0x800 + i), bytes[i]);
        dbCtl_ = uint16_t((dbCtl_ & 0x1000) | said | 0x4000 | (checksumError ? 0x2000 : 0));
        armed_ = false;
    }
    maybeRaise();
}

uint32_t Card::missedBuffers() const
{
    std::lock_guard<std::mutex> g(lock_);
    return missedBuffers_;
}

void Card::violation()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        ctl_ |= 0x0001;
    }
    maybeRaise();
}

void Card::heartbeatLost()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        ctl_ |= 0x1000;
    }
    maybeRaise();
}

void Card::delayedInterrupt()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        ctl_ |= 0x0010;
    }
    maybeRaise();
}

void Card::tick(uint32_t n)
{
    std::lock_guard<std::mutex> g(lock_);
    counter_ += n;
}

// With the clock running, the count is the stored base plus the ticks since clockFrom_, divided by
// the prescaler at 0x2A, 0 counting as 1: at 1 MHz, 0.5 s and prescaler 10 the base grows by
// 50000.
uint32_t Card::counterLocked() const
{
    if (clockHz_ <= 0)
        return counter_;
    using namespace std::chrono;
    const double s = duration<double>(steady_clock::now() - clockFrom_).count();
    const uint16_t pre = regs_->get16(0x2A);
    return counter_ + uint32_t(uint64_t(s * clockHz_) / (pre ? pre : 1));
}

// The elapsed ticks are folded into the base at the old rate first, so changing the rate never
// makes the counter jump; 0 stops it. Restarting the heartbeat time keeps a fresh start from
// reading as heartbeat loss.
void Card::eventClock(double hz)
{
    std::lock_guard<std::mutex> g(lock_);
    counter_ = counterLocked();
    clockHz_ = hz;
    clockFrom_ = heartbeat_ = std::chrono::steady_clock::now();
}

// Each fiducial resets the counter, so FIFO timestamps count from the latest fiducial.
void Card::resetCounter()
{
    std::lock_guard<std::mutex> g(lock_);
    counter_ = 0;
    clockFrom_ = std::chrono::steady_clock::now();
}

// Heartbeat loss is flagged once per silence; only a later 0x7A event rearms it.
void Card::watch()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        const auto since = std::chrono::steady_clock::now() - heartbeat_;
        if (heartbeatFlagged_ || std::chrono::duration<double>(since).count() <= kHeartbeatTimeout)
            return;
        heartbeatFlagged_ = true;
    }
    heartbeatLost();
}

/* A card whose interrupt is pending asserts it at the level it is given: a level set back after
 * one that reached no handler (0, or a level not enabled) brings the interrupt back. */
void Card::levelChanged()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!asserted_)
            return;
    }
    raise();
}

// RAM 2 is the second table; any other n reads the first, and the code is taken modulo 256.
uint16_t Card::ram(int n, unsigned code) const
{
    std::lock_guard<std::mutex> g(lock_);
    return ram_[n == 2 ? 1 : 0][code & 0xFF];
}

// 0 while the mapping is disabled, otherwise 1 or 2 for the RAM that maps events.
int Card::activeRam() const
{
    std::lock_guard<std::mutex> g(lock_);
    if (!(ctl_ & 0x0200))
        return 0;
    return (ctl_ & 0x0100) ? 2 : 1;
}

uint16_t Card::control() const
{
    std::lock_guard<std::mutex> g(lock_);
    return uint16_t(ctl_ | (fifo_.empty() ? 0 : 2));
}

uint16_t Card::irqEnables() const
{
    std::lock_guard<std::mutex> g(lock_);
    return irqEn_;
}

size_t Card::fifoDepth() const
{
    std::lock_guard<std::mutex> g(lock_);
    return fifo_.size();
}

unsigned Card::fired(unsigned output) const
{
    std::lock_guard<std::mutex> g(lock_);
    return output < 16 ? fired_[output] : 0;
}

// n control reads show busy after each later RAM clear; a negative n keeps busy set for good.
void Card::setClearBusyReads(int n)
{
    std::lock_guard<std::mutex> g(lock_);
    clearBusyReads_ = n;
}

std::vector<uint16_t> Card::controlWrites() const
{
    std::lock_guard<std::mutex> g(lock_);
    return ctlWrites_;
}

void Card::clearControlWrites()
{
    std::lock_guard<std::mutex> g(lock_);
    ctlWrites_.clear();
}

void Card::setFirmware(uint16_t v)
{
    std::lock_guard<std::mutex> g(lock_);
    regs_->put16(0x2E, v);
}

/* --- generator --- */

namespace {

std::chrono::steady_clock::duration steadyDuration(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

std::mutex hookLock;
// Allocated once and never deleted, so the map stays usable from code that runs during static
// destruction.
std::map<int, FiducialHook> &fiducialHooks()
{
    static auto *hooks = new std::map<int, FiducialHook>;
    return *hooks;
}
// Handles start at 1 and are never reused.
int nextHook = 1;

// The lock is held through every hook, so a hook must not add or remove hooks itself.
void callFiducialHooks(uint32_t id, const std::vector<uint8_t> &buffer)
{
    std::lock_guard<std::mutex> g(hookLock);
    for (auto &h : fiducialHooks())
        h.second(id, buffer);
}

} // namespace

int addFiducialHook(FiducialHook hook)
{
    std::lock_guard<std::mutex> g(hookLock);
    fiducialHooks()[nextHook] = std::move(hook);
    return nextHook++;
}

void removeFiducialHook(int handle)
{
    std::lock_guard<std::mutex> g(hookLock);
    fiducialHooks().erase(handle);
}

struct Generator::Fiducial {
    uint32_t pulseId;
    std::vector<uint8_t> buffer;
    bool checksumError = false;
    std::vector<unsigned> codes;
};

// The default pattern reads the beam code of the pulse's time slot and the time offset under the
// lock, then builds the buffer without it.
Generator::Generator(Card &card) : card_(card)
{
    pattern = [this](uint32_t id) {
        unsigned beam;
        int32_t offset;
        {
            std::lock_guard<std::mutex> g(lock_);
            beam = beam_[id % 6 + 1];
            offset = offset_;
        }
        return defaultPattern(id, beam, offset);
    };
}

Generator::~Generator() { stop(); }

// Restarts cleanly: any running thread is stopped first, and the event clock starts before the
// first fiducial. Each pass sends one period, then sleeps until the next period is due.
void Generator::start(double rateHz)
{
    stop();
    run_ = true;
    card_.eventClock(kEventClockHz);
    const auto period = steadyDuration(1.0 / rateHz);
    thread_ = std::thread([this, period] {
        // A real generator is hardware of its own: the host's load must not delay its
        // fiducials behind the IOC's real-time tasks (where the host allows it).
        sched_param sp{};
        sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        auto next = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> l(lock_);
        while (run_) {
            auto due = next;
            // A late fiducial is a one-shot delay past this period's due time; stop still wakes
            // the wait, and the periods it overruns are then counted as lost below.
            if (late_ > 0) {
                due = next + steadyDuration(late_);
                late_ = 0;
                cv_.wait_until(l, due, [this] { return !run_; });
                if (!run_)
                    break;
            }
            // Measured from the due time, so a requested delay is not counted as the host holding
            // the thread.
            longestHold_ = std::max(longestHold_, std::chrono::steady_clock::now() - due);
            l.unlock();
            step();
            l.lock();
            next += period;
            // Periods the host held the generator past are pulses lost, not sent in a burst.
            for (auto now = std::chrono::steady_clock::now(); next + period < now; next += period) {
                pulse_ = (pulse_ + 1) % kPulseIds;
                ++lostPeriods_;
            }
            cv_.wait_until(l, next, [this] { return !run_; });
        }
    });
}

// Safe to call twice: run_ is cleared under the lock so the sleep cannot miss the wakeup, and the
// thread is joined only if one runs. Stopping the event clock freezes the counter.
void Generator::stop()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        run_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
    card_.eventClock(0);
}

/* One period of the running generator. */
void Generator::step()
{
    // Silence sends nothing, so the seconds and heartbeat codes also stop and watch() flags
    // heartbeat loss; a pause still sends the seconds codes but no fiducial. Either way the pulse
    // identifier advances.
    std::vector<unsigned> codes;
    bool quiet;
    {
        std::lock_guard<std::mutex> g(lock_);
        const bool silent = std::chrono::steady_clock::now() < silentUntil_;
        quiet = silent || paused_;
        if (quiet) {
            ++quietPeriods_;
            pulse_ = (pulse_ + 1) % kPulseIds;
            if (!silent)
                secondCodesLocked(codes);
        }
    }
    if (!codes.empty())
        card_.events(codes);
    if (!quiet)
        fiducial();
    card_.watch();
}

// Sends the seconds only when the wall-clock second, shifted by the offset, changes: 32 bits as
// codes 0x70 and 0x71, most significant first, then 0x7A. For second 5 that is 29 times 0x70, then
// 0x71, 0x70, 0x71, 0x7A.
void Generator::secondCodesLocked(std::vector<unsigned> &codes)
{
    using namespace std::chrono;
    const int64_t now =
        duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + offset_;
    if (now == second_)
        return;
    second_ = now;
    const uint32_t sec = uint32_t(now - kEpicsEpoch);
    for (int b = 31; b >= 0; --b)
        codes.push_back(0x70 | ((sec >> b) & 1));
    codes.push_back(0x7A);
}

// Code 1 comes first, then the queued codes, then the seconds codes if a new second began. Marks
// are applied one per fiducial in the order they were queued, and each bad buffer request spoils
// one fiducial.
void Generator::fiducial()
{
    Fiducial f;
    std::unique_lock<std::mutex> l(lock_);
    f.codes.push_back(1);
    f.codes.insert(f.codes.end(), queued_.begin(), queued_.end());
    queued_.clear();
    secondCodesLocked(f.codes);
    const uint32_t id = f.pulseId = pulse_;
    pulse_ = (pulse_ + 1) % kPulseIds;
    const bool twice = twice_;
    twice_ = false;
    l.unlock(); // the pattern function may take the lock itself
    f.buffer = pattern(id);
    l.lock();
    if (!marks_.empty()) {
        applyMarks(f.buffer, marks_.front());
        marks_.pop_front();
    }
    if (badCount_) {
        --badCount_;
        // A size of 0 keeps the buffer's own length.
        if (badSize_)
            f.buffer.resize(badSize_);
        f.checksumError = badChecksum_;
    }
    l.unlock();
    send(f, false);
    if (twice)
        send(f, true);
}

// The buffer is delivered and the counter reset before the codes, so event 1 finds the buffer
// already in place and its FIFO timestamp counts from this fiducial. Hooks run after the card has
// it all.
void Generator::send(const Fiducial &f, bool again)
{
    card_.dataBuffer(f.buffer, f.checksumError);
    card_.resetCounter();
    // The same fiducial once more: its buffer and code 1, nothing of the second again.
    if (again)
        card_.event(1);
    else
        card_.events(f.codes);
    ++count_;
    callFiducialHooks(f.pulseId, f.buffer);
}

// The longest hold is cleared on each call, so it is the worst since the previous call.
Generator::Counts Generator::counts()
{
    std::lock_guard<std::mutex> g(lock_);
    Counts c{pulse_, count_, lostPeriods_, quietPeriods_,
             std::chrono::duration<double>(longestHold_).count()};
    longestHold_ = {};
    return c;
}

void Generator::queue(unsigned code)
{
    std::lock_guard<std::mutex> g(lock_);
    queued_.push_back(code);
}

void Generator::mark(const EdefMarks &m)
{
    std::lock_guard<std::mutex> g(lock_);
    marks_.push_back(m);
}

size_t Generator::marksPending()
{
    std::lock_guard<std::mutex> g(lock_);
    return marks_.size();
}

void Generator::setPulseId(uint32_t id)
{
    std::lock_guard<std::mutex> g(lock_);
    pulse_ = id % kPulseIds;
}

// Time slot 0 sets all six slots; beam_ is indexed 1 to 6, and the code keeps its low 5 bits.
void Generator::beamCode(unsigned timeSlot, unsigned code)
{
    std::lock_guard<std::mutex> g(lock_);
    for (unsigned t = 1; t <= 6; ++t)
        if (timeSlot == 0 || timeSlot == t)
            beam_[t] = code & 0x1F;
}

// Spoils the next count fiducials; each call replaces any earlier request.
void Generator::badBuffers(unsigned count, unsigned size, bool checksumError)
{
    std::lock_guard<std::mutex> g(lock_);
    badCount_ = count;
    badSize_ = size;
    badChecksum_ = checksumError;
}

void Generator::pause(bool paused)
{
    std::lock_guard<std::mutex> g(lock_);
    paused_ = paused;
}

// A later call replaces the deadline rather than adding to it.
void Generator::silence(double seconds)
{
    std::lock_guard<std::mutex> g(lock_);
    silentUntil_ = std::chrono::steady_clock::now() + steadyDuration(seconds);
}

void Generator::lateFiducial(double seconds)
{
    std::lock_guard<std::mutex> g(lock_);
    late_ = seconds;
}

void Generator::doubleFiducial()
{
    std::lock_guard<std::mutex> g(lock_);
    twice_ = true;
}

void Generator::timeOffset(int32_t seconds)
{
    std::lock_guard<std::mutex> g(lock_);
    offset_ = seconds;
}

// Only a 52-byte buffer, the 13 words defaultPattern builds, is marked. Word 0 is the header and
// words 1 to 6 the modifiers, so modifier 4 is word 5. The masks are ORed in, keeping the
// pattern's own bits.
void Generator::applyMarks(std::vector<uint8_t> &bytes, const EdefMarks &m)
{
    if (bytes.size() != 52)
        return;
    // Big-endian words: modifier 4 is word 5, the EDEF masks words 9 to 12.
    auto orWord = [&bytes](unsigned w, uint32_t v) {
        for (int b = 0; b < 4; ++b)
            bytes[4 * w + b] |= uint8_t(v >> (24 - 8 * b));
    };
    orWord(5, m.active & edefBits);
    orWord(9, m.avgDone & edefBits);
    orWord(10, m.minor & edefBits);
    orWord(11, m.major & edefBits);
    orWord(12, m.init & edefBits);
}

std::vector<uint8_t> Generator::defaultPattern(uint32_t pulseId, unsigned beamCode, int32_t offset)
{
    // The fibre's PATTERN message, big-endian words: header (type 1 in the upper half,
    // version 1), six modifiers, seconds past 1990 and nanoseconds carrying the pulse
    // identifier in their low 17 bits, then the four EDEF masks. Modifier 0 holds the beam
    // code (bits 8..12) and the modulo-720 marker (bit 15), modifier 3 the time slot (bits
    // 29..31), modifier 5 the MPS word (bit 0: valid).
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    uint32_t sec = uint32_t(ns / 1000000000 - kEpicsEpoch + offset);
    // The low 17 bits of the nanoseconds carry the pulse identifier. When that pushes past a
    // second, one step of 0x20000 comes off: 999999999 with pulse 0x1FFFF gives 1000079359,
    // corrected to 999948287, low bits intact.
    uint32_t nsec = (uint32_t(ns % 1000000000) & ~0x1FFFFu) | (pulseId & 0x1FFFF);
    if (nsec >= 1000000000u)
        nsec -= 0x20000;
    // Pulse 1440 sets the modulo-720 bit; its time slot is 1440 % 6 + 1 = 1.
    const uint32_t modifier0 = (beamCode & 0x1F) << 8 | (pulseId % 720 == 0 ? 0x8000u : 0u);
    const uint32_t timeSlot = pulseId % 6 + 1;
    const uint32_t words[13] = {1u << 16 | 1u, modifier0, 0, 0, timeSlot << 29, 0, 1, sec, nsec,
                                0, 0, 0, 0};
    std::vector<uint8_t> bytes;
    bytes.reserve(sizeof words);
    for (uint32_t w : words)
        for (int b = 3; b >= 0; --b)
            bytes.push_back(uint8_t(w >> (8 * b)));
    return bytes;
}

/* --- crate file kinds: "mrfEvr slot=5 address=0x300000", "mrfEvrPmc line=9 ssid=0x9030 ssvid=0x10B5" --- */

namespace {

// The card is declared first, so it is destroyed last, after the generator's destructor has
// stopped the thread that drives it. Slot 0 marks a board that is not registered.
struct VmeBoard {
    std::unique_ptr<Card> card;
    std::unique_ptr<Generator> gen;
    unsigned slot = 0;
    ~VmeBoard();
};

/* The crate's VME receivers by slot, for the calls by name. */
std::mutex crateLock;
std::map<unsigned, VmeBoard *> &crateBoards()
{
    static auto *boards = new std::map<unsigned, VmeBoard *>;
    return *boards;
}

// Unregisters only if the slot still names this board, so a newer board in the same slot stays
// reachable.
VmeBoard::~VmeBoard()
{
    if (!slot)
        return;
    std::lock_guard<std::mutex> g(crateLock);
    auto it = crateBoards().find(slot);
    if (it != crateBoards().end() && it->second == this)
        crateBoards().erase(it);
}

VmeBoard *crateBoard(unsigned slot)
{
    std::lock_guard<std::mutex> g(crateLock);
    auto it = crateBoards().find(slot);
    return it == crateBoards().end() ? nullptr : it->second;
}

// Defaults: slot 5, A24 address 0x300000, 360 fiducials a second; rate 0 leaves the generator
// stopped. Card construction can throw, and the exception becomes the error text.
bspSim::BoardKind vmeKind("mrfEvr", [](const bspSim::Params &p, std::string &error) -> std::shared_ptr<void> {
    unsigned long slot, address, rate;
    if (!bspSim::paramNumber(p, "slot", 5, slot) || !bspSim::paramNumber(p, "address", 0x300000, address) ||
        !bspSim::paramNumber(p, "rate", 360, rate)) {
        error = "mrfEvr: bad number";
        return nullptr;
    }
    try {
        auto b = std::make_shared<VmeBoard>();
        b->card = std::make_unique<Card>(Vme{unsigned(slot), uint32_t(address)});
        b->gen = std::make_unique<Generator>(*b->card);
        {
            std::lock_guard<std::mutex> g(crateLock);
            // The slot is set under the lock together with the map entry, so the destructor
            // unregisters only a board that was registered.
            b->slot = unsigned(slot);
            crateBoards()[b->slot] = b.get();
        }
        if (rate)
            b->gen->start(double(rate));
        return b;
    } catch (const std::exception &e) {
        error = std::string("mrfEvr: ") + e.what();
        return nullptr;
    }
});

// The generator stays stopped unless a rate is given. PMC boards are not entered in the slot map,
// so the calls by name reach only VME receivers.
bspSim::BoardKind pmcKind("mrfEvrPmc", [](const bspSim::Params &p, std::string &error) -> std::shared_ptr<void> {
    unsigned long line, ssid, ssvid, rate;
    if (!bspSim::paramNumber(p, "line", 9, line) || !bspSim::paramNumber(p, "ssid", 0x10C8, ssid) ||
        !bspSim::paramNumber(p, "ssvid", 0x1A3E, ssvid) || !bspSim::paramNumber(p, "rate", 0, rate)) {
        error = "mrfEvrPmc: bad number";
        return nullptr;
    }
    auto b = std::make_shared<VmeBoard>();
    b->card = std::make_unique<Card>(Pmc{uint8_t(line), uint16_t(ssid), uint16_t(ssvid)});
    b->gen = std::make_unique<Generator>(*b->card);
    if (rate)
        b->gen->start(double(rate));
    return b;
});

} // namespace

Card *crateCard(unsigned slot)
{
    VmeBoard *b = crateBoard(slot);
    return b ? b->card.get() : nullptr;
}

Generator *crateGenerator(unsigned slot)
{
    VmeBoard *b = crateBoard(slot);
    return b ? b->gen.get() : nullptr;
}

} // namespace simEvr

namespace {

/* The receiver a call by name names, or null after its message. */
simEvr::Card *namedCard(const char *fn, int slot)
{
    // A slot of 0 or less names no receiver.
    simEvr::Card *card = slot > 0 ? simEvr::crateCard(unsigned(slot)) : nullptr;
    if (!card)
        std::fprintf(stderr, "%s: no simulated event receiver in slot %d\n", fn, slot);
    return card;
}

simEvr::Generator *namedGenerator(const char *fn, int slot)
{
    return namedCard(fn, slot) ? simEvr::crateGenerator(unsigned(slot)) : nullptr;
}

/* Does act on the receiver or generator named: 0, or -1 after the message. */
template <class Act> int onCard(const char *fn, int slot, Act act)
{
    simEvr::Card *card = namedCard(fn, slot);
    if (!card)
        return -1;
    act(*card);
    return 0;
}

template <class Act> int onGenerator(const char *fn, int slot, Act act)
{
    simEvr::Generator *gen = namedGenerator(fn, slot);
    if (!gen)
        return -1;
    act(*gen);
    return 0;
}

int refuse(const char *fn, const char *what, int value)
{
    std::fprintf(stderr, "%s: %s %d\n", fn, what, value);
    return -1;
}

/* A fault that lasts ms milliseconds (1 or more). */
int forMs(const char *fn, int slot, int ms, void (simEvr::Generator::*fault)(double seconds))
{
    if (ms < 1)
        return refuse(fn, "milliseconds are not 1 or more:", ms);
    // The milliseconds become seconds for the member called, so 250 gives 0.25.
    return onGenerator(fn, slot, [=](simEvr::Generator &g) { (g.*fault)(ms / 1000.0); });
}

} // namespace

extern "C" {

int simEvrEvent(int slot, int code)
{
    simEvr::Card *card = namedCard("simEvrEvent", slot);
    if (!card)
        return -1;
    // Code 0 and codes above 255 are refused before the card sees them.
    if (code < 1 || code > 255) {
        std::fprintf(stderr, "simEvrEvent: event code %d is not 1..255\n", code);
        return -1;
    }
    card->event(unsigned(code));
    return 0;
}

int simEvrEdef(int slot, int active, int avgDone, int minor, int major, int init)
{
    simEvr::Generator *gen = namedGenerator("simEvrEdef", slot);
    if (!gen)
        return -1;
    const int masks[] = {active, avgDone, minor, major, init};
    // Each mask may name only the definitions in edefBits; the marks are applied to a later
    // fiducial, one set per fiducial.
    for (int m : masks)
        if (uint32_t(m) & ~simEvr::edefBits) {
            std::fprintf(stderr, "simEvrEdef: mask 0x%x names an event definition above 19\n",
                         unsigned(m));
            return -1;
        }
    gen->mark({uint32_t(active), uint32_t(avgDone), uint32_t(minor), uint32_t(major),
               uint32_t(init)});
    return 0;
}

int simEvrBeam(int slot, int beamCode, int timeSlot)
{
    if (beamCode < 0 || beamCode > 31)
        return refuse("simEvrBeam", "beam code is not 0..31:", beamCode);
    if (timeSlot < 0 || timeSlot > 6)
        return refuse("simEvrBeam", "time slot is not 0..6:", timeSlot);
    return onGenerator("simEvrBeam", slot,
                       [=](simEvr::Generator &g) { g.beamCode(timeSlot, beamCode); });
}

int simEvrBadBuffer(int slot, int size, int checksumError, int count)
{
    // A size of 0 leaves the buffers' length as it is and spoils only the checksum flag.
    if (size < 0 || size > 0xFFF)
        return refuse("simEvrBadBuffer", "size is not 0..4095:", size);
    if (count < 1)
        return refuse("simEvrBadBuffer", "count is not 1 or more:", count);
    return onGenerator("simEvrBadBuffer", slot, [=](simEvr::Generator &g) {
        g.badBuffers(unsigned(count), unsigned(size), checksumError != 0);
    });
}

int simEvrViolation(int slot)
{
    return onCard("simEvrViolation", slot, [](simEvr::Card &c) { c.violation(); });
}

int simEvrDelayedIrq(int slot)
{
    return onCard("simEvrDelayedIrq", slot, [](simEvr::Card &c) { c.delayedInterrupt(); });
}

int simEvrHeartbeatLoss(int slot, int ms)
{
    // Heartbeat loss is a silence: no codes at all for the time given.
    return forMs("simEvrHeartbeatLoss", slot, ms, &simEvr::Generator::silence);
}

int simEvrPause(int slot)
{
    return onGenerator("simEvrPause", slot, [](simEvr::Generator &g) { g.pause(true); });
}

int simEvrResume(int slot)
{
    return onGenerator("simEvrResume", slot, [](simEvr::Generator &g) { g.pause(false); });
}

int simEvrLateFiducial(int slot, int ms)
{
    return forMs("simEvrLateFiducial", slot, ms, &simEvr::Generator::lateFiducial);
}

int simEvrDoubleFiducial(int slot)
{
    return onGenerator("simEvrDoubleFiducial", slot,
                       [](simEvr::Generator &g) { g.doubleFiducial(); });
}

int simEvrCounts(int slot)
{
    // Reading the counts also clears the generator's longest hold.
    return onGenerator("simEvrCounts", slot, [=](simEvr::Generator &g) {
        const simEvr::Generator::Counts c = g.counts();
        const simEvr::Card *card = simEvr::crateCard(unsigned(slot));
        std::printf("evr generator in slot %d: pulse %u, fiducials %u, lost periods %u, quiet "
                    "periods %u, longest hold %.4f s; buffers the card missed %u\n",
                    slot, unsigned(c.pulseId), unsigned(c.fiducials), unsigned(c.lostPeriods),
                    unsigned(c.quietPeriods), c.longestHold,
                    card ? unsigned(card->missedBuffers()) : 0u);
        std::fflush(stdout);
    });
}

int simEvrTimeOffset(int slot, int seconds)
{
    return onGenerator("simEvrTimeOffset", slot,
                       [=](simEvr::Generator &g) { g.timeOffset(seconds); });
}

}
