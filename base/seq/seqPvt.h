// Inside the sequencer run time: the process-variable layer the instances talk through, and
// the clock their delays run on. Channel Access is the layer in an IOC; tests put an
// in-process layer and a virtual clock in its place.
#ifndef INC_seqPvt_H
#define INC_seqPvt_H

#include <functional>
#include <memory>
#include <string>

#include "epicsTime.h"

namespace seqrt {

// A value as the layer delivers it: data holds count elements of the plain DBR type the
// request named (DBR_STRING, DBR_SHORT, DBR_CHAR, DBR_LONG or DBR_DOUBLE).
struct PvValue {
    int status = 0;
    int severity = 0;
    epicsTimeStamp stamp{};
    unsigned long count = 0;
    const void *data = nullptr;
};

// What a channel tells its user. Calls may come from any thread, never while the channel's
// destructor is running or after it returned.
class PvUser {
public:
    // nativeCount: the element count of the process variable (when up).
    virtual void pvConnection(bool up, unsigned long nativeCount) = 0;
    // value is NULL when the request failed.
    virtual void pvGetDone(void *arg, const PvValue *value) = 0;
    virtual void pvPutDone(void *arg, bool ok) = 0;
    virtual void pvMonitor(const PvValue &value) = 0;

protected:
    ~PvUser() = default;
};

// Requests return 0 when they were accepted.
class PvChannel {
public:
    virtual ~PvChannel() = default;
    virtual long get(short dbrType, unsigned long count, void *arg) = 0;
    // arg NULL: no completion is wanted.
    virtual long put(short dbrType, unsigned long count, const void *data, void *arg) = 0;
    // May come before the channel connects: the layer subscribes once it does, with count
    // clipped to the native count, and keeps the subscription across reconnections.
    virtual long monitor(short dbrType, unsigned long count) = 0;
    virtual void stopMonitor() = 0;
    virtual unsigned long nativeCount() const = 0;
};

// One per instance; created and destroyed in the instance's first thread.
class PvLayer {
public:
    virtual ~PvLayer() = default;
    virtual std::unique_ptr<PvChannel> connect(const std::string &name, PvUser &user) = 0;
    // Every further thread of the instance calls this before its first request.
    virtual void attachThread() {}
    virtual void flush() {}
};

using PvLayerFactory = std::function<std::unique_ptr<PvLayer>()>;

// The layer new instances get (Channel Access by default, where it is built).
void setPvLayerFactory(PvLayerFactory factory);
PvLayerFactory channelAccessLayerFactory();

// Virtual time for delays: once on, time moves only by advanceVirtualTime.
void useVirtualTime(bool on);
void advanceVirtualTime(double seconds);

// True once every state set of the instance sleeps with nothing left to evaluate (and, with
// connection wait, once the state sets run); false after timeout seconds.
bool waitIdle(const char *instanceName, double timeout);
// The current state of a state set, "" when there is no such instance or state set.
std::string currentState(const char *instanceName, unsigned ssIndex);
// True while an instance of that name runs.
bool instanceRunning(const char *instanceName);

} // namespace seqrt

#endif
