// PATTERN message codec: big-endian words on the fibre, the structure in memory.
#include "evrMessage.h"

namespace {

// Most significant byte first: 0x01020304 becomes bytes 01 02 03 04.
void putWord(epicsUInt8 *p, epicsUInt32 w)
{
    p[0] = static_cast<epicsUInt8>(w >> 24);
    p[1] = static_cast<epicsUInt8>(w >> 16);
    p[2] = static_cast<epicsUInt8>(w >> 8);
    p[3] = static_cast<epicsUInt8>(w);
}

// Inverse of putWord; reads four bytes from p.
epicsUInt32 getWord(const epicsUInt8 *p)
{
    return (epicsUInt32(p[0]) << 24) | (epicsUInt32(p[1]) << 16) | (epicsUInt32(p[2]) << 8) |
           epicsUInt32(p[3]);
}

// Word order of the message: header, modifiers 0..5, seconds, nanoseconds, four EDEF masks.
constexpr int wordModifier = 1;
// Word indices: modifiers 1..6, seconds 7, nanoseconds 8 and the masks 9..12, which makes thirteen
// words or 52 bytes in all.
constexpr int wordSec = wordModifier + EVR_MODIFIER_MAX;
constexpr int wordNsec = wordSec + 1;
constexpr int wordAvgDone = wordNsec + 1;

} // namespace

extern "C" {

void evrMessagePatternEncode(const evrMessagePattern_ts *pattern_ps,
                             epicsUInt8 bytes_a[EVR_MESSAGE_PATTERN_SIZE])
{
    const evrMessagePattern_ts &p = *pattern_ps;
    // Type goes in the upper half and version in the lower, packed arithmetically so the bytes do
    // not depend on the structure's field order on this host.
    putWord(bytes_a, (epicsUInt32(p.header_s.type) << 16) | p.header_s.version);
    for (int i = 0; i < EVR_MODIFIER_MAX; ++i)
        putWord(bytes_a + 4 * (wordModifier + i), p.modifier_a[i]);
    putWord(bytes_a + 4 * wordSec, p.time.secPastEpoch);
    putWord(bytes_a + 4 * wordNsec, p.time.nsec);
    // Masks in the order avgDone, minor, major, init, at words 9 to 12.
    const epicsUInt32 masks[4] = {p.edefAvgDoneMask, p.edefMinorMask, p.edefMajorMask,
                                  p.edefInitMask};
    for (int i = 0; i < 4; ++i)
        putWord(bytes_a + 4 * (wordAvgDone + i), masks[i]);
}

void evrMessagePatternDecode(const epicsUInt8 bytes_a[EVR_MESSAGE_PATTERN_SIZE],
                             evrMessagePattern_ts *pattern_ps)
{
    evrMessagePattern_ts &p = *pattern_ps;
    epicsUInt32 header = getWord(bytes_a);
    // Splits the header word as encode packs it; e.g. 0x00010001 gives type 1 and version 1.
    p.header_s.type = static_cast<epicsUInt16>(header >> 16);
    p.header_s.version = static_cast<epicsUInt16>(header);
    for (int i = 0; i < EVR_MODIFIER_MAX; ++i)
        p.modifier_a[i] = getWord(bytes_a + 4 * (wordModifier + i));
    p.time.secPastEpoch = getWord(bytes_a + 4 * wordSec);
    p.time.nsec = getWord(bytes_a + 4 * wordNsec);
    p.edefAvgDoneMask = getWord(bytes_a + 4 * wordAvgDone);
    p.edefMinorMask = getWord(bytes_a + 4 * (wordAvgDone + 1));
    p.edefMajorMask = getWord(bytes_a + 4 * (wordAvgDone + 2));
    p.edefInitMask = getWord(bytes_a + 4 * (wordAvgDone + 3));
}

// The caller supplies 4 × wordCount bytes and room for wordCount words, and nothing here checks
// either; both calls work on any word sequence, not only PATTERN.
void evrMessageWordsFromBytes(const epicsUInt8 *bytes_a, size_t wordCount, epicsUInt32 *words_a)
{
    for (size_t i = 0; i < wordCount; ++i)
        words_a[i] = getWord(bytes_a + 4 * i);
}

void evrMessageWordsToBytes(const epicsUInt32 *words_a, size_t wordCount, epicsUInt8 *bytes_a)
{
    for (size_t i = 0; i < wordCount; ++i)
        putWord(bytes_a + 4 * i, words_a[i]);
}

} // extern "C"
