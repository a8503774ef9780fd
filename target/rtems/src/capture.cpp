// The capture engine over the kernel's records, and the monitor's field printers.

#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <list>
#include <mutex>

#include <kernelSim.h>
#include <rtems/capture.h>
#include <rtems/monitor.h>

#include "classicPvt.h"

namespace {

// Builds the capture engine's task list from the kernel's thread records, at 1000000 ns per tick.
// rtems_capture_get_task_list refreshes the entries from rtems_kernel_threads only while capture
// is opened and enabled, then returns the head of a forward-linked list that gains one entry per
// new thread id. Open, close and control only track two flags under one mutex.
constexpr uint32_t tickNs = 1000000000u / rtemsSim::ticksPerSecond;

struct Entry {
    rtems_capture_task_t task{};
    rtems_capture_tcb tcb{};
};

std::mutex lock;
bool opened = false;
// Entries are never erased, and std::list nodes keep their addresses, so the forw pointers stay
// valid.
bool enabled = false;
// Entries never move or go: the user walks the list without a lock, as on the target.
std::list<Entry> &entries()
{
    static auto *l = new std::list<Entry>;
    return *l;
}

Entry *entryOf(rtems_id id)
{
    for (auto &e : entries())
        if (e.task.id == id)
            return &e;
    return nullptr;
}

rtems_name shortName(const char *name)
{
    char c[4] = {' ', ' ', ' ', ' '};
    // Takes up to four characters, padding with spaces: "ab" becomes 'a', 'b', ' ', ' '.
    for (int i = 0; i < 4 && name[i]; i++)
        c[i] = name[i];
    return rtems_build_name(c[0], c[1], c[2], c[3]);
}

void update()
{
    // Every tcb is cleared first, so a thread the kernel no longer reports keeps its entry with a
    // null tcb.
    for (auto &e : entries())
        e.task.tcb = nullptr;
    rtems_kernel_threads(
        [](const rtems_kernel_thread *t, void *) {
            Entry *e = entryOf(t->id);
            if (!e) {
                auto &list = entries();
                list.emplace_back();
                e = &list.back();
                e->task.id = t->id;
                // Each new entry is linked after the previous last one.
                if (list.size() > 1)
                    std::prev(list.end(), 2)->task.forw = &e->task;
            }
            e->task.name = shortName(t->name);
            std::snprintf(e->task.thread_name, sizeof e->task.thread_name, "%s", t->name);
            e->task.tcb = &e->tcb;
            e->tcb.current_priority = t->priority;
            e->tcb.current_state = t->suspended ? RTEMS_CAPTURE_STATE_SUSPENDED : 0;
            e->task.stack_size = t->stack_size;
            e->task.stack_used = t->stack_used;
            // CPU time is split into whole ticks and a nanosecond remainder: 2.5 ms gives 2 ticks
            // and an offset of 500000.
            uint64_t ns = uint64_t(t->cpu_time_used.tv_sec) * 1000000000u +
                          uint64_t(t->cpu_time_used.tv_nsec);
            e->task.ticks = uint32_t(ns / tickNs);
            e->task.tick_offset = uint32_t(ns % tickNs);
        },
        nullptr);
}

} // namespace

extern "C" {

// The timestamp argument is ignored and nothing is allocated; a nonzero size is still required,
// and capture starts disabled.
rtems_status_code rtems_capture_open(uint32_t size, rtems_capture_timestamp)
{
    std::lock_guard guard(lock);
    if (opened)
        return RTEMS_RESOURCE_IN_USE;
    if (size == 0)
        return RTEMS_INVALID_NUMBER;
    opened = true;
    enabled = false;
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_capture_close(void)
{
    std::lock_guard guard(lock);
    opened = enabled = false;
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_capture_control(int enable)
{
    std::lock_guard guard(lock);
    if (!opened)
        return RTEMS_UNSATISFIED;
    enabled = enable != 0;
    return RTEMS_SUCCESSFUL;
}

rtems_capture_task_t *rtems_capture_get_task_list(void)
{
    std::lock_guard guard(lock);
    // While disabled, the list is returned as last refreshed, or nullptr if it was never filled.
    if (enabled)
        update();
    return entries().empty() ? nullptr : &entries().front().task;
}

uint32_t rtems_capture_tick_time(void)
{
    return tickNs;
}

uint32_t rtems_capture_task_stack_usage(rtems_capture_task_t *task)
{
    // Reports stack_used as of the last refresh.
    return task->stack_used;
}

int rtems_monitor_dump_id(rtems_id id)
{
    return std::printf("%08" PRIx32, id);
}

int rtems_monitor_dump_priority(rtems_task_priority priority)
{
    return std::printf("%3" PRIu32, priority);
}

int rtems_monitor_dump_state(uint32_t state)
{
    // The suspended bit takes precedence; any other nonzero state prints BLOCK.
    return std::printf("%s", state & RTEMS_CAPTURE_STATE_SUSPENDED ? "SUSP" : state ? "BLOCK" : "READY");
}

} // extern "C"
