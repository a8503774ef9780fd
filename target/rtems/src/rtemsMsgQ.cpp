// Classic message queues: fixed capacity and message size, FIFO with urgent messages in front.

#include <cstring>
#include <deque>
#include <vector>

#include "classicPvt.h"

namespace rtemsSim {
namespace {

// capacity bounds the number of queued messages, and maxSize bounds each one's bytes. Each message
// is its own copy of the sender's bytes, and Waitable supplies the deleted flag and the condition
// variable.
struct MessageQueue : Waitable {
    uint32_t capacity = 0;
    size_t maxSize = 0;
    std::deque<std::vector<uint8_t>> messages;
};

Table<MessageQueue> &queues()
{
    static auto *t = new Table<MessageQueue>(0x1C);
    return *t;
}

// Never blocks. Checks run in order: address, id, size, then room. A full queue gives
// RTEMS_TOO_MANY, while zero-length messages pass the size check.
rtems_status_code put(rtems_id id, const void *buffer, size_t size, bool urgent)
{
    if (!buffer)
        return RTEMS_INVALID_ADDRESS;
    std::lock_guard guard(classicLock());
    auto q = queues().get(id);
    if (!q)
        return RTEMS_INVALID_ID;
    if (size > q->maxSize)
        return RTEMS_INVALID_SIZE;
    if (q->messages.size() >= q->capacity)
        return RTEMS_TOO_MANY;
    auto *b = static_cast<const uint8_t *>(buffer);
    // Urgent messages go in front of everything queued, so two urgent sends are received newest
    // first.
    if (urgent)
        q->messages.emplace_front(b, b + size);
    else
        q->messages.emplace_back(b, b + size);
    // One message satisfies at most one receiver, so only one is woken.
    q->cv.notify_one();
    return RTEMS_SUCCESSFUL;
}

// How many messages wait; a flush drops them too.
rtems_status_code pending(rtems_id id, uint32_t *count, bool flush)
{
    if (!count)
        return RTEMS_INVALID_ADDRESS;
    std::lock_guard guard(classicLock());
    auto q = queues().get(id);
    if (!q)
        return RTEMS_INVALID_ID;
    *count = uint32_t(q->messages.size());
    // The count reported by a flush is the number dropped. Flushing wakes no waiter.
    if (flush)
        q->messages.clear();
    return RTEMS_SUCCESSFUL;
}

} // namespace
} // namespace rtemsSim

using namespace rtemsSim;

extern "C" {

rtems_status_code rtems_message_queue_create(rtems_name name, uint32_t count,
                                             size_t max_message_size,
                                             rtems_attribute attribute_set, rtems_id *id)
{
    if (rtems_status_code sc = checkCreate(name, id))
        return sc;
    // Capacity and size are checked only after the name and id pointer have passed checkCreate.
    if (count == 0)
        return RTEMS_INVALID_NUMBER;
    if (max_message_size == 0)
        return RTEMS_INVALID_SIZE;
    auto q = std::make_shared<MessageQueue>();
    q->name = name;
    q->capacity = count;
    q->maxSize = max_message_size;
    std::lock_guard guard(classicLock());
    return queues().insert(q, id);
}

rtems_status_code rtems_message_queue_send(rtems_id id, const void *buffer, size_t size)
{
    return put(id, buffer, size, false);
}

rtems_status_code rtems_message_queue_urgent(rtems_id id, const void *buffer, size_t size)
{
    return put(id, buffer, size, true);
}

rtems_status_code rtems_message_queue_receive(rtems_id id, void *buffer, size_t *size,
                                              rtems_option option_set, rtems_interval timeout)
{
    if (!buffer || !size)
        return RTEMS_INVALID_ADDRESS;
    std::unique_lock guard(classicLock());
    auto q = queues().get(id);
    if (!q)
        return RTEMS_INVALID_ID;
    // A deleted queue counts as ready, so its waiters wake up and return RTEMS_OBJECT_WAS_DELETED.
    auto ready = [&] { return q->deleted || !q->messages.empty(); };
    // blockUntil is consulted only when nothing is waiting. Any nonzero status it returns, such as
    // a timeout or no-wait, goes straight back to the caller.
    if (!ready())
        if (rtems_status_code sc = blockUntil(guard, q->cv, option_set, timeout, ready))
            return sc;
    if (q->deleted)
        return RTEMS_OBJECT_WAS_DELETED;
    // The front holds the most recent urgent message, or else the oldest plain one.
    auto &m = q->messages.front();
    std::memcpy(buffer, m.data(), m.size());
    *size = m.size();
    q->messages.pop_front();
    return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_message_queue_flush(rtems_id id, uint32_t *count)
{
    return pending(id, count, true);
}

rtems_status_code rtems_message_queue_get_number_pending(rtems_id id, uint32_t *count)
{
    return pending(id, count, false);
}

rtems_status_code rtems_message_queue_delete(rtems_id id)
{
    std::lock_guard guard(classicLock());
    // The return value tells whether retire accepted the id.
    return queues().retire(id) ? RTEMS_SUCCESSFUL : RTEMS_INVALID_ID;
}

rtems_status_code rtems_message_queue_ident(rtems_name name, uint32_t node, rtems_id *id)
{
    return identIn(queues(), name, id);
}

} // extern "C"
