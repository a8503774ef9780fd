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
#include "testTemp.h"

namespace {

constexpr int kChain = 1000;

// Starts the database of the chain from a file that is gone once loaded; false, with the
// run marked failed, when it does not start (caught here: uncaught, the file would stay).
bool startChain(benchmark::State &state)
{
    try {
        VexaScratchDir scratch("dbBench");
        std::string db;
        for (int i = 0; i < kChain; ++i)
            db += "record(rtTest, \"c" + std::to_string(i) + "\") {" +
                  (i + 1 < kChain ? " field(FLNK, \"c" + std::to_string(i + 1) + "\")" : "") + " }\n";
        db += "record(rtTest, \"posted\") {}\n";
        rtStart({{scratch.write("chain.db", db), ""}});
        return true;
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return false;
    }
}

void BM_ForwardLinkChain(benchmark::State &state)
{
    eltc(0);
    if (!startChain(state))
        return;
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
    if (!startChain(state))
        return;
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
