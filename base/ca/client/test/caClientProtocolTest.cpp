// The client against a scripted server: every DBR type both ways, server errors, refused and
// withdrawn channels, broken circuits, echoes, large arrays, older servers, beacons and
// duplicate names.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "caClientTestUtil.h"
#include "caFakeServer.h"
#include "cadef.h"

namespace {

unsigned short fakePort() { return static_cast<unsigned short>(vexaTestPorts() + 2); }
unsigned short repeaterPort() { return static_cast<unsigned short>(vexaTestPorts() + 3); }

// A recognisable host structure of count elements of a type, as the codec gives it back
// (pads zero, strings terminated).
std::vector<std::uint8_t> pattern(unsigned type, std::uint32_t count)
{
    // Builds the expected value for a type and count: the host buffer gets a position- and
    // type-dependent byte sequence, then goes through caDbrToWire and caDbrFromWire, so pad bytes
    // and string terminators come out as the codec leaves them. The same type and count always
    // give the same bytes, which lets both sides of a test call it and compare whole buffers.
    std::size_t size = caDbrSize(type, count);
    std::vector<std::uint8_t> host(size);
    for (std::size_t i = 0; i < size; ++i)
        host[i] = static_cast<std::uint8_t>((i * 37 + type * 11 + 1) % 251 + 1);
    std::vector<std::uint8_t> wire(size), back(size);
    caDbrToWire(type, count, host.data(), wire.data(), size);
    caDbrFromWire(type, count, wire.data(), size, back.data(), size);
    return back;
}

// The id the client gave the channel of that name, as the server saw it.
std::uint32_t cidOf(FakeServer &srv, const std::string &name)
{
    // Scans every message the fake server has recorded and takes the first CREATE_CHAN whose
    // payload, read as a C string, equals name; with no match the result is all ones.
    for (const auto &m : srv.received())
        if (m.hdr.m_cmmd == CA_PROTO_CREATE_CHAN &&
            name == reinterpret_cast<const char *>(m.payload.data()))
            return m.hdr.m_cid;
    return 0xffffffffu;
}

// Records what the callbacks of one request or one context are told; callbacks run on client
// threads under ca_enable_preemptive_callback, so every append and count takes m.
struct Got {
    std::mutex m;
    std::vector<evargs> args;                      // dbr cleared: see data
    // data[k] holds the bytes behind args[k].dbr, copied while the callback ran; the tests only
    // compare args[k].dbr against null.
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<long> conn;
    std::vector<exception_handler_args> exceptions;
    std::vector<std::string> exceptionText;

    // The Got comes through usr; a null dbr, as on refused requests, stores an empty vector so
    // data and args keep the same index.
    static void onEvent(evargs a)
    {
        auto *g = static_cast<Got *>(a.usr);
        std::lock_guard<std::mutex> l(g->m);
        std::vector<std::uint8_t> d;
        if (a.dbr) {
            auto *p = static_cast<const std::uint8_t *>(a.dbr);
            d.assign(p, p + caDbrSize(static_cast<unsigned>(a.type), static_cast<std::uint32_t>(a.count)));
        }
        g->data.push_back(std::move(d));
        g->args.push_back(a);
    }
    static void onConn(connection_handler_args a)
    {
        // The channel's user pointer is the Got, because connect passes &got as puser to
        // ca_create_channel.
        auto *g = static_cast<Got *>(ca_puser(a.chid));
        std::lock_guard<std::mutex> l(g->m);
        g->conn.push_back(a.op);
    }
    static void onException(exception_handler_args a)
    {
        // A null ctx is stored as an empty string so exceptionText lines up index for index with
        // exceptions.
        auto *g = static_cast<Got *>(a.usr);
        std::lock_guard<std::mutex> l(g->m);
        g->exceptions.push_back(a);
        g->exceptionText.push_back(a.ctx ? a.ctx : "");
    }
    // n, nConn and nExceptions lock m so cacWaitUntil predicates can poll while callbacks append;
    // tests read the vectors directly only after the count they waited for has been reached.
    std::size_t n()
    {
        std::lock_guard<std::mutex> l(m);
        return args.size();
    }
    std::size_t nConn()
    {
        std::lock_guard<std::mutex> l(m);
        return conn.size();
    }
    std::size_t nExceptions()
    {
        std::lock_guard<std::mutex> l(m);
        return exceptions.size();
    }
};

// Each test gets a new client context whose address list names only the fake server on loopback,
// with every exception going to the fixture's got.
class CaClientProtocol : public ::testing::Test {
protected:
    void SetUp() override { startContext(); }
    void TearDown() override { ca_context_destroy(); }

    // The environment is set before ca_context_create because the context takes its settings when
    // it is made; the ASSERTs end only this helper, not the test.
    void startContext(const char *addrList = nullptr)
    {
        vexaTestCaEnv();
        // With no addrList the only address searched is the fake server's UDP port on 127.0.0.1.
        std::string list = addrList ? addrList : "127.0.0.1:" + std::to_string(fakePort());
        setenv("EPICS_CA_ADDR_LIST", list.c_str(), 1);
        setenv("EPICS_CA_REPEATER_PORT", std::to_string(repeaterPort()).c_str(), 1);
        ASSERT_EQ(ca_context_create(ca_enable_preemptive_callback), ECA_NORMAL);
        ASSERT_EQ(ca_add_exception_event(Got::onException, &got), ECA_NORMAL);
    }
    // Used after a test changes an environment variable, so the new context is made with that
    // setting.
    void restartContext()
    {
        ca_context_destroy();
        startContext();
    }
    // Passes &got as puser so onConn finds it; on timeout the failure names the channel but the
    // chid is still returned.
    chid connect(const char *name)
    {
        chid ch = nullptr;
        EXPECT_EQ(ca_create_channel(name, Got::onConn, &got, 0, &ch), ECA_NORMAL);
        ca_flush_io();
        EXPECT_TRUE(cacWaitUntil([&] { return ca_state(ch) == cs_conn; })) << name;
        return ch;
    }

    Got got;
};

// nativeCount 3 makes both counts 1 and 3 legal; the hook answers each READ_NOTIFY with pattern()
// for the requested type and count and echoes m_available so the client matches the reply to its
// request.
TEST_F(CaClientProtocol, EveryReadableTypeArrivesAsTheServerSentIt)
{
    FakeServer srv(fakePort(), {"fake:a"});
    srv.nativeCount = 3;
    srv.hook = [](FakeServer &s, const FakeMsg &m) {
        if (m.hdr.m_cmmd != CA_PROTO_READ_NOTIFY)
            return false;
        auto host = pattern(m.hdr.m_dataType, m.hdr.m_count);
        // The buffer is the payload size plus 64 bytes of room for the header.
        s.sendMsg(host.size() + 64, [&](void *b, std::size_t n) {
            return caMsgReadNotifyReply(b, n, m.hdr.m_dataType, m.hdr.m_count, ECA_NORMAL,
                                        m.hdr.m_available, host.data());
        });
        return true;
    };
    chid ch = connect("fake:a");
    std::vector<unsigned> types;
    // Every type from 0 through LAST_BUFFER_TYPE is read except 35 and 36, which the write test
    // sends instead.
    for (unsigned t = 0; t <= LAST_BUFFER_TYPE; ++t)
        if (t != 35 && t != 36)
            types.push_back(t);
    // One Got per request; unique_ptr keeps each address fixed while the vector grows, since those
    // addresses were handed to the client as usr and Got holds a mutex.
    std::vector<std::unique_ptr<Got>> results;
    for (unsigned t : types)
        for (unsigned long count : {1ul, 3ul}) {
            results.push_back(std::make_unique<Got>());
            ASSERT_EQ(ca_array_get_callback(t, count, ch, Got::onEvent, results.back().get()),
                      ECA_NORMAL);
        }
    ca_flush_io();
    // i walks results in the order the requests were issued, so results[i] belongs to the current
    // type and count.
    std::size_t i = 0;
    for (unsigned t : types)
        for (std::uint32_t count : {1u, 3u}) {
            Got &r = *results[i++];
            SCOPED_TRACE("type " + std::to_string(t) + " count " + std::to_string(count));
            ASSERT_TRUE(cacWaitUntil([&] { return r.n() == 1; }));
            EXPECT_EQ(r.args[0].status, ECA_NORMAL);
            EXPECT_EQ(r.args[0].type, static_cast<long>(t));
            EXPECT_EQ(r.args[0].count, static_cast<long>(count));
            EXPECT_EQ(r.data[0], pattern(t, count));
        }
}

// Each case's value comes from pattern(), so after decoding the server's copy it must match byte
// for byte.
TEST_F(CaClientProtocol, EveryWritableTypeLeavesAsGiven)
{
    FakeServer srv(fakePort(), {"fake:a"});
    srv.nativeCount = 3;
    chid ch = connect("fake:a");
    struct Case {
        unsigned type;
        std::uint32_t count;
    } cases[] = {{DBR_STRING, 1}, {DBR_STRING, 3}, {DBR_SHORT, 3}, {DBR_FLOAT, 3}, {DBR_ENUM, 2},
                 {DBR_CHAR, 3},   {DBR_LONG, 3},   {DBR_DOUBLE, 3}, {35, 1},     {36, 1}};
    for (const auto &c : cases) {
        auto value = pattern(c.type, c.count);
        ASSERT_EQ(ca_array_put(c.type, c.count, ch, value.data()), ECA_NORMAL);
    }
    ca_flush_io();
    // The WRITE messages are then matched to cases in the order received, which holds only if the
    // client sends puts in call order.
    ASSERT_TRUE(cacWaitUntil([&] { return srv.count(CA_PROTO_WRITE) == std::size(cases); }));
    std::size_t i = 0;
    for (const auto &m : srv.received()) {
        if (m.hdr.m_cmmd != CA_PROTO_WRITE)
            continue;
        const Case &c = cases[i++];
        SCOPED_TRACE("type " + std::to_string(c.type));
        EXPECT_EQ(m.hdr.m_dataType, c.type);
        EXPECT_EQ(m.hdr.m_count, c.count);
        // The test expects the fake server's id for the channel to be the client's cid plus 100.
        EXPECT_EQ(m.hdr.m_cid, 100u + cidOf(srv, "fake:a"));    // the server's id of the channel
        std::vector<std::uint8_t> host(caDbrSize(c.type, c.count));
        ASSERT_EQ(caDbrFromWire(c.type, c.count, m.payload.data(), m.payload.size(), host.data(),
                                host.size()),
                  caProtoOK);
        EXPECT_EQ(host, pattern(c.type, c.count));
    }
}

// Every request class is refused in its own way: a plain WRITE and a DOUBLE READ_NOTIFY get an
// ERROR quoting the request, other reads and EVENT_ADD get a reply with ECA_NORDACCESS and no
// data, and WRITE_NOTIFY gets ECA_PUTFAIL.
TEST_F(CaClientProtocol, ServerErrorsReachTheRightCallback)
{
    FakeServer srv(fakePort(), {"fake:a"});
    srv.hook = [](FakeServer &s, const FakeMsg &m) {
        const caHdrLargeArray &h = m.hdr;
        switch (h.m_cmmd) {
        case CA_PROTO_WRITE:    // refused: told through ERROR quoting the request
            s.sendMsg(600, [&](void *b, std::size_t n) {
                return caMsgError(b, n, h.m_available, ECA_PUTFAIL, &h, 0, "fake:a refused");
            });
            return true;
        case CA_PROTO_READ_NOTIFY:
            if (h.m_dataType == DBR_DOUBLE) {
                s.sendMsg(600, [&](void *b, std::size_t n) {
                    return caMsgError(b, n, h.m_cid, ECA_GETFAIL, &h, 0, "no value");
                });
            } else {
                s.sendMsg(600, [&](void *b, std::size_t n) {
                    return caMsgReadNotifyReply(b, n, h.m_dataType, h.m_count, ECA_NORDACCESS,
                                                h.m_available, nullptr);
                });
            }
            return true;
        case CA_PROTO_EVENT_ADD:
            s.sendMsg(600, [&](void *b, std::size_t n) {
                return caMsgEventReply(b, n, h.m_dataType, h.m_count, ECA_NORDACCESS,
                                       h.m_available, nullptr);
            });
            return true;
        case CA_PROTO_WRITE_NOTIFY:
            s.sendMsg(600, [&](void *b, std::size_t n) {
                return caMsgWriteNotifyReply(b, n, h.m_dataType, h.m_count, ECA_PUTFAIL,
                                             h.m_available);
            });
            return true;
        default:
            return false;
        }
    };
    chid ch = connect("fake:a");
    dbr_double_t d = 1;
    // Each request gets its own recorder, so a status reaching the wrong callback shows up as a
    // wrong count or a wrong status.
    Got get, getErr, put, mon;
    evid ev;
    ASSERT_EQ(ca_put(DBR_DOUBLE, ch, &d), ECA_NORMAL);
    ASSERT_EQ(ca_get_callback(DBR_DOUBLE, ch, Got::onEvent, &getErr), ECA_NORMAL);
    ASSERT_EQ(ca_get_callback(DBR_LONG, ch, Got::onEvent, &get), ECA_NORMAL);
    ASSERT_EQ(ca_put_callback(DBR_DOUBLE, ch, &d, Got::onEvent, &put), ECA_NORMAL);
    ASSERT_EQ(ca_create_subscription(DBR_DOUBLE, 1, ch, DBE_VALUE, Got::onEvent, &mon, &ev),
              ECA_NORMAL);
    ca_flush_io();
    // Each case expects exactly one callback with its own status, no data and the right channel.
    struct Case {
        const char *what;
        Got *g;
        int status;
    } cases[] = {{"get answered by ERROR", &getErr, ECA_GETFAIL},
                 {"get refused", &get, ECA_NORDACCESS},
                 {"put with callback refused", &put, ECA_PUTFAIL},
                 {"subscription refused", &mon, ECA_NORDACCESS}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cacWaitUntil([&] { return c.g->n() == 1; }));
        EXPECT_EQ(c.g->args[0].status, c.status);
        EXPECT_EQ(c.g->args[0].dbr, nullptr);
        EXPECT_EQ(c.g->args[0].chid, ch);
    }
    // A plain put has no callback: its refusal goes to the exception handler.
    ASSERT_TRUE(cacWaitUntil([&] { return got.nExceptions() == 1; }));
    EXPECT_EQ(got.exceptions[0].stat, ECA_PUTFAIL);
    EXPECT_EQ(got.exceptions[0].op, CA_OP_PUT);
    EXPECT_EQ(got.exceptions[0].chid, ch);
    EXPECT_NE(got.exceptionText[0].find("fake:a refused"), std::string::npos);
}

// Every CREATE_CHAN is answered with a failure, so the search reply never becomes a connection.
TEST_F(CaClientProtocol, RefusedChannelGoesOnSearching)
{
    FakeServer srv(fakePort(), {"fake:a"});
    srv.hook = [](FakeServer &s, const FakeMsg &m) {
        if (m.hdr.m_cmmd != CA_PROTO_CREATE_CHAN)
            return false;
        s.sendMsg(64, [&](void *b, std::size_t n) { return caMsgCreateChanFail(b, n, m.hdr.m_cid); });
        return true;
    };
    chid ch = nullptr;
    ASSERT_EQ(ca_create_channel("fake:a", Got::onConn, &got, 0, &ch), ECA_NORMAL);
    ASSERT_TRUE(srv.waitFor(CA_PROTO_CREATE_CHAN));
    // The baseline is taken after the refusal, so only searches sent afterwards count; a later
    // search shows the client went back to searching, and the connection callback never ran.
    std::size_t seen = srv.searchesSeen("fake:a");
    ASSERT_TRUE(cacWaitUntil([&] { return srv.searchesSeen("fake:a") > seen; }));
    EXPECT_EQ(ca_state(ch), cs_never_conn);
    EXPECT_EQ(got.nConn(), 0u);
}

TEST_F(CaClientProtocol, WithdrawnChannelDisconnectsAndComesBack)
{
    FakeServer srv(fakePort(), {"fake:a"});
    chid ch = connect("fake:a");
    // The channel is withdrawn by the client's cid; the fake server still has the name, so it
    // answers the renewed search and the channel comes back, giving up, down, up.
    srv.sendMsg(64, [&](void *b, std::size_t n) { return caMsgServerDisconn(b, n, cidOf(srv, "fake:a")); });
    ASSERT_TRUE(cacWaitUntil([&] { return got.nConn() == 3; }));
    EXPECT_EQ(got.conn, (std::vector<long>{CA_OP_CONN_UP, CA_OP_CONN_DOWN, CA_OP_CONN_UP}));
    EXPECT_EQ(ca_state(ch), cs_conn);
}

// Each case is raw bytes pushed down the circuit; the client must log that the circuit was closed,
// report at least one more connection event, and connect again before the next case.
TEST_F(CaClientProtocol, BrokenCircuitIsClosedWithAMessageAndReopened)
{
    struct Case {
        const char *what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        // EVENT_ADD with a payload size that is not a multiple of 8.
        {"misaligned size", {0, 1, 0, 3, 0, 6, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 0}},
        // An unknown command.
        {"unknown command", {0, 99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // A DOUBLE reply claiming more elements than its payload holds.
        {"count past the payload", {0, 15, 0, 8, 0, 6, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0}},
    };
    FakeServer srv(fakePort(), {"fake:a"});
    chid ch = connect("fake:a");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The connection count is taken per case, because earlier cases have already added events.
        std::size_t before = got.nConn();
        std::string log = cacCaptureErrlog([&] {
            srv.send(c.bytes.data(), c.bytes.size());
            ASSERT_TRUE(cacWaitUntil([&] { return got.nConn() >= before + 1; }));
        });
        // The log line must name the circuit by the fake server's TCP port.
        EXPECT_NE(log.find("CA client: circuit to 127.0.0.1:" + std::to_string(srv.tcpPort()) +
                           " closed"),
                  std::string::npos)
            << log;
        ASSERT_TRUE(cacWaitUntil([&] { return ca_state(ch) == cs_conn; }));
    }
}

TEST_F(CaClientProtocol, IdleCircuitIsProbedWithEcho)
{
    // A 0.3 s connection timeout makes an idle circuit get an ECHO quickly; the variable is unset
    // after the restart because the new context has already read it.
    setenv("EPICS_CA_CONN_TMO", "0.3", 1);
    restartContext();
    unsetenv("EPICS_CA_CONN_TMO");
    FakeServer srv(fakePort(), {"fake:a"});
    chid ch = connect("fake:a");
    ASSERT_TRUE(srv.waitFor(CA_PROTO_ECHO, 1));
    EXPECT_EQ(ca_state(ch), cs_conn);
    EXPECT_EQ(got.nExceptions(), 0u);

    // A server that stops answering is given up on.
    srv.answerEchoes = false;
    // With searches unanswered the channel cannot be found again at once, so it stays in
    // cs_prev_conn and one ECA_UNRESPTMO is raised.
    srv.answerSearches = false;
    ASSERT_TRUE(cacWaitUntil([&] { return ca_state(ch) == cs_prev_conn; }));
    ASSERT_TRUE(cacWaitUntil([&] { return got.nExceptions() == 1; }));
    EXPECT_EQ(got.exceptions[0].stat, ECA_UNRESPTMO);
}

TEST_F(CaClientProtocol, LargeArraysUseTheExtendedHeader)
{
    // The maximum array size is raised to 1000000 bytes so 70000 doubles, 560000 bytes, fit in one
    // message.
    setenv("EPICS_CA_MAX_ARRAY_BYTES", "1000000", 1);
    restartContext();
    unsetenv("EPICS_CA_MAX_ARRAY_BYTES");
    // 70000 is above 65535, the largest count a 16-bit field holds, so only the extended header
    // can carry it.
    const std::uint32_t n = 70000;
    FakeServer srv(fakePort(), {"fake:big"});
    srv.nativeCount = n;
    srv.hook = [n](FakeServer &s, const FakeMsg &m) {
        if (m.hdr.m_cmmd != CA_PROTO_READ_NOTIFY)
            return false;
        std::vector<double> v(n);
        // Multiples of 0.5 are exact in double, so EXPECT_EQ compares them reliably.
        for (std::uint32_t i = 0; i < n; ++i)
            v[i] = i * 0.5;
        s.sendMsg(n * 8 + 64, [&](void *b, std::size_t size) {
            return caMsgReadNotifyReply(b, size, DBR_DOUBLE, n, ECA_NORMAL, m.hdr.m_available,
                                        v.data());
        });
        return true;
    };
    chid ch = connect("fake:big");
    EXPECT_EQ(ca_element_count(ch), n);
    std::vector<double> v(n);
    ASSERT_EQ(ca_array_get(DBR_DOUBLE, n, ch, v.data()), ECA_NORMAL);
    ASSERT_EQ(ca_pend_io(5.0), ECA_NORMAL);
    EXPECT_EQ(v[1], 0.5);
    EXPECT_EQ(v[n - 1], (n - 1) * 0.5);
    // The request itself was too large for the classic header.
    auto msgs = srv.received();
    for (const auto &m : msgs) {
        if (m.hdr.m_cmmd == CA_PROTO_READ_NOTIFY) {
            EXPECT_EQ(m.hdr.m_count, n);
        }
    }
}

TEST_F(CaClientProtocol, CurrentLengthIsAskedOnlyOfServersThatKnowIt)
{
    // A new context each round keeps the version of the previous round's server out of this round;
    // count 0 asks for the current length.
    for (unsigned minor : {12u, 13u}) {
        SCOPED_TRACE("server minor " + std::to_string(minor));
        restartContext();
        FakeServer srv(fakePort(), {"fake:a"}, minor);
        srv.nativeCount = 5;
        chid ch = connect("fake:a");
        Got r;
        evid ev;
        ASSERT_EQ(ca_array_get_callback(DBR_DOUBLE, 0, ch, Got::onEvent, &r), ECA_NORMAL);
        ASSERT_EQ(ca_create_subscription(DBR_STS_DOUBLE, 0, ch, DBE_VALUE, Got::onEvent, &r, &ev),
                  ECA_NORMAL);
        ca_flush_io();
        ASSERT_TRUE(cacWaitUntil([&] { return r.n() == 2; }));
        // The client must send count 0 only to servers of minor version 13 or higher, and the
        // native count of 5 to older ones.
        std::uint32_t want = minor >= 13 ? 0u : 5u;
        for (const auto &m : srv.received()) {
            if (m.hdr.m_cmmd == CA_PROTO_READ_NOTIFY || m.hdr.m_cmmd == CA_PROTO_EVENT_ADD) {
                EXPECT_EQ(m.hdr.m_count, want) << caProtoCommandName(m.hdr.m_cmmd);
            }
        }
    }
}

TEST_F(CaClientProtocol, CancelledSubscriptionIsQuiet)
{
    FakeServer srv(fakePort(), {"fake:a"});
    chid ch = connect("fake:a");
    Got r;
    evid ev;
    ASSERT_EQ(ca_create_subscription(DBR_DOUBLE, 1, ch, DBE_VALUE | DBE_ALARM, Got::onEvent, &r, &ev),
              ECA_NORMAL);
    ca_flush_io();
    ASSERT_TRUE(cacWaitUntil([&] { return r.n() == 1; }));
    // The last message received after the first update is taken to be the EVENT_ADD, whose
    // m_available is the subscription id; the type check confirms it.
    std::uint32_t subid = srv.received().back().hdr.m_available;
    EXPECT_EQ(srv.received().back().hdr.m_dataType, DBR_DOUBLE);
    ASSERT_EQ(ca_clear_subscription(ev), ECA_NORMAL);
    ca_flush_io();
    ASSERT_TRUE(srv.waitFor(CA_PROTO_EVENT_CANCEL));
    // A late update for it is dropped.
    double v = 9;
    srv.sendMsg(64, [&](void *b, std::size_t n) {
        return caMsgEventReply(b, n, DBR_DOUBLE, 1, ECA_NORMAL, subid, &v);
    });
    dbr_double_t d;
    // The get's reply comes after the late update on the same circuit, so once pend_io returns the
    // update has been handled and must have been dropped.
    ASSERT_EQ(ca_get(DBR_DOUBLE, ch, &d), ECA_NORMAL);
    ASSERT_EQ(ca_pend_io(3.0), ECA_NORMAL);
    EXPECT_EQ(r.n(), 1u);
}

TEST_F(CaClientProtocol, BeaconAnomalyStartsAFreshSearch)
{
    chid ch = nullptr;
    ASSERT_EQ(ca_create_channel("fake:late", Got::onConn, &got, 0, &ch), ECA_NORMAL);
    ca_flush_io();
    // Long enough for the search interval to have grown past a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    FakeServer srv(fakePort(), {"fake:late"});
    std::size_t before = srv.searchesSeen("fake:late");
    EXPECT_EQ(before, 0u);
    // A beacon sent to the repeater port makes the client search again at once, so the channel
    // connects within one second.
    srv.beacon(repeaterPort(), 0);
    // Without the beacon the next search would be more than a second away.
    EXPECT_TRUE(cacWaitUntil([&] { return ca_state(ch) == cs_conn; }, 1.0));
}

TEST_F(CaClientProtocol, RepeaterConfirmsAndRelaysBeacons)
{
    // The context made by the fixture serves the repeater port; a client of our own registers.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // The socket is bound to loopback with port 0, so it gets a free port from the system.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    sockaddr_in rep = any;
    rep.sin_port = htons(repeaterPort());
    std::uint8_t buf[64];
    std::size_t n = caMsgRepeaterRegister(buf, sizeof buf, INADDR_LOOPBACK);
    auto receive = [&](std::uint8_t *into, std::size_t size, int ms) -> ssize_t {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return -1;
        return recv(s, into, size, 0);
    };
    // Registration is sent again on each try until a 16-byte REPEATER_CONFIRM comes back; the
    // second byte is the low byte of the big-endian command field.
    ASSERT_TRUE(cacWaitUntil([&] {
        sendto(s, buf, n, 0, reinterpret_cast<sockaddr *>(&rep), sizeof rep);
        std::uint8_t in[64];
        ssize_t got = receive(in, sizeof in, 100);
        return got == 16 && in[1] == REPEATER_CONFIRM;
    }));
    FakeServer srv(fakePort(), {});
    // The relayed beacon must keep beacon id 7 in m_cid and the server's TCP port in m_count, and
    // m_available holds the loopback address.
    srv.beacon(repeaterPort(), 7);
    std::uint8_t in[64];
    ssize_t got = receive(in, sizeof in, 2000);
    ASSERT_EQ(got, 16);
    caDatagramReader rd;
    caDatagramReaderInit(&rd, in, static_cast<std::size_t>(got), caProtoFromServer);
    caMessage m;
    ASSERT_EQ(caDatagramNext(&rd, &m), caProtoMessage);
    EXPECT_EQ(m.hdr.m_cmmd, CA_PROTO_RSRV_IS_UP);
    EXPECT_EQ(m.hdr.m_cid, 7u);
    EXPECT_EQ(m.hdr.m_count, srv.tcpPort());
    // The server's address is filled in from where the beacon came.
    EXPECT_EQ(m.hdr.m_available, INADDR_LOOPBACK);
    close(s);
}

TEST_F(CaClientProtocol, SameNameOnTwoServersIsReported)
{
    // Both servers are up before the context is made, so both answer the first search for the same
    // name.
    FakeServer a(fakePort(), {"fake:dup"});
    unsigned short otherPort = static_cast<unsigned short>(vexaTestPorts() + 4);
    FakeServer b(otherPort, {"fake:dup"});
    // The context from SetUp is dropped so the new one can be made with an address list naming
    // both servers.
    ca_context_destroy();
    std::string list = "127.0.0.1:" + std::to_string(fakePort()) + " 127.0.0.1:" +
                       std::to_string(otherPort);
    startContext(list.c_str());
    chid ch = connect("fake:dup");
    // The second answer raises ECA_DBLCHNL naming the channel, while the first keeps it connected.
    ASSERT_TRUE(cacWaitUntil([&] { return got.nExceptions() >= 1; }));
    EXPECT_EQ(got.exceptions[0].stat, ECA_DBLCHNL);
    EXPECT_NE(got.exceptionText[0].find("fake:dup"), std::string::npos);
    EXPECT_EQ(ca_state(ch), cs_conn);
}

TEST_F(CaClientProtocol, DefaultExceptionHandlerPrintsTheClassicBlock)
{
    // A null handler puts back the default handler, whose output cacCaptureErrlog collects.
    ASSERT_EQ(ca_add_exception_event(nullptr, nullptr), ECA_NORMAL);
    std::string log = cacCaptureErrlog([] { ca_signal(ECA_UNRESPTMO, "somehost:5064"); });
    EXPECT_NE(log.find("CA.Client.Exception......"), std::string::npos);
    EXPECT_NE(log.find("    Warning: \"Virtual circuit unresponsive\""), std::string::npos) << log;
    EXPECT_NE(log.find("    Context: \"somehost:5064\""), std::string::npos);
}

} // namespace
