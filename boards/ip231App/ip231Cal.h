/* The IP231's per-channel calibration: slope and offset from the module's calibration
 * bytes, and the corrected count written to a DAC channel. No I/O. */
#ifndef INC_ip231Cal_H
#define INC_ip231Cal_H

#include <cstddef>
#include <cstdint>

/* bytes: offset error high, low, gain error high, low (the channel's four calData bytes). */
void ip231CalFromBytes(const uint8_t bytes[4], double *slope, double *offset);
/* value x slope + offset, clamped to 0..0xFFFF in floating point, then truncated. */
uint16_t ip231Correct(int value, double slope, double offset);
/* The value whose correction gives raw (truncated toward zero). */
int ip231Uncorrect(uint16_t raw, double slope, double offset);

/* The record link "name:channel:param". */
enum ip231LinkStatus {
    ip231LinkOk = 0,
    ip231LinkEmpty,      /* no text */
    ip231LinkFormat,     /* fewer than three parts, or a part too long */
    ip231LinkChannel,    /* channel outside 0..15 */
    ip231LinkParam       /* a parameter other than DATA */
};
enum { ip231NameSize = 40, ip231ParamSize = 16 };
struct ip231Link {
    char name[ip231NameSize];
    int channel;
    char param[ip231ParamSize];
};
/* The card is looked up by the caller between the format and the channel checks. */
ip231LinkStatus ip231ParseLink(const char *text, ip231Link *link);
ip231LinkStatus ip231CheckLink(const ip231Link *link);

#endif
