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

constexpr double kFullScale = 4095.0;

long adcLinconv(aiRecord *prec, int after)
{
    if (!after)
        return 0;
    prec->eslo = (prec->eguf - prec->egul) / kFullScale;
    prec->eoff = prec->egul;
    return 0;
}

long adcInit(aiRecord *prec)
{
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

// "Test Async": the first half of a read returns at once; testAsyncComplete finishes it.
struct AsyncPvt {
    CALLBACK callback;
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
    if (prec->pact) {
        prec->rval = pvt->rval;
        return 0;
    }
    prec->pact = 1;
    return 0;
}

template <class F>
DEVSUPFUN dfn(F f)
{
    return reinterpret_cast<DEVSUPFUN>(f);
}

} // namespace

extern "C" {

struct {
    long number;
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
} devAiTestAsync = {6, nullptr, nullptr, dfn(asyncInit), nullptr, dfn(asyncRead), nullptr};
epicsExportAddress(dset, devAiTestAsync);

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, write_bo;
} devBoTestReadback = {5, nullptr, nullptr, dfn(boReadbackInit), nullptr, dfn(boReadbackWrite)};
epicsExportAddress(dset, devBoTestReadback);

} // extern "C"

void testAsyncComplete(const std::string &name, long rval)
{
    auto *prec = recordAs<aiRecord>(name);
    auto *pvt = static_cast<AsyncPvt *>(prec->dpvt);
    pvt->rval = rval;
    callbackRequestProcessCallback(&pvt->callback, priorityLow, prec);
}

// ---------------------------------------------------------------------------------------
// The IOC

void analogStart(const std::vector<std::pair<std::string, std::string>> &dbFiles)
{
    const std::string dir = VEXA_TEST_DIR;
    const std::string path = dir + ":" + VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR "/base/db";
    if (dbReadDatabase(&pdbbase, "analogTest.dbd", path.c_str(), nullptr))
        throw std::runtime_error("analogTest.dbd does not load");
    if (analogTest_registerRecordDeviceDriver(pdbbase))
        throw std::runtime_error("analogTest registration failed");
    for (const auto &f : dbFiles) {
        const std::string file = dir + "/" + f.first;
        if (dbLoadRecords(file.c_str(), f.second.empty() ? nullptr : f.second.c_str()))
            throw std::runtime_error(f.first + " (" + f.second + ") does not load");
    }
    if (iocInit())
        throw std::runtime_error("iocInit failed");
}

void analogStop()
{
    iocShutdown();
    errlogFlush();
    dbFreeBase(pdbbase);
    pdbbase = nullptr;
}

void AnalogIoc::TearDown()
{
    if (started_)
        analogStop();
    started_ = false;
}

dbAddr addrOf(const std::string &pv)
{
    dbAddr addr;
    if (dbNameToAddr(pv.c_str(), &addr))
        throw std::runtime_error("no PV " + pv);
    return addr;
}

dbCommon *recordOf(const std::string &name) { return addrOf(name).precord; }

double getDouble(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    double v = 0;
    long n = 1;
    if (dbGetField(&addr, DBR_DOUBLE, &v, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    return v;
}

long getLong(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    epicsInt32 v = 0;
    long n = 1;
    if (dbGetField(&addr, DBR_LONG, &v, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    return v;
}

std::string getString(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    char buf[MAX_STRING_SIZE] = {};
    long n = 1;
    if (dbGetField(&addr, DBR_STRING, buf, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    return std::string(buf, strnlen(buf, sizeof buf));
}

long putDouble(const std::string &pv, double value)
{
    dbAddr addr = addrOf(pv);
    return dbPutField(&addr, DBR_DOUBLE, &value, 1);
}

long putLong(const std::string &pv, long value)
{
    dbAddr addr = addrOf(pv);
    epicsInt32 v = static_cast<epicsInt32>(value);
    return dbPutField(&addr, DBR_LONG, &v, 1);
}

long putString(const std::string &pv, const std::string &value)
{
    dbAddr addr = addrOf(pv);
    char buf[MAX_STRING_SIZE] = {};
    std::strncpy(buf, value.c_str(), sizeof buf - 1);
    return dbPutField(&addr, DBR_STRING, buf, 1);
}

long processRecord(const std::string &name) { return putLong(name + ".PROC", 1); }

std::string statOf(const std::string &name) { return getString(name + ".STAT"); }
std::string sevrOf(const std::string &name) { return getString(name + ".SEVR"); }

void analogSync()
{
    for (int i = 0; i < 3; ++i) {
        callbackSync();
        epicsThreadSleep(0.005);
    }
}

bool waitFor(const std::function<bool()> &pred)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Monitors

Monitor::Monitor(const std::string &pv, unsigned mask) : addr_(addrOf(pv))
{
    ctx_ = db_init_events();
    if (!ctx_ || db_start_events(ctx_, "analogMonitor", nullptr, nullptr,
                                 epicsThreadPriorityMedium) != DB_EVENT_OK)
        throw std::runtime_error("cannot start an event context");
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
    db_close_events(ctx_);
}

void Monitor::onEvent(void *arg, dbAddr *paddr, int, db_field_log *pfl)
{
    auto *self = static_cast<Monitor *>(arg);
    double v = 0;
    if (pfl) {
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
    self->cv_.notify_all();
}

void Monitor::settle()
{
    unsigned target;
    {
        std::lock_guard<std::mutex> g(m_);
        target = markers_ + 1;
    }
    // Posted after everything before it, and delivered in order.
    db_post_single_event(marker_);
    std::unique_lock<std::mutex> lk(m_);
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
    values_.clear();
}
