/* Shared inside the classic API: object tables, the common lock, ticks and interrupt level. */
#ifndef INC_classicPvt_H
#define INC_classicPvt_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <rtems.h>

namespace rtemsSim {

/* Every classic object is guarded by this one lock; each waits on its own condition. */
std::mutex &classicLock();

using Clock = std::chrono::steady_clock;
constexpr rtems_interval ticksPerSecond = 1000;
Clock::time_point deadlineAfter(rtems_interval ticks);

/* Interrupt level (bspIrq.cpp). */
bool inInterrupt();

/* Objects of one class, by id: class in the top byte, node 1, index below. An index goes
 * round, and is handed out again only once its object is gone. Under classicLock. */
template <class T> class Table {
public:
    explicit Table(uint32_t cls) : cls_(cls) {}
    /* The object's new id in *id, or RTEMS_TOO_MANY when every index is taken. */
    rtems_status_code insert(std::shared_ptr<T> obj, rtems_id *id)
    {
        for (uint32_t tries = 0; tries < maxIndex; ++tries) {
            rtems_id candidate = (cls_ << 24) | (1u << 16) | next_;
            next_ = next_ == maxIndex ? 1 : next_ + 1;
            if (objs_.try_emplace(candidate, std::move(obj)).second) {
                *id = candidate;
                return RTEMS_SUCCESSFUL;
            }
        }
        return RTEMS_TOO_MANY;
    }
    std::shared_ptr<T> get(rtems_id id) const
    {
        auto it = objs_.find(id);
        return it == objs_.end() ? nullptr : it->second;
    }
    std::shared_ptr<T> remove(rtems_id id)
    {
        auto it = objs_.find(id);
        if (it == objs_.end())
            return nullptr;
        auto obj = it->second;
        objs_.erase(it);
        return obj;
    }
    /* Removes an object tasks may wait on: each wakes to find it deleted. False when there
     * is no such object. */
    bool retire(rtems_id id)
    {
        auto obj = remove(id);
        if (!obj)
            return false;
        obj->deleted = true;
        obj->cv.notify_all();
        return true;
    }
    bool ident(rtems_name name, rtems_id &id) const
    {
        for (auto &[i, o] : objs_)
            if (o->name == name) {
                id = i;
                return true;
            }
        return false;
    }
    template <class F> void forEach(F f) const
    {
        for (auto &[i, o] : objs_)
            f(i, *o);
    }

private:
    static constexpr uint32_t maxIndex = 0xFFFF;
    uint32_t cls_;
    uint32_t next_ = 1;
    std::map<rtems_id, std::shared_ptr<T>> objs_;
};

/* What a task waits on: its name, its waiters, whether it was deleted meanwhile. */
struct Waitable {
    rtems_name name = 0;
    bool deleted = false;
    std::condition_variable cv;
};

/* A directive's wait, under classicLock: refused with RTEMS_NO_WAIT (RTEMS_UNSATISFIED) and at
 * interrupt level, otherwise until done() holds or the timeout in ticks passes. onBlock runs
 * just before the task blocks. */
template <class Done, class OnBlock>
rtems_status_code blockUntil(std::unique_lock<std::mutex> &guard, std::condition_variable &cv,
                             rtems_option options, rtems_interval timeout, Done done,
                             OnBlock onBlock)
{
    if (options & RTEMS_NO_WAIT)
        return RTEMS_UNSATISFIED;
    if (inInterrupt())
        return RTEMS_CALLED_FROM_ISR;
    onBlock();
    if (timeout == RTEMS_NO_TIMEOUT)
        cv.wait(guard, done);
    else if (!cv.wait_until(guard, deadlineAfter(timeout), done))
        return RTEMS_TIMEOUT;
    return RTEMS_SUCCESSFUL;
}

template <class Done>
rtems_status_code blockUntil(std::unique_lock<std::mutex> &guard, std::condition_variable &cv,
                             rtems_option options, rtems_interval timeout, Done done)
{
    return blockUntil(guard, cv, options, timeout, done, [] {});
}

/* The first checks of every create directive: where the id goes, and a name. */
inline rtems_status_code checkCreate(rtems_name name, const rtems_id *id)
{
    if (!id)
        return RTEMS_INVALID_ADDRESS;
    return name == 0 ? RTEMS_INVALID_NAME : RTEMS_SUCCESSFUL;
}

/* A class's ident directive, by name alone (one node). */
template <class T> rtems_status_code identIn(const Table<T> &table, rtems_name name, rtems_id *id)
{
    if (!id)
        return RTEMS_INVALID_ADDRESS;
    std::lock_guard guard(classicLock());
    return table.ident(name, *id) ? RTEMS_SUCCESSFUL : RTEMS_INVALID_NAME;
}

struct Task;
/* The calling thread's task; a thread the classic API did not start gets one on first use. */
Task &selfTask();
rtems_id selfId();
rtems_task_priority currentPriority(rtems_id task);
/* Priority inheritance: raises (never lowers) a task's current priority, or restores its
 * own. Under classicLock. */
void inheritPriority(rtems_id task, rtems_task_priority prio);
void restorePriority(rtems_id task);

/* What the kernel's tables hold of each classic task (kernelSim.cpp); takes classicLock. */
struct TaskFacts {
    rtems_id id;
    rtems_name name;
    rtems_task_priority priority;
    bool suspended;
    size_t stackSize;
    pid_t tid;  // the host thread, 0 while not started
};
std::vector<TaskFacts> classicTasks();

} // namespace rtemsSim

#endif
