// The client's links against the coupler simulator: creation, connect outcomes, requests on
// an unconnected link, the fault modes and spoilt replies with their error words, the size
// limits and the transaction identifier's wrap.
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ModBusTCPClnt.h"
#include "bkSim.h"
#include "mbtCodec.h"
#include "mbtTestUtil.h"

namespace {

// Starts at -1 so that a getter which writes nothing shows up as a state that matches no
// expectation.
int linkStat(ModBusTCP_Link link)
{
    int s = -1;
    MBT_GetLinkStat(link, &s);
    return s;
}

unsigned lastErr(ModBusTCP_Link link)
{
    unsigned e = 0;
    MBT_GetLastErr(link, &e);
    return e;
}

// Each test gets its own address derived from the test name, a simulator on port 502 and a link
// with unit 1 that is already connected with a 3 s time-out.
class SimLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        address = mbtTestAddress(::testing::UnitTest::GetInstance()->current_test_info()->name());
        MBT_NEED_PORT(address);
        std::string error;
        ASSERT_TRUE(sim.start(address, 502, &error)) << error;
        sim.setWatchdog(0);
        link = std::make_unique<MbtLink>(address, 502, 1);
        ASSERT_NE(link->link, nullptr);
        ASSERT_EQ(MBT_Connect(*link, 3), 0);
    }
    bksim::CouplerSim sim;
    std::string address;
    std::unique_ptr<MbtLink> link;
};

} // namespace

// Units 0–247 and 255 are accepted and 248–254 refused. Empty or null names and addresses,
// unparsable text and the broadcast address are also refused.
TEST(MbtLinkSetUp, InitRefusesBadArguments)
{
    struct {
        const char *name;
        const char *ip;
        unsigned char unit;
        bool ok;
    } cases[] = {
        {"c1", "127.0.0.1", 255, true},   {"c1", "127.0.0.1", 247, true},
        {"c1", "127.0.0.1", 0, true},     {"c1", "127.0.0.1", 248, false},
        {"c1", "127.0.0.1", 250, false},  {"c1", "127.0.0.1", 254, false},
        {"", "127.0.0.1", 1, false},      {nullptr, "127.0.0.1", 1, false},
        {"c1", "", 1, false},             {"c1", nullptr, 1, false},
        {"c1", "not.an.ip.x", 1, false},  {"c1", "255.255.255.255", 1, false},
    };
    for (const auto &c : cases) {
        ModBusTCP_Link l = MBT_Init(const_cast<char *>(c.name), const_cast<char *>(c.ip), 0, c.unit);
        EXPECT_EQ(l != nullptr, c.ok) << (c.name ? c.name : "null") << " " << (c.ip ? c.ip : "null")
                                      << " " << int(c.unit);
        if (l) {
            sockaddr_in a{};
            MBT_GetAddr(l, &a);
            EXPECT_EQ(ntohs(a.sin_port), 502);  // 0 means the Modbus port
            EXPECT_STREQ(MBT_GetName(l), c.name);
            EXPECT_EQ(linkStat(l), MBT_LINK_NOT_CONNECTED);
            // A fresh link owns no socket yet.
            EXPECT_EQ(l->sFd, -1);
            MBT_Release(l);
        }
    }
    // A null link is refused with -1 rather than dereferenced.
    EXPECT_EQ(MBT_Release(nullptr), -1);
    EXPECT_EQ(MBT_Connect(nullptr, 1), -1);
}

// Known rows give rc 0. 0x1800 yields an empty text with rc 0, while 0x1E00 and exception code
// 0x0C yield -1 and leave the buffer as it was.
TEST(MbtLinkSetUp, ErrorTexts)
{
    struct {
        unsigned code;
        int len;
        int rc;
        const char *text;
    } cases[] = {
        {0x0000, 40, 0, "MBTC: No Error"},
        {0x0300, 40, 0, "MBTC: Connect Timeout"},
        {0x1400, 40, 0, "MBTC: No Connection"},
        {0x1400, 5, 0, "MBTC"},
        {0x1700, 40, 0, "MBTC: Malloc REQPDU Error"},
        {0x1800, 40, 0, ""},
        {0x0900, 40, 0, "EXCPT PDU: No Error"},
        {0x0902, 40, 0, "EXCPT PDU: Wrong Addr"},
        {0x090B, 40, 0, "EXCPT PDU: GTW TGT FAIL"},
        {0x090C, 40, -1, "untouched"},
        {0x1E00, 40, -1, "untouched"},
    };
    for (const auto &c : cases) {
        // Presetting "untouched" shows which calls write nothing into the buffer.
        char buf[40] = "untouched";
        EXPECT_EQ(MBT_ErrCodeToString(c.code, buf, c.len), c.rc) << std::hex << c.code;
        EXPECT_STREQ(buf, c.text) << std::hex << c.code;
    }
}

TEST(MbtLinkSetUp, UnconnectedLinkAndZeroCounts)
{
    MbtLink link(mbtTestAddress("unconnected"));
    unsigned short w[2] = {};
    unsigned char b[2] = {};
    // Nothing to move: success without looking at the link.
    EXPECT_EQ(MBT_Function3(link, 0, 0, w, 1), 0);
    EXPECT_EQ(MBT_Function16(link, 0, 0, w, 1), 0);
    EXPECT_EQ(MBT_Function23(link, 0, 0, w, 0, 0, w, 1), 0);
    EXPECT_EQ(MBT_Function1(link, 0, 0, b, 1), 0);
    EXPECT_EQ(lastErr(link), 0u);
    // With a count of 1, the same unconnected link now fails with MBTC_ERR_NO_CONNECTION and stays
    // NOT_CONNECTED.
    EXPECT_EQ(MBT_Function3(link, 0, 1, w, 1), -1);
    EXPECT_EQ(lastErr(link), unsigned(MBTC_ERR_NO_CONNECTION));
    EXPECT_EQ(MBT_Function6(link, 0, 1, 1), -1);
    EXPECT_EQ(linkStat(link), MBT_LINK_NOT_CONNECTED);
    EXPECT_EQ(MBT_Function3(nullptr, 0, 1, w, 1), -1);
}

// Refused and timed-out connects are told apart by the socket's own outcome.
TEST(MbtLinkSetUp, ConnectOutcomes)
{
    const std::string address = mbtTestAddress("connectOutcomes");
    MBT_NEED_PORT(address);
    MbtLink link(address);
    // No listener at the address, so the socket reports a refusal and the link takes
    // MBT_LINK_REFUSED without counting a connection.
    EXPECT_EQ(MBT_Connect(link, 2), -1);
    EXPECT_EQ(linkStat(link), MBT_LINK_REFUSED);
    EXPECT_EQ(lastErr(link), unsigned(MBTC_ERR_CONN_REFUSED));
    unsigned n = 99;
    MBT_GetNthOfConn(link, &n);
    EXPECT_EQ(n, 0u);

    // A listener that never accepts, with its queue full: SYNs go unanswered.
    const int srv = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(502);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // A backlog of 0 plus four non-blocking connects fill the queue. The 200 ms pause lets them
    // settle before the link's 1 s connect is timed, and that connect must end NOT_CONNECTED, not
    // REFUSED.
    ASSERT_EQ(listen(srv, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        fillers.push_back(c);
    }
    usleep(200000);
    EXPECT_EQ(MBT_Connect(link, 1), -1);
    EXPECT_EQ(linkStat(link), MBT_LINK_NOT_CONNECTED);
    EXPECT_EQ(lastErr(link), unsigned(MBTC_ERR_CONN_TIMEOUT));
    for (int c : fillers)
        close(c);
    close(srv);

    bksim::CouplerSim sim;
    ASSERT_TRUE(sim.start(address));
    // With a real server, the connect clears lastErr to 0 and makes the first counted connection.
    EXPECT_EQ(MBT_Connect(link, 2), 0);
    EXPECT_EQ(linkStat(link), MBT_LINK_CONNECTED);
    EXPECT_EQ(lastErr(link), 0u);
    MBT_GetNthOfConn(link, &n);
    EXPECT_EQ(n, 1u);
    // Already connected: nothing happens.
    EXPECT_EQ(MBT_Connect(link, 2), 0);
    MBT_GetNthOfConn(link, &n);
    EXPECT_EQ(n, 1u);
    // The simulator sees a single connection, so the repeated MBT_Connect opened no second socket.
    EXPECT_TRUE(mbtWaitFor([&] { return sim.connections() == 1; }));
}

// Register 0x0800 + i is simulator output i. Function 23 writes 0xBEEF to 0x0803 and reads
// 0x0800–0x0802 back as 0xBEEF, 0x0042, 7. Five requests leave NofPackets and LtID at 5.
TEST_F(SimLink, RequestsRoundTripAndCount)
{
    sim.setInput(3, 0x1234);
    unsigned short w[4] = {};
    ASSERT_EQ(MBT_Function4(*link, 3, 1, w, 2), 0);
    EXPECT_EQ(w[0], 0x1234);
    unsigned short out[2] = {0xBEEF, 0x0042};
    ASSERT_EQ(MBT_Function16(*link, 0x0800, 2, out, 2), 0);
    EXPECT_EQ(sim.output(0), 0xBEEF);
    EXPECT_EQ(sim.output(1), 0x0042);
    ASSERT_EQ(MBT_Function6(*link, 0x0802, 7, 2), 0);
    ASSERT_EQ(MBT_Function23(*link, 0x0800, 3, w, 0x0803, 1, out, 2), 0);
    EXPECT_EQ(w[0], 0xBEEF);
    EXPECT_EQ(w[2], 7);
    EXPECT_EQ(sim.output(3), 0xBEEF);
    unsigned short echo = 0;
    ASSERT_EQ(MBT_Function8(*link, 0, 0x5AA5, &echo, 2), 0);
    EXPECT_EQ(echo, 0x5AA5);
    unsigned packets = 0;
    MBT_GetNofPackets(*link, &packets);
    EXPECT_EQ(packets, 5u);
    EXPECT_EQ((*link)->LtID, 5);
}

// Each case reconnects with no fault before arming its fault. Only badEcho uses function 6, since
// only a write reply is an echo.
TEST_F(SimLink, SpoiltRepliesCloseTheLinkWithTheirErrorWord)
{
    struct {
        bksim::Fault fault;
        unsigned err;
        bool write;
    } cases[] = {
        {bksim::Fault::wrongTid, MBTC_ERR_WRONG_TID, false},
        {bksim::Fault::wrongPid, MBTC_ERR_ILLEGAL_PID, false},
        {bksim::Fault::wrongUnit, MBTC_ERR_WRONG_UNIT, false},
        {bksim::Fault::shortLen, MBTC_ERR_MBAP_LEN, false},
        {bksim::Fault::shortPdu, MBTC_ERR_READ_RESPDU, false},
        {bksim::Fault::badCount, MBTC_ERR_RES_SIZE, false},
        {bksim::Fault::wrongFcode, MBTC_ERR_WRONG_FCODE, false},
        {bksim::Fault::badEcho, MBTC_ERR_WRITE_MISMATCH, true},
        {bksim::Fault::drop, MBTC_ERR_READ_MBAP, false},  // the peer closes
    };
    for (const auto &c : cases) {
        sim.setFault(bksim::Fault::none);
        ASSERT_EQ(MBT_Connect(*link, 2), 0);
        sim.setFault(c.fault);
        unsigned short w[2] = {};
        const int rc = c.write ? MBT_Function6(*link, 0x0800, 1, 2) : MBT_Function3(*link, 0, 2, w, 2);
        EXPECT_EQ(rc, -1) << std::hex << c.err;
        EXPECT_EQ(lastErr(*link), c.err);
        EXPECT_EQ(linkStat(*link), MBT_LINK_NOT_CONNECTED) << std::hex << c.err;
        EXPECT_EQ((*link)->sFd, -1);
        // Another request finds no connection and keeps the first cause's state.
        EXPECT_EQ(MBT_Function3(*link, 0, 1, w, 2), -1);
        EXPECT_EQ(lastErr(*link), unsigned(MBTC_ERR_NO_CONNECTION));
    }
}

// With the peer silent, the 1 s wait for the MBAP header runs out; that is a read failure and
// closes the link.
TEST_F(SimLink, SilentPeerTimesOut)
{
    sim.setFault(bksim::Fault::stall);
    unsigned short w[1];
    EXPECT_EQ(MBT_Function3(*link, 0, 1, w, 1), -1);
    EXPECT_EQ(lastErr(*link), unsigned(MBTC_ERR_READ_MBAP));
    EXPECT_EQ(linkStat(*link), MBT_LINK_NOT_CONNECTED);
}

// Exception code 2 gives 0x0902 each time, the remote error count climbs 1, 2, 3, and the link
// stays connected throughout. A clean reply afterwards still succeeds.
TEST_F(SimLink, ExceptionRepliesKeepTheLink)
{
    sim.setFault(bksim::Fault::exception, 2);
    unsigned short w[1];
    for (unsigned i = 1; i <= 3; i++) {
        EXPECT_EQ(MBT_Function3(*link, 0, 1, w, 2), -1);
        EXPECT_EQ(lastErr(*link), 0x0902u);
        unsigned n = 0;
        MBT_GetRemoteErrCnt(*link, &n);
        EXPECT_EQ(n, i);
        EXPECT_EQ(linkStat(*link), MBT_LINK_CONNECTED);
    }
    sim.setFault(bksim::Fault::none);
    EXPECT_EQ(MBT_Function3(*link, 0, 1, w, 2), 0);
    // A reconnect starts the counters again.
    MBT_Disconnect(*link, 0);
    EXPECT_EQ(lastErr(*link), 0x0902u);  // a zero code leaves the last error
    ASSERT_EQ(MBT_Connect(*link, 2), 0);
    unsigned n = 9, p = 9;
    MBT_GetRemoteErrCnt(*link, &n);
    MBT_GetNofPackets(*link, &p);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(p, 0u);
}

// 123 words make a 252-byte PDU. 124 words make 254 bytes, over MBT_MAX_PDU_SIZE of 253, which
// gives MBTC_ERR_SEND_TOO_BIG and closes the link.
TEST_F(SimLink, SizeLimits)
{
    std::vector<unsigned short> words(124, 0x0101);
    EXPECT_EQ(MBT_Function16(*link, 0x0800, 123, words.data(), 2), 0);
    EXPECT_EQ(sim.output(122), 0x0101);
    EXPECT_EQ(MBT_Function16(*link, 0x0800, 124, words.data(), 2), -1);
    EXPECT_EQ(lastErr(*link), unsigned(MBTC_ERR_SEND_TOO_BIG));
    EXPECT_EQ(linkStat(*link), MBT_LINK_NOT_CONNECTED);

    ASSERT_EQ(MBT_Connect(*link, 2), 0);
    std::vector<unsigned short> in(200);
    // A 125-word reply carries 250 data bytes, and its byte count still fits one byte.
    EXPECT_EQ(MBT_Function3(*link, 0, 125, in.data(), 2), 0);
    // 128 words cannot be counted in the reply's byte: the simulator refuses it anyway.
    EXPECT_EQ(MBT_Function3(*link, 0, 128, in.data(), 2), -1);
}

// The four requests take LtID from 0xFFFE through 0xFFFF, 0 and 1 to 2, and the simulator accepts
// each reply's matching identifier.
TEST_F(SimLink, TransactionIdentifierWraps)
{
    (*link)->LtID = 0xFFFE;
    unsigned short w[1];
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(MBT_Function3(*link, 0, 1, w, 2), 0) << i;
    EXPECT_EQ((*link)->LtID, 2);
}
