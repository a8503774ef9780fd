/*
 * GoogleTest cases for the calibration correction and the link grammar. The correction is checked
 * at each calibration point of the five-point table, at both clamps, at three-point points and
 * midpoints, and for a non-decreasing result over the whole raw range. Other calibration types and
 * words that do not rise are checked separately. Links go through hytecParseLink, then, only when
 * that succeeds, hytecCheckLink with 16 channels, the same order a device support uses.
 */
#include <gtest/gtest.h>

#include <string>

#include "hy8413Cal.h"

namespace {
// Calibration words as a card might carry them (offset binary, about 10 V full scale).
const uint16_t g[5] = {100, 16500, 32800, 49100, 65400};
}

// Each raw value is traced to the segment that holds it; g3 falls on the g2..g3 segment:
// (49100-32800)*16376/16300+32767 = 49143.
TEST(Hy8413Cal, FivePointTableMapsTheCalibrationPointsToTheirCodes)
{
    struct Case {
        uint16_t raw;
        long code;
    } cases[] = {
        {100, 14},       // g0
        {16500, 16391},  // g1
        {32800, 32767},  // g2 (upper branch)
        {49100, 49143},  // g3 (upper branch of its segment)
        {65400, 65520},  // g4
        {0, 0},          // below: clamped
        {65535, 0xFFFF}, // beyond g4: clamped
        {24650, 24579},  // between g1 and g2: (24650-32800)*16377/16300+32768
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(drvHy8413_cal_adc(g, hy8413Cal5Point, 1, c.raw), c.code);
    }
    // A one-count segment multiplies the distance by 16376, far past 65535, so the result is
    // clamped.
    const uint16_t steep[5] = {0, 1, 2, 3, 4};
    EXPECT_EQ(drvHy8413_cal_adc(steep, hy8413Cal5Point, 1, 60000), 0xFFFF);
}

TEST(Hy8413Cal, ThreePointAgreesWithTheFivePointTableAtItsPointsAndIsMonotonic)
{
    for (uint16_t raw : {uint16_t(100), uint16_t(65400)})
        EXPECT_EQ(drvHy8413_cal_adc(g, hy8413Cal3Point, 1, raw),
                  drvHy8413_cal_adc(g, hy8413Cal5Point, 1, raw)) << raw;
    EXPECT_EQ(drvHy8413_cal_adc(g, hy8413Cal3Point, 1, 32800), 32767);
    // One count below g2 takes the lower branch: 32768 - 32754/32700 = 32766.998, truncated to
    // 32766.
    EXPECT_EQ(drvHy8413_cal_adc(g, hy8413Cal3Point, 1, 32799), 32766);
    // Halfway up each half lands halfway between the codes.
    EXPECT_EQ(drvHy8413_cal_adc(g, hy8413Cal3Point, 1, 16450), 16391);
    // 16300*32753/32600 = 16376.5, and 16376.5+32767 = 49143.5, truncated to 49143.
    EXPECT_EQ(drvHy8413_cal_adc(g, hy8413Cal3Point, 1, 49100), 49143);
    long last = -1;
    // Steps of 97 sample 676 raw values from 0 to 65475, covering both clamps and both halves.
    for (unsigned raw = 0; raw <= 0xFFFF; raw += 97) {
        long c = drvHy8413_cal_adc(g, hy8413Cal3Point, 1, uint16_t(raw));
        EXPECT_GE(c, last) << raw;
        last = c;
    }
}

TEST(Hy8413Cal, OtherTypesAndUnusableWords)
{
    // Types other than 1 and 2 give 0, not raw.
    EXPECT_EQ(drvHy8413_cal_adc(g, hy8413CalNone, 1, 1234), 0);
    EXPECT_EQ(drvHy8413_cal_adc(g, 3, 1, 1234), 0);
    // g0 equals g1, which the five-point type uses and the three-point type skips.
    const uint16_t flat[5] = {100, 100, 32800, 49100, 65400};
    EXPECT_FALSE(hy8413CalUsable(flat, hy8413Cal5Point));
    EXPECT_TRUE(hy8413CalUsable(flat, hy8413Cal3Point));
    // Unusable words return the raw value itself.
    EXPECT_EQ(drvHy8413_cal_adc(flat, hy8413Cal5Point, 1, 50), 50);
    const uint16_t same[5] = {7, 7, 7, 7, 7};
    EXPECT_FALSE(hy8413CalUsable(same, hy8413Cal3Point));
    EXPECT_EQ(drvHy8413_cal_adc(same, hy8413Cal3Point, 1, 7), 7);
    EXPECT_TRUE(hy8413CalUsable(g, hy8413Cal5Point));
    EXPECT_FALSE(hy8413CalUsable(g, hy8413CalNone));
}

TEST(Hy8413Cal, LinkGrammarAndRangesByRecordType)
{
    struct Case {
        const char *text;
        unsigned recType;
        hytecLinkStatus status;
    } cases[] = {
        {"adc0:5:DATA", hytecRecAi, hytecLinkOk},
        {"adc0:15:DATA", hytecRecAi, hytecLinkOk},
        {"adc0:16:DATA", hytecRecAi, hytecLinkChannel},
        {"adc0:-1:DATA", hytecRecAi, hytecLinkChannel},
        {"adc0:1:ACR", hytecRecBi, hytecLinkOk},
        {"adc0:16:ACR", hytecRecBi, hytecLinkBit},
        {"adc0:4:ACR", hytecRecBo, hytecLinkOk},
        {"adc0:-3:CSR", hytecRecBo, hytecLinkBit},
        {"adc0:63:ID", hytecRecLi, hytecLinkOk},
        {"adc0:64:ID", hytecRecLi, hytecLinkWord},
        {"adc0:-1:IO", hytecRecLi, hytecLinkWord},
        {"adc0:-32768:IO", hytecRecLi, hytecLinkWord},
        {"adc0:15:IO", hytecRecMbbi, hytecLinkOk},
        {"adc0:16:IO", hytecRecMbbi, hytecLinkWord},
        {"adc0:16:ACR", hytecRecMbbi, hytecLinkBit},
        {"adc0:64:CAL", hytecRecMbbo, hytecLinkWord},
        {"adc0:-1:CAL", hytecRecMbbo, hytecLinkWord},
        {"adc0:3:CAL", hytecRecMbbo, hytecLinkOk},
        {"adc0:2:ID", hytecRecWf, hytecLinkOk},
        {"adc0:0:CSR", hytecRecMbbiDirect, hytecLinkType},
        {"adc0:0:XYZ", hytecRecAi, hytecLinkFormat},
        {"adc0:0:csr", hytecRecAi, hytecLinkFormat},
        {"adc0:zero:CSR", hytecRecAi, hytecLinkFormat},
        {"adc0:99999:CSR", hytecRecAi, hytecLinkFormat},
        {"adc0:0", hytecRecAi, hytecLinkFormat},
        {"", hytecRecAi, hytecLinkEmpty},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh zeroed link for each case, so no field carries over from an earlier parse.
        hytecLink link{};
        hytecLinkStatus s = hytecParseLink(c.text, &link);
        // hytecCheckLink runs only on a link that parsed, so a format error is never replaced by a
        // range status.
        if (s == hytecLinkOk)
            s = hytecCheckLink(&link, c.recType, 16);
        EXPECT_EQ(s, c.status);
    }
    hytecLink link{};
    ASSERT_EQ(hytecParseLink("adc0:7:CAL", &link), hytecLinkOk);
    EXPECT_STREQ(link.name, "adc0");
    EXPECT_EQ(link.number, 7);
    EXPECT_EQ(link.reg, hytecCAL);
    // Three hundred characters overflow the 40-byte name and the 8-byte register buffers, and both
    // give hytecLinkFormat.
    EXPECT_EQ(hytecParseLink((std::string(300, 'a') + ":1:CSR").c_str(), &link), hytecLinkFormat);
    EXPECT_EQ(hytecParseLink(("adc0:1:" + std::string(300, 'C')).c_str(), &link), hytecLinkFormat);
}
