// Task watchdog. One low-priority thread wakes every taskwdPeriod seconds, looks at each
// registered thread and reports those newly found suspended: a message, the thread's own
// callback, then every monitor.

#include "taskwd.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "epicsEvent.h"
#include "epicsStdio.h"
#include "errlog.h"

extern "C" {
// Seconds between checks, read by the watching thread before each wait. A value of zero or less
// makes it wait 10 ms instead.
double taskwdPeriod = 10.0;
}

namespace {

// suspended holds the state seen at the last check. A thread is therefore reported only once,
// until it is seen running again and then suspends anew.
struct Task {
    epicsThreadId tid;
    TASKWDFUNC callback;
    void *usr;
    bool suspended;
};

struct Monitor {
    const taskwdMonitor *funcs;
    void *usr;
};

// key identifies the entry for taskwdAnyRemove; when keys repeat, the earliest entry is removed
// first.
struct AnyEntry {
    void *key;
    TASKWDANYFUNC callback;
    void *usr;
};

struct Watchdog {
    // Recursive: callbacks may register or remove while being called.
    std::recursive_mutex lock;
    std::list<Task> tasks;
    std::list<Monitor> monitors;
    std::list<AnyEntry> anys;
    epicsEventId wake = nullptr;
    bool running = false;
    // start compares this with getpid to tell whether it is running in a forked child.
    pid_t runningIn = 0; // a forked child has no watching thread
};

void forkPrepare();
void forkParent();
void forkChild();

Watchdog &wd()
{
    // The lambda runs once, under C++ static initialisation, so the fork handlers are registered
    // only once.
    static Watchdog *w = [] {
        auto *p = new Watchdog;
        // errlog's fork handlers must be registered first so that ours run before them: the
        // watching thread prints while it holds the watchdog's lock.
        errlogGetSevToLog();
        pthread_atfork(forkPrepare, forkParent, forkChild);
        return p;
    }();
    return *w;
}

// Holding the lock across fork means no thread is halfway through changing the lists when the
// child's copy is taken. The parent releases the lock afterwards.
void forkPrepare() { wd().lock.lock(); }
void forkParent() { wd().lock.unlock(); }
void forkChild()
{
    // A recursive lock names the parent's thread id; the child makes it afresh.
    new (&wd().lock) std::recursive_mutex;
}

void notifyAll(Watchdog &w, const Task &t)
{
    char name[64];
    epicsThreadGetName(t.tid, name, sizeof name);
    errlogPrintf("Thread %s (%p) suspended\n", name, static_cast<void *>(t.tid));
    if (t.callback)
        t.callback(t.usr);
    // Monitors and any-callbacks are copied before they are called, so a callback that adds or
    // removes one does not disturb the loop. Monitors are notified with 1, and then each
    // any-callback receives the thread id.
    std::vector<Monitor> monitors(w.monitors.begin(), w.monitors.end());
    for (const Monitor &m : monitors)
        if (m.funcs->notify)
            m.funcs->notify(m.usr, t.tid, 1);
    std::vector<AnyEntry> anys(w.anys.begin(), w.anys.end());
    for (const AnyEntry &a : anys)
        a.callback(a.usr, t.tid);
}

void check(Watchdog &w)
{
    std::lock_guard<std::recursive_mutex> g(w.lock);
    // Every task's state is updated before any callback runs, and callbacks run only after the
    // scan. A callback that inserts or removes a task therefore cannot disturb the iteration. The
    // lock is held throughout, which the recursive mutex allows for callbacks made on this thread.
    std::vector<Task> newlySuspended;
    for (Task &t : w.tasks) {
        bool now = epicsThreadIsSuspended(t.tid) != 0;
        if (now && !t.suspended)
            newlySuspended.push_back(t);
        t.suspended = now;
    }
    for (const Task &t : newlySuspended)
        notifyAll(w, t);
}

void watchThread(void *)
{
    Watchdog &w = wd();
    for (;;) {
        double period;
        __atomic_load(&taskwdPeriod, &period, __ATOMIC_RELAXED);
        // A signal on wake ends the wait early; either way, every task is checked.
        epicsEventWaitWithTimeout(w.wake, period > 0.0 ? period : 0.01);
        check(w);
    }
}

void start(Watchdog &w)
{
    std::lock_guard<std::recursive_mutex> g(w.lock);
    // Starting happens once per process, so repeated calls return here. A failed thread creation
    // leaves running false, and the next call tries again.
    if (w.running && w.runningIn == getpid())
        return;
    // In a forked child the old event may still count the parent's watcher as waiting.
    if (!w.wake || w.runningIn != getpid())
        w.wake = epicsEventMustCreate(epicsEventEmpty);
    w.running = epicsThreadCreate("taskwd", epicsThreadPriorityLow,
                                  epicsThreadGetStackSize(epicsThreadStackSmall), watchThread,
                                  nullptr) != nullptr;
    w.runningIn = getpid();
}

} // namespace

extern "C" {

void taskwdInit(void) { start(wd()); }

void taskwdInsert(epicsThreadId tid, TASKWDFUNC callback, void *usr)
{
    Watchdog &w = wd();
    start(w);
    // A null tid registers the calling thread.
    if (!tid)
        tid = epicsThreadGetIdSelf();
    std::lock_guard<std::recursive_mutex> g(w.lock);
    // The new task starts as not suspended, so a thread that is already suspended is reported at
    // the next check. A thread inserted twice gets two entries.
    w.tasks.push_back(Task{tid, callback, usr, false});
    std::vector<Monitor> monitors(w.monitors.begin(), w.monitors.end());
    for (const Monitor &m : monitors)
        if (m.funcs->insert)
            m.funcs->insert(m.usr, tid);
    // A shortened period takes effect now rather than after the current wait.
    epicsEventSignal(w.wake);
}

void taskwdRemove(epicsThreadId tid)
{
    Watchdog &w = wd();
    if (!tid)
        tid = epicsThreadGetIdSelf();
    std::lock_guard<std::recursive_mutex> g(w.lock);
    auto it = std::find_if(w.tasks.begin(), w.tasks.end(),
                           [tid](const Task &t) { return t.tid == tid; });
    // Removing an unregistered thread only logs a message; monitors are not told.
    if (it == w.tasks.end()) {
        char name[64];
        epicsThreadGetName(tid, name, sizeof name);
        errlogPrintf("taskwdRemove: Thread %s (%p) not registered!\n", name,
                     static_cast<void *>(tid));
        return;
    }
    w.tasks.erase(it);
    std::vector<Monitor> monitors(w.monitors.begin(), w.monitors.end());
    for (const Monitor &m : monitors)
        if (m.funcs->remove)
            m.funcs->remove(m.usr, tid);
}

void taskwdMonitorAdd(const taskwdMonitor *funcs, void *usr)
{
    if (!funcs)
        return;
    Watchdog &w = wd();
    start(w);
    std::lock_guard<std::recursive_mutex> g(w.lock);
    w.monitors.push_back(Monitor{funcs, usr});
}

void taskwdMonitorDel(const taskwdMonitor *funcs, void *usr)
{
    Watchdog &w = wd();
    std::lock_guard<std::recursive_mutex> g(w.lock);
    // A monitor is identified by funcs and usr together, and the first matching entry is removed.
    auto it = std::find_if(w.monitors.begin(), w.monitors.end(), [=](const Monitor &m) {
        return m.funcs == funcs && m.usr == usr;
    });
    if (it == w.monitors.end()) {
        errlogPrintf("taskwdMonitorDel: Unregistered monitor %p, usr %p\n",
                     static_cast<const void *>(funcs), usr);
        return;
    }
    w.monitors.erase(it);
}

void taskwdAnyInsert(void *key, TASKWDANYFUNC callback, void *usr)
{
    if (!callback)
        return;
    Watchdog &w = wd();
    start(w);
    std::lock_guard<std::recursive_mutex> g(w.lock);
    w.anys.push_back(AnyEntry{key, callback, usr});
}

void taskwdAnyRemove(void *key)
{
    Watchdog &w = wd();
    std::lock_guard<std::recursive_mutex> g(w.lock);
    auto it = std::find_if(w.anys.begin(), w.anys.end(),
                           [key](const AnyEntry &a) { return a.key == key; });
    if (it == w.anys.end()) {
        errlogPrintf("taskwdAnyRemove: Unregistered key %p\n", key);
        return;
    }
    w.anys.erase(it);
}

void taskwdShow(int level)
{
    Watchdog &w = wd();
    std::lock_guard<std::recursive_mutex> g(w.lock);
    epicsStdoutPrintf("%zu monitors, %zu threads registered.\n",
                      w.monitors.size() + w.anys.size(), w.tasks.size());
    if (level <= 0)
        return;
    // A level above 0 adds one row per thread; the format cuts names to 16 characters.
    epicsStdoutPrintf("%16.16s %9s %14s\n", "THREAD NAME", "STATE", "EPICS TID");
    for (const Task &t : w.tasks) {
        char name[64];
        epicsThreadGetName(t.tid, name, sizeof name);
        epicsStdoutPrintf("%16.16s %9s %14p\n", name, t.suspended ? "Suspended" : "Ok",
                          static_cast<void *>(t.tid));
    }
}

} // extern "C"
