/*
 * Decodes an IP231 channel's four calibration bytes into a slope and offset, applies that
 * correction to DAC counts or inverts it, and splits and checks record links. Parsing and checking
 * are separate calls, and no function touches hardware.
 */
#include "ip231Cal.h"

#include <cstring>

#include "boardLink.h"

void ip231CalFromBytes(const uint8_t b[4], double *slope, double *offset)
{
    // Each pair is a big-endian signed 16-bit value. For example, {0xFF, 0xF8} is -8, which gives
    // an offset of -2. A gain error of 256 gives slope 1 + 256/262144 and takes 32 off the offset.
    int16_t offsetErr = static_cast<int16_t>(uint16_t(b[0] << 8 | b[1]));
    int16_t gainErr = static_cast<int16_t>(uint16_t(b[2] << 8 | b[3]));
    *slope = 1.0 + gainErr / 262144.0;
    *offset = offsetErr * 0.25 - gainErr * 0.125;
}

uint16_t ip231Correct(int value, double slope, double offset)
{
    // Clamped before the conversion: a product beyond an int's range is undefined there.
    double d = value * slope + offset;
    // A NaN product also fails this test, so it gives 0.
    if (!(d > 0.0))
        return 0;
    if (d >= 65535.0)
        return 0xFFFF;
    return static_cast<uint16_t>(d);
}

int ip231Uncorrect(uint16_t raw, double slope, double offset)
{
    // This is not clamped. For example, raw 1002 with offset 2.75 gives 999.25, which truncates to
    // 999.
    return static_cast<int>((raw - offset) / slope);
}

ip231LinkStatus ip231ParseLink(const char *text, ip231Link *link)
{
    if (!text || !*text)
        return ip231LinkEmpty;
    long channel = 0;
    // The channel accepts any numeric base, so "0xF" parses as 15.
    int n = boardLinkSplit(text, link->name, sizeof link->name, &channel,
                           boardLinkNumber::anyBase, link->param, sizeof link->param);
    if (n < 3)
        return ip231LinkFormat;
    link->channel = static_cast<int>(channel);
    return ip231LinkOk;
}

ip231LinkStatus ip231CheckLink(const ip231Link *link)
{
    if (link->channel < 0 || link->channel > 15)
        return ip231LinkChannel;
    if (std::strcmp(link->param, "DATA") != 0)
        return ip231LinkParam;
    return ip231LinkOk;
}
