// Limit alarms (HIHI, HIGH, LOW, LOLO with HYST and LALM), the alarm filter (AFTC) and the
// record support entries of the record types that have them. Internal.
#ifndef INC_limitAlarm_H
#define INC_limitAlarm_H

#include <cmath>
#include <cstdlib>
#include <type_traits>

#include <cstring>

#include "alarm.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "epicsTime.h"
#include "epicsTypes.h"
#include "recGbl.h"

namespace limitAlarm {

// In the order the alarm filter averages them.
enum Range { rangeLolo = 1, rangeLow, rangeNormal, rangeHigh, rangeHihi };

// The range VAL is in. A limit that is in alarm (LALM) holds until VAL is HYST inside it.
template <class Rec>
int rangeOf(const Rec *prec)
{
    using V = std::remove_cv_t<decltype(prec->val)>;
    // Integer limits are compared in 64 bits so that the hysteresis cannot overflow.
    using W = std::conditional_t<std::is_integral_v<V>, epicsInt64, double>;
    const W val = prec->val, hyst = prec->hyst, lalm = prec->lalm;
    auto above = [&](W lim) { return val >= lim || (lalm == lim && val >= lim - hyst); };
    auto below = [&](W lim) { return val <= lim || (lalm == lim && val <= lim + hyst); };
    if (prec->hhsv && above(prec->hihi))
        return rangeHihi;
    if (prec->llsv && below(prec->lolo))
        return rangeLolo;
    if (prec->hsv && above(prec->high))
        return rangeHigh;
    if (prec->lsv && below(prec->low))
        return rangeLow;
    return rangeNormal;
}

// Raises the alarm of a range and remembers the limit in alarm for the hysteresis.
template <class Rec>
void raise(Rec *prec, int range)
{
    static const epicsEnum16 rangeStat[] = {SOFT_ALARM, LOLO_ALARM, LOW_ALARM,
                                            NO_ALARM,   HIGH_ALARM, HIHI_ALARM};
    epicsEnum16 sevr = NO_ALARM;
    decltype(prec->lalm) lim = prec->val;
    switch (range) {
    case rangeHihi: sevr = prec->hhsv; lim = prec->hihi; break;
    case rangeHigh: sevr = prec->hsv; lim = prec->high; break;
    case rangeLow: sevr = prec->lsv; lim = prec->low; break;
    case rangeLolo: sevr = prec->llsv; lim = prec->lolo; break;
    default: break;
    }
    if (sevr) {
        if (recGblSetSevr(prec, rangeStat[range], sevr))
            prec->lalm = lim;
    } else {
        prec->lalm = prec->val;
    }
}

// UDF first, then the limits.
template <class Rec>
void checkAlarms(Rec *prec)
{
    if (prec->udf) {
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
        return;
    }
    raise(prec, rangeOf(prec));
}

// The same through the alarm filter: with AFTC > 0 the range is low-pass filtered over the
// time since the last processing (timeLast); the sign of AFVL chooses the rounding direction,
// which gives the filtered range a hysteresis of its own.
template <class Rec>
void checkAlarms(Rec *prec, const epicsTimeStamp &timeLast)
{
    if (prec->udf) {
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
        prec->afvl = 0;
        return;
    }
    int range = rangeOf(prec);
    double afvl = 0;
    if (prec->aftc > 0) {
        afvl = prec->afvl;
        if (afvl == 0) {
            afvl = range;
        } else {
            double t = epicsTimeDiffInSeconds(&prec->time, &timeLast);
            if (!(t >= 0))
                t = 0;
            const double alpha = prec->aftc / (t + prec->aftc);
            afvl = alpha * afvl + ((afvl > 0) ? (1 - alpha) : (alpha - 1)) * range;
            if (afvl - std::floor(afvl) > 0.6)
                afvl = -afvl;
            range = std::abs(static_cast<int>(std::floor(afvl)));
            if (range < rangeLolo || range > rangeHihi)
                range = rangeNormal;
        }
    }
    prec->afvl = afvl;
    raise(prec, range);
}

// Posts an integer VAL under its deadbands MDEL and ADEL.
template <class Rec>
void monitorIntegerValue(Rec *prec)
{
    unsigned short mask = recGblResetAlarms(prec);
    // Differences are taken in 64 bits so that extreme values cannot overflow.
    if (std::llabs(epicsInt64(prec->mlst) - prec->val) > prec->mdel) {
        mask |= DBE_VALUE;
        prec->mlst = prec->val;
    }
    if (std::llabs(epicsInt64(prec->alst) - prec->val) > prec->adel) {
        mask |= DBE_LOG;
        prec->alst = prec->val;
    }
    if (mask)
        db_post_events(prec, &prec->val, mask);
}

// Record support entries: units from EGU, alarm limits of VAL from HIHI..LOLO.
template <class Rec>
long getUnits(dbAddr *paddr, char *units)
{
    auto *prec = reinterpret_cast<Rec *>(paddr->precord);
    std::strncpy(units, prec->egu, DB_UNITS_SIZE);
    units[DB_UNITS_SIZE - 1] = 0;
    return 0;
}

template <class Rec>
long getAlarmDouble(dbAddr *paddr, dbr_alDouble *pad)
{
    auto *prec = reinterpret_cast<Rec *>(paddr->precord);
    if (paddr->pfield == &prec->val) {
        pad->upper_alarm_limit = prec->hihi;
        pad->upper_warning_limit = prec->high;
        pad->lower_warning_limit = prec->low;
        pad->lower_alarm_limit = prec->lolo;
    } else {
        recGblGetAlarmDouble(paddr, pad);
    }
    return 0;
}

// Display and control limits: HOPR..LOPR for the fields that share VAL's range (ofValue),
// the field's own otherwise.
template <class Rec>
long getGraphicDouble(dbAddr *paddr, dbr_grDouble *pgd, bool ofValue)
{
    if (ofValue) {
        auto *prec = reinterpret_cast<Rec *>(paddr->precord);
        pgd->upper_disp_limit = prec->hopr;
        pgd->lower_disp_limit = prec->lopr;
    } else {
        recGblGetGraphicDouble(paddr, pgd);
    }
    return 0;
}

template <class Rec>
long getControlDouble(dbAddr *paddr, dbr_ctrlDouble *pcd, bool ofValue)
{
    if (ofValue) {
        auto *prec = reinterpret_cast<Rec *>(paddr->precord);
        pcd->upper_ctrl_limit = prec->hopr;
        pcd->lower_ctrl_limit = prec->lopr;
    } else {
        recGblGetControlDouble(paddr, pcd);
    }
    return 0;
}

} // namespace limitAlarm

#endif
