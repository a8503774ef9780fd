// The simulated receiver as a crate file makes it, driven by name as the boot shell does: event
// codes from the fibre, and event-definition marks in the generator's patterns.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <bspSim.h>
#include <libcpu/io.h>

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
    ::testing::internal::CaptureStderr();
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
    const std::string err = ::testing::internal::GetCapturedStderr();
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

// Hardware beside the generator learns each fiducial's pulse, once per fiducial, in order; a
// buffer that is no pattern carries none.
TEST_F(CrateEvr, FiducialHooksSeeEachPulseIdentifier)
{
    std::vector<uint32_t> seen, other;
    const int h = simEvr::addFiducialHook([&seen](uint32_t id, const std::vector<uint8_t> &b) {
        seen.push_back(b.size() == 52 ? id : 0xBAD);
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
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2, 0xBAD}));
    EXPECT_EQ(other, (std::vector<uint32_t>{0, 1, 2}));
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
