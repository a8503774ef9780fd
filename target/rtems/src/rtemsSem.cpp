// Classic semaphores: counting, binary (a mutex with nesting, ownership and optional priority
// inheritance) and simple binary.

#include "classicPvt.h"

namespace rtemsSim {
namespace {

// count holds the available units; for a mutex, 1 means free and 0 means held. flushes is a
// generation counter: a waiter records it and gives up when it changes.
struct Semaphore : Waitable {
    rtems_attribute attr = 0;
    uint32_t count = 0;
    rtems_id holder = 0;   // binary: the task holding it
    uint32_t nest = 0;     // binary: obtains by the holder not yet released
    unsigned long flushes = 0;

    // Only the binary class acts as a mutex, with an owner and nesting. Simple binary semaphores
    // have no owner.
    bool isMutex() const { return (attr & RTEMS_SEMAPHORE_CLASS) == RTEMS_BINARY_SEMAPHORE; }
    bool inherits() const { return isMutex() && (attr & RTEMS_INHERIT_PRIORITY); }
};

Table<Semaphore> &semaphores()
{
    static auto *t = new Table<Semaphore>(0x1A);
    return *t;
}

} // namespace
} // namespace rtemsSim

using namespace rtemsSim;

extern "C" {

rtems_status_code rtems_semaphore_create(rtems_name name, uint32_t count,
                                         rtems_attribute attribute_set,
                                         rtems_task_priority priority_ceiling, rtems_id *id)
{
    if (rtems_status_code sc = checkCreate(name, id))
        return sc;
    const rtems_attribute cls = attribute_set & RTEMS_SEMAPHORE_CLASS;
    // All class bits set names no class.
    if (cls == RTEMS_SEMAPHORE_CLASS)
        return RTEMS_NOT_DEFINED;
    // Binary and simple binary semaphores start at 0 or 1.
    if (cls != RTEMS_COUNTING_SEMAPHORE && count > 1)
        return RTEMS_INVALID_NUMBER;
    // Inheritance and ceiling belong to mutexes taken in priority order.
    if ((attribute_set & (RTEMS_INHERIT_PRIORITY | RTEMS_PRIORITY_CEILING)) &&
        (cls != RTEMS_BINARY_SEMAPHORE || !(attribute_set & RTEMS_PRIORITY)))
        return RTEMS_NOT_DEFINED;
    auto s = std::make_shared<Semaphore>();
    s->name = name;
    s->attr = attribute_set;
    s->count = count;
    std::lock_guard guard(classicLock());
    // A mutex created with count 0 starts held by its creator at nest depth 1, so the creator
    // releases it once to free it.
    if (s->isMutex() && count == 0) {  // created locked: the creator holds it
        s->holder = selfId();
        s->nest = 1;
    }
    return semaphores().insert(s, id);
}

rtems_status_code rtems_semaphore_obtain(rtems_id id, rtems_option option_set,
                                         rtems_interval timeout)
{
    std::unique_lock guard(classicLock());
    auto s = semaphores().get(id);
    if (!s)
        return RTEMS_INVALID_ID;
    const bool isr = inInterrupt();
    // An interrupt caller has id 0, so it never matches a holder.
    rtems_id me = isr ? 0 : selfId();
    // A recursive obtain by the holder only deepens the nesting, and count stays untouched.
    if (s->isMutex() && s->holder && s->holder == me) {
        s->nest++;
        return RTEMS_SUCCESSFUL;
    }
    auto take = [&] {
        s->count--;
        if (s->isMutex()) {
            s->holder = me;
            s->nest = 1;
        }
    };
    // Fast path: a unit is free, so the call never waits.
    if (s->count > 0) {
        take();
        return RTEMS_SUCCESSFUL;
    }
    // Snapshot of the flush generation. Any flush after this point makes this waiter return
    // RTEMS_UNSATISFIED.
    const unsigned long flushes = s->flushes;
    auto ready = [&] { return s->deleted || s->flushes != flushes || s->count > 0; };
    // Passed to blockUntil. It lends the waiter's priority to the holder when that is higher,
    // meaning a lower number.
    auto inherit = [&] {
        if (s->inherits() && s->holder)
            inheritPriority(s->holder, currentPriority(me));
    };
    if (rtems_status_code sc = blockUntil(guard, s->cv, option_set, timeout, ready, inherit))
        return sc;
    if (s->deleted)
        return RTEMS_OBJECT_WAS_DELETED;
    // A flush wins over a unit released in the same interval, and the count is left as it is.
    if (s->flushes != flushes)
        return RTEMS_UNSATISFIED;
    take();
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_semaphore_release(rtems_id id)
{
    std::lock_guard guard(classicLock());
    auto s = semaphores().get(id);
    if (!s)
        return RTEMS_INVALID_ID;
    if (s->isMutex()) {
        rtems_id me = inInterrupt() ? 0 : selfId();
        // Only the holding task may release. A call from an interrupt has id 0 and is refused.
        if (!me || s->holder != me)
            return RTEMS_NOT_OWNER_OF_RESOURCE;
        if (--s->nest > 0)
            return RTEMS_SUCCESSFUL;
        // At nest depth zero the mutex is freed, any inherited priority is dropped, and one waiter
        // is woken.
        s->holder = 0;
        if (s->inherits())
            restorePriority(me);
        s->count = 1;
    } else if ((s->attr & RTEMS_SEMAPHORE_CLASS) == RTEMS_SIMPLE_BINARY_SEMAPHORE) {
        // Repeated releases saturate at 1 instead of counting up.
        s->count = 1;
    } else {
        // A counting semaphore refuses to wrap past UINT32_MAX.
        if (s->count == UINT32_MAX)
            return RTEMS_UNSATISFIED;
        s->count++;
    }
    s->cv.notify_one();
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_semaphore_delete(rtems_id id)
{
    std::lock_guard guard(classicLock());
    auto s = semaphores().get(id);
    if (!s)
        return RTEMS_INVALID_ID;
    // A held mutex cannot be deleted. Other semaphores can be deleted with waiters, which see
    // `deleted` once they wake.
    if (s->isMutex() && s->holder)
        return RTEMS_RESOURCE_IN_USE;
    semaphores().retire(id);
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_semaphore_ident(rtems_name name, uint32_t node, rtems_id *id)
{
    return identIn(semaphores(), name, id);
}

rtems_status_code rtems_semaphore_flush(rtems_id id)
{
    std::lock_guard guard(classicLock());
    auto s = semaphores().get(id);
    if (!s)
        return RTEMS_INVALID_ID;
    // Every current waiter sees the changed generation and returns RTEMS_UNSATISFIED. Later
    // obtains are unaffected.
    s->flushes++;
    s->cv.notify_all();
    return RTEMS_SUCCESSFUL;
}

} // extern "C"
