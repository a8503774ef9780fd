/*
 * Provides the shared side of these record tests: multiStart starts an IOC from one database file
 * with multiTest.dbd, processRecord processes a record through its PROC field, and two families of
 * mbbo, mbboDirect and longout device support give the databases predictable init and write
 * behaviour. Monitor subscribes to one field on its own event context and collects each posted
 * value as a number. To know that all earlier events have arrived, it also subscribes to its
 * record's DESC and posts a single marker event there; values() and clear() each wait for that
 * marker before reading or emptying the list.
 */
#include "multiTestSupport.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "callback.h"
#include "dbLock.h"
#include "dbStaticLib.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsThread.h"
#include "errlog.h"
#include "iocInit.h"
#include "longoutRecord.h"
#include "mbboDirectRecord.h"
#include "mbboRecord.h"

// multiStart hands this to recTestStart together with multiTest.dbd.
extern "C" int multiTest_registerRecordDeviceDriver(DBBASE *pbase);

// ---------------------------------------------------------------------------------------
// Test devices: RVAL from the database is the output's present state; writes show in RBV.

namespace {

template <class Rec> long readbackInit(Rec *prec)
{
    // RBV starts at the RVAL the database gave; returning 0 lets the record derive VAL from it, as
    // mbboDReadback's RVAL 0x5A0 becomes VAL 0x5a.
    prec->rbv = prec->rval;
    return 0;
}

template <class Rec> long readbackWrite(Rec *prec)
{
    prec->rbv = prec->rval & prec->mask;
    return 0;
}

// "Test Init Answer": init_record answers what DESC says (a number, or the name of a status),
// leaving VAL as the database loaded it; writes do nothing.
template <class Rec> long answerInit(Rec *prec)
{
    // The status name is matched exactly; any other DESC goes to strtol with base 0, so "5" gives
    // 5, a 0x prefix reads as hex, and text that is no number gives 0.
    if (std::strcmp(prec->desc, "S_db_badField") == 0)
        return S_db_badField;
    return std::strtol(prec->desc, nullptr, 0);
}

template <class Rec> long answerWrite(Rec *) { return 0; }

template <class F> DEVSUPFUN dfn(F f) { return reinterpret_cast<DEVSUPFUN>(f); }

} // namespace

extern "C" {

// 5 counts the function slots that follow, and record support finds each function by its slot;
// epicsExportAddress publishes each table under its name.
struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, write_mbbo;
} devMbboTestReadback = {5, nullptr, nullptr, dfn(readbackInit<mbboRecord>), nullptr,
                         dfn(readbackWrite<mbboRecord>)};
epicsExportAddress(dset, devMbboTestReadback);

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, write_mbbo;
} devMbboDirectTestReadback = {5, nullptr, nullptr, dfn(readbackInit<mbboDirectRecord>), nullptr,
                               dfn(readbackWrite<mbboDirectRecord>)};
epicsExportAddress(dset, devMbboDirectTestReadback);

struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, write;
} devLoTestInitAnswer = {5, nullptr, nullptr, dfn(answerInit<longoutRecord>), nullptr,
                         dfn(answerWrite<longoutRecord>)},
  devMbboTestInitAnswer = {5, nullptr, nullptr, dfn(answerInit<mbboRecord>), nullptr,
                           dfn(answerWrite<mbboRecord>)},
  devMbboDirectTestInitAnswer = {5, nullptr, nullptr, dfn(answerInit<mbboDirectRecord>), nullptr,
                                 dfn(answerWrite<mbboDirectRecord>)};
epicsExportAddress(dset, devLoTestInitAnswer);
epicsExportAddress(dset, devMbboTestInitAnswer);
epicsExportAddress(dset, devMbboDirectTestInitAnswer);

} // extern "C"

// ---------------------------------------------------------------------------------------
// The IOC

void multiStart(const std::string &dbFile, const std::string &macros)
{
    recTestStart("multiTest.dbd", multiTest_registerRecordDeviceDriver, {{dbFile, macros}});
}


void processRecord(const std::string &name)
{
    // A put to PROC processes the record; a nonzero status throws, so a test stops rather than
    // checking a record that never ran.
    if (putLong(name + ".PROC", 1))
        throw std::runtime_error("cannot process " + name);
}


// ---------------------------------------------------------------------------------------
// Monitors

Monitor::Monitor(const std::string &pv, unsigned mask)
    : addr_(addrOf(pv)), markerAddr_(addrOf(std::string(addr_.precord->name) + ".DESC"))
{
    // Each monitor runs its own event context and thread; failing to create or start it throws.
    ctx_ = db_init_events();
    if (!ctx_ || db_start_events(ctx_, "multiMonitor", nullptr, nullptr,
                                 epicsThreadPriorityMedium) != DB_EVENT_OK)
        throw std::runtime_error("cannot start an event context");
    sub_ = db_add_event(ctx_, &addr_, onEvent, this, mask);
    // Markers go through the same queue: once one arrives, everything before it has.
    // A mask that no post carries: only this monitor's own single posts reach the marker.
    marker_ = db_add_event(ctx_, &markerAddr_, onMarker, this, 0x8000);
    if (!sub_ || !marker_)
        throw std::runtime_error("cannot subscribe to " + pv);
    db_event_enable(sub_);
    db_event_enable(marker_);
    clear();  // drop the initial values
}

Monitor::~Monitor()
{
    db_cancel_event(sub_);
    db_cancel_event(marker_);
    db_close_events(ctx_);
}

void Monitor::onEvent(void *arg, dbAddr *, int, db_field_log *pfl)
{
    auto *self = static_cast<Monitor *>(arg);
    long v = 0;
    // The value is read from the field log by the field's DBF type; a null log or any other type
    // is recorded as 0.
    if (pfl) {
        switch (self->addr_.field_type) {
        case DBF_LONG: v = pfl->field.dbf_long; break;
        case DBF_ULONG: v = static_cast<long>(pfl->field.dbf_ulong); break;
        case DBF_SHORT: v = pfl->field.dbf_short; break;
        case DBF_USHORT: v = pfl->field.dbf_ushort; break;
        case DBF_UCHAR: v = pfl->field.dbf_uchar; break;
        case DBF_ENUM:
        case DBF_MENU: v = pfl->field.dbf_enum; break;
        default: break;
        }
    }
    // Guarded because callbacks run on the event thread while the test thread reads the list.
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
        // The target is fixed before posting, so only this call's marker ends the wait; without it
        // for 10 seconds the call throws.
        target = markers_ + 1;
    }
    db_post_single_event(marker_);
    std::unique_lock<std::mutex> lk(m_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return markers_ >= target; }))
        throw std::runtime_error("monitor marker never arrived");
}

std::vector<long> Monitor::values()
{
    settle();
    std::lock_guard<std::mutex> g(m_);
    return values_;
}

void Monitor::clear()
{
    settle();
    std::lock_guard<std::mutex> g(m_);
    // Settling first means values posted before the call are dropped here rather than showing up
    // afterwards.
    values_.clear();
}
