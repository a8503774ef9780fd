// The kernel's records as the stand-in reports them: the host process's own figures, or what
// a test set (see <kernelSim.h>).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <kernelSim.h>

#include "classicPvt.h"

namespace {

using Clock = std::chrono::steady_clock;
// Process start instant. The host IDLE figure is the wall time since this point minus the CPU time
// the whole process has used.
const Clock::time_point started = Clock::now();

// A thread declared by a test. Its reported CPU time is baseNs plus permille thousandths of the
// wall time since `since`. Example: ms 40 and permille 250, read 2 s later, gives 40 ms + 2000 ms
// × 250 / 1000 = 540 ms.
struct SimThread {
    std::string name;
    rtems_id id;
    int permille = 0;
    uint64_t baseNs = 0;      // used before `since`
    Clock::time_point since;  // from when permille applies
    uint32_t stackSize = 0, stackUsed = 0;
    bool suspended = false;
};

// Error counters reported as given by rtems_kernel_interfaces. kernelSimInterface updates an entry
// with a matching name in place, so names stay unique.
struct Interface {
    std::string name;
    uint32_t ierrors, oerrors;
};

// All figures a test can override. heapSet and descriptorsSet choose between the set values and
// live host readings, while hostThreads adds or drops the host-derived entries. kernelSimReset
// brings back these defaults.
struct Facts {
    bool hostThreads = true;
    std::vector<SimThread> threads;
    // Index for the next declared thread's id. It starts at 0x100, so declared threads never share
    // an id with the host IDLE entry, which uses index 1.
    uint32_t nextSimIndex = 0x100;
    bool descriptorsSet = false;
    uint32_t descOpen = 0, descSize = 0;
    bool heapSet = false;
    rtems_kernel_heap_info heap{};
    rtems_kernel_heap_info workspace{};
    uint32_t workspaceSize = 0;
    rtems_kernel_mbstat mbstat{};
    std::vector<Interface> interfaces;
    // Raised with std::max on every host thread report, so a momentary rise in busy time cannot
    // pull it down.
    uint64_t hostIdleNs = 0;  // never goes back
};

// Guards every Facts access. rtems_kernel_threads and rtems_kernel_descriptors let it go before
// they read /proc or the classic task table.
std::mutex lock;
Facts &facts()
{
    // Allocated once and never destroyed, so calls made while other statics are being torn down
    // still find it.
    static auto *f = new Facts;
    return *f;
}

// Saturates into 32 bits: any negative value becomes 0, and anything above 4294967295 becomes
// 0xFFFFFFFF.
uint32_t clamp32(long long v)
{
    return v < 0 ? 0 : v > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(v);
}

timespec fromNs(uint64_t ns)
{
    timespec ts;
    ts.tv_sec = time_t(ns / 1000000000u);
    ts.tv_nsec = long(ns % 1000000000u);
    return ts;
}

uint64_t sinceNs(Clock::time_point t)
{
    // Elapsed time floored at zero, so a negative difference can never wrap into a huge unsigned
    // count.
    auto d = Clock::now() - t;
    return d.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Linear search by exact name, where a null name matches nothing. The caller must hold `lock`,
// because the pointer returned points into the threads vector.
SimThread *findSim(const char *name)
{
    if (!name)
        return nullptr;
    for (auto &t : facts().threads)
        if (t.name == name)
            return &t;
    return nullptr;
}

/* One host thread: its name and processor time from /proc. */
bool hostThread(pid_t tid, std::string &name, uint64_t &cpuNs)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
    FILE *f = std::fopen(path, "r");
    if (!f)
        return false;
    char line[1024];
    bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!ok)
        return false;
    // The name runs from the first '(' to the last ')', so a thread name that itself contains a
    // parenthesis is still taken whole.
    const char *open = std::strchr(line, '(');
    const char *close = std::strrchr(line, ')');
    if (!open || !close || close < open)
        return false;
    name.assign(open + 1, close);
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state, then 10 numbers, then user and system ticks.
    if (std::sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2)
        return false;
    long hz = sysconf(_SC_CLK_TCK);
    // Ticks become nanoseconds at the host tick rate, or at 100 per second if sysconf fails.
    // Example: 250 ticks at 100 Hz is 250 × 10,000,000 ns = 2.5 s.
    cpuNs = uint64_t(utime + stime) * (1000000000u / uint64_t(hz > 0 ? hz : 100));
    return true;
}

// Every numeric entry of /proc/self/task, that is each thread id of the process, in ascending
// order. The list is empty if the directory cannot be opened.
std::vector<pid_t> hostThreadIds()
{
    std::vector<pid_t> ids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
                ids.push_back(pid_t(std::atoi(e->d_name)));
        closedir(d);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

rtems_id objectId(uint32_t api, uint32_t index)
{
    // The api goes in bits 24 and up, a fixed 1 in bits 16 to 23, and only the low 16 bits of
    // index. Example: api 2 and index 5 give 0x02010005.
    return (api << 24) | (1u << 16) | (index & 0xFFFF);
}

void fillName(rtems_kernel_thread &t, const std::string &name)
{
    // snprintf truncates to the fixed field and always adds the terminator.
    std::snprintf(t.name, sizeof t.name, "%s", name.c_str());
}

} // namespace

extern "C" {

// Declared entries are copied under the lock. The host part is read after the lock is released,
// and visit runs only once no lock is held. Order: IDLE and declared threads, then classic tasks,
// then the other host threads.
void rtems_kernel_threads(void (*visit)(const rtems_kernel_thread *, void *), void *arg)
{
    std::vector<rtems_kernel_thread> list;
    bool host;
    {
        std::lock_guard guard(lock);
        Facts &f = facts();
        host = f.hostThreads;
        if (host) {
            timespec ts{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
            uint64_t busy = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
            uint64_t wall = sinceNs(started);
            // Example: 10 s of wall time with 3 s busy gives 7 s idle. When busy exceeds wall, as
            // with several threads on several CPUs, the difference is 0 and the earlier figure
            // stays.
            f.hostIdleNs = std::max(f.hostIdleNs, wall > busy ? wall - busy : 0);
            rtems_kernel_thread idle{};
            idle.id = objectId(RTEMS_KERNEL_API_INTERNAL, 1);
            idle.api = RTEMS_KERNEL_API_INTERNAL;
            fillName(idle, "IDLE");
            idle.cpu_time_used = fromNs(f.hostIdleNs);
            idle.priority = 255;
            list.push_back(idle);
        }
        for (auto &s : f.threads) {
            rtems_kernel_thread t{};
            t.id = s.id;
            t.api = RTEMS_KERNEL_API_INTERNAL;
            fillName(t, s.name);
            t.cpu_time_used = fromNs(s.baseNs + sinceNs(s.since) * uint64_t(s.permille) / 1000u);
            t.priority = 255;
            t.suspended = s.suspended;
            t.stack_size = s.stackSize;
            t.stack_used = s.stackUsed;
            list.push_back(t);
        }
    }
    if (host) {
        // Classic tasks first, in id order, then the other threads of the process.
        auto classic = rtemsSim::classicTasks();
        std::map<pid_t, rtemsSim::TaskFacts> byTid;
        for (auto &c : classic) {
            rtems_kernel_thread t{};
            t.id = c.id;
            t.api = RTEMS_KERNEL_API_CLASSIC;
            std::string name;
            uint64_t ns = 0;
            // Without a host thread, or when its /proc entry cannot be read, the name comes from
            // the four bytes of the classic name and the CPU time stays 0.
            if (!c.tid || !hostThread(c.tid, name, ns)) {
                char n[5] = {char(c.name >> 24), char(c.name >> 16), char(c.name >> 8), char(c.name), 0};
                name = n;
            }
            fillName(t, name);
            t.cpu_time_used = fromNs(ns);
            t.priority = c.priority;
            t.suspended = c.suspended;
            t.stack_size = clamp32((long long)c.stackSize);
            list.push_back(t);
            // Remembered so that the pass over host threads below does not list the same thread
            // again as a POSIX one.
            if (c.tid)
                byTid[c.tid] = c;
        }
        for (pid_t tid : hostThreadIds()) {
            if (byTid.count(tid))
                continue;
            std::string name;
            uint64_t ns = 0;
            if (!hostThread(tid, name, ns))
                continue;
            rtems_kernel_thread t{};
            t.id = objectId(RTEMS_KERNEL_API_POSIX, uint32_t(tid));
            t.api = RTEMS_KERNEL_API_POSIX;
            fillName(t, name);
            t.cpu_time_used = fromNs(ns);
            t.priority = 100;
            list.push_back(t);
        }
    }
    for (auto &t : list)
        visit(&t, arg);
}

// Figures set by a test win. Otherwise mallinfo2 gives the ordinary free chunk count, the free
// bytes, and the used bytes including mmapped blocks; the largest free block stays 0.
void rtems_kernel_malloc_heap(rtems_kernel_heap_info *info)
{
    std::lock_guard guard(lock);
    if (facts().heapSet) {
        *info = facts().heap;
        return;
    }
    struct mallinfo2 m = mallinfo2();
    *info = {};
    info->Free.number = clamp32((long long)m.ordblks);
    info->Free.total = clamp32((long long)m.fordblks);
    info->Used.total = clamp32((long long)(m.uordblks + m.hblkhd));
}

// Only test-set values are reported, and all are zero after a reset.
void rtems_kernel_workspace(rtems_kernel_heap_info *info, uint32_t *configured_size)
{
    std::lock_guard guard(lock);
    *info = facts().workspace;
    *configured_size = facts().workspaceSize;
}

// Gives the first task in classicTasks order whose id is greater than `after`, so an `after` of 0
// yields the first task. RTEMS_INVALID_ID means none is left.
rtems_status_code rtems_kernel_next_task(rtems_id after, rtems_id *next)
{
    for (auto &t : rtemsSim::classicTasks())
        if (t.id > after) {
            *next = t.id;
            return RTEMS_SUCCESSFUL;
        }
    return RTEMS_INVALID_ID;
}

void rtems_kernel_descriptors(uint32_t *open, uint32_t *size)
{
    {
        std::lock_guard guard(lock);
        if (facts().descriptorsSet) {
            *open = facts().descOpen;
            *size = facts().descSize;
            return;
        }
    }
    uint32_t n = 0;
    // Counts every entry that does not start with '.', that is each open descriptor of the
    // process.
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
        // The descriptor opendir holds appears in its own listing, so one is taken off.
        if (n)
            --n;  // the directory being read
    }
    rlimit lim{};
    *open = n;
    *size = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? clamp32((long long)std::min<rlim_t>(lim.rlim_cur, 0xFFFFFFFFu)) : n;
}

void rtems_kernel_mbufs(rtems_kernel_mbstat *stat)
{
    std::lock_guard guard(lock);
    *stat = facts().mbstat;
}

void rtems_kernel_interfaces(void (*visit)(const char *, uint32_t, uint32_t, void *), void *arg)
{
    std::vector<Interface> list;
    {
        std::lock_guard guard(lock);
        // Copied under the lock, so visit runs without it and may call back into these functions.
        list = facts().interfaces;
    }
    for (auto &i : list)
        visit(i.name.c_str(), i.ierrors, i.oerrors, arg);
}

// Stays null until kernelSimBootLine sets it.
char *rtems_bsdnet_bootp_cmdline = nullptr;

void kernelSimReset(void)
{
    std::lock_guard guard(lock);
    // Drops declared threads, interfaces and every override, and turns host threads back on.
    facts() = Facts{};
}

void kernelSimHostThreads(int on)
{
    std::lock_guard guard(lock);
    facts().hostThreads = on != 0;
}

// Declares a thread or redeclares one by name, and returns its id. Null, empty, and names too long
// for the name field with its terminator give 0. A redeclared thread keeps its id and restarts its
// accrual from now.
rtems_id kernelSimThread(const char *name, int permille, int ms)
{
    if (!name || !*name || std::strlen(name) >= sizeof(rtems_kernel_thread{}.name))
        return 0;
    std::lock_guard guard(lock);
    Facts &f = facts();
    SimThread *t = findSim(name);
    if (!t) {
        f.threads.push_back({});
        t = &f.threads.back();
        t->name = name;
        t->id = objectId(RTEMS_KERNEL_API_INTERNAL, f.nextSimIndex++);
    }
    t->permille = std::clamp(permille, 0, 1000);
    t->baseNs = uint64_t(std::max(ms, 0)) * 1000000u;
    t->since = Clock::now();
    return t->id;
}

int kernelSimThreadStack(const char *name, int stack_size, int stack_used)
{
    std::lock_guard guard(lock);
    SimThread *t = findSim(name);
    if (!t)
        return -1;
    t->stackSize = clamp32(stack_size);
    t->stackUsed = clamp32(stack_used);
    return 0;
}

int kernelSimThreadSuspended(const char *name, int suspended)
{
    std::lock_guard guard(lock);
    SimThread *t = findSim(name);
    if (!t)
        return -1;
    t->suspended = suspended != 0;
    return 0;
}

void kernelSimDescriptors(int open, int size)
{
    std::lock_guard guard(lock);
    // A negative open count switches the override off, and live /proc reads resume.
    facts().descriptorsSet = open >= 0;
    facts().descOpen = clamp32(open);
    facts().descSize = clamp32(size);
}

void kernelSimMallocHeap(int free_bytes, int used_bytes, int largest_free)
{
    std::lock_guard guard(lock);
    Facts &f = facts();
    // A negative free_bytes switches the override off. Otherwise any free bytes count as exactly
    // one free block.
    f.heapSet = free_bytes >= 0;
    f.heap = {};
    f.heap.Free.total = clamp32(free_bytes);
    f.heap.Free.largest = clamp32(largest_free);
    f.heap.Free.number = free_bytes > 0 ? 1 : 0;
    f.heap.Used.total = clamp32(used_bytes);
}

void kernelSimWorkspace(int configured_size, int free_bytes, int used_bytes)
{
    std::lock_guard guard(lock);
    Facts &f = facts();
    // Always takes effect, with no way back to an unset state except kernelSimReset.
    f.workspaceSize = clamp32(configured_size);
    f.workspace = {};
    f.workspace.Free.total = clamp32(free_bytes);
    f.workspace.Used.total = clamp32(used_bytes);
}

void kernelSimMbufs(int mbufs, int clusters, int clusters_free, int mbufs_free)
{
    std::lock_guard guard(lock);
    facts().mbstat = {clamp32(mbufs), clamp32(clusters), clamp32(clusters_free),
                      clamp32(mbufs_free)};
}

void kernelSimInterface(const char *name, int ierrors, int oerrors)
{
    if (!name)
        return;
    std::lock_guard guard(lock);
    // An existing name is updated in place; a new name is appended after the others.
    for (auto &i : facts().interfaces)
        if (i.name == name) {
            i.ierrors = clamp32(ierrors);
            i.oerrors = clamp32(oerrors);
            return;
        }
    facts().interfaces.push_back({name, clamp32(ierrors), clamp32(oerrors)});
}

void kernelSimBootLine(const char *line)
{
    // A reader may still hold the previous text: it is never freed.
    rtems_bsdnet_bootp_cmdline = line ? strdup(line) : nullptr;
}

} // extern "C"
