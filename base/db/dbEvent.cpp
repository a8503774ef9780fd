// Event subscriptions. A post captures the value and queues it for each matching
// subscription; each context's thread delivers its queue in order. The queue is bounded:
// when it is full (or in flow-control mode, or for arrays, which are not captured) a
// subscription that already has an entry queued gets that newest entry overwritten, so
// posting never waits and a subscriber always ends with the latest value.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "dbAccess.h"
#include "dbEvent.h"
#include "dbLock.h"
#include "ellLib.h"
#include "epicsEvent.h"
#include "epicsThread.h"
#include "errlog.h"

namespace {

// Both constants only feed capacity(): with few subscriptions a queue holds 32 × 4 = 128 entries
// before posts start overwriting.
constexpr size_t kEventsPerQueue = 32;
constexpr size_t kEntriesPerSub = 4;

struct event_user;

// node must stay the first member: db_post_events and dbel cast a node pointer taken from the
// record's mlis list straight back to its evSubscrip.
struct evSubscrip {
    ELLNODE node;          // on the record's mlis while enabled (first member)
    dbAddr addr;
    EVENTFUNC *user_sub;
    void *user_arg;
    unsigned select;
    // The context whose queue and thread deliver this subscription; its mutex guards the fields
    // below.
    event_user *ctx;
    bool valque;           // scalar: values are captured
    bool onList = false;   // guarded by the record's lock
    // Guarded by ctx->m:
    unsigned long npend = 0;
    // Sequence number of this subscription's newest queued entry. It means something only while
    // npend > 0, and its index in ctx->q is lastSeq - headSeq.
    unsigned long long lastSeq = 0;
    // Set under ctx->m by cancelPvt; queueEvent drops every later post for this subscription.
    bool canceled = false;
};

// One queued delivery. cancelPvt sets sub to null when its subscription is canceled while the
// entry waits, and the thread then skips the entry.
struct Entry {
    evSubscrip *sub;
    db_field_log fl;
};

// One context, shared by posting threads, cancelers and its own delivery thread. m guards the
// queue, the subscription set and the flags.
struct event_user {
    std::mutex m;
    // cvWork wakes the thread for entries, labor or stop. cvIdle is notified when a batch or a
    // labor run ends, for cancelers and flushers that wait.
    std::condition_variable cvWork;
    std::condition_variable cvIdle;
    std::deque<Entry> q;
    // Sequence number of q.front(). It grows by the batch size each time the thread takes the
    // queue, so index = sequence - headSeq stays right for entries queued later.
    unsigned long long headSeq = 0;
    std::set<evSubscrip *> subs;
    bool flowCtrl = false;
    bool stop = false;
    bool selfFree = false;
    bool started = false;
    EXTRALABORFUNC *laborFunc = nullptr;
    void *laborArg = nullptr;
    bool laborPending = false;
    bool laborRunning = false;
    bool inBatch = false;                       // the thread is delivering a batch
    std::vector<evSubscrip *> canceledInBatch;  // by the thread itself, during a batch
    epicsThreadId thread = nullptr;
    epicsEventId done = nullptr;
    void (*initFunc)(void *) = nullptr;
    void *initArg = nullptr;

    // The limit grows with the number of subscriptions: 50 subscriptions give max(128, 200) = 200
    // entries, about four per subscription.
    size_t capacity() const { return std::max(kEventsPerQueue * kEntriesPerSub,
                                               kEntriesPerSub * subs.size()); }
};

// Status, severity and time are copied on every post, the value only for scalar subscriptions. At
// most sizeof fl.field bytes are copied, and a string's last byte is forced to the terminator.
// db_post_single_event holds the record lock around this call.
inline void capture(evSubscrip *sub, db_field_log &fl)
{
    dbCommon *prec = sub->addr.precord;
    fl.stat = prec->stat;
    fl.sevr = prec->sevr;
    fl.time = prec->time;
    if (sub->valque) {
        size_t n = std::min<size_t>(sub->addr.field_size, sizeof fl.field);
        std::memcpy(&fl.field, sub->addr.pfield, n);
        if (sub->addr.field_type == DBF_STRING)
            fl.field.dbf_string[sizeof fl.field.dbf_string - 1] = 0;
    }
}

// Either appends a new entry or overwrites this subscription's newest queued one, so posting never
// waits for room.
void queueEvent(evSubscrip *sub, const db_field_log &fl)
{
    event_user *ctx = sub->ctx;
    bool wake;
    {
        std::lock_guard<std::mutex> g(ctx->m);
        if (sub->canceled)
            return;
        // Overwrite when an entry is already queued and flow control is on, the value is not
        // captured, or the queue is at capacity. Example: with headSeq 10 and lastSeq 13, entry
        // q[3] gets the new field log.
        if (sub->npend > 0 &&
            (ctx->flowCtrl || !sub->valque || ctx->q.size() >= ctx->capacity())) {
            ctx->q[sub->lastSeq - ctx->headSeq].fl = fl;
            return;
        }
        // The thread only sleeps on an empty queue: wake it for the first entry only.
        wake = ctx->q.empty();
        ctx->q.push_back(Entry{sub, fl});
        // This is the sequence number of the entry just appended: with headSeq 10 and four entries
        // now queued, it is 13.
        sub->lastSeq = ctx->headSeq + ctx->q.size() - 1;
        ++sub->npend;
    }
    // The notify comes after the lock is released, so the woken thread does not block at once on
    // m.
    if (wake)
        ctx->cvWork.notify_one();
}

// Runs init_func first and then loops under m. Pending labor is served before anything else. Stop
// is checked before the queue, so entries still queued at stop are not delivered.
void eventThread(void *arg)
{
    auto *ctx = static_cast<event_user *>(arg);
    if (ctx->initFunc)
        ctx->initFunc(ctx->initArg);
    std::unique_lock<std::mutex> lk(ctx->m);
    for (;;) {
        ctx->cvWork.wait(lk, [&] { return ctx->stop || !ctx->q.empty() || ctx->laborPending; });
        if (ctx->laborPending) {
            ctx->laborPending = false;
            ctx->laborRunning = true;
            EXTRALABORFUNC *func = ctx->laborFunc;
            void *farg = ctx->laborArg;
            // The labor function and the callbacks run without m, so they can call functions of
            // this file that take it, such as db_post_extra_labor.
            lk.unlock();
            if (func)
                func(farg);
            lk.lock();
            ctx->laborRunning = false;
            ctx->cvIdle.notify_all();
            continue;
        }
        if (ctx->stop)
            break;
        // Take everything queued at once: posting and delivery then rarely meet on the lock.
        std::deque<Entry> batch;
        batch.swap(ctx->q);
        // npend is lowered now because these entries are no longer in q. A post arriving during
        // delivery then appends a fresh entry instead of indexing into the taken batch.
        ctx->headSeq += batch.size();
        for (Entry &e : batch)
            if (e.sub)
                --e.sub->npend;
        // inBatch makes a cancelPvt on another thread wait for the batch to end. A cancel made by
        // a callback on this thread is recorded in canceledInBatch instead.
        ctx->inBatch = true;
        ctx->canceledInBatch.clear();
        lk.unlock();
        size_t n = batch.size();
        for (size_t i = 0; i < n; ++i) {
            Entry &e = batch[i];
            if (!e.sub)
                continue;  // canceled after it was queued
            if (!ctx->canceledInBatch.empty() &&
                std::find(ctx->canceledInBatch.begin(), ctx->canceledInBatch.end(), e.sub) !=
                    ctx->canceledInBatch.end())
                continue;  // canceled by an earlier callback of this batch
            // eventsRemaining counts the entries after this one in the batch: with n = 5 the first
            // callback gets 4 and the last gets 0.
            e.sub->user_sub(e.sub->user_arg, &e.sub->addr, static_cast<int>(n - i - 1), &e.fl);
        }
        lk.lock();
        ctx->inBatch = false;
        ctx->cvIdle.notify_all();
    }
    // selfFree is set when db_close_events ran on this thread, for example from a callback. Nobody
    // waits on done then, so the thread frees the context itself; otherwise signaling done lets
    // the closer free it.
    bool selfFree = ctx->selfFree;
    lk.unlock();
    if (selfFree)
        delete ctx;
    else
        epicsEventSignal(ctx->done);
}

// The record lock step comes first, so no new post can find the subscription. Then, under m, it is
// marked canceled and its queued entries are nulled. A caller on another thread then waits out a
// batch in progress. On the context's own thread waiting would never end, so a cancel from a
// callback is recorded instead.
void cancelPvt(evSubscrip *sub, bool wait)
{
    dbCommon *prec = sub->addr.precord;
    dbScanLock(prec);
    if (sub->onList) {
        ellDelete(&prec->mlis, &sub->node);
        sub->onList = false;
    }
    dbScanUnlock(prec);
    event_user *ctx = sub->ctx;
    std::unique_lock<std::mutex> lk(ctx->m);
    sub->canceled = true;
    for (Entry &e : ctx->q)
        if (e.sub == sub)
            e.sub = nullptr;
    if (epicsThreadGetIdSelf() == ctx->thread) {
        if (ctx->inBatch)
            ctx->canceledInBatch.push_back(sub);
    } else if (wait) {
        // The batch being delivered may hold entries of this subscription.
        ctx->cvIdle.wait(lk, [&] { return !ctx->inBatch; });
    }
    // Only removes the subscription from the set; the caller frees it.
    ctx->subs.erase(sub);
}

} // namespace

extern "C" {

// A null pfield matches every field of the record. The one field log is refilled by capture for
// each matching subscription before it is queued.
int db_post_events(void *precord, void *pfield, unsigned int select)
{
    auto *prec = static_cast<dbCommon *>(precord);
    if (!prec || ellCount(&prec->mlis) == 0)
        return DB_EVENT_OK;
    db_field_log fl;
    for (ELLNODE *node = ellFirst(&prec->mlis); node; node = ellNext(node)) {
        auto *sub = reinterpret_cast<evSubscrip *>(node);
        if ((pfield && sub->addr.pfield != pfield) || !(sub->select & select))
            continue;
        capture(sub, fl);
        queueEvent(sub, fl);
    }
    return DB_EVENT_OK;
}

// The context starts with no thread, and done starts empty, for db_close_events to wait on.
dbEventCtx db_init_events(void)
{
    auto *ctx = new event_user;
    ctx->done = epicsEventMustCreate(epicsEventEmpty);
    return ctx;
}

// A second call returns OK without starting another thread. m is held while the thread is created,
// and started is set only when creation succeeds.
int db_start_events(dbEventCtx ctxIn, const char *taskname, void (*init_func)(void *),
                    void *init_func_arg, unsigned int osiPriority)
{
    auto *ctx = static_cast<event_user *>(ctxIn);
    std::lock_guard<std::mutex> g(ctx->m);
    if (ctx->started)
        return DB_EVENT_OK;
    ctx->initFunc = init_func;
    ctx->initArg = init_func_arg;
    ctx->thread = epicsThreadCreate(taskname ? taskname : "dbEvent", osiPriority,
                                    epicsThreadGetStackSize(epicsThreadStackMedium), eventThread,
                                    ctx);
    if (!ctx->thread)
        return DB_EVENT_ERROR;
    ctx->started = true;
    return DB_EVENT_OK;
}

// The subscription set is copied first because cancelPvt takes m itself and erases from ctx->subs.
void db_close_events(dbEventCtx ctxIn)
{
    auto *ctx = static_cast<event_user *>(ctxIn);
    if (!ctx)
        return;
    std::set<evSubscrip *> left;
    {
        std::lock_guard<std::mutex> g(ctx->m);
        left = ctx->subs;
    }
    for (evSubscrip *sub : left) {
        cancelPvt(sub, true);
        delete sub;
    }
    bool self = epicsThreadGetIdSelf() == ctx->thread;
    bool started;
    {
        std::lock_guard<std::mutex> g(ctx->m);
        ctx->stop = true;
        ctx->selfFree = self;
        started = ctx->started;
    }
    ctx->cvWork.notify_all();
    if (self)
        return;
    // A context that was never started has no thread to signal done.
    if (started)
        epicsEventWait(ctx->done);
    epicsEventDestroy(ctx->done);
    delete ctx;
}

void db_event_flow_ctrl_mode_on(dbEventCtx ctxIn)
{
    auto *ctx = static_cast<event_user *>(ctxIn);
    std::lock_guard<std::mutex> g(ctx->m);
    ctx->flowCtrl = true;
}

void db_event_flow_ctrl_mode_off(dbEventCtx ctxIn)
{
    auto *ctx = static_cast<event_user *>(ctxIn);
    {
        std::lock_guard<std::mutex> g(ctx->m);
        ctx->flowCtrl = false;
    }
    ctx->cvWork.notify_all();
}

// Replaces any earlier function and argument; nothing runs until db_post_extra_labor.
int db_add_extra_labor_event(dbEventCtx ctxIn, EXTRALABORFUNC *func, void *arg)
{
    auto *ctx = static_cast<event_user *>(ctxIn);
    std::lock_guard<std::mutex> g(ctx->m);
    ctx->laborFunc = func;
    ctx->laborArg = arg;
    return DB_EVENT_OK;
}

// laborPending is a flag, so several posts made before the thread gets to it collapse into one
// run.
int db_post_extra_labor(dbEventCtx ctxIn)
{
    auto *ctx = static_cast<event_user *>(ctxIn);
    {
        std::lock_guard<std::mutex> g(ctx->m);
        ctx->laborPending = true;
    }
    ctx->cvWork.notify_all();
    return DB_EVENT_OK;
}

// Returns at once on the context's own thread, where waiting would never end, and before the
// thread is started.
void db_flush_extra_labor_event(dbEventCtx ctxIn)
{
    auto *ctx = static_cast<event_user *>(ctxIn);
    std::unique_lock<std::mutex> lk(ctx->m);
    if (epicsThreadGetIdSelf() == ctx->thread || !ctx->started)
        return;
    ctx->cvIdle.wait(lk, [&] { return !ctx->laborPending && !ctx->laborRunning; });
}

// Returns null when the context, address or callback is missing or select is zero. Values are
// captured only for single-element fields of types up to DBF_DEVICE.
dbEventSubscription db_add_event(dbEventCtx ctxIn, dbAddr *paddr, EVENTFUNC *user_sub,
                                 void *user_arg, unsigned int select)
{
    auto *ctx = static_cast<event_user *>(ctxIn);
    if (!ctx || !paddr || !user_sub || !select)
        return nullptr;
    auto *sub = new evSubscrip;
    std::memset(&sub->node, 0, sizeof sub->node);
    sub->addr = *paddr;
    sub->user_sub = user_sub;
    sub->user_arg = user_arg;
    sub->select = select;
    sub->ctx = ctx;
    sub->valque = paddr->no_elements == 1 && paddr->field_type <= DBF_DEVICE;
    std::lock_guard<std::mutex> g(ctx->m);
    ctx->subs.insert(sub);
    return sub;
}

void db_cancel_event(dbEventSubscription es)
{
    auto *sub = static_cast<evSubscrip *>(es);
    if (!sub)
        return;
    cancelPvt(sub, true);
    delete sub;
}

// Does not check onList, so a subscription that is still disabled also gets the value queued.
void db_post_single_event(dbEventSubscription es)
{
    auto *sub = static_cast<evSubscrip *>(es);
    dbCommon *prec = sub->addr.precord;
    db_field_log fl;
    dbScanLock(prec);
    capture(sub, fl);
    queueEvent(sub, fl);
    dbScanUnlock(prec);
}

// Repeated enables are harmless: onList keeps the subscription off the list a second time.
void db_event_enable(dbEventSubscription es)
{
    auto *sub = static_cast<evSubscrip *>(es);
    dbCommon *prec = sub->addr.precord;
    dbScanLock(prec);
    if (!sub->onList) {
        ellAdd(&prec->mlis, &sub->node);
        sub->onList = true;
    }
    dbScanUnlock(prec);
}

void db_event_disable(dbEventSubscription es)
{
    auto *sub = static_cast<evSubscrip *>(es);
    dbCommon *prec = sub->addr.precord;
    dbScanLock(prec);
    if (sub->onList) {
        ellDelete(&prec->mlis, &sub->node);
        sub->onList = false;
    }
    dbScanUnlock(prec);
}

// The record lock keeps mlis still while it is printed. Each subscription's context mutex is taken
// only to read npend.
long dbel(const char *pname, unsigned int level)
{
    dbAddr addr;
    if (!pname || dbNameToAddr(pname, &addr)) {
        printf("dbel: record \"%s\" not found\n", pname ? pname : "");
        return -1;
    }
    dbCommon *prec = addr.precord;
    dbScanLock(prec);
    if (ellCount(&prec->mlis) == 0) {
        printf("\"%s\": no PV event subscriptions\n", prec->name);
    } else {
        printf("List of events (monitors) on \"%s\":\n", prec->name);
        for (ELLNODE *node = ellFirst(&prec->mlis); node; node = ellNext(node)) {
            auto *sub = reinterpret_cast<evSubscrip *>(node);
            printf("%4.4s {", sub->addr.pfldDes ? sub->addr.pfldDes->name : "?");
            if (sub->select & DBE_VALUE) printf(" VALUE");
            if (sub->select & DBE_LOG) printf(" LOG");
            if (sub->select & DBE_ALARM) printf(" ALARM");
            if (sub->select & DBE_PROPERTY) printf(" PROPERTY");
            printf(" }");
            unsigned long npend;
            {
                std::lock_guard<std::mutex> g(sub->ctx->m);
                npend = sub->npend;
            }
            if (npend)
                printf(" undelivered=%lu", npend);
            if (level > 0)
                printf(" flow control %s", sub->ctx->flowCtrl ? "on" : "off");
            printf("\n");
        }
    }
    dbScanUnlock(prec);
    return 0;
}

} // extern "C"
