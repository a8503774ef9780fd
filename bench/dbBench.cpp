// Run-time database: processing rate of a 1,000-record forward-link chain and the rate of
// subscription posting. Uses the run-time tests' own record type.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "dbEvent.h"
#include "dbLock.h"
#include "errlog.h"
#include "rtTestSupport.h"

namespace {

constexpr int kChain = 1000;

std::string writeChainDb()
{
    std::string path = "/tmp/dbBenchChain" + std::to_string(getpid()) + ".db";
    FILE *f = fopen(path.c_str(), "w");
    for (int i = 0; i < kChain; ++i) {
        fprintf(f, "record(rtTest, \"c%d\") {", i);
        if (i + 1 < kChain)
            fprintf(f, " field(FLNK, \"c%d\")", i + 1);
        fprintf(f, " }\n");
    }
    fprintf(f, "record(rtTest, \"posted\") {}\n");
    fclose(f);
    return path;
}

void BM_ForwardLinkChain(benchmark::State &state)
{
    eltc(0);
    std::string path = writeChainDb();
    rtStart({{path, ""}});
    unlink(path.c_str());
    auto *head = reinterpret_cast<dbCommon *>(rtRecord("c0"));
    for (auto _ : state) {
        dbScanLock(head);
        dbProcess(head);
        dbScanUnlock(head);
    }
    state.SetItemsProcessed(state.iterations() * kChain);
    state.SetLabel("items = records processed");
    rtStop();
}
BENCHMARK(BM_ForwardLinkChain)->Unit(benchmark::kMicrosecond);

std::atomic<long> gDelivered{0};

void countEvent(void *, dbAddr *, int, db_field_log *) { ++gDelivered; }

// Posting a value change to `subscribers` subscriptions of one context.
void BM_PostEvents(benchmark::State &state)
{
    eltc(0);
    std::string path = writeChainDb();
    rtStart({{path, ""}});
    unlink(path.c_str());
    dbEventCtx ctx = db_init_events();
    db_start_events(ctx, "benchEvents", nullptr, nullptr, 50);
    dbAddr addr = rtAddr("posted");
    std::vector<dbEventSubscription> subs;
    for (int i = 0; i < state.range(0); ++i) {
        subs.push_back(db_add_event(ctx, &addr, countEvent, nullptr, DBE_VALUE));
        db_event_enable(subs.back());
    }
    rtTestRecord *prec = rtRecord("posted");
    auto *pdbc = reinterpret_cast<dbCommon *>(prec);
    gDelivered = 0;
    for (auto _ : state) {
        dbScanLock(pdbc);
        prec->val += 1;
        db_post_events(prec, &prec->val, DBE_VALUE);
        dbScanUnlock(pdbc);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["delivered"] = static_cast<double>(gDelivered.load());
    state.SetLabel("items = events posted");
    for (auto s : subs)
        db_cancel_event(s);
    db_close_events(ctx);
    rtStop();
}
BENCHMARK(BM_PostEvents)->Arg(1)->Arg(10)->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
