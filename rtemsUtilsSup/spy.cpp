// spy: the tasks that used the processor most, every few seconds, until return is pressed.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <rtems.h>
#include <rtems/capture.h>
#include <rtems/monitor.h>

#include "epicsExport.h"
#include "epicsStdio.h"
#include "epicsThread.h"
#include "iocsh.h"

#include "spyPvt.h"

namespace {

// Sent by spy once it holds the semaphore again; it ends the report task's periodic wait early.
constexpr rtems_event_set stopEvent = 0x100;
constexpr size_t reportStackSize = 16984;

// Zero until spyStart creates the semaphore, and set back to zero when any creation step fails.
rtems_id reportSem = 0;
// Set only after the task has started, so a nonzero value tells spyStart that everything already
// exists.
rtems_id reportTask = 0;
// Written by the command before it releases the semaphore, read by the task after it obtains it.
volatile int secondsDelay = 5;
volatile bool firstPass = true;

// Runs one pass each time it obtains the semaphore. It clears the table, measures each valid
// captured task's load since the previous pass, sorts the tasks into the table and prints them.
// Then it gives the semaphore back and waits secondsDelay seconds or for stopEvent. Once spy has
// taken the semaphore back, the task blocks at the top of the loop until the next spy releases it.
rtems_task spyReport(rtems_task_argument)
{
    // Stays 1 if the query does not write it, so the wait below is never zero ticks.
    rtems_interval ticksPerSecond = 1;
    rtems_clock_get(RTEMS_CLOCK_GET_TICKS_PER_SECOND, &ticksPerSecond);
    // Static, so its spyMaxTasks entries are not on the report task's stack.
    static spyEntry table[spyMaxTasks];
    for (;;) {
        rtems_semaphore_obtain(reportSem, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
        for (auto &e : table)
            e = {nullptr, 0};
        // Time per tick, which spyTaskLoad uses to put whole ticks in the same units as the
        // sub-tick offsets.
        const uint32_t tickTime = rtems_capture_tick_time();
        for (rtems_capture_task_t *task = rtems_capture_get_task_list(); task;
             task = rtems_capture_next_task(task)) {
            if (!rtems_capture_task_valid(task))
                continue;
            // spyTaskLoad also stores the current counts as the reference for the next pass.
            spyTableInsert(table, task, spyTaskLoad(task, tickTime));
        }
        // The sum covers only the tasks kept in the table, so shares are relative to the busiest
        // spyMaxTasks tasks, not to every captured task.
        uint64_t total = 0;
        for (auto &e : table)
            if (e.task)
                total += e.load;
        std::printf("\nPress <return> to terminate.\n");
        if (firstPass) {
            // This pass covers the time since the previous spy: nothing to show.
            firstPass = false;
        } else {
            std::printf("   PID   PRI STATE   %%CPU %%STK  NAME\n");
            for (auto &e : table) {
                // Entries are filled from the front, so the first free one ends the list.
                if (!e.task)
                    break;
                rtems_capture_task_t *task = e.task;
                rtems_monitor_dump_id(rtems_capture_task_id(task));
                std::printf(" ");
                rtems_monitor_dump_priority(rtems_capture_task_curr_priority(task));
                std::printf(" ");
                int stateWidth = rtems_monitor_dump_state(rtems_capture_task_state(task));
                // Tenths of a percent: a load of 600 out of a total of 1000 gives 600, which
                // prints as 60.0. A zero total prints 0.0.
                int share = total ? int(e.load * 1000 / total) : 0;
                uint32_t size = rtems_capture_task_stack_size(task);
                // Widened before the multiplication by 100. A usage larger than the size is cut to
                // 100.
                uint64_t stack = size ? uint64_t(rtems_capture_task_stack_usage(task)) * 100 / size : 0;
                if (stack > 100)
                    stack = 100;
                // Holds at most 24 characters; the zero fill ends the string when the name is
                // longer or has no terminator.
                char name[25] = {};
                std::memcpy(name, task->thread_name,
                            strnlen(task->thread_name, sizeof name - 1));
                // The padding after the state keeps the state column seven characters wide
                // whatever the dump printed.
                std::printf("%*c%3d.%d  %3d  %s\n", 7 - stateWidth, ' ', share / 10, share % 10,
                            int(stack), name);
            }
        }
        std::fflush(stdout);
        rtems_semaphore_release(reportSem);
        rtems_event_set got;
        // Returns on stopEvent or on the timeout. Either way the loop goes back to obtain the
        // semaphore, which blocks once spy has taken it.
        rtems_event_receive(stopEvent, RTEMS_EVENT_ANY | RTEMS_WAIT,
                            rtems_interval(secondsDelay) * ticksPerSecond, &got);
    }
}

// Creates the semaphore and the report task once; a failure leaves nothing behind.
bool spyStart()
{
    if (reportTask)
        return true;
    rtems_task_priority priority;
    // Queries the caller's priority without changing it; the report task is created at that
    // priority.
    rtems_task_set_priority(RTEMS_SELF, RTEMS_CURRENT_PRIORITY, &priority);
    // A simple binary semaphore, created taken: whichever task runs spy next may give it,
    // not only the one that took it last.
    rtems_status_code sc = rtems_semaphore_create(rtems_build_name('S', 'P', 'Y', ' '), 0,
                                                  RTEMS_SIMPLE_BINARY_SEMAPHORE | RTEMS_FIFO, 0,
                                                  &reportSem);
    if (sc != RTEMS_SUCCESSFUL) {
        std::printf("***** Can't create capture mutex: %s\n", rtems_status_text(sc));
        reportSem = 0;
        return false;
    }
    rtems_id task;
    sc = rtems_task_create(rtems_build_name('S', 'P', 'Y', ' '), priority, reportStackSize,
                           RTEMS_DEFAULT_MODES, RTEMS_DEFAULT_ATTRIBUTES | RTEMS_FLOATING_POINT,
                           &task);
    if (sc != RTEMS_SUCCESSFUL) {
        std::printf("***** Can't create capture task: %s\n", rtems_status_text(sc));
        rtems_semaphore_delete(reportSem);
        reportSem = 0;
        return false;
    }
    sc = rtems_task_start(task, spyReport, 0);
    if (sc != RTEMS_SUCCESSFUL) {
        std::printf("***** Can't start capture task: %s\n", rtems_status_text(sc));
        rtems_semaphore_delete(reportSem);
        rtems_task_delete(task);
        reportSem = 0;
        return false;
    }
    reportTask = task;
    return true;
}

// Passes the iocsh integer argument on as the number of seconds.
void spyCallFunc(const iocshArgBuf *args)
{
    spy(args[0].ival);
}

const iocshArg spyArg0 = {"seconds", iocshArgInt};
const iocshArg *const spyArgs[] = {&spyArg0};
const iocshFuncDef spyFuncDef = {"spy", 1, spyArgs};

// Its single static instance opens the capture engine during static initialisation, before any spy
// call. A failure is only printed.
struct CaptureOpen {
    CaptureOpen()
    {
        rtems_status_code sc = rtems_capture_open(100, nullptr);
        if (sc != RTEMS_SUCCESSFUL)
            std::printf("***** Can't initialize profiling capture engine: %s\n", rtems_status_text(sc));
        else
            std::printf("***** Initialized profiling capture engine.\n");
    }
} captureOpen;

} // namespace

// Example: with loads 5, 3 in the table and a new load of 4, entry 0 is passed because 5 > 4.
// Entry 1 holds 3, which is not larger, so 3 moves down and the table becomes 5, 4, 3. An equal
// load stops at the first equal entry and goes in front of it. A load of 0 passes every occupied
// entry, so it only takes a free one.
void spyTableInsert(spyEntry (&table)[spyMaxTasks], rtems_capture_task_t *task, uint64_t load)
{
    for (int i = 0; i < spyMaxTasks; i++) {
        if (table[i].task && (load == 0 || table[i].load > load))
            continue;
        for (int j = spyMaxTasks - 1; j > i; j--)
            table[j] = table[j - 1];
        table[i] = {task, load};
        return;
    }
}

uint64_t spyTaskLoad(rtems_capture_task_t *task, uint32_t tickTime)
{
    // The tick difference is taken modulo 2^32, so a counter that wrapped from 0xFFFFFFFF to 1
    // still gives 2 ticks. The offset difference may be negative. Example: from 10 ticks and
    // offset 300 to 12 ticks and offset 100 with tickTime 1000 gives 2*1000 + (100 - 300) = 1800.
    int64_t load = int64_t(uint32_t(task->ticks - task->last_ticks)) * tickTime +
                   (int64_t(task->tick_offset) - int64_t(task->last_tick_offset));
    task->last_ticks = task->ticks;
    task->last_tick_offset = task->tick_offset;
    // A negative total, from a sub-tick count that went back, counts as no load.
    return load > 0 ? uint64_t(load) : 0;
}

extern "C" {

// Makes sure the report task exists, then sets the period and the first pass and enables capture.
// It then releases the semaphore so the task runs, and reads the console until a line end.
void spy(int seconds)
{
    if (!spyStart())
        return;
    // Zero or negative seconds fall back to 5.
    secondsDelay = seconds > 0 ? seconds : 5;
    // Set before the release, so the task's first pass after it only takes the reference.
    firstPass = true;
    rtems_status_code sc = rtems_capture_control(1);
    if (sc != RTEMS_SUCCESSFUL) {
        std::printf("***** Can't enable capture engine: %s\n", rtems_status_text(sc));
        // The semaphore is still taken here, so the report task does not run.
        return;
    }
    std::fflush(stdout);
    rtems_semaphore_release(reportSem);
    // Only a line end stops the report, not the end of the input. The console is read a
    // character at a time past any buffer, so that what follows the line stays for the shell.
    const int in = fileno(epicsGetStdin());
    for (;;) {
        char c;
        ssize_t n = read(in, &c, 1);
        if (n == 1 && c == '\n')
            break;
        // An end of input or a read error sleeps 0.1 s and reads again, so the loop does not spin.
        // Characters other than a line end are discarded.
        if (n == 0 || (n < 0 && errno != EINTR))
            epicsThreadSleep(0.1);
    }
    // Waits for a pass in progress to finish. Spy then keeps the semaphore, which stops further
    // passes until the next spy.
    rtems_semaphore_obtain(reportSem, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
    rtems_event_send(reportTask, stopEvent);
    rtems_capture_control(0);
}

void spyRegisterCommands(void)
{
    // Repeated registration calls add the command only once.
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    iocshRegister(&spyFuncDef, spyCallFunc);
}

epicsExportRegistrar(spyRegisterCommands);

} // extern "C"
