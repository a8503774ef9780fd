/* The IP-ADC-8413's calibration correction and the link grammar of its records. No I/O. */
#ifndef INC_hy8413Cal_H
#define INC_hy8413Cal_H

#include <cstddef>
#include <cstdint>

/* Calibration types of the ID PROM. */
enum { hy8413CalNone = 0, hy8413Cal3Point = 1, hy8413Cal5Point = 2 };

/* The corrected code of raw through the channel's five calibration words g (of the data
 * format in use), for calType 1 (points g0, g2, g4) or 2 (all five); 0 for other types. The
 * result is truncated toward zero and clamped to 0..0xFFFF. Words that would divide by zero
 * give raw unchanged (hy8413CalUsable tells them apart beforehand). */
long drvHy8413_cal_adc(const uint16_t g[5], uint16_t calType, uint16_t format, uint16_t raw);
/* Whether the words of a type allow the correction: each point it uses above the one before. */
bool hy8413CalUsable(const uint16_t g[5], uint16_t calType);

/* Link "card:number:register" of every record type. */
enum hytecReg { hytecCSR = 0, hytecACR, hytecIO, hytecID, hytecCAL, hytecDATA, hytecNReg };
extern const char *const hytecRegNames[hytecNReg];

/* Record types served, as the link parser knows them. */
enum hytecRecType {
    hytecRecAi = 0, hytecRecBi, hytecRecBo, hytecRecLi, hytecRecMbbi, hytecRecMbbiDirect,
    hytecRecMbbo, hytecRecWf
};

enum hytecLinkStatus {
    hytecLinkOk = 0,
    hytecLinkEmpty,
    hytecLinkFormat,     /* fewer than three parts, a part too long, an unknown register */
    hytecLinkBit,        /* bit number out of range */
    hytecLinkChannel,    /* channel out of range */
    hytecLinkWord,       /* word offset out of range */
    hytecLinkType        /* record type without a rule */
};
enum { hytecNameSize = 40 };
struct hytecLink {
    char name[hytecNameSize];
    int16_t number;
    int reg;             /* hytecReg */
};
hytecLinkStatus hytecParseLink(const char *text, hytecLink *link);
/* The number's range for the record type (negative numbers are never in range). */
hytecLinkStatus hytecCheckLink(const hytecLink *link, unsigned recType, unsigned nchan);

#endif
