// The server on the wire: searches, channels, reads of every class, writes, write-notify,
// errors and reports, seen through a client that checks every byte it gets.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "caServerTestUtil.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db_access.h"
#include "iocsh.h"
#include "rsrv.h"

namespace {

// Drives the Channel Access server of a running test IOC through CasTestClient and checks each
// reply's header and payload. The CasProtocol fixture starts the IOC once per suite and gives each
// test a freshly connected client. Its helpers open a channel, read it back as a typed value, send
// a plain write, and confirm that an error left the circuit open. Str is a fixed-size buffer that
// DBR_STRING replies are copied into. Searches and beacons travel over UDP and everything else
// over the test's circuit. Tests that restart the server with rsrv_stop, rsrv_init and rsrv_run
// leave it running for the tests that follow.
struct Str {
    char s[MAX_STRING_SIZE];
    const char *data() const { return s; }
};

class CasProtocol : public ::testing::Test {
protected:
    // The IOC is started once for the whole suite, while SetUp runs before every test, so each
    // test gets a new circuit but shares record state left by earlier tests.
    static void SetUpTestSuite() { casStartIoc(); }
    static void TearDownTestSuite() { casStopIoc(); }
    void SetUp() override { ASSERT_TRUE(cli.connect()); }

    // Uses EXPECT rather than ASSERT, so a failed create still returns and yields sid 0; requests
    // on that sid then fail with their own messages instead of the test stopping here.
    std::uint32_t channel(const char *name, std::uint32_t cid = 1)
    {
        std::uint32_t sid = 0;
        EXPECT_TRUE(cli.createChannel(name, cid, &sid)) << name;
        return sid;
    }
    // Opens a new channel (cid 1) on every call and reads it once with READ_NOTIFY. A successful
    // reply carries ECA_NORMAL in m_cid. The payload that casHost returns is used only as aligned
    // byte storage, and its first sizeof(T) bytes are copied into T.
    template <class T> T read(const char *name, unsigned type, std::uint32_t count = 1)
    {
        CasMsg m;
        EXPECT_TRUE(cli.readNotify(channel(name), type, count, m)) << name;
        EXPECT_EQ(m.hdr.m_cmmd, CA_PROTO_READ_NOTIFY) << name;
        EXPECT_EQ(m.hdr.m_cid, static_cast<std::uint32_t>(ECA_NORMAL)) << name;
        T out{};
        std::vector<double> host = casHost(m);
        // If the reply holds fewer bytes than T, out stays value-initialised (all zero), so the
        // caller's comparison fails instead of reading past the end of the vector.
        if (host.size() * sizeof(double) >= sizeof out)
            std::memcpy(&out, host.data(), sizeof out);
        return out;
    }
    // Sends a plain WRITE with ioid 1, which gets no reply on success, so a failure can only be
    // seen through expectError.
    void write(std::uint32_t sid, unsigned type, std::uint32_t count, const void *value)
    {
        cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
            return caMsgWrite(b, n, type, count, sid, 1, value);
        });
    }
    // Sends a request and expects an ERROR carrying status; the circuit stays.
    void expectError(int status)
    {
        CasMsg m;
        ASSERT_TRUE(cli.waitFor(CA_PROTO_ERROR, m));
        // On a mismatch the message prints the text of the status the server actually sent.
        EXPECT_EQ(m.hdr.m_available, static_cast<std::uint32_t>(status))
            << ca_message(static_cast<long>(m.hdr.m_available));
        // An ECHO round trip shows the server still reads the circuit after reporting the error.
        cli.sendMsg([](std::uint8_t *b, std::size_t n) { return caMsgEcho(b, n); });
        EXPECT_TRUE(cli.waitFor(CA_PROTO_ECHO, m)) << "circuit must stay open";
    }

    // Connected anew in SetUp for each test and closed when the fixture is destroyed.
    CasTestClient cli;
};

TEST_F(CasProtocol, SearchAnswersOnlyNamesItServes)
{
    unsigned short port = 0;
    // Only the first and third names exist (the record and its EGU field), so only those two are
    // answered; an unknown record and an unknown field get nothing back.
    auto found = casSearch({"cas:soft", "no:such:record", "cas:soft.EGU", "cas:soft.NOPE"},
                           &port, 0.5);
    EXPECT_EQ(found, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_NE(port, 0);
    // Even with DOREPLY set, a UDP search for an unknown name gets no reply. Compare
    // SearchOnTheCircuit, where the same kind of request over TCP brings NOT_FOUND.
    EXPECT_TRUE(casSearch({"no:such:record"}, nullptr, 0.3, DOREPLY).empty())
        << "no NOT_FOUND over UDP";
}

TEST_F(CasProtocol, SearchesFromIgnoredAddressesGoUnanswered)
{
    setenv("EPICS_CAS_IGNORE_ADDR_LIST", "10.1.2.3 127.0.0.1", 1);
    rsrv_stop();
    ASSERT_EQ(rsrv_init(), 0);
    ASSERT_EQ(rsrv_run(), 0);
    EXPECT_TRUE(casSearch({"cas:soft"}, nullptr, 0.3).empty());
    unsetenv("EPICS_CAS_IGNORE_ADDR_LIST");
    rsrv_stop();
    ASSERT_EQ(rsrv_init(), 0);
    ASSERT_EQ(rsrv_run(), 0);
    EXPECT_FALSE(casSearch({"cas:soft"}).empty());
}

TEST_F(CasProtocol, ServerSpeaksFirstWithItsVersion)
{
    CasTestClient raw;
    // connectRaw leaves out the client's handshake, so the first message seen must be the one the
    // server sends on its own.
    ASSERT_TRUE(raw.connectRaw());
    CasMsg m;
    ASSERT_TRUE(raw.next(m));
    EXPECT_EQ(m.hdr.m_cmmd, CA_PROTO_VERSION);
    // The VERSION message carries the minor protocol revision in its count field.
    EXPECT_EQ(m.hdr.m_count, CA_MINOR_PROTOCOL_REVISION);
}

struct NativeCase {
    const char *name;
    unsigned type;
    std::uint32_t count;
    // Access-rights bit mask as sent by CREATE_CHAN: 1 is read, 2 is write, so 3 means read and
    // write.
    unsigned rights;
};

TEST_F(CasProtocol, CreateChannelGivesNativeTypeCountAndRights)
{
    // CA has no unsigned types, so U16 widens to DBR_LONG and U32 to DBR_DOUBLE. NAME and NOM are
    // read-only (rights 1), and ARR and CARR report their element counts of 8 and 16.
    const NativeCase cases[] = {
        {"cas:soft", DBR_DOUBLE, 1, 3},       {"cas:soft.VAL", DBR_DOUBLE, 1, 3},
        {"cas:soft.STR", DBR_STRING, 1, 3},   {"cas:soft.I16", DBR_SHORT, 1, 3},
        {"cas:soft.U16", DBR_LONG, 1, 3},     {"cas:soft.I32", DBR_LONG, 1, 3},
        {"cas:soft.U32", DBR_DOUBLE, 1, 3},   {"cas:soft.F32", DBR_FLOAT, 1, 3},
        {"cas:soft.C8", DBR_CHAR, 1, 3},      {"cas:soft.ENM", DBR_ENUM, 1, 3},
        {"cas:soft.MEN", DBR_ENUM, 1, 3},     {"cas:soft.SCAN", DBR_ENUM, 1, 3},
        {"cas:soft.ARR", DBR_DOUBLE, 8, 3},   {"cas:soft.CARR", DBR_CHAR, 16, 3},
        {"cas:soft.INP", DBR_STRING, 1, 3},   {"cas:soft.NAME", DBR_STRING, 1, 1},
        {"cas:soft.NOM", DBR_LONG, 1, 1},
    };
    // Each create uses a fresh cid (11, 12, ...), so no two channels on this circuit share one.
    std::uint32_t cid = 10;
    for (const NativeCase &c : cases) {
        std::uint32_t sid, count;
        unsigned type, rights;
        ASSERT_TRUE(cli.createChannel(c.name, ++cid, &sid, &rights, &type, &count)) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        EXPECT_EQ(rights, c.rights) << c.name;
    }
    std::uint32_t sid;
    // Each of these fails: an unknown record, an unknown field, and a field name appended to
    // another field.
    for (const char *bad : {"no:such", "cas:soft.NOPE", "cas:soft.ARR.X"})
        EXPECT_FALSE(cli.createChannel(bad, ++cid, &sid)) << bad;
    unsigned type;
    std::uint32_t count;
    // The trailing '$' asks for the string field as a long character array, so it reports DBR_CHAR
    // with more than one element.
    ASSERT_TRUE(cli.createChannel("cas:soft.NAME$", ++cid, &sid, nullptr, &type, &count));
    EXPECT_EQ(type, DBR_CHAR);
    EXPECT_GT(count, 1u);
}

TEST_F(CasProtocol, ReadsCarryValueAndMetadataOfEveryClass)
{
    EXPECT_DOUBLE_EQ(read<double>("cas:soft", DBR_DOUBLE), 1.5);
    EXPECT_EQ(read<dbr_short_t>("cas:soft.I16", DBR_SHORT), -7);
    EXPECT_EQ(read<dbr_long_t>("cas:soft.U16", DBR_LONG), 65000);
    EXPECT_DOUBLE_EQ(read<double>("cas:soft.U32", DBR_DOUBLE), 4000000000.0);
    EXPECT_FLOAT_EQ(read<float>("cas:soft.F32", DBR_FLOAT), 2.5f);
    EXPECT_EQ(read<dbr_char_t>("cas:soft.C8", DBR_CHAR), 12);
    EXPECT_STREQ(read<Str>("cas:soft.STR", DBR_STRING).data(), "hello");
    // The double 1.5 converted to a string may carry more digits, so only its prefix is checked.
    EXPECT_EQ(std::string(read<Str>("cas:soft", DBR_STRING).data()).rfind("1.5", 0), 0u);
    EXPECT_STREQ(read<Str>("cas:soft.MEN", DBR_STRING).data(), "YES");
    EXPECT_STREQ(read<Str>("cas:soft.ENM", DBR_STRING).data(), "two");
    EXPECT_EQ(read<dbr_enum_t>("cas:soft.MEN", DBR_ENUM), 1);
    // DBR_CLASS_NAME returns the record's type name rather than a field value.
    EXPECT_STREQ(read<Str>("cas:soft", DBR_CLASS_NAME).data(), "rtTest");

    auto sts = read<dbr_sts_double>("cas:soft", DBR_STS_DOUBLE);
    EXPECT_DOUBLE_EQ(sts.value, 1.5);
    // Severity is at most 3, the highest alarm severity.
    EXPECT_LE(sts.severity, 3);

    auto tm = read<dbr_time_long>("cas:soft.I32", DBR_TIME_LONG);
    EXPECT_EQ(tm.value, -100000);

    auto ctrl = read<dbr_ctrl_double>("cas:soft", DBR_CTRL_DOUBLE);
    EXPECT_STREQ(ctrl.units, "Volts");
    EXPECT_EQ(ctrl.precision, 3);
    EXPECT_DOUBLE_EQ(ctrl.upper_disp_limit, 10);
    EXPECT_DOUBLE_EQ(ctrl.lower_disp_limit, -10);
    EXPECT_DOUBLE_EQ(ctrl.upper_alarm_limit, 8);
    EXPECT_DOUBLE_EQ(ctrl.upper_ctrl_limit, 10);
    EXPECT_DOUBLE_EQ(ctrl.lower_ctrl_limit, -10);
    EXPECT_DOUBLE_EQ(ctrl.value, 1.5);

    auto grs = read<dbr_gr_short>("cas:soft", DBR_GR_SHORT);
    EXPECT_STREQ(grs.units, "Volts");
    EXPECT_EQ(grs.upper_disp_limit, 10);
    EXPECT_EQ(grs.lower_disp_limit, -10);
    EXPECT_EQ(grs.upper_alarm_limit, 8);
    // The value 1.5 converted to a short becomes 1.
    EXPECT_EQ(grs.value, 1);

    auto grc = read<dbr_gr_char>("cas:soft", DBR_GR_CHAR);
    // dbr_char_t is unsigned, so the display limits -10 and 10 come back as 0 and 10.
    EXPECT_EQ(grc.lower_disp_limit, 0) << "limits are clamped into the value type";
    EXPECT_EQ(grc.upper_disp_limit, 10);

    auto gf = read<dbr_gr_float>("cas:soft", DBR_GR_FLOAT);
    EXPECT_EQ(gf.precision, 3);
    EXPECT_FLOAT_EQ(gf.value, 1.5f);

    auto en = read<dbr_ctrl_enum>("cas:soft.ENM", DBR_CTRL_ENUM);
    ASSERT_EQ(en.no_str, 3);
    EXPECT_STREQ(en.strs[0], "zero");
    EXPECT_STREQ(en.strs[2], "two");
    EXPECT_EQ(en.value, 2);

    auto menu = read<dbr_gr_enum>("cas:soft.MEN", DBR_GR_ENUM);
    ASSERT_EQ(menu.no_str, 2);
    EXPECT_STREQ(menu.strs[1], "YES");

    // A DBR_GR_ENUM read of a double field has no state strings, and its value 1.5 converts to 1.
    auto notEnum = read<dbr_gr_enum>("cas:soft", DBR_GR_ENUM);
    EXPECT_EQ(notEnum.no_str, 0);
    EXPECT_EQ(notEnum.value, 1);

    auto ack = read<dbr_stsack_string>("cas:soft.STR", DBR_STSACK_STRING);
    EXPECT_STREQ(ack.value, "hello");
    EXPECT_EQ(ack.ackt, 1) << "ACKT defaults to YES";
}

TEST_F(CasProtocol, ArraysAndCountZeroGiveTheCurrentLength)
{
    std::uint32_t sid = channel("cas:soft.ARR", 2);
    const double vals[3] = {1.25, -2.5, 3.75};
    // Writes 3 of the field's 8 elements, which sets the array's current length to 3.
    write(sid, DBR_DOUBLE, 3, vals);

    CasMsg m;
    // A count of 0 asks for the current length, so the reply's count is 3 rather than the
    // channel's 8.
    ASSERT_TRUE(cli.readNotify(sid, DBR_DOUBLE, 0, m));
    ASSERT_EQ(m.hdr.m_cmmd, CA_PROTO_READ_NOTIFY);
    EXPECT_EQ(m.hdr.m_count, 3u);
    std::vector<double> host = casHost(m);
    ASSERT_GE(host.size(), 3u);
    EXPECT_DOUBLE_EQ(host[0], 1.25);
    EXPECT_DOUBLE_EQ(host[2], 3.75);

    ASSERT_TRUE(cli.readNotify(sid, DBR_TIME_DOUBLE, 5, m));
    EXPECT_EQ(m.hdr.m_count, 5u) << "an explicit count is kept and zero-filled";
    host = casHost(m);
    // In a time-type reply the array elements follow the metadata, starting at the value member,
    // so (&t->value)[i] is element i. Here element 1 holds -2.5 and element 4 lies beyond the
    // written 3.
    auto *t = reinterpret_cast<const dbr_time_double *>(host.data());
    EXPECT_DOUBLE_EQ((&t->value)[1], -2.5);
    EXPECT_DOUBLE_EQ((&t->value)[4], 0.0);

    // A character array as text and as characters.
    std::uint32_t csid = channel("cas:soft.CARR", 3);
    // A character array accepts a string write and returns the text both as characters and as a
    // string.
    dbr_string_t text = "abc";
    write(csid, DBR_STRING, 1, text);
    ASSERT_TRUE(cli.readNotify(csid, DBR_CHAR, 16, m));
    host = casHost(m);
    EXPECT_STREQ(reinterpret_cast<const char *>(host.data()), "abc");
    EXPECT_STREQ(read<Str>("cas:soft.CARR", DBR_STRING).data(), "abc");
}

TEST_F(CasProtocol, OldReadRepliesWithTheChannelId)
{
    std::uint32_t sid = channel("cas:soft", 55);
    cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
        // Builds a READ_NOTIFY request and then overwrites the low byte of the big-endian command
        // field to turn it into the older READ.
        std::size_t len = caMsgReadNotifyRequest(b, n, DBR_DOUBLE, 1, sid, 9);
        b[1] = CA_PROTO_READ;
        return len;
    });
    CasMsg m;
    ASSERT_TRUE(cli.waitFor(CA_PROTO_READ, m));
    // The old READ reply carries the channel's cid (55) in m_cid and echoes the ioid (9) in
    // m_available.
    EXPECT_EQ(m.hdr.m_cid, 55u);
    EXPECT_EQ(m.hdr.m_available, 9u);
}

TEST_F(CasProtocol, WritesConvertAndRespectRights)
{
    std::uint32_t sid = channel("cas:soft.F32", 4);
    dbr_string_t s = "6.25";
    // The string "6.25" is converted to the float field's type on the server.
    write(sid, DBR_STRING, 1, s);
    EXPECT_FLOAT_EQ(read<float>("cas:soft.F32", DBR_FLOAT), 6.25f);

    std::uint32_t esid = channel("cas:soft.ENM", 5);
    dbr_string_t one = "one";
    // A string written to an enum field is matched against its state names, so "one" stores index
    // 1.
    write(esid, DBR_STRING, 1, one);
    EXPECT_EQ(read<dbr_enum_t>("cas:soft.ENM", DBR_ENUM), 1);

    std::uint32_t nsid = channel("cas:soft.NAME", 6);
    dbr_string_t name = "other";
    write(nsid, DBR_STRING, 1, name);
    // NAME is read-only, so a plain write comes back as an ERROR message.
    expectError(ECA_NOWTACCESS);

    dbr_time_double td{};
    // Metadata types such as DBR_TIME_DOUBLE cannot be written.
    write(sid, DBR_TIME_DOUBLE, 1, &td);
    expectError(ECA_BADTYPE);

    double arr[2] = {1, 2};
    // Two elements cannot be written to a scalar field.
    write(sid, DBR_DOUBLE, 2, arr);
    expectError(ECA_BADCOUNT);

    // A put refused by the record is a put failure.
    std::uint32_t msid = channel("cas:soft.MOD", 7);
    dbr_long_t neg = -1;
    // The record accepts the field write but rejects the value -1, and that rejection is reported
    // as ECA_PUTFAIL.
    write(msid, DBR_LONG, 1, &neg);
    expectError(ECA_PUTFAIL);
}

TEST_F(CasProtocol, WriteNotifyCompletesWhenProcessingHasFinished)
{
    // cas:async is written directly. For cas:chain the reply also waits until cas:async is
    // completed, so the write's processing goes on to that record.
    for (const char *target : {"cas:async", "cas:chain"}) {
        SCOPED_TRACE(target);
        std::uint32_t sid = channel(target, 8);
        double v = 2;
        cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
            return caMsgWriteNotifyRequest(b, n, DBR_DOUBLE, 1, sid, 31, &v);
        });
        CasMsg m;
        // For 0.3 s no reply may come, because the write-notify reply only comes once processing
        // has ended.
        EXPECT_FALSE(cli.waitFor(CA_PROTO_WRITE_NOTIFY, m, 0.3))
            << "the asynchronous record has not finished";
        casAsyncComplete("cas:async", 4.0);
        ASSERT_TRUE(cli.waitFor(CA_PROTO_WRITE_NOTIFY, m));
        EXPECT_EQ(m.hdr.m_cid, static_cast<std::uint32_t>(ECA_NORMAL));
        // A WRITE_NOTIFY reply puts the status in m_cid and echoes the request's ioid in
        // m_available.
        EXPECT_EQ(m.hdr.m_available, 31u);
        EXPECT_DOUBLE_EQ(read<double>("cas:async", DBR_DOUBLE), 4.0);
    }

    // Refused puts are reported in the reply.
    std::uint32_t nsid = channel("cas:soft.NAME", 9);
    dbr_string_t name = "x";
    cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
        return caMsgWriteNotifyRequest(b, n, DBR_STRING, 1, nsid, 32, name);
    });
    CasMsg m;
    ASSERT_TRUE(cli.waitFor(CA_PROTO_WRITE_NOTIFY, m));
    // A refused write-notify still gets a WRITE_NOTIFY reply, with the refusal status in m_cid
    // instead of an ERROR message.
    EXPECT_EQ(m.hdr.m_cid, static_cast<std::uint32_t>(ECA_NOWTACCESS));
}

TEST_F(CasProtocol, SecondWriteNotifyOnAChannelWaitsForTheFirst)
{
    std::uint32_t sid = channel("cas:async", 12);
    for (std::uint32_t ioid : {41u, 42u}) {
        // Each request writes its own ioid as its value, so 41 and 42 can be told apart.
        double v = ioid;
        cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
            return caMsgWriteNotifyRequest(b, n, DBR_DOUBLE, 1, sid, ioid, &v);
        });
    }
    CasMsg m;
    EXPECT_FALSE(cli.waitFor(CA_PROTO_WRITE_NOTIFY, m, 0.2));
    casAsyncComplete("cas:async", 1.0);
    ASSERT_TRUE(cli.waitFor(CA_PROTO_WRITE_NOTIFY, m));
    // Only the first completes here: the second write-notify on the channel starts only after the
    // first has finished, and so it needs its own completion.
    EXPECT_EQ(m.hdr.m_available, 41u);
    EXPECT_FALSE(cli.waitFor(CA_PROTO_WRITE_NOTIFY, m, 0.2));
    casAsyncComplete("cas:async", 2.0);
    ASSERT_TRUE(cli.waitFor(CA_PROTO_WRITE_NOTIFY, m));
    EXPECT_EQ(m.hdr.m_available, 42u);
}

// Finishes the asynchronous record each time a put has started it, from a thread of its own.
class Finisher {
public:
    // The thread starts in the member initialiser. Members are initialised in declaration order,
    // so stop_ and count_ exist before t_ runs.
    explicit Finisher(const char *record)
        : t_([this, record] {
              // Polls for a started put to finish, and sleeps 100 microseconds when there was
              // nothing to finish so the loop does not spin.
              while (!stop_)
                  if (casAsyncFinish(record))
                      ++count_;
                  else
                      std::this_thread::sleep_for(std::chrono::microseconds(100));
          })
    {
    }
    ~Finisher()
    {
        // Joining here, before the atomics are destroyed, keeps the thread from touching freed
        // members.
        stop_ = true;
        t_.join();
    }
    // Incremented only after casAsyncFinish has returned true.
    std::size_t count() const { return count_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> count_{0};
    std::thread t_;
};

// n write-notifies of elems doubles to sid, the i-th (ioid i) filled with i.
std::vector<std::uint8_t> arrayWriteNotifies(std::uint32_t sid, std::uint32_t n, std::uint32_t elems)
{
    std::vector<std::uint8_t> burst;
    std::vector<double> value(elems);
    for (std::uint32_t i = 1; i <= n; ++i) {
        std::fill(value.begin(), value.end(), static_cast<double>(i));
        std::size_t at = burst.size();
        // Grows the buffer to the largest possible message, then shrinks it to the length actually
        // encoded. For elems 2000 the payload is 16000 bytes.
        burst.resize(at + caMsgSize(elems * sizeof(double), elems));
        burst.resize(at + caMsgWriteNotifyRequest(burst.data() + at, burst.size() - at, DBR_DOUBLE,
                                                  elems, sid, i, value.data()));
    }
    return burst;
}

// More write-notifies than the server keeps waiting at once: it stops reading the circuit
// until the queue has room again, and still answers every one, in order.
TEST_F(CasProtocol, WriteNotifiesBeyondTheQueueBoundAllCompleteInOrder)
{
    // 600 requests of 2000 doubles each is 600 * 2000 * 8 = 9.6e6 bytes.
    constexpr std::uint32_t n = 600, elems = 2000;   // ~9.6 MB of waiting values
    std::uint32_t sid = channel("cas:asyncArray.ARR", 15);
    std::uint32_t soft = channel("cas:soft", 16);
    std::vector<std::uint8_t> burst = arrayWriteNotifies(sid, n, elems);
    std::size_t at = burst.size();
    // A read-notify on another channel, with ioid n+1 = 601, goes after the whole burst. Its
    // answer shows that the server resumed reading the circuit once the queue drained.
    burst.resize(at + CA_HDR_SIZE);
    caMsgReadNotifyRequest(burst.data() + at, CA_HDR_SIZE, DBR_DOUBLE, 1, soft, n + 1);

    Finisher finisher("cas:asyncArray");
    // The server stops reading part-way: send from a thread of its own.
    std::thread sender([&] { cli.sendBytes(burst.data(), burst.size()); });
    // ioid of the next expected WRITE_NOTIFY reply; replies must arrive as 1, 2, ..., 600.
    std::uint32_t next = 1;
    bool readAnswered = false;
    CasMsg m;
    // Stops when all 600 replies and the read reply have arrived, or when no message comes within
    // 30 s.
    while ((next <= n || !readAnswered) && cli.next(m, 30.0)) {
        if (m.hdr.m_cmmd == CA_PROTO_READ_NOTIFY && m.hdr.m_available == n + 1)
            readAnswered = true;
        if (m.hdr.m_cmmd != CA_PROTO_WRITE_NOTIFY)
            continue;
        EXPECT_EQ(m.hdr.m_available, next);
        EXPECT_EQ(m.hdr.m_cid, static_cast<std::uint32_t>(ECA_NORMAL)) << "reply " << next;
        ++next;
    }
    sender.join();
    EXPECT_EQ(next, n + 1) << "replies missing";
    EXPECT_TRUE(readAnswered) << "the read after them";
    // The finisher counts once its completion has returned, which may be after the reply.
    for (int i = 0; i < 500 && finisher.count() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(finisher.count(), n) << "each put processed the record once";
    ASSERT_TRUE(cli.readNotify(sid, DBR_DOUBLE, elems, m));
    std::vector<double> last = casHost(m);
    ASSERT_GE(last.size(), elems);
    // Each request filled its array with its own ioid, so the last request (600) must be what the
    // record holds.
    EXPECT_EQ(last[0], n);
    EXPECT_EQ(last[elems - 1], n) << "the record ends with the last value";
}

// A circuit whose reading is held by its waiting requests still closes when the server stops,
// and frees them.
TEST_F(CasProtocol, StoppingTheServerReleasesACircuitHeldByItsWaitingRequests)
{
    std::uint32_t sid = channel("cas:asyncArray.ARR", 18);
    // Same burst as the previous test (600 requests of 2000 doubles), but no Finisher, so no put
    // ever completes.
    std::vector<std::uint8_t> burst = arrayWriteNotifies(sid, 600, 2000);
    // Nobody finishes the record: the server stops reading once its bound is reached, and
    // this send stays blocked until the circuit closes.
    std::thread sender([&] { cli.sendBytes(burst.data(), burst.size()); });
    CasMsg m;
    EXPECT_FALSE(cli.next(m, 0.5)) << "no put has completed";
    // Stops the whole IOC while the sender is still blocked. The join that follows returns only
    // once the server has closed the circuit.
    std::string log = casCaptureErrlog([] { casStopIoc(); });
    sender.join();
    // The error log must not contain "did not close".
    EXPECT_EQ(log.find("did not close"), std::string::npos) << log;
    EXPECT_TRUE(cli.closedByServer());
    // Restarts the IOC so the following tests and the suite's teardown find it running.
    casStartIoc();
}

// A read of a channel whose write-notify runs is answered at once; behind a write-notify that
// waits, every request of the channel waits too and runs in its turn, a refusal included.
TEST_F(CasProtocol, RequestsBehindAWaitingWriteNotifyKeepTheirOrder)
{
    std::uint32_t sid = channel("cas:async", 17);
    double one = 1, two = 2;
    // Zero-initialised metadata-type value. A write-notify of DBR_STS_DOUBLE is refused with
    // ECA_BADTYPE.
    dbr_sts_double notPuttable{};
    cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
        std::size_t len = caMsgWriteNotifyRequest(b, n, DBR_DOUBLE, 1, sid, 61, &one);
        // The write-notify (61) and the read (60) go out in one send, and the read is answered at
        // once while 61 is still running.
        len += caMsgReadNotifyRequest(b + len, n - len, DBR_DOUBLE, 1, sid, 60);
        return len;
    });
    CasMsg m;
    ASSERT_TRUE(cli.next(m, 5.0));
    EXPECT_EQ(m.hdr.m_cmmd, CA_PROTO_READ_NOTIFY);
    EXPECT_EQ(m.hdr.m_available, 60u);
    EXPECT_DOUBLE_EQ(casHost(m)[0], 1.0) << "the value being written";

    // Second batch: write-notify 62 waits behind 61, and the read 63, the refused write-notify 64
    // and the read 65 wait behind 62 in that order.
    cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
        std::size_t len = caMsgWriteNotifyRequest(b, n, DBR_DOUBLE, 1, sid, 62, &two);
        len += caMsgReadNotifyRequest(b + len, n - len, DBR_DOUBLE, 1, sid, 63);
        len += caMsgWriteNotifyRequest(b + len, n - len, DBR_STS_DOUBLE, 1, sid, 64, &notPuttable);
        len += caMsgReadNotifyRequest(b + len, n - len, DBR_DOUBLE, 1, sid, 65);
        return len;
    });
    EXPECT_FALSE(cli.next(m, 0.3)) << "everything waits behind the second write-notify";
    // Finishing 61 lets 62 start. 62 writes 2.0, so the reads 63 and 65 return 2.0 even though 62
    // is still pending.
    ASSERT_TRUE(casAsyncFinish("cas:async"));
    // The first completes, the second starts, and what followed it runs.
    std::vector<std::uint32_t> order;
    while (order.size() < 4 && cli.next(m, 5.0)) {
        order.push_back(m.hdr.m_available);
        if (m.hdr.m_cmmd == CA_PROTO_READ_NOTIFY)
            EXPECT_DOUBLE_EQ(casHost(m)[0], 2.0);
        if (m.hdr.m_available == 64) {
            EXPECT_EQ(m.hdr.m_cmmd, CA_PROTO_WRITE_NOTIFY);
            EXPECT_EQ(m.hdr.m_cid, static_cast<std::uint32_t>(ECA_BADTYPE));
        }
    }
    // Replies come in request order; 62 is missing because it has not finished yet.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{61, 63, 64, 65}));
    EXPECT_FALSE(cli.next(m, 0.2)) << "the second write-notify runs yet";
    ASSERT_TRUE(casAsyncFinish("cas:async"));
    ASSERT_TRUE(cli.waitFor(CA_PROTO_WRITE_NOTIFY, m, 5.0));
    EXPECT_EQ(m.hdr.m_available, 62u);
    EXPECT_EQ(m.hdr.m_cid, static_cast<std::uint32_t>(ECA_NORMAL));
    EXPECT_DOUBLE_EQ(read<double>("cas:async", DBR_DOUBLE), 2.0);
}

TEST_F(CasProtocol, ClearingAChannelWithAPendingWriteNotifyIsSafe)
{
    std::uint32_t sid = channel("cas:async", 13);
    double v = 5;
    cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
        return caMsgWriteNotifyRequest(b, n, DBR_DOUBLE, 1, sid, 51, &v);
    });
    // Clears the channel while write-notify 51 is still pending.
    cli.sendMsg([&](std::uint8_t *b, std::size_t n) { return caMsgClearChannel(b, n, sid, 13); });
    CasMsg m;
    ASSERT_TRUE(cli.waitFor(CA_PROTO_CLEAR_CHANNEL, m));
    // The clear reply carries the server's sid in m_cid and the client's cid (13) in m_available.
    EXPECT_EQ(m.hdr.m_cid, sid);
    EXPECT_EQ(m.hdr.m_available, 13u);
    casAsyncComplete("cas:async", 5.0);
    // Completing the record after the clear must send no write-notify reply.
    EXPECT_FALSE(cli.waitFor(CA_PROTO_WRITE_NOTIFY, m, 0.3)) << "nothing for a cleared channel";
}

TEST_F(CasProtocol, BadRequestsGetErrorsAndTheCircuitStays)
{
    CasMsg m;
    // sid 12345 was never created, so the server answers the read with an ERROR message.
    ASSERT_TRUE(cli.readNotify(12345, DBR_DOUBLE, 1, m));
    EXPECT_EQ(m.hdr.m_cmmd, CA_PROTO_ERROR);
    EXPECT_EQ(m.hdr.m_available, static_cast<std::uint32_t>(ECA_BADCHID));
    caHdrLargeArray quoted;
    // The ERROR payload quotes the header of the request that failed; caMsgGetError reads it back.
    caMessage raw{m.hdr, m.payload.data(), 0};
    ASSERT_EQ(caMsgGetError(&raw, &quoted, nullptr, nullptr, 0), caProtoOK);
    EXPECT_EQ(quoted.m_cmmd, CA_PROTO_READ_NOTIFY);
    EXPECT_EQ(quoted.m_cid, 12345u);

    std::uint32_t sid = channel("cas:soft", 14);
    // 39 is not a valid DBR type code.
    ASSERT_TRUE(cli.readNotify(sid, 39, 1, m));
    EXPECT_EQ(m.hdr.m_available, static_cast<std::uint32_t>(ECA_BADTYPE));
    // For a known channel the ERROR header carries the client's cid (14), not the sid.
    EXPECT_EQ(m.hdr.m_cid, 14u) << "the channel's own CID";
    ASSERT_TRUE(cli.readNotify(sid, DBR_DOUBLE, 2, m));
    // Two elements cannot be read from a scalar channel.
    EXPECT_EQ(m.hdr.m_available, static_cast<std::uint32_t>(ECA_BADCOUNT));

    cli.sendMsg([](std::uint8_t *b, std::size_t n) { return caMsgClearChannel(b, n, 999, 1); });
    expectError(ECA_BADCHID);
    // READ_SYNC gets a reply, which shows the circuit is still served after the errors.
    cli.sendMsg([](std::uint8_t *b, std::size_t n) { return caMsgReadSync(b, n); });
    EXPECT_TRUE(cli.waitFor(CA_PROTO_READ_SYNC, m));
}

TEST_F(CasProtocol, SearchOnTheCircuit)
{
    cli.sendMsg([](std::uint8_t *b, std::size_t n) {
        // Search requests sent over the circuit, with minor revision 13 and search ids 71 and 72.
        std::size_t len = caMsgSearchRequest(b, n, "cas:soft", DOREPLY, 13, 71);
        len += caMsgSearchRequest(b + len, n - len, "nope", DOREPLY, 13, 72);
        return len;
    });
    CasMsg m;
    ASSERT_TRUE(cli.waitFor(CA_PROTO_SEARCH, m));
    EXPECT_EQ(m.hdr.m_available, 71u);
    // Over TCP, DOREPLY does bring NOT_FOUND for an unknown name.
    ASSERT_TRUE(cli.waitFor(CA_PROTO_NOT_FOUND, m));
    EXPECT_EQ(m.hdr.m_available, 72u);
}

TEST_F(CasProtocol, BeaconsAnnounceTheServerWithACounter)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    // SO_REUSEADDR lets this socket share the beacon port with any other listener on the host.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Beacons are received on the search port plus one.
    a.sin_port = htons(static_cast<unsigned short>(casSearchPort() + 1));
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The steady period is 15 s: restart the server to see its first, quick beacons.
    rsrv_stop();
    ASSERT_EQ(rsrv_init(), 0);
    ASSERT_EQ(rsrv_run(), 0);
    std::vector<std::uint32_t> ids;
    unsigned beaconPort = 0;
    // A generous bound: the first beacons come quickly, but a loaded machine delays them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ids.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        std::uint8_t buf[64];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        caDatagramReader rd;
        caDatagramReaderInit(&rd, buf, static_cast<std::size_t>(n), caProtoFromServer);
        caMessage m;
        ASSERT_EQ(caDatagramNext(&rd, &m), caProtoMessage);
        EXPECT_EQ(m.hdr.m_cmmd, CA_PROTO_RSRV_IS_UP);
        EXPECT_EQ(m.hdr.m_dataType, CA_MINOR_PROTOCOL_REVISION);
        EXPECT_EQ(m.hdr.m_available, 0x7f000001u) << "the interface served";
        ids.push_back(m.hdr.m_cid);
        // The beacon's count field carries the server's TCP port, which is compared with the port
        // from a search below.
        beaconPort = m.hdr.m_count;
    }
    close(s);
    // The restart resets the beacon counter, so the first three beacons are numbered 0, 1 and 2.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 2}));
    unsigned short tcpPort = 0;
    casSearch({"cas:soft"}, &tcpPort);
    EXPECT_EQ(beaconPort, tcpPort) << "beacons carry the circuit port";
    ASSERT_TRUE(cli.connect()) << "served again after the restart";
}

struct CloseCase {
    const char *what;
    unsigned priority;
    unsigned minor;
};

TEST_F(CasProtocol, UnservableClientsAreDisconnected)
{
    // Priority 100 is above the allowed 99, and minor revision 3 is too old to be served.
    const CloseCase cases[] = {{"priority above 99", 100, 13}, {"revision 4.3", 0, 3}};
    for (const CloseCase &c : cases) {
        CasTestClient old;
        ASSERT_TRUE(old.connectRaw());
        std::string log = casCaptureErrlog([&] {
            old.sendMsg([&](std::uint8_t *b, std::size_t n) {
                return caMsgVersion(b, n, c.priority, c.minor);
            });
            EXPECT_TRUE(old.closedByServer()) << c.what;
        });
        // The server logs the disconnect naming the peer's address and port.
        EXPECT_NE(log.find("CAS: circuit from 127.0.0.1:"), std::string::npos) << c.what << log;
    }
}

TEST_F(CasProtocol, StatsAndReportCountChannelsAndCircuits)
{
    unsigned chans0 = 0, circuits0 = 0;
    casStatsFetch(&chans0, &circuits0);
    // The baseline already includes the fixture's own circuit.
    EXPECT_GE(circuits0, 1u);
    channel("cas:soft", 21);
    channel("cas:soft.EGU", 22);
    CasTestClient other;
    ASSERT_TRUE(other.connect());
    unsigned chans = 0, circuits = 0;
    casStatsFetch(&chans, &circuits);
    // The two channels add 2 to the channel count, and the second client adds one circuit.
    EXPECT_EQ(chans, chans0 + 2);
    EXPECT_EQ(circuits, circuits0 + 1);
    // Null pointers must be accepted.
    casStatsFetch(nullptr, nullptr);

    // casr output goes to stdout, which is captured; level 0 shows the server's identity and its
    // circuits with their users.
    std::string level0 = casCaptureStdout([] { casr(0); });
    EXPECT_NE(level0.find("Channel Access Server V4.13"), std::string::npos) << level0;
    EXPECT_NE(level0.find("TCP 127.0.0.1:"), std::string::npos) << level0;
    EXPECT_NE(level0.find("User=\"tester\""), std::string::npos) << level0;
    EXPECT_EQ(level0.find("cas:soft.EGU"), std::string::npos) << "channels only from level 2";
    std::string level2 = casCaptureStdout([] { casr(2); });
    EXPECT_NE(level2.find("cas:soft.EGU(0rw)"), std::string::npos) << level2;
    EXPECT_NE(level2.find("Secs since last send"), std::string::npos) << level2;
    EXPECT_NE(level2.find("array size limit"), std::string::npos) << level2;
    // The same report run through the IOC shell.
    std::string shell = casCaptureStdout([] { iocshCmd("casr 1"); });
    EXPECT_NE(shell.find("Unprocessed request bytes"), std::string::npos) << shell;

    other.close();
    cli.close();
    // Closing the fixture's circuit and the extra one leaves circuits0 + 1 - 2 = circuits0 - 1.
    // The loop polls for up to 200 * 10 ms = 2 s until the server has dropped both.
    for (int i = 0; i < 200 && circuits != circuits0 - 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        casStatsFetch(&chans, &circuits);
    }
    EXPECT_EQ(circuits, circuits0 - 1) << "closed circuits are forgotten";
}

} // namespace
