/*
 * Checks the rumb conversion helpers against fixed numbers: range codes and their full scales,
 * codes and AC values unpacked from packed words, data words read as IEEE floats, link checks,
 * channel positions and the ai conversion steps. Each case traces one packing or scaling rule, so
 * a change to a helper's bit layout or arithmetic shows up as a named mismatch.
 */
#include <gtest/gtest.h>

#include "rumbConv.h"

TEST(RumbConv, RangeCodesAndFullScales)
{
    // Each code halves the full scale of the one before it: code 0 is 10.24 V and code 10 is 10.24
    // / 2^10 = 0.01 V.
    const double scales[] = {10.24, 5.12, 2.56, 1.28, 0.64, 0.32, 0.16, 0.08, 0.04, 0.02, 0.01};
    for (unsigned code = 0; code <= 10; ++code) {
        double s = 0;
        ASSERT_TRUE(rumbFullScale(code, &s));
        EXPECT_DOUBLE_EQ(s, scales[code]);
    }
    double s = 0;
    // Only codes 0 to 10 have a full scale; anything above returns false.
    EXPECT_FALSE(rumbFullScale(11, &s));
    EXPECT_FALSE(rumbFullScale(255, &s));

    // Byte n % 4 of the word, counting from the least significant, is channel n's code, so n = 3
    // and n = 7 both read the top byte 0x0A = 10.
    const uint32_t word = 0x0A030201;   // channels 4k..4k+3 have codes 1, 2, 3, 10
    const unsigned codes[] = {1, 2, 3, 10};
    for (unsigned n = 0; n < 8; ++n)
        EXPECT_EQ(rumbRangeCode(word, n), codes[n % 4]) << n;
}

TEST(RumbConv, AcValuesByChannelAndRange)
{
    // The low 16 bits belong to the even channel and the high 16 bits to the odd one, each read as
    // a signed value.
    const uint32_t word = 0xC0001000;   // even channel 0x1000, odd channel -0x4000
    EXPECT_EQ(rumbAcRaw(word, 6), 0x1000);
    EXPECT_EQ(rumbAcRaw(word, 7), -0x4000);
    struct Case {
        int16_t raw;
        unsigned code;
        bool ok;
        double volts;
    } cases[] = {
        {0x1000, 0, true, 2.56}, {-0x4000, 0, true, -10.24}, {16384, 10, true, 0.01},
        {0, 3, true, 0.0},       {100, 11, false, 0.0},
    };
    // Volts are raw / 16384 times the full scale: 0x1000 at code 0 is 4096 / 16384 × 10.24 = 2.56,
    // and an invalid code fails.
    for (const auto &c : cases) {
        double v = 0;
        EXPECT_EQ(rumbAcVolts(c.raw, c.code, &v), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.volts);
        }
    }
}

TEST(RumbConv, DataWordsAreIeeeFloats)
{
    EXPECT_FLOAT_EQ(rumbDataFloat(0x40490FDB), 3.14159274f);
    EXPECT_FLOAT_EQ(rumbDataFloat(0xC1200000), -10.0f);
    EXPECT_FLOAT_EQ(rumbDataFloat(0), 0.0f);
}

// A present board accepts channels 0 to 35 with the upper-case letters A, B, D or R (0) and
// refuses anything else (-2); an absent board gives 1 whatever the channel or letter.
TEST(RumbConv, LinkCheckAndChannelPositions)
{
    struct Case {
        bool present;
        int chan;
        char letter;
        int result;
    } cases[] = {
        {true, 5, 'D', 0},  {true, 5, 'B', 0},   {true, 31, 'A', 0}, {true, 0, 'R', 0},
        {true, 35, 'D', 0}, {true, 36, 'D', -2}, {true, -1, 'D', -2}, {true, 5, 'X', -2},
        {true, 5, 'd', -2}, {false, 5, 'D', 1},  {false, 99, 'X', 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rumbLinkCheck(c.present, c.chan, c.letter), c.result) << c.chan << c.letter;

    struct Pos {
        unsigned n;
        char letter;
        int16_t lchan;
        uint32_t mask;
        int shift;
    } pos[] = {
        {6, 'R', 4, 0x00FF0000u, 16}, {7, 'R', 4, 0xFF000000u, 24}, {8, 'R', 8, 0xFFu, 0},
        {6, 'A', 6, 0x0000FFFFu, 0},  {7, 'A', 6, 0xFFFF0000u, 16}, {7, 'D', 7, 0xFFFFFFFFu, 0},
    };
    // R groups four channels per word by byte, A two per word by 16-bit half, and D takes a whole
    // word: n = 7 with R gives lchan 4, byte 3, shift 24.
    for (const auto &p : pos) {
        rumbChanPos r = rumbChanPosOf(p.n, p.letter);
        EXPECT_EQ(r.lchan, p.lchan) << p.n << p.letter;
        EXPECT_EQ(r.mask, p.mask) << p.n << p.letter;
        EXPECT_EQ(r.shift, p.shift) << p.n << p.letter;
    }
}

TEST(RumbConv, AiConversionAsTheDeviceSupportDoesIt)
{
    rumbAiFields f{};
    f.init = 1;
    rumbAiConvert(2.5, &f);
    EXPECT_DOUBLE_EQ(f.val, 2.5);
    EXPECT_EQ(f.init, 0);

    f = {};
    f.roff = 1; f.aslo = 2; f.aoff = 0.5; f.init = 1;
    // Here roff is added before the aslo scaling, and aoff after it: (2 + 1) × 2 + 0.5 = 6.5.
    rumbAiConvert(2.0, &f);
    EXPECT_DOUBLE_EQ(f.val, 6.5);

    f = {};
    // With linr set, the value is 4 × eslo + egul = 4 × 0.5 − 1 = 1; with linr clear, eslo and
    // egul are ignored.
    f.linr = 1; f.eslo = 0.5; f.egul = -1; f.init = 1;
    rumbAiConvert(4.0, &f);
    EXPECT_DOUBLE_EQ(f.val, 1.0);
    f.linr = 0;
    rumbAiConvert(4.0, &f);
    EXPECT_DOUBLE_EQ(f.val, 4.0);

    // Smoothing: the first pass takes the value, later ones blend.
    f = {};
    f.smoo = 0.5; f.init = 1;
    rumbAiConvert(10.0, &f);
    EXPECT_DOUBLE_EQ(f.val, 10.0);
    // After the first pass clears init, the result is smoo × old + (1 − smoo) × new = 0.5 × 10 +
    // 0.5 × 20 = 15.
    rumbAiConvert(20.0, &f);
    EXPECT_DOUBLE_EQ(f.val, 15.0);
}
