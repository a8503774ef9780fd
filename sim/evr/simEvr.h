/* A simulated MRF Series-200 event receiver on the stand-in's buses, in its VME form (CR/CSR
 * identity and A24 registers) or its PMC form (behind a PLX 9030 bridge with a 93C66 serial
 * EEPROM), with the event generator that drives it over the simulated fibre.
 *
 *   simEvr::Card evr(simEvr::Vme{5, 0x300000});     // slot 5, registers at A24 0x300000
 *   evr.event(40);                                 // one event code from the generator
 *   evr.dataBuffer(bytes);                         // a data buffer (the timing pattern)
 *   evr.violation();                               // a receive violation on the link
 *   simEvr::Generator gen(evr); gen.start(360.0);  // fiducials with patterns at 360 Hz
 *   gen.mark({.active = 1u << 3});                 // EDEF 3 active in the next pattern
 *
 * The card maps event codes through its active event RAM: an entry with bit 15 queues the code
 * in the FIFO with the card's 24-bit time; the card interrupts when a source enabled in
 * IrqEnables is pending and Control's interrupt enable is on.
 */
#ifndef INC_simEvr_H
#define INC_simEvr_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <bspSim.h>

namespace simEvr {

struct Vme {
    unsigned slot = 5;
    uint32_t a24 = 0x300000;
    uint32_t boardId = 0x455246C8;
};
struct Pmc {
    uint8_t irqLine = 9;
    /* EEPROM words 6 and 7 (subsystem device and vendor IDs) at power-up. */
    uint16_t subDevice = 0x10C8;
    uint16_t subVendor = 0x1A3E;
};

/* The bridge's 93C66 serial EEPROM behind its CNTRL bits. */
class Eeprom {
public:
    explicit Eeprom(unsigned abits = 8);
    uint16_t word(unsigned a) const { return mem_.at(a); }
    void setWord(unsigned a, uint16_t v) { mem_.at(a) = v; }
    unsigned words() const { return unsigned(mem_.size()); }
    /* The CNTRL register as the bridge shows it and takes writes. */
    uint32_t readCntrl();
    void writeCntrl(uint32_t v);
    /* Called when a reload completes (the bridge reads its configuration again). */
    std::function<void()> onReload;
    /* Faults: never ready after erase/write; the reload bit never clears. */
    bool stuckBusy = false;
    bool stuckReload = false;
    unsigned writes() const { return writes_; }

private:
    void clockIn(bool bit);
    std::vector<uint16_t> mem_;
    unsigned abits_;
    uint32_t cntrl_ = 0;
    bool writeEnabled_ = false;
    bool busy_ = false;
    // Command shifting
    bool started_ = false;
    unsigned nbits_ = 0;
    uint32_t shift_ = 0;
    int opcode_ = -1;
    unsigned address_ = 0;
    int outBits_ = 0;        // data bits left to send on a read
    uint16_t outWord_ = 0;
    int inBits_ = 0;         // data bits left to take on a write
    uint16_t inWord_ = 0;
    bool din_ = true;
    bool reading_ = false;
    unsigned writes_ = 0;
};

class Card {
public:
    explicit Card(const Vme &v);
    explicit Card(const Pmc &p);
    ~Card();
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    bool pmc() const { return pmc_; }
    /* The register block, for tests that read it back. */
    bspSim::Region &regs() { return *regs_; }
    std::shared_ptr<bspSim::PciDevice> pciDevice() const { return pci_; }
    Eeprom &eeprom() { return eeprom_; }

    /* --- the fibre --- */
    void event(unsigned code);
    void events(const std::vector<unsigned> &codes);
    void dataBuffer(const std::vector<uint8_t> &bytes, bool checksumError = false);
    void violation();
    void heartbeatLost();
    void delayedInterrupt();
    /* Ticks of the card's counter (the event clock divided by its prescaler). */
    void tick(uint32_t n = 1);
    /* The event clock recovered from the fibre, in Hz (0: none): the counter then runs on its
     * own at that rate divided by EventCounterPrescaler (0 counts as 1). */
    void eventClock(double hz);
    /* The counter back to 0 (the timing system resets it with each fiducial). */
    void resetCounter();
    /* What the card watches on its own: the heartbeat (code 0x7A) not seen for longer than
     * kHeartbeatTimeout sets the heartbeat-lost flag, once until the next heartbeat. The event
     * generator calls this at each of its periods, as the card's clock would. */
    void watch();
    static constexpr double kHeartbeatTimeout = 1.6; // seconds

    /* --- read back --- */
    /* Data buffers that came, the buffer enabled, before the driver took the one before and
     * armed the card again: lost, as on the real card (a host that holds the driver up). */
    uint32_t missedBuffers() const;
    uint16_t ram(int n, unsigned code) const; // n = 1 or 2
    int activeRam() const;                    // 0 when mapping is off
    uint16_t control() const;
    uint16_t irqEnables() const;
    size_t fifoDepth() const;
    /* How often an event code drove output bit n (bits 0..13). */
    unsigned fired(unsigned output) const;
    unsigned interruptsRaised() const { return raised_; }
    /* Busy reads after a RAM clear; never ends when negative (a dead card). */
    void setClearBusyReads(int n);
    /* The register writes to Control, in order (tests of the sequences): the latest 512 at
     * least, up to kControlLog. */
    static constexpr size_t kControlLog = 1024;
    std::vector<uint16_t> controlWrites() const;
    void clearControlWrites();
    void setFirmware(uint16_t v);

private:
    void setup();
    uint32_t read(uint32_t off, unsigned size);
    void write(uint32_t off, unsigned size, uint32_t value);
    bool pendingLocked() const;
    void maybeRaise();
    void raise();
    void eventLocked(unsigned code);
    void pushFifoLocked(unsigned code);
    uint32_t counterLocked() const;
    void levelChanged();

    bool pmc_ = false;
    unsigned slot_ = 0;
    uint8_t line_ = 0;
    std::shared_ptr<bspSim::Region> csr_, regs_, plx_;
    std::shared_ptr<bspSim::PciDevice> pci_;
    Eeprom eeprom_;

    mutable std::mutex lock_;
    uint16_t ctl_ = 0;          // settings and flags, without the status bits 1 and 7
    uint16_t irqEn_ = 0;
    uint16_t ramAddr_ = 0;
    uint16_t ram_[2][256] = {};
    uint16_t dbCtl_ = 0;
    bool armed_ = false;
    uint32_t missedBuffers_ = 0;
    bool asserted_ = false;
    uint16_t vector_ = 0;
    uint32_t counter_ = 0;      // with the event clock: the count at clockFrom_
    double clockHz_ = 0;
    std::chrono::steady_clock::time_point clockFrom_, heartbeat_;
    bool heartbeatFlagged_ = false;
    uint32_t secondsSR_ = 0;
    uint32_t time_ = 0;
    int busyReads_ = 0;
    int clearBusyReads_ = 3;
    std::deque<uint32_t> fifo_; // code | time << 8
    unsigned fired_[16] = {};
    std::vector<uint16_t> ctlWrites_;
    std::atomic<unsigned> raised_{0};
};

/* Event-definition marks of one pattern, bit i for EDEF i (0..19): active in the pulse (word 4
 * of the modifiers), and the four EDEF masks. */
struct EdefMarks {
    uint32_t active = 0;
    uint32_t avgDone = 0;
    uint32_t minor = 0;
    uint32_t major = 0;
    uint32_t init = 0;
};
constexpr uint32_t edefBits = 0xFFFFF;

/* The event generator, as the accelerator's timing system drives the fibre. At each fiducial:
 * the data buffer (a timing pattern by default), the reset of the receiver's event counter,
 * event code 1, the codes queued for that fiducial; at the first fiducial of each second also
 * that second shifted in (codes 0x70/0x71, most significant bit first) and the heartbeat
 * (0x7A). It gives the receiver its event clock (119 MHz) while it runs.
 *
 * Its patterns: pulse identifiers advance by one per fiducial period and wrap from 131039 to
 * 0; time slots 1..6 in turn (pulse identifier mod 6, plus 1); the modulo-720 marker on every
 * 720th pulse (identifier mod 720 = 0); the MPS word valid; the beam code each time slot is
 * given (none by default); EDEF marks as a test asks; the time of day of the host.
 *
 * Faults, each for a while or for the next fiducials: data buffers of the wrong size or with
 * a checksum error, a late or doubled fiducial, a pause (the periods pass, their pulses are
 * lost, the heartbeat goes on), a silent fibre (nothing at all: the heartbeat too is lost), a
 * pattern time away from the host's. A host that holds the generator up loses the periods it
 * missed as a real one would, rather than sending them late in a burst. */
class Generator {
public:
    explicit Generator(Card &card);
    ~Generator();
    static constexpr double kEventClockHz = 119e6;
    static constexpr uint32_t kPulseIds = 131040;
    void start(double rateHz = 360.0);
    void stop();
    /* The next fiducial now (what the running generator does at each period). */
    void fiducial();
    /* The buffer sent with that pulse (before marks and buffer faults). */
    std::function<std::vector<uint8_t>(uint32_t pulseId)> pattern;
    /* Codes sent after the next fiducial's code 1. */
    void queue(unsigned code);
    /* Marks for the next pattern not yet marked: each call marks one more pattern. */
    void mark(const EdefMarks &m);
    size_t marksPending();
    /* ORs the marks into a 52-byte PATTERN message (others are left as they are). */
    static void applyMarks(std::vector<uint8_t> &bytes, const EdefMarks &m);
    uint32_t fiducials() const { return count_; }
    /* What the running generator did, as the timing system's own counters would tell: the
     * pulse identifier the next fiducial carries, fiducials sent, periods whose pulses were
     * lost because the host held the generator past them, periods paused or silent, and the
     * longest the host held a period past its time since the last call (s). */
    struct Counts {
        uint32_t pulseId;
        uint32_t fiducials;
        uint32_t lostPeriods;
        uint32_t quietPeriods;
        double longestHold;
    };
    Counts counts();
    /* The pulse identifier the next fiducial carries. */
    void setPulseId(uint32_t id);
    /* Beam code (0..31) in the patterns of time slot `timeSlot` (1..6; 0: every slot). */
    void beamCode(unsigned timeSlot, unsigned code);
    /* The next `count` data buffers with `size` bytes (0: their own size), and with the
     * checksum error flag when asked. */
    void badBuffers(unsigned count, unsigned size, bool checksumError);
    void pause(bool paused);
    /* Nothing on the fibre for that long from now. */
    void silence(double seconds);
    /* The next fiducial that much after its time. */
    void lateFiducial(double seconds);
    /* The next fiducial sent twice. */
    void doubleFiducial();
    /* Pattern times (and the seconds shifted in) this many seconds from the host's. */
    void timeOffset(int32_t seconds);
    /* A 52-byte PATTERN message (the layout the timing layer decodes) for that pulse: its time
     * slot, modulo-720 marker and a valid MPS word, that beam code, and the host's current time
     * moved by offset seconds with the pulse identifier in the low 17 bits of its
     * nanoseconds. */
    static std::vector<uint8_t> defaultPattern(uint32_t pulseId, unsigned beamCode = 0,
                                               int32_t offset = 0);

private:
    struct Fiducial;
    void step();
    void send(const Fiducial &f, bool again);
    void secondCodesLocked(std::vector<unsigned> &codes);
    Card &card_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool run_ = false;
    std::vector<unsigned> queued_;
    std::deque<EdefMarks> marks_;
    std::atomic<uint32_t> count_{0};
    uint32_t pulse_ = 0;
    unsigned beam_[7] = {};
    unsigned badCount_ = 0, badSize_ = 0;
    bool badChecksum_ = false;
    bool paused_ = false, twice_ = false;
    double late_ = 0;
    std::chrono::steady_clock::time_point silentUntil_;
    int32_t offset_ = 0;
    int64_t second_ = -1; // the last second shifted in
    uint32_t lostPeriods_ = 0, quietPeriods_ = 0;
    std::chrono::steady_clock::duration longestHold_{};
};

/* Other simulated hardware on the timing fibre (a peer that stamps its data with the pulse) hangs
 * here: every generator calls each hook at each fiducial it sends, on its own thread, once the
 * fiducial's buffer and code 1 are out, with that fiducial's pulse identifier (the one its
 * pattern carries, also when a fault spoils the buffer) and the buffer. A hook must be quick
 * and must not add or remove hooks. */
using FiducialHook = std::function<void(uint32_t pulseId, const std::vector<uint8_t> &buffer)>;
int addFiducialHook(FiducialHook hook); // a handle for removeFiducialHook
void removeFiducialHook(int handle);

/* The receiver that a crate file put in that VME slot, and its generator; null when none. */
Card *crateCard(unsigned slot);
Generator *crateGenerator(unsigned slot);

} // namespace simEvr

/* For the boot program's shell, which calls by name with integers (pass every argument). The
 * receiver is the one the crate file put in VME slot `slot`; each returns 0, or -1 with a
 * message.
 *   simEvrEvent 5,40            the receiver gets event code 40 from the fibre now
 *   simEvrEdef 5,8,8,0,0,0      the generator's next unmarked pattern has EDEF 3 active and
 *                               averaged (masks: active, avgDone, minor, major, init)
 *   simEvrBeam 5,1,4            beam code 1 in time slot 4's patterns (slot 0: all; code 0:
 *                               none)
 *   simEvrBadBuffer 5,48,0,3    the next 3 data buffers 48 bytes long (size 0: their own
 *                               size; checksum 1: flagged with a checksum error)
 *   simEvrViolation 5           a receive violation on the link now
 *   simEvrDelayedIrq 5          the receiver's delayed interrupt (event 256) now
 *   simEvrHeartbeatLoss 5,2500  nothing on the fibre for 2.5 s: fiducials, patterns and the
 *                               heartbeat stop (lost after 1.6 s)
 *   simEvrPause 5, simEvrResume 5
 *                               fiducials and patterns stop, their pulses are lost; the
 *                               heartbeat goes on
 *   simEvrLateFiducial 5,5      the next fiducial 5 ms late
 *   simEvrDoubleFiducial 5      the next fiducial sent twice
 *   simEvrTimeOffset 5,11       pattern times 11 s ahead of the host's clock (0: none)
 *   simEvrCounts 5              prints what the generator did (Generator::counts) and the
 *                               buffers its card missed (Card::missedBuffers): "evr
 *                               generator in slot 5: pulse P, fiducials F, lost periods L,
 *                               quiet periods Q, longest hold H s; buffers the card missed M" */
extern "C" {
int simEvrEvent(int slot, int code);
int simEvrEdef(int slot, int active, int avgDone, int minor, int major, int init);
int simEvrBeam(int slot, int beamCode, int timeSlot);
int simEvrBadBuffer(int slot, int size, int checksumError, int count);
int simEvrViolation(int slot);
int simEvrDelayedIrq(int slot);
int simEvrHeartbeatLoss(int slot, int ms);
int simEvrPause(int slot);
int simEvrResume(int slot);
int simEvrLateFiducial(int slot, int ms);
int simEvrDoubleFiducial(int slot);
int simEvrTimeOffset(int slot, int seconds);
int simEvrCounts(int slot);
}

#endif
