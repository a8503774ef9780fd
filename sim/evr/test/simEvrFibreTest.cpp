// The timing fibre's output for simulated peers: its datagram, what it takes from a fiducial's
// buffer, the loopback-only destination, and the fiducials of a running crate arriving in order.
#include <arpa/inet.h>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <bspSim.h>

#include "capturedOutput.h"
#include "simEvr.h"
#include "simEvrFibre.h"
#include "testPorts.h"

namespace {

TEST(EvrFibre, DatagramRoundTripsAndOthersAreRefused)
{
    evrFibre::Message m;
    m.sequence = 7;
    m.pulseId = 131039;
    m.seconds = 0x5A5A0001;
    m.nanoseconds = 999999999;
    m.pattern = true;
    m.sentSeconds = 1797000000;
    m.sentNanoseconds = 123456789;
    uint8_t b[evrFibre::kBytes];
    evrFibre::encode(m, b);
    // Word 0 is the format, 2, so its low byte is the datagram's fourth byte.
    EXPECT_EQ(b[3], 2);                       // the format, big-endian
    // Word 2 spans bytes 8 to 11, and its low byte is the last of those: 131039 is 0x1FFDF, so
    // byte 11 holds 0xDF.
    EXPECT_EQ(b[4 * 2 + 3], 131039 & 0xFF);   // the pulse identifier's low byte
    evrFibre::Message d;
    ASSERT_TRUE(evrFibre::decode(b, sizeof b, d));
    EXPECT_EQ(d.sequence, 7u);
    EXPECT_EQ(d.pulseId, 131039u);
    EXPECT_EQ(d.seconds, 0x5A5A0001u);
    EXPECT_EQ(d.nanoseconds, 999999999u);
    EXPECT_TRUE(d.pattern);
    EXPECT_EQ(d.sentSeconds, 1797000000u);
    EXPECT_EQ(d.sentNanoseconds, 123456789u);

    // A datagram one byte short, one byte long, or of format 1 is refused, and each case is
    // checked on its own.
    EXPECT_FALSE(evrFibre::decode(b, sizeof b - 1, d));
    std::vector<uint8_t> longer(b, b + sizeof b);
    longer.push_back(0);
    EXPECT_FALSE(evrFibre::decode(longer.data(), longer.size(), d));
    // Setting the low byte of word 0 to 1 turns the format word from 2 into 1, so the size check
    // passes and only the format check can refuse it.
    b[3] = 1;
    EXPECT_FALSE(evrFibre::decode(b, sizeof b, d));
}

TEST(EvrFibre, TimeComesOnlyFromAPattern)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> buffer;
        bool pattern;
    };
    std::vector<uint8_t> pattern = simEvr::Generator::defaultPattern(4321);
    std::vector<uint8_t> otherType = pattern;
    // Byte 1 is the high half of word 0, so the first word becomes 0x00020001 instead of
    // 0x00010001, and fromBuffer no longer takes the buffer as a pattern.
    otherType[1] = 2;
    // The type and version still match, so only fromBuffer's 52-byte size check turns this one
    // down.
    std::vector<uint8_t> short48(pattern.begin(), pattern.begin() + 48);
    const Case cases[] = {
        {"a pattern", pattern, true},
        {"a message of another type", otherType, false},
        {"a 48-byte buffer", short48, false},
        {"no buffer", {}, false},
    };
    for (const Case &c : cases) {
        const evrFibre::Message m = evrFibre::fromBuffer(3, 4321, c.buffer);
        EXPECT_EQ(m.pattern, c.pattern) << c.what;
        EXPECT_EQ(m.pulseId, 4321u) << c.what;
        EXPECT_EQ(m.sequence, 3u) << c.what;
        if (c.pattern) {
            // The mask 0x1FFFF keeps the low 17 bits of the nanoseconds, which carry the pulse
            // identifier.
            EXPECT_EQ(m.nanoseconds & 0x1FFFFu, 4321u) << c.what;
            EXPECT_GT(m.seconds, 1000000000u) << c.what;   // seconds past 1990, today
        } else {
            EXPECT_EQ(m.seconds, 0u) << c.what;
        }
    }
}

TEST(EvrFibre, DestinationStaysOnLoopback)
{
    struct Case {
        const char *text;
        bool ok;
        uint32_t address;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.4:4590", true, 0x7F000004, 4590},
        {"127.255.1.2:1", true, 0x7FFF0102, 1},
        {"127.0.0.1:65535", true, 0x7F000001, 65535},
        {"10.0.0.1:4590", false, 0, 0},
        {"239.255.0.1:4590", false, 0, 0},
        {"127.0.0.1:0", false, 0, 0},
        {"127.0.0.1:65536", false, 0, 0},
        {"127.0.0.1:", false, 0, 0},
        {"127.0.0.1:45x", false, 0, 0},
        {"127.0.0.1", false, 0, 0},
        {"localhost:4590", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t a = 0;
        uint16_t p = 0;
        EXPECT_EQ(evrFibre::parseLoopback(c.text, a, p), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a, c.address) << c.text;
            EXPECT_EQ(p, c.port) << c.text;
        }
    }
    uint32_t a = 0;
    uint16_t p = 0;
    EXPECT_FALSE(evrFibre::parseLoopback(nullptr, a, p));

    std::string error;
    // parseLoopback already refuses a non-loopback address, so the board reports the usage message
    // rather than setOutput's loopback reason.
    EXPECT_FALSE(bspSim::createBoard("evrFibre to=10.0.0.1:4590", error));
    EXPECT_NE(error.find("evrFibre: to=<address in 127.0.0.0/8>:<port> is needed"),
              std::string::npos) << error;
    EXPECT_FALSE(bspSim::createBoard("evrFibre", error));
    vexaCaptureStderr();
    EXPECT_EQ(simEvrFibre("192.0.2.1", 4590), -1);
    // A null address becomes the text ":4590", whose empty address part inet_pton refuses.
    EXPECT_EQ(simEvrFibre(nullptr, 4590), -1);
    const std::string err = vexaGetCapturedStderr();
    EXPECT_NE(err.find("simEvrFibre: 192.0.2.1:4590 is not an address in 127.0.0.0/8 and a port "
                       "1..65535\n"), std::string::npos) << err;
}

// A peer listening where the crate line sends the fibre.
class Listener {
public:
    Listener() : port_(vexaTestPorts())
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port_);
        // Binding may fail, so the result is kept and the test asserts on it before it waits for
        // any datagram.
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    ~Listener() { close(fd_); }
    bool bound() const { return bound_; }
    unsigned short port() const { return port_; }
    /* The next datagram within the time, decoded; false when none came. */
    bool next(evrFibre::Message &m, int ms = 2000)
    {
        pollfd p{fd_, POLLIN, 0};
        // poll gives 0 on a timeout, so a missing datagram ends the wait after ms instead of
        // blocking in recv.
        if (poll(&p, 1, ms) != 1)
            return false;
        // The buffer is larger than kBytes, so a datagram of the wrong length arrives whole and
        // decode refuses it by size.
        uint8_t b[64];
        const ssize_t n = recv(fd_, b, sizeof b, 0);
        return n > 0 && evrFibre::decode(b, size_t(n), m);
    }

private:
    unsigned short port_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(EvrFibre, EveryFiducialOfTheCrateReachesThePeerInOrder)
{
    Listener peer;
    ASSERT_TRUE(peer.bound());
    std::string error;
    auto evr = bspSim::createBoard("mrfEvr slot=9 address=0x600000 rate=0", error);
    ASSERT_TRUE(evr) << error;
    auto fibre = bspSim::createBoard("evrFibre to=127.0.0.1:" + std::to_string(peer.port()), error);
    ASSERT_TRUE(fibre) << error;
    simEvr::Generator *gen = simEvr::crateGenerator(9);
    ASSERT_NE(gen, nullptr);
    // Starting two below the wrap point makes the three fiducials 131038, 131039 and 0.
    gen->setPulseId(131038);
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    for (int k = 0; k < 3; ++k)
        gen->fiducial();
    clock_gettime(CLOCK_REALTIME, &after);
    // The sum is done in 64 bits because seconds times 1e9 overflows 32 bits.
    auto ns = [](uint64_t s, uint64_t n) { return s * 1000000000u + n; };
    const uint32_t ids[] = {131038, 131039, 0};   // the identifiers wrap at 131040
    for (uint32_t k = 0; k < 3; ++k) {
        evrFibre::Message m;
        ASSERT_TRUE(peer.next(m)) << "fiducial " << k;
        // setOutput zeroes the count and sendFiducial increments it before it encodes, so the
        // first datagram carries 1.
        EXPECT_EQ(m.sequence, k + 1);
        EXPECT_EQ(m.pulseId, ids[k]);
        EXPECT_TRUE(m.pattern);
        EXPECT_EQ(m.nanoseconds & 0x1FFFFu, ids[k]);
        // When it went out, on the host's clock, for a peer to time itself against.
        const uint64_t sent = ns(m.sentSeconds, m.sentNanoseconds);
        EXPECT_GE(sent, ns(uint64_t(before.tv_sec), uint64_t(before.tv_nsec))) << "fiducial " << k;
        EXPECT_LE(sent, ns(uint64_t(after.tv_sec), uint64_t(after.tv_nsec))) << "fiducial " << k;
    }
    // A spoilt buffer still tells its pulse, without a time.
    gen->badBuffers(1, 48, false);
    gen->fiducial();
    evrFibre::Message m;
    ASSERT_TRUE(peer.next(m));
    // The pulse after the wrap to 0 is 1.
    EXPECT_EQ(m.pulseId, 1u);
    EXPECT_FALSE(m.pattern);

    // Switched off from the boot shell: nothing more.
    EXPECT_EQ(simEvrFibre("127.0.0.1", 0), 0);
    gen->fiducial();
    EXPECT_FALSE(peer.next(m, 200));
    // And on again: the count starts anew.
    EXPECT_EQ(simEvrFibre("127.0.0.1", peer.port()), 0);
    gen->fiducial();
    ASSERT_TRUE(peer.next(m));
    EXPECT_EQ(m.sequence, 1u);
    // The fiducial sent while the output was off still moved the pulse on to 2, so this one is 3;
    // setOutput restarted the count at 1.
    EXPECT_EQ(m.pulseId, 3u);
    // The crate's line taken out ends the output.
    fibre.reset();
    gen->fiducial();
    EXPECT_FALSE(peer.next(m, 200));
}

} // namespace
