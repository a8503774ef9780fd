// iocInit: the order of the steps and of the init hooks is the one EPICS users know.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "alarm.h"
#include "asDbLib.h"
#include "callback.h"
#include "dbAccess.h"
#include "dbCa.h"
#include "dbLock.h"
#include "dbRuntimePvt.h"
#include "dbScan.h"
#include "dbServer.h"
#include "dbStaticLib.h"
#include "devSup.h"
#include "drvSup.h"
#include "epicsThread.h"
#include "errlog.h"
#include "initHooks.h"
#include "iocInit.h"
#include "recGbl.h"
#include "recSup.h"
#include "registryDeviceSupport.h"
#include "registryDriverSupport.h"
#include "registryRecordType.h"

void dbLockCleanupRecords();
void dbScanCleanup();
void dbNotifyCleanupRecords();

namespace {

// Moves from virgin to built in iocBuild, from built or paused to running in iocRun, and from
// running to paused in iocPause. iocShutdown sets it back to virgin from any state.
enum class IocState { virgin, built, running, paused };
IocState gState = IocState::virgin;

// Servers added by dbRegisterServer, kept in registration order, so their init, run, pause and
// stop calls follow that order.
ELLLIST gServers = ELLLIST_INIT;
std::mutex gServerMutex;

template <class F> void forEachServer(F f)
{
    // The mutex is held while f runs, and std::mutex cannot be locked again by the same thread. A
    // server callback must therefore not call dbRegisterServer or any of the dbXxxServers
    // functions.
    std::lock_guard<std::mutex> g(gServerMutex);
    for (ELLNODE *n = ellFirst(&gServers); n; n = ellNext(n))
        f(reinterpret_cast<dbServer *>(n));
}

// Found by record type name in the registry on each call. The result is null when no record
// support was registered for the type.
rset *rsetOf(dbRecordType *prt)
{
    const recordTypeLocation *loc = registryRecordTypeFind(prt->name);
    return loc ? loc->prset : nullptr;
}

dset *dsetOf(devSup *pdevSup)
{
    // The registry lookup result is stored in the devSup, so later calls reuse it. A name that is
    // not registered stays null and is looked up again on each call.
    if (!pdevSup->pdset)
        pdevSup->pdset = const_cast<dset *>(registryDeviceSupportFind(pdevSup->name));
    return pdevSup->pdset;
}

template <class F> void forEachRecordType(F f)
{
    for (auto *prt = reinterpret_cast<dbRecordType *>(ellFirst(&pdbbase->recordTypeList)); prt;
         prt = reinterpret_cast<dbRecordType *>(ellNext(&prt->node)))
        f(prt);
}

template <class F> void forEachDevSup(F f)
{
    forEachRecordType([&](dbRecordType *prt) {
        for (auto *pds = reinterpret_cast<devSup *>(ellFirst(&prt->devList)); pds;
             pds = reinterpret_cast<devSup *>(ellNext(&pds->node)))
            f(prt, pds);
    });
}

void initDrvSup()
{
    for (auto *pdrv = reinterpret_cast<drvSup *>(ellFirst(&pdbbase->drvList)); pdrv;
         pdrv = reinterpret_cast<drvSup *>(ellNext(&pdrv->node))) {
        // A driver registered by a registrar already has its table. Only the rest are looked up by
        // name, and a name with no table is reported and skipped.
        if (!pdrv->pdrvet)
            pdrv->pdrvet = registryDriverSupportFind(pdrv->name);
        if (!pdrv->pdrvet) {
            errlogPrintf("iocInit: driver %s not found\n", pdrv->name);
            continue;
        }
        // The answer is not looked at: a driver says itself what went wrong, and one with
        // nothing to drive (no board or coupler declared) answers -1 on a healthy IOC.
        if (pdrv->pdrvet->init)
            reinterpret_cast<long (*)(void)>(pdrv->pdrvet->init)();
    }
}

void initRecSup()
{
    forEachRecordType([](dbRecordType *prt) {
        rset *prset = rsetOf(prt);
        if (!prset) {
            // A record type without support is reported only when some record of that type exists.
            if (ellCount(&prt->recList))
                errlogPrintf("iocInit: record support for %s not found\n", prt->name);
            return;
        }
        if (prset->init)
            reinterpret_cast<long (*)(void)>(prset->init)();
    });
}

void initDevSup(int pass)
{
    // Pass 0 runs before any record is initialised and pass 1 after all of them. A failing init is
    // reported with its status text and the loop goes on.
    forEachDevSup([&](dbRecordType *, devSup *pds) {
        dset *pdset = dsetOf(pds);
        if (pdset && pdset->init) {
            long status = reinterpret_cast<long (*)(int)>(pdset->init)(pass);
            if (status) {
                char text[128];
                errSymLookup(status, text, sizeof text);
                errlogPrintf("iocInit: device support %s init(%d) failed: %s\n", pds->name,
                             pass, text);
            }
        }
    });
}

void initRecords(int pass)
{
    forEachRecordType([&](dbRecordType *prt) {
        rset *prset = rsetOf(prt);
        for (auto *pn = reinterpret_cast<dbRecordNode *>(ellFirst(&prt->recList)); pn;
             pn = reinterpret_cast<dbRecordNode *>(ellNext(&pn->node))) {
            // Alias nodes share the record of their target, so skipping them initialises each
            // record once.
            if ((pn->flags & DBRN_FLAGS_ISALIAS) || !pn->precord)
                continue;
            auto *prec = static_cast<dbCommon *>(pn->precord);
            if (pass == 0) {
                prec->rset = prset;
                prec->rdes = prt;
                ellInit(&prec->mlis);
                prec->pact = 0;
                // dtyp counts devices from 0, while ellNth counts from 1: DTYP 0 selects the first
                // device() of the type. A dtyp past the list end gives a null dset.
                auto *pds = reinterpret_cast<devSup *>(ellNth(&prt->devList, prec->dtyp + 1));
                prec->dset = pds ? dsetOf(pds) : nullptr;
            }
            if (prset && prset->init_record) {
                long status =
                    reinterpret_cast<long (*)(dbCommon *, int)>(prset->init_record)(prec, pass);
                if (status)
                    recGblRecordError(status, prec, pass ? "init_record (pass 1)"
                                                         : "init_record (pass 0)");
            }
            // After pass 1, a record whose init left it undefined with a UDF alarm takes its
            // severity from UDFS instead of keeping the default.
            if (pass == 1 && prec->udf && prec->stat == UDF_ALARM)
                prec->sevr = prec->udfs;
        }
    });
}

int nCaLinks()
{
    int n = 0;
    dbRtForEachRecord([&](dbCommon *prec) {
        dbRtForEachLink(prec, [&](dbFldDes *, DBLINK *plink) {
            if (plink->type == CA_LINK)
                ++n;
        });
    });
    return n;
}

void initDatabase()
{
    // Pass 0 fills rset and dset before lock sets and links are built. The links are then
    // resolved, so pass 1 init_record already sees DB and CA links.
    initRecords(0);
    dbLockInitRecords(pdbbase);
    dbRtForEachRecord([](dbCommon *prec) {
        dbRtForEachLink(prec, [&](dbFldDes *pfld, DBLINK *plink) {
            dbRtInitLink(prec, pfld, plink);
        });
    });
    initRecords(1);
}

} // namespace

extern "C" {

int dbRegisterServer(dbServer *psrv)
{
    bool dup = false;
    // Names are compared with strcmp, so a second server with the same name is refused with -1 and
    // the list is left unchanged.
    forEachServer([&](dbServer *s) { dup = dup || std::strcmp(s->name, psrv->name) == 0; });
    if (dup) {
        errlogPrintf("dbRegisterServer: a server named %s is already registered\n", psrv->name);
        return -1;
    }
    std::lock_guard<std::mutex> g(gServerMutex);
    ellAdd(&gServers, &psrv->node);
    return 0;
}

void dbsr(unsigned level)
{
    int n = 0;
    // Each server prints its name and then, if it has a report function, its own report at the
    // given level.
    forEachServer([&](dbServer *s) {
        ++n;
        printf("Server %s\n", s->name);
        if (s->report)
            s->report(level);
    });
    if (!n)
        printf("No server is registered\n");
}

void dbInitServers(void) { forEachServer([](dbServer *s) { if (s->init) s->init(); }); }
void dbRunServers(void) { forEachServer([](dbServer *s) { if (s->run) s->run(); }); }
void dbPauseServers(void) { forEachServer([](dbServer *s) { if (s->pause) s->pause(); }); }
void dbStopServers(void) { forEachServer([](dbServer *s) { if (s->stop) s->stop(); }); }

int iocBuild(void)
{
    // The state is set to built only at the very end, so every early return leaves it virgin.
    if (gState != IocState::virgin) {
        errlogPrintf("iocBuild: IOC can only be initialized once\n");
        return -1;
    }
    // This hook is announced before the database check, so it runs even when the build then fails
    // for lack of a database.
    initHookAnnounce(initHookAtIocBuild);
    if (!pdbbase) {
        errlogPrintf("iocBuild: Aborting, no database loaded!\n");
        return -1;
    }
    errlogPrintf("Starting iocInit\n");
    initHookAnnounce(initHookAtBeginning);

    // The callback threads start first, because the init steps that follow may queue callbacks.
    callbackInit();
    initHookAnnounce(initHookAfterCallbackInit);
    dbCaLinkInit();
    initHookAnnounce(initHookAfterCaLinkInit);
    initDrvSup();
    initHookAnnounce(initHookAfterInitDrvSup);
    initRecSup();
    initHookAnnounce(initHookAfterInitRecSup);
    initDevSup(0);
    initHookAnnounce(initHookAfterInitDevSup);
    initDatabase();
    initHookAnnounce(initHookAfterInitDatabase);
    // Device support gets its second init pass only after every record has finished init_record.
    initDevSup(1);
    initHookAnnounce(initHookAfterFinishDevSup);
    scanInit();
    if (asInit()) {
        errlogPrintf("iocBuild: asInit Failed.\n");
        return -1;
    }
    initHookAnnounce(initHookAfterScanInit);
    // CA links get their chance to connect before the records that read them process.
    if (nCaLinks() > 0)
        dbCaLinkInitWait();
    dbScanPiniProcess(1);
    initHookAnnounce(initHookAfterInitialProcess);
    dbInitServers();
    initHookAnnounce(initHookAfterCaServerInit);
    gState = IocState::built;
    initHookAnnounce(initHookAfterIocBuilt);
    return 0;
}

int iocRun(void)
{
    // iocRun works both after iocBuild and after iocPause. first tells them apart: only the first
    // run announces the interrupt-accept and end hooks and prints the completion message.
    if (gState != IocState::paused && gState != IocState::built) {
        errlogPrintf("iocRun: IOC not paused\n");
        return -1;
    }
    bool first = gState == IocState::built;
    initHookAnnounce(initHookAtIocRun);
    dbScanPiniProcess(2);
    scanRun();
    // Scanning and CA links start before the servers run, so clients connect to a database that is
    // already processing.
    dbCaRun();
    initHookAnnounce(initHookAfterDatabaseRunning);
    if (first)
        initHookAnnounce(initHookAfterInterruptAccept);
    dbRunServers();
    initHookAnnounce(initHookAfterCaServerRunning);
    dbScanPiniProcess(3);
    if (first)
        initHookAnnounce(initHookAtEnd);
    errlogPrintf("iocRun: %s\n", first ? "All initialization complete" : "IOC resumed");
    gState = IocState::running;
    initHookAnnounce(initHookAfterIocRunning);
    return 0;
}

int iocInit(void)
{
    // iocRun is attempted only when the build returned 0. The status returned is that of the first
    // step that failed.
    int status = iocBuild();
    if (status == 0)
        status = iocRun();
    return status;
}

int iocPause(void)
{
    if (gState != IocState::running) {
        errlogPrintf("iocPause: IOC not started\n");
        return -1;
    }
    initHookAnnounce(initHookAtIocPause);
    dbScanPiniProcess(4);
    // Servers are paused before CA links and scanning, the reverse of the order iocRun starts them
    // in.
    dbPauseServers();
    initHookAnnounce(initHookAfterCaServerPaused);
    dbCaPause();
    scanPause();
    initHookAnnounce(initHookAfterDatabasePaused);
    gState = IocState::paused;
    errlogPrintf("iocPause: IOC suspended\n");
    dbScanPiniProcess(5);
    initHookAnnounce(initHookAfterIocPaused);
    return 0;
}

int iocShutdown(void)
{
    // Nothing is done when the IOC was never built, and 0 is returned.
    if (gState == IocState::virgin)
        return 0;
    // Servers stop first so no client request arrives while scanning, callbacks and CA are torn
    // down.
    dbStopServers();
    scanShutdown();
    callbackShutdown();
    dbCaShutdown();
    dbScanCleanup();
    dbLockCleanupRecords();
    // Links back to their loaded form, run-time helpers freed: the database can be freed.
    dbRtForEachRecord([](dbCommon *prec) {
        dbRtForEachLink(prec, [&](dbFldDes *, DBLINK *plink) { dbRtRemoveLink(prec, plink); });
        asRemoveMember(&prec->asp);
    });
    dbNotifyCleanupRecords();
    // interruptAccept is cleared and the state returns to virgin, so a later iocBuild of a new
    // database passes its once-only check.
    interruptAccept = 0;
    gState = IocState::virgin;
    return 0;
}

} // extern "C"
