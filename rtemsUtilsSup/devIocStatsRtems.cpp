// IOC statistics, the VME target's layer: CPU load from the threads' processor time, heap and
// workspace, descriptors, network buffers and interface errors from the kernel's records.
#include <kernelSim.h>

#include "devIocStats.h"

namespace {

// These hold the processor times from the previous reading. The init call sets them, and each load
// reading replaces them, so each load covers the interval since the last call.
double prev_total = 0;
double prev_idle = 0;

char kernelVersion[] = "RTEMS-4.9.4-orlo_p0";
char notImplemented[] = "<not implemented>";

// These are the sizes reported in column 0 of the network buffer table: row 0 is small buffers,
// row 1 is clusters.
constexpr int smallBufferSize = 128;
constexpr int clusterSize = 2048;

struct CpuTimes {
    double total = 0;
    double idle = 0;
};

// Every thread's processor time adds to the total; the idle thread's is also the idle time.
void cpu_ticks(double &total, double &idle)
{
    CpuTimes t;
    rtems_kernel_threads(
        [](const rtems_kernel_thread *th, void *arg) {
            auto *t = static_cast<CpuTimes *>(arg);
            double secs = double(th->cpu_time_used.tv_sec) + double(th->cpu_time_used.tv_nsec) / 1e9;
            t->total += secs;
            // The name is copied at most 12 characters and terminated. Any thread whose name
            // starts with IDLE counts as idle; if there are several, the last one seen wins, and
            // with none the idle time stays 0.
            char name[13];
            int i = 0;
            for (; i < 12 && th->name[i]; i++)
                name[i] = th->name[i];
            name[i] = 0;
            if (name[0] == 'I' && name[1] == 'D' && name[2] == 'L' && name[3] == 'E')
                t->idle = secs;
        },
        &t);
    total = t.total;
    idle = t.idle;
}

int asInt(uint32_t v)
{
    // Counts above INT_MAX are reported as INT_MAX rather than wrapping negative.
    return v > 0x7FFFFFFFu ? 0x7FFFFFFF : int(v);
}

} // namespace

extern "C" {

int devIocStatsInitCpuUsage(void)
{
    cpu_ticks(prev_total, prev_idle);
    return 0;
}

int devIocStatsGetCpuUsage(loadInfo *pval)
{
    double total, idle;
    cpu_ticks(total, idle);
    double dTotal = total, dIdle = idle;
    // If the total went backwards, the counters restarted, and the readings since the restart are
    // used whole. For example, 10 s total with 4 s idle, followed by 12 s and 5 s, gives 2 s and 1
    // s, which is a 50% load.
    if (total >= prev_total) {
        dTotal = total - prev_total;
        dIdle = idle - prev_idle;
    }
    prev_total = total;
    prev_idle = idle;
    // No time between two readings is no load; whatever the counters did, a load stays
    // within 0 to 100.
    double load = 0;
    if (dTotal > 0 && dTotal >= dIdle)
        load = 100.0 - 100.0 * dIdle / dTotal;
    // The negated comparison also catches NaN.
    if (!(load >= 0))
        load = 0;
    else if (load > 100)
        load = 100;
    pval->cpuLoad = load;
    return 0;
}

int devIocStatsInitCpuUtilization(loadInfo *pval)
{
    pval->noOfCpus = 1;
    return 0;
}

int devIocStatsGetCpuUtilization(loadInfo *pval)
{
    // The IOC is the whole machine.
    pval->iocLoad = pval->cpuLoad;
    return 0;
}

int devIocStatsInitFDUsage(void)
{
    return 0;
}

int devIocStatsGetFDUsage(fdInfo *pval)
{
    uint32_t open, size;
    rtems_kernel_descriptors(&open, &size);
    pval->max = asInt(size);
    pval->used = asInt(open);
    return 0;
}

int devIocStatsInitMemUsage(void)
{
    return 0;
}

int devIocStatsGetMemUsage(memInfo *pval)
{
    rtems_kernel_heap_info info;
    rtems_kernel_malloc_heap(&info);
    pval->numBytesFree = info.Free.total;
    pval->numBytesAlloc = info.Used.total;
    // The sum is taken in double so two large 32-bit counts cannot overflow.
    pval->numBytesTotal = double(info.Free.total) + double(info.Used.total);
    pval->maxBlockSizeFree = info.Free.largest;
    return 0;
}

int devIocStatsInitWorkspaceUsage(void)
{
    return 0;
}

int devIocStatsGetWorkspaceUsage(memInfo *pval)
{
    rtems_kernel_heap_info info;
    uint32_t size;
    rtems_kernel_workspace(&info, &size);
    // The workspace total is the reported size, not free plus used.
    pval->numBytesTotal = size;
    pval->numBytesFree = info.Free.total;
    pval->numBytesAlloc = info.Used.total;
    return 0;
}

int devIocStatsInitClusterInfo(void)
{
    return 0;
}

int devIocStatsGetClusterInfo(int pool, clustInfo *pval)
{
    if (pool != 1)
        return -1;
    rtems_kernel_mbstat m;
    // Each row holds buffer size, total, free and in use; only pool 1 exists.
    rtems_kernel_mbufs(&m);
    (*pval)[0][0] = smallBufferSize;
    (*pval)[0][1] = asInt(m.m_mbufs);
    (*pval)[0][2] = asInt(m.m_mbfree);
    (*pval)[0][3] = asInt(m.m_mbufs) - asInt(m.m_mbfree);
    (*pval)[1][0] = clusterSize;
    (*pval)[1][1] = asInt(m.m_clusters);
    (*pval)[1][2] = asInt(m.m_clfree);
    (*pval)[1][3] = asInt(m.m_clusters) - asInt(m.m_clfree);
    return 0;
}

int devIocStatsGetClusterUsage(int pool, int *pval)
{
    if (pool != 1)
        return -1;
    rtems_kernel_mbstat m;
    rtems_kernel_mbufs(&m);
    *pval = asInt(m.m_mbufs);
    return 0;
}

int devIocStatsInitSuspTasks(void)
{
    return 0;
}

int devIocStatsGetSuspTasks(int *pval)
{
    int n = 0;
    rtems_id id = 0;
    // Task identifiers are walked from 0 through the kernel's task list, and only tasks that
    // report being already suspended are counted.
    while (rtems_kernel_next_task(id, &id) == RTEMS_SUCCESSFUL)
        if (rtems_task_is_suspended(id) == RTEMS_ALREADY_SUSPENDED)
            ++n;
    *pval = n;
    return 0;
}

int devIocStatsInitIFErrors(void)
{
    return 0;
}

int devIocStatsGetIFErrors(ifErrInfo *pval)
{
    // Error counts are summed in 64 bits over every interface, then clamped to INT_MAX below.
    struct {
        uint64_t in = 0, out = 0;
    } sum;
    rtems_kernel_interfaces(
        [](const char *, uint32_t in, uint32_t out, void *arg) {
            auto *s = static_cast<decltype(sum) *>(arg);
            s->in += in;
            s->out += out;
        },
        &sum);
    pval->ierrors = sum.in > 0x7FFFFFFFu ? 0x7FFFFFFF : int(sum.in);
    pval->oerrors = sum.out > 0x7FFFFFFFu ? 0x7FFFFFFF : int(sum.out);
    return 0;
}

int devIocStatsInitSystemInfo(void)
{
    return 0;
}

int devIocStatsGetBSPVersion(char **pval)
{
    *pval = notImplemented;
    // No BSP version is available: the placeholder text is returned together with a failure
    // status.
    return -1;
}

int devIocStatsGetKernelVersion(char **pval)
{
    *pval = kernelVersion;
    return 0;
}

} // extern "C"
