// One client circuit: its receive thread decodes requests and answers them; the circuit's
// event context thread sends subscription updates and the output that put-notify completions
// leave behind. Only the circuit's own threads ever wait on its socket, so a slow client
// stalls nobody else, and record processing never waits for any client.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <poll.h>

#include "caerr.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "dbNotify.h"
#include "epicsThread.h"
#include "errlog.h"
#include "rsrvPvt.h"

namespace rsrv {

// The steady clock cannot jump with wall-clock changes; circuitReport treats a stored 0 as never.
std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// A name buffer of this length plus one bounds what caMsgGetString may write.
constexpr unsigned kMaxNameLength = 500;      // longer channel names are refused
// Once this much output has built up it is sent before more is appended.
constexpr std::size_t kFlushAbove = 256 * 1024;
// The waiting-request bound of a circuit is the larger of this and twice the client's maximum
// payload.
constexpr std::size_t kMinQueueBytes = 4u << 20;  // requests waiting on busy write-notifies
// This is the highest CA request code; reads refuse anything above it.
constexpr unsigned caTypeLast = 38;
constexpr unsigned caStsackString = 37;
constexpr unsigned caClassName = 38;
constexpr unsigned caCtrlDouble = 34;
// This value stands in for the channel id in errors that cannot be tied to a channel.
constexpr std::uint32_t kNoCid = 0xffffffffu;

// ---- output helpers ----

void sendError(Client *c, const caMessage &req, std::uint32_t cid, int status,
               const std::string &text)
{
    // Room for the largest error message is reserved; caMsgError echoes the failing request's
    // header, including whether it was extended.
    std::size_t size = caMsgSize(CA_ERROR_PAYLOAD_MAX, 0);
    c->append(size, [&](std::uint8_t *buf, std::size_t n) {
        return caMsgError(buf, n, cid, static_cast<ca_uint32_t>(status), &req.hdr, req.extended,
                          text.c_str());
    });
}

bool fitsClient(Client *c, std::size_t payload, std::uint32_t count)
{
    // Clients before 4.9 cannot take extended headers, so a payload or count that needs one has to
    // be refused for them.
    return CA_V49(c->minor) || !caMsgNeedsExtended(payload, count);
}

// ---- subscriptions ----

void eventCallback(void *arg, dbAddr *, int eventsRemaining, db_field_log *pfl)
{
    // The callback runs on the circuit's event thread, once per queued update.
    auto *sub = static_cast<Subscription *>(arg);
    Channel *ch = sub->chan;
    Client *c = ch->client;
    // The database can still deliver events for a circuit that is dying; those events are dropped
    // without a read.
    if (c->dead)
        return;
    {
        std::lock_guard<std::mutex> g(c->lock);
        // The suppressed flag makes eventsOn re-post the newest value once events are turned back
        // on.
        if (c->eventsOff) {
            sub->suppressed = true;
            return;
        }
    }
    // A subscription with count 0 follows the field's current element count, and at least one
    // element is read even from an empty field.
    std::uint32_t want = sub->count ? sub->count : static_cast<std::uint32_t>(ch->addr.no_elements);
    if (want == 0)
        want = 1;
    std::size_t hostSize = caDbrSize(sub->dbrType, want);
    std::vector<double> host(hostSize / sizeof(double) + 1, 0.0);
    std::uint32_t got = 0;
    int status = dbGetAsCa(ch->addr, sub->dbrType, want, host.data(), &got, pfl);
    // A fixed-count subscription always replies with its own count, while a zero-count one reports
    // the elements actually read.
    std::uint32_t replyCount = sub->count ? sub->count : got;
    bool ok = status == ECA_NORMAL;
    // If the read fails, the update carries its status and no value data.
    c->append(caMsgSize(hostSize, replyCount), [&](std::uint8_t *buf, std::size_t n) {
        return caMsgEventReply(buf, n, sub->dbrType, replyCount,
                               static_cast<ca_uint32_t>(status), sub->subid,
                               ok ? host.data() : nullptr);
    });
    // When no queued event remains, the output is sent now; otherwise it waits until it passes
    // kFlushAbove, which batches bursts.
    if (eventsRemaining == 0)
        c->flush();
    else
        c->flushIfLarge();
}

// This runs on the event thread after putCallback posts extra labor, and sends the write-notify
// replies that the callback appended.
void extraLabor(void *arg) { static_cast<Client *>(arg)->flush(); }

// ---- reads and writes ----

void serveRead(Client *c, Channel *ch, const caMessage &m, bool notify)
{
    unsigned type = m.hdr.m_dataType;
    std::uint32_t count = m.hdr.m_count;
    std::uint32_t native = static_cast<std::uint32_t>(std::max<long>(ch->addr.no_elements, 1));
    // Codes above 38 and the write-only 35 and 36 cannot be read.
    if (type > caTypeLast || type == 35 || type == 36) {
        sendError(c, m, ch->cid, ECA_BADTYPE, ch->name);
        return;
    }
    // A count of 0, meaning the field's native count, is accepted only in a read-notify from a
    // 4.13 or later client. For example, on a 10-element channel a count of 11 is refused.
    if ((count == 0 && !(notify && CA_V413(c->minor))) || count > native) {
        sendError(c, m, ch->cid, ECA_BADCOUNT, ch->name);
        return;
    }
    std::uint32_t want = count ? count : native;
    std::size_t hostSize = caDbrSize(type, want);
    // An oversized reply is refused with ECA_TOLARGE for 4.9 and later clients and with the 16K
    // error for older ones.
    if (hostSize > c->maxPayload || !fitsClient(c, hostSize, want)) {
        sendError(c, m, ch->cid, CA_V49(c->minor) ? ECA_TOLARGE : ECA_16KARRAYCLIENT, ch->name);
        return;
    }
    std::vector<double> host(hostSize / sizeof(double) + 1, 0.0);
    std::uint32_t got = 0;
    // Without read rights no database read takes place.
    int status = (ch->rights & CA_PROTO_ACCESS_RIGHT_READ)
                     ? dbGetAsCa(ch->addr, type, want, host.data(), &got, nullptr)
                     : ECA_NORDACCESS;
    // A plain read answers a failure with an error message, whereas a read-notify carries the
    // status in its reply, with no data.
    if (!notify && status != ECA_NORMAL) {
        sendError(c, m, ch->cid, status, ch->name);
        return;
    }
    std::uint32_t replyCount = count ? count : got;
    bool ok = status == ECA_NORMAL;
    std::uint32_t ioid = m.hdr.m_available;
    c->append(caMsgSize(hostSize, replyCount), [&](std::uint8_t *b, std::size_t n) {
        // The reply's parameter slot holds the status for a read-notify and the client's channel
        // id for a plain read.
        std::size_t len = caMsgReadNotifyReply(b, n, type, replyCount,
                                               notify ? static_cast<ca_uint32_t>(status) : ch->cid,
                                               ioid, ok ? host.data() : nullptr);
        // Byte 1 is the low byte of the big-endian command field at offset 0.
        if (len && !notify)
            b[1] = CA_PROTO_READ;  // same layout; the old reply names its own command
        return len;
    });
}

// Checks a put; on success fills buf with the value in host layout and gives the database
// request type. Returns an ECA_ status.
int preparePut(Channel *ch, const caMessage &m, std::vector<double> &buf, short *dbrType)
{
    unsigned type = m.hdr.m_dataType;
    std::uint32_t count = m.hdr.m_count;
    // Rights are checked first, so a channel without write access answers ECA_NOWTACCESS even to a
    // bad type or count.
    if (!(ch->rights & CA_PROTO_ACCESS_RIGHT_WRITE))
        return ECA_NOWTACCESS;
    if (!dbPutTypeOfCa(type, dbrType))
        return ECA_BADTYPE;
    std::uint32_t native = static_cast<std::uint32_t>(std::max<long>(ch->addr.no_elements, 1));
    // Unlike a read, a write must name at least one element and no more than the field holds.
    if (count == 0 || count > native)
        return ECA_BADCOUNT;
    std::size_t size = caDbrSize(type, count);
    buf.assign(size / sizeof(double) + 1, 0.0);
    // The wire payload is converted from big-endian into host layout; any conversion failure is
    // reported as a bad count.
    if (caDbrFromWire(type, count, m.payload, m.hdr.m_postsize, buf.data(),
                      buf.size() * sizeof(double)) != caProtoOK)
        return ECA_BADCOUNT;
    return ECA_NORMAL;
}

// A plain write; only a refusal is answered.
void serveWrite(Client *c, Channel *ch, const caMessage &m, int status,
                const std::vector<double> &buf, short dbrType)
{
    // The database is written only when preparation succeeded; a database failure becomes
    // ECA_PUTFAIL.
    if (status == ECA_NORMAL &&
        dbPutField(&ch->addr, dbrType, buf.data(), static_cast<long>(m.hdr.m_count)) != 0)
        status = ECA_PUTFAIL;
    if (status != ECA_NORMAL)
        sendError(c, m, ch->cid, status, ch->name);
}

void replyWriteNotify(Client *c, const Request *req, int status)
{
    // The reply has no payload and echoes the request's type, count and the ioid from m_available.
    c->append(caMsgSize(0, req->msg.hdr.m_count), [&](std::uint8_t *b, std::size_t n) {
        return caMsgWriteNotifyReply(b, n, req->msg.hdr.m_dataType, req->msg.hdr.m_count,
                                     static_cast<ca_uint32_t>(status), req->msg.hdr.m_available);
    });
}

void putCallback(putNotify *ppn);

// A Request lets a message outlive the receive buffer: while it waits behind a busy write-notify,
// it is queued on the channel.
Request *makeRequest(Channel *ch, const caMessage &m, Request::Kind kind)
{
    auto *req = new Request;
    req->kind = kind;
    req->msg = m;
    // The payload points into the decoder's buffer, which is reused; a write's value has already
    // been converted into buf.
    req->msg.payload = nullptr;
    req->chan = ch;
    req->status = ECA_NORMAL;
    // A write is checked and converted on arrival, so a queued request no longer needs its
    // payload.
    if (kind == Request::write || kind == Request::writeNotify)
        req->status = preparePut(ch, m, req->buf, &req->dbrType);
    if (kind == Request::writeNotify && req->status == ECA_NORMAL) {
        // The put-notify block points at the request's own copy of the address and at its own
        // buffer, so everything it refers to lives as long as the request.
        std::memset(&req->pn, 0, sizeof req->pn);
        req->addr = ch->addr;
        req->pn.paddr = &req->addr;
        req->pn.pbuffer = req->buf.data();
        req->pn.nRequest = static_cast<long>(m.hdr.m_count);
        req->pn.dbrType = req->dbrType;
        req->pn.userCallback = putCallback;
        // usrPvt is how putCallback gets back to the request.
        req->pn.usrPvt = req;
    }
    // The cost is counted into queuedBytes while the request waits, and it drives
    // waitForQueueRoom.
    req->cost = sizeof(Request) + req->buf.capacity() * sizeof(double);
    return req;
}

// With the client's lock held and the channel's write-notify idle: runs req, and keeps it as
// the channel's busy write-notify when it is one that started. Completion always arrives
// through the callback queue, never inside dbPutNotify, so the lock may be held here.
void runRequestLocked(Client *c, Request *req)
{
    Channel *ch = req->chan;
    switch (req->kind) {
    case Request::read:
    case Request::readNotify:
        serveRead(c, ch, req->msg, req->kind == Request::readNotify);
        break;
    case Request::write:
        serveWrite(c, ch, req->msg, req->status, req->buf, req->dbrType);
        break;
    case Request::writeNotify:
        // A write-notify that failed preparation does not start; it falls through to an immediate
        // failure reply and is freed.
        if (req->status != ECA_NORMAL)
            break;
        // putActive is set before the put starts, so requests that arrive meanwhile queue behind
        // it.
        ch->putActive = req;
        dbPutNotify(&req->pn);
        // A started put is not freed here; putCallback frees it, or destroyChannel does if the
        // channel is cleared first.
        return;
    }
    if (req->kind == Request::writeNotify)
        replyWriteNotify(c, req, req->status);
    delete req;
}

// With the client's lock held: a write-notify that will start waits while another runs.
bool waitsForPut(const Channel *ch, const Request *req)
{
    // A failed write-notify never waits, because it is answered at once without touching the
    // database.
    return req->kind == Request::writeNotify && req->status == ECA_NORMAL && ch->putActive;
}

int ecaOfNotify(long status)
{
    // Any put-notify status other than OK becomes ECA_PUTFAIL.
    return status == putNotifyOK ? ECA_NORMAL : ECA_PUTFAIL;
}

void putCallback(putNotify *ppn)
{
    auto *req = static_cast<Request *>(ppn->usrPvt);
    Channel *ch = req->chan;
    Client *c = ch->client;
    {
        std::lock_guard<std::mutex> g(c->lock);
        // destroyChannel has already taken putActive and will cancel and free the request, so it
        // must not be freed here.
        if (ch->clearing)
            return;  // the channel's owner cancels and frees it
        replyWriteNotify(c, req, ecaOfNotify(ppn->status));
        // putActive is cleared before draining, so the first waiting write-notify can start.
        ch->putActive = nullptr;
        // What waited runs now, up to a write-notify that has to wait for the next one.
        while (!ch->queue.empty()) {
            Request *next = ch->queue.front();
            if (waitsForPut(ch, next))
                break;
            ch->queue.pop_front();
            // The cost is subtracted before running, because runRequestLocked may free the
            // request.
            c->queuedBytes -= next->cost;
            runRequestLocked(c, next);
        }
        // This wakes a receive thread held in waitForQueueRoom.
        c->queueRoom.notify_all();
        // This thread serves the whole database: the event thread does the sending. Posted
        // under the lock: once it is released the circuit may be torn down.
        db_post_extra_labor(c->evctx);
    }
    // The request is freed after the lock is released; nothing refers to it any more once
    // putActive was cleared.
    delete req;
}

// ---- channel teardown ----

void destroyChannel(Client *c, Channel *ch)
{
    std::vector<Subscription *> subs;
    Request *active;
    std::deque<Request *> queued;
    {
        std::lock_guard<std::mutex> g(c->lock);
        // Setting clearing under the lock stops putCallback from replying on this channel or
        // freeing its put.
        ch->clearing = true;
        for (auto &kv : ch->subs) {
            subs.push_back(kv.second);
            // Removing the subscriptions from subsById means eventCancel and eventsOn can no
            // longer reach them.
            c->subsById.erase(kv.first);
        }
        ch->subs.clear();
        active = ch->putActive;
        ch->putActive = nullptr;
        queued.swap(ch->queue);
        for (Request *r : queued)
            c->queuedBytes -= r->cost;
        c->queueRoom.notify_all();
        // Once the channel is out of the map, channelOf cannot return it to a later request.
        c->channels.erase(ch->sid);
    }
    // Subscriptions are cancelled outside the lock, because eventCallback takes c->lock and a
    // cancel can wait for a callback that is running.
    for (Subscription *s : subs) {
        db_cancel_event(s->es);
        delete s;
    }
    if (active) {
        // The active put is cancelled before it is freed, because the put-notify block refers to
        // the request's buffer and address.
        dbNotifyCancel(&active->pn);
        delete active;
    }
    // Requests of a cleared channel are dropped unanswered, as the client forgets them too.
    for (Request *r : queued)
        delete r;
    // The channel is freed last, after nothing that points to it can run.
    delete ch;
}

// ---- the circuit ----

class Circuit {
public:
    // The queue limit is fixed for the circuit's life; the client's maxPayload must already be set
    // when the Circuit is built.
    explicit Circuit(Client *c)
        : c_(c), queueLimit_(std::max(kMinQueueBytes, 2 * c->maxPayload))
    {
    }

    // False closes the circuit (reason logged).
    bool handle(const caMessage &m);
    // Holds the circuit's reading while the channels' waiting requests are over their bound.
    void waitForQueueRoom();

private:
    // For channel requests m_cid carries the server id, which is the key of channels.
    Channel *channelOf(const caMessage &m)
    {
        std::lock_guard<std::mutex> g(c_->lock);
        auto it = c_->channels.find(m.hdr.m_cid);
        return it != c_->channels.end() ? it->second : nullptr;
    }
    // Not fatal: a request can cross a clear on the wire.
    void badId(const caMessage &m)
    {
        // The error uses kNoCid because there is no channel whose client id could be echoed.
        sendError(c_, m, kNoCid, ECA_BADCHID, "bad channel id");
    }

    bool version(const caMessage &m);
    bool names(const caMessage &m);
    bool createChan(const caMessage &m);
    bool clearChan(const caMessage &m);
    bool request(const caMessage &m, Request::Kind kind);
    bool eventAdd(const caMessage &m);
    bool eventCancel(const caMessage &m);
    bool eventsOn();
    bool search(const caMessage &m);

    Client *c_;
    std::size_t queueLimit_;
};

// Returning false ends circuitRun's loop and tears the circuit down.
bool Circuit::handle(const caMessage &m)
{
    switch (m.hdr.m_cmmd) {
    case CA_PROTO_VERSION: return version(m);
    case CA_PROTO_CLIENT_NAME:
    case CA_PROTO_HOST_NAME: return names(m);
    case CA_PROTO_CREATE_CHAN: return createChan(m);
    case CA_PROTO_CLEAR_CHANNEL: return clearChan(m);
    case CA_PROTO_READ_NOTIFY: return request(m, Request::readNotify);
    case CA_PROTO_READ: return request(m, Request::read);
    case CA_PROTO_WRITE: return request(m, Request::write);
    case CA_PROTO_WRITE_NOTIFY: return request(m, Request::writeNotify);
    case CA_PROTO_EVENT_ADD: return eventAdd(m);
    case CA_PROTO_EVENT_CANCEL: return eventCancel(m);
    // Events-off marks the client so eventCallback suppresses updates, and it puts the event queue
    // into flow-control mode.
    case CA_PROTO_EVENTS_OFF: {
        std::lock_guard<std::mutex> g(c_->lock);
        c_->eventsOff = true;
        db_event_flow_ctrl_mode_on(c_->evctx);
        return true;
    }
    case CA_PROTO_EVENTS_ON: return eventsOn();
    case CA_PROTO_ECHO:
        c_->append(CA_HDR_SIZE, [](std::uint8_t *b, std::size_t n) { return caMsgEcho(b, n); });
        return true;
    case CA_PROTO_READ_SYNC:
        c_->append(CA_HDR_SIZE,
                   [](std::uint8_t *b, std::size_t n) { return caMsgReadSync(b, n); });
        return true;
    case CA_PROTO_SEARCH: return search(m);
    // An unknown command is answered with an error and then closes the circuit, because its
    // payload cannot be interpreted.
    default:
        sendError(c_, m, kNoCid, ECA_INTERNAL, "request not supported by this server");
        errlogPrintf("CAS: circuit from %s closed: %s request not supported\n", c_->peer.c_str(),
                     caProtoCommandName(m.hdr.m_cmmd));
        return false;
    }
}

bool Circuit::version(const caMessage &m)
{
    // In the version message m_count carries the client's minor revision and m_dataType its
    // priority.
    unsigned minor = m.hdr.m_count;
    unsigned prio = m.hdr.m_dataType;
    if (prio > CA_PROTO_PRIORITY_MAX) {
        errlogPrintf("CAS: circuit from %s closed: priority %u above %u\n", c_->peer.c_str(), prio,
                     CA_PROTO_PRIORITY_MAX);
        return false;
    }
    if (!CA_V44(minor)) {
        sendError(c_, m, kNoCid, ECA_DEFUNCT, "client protocol revision is too old");
        errlogPrintf("CAS: circuit from %s closed: protocol revision 4.%u is too old\n",
                     c_->peer.c_str(), minor);
        return false;
    }
    // The minor revision is capped at the server's own, and the decoder is told it so that later
    // headers are parsed for that revision.
    c_->minor = std::min<unsigned>(minor, CA_MINOR_PROTOCOL_REVISION);
    c_->priority = prio;
    caStreamDecoderSetPeerMinor(c_->dec, c_->minor);
    return true;
}

bool Circuit::names(const caMessage &m)
{
    // The extra byte leaves room for a terminator after the longest accepted name.
    char text[CA_ERROR_PAYLOAD_MAX + 1];
    if (caMsgGetString(&m, text, sizeof text) != caProtoOK) {
        sendError(c_, m, kNoCid, ECA_INTERNAL, "client or host name too long");
        errlogPrintf("CAS: circuit from %s closed: %s name too long\n", c_->peer.c_str(),
                     m.hdr.m_cmmd == CA_PROTO_CLIENT_NAME ? "client" : "host");
        return false;
    }
    std::lock_guard<std::mutex> g(c_->lock);
    (m.hdr.m_cmmd == CA_PROTO_CLIENT_NAME ? c_->user : c_->host) = text;
    return true;
}

bool Circuit::createChan(const caMessage &m)
{
    std::uint32_t cid = m.hdr.m_cid;
    // The channel's request carries the client's revision too.
    if (!c_->minor && m.hdr.m_available) {
        c_->minor = std::min<unsigned>(m.hdr.m_available, CA_MINOR_PROTOCOL_REVISION);
        caStreamDecoderSetPeerMinor(c_->dec, c_->minor);
    }
    char name[kMaxNameLength + 1];
    dbAddr addr;
    int type = -1;
    // The checks short-circuit in order, so type stays -1 unless the name decodes, is not empty,
    // resolves and maps to a CA type.
    bool found = caMsgGetString(&m, name, sizeof name) == caProtoOK && name[0] &&
                 dbNameToAddr(name, &addr) == 0 && (type = nativeType(addr)) >= 0;
    if (!found) {
        c_->append(CA_HDR_SIZE, [&](std::uint8_t *b, std::size_t n) {
            return caMsgCreateChanFail(b, n, cid);
        });
        return true;
    }
    auto *ch = new Channel;
    ch->client = c_;
    ch->cid = cid;
    ch->addr = addr;
    ch->name = name;
    // Read access is always granted; write access is granted when the field permits it.
    ch->rights = CA_PROTO_ACCESS_RIGHT_READ | (fieldWritable(addr) ? CA_PROTO_ACCESS_RIGHT_WRITE : 0);
    {
        std::lock_guard<std::mutex> g(c_->lock);
        // Ids still in use are skipped, so a counter that has wrapped around cannot hand out a
        // duplicate.
        do {
            ch->sid = c_->nextSid++;
        } while (c_->channels.count(ch->sid));
        c_->channels[ch->sid] = ch;
    }
    std::uint32_t count = static_cast<std::uint32_t>(std::max<long>(addr.no_elements, 1));
    // Clients before 4.9 cannot take a count of 0xffff or more, so they are given at most 0xfffe.
    if (!CA_V49(c_->minor))
        count = std::min<std::uint32_t>(count, 0xfffe);
    // The access rights message goes out before the create reply.
    c_->append(CA_HDR_SIZE, [&](std::uint8_t *b, std::size_t n) {
        return caMsgAccessRights(b, n, cid, ch->rights);
    });
    c_->append(CA_EXTENDED_HDR_SIZE, [&](std::uint8_t *b, std::size_t n) {
        return caMsgCreateChanReply(b, n, static_cast<unsigned>(type), count, cid, ch->sid);
    });
    return true;
}

bool Circuit::clearChan(const caMessage &m)
{
    Channel *ch = channelOf(m);
    if (!ch) {
        badId(m);
        return true;
    }
    // The ids are copied first, because destroyChannel frees the channel.
    std::uint32_t sid = ch->sid, cid = ch->cid;
    destroyChannel(c_, ch);
    c_->append(CA_HDR_SIZE, [&](std::uint8_t *b, std::size_t n) {
        return caMsgClearChannel(b, n, sid, cid);
    });
    return true;
}

bool Circuit::request(const caMessage &m, Request::Kind kind)
{
    Channel *ch = channelOf(m);
    if (!ch) {
        badId(m);
        return true;
    }
    // Anything waits behind a waiting write-notify. Only this thread adds to the queue, so a
    // request found free to run stays so.
    if (kind != Request::writeNotify) {
        // With nothing waiting on the channel, reads and plain writes are served straight from the
        // message, with no Request built.
        bool behind;
        {
            std::lock_guard<std::mutex> g(c_->lock);
            behind = !ch->queue.empty();
        }
        if (!behind && kind == Request::write) {
            std::vector<double> buf;
            short dbrType = 0;
            int status = preparePut(ch, m, buf, &dbrType);
            serveWrite(c_, ch, m, status, buf, dbrType);
            return true;
        }
        if (!behind) {
            serveRead(c_, ch, m, kind == Request::readNotify);
            return true;
        }
    }
    // makeRequest runs outside the lock because preparing a write converts its payload.
    Request *req = makeRequest(ch, m, kind);
    std::lock_guard<std::mutex> g(c_->lock);
    // A request queues if others are already waiting, to keep order, or if it is a write-notify
    // that must wait for the running one; otherwise it runs now.
    if (!ch->queue.empty() || waitsForPut(ch, req)) {
        ch->queue.push_back(req);
        c_->queuedBytes += req->cost;
    } else {
        runRequestLocked(c_, req);
    }
    return true;
}

void Circuit::waitForQueueRoom()
{
    std::unique_lock<std::mutex> lk(c_->lock);
    // Below the limit, reading continues at once.
    if (c_->queuedBytes <= queueLimit_)
        return;
    lk.unlock();
    // Pending replies are sent before blocking, without the lock, because flush does socket I/O.
    c_->flush();
    lk.lock();
    // Like a server that stops reading a client while its put is busy, but only once the
    // waiting requests hold this much: until then the client's other channels are served.
    c_->queueRoom.wait(lk, [&] { return c_->queuedBytes <= queueLimit_ || c_->dead; });
}

bool Circuit::eventAdd(const caMessage &m)
{
    Channel *ch = channelOf(m);
    if (!ch) {
        badId(m);
        return true;
    }
    unsigned type = m.hdr.m_dataType;
    std::uint32_t count = m.hdr.m_count;
    // For a subscription m_available carries the client's subscription id, which has to be unique
    // within the circuit.
    std::uint32_t subid = m.hdr.m_available;
    std::uint32_t native = static_cast<std::uint32_t>(std::max<long>(ch->addr.no_elements, 1));
    caMonInfo info{};
    caMsgGetMonInfo(&m, &info);
    // Event bits outside the four known kinds are dropped; a mask left empty is refused.
    unsigned mask = info.m_mask & (DBE_VALUE | DBE_LOG | DBE_ALARM | DBE_PROPERTY);
    int status = ECA_NORMAL;
    // Subscriptions accept codes 0 to 34, 37 and 38, which leaves out the write-only 35 and 36.
    if (type > caCtrlDouble && type != caStsackString && type != caClassName)
        status = ECA_BADTYPE;
    else if ((count == 0 && !CA_V413(c_->minor)) || count > native)
        status = ECA_BADCOUNT;
    else if (!mask)
        status = ECA_BADMASK;
    else {
        // A count of 0 is sized at the field's native element count.
        std::size_t size = caDbrSize(type, count ? count : native);
        if (size > c_->maxPayload || !fitsClient(c_, size, count ? count : native))
            status = CA_V49(c_->minor) ? ECA_TOLARGE : ECA_16KARRAYCLIENT;
    }
    if (status == ECA_NORMAL) {
        std::lock_guard<std::mutex> g(c_->lock);
        // An id already in use is refused rather than replacing the existing subscription.
        if (c_->subsById.count(subid))
            status = ECA_BADMONID;
    }
    if (status != ECA_NORMAL) {
        sendError(c_, m, ch->cid, status, ch->name);
        return true;
    }
    auto *sub = new Subscription{ch, subid, type, count, mask};
    // A null handle from db_add_event means the subscription could not be made; it is reported as
    // ECA_ALLOCMEM.
    sub->es = db_add_event(c_->evctx, &ch->addr, eventCallback, sub, mask);
    if (!sub->es) {
        delete sub;
        sendError(c_, m, ch->cid, ECA_ALLOCMEM, ch->name);
        return true;
    }
    {
        // The subscription is registered before the first update is posted, so teardown and cancel
        // can find it.
        std::lock_guard<std::mutex> g(c_->lock);
        ch->subs[subid] = sub;
        c_->subsById[subid] = sub;
    }
    // Clients rely on a first update at once. One lock over both: a post between them would
    // send that first value twice.
    dbScanLock(ch->addr.precord);
    db_event_enable(sub->es);
    db_post_single_event(sub->es);
    dbScanUnlock(ch->addr.precord);
    return true;
}

bool Circuit::eventCancel(const caMessage &m)
{
    Subscription *sub = nullptr;
    {
        std::lock_guard<std::mutex> g(c_->lock);
        auto it = c_->subsById.find(m.hdr.m_available);
        // The subscription must belong to the channel that m_cid names by server id; otherwise it
        // counts as not found.
        if (it != c_->subsById.end() && it->second->chan->sid == m.hdr.m_cid) {
            sub = it->second;
            c_->subsById.erase(it);
            sub->chan->subs.erase(sub->subid);
        }
    }
    if (!sub) {
        sendError(c_, m, kNoCid, ECA_BADMONID, "no such subscription");
        return true;
    }
    // The cancel happens after the subscription is unlinked and outside the lock, for the same
    // reason as in destroyChannel.
    db_cancel_event(sub->es);
    std::uint32_t sid = sub->chan->sid;
    // The reply uses the subscription's fields, so it is built before the delete.
    c_->append(CA_EXTENDED_HDR_SIZE, [&](std::uint8_t *b, std::size_t n) {
        return caMsgEventCancelReply(b, n, sub->dbrType, sub->count, sid, sub->subid);
    });
    delete sub;
    return true;
}

bool Circuit::eventsOn()
{
    std::vector<dbEventSubscription> again;
    {
        // The suppressed subscriptions are collected under the lock and posted after it is
        // released.
        std::lock_guard<std::mutex> g(c_->lock);
        c_->eventsOff = false;
        for (auto &kv : c_->subsById) {
            if (kv.second->suppressed) {
                kv.second->suppressed = false;
                again.push_back(kv.second->es);
            }
        }
    }
    // Flow control is turned off before the re-post, so the fresh values are sent without delay.
    db_event_flow_ctrl_mode_off(c_->evctx);
    // The newest value of each subscription held back while events were off.
    for (dbEventSubscription es : again)
        db_post_single_event(es);
    return true;
}

bool Circuit::search(const caMessage &m)
{
    char name[kMaxNameLength + 1];
    dbAddr addr;
    // The lookup is the same as in createChan, so search and create agree on which names exist.
    bool found = caMsgGetString(&m, name, sizeof name) == caProtoOK && name[0] &&
                 dbNameToAddr(name, &addr) == 0 && nativeType(addr) >= 0;
    std::uint32_t cid = m.hdr.m_available;
    if (found) {
        c_->append(CA_HDR_SIZE, [&](std::uint8_t *b, std::size_t n) {
            // A hit is answered with this server's TCP port.
            return caMsgSearchReply(b, n, serverTcpPort(), 0xffffffffu, cid,
                                    CA_MINOR_PROTOCOL_REVISION, 0);
        });
    } else if (m.hdr.m_dataType == DOREPLY) {
        c_->append(CA_HDR_SIZE, [&](std::uint8_t *b, std::size_t n) {
            return caMsgNotFound(b, n, CA_MINOR_PROTOCOL_REVISION, cid);
        });
    }
    return true;
}

} // namespace

// ---- output ----

void Client::flush()
{
    // sendLock keeps separate flushes from interleaving their bytes, while outLock is held only
    // for the swap, so appenders never wait on the socket.
    std::lock_guard<std::mutex> s(sendLock);
    std::vector<std::uint8_t> local;
    {
        std::lock_guard<std::mutex> g(outLock);
        if (out.empty())
            return;
        local.swap(out);
        // The buffer has been taken, so unsent starts again from 0.
        unsent = 0;
    }
    // Output taken after the circuit died is discarded.
    if (dead)
        return;
    std::size_t pos = 0;
    while (pos < local.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        ssize_t n = ::send(sock, local.data() + pos, local.size() - pos, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // The first sender to see a failure marks the circuit dead and shuts the socket down,
        // which ends the blocking recv in circuitRun.
        if (n <= 0) {
            if (!dead.exchange(true))
                ::shutdown(sock, SHUT_RDWR);
            return;
        }
        pos += static_cast<std::size_t>(n);
    }
    lastSendNs = nowNs();
}

void Client::flushIfLarge()
{
    // This compares against kFlushAbove without taking a lock, so a small backlog never costs a
    // send.
    if (unsent.load() > kFlushAbove)
        flush();
}

void circuitShutdown(Client *c)
{
    // Shutting the socket down wakes recv, and the notify wakes a receive thread blocked in
    // waitForQueueRoom.
    c->dead = true;
    ::shutdown(c->sock, SHUT_RDWR);
    std::lock_guard<std::mutex> g(c->lock);
    c->queueRoom.notify_all();
}

std::size_t circuitChannelCount(Client *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    return c->channels.size();
}

void circuitReport(Client *c, unsigned level)
{
    std::lock_guard<std::mutex> g(c->lock);
    std::printf("TCP %s(%s): User=\"%s\", V%u.%u, %zu Channels, Priority=%u\n", c->peer.c_str(),
                c->host.c_str(), c->user.c_str(), CA_MAJOR_PROTOCOL_REVISION, c->minor,
                c->channels.size(), c->priority);
    if (level >= 1) {
        std::int64_t now = nowNs();
        // A stored time of 0 means never and is shown as -1.
        auto ago = [&](std::int64_t t) { return t ? (now - t) / 1e9 : -1.0; };
        std::printf("\tSocket FD=%d\n", c->sock);
        std::printf("\tSecs since last send %6.2f, Secs since last receive %6.2f\n",
                    ago(c->lastSendNs), ago(c->lastRecvNs));
        std::printf("\tUnprocessed request bytes=%zu, Undelivered response bytes=%zu\n",
                    caStreamDecoderPending(c->dec), c->unsent.load());
        std::printf("\tState=%s%s\n", c->dead ? "closing" : "up",
                    c->eventsOff ? " events-off" : "");
    }
    if (level >= 2) {
        int n = 0;
        for (auto &kv : c->channels) {
            Channel *ch = kv.second;
            // Each channel is printed as name(subscriptions, r or -, w or -), four to a line.
            std::printf("%s%s(%zu%c%c)", n % 4 == 0 ? "\t" : " ", ch->name.c_str(),
                        ch->subs.size(), ch->rights & CA_PROTO_ACCESS_RIGHT_READ ? 'r' : '-',
                        ch->rights & CA_PROTO_ACCESS_RIGHT_WRITE ? 'w' : '-');
            if (++n % 4 == 0)
                std::printf("\n");
        }
        // The last line is ended if it holds fewer than four channels.
        if (n % 4)
            std::printf("\n");
    }
}

void circuitRun(Client *c)
{
    // maxPayload is set before the decoder is created and before the Circuit is built, because
    // both read it.
    c->maxPayload = serverMaxPayload();
    c->dec = caStreamDecoderCreate(caProtoFromClient, c->maxPayload);
    c->evctx = db_init_events();
    bool ok = c->dec && c->evctx;
    if (ok) {
        // The labor hook is registered before the event thread starts, so putCallback's post
        // always finds it.
        db_add_extra_labor_event(c->evctx, extraLabor, c);
        ok = db_start_events(c->evctx, "CAS-event", nullptr, nullptr,
                             epicsThreadPriorityCAServerLow) == DB_EVENT_OK;
    }
    if (!ok)
        errlogPrintf("CAS: circuit from %s closed: out of memory or threads\n", c->peer.c_str());

    if (ok) {
        int one = 1;
        // Nagle's algorithm is disabled because replies are already batched by flush.
        setsockopt(c->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(c->sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        // The server speaks first.
        c->append(CA_HDR_SIZE, [](std::uint8_t *b, std::size_t n) {
            // The server sends its version message before reading anything from the client.
            return caMsgVersion(b, n, 0, CA_MINOR_PROTOCOL_REVISION);
        });
        c->flush();
    }

    Circuit circuit(c);
    // Input is read in chunks of up to 64 KiB; the decoder may consume only part of a chunk and
    // keep a partial message internally.
    std::vector<std::uint8_t> in(64 * 1024);
    while (ok && !c->dead) {
        ssize_t n = ::recv(c->sock, in.data(), in.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        c->lastRecvNs = nowNs();
        std::size_t pos = 0;
        while (pos < static_cast<std::size_t>(n)) {
            std::size_t used = 0;
            caMessage msg;
            // Each call consumes used bytes and either yields one message, asks for more input, or
            // fails.
            int st = caStreamDecode(c->dec, in.data() + pos, static_cast<std::size_t>(n) - pos,
                                    &used, &msg);
            pos += used;
            if (st == caProtoNeedMore)
                break;
            if (st < 0) {
                errlogPrintf("CAS: circuit from %s closed: %s\n", c->peer.c_str(),
                             caStreamDecoderErrorText(c->dec));
                // An error reply is sent only if the failing header holds a known command, or if
                // the command itself was the problem.
                if (msg.hdr.m_cmmd <= CA_PROTO_LAST_CMMD || st == caProtoErrUnknownCommand)
                    sendError(c, msg, kNoCid, ECA_INTERNAL, caStreamDecoderErrorText(c->dec));
                ok = false;
                break;
            }
            if (!circuit.handle(msg)) {
                ok = false;
                break;
            }
            // After each message, a large backlog is sent, and reading pauses while too many
            // requests wait.
            c->flushIfLarge();
            circuit.waitForQueueRoom();
        }
        // Replies to everything in one received chunk are sent before the next recv blocks.
        c->flush();
    }
    c->flush();

    // Teardown: nothing of this circuit may run once it is freed.
    c->dead = true;
    ::shutdown(c->sock, SHUT_RDWR);
    // The channels are copied out under the lock and destroyed outside it, because destroyChannel
    // takes the lock itself.
    std::vector<Channel *> chans;
    {
        std::lock_guard<std::mutex> g(c->lock);
        for (auto &kv : c->channels)
            chans.push_back(kv.second);
    }
    for (Channel *ch : chans)
        destroyChannel(c, ch);
    // The event context is closed only after every subscription has been cancelled.
    if (c->evctx)
        db_close_events(c->evctx);
    if (c->dec)
        caStreamDecoderDestroy(c->dec);
    // The circuit is removed from the server's list before its socket is closed and the client is
    // freed.
    serverRemoveClient(c);
    epicsSocketDestroy(c->sock);
    delete c;
}

} // namespace rsrv
