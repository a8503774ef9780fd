// Sequencer run time: channels of an instance, the values they carry and the pv* calls.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "alarm.h"
#include "db_access.h"
#include "errlog.h"
#include "seqInstance.h"

using namespace seqrt;

namespace {

// Both synchronous waits in seq_pvGet and seq_pvPut use this limit through waitRequest. When it
// runs out, the request is marked failed with pvStatTIMEOUT.
constexpr double requestTimeout = 10.0;  // seconds a synchronous get or put waits

// Maps each declared variable type name to its kind, its element size in the variable block and
// the DBR type it travels as. Unsigned types travel in a wider type so that their whole range
// fits. For example, unsigned short goes as DBR_LONG, and unsigned int and unsigned long go as
// DBR_DOUBLE. findVarType matches names exactly, in table order.
const VarType varTypes[] = {
    {"short", VarKind::I16, sizeof(epicsInt16), DBR_SHORT},
    {"unsigned short", VarKind::U16, sizeof(epicsUInt16), DBR_LONG},
    {"int", VarKind::I32, sizeof(epicsInt32), DBR_LONG},
    {"long", VarKind::I32, sizeof(epicsInt32), DBR_LONG},
    {"unsigned int", VarKind::U32, sizeof(epicsUInt32), DBR_DOUBLE},
    {"unsigned long", VarKind::U32, sizeof(epicsUInt32), DBR_DOUBLE},
    {"char", VarKind::I8, sizeof(epicsInt8), DBR_CHAR},
    {"unsigned char", VarKind::U8, sizeof(epicsUInt8), DBR_CHAR},
    {"double", VarKind::F64, sizeof(epicsFloat64), DBR_DOUBLE},
    {"string", VarKind::STR, MAX_STRING_SIZE, DBR_STRING},
};

// Gives the bytes of one element in a layer buffer, and any type not listed counts as 8. For the
// widened unsigned kinds this stride differs from VarType::size. For example, an unsigned short
// takes 2 bytes in the variable but 4 in the buffer.
size_t dbrSize(short dbr)
{
    switch (dbr) {
    case DBR_STRING: return MAX_STRING_SIZE;
    case DBR_SHORT: return sizeof(epicsInt16);
    case DBR_CHAR: return sizeof(epicsUInt8);
    case DBR_LONG: return sizeof(epicsInt32);
    default: return sizeof(epicsFloat64);
    }
}

// NaN gives 0, and other values are pinned to T's limits instead of wrapping. For example,
// clampTo<epicsUInt16>(-5) is 0 and clampTo<epicsUInt16>(70000) is 65535.
template <typename T> T clampTo(double v)
{
    if (std::isnan(v))
        return 0;
    const double lo = double(std::numeric_limits<T>::min());
    const double hi = double(std::numeric_limits<T>::max());
    return T(std::clamp(v, lo, hi));
}

// One element from the layer's representation into the variable.
void toVar(const VarType &t, void *dst, const char *src)
{
    epicsInt32 l;
    double d;
    // Each case reads one element of the wire type that varTypes names for the kind, and writes
    // one element of the variable's own size. A change to the table must be matched here and in
    // fromVar.
    switch (t.kind) {
    case VarKind::I16: memcpy(dst, src, 2); break;
    case VarKind::U16: {
        // An unsigned short arrives as a 32-bit DBR_LONG. Clamping turns a negative or too-large
        // value into 0 or 65535.
        memcpy(&l, src, 4);
        const epicsUInt16 v = clampTo<epicsUInt16>(l);
        memcpy(dst, &v, 2);
        break;
    }
    case VarKind::I32: memcpy(dst, src, 4); break;
    case VarKind::U32: {
        memcpy(&d, src, 8);
        // Values outside the unsigned range keep their 32 low bits, as a cast would.
        const epicsUInt32 v = std::isnan(d) ? 0u : epicsUInt32(epicsInt64(d));
        memcpy(dst, &v, 4);
        break;
    }
    case VarKind::I8:
    case VarKind::U8: memcpy(dst, src, 1); break;
    case VarKind::F64: memcpy(dst, src, 8); break;
    case VarKind::STR:
        memcpy(dst, src, MAX_STRING_SIZE);
        // The last byte is forced to NUL, so the variable stays a terminated string even when the
        // delivered string filled all MAX_STRING_SIZE bytes.
        static_cast<char *>(dst)[MAX_STRING_SIZE - 1] = '\0';
        break;
    }
}

// One element of the variable into the layer's representation.
void fromVar(const VarType &t, char *dst, const void *src)
{
    // Reverses toVar, widening the unsigned kinds to their wire type. These widenings are exact,
    // because every 16-bit unsigned value fits in epicsInt32 and every 32-bit unsigned value is
    // exactly representable as a double.
    switch (t.kind) {
    case VarKind::I16: memcpy(dst, src, 2); break;
    case VarKind::U16: {
        epicsUInt16 u;
        memcpy(&u, src, 2);
        const epicsInt32 l = u;
        memcpy(dst, &l, 4);
        break;
    }
    case VarKind::I32: memcpy(dst, src, 4); break;
    case VarKind::U32: {
        epicsUInt32 u;
        memcpy(&u, src, 4);
        const double d = u;
        memcpy(dst, &d, 8);
        break;
    }
    case VarKind::I8:
    case VarKind::U8: memcpy(dst, src, 1); break;
    case VarKind::F64: memcpy(dst, src, 8); break;
    case VarKind::STR:
        // Zeroing the buffer first and copying at most MAX_STRING_SIZE - 1 bytes leaves the sent
        // string terminated, with no leftover bytes after it.
        memset(dst, 0, MAX_STRING_SIZE);
        strncpy(dst, static_cast<const char *>(src), MAX_STRING_SIZE - 1);
        break;
    }
}

// Under the instance lock.
void takeValue(Channel &c, const PvValue &v)
{
    // Takes no more elements than were delivered and no more than the variable holds, and a scalar
    // (count 0) takes one. For example, an array of 10 that receives 4 elements updates only its
    // first 4 and keeps the rest.
    const unsigned long n = std::min<unsigned long>(v.count, c.def->count ? c.def->count : 1);
    // A value without data still updates the status, severity, time stamp and message.
    if (v.data) {
        const char *src = static_cast<const char *>(v.data);
        char *dst = static_cast<char *>(c.var());
        // Source and destination advance by different strides: the wire element size and the
        // variable's element size.
        const size_t step = dbrSize(c.type->dbrType);
        for (unsigned long i = 0; i < n; ++i)
            toVar(*c.type, dst + i * c.type->size, src + i * step);
    }
    c.status = v.status;
    c.severity = v.severity;
    c.stamp = v.stamp;
    // Only status codes inside the alarm condition table get a text. Status 0 and unknown codes
    // leave the message empty.
    c.message = v.status > 0 && v.status < ALARM_NSTATUS ? epicsAlarmConditionStrings[v.status]
                                                         : "";
}

// Records a failure in the fields that seq_pvStatus, seq_pvSeverity and seq_pvMessage report.
// Every caller holds the instance lock.
void setFailure(Channel &c, pvStat st, const char *text)
{
    c.status = st;
    c.severity = pvSevrERROR;
    c.message = text;
}

// Gives null for a null ss without logging. An id past the instance's channel list is logged with
// the name of the calling function.
Channel *channelOf(SS_ID ss, VAR_ID id, const char *what)
{
    if (!ss)
        return nullptr;
    if (id < ss->inst->chans.size())
        return ss->inst->chans[id].get();
    errlogPrintf("%s: %s: channel %u does not exist (program has %zu)\n", what,
                 ss->inst->name.c_str(), id, ss->inst->chans.size());
    return nullptr;
}

// Waits, without the lock, until done() or the time-out; false on time-out or stop.
template <typename Pred> bool waitRequest(Instance &in, std::unique_lock<std::mutex> &lk, Pred done)
{
    // The predicate also ends the wait on stopping, so a synchronous request does not hold up
    // shutdown. The return value checks done() alone, so a stop is reported the same way as a
    // time-out.
    in.cv.wait_for(lk, std::chrono::duration<double>(requestTimeout),
                   [&] { return done() || in.stopping; });
    return done();
}

} // namespace

namespace seqrt {

// Searches varTypes in order. A null or unknown name gives null, and checkProgram rejects such a
// program before any Channel is built.
const VarType *findVarType(const char *name)
{
    if (!name)
        return nullptr;
    for (const auto &t : varTypes)
        if (strcmp(t.name, name) == 0)
            return &t;
    return nullptr;
}

// Address of the variable's first element inside the instance's variable block, using the offset
// from the channel table.
void *Channel::var() const { return inst->pVar + def->offset; }

// Example: a declared count of 100 with a native count of 20 gives 20. Before any connection
// reports a count, nativeCount is 0 and the full declared count is used.
unsigned long Channel::requestCount() const
{
    const unsigned long declared = def->count ? def->count : 1;
    return nativeCount ? std::min(declared, nativeCount) : declared;
}

// The layer may call this from any thread. On connect, only a disconnection status is cleared, so
// an earlier get or put failure stays visible. On disconnect, gotMonitor is reset, so connection
// waiting in firstThread needs a fresh monitor value. wakeAll makes the state sets evaluate their
// conditions again.
void Channel::pvConnection(bool up, unsigned long count)
{
    std::lock_guard lk(inst->lock);
    connected = up;
    if (up) {
        nativeCount = count;
        if (status == pvStatDISCONN)
            setFailure(*this, pvStatOK, "");
        // Severity returns to OK only when the status is OK. A kept failure status keeps its
        // severity.
        severity = status == pvStatOK ? pvSevrOK : severity;
    } else {
        gotMonitor = false;
        setFailure(*this, pvStatDISCONN, "disconnected");
        severity = pvSevrINVALID;
    }
    inst->wakeAll();
}

// arg is the Request that seq_pvGet passed to PvChannel::get. Each state set has its own Request
// per channel, so the result lands with the state set that asked. A null value means the get
// failed.
void Channel::pvGetDone(void *arg, const PvValue *value)
{
    std::lock_guard lk(inst->lock);
    Request &r = *static_cast<Request *>(arg);
    if (value)
        takeValue(*this, *value);
    else
        setFailure(*this, pvStatERROR, "get failed");
    // getOk is stored before pending is cleared, and both happen under the lock. A waiter that
    // sees the request done therefore also sees its outcome.
    r.getOk = value != nullptr;
    r.getPending = false;
    inst->wakeAll();
}

// Only reached for puts that passed a Request, meaning seq_pvPut with SYNC or ASYNC. A DEFAULT put
// gets no completion.
void Channel::pvPutDone(void *arg, bool ok)
{
    std::lock_guard lk(inst->lock);
    Request &r = *static_cast<Request *>(arg);
    if (!ok)
        setFailure(*this, pvStatERROR, "put failed");
    r.putOk = ok;
    r.putPending = false;
    inst->wakeAll();
}

void Channel::pvMonitor(const PvValue &value)
{
    std::lock_guard lk(inst->lock);
    // Values arriving while the variable is not monitored are dropped, so the variable keeps its
    // last value after seq_pvStopMonitor.
    if (!monitored)
        return;
    takeValue(*this, value);
    gotMonitor = true;
    // Each monitor value sets the synced event flag, if there is one. NOEVFLAG or an id outside
    // the flag table sets nothing.
    if (efId != NOEVFLAG && efId < inst->flags.size())
        inst->flags[efId] = 1;
    inst->wakeAll();
}

// Creates the layer channel of c (unlocked; the channel's name is set).
void connectChannel(Instance &in, Channel &c)
{
    // An unassigned channel (empty name) or an instance without a layer gets no layer channel. The
    // monitor is requested right away, which PvChannel allows before the channel connects.
    if (c.name.empty() || !in.layer)
        return;
    c.pv = in.layer->connect(c.name, c);
    if (!c.pv) {
        errlogPrintf("seq: %s: cannot create channel %s for variable %s\n", in.name.c_str(),
                     c.name.c_str(), c.def->varName);
        return;
    }
    if (c.monitored) {
        // monitorOn is set before subscribing so that seq_pvMonitor does not subscribe a second
        // time. It stays set even if the subscription request fails.
        c.monitorOn = true;
        if (c.pv->monitor(c.type->dbrType, c.def->count ? c.def->count : 1))
            errlogPrintf("seq: %s: cannot monitor %s\n", in.name.c_str(), c.name.c_str());
    }
}

} // namespace seqrt

// ---- get and put ----

extern "C" pvStat seq_pvGet(SS_ID ss, VAR_ID id, enum compType type)
{
    Channel *c = channelOf(ss, id, "seq_pvGet");
    if (!c)
        return pvStatERROR;
    Instance &in = *ss->inst;
    // DEFAULT follows the program's async option: ASYNC with OPT_ASYNC, SYNC without it.
    if (type == DEFAULT)
        type = (in.prog->options & OPT_ASYNC) ? ASYNC : SYNC;
    // Each state set has its own Request for this channel, so two state sets can get the same
    // channel at the same time.
    Request &r = c->req[ss->index];
    unsigned long n;
    {
        std::lock_guard lk(in.lock);
        if (!c->pv || !c->connected) {
            setFailure(*c, pvStatDISCONN, "disconnected");
            r.getOk = false;
            return pvStatDISCONN;
        }
        // Only an ASYNC get is refused while one is pending. A SYNC get goes ahead and shares the
        // same Request.
        if (r.getPending && type == ASYNC) {
            errlogPrintf("seq_pvGet: %s: a get of %s is still pending\n", in.name.c_str(),
                         c->name.c_str());
            return pvStatERROR;
        }
        r.getPending = true;
        // The count is read under the lock because pvConnection can change nativeCount from
        // another thread.
        n = c->requestCount();
    }
    // The request is issued without the lock held, because the layer's completion call pvGetDone
    // takes the same lock.
    if (c->pv->get(c->type->dbrType, n, &r)) {
        std::lock_guard lk(in.lock);
        r.getPending = false;
        r.getOk = false;
        setFailure(*c, pvStatERROR, "get failed");
        return pvStatERROR;
    }
    // Flushing sends the request before the call returns or starts waiting.
    in.layer->flush();
    if (type == ASYNC)
        return pvStatOK;
    std::unique_lock lk(in.lock);
    // After a time-out the request no longer counts as pending. A late pvGetDone still writes the
    // value, but this call has already returned pvStatTIMEOUT.
    if (!waitRequest(in, lk, [&] { return !r.getPending; })) {
        r.getPending = false;
        r.getOk = false;
        setFailure(*c, pvStatTIMEOUT, "get timed out");
        return pvStatTIMEOUT;
    }
    return r.getOk ? pvStatOK : pvStatERROR;
}

// Also true when this state set never issued a get on the channel.
extern "C" seqBool seq_pvGetComplete(SS_ID ss, VAR_ID id)
{
    Channel *c = channelOf(ss, id, "seq_pvGetComplete");
    if (!c)
        return 0;
    std::lock_guard lk(ss->inst->lock);
    return !c->req[ss->index].getPending;
}

// DEFAULT here means a put without completion: no Request is passed, putPending is untouched, and
// the call returns once the put is sent. SYNC and ASYNC both track completion, but only SYNC waits
// for it.
extern "C" pvStat seq_pvPut(SS_ID ss, VAR_ID id, enum compType type)
{
    Channel *c = channelOf(ss, id, "seq_pvPut");
    if (!c)
        return pvStatERROR;
    Instance &in = *ss->inst;
    Request &r = c->req[ss->index];
    unsigned long n;
    {
        std::lock_guard lk(in.lock);
        if (!c->pv || !c->connected) {
            setFailure(*c, pvStatDISCONN, "disconnected");
            return pvStatDISCONN;
        }
        if (type != DEFAULT) {
            if (r.putPending) {
                errlogPrintf("seq_pvPut: %s: a put to %s is still pending\n", in.name.c_str(),
                             c->name.c_str());
                return pvStatERROR;
            }
            r.putPending = true;
        }
        n = c->requestCount();
    }
    // The buffer is sized by the wire stride. For example, 3 unsigned int elements need 24 bytes
    // as doubles, while the variable holds 12.
    std::vector<char> buf(n * dbrSize(c->type->dbrType));
    const char *src = static_cast<const char *>(c->var());
    for (unsigned long i = 0; i < n; ++i)
        fromVar(*c->type, buf.data() + i * dbrSize(c->type->dbrType), src + i * c->type->size);
    if (c->pv->put(c->type->dbrType, n, buf.data(), type == DEFAULT ? nullptr : &r)) {
        std::lock_guard lk(in.lock);
        r.putPending = false;
        r.putOk = false;
        setFailure(*c, pvStatERROR, "put failed");
        return pvStatERROR;
    }
    in.layer->flush();
    if (type != SYNC)
        return pvStatOK;
    std::unique_lock lk(in.lock);
    // Like the get, a time-out clears the pending flag and reports pvStatTIMEOUT, whatever
    // pvPutDone reports later.
    if (!waitRequest(in, lk, [&] { return !r.putPending; })) {
        r.putPending = false;
        r.putOk = false;
        setFailure(*c, pvStatTIMEOUT, "put timed out");
        return pvStatTIMEOUT;
    }
    return r.putOk ? pvStatOK : pvStatERROR;
}

// Checks length consecutive channels starting at id, and a length of 0 counts as 1. With any set,
// the result is true if at least one channel has no put pending; otherwise all must be free.
// Channels past the end are not checked but still count toward length. For example, a length of 3
// starting at the last channel gives done at most 1, so the all-mode result is false.
extern "C" seqBool seq_pvPutComplete(SS_ID ss, VAR_ID id, unsigned length, seqBool any,
                                     seqBool *pComplete)
{
    if (length == 0)
        length = 1;
    std::lock_guard lk(ss->inst->lock);
    unsigned done = 0;
    for (unsigned i = 0; i < length; ++i) {
        if (id + i >= ss->inst->chans.size())
            break;
        if (!ss->inst->chans[id + i]->req[ss->index].putPending)
            ++done;
    }
    const seqBool result = any ? done > 0 : done == length;
    if (pComplete)
        *pComplete = result;
    return result;
}

// ---- assignment and monitors ----

extern "C" pvStat seq_pvAssign(SS_ID ss, VAR_ID id, const char *pvName)
{
    // The old layer channel is destroyed before the lock is taken, and by the PvUser contract it
    // makes no callbacks after that. A null or empty pvName leaves the channel unassigned.
    // monitored is kept, so connectChannel subscribes the new channel again.
    Channel *c = channelOf(ss, id, "seq_pvAssign");
    if (!c)
        return pvStatERROR;
    Instance &in = *ss->inst;
    c->pv.reset();
    {
        std::lock_guard lk(in.lock);
        c->name = pvName ? pvName : "";
        c->connected = false;
        c->gotMonitor = false;
        c->monitorOn = false;
        c->nativeCount = 0;
        setFailure(*c, pvStatDISCONN, "not connected");
        // Resetting the Requests ends any synchronous wait on this channel. The waiter sees
        // nothing pending, with getOk or putOk false, and returns pvStatERROR.
        for (auto &r : c->req)
            r = Request{};
        in.wakeAll();
    }
    connectChannel(in, *c);
    if (in.layer)
        in.layer->flush();
    return pvStatOK;
}

// monitored is set even without a layer channel, so a later seq_pvAssign or connection subscribes.
// monitorOn limits each layer channel to one subscription.
extern "C" pvStat seq_pvMonitor(SS_ID ss, VAR_ID id)
{
    Channel *c = channelOf(ss, id, "seq_pvMonitor");
    if (!c)
        return pvStatERROR;
    {
        std::lock_guard lk(ss->inst->lock);
        c->monitored = true;
        if (c->monitorOn || !c->pv)
            return pvStatOK;
        c->monitorOn = true;
    }
    if (c->pv->monitor(c->type->dbrType, c->def->count ? c->def->count : 1))
        return pvStatERROR;
    ss->inst->layer->flush();
    return pvStatOK;
}

// Clearing monitored makes pvMonitor drop values from here on, before the layer's stopMonitor is
// even called.
extern "C" pvStat seq_pvStopMonitor(SS_ID ss, VAR_ID id)
{
    Channel *c = channelOf(ss, id, "seq_pvStopMonitor");
    if (!c)
        return pvStatERROR;
    {
        std::lock_guard lk(ss->inst->lock);
        c->monitored = false;
        if (!c->monitorOn || !c->pv)
            return pvStatOK;
        c->monitorOn = false;
    }
    c->pv->stopMonitor();
    return pvStatOK;
}

extern "C" void seq_pvSync(SS_ID ss, VAR_ID id, EV_ID ev)
{
    Channel *c = channelOf(ss, id, "seq_pvSync");
    if (!c)
        return;
    // The id is checked against the flag table size only. pvMonitor later ignores NOEVFLAG.
    if (ev >= ss->inst->flags.size()) {
        errlogPrintf("seq_pvSync: %s: event flag %u does not exist\n", ss->inst->name.c_str(),
                     ev);
        return;
    }
    std::lock_guard lk(ss->inst->lock);
    c->efId = ev;
}

// ---- state of the channels ----

extern "C" seqBool seq_pvConnected(SS_ID ss, VAR_ID id)
{
    Channel *c = channelOf(ss, id, "seq_pvConnected");
    if (!c)
        return 0;
    std::lock_guard lk(ss->inst->lock);
    return c->connected;
}

// Assigned means the channel has a non-empty name, whether or not it is connected.
extern "C" seqBool seq_pvAssigned(SS_ID ss, VAR_ID id)
{
    Channel *c = channelOf(ss, id, "seq_pvAssigned");
    if (!c)
        return 0;
    std::lock_guard lk(ss->inst->lock);
    return !c->name.empty();
}

extern "C" unsigned seq_pvChannelCount(SS_ID ss) { return unsigned(ss->inst->chans.size()); }

extern "C" unsigned seq_pvConnectCount(SS_ID ss)
{
    std::lock_guard lk(ss->inst->lock);
    return ss->inst->connectCount();
}

extern "C" unsigned seq_pvAssignCount(SS_ID ss)
{
    std::lock_guard lk(ss->inst->lock);
    return ss->inst->assignCount();
}

// Reports requestCount, so after connection the result can be smaller than the declared count.
extern "C" unsigned seq_pvCount(SS_ID ss, VAR_ID id)
{
    Channel *c = channelOf(ss, id, "seq_pvCount");
    if (!c)
        return 0;
    std::lock_guard lk(ss->inst->lock);
    return unsigned(c->requestCount());
}

// The one status field holds either an alarm status written by takeValue or a pvStat written by
// setFailure.
extern "C" pvStat seq_pvStatus(SS_ID ss, VAR_ID id)
{
    Channel *c = channelOf(ss, id, "seq_pvStatus");
    if (!c)
        return pvStatERROR;
    std::lock_guard lk(ss->inst->lock);
    return pvStat(c->status);
}

extern "C" pvSevr seq_pvSeverity(SS_ID ss, VAR_ID id)
{
    Channel *c = channelOf(ss, id, "seq_pvSeverity");
    if (!c)
        return pvSevrERROR;
    std::lock_guard lk(ss->inst->lock);
    return pvSevr(c->severity);
}

extern "C" const char *seq_pvMessage(SS_ID ss, VAR_ID id)
{
    Channel *c = channelOf(ss, id, "seq_pvMessage");
    if (!c)
        return "";
    std::lock_guard lk(ss->inst->lock);
    // The pointer refers to the channel's own string, so it stays valid only until the message
    // next changes.
    return c->message.c_str();
}

extern "C" epicsTimeStamp seq_pvTimeStamp(SS_ID ss, VAR_ID id)
{
    Channel *c = channelOf(ss, id, "seq_pvTimeStamp");
    if (!c)
        return epicsTimeStamp{};
    std::lock_guard lk(ss->inst->lock);
    return c->stamp;
}

extern "C" const char *seq_pvName(SS_ID ss, VAR_ID id)
{
    Channel *c = channelOf(ss, id, "seq_pvName");
    return c ? c->name.c_str() : "";
}

// Variable ids index the instance's channel list directly, so the index is the id itself.
extern "C" VAR_ID seq_pvIndex(SS_ID ss, VAR_ID id) { return id; }

// Asks the layer to send any requests it has buffered. Without a layer this does nothing.
extern "C" void seq_pvFlush(SS_ID ss)
{
    if (ss && ss->inst->layer)
        ss->inst->layer->flush();
}
