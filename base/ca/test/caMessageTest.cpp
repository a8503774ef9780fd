// Builders: each message's bytes as the protocol lays them out, standard and extended headers,
// padding, and the example conversations byte by byte.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "caProto.h"
#include "caTestUtil.h"
#include "db_access.h"

namespace {

using Builder = std::function<size_t(void *, size_t)>;

Bytes build(const Builder &b)
{
    // The buffer holds 71024 bytes, which is more than the largest row in the table needs, so a
    // builder never fails for lack of room. If a builder does return 0, the result is empty and
    // the hex comparison fails visibly.
    Bytes out(70000 + 1024, 0xee); // poison: padding must be written, not left over
    // The builder gets the whole buffer and returns how many bytes it wrote. The resize then drops
    // the poisoned tail, so only written bytes are compared.
    const size_t n = b(out.data(), out.size());
    out.resize(n);
    return out;
}

// Decodes bytes as one message from the given side and returns it.
caMessage decodeOne(const Bytes &bytes, caProtoRole role, int *status = nullptr)
{
    // decodeOne insists on exactly one complete message. The status must be caProtoMessage and
    // `used` must equal the whole input, so trailing bytes or a short message both fail the
    // calling test. The status is still passed back through `status` for callers that want it.
    caStreamDecoder *d = caStreamDecoderCreate(role, 1 << 20);
    caMessage m{};
    size_t used = 0;
    const int st = caStreamDecode(d, bytes.data(), bytes.size(), &used, &m);
    if (status)
        *status = st;
    EXPECT_EQ(st, caProtoMessage) << caStreamDecoderErrorText(d);
    EXPECT_EQ(used, bytes.size());
    caStreamDecoderDestroy(d);
    return m;
}

// One row of the builder table. `name` becomes the test name. `hex` is the expected wire image,
// parsed by hex(), which skips spaces and separators. `build` writes the message into the buffer
// it is given.
struct MsgCase {
    const char *name;
    caProtoRole sentBy; // who sends it; the other side decodes it
    Builder build;
    const char *hex;
};

// 1.5 goes on the wire as big-endian IEEE bytes 3ff8000000000000, which is what the read-notify
// and write rows expect.
const double d15 = 1.5;
// A 2-byte payload. The write-notify row shows it as 1234 followed by six zero bytes, padding the
// payload to 8.
const dbr_short_t s1234 = 0x1234;
// A full MAX_STRING_SIZE array holding "abc". The string rows expect only "abc", a terminator and
// padding (8 bytes) on the wire, not the whole array.
const char abc[MAX_STRING_SIZE] = "abc";

// The event-reply row traces this value as 0000 0000 for status and severity, then 00000001
// 00000002 for the stamp, then four zero bytes, then 4000000000000000 for 2.0. That makes the
// 0x18-byte payload in its header.
struct dbr_time_double timeDouble()
{
    struct dbr_time_double v{};
    v.status = 0;
    v.severity = 0;
    v.stamp.secPastEpoch = 1;
    v.stamp.nsec = 2;
    v.value = 2.0;
    return v;
}
const struct dbr_time_double td = timeDouble();

// This header is quoted inside error messages. In the standard layout it appears as 0004 0008 0006
// 0001 00000004 00000001. When quoted as extended, postsize becomes ffff, count becomes 0000, and
// 00000008 00000001 follow.
caHdrLargeArray writeHdr()
{
    caHdrLargeArray h{};
    h.m_cmmd = CA_PROTO_WRITE;
    h.m_postsize = 8;
    h.m_dataType = DBR_DOUBLE;
    h.m_count = 1;
    h.m_cid = 4;
    h.m_available = 1;
    return h;
}
const caHdrLargeArray badWrite = writeHdr();

// Field order in a standard header, as the write rows show, is: command, postsize, data type,
// count (16 bits each), then two 32-bit words. Payloads are the name or data plus a terminator for
// strings, zero-padded to a multiple of 8. For example, "abc" takes 8 bytes and "abcdefgh" takes
// 16. A count of 0xffff or more switches to the extended form: postsize ffff, count 0000, then the
// real 32-bit size and count. For 70000 that size/count pair reads 00000000 00011170.
const MsgCase cases[] = {
    {"version circuit", caProtoFromClient, [](void *b, size_t n) { return caMsgVersion(b, n, 0, 13); },
     "0000 0000 0000 000d 00000000 00000000"},
    {"version with priority", caProtoFromClient, [](void *b, size_t n) { return caMsgVersion(b, n, 99, 13); },
     "0000 0000 0063 000d 00000000 00000000"},
    {"version datagram", caProtoFromClient, [](void *b, size_t n) { return caMsgVersionUdp(b, n, 13, 7); },
     "0000 0000 0001 000d 00000007 00000000"},
    {"search request", caProtoFromClient,
     [](void *b, size_t n) { return caMsgSearchRequest(b, n, "abc", DONTREPLY, 13, 1); },
     "0006 0008 0005 000d 00000001 00000001 61626300 00000000"},
    {"search request name of 8 pads to 16", caProtoFromClient,
     [](void *b, size_t n) { return caMsgSearchRequest(b, n, "abcdefgh", DOREPLY, 13, 0x01020304); },
     "0006 0010 000a 000d 01020304 01020304 6162636465666768 0000000000000000"},
    {"search reply", caProtoFromServer,
     [](void *b, size_t n) { return caMsgSearchReply(b, n, 5064, 0xffffffff, 1, 13, 1); },
     "0006 0008 13c8 0000 ffffffff 00000001 000d 000000000000"},
    {"search reply on a circuit", caProtoFromServer,
     [](void *b, size_t n) { return caMsgSearchReply(b, n, 5064, 0x7f000001, 1, 13, 0); },
     "0006 0000 13c8 0000 7f000001 00000001"},
    {"not found", caProtoFromServer, [](void *b, size_t n) { return caMsgNotFound(b, n, 13, 5); },
     "000e 0000 000a 000d 00000005 00000005"},
    {"create chan request", caProtoFromClient,
     [](void *b, size_t n) { return caMsgCreateChanRequest(b, n, "abc", 1, 13); },
     "0012 0008 0000 0000 00000001 0000000d 61626300 00000000"},
    {"create chan reply", caProtoFromServer,
     [](void *b, size_t n) { return caMsgCreateChanReply(b, n, DBR_DOUBLE, 1, 1, 4); },
     "0012 0000 0006 0001 00000001 00000004"},
    {"create chan reply, count 0xfffe fits", caProtoFromServer,
     [](void *b, size_t n) { return caMsgCreateChanReply(b, n, DBR_CHAR, 0xfffe, 1, 4); },
     "0012 0000 0004 fffe 00000001 00000004"},
    {"create chan reply, count 0xffff is extended", caProtoFromServer,
     [](void *b, size_t n) { return caMsgCreateChanReply(b, n, DBR_CHAR, 0xffff, 1, 4); },
     "0012 ffff 0004 0000 00000001 00000004 00000000 0000ffff"},
    {"create chan reply, extended count", caProtoFromServer,
     [](void *b, size_t n) { return caMsgCreateChanReply(b, n, DBR_DOUBLE, 70000, 1, 4); },
     "0012 ffff 0006 0000 00000001 00000004 00000000 00011170"},
    {"create chan fail", caProtoFromServer, [](void *b, size_t n) { return caMsgCreateChanFail(b, n, 9); },
     "001a 0000 0000 0000 00000009 00000000"},
    {"access rights", caProtoFromServer, [](void *b, size_t n) { return caMsgAccessRights(b, n, 1, 3); },
     "0016 0000 0000 0000 00000001 00000003"},
    {"server disconn", caProtoFromServer, [](void *b, size_t n) { return caMsgServerDisconn(b, n, 9); },
     "001b 0000 0000 0000 00000009 00000000"},
    {"clear channel", caProtoFromClient, [](void *b, size_t n) { return caMsgClearChannel(b, n, 4, 1); },
     "000c 0000 0000 0000 00000004 00000001"},
    {"read notify request", caProtoFromClient,
     [](void *b, size_t n) { return caMsgReadNotifyRequest(b, n, DBR_DOUBLE, 1, 4, 2); },
     "000f 0000 0006 0001 00000004 00000002"},
    {"read notify request, count 0", caProtoFromClient,
     [](void *b, size_t n) { return caMsgReadNotifyRequest(b, n, DBR_TIME_SHORT, 0, 4, 2); },
     "000f 0000 000f 0000 00000004 00000002"},
    {"read notify reply double", caProtoFromServer,
     [](void *b, size_t n) { return caMsgReadNotifyReply(b, n, DBR_DOUBLE, 1, ECA_NORMAL, 2, &d15); },
     "000f 0008 0006 0001 00000001 00000002 3ff8000000000000"},
    {"read notify reply failed, zeroed", caProtoFromServer,
     [](void *b, size_t n) { return caMsgReadNotifyReply(b, n, DBR_STS_SHORT, 1, ECA_NORDACCESS, 2, nullptr); },
     "000f 0008 0008 0001 00000170 00000002 0000000000000000"},
    {"read notify reply string trimmed", caProtoFromServer,
     [](void *b, size_t n) { return caMsgReadNotifyReply(b, n, DBR_STRING, 1, ECA_NORMAL, 2, abc); },
     "000f 0008 0000 0001 00000001 00000002 61626300 00000000"},
    {"write double", caProtoFromClient,
     [](void *b, size_t n) { return caMsgWrite(b, n, DBR_DOUBLE, 1, 4, 1, &d15); },
     "0004 0008 0006 0001 00000004 00000001 3ff8000000000000"},
    {"write string", caProtoFromClient,
     [](void *b, size_t n) { return caMsgWrite(b, n, DBR_STRING, 1, 4, 1, abc); },
     "0004 0008 0000 0001 00000004 00000001 61626300 00000000"},
    {"write notify request short, padded", caProtoFromClient,
     [](void *b, size_t n) { return caMsgWriteNotifyRequest(b, n, DBR_SHORT, 1, 4, 3, &s1234); },
     "0013 0008 0001 0001 00000004 00000003 1234 000000000000"},
    {"write notify reply", caProtoFromServer,
     [](void *b, size_t n) { return caMsgWriteNotifyReply(b, n, DBR_SHORT, 1, ECA_NORMAL, 3); },
     "0013 0000 0001 0001 00000001 00000003"},
    {"event add", caProtoFromClient,
     [](void *b, size_t n) { return caMsgEventAdd(b, n, DBR_TIME_DOUBLE, 1, 4, 7, 5); },
     "0001 0010 0014 0001 00000004 00000007 00000000 00000000 00000000 0005 0000"},
    {"event reply time double", caProtoFromServer,
     [](void *b, size_t n) { return caMsgEventReply(b, n, DBR_TIME_DOUBLE, 1, ECA_NORMAL, 7, &td); },
     "0001 0018 0014 0001 00000001 00000007 0000 0000 00000001 00000002 00000000 4000000000000000"},
    {"event cancel", caProtoFromClient,
     [](void *b, size_t n) { return caMsgEventCancel(b, n, DBR_TIME_DOUBLE, 1, 4, 7); },
     "0002 0000 0014 0001 00000004 00000007"},
    {"event cancel confirmation", caProtoFromServer,
     [](void *b, size_t n) { return caMsgEventCancelReply(b, n, DBR_TIME_DOUBLE, 1, 4, 7); },
     "0001 0000 0014 0001 00000004 00000007"},
    {"error quoting a write", caProtoFromServer,
     [](void *b, size_t n) { return caMsgError(b, n, 1, ECA_PUTFAIL, &badWrite, 0, "bad"); },
     "000b 0018 0000 0000 00000001 000000a0 0004 0008 0006 0001 00000004 00000001 62616400 00000000"},
    {"error quoting an extended request", caProtoFromServer,
     [](void *b, size_t n) { return caMsgError(b, n, 0xffffffff, ECA_TOLARGE, &badWrite, 1, ""); },
     "000b 0020 0000 0000 ffffffff 00000048 0004 ffff 0006 0000 00000004 00000001 00000008 00000001 "
     "00 00000000000000"},
    {"echo", caProtoFromClient, [](void *b, size_t n) { return caMsgEcho(b, n); },
     "0017 0000 0000 0000 00000000 00000000"},
    {"read sync", caProtoFromClient, [](void *b, size_t n) { return caMsgReadSync(b, n); },
     "000a 0000 0000 0000 00000000 00000000"},
    {"events off", caProtoFromClient, [](void *b, size_t n) { return caMsgEventsOff(b, n); },
     "0008 0000 0000 0000 00000000 00000000"},
    {"events on", caProtoFromClient, [](void *b, size_t n) { return caMsgEventsOn(b, n); },
     "0009 0000 0000 0000 00000000 00000000"},
    {"client name", caProtoFromClient, [](void *b, size_t n) { return caMsgClientName(b, n, "user"); },
     "0014 0008 0000 0000 00000000 00000000 75736572 00000000"},
    {"host name", caProtoFromClient, [](void *b, size_t n) { return caMsgHostName(b, n, "host"); },
     "0015 0008 0000 0000 00000000 00000000 686f7374 00000000"},
    {"client name of 7 takes 8", caProtoFromClient, [](void *b, size_t n) { return caMsgClientName(b, n, "abcdefg"); },
     "0014 0008 0000 0000 00000000 00000000 61626364656667 00"},
    {"beacon", caProtoFromServer,
     [](void *b, size_t n) { return caMsgBeacon(b, n, 13, 5064, 3, 0x7f000001); },
     "000d 0000 000d 13c8 00000003 7f000001"},
    {"repeater register", caProtoFromClient,
     [](void *b, size_t n) { return caMsgRepeaterRegister(b, n, 0x7f000001); },
     "0018 0000 0000 0000 00000000 7f000001"},
    {"repeater confirm", caProtoFromServer,
     [](void *b, size_t n) { return caMsgRepeaterConfirm(b, n, 0x7f000001); },
     "0011 0000 0000 0000 00000000 7f000001"},
};

// The fixture carries no state. It only binds the MsgCase rows to the parameterized test below.
class MessageTable : public ::testing::TestWithParam<MsgCase> {};

TEST_P(MessageTable, BytesMatchAndDecodeBack)
{
    const MsgCase &c = GetParam();
    // Comparing toHex strings rather than raw vectors makes a failure print both dumps with 8-byte
    // groups marked.
    const Bytes got = build(c.build);
    const Bytes want = hex(c.hex);
    ASSERT_EQ(toHex(got), toHex(want));
    // Every builder output in the table is a whole number of 8-byte units, headers included.
    ASSERT_EQ(got.size() % 8, 0u);

    // The receiving side decodes it to the same header and payload.
    const caProtoRole decodeAs = c.sentBy == caProtoFromClient ? caProtoFromClient : caProtoFromServer;
    // The decoder is created with the role of the side that sent the bytes. The conversation test
    // does the same when it decodes server replies with caProtoFromServer.
    const caMessage m = decodeOne(got, decodeAs);
    // An extended header is recognised by ffff in the postsize field, bytes 2 and 3. In that case
    // the header is 24 bytes instead of 16.
    const bool ext = got[2] == 0xff && got[3] == 0xff;
    EXPECT_EQ(m.extended, ext);
    const size_t hl = ext ? 24 : 16;
    EXPECT_EQ(m.hdr.m_cmmd, got[0] << 8 | got[1]);
    // The decoder reports the padded payload size, i.e. everything after the header. For an
    // extended message this comes from the 32-bit word, not the 16-bit field.
    EXPECT_EQ(m.hdr.m_postsize, got.size() - hl);
    EXPECT_EQ(m.hdr.m_dataType, got[4] << 8 | got[5]);
    // A message with no payload must decode with a null payload pointer. Otherwise the payload
    // bytes must match what follows the header.
    if (m.hdr.m_postsize)
        EXPECT_EQ(0, std::memcmp(m.payload, got.data() + hl, m.hdr.m_postsize));
    else
        EXPECT_EQ(m.payload, nullptr);
}

// Test parameter names may contain only letters, digits and underscores, so every other character
// of a row name becomes '_'. The casts to unsigned char keep isalnum defined for negative char
// values. The row names must stay distinct after this mapping.
INSTANTIATE_TEST_SUITE_P(Builders, MessageTable, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<MsgCase> &info) {
                             std::string s = info.param.name;
                             for (char &ch : s)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return s;
                         });

TEST(MessageEncode, BuffersTooSmallGiveZeroAndBadArgumentsAreRefused)
{
    std::uint8_t buf[64];
    // An echo is a bare 16-byte header: 15 bytes of room returns 0 and exactly 16 succeeds.
    // Builders report lack of room by returning 0, never by writing a partial message.
    EXPECT_EQ(caMsgEcho(buf, 15), 0u);
    EXPECT_EQ(caMsgEcho(buf, 16), 16u);
    // A search for "abc" needs 16 + 8 = 24 bytes, so 23 is refused. An empty name and a null name
    // are refused even with ample room.
    EXPECT_EQ(caMsgSearchRequest(buf, 23, "abc", DONTREPLY, 13, 1), 0u);
    EXPECT_EQ(caMsgSearchRequest(buf, sizeof buf, "", DONTREPLY, 13, 1), 0u);
    EXPECT_EQ(caMsgSearchRequest(buf, sizeof buf, nullptr, DONTREPLY, 13, 1), 0u);
    EXPECT_EQ(caMsgCreateChanReply(buf, 23, DBR_CHAR, 70000, 1, 1), 0u) << "extended needs 24";
    // A write with no data is refused. The failed read-notify row shows that a null data pointer
    // is accepted there, where the payload is zeroed.
    EXPECT_EQ(caMsgWrite(buf, sizeof buf, DBR_DOUBLE, 1, 1, 1, nullptr), 0u);
    EXPECT_EQ(caMsgReadNotifyReply(buf, sizeof buf, 39, 1, ECA_NORMAL, 1, nullptr), 0u);
    const double many[8] = {};
    // Eight doubles need 16 + 64 = 80 bytes and do not fit in 64. Six need 16 + 48 = 64 and fit
    // exactly.
    EXPECT_EQ(caMsgReadNotifyReply(buf, sizeof buf, DBR_DOUBLE, 8, ECA_NORMAL, 1, many), 0u);
    EXPECT_EQ(caMsgReadNotifyReply(buf, sizeof buf, DBR_DOUBLE, 6, ECA_NORMAL, 1, many), 64u);
    EXPECT_EQ(caMsgEncode(nullptr, 64, nullptr, nullptr, 0), 0u);
    caHdrLargeArray h{};
    // caMsgEncodeHeader refuses a payload size of 12 because it is not a multiple of 8. Callers
    // must pass the already padded size.
    EXPECT_EQ(caMsgEncodeHeader(buf, sizeof buf, &h, 12), 0u) << "payload must be padded already";
    const std::string longName(70000, 'x');
    Bytes big(80000);
    // The buffer is large enough, so the 0 here comes from the name length alone. A
    // 70000-character name would need an extended header, and name messages refuse rather than
    // switch to one.
    EXPECT_EQ(caMsgClientName(big.data(), big.size(), longName.c_str()), 0u) << "names never go extended";
}

TEST(MessageEncode, ExtendedHeaderForLargePayloadsAndCounts)
{
    // 10000 doubles: a count below 0xffff but a payload above it.
    std::vector<double> values(10000);
    for (size_t i = 0; i < values.size(); i++)
        values[i] = double(i);
    Bytes buf(100000);
    // 10000 doubles make an 80000-byte payload, above 0xffff, while the count is still below
    // 0xffff. The payload size alone forces the extended header.
    const size_t n = caMsgReadNotifyReply(buf.data(), buf.size(), DBR_DOUBLE, 10000, ECA_NORMAL, 9,
                                          values.data());
    ASSERT_EQ(n, 24u + 80000u);
    // The extended words read 00013880 (80000 bytes) and 00002710 (10000 elements). The status
    // goes in the first 32-bit word and the id 9 in the second.
    EXPECT_EQ(toHex(Bytes(buf.begin(), buf.begin() + 24)),
              toHex(hex("000f ffff 0006 0000 00000001 00000009 00013880 00002710")));
    // Bytes 24..31 hold element 0, which is 0.0. Bytes 32..39 hold element 1, which is 1.0,
    // checking that the values follow the 24-byte header in order.
    EXPECT_EQ(toHex(Bytes(buf.begin() + 24 + 8, buf.begin() + 24 + 16)), toHex(hex("3ff0000000000000")));

    // A 0xfff8 payload still fits the standard header; one more element does not.
    EXPECT_EQ(caMsgSize(0xfff8, 1), 16u + 0xfff8);
    EXPECT_FALSE(caMsgNeedsExtended(0xfff8, 1));
    EXPECT_TRUE(caMsgNeedsExtended(0xfff9, 1));
    EXPECT_TRUE(caMsgNeedsExtended(0, 0xffff));
    EXPECT_FALSE(caMsgNeedsExtended(0, 0xfffe));
    EXPECT_EQ(caMsgSize(0x10000, 1), 24u + 0x10000);

    // Generic encoding: the header says the padded size, the pad is zero.
    caHdrLargeArray h{};
    h.m_cmmd = CA_PROTO_WRITE;
    h.m_dataType = DBR_CHAR;
    // 70001 one-byte elements pad to 70008 bytes (0x11178). The header carries the padded size and
    // the raw count 0x11171.
    h.m_count = 70001;
    Bytes payload(70001, 0x5a);
    // The output is poisoned with 0xee, so the loop below proves that caMsgEncode writes the seven
    // pad bytes as zeros.
    Bytes out(70100, 0xee);
    const size_t m = caMsgEncode(out.data(), out.size(), &h, payload.data(), payload.size());
    ASSERT_EQ(m, 24u + 70008u);
    EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + 24)),
              toHex(hex("0004 ffff 0004 0000 00000000 00000000 00011178 00011171")));
    for (size_t i = 24 + 70001; i < m; i++)
        EXPECT_EQ(out[i], 0) << i;

    const caMessage dm = decodeOne(Bytes(out.begin(), out.begin() + m), caProtoFromClient);
    EXPECT_TRUE(dm.extended);
    EXPECT_EQ(dm.hdr.m_count, 70001u);
    // After decoding, m_postsize is the padded 70008, not the 70001 bytes the caller supplied.
    EXPECT_EQ(dm.hdr.m_postsize, 70008u);
}

TEST(MessageEncode, ErrorTextIsCutToTheLimit)
{
    const std::string text(1000, 'e');
    Bytes buf(1024);
    // 1000 characters of text cannot fit, so the message is cut to exactly CA_ERROR_PAYLOAD_MAX
    // bytes of payload.
    const size_t n = caMsgError(buf.data(), buf.size(), 3, ECA_INTERNAL, &badWrite, 0, text.c_str());
    ASSERT_EQ(n, 16u + CA_ERROR_PAYLOAD_MAX);
    buf.resize(n);
    const caMessage m = decodeOne(buf, caProtoFromServer);
    caHdrLargeArray quoted{};
    int ext = -1;
    char got[600];
    // `got` must be larger than the cut text. The text is the payload minus the 16-byte quoted
    // standard header and one terminator byte.
    ASSERT_EQ(caMsgGetError(&m, &quoted, &ext, got, sizeof got), caProtoOK);
    EXPECT_EQ(ext, 0);
    EXPECT_EQ(quoted.m_cmmd, CA_PROTO_WRITE);
    EXPECT_EQ(quoted.m_cid, 4u);
    EXPECT_EQ(std::strlen(got), CA_ERROR_PAYLOAD_MAX - 16 - 1);
    // The error status travels in the second 32-bit header word.
    EXPECT_EQ(m.hdr.m_available, unsigned(ECA_INTERNAL));
}

// Payload readers on decoded messages.
TEST(MessagePayload, ReadersGiveTheFields)
{
    Bytes buf(128);
    // The builder's return value becomes the vector size, so decodeOne sees exactly one message.
    buf.resize(caMsgEventAdd(buf.data(), buf.size(), DBR_TIME_DOUBLE, 1, 4, 7, 0xd));
    caMessage m = decodeOne(buf, caProtoFromClient);
    caMonInfo mi{};
    ASSERT_EQ(caMsgGetMonInfo(&m, &mi), caProtoOK);
    EXPECT_EQ(mi.m_mask, 0xd);
    // caMsgEventAdd writes zero for the float fields, so m_lval reads back as 0.
    EXPECT_EQ(mi.m_lval, 0.0f);

    buf.assign(128, 0);
    buf.resize(caMsgSearchReply(buf.data(), buf.size(), 5070, 0x7f000002, 9, 13, 1));
    m = decodeOne(buf, caProtoFromServer);
    unsigned port = 0, minor = 0;
    ca_uint32_t addr = 0;
    ASSERT_EQ(caMsgGetSearchReply(&m, &port, &addr, &minor), caProtoOK);
    EXPECT_EQ(port, 5070u);
    EXPECT_EQ(addr, 0x7f000002u);
    EXPECT_EQ(minor, 13u);

    buf.assign(128, 0);
    buf.resize(caMsgCreateChanRequest(buf.data(), buf.size(), "rec:ai.HIHI", 1, 13));
    m = decodeOne(buf, caProtoFromClient);
    char name[64];
    ASSERT_EQ(caMsgGetString(&m, name, sizeof name), caProtoOK);
    EXPECT_STREQ(name, "rec:ai.HIHI");
    // With a 4-byte buffer, caMsgGetString still writes a terminated "rec" but reports
    // caProtoErrBadArgument, so callers must check the status before trusting the string is whole.
    char small[4];
    EXPECT_EQ(caMsgGetString(&m, small, sizeof small), caProtoErrBadArgument);
    EXPECT_STREQ(small, "rec");

    // A name filling its payload with no terminator still reads as a bounded string.
    Bytes raw = hex("0012 0008 0000 0000 00000001 0000000d 4142434445464748");
    m = decodeOne(raw, caProtoFromClient);
    ASSERT_EQ(caMsgGetString(&m, name, sizeof name), caProtoOK);
    EXPECT_STREQ(name, "ABCDEFGH");

    // Readers refuse payloads too short for them.
    raw = hex("0001 0008 0006 0001 00000001 00000002 0000000000000000");
    m = decodeOne(raw, caProtoFromServer);
    EXPECT_EQ(caMsgGetMonInfo(&m, &mi), caProtoErrTruncated);
    // An empty payload reads as an empty string, with status OK.
    raw = hex("0014 0000 0000 0000 00000000 00000000");
    m = decodeOne(raw, caProtoFromClient);
    ASSERT_EQ(caMsgGetString(&m, name, sizeof name), caProtoOK);
    EXPECT_STREQ(name, "");
}

// The conversation of a client reading a channel, as the protocol notes give it.
TEST(Conversation, SearchConnectReadSubscribe)
{
    Bytes dgram(MAX_UDP_SEND);
    size_t n = caMsgVersionUdp(dgram.data(), dgram.size(), 13, 7);
    // Messages are packed back to back: each builder gets the space left after `n`. A failed
    // builder returns 0 and leaves `n` unchanged.
    n += caMsgSearchRequest(dgram.data() + n, dgram.size() - n, "abc", DONTREPLY, 13, 1);
    dgram.resize(n);
    EXPECT_EQ(toHex(dgram), toHex(hex("00 00  00 00  00 01  00 0D  00 00 00 07  00 00 00 00"
                                      "00 06  00 08  00 05  00 0D  00 00 00 01  00 00 00 01"
                                      "61 62 63 00 00 00 00 00")));

    Bytes reply(MAX_UDP_SEND);
    n = caMsgVersionUdp(reply.data(), reply.size(), 13, 7);
    // The datagram form of the search reply carries 000d plus six zero bytes after the header. The
    // circuit row passes 0 as the last argument and has no payload at all.
    n += caMsgSearchReply(reply.data() + n, reply.size() - n, 5064, 0xffffffff, 1, 13, 1);
    reply.resize(n);
    EXPECT_EQ(toHex(reply), toHex(hex("00 00  00 00  00 01  00 0D  00 00 00 07  00 00 00 00"
                                      "00 06  00 08  13 C8  00 00  FF FF FF FF  00 00 00 01"
                                      "00 0D 00 00 00 00 00 00")));

    Bytes out(256);
    n = caMsgVersion(out.data(), out.size(), 0, 13);
    n += caMsgClientName(out.data() + n, out.size() - n, "user");
    n += caMsgHostName(out.data() + n, out.size() - n, "host");
    // The circuit opening is version, client name, host name, then create channel, each 8-byte
    // aligned so the next starts right after.
    n += caMsgCreateChanRequest(out.data() + n, out.size() - n, "abc", 1, 13);
    out.resize(n);
    EXPECT_EQ(toHex(out), toHex(hex("0000 0000 0000 000d 00000000 00000000"
                                    "0014 0008 0000 0000 00000000 00000000 75736572 00000000"
                                    "0015 0008 0000 0000 00000000 00000000 686f7374 00000000"
                                    "0012 0008 0000 0000 00000001 0000000d 61626300 00000000")));

    struct dbr_time_double v{};
    v.value = 3.25;
    out.assign(64, 0);
    n = caMsgEventReply(out.data(), out.size(), DBR_TIME_DOUBLE, 1, ECA_NORMAL, 5, &v);
    // A dbr_time_double payload is 24 bytes, so the reply is 40, and the header says 0x18. Only
    // the first 8 header bytes are checked here.
    ASSERT_EQ(n, 16u + 24u);
    EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + 8)), toHex(hex("0001 0018 0014 0001")));
}

// The reference conversation: create, two reads (string and display short), clear.
TEST(Conversation, CreateReadStringAndGraphicShortThenClear)
{
    const char *name = "XXXX:YYYY:ZZZZ.VAL"; // 18 characters
    Bytes b(64);
    // 18 characters plus the terminator make 19 bytes, which pad to 24 (0x18). The 11 passed as
    // the last argument lands in the final header word as 0000000b.
    b.resize(caMsgCreateChanRequest(b.data(), b.size(), name, 1, 11));
    EXPECT_EQ(toHex(b), toHex(hex("0012 0018 0000 0000 00000001 0000000b"
                                  "585858583a595959593a5a5a5a5a2e56414c 00 0000000000")));

    b.assign(64, 0);
    size_t n = caMsgAccessRights(b.data(), b.size(), 1, 3);
    n += caMsgCreateChanReply(b.data() + n, b.size() - n, DBR_DOUBLE, 1, 1, 4);
    b.resize(n);
    EXPECT_EQ(toHex(b), toHex(hex("0016 0000 0000 0000 00000001 00000003"
                                  "0012 0000 0006 0001 00000001 00000004")));

    b.assign(64, 0);
    n = caMsgReadNotifyRequest(b.data(), b.size(), DBR_STRING, 1, 4, 1);
    n += caMsgReadNotifyRequest(b.data() + n, b.size() - n, DBR_GR_SHORT, 1, 4, 2);
    b.resize(n);
    // Both reads use channel 4 with ids 1 and 2, so the two replies below can be matched to their
    // requests.
    EXPECT_EQ(toHex(b), toHex(hex("000f 0000 0000 0001 00000004 00000001"
                                  "000f 0000 0016 0001 00000004 00000002")));

    const char zero[MAX_STRING_SIZE] = "0";
    struct dbr_gr_short gs{};
    gs.status = 5;
    gs.severity = 2;
    std::strcpy(gs.units, "Counts");
    gs.upper_disp_limit = 10;
    gs.lower_disp_limit = 0;
    gs.upper_alarm_limit = 8;
    gs.upper_warning_limit = 6;
    gs.lower_warning_limit = 4;
    gs.lower_alarm_limit = 2;
    gs.value = 0;
    // The buffer is poisoned with 0xee, so any pad byte that is not written breaks the comparison.
    b.assign(128, 0xee);
    n = caMsgReadNotifyReply(b.data(), b.size(), DBR_STRING, 1, ECA_NORMAL, 1, zero);
    n += caMsgReadNotifyReply(b.data() + n, b.size() - n, DBR_GR_SHORT, 1, ECA_NORMAL, 2, &gs);
    b.resize(n);
    // The string reply is "0", its terminator and six pad bytes. The dbr_gr_short payload is
    // 2+2+8+6*2+2 = 26 bytes, padded with six zeros to 32 (0x20).
    const Bytes replies = hex("000f 0008 0000 0001 00000001 00000001 30 00 000000000000"
                              "000f 0020 0016 0001 00000001 00000002"
                              "0005 0002 436f756e74730000 000a 0000 0008 0006 0004 0002 0000"
                              "000000000000");
    EXPECT_EQ(toHex(b), toHex(replies));

    // And the client reads them back.
    caStreamDecoder *d = caStreamDecoderCreate(caProtoFromServer, 0);
    size_t used = 0;
    caMessage m{};
    // caStreamDecode reports in `used` how far it read. The second call starts at that offset and
    // overwrites `used`, which is not read again.
    ASSERT_EQ(caStreamDecode(d, replies.data(), replies.size(), &used, &m), caProtoMessage);
    char s[MAX_STRING_SIZE];
    ASSERT_EQ(caDbrFromWire(m.hdr.m_dataType, m.hdr.m_count, m.payload, m.hdr.m_postsize, s, sizeof s),
              caProtoOK);
    EXPECT_STREQ(s, "0");
    ASSERT_EQ(caStreamDecode(d, replies.data() + used, replies.size() - used, &used, &m), caProtoMessage);
    struct dbr_gr_short got{};
    ASSERT_EQ(caDbrFromWire(m.hdr.m_dataType, m.hdr.m_count, m.payload, m.hdr.m_postsize, &got, sizeof got),
              caProtoOK);
    // `gs` and `got` are both value-initialised before their fields are set, so comparing the
    // whole struct with memcmp is meaningful beyond the named fields.
    EXPECT_EQ(0, std::memcmp(&got, &gs, sizeof gs));
    caStreamDecoderDestroy(d);

    b.assign(32, 0);
    // The clear carries the server id 4 first and the client id 1 second, the same order as the
    // create reply's 1 and 4 reversed.
    b.resize(caMsgClearChannel(b.data(), b.size(), 4, 1));
    EXPECT_EQ(toHex(b), toHex(hex("000c 0000 0000 0000 00000004 00000001")));
}

} // namespace
