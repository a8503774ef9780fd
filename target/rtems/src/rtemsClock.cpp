// The clock, the common lock of the classic objects, and the texts of the status codes.

#include <chrono>
#include <ctime>

#include "classicPvt.h"

namespace rtemsSim {

// The one mutex behind all classic tables. It is never destroyed, so a thread_local SelfSlot
// destructor running late at thread exit can still lock it.
std::mutex &classicLock()
{
    static auto *m = new std::mutex;
    return *m;
}

namespace {
// Reference point for ticks since boot and for uptime, taken during static initialisation.
const Clock::time_point boot = Clock::now();
// Seconds from 1970-01-01 to the classic API's epoch, 1988-01-01 (both UTC).
constexpr time_t epoch1988 = 567993600;
} // namespace

Clock::time_point deadlineAfter(rtems_interval ticks)
{
    // The product is formed in 64 bits, so large tick counts do not overflow before the division.
    // Example: with 100 ticks per second, 25 ticks is 250,000 µs.
    return Clock::now() + std::chrono::microseconds(uint64_t(ticks) * 1000000 / ticksPerSecond);
}

} // namespace rtemsSim

using namespace rtemsSim;

extern "C" {

rtems_interval rtems_clock_get_ticks_per_second(void) { return ticksPerSecond; }

rtems_interval rtems_clock_get_ticks_since_boot(void)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - boot).count();
    // Truncates toward zero, so a tick is counted only once it has fully elapsed.
    return rtems_interval(uint64_t(us) * ticksPerSecond / 1000000);
}

rtems_status_code rtems_clock_get_uptime(struct timespec *uptime)
{
    if (!uptime)
        return RTEMS_INVALID_ADDRESS;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - boot).count();
    uptime->tv_sec = time_t(ns / 1000000000);
    uptime->tv_nsec = long(ns % 1000000000);
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_clock_get_tod(rtems_time_of_day *tod)
{
    if (!tod)
        return RTEMS_INVALID_ADDRESS;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm t;
    // The date is broken down in UTC, not local time.
    gmtime_r(&now.tv_sec, &t);
    tod->year = uint32_t(t.tm_year + 1900);
    tod->month = uint32_t(t.tm_mon + 1);
    tod->day = uint32_t(t.tm_mday);
    tod->hour = uint32_t(t.tm_hour);
    tod->minute = uint32_t(t.tm_min);
    tod->second = uint32_t(t.tm_sec);
    // The fraction of the current second, in ticks. Example: 0.5 s into a second at 100 ticks per
    // second gives 50.
    tod->ticks = uint32_t(uint64_t(now.tv_nsec) * ticksPerSecond / 1000000000);
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_clock_get(rtems_clock_get_options option, void *time_buffer)
{
    // A null buffer is rejected before the option is looked at, even for an unknown option.
    if (!time_buffer)
        return RTEMS_INVALID_ADDRESS;
    switch (option) {
    case RTEMS_CLOCK_GET_TOD:
        return rtems_clock_get_tod(static_cast<rtems_time_of_day *>(time_buffer));
    case RTEMS_CLOCK_GET_SECONDS_SINCE_EPOCH:
        *static_cast<rtems_interval *>(time_buffer) = rtems_interval(time(nullptr) - epoch1988);
        return RTEMS_SUCCESSFUL;
    case RTEMS_CLOCK_GET_TICKS_SINCE_BOOT:
        *static_cast<rtems_interval *>(time_buffer) = rtems_clock_get_ticks_since_boot();
        return RTEMS_SUCCESSFUL;
    case RTEMS_CLOCK_GET_TICKS_PER_SECOND:
        *static_cast<rtems_interval *>(time_buffer) = ticksPerSecond;
        return RTEMS_SUCCESSFUL;
    case RTEMS_CLOCK_GET_TIME_VALUE: {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        auto *tv = static_cast<struct timeval *>(time_buffer);
        tv->tv_sec = now.tv_sec;
        // Nanoseconds truncate to whole microseconds.
        tv->tv_usec = now.tv_nsec / 1000;
        return RTEMS_SUCCESSFUL;
    }
    }
    // Reached only for an option matching no case.
    return RTEMS_INVALID_NUMBER;
}

const char *rtems_status_text(rtems_status_code code)
{
    static const char *const texts[] = {
        "successful completion",
        "returned from a task",
        "multiprocessing not configured",
        "invalid object name",
        "invalid object id",
        "too many",
        "timed out waiting",
        "object deleted while waiting",
        "specified size was invalid",
        "address specified is invalid",
        "number was invalid",
        "item has not been initialized",
        "resources still outstanding",
        "request not satisfied",
        "task is in wrong state",
        "task already in state",
        "illegal on calling task",
        "illegal for remote object",
        "called from interrupt",
        "invalid task priority",
        "invalid date/time",
        "invalid node id",
        "directive not configured",
        "not owner of resource",
        "directive not implemented",
        "RTEMS inconsistency detected",
        "could not get enough memory",
        "driver IO error",
    };
    // The numeric code indexes the table. A negative code cast to unsigned becomes huge, so it
    // also falls through to the unknown text.
    unsigned i = unsigned(code);
    return i < sizeof texts / sizeof texts[0] ? texts[i] : "unknown status code";
}

} // extern "C"
