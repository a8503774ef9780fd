// Inside the Channel Access client: the context, its channels, subscriptions, requests and
// circuits. Only the client's own units include this.
#ifndef INC_caClientPvt_H
#define INC_caClientPvt_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>

#include "cadef.h"
#include "caProto.h"

namespace cac {

double now();

struct Circuit;

} // namespace cac

struct oldSubscription {
    ca_client_context *ctx = nullptr;
    std::shared_ptr<oldChannelNotify> chan;
    chtype type = 0;
    unsigned long count = 0;    // as asked; 0 = the current length
    unsigned mask = 0;
    caEventCallBackFunc *fn = nullptr;
    void *usr = nullptr;
    std::uint32_t subid = 0;
    bool alive = true;
    bool installed = false;     // EVENT_ADD sent on the present circuit
};

struct oldChannelNotify {
    ca_client_context *ctx = nullptr;
    std::string name;
    caCh *connFn = nullptr;
    caArh *accessFn = nullptr;
    void *puser = nullptr;
    unsigned priority = 0;
    std::uint32_t cid = 0;
    std::uint32_t sid = 0;
    channel_state state = cs_never_conn;
    bool alive = true;
    short nativeType = TYPENOTCONN;
    std::uint32_t nativeCount = 0;
    unsigned rights = 0;
    cac::Circuit *circ = nullptr;
    // Searching.
    bool searching = false;
    double nextSearch = 0;
    double searchInterval = 0;
    unsigned searchCount = 0;
    // Counted by ca_pend_io until the first connection (created without a callback).
    bool pendingConnect = false;
    std::uint32_t pendingSeq = 0;
    std::set<oldSubscription *> subs;
};

namespace cac {

// Put is a plain put: it never waits for a reply, so it is never held as pending.
enum class IoKind { Get, GetCallback, Put, PutCallback, SyncGroupGet, SyncGroupPut };

struct PendingIo {
    IoKind kind = IoKind::Get;
    std::shared_ptr<oldChannelNotify> chan;
    chtype type = 0;
    unsigned long count = 0;
    void *userBuf = nullptr;
    caEventCallBackFunc *fn = nullptr;
    void *usr = nullptr;
    std::uint32_t seq = 0;      // ca_pend_io generation (plain gets)
    unsigned sgid = 0;
};

struct Circuit {
    int fd = -1;
    sockaddr_in addr{};
    unsigned priority = 0;
    std::string hostName;       // "a.b.c.d:port"
    bool connecting = true;
    bool dead = false;
    unsigned minor = 0;         // the server's, from the search reply and then its VERSION
    caStreamDecoder *dec = nullptr;
    std::vector<std::uint8_t> out;
    std::size_t outPos = 0;
    std::vector<oldChannelNotify *> channels;
    double lastRecv = 0;
    double created = 0;
    bool echoPending = false;
    double echoSent = 0;
};

struct BeaconInfo {
    double last = 0;
    double avgPeriod = -1;
    std::uint32_t lastId = 0;
};

struct SyncGroup {
    unsigned pending = 0;
    std::uint32_t seq = 0;      // bumped by reset: replies of older requests are dropped
};

// A callback to run once the context's locks allow it.
using Delivery = std::function<void()>;

} // namespace cac

struct ca_client_context {
    std::mutex mutex;                   // every member below
    std::recursive_mutex cbMutex;       // callbacks run under it; clears take it first
    std::condition_variable_any cv;     // pending I/O done, deliveries queued
    bool preemptive = false;

    std::thread worker;
    std::atomic<bool> stopping{false};
    int wakeFd[2] = {-1, -1};
    int udpFd = -1;
    std::vector<sockaddr_in> searchDest;
    bool noSearchAddrReported = false;
    std::uint32_t udpSeq = 0;

    unsigned short serverPort = CA_SERVER_PORT;
    unsigned short repeaterPort = CA_REPEATER_PORT;
    std::size_t maxArrayBytes = CA_DEFAULT_MAX_ARRAY_BYTES;
    double connTmo = 30.0;
    double maxSearchPeriod = 300.0;
    std::string userName, hostName;

    std::uint32_t nextCid = 0, nextSubid = 0, nextIoid = 0;
    std::unordered_map<std::uint32_t, std::shared_ptr<oldChannelNotify>> channels;
    std::unordered_map<std::uint32_t, std::shared_ptr<oldSubscription>> subs;
    std::unordered_map<std::uint32_t, cac::PendingIo> ios;
    std::vector<std::unique_ptr<cac::Circuit>> circuits;
    std::vector<std::shared_ptr<oldChannelNotify>> graveyard;

    unsigned pendingIoCount = 0;
    std::uint32_t ioSeq = 0;

    std::map<unsigned, cac::SyncGroup> syncGroups;
    unsigned nextSgid = 1;

    std::map<std::pair<std::uint32_t, unsigned>, cac::BeaconInfo> beacons;
    double lastAnomalyReset = -1;
    bool repeaterConfirmed = false;
    double nextRepeaterTry = 0;

    caExceptionHandler *exceptionFn = nullptr;
    void *exceptionArg = nullptr;

    // Collected under mutex by the network thread, run after it is released.
    std::vector<cac::Delivery> collected;
    // Held for a non-preemptive context's owner (ca_pend_event, ca_poll, ca_pend_io).
    std::deque<cac::Delivery> queued;
    std::atomic<unsigned> attached{0};
};

namespace cac {

// Process-wide beacon repeater: starts serving when the port is free. True when this
// process serves (now or already).
bool repeaterHost(unsigned short port);
// A free-port check for a client's UDP port, used by the repeater to forget dead clients.
bool udpPortInUse(const sockaddr_in &addr);

} // namespace cac

#endif
