/* Message queues: a bounded FIFO of byte messages between any number of senders and
 * receivers. Sends and receives return -1 on failure; receives return the message length. */
#ifndef INC_epicsMessageQueue_H
#define INC_epicsMessageQueue_H

typedef struct epicsMessageQueueOSD *epicsMessageQueueId;

#ifdef __cplusplus
extern "C" {
#endif

/* NULL (with a message) for a capacity of 0. */
epicsMessageQueueId epicsMessageQueueCreate(unsigned int capacity, unsigned int maximumMessageSize);
/* No thread may still be waiting on the queue. */
void epicsMessageQueueDestroy(epicsMessageQueueId id);

/* A message longer than the maximum size is refused (-1). TrySend fails at once when the queue
 * is full, Send waits for room, SendWithTimeout waits at most that many seconds. */
int epicsMessageQueueTrySend(epicsMessageQueueId id, void *message, unsigned int messageSize);
int epicsMessageQueueSend(epicsMessageQueueId id, void *message, unsigned int messageSize);
int epicsMessageQueueSendWithTimeout(epicsMessageQueueId id, void *message,
                                     unsigned int messageSize, double timeout);

/* A message that does not fit in the receiver's buffer is not taken: -1 is returned at once
 * and the message stays first in the queue for a receiver with a larger buffer. */
int epicsMessageQueueTryReceive(epicsMessageQueueId id, void *message, unsigned int size);
int epicsMessageQueueReceive(epicsMessageQueueId id, void *message, unsigned int size);
int epicsMessageQueueReceiveWithTimeout(epicsMessageQueueId id, void *message, unsigned int size,
                                        double timeout);

int epicsMessageQueuePending(epicsMessageQueueId id);
void epicsMessageQueueShow(epicsMessageQueueId id, int level);

#ifdef __cplusplus
}

#include <new>

class epicsMessageQueue {
public:
    epicsMessageQueue(unsigned int capacity, unsigned int maximumMessageSize)
        : id(epicsMessageQueueCreate(capacity, maximumMessageSize))
    {
        if (!id)
            throw std::bad_alloc();
    }
    ~epicsMessageQueue() { epicsMessageQueueDestroy(id); }
    epicsMessageQueue(const epicsMessageQueue &) = delete;
    epicsMessageQueue &operator=(const epicsMessageQueue &) = delete;

    int trySend(void *message, unsigned int messageSize)
    {
        return epicsMessageQueueTrySend(id, message, messageSize);
    }
    int send(void *message, unsigned int messageSize)
    {
        return epicsMessageQueueSend(id, message, messageSize);
    }
    int send(void *message, unsigned int messageSize, double timeout)
    {
        return epicsMessageQueueSendWithTimeout(id, message, messageSize, timeout);
    }
    int tryReceive(void *message, unsigned int size)
    {
        return epicsMessageQueueTryReceive(id, message, size);
    }
    int receive(void *message, unsigned int size)
    {
        return epicsMessageQueueReceive(id, message, size);
    }
    int receive(void *message, unsigned int size, double timeout)
    {
        return epicsMessageQueueReceiveWithTimeout(id, message, size, timeout);
    }
    void show(unsigned int level = 0) const { epicsMessageQueueShow(id, static_cast<int>(level)); }
    unsigned int pending() const { return static_cast<unsigned int>(epicsMessageQueuePending(id)); }

private:
    epicsMessageQueueId id;
};
#endif

#endif
