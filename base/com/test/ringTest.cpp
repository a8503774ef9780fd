// Byte and pointer rings: wrap-around, all-or-nothing puts, and one writer with one reader.
#include <cstdint>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "epicsRingBytes.h"
#include "epicsRingPointer.h"

namespace {

// The suite's prefix (Plain or Locked) already says which ring it is.
auto ringName = [](const auto &) { return std::string("ring"); };

using BytesCreate = epicsRingBytesId (*)(int);

// Fixture parameterised by the create function, so each test runs on both the plain and the locked
// byte ring. TearDown deletes the ring.
class RingBytes : public ::testing::TestWithParam<BytesCreate> {
protected:
    void TearDown() override { epicsRingBytesDelete(ring); }
    void make(int size)
    {
        ring = GetParam()(size);
        ASSERT_NE(ring, nullptr);
    }
    int put(std::string s)
    {
        // A put returns the number of bytes written: either all of them or 0.
        return epicsRingBytesPut(ring, s.data(), static_cast<int>(s.size()));
    }
    std::string get(int n)
    {
        std::string buf(static_cast<size_t>(n), '\0');
        // A get may return fewer bytes than asked, so the buffer is cut down to what arrived.
        int got = epicsRingBytesGet(ring, buf.data(), n);
        buf.resize(static_cast<size_t>(got));
        return buf;
    }
    void expectUse(int used)
    {
        EXPECT_EQ(epicsRingBytesUsedBytes(ring), used);
        EXPECT_EQ(epicsRingBytesFreeBytes(ring), epicsRingBytesSize(ring) - used);
        EXPECT_EQ(epicsRingBytesIsEmpty(ring), used == 0);
        EXPECT_EQ(epicsRingBytesIsFull(ring), used == epicsRingBytesSize(ring));
    }

    epicsRingBytesId ring = nullptr;
};

TEST_P(RingBytes, WrapsAroundKeepingOrder)
{
    make(5);
    EXPECT_EQ(epicsRingBytesSize(ring), 5);
    expectUse(0);
    // Each step: put, then get n; the ring's start moves round past the end several times.
    const struct {
        const char *put;
        int get;
        const char *expected;
        int usedAfter;
    } steps[] = {
        {"abc", 2, "ab", 1},   {"defg", 3, "cde", 2}, {"hij", 4, "fghi", 1},
        {"klmn", 5, "jklmn", 0}, {"opqrs", 5, "opqrs", 0}, {"t", 1, "t", 0},
    };
    // Trace for size 5: step 1 leaves "c". Step 2 fills the ring to "cdefg" and leaves "fg". Step
    // 3 fills it to "fghij" and leaves "j". Step 4 fills it to "jklmn" and empties it, and step 5
    // fills and empties it again.
    for (const auto &s : steps) {
        ASSERT_EQ(put(s.put), static_cast<int>(std::string(s.put).size())) << s.put;
        EXPECT_EQ(get(s.get), s.expected);
        expectUse(s.usedAfter);
    }
}

TEST_P(RingBytes, PutIsAllOrNothing)
{
    make(4);
    EXPECT_EQ(put("abc"), 3);
    EXPECT_EQ(put("de"), 0); // only 1 free
    expectUse(3);
    EXPECT_EQ(put("d"), 1);
    expectUse(4);
    EXPECT_EQ(put("e"), 0);
    // An empty put writes nothing and returns 0.
    EXPECT_EQ(put(""), 0);
    EXPECT_EQ(get(10), "abcd"); // a get takes what there is
    EXPECT_EQ(get(10), "");
    EXPECT_EQ(put("12345"), 0); // bigger than the ring
}

TEST_P(RingBytes, FlushEmptiesTheRing)
{
    make(3);
    put("xyz");
    // Flush discards the three bytes, so a put of the full size fits again.
    epicsRingBytesFlush(ring);
    expectUse(0);
    EXPECT_EQ(put("uvw"), 3);
    EXPECT_EQ(get(3), "uvw");
}

TEST_P(RingBytes, OneWriterOneReaderPassEveryByteInOrder)
{
    // A 61-byte ring carries 200000 bytes. The writer uses chunks of 1 to 17 bytes while the
    // reader asks for 1 to 23, so chunk ends fall at many ring offsets.
    make(61);
    constexpr int total = 200000;
    std::thread writer([&] {
        int next = 0;
        char chunk[17];
        while (next < total) {
            // Chunk length is 1 + next % 17, capped by what remains. So next 0 writes 1 byte, next
            // 1 writes 2 and next 3 writes 4.
            int n = std::min(1 + next % 17, total - next);
            for (int i = 0; i < n; ++i)
                chunk[i] = static_cast<char>((next + i) & 0xff);
            // A put is all or nothing, so a refused chunk is rebuilt and retried whole after
            // yielding.
            if (epicsRingBytesPut(ring, chunk, n) == n)
                next += n;
            else
                std::this_thread::yield();
        }
    });
    int next = 0;
    bool inOrder = true;
    char buf[23];
    while (next < total) {
        // The reader asks for 1 + next % 23 bytes and takes whatever is there, possibly none.
        int n = epicsRingBytesGet(ring, buf, 1 + next % 23);
        for (int i = 0; i < n; ++i)
            inOrder &= buf[i] == static_cast<char>((next + i) & 0xff);
        next += n;
        if (n == 0)
            std::this_thread::yield();
    }
    writer.join();
    EXPECT_TRUE(inOrder);
    // The reader stopped at exactly 200000 bytes, so nothing is left over.
    EXPECT_TRUE(epicsRingBytesIsEmpty(ring));
}

INSTANTIATE_TEST_SUITE_P(Plain, RingBytes, ::testing::Values(&epicsRingBytesCreate), ringName);
INSTANTIATE_TEST_SUITE_P(Locked, RingBytes, ::testing::Values(&epicsRingBytesLockedCreate), ringName);

// Zero and negative sizes give nullptr, and negative counts move nothing. A 1-byte ring is full
// after one byte.
TEST(RingBytesCreate, BadSizesAreRefused)
{
    EXPECT_EQ(epicsRingBytesCreate(0), nullptr);
    EXPECT_EQ(epicsRingBytesLockedCreate(-5), nullptr);
    epicsRingBytesId r = epicsRingBytesCreate(1);
    ASSERT_NE(r, nullptr);
    char c = 'q';
    EXPECT_EQ(epicsRingBytesPut(r, &c, -1), 0);
    EXPECT_EQ(epicsRingBytesGet(r, &c, -1), 0);
    EXPECT_EQ(epicsRingBytesPut(r, &c, 1), 1);
    EXPECT_TRUE(epicsRingBytesIsFull(r));
    epicsRingBytesDelete(r);
}

using PointerCreate = epicsRingPointerId (*)(int);

// Same scheme for the pointer ring: the parameter is the create function, and TearDown deletes the
// ring.
class RingPointer : public ::testing::TestWithParam<PointerCreate> {
protected:
    void TearDown() override { epicsRingPointerDelete(ring); }
    void make(int size)
    {
        ring = GetParam()(size);
        ASSERT_NE(ring, nullptr);
    }
    // Turns small integers into distinct pointer values. Tests start at 1 because pop returns
    // nullptr on an empty ring.
    static void *ptr(std::intptr_t i) { return reinterpret_cast<void *>(i); }

    epicsRingPointerId ring = nullptr;
};

TEST_P(RingPointer, WrapsAroundKeepingOrder)
{
    make(3);
    EXPECT_EQ(epicsRingPointerGetSize(ring), 3);
    // pushed and popped are the next values to push and to expect, so pushed - popped is the
    // number held in the ring.
    std::intptr_t pushed = 1, popped = 1;
    // Fill and drain by different amounts so the ends wrap many times.
    for (int round = 0; round < 10; ++round) {
        // Round 0 pushes 1 and pops it. Round 1 pushes 2 and 3 and pops 2. Round 2 can push only 4
        // and 5 before the 3-slot ring is full, then pops 3 and 4.
        int pushes = 1 + round % 3;
        for (int i = 0; i < pushes && !epicsRingPointerIsFull(ring); ++i)
            ASSERT_EQ(epicsRingPointerPush(ring, ptr(pushed++)), 1);
        int used = static_cast<int>(pushed - popped);
        EXPECT_EQ(epicsRingPointerGetUsed(ring), used);
        EXPECT_EQ(epicsRingPointerGetFree(ring), 3 - used);
        int pops = 1 + (round + 1) % 2;
        for (int i = 0; i < pops && popped < pushed; ++i)
            EXPECT_EQ(epicsRingPointerPop(ring), ptr(popped++));
    }
    // Drains whatever the ten rounds left, still in push order.
    while (popped < pushed)
        EXPECT_EQ(epicsRingPointerPop(ring), ptr(popped++));
    EXPECT_TRUE(epicsRingPointerIsEmpty(ring));
}

TEST_P(RingPointer, FullAndEmpty)
{
    make(2);
    // Popping an empty ring gives nullptr. A push on a full ring returns 0 and changes nothing.
    EXPECT_EQ(epicsRingPointerPop(ring), nullptr);
    EXPECT_EQ(epicsRingPointerPush(ring, ptr(1)), 1);
    EXPECT_EQ(epicsRingPointerPush(ring, ptr(2)), 1);
    EXPECT_TRUE(epicsRingPointerIsFull(ring));
    EXPECT_EQ(epicsRingPointerPush(ring, ptr(3)), 0);
    EXPECT_EQ(epicsRingPointerPop(ring), ptr(1));
    // Flush discards the pointer 2 that is still held, leaving both slots free.
    epicsRingPointerFlush(ring);
    EXPECT_TRUE(epicsRingPointerIsEmpty(ring));
    EXPECT_EQ(epicsRingPointerGetFree(ring), 2);
    EXPECT_EQ(epicsRingPointerPop(ring), nullptr);
}

TEST_P(RingPointer, OnePusherOnePopperPassEveryPointerInOrder)
{
    make(16);
    constexpr std::intptr_t total = 200000;
    std::thread pusher([&] {
        for (std::intptr_t i = 1; i <= total;) {
            // Push returns nonzero on success. On a full ring the pusher yields and retries the
            // same value.
            if (epicsRingPointerPush(ring, ptr(i)))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    std::intptr_t expected = 1;
    bool inOrder = true;
    while (expected <= total) {
        void *p = epicsRingPointerPop(ring);
        // nullptr always means the ring was empty, because the pushed values start at 1.
        if (!p) {
            std::this_thread::yield();
            continue;
        }
        inOrder &= p == ptr(expected);
        ++expected;
    }
    pusher.join();
    EXPECT_TRUE(inOrder);
}

INSTANTIATE_TEST_SUITE_P(Plain, RingPointer, ::testing::Values(&epicsRingPointerCreate), ringName);
INSTANTIATE_TEST_SUITE_P(Locked, RingPointer, ::testing::Values(&epicsRingPointerLockedCreate),
                         ringName);

// Four threads push into one locked ring of 8 slots while this thread pops. Only each pusher's own
// order is fixed, not the order between pushers.
TEST(RingPointerLocked, SeveralPushersLoseNothing)
{
    epicsRingPointerId ring = epicsRingPointerLockedCreate(8);
    constexpr int pushers = 4, each = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < pushers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < each;) {
                // The value t * each + i + 1 encodes pusher and index, so pusher 2, item 5 gives
                // 40006. The +1 keeps every value non-null.
                if (epicsRingPointerPush(ring, reinterpret_cast<void *>(
                                                   static_cast<std::intptr_t>(t * each + i + 1))))
                    ++i;
                else
                    std::this_thread::yield();
            }
        });
    }
    std::vector<int> lastOf(pushers, -1);
    std::vector<bool> seen(pushers * each, false);
    int count = 0;
    bool perPusherOrder = true;
    while (count < pushers * each) {
        void *p = epicsRingPointerPop(ring);
        if (!p) {
            std::this_thread::yield();
            continue;
        }
        // Decoding reverses the encoding: 40006 gives v 40005, t 2 and i 5.
        int v = static_cast<int>(reinterpret_cast<std::intptr_t>(p)) - 1;
        int t = v / each, i = v % each;
        // Each pusher's indices must arrive in strictly increasing order.
        perPusherOrder &= i > lastOf[t];
        lastOf[t] = i;
        seen[v] = true;
        ++count;
    }
    for (auto &th : threads)
        th.join();
    EXPECT_TRUE(perPusherOrder);
    // Popping stopped after 80000 values, so 80000 distinct seen values mean none was lost or
    // duplicated.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), pushers * each);
    epicsRingPointerDelete(ring);
}

// Bad sizes give nullptr. With a null ring, push returns 0 and pop returns nullptr.
TEST(RingPointerCreate, BadSizesAreRefused)
{
    EXPECT_EQ(epicsRingPointerCreate(0), nullptr);
    EXPECT_EQ(epicsRingPointerLockedCreate(-1), nullptr);
    EXPECT_EQ(epicsRingPointerPush(nullptr, nullptr), 0);
    EXPECT_EQ(epicsRingPointerPop(nullptr), nullptr);
}

} // namespace
