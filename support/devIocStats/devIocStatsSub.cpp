// IOC statistics, sub-record routines: regularity of a periodic scan, and the reboot request.
#include <new>

#include "dbScan.h"
#include "epicsExit.h"
#include "epicsExport.h"
#include "epicsThread.h"
#include "epicsTime.h"
#include "errlog.h"
#include "registryFunction.h"
#include "subRecord.h"

#if defined(__rtems__) || defined(VEXA_TARGET_RTEMS)
extern "C" void bsp_reset(void);
#endif

extern "C" {

// Allocates the time of the last run into dpvt and sets E to -1; the period used later is never
// negative, so the first run never matches E, only records the period and returns -1.
long scanMonInit(subRecord *psub)
{
    auto *last = new (std::nothrow) epicsTimeStamp{};
    psub->dpvt = last;
    if (!last)
        return -1;
    // The first run only learns the period.
    psub->e = -1;
    return 0;
}

long scanMon(subRecord *psub)
{
    // When the record's SCAN gives no positive period (or NaN), D supplies it, with a negative D
    // taken as 0.
    double period = scanPeriod(psub->scan);
    if (!(period > 0))
        period = psub->d < 0 ? 0 : psub->d;
    auto *last = static_cast<epicsTimeStamp *>(psub->dpvt);
    if (!last)
        return -1;
    // A below 0.5 selects deviation mode, where VAL is the interval minus the period; otherwise
    // VAL is the raw interval.
    const bool deviation = psub->a < 0.5;
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    long result;
    // VAL is set only when the period equals the one of the last run; a first run or a changed
    // period just stores the new period in E and returns -1.
    if (period == psub->e) {
        psub->val = epicsTimeDiffInSeconds(&now, last);
        if (deviation)
            psub->val -= period;
        result = 0;
    } else {
        psub->e = period;
        result = -1;
    }
    *last = now;
    // With period 0.1, A 0, B 200 and C 500, HIGH is 0.2, HIHI 0.5, LOW -0.2 and LOLO -0.5.
    psub->hihi = period * (psub->a + psub->c / 100.0);
    psub->high = period * (psub->a + psub->b / 100.0);
    if (deviation) {
        psub->low = period * (psub->a - psub->b / 100.0);
        psub->lolo = period * (psub->a - psub->c / 100.0);
    } else {
        // In interval mode the lower limits sit at minus the period, below any measured interval,
        // so only the upper limits can alarm.
        psub->low = -period;
        psub->lolo = -period;
    }
    return result;
}

long rebootProc(subRecord *psub)
{
    // Any of A to F at 0.5 or more inhibits the reboot; otherwise L above 0.5 requests it.
    const bool inhibited = psub->a >= 0.5 || psub->b >= 0.5 || psub->c >= 0.5 ||
                           psub->d >= 0.5 || psub->e >= 0.5 || psub->f >= 0.5;
    if (inhibited || !(psub->l > 0.5))
        return 0;
    errlogPrintf("IOC reboot started\n");
    epicsThreadSleep(1.0);
#if defined(__rtems__) || defined(VEXA_TARGET_RTEMS)
    bsp_reset();
#else
    epicsExit(0);
#endif
    return 0;
}

} // extern "C"

epicsRegisterFunction(scanMonInit);
epicsRegisterFunction(scanMon);
epicsRegisterFunction(rebootProc);
