/* The rumb board's values: range codes, AC values, data words, the record link check and the
 * ai conversion its device support does itself. No I/O. */
#ifndef INC_rumbConv_H
#define INC_rumbConv_H

#include <cstdint>

enum { rumbNChan = 32, rumbMaxRange = 10 };

/* Full scale of a range code (10.24 halving down to 0.01); false above 10. */
bool rumbFullScale(unsigned code, double *scale);
/* Channel n's range code out of the range word of its group of four. */
unsigned rumbRangeCode(uint32_t word, unsigned n);
/* Channel n's signed AC value out of the word of its pair. */
int16_t rumbAcRaw(uint32_t word, unsigned n);
/* AC value in volts: raw x full scale / 16384; false for an invalid range code. */
bool rumbAcVolts(int16_t raw, unsigned code, double *volts);
/* A data word as the IEEE float it carries. */
float rumbDataFloat(uint32_t word);

/* Where an ai channel's value sits in the register words. */
struct rumbChanPos {
    int16_t lchan;      /* word-aligned channel */
    uint32_t mask;
    int shift;
};
rumbChanPos rumbChanPosOf(unsigned n, char letter);

/* The link check of the ai records: 0; 1 card not configured or not present; -2 channel of 36
 * or more, or a letter other than A, B, D, R. */
int rumbLinkCheck(bool cardPresent, int chan, char letter);

/* The ai record's fields that the conversion reads and writes. */
struct rumbAiFields {
    double roff, aslo, aoff, eslo, egul, smoo;
    int linr;
    int init;           /* first pass: no smoothing; cleared by the conversion */
    double val;
};
void rumbAiConvert(double value, rumbAiFields *f);

#endif
