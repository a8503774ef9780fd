// Channel Access server throughput over one circuit on loopback: gets, puts and monitor
// updates per second, and channel connections per second. Run inside a private network
// namespace: unshare -n bash -c 'ip link set lo up; ./caBench'
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "caServerTestUtil.h"
#include "db_access.h"
#include "dbEvent.h"

namespace {

// Number of requests sent in one write per iteration. The rates count each of them.
constexpr int kBatch = 100;

// Opens a client and one channel to cas:soft with client id 1. A failure is only reported, not
// thrown.
struct Session {
    CasTestClient cli;
    std::uint32_t sid = 0;
    Session()
    {
        if (!cli.connect() || !cli.createChannel("cas:soft", 1, &sid))
            std::fprintf(stderr, "caBench: cannot reach the test IOC\n");
    }
};

// Clearing skipped() drops any messages waitFor passed over, so they do not pile up across
// iterations.
void syncEcho(CasTestClient &cli)
{
    cli.sendMsg([](std::uint8_t *b, std::size_t n) { return caMsgEcho(b, n); });
    CasMsg m;
    cli.waitFor(CA_PROTO_ECHO, m, 10);
    cli.skipped().clear();
}

void BM_Gets(benchmark::State &state)
{
    Session s;
    // Read-notify requests are packed back to back at 16 bytes each. Each carries i as its id, so
    // the replies can be told apart.
    std::vector<std::uint8_t> req(kBatch * 16);
    for (int i = 0; i < kBatch; ++i)
        caMsgReadNotifyRequest(req.data() + i * 16, 16, DBR_TIME_DOUBLE, 1, s.sid, i);
    // The whole batch goes out in one write. The iteration ends once kBatch replies are read.
    for (auto _ : state) {
        s.cli.sendBytes(req.data(), req.size());
        CasMsg m;
        for (int i = 0; i < kBatch; ++i)
            if (!s.cli.waitFor(CA_PROTO_READ_NOTIFY, m, 10))
                state.SkipWithError("reply missing");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["gets/s"] =
        benchmark::Counter(state.iterations() * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Gets)->UseRealTime();

void BM_Puts(benchmark::State &state)
{
    Session s;
    // Each write request takes 24 bytes: a 16-byte header plus one double.
    std::vector<std::uint8_t> req(kBatch * 24);
    double v = 1.0;
    for (int i = 0; i < kBatch; ++i)
        caMsgWrite(req.data() + i * 24, 24, DBR_DOUBLE, 1, s.sid, 1, &v);
    for (auto _ : state) {
        s.cli.sendBytes(req.data(), req.size());
        syncEcho(s.cli);  // the server has applied every put of the batch
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["puts/s"] =
        benchmark::Counter(state.iterations() * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Puts)->UseRealTime();

void BM_MonitorUpdates(benchmark::State &state)
{
    Session s;
    // Subscribes to value changes. The wait below takes the first update, so it is not counted in
    // the loop.
    s.cli.sendMsg([&](std::uint8_t *b, std::size_t n) {
        return caMsgEventAdd(b, n, DBR_TIME_DOUBLE, 1, s.sid, 5, DBE_VALUE);
    });
    CasMsg m;
    s.cli.waitFor(CA_PROTO_EVENT_ADD, m, 10);
    long updates = 0;
    double value = 0;
    for (auto _ : state) {
        // Each put processes the record; the update queue may merge some under load.
        for (int i = 0; i < kBatch; ++i)
            casPutDouble("cas:soft", ++value);
        // Reads updates until one carries the batch's last value. Because updates may be merged,
        // updates can rise by fewer than kBatch.
        for (;;) {
            if (!s.cli.waitFor(CA_PROTO_EVENT_ADD, m, 10)) {
                state.SkipWithError("update missing");
                break;
            }
            ++updates;
            std::vector<double> h = casHost(m);
            if (!h.empty() && reinterpret_cast<const dbr_time_double *>(h.data())->value == value)
                break;
        }
    }
    state.SetItemsProcessed(updates);
    state.counters["updates/s"] = benchmark::Counter(updates, benchmark::Counter::kIsRate);
    // Fraction of puts that reached the client as updates. For example, 50 updates for 100 puts
    // gives 0.5, and 1.0 means none were merged.
    state.counters["delivered"] =
        static_cast<double>(updates) / (static_cast<double>(state.iterations()) * kBatch);
}
BENCHMARK(BM_MonitorUpdates)->UseRealTime();

void BM_ChannelConnections(benchmark::State &state)
{
    Session s;
    std::vector<std::uint8_t> create(kBatch * 32);
    std::size_t len = 0;
    // Each create request is written at the current end, and the builder's returned length sets
    // the next position. The final total trims the buffer.
    for (int i = 0; i < kBatch; ++i)
        len += caMsgCreateChanRequest(create.data() + len, create.size() - len, "cas:soft.EGU",
                                      1000 + i, CA_MINOR_PROTOCOL_REVISION);
    create.resize(len);
    for (auto _ : state) {
        s.cli.sendBytes(create.data(), create.size());
        std::vector<std::uint8_t> clear(kBatch * 16);
        CasMsg m;
        for (int i = 0; i < kBatch; ++i) {
            if (!s.cli.waitFor(CA_PROTO_CREATE_CHAN, m, 10)) {
                state.SkipWithError("channel not created");
                break;
            }
            // Copies the reply's ids into a clear request for that channel, 16 bytes each.
            caMsgClearChannel(clear.data() + i * 16, 16, m.hdr.m_available, m.hdr.m_cid);
        }
        // Clearing is left out of the timing, so only creation is measured, yet channels do not
        // accumulate across iterations.
        state.PauseTiming();
        s.cli.sendBytes(clear.data(), clear.size());
        for (int i = 0; i < kBatch; ++i)
            s.cli.waitFor(CA_PROTO_CLEAR_CHANNEL, m, 10);
        s.cli.skipped().clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["connections/s"] =
        benchmark::Counter(state.iterations() * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChannelConnections)->UseRealTime();

} // namespace

// The IOC is started before any benchmark and stopped after all of them. Each benchmark opens its
// own Session.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    casStartIoc();
    benchmark::RunSpecifiedBenchmarks();
    casStopIoc();
    benchmark::Shutdown();
    return 0;
}
