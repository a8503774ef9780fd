/* Binary events: a signal sets the event, a wait empties it; signals do not count. */
#ifndef INC_epicsEvent_H
#define INC_epicsEvent_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct epicsEventOSD *epicsEventId;

typedef enum {
    epicsEventWaitOK, epicsEventWaitTimeout, epicsEventWaitError
} epicsEventWaitStatus;

typedef enum { epicsEventEmpty, epicsEventFull } epicsEventInitialState;

/* Returns 0 when no event could be made. */
epicsEventId epicsEventCreate(epicsEventInitialState initialState);
/* A failure stops the calling thread (cantProceed). */
epicsEventId epicsEventMustCreate(epicsEventInitialState initialState);
void epicsEventDestroy(epicsEventId id);
void epicsEventSignal(epicsEventId id);
epicsEventWaitStatus epicsEventWait(epicsEventId id);
void epicsEventMustWait(epicsEventId id);
/* A negative or zero time-out only takes an event that is already set. */
epicsEventWaitStatus epicsEventWaitWithTimeout(epicsEventId id, double timeOut);
epicsEventWaitStatus epicsEventTryWait(epicsEventId id);
void epicsEventShow(epicsEventId id, unsigned int level);

#ifdef __cplusplus
}

class epicsEvent {
public:
    class invalidSemaphore {};

    explicit epicsEvent(epicsEventInitialState initial = epicsEventEmpty);
    ~epicsEvent();
    epicsEvent(const epicsEvent &) = delete;
    epicsEvent &operator=(const epicsEvent &) = delete;

    void signal();
    void wait();                /* throws invalidSemaphore on failure */
    bool wait(double timeOut);  /* true when the event was taken */
    bool tryWait();
    void show(unsigned level) const;

private:
    epicsEventId id;
};

#endif /* __cplusplus */

#endif
