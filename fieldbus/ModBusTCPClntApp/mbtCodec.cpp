// Modbus/TCP framing and reply checks, on bytes only.
#include "mbtCodec.h"

#include <algorithm>

// Writes big-endian: 0x1234 becomes the bytes 0x12, 0x34.
void mbtPut16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

uint16_t mbtGet16(const uint8_t *p)
{
    // Integer promotion makes p[0] an int before the shift, so the high byte survives.
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Lays out the 7 MBAP bytes as tID at 0, pID at 2, len at 4 and UNIT at 6, each word big-endian.
void mbtEncodeHeader(uint8_t *out, const MBAP_HDR &hdr)
{
    mbtPut16(out, hdr.tID);
    mbtPut16(out + 2, hdr.pID);
    mbtPut16(out + 4, hdr.len);
    out[6] = hdr.UNIT;
}

MBAP_HDR mbtDecodeHeader(const uint8_t *in)
{
    MBAP_HDR hdr;
    hdr.tID = mbtGet16(in);
    hdr.pID = mbtGet16(in + 2);
    hdr.len = mbtGet16(in + 4);
    hdr.UNIT = in[6];
    return hdr;
}

// The first failing check decides the error word, so a reply that has both a wrong transaction
// identifier and a wrong unit reports MBTC_ERR_WRONG_TID. A len below 2 cannot hold the unit byte
// plus a function code.
unsigned mbtCheckHeader(const MBAP_HDR &hdr, uint16_t requestTid, uint8_t unit)
{
    if (hdr.tID != requestTid)
        return MBTC_ERR_WRONG_TID;
    if (hdr.pID != 0)
        return MBTC_ERR_ILLEGAL_PID;
    if (hdr.len < 2)
        return MBTC_ERR_MBAP_LEN;
    if (hdr.UNIT != unit)
        return MBTC_ERR_WRONG_UNIT;
    return 0;
}

namespace {

// Builds the 5-byte PDU of a function code followed by two big-endian words, which every
// single-item request shares.
std::vector<uint8_t> pdu5(uint8_t fcode, uint16_t a, uint16_t b)
{
    std::vector<uint8_t> pdu(5);
    pdu[0] = fcode;
    mbtPut16(&pdu[1], a);
    mbtPut16(&pdu[3], b);
    return pdu;
}

} // namespace

std::vector<uint8_t> mbtReqRead(uint8_t fcode, uint16_t offset, uint16_t count)
{
    return pdu5(fcode, offset, count);
}

std::vector<uint8_t> mbtReqWriteCoil(uint16_t offset, bool on)
{
    // The coil value on the wire is 0xFF00 for on and 0x0000 for off.
    return pdu5(5, offset, on ? 0xFF00 : 0x0000);
}

std::vector<uint8_t> mbtReqWriteRegister(uint16_t offset, uint16_t value)
{
    return pdu5(6, offset, value);
}

std::vector<uint8_t> mbtReqDiagnostics(uint16_t subFunction, uint16_t data)
{
    return pdu5(8, subFunction, data);
}

std::vector<uint8_t> mbtReqWriteCoils(uint16_t offset, uint16_t bitCount, const uint8_t *bytes)
{
    // Rounds the bit count up to whole bytes, so 10 bits take 2 bytes. That many bytes are read
    // from the caller's buffer.
    const size_t nbytes = (static_cast<size_t>(bitCount) + 7) / 8;
    std::vector<uint8_t> pdu = pdu5(15, offset, bitCount);
    // The byte count field is one byte; a longer request is refused by its size anyway.
    pdu.push_back(static_cast<uint8_t>(nbytes));
    pdu.insert(pdu.end(), bytes, bytes + nbytes);
    return pdu;
}

std::vector<uint8_t> mbtReqWriteRegisters(uint16_t offset, uint16_t count, const uint16_t *words)
{
    std::vector<uint8_t> pdu = pdu5(16, offset, count);
    // The byte count is cast to one byte, so it holds 2 × count exactly only up to 127 words; 123
    // words give 246.
    pdu.push_back(static_cast<uint8_t>(2u * count));
    pdu.resize(6 + 2 * static_cast<size_t>(count));
    for (size_t i = 0; i < count; i++)
        mbtPut16(&pdu[6 + 2 * i], words[i]);
    return pdu;
}

std::vector<uint8_t> mbtReqReadWriteRegisters(uint16_t rOffset, uint16_t rCount, uint16_t wOffset,
                                              uint16_t wCount, const uint16_t *words)
{
    // Layout is function code, read offset, read count, write offset, write count, byte count,
    // then the words; with one write word the PDU is 12 bytes.
    std::vector<uint8_t> pdu(10 + 2 * static_cast<size_t>(wCount));
    pdu[0] = 23;
    mbtPut16(&pdu[1], rOffset);
    mbtPut16(&pdu[3], rCount);
    mbtPut16(&pdu[5], wOffset);
    mbtPut16(&pdu[7], wCount);
    pdu[9] = static_cast<uint8_t>(2u * wCount);
    for (size_t i = 0; i < wCount; i++)
        mbtPut16(&pdu[10 + 2 * i], words[i]);
    return pdu;
}

std::vector<uint8_t> mbtFrame(uint16_t tid, uint8_t unit, const std::vector<uint8_t> &pdu)
{
    std::vector<uint8_t> adu(MBAP_HDR_SIZE + pdu.size());
    // The MBAP len counts the PDU plus the UNIT byte: a 5-byte read PDU gives len 6 and a 12-byte
    // frame.
    mbtEncodeHeader(adu.data(), MBAP_HDR{tid, 0, static_cast<uint16_t>(pdu.size() + 1), unit});
    std::copy(pdu.begin(), pdu.end(), adu.begin() + MBAP_HDR_SIZE);
    return adu;
}

unsigned mbtCheckReply(const std::vector<uint8_t> &req, const uint8_t *res, size_t resLen,
                       bool *exception)
{
    *exception = false;
    // Tested first so that neither res[0] nor req[0] is read when either is empty.
    if (resLen < 1 || req.empty())
        return MBTC_ERR_RES_SIZE;
    const uint8_t fcode = req[0];
    // The exception bit is masked off, so an exception for the same function code passes this test
    // and reaches the branch below.
    if ((res[0] & 0x7F) != fcode)
        return MBTC_ERR_WRONG_FCODE;
    if (res[0] & 0x80) {
        // An exception without its code is a malformed frame, not an exception.
        if (resLen != MBT_EXCPT_PDU_SIZE)
            return MBTC_ERR_RES_SIZE;
        *exception = true;
        // The exception code fills the low byte, so code 2 gives 0x0902.
        return MBTC_ERR_EXCPT_PDU | res[1];
    }
    switch (fcode) {
    case 1:
    case 2: {
        // The byte count comes from the request's bit count at bytes 3–4: 10 bits need 2 bytes, so
        // res[1] must be 2 and the reply 4 bytes long.
        const unsigned bytes = (static_cast<unsigned>(mbtGet16(&req[3])) + 7) / 8;
        if (resLen < 2 || res[1] != bytes || resLen != bytes + 2)
            return MBTC_ERR_RES_SIZE;
        return 0;
    }
    case 3:
    case 4:
    case 23: {
        // For function 23, req[3..4] is the read count. Two words require res[1] == 4 and a 6-byte
        // reply; 128 words give 256, which the one-byte res[1] can never equal.
        const unsigned bytes = 2u * mbtGet16(&req[3]);
        if (resLen < 2 || res[1] != bytes || resLen != bytes + 2)
            return MBTC_ERR_RES_SIZE;
        return 0;
    }
    case 5:
    case 6:
    case 15:
    case 16:
        // Write replies must echo the request's first 5 bytes, which are the function code, offset
        // and value or count.
        if (resLen != 5 || req.size() < 5)
            return MBTC_ERR_WRITE_MISMATCH;
        for (size_t i = 0; i < 5; i++)
            if (res[i] != req[i])
                return MBTC_ERR_WRITE_MISMATCH;
        return 0;
    case 8:
        if (resLen != 5)
            return MBTC_ERR_DIAG_SIZE;
        // Only the sub-function is compared here; the echoed data word is left to the caller.
        if (mbtGet16(res + 1) != mbtGet16(&req[1]))
            return MBTC_ERR_WRONG_SFUNC;
        return 0;
    default:
        return MBTC_ERR_WRONG_FCODE;
    }
}

// Words start at res + 2, past the function code and byte count.
void mbtReplyWords(const uint8_t *res, uint16_t count, uint16_t *words)
{
    for (size_t i = 0; i < count; i++)
        words[i] = mbtGet16(res + 2 + 2 * i);
}
