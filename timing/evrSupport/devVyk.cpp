// Beam-synchronous averaging of device samples per event definition, and its two device
// supports: devAoVyk feeds an ao record's value as a sample stamped with its source's time,
// devVyk publishes an EDEF's completed average to a vyk record under I/O-interrupt scanning.
#include "vyk.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <new>

#include "alarm.h"
#include "aoRecord.h"
#include "dbAccess.h"
#include "dbScan.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsMutex.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"
#include "vykRecord.h"

// The averaging supports' S_dev_noMemory, the status they answer for a device they cannot
// create; named apart, as the device library's own value differs.
constexpr long vykNoMemory = 34144272;

namespace {

// Keeps one device per section name in a list guarded by a single mutex, and each device holds one
// vyk_ts accumulator per EDEF. vykSecnInit finds or creates a device. Each ao write then goes
// through vykSecnAvg, which folds the sample into every EDEF whose current pulse time matches the
// sample's stamp. On a completing pulse the accumulator copies out its result, sets readFlag and
// requests an I/O-interrupt scan, and vykRead copies that result into the vyk record. vykInit must
// run first, because lockVyk fails while the mutex is null.
ELLLIST vykDeviceList_s = ELLLIST_INIT;
epicsMutexId vykRWMutex_ps = nullptr;

// Returns false both before vykInit and when the lock fails; every caller then gives up with -1
// or, in vykRead, with no data.
bool lockVyk() { return vykRWMutex_ps && epicsMutexLock(vykRWMutex_ps) == epicsMutexLockOK; }

// Folds sample x into the running average and spread.
void vykFold(vyk_ts &v, const vykDevice_ts &dev, double x, epicsUInt16 stat, epicsUInt16 sevr)
{
    // e is the count before this sample. The first sample, or any sample of a device set to no
    // averaging, restarts the average with count 1 and zero spread.
    const int e = v.avgcnt;
    if (e == 0 || dev.noAverage) {
        v.avgcnt = 1;
        v.avg = x;
        v.var = 0;
        v.stat = stat;
        v.sevr = sevr;
        return;
    }
    const int n = e + 1;
    const double d = x - v.avg;
    v.avgcnt = n;
    // var is updated from the old count, then the mean. Example: avg 2, e=1, var 0, then x=4 gives
    // d=2, var=0+2*4=8, avg=3, count 2; a publish then gives rms sqrt(8/2)=2.
    v.var = (double(e - 1) / e) * v.var + (double(e + 1) / (double(e) * e)) * d * d;
    v.avg += d / n;
    // The worst severity seen in the window is kept with its status; an equal severity keeps the
    // earlier status.
    if (sevr > v.sevr) {
        v.stat = stat;
        v.sevr = sevr;
    }
}

// One sample for one EDEF whose latest pulse is the sample's.
void vykAccumulate(vyk_ts &v, const vykDevice_ts &dev, const epicsTimeStamp &t, double x,
                   epicsUInt16 stat, epicsUInt16 sevr, const epicsTimeStamp &edefTimeInit,
                   int avgDone, epicsEnum16 edefSevr)
{
    // A new EDEF init time, compared by seconds only, starts a new window: the counters and
    // average clear, an unread publish counts as noread, and reset asks vykRead to drive the reset
    // links.
    if (edefTimeInit.secPastEpoch != v.timeInit.secPastEpoch) {
        v.timeInit = edefTimeInit;
        v.var = 0;
        v.readcnt = 0;
        v.avg = 0;
        v.avgcnt = 0;
        if (v.readFlag) {
            ++v.noread;
            v.readFlag = 0;
        }
        v.reset = 1;
    }
    // Comparing with timeData means a second source sample for the same pulse is counted but not
    // folded.
    if (epicsTimeEqual(&t, &v.timeData)) {
        ++v.nochange; // the pulse is already in: averaged once only
    } else {
        v.timeData = t;
        ++v.readcnt;
        // Only samples less severe than the EDEF's severity limit enter the average; readcnt
        // counts them all.
        if (sevr < edefSevr)
            vykFold(v, dev, x, stat, sevr);
    }
    // A completing pulse publishes whatever is averaged by then, even after a repeat.
    if (!avgDone)
        return;
    // Publishing clears the running average, so the next sample restarts through vykFold's e==0
    // branch, which also clears var.
    v.val = v.avg;
    v.time = v.timeData;
    v.cnt = v.avgcnt;
    // rms is 0 when zero or one sample was folded.
    v.rms = v.avgcnt > 1 ? std::sqrt(v.var / v.avgcnt) : 0;
    v.avgcnt = 0;
    v.avg = 0;
    if (v.ioscanpvt) {
        // A publish that vykRead has not consumed yet is overwritten and counted in noread.
        if (v.readFlag)
            ++v.noread;
        else
            v.readFlag = 1;
        scanIoRequest(v.ioscanpvt);
    }
}

} // namespace

extern "C" {

int vykInit(void)
{
    // Repeated calls keep the first mutex and list.
    if (vykRWMutex_ps)
        return 0;
    vykRWMutex_ps = epicsMutexCreate();
    if (!vykRWMutex_ps) {
        errlogPrintf("vykInit: unable to create the averaging mutex\n");
        return -1;
    }
    ellInit(&vykDeviceList_s);
    return 0;
}

int vykSecnInit(const char *secnName, int noAverage, vykDevice_ts **dev_pps)
{
    *dev_pps = nullptr;
    if (!secnName || !lockVyk())
        return -1;
    vykDevice_ts *dev = nullptr;
    for (ELLNODE *n = ellFirst(&vykDeviceList_s); n; n = ellNext(n)) {
        auto *d = reinterpret_cast<vykDevice_ts *>(n);
        // Names compare over at most VYK_NAME_SIZE-1 characters, so records naming the same
        // section share one device and its averages.
        if (std::strncmp(d->name, secnName, VYK_NAME_SIZE - 1) == 0) {
            dev = d;
            break;
        }
    }
    if (!dev) {
        dev = new (std::nothrow) vykDevice_ts{};
        if (dev) {
            std::strncpy(dev->name, secnName, VYK_NAME_SIZE - 1);
            ellAdd(&vykDeviceList_s, &dev->node);
        }
    }
    // noAverage only ever turns on: one record asking for it sets it for every user of the device.
    if (dev && noAverage)
        dev->noAverage = 1;
    epicsMutexUnlock(vykRWMutex_ps);
    *dev_pps = dev;
    return dev ? 0 : -1;
}

int vykSecnAvg(const epicsTimeStamp *secnTime_ps, double secnVal, epicsUInt16 secnStat,
               epicsUInt16 secnSevr, int /*noAveraging*/, vykDevice_ts *dev_ps)
{
    // Every EDEF is tried; failing to read one EDEF makes the result -1 but does not stop the
    // others.
    if (!dev_ps || !secnTime_ps || !lockVyk())
        return -1;
    int status = 0;
    for (unsigned i = 0; i < MAX_EDEF; ++i) {
        epicsTimeStamp edefTime, edefTimeInit;
        int avgDone;
        epicsEnum16 edefSevr;
        if (evrTimeGetFromEdef(i, &edefTime, &edefTimeInit, &avgDone, &edefSevr)) {
            status = -1;
            continue;
        }
        // Only EDEFs whose latest pulse carries this exact time stamp take the sample.
        if (!epicsTimeEqual(secnTime_ps, &edefTime))
            continue;
        vykAccumulate(dev_ps->vyk_as[i], *dev_ps, *secnTime_ps, secnVal, secnStat, secnSevr,
                      edefTimeInit, avgDone, edefSevr);
    }
    epicsMutexUnlock(vykRWMutex_ps);
    return status;
}

} // extern "C"

namespace {

// The device named by an INST_IO link; the caller has checked the link type.
long vykDeviceFor(dbCommon *prec, const DBLINK *plink, int noAverage, vykDevice_ts **dev_pps)
{
    if (plink->type != INST_IO) {
        errlogPrintf("init_record (%s): INP is not INST_IO\n", prec->name);
        return S_db_badField;
    }
    if (vykSecnInit(plink->value.instio.string, noAverage, dev_pps) || !*dev_pps) {
        errlogPrintf("init_record (%s): cannot allocate DPVT\n", prec->name);
        return vykNoMemory;
    }
    return 0;
}

long vykInitRecord(vykRecord *prec)
{
    vykDevice_ts *dev = nullptr;
    if (long status = vykDeviceFor(reinterpret_cast<dbCommon *>(prec), &prec->inp, prec->noav, &dev))
        return status;
    // EDEF is 1-based in the record and indexes vyk_as from 0.
    if (prec->edef < 1 || prec->edef > MAX_EDEF) {
        errlogPrintf("init_vyk_record (%s): Invalid EDEF %d\n", prec->name, int(prec->edef));
        return S_db_badField;
    }
    prec->dpvt = &dev->vyk_as[prec->edef - 1];
    return 0;
}

long vykGetIointInfo(int, dbCommon *prec, IOSCANPVT *ppvt)
{
    auto *v = static_cast<vyk_ts *>(prec->dpvt);
    *ppvt = nullptr;
    if (!v || !lockVyk())
        return -1;
    // The scan list is made on first request, under the mutex; until then vykAccumulate requests
    // no scan and sets no readFlag.
    if (!v->ioscanpvt)
        scanIoInit(&v->ioscanpvt);
    *ppvt = v->ioscanpvt;
    epicsMutexUnlock(vykRWMutex_ps);
    return 0;
}

long vykRead(vykRecord *prec)
{
    auto *v = static_cast<vyk_ts *>(prec->dpvt);
    bool published = false, reset = false;
    if (v && lockVyk()) {
        // RES clears the record-side counters in the accumulator before any publish is copied.
        if (prec->res) {
            prec->res = 0;
            v->nochange = 0;
            v->readcnt = 0;
            v->noread = 0;
        }
        if (v->readFlag) {
            v->readFlag = 0;
            published = true;
            prec->cnt = v->cnt;
            prec->noch = v->nochange;
            prec->nore = v->noread;
            prec->val = v->val;
            prec->rms = v->rms;
            prec->time = v->time;
            prec->rcnt = v->readcnt;
            // A publish with no folded samples is marked invalid.
            if (prec->cnt)
                recGblSetSevr(prec, v->stat, v->sevr);
            else
                recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        }
        reset = v->reset;
        v->reset = 0;
        epicsMutexUnlock(vykRWMutex_ps);
    }
    // The reset links are written after unlocking, so the link writes hold no averaging lock.
    if (reset) {
        const epicsInt16 one = 1;
        for (DBLINK *plink : {&prec->vres, &prec->rres, &prec->cres})
            if (plink->type != CONSTANT)
                dbPutLink(plink, DBR_SHORT, &one, 1);
    }
    // With no new publish the record reads zero at the current time with an invalid read alarm.
    if (!published) {
        prec->val = 0;
        prec->rms = 0;
        prec->cnt = 0;
        epicsTimeGetCurrent(&prec->time);
        recGblSetSevr(prec, READ_ALARM, INVALID_ALARM);
    }
    return 0;
}

long aoVykInitRecord(aoRecord *prec)
{
    vykDevice_ts *dev = nullptr;
    if (long status = vykDeviceFor(reinterpret_cast<dbCommon *>(prec), &prec->out, 0, &dev))
        return status;
    prec->dpvt = dev;
    return 2; // VAL stays as it is
}

struct SourceStatus {
    DBRstatus
    DBRtime
};

long aoVykWrite(aoRecord *prec)
{
    auto *dev = static_cast<vykDevice_ts *>(prec->dpvt);
    // The sample's status, severity and time come from the DOL source record, not from the ao; a
    // DOL that is not a database link fails the write.
    auto *src = prec->dol.type == DB_LINK ? static_cast<dbAddr *>(prec->dol.value.pv_link.pvt)
                                          : nullptr;
    SourceStatus s{};
    // The DBR_STATUS and DBR_TIME options fill s in that order, matching the SourceStatus layout.
    long options = DBR_STATUS | DBR_TIME, n = 0;
    if (!dev || !src || dbGetField(src, DBR_DOUBLE, &s, &options, &n, nullptr) ||
        vykSecnAvg(&s.time, prec->val, s.status, s.severity, 0, dev)) {
        recGblSetSevr(prec, WRITE_ALARM, INVALID_ALARM);
        return -1;
    }
    return 0;
}

// Casts each typed support function to the generic DEVSUPFUN the record layer calls.
template <class F> DEVSUPFUN dfn(F f) { return reinterpret_cast<DEVSUPFUN>(f); }

// Six entries in the order record support reads a dset, hence number 6.
struct Dset6 {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read_write, special_linconv;
};

} // namespace

extern "C" {
Dset6 devVyk = {6, nullptr, nullptr, dfn(vykInitRecord), dfn(vykGetIointInfo), dfn(vykRead), nullptr};
Dset6 devAoVyk = {6, nullptr, nullptr, dfn(aoVykInitRecord), nullptr, dfn(aoVykWrite), nullptr};
}
epicsExportAddress(dset, devVyk);
epicsExportAddress(dset, devAoVyk);
