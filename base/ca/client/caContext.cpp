// The client context's network thread: name searches with back-off, circuits, replies,
// beacons, echoes. Everything it learns becomes deliveries (callbacks) that run once the
// state lock is released.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "caClientPvt.h"
#include "caContextPvt.h"
#include "errlog.h"
#include "osiSock.h"

namespace cac {

// Seconds on the steady clock as a double. Only differences are used (search back-off, timeouts,
// beacon periods), so changes to the wall clock do not disturb them.
double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Set by runDeliveries while a batch of callbacks runs on this thread. The previous value is
// restored afterwards, so a nested run leaves the outer value intact.
thread_local bool tlsInCallback = false;

namespace {

// First gap between searches for a channel. sendSearches doubles it after each send up to
// maxSearchPeriod: 0.032, 0.064, 0.128 and so on. With the default 300 s cap, the interval is 300
// after the 14th send, because 0.032·2^13 is 262 and 0.032·2^14 is 524.
constexpr double kSearchMinInterval = 0.032;
// An echo may go unanswered for at most the smaller of this and connTmo before checkEchoes
// declares the circuit unresponsive.
constexpr double kEchoTimeout = 5.0;
// At most this many due channels are put into datagrams per pass. The rest keep their old
// nextSearch, so they stay due and go out on a later pass.
constexpr std::size_t kNamesPerTick = 400;

// Keeps the existing flags and adds O_NONBLOCK. connect then returns EINPROGRESS instead of
// blocking, and recv/send on the circuit cannot stall the network thread.
void setNonBlocking(int fd)
{
    int fl = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Formats the IPv4 address and port through ipAddrToDottedIP. The result serves as a circuit's
// hostName and in log and exception text.
std::string dotted(const sockaddr_in &a)
{
    char buf[64];
    ipAddrToDottedIP(&a, buf, sizeof buf);
    return buf;
}

} // namespace

// Writes one byte to the wake pipe so the poll in workerMain returns before its timeout;
// workerMain drains the pipe afterwards. Nothing is written while the pipe's write end is unset
// (negative). The write result is not used.
void wake(ca_client_context *ctx)
{
    char c = 1;
    if (ctx->wakeFd[1] >= 0) {
        ssize_t r = write(ctx->wakeFd[1], &c, 1);
        (void)r;
    }
}

// Only appends to the circuit's output buffer. Nothing reaches the socket until flushCircuit runs,
// which happens once per workerMain pass or through flushAll.
void emitRaw(Circuit *c, const void *data, std::size_t len)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    c->out.insert(c->out.end(), p, p + len);
}

// Sends the buffered bytes from outPos onward without blocking. A partial send advances outPos and
// the remainder waits for the next pass. workerMain asks poll for POLLOUT while outPos <
// out.size(). flushAll uses the result to decide whether to wake the network thread.
bool flushCircuit(Circuit *c)
{
    // While connecting, bytes stay buffered and are sent once connected. A dead circuit or one
    // without a socket is left for reapCircuits.
    if (c->connecting || c->dead || c->fd < 0)
        return true;
    while (c->outPos < c->out.size()) {
        ssize_t n = send(c->fd, c->out.data() + c->outPos, c->out.size() - c->outPos,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->outPos += static_cast<std::size_t>(n);
            continue;
        }
        // The socket buffer is full or the call was interrupted. Keep the rest for a later pass.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            break;
        // A zero-byte send or any other error marks the circuit dead. reapCircuits later detaches
        // its channels and closes the socket.
        c->dead = true;
        return false;
    }
    // Everything was sent, so the buffer is reset instead of growing without bound.
    if (c->outPos == c->out.size()) {
        c->out.clear();
        c->outPos = 0;
    } else if (c->outPos > (1u << 20)) {
        c->out.erase(c->out.begin(), c->out.begin() + static_cast<long>(c->outPos));
        c->outPos = 0;
    }
    return c->outPos == 0;
}

// Closures collected here run only after workerMain releases ctx->mutex, either directly
// (preemptive) or through the queued list for the context's owner. Code on the network thread can
// therefore collect while holding the state lock.
void collect(ca_client_context *ctx, Delivery d) { ctx->collected.push_back(std::move(d)); }

// The handler and its argument are read now, when the problem is found, not when the closure runs.
// The closure owns copies of text and chan, so the pointers given to the handler stay valid for
// the call.
void reportException(ca_client_context *ctx, const std::shared_ptr<oldChannelNotify> &chan,
                     long type, long count, long stat, long op, const std::string &text,
                     const char *file, unsigned line)
{
    caExceptionHandler *fn = ctx->exceptionFn;
    void *arg = ctx->exceptionArg;
    collect(ctx, [=]() {
        exception_handler_args a{};
        a.usr = arg;
        a.chid = chan ? chan.get() : nullptr;
        a.type = type;
        a.count = count;
        a.addr = nullptr;
        a.stat = stat;
        a.op = op;
        // The handler's ctx field carries the message text. Without an installed handler, the same
        // text goes to ca_signal_with_file_and_lineno.
        a.ctx = text.c_str();
        a.pFile = file;
        a.lineNo = line;
        if (fn)
            fn(a);
        else
            ca_signal_with_file_and_lineno(stat, text.c_str(), file, static_cast<int>(line));
    });
}

// Restarts the back-off at the minimum interval. The first search goes out on the first
// sendSearches pass at or after now()+delay, so a delay of 0 searches on the next pass.
void startSearch(ca_client_context *ctx, oldChannelNotify *chan, double delay)
{
    chan->searching = true;
    chan->searchInterval = kSearchMinInterval;
    chan->searchCount = 0;
    chan->nextSearch = now() + delay;
}

// ---- requests on a circuit ----

void sendCreateChan(Circuit *c, oldChannelNotify *chan)
{
    // Grows out by the name length plus 64 bytes of room, encodes in place, then trims to the
    // length the encoder reports, so out holds only encoded bytes. The offset is kept as an index
    // because resize may move the data.
    std::size_t len = chan->name.size() + 64;
    std::size_t at = c->out.size();
    c->out.resize(at + len);
    std::size_t n = caMsgCreateChanRequest(c->out.data() + at, len, chan->name.c_str(), chan->cid,
                                           CA_MINOR_PROTOCOL_REVISION);
    c->out.resize(at + n);
}

// Queues EVENT_ADD only for a connected channel that has a circuit. Otherwise installed stays
// false, and channelCreated sends it when the channel comes up.
void sendEventAdd(ca_client_context *ctx, oldSubscription *sub)
{
    oldChannelNotify *chan = sub->chan.get();
    Circuit *c = chan->circ;
    if (!c || chan->state != cs_conn)
        return;
    std::uint32_t count = static_cast<std::uint32_t>(sub->count);
    // A count of 0 asks for the current length. A server older than V4.13 is sent the native count
    // instead; a newer one keeps 0, since 0 never exceeds nativeCount.
    if (count == 0 && !CA_V413(c->minor))
        count = chan->nativeCount;
    // Requests are clipped to the channel's length. Asking for 1000 elements of a 10-element
    // channel sends 10.
    if (count > chan->nativeCount)
        count = chan->nativeCount;
    std::uint8_t buf[64];
    std::size_t n = caMsgEventAdd(buf, sizeof buf, static_cast<unsigned>(sub->type), count,
                                  chan->sid, sub->subid, sub->mask);
    emitRaw(c, buf, n);
    // disconnectChannel clears this again, so every new circuit gets the subscription sent afresh.
    sub->installed = true;
}

namespace {

// ---- circuits ----

void greet(ca_client_context *ctx, Circuit *c)
{
    // Order on a new circuit: VERSION (carrying the priority), the client user name, the host
    // name, then one CREATE_CHAN per attached channel. Channels attached while the circuit was
    // connecting were not sent then, because searchReply only sends on a connected circuit.
    std::uint8_t buf[1200];
    std::size_t n = caMsgVersion(buf, sizeof buf, c->priority, CA_MINOR_PROTOCOL_REVISION);
    emitRaw(c, buf, n);
    n = caMsgClientName(buf, sizeof buf, ctx->userName.c_str());
    emitRaw(c, buf, n);
    n = caMsgHostName(buf, sizeof buf, ctx->hostName.c_str());
    emitRaw(c, buf, n);
    for (auto *chan : c->channels)
        sendCreateChan(c, chan);
}

void circuitConnected(ca_client_context *ctx, Circuit *c)
{
    // lastRecv restarts here, so checkEchoes measures idle time from the moment of connection
    // rather than from the start of the connect attempt.
    c->connecting = false;
    c->lastRecv = now();
    greet(ctx, c);
}

// Reuses a live circuit with the same address, port and priority. Dead circuits are never reused;
// they wait for reapCircuits. Returns nullptr only when no socket can be made. A connect that
// fails at once still yields a registered circuit, marked dead, which reapCircuits turns into a
// new search after 1 s.
Circuit *findOrCreateCircuit(ca_client_context *ctx, const sockaddr_in &addr, unsigned priority,
                             unsigned minor)
{
    for (auto &c : ctx->circuits)
        if (!c->dead && c->priority == priority &&
            c->addr.sin_addr.s_addr == addr.sin_addr.s_addr && c->addr.sin_port == addr.sin_port)
            return c.get();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        errlogPrintf("CA client: cannot create a socket for %s: %s\n", dotted(addr).c_str(),
                     strerror(errno));
        return nullptr;
    }
    int one = 1;
    // TCP_NODELAY keeps small requests from waiting to be coalesced. SO_KEEPALIVE lets the kernel
    // notice a vanished peer on an idle circuit.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setNonBlocking(fd);
    auto c = std::make_unique<Circuit>();
    c->fd = fd;
    c->addr = addr;
    c->priority = priority;
    c->hostName = dotted(addr);
    c->minor = minor;
    // The decoder rejects payloads above the limit derived from the context's maxArrayBytes.
    c->dec = caStreamDecoderCreate(caProtoFromServer, caProtoMaxPayload(ctx->maxArrayBytes));
    // A minor version of 0 means the search reply gave none. The decoder keeps its default until
    // the server's VERSION message arrives.
    if (minor)
        caStreamDecoderSetPeerMinor(c->dec, minor);
    c->lastRecv = c->created = now();
    int r = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    // EINPROGRESS is the normal non-blocking outcome: workerMain waits for POLLOUT and then reads
    // SO_ERROR.
    if (r != 0 && errno != EINPROGRESS) {
        errlogPrintf("CA client: cannot connect to %s: %s\n", c->hostName.c_str(),
                     strerror(errno));
        c->dead = true;
    }
    Circuit *raw = c.get();
    ctx->circuits.push_back(std::move(c));
    // An immediate connection skips the POLLOUT wait and sends the greeting now.
    if (r == 0)
        circuitConnected(ctx, raw);
    return raw;
}

// ---- replies ----

std::shared_ptr<oldChannelNotify> channelOn(ca_client_context *ctx, Circuit *c, std::uint32_t cid)
{
    // A reply counts only if the channel still sits on the circuit it came from. Replies from a
    // circuit the channel has since left are dropped.
    auto it = ctx->channels.find(cid);
    if (it == ctx->channels.end() || it->second->circ != c)
        return nullptr;
    return it->second;
}

// Does nothing when the channel has no access handler at this moment. The rights are captured now,
// so the callback reports them as of this event even if they change before it runs. The alive
// check at run time suppresses callbacks for channels cleared in the meantime.
void deliverAccess(ca_client_context *ctx, const std::shared_ptr<oldChannelNotify> &chan)
{
    if (!chan->accessFn)
        return;
    caArh *fn = chan->accessFn;
    unsigned rights = chan->rights;
    collect(ctx, [=]() {
        if (!chan->alive)
            return;
        access_rights_handler_args a{};
        a.chid = chan.get();
        a.ar.read_access = (rights & CA_PROTO_ACCESS_RIGHT_READ) ? 1 : 0;
        a.ar.write_access = (rights & CA_PROTO_ACCESS_RIGHT_WRITE) ? 1 : 0;
        fn(a);
    });
}

// op is CA_OP_CONN_UP or CA_OP_CONN_DOWN. The captured shared_ptr keeps the channel object valid
// even if it is cleared before the closure runs.
void deliverConn(ca_client_context *ctx, const std::shared_ptr<oldChannelNotify> &chan, long op)
{
    collect(ctx, [=]() {
        // The callback in force when it runs: ca_change_connection_event may have replaced it.
        if (!chan->alive || !chan->connFn)
            return;
        connection_handler_args a{};
        a.chid = chan.get();
        a.op = op;
        chan->connFn(a);
    });
}

// Host buffer for `count` elements of a DBR type, aligned for any member.
std::shared_ptr<std::vector<double>> hostBuffer(unsigned type, std::uint32_t count)
{
    // Bytes are rounded up to whole doubles, plus one spare. For example, 20 bytes give (20+7)/8 =
    // 3, plus 1, for 4 doubles (32 bytes). Storing doubles gives the alignment the comment asks
    // for.
    std::size_t size = caDbrSize(type, count);
    return std::make_shared<std::vector<double>>((size + sizeof(double) - 1) / sizeof(double) + 1);
}

// stillWanted is evaluated when the callback runs, not when the reply arrives. Subscriptions pass
// a check of sub->alive, so an update collected before a clear is not delivered after it. Callers
// with a non-normal status, or without data, get a null dbr.
void deliverEvent(ca_client_context *ctx, const std::shared_ptr<oldChannelNotify> &chan,
                  std::function<bool()> stillWanted, caEventCallBackFunc *fn, void *usr,
                  long type, long count, int status,
                  std::shared_ptr<std::vector<double>> data)
{
    collect(ctx, [=]() {
        if (!chan->alive || !stillWanted())
            return;
        event_handler_args a{};
        a.usr = usr;
        a.chid = chan.get();
        a.type = type;
        a.count = count;
        a.dbr = (status == ECA_NORMAL && data) ? data->data() : nullptr;
        a.status = status;
        fn(a);
    });
}

// Decodes a DBR reply; status becomes ECA_BADTYPE when the data cannot be taken.
std::shared_ptr<std::vector<double>> decodeData(const caMessage &m, int &status)
{
    // Types beyond LAST_BUFFER_TYPE are refused before caDbrSize is asked to size them.
    unsigned type = m.hdr.m_dataType;
    if (type > LAST_BUFFER_TYPE) {
        status = ECA_BADTYPE;
        return nullptr;
    }
    auto data = hostBuffer(type, m.hdr.m_count);
    // On success, status is left as the caller set it.
    if (caDbrFromWire(type, m.hdr.m_count, m.payload, m.hdr.m_postsize, data->data(),
                      data->size() * sizeof(double)) != caProtoOK) {
        status = ECA_BADTYPE;
        return nullptr;
    }
    return data;
}

// The entry is removed before any handling, so a second reply with the same ioid finds nothing and
// is ignored. Unknown ioids are ignored too, which also covers requests dropped by
// disconnectChannel.
void completeIo(ca_client_context *ctx, std::uint32_t ioid, int status, const caMessage *m)
{
    auto it = ctx->ios.find(ioid);
    if (it == ctx->ios.end())
        return;
    PendingIo io = std::move(it->second);
    ctx->ios.erase(it);
    auto chan = io.chan;
    switch (io.kind) {
    case IoKind::Get:
    case IoKind::SyncGroupGet: {
        // A plain get counts only if it belongs to the current ca_pend_io generation. Older ones
        // return here without writing to userBuf or touching the pending count.
        bool current = io.kind == IoKind::Get ? io.seq == ctx->ioSeq : false;
        SyncGroup *sg = nullptr;
        // A group get is current only while its group exists and has the same seq. After a reset,
        // replies to earlier requests are dropped.
        if (io.kind == IoKind::SyncGroupGet) {
            auto sgit = ctx->syncGroups.find(io.sgid);
            if (sgit != ctx->syncGroups.end() && sgit->second.seq == io.seq)
                sg = &sgit->second;
            current = sg != nullptr;
        }
        if (!current)
            return;
        if (status == ECA_NORMAL && m) {
            unsigned type = m->hdr.m_dataType;
            // At most the requested count is written. For example, a 100-element reply to a
            // 10-element request writes 10. A reply of another type than requested, or one the
            // converter refuses, becomes ECA_BADTYPE.
            std::uint32_t count = std::min<std::uint32_t>(m->hdr.m_count,
                                                          static_cast<std::uint32_t>(io.count));
            if (type != static_cast<unsigned>(io.type) ||
                caDbrFromWire(type, count, m->payload, m->hdr.m_postsize, io.userBuf,
                              caDbrSize(type, static_cast<std::uint32_t>(io.count))) != caProtoOK)
                status = ECA_BADTYPE;
        }
        // Plain and group gets have no callback, so failures reach the user only through the
        // exception handler.
        if (status != ECA_NORMAL)
            reportException(ctx, chan, io.type, static_cast<long>(io.count), status, CA_OP_GET,
                            chan->name, __FILE__, __LINE__);
        // Each completion, good or bad, counts once against the group or the context. The counters
        // never go below zero. notify_all wakes the threads waiting on cv for these counts.
        if (sg) {
            if (sg->pending)
                --sg->pending;
        } else if (ctx->pendingIoCount) {
            --ctx->pendingIoCount;
        }
        ctx->cv.notify_all();
        return;
    }
    case IoKind::GetCallback: {
        std::shared_ptr<std::vector<double>> data;
        long type = io.type, count = static_cast<long>(io.count);
        // With a good reply, the callback gets the reply's own type and count. Otherwise, or if
        // decodeData turns the status into ECA_BADTYPE, it gets the requested type and count and a
        // null dbr.
        if (status == ECA_NORMAL && m) {
            data = decodeData(*m, status);
            type = m->hdr.m_dataType;
            count = static_cast<long>(m->hdr.m_count);
        }
        deliverEvent(ctx, chan, [] { return true; }, io.fn, io.usr, type, count, status, data);
        return;
    }
    // Nothing waits on a plain put, so removing the entry is all there is to do.
    case IoKind::Put:
        return;
    case IoKind::PutCallback:
        // A put callback carries only a status, never data.
        deliverEvent(ctx, chan, [] { return true; }, io.fn, io.usr, io.type,
                     static_cast<long>(io.count), status, nullptr);
        return;
    // The group's count drops only while the group is current and has work pending. A failure is
    // reported to the exception handler whether or not the group is still current.
    case IoKind::SyncGroupPut: {
        auto sgit = ctx->syncGroups.find(io.sgid);
        if (sgit != ctx->syncGroups.end() && sgit->second.seq == io.seq && sgit->second.pending)
            --sgit->second.pending;
        if (status != ECA_NORMAL)
            reportException(ctx, chan, io.type, static_cast<long>(io.count), status, CA_OP_PUT,
                            chan->name, __FILE__, __LINE__);
        ctx->cv.notify_all();
        return;
    }
    }
}

void subscriptionUpdate(ca_client_context *ctx, std::uint32_t subid, int status,
                        const caMessage *m)
{
    // A subid no longer in subs (a cleared subscription) is ignored.
    auto it = ctx->subs.find(subid);
    if (it == ctx->subs.end())
        return;
    auto sub = it->second;
    std::shared_ptr<std::vector<double>> data;
    long type = sub->type, count = static_cast<long>(sub->count);
    if (status == ECA_NORMAL && m) {
        data = decodeData(*m, status);
        type = m->hdr.m_dataType;
        count = static_cast<long>(m->hdr.m_count);
    }
    // The closure holds sub by shared_ptr and checks alive when it runs, so a clear between now
    // and then suppresses the update.
    deliverEvent(ctx, sub->chan, [sub] { return sub->alive; }, sub->fn, sub->usr, type, count,
                 status, data);
}

// Translates the command of a failed request into the op code shown to the exception handler.
// Commands not listed become CA_OP_OTHER.
long opOfCommand(unsigned cmd)
{
    switch (cmd) {
    case CA_PROTO_READ:
    case CA_PROTO_READ_NOTIFY:
        return CA_OP_GET;
    case CA_PROTO_WRITE:
    case CA_PROTO_WRITE_NOTIFY:
        return CA_OP_PUT;
    case CA_PROTO_CREATE_CHAN:
        return CA_OP_CREATE_CHANNEL;
    case CA_PROTO_EVENT_ADD:
        return CA_OP_ADD_EVENT;
    case CA_PROTO_EVENT_CANCEL:
        return CA_OP_CLEAR_EVENT;
    default:
        return CA_OP_OTHER;
    }
}

// The ERROR message embeds the header of the failing request, whose m_available is that request's
// ioid or subid. A message that cannot be parsed is ignored. A reported ECA_NORMAL becomes
// ECA_INTERNAL, so the failure is never passed on as success.
void serverError(ca_client_context *ctx, Circuit *c, const caMessage &m)
{
    caHdrLargeArray req{};
    int reqExt = 0;
    char text[CA_ERROR_PAYLOAD_MAX + 1];
    if (caMsgGetError(&m, &req, &reqExt, text, sizeof text) != caProtoOK)
        return;
    int status = static_cast<int>(m.hdr.m_available);
    if (status == ECA_NORMAL)
        status = ECA_INTERNAL;
    switch (req.m_cmmd) {
    // A failed get or put with a callback completes through its callback with the server's status.
    // A failed subscription gets an update with that status. Only when no pending entry matches
    // does the error fall through to the exception handler.
    case CA_PROTO_READ_NOTIFY:
    case CA_PROTO_WRITE_NOTIFY:
        if (ctx->ios.count(req.m_available)) {
            completeIo(ctx, req.m_available, status, nullptr);
            return;
        }
        break;
    case CA_PROTO_EVENT_ADD:
        if (ctx->subs.count(req.m_available)) {
            subscriptionUpdate(ctx, req.m_available, status, nullptr);
            return;
        }
        break;
    default:
        break;
    }
    std::shared_ptr<oldChannelNotify> chan;
    // An all-ones cid is not looked up, so the exception carries no channel.
    if (m.hdr.m_cid != 0xffffffffu)
        chan = channelOn(ctx, c, m.hdr.m_cid);
    std::string what = text;
    // Without server text, the message names the channel, or failing that the request's command.
    // The server's address is always appended.
    if (what.empty())
        what = chan ? chan->name : std::string("request ") + caProtoCommandName(req.m_cmmd);
    what += " (server " + c->hostName + ")";
    reportException(ctx, chan, req.m_dataType, static_cast<long>(req.m_count), status,
                    opOfCommand(req.m_cmmd), what, __FILE__, __LINE__);
}

void channelCreated(ca_client_context *ctx, Circuit *c, const caMessage &m)
{
    // A reply for a cid no longer on this circuit means the channel was cleared meanwhile. The
    // clear is sent with the server's sid and the cid, so the server drops the channel too.
    auto chan = channelOn(ctx, c, m.hdr.m_cid);
    if (!chan) {
        // Cleared while the create was on its way: let the server forget it too.
        std::uint8_t buf[CA_HDR_SIZE];
        std::size_t n = caMsgClearChannel(buf, sizeof buf, m.hdr.m_available, m.hdr.m_cid);
        emitRaw(c, buf, n);
        return;
    }
    chan->sid = m.hdr.m_available;
    chan->nativeType = static_cast<short>(m.hdr.m_dataType);
    chan->nativeCount = m.hdr.m_count;
    // Servers older than V4.2 send no ACCESS_RIGHTS, so full read and write is assumed. Newer
    // servers send rights, which handleMessage stores even before this reply.
    if (!CA_V42(c->minor))
        chan->rights = CA_PROTO_ACCESS_RIGHT_READ | CA_PROTO_ACCESS_RIGHT_WRITE;
    chan->state = cs_conn;
    // A channel created without a callback counts toward ca_pend_io once. It decrements the
    // pending count only if it belongs to the current generation, and never below zero.
    if (chan->pendingConnect) {
        chan->pendingConnect = false;
        if (chan->pendingSeq == ctx->ioSeq && ctx->pendingIoCount)
            --ctx->pendingIoCount;
        ctx->cv.notify_all();
    }
    // Collection order sets callback order: access rights first, then connection up. The
    // EVENT_ADDs come after the state is cs_conn, because sendEventAdd refuses any other state.
    deliverAccess(ctx, chan);
    deliverConn(ctx, chan, CA_OP_CONN_UP);
    for (auto *sub : chan->subs)
        sendEventAdd(ctx, sub);
}

void handleMessage(ca_client_context *ctx, Circuit *c, const caMessage &m)
{
    switch (m.hdr.m_cmmd) {
    case CA_PROTO_VERSION:
        // A VERSION message with a zero count is ignored, so the minor version from the search
        // reply stays in force.
        if (m.hdr.m_count) {
            c->minor = m.hdr.m_count;
            caStreamDecoderSetPeerMinor(c->dec, c->minor);
        }
        break;
    case CA_PROTO_ACCESS_RIGHTS: {
        auto chan = channelOn(ctx, c, m.hdr.m_cid);
        if (!chan)
            break;
        // Only the read and write bits are kept. Rights arriving before the channel is connected
        // are stored and announced later by channelCreated.
        chan->rights = m.hdr.m_available & 3u;
        if (chan->state == cs_conn)
            deliverAccess(ctx, chan);
        break;
    }
    case CA_PROTO_CREATE_CHAN:
        channelCreated(ctx, c, m);
        break;
    case CA_PROTO_CREATE_CH_FAIL:
    // Either one detaches the channel, and a new search starts after 1 s.
    case CA_PROTO_SERVER_DISCONN: {
        auto chan = channelOn(ctx, c, m.hdr.m_cid);
        if (chan)
            disconnectChannel(ctx, chan.get(), 1.0);
        break;
    }
    case CA_PROTO_READ_NOTIFY:
        // In read and write notify replies, m_available carries the ioid and m_cid carries the
        // status.
        completeIo(ctx, m.hdr.m_available, static_cast<int>(m.hdr.m_cid), &m);
        break;
    case CA_PROTO_WRITE_NOTIFY:
        completeIo(ctx, m.hdr.m_available, static_cast<int>(m.hdr.m_cid), nullptr);
        break;
    case CA_PROTO_EVENT_ADD:
        // An empty one confirms a cancel.
        if (m.hdr.m_postsize == 0)
            break;
        subscriptionUpdate(ctx, m.hdr.m_available, static_cast<int>(m.hdr.m_cid), &m);
        break;
    case CA_PROTO_ERROR:
        serverError(ctx, c, m);
        break;
    default:
        // ECHO and READ_SYNC replies, CLEAR_CHANNEL confirmations, NOT_FOUND: traffic only.
        break;
    }
}

// At most 64 reads per call, so one busy circuit cannot starve the others on this pass. Any
// received bytes count as life: lastRecv moves and an outstanding echo is treated as answered. A
// message split across reads waits in the decoder, which reports caProtoNeedMore.
void readCircuit(ca_client_context *ctx, Circuit *c, std::vector<std::uint8_t> &buf)
{
    for (int rounds = 0; rounds < 64 && !c->dead; ++rounds) {
        ssize_t n = recv(c->fd, buf.data(), buf.size(), MSG_DONTWAIT);
        // A zero-byte read is the server's orderly close.
        if (n == 0) {
            c->dead = true;
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            c->dead = true;
            return;
        }
        c->lastRecv = now();
        c->echoPending = false;
        std::size_t pos = 0, len = static_cast<std::size_t>(n);
        while (pos < len && !c->dead) {
            std::size_t used = 0;
            caMessage m;
            int st = caStreamDecode(c->dec, buf.data() + pos, len - pos, &used, &m);
            pos += used;
            if (st == caProtoNeedMore)
                break;
            // A decoding error leaves the stream unsynchronised, so the whole circuit is closed
            // and its channels search again.
            if (st < 0) {
                errlogPrintf("CA client: circuit to %s closed: %s\n", c->hostName.c_str(),
                             caStreamDecoderErrorText(c->dec));
                c->dead = true;
                return;
            }
            handleMessage(ctx, c, m);
        }
        // A read shorter than the buffer means the socket is drained. A full buffer suggests more
        // is waiting, so the loop reads again.
        if (static_cast<std::size_t>(n) < buf.size())
            return;
    }
}

// ---- datagrams ----

void searchReply(ca_client_context *ctx, const caMessage &m, const sockaddr_in &from)
{
    // The search reply's m_available carries the cid the client put in its request.
    auto it = ctx->channels.find(m.hdr.m_available);
    if (it == ctx->channels.end())
        return;
    auto chan = it->second;
    unsigned port = 0, minor = 0;
    ca_uint32_t addr = 0;
    if (caMsgGetSearchReply(&m, &port, &addr, &minor) != caProtoOK || port == 0)
        return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    // No address (or none in particular) means the one the reply came from.
    sa.sin_addr.s_addr = addr == 0xffffffffu || addr == 0 ? from.sin_addr.s_addr : htonl(addr);
    // The channel is already found or connected. A reply from a different server is reported as
    // ECA_DBLCHNL and ignored; a repeat from the same server is silently dropped.
    if (!chan->searching) {
        Circuit *c = chan->circ;
        if (c && (c->addr.sin_addr.s_addr != sa.sin_addr.s_addr ||
                  c->addr.sin_port != sa.sin_port))
            reportException(ctx, chan, -1, 0, ECA_DBLCHNL, CA_OP_SEARCH,
                            "Channel: \"" + chan->name + "\", Connecting to: " + c->hostName +
                                ", Ignored: " + dotted(sa),
                            __FILE__, __LINE__);
        return;
    }
    // The circuit has the channel's priority and starts with the minor version from the reply.
    // Without a circuit, the channel stays in search with its back-off unchanged.
    Circuit *c = findOrCreateCircuit(ctx, sa, chan->priority, minor);
    if (!c)
        return;
    chan->searching = false;
    chan->circ = c;
    c->channels.push_back(chan.get());
    // On a connected circuit the create goes out now. On a connecting one, greet sends it after
    // the connection completes.
    if (!c->connecting && !c->dead)
        sendCreateChan(c, chan.get());
}

// Brings every searching channel back to the minimum interval and makes it due now. Calls closer
// than 0.5 s to the last reset do nothing, so a burst of beacon anomalies causes one reset. A
// negative lastAnomalyReset means no reset has happened yet.
void resetSearches(ca_client_context *ctx)
{
    double t = now();
    if (ctx->lastAnomalyReset >= 0 && t - ctx->lastAnomalyReset < 0.5)
        return;
    ctx->lastAnomalyReset = t;
    for (auto &[cid, chan] : ctx->channels)
        if (chan->searching) {
            chan->searchInterval = kSearchMinInterval;
            chan->nextSearch = t;
        }
}

// Beacons are keyed by server address and port. The address comes from the header, or from the
// sender when the header's is 0. A server's first beacon, a break in the beacon id sequence, or a
// period outside [0.8, 1.25) of the running average counts as an anomaly and resets searches.
void beacon(ca_client_context *ctx, const caMessage &m, const sockaddr_in &from)
{
    std::uint32_t addr = m.hdr.m_available ? m.hdr.m_available : ntohl(from.sin_addr.s_addr);
    unsigned port = m.hdr.m_count;
    std::uint32_t id = m.hdr.m_cid;
    double t = now();
    auto key = std::make_pair(addr, port);
    auto it = ctx->beacons.find(key);
    bool anomaly = false;
    if (it == ctx->beacons.end()) {
        ctx->beacons[key] = BeaconInfo{t, -1, id};
        anomaly = true;
    } else {
        BeaconInfo &b = it->second;
        double period = t - b.last;
        // A restarted server counts again from zero and beacons fast at first.
        if (id != b.lastId + 1u && !(id == 0 && b.lastId == 0))
            anomaly = true;
        // The first gap sets the average. Later gaps move it by one eighth. For example, with an
        // average of 15 s, a 7 s gap is an anomaly (below 12) and the average becomes 0.875 +
        // 13.125 = 14.
        if (b.avgPeriod < 0) {
            b.avgPeriod = period;
        } else {
            if (period < 0.8 * b.avgPeriod || period >= 1.25 * b.avgPeriod)
                anomaly = true;
            b.avgPeriod = 0.125 * period + 0.875 * b.avgPeriod;
        }
        b.last = t;
        b.lastId = id;
    }
    if (anomaly)
        resetSearches(ctx);
}

void readDatagrams(ca_client_context *ctx, std::vector<std::uint8_t> &buf)
{
    // At most 256 datagrams per call. Any recvfrom error, including an empty socket, ends the
    // call. A datagram can hold several messages: a truncated one ends that datagram, and other
    // non-message results are skipped.
    for (int rounds = 0; rounds < 256; ++rounds) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(ctx->udpFd, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0)
            return;
        caDatagramReader rd;
        caDatagramReaderInit(&rd, buf.data(), static_cast<std::size_t>(n), caProtoFromServer);
        caMessage m;
        int st;
        while ((st = caDatagramNext(&rd, &m)) != caProtoEnd) {
            if (st == caProtoErrTruncated)
                break;
            if (st != caProtoMessage)
                continue;
            switch (m.hdr.m_cmmd) {
            case CA_PROTO_SEARCH:
                searchReply(ctx, m, from);
                break;
            case CA_PROTO_RSRV_IS_UP:
                beacon(ctx, m, from);
                break;
            case REPEATER_CONFIRM:
                ctx->repeaterConfirmed = true;
                break;
            default:
                break;
            }
        }
    }
}

// ---- timers ----

void sendSearches(ca_client_context *ctx, double t)
{
    // Due channels are collected first; search state changes only for those actually handled
    // below.
    std::vector<oldChannelNotify *> due;
    for (auto &[cid, chan] : ctx->channels)
        if (chan->searching && chan->nextSearch <= t)
            due.push_back(chan.get());
    if (due.empty())
        return;
    // Without destinations, the problem is reported once per context. Each due channel is pushed
    // out by maxSearchPeriod, so the loop does not find them due again on every pass.
    if (ctx->searchDest.empty()) {
        if (!ctx->noSearchAddrReported) {
            ctx->noSearchAddrReported = true;
            reportException(ctx, nullptr, -1, 0, ECA_NOSEARCHADDR, CA_OP_SEARCH,
                            "EPICS_CA_ADDR_LIST is empty and EPICS_CA_AUTO_ADDR_LIST is NO",
                            __FILE__, __LINE__);
        }
        for (auto *chan : due)
            chan->nextSearch = t + ctx->maxSearchPeriod;
        return;
    }
    // The channels that have waited longest go first. The cut to kNamesPerTick then leaves the
    // most recently due channels for a later pass.
    std::sort(due.begin(), due.end(), [](auto *a, auto *b) { return a->nextSearch < b->nextSearch; });
    if (due.size() > kNamesPerTick)
        due.resize(kNamesPerTick);
    std::vector<std::uint8_t> dg(MAX_UDP_SEND);
    std::size_t len = 0;
    // Sends the same datagram to every destination, then starts a new one. Send errors are not
    // checked; an unanswered channel simply searches again later.
    auto send = [&]() {
        for (const auto &d : ctx->searchDest)
            sendto(ctx->udpFd, dg.data(), len, MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr *>(&d), sizeof d);
        len = 0;
    };
    for (auto *chan : due) {
        std::uint8_t one[600];
        // Each request is encoded apart first, so its size is known. A request that does not fit
        // in 600 bytes yields 0, and that channel is deferred by maxSearchPeriod instead of being
        // sent.
        std::size_t n = caMsgSearchRequest(one, sizeof one, chan->name.c_str(), DONTREPLY,
                                           CA_MINOR_PROTOCOL_REVISION, chan->cid);
        if (n == 0) {
            chan->nextSearch = t + ctx->maxSearchPeriod;
            continue;
        }
        // A request that would overflow the current datagram sends the datagram first. Each
        // datagram starts with a VERSION message carrying a fresh udpSeq.
        if (len && len + n > dg.size())
            send();
        if (len == 0)
            len = caMsgVersionUdp(dg.data(), dg.size(), CA_MINOR_PROTOCOL_REVISION, ++ctx->udpSeq);
        std::memcpy(dg.data() + len, one, n);
        len += n;
        ++chan->searchCount;
        // Back-off step. At interval 0.032 the next search is due at t+0.032, and the interval
        // becomes 0.064, capped at maxSearchPeriod.
        chan->nextSearch = t + chan->searchInterval;
        chan->searchInterval = std::min(chan->searchInterval * 2, ctx->maxSearchPeriod);
    }
    if (len)
        send();
}

void checkEchoes(ca_client_context *ctx, double t)
{
    for (auto &cp : ctx->circuits) {
        Circuit *c = cp.get();
        if (c->dead)
            continue;
        // A circuit still connecting after connTmo is given up. lastRecv holds its creation time,
        // and reaping it restarts its channels' searches after 1 s.
        if (c->connecting) {
            if (t - c->lastRecv > ctx->connTmo) {
                errlogPrintf("CA client: connecting to %s timed out\n", c->hostName.c_str());
                c->dead = true;
            }
            continue;
        }
        // An echo unanswered after min(5, connTmo) seconds marks the circuit dead and raises
        // ECA_UNRESPTMO. With the default connTmo of 30, an idle circuit is probed at about 30 s
        // and dropped at about 35 s.
        if (c->echoPending) {
            if (t - c->echoSent > std::min(kEchoTimeout, ctx->connTmo)) {
                reportException(ctx, nullptr, -1, 0, ECA_UNRESPTMO, CA_OP_OTHER, c->hostName,
                                __FILE__, __LINE__);
                c->dead = true;
            }
        } else if (t - c->lastRecv > ctx->connTmo) {
            std::uint8_t buf[CA_HDR_SIZE];
            // Servers from V4.3 on get ECHO. Older ones get READ_SYNC, whose reply serves the same
            // purpose, since any received byte clears echoPending.
            std::size_t n = CA_V43(c->minor) ? caMsgEcho(buf, sizeof buf)
                                             : caMsgReadSync(buf, sizeof buf);
            emitRaw(c, buf, n);
            c->echoPending = true;
            c->echoSent = t;
        }
    }
}

void registerWithRepeater(ca_client_context *ctx, double t)
{
    // The registration is sent to the repeater port on loopback. Retries come every second until
    // REPEATER_CONFIRM arrives, then every 30 s.
    if (t < ctx->nextRepeaterTry)
        return;
    // A repeater that went away is replaced by this process.
    repeaterHost(ctx->repeaterPort);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(ctx->repeaterPort);
    std::uint8_t buf[CA_HDR_SIZE];
    std::size_t n = caMsgRepeaterRegister(buf, sizeof buf, INADDR_LOOPBACK);
    sendto(ctx->udpFd, buf, n, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ctx->nextRepeaterTry = t + (ctx->repeaterConfirmed ? 30.0 : 1.0);
}

// Bounds the poll timeout: at most 0.5 s ahead, earlier if a search is due or, while the repeater
// is unconfirmed, a registration retry. Echo checks have no deadline of their own; they run on
// this at most 0.5 s cadence.
double nextDeadline(ca_client_context *ctx, double t)
{
    double next = t + 0.5;
    for (auto &[cid, chan] : ctx->channels)
        if (chan->searching)
            next = std::min(next, chan->nextSearch);
    if (!ctx->repeaterConfirmed)
        next = std::min(next, ctx->nextRepeaterTry);
    return next;
}

void reapCircuits(ca_client_context *ctx)
{
    for (auto it = ctx->circuits.begin(); it != ctx->circuits.end();) {
        Circuit *c = it->get();
        if (!c->dead) {
            ++it;
            continue;
        }
        // A server that refuses or drops circuits at once is not asked again at full speed.
        double delay = c->connecting ? 1.0 : now() - c->created < 1.0 ? 0.25 : 0.0;
        // The list is copied because disconnectChannel removes each channel from c->channels while
        // the loop runs.
        auto chans = c->channels;
        for (auto *chan : chans)
            disconnectChannel(ctx, chan, delay);
        if (c->fd >= 0)
            close(c->fd);
        // The socket and decoder are released by hand; erasing the unique_ptr then frees the
        // Circuit itself.
        caStreamDecoderDestroy(c->dec);
        it = ctx->circuits.erase(it);
    }
}

} // namespace

void disconnectChannel(ca_client_context *ctx, oldChannelNotify *chanRaw, double searchDelay)
{
    // Acts only if the pointer is still the registered channel for its cid. The shared_ptr taken
    // here keeps the channel alive while callbacks are collected.
    auto sp = ctx->channels.find(chanRaw->cid);
    if (sp == ctx->channels.end() || sp->second.get() != chanRaw)
        return;
    auto chan = sp->second;
    if (Circuit *c = chan->circ) {
        auto &v = c->channels;
        v.erase(std::remove(v.begin(), v.end(), chan.get()), v.end());
    }
    chan->circ = nullptr;
    chan->sid = 0;
    // Only a connected channel loses its rights, native type and count. Its access callback then
    // reports no access, before the connection-down callback. A channel that never connected just
    // searches again, with no callbacks.
    bool wasConnected = chan->state == cs_conn;
    if (wasConnected) {
        chan->state = cs_prev_conn;
        chan->rights = 0;
        chan->nativeType = TYPENOTCONN;
        chan->nativeCount = 0;
        deliverAccess(ctx, chan);
    }
    // Subscriptions stay attached but must be sent again on the next circuit; channelCreated does
    // that.
    for (auto *sub : chan->subs)
        sub->installed = false;
    // The ioids are collected first because completeIo erases entries from ios, which would
    // invalidate a loop running over the map.
    std::vector<std::uint32_t> lost;
    for (auto &[ioid, io] : ctx->ios)
        if (io.chan == chan)
            lost.push_back(ioid);
    for (auto ioid : lost) {
        PendingIo &io = ctx->ios[ioid];
        // Callback requests complete with ECA_DISCONN.
        if (io.kind == IoKind::GetCallback || io.kind == IoKind::PutCallback) {
            completeIo(ctx, ioid, ECA_DISCONN, nullptr);
        } else {
            // Plain and group requests stay unanswered: their waits time out.
            ctx->ios.erase(ioid);
        }
    }
    if (wasConnected)
        deliverConn(ctx, chan, CA_OP_CONN_DOWN);
    startSearch(ctx, chan.get(), searchDelay);
}

// If any circuit reports bytes left or a failure, wake makes workerMain run another pass. There it
// polls for POLLOUT on unsent bytes and reaps dead circuits.
void flushAll(ca_client_context *ctx)
{
    bool left = false;
    for (auto &c : ctx->circuits)
        left = !flushCircuit(c.get()) || left;
    if (left)
        wake(ctx);
}

// Runs with ctx->mutex released, so callbacks may call back into the client. The batch is emptied
// afterwards.
void runDeliveries(ca_client_context *ctx, std::vector<Delivery> &batch)
{
    bool was = tlsInCallback;
    tlsInCallback = true;
    for (auto &d : batch)
        d();
    tlsInCallback = was;
    batch.clear();
}

void workerMain(ca_client_context *ctx)
{
    std::vector<std::uint8_t> buf(MAX_UDP_RECV);
    std::vector<pollfd> fds;
    std::vector<Circuit *> polled;
    while (!ctx->stopping) {
        int timeoutMs;
        {
            std::lock_guard<std::mutex> g(ctx->mutex);
            fds.clear();
            polled.clear();
            // Slot 0 is the wake pipe and slot 1 the UDP socket. Live circuits follow in the order
            // of polled, so circuit i sits at fds[i+2].
            fds.push_back({ctx->wakeFd[0], POLLIN, 0});
            fds.push_back({ctx->udpFd, POLLIN, 0});
            for (auto &c : ctx->circuits) {
                if (c->dead)
                    continue;
                short ev = POLLIN;
                // POLLOUT while connecting reports when the non-blocking connect finishes.
                // Otherwise POLLOUT is asked for only while output is waiting.
                if (c->connecting || c->outPos < c->out.size())
                    ev |= POLLOUT;
                fds.push_back({c->fd, ev, 0});
                polled.push_back(c.get());
            }
            double t = now();
            // The wait is rounded up to whole milliseconds and clamped to 0..500. For example, a
            // deadline 31.4 ms away gives 32 ms, and a past deadline gives 0.
            timeoutMs = static_cast<int>(std::ceil((nextDeadline(ctx, t) - t) * 1000.0));
            timeoutMs = std::clamp(timeoutMs, 0, 500);
        }
        // poll runs without any lock, so other threads can change the context while the network
        // thread sleeps.
        int r = poll(fds.data(), fds.size(), timeoutMs);
        // On a poll failure other than an interrupt, the 50 ms pause keeps the loop from spinning
        // while it keeps failing.
        if (r < 0 && errno != EINTR) {
            errlogPrintf("CA client: poll failed: %s\n", strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::vector<Delivery> batch;
        // cbMutex is taken before mutex and held to the end of the pass, including preemptive
        // deliveries. Code that takes cbMutex first, as clears do per the header, cannot run
        // during these callbacks.
        std::lock_guard<std::recursive_mutex> cbg(ctx->cbMutex);
        {
            std::lock_guard<std::mutex> g(ctx->mutex);
            // The pipe is drained so one wake does not keep poll returning at once.
            if (fds[0].revents & POLLIN) {
                char drain[256];
                while (read(ctx->wakeFd[0], drain, sizeof drain) > 0) {
                }
            }
            if (fds[1].revents & POLLIN)
                readDatagrams(ctx, buf);
            for (std::size_t i = 0; i < polled.size(); ++i) {
                Circuit *c = polled[i];
                short re = fds[i + 2].revents;
                // Circuits that died earlier in this pass, or saw no events, are skipped.
                if (c->dead || !re)
                    continue;
                if (c->connecting) {
                    if (re & (POLLOUT | POLLERR | POLLHUP)) {
                        int err = 0;
                        socklen_t el = sizeof err;
                        // SO_ERROR holds the outcome of the non-blocking connect. A non-zero value
                        // marks the circuit dead, and reaping it, still connecting, delays its
                        // channels' search by 1 s.
                        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &el);
                        if (err) {
                            c->dead = true;
                            continue;
                        }
                        circuitConnected(ctx, c);
                    }
                    continue;
                }
                // Errors and hang-ups also go to readCircuit, whose recv then reports the close or
                // failure and marks the circuit dead.
                if (re & (POLLIN | POLLERR | POLLHUP))
                    readCircuit(ctx, c, buf);
            }
            double t = now();
            sendSearches(ctx, t);
            checkEchoes(ctx, t);
            registerWithRepeater(ctx, t);
            // The first reap sends the channels of circuits that died while reading back to
            // searching. The flush then sends everything queued in this pass. The second reap
            // catches circuits whose send failed.
            reapCircuits(ctx);
            for (auto &c : ctx->circuits)
                flushCircuit(c.get());
            reapCircuits(ctx);
            // The graveyard's references are dropped here. Collected deliveries hold their own
            // shared_ptrs to the channels they use.
            ctx->graveyard.clear();
            // A non-preemptive context hands the batch to queued, where the owner's waits pick it
            // up through cv. A preemptive one runs it below, after mutex is released.
            batch.swap(ctx->collected);
            if (!ctx->preemptive && !batch.empty()) {
                for (auto &d : batch)
                    ctx->queued.push_back(std::move(d));
                batch.clear();
                ctx->cv.notify_all();
            }
        }
        if (ctx->preemptive)
            runDeliveries(ctx, batch);
    }
}

} // namespace cac
