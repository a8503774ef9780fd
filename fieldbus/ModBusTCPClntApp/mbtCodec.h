/* Modbus/TCP framing with no I/O: the MBAP header, request PDUs of the client's function
 * codes and the checks a reply must pass. Every multi-byte field is big-endian on the wire;
 * words are handed to and from callers as host integers. */
#ifndef INC_mbtCodec_H
#define INC_mbtCodec_H

#include <cstddef>
#include <cstdint>
#include <vector>

enum {
    MBAP_HDR_SIZE = 7,
    MBT_MAX_PDU_SIZE = 253,
};

/* Error words kept in a link's lastErr: the row of MBTC_Error_Msg times 256; an exception
 * reply is MBTC_ERR_EXCPT_PDU | exception code. */
enum {
    MBTC_ERR_NONE = 0x0000,
    MBTC_ERR_SOCKET = 0x0100,
    MBTC_ERR_CONN_REFUSED = 0x0200,
    MBTC_ERR_CONN_TIMEOUT = 0x0300,
    MBTC_ERR_WRITE_SOCKET = 0x0400,
    MBTC_ERR_READ_MBAP = 0x0500,
    MBTC_ERR_MBAP_LEN = 0x0600,
    MBTC_ERR_MALLOC_RESPDU = 0x0700,
    MBTC_ERR_READ_RESPDU = 0x0800,
    MBTC_ERR_EXCPT_PDU = 0x0900,
    MBTC_ERR_TCP_NDLY = 0x0A00,
    MBTC_ERR_KEEP_ALIVE = 0x0B00,
    MBTC_ERR_WRONG_FCODE = 0x0C00,
    MBTC_ERR_RES_SIZE = 0x0D00,
    MBTC_ERR_WRONG_TID = 0x0E00,
    MBTC_ERR_MALLOC_ADU = 0x0F00,
    MBTC_ERR_WRITE_MISMATCH = 0x1000,
    MBTC_ERR_SEND_TOO_BIG = 0x1100,
    MBTC_ERR_ILLEGAL_PID = 0x1200,
    MBTC_ERR_WRONG_UNIT = 0x1300,
    MBTC_ERR_NO_CONNECTION = 0x1400,
    MBTC_ERR_WRONG_SFUNC = 0x1500,
    MBTC_ERR_DIAG_SIZE = 0x1600,
    MBTC_ERR_MALLOC_REQPDU = 0x1700,
};

struct MBAP_HDR {
    uint16_t tID;
    uint16_t pID;
    uint16_t len;  /* bytes that follow: PDU length + 1 */
    uint8_t UNIT;
};

/* Wire sizes of the request PDUs (the header's UNIT byte not counted). */
enum {
    MBT_F1_REQ_SIZE = 5, MBT_F2_REQ_SIZE = 5, MBT_F3_REQ_SIZE = 5, MBT_F4_REQ_SIZE = 5,
    MBT_F5_REQ_SIZE = 5, MBT_F6_REQ_SIZE = 5, MBT_F8_REQ_SIZE = 5,
    MBT_F15_REQ_SIZE = 7, MBT_F16_REQ_SIZE = 8, MBT_F23_REQ_SIZE = 12,
    MBT_EXCPT_PDU_SIZE = 2,
};

void mbtPut16(uint8_t *p, uint16_t v);
uint16_t mbtGet16(const uint8_t *p);

void mbtEncodeHeader(uint8_t *out, const MBAP_HDR &hdr);
MBAP_HDR mbtDecodeHeader(const uint8_t *in);
/* The reply header against the request's transaction identifier and the link's unit, in the
 * order the client checks them: 0 or the error word. */
unsigned mbtCheckHeader(const MBAP_HDR &hdr, uint16_t requestTid, uint8_t unit);

/* Request PDUs. */
std::vector<uint8_t> mbtReqRead(uint8_t fcode, uint16_t offset, uint16_t count);  /* 1,2,3,4 */
std::vector<uint8_t> mbtReqWriteCoil(uint16_t offset, bool on);                   /* 5 */
std::vector<uint8_t> mbtReqWriteRegister(uint16_t offset, uint16_t value);        /* 6 */
std::vector<uint8_t> mbtReqDiagnostics(uint16_t subFunction, uint16_t data);      /* 8 */
std::vector<uint8_t> mbtReqWriteCoils(uint16_t offset, uint16_t bitCount, const uint8_t *bytes); /* 15 */
std::vector<uint8_t> mbtReqWriteRegisters(uint16_t offset, uint16_t count, const uint16_t *words); /* 16 */
std::vector<uint8_t> mbtReqReadWriteRegisters(uint16_t rOffset, uint16_t rCount, uint16_t wOffset,
                                              uint16_t wCount, const uint16_t *words); /* 23 */

/* The whole frame of a request: header (with the PDU's length) and PDU. */
std::vector<uint8_t> mbtFrame(uint16_t tid, uint8_t unit, const std::vector<uint8_t> &pdu);

/* A reply PDU against its request PDU: 0 when it is the accepted answer, else the error word.
 * An exception reply gives MBTC_ERR_EXCPT_PDU | its code and sets *exception. */
unsigned mbtCheckReply(const std::vector<uint8_t> &req, const uint8_t *res, size_t resLen,
                       bool *exception);

/* Data of an accepted read reply (functions 3, 4, 23): count words from the reply. */
void mbtReplyWords(const uint8_t *res, uint16_t count, uint16_t *words);

#endif
