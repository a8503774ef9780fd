// "Interrupt level": one thread runs every interrupt handler, holding the interrupt lock, in
// the order the interrupts were raised. Controller lines carry shared handlers; VME vectors
// one handler each.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <thread>
#include <vector>

#include <bsp/VME.h>
#include <bsp/irq.h>
#include <bspSim.h>

#include "bspSimPvt.h"
#include "classicPvt.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set only on the dispatcher's thread, in run.
thread_local bool atInterrupt = false;

// Recursive, so a thread already holding the interrupt lock can disable again. Every lock must be
// matched by an unlock on the same thread.
std::recursive_mutex &interruptLock()
{
    static auto *m = new std::recursive_mutex;
    return *m;
}

/* The work queue of the interrupt-level thread: a ring of slots made once, so that raising an
 * interrupt allocates nothing (a handler's work small enough for std::function's own storage,
 * as every stand-in routine's is); it grows only when interrupt level falls that far behind.
 * The thread is also the timers' clock: it sleeps until the next timer is due, so an expiry
 * costs no hand-over from another thread. It sleeps on a semaphore, posted only while it
 * sleeps: a raise costs one wake-up at most. */
class Dispatcher {
public:
    Dispatcher() { sem_init(&wake_, 0, 0); }

    // The thread is started on the first post or clockAt. When the ring is full it doubles in
    // size.
    void post(std::function<void()> fn)
    {
        bool wake;
        {
            std::lock_guard guard(m_);
            startLocked();
            if (count_ == ring_.size())
                growLocked();
            ring_[(head_ + count_) % ring_.size()] = std::move(fn);
            count_++;
            posted_++;
            // The semaphore is posted only if the thread was asleep, and outside m_, so a burst of
            // raises costs at most one wake-up.
            wake = takeSleeperLocked();
        }
        if (wake)
            sem_post(&wake_);
    }

    // Waits until every item posted before the call has finished, including a timer expiry under
    // way. On the dispatcher thread itself this would wait on itself forever, hence the early
    // return.
    void sync()
    {
        if (atInterrupt)
            return;  // everything before runs before the caller's handler ends anyway
        std::unique_lock guard(m_);
        const unsigned long target = posted_;
        done_cv_.wait(guard, [&] { return done_ >= target; });
    }

    // Only lowers the deadline. A later due time needs no action, because run takes its next
    // deadline from timersExpire.
    void clockAt(Clock::time_point due)
    {
        bool wake = false;
        {
            std::lock_guard guard(m_);
            startLocked();
            if (due < deadline_) {
                deadline_ = due;
                wake = takeSleeperLocked();
            }
        }
        if (wake)
            sem_post(&wake_);
    }

private:
    void startLocked()
    {
        if (started_)
            return;
        started_ = true;
        // Detached. The Dispatcher is never deleted, so this pointer stays valid.
        std::thread([this] { run(); }).detach();
    }

    bool takeSleeperLocked()
    {
        const bool was = sleeping_;
        sleeping_ = false;
        return was;
    }

    // Unrolls the ring so the oldest item lands at 0. For example, a full ring of 4 with head_ 2
    // holds items at 2, 3, 0, 1, and they move to 0..3 of the new ring of 8.
    void growLocked()
    {
        std::vector<std::function<void()>> bigger(ring_.size() * 2);
        for (size_t i = 0; i < count_; ++i)
            bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        ring_.swap(bigger);
        head_ = 0;
    }

    // Any early return is harmless, because run rechecks the deadline and the queue.
    void sleepUntil(Clock::time_point deadline)
    {
        if (deadline == Clock::time_point::max()) {
            sem_wait(&wake_);
            return;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            deadline.time_since_epoch()).count();
        const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
        sem_clockwait(&wake_, CLOCK_MONOTONIC, &ts);  // steady_clock's own clock
    }

    void run()
    {
        atInterrupt = true;
        pthread_setname_np(pthread_self(), "IRQ");
        // Above every task where the host allows it.
        sched_param sp{};
        sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
        // The result is ignored, so without the host's permission the thread runs at normal
        // priority.
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
        std::function<void()> fn;
        std::unique_lock guard(m_);
        for (;;) {
            // Due timers first, so that a busy queue does not hold them back.
            if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
                // Cleared before unlocking, so a clockAt during the expiry can set a new deadline
                // that the min below keeps.
                deadline_ = Clock::time_point::max();
                posted_++;  // work like any other: sync() waits for routines under way
                guard.unlock();
                Clock::time_point next;
                {
                    std::lock_guard lock(interruptLock());
                    // Timers expire under the interrupt lock, like any handler.
                    next = bspSim::timersExpire(Clock::now());
                }
                guard.lock();
                done_++;
                done_cv_.notify_all();
                // A timer started meanwhile has already lowered the deadline.
                deadline_ = std::min(deadline_, next);
                continue;
            }
            if (count_ == 0) {
                // Set under m_, so post sees it and wakes the thread exactly once.
                sleeping_ = true;
                const auto deadline = deadline_;
                guard.unlock();
                sleepUntil(deadline);
                guard.lock();
                sleeping_ = false;
                continue;
            }
            fn = std::move(ring_[head_]);
            // The moved-from slot is cleared so it holds nothing.
            ring_[head_] = nullptr;
            head_ = (head_ + 1) % ring_.size();
            count_--;
            // The handler runs without m_, so it can raise further interrupts without deadlock.
            guard.unlock();
            {
                std::lock_guard lock(interruptLock());
                fn();
            }
            // The captured state is destroyed before done_ advances, so it is gone when sync
            // returns.
            fn = nullptr;
            guard.lock();
            done_++;
            done_cv_.notify_all();
        }
    }

    std::mutex m_;
    sem_t wake_;
    bool sleeping_ = false;
    std::condition_variable done_cv_;
    std::vector<std::function<void()>> ring_ = std::vector<std::function<void()>>(1024);
    size_t head_ = 0, count_ = 0;
    // Both counts only grow, and sync compares them.
    unsigned long posted_ = 0, done_ = 0;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool started_ = false;
};

Dispatcher &dispatcher()
{
    static auto *d = new Dispatcher;
    return *d;
}

// pending is a single flag, so several raises while disabled or without handlers collapse into one
// redelivery.
struct Line {
    std::vector<rtems_irq_connect_data> handlers;
    bool enabled = false;
    bool pending = false;
};

struct VmeVector {
    BSP_VME_ISR_t handler = nullptr;
    void *arg = nullptr;
};

// One mutex guards lines, vectors and levels. Only levelEnabled[1..7] is used. Unlike lines, every
// masked VME raise is queued separately.
struct Controller {
    std::mutex m;
    Line lines[BSP_IRQ_NUMBER];
    VmeVector vectors[256];
    bool levelEnabled[8] = {};
    std::vector<std::pair<unsigned, unsigned>> vmePending;  // (level, vector)
};

Controller &controller()
{
    static auto *c = new Controller;
    return *c;
}

bool validLine(int line) { return line >= 0 && line < BSP_IRQ_NUMBER; }

// The handlers are copied under the mutex and called without it, so a handler may install or
// remove handlers or enable lines. A handler removed after the copy still runs this once.
void deliverLine(int line)
{
    auto &c = controller();
    // Runs only at interrupt level, one at a time: the copy's storage is kept from one
    // interrupt to the next rather than allocated each time.
    static std::vector<rtems_irq_connect_data> handlers;
    {
        std::lock_guard guard(c.m);
        Line &l = c.lines[line];
        if (!l.enabled || l.handlers.empty()) {
            l.pending = true;
            return;
        }
        handlers = l.handlers;
    }
    for (auto &h : handlers)
        h.hdl(h.handle);
}

// A masked level queues the raise. An unhandled vector is reported and dropped.
void deliverVme(unsigned level, unsigned vector)
{
    auto &c = controller();
    VmeVector v;
    {
        std::lock_guard guard(c.m);
        if (!c.levelEnabled[level]) {
            c.vmePending.emplace_back(level, vector);
            return;
        }
        v = c.vectors[vector];
    }
    if (!v.handler) {
        std::fprintf(stderr, "bsp: spurious VME interrupt, level %u vector 0x%02x\n", level,
                     vector);
        return;
    }
    v.handler(v.arg, vector);
}

// Identity is the pair of hdl and handle. The on and off callbacks are not compared.
bool sameHandler(const rtems_irq_connect_data &a, const rtems_irq_connect_data &b)
{
    return a.hdl == b.hdl && a.handle == b.handle;
}

} // namespace

namespace rtemsSim {
bool inInterrupt() { return atInterrupt; }
} // namespace rtemsSim

namespace bspSim {

void atInterruptLevel(std::function<void()> fn) { dispatcher().post(std::move(fn)); }
void interruptSync() { dispatcher().sync(); }
void interruptClockAt(std::chrono::steady_clock::time_point due) { dispatcher().clockAt(due); }
bool inInterrupt() { return atInterrupt; }

// Delivery is deferred to the dispatcher thread. An invalid line is reported and dropped.
void raiseIrq(int line)
{
    if (!validLine(line)) {
        std::fprintf(stderr, "bspSim: interrupt line %d out of range\n", line);
        return;
    }
    atInterruptLevel([line] { deliverLine(line); });
}

void raiseVme(unsigned level, unsigned vector)
{
    if (level < 1 || level > 7 || vector > 255) {
        std::fprintf(stderr, "bspSim: VME interrupt level %u vector %u out of range\n", level,
                     vector);
        return;
    }
    atInterruptLevel([level, vector] { deliverVme(level, vector); });
}

} // namespace bspSim

extern "C" {

// The level returned is always 0. Nesting rests on the recursive mutex.
rtems_interrupt_level bsp_interrupt_disable(void)
{
    interruptLock().lock();
    return 0;
}

// level is ignored.
void bsp_interrupt_enable(rtems_interrupt_level level) { interruptLock().unlock(); }

int bsp_interrupt_in_progress(void) { return atInterrupt; }

// Returns 1 on success, and 0 for a null pointer, no handler, a bad line or a duplicate.
int BSP_install_rtems_shared_irq_handler(const rtems_irq_connect_data *irq)
{
    if (!irq || !irq->hdl || !validLine(irq->name))
        return 0;
    auto &c = controller();
    {
        std::lock_guard guard(c.m);
        Line &l = c.lines[irq->name];
        for (auto &h : l.handlers)
            if (sameHandler(h, *irq))
                return 0;
        l.handlers.push_back(*irq);
        // The vector holds the chain, so the copy's own link is cleared.
        l.handlers.back().next_handler = nullptr;
    }
    // Installing enables the line at the controller.
    BSP_enable_irq_at_pic(irq->name);
    if (irq->on)
        irq->on(irq);
    return 1;
}

// The line is disabled once its last handler goes. A pending flag stays for later.
int BSP_remove_rtems_irq_handler(const rtems_irq_connect_data *irq)
{
    if (!irq || !validLine(irq->name))
        return 0;
    auto &c = controller();
    bool empty;
    {
        std::lock_guard guard(c.m);
        auto &hs = c.lines[irq->name].handlers;
        auto it = std::find_if(hs.begin(), hs.end(),
                               [&](const rtems_irq_connect_data &h) { return sameHandler(h, *irq); });
        if (it == hs.end())
            return 0;
        hs.erase(it);
        empty = hs.empty();
    }
    if (irq->off)
        irq->off(irq);
    if (empty)
        BSP_disable_irq_at_pic(irq->name);
    return 1;
}

// Enabling queues one redelivery of a pending raise, and only if there are handlers to take it.
int BSP_enable_irq_at_pic(const rtems_irq_number line)
{
    if (!validLine(line))
        return -1;
    auto &c = controller();
    bool redeliver;
    {
        std::lock_guard guard(c.m);
        Line &l = c.lines[line];
        l.enabled = true;
        redeliver = l.pending && !l.handlers.empty();
        if (redeliver)
            l.pending = false;
    }
    if (redeliver)
        bspSim::raiseIrq(line);
    return 0;
}

// Raises while disabled set pending.
int BSP_disable_irq_at_pic(const rtems_irq_number line)
{
    if (!validLine(line))
        return -1;
    auto &c = controller();
    std::lock_guard guard(c.m);
    c.lines[line].enabled = false;
    return 0;
}

// One handler per vector. A second install fails with -1 until the first is removed.
int BSP_installVME_isr(unsigned long vector, BSP_VME_ISR_t handler, void *usrArg)
{
    if (vector > 255 || !handler)
        return -1;
    auto &c = controller();
    std::lock_guard guard(c.m);
    if (c.vectors[vector].handler)
        return -1;
    c.vectors[vector] = {handler, usrArg};
    return 0;
}

// Removal needs both the handler and the argument to match.
int BSP_removeVME_isr(unsigned long vector, BSP_VME_ISR_t handler, void *usrArg)
{
    if (vector > 255)
        return -1;
    auto &c = controller();
    std::lock_guard guard(c.m);
    auto &v = c.vectors[vector];
    if (v.handler != handler || v.arg != usrArg)
        return -1;
    v = {};
    return 0;
}

BSP_VME_ISR_t BSP_getVME_isr(unsigned long vector, void **parg)
{
    if (vector > 255)
        return nullptr;
    auto &c = controller();
    std::lock_guard guard(c.m);
    if (parg)
        *parg = c.vectors[vector].arg;
    return c.vectors[vector].handler;
}

// Requeues every pending raise of this level in the order it was raised. Raises on other levels
// stay pending.
int BSP_enableVME_int_lvl(unsigned int level)
{
    if (level < 1 || level > 7)
        return -1;
    auto &c = controller();
    std::vector<std::pair<unsigned, unsigned>> again;
    {
        std::lock_guard guard(c.m);
        c.levelEnabled[level] = true;
        auto &p = c.vmePending;
        for (auto it = p.begin(); it != p.end();) {
            if (it->first == level) {
                again.push_back(*it);
                it = p.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &[l, v] : again)
        bspSim::raiseVme(l, v);
    return 0;
}

// Raises at this level are queued until it is enabled again.
int BSP_disableVME_int_lvl(unsigned int level)
{
    if (level < 1 || level > 7)
        return -1;
    auto &c = controller();
    std::lock_guard guard(c.m);
    c.levelEnabled[level] = false;
    return 0;
}

} // extern "C"
