// IOC statistics, Linux: CPU load, memory and descriptors from /proc.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include "devIocStats.h"
#include "devIocStatsPvt.h"

namespace {

// Base directory of every /proc read; devIocStatsSetProcRoot replaces it.
std::string procRoot = "/proc";

double monotonicNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Time source of the load intervals; devIocStatsSetClock replaces it, and a null pointer restores
// the monotonic clock.
double (*clockNow)() = monotonicNow;

std::string procPath(const char *name)
{
    return procRoot + "/" + name;
}

long configuredCpus()
{
    long n = sysconf(_SC_NPROCESSORS_CONF);
    // A failed or non-positive answer counts as one CPU, so the 100/cpus scale never divides by
    // zero.
    return n > 0 ? n : 1;
}

double ticksPerSecond()
{
    long t = sysconf(_SC_CLK_TCK);
    // Falls back to 100 ticks per second when sysconf fails.
    return t > 0 ? double(t) : 100.0;
}

// Busy seconds of the whole machine: user, nice and system ticks.
double cpuFromProc()
{
    unsigned long user = 0, nice = 0, sys = 0;
    if (FILE *f = fopen(procPath("stat").c_str(), "r")) {
        // Only an empty input (EOF) zeroes the counts; a partial match keeps the fields read, and
        // the others stay 0.
        if (fscanf(f, "cpu %lu %lu %lu", &user, &nice, &sys) < 0)
            user = nice = sys = 0;
        fclose(f);
    }
    // Example: 1000 + 50 + 250 ticks at 100 per second give 13 busy seconds; a missing file gives
    // 0.
    return double(user + nice + sys) / ticksPerSecond();
}

// Busy seconds of this process: its user and system ticks.
double usageFromProc()
{
    unsigned long utime = 0, stime = 0;
    if (FILE *f = fopen(procPath("self/stat").c_str(), "r")) {
        // The name is in parentheses and may hold blanks: read the fields after its end.
        char line[1024];
        if (fgets(line, sizeof line, f)) {
            // The last ')' ends the name, so a name such as "my ioc (main)" still leaves the
            // fields that follow it.
            if (const char *p = strrchr(line, ')')) {
                char state;
                int ppid, pgrp, session, tty, tpgid;
                unsigned flags;
                unsigned long minflt, cminflt, majflt, cmajflt;
                // Skips state to cmajflt; utime and stime come 12th and 13th after the name, and
                // any shorter read zeroes both.
                if (sscanf(p + 1, " %c %d %d %d %d %d %u %lu %lu %lu %lu %lu %lu", &state, &ppid,
                           &pgrp, &session, &tty, &tpgid, &flags, &minflt, &cminflt, &majflt,
                           &cmajflt, &utime, &stime) != 13)
                    utime = stime = 0;
            }
        }
        fclose(f);
    }
    return double(utime + stime) / ticksPerSecond();
}

// Clock time and busy seconds at the last reading; one instance for the machine, one for this
// process.
struct LoadClock {
    double time = 0;
    double busy = 0;
};
LoadClock cpuPrev, procPrev;
// Percent per busy second per second, set by devIocStatsInitCpuUtilization; 100 until then.
double scale = 100.0;
long pagesize = 4096;

// Busy fraction over the interval since the last reading; no interval gives no load.
double loadSince(LoadClock &prev, double busy, double factor)
{
    double now = clockNow();
    double elapsed = now - prev.time;
    // Example: 1 busy second more over 2 s with factor 25 (4 CPUs) gives 12.5; no time passed, or
    // time going back, gives 0.
    double load = elapsed > 0 ? (busy - prev.busy) * factor / elapsed : 0.0;
    // The reading becomes the new start even when elapsed was 0.
    prev.time = now;
    prev.busy = busy;
    return load;
}

} // namespace

extern "C" {

void devIocStatsSetProcRoot(const char *root)
{
    // A null or empty root restores /proc.
    procRoot = root && *root ? root : "/proc";
}

void devIocStatsSetClock(double (*now)(void))
{
    clockNow = now ? now : monotonicNow;
}

int devIocStatsInitCpuUsage(void)
{
    // Without this, the first reading counts from the zero time and zero busy of the static start
    // values.
    cpuPrev.time = clockNow();
    cpuPrev.busy = cpuFromProc();
    return 0;
}

int devIocStatsGetCpuUsage(loadInfo *pval)
{
    // 100 / cpus turns busy seconds per second into percent of all configured CPUs.
    pval->cpuLoad = loadSince(cpuPrev, cpuFromProc(), 100.0 / double(configuredCpus()));
    return 0;
}

int devIocStatsInitCpuUtilization(loadInfo *pval)
{
    procPrev.time = clockNow();
    procPrev.busy = usageFromProc();
    long cpus = configuredCpus();
    // The CPU count is fixed here; later readings use this scale.
    scale = 100.0 / double(cpus);
    pval->noOfCpus = cpus;
    return 0;
}

int devIocStatsGetCpuUtilization(loadInfo *pval)
{
    pval->iocLoad = loadSince(procPrev, usageFromProc(), scale);
    return 0;
}

int devIocStatsInitFDUsage(void)
{
    return 0;
}

int devIocStatsGetFDUsage(fdInfo *pval)
{
    DIR *dir = opendir(procPath("self/fd").c_str());
    if (!dir)
        return -1;
    int count = 0;
    // Every entry is counted, including "." and "..".
    while (readdir(dir))
        ++count;
    if (closedir(dir))
        return -1;
    // Not counted: "." and ".." and the descriptor of the directory being read.
    pval->used = count - 3;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim))
        return -1;
    // An unlimited limit is shown as the largest int.
    pval->max = lim.rlim_cur == RLIM_INFINITY ? 0x7fffffff : int(lim.rlim_cur);
    return 0;
}

int devIocStatsInitMemUsage(void)
{
    long p = sysconf(_SC_PAGESIZE);
    // Falls back to 4096 bytes when sysconf fails.
    pagesize = p > 0 ? p : 4096;
    return 0;
}

int devIocStatsGetMemUsage(memInfo *pval)
{
    unsigned long size = 0, resident = 0;
    if (FILE *f = fopen(procPath("self/statm").c_str(), "r")) {
        // A short read leaves the allocated size at 0.
        if (fscanf(f, "%lu %lu", &size, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    pval->numBytesAlloc = double(resident) * double(pagesize);

    double total = 0, freeBytes = 0;
    if (FILE *f = fopen(procPath("meminfo").c_str(), "r")) {
        // Line by line, so that a line without a unit cannot shift the fields of the next.
        char line[256];
        char name[32];
        unsigned long kb;
        int seen = 0;
        // Stops after four of the wanted names; a name repeated in the file counts again toward
        // the four.
        while (seen < 4 && fgets(line, sizeof line, f)) {
            // Lines without a name followed by a number are skipped.
            if (sscanf(line, "%31s %lu", name, &kb) != 2)
                continue;
            double bytes = double(kb) * 1024.0;
            if (!strcmp(name, "MemTotal:")) {
                total = bytes;
                ++seen;
            } else if (!strcmp(name, "MemFree:") || !strcmp(name, "Buffers:") ||
                       !strcmp(name, "Cached:")) {
                freeBytes += bytes;
                ++seen;
            }
        }
        fclose(f);
    }
    pval->numBytesTotal = total;
    pval->numBytesFree = freeBytes;
    return 0;
}

} // extern "C"
