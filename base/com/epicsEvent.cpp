// Binary events: one flag under a lock, with a condition to wait on.

#include "epicsEvent.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "cantProceed.h"
#include "epicsStdio.h"
#include "errlog.h"

// full is true from a signal until the wait that takes it; lock guards it and cond wakes the
// waiters.
struct epicsEventOSD {
    std::mutex lock;
    std::condition_variable cond;
    bool full = false;
};

extern "C" {

epicsEventId epicsEventCreate(epicsEventInitialState initialState)
{
    auto *e = new (std::nothrow) epicsEventOSD;
    if (!e) {
        errlogPrintf("epicsEventCreate: no memory\n");
        return nullptr;
    }
    e->full = initialState == epicsEventFull;
    return e;
}

epicsEventId epicsEventMustCreate(epicsEventInitialState initialState)
{
    epicsEventId id = epicsEventCreate(initialState);
    if (!id)
        cantProceed("epicsEventMustCreate: no event could be made\n");
    return id;
}

// Deleting a NULL id does nothing.
void epicsEventDestroy(epicsEventId id) { delete id; }

void epicsEventSignal(epicsEventId id)
{
    if (!id)
        return;
    // Notified under the lock: the woken waiter may destroy the event as soon as it has it.
    std::lock_guard<std::mutex> g(id->lock);
    // Signals do not count: two signals before a wait satisfy only one wait.
    id->full = true;
    id->cond.notify_one();
}

epicsEventWaitStatus epicsEventWait(epicsEventId id)
{
    if (!id)
        return epicsEventWaitError;
    std::unique_lock<std::mutex> lk(id->lock);
    // The predicate covers a signal sent before the wait began and spurious wake-ups.
    id->cond.wait(lk, [id] { return id->full; });
    // Taking the event empties it again, so each signal releases one waiter.
    id->full = false;
    return epicsEventWaitOK;
}

void epicsEventMustWait(epicsEventId id)
{
    if (epicsEventWait(id) != epicsEventWaitOK)
        cantProceed("epicsEventMustWait: cannot wait on event %p\n", static_cast<void *>(id));
}

epicsEventWaitStatus epicsEventWaitWithTimeout(epicsEventId id, double timeOut)
{
    if (!id)
        return epicsEventWaitError;
    std::unique_lock<std::mutex> lk(id->lock);
    // A zero or negative time-out skips waiting and only checks the flag.
    if (timeOut > 0.0) {
        // Long enough to be "for ever" without overflowing the clock's arithmetic.
        if (timeOut > 1.0e9)
            timeOut = 1.0e9;
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeOut));
        id->cond.wait_until(lk, deadline, [id] { return id->full; });
    }
    // The flag is checked after the wait, so an event set just as the deadline passes is still
    // taken.
    if (!id->full)
        return epicsEventWaitTimeout;
    id->full = false;
    return epicsEventWaitOK;
}

epicsEventWaitStatus epicsEventTryWait(epicsEventId id)
{
    return epicsEventWaitWithTimeout(id, 0.0);
}

void epicsEventShow(epicsEventId id, unsigned int level)
{
    if (!id) {
        epicsStdoutPrintf("epicsEventShow: null event\n");
        return;
    }
    bool full;
    {
        std::lock_guard<std::mutex> g(id->lock);
        full = id->full;
    }
    epicsStdoutPrintf("epicsEvent %p: %s\n", static_cast<void *>(id), full ? "full" : "empty");
}

} // extern "C"

// The constructor throws rather than build an object without an event.
epicsEvent::epicsEvent(epicsEventInitialState initial) : id(epicsEventCreate(initial))
{
    if (!id)
        throw invalidSemaphore();
}

epicsEvent::~epicsEvent() { epicsEventDestroy(id); }

void epicsEvent::signal() { epicsEventSignal(id); }

void epicsEvent::wait()
{
    if (epicsEventWait(id) != epicsEventWaitOK)
        throw invalidSemaphore();
}

bool epicsEvent::wait(double timeOut)
{
    epicsEventWaitStatus status = epicsEventWaitWithTimeout(id, timeOut);
    if (status == epicsEventWaitError)
        throw invalidSemaphore();
    // Only epicsEventWaitError throws; a time-out returns false.
    return status == epicsEventWaitOK;
}

bool epicsEvent::tryWait() { return wait(0.0); }

void epicsEvent::show(unsigned level) const { epicsEventShow(id, level); }
