// IOC statistics, shared defaults: figures this system does not keep, and failed threads from
// the task watchdog. The boot information is in devIocStatsBootInfo.cpp.
#include <atomic>

#include "devIocStats.h"
#include "taskwd.h"

namespace {

std::atomic<int> suspendedTasks{0};
int taskwdKey;

void taskFault(void *, epicsThreadId)
{
    ++suspendedTasks;
}

} // namespace

extern "C" {

int devIocStatsInitWorkspaceUsage(void)
{
    return 0;
}

int devIocStatsGetWorkspaceUsage(memInfo *)
{
    return -1;
}

int devIocStatsInitClusterInfo(void)
{
    return 0;
}

int devIocStatsGetClusterInfo(int, clustInfo *)
{
    return -1;
}

int devIocStatsGetClusterUsage(int, int *)
{
    return -1;
}

int devIocStatsInitIFErrors(void)
{
    return 0;
}

int devIocStatsGetIFErrors(ifErrInfo *)
{
    return -1;
}

int devIocStatsInitSuspTasks(void)
{
    // One watch for the life of the process, however often the IOC initialises.
    static bool inserted = false;
    if (!inserted) {
        inserted = true;
        taskwdAnyInsert(&taskwdKey, taskFault, nullptr);
    }
    return 0;
}

int devIocStatsGetSuspTasks(int *pval)
{
    *pval = suspendedTasks.load();
    return 0;
}

} // extern "C"
