// The binary output record: a two-state output, optionally momentary (HIGH seconds).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "alarm.h"
#include "callback.h"
#include "binaryStates.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "dbLock.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "menuIvoa.h"
#include "menuOmsl.h"
#include "outputRec.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "boRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

// Layout of the device support table read through DSET. A NUMBER below 5 or a missing write_bo is
// refused at initialisation.
struct bodset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;  // 0: RVAL holds a read-back to turn into VAL, 2: keep VAL
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_bo;
};

using recFn = long (*)(boRecord *);

// Kept in RPVT: the delayed callback that drops a momentary output back to 0.
struct boPvt {
    CALLBACK callback;
    // The callback's user pointer is this block, so highEnded needs this back pointer to reach the
    // record.
    boRecord *prec;
};

bodset *devOf(boRecord *prec) { return reinterpret_cast<bodset *>(prec->dset); }

// With MASK set, RVAL is MASK or 0; without it, RVAL copies VAL. Example: MASK 0x8 with VAL 1
// gives RVAL 8, and VAL 0 gives 0.
void setRval(boRecord *prec)
{
    if (prec->mask)
        prec->rval = prec->val ? prec->mask : 0;
    else
        prec->rval = prec->val;
}

void requestHighEnd(boRecord *prec)
{
    auto *pvt = static_cast<boPvt *>(prec->rpvt);
    // The return to 0 runs at the record's own callback priority.
    callbackSetPriority(prec->prio, &pvt->callback);
    // Beyond a few decades is forever; the timer must not overflow.
    callbackRequestDelayed(&pvt->callback, std::min(prec->high, 1e9));
}

// Runs on a callback thread, so it takes the record lock before touching any field. When the
// record is idle it forces VAL to 0 and processes the record. When busy it reschedules only while
// VAL is 1 and HIGH is positive; otherwise the drop is abandoned.
void highEnded(CALLBACK *pcb)
{
    void *user;
    callbackGetUser(user, pcb);
    boRecord *prec = static_cast<boPvt *>(user)->prec;
    dbScanLock(reinterpret_cast<dbCommon *>(prec));
    if (prec->pact) {
        // Busy (an asynchronous write): try again a period later.
        if (prec->val == 1 && prec->high > 0)
            requestHighEnd(prec);
    } else {
        prec->val = 0;
        dbProcess(reinterpret_cast<dbCommon *>(prec));
    }
    dbScanUnlock(reinterpret_cast<dbCommon *>(prec));
}

// VAL goes out as DBR_USHORT together with the device's write_bo.
long writeValue(boRecord *prec)
{
    return writeOrSimulate(prec, devOf(prec)->write_bo, DBR_USHORT, &prec->val);
}

// Severity ZSV applies in state 0 and OSV in any other state. Example: LALM 0 and VAL 1 raise
// COS_ALARM with COSV and set LALM to 1, so the next processing at 1 raises no COS_ALARM.
void checkAlarms(boRecord *prec)
{
    const epicsEnum16 val = prec->val;
    if (prec->udf)
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
    recGblSetSevr(prec, STATE_ALARM, val == 0 ? prec->zsv : prec->osv);
    // A change of state alarms once, on the processing that sees it.
    if (val == prec->lalm)
        return;
    recGblSetSevr(prec, COS_ALARM, prec->cosv);
    prec->lalm = val;
}

void monitor(boRecord *prec) { monitorDiscreteOutput(prec); }

// Work is done on pass 1 only. If device init_record returns 0, RVAL was read back and VAL becomes
// 1 for any nonzero RVAL. A return of 2 keeps VAL and counts as success. Any other code is still
// returned, but only after the fields below are set.
long init_record(boRecord *prec, int pass)
{
    if (pass == 0)
        return 0;

    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);

    bodset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "bo: init_record");
        return S_dev_noDSET;
    }
    if (pdset->number < 5 || !pdset->write_bo) {
        recGblRecordError(S_dev_missingSup, prec, "bo: init_record");
        return S_dev_missingSup;
    }
    if (prec->dol.type == CONSTANT) {
        epicsUInt16 ival = 0;
        if (recGblInitConstantLink(&prec->dol, DBF_USHORT, &ival)) {
            prec->val = ival ? 1 : 0;
            prec->udf = 0;
        }
    }

    // Holds the callback used by highEnded. It is prepared before device init_record runs.
    auto *pvt = static_cast<boPvt *>(std::calloc(1, sizeof(boPvt)));
    if (!pvt) {
        recGblRecordError(S_rec_outMem, prec, "bo: init_record");
        return S_rec_outMem;
    }
    pvt->prec = prec;
    callbackSetCallback(highEnded, &pvt->callback);
    callbackSetUser(pvt, &pvt->callback);
    prec->rpvt = pvt;

    long status = 0;
    if (pdset->init_record) {
        status = reinterpret_cast<recFn>(pdset->init_record)(prec);
        if (status == 0) {
            prec->val = prec->rval ? 1 : 0;
            prec->udf = 0;
        } else if (status == 2) {
            status = 0;
        }
    }
    // RVAL is rebuilt from VAL, so a read-back RVAL of 5 with MASK 4 ends as VAL 1 and RVAL 4.
    // Seeding LALM from VAL keeps the first processing from raising a change-of-state alarm.
    setRval(prec);
    prec->mlst = prec->val;
    prec->lalm = prec->val;
    prec->oraw = prec->rval;
    prec->orbv = prec->rbv;
    return status;
}

long process(boRecord *prec)
{
    bodset *pdset = devOf(prec);
    // PACT at entry tells a fresh processing apart from the completion of an asynchronous write.
    const unsigned char pact = prec->pact;
    long status = 0;
    if (!pdset || !pdset->write_bo) {
        // PACT is left set when the write routine is missing.
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "write_bo");
        return S_dev_missingSup;
    }

    if (!prec->pact) {
        // In closed loop, VAL is read from DOL only on a fresh processing. A failed read raises
        // LINK_ALARM, and its status is passed on to writeByIvoa.
        if (prec->dol.type != CONSTANT && prec->omsl == menuOmslclosed_loop) {
            epicsUInt16 val;
            prec->pact = 1;
            status = dbGetLink(&prec->dol, DBR_USHORT, &val, nullptr, nullptr);
            prec->pact = 0;
            if (status == 0) {
                prec->val = val;
                prec->udf = 0;
            } else {
                recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
            }
        }
        setRval(prec);
    }

    checkAlarms(prec);

    // The lambda replaces VAL with IVOV and rebuilds RVAL to match.
    status = writeByIvoa(prec, status, "bo:process Illegal IVOA field", writeValue,
                         [](boRecord *r) {
                             r->val = r->ivov;
                             setRval(r);
                         });

    if (!pact && prec->pact)
        return 0;  // the device finishes later
    prec->pact = 1;

    recGblGetTimeStamp(prec);
    // A momentary output schedules its own return to 0 after HIGH seconds, each time it is
    // processed at 1.
    if (prec->val == 1 && prec->high > 0)
        requestHighEnd(prec);
    monitor(prec);
    recGblFwdLink(prec);

    prec->pact = 0;
    return status;
}

long get_precision(const dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<boRecord *>(paddr->precord);
    // HIGH, in seconds, is shown with two decimals; every other field uses the database's default
    // precision.
    if (paddr->pfield == &prec->high) {
        *precision = 2;
        return 0;
    }
    recGblGetPrec(paddr, precision);
    return 0;
}

long get_control_double(dbAddr *paddr, dbr_ctrlDouble *pcd)
{
    auto *prec = reinterpret_cast<boRecord *>(paddr->precord);
    // VAL is limited to the two states 0 and 1.
    if (paddr->pfield == &prec->val) {
        pcd->upper_ctrl_limit = 1.0;
        pcd->lower_ctrl_limit = 0.0;
    } else {
        recGblGetControlDouble(paddr, pcd);
    }
    return 0;
}

// The shared ZNAM/ONAM conversions, instantiated for bo.
constexpr auto get_enum_str = &binaryStates::getEnumStr<boRecord>;

constexpr auto get_enum_strs = &binaryStates::getEnumStrs<boRecord>;

constexpr auto put_enum_str = &binaryStates::putEnumStr<boRecord>;

// Casts each handler to the generic table type, so the caller must invoke it through its real
// signature.
template <class F>
RECSUPFUN fn(F f)
{
    return reinterpret_cast<RECSUPFUN>(f);
}

} // namespace

extern "C" {

// Slots follow the rset order; a null slot is a service this record does not provide.
rset boRSET = {
    RSETNUMBER,
    nullptr,                   // report
    nullptr,                   // init
    fn(init_record),
    fn(process),
    nullptr,                   // special
    nullptr,                   // get_value
    nullptr,                   // cvt_dbaddr
    nullptr,                   // get_array_info
    nullptr,                   // put_array_info
    nullptr,                   // get_units
    fn(get_precision),
    fn(get_enum_str),
    fn(get_enum_strs),
    fn(put_enum_str),
    nullptr,                   // get_graphic_double
    fn(get_control_double),
    nullptr,                   // get_alarm_double
};
epicsExportAddress(rset, boRSET);

} // extern "C"
