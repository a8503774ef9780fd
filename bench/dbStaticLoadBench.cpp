/* Loading records through a substitution file: 100,000 records per run, reported as
 * records per second. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "dbStaticLib.h"
#include "dbStaticTestSupport.h"
#include "errlog.h"
#include "testTemp.h"

namespace fs = std::filesystem;

namespace {

constexpr int nRecords = 100000;

// Writes the template and the substitution file into a scratch directory once; both live as long
// as the object.
struct Files {
    VexaScratchDir dir{"dbStaticLoadBench"};
    std::string subs;
    Files()
    {
        // DESC falls back to a default built from DEV and SEC when no DESC is substituted.
        dir.write("ps.db", "record(tst, \"$(SYS):$(SEC):$(DEV)\") {\n"
                           "    field(DESC, \"$(DESC=Supply $(DEV) of $(SEC))\")\n"
                           "    field(SCAN, \"1 second\")\n"
                           "    field(INP, \"$(SYS):$(SEC):$(DEV):RAW PP MS\")\n"
                           "    field(VAL, \"$(N)\")\n"
                           "    field(MODE, \"On\")\n"
                           "    field(EGU, \"A\")\n"
                           "}\n");
        subs = (dir.path() / "ring.substitutions").string();
        std::ofstream out(subs);
        out << "global { SYS = \"RING\" }\n";
        out << "file \"" << (dir.path() / "ps.db").string() << "\" {\n";
        out << "    pattern { SEC, DEV, N }\n";
        // Each row gives SEC as S0 to S39 (i % 40), DEV as PS followed by i, and N as i. For
        // example, i = 41 gives RING:S1:PS41 with a VAL of 41, so all 100,000 record names differ.
        for (int i = 0; i < nRecords; i++)
            out << "    { \"S" << i % 40 << "\", \"PS" << i << "\", " << i << " }\n";
        out << "}\n";
    }
};

void loadSubstitutionFile(benchmark::State &state)
{
    // Static, so the files are written once, on the first call, and reused on every run.
    static Files files;
    for (auto _ : state) {
        // Freeing the database and reloading the definitions happen off the clock, so only
        // dbLoadTemplate is timed. Freeing on every pass also stops records from piling up and
        // names from colliding.
        state.PauseTiming();
        dbFreeBase(pdbbase);
        pdbbase = nullptr;
        tstLoadDefinitions();
        state.ResumeTiming();
        if (dbLoadTemplate(files.subs.c_str(), nullptr) != 0)
            state.SkipWithError("dbLoadTemplate failed");
    }
    state.SetItemsProcessed(state.iterations() * nRecords);
    // kIsRate divides the total records loaded by the elapsed time, giving records per second.
    state.counters["records/s"] =
        benchmark::Counter(double(state.iterations()) * nRecords, benchmark::Counter::kIsRate);
    // The last loaded database is freed so that the next run starts from an empty base.
    dbFreeBase(pdbbase);
    pdbbase = nullptr;
}

// Each run lasts at least 2 seconds, reported in milliseconds.
BENCHMARK(loadSubstitutionFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
