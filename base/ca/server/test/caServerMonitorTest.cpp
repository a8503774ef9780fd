// Subscriptions: the first update, event masks, cancel, flow control, current-length arrays,
// and a client that stops reading while the database keeps processing.
#include <atomic>
#include <cstring>
#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "caServerTestUtil.h"
#include "db_access.h"
#include "dbEvent.h"
#include "rsrv.h"

namespace {

// Each test gets its own client, connected in SetUp, while the IOC is started once for the whole
// suite.
class CasMonitor : public ::testing::Test {
protected:
    static void SetUpTestSuite() { casStartIoc(); }
    static void TearDownTestSuite() { casStopIoc(); }
    void SetUp() override { ASSERT_TRUE(cli.connect()); }

    std::uint32_t channel(const char *name, std::uint32_t cid)
    {
        // EXPECT rather than ASSERT because the helper returns a value; on failure the SID stays 0
        // and later steps fail instead.
        std::uint32_t sid = 0;
        EXPECT_TRUE(cli.createChannel(name, cid, &sid)) << name;
        return sid;
    }
    void subscribe(std::uint32_t sid, std::uint32_t subid, unsigned mask,
                   unsigned type = DBR_TIME_DOUBLE, std::uint32_t count = 1)
    {
        cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
            return caMsgEventAdd(b, n, type, count, sid, subid, mask);
        });
    }
    // The next update of subid; false when none comes within timeout.
    bool update(std::uint32_t subid, CasMsg &m, double timeout = 2.0)
    {
        // Updates for other subscription ids and other message kinds are skipped, and the time
        // left is recomputed on each pass so the whole wait stays within timeout.
        auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            double left = timeout - std::chrono::duration<double>(
                                        std::chrono::steady_clock::now() - t0).count();
            if (!cli.waitFor(CA_PROTO_EVENT_ADD, m, left))
                return false;
            // The subscription id of an update comes back in m_available.
            if (m.hdr.m_available == subid)
                return true;
        }
    }
    static double value(const CasMsg &m)
    {
        std::vector<double> h = casHost(m);
        // Reads the payload as dbr_time_double, so it is meaningful only for DBR_TIME_DOUBLE
        // updates; -1e300 marks an empty payload such as a cancel confirmation.
        return h.empty() ? -1e300 : reinterpret_cast<const dbr_time_double *>(h.data())->value;
    }

    CasTestClient cli;
};

TEST_F(CasMonitor, FirstUpdateComesAtOnceWhateverTheMask)
{
    std::uint32_t sid = channel("cas:soft.I32", 1);
    subscribe(sid, 5, DBE_PROPERTY, DBR_TIME_LONG);
    CasMsg m;
    ASSERT_TRUE(update(5, m));
    // m_cid of an update carries its ECA_ status.
    EXPECT_EQ(m.hdr.m_cid, static_cast<std::uint32_t>(ECA_NORMAL));
    EXPECT_EQ(m.hdr.m_dataType, static_cast<unsigned>(DBR_TIME_LONG));
    std::vector<double> h = casHost(m);
    // -100000 is the value the I32 field already holds, delivered even though the mask asks only
    // for property changes.
    EXPECT_EQ(reinterpret_cast<const dbr_time_long *>(h.data())->value, -100000);
}

struct MaskCase {
    unsigned mask;
    bool onPlainProcess;   // a process that changes only the value
    bool onAlarm;          // a process that raises an alarm
};

TEST_F(CasMonitor, UpdatesFollowTheMask)
{
    const MaskCase cases[] = {
        {DBE_VALUE, true, true},
        {DBE_LOG, true, true},
        {DBE_ALARM, false, true},
        {DBE_PROPERTY, false, false},
        {DBE_VALUE | DBE_ALARM, true, true},
    };
    std::uint32_t sid = channel("cas:soft", 2);
    for (const MaskCase &c : cases) {
        SCOPED_TRACE(c.mask);
        // Putting 2.0 before each case clears any alarm left by the previous case's 9.0.
        ASSERT_EQ(casPutDouble("cas:soft", 2.0), 0);   // settle the alarm state
        // 100 + mask keeps the ids distinct; with DBE_VALUE = 1 and DBE_ALARM = 4, the last case
        // uses 105.
        std::uint32_t subid = 100 + c.mask;
        subscribe(sid, subid, c.mask);
        CasMsg m;
        ASSERT_TRUE(update(subid, m));
        ASSERT_EQ(casPutDouble("cas:soft", 3.0), 0);
        // Waits long for an update that must come, briefly for one that must not.
        EXPECT_EQ(update(subid, m, c.onPlainProcess ? 2.0 : 0.3), c.onPlainProcess);
        ASSERT_EQ(casPutDouble("cas:soft", 9.0), 0);   // above HIHI
        bool got = update(subid, m, c.onAlarm ? 2.0 : 0.3);
        EXPECT_EQ(got, c.onAlarm);
        if (got) {
            std::vector<double> h = casHost(m);
            // Severity 2 is MAJOR, the severity that going above HIHI raises.
            EXPECT_EQ(reinterpret_cast<const dbr_time_double *>(h.data())->severity, 2);
            EXPECT_DOUBLE_EQ(value(m), 9.0);
        }
        cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
            return caMsgEventCancel(b, n, DBR_TIME_DOUBLE, 1, sid, subid);
        });
        ASSERT_TRUE(update(subid, m));
        EXPECT_EQ(m.hdr.m_postsize, 0u) << "a cancel is confirmed by an empty update";
    }
    // A property field posts its change to its own subscribers.
    std::uint32_t esid = channel("cas:soft.EGU", 3);
    // DBE_PROPERTY is the mask under which the EGU change must arrive.
    subscribe(esid, 7, DBE_PROPERTY, DBR_STRING);
    CasMsg m;
    ASSERT_TRUE(update(7, m));
    dbr_string_t egu = "Amps";
    cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
        return caMsgWrite(b, n, DBR_STRING, 1, esid, 3, egu);
    });
    ASSERT_TRUE(update(7, m));
    EXPECT_STREQ(reinterpret_cast<const char *>(m.payload.data()), "Amps");
}

TEST_F(CasMonitor, CancelledSubscriptionGoesQuiet)
{
    std::uint32_t sid = channel("cas:soft", 4);
    subscribe(sid, 9, DBE_VALUE);
    CasMsg m;
    ASSERT_TRUE(update(9, m));
    cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
        return caMsgEventCancel(b, n, DBR_TIME_DOUBLE, 1, sid, 9);
    });
    ASSERT_TRUE(update(9, m));
    EXPECT_EQ(m.hdr.m_postsize, 0u);
    // The empty confirmation echoes the channel's SID in m_cid.
    EXPECT_EQ(m.hdr.m_cid, sid);
    ASSERT_EQ(casPutDouble("cas:soft", 4.0), 0);
    EXPECT_FALSE(update(9, m, 0.3));

    // Cancelling the same subscription a second time must be refused with ECA_BADMONID.
    cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
        return caMsgEventCancel(b, n, DBR_TIME_DOUBLE, 1, sid, 9);
    });
    ASSERT_TRUE(cli.waitFor(CA_PROTO_ERROR, m));
    EXPECT_EQ(m.hdr.m_available, static_cast<std::uint32_t>(ECA_BADMONID));
}

TEST_F(CasMonitor, BadSubscriptionsAreRefused)
{
    std::uint32_t sid = channel("cas:soft", 5);
    // The cases are mask 0, a put-only acknowledge type, and a count of 2 on a scalar field.
    struct {
        unsigned type;
        std::uint32_t count;
        unsigned mask;
        int status;
    } cases[] = {
        {DBR_TIME_DOUBLE, 1, 0, ECA_BADMASK},
        {DBR_PUT_ACKT, 1, DBE_VALUE, ECA_BADTYPE},
        {DBR_TIME_DOUBLE, 2, DBE_VALUE, ECA_BADCOUNT},
    };
    for (auto &c : cases) {
        subscribe(sid, 11, c.mask, c.type, c.count);
        CasMsg m;
        ASSERT_TRUE(cli.waitFor(CA_PROTO_ERROR, m));
        EXPECT_EQ(m.hdr.m_available, static_cast<std::uint32_t>(c.status));
    }
}

// The types beyond the five classes that a database subscription serves as well.
TEST_F(CasMonitor, AcknowledgeAndClassNameTypesCanBeSubscribed)
{
    std::uint32_t sid = channel("cas:soft", 6);
    std::uint32_t subid = 20;
    for (unsigned type : {DBR_STSACK_STRING, DBR_CLASS_NAME}) {
        SCOPED_TRACE(type);
        subscribe(sid, ++subid, DBE_VALUE, type);
        CasMsg m;
        ASSERT_TRUE(update(subid, m));
        EXPECT_EQ(m.hdr.m_cid, static_cast<std::uint32_t>(ECA_NORMAL));
        EXPECT_EQ(m.hdr.m_dataType, type);
        std::vector<double> h = casHost(m);
        ASSERT_FALSE(h.empty());
        if (type == DBR_CLASS_NAME)
            EXPECT_STREQ(reinterpret_cast<const char *>(h.data()), "rtTest");
    }
}

TEST_F(CasMonitor, FirstUpdateIsNotSentTwiceWhileTheRecordIsBusy)
{
    // Every write is a new value: an update equal to the one before it was sent twice.
    std::atomic<bool> run{true};
    // The writer puts a fresh value on every pass, so two consecutive updates can be equal only if
    // one was sent twice.
    std::thread writer([&run] {
        for (double v = 1000; run; ++v)
            casPutDouble("cas:soft", v);
    });
    std::uint32_t sid = channel("cas:soft", 9);
    int twice = 0;
    for (std::uint32_t subid = 2000; subid < 2200; ++subid) {
        subscribe(sid, subid, DBE_VALUE);
        CasMsg first, second;
        ASSERT_TRUE(update(subid, first));
        ASSERT_TRUE(update(subid, second));
        // The bool adds as 0 or 1, so twice counts the duplicated first updates.
        twice += value(first) == value(second);
        cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
            return caMsgEventCancel(b, n, DBR_TIME_DOUBLE, 1, sid, subid);
        });
    }
    run = false;
    writer.join();
    EXPECT_EQ(twice, 0) << "of 200 subscriptions";
}

TEST_F(CasMonitor, EventsOffHoldsTheNewestValueUntilEventsOn)
{
    std::uint32_t sid = channel("cas:soft", 6);
    subscribe(sid, 12, DBE_VALUE);
    CasMsg m;
    ASSERT_TRUE(update(12, m));
    cli.sendMsg([](std::uint8_t *b, std::size_t n) { return caMsgEventsOff(b, n); });
    // The echo's reply arrives only after EVENTS_OFF has been handled, so the puts that follow
    // fall inside the off period.
    cli.sendMsg([](std::uint8_t *b, std::size_t n) { return caMsgEcho(b, n); });
    ASSERT_TRUE(cli.waitFor(CA_PROTO_ECHO, m));
    for (double v : {5.0, 6.0, 7.0})
        ASSERT_EQ(casPutDouble("cas:soft", v), 0);
    EXPECT_FALSE(update(12, m, 0.3));
    cli.sendMsg([](std::uint8_t *b, std::size_t n) { return caMsgEventsOn(b, n); });
    ASSERT_TRUE(update(12, m));
    EXPECT_DOUBLE_EQ(value(m), 7.0);
    EXPECT_FALSE(update(12, m, 0.2)) << "held values are coalesced";
}

TEST_F(CasMonitor, CountZeroSubscriptionFollowsTheArrayLength)
{
    std::uint32_t sid = channel("cas:soft.ARR", 7);
    subscribe(sid, 13, DBE_VALUE, DBR_TIME_DOUBLE, 0);
    CasMsg m;
    ASSERT_TRUE(update(13, m));
    const double two[2] = {1, 2};
    cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
        return caMsgWrite(b, n, DBR_DOUBLE, 2, sid, 7, two);
    });
    ASSERT_TRUE(update(13, m));
    EXPECT_EQ(m.hdr.m_count, 2u);
    const double four[4] = {4, 3, 2, 1};
    cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
        return caMsgWrite(b, n, DBR_DOUBLE, 4, sid, 7, four);
    });
    ASSERT_TRUE(update(13, m));
    EXPECT_EQ(m.hdr.m_count, 4u);
    std::vector<double> h = casHost(m);
    // Index 3 of the value array must hold 1.0, the last of the four values written.
    EXPECT_DOUBLE_EQ((&reinterpret_cast<const dbr_time_double *>(h.data())->value)[3], 1.0);
}

TEST_F(CasMonitor, ClientThatStopsReadingStallsNeitherTheDatabaseNorOthers)
{
    CasTestClient slow;
    int small = 2048;
    ASSERT_TRUE(slow.connect());
    // A 2048-byte receive buffer, on a client that never reads, fills quickly so the server's
    // sends to it block.
    setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::uint32_t ssid = 0;
    ASSERT_TRUE(slow.createChannel("cas:soft.ARR", 1, &ssid));
    for (std::uint32_t i = 0; i < 20; ++i)
        slow.sendMsg([&](std::uint8_t *b, std::size_t n) {
            // Twenty subscriptions of 8 doubles multiply the output queued for the stalled client
            // on each process.
            return caMsgEventAdd(b, n, DBR_TIME_DOUBLE, 8, ssid, i, DBE_VALUE | DBE_LOG);
        });
    std::uint32_t sid = channel("cas:soft", 8);
    subscribe(sid, 14, DBE_VALUE);
    CasMsg m;
    ASSERT_TRUE(update(14, m));
    // Every process posts to the slow client's twenty subscriptions too.
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(casPutDouble("cas:soft.ARR", i), 0);
    ASSERT_EQ(casPutDouble("cas:soft", 42.0), 0);
    double last = 0;
    // Drains updates until one second passes with none; the last value received must be the final
    // 42.0.
    while (update(14, m, 1.0))
        last = value(m);
    EXPECT_DOUBLE_EQ(last, 42.0);
}

} // namespace
