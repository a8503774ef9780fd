// The board's clocks: the processor time base, the one-shot hardware timers (their routines
// run at interrupt level), the bus frequency, and the board reset.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <bsp.h>
#include <bspSim.h>

#include "bspSimPvt.h"

extern "C" {
/* The processor bus at 133.33 MHz; the time base counts every fourth bus cycle
 * (BSP_time_base_divisor is in thousandths). */
unsigned int BSP_bus_frequency = 133333333;
// Derives the time base from the steady clock since program start at BSP_bus_frequency * 1000 /
// BSP_time_base_divisor ticks per second, shifted by an offset that setTimeBase chooses. Timers
// keeps a vector of one-shot or reloading timers under one mutex: start computes the due time and
// passes it to interrupt level with interruptClockAt, and interrupt level calls timersExpire,
// which runs the routines that are due and reports when the next one is due. bsp_reset counts each
// reset and then either calls the hook set by onReset or ends the process.
unsigned int BSP_time_base_divisor = 4000;
}

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point boot = Clock::now();
std::atomic<uint32_t> timeBaseOffset{0};

uint64_t timeBaseTicks()
{
    // With the defaults, 133333333 * 1000 / 4000 gives 33333333 ticks per second.
    const uint64_t rate = uint64_t(BSP_bus_frequency) * 1000 / BSP_time_base_divisor;
    const uint64_t ns = uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - boot).count());
    // Whole seconds and the nanosecond remainder are scaled separately, because ns * rate at
    // 33333333 per second would overflow 64 bits after about 553 seconds.
    return ns / 1000000000 * rate + ns % 1000000000 * rate / 1000000000;
}

struct Timer {
    void (*isr)(void *) = nullptr;
    void *arg = nullptr;
    bool reload = false;
    bool running = false;
    Clock::duration period{};
    // Meaningful only while running; start sets it, and a reload advances it by one period.
    Clock::time_point due{};
};

/* Every timer's time; interrupt level sleeps until the next is due and runs the expiries. */
class Timers {
public:
    unsigned instances()
    {
        std::lock_guard guard(m_);
        return unsigned(timers_.size());
    }
    uint32_t clock()
    {
        std::lock_guard guard(m_);
        return clockHz_;
    }
    void configure(unsigned n, uint32_t hz)
    {
        std::lock_guard guard(m_);
        // Every timer is reset, dropping its routine and its running state.
        timers_.assign(n, Timer{});
        clockHz_ = hz;
    }
    int setup(uint32_t id, void (*isr)(void *), void *arg, int reload)
    {
        std::lock_guard guard(m_);
        // A null routine is refused; the timer is left stopped until start.
        if (id >= timers_.size() || !isr)
            return -1;
        Timer &t = timers_[id];
        t.isr = isr;
        t.arg = arg;
        t.reload = reload != 0;
        t.running = false;
        return 0;
    }
    int start(uint32_t id, uint32_t count)
    {
        Clock::time_point due;
        {
            std::lock_guard guard(m_);
            if (id >= timers_.size() || !timers_[id].isr)
                return -1;
            Timer &t = timers_[id];
            // The period is count / clockHz seconds: 33333333 counts at 33333333 Hz give exactly 1
            // s, while 1 count gives 30 ns plus a remainder, so 31 ns.
            t.period = std::chrono::nanoseconds(uint64_t(count) * 1000000000 / clockHz_);
            // Never early: a count that does not fill a whole nanosecond still waits for it.
            if (uint64_t(count) * 1000000000 % clockHz_)
                t.period += std::chrono::nanoseconds(1);
            t.due = Clock::now() + t.period;
            t.running = true;
            due = t.due;
        }
        // Interrupt level is told after the lock is released.
        bspSim::interruptClockAt(due);
        return 0;
    }
    int stop(uint32_t id)
    {
        std::lock_guard guard(m_);
        if (id >= timers_.size())
            return -1;
        // The routine is kept, so start can run the timer again without setup.
        timers_[id].running = false;
        return 0;
    }
    int release(uint32_t id)
    {
        std::lock_guard guard(m_);
        if (id >= timers_.size())
            return -1;
        // Clearing the routine makes start fail until setup is called again.
        timers_[id] = Timer{};
        return 0;
    }

    // At interrupt level. A routine runs without the timers' lock: it may start a timer again.
    Clock::time_point expire(Clock::time_point now)
    {
        // The lock is taken again for each timer and released before the routine runs, so the
        // routine may call start or stop. A reloading timer that fell several periods behind runs
        // once per call, and its due time may still be past, so the next time returned can already
        // have passed.
        for (size_t i = 0;; ++i) {
            void (*isr)(void *) = nullptr;
            void *arg = nullptr;
            {
                std::lock_guard guard(m_);
                if (i >= timers_.size())
                    break;
                Timer &t = timers_[i];
                if (!t.running || t.due > now)
                    continue;
                isr = t.isr;
                arg = t.arg;
                if (t.reload)
                    t.due += t.period;
                else
                    t.running = false;
            }
            isr(arg);
        }
        std::lock_guard guard(m_);
        Clock::time_point next = Clock::time_point::max();
        for (auto &t : timers_)
            if (t.running && t.due < next)
                next = t.due;
        return next;
    }

private:
    std::mutex m_;
    std::vector<Timer> timers_ = std::vector<Timer>(4);
    uint32_t clockHz_ = 33333333;
};

Timers &timers()
{
    static auto *t = new Timers;
    return *t;
}

struct Reset {
    std::mutex m;
    std::function<void()> hook;
    unsigned count = 0;
};

Reset &reset()
{
    static auto *r = new Reset;
    return *r;
}

} // namespace

namespace bspSim {

Clock::time_point timersExpire(Clock::time_point now) { return timers().expire(now); }

void setTimers(unsigned instances, uint32_t clockHz)
{
    // A zero rate falls back to the default 33333333 Hz, which also keeps the division in start
    // away from zero.
    timers().configure(instances, clockHz ? clockHz : 33333333);
}

// Chooses the offset so BSP_timebase_low reads value now; the subtraction wraps modulo 2^32, which
// keeps the sum exact.
void setTimeBase(uint32_t value) { timeBaseOffset = value - uint32_t(timeBaseTicks()); }

void onReset(std::function<void()> hook)
{
    std::lock_guard guard(reset().m);
    reset().hook = std::move(hook);
}

unsigned resets()
{
    std::lock_guard guard(reset().m);
    return reset().count;
}

} // namespace bspSim

extern "C" {

uint32_t BSP_timebase_low(void) { return uint32_t(timeBaseTicks()) + timeBaseOffset; }

int BSP_timer_instances(void) { return int(timers().instances()); }

uint32_t BSP_timer_clock_get(uint32_t timer)
{
    // An unknown timer reports a clock of 0.
    return timer < timers().instances() ? timers().clock() : 0;
}

int BSP_timer_setup(uint32_t timer, void (*isr)(void *arg), void *arg, int reload)
{
    return timers().setup(timer, isr, arg, reload);
}

int BSP_timer_start(uint32_t timer, uint32_t period) { return timers().start(timer, period); }
int BSP_timer_stop(uint32_t timer) { return timers().stop(timer); }
int BSP_timer_release(uint32_t timer) { return timers().release(timer); }

void bsp_reset(void)
{
    std::function<void()> hook;
    {
        std::lock_guard guard(reset().m);
        // The count grows even when a hook handles the reset.
        reset().count++;
        hook = reset().hook;
    }
    if (hook) {
        // The hook is copied and run outside the lock, so it may call onReset or resets itself.
        hook();
        return;
    }
    std::fputs("bsp_reset: board restart\n", stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit skips atexit handlers and static destructors, so the streams are flushed first.
    std::_Exit(0);
}

void __eabi(void) {}

} // extern "C"
