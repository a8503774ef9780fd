// The long integer output record: a 32-bit value clamped to drive limits and written out.
#include <cstdlib>
#include <cstring>

#include "alarm.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "menuIvoa.h"
#include "menuOmsl.h"
#include "limitAlarm.h"
#include "outputRec.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "longoutRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

// Device support table cast from DSET. Both init_record and process reject a table without
// write_longout.
struct longoutdset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_longout;
};

using recFn = long (*)(longoutRecord *);

longoutdset *devOf(longoutRecord *prec) { return reinterpret_cast<longoutdset *>(prec->dset); }

// Pass 1 loads a constant SIML, checks the device table, takes an initial VAL from a constant DOL
// and runs device init_record. It then seeds MLST, ALST and LALM from the resulting VAL.
long init_record(longoutRecord *prec, int pass)
{
    if (pass == 0)
        return 0;
    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);

    longoutdset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "longout: init_record");
        return S_dev_noDSET;
    }
    if (pdset->number < 5 || !pdset->write_longout) {
        recGblRecordError(S_dev_missingSup, prec, "longout: init_record");
        return S_dev_missingSup;
    }
    // UDF clears only when recGblInitConstantLink reports that the constant DOL actually loaded a
    // value into VAL.
    if (prec->dol.type == CONSTANT && recGblInitConstantLink(&prec->dol, DBF_LONG, &prec->val))
        prec->udf = 0;
    if (pdset->init_record) {
        long status = reinterpret_cast<recFn>(pdset->init_record)(prec);
        // 2 is the output supports' "nothing read back, VAL stays": no failure here either.
        if (status && status != 2)
            return status;
    }
    prec->mlst = prec->val;
    prec->alst = prec->val;
    prec->lalm = prec->val;
    return 0;
}

// With DRVL 0 and DRVH 100, a value of 150 becomes 100 and -5 becomes 0. With DRVH not above DRVL
// (for example both 0), the value passes unchanged.
void convert(longoutRecord *prec, epicsInt32 value)
{
    // Drive limits apply only when they make a range.
    if (prec->drvh > prec->drvl) {
        if (value > prec->drvh)
            value = prec->drvh;
        else if (value < prec->drvl)
            value = prec->drvl;
    }
    prec->val = value;
}


long writeValue(longoutRecord *prec)
{
    return writeOrSimulate(prec, devOf(prec)->write_longout, DBR_LONG, &prec->val);
}

void monitor(longoutRecord *prec) { limitAlarm::monitorIntegerValue(prec); }

// A missing device sets PACT and returns an error, so the record is not processed again.
long process(longoutRecord *prec)
{
    longoutdset *pdset = devOf(prec);
    unsigned char pact = prec->pact;
    long status = 0;
    if (!pdset || !pdset->write_longout) {
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "write_longout");
        return S_dev_missingSup;
    }

    // Only a fresh start reads DOL. The completion call of an asynchronous write leaves VAL as it
    // is.
    if (!prec->pact) {
        epicsInt32 value = prec->val;
        // DOL is read only in closed loop and only when it is not constant. Otherwise the current
        // VAL is clamped again.
        if (prec->dol.type != CONSTANT && prec->omsl == menuOmslclosed_loop) {
            status = dbGetLink(&prec->dol, DBR_LONG, &value, nullptr, nullptr);
            // A failed DOL read raises an INVALID link alarm, leaves VAL untouched and carries its
            // status into writeByIvoa.
            if (status == 0)
                prec->udf = 0;
            else
                recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
        }
        if (status == 0)
            convert(prec, value);
    }

    // Alarms are checked on the new VAL before the write, so the severity is already set when
    // writeByIvoa runs.
    limitAlarm::checkAlarms(prec);

    // writeByIvoa receives the DOL status and, as its alternative action, a lambda that sets VAL
    // to IVOV.
    status = writeByIvoa(prec, status, "longout:process Illegal IVOA field", writeValue,
                         [](longoutRecord *r) { r->val = r->ivov; });

    // A write that set PACT on a fresh start finishes in a later call. Time stamp, monitors and
    // the forward link wait until then.
    if (!pact && prec->pact)
        return 0;  // the device completes later
    prec->pact = 1;

    recGblGetTimeStamp(prec);
    monitor(prec);
    recGblFwdLink(prec);
    prec->pact = 0;
    return status;
}

bool isLimitField(const longoutRecord *prec, const void *pfield)
{
    return pfield == &prec->val || pfield == &prec->hihi || pfield == &prec->high ||
           pfield == &prec->low || pfield == &prec->lolo;
}

constexpr auto get_units = &limitAlarm::getUnits<longoutRecord>;

long get_graphic_double(dbAddr *paddr, dbr_grDouble *pgd)
{
    auto *prec = reinterpret_cast<longoutRecord *>(paddr->precord);
    return limitAlarm::getGraphicDouble<longoutRecord>(
        paddr, pgd, isLimitField(prec, paddr->pfield));
}

// For the limit fields, the control range follows what convert enforces. DRVL 0 and DRVH 100
// report 0..100 even if LOPR..HOPR is wider.
long get_control_double(dbAddr *paddr, dbr_ctrlDouble *pcd)
{
    auto *prec = reinterpret_cast<longoutRecord *>(paddr->precord);
    if (isLimitField(prec, paddr->pfield)) {
        // Clients may only drive within DRVL..DRVH when those make a range.
        if (prec->drvh > prec->drvl) {
            pcd->upper_ctrl_limit = prec->drvh;
            pcd->lower_ctrl_limit = prec->drvl;
        } else {
            pcd->upper_ctrl_limit = prec->hopr;
            pcd->lower_ctrl_limit = prec->lopr;
        }
    } else {
        recGblGetControlDouble(paddr, pcd);
    }
    return 0;
}

constexpr auto get_alarm_double = &limitAlarm::getAlarmDouble<longoutRecord>;

} // namespace

extern "C" {

rset longoutRSET = {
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
epicsExportAddress(rset, longoutRSET);

} // extern "C"
