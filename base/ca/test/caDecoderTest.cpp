// The stream decoder (any split of the bytes, several messages per chunk, malformed input) and
// the datagram reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "caProto.h"
#include "caTestUtil.h"
#include "db_access.h"

namespace {

// Lets Decoder free the stream decoder through caStreamDecoderDestroy.
struct DecoderDeleter {
    void operator()(caStreamDecoder *d) const { caStreamDecoderDestroy(d); }
};
using Decoder = std::unique_ptr<caStreamDecoder, DecoderDeleter>;

Decoder makeDecoder(caProtoRole role, size_t maxPayload = 0)
{
    // maxPayload 0 means the decoder's default limit.
    return Decoder(caStreamDecoderCreate(role, maxPayload));
}

// A decoded message with its payload copied out (views die with the next call).
struct Got {
    caHdrLargeArray hdr;
    bool extended;
    Bytes payload;
    bool operator==(const Got &o) const
    {
        // Compares headers bytewise, so every Got header must come from a fully initialised
        // caMessage.
        return std::memcmp(&hdr, &o.hdr, sizeof hdr) == 0 && extended == o.extended && payload == o.payload;
    }
};

// Feeds the chunks in order; collects messages until the bytes run out or an error comes.
std::vector<Got> feed(caStreamDecoder *d, const Bytes &all, const std::vector<size_t> &cuts,
                      int *lastStatus = nullptr)
{
    // cuts are ascending end offsets of the chunks: size 100 with cuts {30,70} gives 0..30, 30..70
    // and 70..100.
    std::vector<Got> out;
    size_t start = 0;
    int st = caProtoNeedMore;
    // Stops at the first negative status and leaves later chunks unread.
    for (size_t i = 0; i <= cuts.size() && st >= 0; i++) {
        const size_t end = i < cuts.size() ? cuts[i] : all.size();
        // Each chunk in its own exact-size allocation so an over-read is caught by the sanitizer.
        const Bytes chunk(all.begin() + start, all.begin() + end);
        size_t pos = 0;
        while (pos < chunk.size()) {
            size_t used = 0;
            caMessage m{};
            st = caStreamDecode(d, chunk.data() + pos, chunk.size() - pos, &used, &m);
            pos += used;
            if (st != caProtoMessage)
                break;
            Got g{m.hdr, m.extended != 0, {}};
            if (m.hdr.m_postsize)
                g.payload.assign(m.payload, m.payload + m.hdr.m_postsize);
            out.push_back(g);
        }
        // NeedMore means the decoder took every remaining byte and holds any partial message
        // itself.
        if (st == caProtoNeedMore) {
            EXPECT_EQ(pos, chunk.size());
        }
        start = end;
    }
    // A message may complete with the very last byte: drain with an empty call.
    if (st == caProtoMessage || st == caProtoNeedMore) {
        size_t used = 0;
        caMessage m{};
        st = caStreamDecode(d, nullptr, 0, &used, &m);
        EXPECT_EQ(st, caProtoNeedMore);
    }
    if (lastStatus)
        *lastStatus = st;
    return out;
}

// What a client sends when it connects, pipelined, then a few requests; includes an extended
// write and a string array.
Bytes clientStream()
{
    // Room for the 72000 bytes of 9000 doubles and everything else.
    Bytes b(200000);
    size_t n = 0;
    auto room = [&] { return b.size() - n; };
    // Priority 10 lands in the header's data-type field, which WholeStreamInOneChunk checks.
    n += caMsgVersion(b.data() + n, room(), 10, 13);
    n += caMsgClientName(b.data() + n, room(), "operator");
    n += caMsgHostName(b.data() + n, room(), "console1.example");
    n += caMsgCreateChanRequest(b.data() + n, room(), "PS:Q1:IDES", 1, 13);
    n += caMsgCreateChanRequest(b.data() + n, room(), "PS:Q1:WAVE.VAL", 2, 13);
    n += caMsgReadNotifyRequest(b.data() + n, room(), DBR_CTRL_DOUBLE, 1, 100, 1);
    n += caMsgEventAdd(b.data() + n, room(), DBR_TIME_DOUBLE, 0, 100, 7, 5);
    const double v = 12.5;
    n += caMsgWriteNotifyRequest(b.data() + n, room(), DBR_DOUBLE, 1, 100, 2, &v);
    std::vector<double> arr(9000);
    for (size_t i = 0; i < arr.size(); i++)
        arr[i] = double(i) * 0.5;
    // 9000 doubles are 72000 bytes, beyond a 16-bit size, so this write needs the extended header.
    n += caMsgWrite(b.data() + n, room(), DBR_DOUBLE, ca_uint32_t(arr.size()), 101, 2, arr.data());
    char strs[3][MAX_STRING_SIZE] = {"one", "two", "three"};
    n += caMsgWrite(b.data() + n, room(), DBR_STRING, 3, 101, 2, strs);
    n += caMsgEcho(b.data() + n, room());
    n += caMsgEventCancel(b.data() + n, room(), DBR_TIME_DOUBLE, 0, 100, 7);
    n += caMsgClearChannel(b.data() + n, room(), 100, 1);
    b.resize(n);
    return b;
}

// The number of messages clientStream builds.
constexpr size_t clientStreamMessages = 13;

TEST(StreamDecoder, WholeStreamInOneChunk)
{
    const Bytes all = clientStream();
    // A 1 MiB limit lets the 72000-byte write through.
    Decoder d = makeDecoder(caProtoFromClient, 1 << 20);
    int st = 0;
    const auto got = feed(d.get(), all, {}, &st);
    EXPECT_EQ(st, caProtoNeedMore);
    ASSERT_EQ(got.size(), clientStreamMessages);
    EXPECT_EQ(got[0].hdr.m_cmmd, CA_PROTO_VERSION);
    EXPECT_EQ(got[0].hdr.m_dataType, 10u);
    EXPECT_EQ(got[3].hdr.m_cmmd, CA_PROTO_CREATE_CHAN);
    EXPECT_EQ(got[8].hdr.m_cmmd, CA_PROTO_WRITE);
    EXPECT_TRUE(got[8].extended);
    EXPECT_EQ(got[8].hdr.m_count, 9000u);
    EXPECT_EQ(got[8].payload.size(), 72000u);
    EXPECT_EQ(got[9].hdr.m_count, 3u);
    EXPECT_EQ(got[12].hdr.m_cmmd, CA_PROTO_CLEAR_CHANNEL);
    // Nothing is left half-decoded.
    EXPECT_EQ(caStreamDecoderPending(d.get()), 0u);
}

TEST(StreamDecoder, ByteByByteGivesTheSameMessages)
{
    const Bytes all = clientStream();
    Decoder whole = makeDecoder(caProtoFromClient, 1 << 20);
    const auto want = feed(whole.get(), all, {});

    Decoder d = makeDecoder(caProtoFromClient, 1 << 20);
    std::vector<Got> got;
    for (size_t i = 0; i < all.size(); i++) {
        // Each byte sits in its own one-byte allocation, and every call must consume it.
        const Bytes one{all[i]};
        size_t used = 0;
        caMessage m{};
        const int st = caStreamDecode(d.get(), one.data(), 1, &used, &m);
        ASSERT_EQ(used, 1u);
        ASSERT_TRUE(st == caProtoMessage || st == caProtoNeedMore) << caProtoStatusText(st);
        if (st == caProtoMessage)
            got.push_back(Got{m.hdr, m.extended != 0,
                              m.hdr.m_postsize ? Bytes(m.payload, m.payload + m.hdr.m_postsize) : Bytes{}});
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_TRUE(got[i] == want[i]) << "message " << i;
}

TEST(StreamDecoder, RandomSplitsGiveTheSameMessages)
{
    const Bytes all = clientStream();
    Decoder whole = makeDecoder(caProtoFromClient, 1 << 20);
    const auto want = feed(whole.get(), all, {});

    // A fixed seed makes a failing round repeat.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 120; round++) {
        std::vector<size_t> cuts;
        std::uniform_int_distribution<size_t> pick(1, all.size() - 1);
        const int ncuts = 1 + int(rng() % 40);
        for (int i = 0; i < ncuts; i++)
            cuts.push_back(pick(rng));
        // Some cuts fall inside headers on purpose: at 1..23 bytes into a message.
        cuts.push_back(16 + 3);
        cuts.push_back(16 + 8 + 8 + 7);
        // Sorting and removing duplicates keeps the offsets ascending and every chunk non-empty,
        // as feed requires.
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        Decoder d = makeDecoder(caProtoFromClient, 1 << 20);
        const auto got = feed(d.get(), all, cuts);
        ASSERT_EQ(got.size(), want.size()) << "round " << round;
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_TRUE(got[i] == want[i]) << "round " << round << " message " << i;
    }
}

TEST(StreamDecoder, SplitInsideTheExtendedHeader)
{
    Bytes b(200);
    // A count of 100000 does not fit 16 bits, so the reply takes a 24-byte extended header with no
    // payload. Every cut from 1 to 23 is tried.
    b.resize(caMsgCreateChanReply(b.data(), b.size(), DBR_DOUBLE, 100000, 1, 2));
    ASSERT_EQ(b.size(), 24u);
    for (size_t cut = 1; cut < b.size(); cut++) {
        Decoder d = makeDecoder(caProtoFromServer);
        const auto got = feed(d.get(), b, {cut});
        ASSERT_EQ(got.size(), 1u) << cut;
        EXPECT_TRUE(got[0].extended);
        EXPECT_EQ(got[0].hdr.m_count, 100000u);
        EXPECT_EQ(got[0].hdr.m_available, 2u);
    }
}

TEST(StreamDecoder, PartialMessageWaitsAndCountsPending)
{
    Bytes b(64);
    b.resize(caMsgCreateChanRequest(b.data(), b.size(), "abc", 1, 13));
    Decoder d = makeDecoder(caProtoFromClient);
    size_t used = 0;
    caMessage m{};
    // The message is 24 bytes: a 16-byte header and "abc" padded to 8. After 20 bytes, the decoder
    // holds them as pending.
    EXPECT_EQ(caStreamDecode(d.get(), b.data(), 20, &used, &m), caProtoNeedMore);
    EXPECT_EQ(used, 20u);
    EXPECT_EQ(caStreamDecoderPending(d.get()), 20u);
    EXPECT_EQ(caStreamDecode(d.get(), b.data() + 20, 4, &used, &m), caProtoMessage);
    EXPECT_EQ(used, 4u);
    char name[16];
    // Right after the message is returned, its payload can be read from the decoder's own buffer.
    ASSERT_EQ(caMsgGetString(&m, name, sizeof name), caProtoOK);
    EXPECT_STREQ(name, "abc");
    EXPECT_EQ(caStreamDecoderPending(d.get()), 0u);
}

TEST(StreamDecoder, WholeMessagesAreNotCopied)
{
    Bytes b(64);
    b.resize(caMsgClientName(b.data(), b.size(), "user"));
    Decoder d = makeDecoder(caProtoFromClient);
    size_t used = 0;
    caMessage m{};
    ASSERT_EQ(caStreamDecode(d.get(), b.data(), b.size(), &used, &m), caProtoMessage);
    // When the whole message is in the caller's buffer, the payload points into that buffer, just
    // after the 16-byte header.
    EXPECT_EQ(m.payload, b.data() + 16);
}

// One malformed input and what the decoder must report for it.
struct BadCase {
    const char *name;
    caProtoRole role;
    size_t maxPayload;  // 0: default
    unsigned peerMinor; // 0: leave as is
    const char *hex;
    int status;
    unsigned cmmd;      // expected in the reported header
    const char *textHas;
};

// Each hex string is a header (command, size, type, count, two parameters), sometimes with an
// extended size and count, then a payload. For example 0x000c is not a multiple of 8, and 0xfff8
// is over the default limit.
const BadCase badCases[] = {
    {"huge standard size", caProtoFromServer, 0, 0,
     "0001 fff8 0006 0001 00000001 00000002", caProtoErrTooLarge, 1, "above the limit"},
    {"huge extended size", caProtoFromServer, 0, 0,
     "0001 ffff 0006 0000 00000001 00000002 7ffffff8 00000001", caProtoErrTooLarge, 1, "EVENT_ADD"},
    {"extended size of 4 GiB", caProtoFromClient, 1u << 20, 0,
     "0004 ffff 0006 0000 00000001 00000002 fffffff8 1fffffff", caProtoErrTooLarge, 4, "WRITE"},
    {"misaligned size", caProtoFromClient, 0, 0,
     "0004 000c 0005 0001 00000001 00000002 000000010000000000000000", caProtoErrMisaligned, 4, "multiple of 8"},
    {"extended header from a pre-4.9 peer", caProtoFromClient, 1u << 20, 8,
     "0004 ffff 0006 0000 00000001 00000002 00000008 00000001", caProtoErrMisaligned, 4, "WRITE"},
    {"echo with a payload", caProtoFromClient, 0, 0,
     "0017 0008 0000 0000 00000000 00000000 0000000000000000", caProtoErrBadSize, 23, "ECHO"},
    {"version with a payload", caProtoFromServer, 0, 0,
     "0000 0008 0000 000d 00000000 00000000 0000000000000000", caProtoErrBadSize, 0, "VERSION"},
    {"subscription request too short", caProtoFromClient, 0, 0,
     "0001 0008 0006 0001 00000001 00000002 0000000000000000", caProtoErrBadSize, 1, "EVENT_ADD"},
    {"read notify request with data", caProtoFromClient, 0, 0,
     "000f 0008 0006 0001 00000001 00000002 0000000000000000", caProtoErrBadSize, 15, "READ_NOTIFY"},
    {"write notify reply with data", caProtoFromServer, 0, 0,
     "0013 0008 0006 0001 00000001 00000002 0000000000000000", caProtoErrBadSize, 19, "WRITE_NOTIFY"},
    {"error without the quoted header", caProtoFromServer, 0, 0,
     "000b 0008 0000 0000 00000001 000000a0 6261640000000000", caProtoErrBadSize, 11, "ERROR"},
    {"two doubles in eight bytes", caProtoFromServer, 0, 0,
     "000f 0008 0006 0002 00000001 00000002 3ff0000000000000", caProtoErrBadCount, 15, "DBR_DOUBLE"},
    {"time double in sixteen bytes", caProtoFromClient, 0, 0,
     "0004 0010 0014 0001 00000001 00000002 00000000000000000000000000000000", caProtoErrBadCount, 4,
     "DBR_TIME_DOUBLE"},
    {"extended header with an absurd count", caProtoFromServer, 0, 0,
     "0001 ffff 0006 0000 00000001 00000002 00000008 ffffffff 0000000000000000", caProtoErrBadCount, 1,
     "4294967295"},
    {"string array longer than its payload", caProtoFromClient, 0, 0,
     "0004 0028 0000 0002 00000001 00000002 "
     "0000000000000000000000000000000000000000000000000000000000000000 0000000000000000",
     caProtoErrBadCount, 4, "DBR_STRING"},
    {"unknown command 28", caProtoFromClient, 0, 0,
     "001c 0000 0000 0000 00000000 00000000", caProtoErrUnknownCommand, 28, "unknown command 28"},
    {"unknown command 0xffff", caProtoFromServer, 0, 0,
     "ffff 0008 0000 0000 00000000 00000000 0000000000000000", caProtoErrUnknownCommand, 0xffff,
     "unknown command 65535"},
};

class MalformedStream : public ::testing::TestWithParam<BadCase> {};

TEST_P(MalformedStream, GivesItsErrorWholeOrByteByByte)
{
    const BadCase &c = GetParam();
    const Bytes bytes = hex(c.hex);
    // The same input is run twice, once in one chunk and once byte by byte, and must give the same
    // error either way.
    for (int byteByByte = 0; byteByByte <= 1; byteByByte++) {
        SCOPED_TRACE(byteByByte ? "byte by byte" : "whole");
        Decoder d = makeDecoder(c.role, c.maxPayload);
        if (c.peerMinor)
            caStreamDecoderSetPeerMinor(d.get(), c.peerMinor);
        // A good message first: errors must not disturb what came before.
        Bytes all(16);
        // A good ECHO comes first and must still decode as one message before the error.
        caMsgEcho(all.data(), all.size());
        all.insert(all.end(), bytes.begin(), bytes.end());
        int st = caProtoNeedMore;
        int messages = 0;
        caMessage m{};
        for (size_t pos = 0; pos < all.size() && st >= 0;) {
            const size_t len = byteByByte ? 1 : all.size() - pos;
            const Bytes chunk(all.begin() + pos, all.begin() + pos + len);
            size_t used = 0;
            st = caStreamDecode(d.get(), chunk.data(), chunk.size(), &used, &m);
            pos += used;
            if (st == caProtoMessage)
                messages++;
        }
        EXPECT_EQ(messages, 1);
        ASSERT_EQ(st, c.status) << caProtoStatusText(st);
        EXPECT_EQ(m.hdr.m_cmmd, c.cmmd);
        // On an error the payload is null, and the header reports the offending command.
        EXPECT_EQ(m.payload, nullptr);
        EXPECT_EQ(caStreamDecoderError(d.get()), c.status);
        EXPECT_NE(std::string(caStreamDecoderErrorText(d.get())).find(c.textHas), std::string::npos)
            << caStreamDecoderErrorText(d.get());
        // The decoder stays failed until reset.
        size_t used = 0;
        Bytes echo(16);
        caMsgEcho(echo.data(), echo.size());
        // While failed, the decoder refuses input with the same status and consumes nothing; only
        // caStreamDecoderReset clears it.
        EXPECT_EQ(caStreamDecode(d.get(), echo.data(), echo.size(), &used, &m), c.status);
        EXPECT_EQ(used, 0u);
        caStreamDecoderReset(d.get());
        EXPECT_EQ(caStreamDecode(d.get(), echo.data(), echo.size(), &used, &m), caProtoMessage);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedStream, ::testing::ValuesIn(badCases),
                         [](const ::testing::TestParamInfo<BadCase> &info) {
                             // Test names may hold only letters, digits and underscores.
                             std::string s = info.param.name;
                             for (char &ch : s)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return s;
                         });

// Things that look odd but are legal and must pass.
TEST(StreamDecoder, LegalOddities)
{
    // Each input, decoded in the server-to-client role, must give exactly one message.
    const char *ok[] = {
        // A trimmed string reply.
        "000f 0008 0000 0001 00000001 00000002 3000000000000000",
        // A failed read without data.
        "000f 0000 0014 0001 000000a0 00000002",
        // A subscription cancel confirmation.
        "0001 0000 0014 0001 00000004 00000007",
        // Count 0 of an unknown DBR type: the server answers, the circuit stays.
        "000f 0008 0063 0000 00000001 00000002 0000000000000000",
        // A count-0 reply of TIME_DOUBLE carries one slot.
        "0001 0018 0014 0000 00000001 00000007 000000000000000000000000000000000000000000000000",
        // An enum array of two in the display form: 424 + 2 -> 432.
    };
    for (const char *h : ok) {
        const Bytes b = hex(h);
        Decoder d = makeDecoder(caProtoFromServer);
        int st = 0;
        const auto got = feed(d.get(), b, {}, &st);
        EXPECT_EQ(got.size(), 1u) << h << ": " << caStreamDecoderErrorText(d.get());
    }
    // Unknown DBR type with data on a write passes the decoder and fails in the DBR codec.
    const Bytes w = hex("0004 0008 0063 0001 00000001 00000002 0000000000000000");
    Decoder d = makeDecoder(caProtoFromClient);
    size_t used = 0;
    caMessage m{};
    ASSERT_EQ(caStreamDecode(d.get(), w.data(), w.size(), &used, &m), caProtoMessage);
    double out;
    EXPECT_EQ(caDbrFromWire(m.hdr.m_dataType, m.hdr.m_count, m.payload, m.hdr.m_postsize, &out, sizeof out),
              caProtoErrBadType);
}

TEST(StreamDecoder, BadArguments)
{
    caMessage m{};
    size_t used = 7;
    // A null decoder is refused, and used is set back to 0.
    EXPECT_EQ(caStreamDecode(nullptr, nullptr, 0, &used, &m), caProtoErrBadArgument);
    EXPECT_EQ(used, 0u);
    Decoder d = makeDecoder(caProtoFromClient);
    // Null data with length 5 is refused, while null with length 0 is only NeedMore and leaves no
    // error text.
    EXPECT_EQ(caStreamDecode(d.get(), nullptr, 5, &used, &m), caProtoErrBadArgument);
    EXPECT_EQ(caStreamDecode(d.get(), nullptr, 0, &used, &m), caProtoNeedMore);
    EXPECT_STREQ(caStreamDecoderErrorText(d.get()), "");
}

// ---- datagrams ----

std::vector<std::pair<int, caMessage>> readAll(const Bytes &dgram, caProtoRole role)
{
    caDatagramReader rd;
    caDatagramReaderInit(&rd, dgram.data(), dgram.size(), role);
    std::vector<std::pair<int, caMessage>> out;
    // Each status is collected with its message. The guard of 1000 bounds the loop if caProtoEnd
    // never comes.
    for (int guard = 0; guard < 1000; guard++) {
        caMessage m{};
        const int st = caDatagramNext(&rd, &m);
        if (st == caProtoEnd)
            break;
        out.emplace_back(st, m);
    }
    return out;
}

TEST(Datagram, SearchRequestWithManyNames)
{
    Bytes d(MAX_UDP_SEND);
    // The leading UDP VERSION carries sequence 42 in m_cid and sequenceNoIsValid in m_dataType.
    size_t n = caMsgVersionUdp(d.data(), d.size(), 13, 42);
    // Names of 1 character, exactly 8 characters, a record field and a JSON filter test padding of
    // several lengths.
    const char *names[] = {"a", "PS:Q1:IDES", "exactly8", "x.VAL{\"dbnd\":{\"d\":1}}"};
    for (unsigned i = 0; i < 4; i++)
        n += caMsgSearchRequest(d.data() + n, d.size() - n, names[i], DONTREPLY, 13, 100 + i);
    d.resize(n);
    const auto msgs = readAll(d, caProtoFromClient);
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_EQ(msgs[0].second.hdr.m_cid, 42u);
    EXPECT_EQ(msgs[0].second.hdr.m_dataType, sequenceNoIsValid);
    for (unsigned i = 0; i < 4; i++) {
        ASSERT_EQ(msgs[i + 1].first, caProtoMessage);
        const caMessage &m = msgs[i + 1].second;
        EXPECT_EQ(m.hdr.m_cmmd, CA_PROTO_SEARCH);
        EXPECT_EQ(m.hdr.m_cid, 100 + i);
        // m_count carries the minor revision, 13.
        EXPECT_EQ(m.hdr.m_count, 13u);
        char name[64];
        ASSERT_EQ(caMsgGetString(&m, name, sizeof name), caProtoOK);
        EXPECT_STREQ(name, names[i]);
    }
}

TEST(Datagram, SearchRepliesIncludingAShortOne)
{
    // Some servers declare 2 payload bytes: the next message starts right after them.
    const Bytes d = hex("0000 0000 0001 000d 00000007 00000000"
                        "0006 0002 13c8 0000 ffffffff 00000001 000b"
                        "0006 0008 13ca 0000 7f000002 00000002 000d 000000000000");
    // A search reply carries the port in m_dataType (0x13c8 is 5064), the address in m_cid and the
    // minor in its payload (0x000b is 11).
    const auto msgs = readAll(d, caProtoFromServer);
    ASSERT_EQ(msgs.size(), 3u);
    unsigned port = 0, minor = 0;
    ca_uint32_t addr = 0;
    ASSERT_EQ(msgs[1].first, caProtoMessage);
    caMsgGetSearchReply(&msgs[1].second, &port, &addr, &minor);
    EXPECT_EQ(port, 5064u);
    EXPECT_EQ(addr, 0xffffffffu);
    EXPECT_EQ(minor, 11u);
    ASSERT_EQ(msgs[2].first, caProtoMessage);
    caMsgGetSearchReply(&msgs[2].second, &port, &addr, &minor);
    EXPECT_EQ(port, 5066u);
    EXPECT_EQ(addr, 0x7f000002u);
    EXPECT_EQ(minor, 13u);
}

TEST(Datagram, BeaconsAndRepeaterMessages)
{
    Bytes d(64);
    // A beacon carries the port in m_count and the beacon id, 99, in m_cid.
    d.resize(caMsgBeacon(d.data(), d.size(), 13, 5064, 99, 0));
    auto msgs = readAll(d, caProtoFromServer);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].second.hdr.m_cmmd, CA_PROTO_RSRV_IS_UP);
    EXPECT_EQ(msgs[0].second.hdr.m_count, 5064u);
    EXPECT_EQ(msgs[0].second.hdr.m_cid, 99u);

    d.assign(64, 0);
    // The registering address goes in m_available.
    d.resize(caMsgRepeaterRegister(d.data(), d.size(), 0x7f000001));
    msgs = readAll(d, caProtoFromClient);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].second.hdr.m_cmmd, REPEATER_REGISTER);
    EXPECT_EQ(msgs[0].second.hdr.m_available, 0x7f000001u);

    EXPECT_TRUE(readAll(Bytes{}, caProtoFromClient).empty()) << "an empty datagram holds nothing";
}

TEST(Datagram, BadMessagesAreSkippedTruncationEndsTheDatagram)
{
    // unknown command, then a beacon with a payload (wrong), then a good beacon
    const Bytes d = hex("0063 0008 0000 0000 00000000 00000000 0000000000000000"
                        "000d 0008 000d 13c8 00000001 00000000 0000000000000000"
                        "000d 0000 000d 13c8 00000002 00000000");
    // A bad message whose size is whole is reported and skipped, and reading goes on with the next
    // one.
    auto msgs = readAll(d, caProtoFromServer);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].first, caProtoErrUnknownCommand);
    EXPECT_EQ(msgs[0].second.hdr.m_cmmd, 0x63u);
    EXPECT_EQ(msgs[1].first, caProtoErrBadSize);
    EXPECT_EQ(msgs[2].first, caProtoMessage);
    EXPECT_EQ(msgs[2].second.hdr.m_cid, 2u);

    // A header cut short.
    msgs = readAll(hex("0000 0000 0001 000d 00000007 00000000 0006 0008 0005"), caProtoFromClient);
    // Only 6 header bytes are left, so the reader reports Truncated and stops.
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].first, caProtoErrTruncated);

    // A payload running past the end.
    msgs = readAll(hex("0006 0010 0005 000d 00000001 00000001 6162630000000000"), caProtoFromClient);
    // The payload is declared as 16 bytes but only 8 are present. The header is still reported,
    // with postsize 16 and a null payload.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].first, caProtoErrTruncated);
    EXPECT_EQ(msgs[0].second.hdr.m_postsize, 16u);
    EXPECT_EQ(msgs[0].second.payload, nullptr);

    // No extended header in datagrams: 0xffff is a plain size and runs past the end.
    msgs = readAll(hex("0006 ffff 0005 0000 00000001 00000001 00000008 00000001 6162630000000000"),
                   caProtoFromClient);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].first, caProtoErrTruncated);
}

} // namespace
