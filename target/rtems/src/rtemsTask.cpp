// Classic tasks and their events, over POSIX threads.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "classicPvt.h"

namespace rtemsSim {

// A classic task. pending is the event bitmask, and cv serves both event waits and
// self-suspension. tid stays 0 until the host thread records it.
struct Task {
    rtems_name name = 0;
    // Set only by create and set_priority. priority below it can only be lower by inheritance.
    rtems_task_priority basePriority = 100;
    rtems_task_priority priority = 100;  // with what it inherited
    rtems_mode mode = 0;
    size_t stackSize = 0;
    bool started = false;
    bool suspended = false;
    rtems_event_set pending = 0;
    std::condition_variable cv;  // events and resumption
    rtems_task_entry entry = nullptr;
    rtems_task_argument arg = 0;
    pid_t tid = 0;  // the host thread running it
};

namespace {

Table<Task> &tasks()
{
    static auto *t = new Table<Task>(0x0A);
    return *t;
}

/* The calling thread's task id; a thread that ends forgets a task it was only lent. */
struct SelfSlot {
    // 0 means the thread has no task yet; selfId fills it on first use.
    rtems_id id = 0;
    bool adopted = false;  // made for a thread the classic API did not start
    // Runs at thread exit as a thread_local destructor. It removes only adopted tasks; a task
    // started by rtems_task_start is removed by taskMain itself.
    ~SelfSlot()
    {
        if (adopted && id) {
            std::lock_guard guard(classicLock());
            tasks().remove(id);
        }
    }
};
thread_local SelfSlot self;

// The first four characters of the host thread name, padded with spaces. Example: "io" becomes "io
// ".
rtems_name nameFromThread()
{
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    char c[4] = {' ', ' ', ' ', ' '};
    for (int i = 0; i < 4 && buf[i]; i++)
        c[i] = buf[i];
    return rtems_build_name(c[0], c[1], c[2], c[3]);
}

/* Resolves RTEMS_SELF; under classicLock. */
std::shared_ptr<Task> find(rtems_id id)
{
    // Resolving RTEMS_SELF through selfId may adopt the calling thread as a new task.
    if (id == RTEMS_SELF)
        id = selfId();
    return tasks().get(id);
}

bool validPriority(rtems_task_priority p)
{
    return p >= RTEMS_MINIMUM_PRIORITY && p <= RTEMS_MAXIMUM_PRIORITY;
}

// Heap-allocated by rtems_task_start. The new thread owns it through a unique_ptr.
struct StartArgs {
    rtems_id id;
    rtems_task_entry entry;
    rtems_task_argument arg;
    rtems_name name;
};

void *taskMain(void *p)
{
    std::unique_ptr<StartArgs> a(static_cast<StartArgs *>(p));
    // Set first so that selfId on this thread finds the created task rather than adopting a new
    // one.
    self.id = a->id;
    {
        std::lock_guard guard(classicLock());
        // The task may already be gone from the table. The lock also makes this wait until
        // rtems_task_start has finished filling in the task.
        if (auto t = tasks().get(a->id))
            t->tid = gettid();
    }
    char nm[5] = {char(a->name >> 24), char(a->name >> 16), char(a->name >> 8), char(a->name), 0};
    // Non-printable bytes become '?' so the host thread gets a readable name.
    for (char &c : nm)
        if (c && (c < ' ' || c > '~'))
            c = '?';
    pthread_setname_np(pthread_self(), nm);
    a->entry(a->arg);
    std::fprintf(stderr, "rtems: task '%s' returned from its entry point; deleted\n", nm);
    std::lock_guard guard(classicLock());
    // The task leaves the table once its entry returns, and self is cleared so the SelfSlot
    // destructor has nothing to do.
    tasks().remove(self.id);
    self.id = 0;
    return nullptr;
}

} // namespace

Task &selfTask()
{
    // selfId always returns an id present in the table, so the dereference has an entry. Call
    // under classicLock.
    rtems_id id = selfId();
    return *tasks().get(id);
}

rtems_id selfId()
{
    // Under classicLock (callers hold it).
    if (self.id && tasks().get(self.id))
        return self.id;
    auto t = std::make_shared<Task>();
    t->name = nameFromThread();
    t->started = true;
    t->tid = gettid();
    // Every index taken means 65535 live tasks: nothing a directive could go on with.
    if (tasks().insert(t, &self.id) != RTEMS_SUCCESSFUL) {
        std::fprintf(stderr, "rtems: no task index left for thread %d\n", int(t->tid));
        std::abort();
    }
    self.adopted = true;
    return self.id;
}

rtems_task_priority currentPriority(rtems_id task)
{
    auto t = tasks().get(task);
    // An unknown task reads as the lowest priority, so inheriting from it never raises anyone.
    return t ? t->priority : RTEMS_MAXIMUM_PRIORITY;
}

void inheritPriority(rtems_id task, rtems_task_priority prio)
{
    // Only a higher priority, meaning a lower number, is lent.
    if (auto t = tasks().get(task); t && prio < t->priority)
        t->priority = prio;
}

void restorePriority(rtems_id task)
{
    // Drops every inherited priority at once, even when other mutexes with waiters are still held.
    if (auto t = tasks().get(task))
        t->priority = t->basePriority;
}

std::vector<TaskFacts> classicTasks()
{
    std::vector<TaskFacts> out;
    // Takes classicLock itself, so a caller must not already hold it.
    std::lock_guard guard(classicLock());
    tasks().forEach([&](rtems_id id, const Task &t) {
        out.push_back({id, t.name, t.priority, t.suspended, t.stackSize, t.tid});
    });
    return out;
}

} // namespace rtemsSim

using namespace rtemsSim;

extern "C" {

rtems_status_code rtems_task_create(rtems_name name, rtems_task_priority initial_priority,
                                    size_t stack_size, rtems_mode initial_modes,
                                    rtems_attribute attribute_set, rtems_id *id)
{
    if (rtems_status_code sc = checkCreate(name, id))
        return sc;
    if (!validPriority(initial_priority))
        return RTEMS_INVALID_PRIORITY;
    // The task is only recorded here; no thread runs until rtems_task_start.
    auto t = std::make_shared<Task>();
    t->name = name;
    t->basePriority = t->priority = initial_priority;
    t->mode = initial_modes;
    t->stackSize = stack_size;
    std::lock_guard guard(classicLock());
    return tasks().insert(t, id);
}

rtems_status_code rtems_task_start(rtems_id id, rtems_task_entry entry_point,
                                   rtems_task_argument argument)
{
    if (!entry_point)
        return RTEMS_INVALID_ADDRESS;
    std::unique_lock guard(classicLock());
    auto t = find(id);
    if (!t)
        return RTEMS_INVALID_ID;
    // Adopted tasks count as started, so they cannot be started again.
    if (t->started)
        return RTEMS_INCORRECT_STATE;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Host code needs more stack than the target's tasks ask for.
    pthread_attr_setstacksize(&attr, std::max<size_t>(t->stackSize, 512 * 1024));
    // Freed here if pthread_create fails, otherwise by taskMain.
    auto *a = new StartArgs{id, entry_point, argument, t->name};
    pthread_t tid;
    int err = pthread_create(&tid, &attr, taskMain, a);
    pthread_attr_destroy(&attr);
    if (err) {
        delete a;
        return RTEMS_TOO_MANY;
    }
    // Set while the lock is still held. taskMain blocks on the lock until this call returns, so it
    // sees these fields.
    t->started = true;
    t->entry = entry_point;
    t->arg = argument;
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_delete(rtems_id id)
{
    std::unique_lock guard(classicLock());
    bool isSelf = id == RTEMS_SELF || (self.id && id == self.id);
    if (isSelf) {
        if (inInterrupt())
            return RTEMS_CALLED_FROM_ISR;
        // self is cleared and the lock released before the thread exits, so neither the lock nor
        // the SelfSlot destructor is left to act on a task that is gone.
        tasks().remove(selfId());
        self.id = 0;
        self.adopted = false;
        guard.unlock();
        pthread_exit(nullptr);
    }
    auto t = tasks().get(id);
    if (!t)
        return RTEMS_INVALID_ID;
    // Started tasks cannot be deleted by another task; only unstarted ones are removed.
    if (t->started)
        return RTEMS_NOT_IMPLEMENTED;  // a running thread cannot be stopped from outside
    tasks().remove(id);
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_ident(rtems_name name, uint32_t node, rtems_id *id)
{
    if (!id)
        return RTEMS_INVALID_ADDRESS;
    std::lock_guard guard(classicLock());
    // Name 0 asks for the caller's own id, adopting the thread if needed.
    if (name == 0) {
        *id = selfId();
        return RTEMS_SUCCESSFUL;
    }
    return tasks().ident(name, *id) ? RTEMS_SUCCESSFUL : RTEMS_INVALID_NAME;
}

rtems_id rtems_task_self(void)
{
    std::lock_guard guard(classicLock());
    return selfId();
}

rtems_status_code rtems_task_suspend(rtems_id id)
{
    std::unique_lock guard(classicLock());
    auto t = find(id);
    if (!t)
        return RTEMS_INVALID_ID;
    // Only self-suspension is supported. The wait releases classicLock until rtems_task_resume
    // clears the flag.
    if (t.get() != &selfTask())
        return RTEMS_NOT_IMPLEMENTED;
    if (inInterrupt())
        return RTEMS_CALLED_FROM_ISR;
    t->suspended = true;
    t->cv.wait(guard, [&] { return !t->suspended; });
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_resume(rtems_id id)
{
    std::lock_guard guard(classicLock());
    auto t = find(id);
    if (!t)
        return RTEMS_INVALID_ID;
    if (!t->suspended)
        return RTEMS_INCORRECT_STATE;
    // Wakes all waiters on the cv. An event waiter that is woken this way checks its condition
    // again and goes back to waiting.
    t->suspended = false;
    t->cv.notify_all();
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_is_suspended(rtems_id id)
{
    std::lock_guard guard(classicLock());
    auto t = find(id);
    if (!t)
        return RTEMS_INVALID_ID;
    // A status code used as a yes-or-no answer.
    return t->suspended ? RTEMS_ALREADY_SUSPENDED : RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_set_priority(rtems_id id, rtems_task_priority new_priority,
                                          rtems_task_priority *old_priority)
{
    if (!old_priority)
        return RTEMS_INVALID_ADDRESS;
    // RTEMS_CURRENT_PRIORITY only reports the priority and changes nothing.
    if (new_priority != RTEMS_CURRENT_PRIORITY && !validPriority(new_priority))
        return RTEMS_INVALID_PRIORITY;
    std::lock_guard guard(classicLock());
    auto t = find(id);
    if (!t)
        return RTEMS_INVALID_ID;
    *old_priority = t->priority;
    if (new_priority != RTEMS_CURRENT_PRIORITY) {
        // An inherited priority stays while it is higher.
        bool inherited = t->priority < t->basePriority;
        // Example: base 50 and inherited 10. Setting 30 gives base 30 with the priority still 10,
        // while setting 5 gives 5 for both.
        t->basePriority = new_priority;
        if (!inherited || new_priority < t->priority)
            t->priority = new_priority;
    }
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_mode(rtems_mode mode_set, rtems_mode mask, rtems_mode *previous)
{
    if (!previous)
        return RTEMS_INVALID_ADDRESS;
    std::lock_guard guard(classicLock());
    Task &t = selfTask();
    *previous = t.mode;
    // Only the bits in mask are replaced. Example: mode 0b1010, mask 0b0011 and set 0b0001 give
    // 0b1001.
    t.mode = (t.mode & ~mask) | (mode_set & mask);
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_task_wake_after(rtems_interval ticks)
{
    if (inInterrupt())
        return RTEMS_CALLED_FROM_ISR;
    // Zero ticks only yields the processor and never sleeps.
    if (ticks == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_until(deadlineAfter(ticks));
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_object_get_classic_name(rtems_id id, rtems_name *name)
{
    if (!name)
        return RTEMS_INVALID_ADDRESS;
    std::lock_guard guard(classicLock());
    auto t = find(id);
    if (!t)
        return RTEMS_INVALID_ID;
    *name = t->name;
    return RTEMS_SUCCESSFUL;
}

char *rtems_object_get_name(rtems_id id, size_t length, char *name)
{
    rtems_name n;
    if (!name || length == 0 || rtems_object_get_classic_name(id, &n) != RTEMS_SUCCESSFUL)
        return nullptr;
    size_t i = 0;
    // At most four characters, and fewer when length leaves no room beside the terminator.
    // Example: length 3 gives two characters. Non-printable bytes become '*'.
    for (int shift = 24; shift >= 0 && i + 1 < length; shift -= 8) {
        char c = char(n >> shift);
        name[i++] = (c >= ' ' && c <= '~') ? c : '*';
    }
    name[i] = 0;
    return name;
}

rtems_status_code rtems_event_send(rtems_id id, rtems_event_set event_in)
{
    std::lock_guard guard(classicLock());
    // RTEMS_SELF from an interrupt has no task to name, so it is reported as an invalid id.
    auto t = id == RTEMS_SELF && inInterrupt() ? nullptr : find(id);
    if (!t)
        return RTEMS_INVALID_ID;
    // Events accumulate until a receive consumes them, and every waiter on the task's cv is woken
    // to recheck its condition.
    t->pending |= event_in;
    t->cv.notify_all();
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_event_receive(rtems_event_set event_in, rtems_option option_set,
                                      rtems_interval ticks, rtems_event_set *event_out)
{
    if (!event_out)
        return RTEMS_INVALID_ADDRESS;
    std::unique_lock guard(classicLock());
    auto t = find(RTEMS_SELF);
    // Reports the pending events without consuming any of them.
    if (event_in == RTEMS_PENDING_EVENTS) {
        *event_out = t->pending;
        return RTEMS_SUCCESSFUL;
    }
    const bool any = option_set & RTEMS_EVENT_ANY;
    // With RTEMS_EVENT_ANY, one requested bit is enough; otherwise every requested bit must be
    // pending.
    auto satisfied = [&] {
        rtems_event_set got = t->pending & event_in;
        return any ? got != 0 : got == event_in;
    };
    if (!satisfied())
        if (rtems_status_code sc = blockUntil(guard, t->cv, option_set, ticks, satisfied)) {
            // An interrupt caller's event_out is left untouched; a timeout or no-wait clears it.
            if (sc != RTEMS_CALLED_FROM_ISR)
                *event_out = 0;
            return sc;
        }
    *event_out = t->pending & event_in;
    // Only the requested events are consumed, and other pending bits stay for later receives.
    t->pending &= ~*event_out;
    return RTEMS_SUCCESSFUL;
}

} // extern "C"
