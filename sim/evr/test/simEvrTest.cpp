// The simulated receiver as a crate file makes it, driven by name as the boot shell does: event
// codes from the fibre, and event-definition marks in the generator's patterns.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <bsp/VME.h>
#include <bsp/bspExt.h>
#include <bspSim.h>
#include <libcpu/io.h>

#include "capturedOutput.h"
#include "simEvr.h"

namespace {

class CrateEvr : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        board_ = bspSim::createBoard("mrfEvr slot=7 address=0x500000 rate=0", error);
        ASSERT_TRUE(board_) << error;
        card = simEvr::crateCard(7);
        gen = simEvr::crateGenerator(7);
        ASSERT_NE(card, nullptr);
        ASSERT_NE(gen, nullptr);
    }
    void put(uint32_t off, uint16_t v)
    {
        out_be16(reinterpret_cast<volatile uint16_t *>(card->regs().localAddress() + off), v);
    }
    /* The data buffer the card received last, as words, and the card armed again. */
    std::vector<uint32_t> takeBuffer()
    {
        std::vector<uint32_t> w;
        for (uint32_t i = 0; i < 13; ++i)
            w.push_back(card->regs().get32(0x800 + 4 * i));
        put(0x7A, 0x9000);
        return w;
    }
    uint16_t get(uint32_t off)
    {
        return in_be16(reinterpret_cast<volatile uint16_t *>(card->regs().localAddress() + off));
    }
    /* The counter as the driver reads it: low, high, low again; the high half again when the
     * low one wrapped in between. */
    uint32_t ticks()
    {
        const uint16_t lo = get(0x0C);
        uint16_t hi = get(0x0E);
        const uint16_t lo2 = get(0x0C);
        if (lo > lo2)
            hi = get(0x0E);
        return uint32_t(hi) << 16 | lo2;
    }
    /* Fiducials as the card takes them: the pattern words of each, and its data buffer's size
     * and checksum flag; code 1 counted through the FIFO. */
    struct Seen {
        std::vector<uint32_t> words;
        unsigned size;
        bool checksumError;
    };
    std::vector<Seen> fiducials(int n)
    {
        std::vector<Seen> out;
        for (int i = 0; i < n; ++i) {
            gen->fiducial();
            const uint16_t db = get(0x7A);
            out.push_back({takeBuffer(), db & 0xFFFu, (db & 0x2000) != 0});
        }
        return out;
    }
    std::shared_ptr<void> board_;
    simEvr::Card *card = nullptr;
    simEvr::Generator *gen = nullptr;
};

TEST_F(CrateEvr, EventCodesByNameReachTheCardThroughItsEventRam)
{
    put(0x00, 0x8200); // enabled, mapping through RAM 1
    put(0x02, 40);
    put(0x04, 0x0001); // code 40 drives output 0
    EXPECT_EQ(simEvrEvent(7, 40), 0);
    EXPECT_EQ(simEvrEvent(7, 40), 0);
    EXPECT_EQ(simEvrEvent(7, 41), 0); // not mapped
    EXPECT_EQ(card->fired(0), 2u);
}

TEST_F(CrateEvr, BadCallsByNameAreRefusedWithAMessage)
{
    struct Case {
        int status;
        const char *message;
    };
    vexaCaptureStderr();
    const Case cases[] = {
        {simEvrEvent(8, 40), "simEvrEvent: no simulated event receiver in slot 8\n"},
        {simEvrEvent(-1, 40), "simEvrEvent: no simulated event receiver in slot -1\n"},
        {simEvrEvent(7, 0), "simEvrEvent: event code 0 is not 1..255\n"},
        {simEvrEvent(7, 256), "simEvrEvent: event code 256 is not 1..255\n"},
        {simEvrEdef(9, 8, 0, 0, 0, 0), "simEvrEdef: no simulated event receiver in slot 9\n"},
        {simEvrEdef(7, 1 << 20, 0, 0, 0, 0),
         "simEvrEdef: mask 0x100000 names an event definition above 19\n"},
        {simEvrEdef(7, 8, 0, 0, 0, -1),
         "simEvrEdef: mask 0xffffffff names an event definition above 19\n"},
    };
    const std::string err = vexaGetCapturedStderr();
    for (const Case &c : cases) {
        EXPECT_EQ(c.status, -1) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.message << "in:\n" << err;
    }
    EXPECT_EQ(gen->marksPending(), 0u);
}

// Each call marks one more pattern; the marks land in modifier word 4 and the four EDEF masks,
// and the patterns after them are plain again.
TEST_F(CrateEvr, EdefMarksByNameGoIntoSuccessivePatterns)
{
    put(0x7A, 0x9000); // data buffer enabled and armed
    ASSERT_EQ(simEvrEdef(7, 0x8, 0, 0, 0, 0x8), 0);
    ASSERT_EQ(simEvrEdef(7, 0x8, 0, 0x8, 0, 0), 0);
    ASSERT_EQ(simEvrEdef(7, 0x8 | 0x80000, 0x8, 0, 0x80000, 0), 0);
    EXPECT_EQ(gen->marksPending(), 3u);
    struct Expect {
        uint32_t active, avgDone, minor, major, init;
    };
    const Expect expected[] = {
        {0x8, 0, 0, 0, 0x8},
        {0x8, 0, 0x8, 0, 0},
        {0x80008, 0x8, 0, 0x80000, 0},
        {0, 0, 0, 0, 0},
    };
    uint32_t pulse = 0;
    for (const Expect &e : expected) {
        gen->fiducial();
        const auto w = takeBuffer();
        EXPECT_EQ(w[0], 0x00010001u); // PATTERN, version 1
        EXPECT_EQ(w[5], e.active);
        EXPECT_EQ(w[9], e.avgDone);
        EXPECT_EQ(w[10], e.minor);
        EXPECT_EQ(w[11], e.major);
        EXPECT_EQ(w[12], e.init);
        EXPECT_EQ(w[8] & 0x1FFFF, pulse++);
    }
    EXPECT_EQ(gen->marksPending(), 0u);
}

// Hardware beside the generator learns each fiducial's pulse, once per fiducial, in order,
// whatever the buffer holds.
TEST_F(CrateEvr, FiducialHooksSeeEachPulseIdentifier)
{
    std::vector<uint32_t> seen, other;
    const int h = simEvr::addFiducialHook([&seen](uint32_t id, const std::vector<uint8_t> &b) {
        seen.push_back(b.size() == 52 ? id : 0xBAD0000 | id);
    });
    const int h2 = simEvr::addFiducialHook(
        [&other](uint32_t id, const std::vector<uint8_t> &) { other.push_back(id); });
    for (int i = 0; i < 3; ++i)
        gen->fiducial();
    simEvr::removeFiducialHook(h2);
    gen->pattern = [](uint64_t) { return std::vector<uint8_t>(48, 0); };
    gen->fiducial();
    simEvr::removeFiducialHook(h);
    gen->fiducial();
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 0xBAD0003}));
    EXPECT_EQ(other, (std::vector<uint32_t>{0, 1, 2}));
}

// The patterns as the timing system sends them: time slots 1..6 in turn, the modulo-720
// marker, a valid MPS word, beam codes where asked, pulse identifiers wrapping at 131040.
TEST_F(CrateEvr, PatternsCarryTheTimingSystemsModifiers)
{
    put(0x7A, 0x9000);
    ASSERT_EQ(simEvrBeam(7, 1, 4), 0);
    ASSERT_EQ(simEvrBeam(7, 9, 2), 0);
    gen->setPulseId(131037);
    struct Expect {
        uint32_t pulse, timeSlot, beam;
        bool mod720;
    };
    const Expect expected[] = {
        {131037, 4, 1, false}, {131038, 5, 0, false}, {131039, 6, 0, false},
        {0, 1, 0, true},       {1, 2, 9, false},      {2, 3, 0, false},
    };
    const auto seen = fiducials(6);
    for (size_t i = 0; i < seen.size(); ++i) {
        const Expect &e = expected[i];
        const auto &w = seen[i].words;
        EXPECT_EQ(w[8] & 0x1FFFF, e.pulse);
        EXPECT_EQ(w[4] >> 29, e.timeSlot) << e.pulse;
        EXPECT_EQ((w[1] >> 8) & 0x1F, e.beam) << e.pulse;
        EXPECT_EQ((w[1] & 0x8000) != 0, e.mod720) << e.pulse;
        EXPECT_EQ(w[1] & 0x4000, 0u) << e.pulse; // never a synchronisation error
        EXPECT_EQ(w[6] & 1, 1u) << e.pulse;      // MPS word valid
        EXPECT_EQ(seen[i].size, 52u);
    }
    // Over 1440 pulses, the marker twice, 720 apart.
    std::vector<uint32_t> marked;
    for (const Seen &f : fiducials(1440))
        if (f.words[1] & 0x8000)
            marked.push_back(f.words[8] & 0x1FFFF);
    EXPECT_EQ(marked, (std::vector<uint32_t>{720, 1440}));
    EXPECT_EQ(simEvrBeam(7, 32, 1), -1);
    EXPECT_EQ(simEvrBeam(7, 1, 7), -1);
}

// Faults of the data buffer and of the fiducial, for the next fiducials only.
TEST_F(CrateEvr, BufferAndFiducialFaultsByName)
{
    put(0x7A, 0x9000);
    std::vector<uint32_t> ids;
    const int h = simEvr::addFiducialHook(
        [&ids](uint32_t id, const std::vector<uint8_t> &) { ids.push_back(id); });
    struct Case {
        const char *what;
        int (*inject)();
        std::vector<unsigned> sizes;
        std::vector<bool> checksum;
        std::vector<uint32_t> ids; // fiducials sent, by pulse identifier
    };
    static const Case cases[] = {
        {"wrong size", [] { return simEvrBadBuffer(7, 48, 0, 2); }, {48, 48, 52},
         {false, false, false}, {0, 1, 2}},
        {"checksum", [] { return simEvrBadBuffer(7, 0, 1, 1); }, {52, 52, 52},
         {true, false, false}, {3, 4, 5}},
        {"oversized with checksum", [] { return simEvrBadBuffer(7, 4095, 1, 1); }, {4095, 52, 52},
         {true, false, false}, {6, 7, 8}},
        {"doubled", [] { return simEvrDoubleFiducial(7); }, {52, 52, 52}, {false, false, false},
         {9, 9, 10, 11}},
    };
    for (const Case &c : cases) {
        ids.clear();
        ASSERT_EQ(c.inject(), 0) << c.what;
        const auto seen = fiducials(3);
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].size, c.sizes[i]) << c.what << " " << i;
            EXPECT_EQ(seen[i].checksumError, c.checksum[i]) << c.what << " " << i;
        }
        EXPECT_EQ(ids, c.ids) << c.what;
    }
    simEvr::removeFiducialHook(h);
    // A buffer that comes before the driver took the one before is lost and counted: the
    // card holds the first.
    const uint32_t missed = card->missedBuffers();
    ASSERT_EQ(simEvrBadBuffer(7, 48, 0, 1), 0);
    gen->fiducial();
    gen->fiducial();
    EXPECT_EQ(get(0x7A) & 0xFFFu, 48u);
    EXPECT_EQ(card->missedBuffers(), missed + 1);
    takeBuffer();
    gen->fiducial();
    EXPECT_EQ(get(0x7A) & 0xFFFu, 52u);
    EXPECT_EQ(card->missedBuffers(), missed + 1);
    vexaCaptureStdout();
    EXPECT_EQ(simEvrCounts(7), 0);
    const std::string counts = vexaGetCapturedStdout();
    EXPECT_NE(counts.find("; buffers the card missed " + std::to_string(missed + 1) + "\n"),
              std::string::npos) << counts;
    vexaCaptureStderr();
    EXPECT_EQ(simEvrBadBuffer(7, 4096, 0, 1), -1);
    EXPECT_EQ(simEvrBadBuffer(7, 48, 0, 0), -1);
    EXPECT_EQ(simEvrLateFiducial(7, 0), -1);
    EXPECT_EQ(simEvrHeartbeatLoss(7, 0), -1);
    EXPECT_EQ(simEvrPause(8), -1);
    const std::string err = vexaGetCapturedStderr();
    EXPECT_NE(err.find("simEvrBadBuffer: size is not 0..4095: 4096\n"), std::string::npos) << err;
    EXPECT_NE(err.find("simEvrPause: no simulated event receiver in slot 8\n"), std::string::npos)
        << err;
}

// The receiver's counter runs on the event clock of the fibre (119 MHz, through its
// prescaler) and the fiducial resets it; the seconds shift register holds the pattern's second.
TEST_F(CrateEvr, EventClockAndSecondsFromTheFibre)
{
    card->eventClock(simEvr::Generator::kEventClockHz);
    auto t0 = std::chrono::steady_clock::now(); // (bounds from before the reset)
    card->resetCounter();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint32_t n = ticks();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(n, uint32_t(0.020 * 119e6));
    EXPECT_LE(n, uint32_t(s * 119e6) + 1);
    put(0x2A, 119); // microseconds
    t0 = std::chrono::steady_clock::now();
    card->resetCounter();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = ticks();
    s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(n, 20000u);
    EXPECT_LE(n, uint32_t(s * 1e6) + 1);
    gen->fiducial(); // resets the counter
    EXPECT_LT(ticks(), uint32_t(s * 1e6));

    // (the clock the generator reads; time() may lag it by a tick at a second's turn)
    auto epicsNow = [] {
        using namespace std::chrono;
        return uint32_t(duration_cast<seconds>(system_clock::now().time_since_epoch()).count() -
                        631152000);
    };
    const uint32_t before = epicsNow();
    ASSERT_EQ(simEvrTimeOffset(7, 11), 0);
    gen->fiducial();
    gen->fiducial();
    const uint32_t secs =
        in_be32(reinterpret_cast<volatile uint32_t *>(card->regs().localAddress() + 0x54));
    EXPECT_GE(secs, before + 11);
    EXPECT_LE(secs, epicsNow() + 11);
    put(0x7A, 0x9000);
    gen->fiducial();
    EXPECT_LE(takeBuffer()[7] - secs, 1u); // the pattern's second, or the next one
}

// A pending interrupt that reached no handler (level 0, or a level not enabled) comes as soon
// as the level is set back.
TEST_F(CrateEvr, InterruptComesBackWithItsLevel)
{
    static std::atomic<int> calls{0};
    calls = 0;
    BSP_VME_ISR_t isr = [](void *regs, unsigned long) {
        ++calls;
        out_be16(static_cast<volatile uint16_t *>(regs), 0xC001); // acknowledge the violation
    };
    void *regs = reinterpret_cast<void *>(card->regs().localAddress());
    ASSERT_EQ(BSP_installVME_isr(0x61, isr, regs), 0);
    BSP_enableVME_int_lvl(4);
    put(0x20, 0x61);
    put(0x22, 0x01); // receive violations interrupt
    put(0x00, 0xC000);
    auto level = [](int l) {
        unsigned long local;
        ASSERT_EQ(BSP_vme2local_adrs(0x2F, (7u << 19) + 0x7FB00, &local), 0);
        uint8_t b[4] = {0, 0, 0, uint8_t(l)};
        ASSERT_EQ(bspExtMemProbe(reinterpret_cast<void *>(local), 1, 4, b), 0);
    };
    struct Step {
        int level;
        bool violation;
        int calls;
    };
    const Step steps[] = {
        {4, true, 1}, {0, true, 1}, {4, false, 2}, {3, true, 2}, {4, false, 3}, {4, true, 4},
    };
    for (const Step &st : steps) {
        level(st.level);
        if (st.violation) {
            ASSERT_EQ(simEvrViolation(7), 0);
        }
        bspSim::interruptSync();
        EXPECT_EQ(calls.load(), st.calls) << "level " << st.level;
    }
    BSP_removeVME_isr(0x61, isr, regs);
}

// The running generator: a late fiducial leaves a gap, a pause stops the fiducials but not
// the heartbeat, a silent fibre loses the heartbeat too; fiducials come back after both with
// the pulses of the time between lost.
TEST_F(CrateEvr, RunningGeneratorPausesAndFibreSilence)
{
    std::vector<std::pair<uint32_t, std::chrono::steady_clock::time_point>> ids;
    std::mutex m;
    const int h = simEvr::addFiducialHook([&](uint32_t id, const std::vector<uint8_t> &) {
        std::lock_guard<std::mutex> g(m);
        ids.emplace_back(id, std::chrono::steady_clock::now());
    });
    auto take = [&] {
        std::lock_guard<std::mutex> g(m);
        auto out = ids;
        ids.clear();
        return out;
    };
    auto heartbeatLost = [this] { return (card->control() & 0x1000) != 0; };
    gen->start(360);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(simEvrLateFiducial(7, 100), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto late = take();
    double gap = 0;
    for (size_t i = 1; i < late.size(); ++i)
        gap = std::max(gap, std::chrono::duration<double>(late[i].second - late[i - 1].second)
                                .count());
    EXPECT_GE(gap, 0.095);

    ASSERT_EQ(simEvrPause(7), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    take();
    gen->counts(); // its longest hold from here
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_TRUE(take().empty());
    // The heartbeat goes on through a pause (at most a second apart): only a host that held
    // the generator 0.6 s could let the card see none for 1.6 s.
    const double heldInPause = gen->counts().longestHold;
    if (heldInPause < 0.6) {
        EXPECT_FALSE(heartbeatLost()) << "generator held at most " << heldInPause << " s";
    }
    ASSERT_EQ(simEvrResume(7), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto resumed = take();
    ASSERT_FALSE(resumed.empty());
    EXPECT_GE((resumed[0].first - late.back().first + 131040) % 131040, 700u); // 2 s of pulses lost

    const auto silent = std::chrono::steady_clock::now();
    ASSERT_EQ(simEvrHeartbeatLoss(7, 1800), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    take();
    gen->counts();
    // The last heartbeat came at most a second before the silence, so the card, watching at
    // every period, flags its loss in the silence's last 0.2 s at the latest; only a host that
    // held the generator through all of that 0.2 s keeps it from looking then.
    bool lost = false;
    for (auto end = silent + std::chrono::milliseconds(4000);
         !(lost = heartbeatLost()) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double heldInSilence = gen->counts().longestHold;
    EXPECT_TRUE(lost || heldInSilence >= 0.2) << "generator held at most " << heldInSilence << " s";
    // (a loaded host may oversleep into the fiducials after the silence)
    for (const auto &f : take())
        EXPECT_GE(f.second - silent, std::chrono::milliseconds(1800)) << f.first;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(take().empty());
    gen->stop();
    simEvr::removeFiducialHook(h);
}

// The generator counts what it did: the fiducials it sent and the periods it stayed quiet, each
// period moving the pulse identifier on; a fiducial made late on purpose is no hold of the host.
// By name the counts are printed.
TEST_F(CrateEvr, RunningGeneratorCountsItsPeriods)
{
    gen->start(360);
    ASSERT_EQ(simEvrLateFiducial(7, 100), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const simEvr::Generator::Counts a = gen->counts();
    ASSERT_EQ(simEvrPause(7), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(simEvrResume(7), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gen->stop();
    const simEvr::Generator::Counts b = gen->counts();
    EXPECT_GT(b.fiducials, a.fiducials);
    EXPECT_GE(b.quietPeriods - a.quietPeriods, 50u); // 0.3 s at 360 Hz, less what a load takes
    EXPECT_EQ((b.pulseId - a.pulseId + simEvr::Generator::kPulseIds) % simEvr::Generator::kPulseIds,
              b.fiducials - a.fiducials + b.quietPeriods - a.quietPeriods + b.lostPeriods -
                  a.lostPeriods);
    if (b.lostPeriods == 0) {
        EXPECT_LT(a.longestHold, 0.09) << "the late fiducial counted as a hold";
    }
    vexaCaptureStdout();
    EXPECT_EQ(simEvrCounts(7), 0);
    const std::string out = vexaGetCapturedStdout();
    EXPECT_EQ(out.rfind("evr generator in slot 7: pulse ", 0), 0u) << out;
    EXPECT_NE(out.find(", fiducials " + std::to_string(b.fiducials) + ", lost periods "),
              std::string::npos) << out;
}

TEST(CrateEvrGone, ABoardTakenOutOfTheCrateIsNoLongerReachable)
{
    std::string error;
    auto board = bspSim::createBoard("mrfEvr slot=9 address=0x600000 rate=0", error);
    ASSERT_TRUE(board) << error;
    EXPECT_NE(simEvr::crateCard(9), nullptr);
    board.reset();
    EXPECT_EQ(simEvr::crateCard(9), nullptr);
    EXPECT_EQ(simEvr::crateGenerator(9), nullptr);
}

} // namespace
