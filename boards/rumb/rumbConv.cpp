/*
 * Provides pure conversions for rumb values. These cover range codes to full scale, AC halves to
 * volts, data words to floats and channel positions in packed words. They also include the ai link
 * check and the ai record's conversion with smoothing.
 */
#include "rumbConv.h"

#include <cstring>

bool rumbFullScale(unsigned code, double *scale)
{
    if (code > rumbMaxRange)
        return false;
    *scale = 10.24 / double(1u << code);
    return true;
}

unsigned rumbRangeCode(uint32_t word, unsigned n)
{
    // For example, channel 6 takes byte 2, bits 16 to 23.
    return (word >> (8 * (n % 4))) & 0xFF;
}

int16_t rumbAcRaw(uint32_t word, unsigned n)
{
    // Odd channels take the high half.
    return static_cast<int16_t>(uint16_t(word >> (16 * (n % 2))));
}

bool rumbAcVolts(int16_t raw, unsigned code, double *volts)
{
    double scale;
    if (!rumbFullScale(code, &scale))
        return false;
    *volts = raw * scale / 16384.0;
    return true;
}

float rumbDataFloat(uint32_t word)
{
    float f;
    static_assert(sizeof f == sizeof word);
    // memcpy copies the bits without breaking type aliasing.
    std::memcpy(&f, &word, sizeof f);
    return f;
}

rumbChanPos rumbChanPosOf(unsigned n, char letter)
{
    rumbChanPos p{};
    if (letter == 'R') {
        p.lchan = int16_t(n - n % 4);
        p.shift = int(8 * (n % 4));
        p.mask = 0xFFu << p.shift;
    } else if (letter == 'A') {
        p.lchan = int16_t(n - n % 2);
        p.shift = int(16 * (n % 2));
        p.mask = 0xFFFFu << p.shift;
    } else {
        p.lchan = int16_t(n);
        p.shift = 0;
        p.mask = 0xFFFFFFFFu;
    }
    return p;
}

int rumbLinkCheck(bool cardPresent, int chan, char letter)
{
    if (!cardPresent)
        return 1;
    if (chan < 0 || chan >= 36)
        return -2;
    if (letter != 'A' && letter != 'B' && letter != 'D' && letter != 'R')
        return -2;
    return 0;
}

void rumbAiConvert(double value, rumbAiFields *f)
{
    // The order is roff, then aslo, then aoff, then eslo and egul when linr is 1, then smoothing.
    double d = value + f->roff;
    if (f->aslo != 0.0)
        d *= f->aslo;
    if (f->aoff != 0.0)
        d += f->aoff;
    if (f->linr == 1)
        d = d * f->eslo + f->egul;
    if (f->smoo == 0.0 || f->init)
        f->val = d;
    else
        f->val = d * (1.0 - f->smoo) + f->smoo * f->val;
    f->init = 0;
}
