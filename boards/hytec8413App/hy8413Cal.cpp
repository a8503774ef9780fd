/*
 * Corrects raw ADC codes through a card's calibration words, and parses and range-checks record
 * links. drvHy8413_cal_adc calls hy8413CalUsable first, so words that do not rise give raw back
 * before any division, and otherwise interpolates linearly on the segment holding raw. A link is
 * read in two steps: hytecParseLink splits it into card name, number and register and checks the
 * register name, then hytecCheckLink tests the number against the record type. A caller runs the
 * check only on a link that parsed.
 */
#include "hy8413Cal.h"

#include <cstring>

#include "boardLink.h"

namespace {

// NaN fails the first test, so it gives 0 like any non-positive value; values from 65535 up become
// 0xFFFF, and the rest are truncated toward zero.
long clampCode(double d)
{
    if (!(d > 0.0))
        return 0;
    if (d >= 65535.0)
        return 0xFFFF;
    return static_cast<long>(d);
}

} // namespace

bool hy8413CalUsable(const uint16_t g[5], uint16_t calType)
{
    if (calType == hy8413Cal3Point)
        return g[0] < g[2] && g[2] < g[4];
    if (calType == hy8413Cal5Point)
        return g[0] < g[1] && g[1] < g[2] && g[2] < g[3] && g[3] < g[4];
    return false;
}

long drvHy8413_cal_adc(const uint16_t g[5], uint16_t calType, uint16_t format, uint16_t raw)
{
    if (calType != hy8413Cal3Point && calType != hy8413Cal5Point)
        return 0;
    // Equal or falling words would make a divisor zero or negative, so raw passes through
    // unchanged.
    if (!hy8413CalUsable(g, calType))
        return raw;
    double r = raw;
    // The segments are above g3, g2..g3, g1 up to g2 and below g1; with g =
    // {100,16500,32800,49100,65400}, raw 24650 gives (24650-32800)*16377/16300+32768 = 24579.
    if (calType == hy8413Cal5Point) {
        if (r > g[3])
            return clampCode((r - g[3]) * 16376.0 / (g[4] - g[3]) + 49144.0);
        if (r >= g[2])
            return clampCode((r - g[2]) * 16376.0 / (g[3] - g[2]) + 32767.0);
        if (r >= g[1])
            return clampCode((r - g[2]) * 16377.0 / (g[2] - g[1]) + 32768.0);
        return clampCode((r - g[1]) * 16377.0 / (g[1] - g[0]) + 16391.0);
    }
    // Three points, g0, g2 and g4, meet the codes the five-point table gives there:
    // 14, 32768 from below / 32767 from above, and 65520.
    if (r < g[2])
        return clampCode((r - g[2]) * 32754.0 / (g[2] - g[0]) + 32768.0);
    // With the same words, raw 65400 gives (65400-32800)*32753/32600+32767 = 65520, the code the
    // five-point table gives at g4.
    return clampCode((r - g[2]) * 32753.0 / (g[4] - g[2]) + 32767.0);
}

const char *const hytecRegNames[hytecNReg] = {"CSR", "ACR", "IO", "ID", "CAL", "DATA"};

hytecLinkStatus hytecParseLink(const char *text, hytecLink *link)
{
    if (!text || !*text)
        return hytecLinkEmpty;
    long number = 0;
    char reg[8];
    // A result below 3 means fewer parts than name, number and register; the test file shows a
    // name or register longer than its buffer, a non-numeric number and 99999 also ending here.
    if (boardLinkSplit(text, link->name, sizeof link->name, &number,
                       boardLinkNumber::decimalShort, reg, sizeof reg) < 3)
        return hytecLinkFormat;
    link->number = static_cast<int16_t>(number);
    // The comparison is case-sensitive, so "csr" is not a register.
    for (int i = 0; i < hytecNReg; ++i)
        if (std::strcmp(reg, hytecRegNames[i]) == 0) {
            link->reg = i;
            return hytecLinkOk;
        }
    return hytecLinkFormat;
}

hytecLinkStatus hytecCheckLink(const hytecLink *link, unsigned recType, unsigned nchan)
{
    int n = link->number;
    switch (recType) {
    case hytecRecAi:
    case hytecRecWf:
        return n >= 0 && n < int(nchan) ? hytecLinkOk : hytecLinkChannel;
    case hytecRecBi:
    case hytecRecBo:
        return n >= 0 && n <= 15 ? hytecLinkOk : hytecLinkBit;
    case hytecRecLi:
        return n >= 0 && n <= 63 ? hytecLinkOk : hytecLinkWord;
    case hytecRecMbbi:
    case hytecRecMbbo:
        // Every register is held to 0..15 by the next test as well; an out-of-range number reports
        // hytecLinkBit for CSR and ACR and hytecLinkWord for the others.
        if (link->reg == hytecCAL && (n < 0 || n > 63))
            return hytecLinkWord;
        if (n < 0 || n > 15)
            return link->reg == hytecCSR || link->reg == hytecACR ? hytecLinkBit : hytecLinkWord;
        return hytecLinkOk;
    // hytecRecMbbiDirect has no case, so it reports hytecLinkType.
    default:
        return hytecLinkType;
    }
}
