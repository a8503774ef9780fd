/*
 * Provides the in-process test IOC and its helpers: two test device supports exported as dsets,
 * field reads and writes built on dbGetField and dbPutField, capture of a callback's thread output
 * and errlog text, and monitors that count posts. The async device leaves a read pending.
 * testAsyncComplete then hands it values and requests the record's processing again, which
 * finishes the read. A Monitor subscribes twice to one field, and its private marker subscription,
 * posted on demand, lets count and clear wait until every earlier post has been delivered.
 * TearDown stops the IOC only if start ran.
 */
#include "arrayTestSupport.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "callback.h"
#include "dbLock.h"
#include "dbStaticLib.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "epicsThread.h"
#include "errlog.h"
#include "iocInit.h"
#include "recGbl.h"
#include "recSup.h"
#include "aaiRecord.h"
#include "waveformRecord.h"
#include "testTemp.h"

extern "C" int arrayTest_registerRecordDeviceDriver(DBBASE *pbase);

// ---------------------------------------------------------------------------------------
// Test device supports

namespace {

template <class F>
DEVSUPFUN dfn(F f)
{
    // Device support tables hold untyped DEVSUPFUN slots, so each typed routine is cast into one;
    // the record support calls it back with its own record pointer type.
    return reinterpret_cast<DEVSUPFUN>(f);
}

// "Test Async": the first half of a read returns at once; testAsyncComplete finishes it.
struct AsyncPvt {
    // Passed to callbackRequestProcessCallback to process the record a second time; it sits in the
    // heap-held dpvt so it outlives each request.
    CALLBACK callback;
    // Values waiting for the second half of the read, stored by testAsyncComplete.
    std::vector<double> values;
};

long asyncInit(waveformRecord *prec)
{
    // One per record, made at init_record and kept in dpvt for the record's lifetime.
    auto *pvt = new AsyncPvt{};
    prec->dpvt = pvt;
    return 0;
}

long asyncRead(waveformRecord *prec)
{
    auto *pvt = static_cast<AsyncPvt *>(prec->dpvt);
    // First call: setting PACT marks the read as still in progress, so the record returns
    // unfinished; the call made after testAsyncComplete arrives with PACT already set and copies
    // the values.
    if (!prec->pact) {
        prec->pact = 1;
        return 0;
    }
    // Only DOUBLE records use this device.
    auto *buf = static_cast<double *>(prec->bptr);
    // No more than NELM are copied, e.g. 10 values into NELM 8 give NORD 8; an empty vector gives
    // NORD 0.
    size_t n = std::min<size_t>(pvt->values.size(), prec->nelm);
    for (size_t i = 0; i < n; ++i)
        buf[i] = pvt->values[i];
    prec->nord = static_cast<epicsUInt32>(n);
    return 0;
}

// "Test Buffer": VAL lives in storage of the device's own.
long bufferInit(aaiRecord *prec)
{
    // A zero-filled array of NELM doubles replaces the record's buffer, so VAL's address is this
    // storage, which DeviceSuppliedBuffer checks.
    prec->bptr = new double[prec->nelm]();
    static_cast<double *>(prec->bptr)[0] = 42.0;
    // The record holds one element, 42, from the start.
    prec->nord = 1;
    return 0;
}

// Nothing to read: VAL keeps what init_record put there.
long bufferRead(aaiRecord *) { return 0; }

} // namespace

extern "C" {

// The number 5 counts the slots that follow: report, init, init_record, get_ioint_info, then the
// read routine.
struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read_wf;
} devWfTestAsync = {5, nullptr, nullptr, dfn(asyncInit), nullptr, dfn(asyncRead)};
epicsExportAddress(dset, devWfTestAsync);

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read_aai;
} devAaiTestBuffer = {5, nullptr, nullptr, dfn(bufferInit), nullptr, dfn(bufferRead)};
epicsExportAddress(dset, devAaiTestBuffer);

} // extern "C"

// Call it only while the record waits after asyncRead's first half; the values are stored before
// the request so the processing it triggers copies them.
void testAsyncComplete(const std::string &name, const std::vector<double> &values)
{
    auto *prec = recordAs<waveformRecord>(name);
    auto *pvt = static_cast<AsyncPvt *>(prec->dpvt);
    pvt->values = values;
    callbackRequestProcessCallback(&pvt->callback, priorityLow, prec);
}

const double *testBufferOf(const std::string &name)
{
    return static_cast<const double *>(recordAs<aaiRecord>(name)->bptr);
}

// ---------------------------------------------------------------------------------------
// The IOC

void arrayStart(const std::vector<std::pair<std::string, std::string>> &dbFiles)
{
    recTestStart("arrayTest.dbd", arrayTest_registerRecordDeviceDriver, dbFiles);
}

void ArrayIoc::TearDown()
{
    // recTestStop runs only after a successful start; a SetUp that threw before start leaves
    // started_ false.
    if (started_)
        recTestStop();
    started_ = false;
}


std::vector<double> getArray(const std::string &pv, long max)
{
    dbAddr addr = addrOf(pv);
    // n goes in as the room in v and comes back as the count the field delivered, e.g. max 1000 on
    // NORD 3 gives 3, and v is cut to it.
    std::vector<double> v(static_cast<size_t>(max));
    long n = max;
    if (dbGetField(&addr, DBR_DOUBLE, v.data(), nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    v.resize(static_cast<size_t>(n));
    return v;
}

std::string getChars(const std::string &pv, long max)
{
    dbAddr addr = addrOf(pv);
    // Bytes, not text: the terminating NUL is kept, so a put of "hello" to a character array reads
    // back six bytes.
    std::string v(static_cast<size_t>(max), '\0');
    long n = max;
    if (dbGetField(&addr, DBR_CHAR, v.data(), nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    v.resize(static_cast<size_t>(n));
    return v;
}

long putArray(const std::string &pv, const std::vector<double> &values)
{
    dbAddr addr = addrOf(pv);
    // The element count comes from the vector, so an empty vector puts zero elements.
    return dbPutField(&addr, DBR_DOUBLE, values.data(), static_cast<long>(values.size()));
}

void processRecord(const std::string &name)
{
    if (putLong(name + ".PROC", 1))
        throw std::runtime_error("cannot process " + name);
}


// ---------------------------------------------------------------------------------------
// Output capture

namespace {

void logListener(void *user, const char *message)
{
    // One static mutex serializes appends to the capture string, whatever thread delivers the
    // messages.
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    *static_cast<std::string *>(user) += message;
}

} // namespace

Captured capture(const std::function<void()> &fn)
{
    Captured c;
    FILE *out = vexaTestTmpFile();
    FILE *err = vexaTestTmpFile();
    // Flushes messages queued before the capture so they stay out of c.log.
    errlogFlush();
    errlogAddListener(logListener, &c.log);
    epicsSetThreadStdout(out);
    epicsSetThreadStderr(err);
    try {
        fn();
    } catch (...) {
        // On an exception the thread's streams and the listener are restored before rethrowing, so
        // later tests print normally.
        epicsSetThreadStdout(nullptr);
        epicsSetThreadStderr(nullptr);
        errlogRemoveListeners(logListener, &c.log);
        throw;
    }
    epicsSetThreadStdout(nullptr);
    epicsSetThreadStderr(nullptr);
    // Flush again so messages logged by fn reach the listener before it is removed.
    errlogFlush();
    errlogRemoveListeners(logListener, &c.log);
    // Read back while the temporary files are still open.
    c.out = vexaTestReadBack(out);
    c.err = vexaTestReadBack(err);
    std::fclose(out);
    std::fclose(err);
    return c;
}

// ---------------------------------------------------------------------------------------
// Monitors

Monitor::Monitor(const std::string &pv, unsigned mask) : addr_(addrOf(pv))
{
    ctx_ = db_init_events();
    if (!ctx_ || db_start_events(ctx_, "arrayMonitor", nullptr, nullptr,
                                 epicsThreadPriorityMedium) != DB_EVENT_OK)
        throw std::runtime_error("cannot start an event context");
    // Both subscriptions share one context, so their callbacks run on its one event thread in
    // posting order.
    sub_ = db_add_event(ctx_, &addr_, onEvent, this, mask);
    // A mask that no post carries: only this monitor's own single posts reach the marker.
    marker_ = db_add_event(ctx_, &addr_, onMarker, this, 0x8000);
    if (!sub_ || !marker_)
        throw std::runtime_error("cannot subscribe to " + pv);
    db_event_enable(sub_);
    db_event_enable(marker_);
}

Monitor::~Monitor()
{
    db_cancel_event(sub_);
    db_cancel_event(marker_);
    // The subscriptions are cancelled before their context closes.
    db_close_events(ctx_);
}

void Monitor::onEvent(void *arg, dbAddr *, int, db_field_log *)
{
    auto *self = static_cast<Monitor *>(arg);
    std::lock_guard<std::mutex> g(self->m_);
    ++self->posts_;
}

void Monitor::onMarker(void *arg, dbAddr *, int, db_field_log *)
{
    auto *self = static_cast<Monitor *>(arg);
    {
        std::lock_guard<std::mutex> g(self->m_);
        ++self->markers_;
    }
    // Notify after releasing the lock, so the woken waiter finds the mutex free.
    self->cv_.notify_all();
}

void Monitor::settle()
{
    unsigned target;
    {
        std::lock_guard<std::mutex> g(m_);
        // The target is one past the markers already seen, so an earlier marker cannot end this
        // wait.
        target = markers_ + 1;
    }
    // Posted after everything before it, and delivered in order.
    db_post_single_event(marker_);
    std::unique_lock<std::mutex> lk(m_);
    // A ten-second limit turns a lost marker into an exception instead of a hang.
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return markers_ >= target; }))
        throw std::runtime_error("monitor marker never arrived");
}

size_t Monitor::count()
{
    // Settling first counts every post queued before this call.
    settle();
    std::lock_guard<std::mutex> g(m_);
    return posts_;
}

void Monitor::clear()
{
    // Settling before zeroing keeps earlier posts from landing after the reset.
    settle();
    std::lock_guard<std::mutex> g(m_);
    posts_ = 0;
}
