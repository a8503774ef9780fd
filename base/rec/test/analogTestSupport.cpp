/*
 * Sets up the test device supports, starts and stops the IOC, and records posted events. The
 * Monitor opens its own event context with two subscriptions. One collects posts under the
 * caller's mask. The other is a marker, and settle() posts it and then waits for it to arrive.
 * Because events are delivered in order, values(), count() and clear() see every post queued
 * before them. For an async read, the first asyncRead sets PACT and returns. testAsyncComplete
 * then stores a raw value and requests a process callback, which calls asyncRead again with PACT
 * set.
 */
#include "analogTestSupport.h"

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "alarm.h"
#include "callback.h"
#include "dbLock.h"
#include "dbStaticLib.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsThread.h"
#include "errlog.h"
#include "iocInit.h"
#include "menuAlarmSevr.h"
#include "menuAlarmStat.h"
#include "recGbl.h"
#include "recSup.h"
#include "aiRecord.h"
#include "aoRecord.h"
#include "boRecord.h"

extern "C" int analogTest_registerRecordDeviceDriver(DBBASE *pbase);

// ---------------------------------------------------------------------------------------
// Test device supports

namespace {

// Linear conversion maps raw 0..4095 onto EGUL..EGUF. For example, EGUL=0 and EGUF=10 give
// ESLO=10/4095 and EOFF=0, so raw 4095 reads as 10.
constexpr double kFullScale = 4095.0;

long adcLinconv(aiRecord *prec, int after)
{
    // Called with after=0 before a conversion-field change and with after=1 after it. Only the
    // second call recomputes.
    if (!after)
        return 0;
    prec->eslo = (prec->eguf - prec->egul) / kFullScale;
    prec->eoff = prec->egul;
    return 0;
}

long adcInit(aiRecord *prec)
{
    // Computes the slope once at initialisation, so conversion works before LINR or EGU is ever
    // changed.
    adcLinconv(prec, 1);
    return 0;
}

long adcRead(aiRecord *) { return 0; }  // RVAL is what was put; convert it

long dacLinconv(aoRecord *prec, int after)
{
    if (!after)
        return 0;
    prec->eslo = (prec->eguf - prec->egul) / kFullScale;
    prec->eoff = prec->egul;
    return 0;
}

long dacInit(aoRecord *prec)
{
    dacLinconv(prec, 1);
    prec->rbv = prec->rval;
    return 0;  // RVAL (from the database) is the output's present value
}

long dacWrite(aoRecord *prec)
{
    // The readback echoes the raw value just written.
    prec->rbv = prec->rval;
    return 0;
}

long boReadbackInit(boRecord *prec)
{
    prec->rbv = prec->rval;
    return 0;
}

long boReadbackWrite(boRecord *prec)
{
    prec->rbv = prec->rval;
    return 0;
}

// "Test Engineering": the device puts VAL itself and answers 2 (no conversion) from both
// init_record and read.
long engineeringInit(aiRecord *prec)
{
    // init_record and read set different values (5 and 7), so tests can tell which one ran.
    // Clearing UDF marks VAL as defined.
    prec->val = 5;
    prec->udf = 0;
    return 2;
}

long engineeringRead(aiRecord *prec)
{
    prec->val = 7;
    prec->udf = 0;
    return 2;
}

// "Test Async": the first half of a read returns at once; testAsyncComplete finishes it.
struct AsyncPvt {
    CALLBACK callback;
    // Raw value staged by testAsyncComplete for the second half of the read.
    long rval;
};

long asyncInit(aiRecord *prec)
{
    auto *pvt = new AsyncPvt{};
    callbackSetCallback(nullptr, &pvt->callback);
    prec->dpvt = pvt;
    return 0;
}

long asyncRead(aiRecord *prec)
{
    auto *pvt = static_cast<AsyncPvt *>(prec->dpvt);
    // Re-entered from the process callback with PACT still set: it hands over the staged raw value
    // and returns 0, so the record converts it and completes.
    if (prec->pact) {
        prec->rval = pvt->rval;
        return 0;
    }
    // Setting PACT makes record processing return without completing, and the read stays pending.
    prec->pact = 1;
    return 0;
}

template <class F>
DEVSUPFUN dfn(F f)
{
    // Lets the dset tables hold typed functions as DEVSUPFUN.
    return reinterpret_cast<DEVSUPFUN>(f);
}

} // namespace

extern "C" {

struct {
    long number;
    // number counts the function pointers that follow. The read entry comes fifth and the
    // linear-conversion entry last.
    DEVSUPFUN report, init, init_record, get_ioint_info, read_ai, special_linconv;
} devAiTestAdc = {6, nullptr, nullptr, dfn(adcInit), nullptr, dfn(adcRead), dfn(adcLinconv)};
epicsExportAddress(dset, devAiTestAdc);

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, write_ao, special_linconv;
} devAoTestDac = {6, nullptr, nullptr, dfn(dacInit), nullptr, dfn(dacWrite), dfn(dacLinconv)};
epicsExportAddress(dset, devAoTestDac);

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read_ai, special_linconv;
} devAiTestEngineering = {6, nullptr, nullptr, dfn(engineeringInit), nullptr, dfn(engineeringRead),
                          nullptr};
epicsExportAddress(dset, devAiTestEngineering);

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read_ai, special_linconv;
} devAiTestAsync = {6, nullptr, nullptr, dfn(asyncInit), nullptr, dfn(asyncRead), nullptr};
epicsExportAddress(dset, devAiTestAsync);

struct {
    long number;
    // The bo table has five entries and no conversion routine.
    DEVSUPFUN report, init, init_record, get_ioint_info, write_bo;
} devBoTestReadback = {5, nullptr, nullptr, dfn(boReadbackInit), nullptr, dfn(boReadbackWrite)};
epicsExportAddress(dset, devBoTestReadback);

} // extern "C"

void testAsyncComplete(const std::string &name, long rval)
{
    // Expects a "Test Async" ai whose read is pending, since dpvt must be the AsyncPvt set by
    // asyncInit.
    auto *prec = recordAs<aiRecord>(name);
    auto *pvt = static_cast<AsyncPvt *>(prec->dpvt);
    pvt->rval = rval;
    callbackRequestProcessCallback(&pvt->callback, priorityLow, prec);
}

// ---------------------------------------------------------------------------------------
// The IOC

void analogStart(const std::vector<std::pair<std::string, std::string>> &dbFiles)
{
    recTestStart("analogTest.dbd", analogTest_registerRecordDeviceDriver, dbFiles);
}

void AnalogIoc::TearDown()
{
    // started_ is set only after analogStart returns, so a start that threw does not lead to a
    // stop.
    if (started_)
        recTestStop();
    started_ = false;
}


// Writing 1 to PROC processes the record. The status returned is the put's.
long processRecord(const std::string &name) { return putLong(name + ".PROC", 1); }


// ---------------------------------------------------------------------------------------
// Monitors

Monitor::Monitor(const std::string &pv, unsigned mask) : addr_(addrOf(pv))
{
    // Each Monitor has its own event context and thread, and both callbacks run on that thread.
    ctx_ = db_init_events();
    if (!ctx_ || db_start_events(ctx_, "analogMonitor", nullptr, nullptr,
                                 epicsThreadPriorityMedium) != DB_EVENT_OK)
        throw std::runtime_error("cannot start an event context");
    sub_ = db_add_event(ctx_, &addr_, onEvent, this, mask);
    // A mask that no post carries: only this monitor's own single posts reach the marker.
    marker_ = db_add_event(ctx_, &addr_, onMarker, this, 0x8000);
    if (!sub_ || !marker_)
        throw std::runtime_error("cannot subscribe to " + pv);
    // Enabled only after both subscriptions exist.
    db_event_enable(sub_);
    db_event_enable(marker_);
}

Monitor::~Monitor()
{
    // Subscriptions are cancelled before their context is closed.
    db_cancel_event(sub_);
    db_cancel_event(marker_);
    db_close_events(ctx_);
}

void Monitor::onEvent(void *arg, dbAddr *paddr, int, db_field_log *pfl)
{
    auto *self = static_cast<Monitor *>(arg);
    double v = 0;
    if (pfl) {
        // Converts the logged value by the field's type. A missing log or any other type records
        // 0.
        switch (self->addr_.field_type) {
        case DBF_DOUBLE: v = pfl->field.dbf_double; break;
        case DBF_FLOAT: v = pfl->field.dbf_float; break;
        case DBF_LONG: v = pfl->field.dbf_long; break;
        case DBF_ULONG: v = pfl->field.dbf_ulong; break;
        case DBF_SHORT: v = pfl->field.dbf_short; break;
        case DBF_USHORT: v = pfl->field.dbf_ushort; break;
        case DBF_ENUM:
        case DBF_MENU: v = pfl->field.dbf_enum; break;
        default: break;
        }
    }
    // The lock is needed because the event thread appends while the test thread reads or clears.
    std::lock_guard<std::mutex> g(self->m_);
    self->values_.push_back(v);
}

void Monitor::onMarker(void *arg, dbAddr *, int, db_field_log *)
{
    auto *self = static_cast<Monitor *>(arg);
    {
        std::lock_guard<std::mutex> g(self->m_);
        ++self->markers_;
    }
    // Notifies after unlocking, so the waiter can take the mutex at once.
    self->cv_.notify_all();
}

void Monitor::settle()
{
    unsigned target;
    {
        std::lock_guard<std::mutex> g(m_);
        // The target is taken before posting, so a marker that arrives quickly still satisfies the
        // wait.
        target = markers_ + 1;
    }
    // Posted after everything before it, and delivered in order.
    db_post_single_event(marker_);
    std::unique_lock<std::mutex> lk(m_);
    // Throws if the marker is not delivered within 10 seconds.
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return markers_ >= target; }))
        throw std::runtime_error("monitor marker never arrived");
}

std::vector<double> Monitor::values()
{
    settle();
    std::lock_guard<std::mutex> g(m_);
    return values_;
}

size_t Monitor::count() { return values().size(); }

void Monitor::clear()
{
    settle();
    std::lock_guard<std::mutex> g(m_);
    // Posts queued before the clear were settled first, so they are dropped, not counted later.
    values_.clear();
}
