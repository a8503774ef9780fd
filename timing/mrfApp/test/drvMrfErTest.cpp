// The event receiver driver against the simulated card: configuration of the VME and PMC
// forms, the interrupt handler's decoding and acknowledges, the event RAM, reset and the
// receive-link health.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include <bsp/VME.h>
#include <libcpu/io.h>
#include <bspSim.h>

#include "capturedOutput.h"
#include "drvMrfEr.h"
#include "simEvr.h"

namespace {

// Collects what the driver's handlers receive. Handlers run from the simulated interrupt, so the
// mutex guards every access, and tests read only after interruptSync while holding the lock.
struct Seen {
    std::mutex lock;
    std::vector<std::pair<int, uint32_t>> events;
    std::vector<int> errors;
    std::vector<std::vector<uint32_t>> buffers;
    std::vector<bool> bufferErrors;
};
// Handlers are plain function pointers with a fixed signature, so they reach the fixture through
// this pointer. SetUp sets it and TearDown clears it.
Seen *seen = nullptr;

void onEvent(ErCardStruct *, epicsInt16 e, epicsUInt32 t)
{
    std::lock_guard<std::mutex> g(seen->lock);
    seen->events.emplace_back(e, t);
}
void onError(ErCardStruct *, int e)
{
    std::lock_guard<std::mutex> g(seen->lock);
    seen->errors.push_back(e);
}
void onBuffer(ErCardStruct *c, epicsInt16 size, void *data)
{
    std::lock_guard<std::mutex> g(seen->lock);
    auto *w = static_cast<uint32_t *>(data);
    // size is in bytes and becomes size/4 words: 52 bytes give 13 words.
    seen->buffers.emplace_back(w, w + size / 4);
    // The card's error flag is sampled while the handler runs.
    seen->bufferErrors.push_back(c->DBuffError != 0);
}

// Configures with level 4 and returns whatever ErConfigure printed to stdout.
std::string configureOutput(int card, uint32_t addr, int form, int *status, uint32_t vector = 0x60)
{
    vexaCaptureStdout();
    *status = ErConfigure(card, addr, vector, 4, form);
    return vexaGetCapturedStdout();
}

class ErVme : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen = &seen_;
        int status;
        configureOutput(0, 0x300000, ER_FORM_VME, &status);
        ASSERT_EQ(status, 0);
        c = ErGetCardStruct(0);
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override { seen = nullptr; }
    // Handlers are registered before ErFinishDrvInit(1) is called.
    void handlers()
    {
        ErRegisterDevEventHandler(c, onEvent);
        ErRegisterDevErrorHandler(c, onError);
        ErRegisterDevDBuffHandler(c, onBuffer);
        ErFinishDrvInit(1);
    }
    // Changes the driver's table, then ErUpdateRam loads it into the inactive RAM and switches to
    // it (see UpdateRamAlternatesAndProgramRamRefusesTheActiveOne).
    void mapEvent(unsigned code, uint16_t mask)
    {
        c->ErEventTab[code] = mask;
        ErUpdateRam(c, c->ErEventTab);
    }
    Seen seen_;
    simEvr::Card card{simEvr::Vme{5, 0x300000}};
    ErCardStruct *c = nullptr;
};

// Reads CR/CSR bytes with AM 0x2f, where slot N starts at N<<19. The four decoder bytes sit 4
// apart and read 0x003000F4: 0x30 gives the address 0x300000, and 0xF4 is AM 0x3D shifted left by
// 2.
TEST_F(ErVme, ConfigurationProgramsDecoderLevelAndReferenceClock)
{
    // The address decoder of function 0: A24 0x300000 with AM 0x3D in bits 2-7.
    auto image = [&](uint32_t off) {
        unsigned long local;
        BSP_vme2local_adrs(0x2f, (5u << 19) + off, &local);
        return *reinterpret_cast<volatile uint8_t *>(local);
    };
    EXPECT_EQ(image(0x7FF63), 0x00);
    EXPECT_EQ(image(0x7FF67), 0x30);
    EXPECT_EQ(image(0x7FF6B), 0x00);
    EXPECT_EQ(image(0x7FF6F), 0xF4);
    EXPECT_EQ(image(0x7FB03), 4); // interrupt level in the user CSR
    EXPECT_EQ(card.regs().get32(0x80), 0x018741ADu);
    EXPECT_EQ(card.regs().get16(0x20), 0x60);
    EXPECT_EQ(c->Slot, 5);
    EXPECT_TRUE(ErMasterEnableGet(c));
}

TEST_F(ErVme, RefusalsGiveMinusOneAndTheirText)
{
    struct Case {
        int card;
        int form;
        const char *text;
    };
    // Cases run in order after SetUp has configured card 0. Card 4 fails because the only
    // simulated VME board is already taken. The PMC case fails because this fixture has no PMC
    // card; 6718 and 4296 are 0x1A3E and 0x10C8, the IDs evrEEPROMFixup writes.
    const Case cases[] = {
        {21, ER_FORM_VME, "ErConfigure: Card number 21 is invalid, must be 0-20\n"},
        {-1, ER_FORM_VME, "ErConfigure: Card number -1 is invalid, must be 0-20\n"},
        {0, ER_FORM_VME, "ErConfigure: Card number 0 has already been configured\n"},
        {3, 7, "ErConfigure: unrecognized EVR form factor: 7\n"},
        {4, ER_FORM_VME, "ErConfigure: VME64x scan found no EVR instance 1\n"},
        {5, ER_FORM_EMBEDDED, "ErConfigure: Only one Embedded EVR instance allowed\n"},
        {6, ER_FORM_PMC, "ErConfigure: epicsPciFindDevice unable to find match for subsystem vendorid 6718, device 4296 and instance #6.\n"},
    };
    for (const Case &k : cases) {
        int status;
        std::string out = configureOutput(k.card, 0x400000, k.form, &status);
        EXPECT_EQ(status, -1) << k.text;
        EXPECT_EQ(out, k.text);
    }
    // After ErDrvInit, every configuration is refused.
    ErDrvInit();
    int status;
    EXPECT_EQ(configureOutput(9, 0x500000, ER_FORM_VME, &status),
              "ErConfigure: Cannot change configuration after iocInit has been called.\n");
    EXPECT_EQ(status, -1);
}

// Boards are taken in slot order, so card 1 gets slot 7. Function 1's decoder starts 16 bytes
// after function 0's, and its second byte 0x40 gives address 0x400000.
TEST(ErVmeSearch, TheSecondCardTakesTheSecondBoardFound)
{
    simEvr::Card a{simEvr::Vme{3, 0x300000}}, b{simEvr::Vme{7, 0x400000, 0x455246E6}};
    int s0, s1;
    configureOutput(0, 0x300000, ER_FORM_VME, &s0);
    std::string out1 = configureOutput(1, 0x400000, ER_FORM_VME, &s1, 0x61);
    ASSERT_EQ(s0, 0);
    ASSERT_EQ(s1, 0) << out1;
    EXPECT_EQ(ErGetCardStruct(0)->Slot, 3);
    EXPECT_EQ(ErGetCardStruct(1)->Slot, 7);
    // Board 0x455246E6 decodes through function 1.
    unsigned long local;
    BSP_vme2local_adrs(0x2f, (7u << 19) + 0x7FF63 + 16 + 4, &local);
    EXPECT_EQ(*reinterpret_cast<volatile uint8_t *>(local), 0x40);
}

// The tick set before the event becomes its timestamp. Code 41 has no RAM entry, so it never
// reaches the FIFO.
TEST_F(ErVme, EventsReachTheHandlerWithCodeAndTime)
{
    handlers();
    mapEvent(40, 0x8001);
    ErEventIrq(c, 1);
    card.tick(0x123456);
    card.event(40);
    card.event(41); // not mapped to the FIFO
    bspSim::interruptSync();
    std::lock_guard<std::mutex> g(seen->lock);
    ASSERT_EQ(seen->events.size(), 1u);
    EXPECT_EQ(seen->events[0].first, 40);
    EXPECT_EQ(seen->events[0].second, 0x123456u);
    EXPECT_EQ(card.fired(0), 1u);
}

// 300 codes wait in the FIFO while the interrupt is off. One interrupt takes 256 of them and
// leaves 44.
TEST_F(ErVme, OneInterruptTakesAtMost256FifoEntries)
{
    handlers();
    mapEvent(7, 0x8000);
    card.events(std::vector<unsigned>(300, 7)); // queued while the event interrupt is off
    EXPECT_EQ(card.fifoDepth(), 300u);
    ErEventIrq(c, 1);
    bspSim::interruptSync();
    std::lock_guard<std::mutex> g(seen->lock);
    EXPECT_EQ(seen->events.size(), 256u);
    EXPECT_EQ(card.fifoDepth(), 44u);
}

// The first buffer of 52 bytes arrives as 13 big-endian words (0x01020304 …) and is not flagged.
// The second is sent with the card's error flag and arrives with the same words, flagged. The
// third claims 4000 bytes and arrives as 512 words (2048 bytes), flagged. Only the second and
// third report error 5.
TEST_F(ErVme, DataBuffersAreCopiedFlaggedAndRearmed)
{
    handlers();
    ErEnableDBuff(c, 1);
    ErDBuffIrq(c, 1);
    std::vector<uint8_t> bytes(52);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i + 1);
    card.dataBuffer(bytes);
    bspSim::interruptSync();
    card.dataBuffer(bytes, true); // re-armed: taken, flagged
    bspSim::interruptSync();
    std::vector<uint8_t> big(4000, 0xAB);
    card.dataBuffer(big); // says more than the card's copy holds
    bspSim::interruptSync();
    std::lock_guard<std::mutex> g(seen->lock);
    ASSERT_EQ(seen->buffers.size(), 3u);
    ASSERT_EQ(seen->buffers[0].size(), 13u);
    EXPECT_EQ(seen->buffers[0][0], 0x01020304u);
    EXPECT_EQ(seen->buffers[0][12], 0x31323334u);
    EXPECT_FALSE(seen->bufferErrors[0]);
    EXPECT_TRUE(seen->bufferErrors[1]);
    EXPECT_EQ(seen->buffers[1], seen->buffers[0]);
    EXPECT_TRUE(seen->bufferErrors[2]);
    EXPECT_EQ(seen->buffers[2].size(), 512u);
    EXPECT_EQ(c->DBuffSize, 2048);
    EXPECT_EQ(seen->errors, (std::vector<int>{5, 5}));
}

// With no buffer handler, re-arm bit 0x8000 at 0x7A stays clear. The card then drops the second
// buffer and raises one interrupt in total.
TEST_F(ErVme, WithoutABufferHandlerTheBufferIsNotRearmed)
{
    ErRegisterDevEventHandler(c, onEvent);
    ErFinishDrvInit(1);
    ErEnableDBuff(c, 1);
    ErDBuffIrq(c, 1);
    card.dataBuffer(std::vector<uint8_t>(8, 1));
    bspSim::interruptSync();
    EXPECT_EQ(card.regs().get16(0x7A) & 0x8000, 0);
    card.dataBuffer(std::vector<uint8_t>(8, 2)); // not armed: the card drops it
    bspSim::interruptSync();
    EXPECT_EQ(card.interruptsRaised(), 1u);
}

// Every source fires with no handler registered, and the flags and FIFO must still be cleared.
TEST_F(ErVme, CardWithoutHandlersSurvivesEveryInterruptSource)
{
    ErFinishDrvInit(1);
    mapEvent(9, 0x8000);
    ErEnableIrq(c, 0x3B);
    ErEnableDBuff(c, 1);
    card.violation();
    card.heartbeatLost();
    card.event(9);
    card.delayedInterrupt();
    card.dataBuffer(std::vector<uint8_t>(16, 3));
    bspSim::interruptSync();
    EXPECT_EQ(c->RxvioCount, 1u);
    // 0x1815 covers bits 12, 11, 4, 2 and 0: heartbeat lost, event interrupt, delayed interrupt,
    // FIFO full and RXVIO.
    EXPECT_EQ(card.control() & 0x1815, 0); // every flag acknowledged
    EXPECT_EQ(card.fifoDepth(), 0u);
}

// ErCheckTaxi reports the counted violation once, then false, even though the card's flag was
// already acknowledged.
TEST_F(ErVme, ReceiveViolationStaysVisibleUntilSeen)
{
    handlers();
    ErTaxiIrq(c, 1);
    card.violation();
    bspSim::interruptSync();
    EXPECT_EQ(c->RxvioCount, 1u);
    EXPECT_EQ(card.control() & 1, 0); // acknowledged on the card
    EXPECT_TRUE(ErCheckTaxi(c));      // still shown once
    EXPECT_FALSE(ErCheckTaxi(c));
    std::lock_guard<std::mutex> g(seen->lock);
    EXPECT_EQ(seen->errors, std::vector<int>{1});
}

// The delayed interrupt reaches the event handler as code 256 with time 0.
TEST_F(ErVme, DelayedInterruptIsEvent256)
{
    handlers();
    ErSetDirq(c, 1, 10, 2);
    ErEnableIrq(c, uint16_t(card.irqEnables() | 0x10));
    card.delayedInterrupt();
    bspSim::interruptSync();
    EXPECT_EQ(card.control() & 0x10, 0);
    std::lock_guard<std::mutex> g(seen->lock);
    ASSERT_EQ(seen->events.size(), 1u);
    EXPECT_EQ(seen->events[0], (std::pair<int, uint32_t>{256, 0}));
}

// Each update goes to the RAM that is not active: 0, then 1, 2, 1. The whole table is copied, so
// RAM 1 also holds 5's later value 0x0004. ProgramRam refuses the active RAM and any number other
// than 1 or 2.
TEST_F(ErVme, UpdateRamAlternatesAndProgramRamRefusesTheActiveOne)
{
    EXPECT_EQ(card.activeRam(), 0);
    mapEvent(5, 0x0003);
    EXPECT_EQ(card.activeRam(), 1);
    EXPECT_EQ(card.ram(1, 5), 0x0003);
    mapEvent(5, 0x0004);
    EXPECT_EQ(card.activeRam(), 2);
    EXPECT_EQ(card.ram(2, 5), 0x0004);
    mapEvent(6, 0x0001);
    EXPECT_EQ(card.activeRam(), 1);
    EXPECT_EQ(card.ram(1, 6), 0x0001);
    EXPECT_EQ(card.ram(1, 5), 0x0004);

    vexaCaptureStdout();
    ErProgramRam(c, c->ErEventTab, 1);
    ErProgramRam(c, c->ErEventTab, 3);
    EXPECT_EQ(vexaGetCapturedStdout(),
              "ErProgramRam: Card 0.  Attempt to program RAM 1 while it is active\n"
              "ErProgramRam: Card 0.  Invalid RAM number (3) requested\n");
}

TEST_F(ErVme, EnableIrqMasks)
{
    EXPECT_EQ(ErEnableIrq(c, 0x21), 0);
    EXPECT_EQ(card.irqEnables(), 0x21);
    EXPECT_EQ(ErEnableIrq(c, 0xFFFF), 0x01); // the low five sources only
    EXPECT_EQ(ErEnableIrq(c, 0), 0);
    EXPECT_EQ(card.irqEnables(), 0);
    EXPECT_EQ(card.control() & 0x4000, 0);
    // Writes the enables directly, leaving control bit 0x4000 off; ErEnableIrq then reads back 0.
    out_be16(&c->pEr->IrqEnables, 0x21); // sources enabled, interrupt enable off: reads 0
    EXPECT_EQ(ErEnableIrq(c, 0xFFFF), 0);
}

// The reset's control writes must contain 0x201F, 0x208F in that order and, later, 0x205F, 0x20CF.
// The last write must keep enable bit 0x8000. A busy bit that never clears must give -1 in well
// under 30 s.
TEST_F(ErVme, ResetSequenceAndADeadCardIsReported)
{
    card.clearControlWrites();
    EXPECT_EQ(ErResetAll(c), 0);
    std::vector<uint16_t> w = card.controlWrites();
    const std::vector<uint16_t> seq = {0x201F, 0x208F, 0x205F, 0x20CF};
    auto it = std::search(w.begin(), w.end(), seq.begin(), seq.begin() + 2);
    ASSERT_NE(it, w.end());
    auto it2 = std::search(it, w.end(), seq.begin() + 2, seq.end());
    ASSERT_NE(it2, w.end());
    EXPECT_EQ(w.back() & 0x8000, 0x8000);

    card.setClearBusyReads(-1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ErResetAll(c), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// kControlLog bounds the simulator's log, which must keep at least half of it. The alternating
// writes end with 0 and then 1.
TEST_F(ErVme, TheCardsControlLogKeepsTheLatestWritesAndStaysBounded)
{
    card.clearControlWrites();
    for (unsigned i = 0; i < 3 * simEvr::Card::kControlLog; i++)
        out_be16(&c->pEr->Control, uint16_t(i & 0x0001));
    std::vector<uint16_t> w = card.controlWrites();
    EXPECT_LE(w.size(), simEvr::Card::kControlLog);
    EXPECT_GE(w.size(), simEvr::Card::kControlLog / 2);
    EXPECT_EQ(w.back(), 1u);
    EXPECT_EQ(w[w.size() - 2], 0u);
}

TEST_F(ErVme, TicksAndReport)
{
    card.tick(0x12345);
    uint32_t t = 0;
    EXPECT_EQ(ErGetTicks(0, &t), 0);
    EXPECT_EQ(t, 0x12345u);
    // Card 3 is not configured.
    EXPECT_EQ(ErGetTicks(3, &t), -1);
    vexaCaptureStdout();
    ErDrvReport(1);
    std::string out = vexaGetCapturedStdout();
    EXPECT_NE(out.find("  Card 0 in slot 5.  Firmware Version = 1102.\n       Form factor = VME\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("       Address = 00300000,  Vector = 060,  Level = 4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("       Enabled,  0 Frame Errors\n"), std::string::npos) << out;
}

// The console on the given lines of standard input, then end of input; its output.
std::string console(const std::string &input)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    EXPECT_EQ(write(fds[1], input.data(), input.size()), ssize_t(input.size()));
    close(fds[1]);
    const int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    vexaCaptureStdout();
    ER();
    std::string out = vexaGetCapturedStdout();
    dup2(saved, 0);
    close(saved);
    return out;
}

TEST_F(ErVme, ConsoleRegisterDumpDecodesEachControlBit)
{
    struct Bit {
        int bit;
        const char *set, *unset;
    };
    const Bit bits[] = {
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
    // Both states are tried because bit 5's unset text is just "disabled". Mask 0xC340 keeps bits
    // 15, 14, 9, 8 and 6 of the current control.
    for (bool autoIncrement : {false, true}) {
        SCOPED_TRACE(autoIncrement);
        out_be16(&c->pEr->Control,
                 uint16_t((card.control() & 0xC340) | (autoIncrement ? 0x20 : 0)));
        ASSERT_EQ((card.control() & 0x20) != 0, autoIncrement);
        const std::string out = console("0\nz\nq\n");
        // The decoded value is the one the dump shows first.
        const size_t at = out.find("Control reg:    ");
        ASSERT_NE(at, std::string::npos) << out;
        // 16 is the length of "Control reg:    "; the next four characters are the value in hex.
        const unsigned ctl = std::stoul(out.substr(at + 16, 4), nullptr, 16);
        std::string want = "Card status info: \n";
        for (const Bit &b : bits) {
            char line[80];
            const bool on = ctl & (1u << b.bit);
            // Each expected line reads " NN is set: *text " or " NN  unset: *text ".
            std::snprintf(line, sizeof line, " %02d%s%s \n", b.bit, on ? " is set: *" : "  unset: *",
                          on ? b.set : b.unset);
            want += line;
        }
        want += "--\n";
        EXPECT_NE(out.find(want), std::string::npos) << out;
    }
}

TEST(ErReport, NoCards)
{
    vexaCaptureStdout();
    ErDrvReport(0);
    EXPECT_EQ(vexaGetCapturedStdout(),
              "\n-------------------- MRF Series 200 Event Receiver Card Hardware Report --------------------\n"
              "  No Event Receiver cards were configured\n");
}

// Two PMC devices exist. plxDefault still has the bridge's own IDs and must be passed over; card
// has the EVR IDs. Only ErConfigure's stdout is kept, in out.
class ErPmc : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen = &seen_;
        vexaCaptureStdout();
        vexaCaptureStderr();
        int status = ErConfigure(2, 0, 0, 0, ER_FORM_PMC);
        out = vexaGetCapturedStdout();
        vexaGetCapturedStderr();
        ASSERT_EQ(status, 0) << out;
        c = ErGetCardStruct(2);
    }
    void TearDown() override { seen = nullptr; }
    Seen seen_;
    simEvr::Card plxDefault{simEvr::Pmc{10, 0x9030, 0x10B5}}; // not an EVR to the driver
    simEvr::Card card{simEvr::Pmc{11}};
    ErCardStruct *c = nullptr;
    std::string out;
};

TEST_F(ErPmc, TakesTheDeviceWithEvrIdsAndSwapsThePairs)
{
    EXPECT_EQ(c->FormFactor, ER_FORM_PMC);
    // ErConfigure was given 0 for the vector; 11 comes from the device.
    EXPECT_EQ(c->IrqVector, 11);
    auto dev = card.pciDevice();
    // Slot packs the PCI address as bus<<8 | device<<3 | function.
    EXPECT_EQ(c->Slot, (dev->bus() << 8) | (dev->device() << 3) | dev->function());
    EXPECT_EQ(dev->bar(0)->get16(0x4C), 0x0043);
    EXPECT_NE(out.find("returns PCI addr"), std::string::npos);

    // 0x0001FFFF crosses a 16-bit half, so reading it back whole checks that both halves are
    // combined correctly.
    card.tick(0x0001FFFF);
    uint32_t t;
    ASSERT_EQ(ErGetTicks(2, &t), 0);
    EXPECT_EQ(t, 0x0001FFFFu);

    ErRegisterDevEventHandler(c, onEvent);
    ErFinishDrvInit(1);
    c->ErEventTab[1] = 0x8000;
    ErUpdateRam(c, c->ErEventTab);
    ErEventIrq(c, 1);
    card.event(1);
    bspSim::interruptSync();
    std::lock_guard<std::mutex> g(seen->lock);
    ASSERT_EQ(seen->events.size(), 1u);
    EXPECT_EQ(seen->events[0], (std::pair<int, uint32_t>{1, 0x1FFFF}));

    vexaCaptureStdout();
    ErDrvReport(0);
    std::string rep = vexaGetCapturedStdout();
    EXPECT_NE(rep.find("       Form factor = PMC\n"), std::string::npos) << rep;
}

} // namespace
