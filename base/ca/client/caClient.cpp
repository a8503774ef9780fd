// The ca_ interface: contexts, channels, requests and waits over the network thread of
// caContext.cpp.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "caContextPvt.h"
#include "envDefs.h"
#include "epicsTime.h"
#include "errlog.h"
#include "osiSock.h"

using namespace cac;

namespace {

// Each thread has its own pointer. It is set by ca_context_create or ca_attach_context and cleared
// by ca_context_destroy or ca_detach_context. Many ca_ calls that find it null create a
// non-preemptive context on the spot through currentOrNew.
thread_local ca_client_context *tlsContext = nullptr;

// Names longer than this are refused (servers refuse them too).
constexpr std::size_t kMaxNameLength = 500;

// Prefers a non-empty USER environment variable. Otherwise it looks up the real user id with the
// reentrant getpwuid_r and a 1024-byte buffer, and falls back to "unknown" when both fail.
std::string userName()
{
    if (const char *u = getenv("USER"); u && *u)
        return u;
    passwd pw{}, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_name)
        return pw.pw_name;
    return "unknown";
}

std::string hostName()
{
    // At most 255 bytes are requested, so the zeroed buffer keeps a terminating zero even if
    // gethostname truncates. An empty or failed result becomes "unknown".
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0])
        return "unknown";
    return buf;
}

// Fills the context from the EPICS_CA_* parameters. ca_context_create calls it before opening
// sockets, and buildSearchList depends on the serverPort set here.
void readConfig(ca_client_context *ctx)
{
    ctx->serverPort = envGetInetPortConfigParam(&EPICS_CA_SERVER_PORT, CA_SERVER_PORT);
    ctx->repeaterPort = envGetInetPortConfigParam(&EPICS_CA_REPEATER_PORT, CA_REPEATER_PORT);
    long mab = 0;
    // A positive value can only raise the limit, because it is clamped from below to
    // CA_DEFAULT_MAX_ARRAY_BYTES. Zero, negative or unparsable values leave the field unchanged.
    if (envGetLongConfigParam(&EPICS_CA_MAX_ARRAY_BYTES, &mab) == 0 && mab > 0)
        ctx->maxArrayBytes = std::max<std::size_t>(static_cast<std::size_t>(mab),
                                                   CA_DEFAULT_MAX_ARRAY_BYTES);
    double d = 0;
    if (envGetDoubleConfigParam(&EPICS_CA_CONN_TMO, &d) == 0 && d > 0)
        ctx->connTmo = d;
    // No positivity check applies here. Any parsed value is floored at 60 seconds: 30 becomes 60
    // and 120 stays 120.
    if (envGetDoubleConfigParam(&EPICS_CA_MAX_SEARCH_PERIOD, &d) == 0)
        ctx->maxSearchPeriod = std::max(d, 60.0);
    ctx->userName = userName();
    ctx->hostName = hostName();
}

void addDest(ca_client_context *ctx, const sockaddr_in &a)
{
    // The comparison is linear over address and port, both in network order. An address that is
    // listed twice, or that is listed and also discovered, appears only once.
    for (const auto &d : ctx->searchDest)
        if (d.sin_addr.s_addr == a.sin_addr.s_addr && d.sin_port == a.sin_port)
            return;
    ctx->searchDest.push_back(a);
}

// Appends the explicit EPICS_CA_ADDR_LIST entries first, then, unless auto listing is off, the
// broadcast addresses of the interfaces. It needs udpFd open, because discovery uses that socket.
void buildSearchList(ca_client_context *ctx)
{
    if (const char *list = envGetConfigParamPtr(&EPICS_CA_ADDR_LIST)) {
        std::string s = list;
        std::size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && isspace(static_cast<unsigned char>(s[i])))
                ++i;
            std::size_t j = i;
            while (j < s.size() && !isspace(static_cast<unsigned char>(s[j])))
                ++j;
            if (j > i) {
                std::string tok = s.substr(i, j - i);
                sockaddr_in a{};
                // serverPort is passed as the port for tokens that name none.
                if (aToIPAddr(tok.c_str(), ctx->serverPort, &a) == 0)
                    addDest(ctx, a);
                else
                    errlogPrintf("CA client: bad address \"%s\" in EPICS_CA_ADDR_LIST ignored\n",
                                 tok.c_str());
            }
            i = j;
        }
    }
    int autoList = 1;
    // The variable is read only when it is set. Auto listing is on by default.
    if (envGetConfigParamPtr(&EPICS_CA_AUTO_ADDR_LIST))
        envGetBoolConfigParam(&EPICS_CA_AUTO_ADDR_LIST, &autoList);
    if (autoList) {
        ELLLIST bcast;
        ellInit(&bcast);
        osiSockAddr match{};
        match.ia.sin_family = AF_INET;
        // INADDR_ANY as the match asks for the broadcast addresses of every interface.
        match.ia.sin_addr.s_addr = htonl(INADDR_ANY);
        osiSockDiscoverBroadcastAddresses(&bcast, ctx->udpFd, &match);
        for (ELLNODE *n = ellFirst(&bcast); n; n = ellNext(n)) {
            sockaddr_in a = reinterpret_cast<osiSockAddrNode *>(n)->addr.ia;
            // Each discovered address gets the server port, so searches reach the servers' port
            // rather than the port the discovery reports.
            a.sin_port = htons(ctx->serverPort);
            addDest(ctx, a);
        }
        // Frees the nodes that discovery allocated. Their addresses were already copied into
        // searchDest.
        ellFree(&bcast);
    }
}

// Creates a context with preemption off when the thread has none. It returns null only when that
// creation failed, because ca_context_create leaves tlsContext null on failure.
ca_client_context *currentOrNew()
{
    if (!tlsContext)
        ca_context_create(ca_disable_preemptive_callback);
    return tlsContext;
}

// The channel when it belongs to a live context, else NULL.
std::shared_ptr<oldChannelNotify> liveChannel(ca_client_context *ctx, chid chan)
{
    // A chid is a raw pointer that the user keeps. It is accepted only while the cid map still
    // holds that very object, so a cleared channel, or a pointer whose cid now belongs to another
    // channel, is refused. The returned shared pointer keeps the object alive while the caller
    // works with it.
    if (!chan)
        return nullptr;
    auto it = ctx->channels.find(chan->cid);
    if (it == ctx->channels.end() || it->second.get() != chan)
        return nullptr;
    return it->second;
}

// Skips ids still in the map, wrapping at 2^32 as a uint32_t. Example: with next at 5 and ids 5
// and 6 taken, it returns 7 and leaves next at 8.
std::uint32_t allocId(std::uint32_t &next, auto &map)
{
    while (map.count(next))
        ++next;
    return next++;
}

bool readableType(chtype type)
{
    // Accepts 0 through LAST_BUFFER_TYPE except codes 35 and 36, which writableType below accepts.
    return type >= 0 && type <= LAST_BUFFER_TYPE && type != 35 && type != 36;
}

bool writableType(chtype type)
{
    return (type >= 0 && type <= LAST_TYPE) || type == 35 || type == 36;
}

// Appends a message built by fn(buf, size) to the channel's circuit.
template <class F> int emit(oldChannelNotify *chan, std::size_t payload, std::uint32_t count, F fn)
{
    // The caller holds ctx->mutex. A message that needs the extended header goes only to a circuit
    // whose minor revision passes CA_V49; otherwise the result is ECA_TOLARGE and nothing is
    // appended.
    Circuit *c = chan->circ;
    if (caMsgNeedsExtended(payload, count) && !CA_V49(c->minor))
        return ECA_TOLARGE;
    // Reserves space for the largest message the builder may write, then trims to the byte count
    // it reports.
    std::size_t room = caMsgSize(payload, count) + 8;
    std::size_t at = c->out.size();
    c->out.resize(at + room);
    std::size_t n = fn(c->out.data() + at, room);
    // Trimming happens before the zero test, so a builder that writes nothing leaves the output
    // buffer exactly as it was.
    c->out.resize(at + n);
    if (n == 0)
        return ECA_INTERNAL;
    // Once more than 16384 bytes wait past outPos, they are flushed here instead of waiting for
    // ca_flush_io or a pend. This bounds the buffer during long runs of puts.
    if (c->out.size() - c->outPos > 16384)
        flushCircuit(c);
    return ECA_NORMAL;
}

int checkData(ca_client_context *ctx, oldChannelNotify *chan, chtype type, unsigned long count,
              bool zeroAllowed)
{
    // Checks run in a fixed order: connection, then count, then size. A disconnected channel
    // therefore reports ECA_DISCONN even when its count is also bad.
    if (chan->state != cs_conn || !chan->circ)
        return ECA_DISCONN;
    // Zero is allowed only where the caller says so, which is gets with a callback. The native
    // count is the upper bound.
    if ((count == 0 && !zeroAllowed) || count > chan->nativeCount)
        return ECA_BADCOUNT;
    // The limit is the larger of maxArrayBytes and one element of the type, so a single element
    // always fits. count is at most nativeCount here, so the cast to 32 bits keeps its value.
    if (caDbrSize(static_cast<unsigned>(type), static_cast<std::uint32_t>(count)) >
        std::max<std::size_t>(ctx->maxArrayBytes, dbr_size[type]))
        return ECA_TOLARGE;
    return ECA_NORMAL;
}

// Runs what a non-preemptive context holds for its owner.
void runQueued(ca_client_context *ctx)
{
    // A preemptive context returns at once. For a non-preemptive one, the deliveries held in
    // queued run here, in the calling thread.
    if (ctx->preemptive)
        return;
    // cbMutex is recursive, so a callback that calls ca_clear_channel or ca_clear_subscription in
    // this thread does not deadlock. Those calls in other threads wait until the running batch
    // ends.
    std::lock_guard<std::recursive_mutex> cbg(ctx->cbMutex);
    for (;;) {
        // The queue is moved out under ctx->mutex and run without it, so callbacks may call ca_
        // functions that take the mutex. The loop repeats until it finds the queue empty, which
        // also picks up deliveries queued while a batch ran.
        std::vector<Delivery> batch;
        {
            std::lock_guard<std::mutex> g(ctx->mutex);
            if (ctx->queued.empty())
                return;
            while (!ctx->queued.empty()) {
                batch.push_back(std::move(ctx->queued.front()));
                ctx->queued.pop_front();
            }
        }
        runDeliveries(ctx, batch);
    }
}

// Waits until done() (checked under the lock) or the deadline; runs held callbacks meanwhile.
template <class Done> bool waitFor(ca_client_context *ctx, double timeout, Done done)
{
    // A timeout of zero or below means waiting without a deadline.
    double deadline = timeout <= 0 ? std::numeric_limits<double>::infinity() : now() + timeout;
    for (;;) {
        // runQueued is called before taking the lock because it takes the non-recursive ctx->mutex
        // itself.
        runQueued(ctx);
        std::unique_lock<std::mutex> g(ctx->mutex);
        if (done())
            return true;
        // If deliveries arrived after runQueued, the loop goes back to run them instead of
        // sleeping.
        if (!ctx->preemptive && !ctx->queued.empty())
            continue;
        double left = deadline - now();
        if (left <= 0)
            return false;
        // Each wait lasts at most one second, and done is checked again after every wakeup.
        // Example: a timeout of 2.5 gives waits of up to 1, 1 and 0.5 seconds.
        ctx->cv.wait_for(g, std::chrono::duration<double>(std::min(left, 1.0)));
    }
}

// Indexed by the three severity bits, matching CA_K_WARNING 0, CA_K_SUCCESS 1, CA_K_ERROR 2 and
// CA_K_INFO 3. Values 4 through 7 have CA_K_SEVERE set and read as Fatal. With 8 entries, every
// 3-bit value is in range.
const char *const kSeverity[] = {"Warning", "Success", "Error", "Info",
                                 "Fatal",   "Fatal",   "Fatal", "Fatal"};

} // namespace

extern "C" {

int ca_context_create(enum ca_preemptive_callback_select select)
{
    // A second create in the same thread succeeds unless it asks for preemption on a
    // non-preemptive context.
    if (tlsContext) {
        if (select == ca_enable_preemptive_callback && !tlsContext->preemptive)
            return ECA_NOTTHREADED;
        return ECA_NORMAL;
    }
    auto *ctx = new ca_client_context;
    ctx->preemptive = select == ca_enable_preemptive_callback;
    readConfig(ctx);
    ctx->udpFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // On failure, the UDP socket is closed if it was opened and the context is deleted. tlsContext
    // stays null.
    if (ctx->udpFd < 0 || pipe2(ctx->wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) {
        errlogPrintf("CA client: cannot create the context's sockets: %s\n", strerror(errno));
        if (ctx->udpFd >= 0)
            close(ctx->udpFd);
        delete ctx;
        return ECA_ALLOCMEM;
    }
    int one = 1;
    // The UDP socket is enabled for broadcast, bound to an ephemeral port on all interfaces and
    // made non-blocking before searching starts.
    setsockopt(ctx->udpFd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(ctx->udpFd, reinterpret_cast<sockaddr *>(&any), sizeof any);
    fcntl(ctx->udpFd, F_SETFL, fcntl(ctx->udpFd, F_GETFL, 0) | O_NONBLOCK);
    buildSearchList(ctx);
    // The context is published in this thread and counted as attached once before the worker
    // thread starts.
    tlsContext = ctx;
    ctx->attached = 1;
    ctx->worker = std::thread(workerMain, ctx);
    return ECA_NORMAL;
}

void ca_context_destroy(void)
{
    ca_client_context *ctx = tlsContext;
    if (!ctx)
        return;
    // Shutdown order: detach from the thread, stop and join the worker so nothing else touches the
    // context, then flush and tear down under both locks.
    tlsContext = nullptr;
    ctx->stopping = true;
    wake(ctx);
    if (ctx->worker.joinable())
        ctx->worker.join();
    {
        std::lock_guard<std::recursive_mutex> cbg(ctx->cbMutex);
        std::lock_guard<std::mutex> g(ctx->mutex);
        flushAll(ctx);
        for (auto &[cid, chan] : ctx->channels) {
            // Channels and subscriptions are marked dead before the maps drop them, so any
            // remaining shared pointer sees them as gone.
            chan->alive = false;
            chan->state = cs_closed;
        }
        for (auto &[id, sub] : ctx->subs)
            sub->alive = false;
        for (auto &c : ctx->circuits) {
            if (c->fd >= 0)
                close(c->fd);
            caStreamDecoderDestroy(c->dec);
        }
        ctx->circuits.clear();
        ctx->ios.clear();
        ctx->queued.clear();
        ctx->collected.clear();
        ctx->subs.clear();
        ctx->channels.clear();
    }
    // The sockets are closed after the locks are released and before the context is freed.
    close(ctx->udpFd);
    close(ctx->wakeFd[0]);
    close(ctx->wakeFd[1]);
    delete ctx;
}

struct ca_client_context *ca_current_context(void) { return tlsContext; }

int ca_attach_context(struct ca_client_context *context)
{
    // Null is reported as ECA_BADCHID. A thread that already has a context is refused, and only
    // preemptive contexts can be shared with further threads.
    if (!context)
        return ECA_BADCHID;
    if (tlsContext)
        return ECA_ISATTACHED;
    if (!context->preemptive)
        return ECA_NOTTHREADED;
    tlsContext = context;
    ++context->attached;
    return ECA_NORMAL;
}

void ca_detach_context(void)
{
    // Only the count drops; the context is not destroyed when it reaches zero.
    if (tlsContext)
        --tlsContext->attached;
    tlsContext = nullptr;
}

int ca_preemtive_callback_is_enabled(void) { return tlsContext && tlsContext->preemptive; }

// Same as ca_context_create with preemption off.
int ca_task_initialize(void) { return ca_context_create(ca_disable_preemptive_callback); }

int ca_task_exit(void)
{
    ca_context_destroy();
    return ECA_NORMAL;
}

// Level 0 prints totals, level 1 adds circuits and search destinations, and level 2 adds every
// channel and its host.
void ca_context_status(struct ca_client_context *ctx, unsigned level)
{
    if (!ctx) {
        printf("No CA context in this thread\n");
        return;
    }
    std::lock_guard<std::mutex> g(ctx->mutex);
    unsigned connected = 0;
    for (auto &[cid, chan] : ctx->channels)
        connected += chan->state == cs_conn;
    printf("Channel Access client context (protocol 4.%u), %s callbacks\n",
           CA_MINOR_PROTOCOL_REVISION, ctx->preemptive ? "preemptive" : "non-preemptive");
    printf("    %zu channels, %u connected; %zu subscriptions; %zu circuits\n",
           ctx->channels.size(), connected, ctx->subs.size(), ctx->circuits.size());
    if (level > 0) {
        for (auto &c : ctx->circuits)
            printf("    circuit to %s priority %u minor %u: %zu channels%s\n", c->hostName.c_str(),
                   c->priority, c->minor, c->channels.size(),
                   c->connecting ? " (connecting)" : "");
        for (const auto &d : ctx->searchDest) {
            char buf[64];
            ipAddrToDottedIP(&d, buf, sizeof buf);
            printf("    search destination %s\n", buf);
        }
    }
    if (level > 1)
        for (auto &[cid, chan] : ctx->channels)
            printf("    %s: %s\n", chan->name.c_str(),
                   chan->state == cs_conn ? chan->circ->hostName.c_str() : "not connected");
}

int ca_client_status(unsigned level)
{
    ca_context_status(tlsContext, level);
    return ECA_NORMAL;
}

int ca_create_channel(const char *pChanName, caCh *pConnStateCallback, void *pUserPrivate,
                      capri priority, chid *pChanID)
{
    // *pChanID is cleared first, so every later failure leaves it null. Each argument is checked
    // before any context is created.
    if (!pChanID)
        return ECA_BADCHID;
    *pChanID = nullptr;
    if (!pChanName || !*pChanName)
        return ECA_EMPTYSTR;
    if (std::strlen(pChanName) > kMaxNameLength)
        return ECA_STRTOBIG;
    if (priority > CA_PRIORITY_MAX)
        return ECA_BADPRIORITY;
    ca_client_context *ctx = currentOrNew();
    if (!ctx)
        return ECA_ALLOCMEM;
    {
        std::lock_guard<std::mutex> g(ctx->mutex);
        auto chan = std::make_shared<oldChannelNotify>();
        chan->ctx = ctx;
        chan->name = pChanName;
        chan->connFn = pConnStateCallback;
        chan->puser = pUserPrivate;
        chan->priority = priority;
        chan->cid = allocId(ctx->nextCid, ctx->channels);
        // Without a connection callback, the connect counts as pending IO for ca_pend_io. It is
        // tagged with the current ioSeq so that after a timeout raises ioSeq it no longer lowers
        // the count.
        if (!pConnStateCallback) {
            chan->pendingConnect = true;
            chan->pendingSeq = ctx->ioSeq;
            ++ctx->pendingIoCount;
        }
        startSearch(ctx, chan.get(), 0.0);
        ctx->channels[chan->cid] = chan;
        *pChanID = chan.get();
    }
    // The wake is sent outside the lock, so the worker can take the lock and send the search.
    wake(ctx);
    return ECA_NORMAL;
}

int ca_search_and_connect(const char *pChanName, chid *pChanID, caCh *pConnStateCallback,
                          void *pUserPrivate)
{
    return ca_create_channel(pChanName, pConnStateCallback, pUserPrivate, CA_PRIORITY_DEFAULT,
                             pChanID);
}

int ca_clear_channel(chid chan)
{
    if (!chan || !chan->ctx)
        return ECA_BADCHID;
    ca_client_context *ctx = chan->ctx;
    // cbMutex is taken before ctx->mutex, in the same order as runQueued, which avoids lock-order
    // deadlock. Holding it also waits out callbacks running in other threads.
    std::lock_guard<std::recursive_mutex> cbg(ctx->cbMutex);
    std::lock_guard<std::mutex> g(ctx->mutex);
    auto sp = liveChannel(ctx, chan);
    if (!sp)
        return ECA_BADCHID;
    sp->alive = false;
    for (auto *sub : sp->subs) {
        sub->alive = false;
        ctx->subs.erase(sub->subid);
    }
    sp->subs.clear();
    // Ids are gathered first and erased afterwards, because erasing during the range loop would
    // invalidate its iterator.
    std::vector<std::uint32_t> ioids;
    for (auto &[ioid, io] : ctx->ios)
        if (io.chan == sp)
            ioids.push_back(ioid);
    for (auto ioid : ioids) {
        PendingIo &io = ctx->ios[ioid];
        // A plain get lowers pendingIoCount only if it belongs to the current ioSeq. A sync-group
        // request lowers its group's pending count only if the group has not been reset since.
        if (io.kind == IoKind::Get && io.seq == ctx->ioSeq && ctx->pendingIoCount)
            --ctx->pendingIoCount;
        if ((io.kind == IoKind::SyncGroupGet || io.kind == IoKind::SyncGroupPut)) {
            auto sg = ctx->syncGroups.find(io.sgid);
            if (sg != ctx->syncGroups.end() && sg->second.seq == io.seq && sg->second.pending)
                --sg->second.pending;
        }
        ctx->ios.erase(ioid);
    }
    if (sp->pendingConnect && sp->pendingSeq == ctx->ioSeq && ctx->pendingIoCount)
        --ctx->pendingIoCount;
    sp->pendingConnect = false;
    if (Circuit *c = sp->circ) {
        // The clear message goes out only when connected, since only then does the server hold the
        // sid. The circuit's channel list drops the channel in either case.
        if (sp->state == cs_conn) {
            std::uint8_t buf[CA_HDR_SIZE];
            std::size_t n = caMsgClearChannel(buf, sizeof buf, sp->sid, sp->cid);
            emitRaw(c, buf, n);
        }
        auto &v = c->channels;
        v.erase(std::remove(v.begin(), v.end(), sp.get()), v.end());
    }
    sp->circ = nullptr;
    sp->state = cs_closed;
    sp->searching = false;
    ctx->channels.erase(sp->cid);
    // The object moves to the graveyard instead of being freed with the map entry.
    ctx->graveyard.push_back(sp);
    ctx->cv.notify_all();
    return ECA_NORMAL;
}

int ca_change_connection_event(chid chan, caCh *pfunc)
{
    if (!chan || !chan->ctx)
        return ECA_BADCHID;
    ca_client_context *ctx = chan->ctx;
    std::lock_guard<std::mutex> g(ctx->mutex);
    auto sp = liveChannel(ctx, chan);
    if (!sp)
        return ECA_BADCHID;
    // Installing a callback where none was, while the connect is pending, removes the connect from
    // ca_pend_io's count and wakes waiters. Setting a null callback later does not add it back.
    if (!sp->connFn && pfunc && sp->pendingConnect) {
        sp->pendingConnect = false;
        if (sp->pendingSeq == ctx->ioSeq && ctx->pendingIoCount)
            --ctx->pendingIoCount;
        ctx->cv.notify_all();
    }
    sp->connFn = pfunc;
    return ECA_NORMAL;
}

int ca_replace_access_rights_event(chid chan, caArh *pfunc)
{
    if (!chan || !chan->ctx)
        return ECA_BADCHID;
    ca_client_context *ctx = chan->ctx;
    // The handler runs under cbMutex but outside ctx->mutex. This serialises it with other
    // callbacks and still lets it call ca_ functions.
    std::lock_guard<std::recursive_mutex> cbg(ctx->cbMutex);
    caar ar{};
    {
        std::lock_guard<std::mutex> g(ctx->mutex);
        auto sp = liveChannel(ctx, chan);
        if (!sp)
            return ECA_BADCHID;
        sp->accessFn = pfunc;
        if (!pfunc || sp->state != cs_conn)
            return ECA_NORMAL;
        ar.read_access = (sp->rights & CA_PROTO_ACCESS_RIGHT_READ) ? 1 : 0;
        ar.write_access = (sp->rights & CA_PROTO_ACCESS_RIGHT_WRITE) ? 1 : 0;
    }
    // Told the present rights at once when connected, as Base does.
    access_rights_handler_args a{};
    a.chid = chan;
    a.ar = ar;
    pfunc(a);
    return ECA_NORMAL;
}

short ca_field_type(chid chan)
{
    // This getter and those below read the channel under the context mutex. Null or unconnected
    // channels give TYPENOTCONN, 0, cs_closed or "<disconnected>".
    if (!chan || !chan->ctx)
        return TYPENOTCONN;
    std::lock_guard<std::mutex> g(chan->ctx->mutex);
    return chan->state == cs_conn ? chan->nativeType : static_cast<short>(TYPENOTCONN);
}

unsigned long ca_element_count(chid chan)
{
    if (!chan || !chan->ctx)
        return 0;
    std::lock_guard<std::mutex> g(chan->ctx->mutex);
    return chan->state == cs_conn ? chan->nativeCount : 0;
}

const char *ca_name(chid chan) { return chan ? chan->name.c_str() : ""; }

enum channel_state ca_state(chid chan)
{
    if (!chan || !chan->ctx)
        return cs_closed;
    std::lock_guard<std::mutex> g(chan->ctx->mutex);
    return chan->state;
}

const char *ca_host_name(chid chan)
{
    if (!chan || !chan->ctx)
        return "<disconnected>";
    std::lock_guard<std::mutex> g(chan->ctx->mutex);
    if (chan->state != cs_conn || !chan->circ)
        return "<disconnected>";
    return chan->circ->hostName.c_str();
}

unsigned ca_get_host_name(chid chan, char *pBuf, unsigned bufLength)
{
    if (!pBuf || bufLength == 0)
        return 0;
    std::string name = "<disconnected>";
    if (chan && chan->ctx) {
        std::lock_guard<std::mutex> g(chan->ctx->mutex);
        if (chan->state == cs_conn && chan->circ)
            name = chan->circ->hostName;
    }
    // Copies at most bufLength - 1 bytes and always terminates the result. Example: a bufLength of
    // 5 with "<disconnected>" stores "<dis" and returns 4.
    std::size_t n = std::min<std::size_t>(name.size(), bufLength - 1);
    std::memcpy(pBuf, name.data(), n);
    pBuf[n] = 0;
    return static_cast<unsigned>(n);
}

// ca_puser and ca_set_puser touch the field without a lock or liveness check.
void *ca_puser(chid chan) { return chan ? chan->puser : nullptr; }

void ca_set_puser(chid chan, void *puser)
{
    if (chan)
        chan->puser = puser;
}

unsigned ca_read_access(chid chan)
{
    if (!chan || !chan->ctx)
        return 0;
    std::lock_guard<std::mutex> g(chan->ctx->mutex);
    // Both conditions are needed, so rights reported by a server are ignored while the channel is
    // disconnected.
    return chan->state == cs_conn && (chan->rights & CA_PROTO_ACCESS_RIGHT_READ) ? 1u : 0u;
}

unsigned ca_write_access(chid chan)
{
    if (!chan || !chan->ctx)
        return 0;
    std::lock_guard<std::mutex> g(chan->ctx->mutex);
    return chan->state == cs_conn && (chan->rights & CA_PROTO_ACCESS_RIGHT_WRITE) ? 1u : 0u;
}

int ca_v42_ok(chid chan)
{
    if (!chan || !chan->ctx)
        return 0;
    std::lock_guard<std::mutex> g(chan->ctx->mutex);
    return chan->circ && CA_V42(chan->circ->minor);
}

unsigned ca_get_ioc_connection_count(void)
{
    ca_client_context *ctx = tlsContext;
    if (!ctx)
        return 0;
    std::lock_guard<std::mutex> g(ctx->mutex);
    unsigned n = 0;
    // Counts only circuits that are neither still connecting nor dead.
    for (auto &c : ctx->circuits)
        n += !c->connecting && !c->dead;
    return n;
}

const char *ca_version(void) { return "4.13"; }

// Shared by plain, callback and sync-group gets. All checks and the send happen under ctx->mutex,
// so the channel cannot be cleared midway.
static int arrayGet(cac::IoKind kind, chtype type, unsigned long count, chid chan, void *pValue,
                    caEventCallBackFunc *pFunc, void *pArg, unsigned sgid)
{
    if (!chan || !chan->ctx)
        return ECA_BADCHID;
    if (!readableType(type))
        return ECA_BADTYPE;
    ca_client_context *ctx = chan->ctx;
    std::lock_guard<std::mutex> g(ctx->mutex);
    auto sp = liveChannel(ctx, chan);
    if (!sp)
        return ECA_BADCHID;
    bool withCallback = kind == IoKind::GetCallback;
    int st = checkData(ctx, chan, type, count, withCallback);
    if (st != ECA_NORMAL)
        return st;
    if (!(chan->rights & CA_PROTO_ACCESS_RIGHT_READ))
        return ECA_NORDACCESS;
    // Count 0 asks for the native count. Circuits older than CA_V413 are sent the native count
    // itself.
    std::uint32_t wireCount = static_cast<std::uint32_t>(count);
    if (wireCount == 0 && !CA_V413(chan->circ->minor))
        wireCount = chan->nativeCount;
    // The id is taken before the send. If emit fails, it is simply never recorded.
    std::uint32_t ioid = allocId(ctx->nextIoid, ctx->ios);
    st = emit(chan, 0, wireCount, [&](void *buf, std::size_t size) {
        return caMsgReadNotifyRequest(buf, size, static_cast<unsigned>(type), wireCount,
                                      chan->sid, ioid);
    });
    if (st != ECA_NORMAL)
        return st;
    PendingIo io;
    io.kind = kind;
    io.chan = sp;
    io.type = type;
    io.count = count;
    io.userBuf = pValue;
    io.fn = pFunc;
    io.usr = pArg;
    // Plain gets count toward pendingIoCount under the current ioSeq, and sync-group gets toward
    // the group's pending count under its seq. Callback gets count toward neither.
    if (kind == IoKind::Get) {
        io.seq = ctx->ioSeq;
        ++ctx->pendingIoCount;
    } else if (kind == IoKind::SyncGroupGet) {
        auto &sg = ctx->syncGroups[sgid];
        io.sgid = sgid;
        io.seq = sg.seq;
        ++sg.pending;
    }
    ctx->ios[ioid] = std::move(io);
    return ECA_NORMAL;
}

int ca_array_get(chtype type, unsigned long count, chid chan, void *pValue)
{
    if (!pValue)
        return ECA_BADFUNCPTR;
    return arrayGet(IoKind::Get, type, count, chan, pValue, nullptr, nullptr, 0);
}

int ca_array_get_callback(chtype type, unsigned long count, chid chan,
                          caEventCallBackFunc *pFunc, void *pArg)
{
    if (!pFunc)
        return ECA_BADFUNCPTR;
    return arrayGet(IoKind::GetCallback, type, count, chan, nullptr, pFunc, pArg, 0);
}

// Shared by plain, callback and sync-group puts. Unlike gets, a count of zero is always refused.
static int arrayPut(cac::IoKind kind, chtype type, unsigned long count, chid chan,
                    const void *pValue, caEventCallBackFunc *pFunc, void *pArg, unsigned sgid)
{
    if (!chan || !chan->ctx)
        return ECA_BADCHID;
    if (!writableType(type))
        return ECA_BADTYPE;
    if (!pValue)
        return ECA_BADFUNCPTR;
    ca_client_context *ctx = chan->ctx;
    std::lock_guard<std::mutex> g(ctx->mutex);
    auto sp = liveChannel(ctx, chan);
    if (!sp)
        return ECA_BADCHID;
    int st = checkData(ctx, chan, type, count, false);
    if (st != ECA_NORMAL)
        return st;
    if (!(chan->rights & CA_PROTO_ACCESS_RIGHT_WRITE))
        return ECA_NOWTACCESS;
    std::uint32_t n = static_cast<std::uint32_t>(count);
    std::size_t payload = caDbrSize(static_cast<unsigned>(type), n);
    // A plain put records no PendingIo and uses no ioid, so a completed put produces nothing that
    // a pend waits for.
    if (kind == IoKind::Put) {
        // No reply unless it fails.
        return emit(chan, payload, n, [&](void *buf, std::size_t size) {
            return caMsgWrite(buf, size, static_cast<unsigned>(type), n, chan->sid, chan->cid,
                              pValue);
        });
    }
    std::uint32_t ioid = allocId(ctx->nextIoid, ctx->ios);
    st = emit(chan, payload, n, [&](void *buf, std::size_t size) {
        return caMsgWriteNotifyRequest(buf, size, static_cast<unsigned>(type), n, chan->sid, ioid,
                                       pValue);
    });
    if (st != ECA_NORMAL)
        return st;
    PendingIo io;
    io.kind = kind;
    io.chan = sp;
    io.type = type;
    io.count = count;
    io.fn = pFunc;
    io.usr = pArg;
    // A put with a callback is recorded without any count. Only sync-group puts raise a pending
    // total.
    if (kind == IoKind::SyncGroupPut) {
        auto &sg = ctx->syncGroups[sgid];
        io.sgid = sgid;
        io.seq = sg.seq;
        ++sg.pending;
    }
    ctx->ios[ioid] = std::move(io);
    return ECA_NORMAL;
}

int ca_array_put(chtype type, unsigned long count, chid chan, const void *pValue)
{
    return arrayPut(IoKind::Put, type, count, chan, pValue, nullptr, nullptr, 0);
}

int ca_array_put_callback(chtype type, unsigned long count, chid chan, const void *pValue,
                          caEventCallBackFunc *pFunc, void *pArg)
{
    if (!pFunc)
        return ECA_BADFUNCPTR;
    return arrayPut(IoKind::PutCallback, type, count, chan, pValue, pFunc, pArg, 0);
}

int ca_create_subscription(chtype type, unsigned long count, chid chan, long mask,
                           caEventCallBackFunc *pFunc, void *pArg, evid *pEventID)
{
    // The event id is cleared first, so every failure leaves it null.
    if (pEventID)
        *pEventID = nullptr;
    if (!chan || !chan->ctx)
        return ECA_BADCHID;
    if (!readableType(type))
        return ECA_BADTYPE;
    if (!pFunc)
        return ECA_BADFUNCPTR;
    // At least one of the four event bits must be set, and the mask must fit in 16 bits. Example:
    // DBE_VALUE | 0x10000 is refused.
    if ((mask & (DBE_VALUE | DBE_LOG | DBE_ALARM | DBE_PROPERTY)) == 0 || mask > 0xffff)
        return ECA_BADMASK;
    ca_client_context *ctx = chan->ctx;
    std::lock_guard<std::mutex> g(ctx->mutex);
    auto sp = liveChannel(ctx, chan);
    if (!sp)
        return ECA_BADCHID;
    // Count and size can be checked only when connected. For a disconnected channel the
    // subscription is stored, and no message is sent here.
    if (chan->state == cs_conn) {
        if (count > chan->nativeCount)
            return ECA_BADCOUNT;
        // Count 0 means the native count for the size check, matching how the request is sent.
        std::uint32_t n = count ? static_cast<std::uint32_t>(count) : chan->nativeCount;
        if (caDbrSize(static_cast<unsigned>(type), n) >
            std::max<std::size_t>(ctx->maxArrayBytes, dbr_size[type]))
            return ECA_TOLARGE;
    }
    auto sub = std::make_shared<oldSubscription>();
    sub->ctx = ctx;
    sub->chan = sp;
    sub->type = type;
    sub->count = count;
    sub->mask = static_cast<unsigned>(mask) & 0xffffu;
    sub->fn = pFunc;
    sub->usr = pArg;
    sub->subid = allocId(ctx->nextSubid, ctx->subs);
    ctx->subs[sub->subid] = sub;
    sp->subs.insert(sub.get());
    if (chan->state == cs_conn)
        sendEventAdd(ctx, sub.get());
    if (pEventID)
        *pEventID = sub.get();
    return ECA_NORMAL;
}

int ca_add_masked_array_event(chtype type, unsigned long count, chid chan,
                              caEventCallBackFunc *pFunc, void *pArg, ca_real p_delta,
                              ca_real n_delta, ca_real timeout, evid *pEventID, long mask)
{
    return ca_create_subscription(type, count, chan, mask, pFunc, pArg, pEventID);
}

int ca_clear_subscription(evid sub)
{
    if (!sub || !sub->ctx)
        return ECA_BADMONID;
    ca_client_context *ctx = sub->ctx;
    std::lock_guard<std::recursive_mutex> cbg(ctx->cbMutex);
    std::lock_guard<std::mutex> g(ctx->mutex);
    auto it = ctx->subs.find(sub->subid);
    if (it == ctx->subs.end() || it->second.get() != sub)
        return ECA_BADMONID;
    auto sp = it->second;
    sp->alive = false;
    oldChannelNotify *chan = sp->chan.get();
    // A cancel goes out only when the server has the subscription and the circuit is up. Count 0
    // is replaced for older circuits exactly as when the subscription was sent.
    if (sp->installed && chan->state == cs_conn && chan->circ) {
        std::uint8_t buf[CA_HDR_SIZE];
        std::uint32_t n = static_cast<std::uint32_t>(sp->count);
        if (n == 0 && !CA_V413(chan->circ->minor))
            n = chan->nativeCount;
        std::size_t len = caMsgEventCancel(buf, sizeof buf, static_cast<unsigned>(sp->type), n,
                                           chan->sid, sp->subid);
        emitRaw(chan->circ, buf, len);
    }
    chan->subs.erase(sp.get());
    ctx->subs.erase(it);
    return ECA_NORMAL;
}

chid ca_evid_to_chid(evid id) { return id ? id->chan.get() : nullptr; }

int ca_flush_io(void)
{
    // May create a context. The whole flush happens under the mutex.
    ca_client_context *ctx = currentOrNew();
    if (!ctx)
        return ECA_ALLOCMEM;
    std::lock_guard<std::mutex> g(ctx->mutex);
    flushAll(ctx);
    return ECA_NORMAL;
}

int ca_pend_io(ca_real timeOut)
{
    // Refused inside a callback. Output is flushed first, so the requests being waited for have
    // actually been sent.
    if (tlsInCallback)
        return ECA_EVDISALLOW;
    ca_client_context *ctx = currentOrNew();
    if (!ctx)
        return ECA_ALLOCMEM;
    ca_flush_io();
    bool done = waitFor(ctx, timeOut, [ctx] { return ctx->pendingIoCount == 0; });
    if (done)
        return ECA_NORMAL;
    // What is still outstanding is forgotten: late replies no longer count.
    std::lock_guard<std::mutex> g(ctx->mutex);
    // Raising ioSeq tags all outstanding requests as stale, so their late replies cannot lower the
    // reset count.
    ++ctx->ioSeq;
    ctx->pendingIoCount = 0;
    return ECA_TIMEOUT;
}

int ca_pend_event(ca_real timeOut)
{
    if (tlsInCallback)
        return ECA_EVDISALLOW;
    ca_client_context *ctx = currentOrNew();
    if (!ctx)
        return ECA_ALLOCMEM;
    ca_flush_io();
    // done never holds, so this always runs the full timeout while delivering queued callbacks. A
    // timeout of zero or below waits indefinitely.
    waitFor(ctx, timeOut, [] { return false; });
    return ECA_TIMEOUT;
}

int ca_pend(ca_real timeOut, int early)
{
    return early ? ca_pend_io(timeOut) : ca_pend_event(timeOut);
}

int ca_poll(void)
{
    if (tlsInCallback)
        return ECA_EVDISALLOW;
    ca_client_context *ctx = currentOrNew();
    if (!ctx)
        return ECA_ALLOCMEM;
    ca_flush_io();
    // Runs held callbacks once without waiting.
    runQueued(ctx);
    return ECA_TIMEOUT;
}

int ca_test_io(void)
{
    // Without a context there is nothing pending, so this reports done.
    ca_client_context *ctx = tlsContext;
    if (!ctx)
        return ECA_IODONE;
    std::lock_guard<std::mutex> g(ctx->mutex);
    return ctx->pendingIoCount ? ECA_IOINPROGRESS : ECA_IODONE;
}

int ca_add_exception_event(caExceptionHandler *pfunc, void *pArg)
{
    ca_client_context *ctx = currentOrNew();
    if (!ctx)
        return ECA_ALLOCMEM;
    std::lock_guard<std::mutex> g(ctx->mutex);
    // One handler per context; each call replaces the previous one.
    ctx->exceptionFn = pfunc;
    ctx->exceptionArg = pArg;
    return ECA_NORMAL;
}

void ca_signal(long ca_status, const char *message)
{
    ca_signal_with_file_and_lineno(ca_status, message, nullptr, 0);
}

void ca_signal_with_file_and_lineno(long ca_status, const char *message, const char *pfilenm,
                                    int lineno)
{
    epicsTimeStamp now{};
    epicsTimeGetCurrent(&now);
    char date[64];
    epicsTimeToStrftime(date, sizeof date, "%a %b %d %Y %H:%M:%S.%09f", &now);
    std::string text = "CA.Client.Exception...............................................\n";
    // The severity bits select the word from kSeverity, and ca_message supplies the text.
    text += std::string("    ") + kSeverity[CA_EXTRACT_SEVERITY(ca_status)] + ": \"" +
            ca_message(ca_status) + "\"\n";
    if (message)
        text += std::string("    Context: \"") + message + "\"\n";
    if (pfilenm)
        text += std::string("    Source File: ") + pfilenm + " line " + std::to_string(lineno) +
                "\n";
    text += std::string("    Current Time: ") + date + "\n";
    text += "..................................................................\n";
    errlogPrintf("%s", text.c_str());
}

int ca_sg_create(CA_SYNC_GID *pgid)
{
    if (!pgid)
        return ECA_BADSYNCGRP;
    ca_client_context *ctx = currentOrNew();
    if (!ctx)
        return ECA_ALLOCMEM;
    std::lock_guard<std::mutex> g(ctx->mutex);
    // Group ids come from a per-context counter.
    unsigned id = ctx->nextSgid++;
    ctx->syncGroups[id] = SyncGroup{};
    *pgid = id;
    return ECA_NORMAL;
}

static bool sgKnown(ca_client_context *ctx, CA_SYNC_GID gid)
{
    // Takes the mutex itself, so callers must not hold it.
    std::lock_guard<std::mutex> g(ctx->mutex);
    return ctx->syncGroups.count(gid) != 0;
}

int ca_sg_delete(const CA_SYNC_GID gid)
{
    ca_client_context *ctx = tlsContext;
    if (!ctx)
        return ECA_BADSYNCGRP;
    std::lock_guard<std::mutex> g(ctx->mutex);
    return ctx->syncGroups.erase(gid) ? ECA_NORMAL : ECA_BADSYNCGRP;
}

int ca_sg_block(const CA_SYNC_GID gid, ca_real timeout)
{
    if (tlsInCallback)
        return ECA_EVDISALLOW;
    ca_client_context *ctx = tlsContext;
    if (!ctx || !sgKnown(ctx, gid))
        return ECA_BADSYNCGRP;
    ca_flush_io();
    // The wait also ends when the group was deleted meanwhile.
    bool done = waitFor(ctx, timeout, [ctx, gid] {
        auto it = ctx->syncGroups.find(gid);
        return it == ctx->syncGroups.end() || it->second.pending == 0;
    });
    if (done)
        return ECA_NORMAL;
    // Called without the mutex held, since ca_sg_reset takes it. The reset makes late replies to
    // the abandoned requests no longer count.
    ca_sg_reset(gid);
    return ECA_TIMEOUT;
}

int ca_sg_test(const CA_SYNC_GID gid)
{
    ca_client_context *ctx = tlsContext;
    if (!ctx)
        return ECA_BADSYNCGRP;
    std::lock_guard<std::mutex> g(ctx->mutex);
    auto it = ctx->syncGroups.find(gid);
    if (it == ctx->syncGroups.end())
        return ECA_BADSYNCGRP;
    return it->second.pending ? ECA_IOINPROGRESS : ECA_IODONE;
}

int ca_sg_reset(const CA_SYNC_GID gid)
{
    ca_client_context *ctx = tlsContext;
    if (!ctx)
        return ECA_BADSYNCGRP;
    std::lock_guard<std::mutex> g(ctx->mutex);
    auto it = ctx->syncGroups.find(gid);
    if (it == ctx->syncGroups.end())
        return ECA_BADSYNCGRP;
    it->second.pending = 0;
    // Raising seq detaches requests issued before the reset from the group's count.
    ++it->second.seq;
    return ECA_NORMAL;
}

int ca_sg_array_get(const CA_SYNC_GID gid, chtype type, unsigned long count, chid chan,
                    void *pValue)
{
    ca_client_context *ctx = tlsContext;
    // The group is looked up before the data checks, so an unknown group reports ECA_BADSYNCGRP
    // even when other arguments are also bad.
    if (!ctx || !sgKnown(ctx, gid))
        return ECA_BADSYNCGRP;
    if (!pValue)
        return ECA_BADFUNCPTR;
    return arrayGet(IoKind::SyncGroupGet, type, count, chan, pValue, nullptr, nullptr, gid);
}

int ca_sg_array_put(const CA_SYNC_GID gid, chtype type, unsigned long count, chid chan,
                    const void *pValue)
{
    ca_client_context *ctx = tlsContext;
    if (!ctx || !sgKnown(ctx, gid))
        return ECA_BADSYNCGRP;
    return arrayPut(IoKind::SyncGroupPut, type, count, chan, pValue, nullptr, nullptr, gid);
}

} // extern "C"
