/* The target's layer of the IOC statistics over the stand-in kernel's records. */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <kernelSim.h>
#include <rtems.h>

#include "devIocStats.h"

namespace {

class RtemsStats : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernelSimReset();
        kernelSimHostThreads(0);
    }
    // Resets again, so no simulated state reaches later tests.
    void TearDown() override { kernelSimReset(); }

    /* Fixed processor times (ms) for the idle thread and one busy thread. */
    static void times(int idleMs, int busyMs)
    {
        // Calling kernelSimThread again with a name already present sets that thread's time; the
        // cases rely on this to move the counters.
        kernelSimThread("IDLE", 0, idleMs);
        kernelSimThread("BUSY", 0, busyMs);
    }
    // Reads both usage and utilization after setting the times. The two calls must give the same
    // load, and the -1 presets show a load left unwritten.
    static double loadAfter(int idleMs, int busyMs)
    {
        times(idleMs, busyMs);
        loadInfo li{1, -1, -1};
        EXPECT_EQ(devIocStatsGetCpuUsage(&li), 0);
        EXPECT_EQ(devIocStatsGetCpuUtilization(&li), 0);
        EXPECT_EQ(li.iocLoad, li.cpuLoad);
        return li.cpuLoad;
    }
};

TEST_F(RtemsStats, CpuLoadIsTheShareTheIdleThreadDidNotUse)
{
    struct Case {
        const char *what;
        int idleMs, busyMs;  // times at the reading, from 1000 ms idle and 1000 ms busy
        double load;
    } cases[] = {
        {"idle ran the whole interval", 2000, 1000, 0},
        {"idle did not run", 1000, 2000, 100},
        {"idle ran half the interval", 1500, 1500, 50},
        {"nothing ran at all (no interval)", 1000, 1000, 0},
        {"counters restarted: the new values are the deltas", 300, 100, 25},
        {"idle went back while the total grew", 500, 2000, 100},
    };
    // Each case sets the reference to 1000 ms idle and 1000 ms busy. For example, 1500 and 1500
    // add 500 to each, and idle's 500 of the 1000 total gives 50. Values below the reference count
    // as deltas: 300 idle of 400 gives 25. An idle count that went back counts as no idle time,
    // giving 100.
    for (auto &c : cases) {
        times(1000, 1000);
        ASSERT_EQ(devIocStatsInitCpuUsage(), 0);
        double load = loadAfter(c.idleMs, c.busyMs);
        // An interval with no time must give 0, not NaN from dividing by a zero total.
        EXPECT_FALSE(std::isnan(load)) << c.what;
        EXPECT_NEAR(load, c.load, 1e-9) << c.what;
    }
    loadInfo li{};
    // Utilization init reports a single processor.
    ASSERT_EQ(devIocStatsInitCpuUtilization(&li), 0);
    EXPECT_EQ(li.noOfCpus, 1);
}

TEST_F(RtemsStats, IdleThreadFoundByTheStartOfItsName)
{
    kernelSimThread("IDLE task", 0, 1000);
    kernelSimThread("BUSY", 0, 1000);
    // From 1000 ms each to 1750 ms idle and 1250 ms busy, idle ran 750 of the 1000 ms, so the load
    // is 25. The idle thread is matched although its name goes on past "IDLE".
    ASSERT_EQ(devIocStatsInitCpuUsage(), 0);
    kernelSimThread("IDLE task", 0, 1750);
    kernelSimThread("BUSY", 0, 1250);
    loadInfo li{};
    devIocStatsGetCpuUsage(&li);
    EXPECT_NEAR(li.cpuLoad, 25, 1e-9);
}

TEST_F(RtemsStats, DescriptorsHeapWorkspace)
{
    kernelSimDescriptors(3, 64);
    fdInfo fd{};
    ASSERT_EQ(devIocStatsGetFDUsage(&fd), 0);
    EXPECT_EQ(fd.used, 3);
    EXPECT_EQ(fd.max, 64);

    kernelSimMallocHeap(1000, 3000, 600);
    // The block counts are preset to -7 so that the checks below show the call leaves them
    // untouched.
    memInfo m{-1, -1, -1, -7, -7, -1};
    ASSERT_EQ(devIocStatsGetMemUsage(&m), 0);
    EXPECT_EQ(m.numBytesFree, 1000);
    EXPECT_EQ(m.numBytesAlloc, 3000);
    // The total is free plus allocated: 1000 + 3000.
    EXPECT_EQ(m.numBytesTotal, 4000);
    EXPECT_EQ(m.maxBlockSizeFree, 600);
    EXPECT_EQ(m.numBlocksFree, -7);  // block counts are not set
    EXPECT_EQ(m.numBlocksAlloc, -7);

    kernelSimWorkspace(65536, 40000, 20000);
    memInfo w{};
    ASSERT_EQ(devIocStatsGetWorkspaceUsage(&w), 0);
    EXPECT_EQ(w.numBytesTotal, 65536);
    EXPECT_EQ(w.numBytesFree, 40000);
    EXPECT_EQ(w.numBytesAlloc, 20000);
}

TEST_F(RtemsStats, HostDescriptorsByDefault)
{
    // With no simulated descriptors after the reset, the counts are the host process's own, so
    // only bounds can be checked.
    kernelSimReset();
    fdInfo fd{};
    ASSERT_EQ(devIocStatsGetFDUsage(&fd), 0);
    EXPECT_GE(fd.used, 3);  // at least the standard streams
    EXPECT_GT(fd.max, fd.used);
}

TEST_F(RtemsStats, NetworkBuffersOnlyInPoolOne)
{
    kernelSimMbufs(400, 100, 40, 150);
    clustInfo ci;
    ci[0][0] = 77;
    // Pool 0 is rejected with -1, and both outputs keep their previous values.
    EXPECT_EQ(devIocStatsGetClusterInfo(0, &ci), -1);
    EXPECT_EQ(ci[0][0], 77);
    int used = -5;
    EXPECT_EQ(devIocStatsGetClusterUsage(0, &used), -1);
    EXPECT_EQ(used, -5);

    ASSERT_EQ(devIocStatsGetClusterInfo(1, &ci), 0);
    // In each row the last element is the second minus the third: 400 - 150 = 250 and 100 - 40 =
    // 60.
    const int expected[2][4] = {{128, 400, 150, 250}, {2048, 100, 40, 60}};
    for (int r = 0; r < 2; r++)
        for (int e = 0; e < 4; e++)
            EXPECT_EQ(ci[r][e], expected[r][e]) << "row " << r << " element " << e;
    ASSERT_EQ(devIocStatsGetClusterUsage(1, &used), 0);
    EXPECT_EQ(used, 400);
}

TEST_F(RtemsStats, InterfaceErrorsAreSummed)
{
    ifErrInfo e{-1, -1};
    ASSERT_EQ(devIocStatsGetIFErrors(&e), 0);
    // With no interfaces the sums are zero, which overwrites the -1 presets.
    EXPECT_EQ(e.ierrors, 0);
    EXPECT_EQ(e.oerrors, 0);
    kernelSimInterface("lo0", 1, 2);
    kernelSimInterface("fxp1", 10, 20);
    // A repeated name adds a further entry instead of replacing the first: 1 + 10 + 3 = 13 and 2 +
    // 20 + 4 = 24.
    kernelSimInterface("lo0", 3, 4);
    ASSERT_EQ(devIocStatsGetIFErrors(&e), 0);
    EXPECT_EQ(e.ierrors, 13);
    EXPECT_EQ(e.oerrors, 24);
}

// Stays suspended until it is resumed, then deletes itself; the test sees this as an invalid id.
rtems_task suspendSelf(rtems_task_argument)
{
    rtems_task_suspend(RTEMS_SELF);
    rtems_task_delete(RTEMS_SELF);
}

TEST_F(RtemsStats, SuspendedClassicTasksAreCounted)
{
    int n = -1;
    ASSERT_EQ(devIocStatsGetSuspTasks(&n), 0);
    const int before = n;
    rtems_id id;
    ASSERT_EQ(rtems_task_create(rtems_build_name('S', 'U', 'S', 'P'), 50, 8192,
                                RTEMS_DEFAULT_MODES, RTEMS_DEFAULT_ATTRIBUTES, &id),
              RTEMS_SUCCESSFUL);
    ASSERT_EQ(rtems_task_start(id, suspendSelf, 0), RTEMS_SUCCESSFUL);
    // Polls at most 1000 times, 10 ticks apart, until the task has suspended itself.
    for (int i = 0; i < 1000 && rtems_task_is_suspended(id) != RTEMS_ALREADY_SUSPENDED; i++)
        rtems_task_wake_after(10);
    ASSERT_EQ(devIocStatsGetSuspTasks(&n), 0);
    EXPECT_EQ(n, before + 1);
    ASSERT_EQ(rtems_task_resume(id), RTEMS_SUCCESSFUL);
    // Waits until the id is invalid, meaning the task has deleted itself, before counting again.
    for (int i = 0; i < 1000 && rtems_task_is_suspended(id) != RTEMS_INVALID_ID; i++)
        rtems_task_wake_after(10);
    ASSERT_EQ(devIocStatsGetSuspTasks(&n), 0);
    EXPECT_EQ(n, before);
}

TEST_F(RtemsStats, TextsOfTheTarget)
{
    char *text = nullptr;
    EXPECT_EQ(devIocStatsGetKernelVersion(&text), 0);
    EXPECT_STREQ(text, "RTEMS-4.9.4-orlo_p0");
    // An unimplemented text still gets a placeholder string along with the -1.
    EXPECT_EQ(devIocStatsGetBSPVersion(&text), -1);
    EXPECT_STREQ(text, "<not implemented>");

    // Without a boot line the call returns -1 and a placeholder. The last line clears the boot
    // line again for later tests.
    kernelSimBootLine(nullptr);
    EXPECT_EQ(devIocStatsGetBootLine(&text), -1);
    EXPECT_STREQ(text, "<not available>");
    kernelSimBootLine("st.cmd=/boot/ioc/st.cmd");
    EXPECT_EQ(devIocStatsGetBootLine(&text), 0);
    EXPECT_STREQ(text, "st.cmd=/boot/ioc/st.cmd");
    kernelSimBootLine(nullptr);
}

} // namespace
