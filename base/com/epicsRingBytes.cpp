// Byte ring: one slot more than the size, so a full ring and an empty one differ. The writer
// alone moves nextPut and the reader alone moves nextGet; the locked ring serializes callers.
#include "epicsRingBytes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "errlog.h"

namespace {

// Shared state of both ring kinds. The optional mutex is present only for the locked ring, and
// guarded() decides whether to use it.
struct RingBytes {
    RingBytes(int size, bool locked)
        : size(size), slots(size + 1), buffer(new char[static_cast<std::size_t>(size) + 1])
    {
        if (locked)
            lock.emplace();
    }

    const int size;
    const int slots;
    std::unique_ptr<char[]> buffer;
    std::atomic<int> nextGet{0};
    std::atomic<int> nextPut{0};
    std::optional<std::mutex> lock;

    // Example: with 5 slots, get 3 and put 1, (1-3+5)%5 = 2 bytes are in use.
    int used(int get, int put) const { return (put - get + slots) % slots; }

    int put(const char *value, int nbytes)
    {
        // The acquire load sees the reader's latest nextGet, so room it has freed counts. nextPut
        // is this side's own index and needs no ordering.
        int get = nextGet.load(std::memory_order_acquire);
        int p = nextPut.load(std::memory_order_relaxed);
        // All or nothing: a zero or negative count, or more bytes than are free, writes nothing.
        if (nbytes <= 0 || nbytes > size - used(get, p))
            return 0;
        // A write that reaches the end is split. Example: size 4, 5 slots, p 3, 3 bytes: 2 go to
        // indices 3 and 4, 1 goes to index 0, and nextPut becomes (3+3)%5 = 1.
        int first = std::min(nbytes, slots - p);
        std::memcpy(buffer.get() + p, value, static_cast<std::size_t>(first));
        std::memcpy(buffer.get(), value + first, static_cast<std::size_t>(nbytes - first));
        // The release store publishes the copied bytes before the reader can see the new nextPut.
        nextPut.store((p + nbytes) % slots, std::memory_order_release);
        return nbytes;
    }

    int get(char *value, int nbytes)
    {
        int p = nextPut.load(std::memory_order_acquire);
        int g = nextGet.load(std::memory_order_relaxed);
        // Unlike put, get takes whatever is there, up to nbytes.
        int count = std::min(nbytes, used(g, p));
        if (count <= 0)
            return 0;
        int first = std::min(count, slots - g);
        std::memcpy(value, buffer.get() + g, static_cast<std::size_t>(first));
        std::memcpy(value + first, buffer.get(), static_cast<std::size_t>(count - first));
        nextGet.store((g + count) % slots, std::memory_order_release);
        return count;
    }

    int usedBytes() const
    {
        return used(nextGet.load(std::memory_order_acquire), nextPut.load(std::memory_order_acquire));
    }

    // The plain ring calls f directly; the locked ring runs it under the mutex, so many readers
    // and writers are serialized.
    template <typename F>
    auto guarded(F f)
    {
        if (!lock)
            return f();
        std::lock_guard<std::mutex> guard(*lock);
        return f();
    }
};

RingBytes *ring(epicsRingBytesId id) { return static_cast<RingBytes *>(id); }

epicsRingBytesId create(const char *who, int nbytes, bool locked)
{
    // Sizes outside 1 to 2^30 bytes are refused with a message.
    if (nbytes < 1 || nbytes > (1 << 30)) {
        errlogPrintf("%s: a ring needs a size of at least 1 byte (asked for %d)\n", who, nbytes);
        return nullptr;
    }
    return new RingBytes(nbytes, locked);
}

} // namespace

extern "C" {

epicsRingBytesId epicsRingBytesCreate(int nbytes)
{
    return create("epicsRingBytesCreate", nbytes, false);
}

epicsRingBytesId epicsRingBytesLockedCreate(int nbytes)
{
    return create("epicsRingBytesLockedCreate", nbytes, true);
}

void epicsRingBytesDelete(epicsRingBytesId id) { delete ring(id); }

int epicsRingBytesGet(epicsRingBytesId id, char *value, int nbytes)
{
    if (!id || !value)
        return 0;
    return ring(id)->guarded([&] { return ring(id)->get(value, nbytes); });
}

int epicsRingBytesPut(epicsRingBytesId id, char *value, int nbytes)
{
    if (!id || !value)
        return 0;
    return ring(id)->guarded([&] { return ring(id)->put(value, nbytes); });
}

void epicsRingBytesFlush(epicsRingBytesId id)
{
    if (!id)
        return;
    RingBytes *r = ring(id);
    r->guarded([r] {
        // Everything is discarded by moving the read index onto the write index; the bytes stay in
        // the buffer and are overwritten later.
        r->nextGet.store(r->nextPut.load(std::memory_order_acquire), std::memory_order_release);
        return 0;
    });
}

// These queries read the indices without the lock, so each result is a snapshot that may already
// be out of date.
int epicsRingBytesFreeBytes(epicsRingBytesId id)
{
    return id ? ring(id)->size - ring(id)->usedBytes() : 0;
}

int epicsRingBytesUsedBytes(epicsRingBytesId id) { return id ? ring(id)->usedBytes() : 0; }

int epicsRingBytesSize(epicsRingBytesId id) { return id ? ring(id)->size : 0; }

int epicsRingBytesIsEmpty(epicsRingBytesId id) { return id ? ring(id)->usedBytes() == 0 : 1; }

int epicsRingBytesIsFull(epicsRingBytesId id)
{
    return id ? ring(id)->usedBytes() == ring(id)->size : 0;
}

} // extern "C"
