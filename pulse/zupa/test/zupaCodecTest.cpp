// zupa wire format: golden vectors, limits, the message builder and the decoder on
// malformed input. Byte vectors are spelled out, so the test proves the byte order on any
// host.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "zupa.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes each word most significant byte first, so expected vectors read as network order whatever
// the host.
Bytes be(std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words)
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(uint8_t(w >> s));
    return b;
}

// Takes the encoder's output as the bytes lie in host memory; comparing them with be() checks the
// byte order the encoder wrote.
Bytes bytesOf(const uint32_t *w, int nwords)
{
    const auto *p = reinterpret_cast<const uint8_t *>(w);
    return Bytes(p, p + 4 * nwords);
}

const ZupaID kId = ZUPA_ID_MAKE(20, 0x1234);

// Every header word gets a distinct value, so a misplaced or swapped word shows in the golden
// vectors.
ZupaBlob blobOf(uint8_t type, uint16_t nelm, void *data, ZupaID id = kId)
{
    ZupaBlob b{};
    b.hdr.vers = ZUPA_VERSION;
    b.hdr.type = type;
    b.hdr.nelm = nelm;
    b.hdr.idnt = id;
    b.hdr.res3 = 0xa5a5a5a5;
    b.hdr.tsHi = 0x5f000001;
    b.hdr.tsLo = 0x12345678;
    b.hdr.stat = 0xdeadbeef;
    b.dref.p_raw = data;
    return b;
}

// A received datagram of exactly its own length, so that any read past it is caught by the
// sanitizers of the fuzz build and by the length checks here.
struct Datagram {
    // Copies only the datagram's bytes; size() reports that byte count, which the decoders take as
    // the length, and callers subtract 4 for each word they skip.
    explicit Datagram(const Bytes &b) : n(b.size()), mem(new uint32_t[(b.size() + 3) / 4 + 1])
    {
        std::memcpy(mem.get(), b.data(), b.size());
    }
    const uint32_t *words() const { return mem.get(); }
    int size() const { return int(n); }
    size_t n;
    std::unique_ptr<uint32_t[]> mem;
};

// Room for a decoded blob: the record, then its array at ZUPA_BLOB_REC_SPAN.
struct alignas(16) DecodeBuf {
    // The decoders are given sizeof mem as their room; the record is cast from the start of this
    // 16-byte aligned buffer.
    uint8_t mem[4096];
    ZupaBlob *blob() { return reinterpret_cast<ZupaBlob *>(mem); }
};

} // namespace

TEST(ZupaCodec, oneDoubleMessageIsTheGoldenFortyEightBytes)
{
    double v = 1.5; // 0x3FF8000000000000
    ZupaBlob b = blobOf(ZUPA_TYPE_DBL, 1, &v);
    uint32_t msg[ZUPA_MSG_MAX_BYTES / 4];
    uint32_t gid = 0;
    // The result counts 32-bit words: 12 words are 48 bytes, and gid reports the identifier's
    // group, 20.
    ASSERT_EQ(zupa_msg_one_blob(msg, ZUPA_MSG_MAX_BYTES, &b, &gid), 12);
    EXPECT_EQ(gid, 20u);
    // Two message-header words, then eight blob-header words ending in type and count, then the
    // double's high word and low word.
    EXPECT_EQ(bytesOf(msg, 12), be({0x11, 1, 0x11, kId, 0xa5a5a5a5, 0x5f000001, 0x12345678,
                                    0xdeadbeef, 2, 1, 0x3ff80000, 0x00000000}));
}

TEST(ZupaCodec, fiveI08ValuesOccupyTenWordsZeroFilled)
{
    int8_t v[5] = {1, -2, 3, -128, 127};
    ZupaBlob b = blobOf(ZUPA_TYPE_I08, 5, v);
    uint32_t out[16];
    // Filling the buffer with 0xff first proves the three pad bytes after the fifth value are
    // written as zero.
    std::memset(out, 0xff, sizeof out);
    ASSERT_EQ(zupa_xdr_enc_blob(out, &b, sizeof out, nullptr), 10);
    // Five bytes take two words: 0x01fe0380 holds 1, -2, 3, -128 and 0x7f000000 holds 127 and the
    // padding, so 8 + 2 = 10 words.
    EXPECT_EQ(bytesOf(out, 10), be({0x11, kId, 0xa5a5a5a5, 0x5f000001, 0x12345678, 0xdeadbeef, 5,
                                    5, 0x01fe0380, 0x7f000000}));
}

TEST(ZupaCodec, elementsOfEveryTypeGoOutInNetworkOrderAndComeBack)
{
    float f[2] = {1.0f, -2.5f};
    double d[2] = {-1.0, 1e300};
    uint32_t u[2] = {0x01020304, 0xffffffff};
    int32_t i[2] = {-1, 0x7fffffff};
    int8_t c[3] = {-1, 2, -3};
    struct Case {
        uint8_t type;
        uint16_t n;
        void *data;
        Bytes elems;
    } cases[] = {
        {ZUPA_TYPE_FLT, 2, f, be({0x3f800000, 0xc0200000})},
        {ZUPA_TYPE_DBL, 2, d, be({0xbff00000, 0, 0x7e37e43c, 0x8800759c})},
        {ZUPA_TYPE_U32, 2, u, be({0x01020304, 0xffffffff})},
        {ZUPA_TYPE_I32, 2, i, be({0xffffffff, 0x7fffffff})},
        {ZUPA_TYPE_I08, 3, c, be({0xff02fd00})},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(zupa_type_name(k.type));
        ZupaBlob b = blobOf(k.type, k.n, k.data);
        uint32_t out[32];
        const int w = zupa_xdr_enc_blob(out, &b, sizeof out, nullptr);
        // Eight header words plus the element words; bytes from offset 32 on are the elements
        // alone.
        ASSERT_EQ(w, 8 + int(k.elems.size()) / 4);
        const Bytes got = bytesOf(out, w);
        EXPECT_EQ(Bytes(got.begin() + 32, got.end()), k.elems);

        DecodeBuf db;
        Datagram dg(got);
        // The decoder returns the words it consumed and places the array right after the record,
        // at ZUPA_BLOB_REC_SPAN from the buffer's start.
        ASSERT_EQ(zupa_xdr_dec_blob(db.blob(), sizeof db.mem, dg.words(), dg.size()), w);
        const ZupaBlob &r = *db.blob();
        EXPECT_EQ(r.hdr.idnt, kId);
        EXPECT_EQ(r.hdr.type, k.type);
        EXPECT_EQ(r.hdr.nelm, k.n);
        EXPECT_EQ(r.hdr.tsLo, 0x12345678u);
        // The pulse identifier is the low 17 bits of tsLo.
        EXPECT_EQ(ZUPA_BLOB_PULSEID(&r), 0x12345678u & 0x1ffff);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(r.dref.p_raw) - db.mem, ZUPA_BLOB_REC_SPAN);
        EXPECT_EQ(std::memcmp(r.dref.p_raw, k.data, size_t(k.n * zupa_type_size(k.type))), 0);
    }
}

TEST(ZupaCodec, largestOneBlobMessageHolds179Doubles)
{
    // 180 values, so that both blobs below point at valid data.
    std::vector<double> v(180, 2.0);
    uint32_t msg[ZUPA_MSG_MAX_BYTES / 4];
    ZupaBlob fits = blobOf(ZUPA_TYPE_DBL, 179, v.data());
    // 179 doubles make 2 + 8 + 358 = 368 words, 1472 bytes; the 180th adds two more words and the
    // message is refused.
    EXPECT_EQ(zupa_msg_one_blob(msg, ZUPA_MSG_MAX_BYTES, &fits, nullptr), 1472 / 4);
    ZupaBlob over = blobOf(ZUPA_TYPE_DBL, 180, v.data());
    EXPECT_EQ(zupa_msg_one_blob(msg, ZUPA_MSG_MAX_BYTES, &over, nullptr), ZUPA_ERR_NO_SPACE);
}

TEST(ZupaCodec, identifierLimitsAndVersions)
{
    double v = 0;
    struct Case {
        ZupaID id;
        uint8_t vers;
        int expect;
    } cases[] = {
        {ZUPA_ID_MAKE(2047, 65535), 0x11, 10},
        {ZUPA_ID_MAKE(8, 8), 0x11, 10},
        {ZUPA_ID_MAKE(7, 100), 0x11, ZUPA_ERR_INVALID_ID},
        {ZUPA_ID_MAKE(100, 7), 0x11, ZUPA_ERR_INVALID_ID},
        {(2u << 28) | (100u << 16) | 100u, 0x11, ZUPA_ERR_BAD_VERSION},
        {ZUPA_ID_MAKE(100, 100), 0x21, ZUPA_ERR_BAD_VERSION},
        {ZUPA_ID_MAKE(100, 100), 0x10, 10},
    };
    // A single double encodes to 10 words. The cases accept 8 in both identifier fields and refuse
    // 7 in either, accept versions 0x10 and 0x11 but not 0x21, and treat a hand-built identifier
    // with 2 in its top four bits, like ZUPA_ID_NONE below, as a bad version rather than an
    // invalid ID.
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.id << " vers " << int(k.vers));
        ZupaBlob b = blobOf(ZUPA_TYPE_DBL, 1, &v, k.id);
        b.hdr.vers = k.vers;
        uint32_t out[16];
        EXPECT_EQ(zupa_xdr_enc_blob(out, &b, sizeof out, nullptr), k.expect);
    }
    EXPECT_EQ(zupa_check_id(ZUPA_ID_MAKE(2047, 65535)), 0);
    EXPECT_EQ(zupa_check_id(ZUPA_ID_NONE), ZUPA_ERR_BAD_VERSION);
}

TEST(ZupaCodec, encoderChecksInOrder)
{
    double v[2] = {1, 2};
    uint32_t out[16];
    ZupaBlob b = blobOf(ZUPA_TYPE_DBL, 2, v);
    // Capacities are in bytes: 3 bytes fail on space before the version is read; with 4 the
    // version check fires.
    EXPECT_EQ(zupa_xdr_enc_blob(out, &b, 3, nullptr), ZUPA_ERR_NO_SPACE);
    b.hdr.vers = 0x21;
    EXPECT_EQ(zupa_xdr_enc_blob(out, &b, 4, nullptr), ZUPA_ERR_BAD_VERSION);
    b.hdr.vers = ZUPA_VERSION;
    // 31 bytes cannot hold the 32-byte header, which is checked before the type; at 64 type 6 is
    // refused; two doubles need 32 + 16 = 48 bytes, so 47 fails and 48 gives 12 words.
    EXPECT_EQ(zupa_xdr_enc_blob(out, &b, 31, nullptr), ZUPA_ERR_NO_SPACE);
    b.hdr.type = 6;
    EXPECT_EQ(zupa_xdr_enc_blob(out, &b, 64, nullptr), ZUPA_ERR_INVALID_TYPE);
    b.hdr.type = ZUPA_TYPE_DBL;
    EXPECT_EQ(zupa_xdr_enc_blob(out, &b, 47, nullptr), ZUPA_ERR_NO_SPACE);
    EXPECT_EQ(zupa_xdr_enc_blob(out, &b, 48, nullptr), 12);
    // The two-word message header alone needs 8 bytes.
    EXPECT_EQ(zupa_msg_one_blob(out, 7, &b, nullptr), ZUPA_ERR_NO_SPACE);
}

TEST(ZupaCodec, messageOfSeveralBlobsKeepsOneGroup)
{
    double a = 1, c = 3;
    int8_t s[2] = {4, 5};
    uint32_t msg[ZUPA_MSG_MAX_BYTES / 4];
    // Group 7 is refused as an identifier and 7 bytes cannot hold the header; group 0 is accepted
    // and the two header words are written.
    EXPECT_EQ(zupa_msg_init(msg, ZUPA_MSG_MAX_BYTES, 7), ZUPA_ERR_INVALID_ID);
    EXPECT_EQ(zupa_msg_init(msg, 7, 0), ZUPA_ERR_NO_SPACE);
    ASSERT_EQ(zupa_msg_init(msg, ZUPA_MSG_MAX_BYTES, 0), 2);

    ZupaBlob b1 = blobOf(ZUPA_TYPE_DBL, 1, &a, ZUPA_ID_MAKE(20, 100));
    ZupaBlob other = blobOf(ZUPA_TYPE_DBL, 1, &c, ZUPA_ID_MAKE(21, 100));
    ZupaBlob b2 = blobOf(ZUPA_TYPE_I08, 2, s, ZUPA_ID_MAKE(20, 101));
    ZupaBlob bad = blobOf(9, 1, &c, ZUPA_ID_MAKE(20, 102));
    // The first blob fixes the group at 20: a group-21 blob and a type-9 blob are refused without
    // changing the message, and two bytes pad to one word, so the second blob is 9 words.
    EXPECT_EQ(zupa_msg_append_blob(msg, &b1), 10);
    EXPECT_EQ(zupa_msg_append_blob(msg, &other), ZUPA_ERR_INVALID_ID);
    EXPECT_EQ(zupa_msg_append_blob(msg, &bad), ZUPA_ERR_INVALID_TYPE);
    EXPECT_EQ(zupa_msg_append_blob(msg, &b2), 9);
    uint32_t gid = 0, n = 0;
    // The total is 2 + 10 + 9 = 21 words, with the group and the blob count.
    ASSERT_EQ(zupa_msg_end(msg, &gid, &n), 2 + 10 + 9);
    EXPECT_EQ(gid, 20u);
    EXPECT_EQ(n, 2u);

    // The finished message decodes to exactly the two blobs.
    Datagram dg(bytesOf(msg, 21));
    int nblobs = 0;
    ASSERT_EQ(zupa_xdr_dec_msghdr(dg.words(), dg.size(), &nblobs), 2);
    EXPECT_EQ(nblobs, 2);
    int off = 2;
    const ZupaID want[] = {ZUPA_ID_MAKE(20, 100), ZUPA_ID_MAKE(20, 101)};
    for (ZupaID w : want) {
        int sz = 0;
        ZupaID id = 0;
        // Each step passes the bytes left after off words and advances by the words the peek
        // reports, so off lands exactly on the end.
        const int words = zupa_xdr_peek_size_id(&sz, &id, dg.words() + off, dg.size() - 4 * off);
        ASSERT_GT(words, 0);
        EXPECT_EQ(id, w);
        off += words;
    }
    EXPECT_EQ(off, 21);
}

TEST(ZupaCodec, fullMessageRefusesTheNextBlobAndStaysIntact)
{
    std::vector<double> v(179, 1.0);
    double one = 9;
    uint32_t msg[ZUPA_MSG_MAX_BYTES / 4];
    ASSERT_EQ(zupa_msg_init(msg, ZUPA_MSG_MAX_BYTES, 20), 2);
    ZupaBlob big = blobOf(ZUPA_TYPE_DBL, 179, v.data());
    ZupaBlob small = blobOf(ZUPA_TYPE_DBL, 1, &one);
    // 8 + 358 = 366 words bring the message to 368; ten more words would pass the limit, and the
    // refusal leaves the count at one.
    ASSERT_EQ(zupa_msg_append_blob(msg, &big), 366);
    EXPECT_EQ(zupa_msg_append_blob(msg, &small), ZUPA_ERR_NO_SPACE);
    uint32_t n = 0;
    // The group pointer may be NULL.
    EXPECT_EQ(zupa_msg_end(msg, nullptr, &n), 368);
    EXPECT_EQ(n, 1u);
}

TEST(ZupaCodec, decoderSizesFromTheHeader)
{
    struct Case {
        uint32_t type, nelm;
        int words, size;
    } cases[] = {
        {ZUPA_TYPE_FLT, 3, 11, ZUPA_BLOB_REC_SPAN + 12},
        {ZUPA_TYPE_U32, 0, 8, ZUPA_BLOB_REC_SPAN},
        {ZUPA_TYPE_I32, 1, 9, ZUPA_BLOB_REC_SPAN + 4},
        {ZUPA_TYPE_DBL, 3, 14, ZUPA_BLOB_REC_SPAN + 24},
        {ZUPA_TYPE_I08, 5, 10, ZUPA_BLOB_REC_SPAN + 5},
        {ZUPA_TYPE_I08, 4, 9, ZUPA_BLOB_REC_SPAN + 4},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.type << "x" << k.nelm);
        // A blob header with zeroed time and status, padded with zero words to the expected
        // length.
        Bytes b = be({0x11, kId, 0, 0, 0, 0, k.type, k.nelm});
        b.resize(size_t(4 * k.words), 0);
        Datagram dg(b);
        int sz = 0;
        ZupaID id = 0;
        EXPECT_EQ(zupa_xdr_peek_size_id(&sz, &id, dg.words(), dg.size()), k.words);
        // Size is the record span plus unpadded element bytes: five I08 values take 10 words on
        // the wire but only 5 bytes of array.
        EXPECT_EQ(sz, k.size);
        EXPECT_EQ(id, kId);
        // One byte short of the blob: refused, never read.
        EXPECT_EQ(zupa_xdr_peek_size_id(&sz, &id, dg.words(), dg.size() - 1), ZUPA_ERR_INVALID_COUNT);
    }
}

TEST(ZupaCodec, wordSevenOfTwoToTheTwentyNineIsRefusedWithoutReadingPastTheDatagram)
{
    // A one-blob message whose count would make 8 * n wrap to 0 in 32 bits.
    const Datagram dg(be({0x11, 1, 0x11, kId, 0, 0, 0, 0, ZUPA_TYPE_DBL, 0x20000000}));
    int nblobs = 0;
    ASSERT_EQ(zupa_xdr_dec_msghdr(dg.words(), dg.size(), &nblobs), 2);
    // sz starts at -1 so the check below proves a refused peek leaves it unwritten.
    int sz = -1;
    EXPECT_EQ(zupa_xdr_peek_size_id(&sz, nullptr, dg.words() + 2, dg.size() - 8),
              ZUPA_ERR_INVALID_COUNT);
    EXPECT_EQ(sz, -1);
    DecodeBuf db;
    EXPECT_EQ(zupa_xdr_dec_blob(db.blob(), sizeof db.mem, dg.words() + 2, dg.size() - 8),
              ZUPA_ERR_INVALID_COUNT);
    // The low 16 bits alone would have said 0 elements: the whole word is the count.
    const Datagram low(be({0x11, kId, 0, 0, 0, 0, ZUPA_TYPE_I08, 0x10000}));
    EXPECT_EQ(zupa_xdr_dec_blob(db.blob(), sizeof db.mem, low.words(), low.size()),
              ZUPA_ERR_INVALID_COUNT);
}

TEST(ZupaCodec, decoderRefusesBadHeadersAndShortRoom)
{
    DecodeBuf db;
    int n = 0;
    // Message version 0x20 is refused; a lone version word is too short for the two-word message
    // header.
    const Datagram badMsg(be({0x20, 1}));
    EXPECT_EQ(zupa_xdr_dec_msghdr(badMsg.words(), badMsg.size(), &n), ZUPA_ERR_BAD_VERSION);
    const Datagram shortMsg(be({0x11}));
    EXPECT_EQ(zupa_xdr_dec_msghdr(shortMsg.words(), shortMsg.size(), &n), ZUPA_ERR_INVALID_COUNT);

    const Datagram badVers(be({0x0f, kId, 0, 0, 0, 0, ZUPA_TYPE_DBL, 0}));
    EXPECT_EQ(zupa_xdr_peek_size_id(nullptr, nullptr, badVers.words(), badVers.size()),
              ZUPA_ERR_BAD_VERSION);
    // The type word is checked whole, so 0x102 is refused.
    const Datagram badType(be({0x11, kId, 0, 0, 0, 0, 0x102, 0}));
    EXPECT_EQ(zupa_xdr_peek_size_id(nullptr, nullptr, badType.words(), badType.size()),
              ZUPA_ERR_INVALID_TYPE);
    // Seven words, one short of a blob header.
    const Datagram shortHdr(be({0x11, kId, 0, 0, 0, 0, ZUPA_TYPE_DBL}));
    EXPECT_EQ(zupa_xdr_dec_blob(db.blob(), sizeof db.mem, shortHdr.words(), shortHdr.size()),
              ZUPA_ERR_INVALID_COUNT);

    // Two doubles need ZUPA_BLOB_REC_SPAN + 16 bytes of room; one byte less is refused, and at
    // that size the 12 words decode.
    const Datagram two(be({0x11, kId, 0, 0, 0, 0, ZUPA_TYPE_DBL, 2, 0, 0, 0, 0}));
    EXPECT_EQ(zupa_xdr_dec_blob(db.blob(), 0, two.words(), two.size()), ZUPA_ERR_NO_SPACE);
    EXPECT_EQ(zupa_xdr_dec_blob(db.blob(), ZUPA_BLOB_REC_SPAN + 15, two.words(), two.size()),
              ZUPA_ERR_NO_SPACE);
    EXPECT_EQ(zupa_xdr_dec_blob(db.blob(), ZUPA_BLOB_REC_SPAN + 16, two.words(), two.size()), 12);
}

TEST(ZupaCodec, statusTexts)
{
    struct Case {
        int status;
        const char *text;
    } cases[] = {
        {0, "No error (ZUPA)"},
        {1, "No error (ZUPA) -- but return-value > 0"},
        {ZUPA_ERR_INVALID_ID, "invalid ZUPA ID"},
        {ZUPA_ERR_NO_SPACE, "no space (ZUPA)"},
        {ZUPA_ERR_INVALID_TYPE, "invalid ZUPA type"},
        {ZUPA_ERR_INVALID_COUNT, "invalid element count (ZUPA)"},
        {ZUPA_ERR_INTERNAL, "internal ZUPA error"},
        {ZUPA_ERR_NOT_SUBSCRIBED, "ID not subscribed to ZUPA"},
        {ZUPA_ERR_ID_NOT_FOUND, "ZUPA ID not found"},
        {ZUPA_ERR_BAD_VERSION, "invalid/unsupported ZUPA version"},
        {ZUPA_ERR_NO_MEMORY, "no memory or buffer (ZUPA)"},
        {ZUPA_ERR_INVALID_ARG, "invalid argument (ZUPA)"},
        {ZUPA_ERR_NO_DATA, "no data received (ZUPA)"},
        {ZUPA_ERR_UNSUPPORTED, "trying to use unsupported ZUPA feature"},
        {ZUPA_ERR_TIMEDOUT, "ZUPA timeout"},
        {ZUPA_ERR_ID_IN_USE, "ID still in use"},
        {-15, "unknown ZUPA error"},
        {-0x10000, "Unknown system error (ZUPA)"},
        {-0x30016, "unknown ZUPA error"},
        {INT32_MIN, "unknown ZUPA error"},
    };
    // System errors get their text from strerror; -0x10000 has its own text, while -0x30016 and
    // INT32_MIN fall back to the unknown text.
    for (const Case &k : cases)
        EXPECT_STREQ(zupaStrerror(k.status), k.text) << k.status;
    EXPECT_STREQ(zupaStrerror(ZUPA_SYSERR(22)), std::strerror(22));
    EXPECT_EQ(ZUPA_SYSERR(-22), -(22 | 0x10000));
}
