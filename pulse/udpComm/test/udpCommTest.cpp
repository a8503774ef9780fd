// The UDP layer: time-out conversion, zero-copy sending into the packet's payload, the
// sender's address from the received headers, replies on the same buffer and references.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "udpComm.h"
#include "udpSock.h"
#include "zupaNetns.h"

namespace {

constexpr uint32_t kLoop = 0x7f000001;

struct Sock {
    explicit Sock(int port) : sd(udpCommSocket(port)) {}
    ~Sock()
    {
        if (sd >= 0)
            udpCommClose(sd);
    }
    int sd;
};

UdpCommPkt packetWith(const char *text)
{
    UdpCommPkt p = udpCommAllocPacket();
    std::memcpy(udpCommBufPtr(p), text, std::strlen(text));
    return p;
}

int payloadLen(UdpCommPkt p)
{
    const auto *h = static_cast<const uint8_t *>(udpCommBufPtr(p)) - UDPCOMM_HDR_BYTES;
    return (h[40] << 8 | h[41]) - 8;
}

} // namespace

TEST(UdpComm, timeoutsBecomeClockTicks)
{
    struct Case {
        int ms, ticks;
    } cases[] = { // above 50 s in whole seconds
        {500, 50}, {5, 1}, {1, 1}, {60000, 6000}, {50000, 5000}, {50999, 5000},
                 {0, 0},    {-1, -1}, {0x7fffffff, 214748300}};
    for (const Case &k : cases)
        EXPECT_EQ(udpCommMsToTicks(k.ms, 100), k.ticks) << k.ms;
}

TEST(UdpComm, payloadWrittenInPlaceArrivesWithItsSender)
{
    ZUPA_NEED_NETNS();
    Sock rx(45861), tx(45862);
    ASSERT_GE(rx.sd, 0);
    ASSERT_GE(tx.sd, 0);
    UdpCommPkt p = packetWith("hello zupa");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(udpCommBufPtr(p)) - reinterpret_cast<uintptr_t>(p),
              uintptr_t(UDPCOMM_HDR_BYTES));
    ASSERT_EQ(udpCommSendPktTo(tx.sd, p, 10, kLoop, 45861 | 0x70000), 10);
    uint32_t peer = 0;
    int port = 0;
    UdpCommPkt r = udpCommRecvFrom(rx.sd, 10000, &peer, &port);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(peer, kLoop);
    EXPECT_EQ(port, 45862);
    EXPECT_EQ(payloadLen(r), 10);
    EXPECT_EQ(std::memcmp(udpCommBufPtr(r), "hello zupa", 10), 0);

    // The reply goes back on the same buffer, to where the request came from.
    std::memcpy(udpCommBufPtr(r), "ok", 2);
    udpCommReturnPacket(r, 2);
    UdpCommPkt back = udpCommRecvFrom(tx.sd, 10000, &peer, &port);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(port, 45861);
    EXPECT_EQ(payloadLen(back), 2);
    EXPECT_EQ(std::memcmp(udpCommBufPtr(back), "ok", 2), 0);
    udpCommFreePacket(back);

    EXPECT_EQ(udpCommRecv(rx.sd, 20), nullptr);
}

TEST(UdpComm, connectedSendsAndReferences)
{
    ZUPA_NEED_NETNS();
    Sock rx(45863), tx(0);
    ASSERT_EQ(udpCommConnect(tx.sd, kLoop, 45863), 0);
    char text[] = "copied";
    EXPECT_EQ(udpCommSend(tx.sd, text, 6), 6);
    UdpCommPkt p = packetWith("prepared");
    udpCommRefPacket(p); // the send consumes one reference only
    EXPECT_EQ(udpCommSendPkt(tx.sd, p, 8), 8);
    EXPECT_EQ(std::memcmp(udpCommBufPtr(p), "prepared", 8), 0);
    udpCommFreePacket(p);
    UdpCommPkt a = udpCommRecv(rx.sd, 10000);
    UdpCommPkt b = udpCommRecv(rx.sd, 10000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::memcmp(udpCommBufPtr(a), "copied", 6), 0);
    EXPECT_EQ(std::memcmp(udpCommBufPtr(b), "prepared", 8), 0);
    udpCommFreePacket(a);
    udpCommFreePacket(b);
    EXPECT_LT(udpCommSend(-1, text, 6), 0);
    EXPECT_LT(udpCommClose(-1), 0);
}

TEST(UdpComm, multicastMembershipAndInterface)
{
    ZUPA_NEED_NETNS();
    Sock rx(45864), tx(0);
    const uint32_t was = udpSockMcastIfAddr;
    udpCommSetIfMcastInp(kLoop);
    EXPECT_EQ(udpCommJoinMcast(rx.sd, 0xefff0014), 0);
    EXPECT_TRUE(zupaTest::groupJoined(0xefff0014));
    EXPECT_EQ(udpCommSetIfMcastOut(tx.sd, kLoop), 0);
    EXPECT_EQ(udpCommSendPktTo(tx.sd, packetWith("m"), 1, 0xefff0014, 45864), 1);
    UdpCommPkt r = udpCommRecv(rx.sd, 10000);
    ASSERT_NE(r, nullptr);
    udpCommFreePacket(r);
    EXPECT_EQ(udpCommLeaveMcast(rx.sd, 0xefff0014), 0);
    EXPECT_FALSE(zupaTest::groupJoined(0xefff0014));
    EXPECT_LT(udpCommLeaveMcast(rx.sd, 0xefff0014), 0);
    udpCommSetIfMcastInp(was);
}

// On the host nothing of the fast link may reach another interface unless a script says so:
// without any setting, groups are joined on loopback and new sockets send multicast there.
TEST(UdpComm, multicastStaysOnLoopbackByDefault)
{
    ZUPA_NEED_NETNS();
    ASSERT_EQ(udpSockMcastIfAddr, kLoop);
    Sock rx(45865), tx(0);
    in_addr out{};
    socklen_t len = sizeof out;
    ASSERT_EQ(getsockopt(tx.sd, IPPROTO_IP, IP_MULTICAST_IF, &out, &len), 0);
    EXPECT_EQ(ntohl(out.s_addr), kLoop);
    EXPECT_EQ(udpCommJoinMcast(rx.sd, 0xefff0015), 0);
    EXPECT_EQ(udpCommSendPktTo(tx.sd, packetWith("d"), 1, 0xefff0015, 45865), 1);
    UdpCommPkt r = udpCommRecv(rx.sd, 10000);
    ASSERT_NE(r, nullptr);
    udpCommFreePacket(r);
    EXPECT_EQ(udpCommLeaveMcast(rx.sd, 0xefff0015), 0);
}

// The host's lateness is told by when a datagram arrived, not by when its reader woke: one
// left waiting longer than the setting counts late, one read within it does not.
TEST(UdpComm, datagramsReadLaterThanTheSettingAfterTheyArrivedCountLate)
{
    ZUPA_NEED_NETNS();
    Sock rx(45866), tx(0);
    ASSERT_GE(rx.sd, 0);
    ASSERT_GE(tx.sd, 0);
    const int setting = udpSockLateUsec;
    // One datagram sent and read waitMs later: what it added to the reads and the late reads.
    auto readAfter = [&](int waitMs) {
        auto counts = [] {
            vexaCaptureStdout();
            udpSockLateReport();
            const std::string text = vexaGetCapturedStdout();
            unsigned long read = 0, late = 0;
            EXPECT_EQ(std::sscanf(text.c_str(), "udpSock: %lu datagrams read, %lu of them more than",
                                  &read, &late),
                      2)
                << text;
            return std::make_pair(read, late);
        };
        const auto before = counts();
        EXPECT_EQ(udpCommSendPktTo(tx.sd, packetWith("x"), 1, kLoop, 45866), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        UdpCommPkt r = udpCommRecv(rx.sd, 10000);
        EXPECT_NE(r, nullptr);
        if (r)
            udpCommFreePacket(r);
        const auto after = counts();
        return std::make_pair(after.first - before.first, after.second - before.second);
    };
    // The kernel stamps datagrams as they arrive only a moment after the first socket of the
    // host asks for it; until then it stamps them when they are read, never late.
    udpSockLateUsec = 1000;
    bool stampedOnArrival = false;
    for (int i = 0; i < 200 && !stampedOnArrival; i++)
        stampedOnArrival = readAfter(5).second == 1;
    ASSERT_TRUE(stampedOnArrival) << "no datagram held 5 ms counted late with 1 ms allowed";
    struct Case {
        const char *what;
        int lateUsec, waitMs;
        bool late;
    } cases[] = {{"read after 100 ms, 20 ms allowed", 20000, 100, true},
                 {"read at once, an hour allowed", 2000000000, 0, false},
                 {"read after 30 ms, an hour allowed", 2000000000, 30, false}};
    for (const Case &c : cases) {
        udpSockLateUsec = c.lateUsec;
        const auto [read, late] = readAfter(c.waitMs);
        EXPECT_EQ(read, 1u) << c.what;
        EXPECT_EQ(late, c.late ? 1u : 0u) << c.what;
    }
    udpSockLateUsec = setting;
}
