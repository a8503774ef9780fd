// Calc engine and calc record throughput: expression evaluations per second, expression
// compilations per second, and calc records processed per second in a running database.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "dbAccess.h"
#include "dbLock.h"
#include "dbStaticLib.h"
#include "errlog.h"
#include "iocInit.h"
#include "postfix.h"
#include "testTemp.h"

// SetUp calls this right after reading calcBench.dbd and before any records are loaded.
extern "C" int calcBench_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

// The benchmarks pick an entry by index through DenseRange(0, 3). The last entry assigns to C and
// D before it compares them.
const char *const expressions[] = {
    "A+B",
    "A*B+C/(D-1)>E?SIN(F):MAX(G,H,I)",
    "(A-B)*0.5+ABS(C)-NINT(D*100)/100",
    "C:=A+B;D:=C*2;C>D?C:D",
};

void BM_CalcPerform(benchmark::State &state)
{
    const char *expr = expressions[state.range(0)];
    // The buffer is sized by the postfix library's macro for an infix expression of 100
    // characters, which is longer than any entry above.
    char code[INFIX_TO_POSTFIX_SIZE(100)];
    short error;
    // postfix returns nonzero when it fails, and error then holds the code that calcErrorStr turns
    // into text. The run is skipped rather than timing code that was never compiled.
    if (postfix(expr, code, &error)) {
        state.SkipWithError(calcErrorStr(error));
        return;
    }
    // Inputs A through L start at 1 through 12.
    double args[CALCPERFORM_NARGS] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    double result = 0;
    for (auto _ : state) {
        // Nudging A by 1e-9 on each pass keeps result from being the same value every time.
        args[0] += 1e-9;
        calcPerform(args, &result, code);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(expr);
}
BENCHMARK(BM_CalcPerform)->DenseRange(0, 3);

void BM_Postfix(benchmark::State &state)
{
    const char *expr = expressions[state.range(0)];
    char code[INFIX_TO_POSTFIX_SIZE(100)];
    short error;
    for (auto _ : state) {
        postfix(expr, code, &error);
        benchmark::DoNotOptimize(code);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(expr);
}
BENCHMARK(BM_Postfix)->DenseRange(0, 3);

// A calc record reading four other records through database links.
class CalcIoc : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State &) override
    {
        std::string src = __FILE__;
        std::string top = src.substr(0, src.rfind('/')) + "/..";
        // For a source at .../bench/calcBench.cpp, top is .../bench/.., and the search path lists
        // three directories separated by colons.
        std::string path = top + "/base/rec/test:" + top + "/base/rec:" + top + "/base/db";
        if (dbReadDatabase(&pdbbase, "calcBench.dbd", path.c_str(), nullptr))
            std::abort();
        calcBench_registerRecordDeviceDriver(pdbbase);
        long loaded;
        {
            // std::abort() skips destructors: gone before it can be called.
            VexaScratchDir scratch("calcBench");
            const std::string file = scratch.path() / "calcBench.db";
            FILE *f = std::fopen(file.c_str(), "w");
            // Four input records, bench:in0 to bench:in3, each with a constant CALC of 1 to 4.
            // PINI YES makes them process once at iocInit, so they hold the values 1 to 4.
            for (int i = 0; i < 4; ++i)
                std::fprintf(f, "record(calc, \"bench:in%d\") { field(CALC, \"%d\") field(PINI, \"YES\") }\n",
                             i, i + 1);
            // bench:calc takes A to D from the four input records and E and F as constants. An
            // MDEL of -1 makes it post a monitor on every processing.
            std::fprintf(f, "record(calc, \"bench:calc\") {\n"
                            "  field(CALC, \"A*B+C/(D-1)>E?SIN(F):MAX(G,H,I)\")\n"
                            "  field(INPA, \"bench:in0\") field(INPB, \"bench:in1\")\n"
                            "  field(INPC, \"bench:in2\") field(INPD, \"bench:in3\")\n"
                            "  field(INPE, \"5\") field(INPF, \"0.5\")\n"
                            "  field(HIHI, \"100\") field(HHSV, \"MAJOR\") field(MDEL, \"-1\")\n"
                            "}\n");
            std::fclose(f);
            // The result is kept in loaded and checked only after the scratch directory has gone.
            loaded = dbLoadRecords(file.c_str(), nullptr);
        }
        if (loaded)
            std::abort();
        if (iocInit())
            std::abort();
        // The address is resolved once here; the benchmark reads only its precord.
        if (dbNameToAddr("bench:calc", &addr_))
            std::abort();
    }
    void TearDown(const benchmark::State &) override
    {
        // iocShutdown runs before the database is freed, so no record is in use when dbFreeBase
        // releases it.
        iocShutdown();
        errlogFlush();
        dbFreeBase(pdbbase);
        pdbbase = nullptr;
    }

protected:
    dbAddr addr_;
};

BENCHMARK_F(CalcIoc, BM_CalcRecordProcess)(benchmark::State &state)
{
    dbCommon *prec = addr_.precord;
    for (auto _ : state) {
        // dbProcess is called with the record's lock set held, as the database requires.
        dbScanLock(prec);
        dbProcess(prec);
        dbScanUnlock(prec);
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK_MAIN();
