// Message queues: sizes, full and empty queues, timeouts, and many senders and receivers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "epicsMessageQueue.h"

namespace {

// Fixture that owns one queue per test. Each test calls make first, and TearDown destroys the
// queue that make created.
class MessageQueue : public ::testing::Test {
protected:
    void TearDown() override { epicsMessageQueueDestroy(q); }
    void make(unsigned capacity, unsigned maxSize)
    {
        q = epicsMessageQueueCreate(capacity, maxSize);
        ASSERT_NE(q, nullptr);
    }
    int send(const std::string &s)
    {
        // TrySend takes a non-const pointer, hence the const_cast. A full queue or an oversized
        // message makes it return -1 at once instead of waiting.
        return epicsMessageQueueTrySend(q, const_cast<char *>(s.data()),
                                        static_cast<unsigned>(s.size()));
    }
    std::string receive(int expectedStatus = 0)
    {
        char buf[64];
        // 64 bytes is more than every maxSize these tests use (16 at most), so the buffer size
        // never causes a failure here.
        int n = epicsMessageQueueTryReceive(q, buf, sizeof buf);
        // A failure is turned into text, so -1 becomes "<-1>" and can be compared with expected
        // messages as a string.
        if (n < 0)
            return "<" + std::to_string(n) + ">";
        return std::string(buf, static_cast<size_t>(n));
    }

    epicsMessageQueueId q = nullptr;
};

TEST_F(MessageQueue, MessagesComeOutInOrderWithTheirLengths)
{
    make(4, 16);
    // Includes an empty message and one of exactly 16 bytes, the largest this queue accepts.
    const char *messages[] = {"one", "", "sixteen-bytes-ok", "x"};
    for (const char *m : messages)
        EXPECT_EQ(send(m), 0) << m;
    EXPECT_EQ(epicsMessageQueuePending(q), 4);
    for (const char *m : messages)
        EXPECT_EQ(receive(), m);
    EXPECT_EQ(epicsMessageQueuePending(q), 0);
}

// With two slots, "c" is refused while "a" and "b" are queued. Receiving "a" frees a slot, so "c"
// fits, and the order a, b, c is kept.
TEST_F(MessageQueue, FullAndEmptyQueuesFailAtOnce)
{
    make(2, 8);
    EXPECT_EQ(receive(), "<-1>");
    EXPECT_EQ(send("a"), 0);
    EXPECT_EQ(send("b"), 0);
    EXPECT_EQ(send("c"), -1);
    EXPECT_EQ(epicsMessageQueuePending(q), 2);
    EXPECT_EQ(receive(), "a");
    EXPECT_EQ(send("c"), 0); // wraps around the slots
    EXPECT_EQ(receive(), "b");
    EXPECT_EQ(receive(), "c");
}

// With a maximum size of 4, the 5-byte messages are refused by all three send forms (big counts
// its terminating zero). Nothing is queued, and a 4-byte message still fits.
TEST_F(MessageQueue, OversizedMessagesAreRefusedBySender)
{
    make(2, 4);
    EXPECT_EQ(send("12345"), -1);
    char big[5] = "1234";
    EXPECT_EQ(epicsMessageQueueSend(q, big, 5), -1); // does not block either
    EXPECT_EQ(epicsMessageQueueSendWithTimeout(q, big, 5, 1.0), -1);
    EXPECT_EQ(epicsMessageQueuePending(q), 0);
    EXPECT_EQ(send("1234"), 0);
}

// The 14-byte message cannot fit in 4 bytes, so every receive form returns -1 at once. The message
// stays queued for a large enough buffer.
TEST_F(MessageQueue, SmallReceiveBufferLeavesTheMessageQueued)
{
    make(2, 16);
    ASSERT_EQ(send("a long message"), 0);
    char small[4];
    EXPECT_EQ(epicsMessageQueueTryReceive(q, small, sizeof small), -1);
    EXPECT_EQ(epicsMessageQueueReceive(q, small, sizeof small), -1); // does not block
    EXPECT_EQ(epicsMessageQueueReceiveWithTimeout(q, small, sizeof small, 1.0), -1);
    EXPECT_EQ(epicsMessageQueuePending(q), 1);
    EXPECT_EQ(receive(), "a long message");
}

// Timed receives of 0.01 s, zero and a negative timeout all return -1 on an empty queue. Once "a"
// fills the single slot a timed send fails, and after the 1-byte receive frees the slot the same
// send succeeds.
TEST_F(MessageQueue, TimeoutsExpire)
{
    make(1, 8);
    char buf[8];
    EXPECT_EQ(epicsMessageQueueReceiveWithTimeout(q, buf, sizeof buf, 0.01), -1);
    EXPECT_EQ(epicsMessageQueueReceiveWithTimeout(q, buf, sizeof buf, 0.0), -1);
    EXPECT_EQ(epicsMessageQueueReceiveWithTimeout(q, buf, sizeof buf, -1.0), -1);
    ASSERT_EQ(send("a"), 0);
    char m[] = "b";
    EXPECT_EQ(epicsMessageQueueSendWithTimeout(q, m, 1, 0.01), -1);
    EXPECT_EQ(epicsMessageQueueReceiveWithTimeout(q, buf, sizeof buf, 0.01), 1);
    EXPECT_EQ(epicsMessageQueueSendWithTimeout(q, m, 1, 0.01), 0);
}

TEST_F(MessageQueue, BlockedSenderAndReceiverAreReleased)
{
    make(1, 8);
    ASSERT_EQ(send("first"), 0);
    // Starts at 99, so a send that never returned cannot be mistaken for success.
    std::atomic<int> sendResult{99};
    std::thread sender([&] {
        char m[] = "second";
        sendResult = epicsMessageQueueSend(q, m, 6);
    });
    // The sleep gives the sender time to block on the full queue before the receive frees its
    // slot. If it has not blocked yet, it simply sends after this receive.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    char buf[8];
    // 5 is the length of "first". The six-byte "second" enters the queue only after this receive.
    EXPECT_EQ(epicsMessageQueueReceive(q, buf, sizeof buf), 5);
    sender.join();
    EXPECT_EQ(sendResult, 0);
    EXPECT_EQ(receive(), "second");

    std::atomic<int> received{-99};
    std::thread receiver([&] {
        char b[8];
        // The 10 s timeout only bounds the wait. The send below releases the receiver long before
        // it expires.
        received = epicsMessageQueueReceiveWithTimeout(q, b, sizeof b, 10.0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(send("abc"), 0);
    receiver.join();
    EXPECT_EQ(received, 3);
}

// Four senders push 2000 messages each through eight slots while three receivers drain them, so
// the senders block often.
TEST_F(MessageQueue, ManySendersAndReceiversLoseNothing)
{
    make(8, sizeof(int) * 2);
    constexpr int senders = 4, receivers = 3, perSender = 2000;
    std::mutex lock;
    std::vector<std::vector<std::pair<int, int>>> seen(receivers);
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < perSender; ++i) {
                // Each message carries (sender index, sequence number), so receivers can check
                // order and duplicates.
                int m[2] = {s, i};
                // Odd sequence numbers use the blocking send and even ones use the 30-second timed
                // send, so both paths carry load.
                int status = (i % 2) ? epicsMessageQueueSend(q, m, sizeof m)
                                     : epicsMessageQueueSendWithTimeout(q, m, sizeof m, 30.0);
                ASSERT_EQ(status, 0);
            }
        });
    }
    std::atomic<int> total{0};
    for (int r = 0; r < receivers; ++r) {
        threads.emplace_back([&, r] {
            for (;;) {
                int m[2];
                // The 0.2 s timeout lets a receiver notice when all 8000 messages are in. Before
                // that point a timeout is just retried.
                int n = epicsMessageQueueReceiveWithTimeout(q, m, sizeof m, 0.2);
                if (n < 0) {
                    if (total.load() == senders * perSender)
                        return;
                    continue;
                }
                // Every message is exactly two ints, for example 8 bytes with a 4-byte int.
                ASSERT_EQ(n, static_cast<int>(sizeof m));
                seen[r].emplace_back(m[0], m[1]);
                ++total;
            }
        });
    }
    for (auto &t : threads)
        t.join();

    std::set<std::pair<int, int>> all;
    for (const auto &list : seen) {
        // What one receiver sees of one sender is in the order it was sent.
        std::map<int, int> lastOf;
        for (auto [s, i] : list) {
            auto it = lastOf.find(s);
            if (it != lastOf.end()) {
                EXPECT_LT(it->second, i) << "sender " << s;
            }
            lastOf[s] = i;
            all.insert({s, i});
        }
    }
    // The set drops duplicates, so a size of 8000 means every (sender, sequence) pair arrived
    // exactly once.
    EXPECT_EQ(all.size(), static_cast<size_t>(senders * perSender));
    EXPECT_EQ(total, senders * perSender);
}

// With one message in a queue of 3 slots of 8 bytes, the level-1 report states the use, the slot
// count and the maximum size.
TEST_F(MessageQueue, ShowReportsUse)
{
    make(3, 8);
    send("x");
    vexaCaptureStdout();
    epicsMessageQueueShow(q, 1);
    std::string out = vexaGetCapturedStdout();
    EXPECT_NE(out.find("Used:1"), std::string::npos) << out;
    EXPECT_NE(out.find("Slots:3"), std::string::npos) << out;
    EXPECT_NE(out.find("Maximum size:8"), std::string::npos) << out;
}

// Capacity 0 is refused but a maximum size of 0 is accepted. Such a queue carries zero-length
// messages, sent from a null pointer and received into a 1-byte buffer.
TEST(MessageQueueCreate, ZeroCapacityIsRefused)
{
    EXPECT_EQ(epicsMessageQueueCreate(0, 8), nullptr);
    epicsMessageQueueId q = epicsMessageQueueCreate(1, 0); // empty messages only
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(epicsMessageQueueTrySend(q, nullptr, 0), 0);
    char c;
    EXPECT_EQ(epicsMessageQueueTryReceive(q, &c, 1), 0);
    epicsMessageQueueDestroy(q);
}

// The C++ class offers send and receive with an optional timeout, try forms and pending. Its
// constructor throws std::bad_alloc for capacity 0.
TEST(MessageQueueClass, WrapsTheQueue)
{
    epicsMessageQueue mq(2, 8);
    char a[] = "hello";
    EXPECT_EQ(mq.send(a, 5), 0);
    EXPECT_EQ(mq.trySend(a, 3), 0);
    // The queue is full after two sends, so this 1 ms timed send fails.
    EXPECT_EQ(mq.send(a, 1, 0.001), -1);
    EXPECT_EQ(mq.pending(), 2u);
    char buf[8];
    EXPECT_EQ(mq.receive(buf, sizeof buf), 5);
    EXPECT_EQ(mq.tryReceive(buf, sizeof buf), 3);
    EXPECT_EQ(mq.receive(buf, sizeof buf, 0.001), -1);
    EXPECT_THROW(epicsMessageQueue(0, 1), std::bad_alloc);
}

} // namespace
