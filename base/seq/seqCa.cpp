// Sequencer run time: channels over the Channel Access client. Each instance has a context
// of its own with preemptive callbacks; its state-set threads attach to it.
#include <algorithm>
#include <list>
#include <mutex>

#include "cadef.h"
#include "errlog.h"
#include "seqPvt.h"

namespace seqrt {
namespace {

// Offset of the value in a DBR_TIME_xxx buffer, and that type.
short timeType(short dbr) { return short(dbr + DBR_TIME_STRING); }

// The header is read through dbr_time_double, which works for any DBR_TIME type since each begins
// with status, severity and stamp; data points into the client's buffer, so it is valid only
// during the callback.
PvValue fromTime(const event_handler_args &a)
{
    PvValue v;
    // Every DBR_TIME structure starts with status, severity and the time stamp.
    const auto *t = static_cast<const dbr_time_double *>(a.dbr);
    v.status = t->status;
    v.severity = t->severity;
    v.stamp = t->stamp;
    v.count = static_cast<unsigned long>(a.count);
    v.data = dbr_value_ptr(a.dbr, a.type);
    return v;
}

// One Channel Access channel for one PvUser. Gets and puts with completion store the caller's
// argument in pending_ so the callback can find both channel and argument. The monitor is kept as
// a wish (want_, monType_, monCount_) and subscribed when the channel is up, from monitor() or
// from the connection callback, with subscribing_ keeping the two from both creating one.
class CaChannel final : public PvChannel {
public:
    CaChannel(const std::string &name, PvUser &user) : user_(user)
    {
        // The channel object is the user pointer, which connected() reads back with ca_puser.
        const int st = ca_create_channel(name.c_str(), connected, this, CA_PRIORITY_DEFAULT, &chan_);
        if (st != ECA_NORMAL) {
            errlogPrintf("seq: cannot create channel %s: %s\n", name.c_str(), ca_message(st));
            // A failed create leaves chan_ null, which ok() reports and CaLayer::connect turns
            // into no channel.
            chan_ = nullptr;
        }
    }
    ~CaChannel() override
    {
        // Clearing waits for callbacks in progress; none come afterwards.
        if (chan_)
            ca_clear_channel(chan_);
    }
    bool ok() const { return chan_ != nullptr; }

    long get(short dbr, unsigned long count, void *arg) override
    {
        Pending *p = remember(arg);
        // The DBR_TIME form of dbr is asked for, so the reply carries status, severity and stamp
        // with the value.
        const int st = ca_array_get_callback(timeType(dbr), count, chan_, getDone, p);
        if (st != ECA_NORMAL) {
            // When the request fails no callback will run, so the entry is removed here and the
            // client's status returned.
            forget(p);
            return st;
        }
        return 0;
    }

    long put(short dbr, unsigned long count, const void *data, void *arg) override
    {
        // Without an argument there is no completion: the put only reports 0 or -1.
        if (!arg)
            return ca_array_put(dbr, count, chan_, data) == ECA_NORMAL ? 0 : -1;
        Pending *p = remember(arg);
        const int st = ca_array_put_callback(dbr, count, chan_, data, putDone, p);
        if (st != ECA_NORMAL) {
            forget(p);
            return st;
        }
        return 0;
    }

    // The client's callback lock is taken inside its calls, and held around the callbacks,
    // which take lock_: lock_ is never held across a call into the client.
    long monitor(short dbr, unsigned long count) override
    {
        {
            std::lock_guard lk(lock_);
            monType_ = dbr;
            monCount_ = count;
            want_ = true;
            // The wish is recorded even while disconnected or already subscribed; only the caller
            // that sets subscribing_ goes on to subscribe, outside the lock.
            if (!up_ || sub_ || subscribing_)
                return 0;
            subscribing_ = true;
        }
        return subscribe();
    }

    void stopMonitor() override
    {
        evid sub;
        {
            std::lock_guard lk(lock_);
            // Clearing want_ first makes a subscription being created at the same moment get
            // dropped in subscribe().
            want_ = false;
            sub = sub_;
            sub_ = nullptr;
        }
        if (sub)
            ca_clear_subscription(sub);
    }

    unsigned long nativeCount() const override { return ca_element_count(chan_); }

private:
    struct Pending {
        CaChannel *self;
        void *arg;
    };

    // A std::list keeps each element's address fixed while others come and go, so the pointer
    // stays valid as the callback's argument until forget.
    Pending *remember(void *arg)
    {
        std::lock_guard lk(lock_);
        pending_.push_back(Pending{this, arg});
        return &pending_.back();
    }
    void forget(Pending *p)
    {
        std::lock_guard lk(lock_);
        // Removes by address, so two requests with the same arg stay distinct.
        pending_.remove_if([p](const Pending &e) { return &e == p; });
    }

    long subscribe()
    {
        short type;
        unsigned long n;
        {
            std::lock_guard lk(lock_);
            type = monType_;
            // The count is capped at the channel's native count, so 100 asked of a 10-element
            // channel subscribes 10; a result of 0 is sent as 1.
            n = std::min<unsigned long>(monCount_, ca_element_count(chan_));
        }
        evid sub = nullptr;
        const int st = ca_create_subscription(timeType(type), n ? n : 1, chan_,
                                              DBE_VALUE | DBE_ALARM, monitorValue, this, &sub);
        if (st != ECA_NORMAL) {
            errlogPrintf("seq: cannot monitor %s: %s\n", ca_name(chan_), ca_message(st));
            std::lock_guard lk(lock_);
            subscribing_ = false;
            return st;
        }
        bool keep;
        {
            std::lock_guard lk(lock_);
            subscribing_ = false;
            // If stopMonitor ran while the subscription was being created, want_ is false and the
            // new subscription is cleared instead of kept.
            keep = want_;
            if (keep)
                sub_ = sub;
        }
        if (!keep)
            ca_clear_subscription(sub);
        return 0;
    }

    static void connected(connection_handler_args a)
    {
        auto *self = static_cast<CaChannel *>(ca_puser(a.chid));
        const bool up = a.op == CA_OP_CONN_UP;
        bool start = false;
        {
            std::lock_guard lk(self->lock_);
            self->up_ = up;
            // A subscription is started only when one is wanted and none exists or is being
            // created; a disconnect lowers up_ but keeps sub_.
            if (up && self->want_ && !self->sub_ && !self->subscribing_)
                start = self->subscribing_ = true;
        }
        // The connection is told first: the first monitor value comes after it.
        self->user_.pvConnection(up, up ? ca_element_count(a.chid) : 0);
        if (start)
            self->subscribe();
    }

    static void getDone(event_handler_args a)
    {
        auto *p = static_cast<Pending *>(a.usr);
        CaChannel *self = p->self;
        // self and arg are copied out before forget destroys the entry p points to.
        void *arg = p->arg;
        self->forget(p);
        // A failed or empty reply is reported as a null value, so the user still learns the get
        // has ended.
        if (a.status == ECA_NORMAL && a.dbr) {
            const PvValue v = fromTime(a);
            self->user_.pvGetDone(arg, &v);
        } else {
            self->user_.pvGetDone(arg, nullptr);
        }
    }

    static void putDone(event_handler_args a)
    {
        auto *p = static_cast<Pending *>(a.usr);
        CaChannel *self = p->self;
        void *arg = p->arg;
        self->forget(p);
        self->user_.pvPutDone(arg, a.status == ECA_NORMAL);
    }

    static void monitorValue(event_handler_args a)
    {
        auto *self = static_cast<CaChannel *>(a.usr);
        // Failed or empty updates are dropped without telling the user.
        if (a.status != ECA_NORMAL || !a.dbr)
            return;
        self->user_.pvMonitor(fromTime(a));
    }

    PvUser &user_;
    chid chan_ = nullptr;
    std::mutex lock_;
    std::list<Pending> pending_;
    bool up_ = false;
    bool want_ = false;
    bool subscribing_ = false;
    short monType_ = 0;
    unsigned long monCount_ = 1;
    evid sub_ = nullptr;
};

class CaLayer final : public PvLayer {
public:
    CaLayer()
    {
        const int st = ca_context_create(ca_enable_preemptive_callback);
        // ECA_ISATTACHED means the thread already has a context, which then becomes this layer's.
        if (st != ECA_NORMAL && st != ECA_ISATTACHED)
            errlogPrintf("seq: cannot create a Channel Access context: %s\n", ca_message(st));
        // Null only when no context exists; connect then refuses every channel.
        ctx_ = ca_current_context();
    }
    ~CaLayer() override
    {
        // ca_context_destroy acts on the calling thread's context, so it is called only from a
        // thread attached to this one.
        if (ctx_ && ca_current_context() == ctx_)
            ca_context_destroy();
    }
    std::unique_ptr<PvChannel> connect(const std::string &name, PvUser &user) override
    {
        if (!ctx_)
            return nullptr;
        auto c = std::make_unique<CaChannel>(name, user);
        if (!c->ok())
            return nullptr;
        return c;
    }
    void attachThread() override
    {
        // Client calls act on the calling thread's current context, so each state-set thread
        // attaches before using the channels.
        if (ctx_ && ca_current_context() != ctx_)
            ca_attach_context(ctx_);
    }
    void flush() override
    {
        if (ctx_)
            ca_flush_io();
    }

private:
    ca_client_context *ctx_ = nullptr;
};

} // namespace

PvLayerFactory channelAccessLayerFactory()
{
    // Each call of the returned factory makes a new layer with a context of its own.
    return [] { return std::unique_ptr<PvLayer>(new CaLayer); };
}

} // namespace seqrt
