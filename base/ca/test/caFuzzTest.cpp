// Random and mutated input to every decoding entry point: nothing may crash, hang or read past
// its input (the sanitizer build of these tests catches the last). Bounded, fixed seeds.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "caProto.h"
#include "caTestUtil.h"
#include "db_access.h"

namespace {

// Looks at a decoded message the way a server or client would: payload readers and the DBR
// codec with the header's type and count.
void consume(const caMessage &m)
{
    // The 600-byte text buffer is shared by the string reader and the error reader, and each call
    // gets its size, so every reader is tested on how it stops at the buffer's end rather than at
    // the payload's end.
    char text[600];
    caMsgGetString(&m, text, sizeof text);
    caMonInfo mi;
    caMsgGetMonInfo(&m, &mi);
    unsigned port, minor;
    ca_uint32_t addr;
    caMsgGetSearchReply(&m, &port, &addr, &minor);
    caHdrLargeArray req;
    int ext;
    caMsgGetError(&m, &req, &ext, text, sizeof text);
    // The 64 KiB host buffer is thread_local and static, so it is allocated once per thread and
    // reused by every consume call instead of on each message.
    static thread_local Bytes host(1 << 16);
    // caDbrSize gives 0 for an unknown type (type 39 gives 0 in the header tests), so a zero
    // result skips decoding. A size larger than the host buffer also skips it, because no call
    // with too small a target is meant here.
    const size_t need = caDbrSize(m.hdr.m_dataType, m.hdr.m_count);
    if (need && need <= host.size())
        caDbrFromWire(m.hdr.m_dataType, m.hdr.m_count, m.payload, m.payload ? m.hdr.m_postsize : 0,
                      host.data(), host.size());
}

// A stream of valid messages of every kind, both directions' shapes.
Bytes seedStream()
{
    // Each builder writes at offset n into the room left and returns the bytes it wrote. n
    // therefore sums the stream's length, and the resize at the end cuts the 8192 bytes down to
    // just the messages.
    Bytes b(8192);
    size_t n = 0;
    auto room = [&] { return b.size() - n; };
    n += caMsgVersion(b.data() + n, room(), 0, 13);
    n += caMsgClientName(b.data() + n, room(), "u");
    n += caMsgCreateChanRequest(b.data() + n, room(), "rec.VAL", 1, 13);
    // A count of 70000 does not fit in 16 bits, so the stream also holds a message whose count
    // needs more than the short header field.
    n += caMsgCreateChanReply(b.data() + n, room(), DBR_DOUBLE, 70000, 1, 2);
    n += caMsgAccessRights(b.data() + n, room(), 1, 3);
    n += caMsgEventAdd(b.data() + n, room(), DBR_CTRL_ENUM, 1, 2, 3, 5);
    // Value-initialising the struct zeroes every field and the unused enum strings, so only no_str
    // and the two names carry data.
    struct dbr_ctrl_enum ce{};
    ce.no_str = 2;
    std::strcpy(ce.strs[0], "Off");
    std::strcpy(ce.strs[1], "On");
    n += caMsgEventReply(b.data() + n, room(), DBR_CTRL_ENUM, 1, ECA_NORMAL, 3, &ce);
    const double arr[5] = {1, 2, 3, 4, 5};
    n += caMsgReadNotifyReply(b.data() + n, room(), DBR_DOUBLE, 5, ECA_NORMAL, 4, arr);
    char s[MAX_STRING_SIZE] = "text";
    n += caMsgWrite(b.data() + n, room(), DBR_STRING, 1, 2, 1, s);
    caHdrLargeArray h{};
    h.m_cmmd = CA_PROTO_WRITE;
    n += caMsgError(b.data() + n, room(), 1, ECA_PUTFAIL, &h, 1, "failed");
    n += caMsgSearchReply(b.data() + n, room(), 5064, 0xffffffff, 1, 13, 1);
    n += caMsgBeacon(b.data() + n, room(), 13, 5064, 1, 0);
    n += caMsgEcho(b.data() + n, room());
    b.resize(n);
    return b;
}

// The input goes through the decoder in chunks of random size, so messages get split at every kind
// of boundary. The decoder d is the only state kept from one chunk to the next.
void runStream(const Bytes &input, caProtoRole role, std::mt19937 &rng, size_t maxPayload)
{
    caStreamDecoder *d = caStreamDecoderCreate(role, maxPayload);
    size_t pos = 0;
    int guard = 0;
    while (pos < input.size() && guard++ < 100000) {
        // The chunk takes 1 to 64 bytes, clipped to what is left. For example, with 10 bytes left
        // and rng() % 64 == 20, len = min(10, 21) = 10.
        const size_t len = std::min<size_t>(input.size() - pos, 1 + rng() % 64);
        const Bytes chunk(input.begin() + pos, input.begin() + pos + len);
        size_t off = 0;
        int st = caProtoMessage;
        // The inner loop keeps decoding the same chunk only while whole messages come out. Any
        // other non-negative status hands over to the next chunk.
        while (off < chunk.size() && st == caProtoMessage) {
            size_t used = 0;
            caMessage m{};
            st = caStreamDecode(d, chunk.data() + off, chunk.size() - off, &used, &m);
            // A used count above the bytes offered would move off past the chunk and read beyond
            // it on the next call.
            ASSERT_LE(used, chunk.size() - off);
            off += used;
            if (st == caProtoMessage)
                consume(m);
        }
        // A negative status ends the stream for good, and it must leave a non-empty error text.
        if (st < 0) {
            EXPECT_NE(caStreamDecoderErrorText(d)[0], '\0');
            break;
        }
        pos += len;
    }
    caStreamDecoderDestroy(d);
}

// The whole input is read as a single datagram. The guard turns a reader that never reaches
// caProtoEnd into a test failure instead of a hang.
void runDatagram(const Bytes &input, caProtoRole role)
{
    caDatagramReader rd;
    caDatagramReaderInit(&rd, input.data(), input.size(), role);
    caMessage m{};
    int st;
    int guard = 0;
    while ((st = caDatagramNext(&rd, &m)) != caProtoEnd) {
        ASSERT_LT(guard++, 100000);
        if (st == caProtoMessage)
            consume(m);
    }
}

// There are 1500 random inputs of 0 to 299 bytes, and even and odd iterations alternate the role.
// The same rng also chooses the chunk sizes in runStream, so with the fixed seed every run is the
// same.
TEST(Fuzz, RandomBytes)
{
    std::mt19937 rng(1234567);
    for (int i = 0; i < 1500; i++) {
        Bytes b(rng() % 300);
        for (auto &x : b)
            x = std::uint8_t(rng());
        // Keep the command small sometimes so messages get past the first check.
        if (b.size() >= 2 && rng() % 2)
            b[0] = 0, b[1] = std::uint8_t(rng() % 30);
        const caProtoRole role = (i & 1) ? caProtoFromServer : caProtoFromClient;
        runStream(b, role, rng, 0);
        runDatagram(b, role);
    }
}

// Each iteration copies the valid seed stream and applies 1 to 8 random edits before decoding it
// both as a stream and as a datagram.
TEST(Fuzz, MutatedValidStreams)
{
    const Bytes seed = seedStream();
    std::mt19937 rng(7654321);
    for (int i = 0; i < 1500; i++) {
        Bytes b = seed;
        const int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits; e++) {
            switch (rng() % 5) {
            case 0: b[rng() % b.size()] = std::uint8_t(rng()); break;
            case 1: b[rng() % b.size()] ^= std::uint8_t(1u << (rng() % 8)); break;
            // rng() % size + 1 lies in [1, size], so a truncation never empties the buffer.
            case 2: b.resize(rng() % b.size() + 1); break;                       // truncate
            case 3: { // a size or count field set to an edge value
                if (b.size() < 4)
                    break;
                // Clearing the low bit picks an even offset in the first half. For example, size
                // 100 with rng() % 50 == 37 gives 36. With size >= 4, at + 1 is always inside the
                // buffer.
                const size_t at = (rng() % (b.size() / 2)) & ~size_t(1);
                const std::uint16_t edge[] = {0, 1, 7, 8, 0xfff8, 0xfffe, 0xffff};
                const std::uint16_t v = edge[rng() % 7];
                // The 16-bit edge value is stored high byte first, which gives values such as
                // 0xfff8 or 0xffff at a header field position.
                b[at] = std::uint8_t(v >> 8);
                b[at + 1] = std::uint8_t(v);
                break;
            }
            default: { // splice a piece of itself in
                const size_t from = rng() % b.size();
                // The piece has at most 31 bytes, clipped at the end of b. It is copied out first
                // because inserting into b would invalidate iterators into b itself.
                const size_t len = std::min<size_t>(b.size() - from, rng() % 32);
                const Bytes piece(b.begin() + from, b.begin() + from + len);
                b.insert(b.begin() + rng() % b.size(), piece.begin(), piece.end());
                break;
            }
            }
            // The next edit takes rng() % b.size(), which needs a non-empty buffer.
            if (b.empty())
                b.push_back(0);
        }
        const caProtoRole role = (i & 1) ? caProtoFromServer : caProtoFromClient;
        // Bit 1 of i alternates the decoder's payload limit in pairs: for i = 0 and 1 it is 0, and
        // for i = 2 and 3 it is 1 << 20.
        runStream(b, role, rng, (i & 2) ? 1 << 20 : 0);
        runDatagram(b, role);
    }
}

// Type is 0 to 44, and everything above 38 (LAST_BUFFER_TYPE) is invalid. In one case of four the
// count is a full 32-bit random value, otherwise 0 to 19.
TEST(Fuzz, DbrDecodeOfRandomPayloads)
{
    std::mt19937 rng(99);
    Bytes host(8192);
    for (int i = 0; i < 3000; i++) {
        const unsigned type = rng() % 45; // some out of range
        const ca_uint32_t count = (rng() % 4 == 0) ? ca_uint32_t(rng()) : rng() % 20;
        Bytes wire(rng() % 1200);
        for (auto &x : wire)
            x = std::uint8_t(rng());
        const int st = caDbrFromWire(type, count, wire.data(), wire.size(), host.data(), host.size());
        // Only a successful decode is checked further: the decoded size must fit the host buffer,
        // and encoding then decoding again must give the same bytes.
        if (st == caProtoOK) {
            ASSERT_LE(caDbrSize(type, count), host.size());
            // Re-encoding what was decoded always works and is stable.
            Bytes again(caDbrSize(type, count));
            ASSERT_EQ(caDbrToWire(type, count, host.data(), again.data(), again.size()), caProtoOK);
            Bytes host2(again.size());
            ASSERT_EQ(caDbrFromWire(type, count, again.data(), again.size(), host2.data(), host2.size()),
                      caProtoOK);
            // The comparison covers caDbrSize(type, count) bytes, the part both decodes wrote.
            ASSERT_EQ(0, std::memcmp(host.data(), host2.data(), host2.size()));
        }
    }
}

} // namespace
