// The zupa receiver, sender and blob sets in one process, over multicast on the loopback of
// a private network namespace: pools and buffer choice, reference holding, timed reads,
// group membership, malformed datagrams, statistics and the stop path.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "udpComm.h"
#include "zupa.h"
#include "zupaNetns.h"
#include "zupaRecvPvt.h"

using zupaTest::groupJoined;
using zupaTest::waitFor;

namespace {

// Group addresses are this prefix ORed with a GID, so the identifiers of GID 20 travel to kPrefix
// | 20 and those of GID 2047 to 0xefff07ff.
constexpr uint32_t kPrefix = 0xefff0000; // 239.255.0.0
// Both identifiers have GID 20, the GID that SetUp's receiver uses, so they share one multicast
// group and one membership.
const ZupaID kId = ZUPA_ID_MAKE(20, 100);
const ZupaID kId2 = ZUPA_ID_MAKE(20, 101);

// Reads one receive statistic. If the call fails, the ~0 preset comes back, so a refused key shows
// as a huge value rather than a plausible zero, and the failure message names the key in hex.
uint64_t rx(uint32_t key)
{
    uint64_t v = ~0ull;
    EXPECT_EQ(zupa_get_rx_stat(key, &v), 0) << std::hex << key;
    return v;
}

// The counter that blobs() reads rises each time the receiver has processed a blob. avail() adds
// the pool index to the key, and only indices 0 to 3 are accepted.
uint64_t blobs() { return rx(0x11010000); }
uint64_t avail(unsigned pool) { return rx(0x110D0000 + pool); }

// Whether the host grants the receiver's thread its real-time priority, found by asking for
// it as the receiver does: root on the host has it, root of a user namespace does not.
bool realTimeGranted()
{
    // Makes a throwaway thread with explicit SCHED_FIFO scheduling. pthread_create fails when the
    // policy is not permitted, and the thread is joined only when it was created.
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setinheritsched(&a, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&a, SCHED_FIFO);
    sched_param sp{};
    // The priority is computed with the receiver's own function and percentage. For example, 80
    // percent of the range 1..254 gives 203, as the pool test below checks.
    sp.sched_priority = zupaRxPriority(sched_get_priority_min(SCHED_FIFO),
                                       sched_get_priority_max(SCHED_FIFO),
                                       zupa_rx_priority_percent);
    pthread_attr_setschedparam(&a, &sp);
    pthread_t t;
    const int r = pthread_create(&t, &a, [](void *) -> void * { return nullptr; }, nullptr);
    pthread_attr_destroy(&a);
    if (r == 0)
        pthread_join(t, nullptr);
    return r == 0;
}

// What a receiver starting here prints: nothing, or that it runs without real-time priority.
std::string receiverStartText()
{
    // The warning must match byte for byte, including the space before the first newline and the
    // alignment of the second line.
    return realTimeGranted() ? ""
                             : "Warning (ZUPA): NOT using real-time scheduler \n"
                               "                due to lack of privilege (EPERM)\n";
}

// Sends one blob of doubles through the library's sender. The pulse goes into the low 17 bits of
// tsLo, which the mask clears first. 500000000 masked becomes 499908608 (0x1DCC0000), and a pulse
// such as 12345 is ORed in. The pulse fits only when it is below 131072. v is taken by value, so
// the data p_dbl points at lives until zupaPutBlob returns.
int putDoubles(ZupaID id, std::vector<double> v, uint32_t pulse = 0)
{
    ZupaBlob b{};
    b.hdr.vers = ZUPA_VERSION;
    b.hdr.type = ZUPA_TYPE_DBL;
    b.hdr.nelm = uint16_t(v.size());
    b.hdr.idnt = id;
    b.hdr.tsHi = 1000;
    b.hdr.tsLo = (500000000u & ~0x1ffffu) | pulse;
    b.dref.p_dbl = v.data();
    return zupaPutBlob(&b);
}

// Sends a blob and waits until the receiver has looked at it.
void sendAndWait(ZupaID id, std::vector<double> v, uint32_t pulse = 0)
{
    // The blob counter is read before sending. After the wait, the receiver thread has handled the
    // blob, and a following zupaGetBlob sees it.
    const uint64_t before = blobs();
    ASSERT_EQ(putDoubles(id, std::move(v), pulse), 0);
    ASSERT_TRUE(waitFor([&] { return blobs() > before; }));
}

// Updates from another thread for a timed read to wake on: every 50 ms until the read is
// over, since the host may start the read only after the first of them.
class Updates {
public:
    // done_ is declared before thread_, so it is initialised before the thread can read it.
    // Swapping the two fields would let the thread start on an unconstructed atomic.
    explicit Updates(std::function<void()> put)
        : thread_([this, put] {
              while (!done_) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  // done_ is checked again after the sleep, so no update is sent once stop() has
                  // begun.
                  if (!done_)
                      put();
              }
          })
    {
    }
    ~Updates() { stop(); }
    // stop() may be called twice: after an explicit stop() the thread is no longer joinable, so
    // the destructor's call does nothing.
    void stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A raw datagram to a group address on the link's port.
void sendRaw(const std::vector<uint32_t> &words, uint32_t gid, int cut = 0)
{
    // The words are written most significant byte first, which is the byte order the decoder
    // reads. The packet buffer comes from the packet layer, so a datagram must fit in it.
    const int sd = udpCommSocket(0);
    ASSERT_GE(sd, 0);
    UdpCommPkt p = udpCommAllocPacket();
    auto *b = static_cast<uint8_t *>(udpCommBufPtr(p));
    for (size_t i = 0; i < words.size(); ++i)
        for (int s = 0; s < 4; ++s)
            b[4 * i + size_t(s)] = uint8_t(words[i] >> (24 - 8 * s));
    // cut drops trailing bytes. For example, 8 words with a cut of 3 send 29 bytes, which ends
    // mid-word inside a blob header.
    const int len = int(4 * words.size()) - cut;
    ASSERT_EQ(udpCommSendPktTo(sd, p, len, kPrefix | gid, zupa_port), len);
    udpCommClose(sd);
}

// A one-blob message of n doubles of 3.5, as any socket sends it (the packet layer's own
// sockets stop at its buffer).
void sendDoublesDatagram(unsigned n, uint32_t gid)
{
    std::vector<uint8_t> bytes;
    auto word = [&](uint32_t w) {
        for (int s = 24; s >= 0; s -= 8)
            bytes.push_back(uint8_t(w >> s));
    };
    // First the message header: version 0x11 and a blob count of 1. Then the blob's eight header
    // words, ending in the type and the element count. That makes 40 bytes before the data, so n
    // doubles give 40 + 8n bytes: 179 doubles give exactly 1472.
    for (uint32_t w : {0x11u, 1u, 0x11u, kId, 0u, 0u, 0u, 0u, uint32_t(ZUPA_TYPE_DBL), n})
        word(w);
    for (unsigned i = 0; i < n; ++i) {
        // These two words are the big-endian IEEE-754 encoding of 3.5, which is the value checked
        // at element 178 below.
        word(0x400c0000);
        word(0);
    }
    const int sd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sd, 0);
    in_addr lo{htonl(INADDR_LOOPBACK)};
    // IP_MULTICAST_IF picks loopback, the only interface the private namespace routes the
    // multicast range to.
    ASSERT_EQ(setsockopt(sd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(zupa_port));
    to.sin_addr.s_addr = htonl(kPrefix | gid);
    EXPECT_EQ(sendto(sd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              ssize_t(bytes.size()));
    close(sd);
}

class ZupaRecv : public testing::Test {
protected:
    // 20 buffers are split by the pool weights 4, 2, 1 and 1, eighths of 20: 10, 5, 2 and 2 (2.5
    // is cut to 2). That gives 19 buffers in all, the total the later tests add up to.
    void SetUp() override
    {
        ZUPA_NEED_NETNS();
        ASSERT_EQ(zupaInit("239.255.0.0", 20), 0);
    }
    // When SetUp skipped for lack of a namespace, nothing was initialised, so zupa_exit is called
    // only when the namespace exists.
    void TearDown() override
    {
        if (zupaTest::privateMulticastNetns()) {
            EXPECT_EQ(zupa_exit(), 0);
        }
    }
};

} // namespace

TEST_F(ZupaRecv, twentyBuffersGiveFourPoolsThatEachServeAndA128SlotTable)
{
    const unsigned tot[] = {10, 5, 2, 2};
    const unsigned size[] = {64, 128, 512, 2048};
    EXPECT_EQ(rx(0x110E0000), kBufHdrBytes);
    for (unsigned t = 0; t < 4; ++t) {
        EXPECT_EQ(rx(0x110C0000 + t), tot[t]);
        EXPECT_EQ(avail(t), tot[t]);
        EXPECT_EQ(rx(0x110B0000 + t), size[t]);
    }
    EXPECT_EQ(rx(0x11090000), 128u);
    EXPECT_EQ(rx(0x110A0000), 4u);
    // zupaRxPriority maps a percentage into the scheduler's priority range. Here 80 percent of
    // 1..254 is expected to be 203.
    EXPECT_EQ(zupaRxPriority(1, 254, 80), 203);
    uint64_t v;
    // Pool index 4 is past the four pools, and nonzero low bits on the blob-counter key are
    // refused. An unknown second byte is refused too; all three give ZUPA_ERR_UNSUPPORTED.
    EXPECT_EQ(zupa_get_rx_stat(0x110B0004, &v), ZUPA_ERR_UNSUPPORTED);
    EXPECT_EQ(zupa_get_rx_stat(0x11010001, &v), ZUPA_ERR_UNSUPPORTED);
    EXPECT_EQ(zupa_get_rx_stat(0x11ff0000, &v), ZUPA_ERR_UNSUPPORTED);
}

TEST_F(ZupaRecv, blobArrivesWithItsPulseIdAndStaysWhileHeld)
{
    ASSERT_EQ(zupaSubscribe(kId, 0), 0);
    EXPECT_TRUE(groupJoined(kPrefix | 20));
    // The reference is preset to a non-null value, so the next check proves that a read with no
    // data clears it.
    ZupaBlobRef b = reinterpret_cast<ZupaBlobRef>(1);
    EXPECT_EQ(zupaGetBlob(kId, &b, 0), ZUPA_ERR_NO_DATA);
    EXPECT_EQ(b, nullptr);
    // The placeholder stays out of pool 0.
    EXPECT_EQ(avail(0), 10u);
    // The 72-byte placeholder made at subscription is too large for a 64-byte buffer, so it took
    // one of pool 1's five.
    EXPECT_EQ(avail(1), 4u);

    sendAndWait(kId, {2.5}, 12345);
    ASSERT_EQ(zupaGetBlob(kId, &b, 0), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->hdr.type, ZUPA_TYPE_DBL);
    EXPECT_EQ(b->dref.p_dbl[0], 2.5);
    EXPECT_EQ(ZUPA_BLOB_PULSEID(b), 12345u);
    // Even one double (decoded 40 bytes, 84 with the slack) is too large for pool 0; the
    // placeholder went back.
    EXPECT_EQ(avail(0), 10u);
    EXPECT_EQ(avail(1), 4u);

    sendAndWait(kId, {7.0}, 12346);
    // The held reference still shows the first blob's value and pulse, although a newer blob has
    // arrived since.
    EXPECT_EQ(b->dref.p_dbl[0], 2.5);
    EXPECT_EQ(ZUPA_BLOB_PULSEID(b), 12345u);
    // Pool 1 is down to 3: the held old blob and the new current blob take one buffer each.
    EXPECT_EQ(avail(1), 3u);
    ASSERT_EQ(zupaReleaseBlob(&b), 0);
    EXPECT_EQ(b, nullptr);
    // Releasing the last reference to the old blob returns its buffer to pool 1.
    EXPECT_EQ(avail(1), 4u);
    EXPECT_EQ(avail(0), 10u);
    ASSERT_EQ(zupaGetBlob(kId, &b, 0), 0);
    EXPECT_EQ(b->dref.p_dbl[0], 7.0);
    EXPECT_EQ(zupaReleaseBlob(&b), 0);
    EXPECT_EQ(zupaReleaseBlob(&b), 0); // null is accepted
    // Two messages have been processed. The key 0x11080000 reads 1 here with one identifier
    // subscribed, 2 with two, and 0 after all are unsubscribed.
    EXPECT_EQ(rx(0x11020000), 2u);
    EXPECT_EQ(rx(0x11080000), 1u);
}

// Three doubles decode to 56 bytes and need 100 with the slack, so they fit pool 1's 128-byte
// buffers. Five held blobs empty pool 1, the next two empty pool 2, and two more empty pool 3.
// Pool 0 is never used. The tenth blob finds no buffer.
TEST_F(ZupaRecv, largerBlobsTakeLargerPoolsAndExhaustionDropsAndCounts)
{
    ASSERT_EQ(zupaSubscribe(kId, 0), 0);
    std::vector<ZupaBlobRef> held;
    auto hold = [&] {
        ZupaBlobRef b = nullptr;
        ASSERT_EQ(zupaGetBlob(kId, &b, 0), 0);
        held.push_back(b);
    };
    // Three doubles need 24 data bytes: pool 1 while it has buffers, then pool 2.
    for (int i = 0; i < 5; ++i) {
        // Each iteration holds the current blob, so every later blob needs a fresh buffer.
        sendAndWait(kId, {1, 2, double(i)});
        hold();
    }
    EXPECT_EQ(avail(1), 0u);
    EXPECT_EQ(avail(2), 2u);
    sendAndWait(kId, {1, 2, 5});
    hold();
    EXPECT_EQ(avail(2), 1u);
    sendAndWait(kId, {1, 2, 6});
    hold();
    sendAndWait(kId, {1, 2, 7});
    hold();
    sendAndWait(kId, {1, 2, 8});
    hold();
    EXPECT_EQ(avail(2), 0u);
    EXPECT_EQ(avail(3), 0u);
    EXPECT_EQ(rx(0x11030000), 0u);
    sendAndWait(kId, {1, 2, 9});
    // The counter under this key rises by one when a blob finds no free buffer. The blob is
    // dropped and the current value is kept.
    EXPECT_EQ(rx(0x11030000), 1u);
    ZupaBlobRef cur = nullptr;
    ASSERT_EQ(zupaGetBlob(kId, &cur, 0), 0);
    EXPECT_EQ(cur->dref.p_dbl[2], 8.0); // readers keep the previous blob
    EXPECT_EQ(zupaReleaseBlob(&cur), 0);
    for (auto &b : held)
        EXPECT_EQ(zupaReleaseBlob(&b), 0);
    EXPECT_EQ(avail(0) + avail(1) + avail(2) + avail(3), 18u); // one is the current blob
}

TEST_F(ZupaRecv, timedReadsNeedSyncSubscriptionAndWakeOnTheNextUpdate)
{
    ASSERT_EQ(zupaSubscribe(kId, 0), 0);
    ZupaBlobRef b = nullptr;
    // The identifier was subscribed with 0, so a nonzero timeout is refused. Only an identifier
    // subscribed with 1 may wait.
    EXPECT_EQ(zupaGetBlob(kId, &b, 100), ZUPA_ERR_NOT_SUBSCRIBED);
    ASSERT_EQ(zupaSubscribe(kId2, 1), 0);
    // No update arrives within the timeout, so the read returns ZUPA_ERR_TIMEDOUT.
    EXPECT_EQ(zupaGetBlob(kId2, &b, 30), ZUPA_ERR_TIMEDOUT);
    Updates sender([] { putDoubles(kId2, {4.25}, 77); });
    EXPECT_EQ(zupaGetBlob(kId2, &b, 20000), 0);
    sender.stop();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->dref.p_dbl[0], 4.25);
    EXPECT_EQ(zupaReleaseBlob(&b), 0);
    // A source part of 7 is refused as an invalid identifier. 999 is accepted as an identifier but
    // is not subscribed, so it gives a different error.
    EXPECT_EQ(zupaGetBlob(ZUPA_ID_MAKE(20, 7), &b, 0), ZUPA_ERR_INVALID_ID);
    EXPECT_EQ(zupaGetBlob(ZUPA_ID_MAKE(20, 999), &b, 0), ZUPA_ERR_NOT_SUBSCRIBED);
    EXPECT_EQ(zupaSubscribe((2u << 28) | (20u << 16) | 100u, 0), ZUPA_ERR_BAD_VERSION);
}

TEST_F(ZupaRecv, groupIsJoinedWhileAnyIdentifierOfItIsSubscribed)
{
    ASSERT_EQ(zupaSubscribe(kId, 0), 0);
    // Subscriptions are counted per identifier, so kId now needs two unsubscribes.
    ASSERT_EQ(zupaSubscribe(kId, 0), 0);
    ASSERT_EQ(zupaSubscribe(kId2, 0), 0);
    EXPECT_TRUE(groupJoined(kPrefix | 20));
    EXPECT_EQ(zupaUnsubscribe(kId), 0);
    EXPECT_EQ(zupaUnsubscribe(kId2), 0);
    // One subscription of kId remains after the two unsubscribes, so the group stays joined.
    EXPECT_TRUE(groupJoined(kPrefix | 20));
    sendAndWait(kId, {3.0});
    ZupaBlobRef b = nullptr;
    ASSERT_EQ(zupaGetBlob(kId, &b, 0), 0);
    EXPECT_EQ(zupaReleaseBlob(&b), 0);
    EXPECT_EQ(zupaUnsubscribe(kId), 0);
    // The last subscription of GID 20 is gone, so its group is left. A further unsubscribe of kId
    // finds no entry.
    EXPECT_FALSE(groupJoined(kPrefix | 20));
    EXPECT_EQ(zupaUnsubscribe(kId), ZUPA_ERR_INVALID_ID);
    EXPECT_EQ(zupaGetBlob(kId, &b, 0), ZUPA_ERR_NOT_SUBSCRIBED);
    EXPECT_EQ(rx(0x11080000), 0u);
}

TEST_F(ZupaRecv, badSecondBlobDeliversTheFirstAndDropsTheRest)
{
    ASSERT_EQ(zupaSubscribe(kId, 0), 0);
    ASSERT_EQ(zupaSubscribe(kId2, 0), 0);
    const uint64_t before = blobs();
    // Three blobs are announced. The first is an I32 holding 0xfffffffe, which is read as -2. The
    // second has type 9, and the third is a well-formed I32 of kId2.
    sendRaw({0x11, 3,
             0x11, kId, 0, 1, 2, 0, ZUPA_TYPE_I32, 1, 0xfffffffe,
             0x11, kId2, 0, 1, 2, 0, 9, 1, 0,
             0x11, kId2, 0, 1, 2, 0, ZUPA_TYPE_I32, 1, 5},
            20);
    // The blob counter counts the delivered blob and the rejected one. It does not count the valid
    // third blob, which is never reached once the second fails.
    ASSERT_TRUE(waitFor([&] { return blobs() >= before + 2; }));
    EXPECT_EQ(rx(0x11050000), 1u);
    ZupaBlobRef b = nullptr;
    ASSERT_EQ(zupaGetBlob(kId, &b, 0), 0);
    EXPECT_EQ(b->dref.p_i32[0], -2);
    EXPECT_EQ(zupaReleaseBlob(&b), 0);
    EXPECT_EQ(zupaGetBlob(kId2, &b, 0), ZUPA_ERR_NO_DATA);
}

TEST_F(ZupaRecv, malformedDatagramsRaiseErrorCountersOnly)
{
    ASSERT_EQ(zupaSubscribe(kId, 0), 0);
    sendAndWait(kId, {1.0});
    const uint64_t msgs = rx(0x11020000);
    struct Case {
        std::vector<uint32_t> words;
        int cut;
        uint32_t counter;
    } cases[] = {
        // Word 7 of 2^29: 8 * n wraps to 0 in 32 bits.
        {{0x11, 1, 0x11, kId, 0, 0, 0, 0, ZUPA_TYPE_DBL, 0x20000000}, 0, 0x11040000},
        // Announced blob runs past the datagram's end.
        {{0x11, 1, 0x11, kId, 0, 0, 0, 0, ZUPA_TYPE_DBL, 2, 0, 0, 0}, 0, 0x11040000},
        // More blobs announced than the datagram holds.
        {{0x11, 0xffffffff, 0x11, ZUPA_ID_MAKE(20, 555), 0, 0, 0, 0, ZUPA_TYPE_DBL, 1, 0, 0}, 0,
         0x11040000},
        // Cut in the middle of a blob header.
        {{0x11, 1, 0x11, kId, 0, 0, 0, 0}, 3, 0x11040000},
        // Shorter than a message header.
        {{0x11, 1}, 5, 0x11040000},
        {{0x21, 1}, 0, 0x11060000},
        {{0x11, 1, 0x05, kId, 0, 0, 0, 0, ZUPA_TYPE_DBL, 1, 0, 0}, 0, 0x11050000},
    };
    for (const Case &k : cases) {
        // Each case must raise its own counter by exactly one, so each malformed datagram is
        // counted once and under one key only.
        const uint64_t c = rx(k.counter);
        sendRaw(k.words, 20, k.cut);
        EXPECT_TRUE(waitFor([&] { return rx(k.counter) == c + 1; })) << std::hex << k.counter;
    }
    // None of the malformed datagrams counted as a blob dropped for want of a buffer.
    EXPECT_EQ(rx(0x11030000), 0u);
    // Nothing else changed: the subscribed value, the pools and the tables.
    ZupaBlobRef b = nullptr;
    ASSERT_EQ(zupaGetBlob(kId, &b, 0), 0);
    EXPECT_EQ(b->dref.p_dbl[0], 1.0);
    EXPECT_EQ(zupaReleaseBlob(&b), 0);
    EXPECT_EQ(avail(0), 10u);
    EXPECT_EQ(avail(1), 4u);
    EXPECT_EQ(rx(0x11080000), 1u);
    // Of the seven cases, the ones with version 0x21 and the 3-byte datagram are not counted as
    // messages, which leaves five.
    EXPECT_EQ(rx(0x11020000), msgs + 5); // the two with a bad version or short header are no messages
}

// A message is at most 1472 bytes; a longer datagram, whether the packet buffer holds it or
// not, is a decoding error and nothing of it is delivered.
TEST_F(ZupaRecv, datagramsLongerThanAMessageCountAsDecodingErrors)
{
    ASSERT_EQ(zupaSubscribe(kId, 0), 0);
    sendAndWait(kId, {1.0});
    const uint64_t blobsBefore = blobs();
    // Sizes follow 40 + 8n: 180 gives 1480, 183 gives 1504, 245 gives 2000 and 1120 gives 9000.
    // Each is at least 8 bytes over the 1472-byte limit.
    for (unsigned n : {180u, 181u, 182u, 183u, 245u, 1120u}) { // 1480 .. 9000 bytes
        const uint64_t c = rx(0x11040000);
        sendDoublesDatagram(n, 20);
        EXPECT_TRUE(waitFor([&] { return rx(0x11040000) == c + 1; })) << 40 + 8 * n << " bytes";
    }
    // No blob of an oversized datagram was processed, so the blob counter is unchanged.
    EXPECT_EQ(blobs(), blobsBefore);
    ZupaBlobRef b = nullptr;
    ASSERT_EQ(zupaGetBlob(kId, &b, 0), 0);
    EXPECT_EQ(b->hdr.nelm, 1u);
    EXPECT_EQ(zupaReleaseBlob(&b), 0);

    const uint64_t errs = rx(0x11040000);
    sendDoublesDatagram(179, 20); // exactly 1472 bytes
    // The test polls the value itself and releases each reference it reads, so no buffer stays
    // held while waiting.
    ASSERT_TRUE(waitFor([&] {
        ZupaBlobRef r = nullptr;
        const bool got = zupaGetBlob(kId, &r, 0) == 0 && r->hdr.nelm == 179;
        zupaReleaseBlob(&r);
        return got;
    }));
    // A datagram of exactly 1472 bytes is decoded normally and raises no error counter.
    EXPECT_EQ(rx(0x11040000), errs);
    ASSERT_EQ(zupaGetBlob(kId, &b, 0), 0);
    EXPECT_EQ(b->dref.p_dbl[178], 3.5);
    EXPECT_EQ(zupaReleaseBlob(&b), 0);
}

TEST_F(ZupaRecv, blobSetsWaitForAllOrAnyMember)
{
    ASSERT_EQ(zupaSubscribe(kId, 0), 0);
    ASSERT_EQ(zupaSubscribe(kId2, 0), 0);
    ZupaBlobSet *set = nullptr;
    std::vector<ZupaID> many(33, kId);
    // 33 members are one more than the 32 a set may hold.
    EXPECT_EQ(zupaAllocBlobSet(many.data(), 33, &set), ZUPA_ERR_INVALID_COUNT);
    const ZupaID dup[] = {kId, kId};
    EXPECT_EQ(zupaAllocBlobSet(dup, 2, &set), ZUPA_ERR_INVALID_ARG);
    const ZupaID unsub[] = {kId, ZUPA_ID_MAKE(20, 999)};
    EXPECT_EQ(zupaAllocBlobSet(unsub, 2, &set), ZUPA_ERR_NOT_SUBSCRIBED);
    // A set with an unsubscribed member is refused, and so is a call with no place to store the
    // set.
    EXPECT_EQ(zupaAllocBlobSet(unsub, 2, nullptr), ZUPA_ERR_INVALID_ARG);
    const ZupaID ids[] = {kId, kId2};
    ASSERT_EQ(zupaAllocBlobSet(ids, 2, &set), 0);
    // An identifier that belongs to a blob set cannot be unsubscribed.
    EXPECT_EQ(zupaUnsubscribe(kId), ZUPA_ERR_ID_IN_USE);
    // Each distinct identifier in a set uses one of 255 indexes, and two are in use here.
    EXPECT_EQ(zupaSetNodeAvail(), 253u);

    ZupaBlobSetMask got = 0;
    // A timeout of 0 is refused. Mask 4 names a third member that this two-member set does not
    // have.
    EXPECT_EQ(zupaGetBlobSet(set, &got, 3, 0, 0), ZUPA_ERR_INVALID_ARG);
    EXPECT_EQ(zupaGetBlobSet(set, &got, 4, 0, 100), ZUPA_ERR_INVALID_ARG);
    EXPECT_EQ(zupaGetBlobSet(set, &got, 3, 0, 20), ZUPA_ERR_TIMEDOUT);
    EXPECT_EQ(got, 0u);

    // Any: wakes at the first update, with exactly that member's bit.
    Updates s1([] { putDoubles(kId2, {2.0}); });
    EXPECT_EQ(zupaGetBlobSet(set, &got, 3, 0, 20000), 0);
    s1.stop();
    // Bit 1 is member index 1, which is kId2, the only identifier updated.
    EXPECT_EQ(got, 2u);
    ASSERT_NE(set->memb[1].blob, nullptr);
    EXPECT_EQ(set->memb[1].blob->dref.p_dbl[0], 2.0);

    // All: wakes only once both were updated during the wait.
    bool first = true;
    // The updater alternates kId and kId2. Only the updater's thread touches first, which stays
    // alive until s2.stop() returns.
    Updates s2([&first] {
        putDoubles(first ? kId : kId2, {first ? 10.0 : 20.0});
        first = !first;
    });
    EXPECT_EQ(zupaGetBlobSet(set, &got, 3, ZUPA_BLOBSET_WAIT_ALL, 20000), 0);
    s2.stop();
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(set->memb[0].blob->dref.p_dbl[0], 10.0);
    EXPECT_EQ(set->memb[1].blob->dref.p_dbl[0], 20.0);

    // Two sets share one index per identifier.
    ZupaBlobSet *other = nullptr;
    const ZupaID one[] = {kId};
    ASSERT_EQ(zupaAllocBlobSet(one, 1, &other), 0);
    // kId already has an index from the first set, so the second set uses none.
    EXPECT_EQ(zupaSetNodeAvail(), 253u);
    EXPECT_EQ(rx(0x11080000), 2u);
    EXPECT_EQ(zupaFreeBlobSet(set), 0);
    // Freeing the first set gives back kId2's index. kId's index stays while the other set names
    // it.
    EXPECT_EQ(zupaSetNodeAvail(), 254u);
    EXPECT_EQ(zupaUnsubscribe(kId), ZUPA_ERR_ID_IN_USE);
    EXPECT_EQ(zupaFreeBlobSet(other), 0);
    EXPECT_EQ(zupaSetNodeAvail(), 255u);
    EXPECT_EQ(zupaFreeBlobSet(nullptr), 0);
    EXPECT_EQ(zupaUnsubscribe(kId), 0);
    EXPECT_EQ(zupaUnsubscribe(kId2), 0);
    // Once both identifiers are unsubscribed, no buffer is held, so all 19 are available again.
    EXPECT_EQ(avail(0) + avail(1) + avail(2) + avail(3), 19u);
}

TEST_F(ZupaRecv, reportsShowPoolsCountersAndBlobs)
{
    ASSERT_EQ(zupaSubscribe(kId, 0), 0);
    sendAndWait(kId, {1.25}, 5);
    vexaCaptureStdout();
    zupaDumpStats(nullptr);
    zupaDumpIDStats(kId, 1, nullptr);
    zupaDumpIDStats(kId2, 0, nullptr);
    const std::string out = vexaGetCapturedStdout();
    // The one double in the current blob uses one 128-byte buffer, which shows as Used 1 in that
    // row.
    EXPECT_NE(out.find("ZUPA Buffer Statistics:\n"
                       "Size   64: Tot   10 -- Available   10 -- Used    0\n"
                       "Size  128: Tot    5 -- Available    4 -- Used    1\n"
                       "Size  512: Tot    2 -- Available    2 -- Used    0\n"
                       "Size 2048: Tot    2 -- Available    2 -- Used    0\n"),
              std::string::npos)
        << out;
    char line[96];
    // %9lu with 1ul gives the right-aligned field the report prints.
    std::snprintf(line, sizeof line, "  messages processed:                    %9lu\n", 1ul);
    EXPECT_NE(out.find(line), std::string::npos);
    std::snprintf(line, sizeof line, "  blobs processed:                       %9lu\n", 1ul);
    EXPECT_NE(out.find(line), std::string::npos);
    EXPECT_NE(out.find("  set vector table entries available: 255 (of 255)\n"), std::string::npos);
    EXPECT_NE(out.find("  hash table size/entries/load: 128/1/1%\n"), std::string::npos);
    EXPECT_NE(out.find("ZUPA Tx Statistics:\n  messages sent:    1\n  blobs sent:       1\n"
                       "  send errors:      0\n"),
              std::string::npos);
    char id[64];
    // The identifier prints as eight hex digits, matching the report's format.
    std::snprintf(id, sizeof id, "Statistics for ZUPA ID 0x%08lx:\n", (unsigned long)kId);
    EXPECT_NE(out.find(std::string(id) + "  Subscriptions :          1\n"
                       "  Buffer updates:          1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  Blobset member:       NONE\n  Proto version :       0x11\n"),
              std::string::npos);
    EXPECT_NE(out.find("  Blob timestmpH: 0x000003e8\n"), std::string::npos);
    EXPECT_NE(out.find("  Blob payload  :   dbl[  1]\n    1.250000e+00\n"), std::string::npos);
    EXPECT_NE(out.find("zupaDumpIDStats: ID not subscribed to ZUPA\n"), std::string::npos);
    EXPECT_EQ(zupaDumpBlob(nullptr, 0, nullptr), ZUPA_ERR_INVALID_ARG);

    const uint32_t keys[] = {0x11020000, 0x12010000, 0x12020000, 0x12030000};
    uint64_t vals[4] = {};
    // In these tests, 0x12010000 reads as blobs sent, 0x12020000 as messages sent and 0x12030000
    // as send errors: the group test reads 2 blobs in 1 message.
    EXPECT_EQ(zupaGetState(4, keys, vals), 0);
    EXPECT_EQ(vals[0], 1u);
    EXPECT_EQ(vals[1], 1u);
    EXPECT_EQ(vals[2], 1u);
    EXPECT_EQ(vals[3], 0u);
    const uint32_t bad[] = {0x12010000, 0x13010000};
    // One unknown key fails the whole call, even when the other keys are valid.
    EXPECT_EQ(zupaGetState(2, bad, vals), ZUPA_ERR_UNSUPPORTED);
    const uint32_t badTx[] = {0x12040000};
    EXPECT_EQ(zupaGetState(1, badTx, vals), ZUPA_ERR_UNSUPPORTED);
}

TEST_F(ZupaRecv, groupsCollectBlobsOfOneGidIntoOneMessage)
{
    ASSERT_EQ(zupaSubscribe(kId, 0), 0);
    ASSERT_EQ(zupaSubscribe(kId2, 0), 0);
    // The group points at these locals, which must stay alive until zupaPutGroup has sent them.
    double a = 1, b = 2, c = 3;
    auto blob = [](ZupaID id, double *v) {
        ZupaBlob z{};
        z.hdr.vers = ZUPA_VERSION;
        z.hdr.type = ZUPA_TYPE_DBL;
        z.hdr.nelm = 1;
        z.hdr.idnt = id;
        z.dref.p_dbl = v;
        return z;
    };
    ZupaBlob b1 = blob(kId, &a), b2 = blob(kId2, &b), b3 = blob(ZUPA_ID_MAKE(21, 100), &c);
    ZupaGroup g = nullptr;
    ASSERT_EQ(zupaAllocGroup(ZUPA_ID_MAKE(20, 8), &g), 0);
    EXPECT_EQ(zupaAddGroup(g, &b1), 0);
    // b3 has GID 21, so it is refused by a group of GID 20. The group keeps b1 and accepts b2.
    EXPECT_EQ(zupaAddGroup(g, &b3), ZUPA_ERR_INVALID_ID);
    EXPECT_EQ(zupaAddGroup(g, &b2), 0);
    const uint64_t msgs = rx(0x11020000);
    ASSERT_EQ(zupaPutGroup(g), 0);
    // Every test starts a fresh receiver, so 2 blobs here means both blobs of the group arrived.
    ASSERT_TRUE(waitFor([&] { return blobs() >= 2; }));
    EXPECT_EQ(rx(0x11020000), msgs + 1);
    uint64_t v[2];
    const uint32_t keys[] = {0x12020000, 0x12010000};
    ASSERT_EQ(zupaGetState(2, keys, v), 0);
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v[1], 2u);

    // A group started without a GID takes its first blob's; one that got none is refused.
    ASSERT_EQ(zupaAllocGroup(ZUPA_ID_MAKE(0, 0), &g), 0);
    EXPECT_EQ(zupaAddGroup(g, &b3), 0);
    EXPECT_EQ(zupaAddGroup(g, &b1), ZUPA_ERR_INVALID_ID);
    zupaFreeGroup(g);
    ASSERT_EQ(zupaAllocGroup(ZUPA_ID_MAKE(0, 0), &g), 0);
    EXPECT_EQ(zupaPutGroup(g), ZUPA_ERR_INVALID_ID);
    // A group identifier whose top bits hold 2 is refused as a bad version.
    EXPECT_EQ(zupaAllocGroup(2u << 28, &g), ZUPA_ERR_BAD_VERSION);
}

TEST_F(ZupaRecv, blobsGoToPrefixOrGid)
{
    // A plain socket on the link's port in the group of GID 2047 sees where the blob went.
    const int sd = udpCommSocket(zupa_port);
    ASSERT_GE(sd, 0);
    ASSERT_EQ(udpCommJoinMcast(sd, 0xefff07ff), 0);
    // GID 2047 is the largest, so its group address is kPrefix | 2047 = 0xefff07ff.
    ASSERT_EQ(putDoubles(ZUPA_ID_MAKE(2047, 65535), {1.0}), 0);
    UdpCommPkt p = udpCommRecv(sd, 10000);
    ASSERT_NE(p, nullptr);
    // The packet layer keeps the received headers in front of the data pointer. The test reads the
    // destination address at bytes 32..35.
    const auto *h = static_cast<const uint8_t *>(udpCommBufPtr(p)) - UDPCOMM_HDR_BYTES;
    EXPECT_EQ((uint32_t(h[32]) << 24 | uint32_t(h[33]) << 16 | uint32_t(h[34]) << 8 | h[35]),
              0xefff07ffu);
    // The length at bytes 40..41 is 48 + 8. The 48 is a one-double message: 40 header bytes plus 8
    // data bytes, as in sendDoublesDatagram's layout.
    EXPECT_EQ((h[40] << 8 | h[41]), 48 + 8);
    udpCommFreePacket(p);
    udpCommClose(sd);
}

TEST_F(ZupaRecv, stopWithAHeldBufferIsRefusedUntilItIsReleased)
{
    ASSERT_EQ(zupaSubscribe(kId, 0), 0);
    sendAndWait(kId, {1.0});
    ZupaBlobRef b = nullptr;
    ASSERT_EQ(zupaGetBlob(kId, &b, 0), 0);
    vexaCaptureStderr();
    // The stop is refused while a buffer is held, and it reports the pool of that buffer. It still
    // leaves the group and refuses new subscriptions.
    EXPECT_EQ(zupa_recv_fini(), ZUPA_ERR_INTERNAL);
    EXPECT_EQ(vexaGetCapturedStderr(),
              "1 buffers (out of 5) of size 128 still in use\n");
    EXPECT_FALSE(groupJoined(kPrefix | 20));
    EXPECT_EQ(zupaSubscribe(kId, 0), ZUPA_ERR_UNSUPPORTED);
    EXPECT_EQ(zupaReleaseBlob(&b), 0);
    // After the held buffer is released, a second stop succeeds.
    EXPECT_EQ(zupa_recv_fini(), 0);
}

TEST(ZupaRecvLife, failedStartUndoesItselfAndCallsBeforeAReceiverAreRefused)
{
    ZUPA_NEED_NETNS();
    ZupaBlobRef b = nullptr;
    ZupaBlobSet *set = nullptr;
    // Without a receiver, subscription calls are unsupported, and reads and set allocation find no
    // subscription. A stop with no receiver succeeds.
    EXPECT_EQ(zupaSubscribe(kId, 0), ZUPA_ERR_UNSUPPORTED);
    EXPECT_EQ(zupaUnsubscribe(kId), ZUPA_ERR_UNSUPPORTED);
    EXPECT_EQ(zupaGetBlob(kId, &b, 0), ZUPA_ERR_NOT_SUBSCRIBED);
    EXPECT_EQ(zupaGetBlob(kId, &b, 100), ZUPA_ERR_NOT_SUBSCRIBED);
    EXPECT_EQ(zupaAllocBlobSet(&kId, 1, &set), ZUPA_ERR_NOT_SUBSCRIBED);
    EXPECT_EQ(zupa_recv_fini(), 0);

    // Counts of 1, 1025 and 0x40000002 all fail when the hash table is made. The failed start
    // leaves no pools behind and refuses subscriptions.
    for (unsigned n : {1u, 1025u, 0x40000002u}) {
        vexaCaptureStderr();
        EXPECT_EQ(zupa_recv_init(n), ZUPA_ERR_INTERNAL) << n;
        EXPECT_EQ(vexaGetCapturedStderr(),
                  "Fatal Error: Unable to create ZUPA hash table\n");
        EXPECT_EQ(rx(0x110C0000), 0u);
        EXPECT_EQ(zupaSubscribe(kId, 0), ZUPA_ERR_UNSUPPORTED);
    }
    // With 0 buffers there is no receive socket, but a send socket is still made.
    ASSERT_EQ(zupaInit("239.255.0.0", 0), 0);
    EXPECT_EQ(zupaGetBlob(kId, &b, 0), ZUPA_ERR_NOT_SUBSCRIBED);
    EXPECT_LT(zupa_rsd, 0);
    EXPECT_GE(zupa_xsd, 0);
    EXPECT_EQ(zupa_exit(), 0);
    CapturedOutput err(CapturedOutput::Stderr);
    ASSERT_EQ(zupa_recv_init(1024), 0);
    EXPECT_EQ(err.take(), receiverStartText());
    // With 1024 buffers the table has 4096 slots, where 20 buffers gave 128.
    EXPECT_EQ(rx(0x11090000), 4096u);
    EXPECT_EQ(zupa_recv_fini(), 0);
}

TEST(ZupaRecvLife, initParsesPrefixAndPort)
{
    ZUPA_NEED_NETNS();
    struct Case {
        const char *arg;
        int status;
        int port;
        const char *err;
    } cases[] = {
        {"239.255.0.0", 0, 4586, ""},
        {"239.255.0.0:5000", 0, 5000, ""},
        {"239.255.0.0:0x1388", 0, 5000, ""},
        {"239.255.4.0", ZUPA_ERR_INVALID_ARG, 4586, "Multicast prefix overlaps max. GID\n"},
        {"10.0.0.0", ZUPA_ERR_INVALID_ARG, 4586, "Not a valid multicast address\n"},
        {"239.255.0.0:abc", ZUPA_ERR_INVALID_ARG, 4586, "Unable to scan port number\n"},
        {"239.255.0.0:70000", ZUPA_ERR_INVALID_ARG, 4586,
         "zupaInit: port number 70000 out of range 1..65535\n"},
        {"mcast", ZUPA_ERR_INVALID_ARG, 4586,
         "zupaInit: invalid multicast prefix (string in dot notation)\nError: Invalid argument\n"},
        {nullptr, ZUPA_ERR_INVALID_ARG, 4586, "Need a <mcast_prefix>[:<port>] argument\n"},
    };
    const std::string started = receiverStartText();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.arg ? k.arg : "(null)");
        vexaCaptureStderr();
        EXPECT_EQ(zupaInit(k.arg, 20), k.status);
        EXPECT_EQ(vexaGetCapturedStderr(), (k.status == 0 ? started : "") + k.err);
        // A failed parse leaves the default port 4586 in place. A hex port of 0x1388 is accepted
        // as 5000.
        EXPECT_EQ(zupa_port, k.port);
        if (k.status == 0) {
            EXPECT_EQ(zupa_g_prefix, kPrefix);
            vexaCaptureStderr();
            // A second init while running only warns and returns success.
            EXPECT_EQ(zupaInit("239.255.0.0", 20), 0);
            EXPECT_EQ(vexaGetCapturedStderr(), "Warning: ZUPA already initialized\n");
        } else {
            EXPECT_LT(zupa_xsd, 0);
            EXPECT_LT(zupa_rsd, 0);
        }
        EXPECT_EQ(zupa_exit(), 0);
        // zupa_exit restores the default port and clears the prefix.
        EXPECT_EQ(zupa_port, 4586);
        EXPECT_EQ(zupa_g_prefix, 0u);
    }
    // zupa_nzbits counts significant bits: 0 gives 0, 2047 gives 11 and 0x80000000 gives 32.
    EXPECT_EQ(zupa_nzbits(0), 0u);
    EXPECT_EQ(zupa_nzbits(2047), 11u);
    EXPECT_EQ(zupa_nzbits(0x80000000u), 32u);
}

TEST(ZupaRecvLife, withoutRealTimePrivilegeTheReceiverWarnsAndRunsAnyway)
{
    ZUPA_NEED_NETNS();
    // In a child without CAP_SYS_NICE and with no real-time allowance.
    auto unprivileged = [] {
        // A real-time limit of 0 and the loss of CAP_SYS_NICE from the effective and permitted
        // sets make a SCHED_FIFO request fail in this child.
        rlimit rl{0, 0};
        setrlimit(RLIMIT_RTPRIO, &rl);
        __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct d[2] = {};
        syscall(SYS_capget, &h, d);
        d[0].effective &= ~(1u << CAP_SYS_NICE);
        d[0].permitted &= ~(1u << CAP_SYS_NICE);
        syscall(SYS_capset, &h, d);
        const int st = zupa_recv_init(20);
        const int fini = zupa_recv_fini();
        // The child exits 0 only when the receiver both started and stopped. The death test also
        // matches the warning on stderr, with escaped parentheses.
        std::exit(st == 0 && fini == 0 ? 0 : 1);
    };
    EXPECT_EXIT(unprivileged(), testing::ExitedWithCode(0),
                "Warning \\(ZUPA\\): NOT using real-time scheduler \n"
                "                due to lack of privilege \\(EPERM\\)\n");
}

TEST(ZupaRecvLife, atMost255IdentifiersBelongToBlobSets)
{
    ZUPA_NEED_NETNS();
    // 1000 buffers are enough for the placeholders of the 256 subscribed identifiers.
    ASSERT_EQ(zupaInit("239.255.0.0", 1000), 0);
    std::vector<ZupaID> ids;
    for (unsigned sid = 100; sid < 100 + 256; ++sid) {
        ids.push_back(ZUPA_ID_MAKE(20, sid));
        ASSERT_EQ(zupaSubscribe(ids.back(), 0), 0);
    }
    std::vector<ZupaBlobSet *> sets;
    for (size_t first = 0; first < 255; first += 32) {
        ZupaBlobSet *s = nullptr;
        // Sets start at 0, 32, …, 224, which makes eight sets. The last holds 255 - 224 = 31
        // members, so exactly 255 identifiers get indexes.
        const unsigned n = unsigned(std::min<size_t>(32, 255 - first));
        ASSERT_EQ(zupaAllocBlobSet(&ids[first], n, &s), 0) << first;
        sets.push_back(s);
    }
    EXPECT_EQ(zupaSetNodeAvail(), 0u);
    ZupaBlobSet *s = nullptr;
    // ids[255] is the 256th identifier, and no index is left for it. The call fails and leaves the
    // output null.
    EXPECT_EQ(zupaAllocBlobSet(&ids[250], 6, &s), ZUPA_ERR_NO_SPACE);
    EXPECT_EQ(s, nullptr);
    // ids[250] to ids[254] already have indexes, so this set needs no new one.
    ASSERT_EQ(zupaAllocBlobSet(&ids[250], 5, &s), 0); // all named already
    sets.push_back(s);
    for (ZupaBlobSet *x : sets)
        EXPECT_EQ(zupaFreeBlobSet(x), 0);
    EXPECT_EQ(zupaSetNodeAvail(), 255u);
    EXPECT_EQ(zupa_exit(), 0);
}
