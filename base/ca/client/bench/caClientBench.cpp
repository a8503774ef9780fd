// The Channel Access client against the IOC's own server, one circuit on loopback: gets,
// puts and monitor updates per second, and channel connections per second. Run inside a
// private network namespace: unshare -n bash -c 'ip link set lo up; ./caClientBench'
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "caClientTestUtil.h"
#include "cadef.h"

namespace {

constexpr int kBatch = 100;

struct Context {
    Context() { ca_context_create(ca_enable_preemptive_callback); }
    ~Context() { ca_context_destroy(); }
    chid connect(const char *name)
    {
        chid ch = nullptr;
        ca_create_channel(name, nullptr, nullptr, 0, &ch);
        if (ca_pend_io(5.0) != ECA_NORMAL)
            std::fprintf(stderr, "caClientBench: %s does not connect\n", name);
        return ch;
    }
};

void BM_Gets(benchmark::State &state)
{
    Context c;
    chid ch = c.connect("cac:soft");
    std::vector<dbr_time_double> v(kBatch);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            ca_array_get(DBR_TIME_DOUBLE, 1, ch, &v[i]);
        if (ca_pend_io(10.0) != ECA_NORMAL)
            state.SkipWithError("gets not answered");
    }
    state.counters["gets/s"] =
        benchmark::Counter(state.iterations() * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Gets)->UseRealTime();

void BM_Puts(benchmark::State &state)
{
    Context c;
    chid ch = c.connect("cac:put");
    dbr_double_t d = 1, back;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            ca_array_put(DBR_DOUBLE, 1, ch, &d);
        // A get behind them: the server has taken every put once it answers.
        ca_array_get(DBR_DOUBLE, 1, ch, &back);
        if (ca_pend_io(10.0) != ECA_NORMAL)
            state.SkipWithError("puts not taken");
    }
    state.counters["puts/s"] =
        benchmark::Counter(state.iterations() * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Puts)->UseRealTime();

std::atomic<long> gUpdates{0};
void onUpdate(event_handler_args) { ++gUpdates; }

void BM_MonitorUpdates(benchmark::State &state)
{
    Context c;
    chid ch = c.connect("cac:put");
    evid ev;
    ca_create_subscription(DBR_TIME_DOUBLE, 1, ch, DBE_VALUE, onUpdate, nullptr, &ev);
    ca_flush_io();
    gUpdates = 0;
    double v = 0;
    for (auto _ : state) {
        // Every put processes the record and posts a change.
        for (int i = 0; i < kBatch; ++i)
            cacPutDouble("cac:put", ++v);
    }
    // Let what is on its way arrive, then count only what was delivered.
    long before;
    do {
        before = gUpdates;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (gUpdates != before);
    state.counters["updates/s"] = benchmark::Counter(static_cast<double>(gUpdates.load()),
                                                     benchmark::Counter::kIsRate);
    state.counters["delivered"] = static_cast<double>(gUpdates.load()) /
                                  static_cast<double>(state.iterations() * kBatch);
    ca_clear_subscription(ev);
}
BENCHMARK(BM_MonitorUpdates)->UseRealTime();

void BM_Connections(benchmark::State &state)
{
    Context c;
    std::vector<chid> chans(kBatch);
    for (auto _ : state) {
        for (auto &ch : chans)
            ca_create_channel("cac:soft", nullptr, nullptr, 0, &ch);
        if (ca_pend_io(10.0) != ECA_NORMAL)
            state.SkipWithError("channels not connected");
        state.PauseTiming();
        for (auto ch : chans)
            ca_clear_channel(ch);
        ca_flush_io();
        state.ResumeTiming();
    }
    state.counters["connections/s"] =
        benchmark::Counter(state.iterations() * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Connections)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    cacStartIoc();
    benchmark::RunSpecifiedBenchmarks();
    cacStopIoc();
    benchmark::Shutdown();
    return 0;
}
