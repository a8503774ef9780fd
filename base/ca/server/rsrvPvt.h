// Inside the Channel Access server: circuits, channels, subscriptions and the bridge to the
// database. Not for other modules.
#ifndef INC_rsrvPvt_H
#define INC_rsrvPvt_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "caProto.h"
#include "dbAddr.h"
#include "dbEvent.h"
#include "dbNotify.h"
#include "osiSock.h"

struct db_field_log;

namespace rsrv {

struct Client;
struct Channel;

// ---- the database seen as Channel Access types (caDbAccess.cpp) ----

// The CA type a field is served as (DBR_STRING .. DBR_DOUBLE), or -1 when it cannot be.
int nativeType(const dbAddr &addr);
// Read `count` elements (count >= 1) of CA type caType into host (caDbrSize(caType, count)
// bytes, CA host layout, zeroed by the caller). *got: elements the field held (<= count).
// Returns an ECA_ status.
int dbGetAsCa(dbAddr &addr, unsigned caType, std::uint32_t count, void *host, std::uint32_t *got,
              db_field_log *pfl);
// The database request type a CA put type writes with; false for types that cannot be put.
bool dbPutTypeOfCa(unsigned caType, short *dbrType);
// Whether a client may write the field (access rights bit).
bool fieldWritable(const dbAddr &addr);

// ---- circuits (camessage.cpp) ----

struct Subscription {
    Channel *chan;
    std::uint32_t subid;
    unsigned dbrType;
    std::uint32_t count;       // 0: the current length at each update
    unsigned mask;
    dbEventSubscription es = nullptr;
    bool suppressed = false;   // an update arrived while events were off (guarded by lock)
};

// A read or write of a channel. A write-notify that arrives while another of its channel runs
// waits in the channel's queue, and so does every later request of that channel, so that they
// run in the order they came; a write-notify also lives here while it runs.
struct Request {
    enum Kind { read, readNotify, write, writeNotify };
    Kind kind;
    caMessage msg;             // the request's header (payload not kept)
    int status;                // ECA_ status of preparing it; a refusal is answered in turn
    putNotify pn;
    dbAddr addr;
    std::vector<double> buf;   // a put's value, host layout (double for alignment)
    short dbrType = 0;         // database request type of a put
    Channel *chan;
    std::size_t cost = 0;      // bytes it holds while queued
};

struct Channel {
    Client *client;
    std::uint32_t cid;
    std::uint32_t sid;
    dbAddr addr;
    std::string name;
    unsigned rights;
    // Guarded by the client's lock:
    std::unordered_map<std::uint32_t, Subscription *> subs;
    Request *putActive = nullptr;       // the write-notify running
    std::deque<Request *> queue;        // what waits, in order; a write-notify first
    bool clearing = false;
};

struct Client {
    SOCKET sock = INVALID_SOCKET;
    osiSockAddr addr{};
    std::string peer;          // "a.b.c.d:port"
    std::string user, host;
    unsigned minor = 0;        // client's minor revision, 0 until its VERSION
    unsigned priority = 0;
    caStreamDecoder *dec = nullptr;
    dbEventCtx evctx = nullptr;
    std::size_t maxPayload = 0;

    std::mutex lock;           // channels, subscriptions, request queues, eventsOff
    std::unordered_map<std::uint32_t, Channel *> channels;   // by SID
    std::unordered_map<std::uint32_t, Subscription *> subsById;
    std::uint32_t nextSid = 0;
    bool eventsOff = false;
    std::size_t queuedBytes = 0;            // held by the channels' request queues
    std::condition_variable queueRoom;      // queuedBytes fell, or the circuit is closing

    std::mutex outLock;        // pending output
    std::vector<std::uint8_t> out;
    std::mutex sendLock;       // one writer on the socket at a time
    std::atomic<bool> dead{false};
    std::atomic<std::int64_t> lastSendNs{0}, lastRecvNs{0};
    std::atomic<std::size_t> unsent{0};

    // Appends one message made by build(buf, size) -> length (0: did not fit), given at
    // most `size` bytes. Returns false when it could not be built.
    template <class F> bool append(std::size_t size, F build)
    {
        std::lock_guard<std::mutex> g(outLock);
        std::size_t old = out.size();
        out.resize(old + size);
        std::size_t n = build(out.data() + old, size);
        out.resize(old + n);
        unsent = out.size();
        return n != 0;
    }
    // Writes out all pending output; blocks while the peer is slow.
    void flush();
    // Flushes when a lot is pending.
    void flushIfLarge();
};

// Runs a circuit on an accepted socket: the calling thread becomes its receive thread and
// returns when the circuit has closed and every resource is released.
void circuitRun(Client *client);
// Asks an open circuit to close (from any thread).
void circuitShutdown(Client *client);
// Counts for reports.
std::size_t circuitChannelCount(Client *client);
void circuitReport(Client *client, unsigned level);

std::int64_t nowNs();

// ---- the server (caservertask.cpp) ----

// Registered circuits; circuits add and remove themselves.
void serverAddClient(Client *client);
void serverRemoveClient(Client *client);
// What searches and circuits need of the configuration.
std::size_t serverMaxPayload();
unsigned serverTcpPort();
std::uint32_t serverBoundAddr();   // host order; 0 when bound to every interface

} // namespace rsrv

#endif
