// Pointer ring: one slot more than the size, so a full ring and an empty one differ. The pusher
// alone moves nextPush and the popper alone moves nextPop; the locked ring serializes callers.
#include "epicsRingPointer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "errlog.h"

namespace {

// Shared state of both ring kinds. The optional mutex exists only for the locked ring, and
// guarded() decides whether to take it.
struct RingPointer {
    RingPointer(int size, bool locked)
        : size(size), slots(size + 1), buffer(new void *[static_cast<std::size_t>(size) + 1])
    {
        if (locked)
            lock.emplace();
    }

    const int size;
    const int slots;
    std::unique_ptr<void *[]> buffer;
    std::atomic<int> nextPop{0};
    std::atomic<int> nextPush{0};
    std::optional<std::mutex> lock;

    int used() const
    {
        int pop = nextPop.load(std::memory_order_acquire);
        int push = nextPush.load(std::memory_order_acquire);
        // Example: with 4 slots, pop 3 and push 1, (1-3+4)%4 = 2 pointers are in use.
        return (push - pop + slots) % slots;
    }

    int push(void *p)
    {
        int n = nextPush.load(std::memory_order_relaxed);
        int next = (n + 1) % slots;
        // The ring is full when one more push would make nextPush equal nextPop. Example: size 2,
        // 3 slots, pop 0, push 2 gives next 0, so the push is refused.
        if (next == nextPop.load(std::memory_order_acquire))
            return 0;
        buffer[n] = p;
        // The slot is filled before the release store, so a popper that sees the new index also
        // sees the pointer.
        nextPush.store(next, std::memory_order_release);
        return 1;
    }

    void *pop()
    {
        int n = nextPop.load(std::memory_order_relaxed);
        // Equal indices mean empty, and null is returned; a null that was pushed therefore looks
        // like an empty ring to the caller.
        if (n == nextPush.load(std::memory_order_acquire))
            return nullptr;
        void *p = buffer[n];
        nextPop.store((n + 1) % slots, std::memory_order_release);
        return p;
    }

    template <typename F>
    auto guarded(F f)
    {
        if (!lock)
            return f();
        std::lock_guard<std::mutex> guard(*lock);
        return f();
    }
};

RingPointer *ring(epicsRingPointerId id) { return static_cast<RingPointer *>(id); }

epicsRingPointerId create(const char *who, int size, bool locked)
{
    // Sizes outside 1 to 2^28 are refused with a message.
    if (size < 1 || size > (1 << 28)) {
        errlogPrintf("%s: a ring needs a size of at least 1 (asked for %d)\n", who, size);
        return nullptr;
    }
    return new RingPointer(size, locked);
}

} // namespace

extern "C" {

epicsRingPointerId epicsRingPointerCreate(int size)
{
    return create("epicsRingPointerCreate", size, false);
}

epicsRingPointerId epicsRingPointerLockedCreate(int size)
{
    return create("epicsRingPointerLockedCreate", size, true);
}

void epicsRingPointerDelete(epicsRingPointerId id) { delete ring(id); }

int epicsRingPointerPush(epicsRingPointerId id, void *p)
{
    if (!id)
        return 0;
    return ring(id)->guarded([&] { return ring(id)->push(p); });
}

void *epicsRingPointerPop(epicsRingPointerId id)
{
    if (!id)
        return nullptr;
    return ring(id)->guarded([&] { return ring(id)->pop(); });
}

void epicsRingPointerFlush(epicsRingPointerId id)
{
    if (!id)
        return;
    RingPointer *r = ring(id);
    r->guarded([r] {
        // Everything is discarded by moving the pop index onto the push index.
        r->nextPop.store(r->nextPush.load(std::memory_order_acquire), std::memory_order_release);
        return 0;
    });
}

// These counts read the indices without the lock, so each one is a snapshot.
int epicsRingPointerGetFree(epicsRingPointerId id) { return id ? ring(id)->size - ring(id)->used() : 0; }

int epicsRingPointerGetUsed(epicsRingPointerId id) { return id ? ring(id)->used() : 0; }

int epicsRingPointerGetSize(epicsRingPointerId id) { return id ? ring(id)->size : 0; }

int epicsRingPointerIsEmpty(epicsRingPointerId id) { return id ? ring(id)->used() == 0 : 1; }

int epicsRingPointerIsFull(epicsRingPointerId id)
{
    return id ? ring(id)->used() == ring(id)->size : 0;
}

} // extern "C"
