// Bounded mutation fuzzing of the zupa decoder and message builder, built with the address
// and undefined-behaviour sanitizers: every datagram sits in a heap block of exactly its own
// length, so any read past its end stops the run.
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "zupa.h"

namespace {

struct alignas(16) DecodeBuf {
    uint8_t mem[ZUPA_BLOB_REC_SPAN + 0x10000 * 8];
};

// What the receiver does with one datagram; checks the decoder's own promises.
void decodeLikeTheReceiver(const std::vector<uint8_t> &bytes, DecodeBuf &db)
{
    const size_t n = bytes.size();
    // Exactly n bytes: the word pointer is only ever dereferenced within them.
    std::unique_ptr<uint8_t[]> mem(new uint8_t[n ? n : 1]);
    if (n)
        std::memcpy(mem.get(), bytes.data(), n);
    const auto *x = reinterpret_cast<const uint32_t *>(mem.get());
    int nblobs = 0;
    if (zupa_xdr_dec_msghdr(x, int(n), &nblobs) != 2)
        return;
    int off = 8;
    for (int i = 0; i < nblobs && i < 1000; ++i) {
        int sz = 0;
        ZupaID id = 0;
        const int left = int(n) - off;
        const int words = zupa_xdr_peek_size_id(&sz, &id, x + off / 4, left);
        if (words < 0)
            return;
        ASSERT_LE(4 * words, left);
        ASSERT_GE(sz, ZUPA_BLOB_REC_SPAN);
        ASSERT_LE(sz, int(sizeof db.mem));
        auto *blob = reinterpret_cast<ZupaBlob *>(db.mem);
        // Room for exactly the decoded size, as the receiver's buffer choice guarantees.
        const int got = zupa_xdr_dec_blob(blob, sz, x + off / 4, left);
        ASSERT_EQ(got, words);
        ASSERT_EQ(blob->hdr.idnt, id);
        ASSERT_LE(ZUPA_BLOB_REC_SPAN + int(blob->hdr.nelm) * zupa_type_size(blob->hdr.type), sz);
        EXPECT_EQ(zupa_xdr_dec_blob(blob, sz - 1, x + off / 4, left), ZUPA_ERR_NO_SPACE);
        off += 4 * words;
    }
}

std::vector<uint8_t> randomMessage(std::mt19937 &rng)
{
    static std::vector<uint8_t> data(8 * 200);
    for (auto &b : data)
        b = uint8_t(rng());
    uint32_t msg[ZUPA_MSG_MAX_BYTES / 4];
    const uint32_t gid = 8 + rng() % 2040;
    zupa_msg_init(msg, ZUPA_MSG_MAX_BYTES, rng() % 2 ? gid : 0);
    const int nb = 1 + int(rng() % 5);
    for (int i = 0; i < nb; ++i) {
        ZupaBlob b{};
        b.hdr.vers = ZUPA_VERSION;
        b.hdr.type = uint8_t(1 + rng() % 5);
        b.hdr.nelm = uint16_t(rng() % 60);
        b.hdr.idnt = ZUPA_ID_MAKE(gid, 8 + rng() % 65528);
        b.hdr.tsLo = rng();
        b.dref.p_raw = data.data();
        zupa_msg_append_blob(msg, &b);
    }
    const int words = zupa_msg_end(msg, nullptr, nullptr);
    const auto *p = reinterpret_cast<const uint8_t *>(msg);
    return std::vector<uint8_t>(p, p + 4 * words);
}

void mutate(std::vector<uint8_t> &m, std::mt19937 &rng)
{
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 6) {
        case 0: // flip a byte
            if (!m.empty())
                m[rng() % m.size()] = uint8_t(rng());
            break;
        case 1: // truncate
            m.resize(m.empty() ? 0 : rng() % m.size());
            break;
        case 2: { // a header word set to an extreme
            static const uint32_t extremes[] = {0, 1, 0xffff, 0x10000, 0x20000000, 0x7fffffff,
                                                0x80000000, 0xffffffff, 0x1f, 0x10};
            if (m.size() >= 4) {
                const size_t w = 4 * (rng() % (m.size() / 4));
                const uint32_t v = extremes[rng() % 10];
                for (int s = 0; s < 4; ++s)
                    m[w + size_t(s)] = uint8_t(v >> (24 - 8 * s));
            }
            break;
        }
        case 3: // append junk
            for (int k = int(rng() % 9); k > 0; --k)
                m.push_back(uint8_t(rng()));
            break;
        case 4: // drop a middle byte
            if (!m.empty())
                m.erase(m.begin() + long(rng() % m.size()));
            break;
        default: // the blob count
            if (m.size() >= 8)
                m[7] = uint8_t(rng());
            break;
        }
    }
}

} // namespace

TEST(ZupaFuzz, mutatedMessagesNeverReadPastTheDatagram)
{
    std::mt19937 rng(20261214);
    auto db = std::make_unique<DecodeBuf>();
    for (int iter = 0; iter < 40000; ++iter) {
        std::vector<uint8_t> m = randomMessage(rng);
        if (iter % 8)
            mutate(m, rng);
        decodeLikeTheReceiver(m, *db);
        if (testing::Test::HasFatalFailure())
            return;
    }
}

TEST(ZupaFuzz, randomBytesNeverReadPastTheDatagram)
{
    std::mt19937 rng(7);
    auto db = std::make_unique<DecodeBuf>();
    for (int iter = 0; iter < 40000; ++iter) {
        std::vector<uint8_t> m(rng() % 128);
        for (auto &b : m)
            b = uint8_t(rng());
        // Mostly plausible headers, so the blob decoder is reached.
        if (m.size() >= 8 && iter % 4) {
            m[0] = m[1] = m[2] = 0;
            m[3] = 0x11;
        }
        if (m.size() >= 16 && iter % 3) {
            m[8] = m[9] = m[10] = 0;
            m[11] = uint8_t(0x10 + rng() % 16);
        }
        decodeLikeTheReceiver(m, *db);
        if (testing::Test::HasFatalFailure())
            return;
    }
}

TEST(ZupaFuzz, strerrorTakesAnyStatus)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 100000; ++i)
        ASSERT_NE(zupaStrerror(int(rng())), nullptr);
}
