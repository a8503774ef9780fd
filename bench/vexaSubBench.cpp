// Polynomial conversions per second: current to field (vexaPoly) and field to current by
// damped Newton steps (vexaReversePoly), on a sub record built in memory.
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "subRecord.h"
#include "vexaSub.h"

namespace {

// Builds a sub record in memory whose dpvt points at the coefficient array and whose b is set to
// the coefficient count, so both benchmarks run the conversions without a database.
struct PolyRecord {
    PolyRecord(int ncoef)
    {
        std::strcpy(rec->name, "bench");
        for (int i = 0; i < ncoef; ++i)
            coef[i] = 1.0 / (i + 1);
        rec->dpvt = coef;
        rec->b = ncoef;
        rec->e = 100;
        rec->f = -100;
    }
    double coef[12] = {};
    std::unique_ptr<subRecord> rec{new subRecord{}};
};

void BM_vexaPoly(benchmark::State &state)
{
    PolyRecord p(static_cast<int>(state.range(0)));
    double current = 0;
    for (auto _ : state) {
        p.rec->val = current;
        vexaPoly(p.rec.get());
        benchmark::DoNotOptimize(p.rec->k);
        // current climbs from 0 in steps of 0.5, jumps to -50 once it passes 50, then climbs
        // again, so successive iterations convert different inputs.
        current = current > 50 ? -50 : current + 0.5;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_vexaPoly)->Arg(2)->Arg(4)->Arg(12);

void BM_vexaReversePoly(benchmark::State &state)
{
    PolyRecord p(4);
    p.rec->f = 1e-6;   // step tolerance
    p.rec->g = 100;    // iterations allowed
    double field = 1;
    long failures = 0;
    for (auto _ : state) {
        p.rec->e = field;
        p.rec->val = 0;
        failures += vexaReversePoly(p.rec.get()) != 0;
        benchmark::DoNotOptimize(p.rec->val);
        // field cycles from 1 to just past 20 in steps of 0.25, and every nonzero return is added
        // to the failed counter.
        field = field > 20 ? 1 : field + 0.25;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = static_cast<double>(failures);
}
BENCHMARK(BM_vexaReversePoly);

} // namespace

BENCHMARK_MAIN();
