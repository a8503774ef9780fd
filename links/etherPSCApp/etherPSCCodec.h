/* Ethernet power-supply controller protocol: requests and replies as bytes, no I/O.
 *
 * Replies decode into an ordered list of slot updates; the driver applies them to a node.
 */
#ifndef INC_etherPSCCodec_H
#define INC_etherPSCCodec_H

#include <stddef.h>

#include "etherPSC.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Request codes. */
#define PSC_PS_CURRENT_AC 0xC1
#define PSC_DES_I_RDBK    0xC3
#define PSC_PS_INT_RESET  0xC4
#define PSC_PS_OFF        0xC5
#define PSC_PS_ON         0xC6
#define PSC_PS_ON_REV     0xC7
#define PSC_ANALOG_RDBK   0xC8
#define PSC_INFO_MSG      0xC9
#define PSC_DIAG_STATUS   0xCA
#define PSC_CNTL_INFO     0xCB
#define PSC_CAL_DATA      0xCC
#define PSC_FAST_STATUS   0xCD

/* Fills msg with the fixed request of that code (every code above but the setpoint);
 * 0 on success, -1 for a code that has no fixed request. */
int etherPSCBuildRequest(ETHERPSCMSG *msg, int code);
/* The current setpoint request: next as single precision, with its ramp ticks. */
void etherPSCBuildSetpoint(ETHERPSCMSG *msg, double next, epicsUInt16 ticks);
/* Ramp ticks for a step from last to next at rate dIdt (per second). */
epicsUInt16 etherPSCRampTicks(double next, double last, double dIdt);

/* Little-endian helpers: write a float / 16-bit value, read a float / signed 16-bit value. */
void d2b(double value, epicsUInt8 *bytes);
void s2b(epicsUInt16 value, epicsUInt8 *bytes);
float b2f(const epicsUInt8 *bytes);
long b2l(const epicsUInt8 *bytes);

typedef enum {
    pscUpdAi,        /* input completions */
    pscUpdBi,
    pscUpdLi,
    pscUpdSi,
    pscUpdLast,      /* setpoint slot: last sent value only */
    pscUpdReadback,  /* setpoint slot: last, and the record runs its output path with it */
    pscUpdAck,       /* pending flag 2 -> 0 */
    pscUpdClear,     /* pending flag -> 0 from any value */
    pscUpdRequest    /* pending flag -> 1 */
} etherPSCUpdateKind;

typedef struct {
    etherPSCUpdateKind kind;
    unsigned char signal;
    double f;
    long l;
    char s[ETHERPSC_TEXTLEN + 1];
} etherPSCUpdate;

typedef enum {
    pscReplyRunt,    /* fewer than 3 bytes: nothing at all */
    pscReplyDone,    /* decoded into updates */
    pscReplyShort,   /* too short (or not valid) for its code: no updates */
    pscReplyUnknown  /* code outside the protocol: dump it */
} etherPSCReplyStatus;

#define ETHERPSC_MAXUPDATES 48

typedef struct {
    etherPSCReplyStatus status;
    int code;
    int nupdates;
    etherPSCUpdate update[ETHERPSC_MAXUPDATES];
} etherPSCReply;

/* Decodes one received datagram; never reads beyond n bytes. */
void etherPSCDecodeReply(const epicsUInt8 *bytes, size_t n, etherPSCReply *reply);
/* The hex dump printed for an unknown reply: "rsp:" and " %02x" per byte from byte 2. */
void etherPSCFormatDump(const epicsUInt8 *bytes, size_t n, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
