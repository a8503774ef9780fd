/*
 * Table-driven tests cover three areas. They check how calibration bytes decode to a slope and
 * offset, how corrected counts are clamped and truncated, and what the inverse gives. They also
 * parse and then check link strings, including null, empty, out-of-range and over-long parts.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "ip231Cal.h"

TEST(Ip231Cal, SlopeAndOffsetFromTheCalibrationBytes)
{
    struct Case {
        uint8_t bytes[4];
        double slope, offset;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x00}, 1.0, 0.0},
        {{0x00, 0x08, 0x00, 0x00}, 1.0, 2.0},
        {{0xFF, 0xF8, 0x00, 0x00}, 1.0, -2.0},
        {{0x00, 0x00, 0x01, 0x00}, 1.0 + 256.0 / 262144.0, -32.0},
        {{0x00, 0x04, 0xFF, 0x00}, 1.0 - 256.0 / 262144.0, 1.0 + 32.0},
        {{0x80, 0x00, 0x7F, 0xFF}, 1.0 + 32767.0 / 262144.0, -8192.0 - 32767 * 0.125},
    };
    // In the last byte row, 0x8000 reads as -32768, giving an offset term of -8192. 0x7FFF is
    // 32767, which subtracts 32767/8 and raises the slope by 32767/262144.
    for (const auto &c : cases) {
        double slope, offset;
        ip231CalFromBytes(c.bytes, &slope, &offset);
        EXPECT_DOUBLE_EQ(slope, c.slope);
        EXPECT_DOUBLE_EQ(offset, c.offset);
    }
}

// Some rows pin truncation rather than rounding. 1000 × 1.001 - 0.5 is 1000.5, which gives 1000,
// and 65534 + 0.9 gives 65534. The INT_MAX rows land far above 65535 and must clamp.
TEST(Ip231Cal, CorrectedCountIsTruncatedAndClampedInFloatingPoint)
{
    struct Case {
        int value;
        double slope, offset;
        uint16_t count;
    } cases[] = {
        {0x8000, 1.0, 0.0, 0x8000},
        {1000, 1.0, 2.75, 1002},
        {1000, 1.001, -0.5, 1000},
        {65535, 1.0, 1.0, 0xFFFF},
        {0, 1.0, -3.0, 0},
        {65534, 1.0, 0.9, 65534},
        {INT_MAX, 1.1, 0.0, 0xFFFF},       // beyond an int: clamped, not undefined
        {INT_MIN, 1.1, 0.0, 0},
        {INT_MAX, 1.0, 1e12, 0xFFFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ip231Correct(c.value, c.slope, c.offset), c.count);
    }
    // The inverse is not exact. Correct(1000) with offset 2.75 is 1002, but Uncorrect(1002) is
    // 999.25, which truncates to 999.
    EXPECT_EQ(ip231Uncorrect(1002, 1.0, 2.75), 999);
    EXPECT_EQ(ip231Uncorrect(0x8000, 1.0, 0.0), 0x8000);
}

TEST(Ip231Cal, LinkGrammar)
{
    struct Case {
        const char *text;
        ip231LinkStatus parsed, checked;
        const char *name;
        int channel;
    } cases[] = {
        {"dac0:3:DATA", ip231LinkOk, ip231LinkOk, "dac0", 3},
        {"dac0:0xF:DATA", ip231LinkOk, ip231LinkOk, "dac0", 15},
        {"dac0:16:DATA", ip231LinkOk, ip231LinkChannel, "dac0", 16},
        {"dac0:-1:DATA", ip231LinkOk, ip231LinkChannel, "dac0", -1},
        {"dac0:3:DATAX", ip231LinkOk, ip231LinkParam, "dac0", 3},
        {"dac0:3:data", ip231LinkOk, ip231LinkParam, "dac0", 3},
        {"dac0:3", ip231LinkFormat, ip231LinkOk, "", 0},
        {"dac0", ip231LinkFormat, ip231LinkOk, "", 0},
        {"", ip231LinkEmpty, ip231LinkOk, "", 0},
        {nullptr, ip231LinkEmpty, ip231LinkOk, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        ip231Link link{};
        ASSERT_EQ(ip231ParseLink(c.text, &link), c.parsed);
        // Rows that fail to parse stop here, so their name, channel and checked columns are not
        // compared.
        if (c.parsed != ip231LinkOk)
            continue;
        EXPECT_STREQ(link.name, c.name);
        EXPECT_EQ(link.channel, c.channel);
        EXPECT_EQ(ip231CheckLink(&link), c.checked);
    }
    // A name or parameter beyond its field is a format error, not an overflow.
    ip231Link link{};
    // Two hundred characters exceed the 40-byte name field and the 16-byte parameter field.
    EXPECT_EQ(ip231ParseLink((std::string(200, 'n') + ":1:DATA").c_str(), &link), ip231LinkFormat);
    EXPECT_EQ(ip231ParseLink(("dac0:1:" + std::string(200, 'D')).c_str(), &link), ip231LinkFormat);
}
