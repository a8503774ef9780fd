/*
 * Process variables for tests live in memory here, with no network involved. A FakeWorld singleton
 * holds a map of named Pv records. Once install puts FakeLayer in the factory, each connect
 * creates a FakeChannel that adds itself to its Pv's channel list. The test's calls (add, set,
 * setUp, setAlarm) change a Pv under the world's lock and call every attached channel's connection
 * or deliver straight away. Those calls run the PvUser callbacks in the caller's thread with the
 * lock held, and the recursive mutex lets such a callback reenter the channel or the world.
 * Channel get and put convert between DBR buffers and stored doubles, and they count calls.
 */
#include "seqFakeLayer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db_access.h"
#include "epicsTypes.h"

using seqrt::PvUser;
using seqrt::PvValue;

class FakeChannel final : public seqrt::PvChannel {
public:
    FakeChannel(FakeWorld &w, const std::string &name, PvUser &user)
        : world_(w), name_(name), user_(user)
    {
        std::lock_guard lk(w.lock_);
        // Indexing the map creates the entry if it is missing, so a channel can exist before the
        // test adds its PV. It connects later, when add marks the PV as existing and up.
        auto &pv = w.pvs_[name];
        pv.chans.push_back(this);
        // A fresh entry is up but does not exist, so it doesn't connect.
        if (pv.exists && pv.up)
            user_.pvConnection(true, count(pv));
    }
    ~FakeChannel() override
    {
        std::lock_guard lk(world_.lock_);
        auto &pv = world_.pvs_[name_];
        // Held put completions for this channel are dropped as well, so completePuts never calls
        // into a destroyed channel.
        std::erase(pv.chans, this);
        std::erase_if(pv.held, [this](const auto &h) { return h.first == this; });
    }

    long get(short dbr, unsigned long n, void *arg) override
    {
        std::lock_guard lk(world_.lock_);
        auto &pv = world_.pvs_[name_];
        // A get on a missing or down PV fails with -1, and no completion callback is made.
        if (!pv.exists || !pv.up)
            return -1;
        ++pv.gets;
        std::vector<char> buf;
        // buf owns the bytes that v.data points at, so the value is only valid during the
        // pvGetDone call.
        const PvValue v = value(pv, dbr, n, buf);
        user_.pvGetDone(arg, &v);
        return 0;
    }

    long put(short dbr, unsigned long n, const void *data, void *arg) override
    {
        {
            std::lock_guard lk(world_.lock_);
            auto &pv = world_.pvs_[name_];
            if (!pv.exists || !pv.up)
                return -1;
            ++pv.puts;
            const char *p = static_cast<const char *>(data);
            // A string put to a numeric PV is parsed with atof into element 0. A put of any other
            // type is read element by element as doubles.
            if (dbr == DBR_STRING) {
                if (pv.isString)
                    pv.text.assign(p, strnlen(p, MAX_STRING_SIZE));
                else
                    pv.num[0] = atof(p);
            } else {
                // The array grows to hold n elements but never shrinks. For example, a 1-element
                // PV that receives 3 longs becomes a 3-element PV.
                pv.num.resize(std::max<size_t>(pv.num.size(), n));
                for (unsigned long i = 0; i < n; ++i)
                    pv.num[i] = element(dbr, p, i);
            }
            // A null arg means the caller wants no completion. When puts are held, the channel and
            // arg pair is queued until completePuts runs.
            if (arg) {
                if (pv.hold)
                    pv.held.emplace_back(this, arg);
                else
                    user_.pvPutDone(arg, true);
            }
            // Posting refreshes the time stamp and sends the new value to every monitoring channel
            // on this PV, including this one.
            world_.post(pv);
        }
        // The onPut hook runs after the lock's scope has closed.
        if (world_.onPut)
            world_.onPut(name_);
        return 0;
    }

    long monitor(short dbr, unsigned long n) override
    {
        std::lock_guard lk(world_.lock_);
        // The type and count are remembered for every later delivery. A connected PV also sends
        // its current value at once.
        want_ = true;
        type_ = dbr;
        count_ = n;
        auto &pv = world_.pvs_[name_];
        if (pv.exists && pv.up)
            deliver(pv);
        return 0;
    }
    void stopMonitor() override
    {
        std::lock_guard lk(world_.lock_);
        want_ = false;
    }
    unsigned long nativeCount() const override
    {
        std::lock_guard lk(world_.lock_);
        return count(world_.pvs_[name_]);
    }

    // Under the world's lock.
    void deliver(FakeWorld::Pv &pv)
    {
        if (!want_)
            return;
        std::vector<char> buf;
        const PvValue v = value(pv, type_, count_, buf);
        user_.pvMonitor(v);
    }
    void connection(FakeWorld::Pv &pv, bool up)
    {
        // A disconnect reports a native count of 0. A connect also sends the current value if a
        // monitor is active.
        user_.pvConnection(up, up ? count(pv) : 0);
        if (up)
            deliver(pv);
    }
    void putDone(void *arg, bool ok) { user_.pvPutDone(arg, ok); }

private:
    static unsigned long count(const FakeWorld::Pv &pv)
    {
        // A string PV always counts as one element.
        return pv.isString ? 1 : pv.num.size();
    }
    static double element(short dbr, const char *p, unsigned long i)
    {
        switch (dbr) {
        case DBR_SHORT: { epicsInt16 v; memcpy(&v, p + 2 * i, 2); return v; }
        case DBR_CHAR: { epicsUInt8 v; memcpy(&v, p + i, 1); return v; }
        case DBR_LONG: { epicsInt32 v; memcpy(&v, p + 4 * i, 4); return v; }
        // DBR_DOUBLE and any other type not listed are read as 8-byte doubles.
        default: { double v; memcpy(&v, p + 8 * i, 8); return v; }
        }
    }
    static PvValue value(const FakeWorld::Pv &pv, short dbr, unsigned long n,
                         std::vector<char> &buf)
    {
        // The request is clipped to the PV's element count. For example, asking for 10 elements
        // from a 3-element PV yields a count of 3.
        n = std::min(n, count(pv));
        PvValue v;
        v.status = pv.status;
        v.severity = pv.severity;
        v.stamp = pv.stamp;
        v.count = n;
        const size_t size = dbr == DBR_STRING ? MAX_STRING_SIZE
                            : dbr == DBR_SHORT ? 2
                            : dbr == DBR_CHAR  ? 1
                            : dbr == DBR_LONG  ? 4
                                               : 8;
        // The buffer is zero-filled, and strncpy copies at most MAX_STRING_SIZE - 1 bytes, so each
        // string element stays terminated.
        buf.assign(n * size, 0);
        for (unsigned long i = 0; i < n; ++i) {
            char *d = buf.data() + i * size;
            // A string PV asked for a numeric type is converted with atof. A numeric PV asked for
            // DBR_STRING is formatted with "%g".
            const double x = pv.isString ? atof(pv.text.c_str()) : pv.num[i];
            switch (dbr) {
            case DBR_STRING:
                if (pv.isString)
                    strncpy(d, pv.text.c_str(), MAX_STRING_SIZE - 1);
                else
                    snprintf(d, MAX_STRING_SIZE, "%g", x);
                break;
            // Casting from double truncates toward zero. For example, 2.9 becomes 2.
            case DBR_SHORT: { const epicsInt16 s = epicsInt16(x); memcpy(d, &s, 2); break; }
            case DBR_CHAR: { const epicsUInt8 s = epicsUInt8(x); memcpy(d, &s, 1); break; }
            case DBR_LONG: { const epicsInt32 s = epicsInt32(x); memcpy(d, &s, 4); break; }
            default: memcpy(d, &x, 8); break;
            }
        }
        v.data = buf.data();
        return v;
    }

    FakeWorld &world_;
    std::string name_;
    PvUser &user_;
    bool want_ = false;
    short type_ = 0;
    unsigned long count_ = 1;
};

namespace {
class FakeLayer final : public seqrt::PvLayer {
public:
    std::unique_ptr<seqrt::PvChannel> connect(const std::string &name, PvUser &user) override
    {
        // Every layer hands out channels of the single process-wide world.
        return std::make_unique<FakeChannel>(FakeWorld::get(), name, user);
    }
};
} // namespace

FakeWorld &FakeWorld::get()
{
    static FakeWorld w;
    return w;
}

void FakeWorld::install()
{
    // The world is reset before the factory is swapped, so new instances start from an empty
    // world.
    reset();
    seqrt::setPvLayerFactory([] { return std::make_unique<FakeLayer>(); });
}

void FakeWorld::reset()
{
    std::lock_guard lk(lock_);
    // Entries that still have channels attached are kept, along with their values and counters, so
    // those channels' pointers stay valid. All other entries are erased.
    for (auto it = pvs_.begin(); it != pvs_.end();)
        it = it->second.chans.empty() ? pvs_.erase(it) : std::next(it);
    onPut = nullptr;
}

void FakeWorld::post(Pv &pv)
{
    epicsTimeGetCurrent(&pv.stamp);
    for (FakeChannel *c : pv.chans)
        c->deliver(pv);
}

void FakeWorld::add(const std::string &name, double value, unsigned count, bool up)
{
    std::lock_guard lk(lock_);
    auto &pv = pvs_[name];
    pv.exists = true;
    pv.isString = false;
    // A count of 0 becomes 1, and every element is set to the same value. Adding an existing name
    // turns it back into a numeric PV.
    pv.num.assign(count ? count : 1, value);
    epicsTimeGetCurrent(&pv.stamp);
    pv.up = up;
    // Every attached channel is told it is connected, even one that already was.
    if (up)
        for (FakeChannel *c : pv.chans)
            c->connection(pv, true);
}

void FakeWorld::addString(const std::string &name, const std::string &value, bool up)
{
    std::lock_guard lk(lock_);
    auto &pv = pvs_[name];
    pv.exists = true;
    pv.isString = true;
    pv.text = value;
    pv.up = up;
    if (up)
        for (FakeChannel *c : pv.chans)
            c->connection(pv, true);
}

void FakeWorld::set(const std::string &name, const std::vector<double> &values)
{
    std::lock_guard lk(lock_);
    auto &pv = pvs_[name];
    // All elements are replaced, so the PV's count becomes the size of values.
    pv.num = values;
    post(pv);
}

void FakeWorld::setString(const std::string &name, const std::string &value)
{
    std::lock_guard lk(lock_);
    auto &pv = pvs_[name];
    pv.text = value;
    post(pv);
}

void FakeWorld::setAlarm(const std::string &name, int status, int severity)
{
    std::lock_guard lk(lock_);
    auto &pv = pvs_[name];
    pv.status = status;
    pv.severity = severity;
    post(pv);
}

void FakeWorld::setUp(const std::string &name, bool up)
{
    std::lock_guard lk(lock_);
    auto &pv = pvs_[name];
    // Setting the state it already has is a no-op, so repeated calls don't repeat connection
    // callbacks.
    if (pv.up == up)
        return;
    pv.up = up;
    // The up flag is stored even for a PV that doesn't exist yet, but only existing PVs notify
    // their channels.
    if (pv.exists)
        for (FakeChannel *c : pv.chans)
            c->connection(pv, up);
}

double FakeWorld::value(const std::string &name, unsigned index)
{
    std::lock_guard lk(lock_);
    auto &pv = pvs_[name];
    // An index past the end reads as 0.
    return index < pv.num.size() ? pv.num[index] : 0;
}

std::string FakeWorld::str(const std::string &name)
{
    std::lock_guard lk(lock_);
    return pvs_[name].text;
}

unsigned FakeWorld::puts(const std::string &name)
{
    std::lock_guard lk(lock_);
    return pvs_[name].puts;
}

unsigned FakeWorld::gets(const std::string &name)
{
    std::lock_guard lk(lock_);
    return pvs_[name].gets;
}

unsigned FakeWorld::channels(const std::string &name)
{
    std::lock_guard lk(lock_);
    return unsigned(pvs_[name].chans.size());
}

void FakeWorld::holdPuts(const std::string &name, bool hold)
{
    std::lock_guard lk(lock_);
    pvs_[name].hold = hold;
}

void FakeWorld::completePuts(const std::string &name, bool ok)
{
    std::lock_guard lk(lock_);
    auto &pv = pvs_[name];
    // The held list is moved out before any completions run, so a callback that makes another held
    // put adds to a new list rather than the one being iterated.
    auto held = std::move(pv.held);
    pv.held.clear();
    for (auto &[c, arg] : held)
        c->putDone(arg, ok);
}
