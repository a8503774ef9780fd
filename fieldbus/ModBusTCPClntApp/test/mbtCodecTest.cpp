// The Modbus/TCP framing on bytes: request PDUs of every function code, the header checks in
// their order, and the reply checks that decide between data, exception and error.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mbtCodec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns space-separated pairs of hex digits into bytes. For example, "0F 00 13" gives {0x0F, 0x00,
// 0x13}. Runs of spaces are skipped, and each token is read as exactly two characters.
Bytes hex(const std::string &text)
{
    Bytes out;
    // The condition reduces to i < text.size(). Trailing spaces end the loop through the break
    // below.
    for (size_t i = 0; i + 1 < text.size() + 1;) {
        while (i < text.size() && text[i] == ' ')
            i++;
        if (i >= text.size())
            break;
        // A lone final digit is parsed on its own, because substr stops at the end of the text.
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// These words go on the wire high byte first, as "12 34 AB CD 00 01" in the F16 and F23 cases.
const uint16_t kWords[] = {0x1234, 0xABCD, 0x0001};
// Ten coils packed into two bytes, so the F15 byte count is 02.
const uint8_t kBits[] = {0xA5, 0x03};

struct ReqCase {
    const char *what;
    Bytes pdu;
    const char *wire;
};

} // namespace

TEST(MbtCodec, RequestPdusOfEveryFunction)
{
    // F23 carries the read start and count (0x0002, 4), then the write start and count (0x0805,
    // 2), then a byte count of 04 with only the first two words of kWords. F5 encodes on as FF 00
    // and off as 00 00, and F4's 125 is 0x7D.
    const ReqCase cases[] = {
        {"F1", mbtReqRead(1, 0x0010, 13), "01 00 10 00 0D"},
        {"F2", mbtReqRead(2, 0x0000, 8), "02 00 00 00 08"},
        {"F3", mbtReqRead(3, 0x1000, 7), "03 10 00 00 07"},
        {"F4", mbtReqRead(4, 0xFFFF, 125), "04 FF FF 00 7D"},
        {"F5 on", mbtReqWriteCoil(0x0102, true), "05 01 02 FF 00"},
        {"F5 off", mbtReqWriteCoil(0x0102, false), "05 01 02 00 00"},
        {"F6", mbtReqWriteRegister(0x1120, 1000), "06 11 20 03 E8"},
        {"F8", mbtReqDiagnostics(0, 0xA55A), "08 00 00 A5 5A"},
        {"F15", mbtReqWriteCoils(0x0013, 10, kBits), "0F 00 13 00 0A 02 A5 03"},
        {"F16", mbtReqWriteRegisters(0x0800, 3, kWords), "10 08 00 00 03 06 12 34 AB CD 00 01"},
        {"F23", mbtReqReadWriteRegisters(0x0002, 4, 0x0805, 2, kWords),
         "17 00 02 00 04 08 05 00 02 04 12 34 AB CD"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.pdu, hex(c.wire)) << c.what;
}

TEST(MbtCodec, FrameCarriesHeaderWithPduLength)
{
    // The length 6 counts the unit byte plus the five PDU bytes; the protocol id is always 0.
    const Bytes adu = mbtFrame(0xBEEF, 255, mbtReqRead(3, 0x0800, 2));
    EXPECT_EQ(adu, hex("BE EF 00 00 00 06 FF 03 08 00 00 02"));
    const MBAP_HDR hdr = mbtDecodeHeader(adu.data());
    EXPECT_EQ(hdr.tID, 0xBEEF);
    EXPECT_EQ(hdr.pID, 0);
    EXPECT_EQ(hdr.len, 6);
    EXPECT_EQ(hdr.UNIT, 255);
}

TEST(MbtCodec, HeaderChecksInOrder)
{
    // Checked against tID 7 and unit 1. The second row is wrong in every field and yields
    // WRONG_TID, so the transaction id is checked first. A length of 1 is refused while 2 passes.
    struct {
        MBAP_HDR hdr;
        unsigned err;
    } cases[] = {
        {{7, 0, 5, 1}, 0},
        {{8, 1, 1, 2}, MBTC_ERR_WRONG_TID},  // the first check wins
        {{7, 1, 1, 2}, MBTC_ERR_ILLEGAL_PID},
        {{7, 0, 1, 2}, MBTC_ERR_MBAP_LEN},
        {{7, 0, 2, 2}, MBTC_ERR_WRONG_UNIT},
        {{7, 0, 2, 1}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mbtCheckHeader(c.hdr, 7, 1), c.err) << c.hdr.tID << " " << c.hdr.pID << " "
                                                      << c.hdr.len << " " << int(c.hdr.UNIT);
}

TEST(MbtCodec, TransactionIdentifierWrapsIn16Bits)
{
    // Post-increment from 0xFFFF wraps the 16-bit counter to 0, while the id actually sent stays
    // 0xFFFF and must still match.
    uint16_t next = 0xFFFF;
    const uint16_t sent = next++;
    EXPECT_EQ(next, 0);
    EXPECT_EQ(mbtCheckHeader(MBAP_HDR{0xFFFF, 0, 3, 0}, sent, 0), 0u);
}

TEST(MbtCodec, ReplyChecks)
{
    // big asks for 128 words, which is 256 bytes, more than the one-byte count of a reply can
    // state.
    const Bytes f3 = mbtReqRead(3, 0, 2);
    const Bytes f1 = mbtReqRead(1, 0, 10);
    const Bytes f6 = mbtReqWriteRegister(0x1120, 1000);
    const Bytes f16 = mbtReqWriteRegisters(0x0800, 3, kWords);
    const Bytes f8 = mbtReqDiagnostics(0, 0x1234);
    const Bytes f23 = mbtReqReadWriteRegisters(0, 1, 0x800, 1, kWords);
    const Bytes big = mbtReqRead(4, 0, 128);
    // For reads, the count byte must equal twice the words asked (for example 2 words gives 04)
    // and exactly that many data bytes must follow. An exception reply is the function code plus
    // 0x80, and its code is ORed into MBTC_ERR_EXCPT_PDU. F6 and F16 must echo the request, and a
    // short echo also counts as a mismatch. F8 must echo the sub-function but may return other
    // data.
    struct {
        const char *what;
        const Bytes &req;
        const char *reply;
        unsigned err;
        bool exception;
    } cases[] = {
        {"F3 data", f3, "03 04 00 01 00 02", 0, false},
        {"F3 count", f3, "03 06 00 01 00 02", MBTC_ERR_RES_SIZE, false},
        {"F3 short", f3, "03 04 00 01 00", MBTC_ERR_RES_SIZE, false},
        {"F3 long", f3, "03 04 00 01 00 02 00", MBTC_ERR_RES_SIZE, false},
        {"F3 bare code", f3, "03", MBTC_ERR_RES_SIZE, false},
        {"F3 as F4", f3, "04 04 00 01 00 02", MBTC_ERR_WRONG_FCODE, false},
        {"F3 exception", f3, "83 02", MBTC_ERR_EXCPT_PDU | 2, true},
        {"F3 exception 0", f3, "83 00", MBTC_ERR_EXCPT_PDU, true},
        {"exception cut", f3, "83", MBTC_ERR_RES_SIZE, false},
        {"exception of another", f3, "84 02", MBTC_ERR_WRONG_FCODE, false},
        {"F1 bits", f1, "01 02 FF 03", 0, false},
        {"F1 count", f1, "01 01 FF", MBTC_ERR_RES_SIZE, false},
        {"F6 echo", f6, "06 11 20 03 E8", 0, false},
        {"F6 other value", f6, "06 11 20 03 E9", MBTC_ERR_WRITE_MISMATCH, false},
        {"F6 short", f6, "06 11 20 03", MBTC_ERR_WRITE_MISMATCH, false},
        {"F16 echo", f16, "10 08 00 00 03", 0, false},
        {"F16 other count", f16, "10 08 00 00 02", MBTC_ERR_WRITE_MISMATCH, false},
        {"F8 echo", f8, "08 00 00 12 34", 0, false},
        {"F8 other data", f8, "08 00 00 00 00", 0, false},
        {"F8 other sub", f8, "08 00 01 12 34", MBTC_ERR_WRONG_SFUNC, false},
        {"F8 size", f8, "08 00 00 12", MBTC_ERR_DIAG_SIZE, false},
        {"F23 data", f23, "17 02 AB CD", 0, false},
        {"F23 count", f23, "17 04 AB CD", MBTC_ERR_RES_SIZE, false},
        // The count byte cannot say 256.
        {"128 words", big, "04 00", MBTC_ERR_RES_SIZE, false},
    };
    for (const auto &c : cases) {
        const Bytes reply = hex(c.reply);
        // Starts as the opposite of the expected flag, so the test proves mbtCheckReply writes the
        // flag in every case instead of leaving it untouched.
        bool exception = !c.exception;
        EXPECT_EQ(mbtCheckReply(c.req, reply.data(), reply.size(), &exception), c.err) << c.what;
        EXPECT_EQ(exception, c.exception) << c.what;
    }
}

TEST(MbtCodec, ReplyWordsAreBigEndian)
{
    // The words start after the function code and the count byte.
    const Bytes reply = hex("03 06 12 34 AB CD 00 01");
    uint16_t words[3] = {};
    mbtReplyWords(reply.data(), 3, words);
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_EQ(words[1], 0xABCD);
    EXPECT_EQ(words[2], 0x0001);
    uint8_t b[2];
    // The high byte is stored first, as everywhere on the wire.
    mbtPut16(b, 0x0102);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 2);
    EXPECT_EQ(mbtGet16(b), 0x0102);
}
