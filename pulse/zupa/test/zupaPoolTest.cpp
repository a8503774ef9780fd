// The receiver's buffer layout and pool choice, on bytes only: the same figures on the host
// and on the big-endian 32-bit build, where the layout is the target's own.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "zupa.h"
#include "zupaPool.h"

namespace {

// Decoded size of a blob of n elements of a type, as the receiver learns it from the wire.
int decodedSize(uint8_t type, uint16_t n)
{
    std::vector<uint8_t> data(size_t(n) * 8 + 8);
    ZupaBlob b{};
    b.hdr.vers = ZUPA_VERSION;
    b.hdr.type = type;
    b.hdr.nelm = n;
    b.hdr.idnt = ZUPA_ID_MAKE(20, 100);
    b.dref.p_raw = data.data();
    std::vector<uint32_t> wire(2 + 8 + data.size() / 4 + 1);
    const int words = zupa_xdr_enc_blob(wire.data(), &b, int(wire.size() * 4), nullptr);
    EXPECT_GT(words, 0);
    int sz = -1;
    ZupaID id = 0;
    EXPECT_EQ(zupa_xdr_peek_size_id(&sz, &id, wire.data(), words * 4), words);
    return sz;
}

TEST(ZupaPool, fourPoolsOfTheTargetsSizesAndWeights)
{
    const unsigned size[] = {64, 128, 512, 2048};
    const unsigned weight[] = {4, 2, 1, 1};
    for (int i = 0; i < kNumPools; ++i) {
        EXPECT_EQ(kPoolSize[i], size[i]) << i;
        EXPECT_EQ(kPoolWeight[i], weight[i]) << i;
    }
}

// The target's layout: a 16-byte header, the record at byte 16 and its array at byte 48.
// The host keeps the rule and the sizes; its 64-bit header is larger but within the slack.
TEST(ZupaPool, bufferLayoutOfThisBuild)
{
    EXPECT_EQ(ZUPA_BLOB_REC_SPAN, 32);
    if (sizeof(void *) == 4) {
        EXPECT_EQ(kBufHdrBytes, 16u);
        EXPECT_EQ(kBufHdrBytes + ZUPA_BLOB_REC_SPAN, 48u);
    } else {
        EXPECT_EQ(sizeof(void *), 8u);
        EXPECT_EQ(kBufHdrBytes, 32u);
    }
    EXPECT_LE(kBufHdrBytes, kBufSlack);
}

TEST(ZupaPool, aBlobTakesItsDecodedSizeAndFortyFourBytes)
{
    struct Case {
        uint8_t type;
        uint16_t n;
        int decoded;
        int pool; // smallest pool it may take, -1: none
    } cases[] = {
        {ZUPA_TYPE_DBL, 0, 32, 1},     // no blob is small enough for pool 0
        {ZUPA_TYPE_DBL, 1, 40, 1},
        {ZUPA_TYPE_DBL, 2, 48, 1},
        {ZUPA_TYPE_DBL, 3, 56, 1},
        {ZUPA_TYPE_DBL, 6, 80, 1},     // 124 bytes
        {ZUPA_TYPE_DBL, 7, 88, 2},     // 132 bytes
        {ZUPA_TYPE_I08, 52, 84, 1},    // 128 bytes exactly
        {ZUPA_TYPE_I08, 53, 85, 2},
        {ZUPA_TYPE_FLT, 109, 468, 2},  // 512 bytes exactly
        {ZUPA_TYPE_FLT, 110, 472, 3},
        {ZUPA_TYPE_DBL, 179, 1464, 3}, // the largest one-blob message
        {ZUPA_TYPE_DBL, 2000, 16032, -1},
    };
    for (const Case &c : cases) {
        const int sz = decodedSize(c.type, c.n);
        EXPECT_EQ(sz, c.decoded) << int(c.type) << "x" << c.n;
        EXPECT_EQ(zupaBufNeed(sz), size_t(c.decoded) + 44) << int(c.type) << "x" << c.n;
        EXPECT_EQ(zupaSmallestPool(sz), c.pool) << int(c.type) << "x" << c.n;
    }
}

TEST(ZupaPool, aPlaceholderStaysOutOfPoolZero)
{
    EXPECT_EQ(kPlaceholderBytes, 72u);
    EXPECT_LT(kPoolSize[0], kPlaceholderBytes);
    EXPECT_GE(kPoolSize[1], kPlaceholderBytes);
}

} // namespace
