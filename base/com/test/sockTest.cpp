/*
 * Exercises the socket helpers: parsing text into an address with a default port, formatting
 * addresses as text with truncation, socket creation flags, error text, and broadcast discovery.
 * Tests build sockaddr_in values by hand in network byte order, and dottedOf feeds the parser's
 * results back through the formatter, so each side checks the other. The fanout test needs its
 * calls in a fixed order. The first socket binds a system-chosen port, getsockname reads that port
 * back, and only then can the second socket bind the same port.
 */
#include "osiSock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string dottedOf(const sockaddr_in &sin)
{
    char buf[64];
    ipAddrToDottedIP(&sin, buf, sizeof buf);
    return buf;
}

// One parse case: the text passed to aToIPAddr, and either the dotted text expected back or null
// when the call must return -1.
struct AddrCase {
    const char *text;
    const char *result; // NULL: must be refused
};

TEST(AToIPAddr, Table)
{
    // Inputs with no port take the default 5064 passed below. Leading zeros are read as decimal
    // ("010" gives 10). A lone integer is a whole address: 2130706433 is 0x7f000001, which prints
    // as 127.0.0.1. Spaces around the colon are allowed. A part above 255 or a port above 65535 is
    // refused.
    const AddrCase cases[] = {
        {"127.0.0.1", "127.0.0.1:5064"},
        {"10.1.2.3:7000", "10.1.2.3:7000"},
        {"  10.1.2.3 : 7000  ", "10.1.2.3:7000"},
        {"0.0.0.0", "0.0.0.0:5064"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"1.2.3.4:0", "1.2.3.4:0"},
        {"010.001.0.1", "10.1.0.1:5064"},
        {"2130706433", "127.0.0.1:5064"},
        {"2130706433:99", "127.0.0.1:99"},
        {"localhost", "127.0.0.1:5064"},
        {"localhost:6000", "127.0.0.1:6000"},
        {"", nullptr},
        {"   ", nullptr},
        {":5064", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1..2.3", nullptr},
        {"1.2.3.256", nullptr},
        {"1.2.3.4:", nullptr},
        {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:50x", nullptr},
        {"1.2.3.4:-1", nullptr},
        {"1.2.3.4 5", nullptr},
        {"1.2.3.4:5:6", nullptr},
        {"4294967296", nullptr},
        {"-1", nullptr},
        {"bad host!", nullptr},
        {"host name", nullptr},
        {"localhost:port", nullptr},
    };
    for (const AddrCase &c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_in sin;
        // Filling the struct with 0xa5 makes any field the parser leaves unset show up as garbage,
        // so a passing case shows that both the family and the port were written.
        std::memset(&sin, 0xa5, sizeof sin);
        int status = aToIPAddr(c.text, 5064, &sin);
        if (c.result) {
            ASSERT_EQ(status, 0);
            EXPECT_EQ(sin.sin_family, AF_INET);
            EXPECT_EQ(dottedOf(sin), c.result);
        } else {
            EXPECT_EQ(status, -1);
        }
    }
    // A null string must be refused with -1 even when the output pointer is also null.
    EXPECT_EQ(aToIPAddr(nullptr, 1, nullptr), -1);
}

TEST(HostToIPAddr, NumericAndLocalNames)
{
    in_addr a;
    ASSERT_EQ(hostToIPAddr("localhost", &a), 0);
    EXPECT_EQ(ntohl(a.s_addr), INADDR_LOOPBACK);
    ASSERT_EQ(hostToIPAddr("1.2.3.4", &a), 0);
    EXPECT_EQ(ntohl(a.s_addr), 0x01020304u);
    // Empty text, an unknown name, an incomplete dotted form, and names with a slash or a leading
    // dot must all give -1.
    for (const char *bad : {"", "no such host", "1.2.3", "a/b", ".local"})
        EXPECT_EQ(hostToIPAddr(bad, &a), -1) << bad;
}

TEST(AddrToText, DottedAndNamed)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x01020304);
    sin.sin_port = htons(5064);
    char buf[64];
    EXPECT_EQ(ipAddrToDottedIP(&sin, buf, sizeof buf), 12u);
    EXPECT_STREQ(buf, "1.2.3.4:5064");
    EXPECT_EQ(ipAddrToDottedIP(&sin, buf, 6), 5u);
    EXPECT_STREQ(buf, "1.2.3");
    EXPECT_EQ(ipAddrToDottedIP(&sin, buf, 0), 0u);
    EXPECT_EQ(sockAddrToDottedIP(reinterpret_cast<sockaddr *>(&sin), buf, sizeof buf), 12u);
    EXPECT_STREQ(buf, "1.2.3.4:5064");

    // A family other than AF_INET is not formatted as an address. Both the dotted form and the
    // named form print a fixed placeholder instead.
    sockaddr other{};
    other.sa_family = AF_UNIX;
    sockAddrToDottedIP(&other, buf, sizeof buf);
    EXPECT_STREQ(buf, "<Ukn Addr Type>");
    sockAddrToA(&other, buf, sizeof buf);
    EXPECT_STREQ(buf, "<Ukn Addr Type>");

    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ipAddrToA(&sin, buf, sizeof buf);
    std::string named = buf;
    // Loopback may resolve to a name or stay numeric, depending on the host's name tables, so
    // either form passes.
    EXPECT_TRUE(named == "localhost:5064" || named == "127.0.0.1:5064") << named;
    // A 4-byte buffer keeps 3 characters and the terminator, whichever form was produced.
    ipAddrToA(&sin, buf, 4);
    EXPECT_EQ(std::strlen(buf), 3u);
    // A loopback address the hosts file does not name stays numeric.
    sin.sin_addr.s_addr = htonl(0x7f5a0b0c);
    ipAddrToA(&sin, buf, sizeof buf);
    EXPECT_STREQ(buf, "127.90.11.12:5064");
    // A return of 0 means no host name was found for this address.
    EXPECT_EQ(ipAddrToHostName(&sin.sin_addr, buf, sizeof buf), 0u);
}

TEST(Sockets, CreateSetsCloseOnExec)
{
    // A return of 1 means the attach succeeded. It is balanced by osiSockRelease at the end of the
    // test.
    ASSERT_EQ(osiSockAttach(), 1);
    SOCKET s = epicsSocketCreate(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    // FD_CLOEXEC means the descriptor is closed in any program started through exec.
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    epicsSocketDestroy(s);
    // An invalid address family makes creation fail with INVALID_SOCKET.
    EXPECT_EQ(epicsSocketCreate(-1, SOCK_DGRAM, 0), INVALID_SOCKET);
    osiSockRelease();
}

TEST(Sockets, ErrorText)
{
    char buf[128];
    epicsSocketConvertErrorToString(buf, sizeof buf, ECONNREFUSED);
    EXPECT_STREQ(buf, strerror(ECONNREFUSED));
    epicsSocketConvertErrorToString(buf, 5, ECONNREFUSED);
    EXPECT_EQ(std::strlen(buf), 4u);
    errno = EADDRINUSE;
    epicsSocketConvertErrnoToString(buf, sizeof buf);
    EXPECT_STREQ(buf, strerror(EADDRINUSE));
}

// Creates a UDP socket that allows shared use of its port, binds it to all interfaces, and returns
// INVALID_SOCKET if bind fails. Port 0 lets the system choose a free port. The fanout option is
// set before bind because the second bind to the same port depends on it.
SOCKET boundUdp(unsigned short port)
{
    SOCKET s = epicsSocketCreate(AF_INET, SOCK_DGRAM, 0);
    epicsSocketEnableAddressUseForDatagramFanout(s);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        epicsSocketDestroy(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Waits up to 2000 ms for one datagram, then compares it as a string. The zeroed buffer and a read
// limit of 63 bytes keep the text terminated.
bool receives(SOCKET s, const char *expected)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        return false;
    char buf[64] = {};
    return recv(s, buf, sizeof buf - 1, 0) > 0 && std::string(buf) == expected;
}

// Two servers on one port both hear a search sent to the loopback broadcast address that
// discovery offers when loopback is all there is.
TEST(Sockets, DatagramFanoutOverLoopbackBroadcast)
{
    SOCKET a = boundUdp(0);
    ASSERT_NE(a, INVALID_SOCKET);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // Reads back the port the system chose, so the second socket can bind to the same one.
    getsockname(a, reinterpret_cast<sockaddr *>(&bound), &len);
    SOCKET b = boundUdp(ntohs(bound.sin_port));
    ASSERT_NE(b, INVALID_SOCKET) << "second bind on the same port refused";

    osiSockAddr match{};
    match.ia.sin_family = AF_INET;
    match.ia.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ELLLIST list = ELLLIST_INIT;
    // With loopback as the match address, exactly one entry must come back. It is the loopback
    // broadcast address with port 0, so the caller has to supply the port.
    osiSockDiscoverBroadcastAddresses(&list, a, &match);
    ASSERT_EQ(ellCount(&list), 1);
    auto *node = reinterpret_cast<osiSockAddrNode *>(ellFirst(&list));
    EXPECT_EQ(node->addr.sa.sa_family, AF_INET);
    EXPECT_EQ(ntohl(node->addr.ia.sin_addr.s_addr), 0x7fffffffu); // 127.255.255.255
    EXPECT_EQ(node->addr.ia.sin_port, 0);

    SOCKET tx = epicsSocketCreate(AF_INET, SOCK_DGRAM, 0);
    int yes = 1;
    // SO_BROADCAST must be enabled before sendto can target a broadcast address.
    setsockopt(tx, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
    osiSockAddr dest = node->addr;
    // Discovery returns port 0, so the port both servers share is copied in. The value is already
    // in network order.
    dest.ia.sin_port = bound.sin_port;
    ASSERT_EQ(sendto(tx, "hello", 5, 0, &dest.sa, sizeof dest.ia), 5) << strerror(errno);
    EXPECT_TRUE(receives(a, "hello"));
    EXPECT_TRUE(receives(b, "hello"));

    ellFree(&list);
    epicsSocketDestroy(tx);
    epicsSocketDestroy(a);
    epicsSocketDestroy(b);
}

TEST(Sockets, DiscoveryMatchesOnlyLocalInterfaces)
{
    ELLLIST list = ELLLIST_INIT;
    osiSockAddr any{};
    any.ia.sin_family = AF_INET;
    any.ia.sin_addr.s_addr = htonl(INADDR_ANY);
    // A match of INADDR_ANY accepts any interface, so at least one broadcast address must come
    // back.
    osiSockDiscoverBroadcastAddresses(&list, INVALID_SOCKET, &any);
    EXPECT_GE(ellCount(&list), 1);
    ellFree(&list);

    osiSockAddr foreign{};
    foreign.ia.sin_family = AF_INET;
    foreign.ia.sin_addr.s_addr = htonl(0xcb007101); // 203.0.113.1, a documentation address
    // An address that belongs to no local interface matches nothing, so the list stays empty.
    osiSockDiscoverBroadcastAddresses(&list, INVALID_SOCKET, &foreign);
    EXPECT_EQ(ellCount(&list), 0);
}

TEST(Sockets, LocalAddrIsAnInetAddress)
{
    osiSockAddr a = osiLocalAddr(INVALID_SOCKET);
    EXPECT_EQ(a.sa.sa_family, AF_INET);
    // The local address must be a real interface address, not the wildcard 0.0.0.0.
    EXPECT_NE(a.ia.sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST(Sockets, AddressReuseLetsAListenerRebind)
{
    SOCKET s = epicsSocketCreate(AF_INET, SOCK_STREAM, 0);
    epicsSocketEnableAddressReuseDuringTimeWaitState(s);
    int v = 0;
    socklen_t len = sizeof v;
    // Reads SO_REUSEADDR back to confirm the helper set it; any nonzero value means it is on.
    getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &v, &len);
    EXPECT_NE(v, 0);
    epicsSocketDestroy(s);
    // This platform must report that interrupting a blocked socket call needs a shutdown of both
    // directions.
    EXPECT_EQ(epicsSocketSystemCallInterruptMechanismQuery(), esscimqi_socketBothShutdownRequired);
}

TEST(Sockets, IdenticalAddresses)
{
    osiSockAddr a{}, b{};
    a.ia.sin_family = b.ia.sin_family = AF_INET;
    a.ia.sin_addr.s_addr = b.ia.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.ia.sin_port = b.ia.sin_port = htons(5064);
    // Matching family, address and port compare as identical; a different port alone makes the
    // addresses differ.
    EXPECT_TRUE(sockAddrAreIdentical(&a, &b));
    b.ia.sin_port = htons(5065);
    EXPECT_FALSE(sockAddrAreIdentical(&a, &b));
}

} // namespace
