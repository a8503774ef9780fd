// Loading a database and iocInit, at 10,000 to 200,000 records: the time per record must not
// grow with the size. The mix: passive records, periodic ones at every rate and at mixed
// phases, event and I/O Intr records, records with input and forward links, PINI records
// and aliases. Counters: "us/record" is the load plus iocInit time per record, split into
// "load" (dbLoadRecords) and "init" (iocInit); "x10k" compares it with the 10,000-record run.
// The CaLinks variant adds one Channel Access link in twenty records, to names no server
// has: its iocInit includes the fixed half second that links get to connect.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

#include "dbStaticLib.h"
#include "errlog.h"
#include "iocInit.h"
#include "rtTestSupport.h"
#include "testTemp.h"

namespace {

const char *const kPeriods[] = {"10 second", "5 second", "2 second", "1 second",
                                ".5 second", ".2 second", ".1 second"};

std::string writeDb(const VexaScratchDir &dir, int n, bool caLinks)
{
    const std::string path = dir.path() / "records.db";
    FILE *f = fopen(path.c_str(), "w");
    for (int i = 0; i < n; ++i) {
        fprintf(f, "record(rtTest, \"r%d\") {", i);
        int phas = (i * 7) % 11 - 5;
        int k = i % 20;
        if (k < 8) {
            // Half of them at one second, as in most databases; the rest at every rate.
            const char *period = (i / 20) % 2 ? kPeriods[(i / 40) % 7] : "1 second";
            fprintf(f, " field(SCAN, \"%s\") field(PHAS, \"%d\")", period, phas);
        } else if (k < 10) {
            fprintf(f, " field(SCAN, \"I/O Intr\") field(DTYP, \"Intr Test\") field(PHAS, \"%d\")",
                    phas);
        } else if (k == 10) {
            fprintf(f, " field(SCAN, \"Event\") field(EVNT, \"%d\") field(PHAS, \"%d\")",
                    1 + (i / 20) % 5, phas);
        } else if (k < 15) {
            // Input links in both directions through the file, some processing their source.
            fprintf(f, " field(INP, \"r%d%s\")", int((i * 7919LL) % n), i % 3 ? " NPP" : " PP MS");
        } else if (k == 15 && caLinks) {
            fprintf(f, " field(INP, \"elsewhere:r%d CA\")", i);
        } else if (k == 16) {
            fprintf(f, " field(FLNK, \"r%d\")", (i + 1) % n);
        } else if (k == 17) {
            fprintf(f, " field(PINI, \"YES\") field(PHAS, \"%d\")", phas);
        }
        fprintf(f, " }\n");
        if (i % 50 == 17)
            fprintf(f, "alias(\"r%d\", \"r%d:alias\")\n", i, i);
    }
    fclose(f);
    return path;
}

std::map<std::pair<bool, int>, double> gPerRecord;   // us per record, by variant and size

void measure(benchmark::State &state, bool caLinks)
{
    eltc(0);
    int n = static_cast<int>(state.range(0));
    VexaScratchDir scratch("iocInitBench");
    std::string path = writeDb(scratch, n, caLinks);
    // One untimed round first: every size is then measured on a heap that has grown to it,
    // not on the first touch of fresh pages (which the smaller sizes would mostly skip).
    rtStart({}, false);
    if (dbLoadRecords(path.c_str(), nullptr) != 0 || iocInit() != 0)
        state.SkipWithError("load or iocInit failed");
    rtStop();
    double total = 0, load = 0;
    for (auto _ : state) {
        rtStart({}, false);   // the definitions: the same for every size
        auto t0 = std::chrono::steady_clock::now();
        if (dbLoadRecords(path.c_str(), nullptr) != 0) {
            state.SkipWithError("dbLoadRecords failed");
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        if (iocInit() != 0) {
            state.SkipWithError("iocInit failed");
            break;
        }
        auto t2 = std::chrono::steady_clock::now();
        double s = std::chrono::duration<double>(t2 - t0).count();
        state.SetIterationTime(s);
        total += s;
        load += std::chrono::duration<double>(t1 - t0).count();
        rtStop();
    }
    if (state.iterations() == 0)
        return;
    double per = 1e6 / double(state.iterations()) / n;
    double us = total * per;
    gPerRecord[{caLinks, n}] = us;
    state.counters["us/record"] = us;
    state.counters["load"] = load * per;
    state.counters["init"] = (total - load) * per;
    auto base = gPerRecord.find({caLinks, 10000});
    if (base != gPerRecord.end())
        state.counters["x10k"] = us / base->second;
}

// Caught here, so that the database file goes with the run.
void loadAndInit(benchmark::State &state, bool caLinks)
{
    try {
        measure(state, caLinks);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
    }
}

void BM_LoadAndInit(benchmark::State &state) { loadAndInit(state, false); }
void BM_LoadAndInitCaLinks(benchmark::State &state) { loadAndInit(state, true); }

BENCHMARK(BM_LoadAndInit)
    ->Arg(10000)->Arg(100000)->Arg(200000)
    ->UseManualTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndInitCaLinks)
    ->Arg(10000)->Arg(100000)->Arg(200000)
    ->UseManualTime()->MinTime(3.0)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The links' client searches on loopback only, wherever this runs.
    setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
    setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
