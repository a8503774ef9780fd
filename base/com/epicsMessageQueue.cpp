// Message queues over preallocated slots: sending copies into a free slot, so a full or busy
// queue never allocates.
#include "epicsMessageQueue.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "epicsStdio.h"
#include "errlog.h"

// Per-queue state: storage is a ring of capacity slots, each maxSize bytes wide, and the occupied
// slots run from head for count slots. Every mutable field is read and written under lock.
// capacity and maxSize do not change after creation, so Show reads them without the lock.
struct epicsMessageQueueOSD {
    unsigned capacity;
    unsigned maxSize;
    std::vector<char> storage;       // capacity slots of maxSize bytes
    std::vector<unsigned> lengths;   // length of the message in each slot
    unsigned head = 0;               // oldest message
    unsigned count = 0;
    std::mutex lock;
    std::condition_variable notFull;
    std::condition_variable notEmpty;
};

namespace {

using Clock = std::chrono::steady_clock;

// How long a call may wait: forever, not at all, or until a deadline.
struct Wait {
    enum { forever, never, until } kind;
    Clock::time_point deadline;

    // Example: 0.5 gives a deadline half a second from now. 0, a negative value or NaN gives
    // never, so the caller only tests the condition once.
    static Wait of(double timeout)
    {
        // NaN and non-positive timeouts do not wait.
        if (!(timeout > 0))
            return {never, {}};
        // Timeouts above a billion seconds are treated as waiting forever instead of being turned
        // into a deadline.
        if (timeout > 1e9)
            return {forever, {}};
        return {until, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(timeout))};
    }
};

// Returns whether ready() holds, with lk held on return. For a deadline, wait_until reports the
// predicate itself, so a condition that turns true just at the deadline still counts as success.
template <typename Pred>
bool waitFor(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, const Wait &w,
             Pred ready)
{
    switch (w.kind) {
    case Wait::never:
        return ready();
    case Wait::forever:
        cv.wait(lk, ready);
        return true;
    case Wait::until:
        return cv.wait_until(lk, w.deadline, ready);
    }
    return false;
}

int doSend(epicsMessageQueueId q, const void *message, unsigned size, const Wait &w)
{
    if (!q) {
        errlogPrintf("epicsMessageQueueSend: no queue given\n");
        return -1;
    }
    // A zero-length message needs no buffer. An oversized one is refused before the lock is taken,
    // so it never waits.
    if (size > q->maxSize || (size > 0 && !message))
        return -1;
    std::unique_lock<std::mutex> lk(q->lock);
    if (!waitFor(q->notFull, lk, w, [q] { return q->count < q->capacity; }))
        return -1;
    // The first free slot follows the last occupied one. Example: capacity 4, head 3, count 2
    // gives slot (3+2)%4 = 1.
    unsigned slot = (q->head + q->count) % q->capacity;
    if (size > 0)
        std::memcpy(q->storage.data() + static_cast<std::size_t>(slot) * q->maxSize, message,
                    size);
    q->lengths[slot] = size;
    ++q->count;
    // The lock is released before waking a receiver, so the woken thread does not block on it at
    // once.
    lk.unlock();
    q->notEmpty.notify_one();
    return 0;
}

int doReceive(epicsMessageQueueId q, void *message, unsigned size, const Wait &w)
{
    if (!q) {
        errlogPrintf("epicsMessageQueueReceive: no queue given\n");
        return -1;
    }
    std::unique_lock<std::mutex> lk(q->lock);
    if (!waitFor(q->notEmpty, lk, w, [q] { return q->count > 0; }))
        return -1;
    // The oldest message is only examined here. It is removed further down, after the size check
    // passes.
    unsigned length = q->lengths[q->head];
    if (length > size || (length > 0 && !message)) {
        // Leave it for a receiver that can hold it; wake one in case this one was chosen
        // over it.
        lk.unlock();
        q->notEmpty.notify_one();
        return -1;
    }
    if (length > 0)
        std::memcpy(message, q->storage.data() + static_cast<std::size_t>(q->head) * q->maxSize,
                    length);
    // Advancing head frees the slot. Example: capacity 4, head 3 gives a new head of 0.
    q->head = (q->head + 1) % q->capacity;
    --q->count;
    lk.unlock();
    q->notFull.notify_one();
    // An empty message returns 0, which a caller can tell apart from the -1 failure.
    return static_cast<int>(length);
}

} // namespace

extern "C" {

epicsMessageQueueId epicsMessageQueueCreate(unsigned int capacity, unsigned int maximumMessageSize)
{
    if (capacity == 0) {
        errlogPrintf("epicsMessageQueueCreate: a queue needs a capacity of at least 1\n");
        return nullptr;
    }
    // The product is taken in 64 bits so it cannot wrap. Example: 65536 slots of 65536 bytes is
    // 2^32 and is refused, while 2^31 bytes in total is still accepted.
    std::uint64_t bytes = static_cast<std::uint64_t>(capacity) * maximumMessageSize;
    if (bytes > (std::uint64_t(1) << 31)) {
        errlogPrintf("epicsMessageQueueCreate: %u messages of %u bytes are too many\n", capacity,
                     maximumMessageSize);
        return nullptr;
    }
    // Aggregate initialization sets capacity and maxSize; head and count start at 0. With a
    // maximum size of 0 the storage is empty and only empty messages can be sent.
    auto *q = new epicsMessageQueueOSD{capacity, maximumMessageSize};
    q->storage.resize(static_cast<std::size_t>(bytes));
    q->lengths.resize(capacity);
    return q;
}

// Any thread still blocked in a send or receive would be left waiting on a destroyed condition
// variable.
void epicsMessageQueueDestroy(epicsMessageQueueId id) { delete id; }

int epicsMessageQueueTrySend(epicsMessageQueueId id, void *message, unsigned int messageSize)
{
    return doSend(id, message, messageSize, Wait::of(0));
}

int epicsMessageQueueSend(epicsMessageQueueId id, void *message, unsigned int messageSize)
{
    return doSend(id, message, messageSize, {Wait::forever, {}});
}

int epicsMessageQueueSendWithTimeout(epicsMessageQueueId id, void *message,
                                     unsigned int messageSize, double timeout)
{
    return doSend(id, message, messageSize, Wait::of(timeout));
}

int epicsMessageQueueTryReceive(epicsMessageQueueId id, void *message, unsigned int size)
{
    return doReceive(id, message, size, Wait::of(0));
}

int epicsMessageQueueReceive(epicsMessageQueueId id, void *message, unsigned int size)
{
    return doReceive(id, message, size, {Wait::forever, {}});
}

int epicsMessageQueueReceiveWithTimeout(epicsMessageQueueId id, void *message, unsigned int size,
                                        double timeout)
{
    return doReceive(id, message, size, Wait::of(timeout));
}

// A null queue counts as empty rather than as an error.
int epicsMessageQueuePending(epicsMessageQueueId id)
{
    if (!id)
        return 0;
    std::lock_guard<std::mutex> guard(id->lock);
    return static_cast<int>(id->count);
}

void epicsMessageQueueShow(epicsMessageQueueId id, int level)
{
    if (!id) {
        epicsStdoutPrintf("epicsMessageQueue: no queue given\n");
        return;
    }
    // The count is copied under the lock, and printing happens after the lock is released.
    unsigned used;
    {
        std::lock_guard<std::mutex> guard(id->lock);
        used = id->count;
    }
    epicsStdoutPrintf("Message Queue Used:%u  Slots:%u", used, id->capacity);
    if (level >= 1)
        epicsStdoutPrintf("  Maximum size:%u", id->maxSize);
    epicsStdoutPrintf("\n");
}

} // extern "C"
