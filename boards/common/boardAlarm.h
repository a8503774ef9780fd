/* The alarm a board's read or write routine raises when it cannot do its work. */
#ifndef INC_boardAlarm_H
#define INC_boardAlarm_H

#include "alarm.h"
#include "dbCommon.h"
#include "errlog.h"
#include "recGbl.h"

/* Raises alarm (READ_ALARM or WRITE_ALARM) with INVALID severity, reporting label once per
 * entry into that alarm when errVerbose is set. */
inline void boardAlarm(dbCommon *prec, epicsEnum16 alarm, const char *label)
{
    if (errVerbose && (prec->stat != alarm || prec->sevr != INVALID_ALARM))
        recGblRecordError(-1, prec, label);
    recGblSetSevr(prec, alarm, INVALID_ALARM);
}

#endif
