// The long integer input record: a 32-bit value with alarm limits and integer deadbands.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "alarm.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "menuYesNo.h"
#include "limitAlarm.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "longinRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

// Device support table cast from DSET. init_record refuses a table with number below 5 or without
// read_longin. readValue calls read_longin without checking it again.
struct longindset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_longin;  // 0: VAL read
};

using recFn = long (*)(longinRecord *);

longindset *devOf(longinRecord *prec) { return reinterpret_cast<longindset *>(prec->dset); }

// In pass 1, constant simulation links are loaded once, the device table is checked and device
// init_record runs. Only on success are MLST, ALST and LALM seeded from VAL, so deadbands and
// hysteresis are measured from the initial value.
long init_record(longinRecord *prec, int pass)
{
    if (pass == 0)
        return 0;
    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
    if (prec->siol.type == CONSTANT)
        recGblInitConstantLink(&prec->siol, DBF_LONG, &prec->sval);

    longindset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "longin: init_record");
        return S_dev_noDSET;
    }
    if (pdset->number < 5 || !pdset->read_longin) {
        recGblRecordError(S_dev_missingSup, prec, "longin: init_record");
        return S_dev_missingSup;
    }
    if (pdset->init_record) {
        long status = reinterpret_cast<recFn>(pdset->init_record)(prec);
        // A non-zero device status stops initialisation before the monitor fields are seeded.
        if (status)
            return status;
    }
    prec->mlst = prec->val;
    prec->alst = prec->val;
    prec->lalm = prec->val;
    return 0;
}

long readValue(longinRecord *prec)
{
    longindset *pdset = devOf(prec);
    // With PACT set, this is the completion call of an asynchronous read, so the device is called
    // again directly without rereading SIML.
    if (prec->pact)
        return reinterpret_cast<recFn>(pdset->read_longin)(prec);

    long status = dbGetLink(&prec->siml, DBR_USHORT, &prec->simm, nullptr, nullptr);
    if (status)
        return status;
    // SIMM NO reads the device. YES takes SVAL through SIOL into VAL and raises the SIMS alarm.
    // Any other value gives an INVALID soft alarm and -1.
    if (prec->simm == menuYesNoNO)
        return reinterpret_cast<recFn>(pdset->read_longin)(prec);
    if (prec->simm != menuYesNoYES) {
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return -1;
    }
    status = dbGetLink(&prec->siol, DBR_LONG, &prec->sval, nullptr, nullptr);
    if (status == 0) {
        prec->val = prec->sval;
        prec->udf = 0;
    }
    recGblSetSevr(prec, SIMM_ALARM, prec->sims);
    return status;
}


void monitor(longinRecord *prec) { limitAlarm::monitorIntegerValue(prec); }

long process(longinRecord *prec)
{
    longindset *pdset = devOf(prec);
    // PACT before readValue tells a fresh start from a completion call. A device that sets PACT
    // during a fresh start has gone asynchronous.
    unsigned char pact = prec->pact;
    if (!pdset || !pdset->read_longin) {
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "read_longin");
        return S_dev_missingSup;
    }
    // The previous time stamp is saved for the alarm filter before recGblGetTimeStamp overwrites
    // TIME.
    epicsTimeStamp timeLast = prec->time;

    long status = readValue(prec);
    if (!pact && prec->pact)
        return 0;  // the device completes later
    prec->pact = 1;

    recGblGetTimeStamp(prec);
    // A successful read defines VAL even if the device left UDF set.
    if (status == 0)
        prec->udf = 0;
    // Alarms are checked before monitor, because monitor resets them into the mask it posts.
    limitAlarm::checkAlarms(prec, timeLast);
    monitor(prec);
    recGblFwdLink(prec);
    prec->pact = 0;
    return status;
}

// VAL and the four alarm limits share VAL's LOPR..HOPR range. Any other field falls back to its
// own limits.
bool isLimitField(const longinRecord *prec, const void *pfield)
{
    return pfield == &prec->val || pfield == &prec->hihi || pfield == &prec->high ||
           pfield == &prec->low || pfield == &prec->lolo;
}

constexpr auto get_units = &limitAlarm::getUnits<longinRecord>;

long get_graphic_double(dbAddr *paddr, dbr_grDouble *pgd)
{
    auto *prec = reinterpret_cast<longinRecord *>(paddr->precord);
    return limitAlarm::getGraphicDouble<longinRecord>(
        paddr, pgd, isLimitField(prec, paddr->pfield));
}

long get_control_double(dbAddr *paddr, dbr_ctrlDouble *pcd)
{
    auto *prec = reinterpret_cast<longinRecord *>(paddr->precord);
    return limitAlarm::getControlDouble<longinRecord>(
        paddr, pcd, isLimitField(prec, paddr->pfield));
}

constexpr auto get_alarm_double = &limitAlarm::getAlarmDouble<longinRecord>;

} // namespace

extern "C" {

rset longinRSET = {
    RSETNUMBER,
    nullptr,
    nullptr,
    reinterpret_cast<RECSUPFUN>(init_record),
    reinterpret_cast<RECSUPFUN>(process),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    reinterpret_cast<RECSUPFUN>(get_units),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    reinterpret_cast<RECSUPFUN>(get_graphic_double),
    reinterpret_cast<RECSUPFUN>(get_control_double),
    reinterpret_cast<RECSUPFUN>(get_alarm_double),
};
epicsExportAddress(rset, longinRSET);

} // extern "C"
