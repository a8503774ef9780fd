// Alarm and monitor helpers shared by the calc group's record types. Internal.
#ifndef INC_calcRecUtil_H
#define INC_calcRecUtil_H

#include <cmath>
#include <string>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "limitAlarm.h"
#include "recGbl.h"

namespace calcRecUtil {

// Whether a change from last to val passes the deadband; when it does, last becomes val.
// A negative deadband posts every time; moves to or from a non-finite value always post.
inline bool deadband(double &last, double val, double delta)
{
    bool post;
    if (delta < 0)
        post = true;
    else if (std::isfinite(val) && std::isfinite(last))
        post = std::fabs(last - val) > delta;
    else
        post = !(std::isnan(val) && std::isnan(last)) && !(val == last);
    if (post)
        last = val;
    return post;
}

using limitAlarm::checkAlarms;

// The usual VAL post: alarm changes, then MDEL and ADEL.
template <typename Rec>
unsigned short monitorValue(Rec *prec)
{
    unsigned short mask = recGblResetAlarms(prec);
    if (deadband(prec->mlst, prec->val, prec->mdel))
        mask |= DBE_VALUE;
    if (deadband(prec->alst, prec->val, prec->adel))
        mask |= DBE_LOG;
    if (mask)
        db_post_events(prec, &prec->val, mask);
    return mask;
}

// Posts each of n arguments that differs from its previous value (or all of them on an
// alarm change) and remembers it.
inline void monitorArgs(void *prec, double *pnew, double *pprev, int n, unsigned short mask)
{
    for (int i = 0; i < n; ++i, ++pnew, ++pprev) {
        bool changed = *pnew != *pprev && !(std::isnan(*pnew) && std::isnan(*pprev));
        if (changed || (mask & DBE_ALARM)) {
            db_post_events(prec, pnew, mask | DBE_VALUE | DBE_LOG);
            *pprev = *pnew;
        }
    }
}

// Index of the field an address refers to.
inline int fieldIndex(const dbAddr *paddr)
{
    return paddr->pfldDes->indRecordType;
}

} // namespace calcRecUtil

#endif
