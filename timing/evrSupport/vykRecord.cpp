// Record support of the vyk record: one device's beam-synchronous average for one event
// definition, read by its device support when the definition's averaging completes.
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "limitAlarm.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "vykRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

// Device support entry table reached through the record's DSET field; entries are positional, so
// read_vyk must stay the fifth routine after number.
struct vykdset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_vyk;
    DEVSUPFUN special_linconv;
};

vykdset *devOf(vykRecord *prec) { return reinterpret_cast<vykdset *>(prec->dset); }
// Index of the addressed field within the vyk record type, compared below against the generated
// vykRecordVAL and vykRecordRMS constants.
int fieldIndex(const dbAddr *paddr) { return paddr->pfldDes->indRecordType; }

long init_record(vykRecord *prec, int pass)
{
    // Device checks run only in the second call (pass 1); pass 0 returns at once with success.
    if (pass == 0)
        return 0;
    vykdset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "vyk: init_record");
        return S_dev_noDSET;
    }
    // A table declaring fewer than six entries, or lacking read_vyk, is refused, because process
    // calls read_vyk without checking it.
    if (pdset->number < 6 || !pdset->read_vyk) {
        recGblRecordError(S_dev_missingSup, prec, "vyk: init_record");
        return S_dev_missingSup;
    }
    // The device's own init_record status becomes the record's status; without one, initialisation
    // succeeds.
    if (pdset->init_record)
        return reinterpret_cast<long (*)(vykRecord *)>(pdset->init_record)(prec);
    return 0;
}

// A changed field is posted with value and log bits added to the alarm mask and copied into its
// last-value field; an unchanged one is posted only when alarms changed, with just those bits.
template <class T> void postIfChanged(vykRecord *prec, T *now, T *last, unsigned short mask)
{
    if (*now != *last) {
        db_post_events(prec, now, mask | DBE_VALUE | DBE_LOG);
        *last = *now;
    } else if (mask) {
        db_post_events(prec, now, mask);
    }
}

void monitor(vykRecord *prec)
{
    const unsigned short alarm = recGblResetAlarms(prec);
    unsigned short mask = alarm;
    // Deadband test: with MDEL 0.5 and MLST 1.0, a VAL of 1.4 posts nothing, while 1.6 posts
    // DBE_VALUE and moves MLST to 1.6; a negative MDEL posts on every process.
    if (std::fabs(prec->mlst - prec->val) > prec->mdel) {
        mask |= DBE_VALUE;
        prec->mlst = prec->val;
    }
    if (std::fabs(prec->alst - prec->val) > prec->adel) {
        mask |= DBE_LOG;
        prec->alst = prec->val;
    }
    if (mask)
        db_post_events(prec, &prec->val, mask);
    postIfChanged(prec, &prec->rms, &prec->rlst, alarm);
    postIfChanged(prec, &prec->cnt, &prec->clst, alarm);
    // NOCH and NORE ignore alarm changes and are posted only when they differ from their last
    // values.
    for (auto [now, last] : {std::pair{&prec->noch, &prec->lnoc}, std::pair{&prec->nore, &prec->lnor}})
        if (*now != *last) {
            db_post_events(prec, now, DBE_VALUE | DBE_LOG | DBE_ALARM);
            *last = *now;
        }
    // RCNT is compared after conversion to epicsInt32, the type of LRCT.
    if (static_cast<epicsInt32>(prec->rcnt) != prec->lrct) {
        db_post_events(prec, &prec->rcnt, DBE_VALUE | DBE_LOG | DBE_ALARM);
        prec->lrct = static_cast<epicsInt32>(prec->rcnt);
    }
}

long process(vykRecord *prec)
{
    prec->pact = TRUE;
    // The record's status is whatever read_vyk returns; UDF is cleared and the time stamp taken
    // regardless of it.
    long status = reinterpret_cast<long (*)(vykRecord *)>(devOf(prec)->read_vyk)(prec);
    prec->udf = FALSE;
    recGblGetTimeStamp(prec);
    monitor(prec);
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return status;
}

long get_units(dbAddr *paddr, char *units)
{
    auto *prec = reinterpret_cast<vykRecord *>(paddr->precord);
    std::strncpy(units, prec->egu, DB_UNITS_SIZE);
    return 0;
}

// VAL and RMS are the averaged results and get their own precision and limit handling.
bool isResult(const dbAddr *paddr)
{
    int i = fieldIndex(paddr);
    return i == vykRecordVAL || i == vykRecordRMS;
}

long get_precision(dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<vykRecord *>(paddr->precord);
    *precision = prec->prec;
    // Other fields start from PREC and let recGblGetPrec adjust it by field type.
    if (!isResult(paddr))
        recGblGetPrec(paddr, precision);
    return 0;
}

long get_graphic_double(dbAddr *paddr, struct dbr_grDouble *pgd)
{
    return limitAlarm::getGraphicDouble<vykRecord>(paddr, pgd, isResult(paddr));
}

long get_control_double(dbAddr *paddr, struct dbr_ctrlDouble *pcd)
{
    return limitAlarm::getControlDouble<vykRecord>(paddr, pcd, isResult(paddr));
}

} // namespace

#define R(f) reinterpret_cast<RECSUPFUN>(f)
extern "C" {
// Slots are positional in the rset layout; a null slot means the record type provides no routine
// for it.
rset vykRSET = {RSETNUMBER,
                nullptr,                   // report
                nullptr,                   // initialize
                R(init_record),
                R(process),
                nullptr,                   // special
                nullptr,                   // get_value
                nullptr,                   // cvt_dbaddr
                nullptr,                   // get_array_info
                nullptr,                   // put_array_info
                R(get_units),
                R(get_precision),
                nullptr,                   // get_enum_str
                nullptr,                   // get_enum_strs
                nullptr,                   // put_enum_str
                R(get_graphic_double),
                R(get_control_double),
                nullptr};                  // get_alarm_double
}
#undef R
epicsExportAddress(rset, vykRSET);
