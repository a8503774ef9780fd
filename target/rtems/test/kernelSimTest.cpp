/* The stand-in kernel's records: the host's own figures by default, what a test set
 * otherwise; and the capture engine over them. */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <sys/timex.h>
#include <unistd.h>

#include <kernelSim.h>
#include <rtems.h>
#include <rtems/capture.h>
#include <rtems/monitor.h>

namespace {

// rtems_kernel_threads reports each thread through a function-pointer callback, so the vector goes
// through the void* argument; each record is copied so it outlives the callback.
std::vector<rtems_kernel_thread> threads()
{
    std::vector<rtems_kernel_thread> out;
    rtems_kernel_threads(
        [](const rtems_kernel_thread *t, void *arg) {
            static_cast<std::vector<rtems_kernel_thread> *>(arg)->push_back(*t);
        },
        &out);
    return out;
}

// Converts to seconds as a double; {2, 500000000} becomes 2.5.
double seconds(const timespec &ts)
{
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Atomic so that burn's loop sees the test thread's store that ends it.
std::atomic<bool> spin{true};

// Spins to use processor time, then suspends itself instead of returning.
rtems_task burn(rtems_task_argument)
{
    while (spin)
        ;
    rtems_task_suspend(RTEMS_SELF);
}

TEST(KernelSim, HostThreadsWithAClassicTaskAndIdle)
{
    kernelSimReset();
    rtems_id id;
    ASSERT_EQ(rtems_task_create(rtems_build_name('B', 'U', 'R', 'N'), 42, 20000,
                                RTEMS_DEFAULT_MODES, RTEMS_DEFAULT_ATTRIBUTES, &id),
              RTEMS_SUCCESSFUL);
    ASSERT_EQ(rtems_task_start(id, burn, 0), RTEMS_SUCCESSFUL);
    // The task's processor time grows while it runs.
    double used = 0;
    // Waits one tick at a time, up to 3000 times, until the task shows at least 0.05 s of
    // processor time.
    for (int i = 0; i < 3000 && used < 0.05; i++) {
        rtems_task_wake_after(1);
        for (auto &t : threads())
            if (t.id == id)
                used = seconds(t.cpu_time_used);
    }
    // Lets burn leave its loop; without this it would keep spinning after the test.
    spin = false;
    EXPECT_GE(used, 0.05);
    auto list = threads();
    ASSERT_FALSE(list.empty());
    EXPECT_STREQ(list[0].name, "IDLE");
    EXPECT_EQ(list[0].api, uint32_t(RTEMS_KERNEL_API_INTERNAL));
    bool found = false, posix = false;
    for (auto &t : list) {
        if (t.id == id) {
            found = true;
            EXPECT_STREQ(t.name, "BURN");
            EXPECT_EQ(t.priority, 42u);
            EXPECT_EQ(t.stack_size, 20000u);
            EXPECT_EQ(t.api, uint32_t(RTEMS_KERNEL_API_CLASSIC));
        }
        posix = posix || t.api == RTEMS_KERNEL_API_POSIX;
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(posix);  // the test's own main thread is no classic task

    // Starting from 0, each call gives the next task id until the call fails; walked is set only
    // if the created task comes up.
    rtems_id next = 0, walked = 0;
    while (rtems_kernel_next_task(next, &next) == RTEMS_SUCCESSFUL)
        if (next == id)
            walked = next;
    EXPECT_EQ(walked, id);

    // With host figures, at least three descriptors are expected open and the table is larger than
    // the count in use.
    uint32_t open = 0, size = 0;
    rtems_kernel_descriptors(&open, &size);
    EXPECT_GE(open, 3u);
    EXPECT_GT(size, open);
}

TEST(KernelSim, SetFiguresReplaceTheHostsUntilReset)
{
    kernelSimReset();
    // Turning off the host's threads leaves only the threads set here, so the list below has
    // exactly two.
    kernelSimHostThreads(0);
    // An empty name and a name that is too long are both refused with id 0.
    EXPECT_EQ(kernelSimThread("", 1, 1), 0u);
    EXPECT_EQ(kernelSimThread("a name far too long for a kernel thread", 1, 1), 0u);
    rtems_id a = kernelSimThread("tA", 0, 1500);
    rtems_id b = kernelSimThread("tB", 1000, 0);
    // Setting a name that already exists updates that thread and returns its id; 2500 reads back
    // as 2.5 s below.
    EXPECT_EQ(kernelSimThread("tA", 0, 2500), a);  // the same thread, changed
    EXPECT_EQ(kernelSimThreadSuspended("tB", 1), 0);
    EXPECT_EQ(kernelSimThreadSuspended("tC", 1), -1);
    auto list = threads();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, a);
    EXPECT_DOUBLE_EQ(seconds(list[0].cpu_time_used), 2.5);
    EXPECT_EQ(list[1].id, b);
    EXPECT_TRUE(list[1].suspended);

    kernelSimDescriptors(3, 64);
    uint32_t open, size;
    rtems_kernel_descriptors(&open, &size);
    EXPECT_EQ(open, 3u);
    EXPECT_EQ(size, 64u);
    kernelSimMbufs(1, 2, 3, 4);
    rtems_kernel_mbstat m;
    rtems_kernel_mbufs(&m);
    EXPECT_EQ(m.m_mbufs, 1u);
    EXPECT_EQ(m.m_clusters, 2u);
    EXPECT_EQ(m.m_clfree, 3u);
    EXPECT_EQ(m.m_mbfree, 4u);

    // Reset goes back to host figures: the table size is no longer 64, IDLE comes first again and
    // the mbuf counts return to 0.
    kernelSimReset();
    rtems_kernel_descriptors(&open, &size);
    EXPECT_NE(size, 64u);
    EXPECT_STREQ(threads()[0].name, "IDLE");
    rtems_kernel_mbufs(&m);
    EXPECT_EQ(m.m_mbufs, 0u);
}

// The timing layer's test of the kernel clock (a read with a zero-filled request) says what the
// start-up script set, or what the host says.
TEST(KernelSim, ClockSynchronisationAsSetOrAsTheHostSays)
{
    // A zero-filled timex only reads the host's state, which is the -1 case's expected result.
    struct timex host = {};
    const int hostState = int(syscall(SYS_adjtimex, &host));
    struct Case {
        int set;
        int state;
        bool unsync;
    };
    // Any nonzero setting, 1 or 7, means synchronised; 0 gives TIME_ERROR with STA_UNSYNC; -1
    // defers to the host.
    const Case cases[] = {
        {1, TIME_OK, false},
        {0, TIME_ERROR, true},
        {7, TIME_OK, false},
        {-1, hostState, (host.status & STA_UNSYNC) != 0},
    };
    for (const Case &c : cases) {
        kernelSimClockSync(c.set);
        kernelSimReset(); // leaves the clock
        struct timex tx = {};
        EXPECT_EQ(ntp_adjtime(&tx), c.state) << c.set;
        EXPECT_EQ((tx.status & STA_UNSYNC) != 0, c.unsync) << c.set;
    }
}

TEST(Capture, CountsFollowTheThreadsWhileEnabled)
{
    kernelSimReset();
    kernelSimHostThreads(0);
    kernelSimThread("tCap", 0, 12);
    kernelSimThreadStack("tCap", 4096, 1024);
    // The result is ignored because an earlier test in this process may already have opened
    // capture; the next call checks that a second open is refused.
    rtems_capture_open(100, nullptr);  // may already be open
    EXPECT_EQ(rtems_capture_open(100, nullptr), RTEMS_RESOURCE_IN_USE);
    ASSERT_EQ(rtems_capture_control(1), RTEMS_SUCCESSFUL);
    auto findTask = [](const char *name) -> rtems_capture_task_t * {
        for (auto *t = rtems_capture_get_task_list(); t; t = rtems_capture_next_task(t))
            if (std::strcmp(t->thread_name, name) == 0)
                return t;
        return nullptr;
    };
    rtems_capture_task_t *t = findTask("tCap");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(rtems_capture_task_valid(t));
    // Ticks times tick time plus the offset rebuilds the 12 set for the thread as 12000000, the
    // same scale that reads 2500 back as 2.5 s.
    EXPECT_EQ(uint64_t(t->ticks) * rtems_capture_tick_time() + t->tick_offset, 12000000u);
    EXPECT_EQ(rtems_capture_task_stack_size(t), 4096u);
    EXPECT_EQ(rtems_capture_task_stack_usage(t), 1024u);

    // Disabled, the counts stand still; a thread that has gone loses its control block.
    ASSERT_EQ(rtems_capture_control(0), RTEMS_SUCCESSFUL);
    // Changing the figure while capture is disabled must leave the count at 12.
    kernelSimThread("tCap", 0, 20);
    EXPECT_EQ(uint64_t(findTask("tCap")->ticks) * rtems_capture_tick_time(), 12000000u);
    // After a reset with host threads off, tCap is gone, so capture finds no valid block for it
    // once enabled again.
    kernelSimReset();
    kernelSimHostThreads(0);
    ASSERT_EQ(rtems_capture_control(1), RTEMS_SUCCESSFUL);
    EXPECT_FALSE(rtems_capture_task_valid(findTask("tCap")));
    // The block kept from before reads zero priority and zero state once its thread has gone.
    EXPECT_EQ(rtems_capture_task_curr_priority(t), 0u);
    EXPECT_EQ(rtems_capture_task_state(t), 0u);
    // Disables capture and resets so that later tests start without tCap or running capture.
    rtems_capture_control(0);
    kernelSimReset();
}

} // namespace
