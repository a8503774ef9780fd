// The client against the IOC's own server, in one process: connections, every request
// class, puts with completion, subscriptions, errors, reconnection.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "caClientTestUtil.h"
#include "cadef.h"
#include "rsrv.h"

namespace {

// Collects what the callbacks are told.
struct Recorder {
    // data is a vector of double so the copy is 8-byte aligned and as<T>() can view it as a DBR
    // structure; size / 8 + 1 rounds up, for example 8 bytes of DBR_DOUBLE take 2 doubles.
    struct Event {
        long type = 0, count = 0;
        int status = 0;
        std::vector<double> data;   // the DBR structure, copied
        template <class T> const T &as() const { return *reinterpret_cast<const T *>(data.data()); }
    };
    std::mutex m;
    std::vector<long> conn;
    std::vector<Event> events;

    static void onConn(connection_handler_args a)
    {
        // The Recorder is the channel's user pointer given to ca_create_channel.
        auto *r = static_cast<Recorder *>(ca_puser(a.chid));
        std::lock_guard<std::mutex> g(r->m);
        r->conn.push_back(a.op);
    }
    static void onEvent(event_handler_args a)
    {
        auto *r = static_cast<Recorder *>(a.usr);
        Event e;
        e.type = a.type;
        e.count = a.count;
        e.status = a.status;
        // The copy is made outside the lock, and only the append is done under it.
        if (a.dbr) {
            std::size_t size = dbr_size_n(a.type, a.count);
            e.data.resize(size / sizeof(double) + 1);
            std::memcpy(e.data.data(), a.dbr, size);
        }
        std::lock_guard<std::mutex> g(r->m);
        r->events.push_back(std::move(e));
    }
    std::size_t nEvents()
    {
        std::lock_guard<std::mutex> g(m);
        return events.size();
    }
    std::size_t nConn()
    {
        std::lock_guard<std::mutex> g(m);
        return conn.size();
    }
    // Returns a copy so the caller can read it after the lock is released; at() throws if index i
    // has not arrived.
    Event event(std::size_t i)
    {
        std::lock_guard<std::mutex> g(m);
        return events.at(i);
    }
    // -1 when no connection event has been recorded.
    long lastConn()
    {
        std::lock_guard<std::mutex> g(m);
        return conn.empty() ? -1 : conn.back();
    }
};

// One IOC serves the whole suite, so record values carry over between tests; each test gets a new
// preemptive context.
class CaClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cacStartIoc(); }
    static void TearDownTestSuite() { cacStopIoc(); }
    void SetUp() override { ASSERT_EQ(ca_context_create(ca_enable_preemptive_callback), ECA_NORMAL); }
    void TearDown() override { ca_context_destroy(); }

    chid connect(const char *name)
    {
        chid ch = nullptr;
        // With no connection handler, ca_pend_io waits for the connection, which is what makes
        // connect block.
        EXPECT_EQ(ca_create_channel(name, nullptr, nullptr, CA_PRIORITY_DEFAULT, &ch), ECA_NORMAL);
        EXPECT_EQ(ca_pend_io(3.0), ECA_NORMAL) << name;
        return ch;
    }
};

TEST_F(CaClient, ChannelsConnectWithTheirNativeTypeAndCount)
{
    struct Case {
        const char *name;
        short type;
        unsigned long count;
    } cases[] = {
        {"cac:soft", DBF_DOUBLE, 1},     {"cac:soft.STR", DBF_STRING, 1},
        {"cac:soft.I16", DBF_SHORT, 1},  {"cac:soft.U16", DBF_LONG, 1},
        {"cac:soft.I32", DBF_LONG, 1},   {"cac:soft.F32", DBF_FLOAT, 1},
        {"cac:soft.C8", DBF_CHAR, 1},    {"cac:soft.MEN", DBF_ENUM, 1},
        {"cac:soft.ARR", DBF_DOUBLE, 8}, {"cac:soft.CARR", DBF_CHAR, 16},
    };
    std::vector<chid> chans;
    for (const auto &c : cases) {
        chid ch = nullptr;
        ASSERT_EQ(ca_create_channel(c.name, nullptr, nullptr, 0, &ch), ECA_NORMAL);
        chans.push_back(ch);
    }
    ASSERT_EQ(ca_pend_io(3.0), ECA_NORMAL);
    // Every channel should report the IOC at the base port on loopback.
    std::string host = "127.0.0.1:" + std::to_string(vexaTestPorts());
    for (std::size_t i = 0; i < chans.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(ca_state(chans[i]), cs_conn);
        EXPECT_EQ(ca_field_type(chans[i]), cases[i].type);
        EXPECT_EQ(ca_element_count(chans[i]), cases[i].count);
        EXPECT_STREQ(ca_name(chans[i]), cases[i].name);
        EXPECT_EQ(host, ca_host_name(chans[i]));
        EXPECT_EQ(ca_read_access(chans[i]), 1u);
    }
    EXPECT_EQ(ca_write_access(chans[0]), 1u);
    EXPECT_EQ(ca_test_io(), ECA_IODONE);
    for (chid ch : chans)
        EXPECT_EQ(ca_clear_channel(ch), ECA_NORMAL);
}

TEST_F(CaClient, GetsCarryTheMetadataOfEachClass)
{
    chid val = connect("cac:soft");
    chid str = connect("cac:soft.STR");
    chid i16 = connect("cac:soft.I16");
    chid men = connect("cac:soft.MEN");
    dbr_double_t d = 0;
    dbr_string_t s = {};
    dbr_string_t valText = {};
    dbr_short_t sh = 0;
    dbr_sts_double sts{};
    dbr_time_double tim{};
    dbr_gr_double gr{};
    dbr_ctrl_double ctrl{};
    dbr_ctrl_enum en{};
    // All gets are queued and one ca_pend_io waits for all of them.
    ASSERT_EQ(ca_get(DBR_DOUBLE, val, &d), ECA_NORMAL);
    ASSERT_EQ(ca_get(DBR_STRING, val, valText), ECA_NORMAL);
    ASSERT_EQ(ca_get(DBR_STRING, str, s), ECA_NORMAL);
    ASSERT_EQ(ca_get(DBR_SHORT, i16, &sh), ECA_NORMAL);
    ASSERT_EQ(ca_get(DBR_STS_DOUBLE, val, &sts), ECA_NORMAL);
    ASSERT_EQ(ca_get(DBR_TIME_DOUBLE, val, &tim), ECA_NORMAL);
    ASSERT_EQ(ca_get(DBR_GR_DOUBLE, val, &gr), ECA_NORMAL);
    ASSERT_EQ(ca_get(DBR_CTRL_DOUBLE, val, &ctrl), ECA_NORMAL);
    ASSERT_EQ(ca_get(DBR_CTRL_ENUM, men, &en), ECA_NORMAL);
    ASSERT_EQ(ca_pend_io(3.0), ECA_NORMAL);
    EXPECT_DOUBLE_EQ(d, 1.5);
    // The text of 1.5 matches the precision of 3 checked below.
    EXPECT_STREQ(valText, "1.500");
    EXPECT_STREQ(s, "hello");
    EXPECT_EQ(sh, -7);
    EXPECT_DOUBLE_EQ(sts.value, 1.5);
    EXPECT_DOUBLE_EQ(tim.value, 1.5);
    EXPECT_STREQ(gr.units, "Volts");
    EXPECT_EQ(gr.precision, 3);
    EXPECT_DOUBLE_EQ(gr.upper_disp_limit, 10);
    EXPECT_DOUBLE_EQ(gr.lower_disp_limit, -10);
    EXPECT_DOUBLE_EQ(gr.upper_alarm_limit, 8);
    EXPECT_STREQ(ctrl.units, "Volts");
    EXPECT_DOUBLE_EQ(ctrl.value, 1.5);
    EXPECT_EQ(en.no_str, 2);
    EXPECT_STREQ(en.strs[0], "NO");
    EXPECT_STREQ(en.strs[1], "YES");
    EXPECT_EQ(en.value, 1);
}

TEST_F(CaClient, PutsAreReadBack)
{
    chid val = connect("cac:put");
    chid arr = connect("cac:put.ARR");
    dbr_double_t d = 4.25;
    ASSERT_EQ(ca_put(DBR_DOUBLE, val, &d), ECA_NORMAL);
    dbr_double_t back = 0;
    ASSERT_EQ(ca_get(DBR_DOUBLE, val, &back), ECA_NORMAL);
    ASSERT_EQ(ca_pend_io(3.0), ECA_NORMAL);
    EXPECT_DOUBLE_EQ(back, 4.25);

    dbr_string_t text = "-2.5";
    // The string is converted to a number by the server.
    ASSERT_EQ(ca_put(DBR_STRING, val, text), ECA_NORMAL);
    ASSERT_EQ(ca_get(DBR_DOUBLE, val, &back), ECA_NORMAL);
    ASSERT_EQ(ca_pend_io(3.0), ECA_NORMAL);
    EXPECT_DOUBLE_EQ(back, -2.5);

    dbr_double_t three[3] = {1, 2, 3};
    ASSERT_EQ(ca_array_put(DBR_DOUBLE, 3, arr, three), ECA_NORMAL);
    // The array put goes out before the count-0 get on the same circuit, so the get sees three
    // elements.
    ca_flush_io();
    // Count 0 asks for the current length.
    Recorder rec;
    ASSERT_EQ(ca_array_get_callback(DBR_DOUBLE, 0, arr, Recorder::onEvent, &rec), ECA_NORMAL);
    ca_flush_io();
    ASSERT_TRUE(cacWaitUntil([&] { return rec.nEvents() == 1; }));
    auto e = rec.event(0);
    EXPECT_EQ(e.status, ECA_NORMAL);
    ASSERT_EQ(e.count, 3);
    EXPECT_EQ(e.data[0], 1);
    EXPECT_EQ(e.data[2], 3);
}

TEST_F(CaClient, PutCallbackCompletesOnlyWhenTheRecordHasFinished)
{
    chid ch = connect("cac:async");
    Recorder rec;
    dbr_double_t d = 3;
    ASSERT_EQ(ca_put_callback(DBR_DOUBLE, ch, &d, Recorder::onEvent, &rec), ECA_NORMAL);
    ca_flush_io();
    // cac:async holds the completion; for 200 ms no callback may arrive, until cacAsyncComplete
    // finishes the record.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rec.nEvents(), 0u);
    cacAsyncComplete("cac:async", 7);
    ASSERT_TRUE(cacWaitUntil([&] { return rec.nEvents() == 1; }));
    EXPECT_EQ(rec.event(0).status, ECA_NORMAL);
    EXPECT_EQ(rec.event(0).type, DBR_DOUBLE);
}

TEST_F(CaClient, SubscriptionsDeliverTheCurrentValueThenChanges)
{
    chid ch = connect("cac:put");
    Recorder rec;
    evid ev = nullptr;
    ASSERT_EQ(ca_create_subscription(DBR_TIME_DOUBLE, 1, ch, DBE_VALUE, Recorder::onEvent, &rec, &ev),
              ECA_NORMAL);
    ca_flush_io();
    ASSERT_TRUE(cacWaitUntil([&] { return rec.nEvents() == 1; }));
    dbr_double_t d = 11;
    ASSERT_EQ(ca_put(DBR_DOUBLE, ch, &d), ECA_NORMAL);
    ca_flush_io();
    ASSERT_TRUE(cacWaitUntil([&] { return rec.nEvents() == 2; }));
    auto e = rec.event(1);
    EXPECT_EQ(e.type, DBR_TIME_DOUBLE);
    EXPECT_DOUBLE_EQ(e.as<dbr_time_double>().value, 11);
    EXPECT_EQ(ca_evid_to_chid(ev), ch);

    ASSERT_EQ(ca_clear_subscription(ev), ECA_NORMAL);
    d = 12;
    ASSERT_EQ(ca_put(DBR_DOUBLE, ch, &d), ECA_NORMAL);
    dbr_double_t back = 0;
    // The get's reply comes after any update on the same circuit, so once pend_io returns a
    // cleared subscription has had its chance to deliver and must not have.
    ASSERT_EQ(ca_get(DBR_DOUBLE, ch, &back), ECA_NORMAL);
    ASSERT_EQ(ca_pend_io(3.0), ECA_NORMAL);
    EXPECT_DOUBLE_EQ(back, 12);
    EXPECT_EQ(rec.nEvents(), 2u);
}

TEST_F(CaClient, RequestsThatCannotBeMadeAreRefused)
{
    chid val = connect("cac:soft");
    chid arr = connect("cac:soft.ARR");
    chid none = nullptr;
    ASSERT_EQ(ca_create_channel("cac:none", nullptr, nullptr, 0, &none), ECA_NORMAL);
    dbr_double_t buf[16] = {};
    evid ev = nullptr;
    struct Case {
        const char *what;
        int got, want;
    } cases[] = {
        {"type out of range", ca_array_get(99, 1, val, buf), ECA_BADTYPE},
        {"write-only type read", ca_array_get(DBR_PUT_ACKT, 1, val, buf), ECA_BADTYPE},
        {"more than the native count", ca_array_get(DBR_DOUBLE, 9, arr, buf), ECA_BADCOUNT},
        {"zero count into a buffer", ca_array_get(DBR_DOUBLE, 0, arr, buf), ECA_BADCOUNT},
        {"put of a metadata type", ca_array_put(DBR_STS_DOUBLE, 1, val, buf), ECA_BADTYPE},
        {"get from a channel not connected", ca_array_get(DBR_DOUBLE, 1, none, buf), ECA_DISCONN},
        {"put to a channel not connected", ca_array_put(DBR_DOUBLE, 1, none, buf), ECA_DISCONN},
        {"empty mask", ca_create_subscription(DBR_DOUBLE, 1, val, 0, Recorder::onEvent, nullptr, &ev),
         ECA_BADMASK},
        {"no callback", ca_array_get_callback(DBR_DOUBLE, 1, val, nullptr, nullptr), ECA_BADFUNCPTR},
        {"priority out of range", ca_create_channel("x", nullptr, nullptr, 100, &none), ECA_BADPRIORITY},
        {"empty name", ca_create_channel("", nullptr, nullptr, 0, &none), ECA_EMPTYSTR},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what << ": " << ca_message(c.got);
}

TEST_F(CaClient, UnknownNameStaysUnconnected)
{
    chid ch = nullptr;
    ASSERT_EQ(ca_create_channel("cac:nowhere", nullptr, nullptr, 0, &ch), ECA_NORMAL);
    // cac:nowhere never connects, so the wait times out, after which ca_test_io no longer counts
    // the connection as outstanding.
    EXPECT_EQ(ca_pend_io(0.3), ECA_TIMEOUT);
    EXPECT_EQ(ca_state(ch), cs_never_conn);
    EXPECT_EQ(ca_field_type(ch), TYPENOTCONN);
    EXPECT_EQ(ca_element_count(ch), 0u);
    EXPECT_STREQ(ca_host_name(ch), "<disconnected>");
    // A timed-out wait forgets what it waited for.
    EXPECT_EQ(ca_test_io(), ECA_IODONE);
    EXPECT_EQ(ca_clear_channel(ch), ECA_NORMAL);
}

TEST_F(CaClient, ServerRefusalReachesTheCallback)
{
    chid ch = connect("cac:put");
    Recorder rec;
    // The server cannot convert this text to a number, so the put completes with a non-normal
    // status.
    dbr_string_t bad = "not a number";
    ASSERT_EQ(ca_put_callback(DBR_STRING, ch, bad, Recorder::onEvent, &rec), ECA_NORMAL);
    ca_flush_io();
    ASSERT_TRUE(cacWaitUntil([&] { return rec.nEvents() == 1; }));
    EXPECT_NE(rec.event(0).status, ECA_NORMAL);
}

TEST_F(CaClient, SynchronousGroupWaitsForAll)
{
    chid a = connect("cac:soft");
    chid b = connect("cac:soft.I32");
    CA_SYNC_GID gid;
    ASSERT_EQ(ca_sg_create(&gid), ECA_NORMAL);
    dbr_double_t d = 0;
    dbr_long_t l = 0;
    ASSERT_EQ(ca_sg_array_get(gid, DBR_DOUBLE, 1, a, &d), ECA_NORMAL);
    ASSERT_EQ(ca_sg_array_get(gid, DBR_LONG, 1, b, &l), ECA_NORMAL);
    // Blocks until both gets of the group are done; a second delete of the same gid is refused.
    ASSERT_EQ(ca_sg_block(gid, 3.0), ECA_NORMAL);
    EXPECT_DOUBLE_EQ(d, 1.5);
    EXPECT_EQ(l, -100000);
    EXPECT_EQ(ca_sg_test(gid), ECA_IODONE);
    EXPECT_EQ(ca_sg_delete(gid), ECA_NORMAL);
    EXPECT_EQ(ca_sg_delete(gid), ECA_BADSYNCGRP);
}

TEST_F(CaClient, ManyChannelsConnect)
{
    const char *names[] = {"cac:soft", "cac:soft.STR", "cac:put", "cac:soft.I16"};
    std::vector<chid> chans(600);
    for (std::size_t i = 0; i < chans.size(); ++i)
        ASSERT_EQ(ca_create_channel(names[i % 4], nullptr, nullptr, 0, &chans[i]), ECA_NORMAL);
    ASSERT_EQ(ca_pend_io(5.0), ECA_NORMAL);
    for (chid ch : chans)
        EXPECT_EQ(ca_state(ch), cs_conn);
    // All 600 channels on four names share the one circuit to the single IOC.
    EXPECT_EQ(ca_get_ioc_connection_count(), 1u);
}

TEST_F(CaClient, NonPreemptiveContextRunsCallbacksOnlyWhenAsked)
{
    ca_context_destroy();
    ASSERT_EQ(ca_context_create(ca_disable_preemptive_callback), ECA_NORMAL);
    EXPECT_FALSE(ca_preemtive_callback_is_enabled());
    Recorder rec;
    chid ch = nullptr;
    ASSERT_EQ(ca_create_channel("cac:soft", Recorder::onConn, &rec, 0, &ch), ECA_NORMAL);
    ca_flush_io();
    // Without preemptive callbacks, nothing may run during 300 ms of idle waiting; the callback
    // runs only inside ca_pend_event.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rec.nConn(), 0u);
    ASSERT_TRUE(cacWaitUntil([&] {
        ca_pend_event(0.05);
        return rec.nConn() == 1;
    }));
    EXPECT_EQ(rec.lastConn(), CA_OP_CONN_UP);
    EXPECT_EQ(ca_state(ch), cs_conn);
}

TEST_F(CaClient, AThreadAttachesToAPreemptiveContext)
{
    ca_client_context *ctx = ca_current_context();
    ASSERT_NE(ctx, nullptr);
    // The test's own thread is already attached, so it gets ECA_ISATTACHED.
    EXPECT_EQ(ca_attach_context(ctx), ECA_ISATTACHED);
    int status = 0;
    chid ch = nullptr;
    // Another thread joins the same context, creates a channel and leaves; join makes status and
    // ch visible here, and the main thread's pend_io waits on that channel because the context is
    // shared.
    std::thread([&] {
        status = ca_attach_context(ctx);
        ca_create_channel("cac:soft", nullptr, nullptr, 0, &ch);
        ca_detach_context();
    }).join();
    EXPECT_EQ(status, ECA_NORMAL);
    EXPECT_EQ(ca_pend_io(3.0), ECA_NORMAL);
    EXPECT_EQ(ca_state(ch), cs_conn);
}

TEST_F(CaClient, ChannelsReconnectWhenTheServerReturns)
{
    Recorder rec;
    chid ch = nullptr;
    ASSERT_EQ(ca_create_channel("cac:put", Recorder::onConn, &rec, 0, &ch), ECA_NORMAL);
    ASSERT_TRUE(cacWaitUntil([&] { return ca_state(ch) == cs_conn; }));
    evid ev = nullptr;
    ASSERT_EQ(ca_create_subscription(DBR_DOUBLE, 1, ch, DBE_VALUE, Recorder::onEvent, &rec, &ev),
              ECA_NORMAL);
    ca_flush_io();
    ASSERT_TRUE(cacWaitUntil([&] { return rec.nEvents() == 1; }));

    // With the IOC stopped, the channel goes to cs_prev_conn and a plain put fails at once with
    // ECA_DISCONN.
    cacStopIoc();
    ASSERT_TRUE(cacWaitUntil([&] { return rec.lastConn() == CA_OP_CONN_DOWN; }));
    EXPECT_EQ(ca_state(ch), cs_prev_conn);
    EXPECT_EQ(ca_field_type(ch), TYPENOTCONN);
    dbr_double_t d = 1;
    EXPECT_EQ(ca_put(DBR_DOUBLE, ch, &d), ECA_DISCONN);

    // Restarting leaves the IOC running for later tests; the third connection event is the second
    // CONN_UP.
    cacStartIoc();
    ASSERT_TRUE(cacWaitUntil([&] { return rec.lastConn() == CA_OP_CONN_UP && rec.nConn() == 3; }, 5.0));
    // The subscription is made again and starts with the current value.
    ASSERT_TRUE(cacWaitUntil([&] { return rec.nEvents() == 2; }));
    EXPECT_EQ(rec.event(1).status, ECA_NORMAL);
}

// Finishes the asynchronous record each time a put has started it, keeping the value
// written, and notes those values in order.
class Finisher {
public:
    explicit Finisher(const char *record)
        : t_([this, record] {
              while (!stop_) {
                  double v = 0;
                  if (cacAsyncFinish(record, &v)) {
                      std::lock_guard<std::mutex> g(m_);
                      values_.push_back(v);
                  } else {
                      std::this_thread::sleep_for(std::chrono::microseconds(100));
                  }
              }
          })
    {
    }
    // Sets stop_ and joins; the thread leaves after the finish it may be running.
    ~Finisher()
    {
        stop_ = true;
        t_.join();
    }
    std::vector<double> values()
    {
        std::lock_guard<std::mutex> g(m_);
        return values_;
    }

private:
    // Declared before t_, so stop_, m_ and values_ exist before the thread, built last, starts
    // running.
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<double> values_;
    std::thread t_;
};

// Completions in the order they arrive: the index each put passed as its argument.
struct Completions {
    std::mutex m;
    std::vector<std::pair<long, int>> got;   // index, status
    // The Completions comes from the channel's user pointer set with ca_set_puser; usr carries the
    // put's index.
    static void on(event_handler_args a)
    {
        auto *self = static_cast<Completions *>(ca_puser(a.chid));
        std::lock_guard<std::mutex> g(self->m);
        self->got.emplace_back(reinterpret_cast<std::intptr_t>(a.usr), a.status);
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> g(m);
        return got.size();
    }
};

// Puts values 1..n with completion on ch, back to back.
void putMany(chid ch, long n)
{
    // Indexes start at 1, so each put's index equals the value it writes.
    for (long i = 1; i <= n; ++i) {
        dbr_double_t v = static_cast<double>(i);
        ASSERT_EQ(ca_put_callback(DBR_DOUBLE, ch, &v, Completions::on,
                                  reinterpret_cast<void *>(static_cast<std::intptr_t>(i))),
                  ECA_NORMAL);
    }
    ca_flush_io();
}

TEST_F(CaClient, ManyPutCallbacksOnOneChannelAllCompleteInOrder)
{
    // 2000 puts queue on cac:async; the record holds the first, and the test checks that the
    // client's other channels are still served meanwhile.
    constexpr long n = 2000;
    Completions done;
    chid ch = connect("cac:async");
    ca_set_puser(ch, &done);
    chid other = connect("cac:put");
    chid soft = connect("cac:soft");
    putMany(ch, n);

    // The record holds the first put; the others wait on the server while the client's other
    // channels are served.
    Recorder rec;
    evid ev = nullptr;
    ASSERT_EQ(ca_create_subscription(DBR_DOUBLE, 1, other, DBE_VALUE, Recorder::onEvent, &rec, &ev),
              ECA_NORMAL);
    dbr_double_t d = 21, back = 0, s = 0;
    ASSERT_EQ(ca_put(DBR_DOUBLE, other, &d), ECA_NORMAL);
    ASSERT_EQ(ca_get(DBR_DOUBLE, other, &back), ECA_NORMAL);
    ASSERT_EQ(ca_get(DBR_DOUBLE, soft, &s), ECA_NORMAL);
    ASSERT_EQ(ca_pend_io(5.0), ECA_NORMAL);
    EXPECT_DOUBLE_EQ(back, 21);
    EXPECT_DOUBLE_EQ(s, 1.5);
    // The subscription's newest value must become 21 while none of the queued puts has completed.
    ASSERT_TRUE(cacWaitUntil([&] {
        return rec.nEvents() >= 1 && rec.event(rec.nEvents() - 1).as<double>() == 21;
    }));
    EXPECT_EQ(done.size(), 0u) << "nothing has completed yet";

    Finisher finisher("cac:async");
    // Completions must arrive in put order with ECA_NORMAL, and the finisher must have seen each
    // put's own value; up to 120 s is allowed.
    ASSERT_TRUE(cacWaitUntil([&] { return done.size() == static_cast<std::size_t>(n); }, 120.0))
        << done.size() << " of " << n << " completed";
    // The finisher notes a value once its completion has returned, maybe after the reply.
    ASSERT_TRUE(cacWaitUntil([&] { return finisher.values().size() == static_cast<std::size_t>(n); }));
    std::vector<double> written = finisher.values();
    // Every completion has arrived, so holding the lock while reading got directly is enough.
    std::lock_guard<std::mutex> g(done.m);
    for (long i = 0; i < n; ++i) {
        ASSERT_EQ(done.got[i].first, i + 1) << "completion " << i;
        ASSERT_EQ(done.got[i].second, ECA_NORMAL) << "completion " << i;
        ASSERT_EQ(written[i], static_cast<double>(i + 1)) << "put " << i << " wrote its own value";
    }
    ASSERT_EQ(ca_get(DBR_DOUBLE, ch, &back), ECA_NORMAL);
    ASSERT_EQ(ca_pend_io(5.0), ECA_NORMAL);
    // The last put wrote n.
    EXPECT_DOUBLE_EQ(back, static_cast<double>(n));
}

TEST_F(CaClient, QueuedPutCallbacksGoWithTheirChannelOrCircuit)
{
    // Queued puts are tried twice: once with the channel cleared, once with the whole client
    // context destroyed.
    for (bool wholeCircuit : {false, true}) {
        SCOPED_TRACE(wholeCircuit ? "client disconnects" : "channel cleared");
        Completions done;
        chid ch = connect("cac:async");
        ca_set_puser(ch, &done);
        chid soft = connect("cac:soft");
        putMany(ch, 500);
        // A get on another channel answered: the server has taken every put before it.
        dbr_double_t s = 0;
        // The get on another channel is answered after every put queued ahead of it on the
        // circuit.
        ASSERT_EQ(ca_get(DBR_DOUBLE, soft, &s), ECA_NORMAL);
        ASSERT_EQ(ca_pend_io(5.0), ECA_NORMAL);
        unsigned circuits = 0;
        if (wholeCircuit) {
            ca_context_destroy();
            // Waits until the server's circuit count, read through casStatsFetch, is zero before
            // making a new context.
            ASSERT_TRUE(cacWaitUntil([&] {
                casStatsFetch(nullptr, &circuits);
                return circuits == 0;
            }));
            ASSERT_EQ(ca_context_create(ca_enable_preemptive_callback), ECA_NORMAL);
        } else {
            ASSERT_EQ(ca_clear_channel(ch), ECA_NORMAL);
            // The get round trip makes sure the server has handled the clear.
            ASSERT_EQ(ca_get(DBR_DOUBLE, soft, &s), ECA_NORMAL);
            ASSERT_EQ(ca_pend_io(5.0), ECA_NORMAL);
        }
        // The put that had started still holds the record; its end is reported to nobody.
        EXPECT_TRUE(cacAsyncFinish("cac:async"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(cacAsyncFinish("cac:async")) << "no queued put ran after its channel went";
        EXPECT_EQ(done.size(), 0u);

        // The record and the server carry on.
        Completions again;
        chid fresh = connect("cac:async");
        ca_set_puser(fresh, &again);
        // A new channel with a running finisher shows the record and the server still complete
        // puts.
        Finisher finisher("cac:async");
        putMany(fresh, 3);
        ASSERT_TRUE(cacWaitUntil([&] { return again.size() == 3; }, 10.0));
        ASSERT_EQ(ca_clear_channel(fresh), ECA_NORMAL);
    }
}

} // namespace
