// IOC statistics, numeric side: ai and ao device supports, the cached readings and one scan
// timer per statistic type.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "alarm.h"
#include "dbAccess.h"
#include "dbScan.h"
#include "dbStaticLib.h"
#include "devSup.h"
#include "epicsExport.h"
#include "epicsThread.h"
#include "epicsTimer.h"
#include "initHooks.h"
#include "link.h"
#include "recGbl.h"
#include "rsrv.h"
#include "aiRecord.h"
#include "aoRecord.h"

#include "devIocStats.h"

namespace {

// Indexes into scan[] and parmTypes[]. Every statistic in statsGetParms carries one of these
// types, so all records of a type share one I/O-interrupt list, one timer and one fetch period.
constexpr int kMemoryType = 0;
constexpr int kLoadType = 1;
constexpr int kFdType = 2;
constexpr int kCaType = 3;
constexpr int kStaticType = 4;
constexpr int kTypes = 5;

// Gives the OUT parameter an ao record must name to set a type's period, and that type's default
// period in seconds. The static entry has no name, so no ao record can select it.
struct parmType {
    const char *name;
    double scan_rate;
};

// Scan state for one type: ioscan is the list its I/O-interrupt records join, and wd is the timer
// that triggers that list. total counts the records that have joined, on says whether the timer
// re-arms, and last_read_sec with rate_sec drive due().
struct scanInfo {
    IOSCANPVT ioscan;
    epicsTimerId wd;
    // Shared with the timer thread without a lock.
    std::atomic<int> total;
    std::atomic<int> on;
    volatile time_t last_read_sec;
    volatile double rate_sec;
};

// Record dpvt: for ai records index points into statsGetParms, for ao records into parmTypes; type
// selects the scan[] entry.
struct pvtArea {
    int index;
    int type;
};

// Parsed from an INP of the form "clust_info pool size elem" and used as the three subscripts into
// clustinfo.
struct pvtClustArea {
    int pool;
    int size;
    int elem;
};

using statGetFunc = void (*)(double *);

// One row per ai INP parameter: the name to match, the function that writes the value and the scan
// type whose timer and period the record follows.
struct validGetParms {
    const char *name;
    statGetFunc func;
    int type;
};

// Default periods are 10 s for memory, 20 s for CPU, 10 s for fd and 15 s for CA. The static
// type's 0 makes armTimer skip re-arming.
const parmType parmTypes[kTypes] = {
    {"memory_scan_rate", 10}, {"cpu_scan_rate", 20}, {"fd_scan_rate", 10},
    {"ca_scan_rate", 15},     {nullptr, 0},
};

scanInfo scan[kTypes];
// A single timer queue serves all types; allocateTimerQueue creates it once per process.
epicsTimerQueueId timerQ;
epicsThreadOnceId timerQOnce = EPICS_THREAD_ONCE_INIT;

// Cached readings. The read_* helpers refresh a cache only when due() allows, so records of one
// type read between fetches see the same figures.
memInfo meminfo;
memInfo workspaceinfo;
// noOfCpus starts at 1 and stays there until a layer call writes loadinfo.
loadInfo loadinfo = {1, 0, 0};
fdInfo fdusage;
clustInfo clustinfo[2];
int mbufnumber[2];
ifErrInfo iferrors;
// Total number of database records, set by countRecords during ai_init.
int recordnumber;

// Fetch a type again only when its period has passed since the last fetch.
bool due(int type)
{
    // Example: with rate_sec 10 and a last fetch at t=100, a call at t=105 returns false. At t=110
    // the difference is not below 10, so 110 is stored and the call returns true. ai_init sets
    // last_read_sec to 1000000, far below present clock values, so the first call fetches.
    time_t now = time(nullptr);
    if (double(now - scan[type].last_read_sec) < scan[type].rate_sec)
        return false;
    scan[type].last_read_sec = now;
    return true;
}

void read_mem_stats()
{
    // Memory and workspace figures share one period and are always fetched together.
    if (due(kMemoryType)) {
        devIocStatsGetMemUsage(&meminfo);
        devIocStatsGetWorkspaceUsage(&workspaceinfo);
    }
}

void read_load_stats()
{
    // Both calls write into loadinfo under the single CPU period.
    if (due(kLoadType)) {
        devIocStatsGetCpuUsage(&loadinfo);
        devIocStatsGetCpuUtilization(&loadinfo);
    }
}

void read_fd_stats()
{
    if (due(kFdType))
        devIocStatsGetFDUsage(&fdusage);
}

void statsFreeBytes(double *v) { read_mem_stats(); *v = meminfo.numBytesFree; }
void statsFreeBlocks(double *v) { read_mem_stats(); *v = meminfo.numBlocksFree; }
void statsLFreeBytes(double *v) { read_mem_stats(); *v = meminfo.maxBlockSizeFree; }
void statsAllocBytes(double *v) { read_mem_stats(); *v = meminfo.numBytesAlloc; }
void statsAllocBlocks(double *v) { read_mem_stats(); *v = meminfo.numBlocksAlloc; }
void statsTotalBytes(double *v) { read_mem_stats(); *v = meminfo.numBytesTotal; }
void statsWSAllocBytes(double *v) { read_mem_stats(); *v = workspaceinfo.numBytesAlloc; }
void statsWSFreeBytes(double *v) { read_mem_stats(); *v = workspaceinfo.numBytesFree; }
void statsWSTotalBytes(double *v) { read_mem_stats(); *v = workspaceinfo.numBytesTotal; }
void statsCpuUsage(double *v) { read_load_stats(); *v = loadinfo.cpuLoad; }
void statsCpuUtilization(double *v) { read_load_stats(); *v = loadinfo.iocLoad; }
// Does no fetch: noOfCpus changes only through the layer calls that write loadinfo.
void statsNoOfCpus(double *v) { *v = double(loadinfo.noOfCpus); }
void statsFdUsage(double *v) { read_fd_stats(); *v = fdusage.used; }
void statsFdMax(double *v) { read_fd_stats(); *v = fdusage.max; }
void statsRecords(double *v) { *v = recordnumber; }

// Fetches on every call with no cache; if the layer leaves n untouched, the result is 0.
void statsSuspTasks(double *v)
{
    int n = 0;
    devIocStatsGetSuspTasks(&n);
    *v = n;
}

void statsCaClients(double *v)
{
    unsigned channels = 0, circuits = 0;
    // Asks the CA server for its channel and circuit counts; this function reports circuits,
    // statsCaConnections reports channels.
    casStatsFetch(&channels, &circuits);
    *v = circuits;
}

void statsCaConnections(double *v)
{
    unsigned channels = 0, circuits = 0;
    casStatsFetch(&channels, &circuits);
    *v = channels;
}

void statsIFIErrors(double *v)
{
    // Interface errors are fetched on every read, even though their table type is kMemoryType; the
    // type only chooses when the record is scanned.
    devIocStatsGetIFErrors(&iferrors);
    *v = iferrors.ierrors;
}

void statsIFOErrors(double *v)
{
    devIocStatsGetIFErrors(&iferrors);
    *v = iferrors.oerrors;
}

void statsDataMbufs(double *v)
{
    // Pool 0 here and pool 1 in statsSysMbufs; each fetches on every read.
    devIocStatsGetClusterUsage(0, &mbufnumber[0]);
    *v = mbufnumber[0];
}

void statsSysMbufs(double *v)
{
    devIocStatsGetClusterUsage(1, &mbufnumber[1]);
    *v = mbufnumber[1];
}

// Lowest share of free buffers over the sizes of a pool, in percent.
double minMBuf(int pool)
{
    // Refreshes the pool's table on every call; in this file only this function writes clustinfo.
    devIocStatsGetClusterInfo(pool, &clustinfo[pool]);
    const auto &rows = clustinfo[pool];
    // A first-row size of 0 means the layer has no figures, which is reported as 100 percent.
    if (rows[0][0] == 0)
        return 100.0;
    // Example: rows {2048,100,25,75} and {4096,50,40,10} give ratios 0.25 and 0.8, so the result
    // is 25. Rows with zero buffers are skipped, as is a second row of size 0. Starting from 1.0
    // keeps the result at or below 100.
    double ratio = 1.0;
    for (int i = 0; i < 2; ++i) {
        if (i == 1 && rows[1][0] == 0)
            break;
        if (rows[i][1] != 0) {
            double r = double(rows[i][2]) / double(rows[i][1]);
            if (r < ratio)
                ratio = r;
        }
    }
    return ratio * 100.0;
}

void statsMinDataMBuf(double *v) { *v = minMBuf(0); }
void statsMinSysMBuf(double *v) { *v = minMBuf(1); }

// An ai record stores the matching row's position in dpvt at init. "cpu" reads the same figure as
// "ioc_cpuload".
const validGetParms statsGetParms[] = {
    {"free_bytes", statsFreeBytes, kMemoryType},
    {"free_blocks", statsFreeBlocks, kMemoryType},
    {"max_free", statsLFreeBytes, kMemoryType},
    {"allocated_bytes", statsAllocBytes, kMemoryType},
    {"allocated_blocks", statsAllocBlocks, kMemoryType},
    {"total_bytes", statsTotalBytes, kMemoryType},
    {"workspace_alloc_bytes", statsWSAllocBytes, kMemoryType},
    {"workspace_free_bytes", statsWSFreeBytes, kMemoryType},
    {"workspace_total_bytes", statsWSTotalBytes, kMemoryType},
    {"sys_cpuload", statsCpuUsage, kLoadType},
    {"ioc_cpuload", statsCpuUtilization, kLoadType},
    {"cpu", statsCpuUtilization, kLoadType},
    {"no_of_cpus", statsNoOfCpus, kStaticType},
    {"suspended_tasks", statsSuspTasks, kLoadType},
    {"fd", statsFdUsage, kFdType},
    {"maxfd", statsFdMax, kFdType},
    {"ca_clients", statsCaClients, kCaType},
    {"ca_connections", statsCaConnections, kCaType},
    {"min_data_mbuf", statsMinDataMBuf, kMemoryType},
    {"min_sys_mbuf", statsMinSysMBuf, kMemoryType},
    {"data_mbuf", statsDataMbufs, kStaticType},
    {"sys_mbuf", statsSysMbufs, kStaticType},
    {"inp_errs", statsIFIErrors, kMemoryType},
    {"out_errs", statsIFOErrors, kMemoryType},
    {"records", statsRecords, kStaticType},
};

// Re-arm only with a real delay: a period of 0 would fire again at once, for ever.
void armTimer(int type)
{
    // wd stays null when no timer queue could be made; in that case the type never gets a timer.
    double rate = scan[type].rate_sec;
    if (rate > 0 && scan[type].wd)
        epicsTimerStartDelay(scan[type].wd, rate);
}

void scan_time(void *arg)
{
    // The timer argument carries the type number as a pointer-sized integer, set when the timer is
    // created in ai_init.
    int type = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    // Processes every I/O-interrupt record of the type, then re-arms while at least one is joined.
    // Once the last record leaves, on is 0 and the timer lapses after this shot.
    scanIoRequest(scan[type].ioscan);
    if (scan[type].on)
        armTimer(type);
}

void allocateTimerQueue(void *)
{
    // Asks for a shareable queue whose thread runs at priority 60.
    timerQ = epicsTimerQueueAllocate(1, 60);
}

// Static statistics have no period: their I/O-interrupt records process once, when record
// processing has begun.
void scanStaticOnce(initHookState state)
{
    // Acts only when some static record has joined its list.
    if (state == initHookAfterIocRunning && scan[kStaticType].total > 0 && scan[kStaticType].ioscan)
        scanIoRequest(scan[kStaticType].ioscan);
}

void countRecords()
{
    // Adds dbGetNRecords over every record type of the loaded database; with no database loaded
    // the count stays 0.
    recordnumber = 0;
    if (!pdbbase)
        return;
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    for (long status = dbFirstRecordType(&entry); !status; status = dbNextRecordType(&entry))
        recordnumber += dbGetNRecords(&entry);
    dbFinishEntry(&entry);
}

const char *instioParm(const DBLINK &link)
{
    // Returns nullptr for any link type other than INST_IO, and "" for a missing parameter text.
    if (link.type != INST_IO)
        return nullptr;
    return link.value.instio.string ? link.value.instio.string : "";
}

long ai_init(int pass)
{
    // All setup happens in pass 0; the later pass does nothing.
    if (pass != 0)
        return 0;
    // The queue must exist before the loop, because timer creation needs timerQ.
    epicsThreadOnce(&timerQOnce, allocateTimerQueue, nullptr);
    for (int t = 0; t < kTypes; ++t) {
        scanIoInit(&scan[t].ioscan);
        // Timers outlive a restart of the IOC in the same process; make them once.
        if (!scan[t].wd && timerQ)
            scan[t].wd = epicsTimerQueueCreateTimer(timerQ, scan_time,
                                                    reinterpret_cast<void *>(intptr_t(t)));
        // Counts and periods are reset on each init, so periods written through ao records in an
        // earlier run go back to their defaults.
        scan[t].total = 0;
        scan[t].on = 0;
        scan[t].last_read_sec = 1000000;
        scan[t].rate_sec = parmTypes[t].scan_rate;
    }
    // The hook is registered once per process; each further registration would add one more call
    // of scanStaticOnce.
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        initHookRegister(scanStaticOnce);
    }
    devIocStatsInitCpuUsage();
    // loadinfo goes to the layer at start, before any fetch.
    devIocStatsInitCpuUtilization(&loadinfo);
    devIocStatsInitFDUsage();
    devIocStatsInitMemUsage();
    devIocStatsInitWorkspaceUsage();
    devIocStatsInitSuspTasks();
    devIocStatsInitIFErrors();
    countRecords();
    return 0;
}

long ai_init_record(aiRecord *prec)
{
    prec->dpvt = nullptr;
    const char *parm = instioParm(prec->inp);
    if (!parm) {
        recGblRecordError(S_db_badField, prec, "devAiStats (init_record) Illegal INP field");
        return S_db_badField;
    }
    // Matches INP against the table in order; the first equal name wins.
    for (int i = 0; i < int(sizeof statsGetParms / sizeof statsGetParms[0]); ++i) {
        if (!strcmp(parm, statsGetParms[i].name)) {
            auto *pvt = new pvtArea{i, statsGetParms[i].type};
            prec->dpvt = pvt;
            // linr 0 together with ai_read's return of 2 keeps the fetched value in VAL without
            // conversion.
            prec->linr = 0;
            return 0;
        }
    }
    recGblRecordError(S_db_badField, prec, "devAiStats (init_record) Illegal INP parm field");
    return S_db_badField;
}

long ai_ioint_info(int cmd, aiRecord *prec, IOSCANPVT *ppvt)
{
    auto *pvt = static_cast<pvtArea *>(prec->dpvt);
    if (!pvt)
        return S_dev_badInpType;
    scanInfo &s = scan[pvt->type];
    // cmd 0 means the record joins the list. Example: two joins raise total to 2 and the first one
    // starts the timer. One leave brings it to 1 and the timer keeps running; the second brings it
    // to 0 and clears on.
    if (cmd == 0) {
        if (s.total++ == 0) {
            s.on = 1;
            armTimer(pvt->type);
        }
    } else {
        // Guards the count against going below zero.
        if (s.total > 0 && --s.total == 0)
            s.on = 0;
    }
    *ppvt = s.ioscan;
    return 0;
}

long ai_read(aiRecord *prec)
{
    auto *pvt = static_cast<pvtArea *>(prec->dpvt);
    if (!pvt)
        return S_dev_badInpType;
    // Writes the statistic straight into VAL; the return value 2 tells the ai record not to
    // convert it.
    statsGetParms[pvt->index].func(&prec->val);
    prec->udf = 0;
    return 2;
}

long ao_init_record(aoRecord *prec)
{
    prec->dpvt = nullptr;
    const char *parm = instioParm(prec->out);
    if (!parm) {
        recGblRecordError(S_db_badField, prec, "devAiStats (init_record) Illegal OUT field");
        return S_db_badField;
    }
    // Only the four named types match; each stores t as both index and type.
    for (int t = 0; t < kTypes; ++t) {
        if (parmTypes[t].name && !strcmp(parm, parmTypes[t].name)) {
            prec->dpvt = new pvtArea{t, t};
            // A VAL of 0 takes the type's default period; rval and rbv take VAL truncated to an
            // integer.
            if (prec->val == 0)
                prec->val = parmTypes[t].scan_rate;
            prec->linr = 0;
            prec->rval = static_cast<epicsInt32>(prec->val);
            prec->rbv = prec->rval;
            return 0;
        }
    }
    recGblRecordError(S_db_badField, prec, "devAiStats (init_record) Illegal INP parm field");
    return S_db_badField;
}

long ao_write(aoRecord *prec)
{
    auto *pvt = static_cast<pvtArea *>(prec->dpvt);
    if (!pvt)
        return S_dev_badInpType;
    // A positive value becomes the type's period, used by due() and the next armTimer. Zero or a
    // negative value is replaced in VAL by the current period.
    if (prec->val > 0)
        scan[pvt->type].rate_sec = prec->val;
    else
        prec->val = scan[pvt->type].rate_sec;
    prec->udf = 0;
    return 0;
}

long ai_clusts_init(int pass)
{
    // Cluster initialisation runs in pass 0 only.
    if (pass == 0)
        devIocStatsInitClusterInfo();
    return 0;
}

long ai_clusts_init_record(aiRecord *prec)
{
    prec->dpvt = nullptr;
    const char *parm = instioParm(prec->inp);
    if (!parm) {
        recGblRecordError(S_db_badField, prec, "devAiClusts (init_record) Illegal INP field");
        return S_db_badField;
    }
    int pool = -1, size = -1, elem = -1;
    // Example: "clust_info 1 0 2" selects pool 1, row 0, column 2, the free count per the header's
    // column order. pool must be 0 or 1 and elem 0 to 3.
    if (sscanf(parm, "clust_info %d %d %d", &pool, &size, &elem) != 3 || pool < 0 || pool > 1 ||
        size < 0 || elem < 0 || elem > 3) {
        recGblRecordError(S_db_badField, prec, "devAiClusts (init_record) Illegal INP parm field");
        return S_db_badField;
    }
    // nothrow turns an allocation failure into a record error instead of an exception.
    auto *pvt = new (std::nothrow) pvtClustArea{pool, size, elem};
    if (!pvt) {
        recGblRecordError(S_db_badField, prec, "devAiClusts (init_record) Illegal INP parm field");
        return S_db_badField;
    }
    prec->dpvt = pvt;
    prec->linr = 0;
    return 0;
}

long ai_clusts_read(aiRecord *prec)
{
    auto *pvt = static_cast<pvtClustArea *>(prec->dpvt);
    if (!pvt)
        return S_dev_badInpType;
    // Reads the cached table without fetching, so its figures are those of the last minMBuf call
    // for that pool. A size of 2 or more reads as 0.
    prec->val = pvt->size < 2 ? clustinfo[pvt->pool][pvt->size][pvt->elem] : 0;
    prec->udf = 0;
    return 2;
}

template <class F>
DEVSUPFUN fn(F f)
{
    // Casts each typed function to DEVSUPFUN so it fits the dset table; record support calls it
    // back with its own argument types.
    return reinterpret_cast<DEVSUPFUN>(f);
}

} // namespace

extern "C" {

// Layout of a device support entry table; number counts the six function slots that follow it.
struct aStats {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_write;
    DEVSUPFUN special_linconv;
};

// Only devAiStats provides get_ioint_info, so only its records can use I/O-interrupt scanning.
aStats devAiStats = {6, nullptr, fn(ai_init), fn(ai_init_record), fn(ai_ioint_info),
                     fn(ai_read), nullptr};
aStats devAoStats = {6, nullptr, nullptr, fn(ao_init_record), nullptr, fn(ao_write), nullptr};
aStats devAiClusts = {6, nullptr, fn(ai_clusts_init), fn(ai_clusts_init_record), nullptr,
                      fn(ai_clusts_read), nullptr};

// Exported so database definitions can refer to these tables by name.
epicsExportAddress(dset, devAiStats);
epicsExportAddress(dset, devAoStats);
epicsExportAddress(dset, devAiClusts);

} // extern "C"
