// Bad input on a circuit: broken frames close that circuit with a log line and nothing else;
// random and mutated sessions never take the server down or make it grow.
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "caServerTestUtil.h"
#include "db_access.h"
#include "dbEvent.h"
#include "rsrv.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low 16 bits of v, high byte first, so 0x1234 gives 0x12 then 0x34; higher bits are
// dropped.
void put16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
// Appends v as big-endian 32 bits, as two 16-bit halves with the high half first.
void put32(Bytes &b, std::uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}
// Builds one 16-byte header in the order command, payload size, data type, count, then the two
// 32-bit parameters; the payload, if any, must be appended by the caller.
Bytes header(unsigned cmd, unsigned size, unsigned type, unsigned count, std::uint32_t p1,
             std::uint32_t p2)
{
    Bytes b;
    put16(b, cmd);
    put16(b, size);
    put16(b, type);
    put16(b, count);
    put32(b, p1);
    put32(b, p2);
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// Passes NULL for the channel count, which casStatsFetch accepts, to read only the circuit count.
unsigned circuits()
{
    unsigned n = 0;
    casStatsFetch(nullptr, &n);
    return n;
}

// Waits until only `expect` circuits are left.
bool settle(unsigned expect)
{
    // Polls for up to 500 × 10 ms, about five seconds, before giving up.
    for (int i = 0; i < 500; ++i) {
        if (circuits() == expect)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    casr(1);  // what is left, for the failure message
    return false;
}

// The same once the server has taken every connection made so far: it answers one made after
// them only then (its listening backlog is first in, first out), so none turns up later.
bool settleAll(unsigned expect)
{
    {
        // The probe is a circuit too: it closes when this scope ends, so settle below waits for
        // its removal along with the others.
        CasTestClient last;
        CasMsg greeting;
        // Waiting for the server's VERSION greeting proves the probe, and so every earlier
        // connection, has been accepted.
        if (!last.connectRaw() || !last.waitFor(CA_PROTO_VERSION, greeting, 10.0))
            return false;
    }
    return settle(expect);
}

long residentKiB()
{
    // Reads the Linux /proc status file; std::stol skips the spaces after "VmRSS:" and stops at "
    // kB", and 0 comes back when the line is absent.
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// A valid session: greeting, a channel, reads, a write, a subscription, a write-notify.
Bytes session()
{
    // Each builder writes into the space left after n and returns its length, so the messages sit
    // back to back; the final resize trims the unused tail of the 4096 bytes.
    Bytes b(4096);
    std::size_t n = caMsgVersion(b.data(), b.size(), 0, 13);
    n += caMsgClientName(b.data() + n, b.size() - n, "fuzz");
    n += caMsgHostName(b.data() + n, b.size() - n, "fuzzhost");
    n += caMsgCreateChanRequest(b.data() + n, b.size() - n, "cas:soft", 1, 13);
    n += caMsgCreateChanRequest(b.data() + n, b.size() - n, "cas:soft.ARR", 2, 13);
    n += caMsgCreateChanRequest(b.data() + n, b.size() - n, "cas:async", 3, 13);
    n += caMsgReadNotifyRequest(b.data() + n, b.size() - n, DBR_CTRL_DOUBLE, 1, 0, 1);
    n += caMsgReadNotifyRequest(b.data() + n, b.size() - n, DBR_TIME_DOUBLE, 0, 1, 2);
    double v = 1.0;
    n += caMsgWrite(b.data() + n, b.size() - n, DBR_DOUBLE, 1, 0, 1, &v);
    n += caMsgEventAdd(b.data() + n, b.size() - n, DBR_TIME_DOUBLE, 1, 0, 7, DBE_VALUE);
    n += caMsgWriteNotifyRequest(b.data() + n, b.size() - n, DBR_DOUBLE, 1, 2, 9, &v);
    double arr[3] = {1, 2, 3};
    n += caMsgWrite(b.data() + n, b.size() - n, DBR_DOUBLE, 3, 1, 2, arr);
    n += caMsgEventCancel(b.data() + n, b.size() - n, DBR_TIME_DOUBLE, 1, 0, 7);
    n += caMsgClearChannel(b.data() + n, b.size() - n, 0, 1);
    b.resize(n);
    return b;
}

class CasFuzz : public ::testing::Test {
protected:
    static void SetUpTestSuite() { casStartIoc(); }
    static void TearDownTestSuite() { casStopIoc(); }

    // The server still serves a well-behaved client.
    static void expectAlive()
    {
        CasTestClient cli;
        ASSERT_TRUE(cli.connect());
        std::uint32_t sid;
        ASSERT_TRUE(cli.createChannel("cas:soft", 1, &sid));
        CasMsg m;
        ASSERT_TRUE(cli.readNotify(sid, DBR_DOUBLE, 1, m));
        EXPECT_EQ(m.hdr.m_cmmd, CA_PROTO_READ_NOTIFY);
    }
};

struct BadFrame {
    const char *what;
    Bytes bytes;
};

TEST_F(CasFuzz, BrokenFramesCloseTheirCircuitWithALogLine)
{
    Bytes version = header(CA_PROTO_VERSION, 0, 0, 13, 0, 0);
    // Each case is a whole stream, a VERSION greeting then one bad frame. In the first, size
    // 0xffff with count 0 is the extended header, whose two following words claim a
    // 0x40000000-byte payload. Size 3 is not a multiple of 8, and a WRITE of 5 doubles needs 40
    // payload bytes but carries 8.
    const BadFrame cases[] = {
        {"payload above the maximum",
         cat({version, header(CA_PROTO_READ_NOTIFY, 0xffff, 6, 0, 0, 1),
              [] { Bytes b; put32(b, 0x40000000); put32(b, 1); return b; }()})},
        {"misaligned size", cat({version, header(CA_PROTO_ECHO, 3, 0, 0, 0, 0), zeros(3)})},
        {"unknown command", cat({version, header(200, 0, 0, 0, 0, 0)})},
        {"subscription without its payload",
         cat({version, header(CA_PROTO_EVENT_ADD, 8, 6, 1, 0, 1), zeros(8)})},
        {"count too large for the payload",
         cat({version, header(CA_PROTO_WRITE, 8, 6, 5, 0, 1), zeros(8)})},
        {"echo carrying data", cat({version, header(CA_PROTO_ECHO, 8, 0, 0, 0, 0), zeros(8)})},
    };
    // Starting from zero circuits keeps circuits left over from earlier tests out of the count.
    ASSERT_TRUE(settle(0));
    unsigned base = 0;
    for (const BadFrame &c : cases) {
        SCOPED_TRACE(c.what);
        CasTestClient cli;
        ASSERT_TRUE(cli.connectRaw());
        // The close is awaited inside the capture so that the server's log line about it is
        // caught.
        std::string log = casCaptureErrlog([&] {
            cli.sendBytes(c.bytes.data(), c.bytes.size());
            EXPECT_TRUE(cli.closedByServer());
            ASSERT_TRUE(settle(base));
        });
        EXPECT_NE(log.find("CAS: circuit from 127.0.0.1:"), std::string::npos) << log;
        EXPECT_NE(log.find("closed"), std::string::npos) << log;
    }
    expectAlive();
}

TEST_F(CasFuzz, TruncatedFramesAndAbruptClosesLeaveNothingBehind)
{
    ASSERT_TRUE(settle(0));
    unsigned base = 0;
    Bytes s = session();
    // The cuts end a frame early at several points, from the first bytes of the stream to three
    // bytes short of its end, each followed by an abrupt close.
    for (std::size_t cut : {std::size_t(1), std::size_t(10), std::size_t(17), s.size() / 2,
                            s.size() - 3}) {
        CasTestClient cli;
        ASSERT_TRUE(cli.connectRaw());
        cli.sendBytes(s.data(), cut);
        cli.close();
    }
    // Raw connections may still be waiting in the listen backlog, so settleAll is needed rather
    // than settle.
    EXPECT_TRUE(settleAll(base));
    // Starting at 1 means a fetch that left the value untouched fails the check instead of
    // passing.
    unsigned chans = 1;
    casStatsFetch(&chans, nullptr);
    EXPECT_EQ(chans, 0u);
    expectAlive();
}

TEST_F(CasFuzz, RandomAndMutatedSessionsNeitherCrashNorGrow)
{
    // A fixed seed makes every run send the same byte streams, so a failure can be repeated.
    std::mt19937 rng(20261214);
    Bytes valid = session();
    auto runBatch = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Bytes b;
            switch (rng() % 3) {
            case 0: {  // noise
                b.resize(1 + rng() % 600);
                for (auto &x : b)
                    x = static_cast<std::uint8_t>(rng());
                break;
            }
            case 1: {  // a valid session with a few bytes changed
                b = valid;
                for (unsigned k = 0, flips = 1 + rng() % 4; k < flips; ++k)
                    b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
                break;
            }
            default: {  // a valid greeting followed by headers with random fields
                b = header(CA_PROTO_VERSION, 0, 0, 13, 0, 0);
                for (unsigned k = 0, msgs = 1 + rng() % 6; k < msgs; ++k) {
                    // Payload sizes of 0, 8, 16 or 24 keep the frames aligned so they reach
                    // command handling. Commands below 30 and channel ids below 4 mostly hit real
                    // commands and the session's channels.
                    unsigned size = (rng() % 4) * 8;
                    Bytes h = header(rng() % 30, size, rng() % 40, rng() % 4, rng() % 4,
                                     static_cast<std::uint32_t>(rng()));
                    b.insert(b.end(), h.begin(), h.end());
                    for (unsigned j = 0; j < size; ++j)
                        b.push_back(static_cast<std::uint8_t>(rng()));
                }
                break;
            }
            }
            CasTestClient cli;
            ASSERT_TRUE(cli.connectRaw());
            cli.sendBytes(b.data(), b.size());
            cli.close();
        }
    };
    ASSERT_TRUE(settle(0));
    unsigned base = 0;
    casCaptureErrlog([&] {
        // Growth during this batch is not measured; its log output is captured to keep it out of
        // the test output.
        runBatch(60);  // warms up allocator pools and thread stacks
        ASSERT_TRUE(settleAll(base));
    });
    // Completes the pending processing of cas:async that write-notifies from the warm-up sessions
    // may have started, before the baseline is read.
    casAsyncComplete("cas:async", 0);
    long before = residentKiB();
    casCaptureErrlog([&] {
        runBatch(140);
        ASSERT_TRUE(settleAll(base));
    });
    long after = residentKiB();
    // Allows at most 8 MiB (8 × 1024 KiB) of resident growth over 140 sessions.
    EXPECT_LT(after - before, 8 * 1024) << "resident KiB before " << before << ", after " << after;
    unsigned chans = 1;
    casStatsFetch(&chans, nullptr);
    EXPECT_EQ(chans, 0u);
    expectAlive();
}

} // namespace
