// The PATTERN message codec (byte order explicit) and the pattern check.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "evrMessage.h"
#include "evrPattern.h"
#include "evrTime.h"

namespace {

// Every field gets a value whose four bytes differ from each other and from every other field's,
// so a swapped byte order or a field at the wrong offset fails the comparisons below.
evrMessagePattern_ts samplePattern()
{
    evrMessagePattern_ts p{};
    p.header_s.type = 1;
    p.header_s.version = 2;
    const epicsUInt32 mods[EVR_MODIFIER_MAX] = {0x01020304, 0x11121314, 0x21222324,
                                                0x31323334, 0x41424344, 0x51525354};
    // modifier_a is an array, so the six words are copied in with memcpy; sizeof mods spans all
    // EVR_MODIFIER_MAX words.
    std::memcpy(p.modifier_a, mods, sizeof mods);
    p.time.secPastEpoch = 0x61626364;
    p.time.nsec = 0x71727374;
    p.edefAvgDoneMask = 0x81828384;
    p.edefMinorMask = 0x91929394;
    p.edefMajorMask = 0xa1a2a3a4;
    p.edefInitMask = 0xb1b2b3b4;
    return p;
}

TEST(EvrCodec, PatternFieldsSitAtTheirBigEndianOffsets)
{
    evrMessagePattern_ts p = samplePattern();
    epicsUInt8 bytes[EVR_MESSAGE_PATTERN_SIZE];
    evrMessagePatternEncode(&p, bytes);
    // Each case is one 32-bit word expected most significant byte first; type and version share
    // the first word as two 16-bit halves, modifiers 0 to 5 fill offsets 4 to 27, and the masks
    // end at byte 51, so the 52-byte message is covered.
    struct Case {
        size_t offset;
        epicsUInt8 b[4];
    } cases[] = {
        {0, {0x00, 0x01, 0x00, 0x02}},  // type, then version
        {4, {0x01, 0x02, 0x03, 0x04}},  // modifier 0
        {24, {0x51, 0x52, 0x53, 0x54}}, // modifier 5
        {28, {0x61, 0x62, 0x63, 0x64}}, // seconds
        {32, {0x71, 0x72, 0x73, 0x74}}, // nanoseconds
        {36, {0x81, 0x82, 0x83, 0x84}}, // avg-done mask
        {40, {0x91, 0x92, 0x93, 0x94}}, // minor mask
        {44, {0xa1, 0xa2, 0xa3, 0xa4}}, // major mask
        {48, {0xb1, 0xb2, 0xb3, 0xb4}}, // init mask
    };
    for (const Case &c : cases)
        EXPECT_EQ(std::memcmp(bytes + c.offset, c.b, 4), 0) << "offset " << c.offset;

    evrMessagePattern_ts back;
    // Any byte that decoding does not write keeps the 0xee fill and makes the comparison with p
    // fail.
    std::memset(&back, 0xee, sizeof back);
    evrMessagePatternDecode(bytes, &back);
    EXPECT_EQ(std::memcmp(&back, &p, sizeof p), 0);
}

TEST(EvrCodec, WordsAsTheDriverReadsThemOverlayThePattern)
{
    // The driver hands over the data buffer as 32-bit words in the processor's order; the
    // message structure must read the same fields from them on either byte order.
    evrMessagePattern_ts p = samplePattern();
    epicsUInt8 bytes[EVR_MESSAGE_PATTERN_SIZE];
    evrMessagePatternEncode(&p, bytes);
    evrMessage_tu message;
    evrMessageWordsFromBytes(bytes, EVR_MESSAGE_WORDS, message.data_a);
    // The first word reads as 0x00010002 on any host, so the words are built big-endian from the
    // bytes, and the header's two halves must still read back as type 1 and version 2.
    EXPECT_EQ(message.data_a[0], 0x00010002u);
    EXPECT_EQ(message.data_a[7], 0x61626364u);
    EXPECT_EQ(message.pattern_s.header_s.type, 1);
    EXPECT_EQ(message.pattern_s.header_s.version, 2);
    EXPECT_EQ(std::memcmp(&message.pattern_s, &p, sizeof p), 0);
    // The PNET view overlays the same words, so its first modifier is the whole header word.
    EXPECT_EQ(message.pnet_s.modifier_a[0], 0x00010002u);

    epicsUInt8 again[EVR_MESSAGE_PATTERN_SIZE];
    // Turning the words back into bytes must give the encoded bytes unchanged.
    evrMessageWordsToBytes(message.data_a, EVR_MESSAGE_WORDS, again);
    EXPECT_EQ(std::memcmp(again, bytes, sizeof bytes), 0);
}

TEST(EvrCodec, ModifierFieldsOfAPattern)
{
    // The beam code is bits 8 to 12 of word 0 and the time slot the top three bits of word 3:
    // 0xc500 gives 0xc5 & 0x1f = 5, 0x60000000 gives binary 011 = 3, and words with every other
    // bit set give 0.
    struct Case {
        epicsUInt32 word0, word3;
        unsigned beamCode, timeSlot;
    } cases[] = {
        {0x00000000, 0x00000000, 0, 0},
        {0x00001f00, 0xe0000000, 31, 7},
        {0x0000c500, 0x60000000, 5, 3}, // flags beside the beam code
        {0xffffe0ff, 0x1fffffff, 0, 0},
    };
    for (const Case &c : cases) {
        evrModifier_ta m = {c.word0, 0, 0, c.word3, 0, 0};
        EXPECT_EQ(BEAMCODE(m), c.beamCode) << std::hex << c.word0;
        EXPECT_EQ(TIMESLOT(m), c.timeSlot) << std::hex << c.word3;
    }
}

TEST(EvrPatternCheck, MatchingRules)
{
    // Beam code 0 and time slot 0 accept any; every inclusion bit in words 1 to 5 must be set in
    // the modifier and no exclusion bit may be, while word 0 of both masks is ignored. In the last
    // case 0x0300 gives beam code 3, 0xc0000000 gives time slot 6, and 0x7 misses exclusion bit
    // 0x8.
    struct Case {
        const char *what;
        epicsUInt32 beamCode, timeSlot;
        evrModifier_ta inclusion, exclusion, modifier;
        int match;
    } cases[] = {
        {"inclusion bits missing", 0, 0, {0, 0x3, 0, 0, 0, 0}, {}, {0, 0x1, 0, 0, 0, 0}, 0},
        {"word 0 of the exclusion mask is not used", 0, 0, {}, {0xffffffff, 0, 0, 0, 0, 0},
         {0xffffffff, 0, 0, 0, 0, 0}, 1},
        {"word 0 of the inclusion mask is not used", 0, 0, {0xffffffff, 0, 0, 0, 0, 0}, {},
         {}, 1},
        {"everything any", 0, 0, {}, {}, {0x1500, 1, 2, 3, 4, 5}, 1},
        {"beam code matches", 21, 0, {}, {}, {0x1500, 0, 0, 0, 0, 0}, 1},
        {"beam code differs", 20, 0, {}, {}, {0x1500, 0, 0, 0, 0, 0}, 0},
        {"time slot matches", 0, 4, {}, {}, {0, 0, 0, 0x80000000, 0, 0}, 1},
        {"time slot differs", 0, 1, {}, {}, {0, 0, 0, 0x80000000, 0, 0}, 0},
        {"inclusion met in every word", 0, 0, {0, 1, 2, 4, 8, 0x10},
         {}, {0, 0xf1, 0xf2, 0xf4, 0xf8, 0xf0}, 1},
        {"inclusion missing in word 5", 0, 0, {0, 0, 0, 0, 0, 0x10}, {}, {0, 0, 0, 0, 0, 0x0f},
         0},
        {"exclusion hit in word 4", 0, 0, {}, {0, 0, 0, 0, 0x100, 0}, {0, 0, 0, 0, 0x100, 0}, 0},
        {"exclusion hit in word 1", 0, 0, {}, {0, 0x2, 0, 0, 0, 0}, {0, 0x3, 0, 0, 0, 0}, 0},
        {"exclusion clear", 0, 0, {}, {0, 0x2, 0x2, 0x2, 0x2, 0x2}, {0, 1, 1, 1, 1, 1}, 1},
        {"all conditions together", 3, 6, {0, 0, 0x80000, 0, 0, 1}, {0, 0, 0, 0, 0x8, 0},
         {0x0300, 0, 0x80000, 0xc0000000, 0x7, 1}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(evrPatternCheck(c.beamCode, c.timeSlot, c.inclusion, c.exclusion, c.modifier),
                  c.match)
            << c.what;
}

} // namespace
