// Put-notify. A request owns the record it writes (prec->ppn) and every record processed
// because of it; each such record reports its completion, and when the last one has, the
// user's callback is queued. A request meeting a record owned by another request, or busy
// (PACT), waits and restarts when the record is free.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "callback.h"
#include "dbAccess.h"
#include "dbLock.h"
#include "dbNotify.h"
#include "dbRuntimePvt.h"
#include "epicsThread.h"
#include "errlog.h"
#include "special.h"

// Requests waiting, in arrival order, for this record to stop being owned by another request;
// ppnrOf creates it on first use.
struct putNotifyRecord {
    std::deque<putNotify *> restartList;
};

namespace {

// waitRestart means the request sits in a record's restartList, and restartQueued means
// restartCallback is queued. restartInProgress means it owns a PACT record and waits for that
// record to complete, and active means it owns the records in waitList. callbackPending means
// notifyCallback is queued, and canceled means a queued callback must only free the private data.
enum class St { idle, waitRestart, restartQueued, restartInProgress, active, callbackPending,
                canceled };

// Private data of one request, reached through ppn->pputNotifyPvt. notifyCallback deletes it, as
// does restartCallback after a cancel, or dbNotifyCancel. cb is reused for both the restart
// callback and the completion callback.
struct NotifyPvt {
    putNotify *ppn;
    St state = St::idle;
    std::vector<dbCommon *> waitList;
    dbCommon *waitingOn = nullptr;
    CALLBACK cb;
};

// Guards each request's state, the records' ppn and ppnr as used here, gInCallback and gAll.
std::mutex gN;
std::condition_variable gCv;
// Requests whose user callback is running, so that dbNotifyCancel can wait for the callback to
// return.
std::set<putNotify *> gInCallback;
std::set<NotifyPvt *> gAll;
// The request whose user callback this thread is running, so a cancel from inside that callback
// does not wait on itself.
thread_local putNotify *tRunning = nullptr;

NotifyPvt *pvtOf(putNotify *ppn) { return static_cast<NotifyPvt *>(ppn->pputNotifyPvt); }

putNotifyRecord *ppnrOf(dbCommon *prec)
{
    if (!prec->ppnr)
        prec->ppnr = new putNotifyRecord;
    return prec->ppnr;
}

void processRequest(putNotify *ppn);

// The private data is detached and freed before the user callback runs, so the callback may submit
// the same putNotify again; gN is not held during the callback.
void notifyCallback(CALLBACK *pcb)
{
    auto *pvt = static_cast<NotifyPvt *>(pcb->user);
    putNotify *ppn;
    {
        std::lock_guard<std::mutex> g(gN);
        gAll.erase(pvt);
        if (pvt->state == St::canceled) {
            delete pvt;
            return;
        }
        ppn = pvt->ppn;
        ppn->pputNotifyPvt = nullptr;
        gInCallback.insert(ppn);
        delete pvt;
    }
    tRunning = ppn;
    ppn->userCallback(ppn);
    tRunning = nullptr;
    {
        std::lock_guard<std::mutex> g(gN);
        gInCallback.erase(ppn);
    }
    gCv.notify_all();
}

// A canceled request is only freed. Otherwise it returns to idle and the whole put is tried again
// from the start.
void restartCallback(CALLBACK *pcb)
{
    auto *pvt = static_cast<NotifyPvt *>(pcb->user);
    putNotify *ppn;
    {
        std::lock_guard<std::mutex> g(gN);
        if (pvt->state == St::canceled) {
            gAll.erase(pvt);
            delete pvt;
            return;
        }
        pvt->state = St::idle;
        ppn = pvt->ppn;
    }
    processRequest(ppn);
}

// With gN held.
void finishLocked(NotifyPvt *pvt, long status)
{
    pvt->ppn->status = status;
    pvt->state = St::callbackPending;
    callbackSetCallback(notifyCallback, &pvt->cb);
    callbackSetPriority(priorityLow, &pvt->cb);
    callbackSetUser(pvt, &pvt->cb);
    // A failed queue request is only logged.
    if (callbackRequest(&pvt->cb)) {
        errlogPrintf("dbPutNotify: %s: cannot queue the completion callback\n",
                     pvt->ppn->paddr->precord->name);
    }
}

// With gN held: a request waiting for prec may try again.
void restartWaitersLocked(dbCommon *prec)
{
    // Only the first waiter is restarted; the others stay queued until this record is released
    // again. A waiter whose private data is gone is dropped.
    if (!prec->ppnr || prec->ppnr->restartList.empty())
        return;
    putNotify *next = prec->ppnr->restartList.front();
    prec->ppnr->restartList.pop_front();
    NotifyPvt *pvt = pvtOf(next);
    if (!pvt)
        return;
    pvt->waitingOn = nullptr;
    pvt->state = St::restartQueued;
    callbackSetCallback(restartCallback, &pvt->cb);
    callbackSetPriority(priorityLow, &pvt->cb);
    callbackSetUser(pvt, &pvt->cb);
    callbackRequest(&pvt->cb);
}

// Runs with the record locked. If another request owns the record, this one is queued on it. A
// busy record is claimed, and the put waits for its completion. Otherwise the value is written,
// and then either the record is processed or the request finishes at once.
void processRequest(putNotify *ppn)
{
    dbAddr *paddr = ppn->paddr;
    dbCommon *prec = paddr->precord;
    dbScanLock(prec);
    {
        std::lock_guard<std::mutex> g(gN);
        NotifyPvt *pvt = pvtOf(ppn);
        if (!pvt || pvt->state == St::canceled) {
            dbScanUnlock(prec);
            return;
        }
        if (prec->ppn && prec->ppn != ppn) {
            ppnrOf(prec)->restartList.push_back(ppn);
            pvt->state = St::waitRestart;
            pvt->waitingOn = prec;
            dbScanUnlock(prec);
            return;
        }
        // The record is claimed now so that no other request slips in. When its processing
        // completes, dbNotifyCompletion sees restartInProgress and queues the put again.
        if (prec->pact) {
            prec->ppn = ppn;
            pvt->waitList.assign(1, prec);
            pvt->state = St::restartInProgress;
            dbScanUnlock(prec);
            return;
        }
    }
    long status = 0;
    // While DISP is set, only a put to DISP itself is accepted.
    if (prec->disp && paddr->pfield != static_cast<void *>(&prec->disp)) {
        status = putNotifyPutDisabled;
    } else if (dbPut(paddr, ppn->dbrType, ppn->pbuffer, ppn->nRequest)) {
        status = putNotifyError;
    } else if (paddr->pfield == static_cast<void *>(&prec->proc) ||
               (paddr->pfldDes->process_passive && prec->scan == 0)) {
        {
            // Reached for a put to PROC, or to a process-passive field of a record whose SCAN is
            // 0. gN was released during dbPut, so a cancel may have happened, and the private data
            // is looked up again.
            std::lock_guard<std::mutex> g(gN);
            NotifyPvt *pvt = pvtOf(ppn);
            if (!pvt) {  // cancelled meanwhile
                dbScanUnlock(prec);
                return;
            }
            prec->ppn = ppn;
            pvt->waitList.assign(1, prec);
            pvt->state = St::active;
        }
        prec->putf = 1;
        // The record lock is held across dbProcess; completion is reported later through
        // dbNotifyCompletion for each record in waitList.
        dbProcess(prec);
        dbScanUnlock(prec);
        return;
    }
    {
        std::lock_guard<std::mutex> g(gN);
        NotifyPvt *pvt = pvtOf(ppn);
        if (pvt)
            finishLocked(pvt, status);
    }
    dbScanUnlock(prec);
}

const char *stateName(St s)
{
    switch (s) {
    case St::idle: return "idle";
    case St::waitRestart: return "waiting for record";
    case St::restartQueued: return "restart queued";
    case St::restartInProgress: return "waiting for active record";
    case St::active: return "processing";
    case St::callbackPending: return "callback queued";
    case St::canceled: return "canceled";
    }
    return "?";
}

} // namespace

void dbNotifyAddPvt(dbCommon *pfrom, dbCommon *pto) { dbNotifyAdd(pfrom, pto); }

void dbNotifyCleanupRecords()
{
    std::lock_guard<std::mutex> g(gN);
    dbRtForEachRecord([](dbCommon *prec) {
        delete prec->ppnr;
        prec->ppnr = nullptr;
        prec->ppn = nullptr;
    });
}

extern "C" {

void dbPutNotify(putNotify *ppn)
{
    dbAddr *paddr = ppn->paddr;
    auto *pvt = new NotifyPvt;
    pvt->ppn = ppn;
    pvt->cb.timer = nullptr;
    {
        std::lock_guard<std::mutex> g(gN);
        ppn->pputNotifyPvt = pvt;
        ppn->status = putNotifyOK;
        gAll.insert(pvt);
    }
    // Link fields are written with dbPutField and the request completes at once, with the put's
    // status mapped to one of the three putNotify results.
    if (paddr->field_type >= DBF_INLINK && paddr->field_type <= DBF_FWDLINK) {
        long status = dbPutField(paddr, ppn->dbrType, ppn->pbuffer, ppn->nRequest);
        std::lock_guard<std::mutex> g(gN);
        finishLocked(pvt, status == 0 ? putNotifyOK
                                      : status == S_db_putDisabled ? putNotifyPutDisabled
                                                                   : putNotifyError);
        return;
    }
    processRequest(ppn);
}

// Detaches the request in whatever state it is in. Unless it is called from that request's own
// callback, it then waits until the callback is no longer running.
void dbNotifyCancel(putNotify *ppn)
{
    std::unique_lock<std::mutex> lk(gN);
    NotifyPvt *pvt = pvtOf(ppn);
    if (pvt) {
        bool freeNow = true;
        switch (pvt->state) {
        // The request is removed from the restart list of the record it waits for.
        case St::waitRestart:
            if (pvt->waitingOn && pvt->waitingOn->ppnr) {
                auto &l = pvt->waitingOn->ppnr->restartList;
                l.erase(std::remove(l.begin(), l.end(), ppn), l.end());
            }
            break;
        // Releases each record the request still owns and restarts the first waiter on each of
        // them.
        case St::active:
        case St::restartInProgress:
            for (dbCommon *prec : pvt->waitList) {
                if (prec->ppn == ppn) {
                    prec->ppn = nullptr;
                    restartWaitersLocked(prec);
                }
            }
            pvt->waitList.clear();
            break;
        // A callback is already queued with this private data as its user pointer, so the data
        // cannot be freed here; that callback sees canceled and frees it.
        case St::callbackPending:
        case St::restartQueued:
            freeNow = false;  // the queued callback frees it
            pvt->state = St::canceled;
            break;
        default:
            break;
        }
        ppn->pputNotifyPvt = nullptr;
        if (freeNow) {
            gAll.erase(pvt);
            delete pvt;
        }
    }
    if (tRunning != ppn)
        gCv.wait(lk, [&] { return gInCallback.count(ppn) == 0; });
}

// Called when processing of pfrom reaches pto. pto joins pfrom's active request unless pto is busy
// or owned by another request, and in that case its completion is not waited for.
void dbNotifyAdd(dbCommon *pfrom, dbCommon *pto)
{
    std::lock_guard<std::mutex> g(gN);
    putNotify *ppn = pfrom->ppn;
    if (!ppn || pto->pact || pto->ppn)
        return;
    NotifyPvt *pvt = pvtOf(ppn);
    if (!pvt || pvt->state != St::active)
        return;
    pto->ppn = ppn;
    pvt->waitList.push_back(pto);
}

// Example: a put to A that processes A, which reaches B through dbNotifyAdd, gives waitList {A,B}.
// A completing leaves {B}, and B completing empties the list and queues the callback with
// putNotifyOK.
void dbNotifyCompletion(dbCommon *prec)
{
    std::lock_guard<std::mutex> g(gN);
    putNotify *ppn = prec->ppn;
    if (!ppn)
        return;
    prec->ppn = nullptr;
    NotifyPvt *pvt = pvtOf(ppn);
    // The record's first waiter is restarted even when the owning request has been canceled.
    restartWaitersLocked(prec);
    if (!pvt)
        return;
    auto &wl = pvt->waitList;
    wl.erase(std::remove(wl.begin(), wl.end(), prec), wl.end());
    if (pvt->state == St::restartInProgress) {
        // The record that was busy has finished: do the put now.
        pvt->state = St::restartQueued;
        callbackSetCallback(restartCallback, &pvt->cb);
        callbackSetPriority(priorityLow, &pvt->cb);
        callbackSetUser(pvt, &pvt->cb);
        callbackRequest(&pvt->cb);
        return;
    }
    if (pvt->state == St::active && wl.empty())
        finishLocked(pvt, putNotifyOK);
}

namespace {
// The request, address and value are allocated together so they outlive dbtpn; tpnCallback frees
// them.
struct TpnInfo {
    putNotify pn;
    dbAddr addr;
    char buffer[MAX_STRING_SIZE];
};

void tpnCallback(putNotify *ppn)
{
    auto *info = static_cast<TpnInfo *>(ppn->usrPvt);
    if (ppn->status == putNotifyOK)
        printf("dbtpnCallback: success record=%s\n", ppn->paddr->precord->name);
    else
        printf("%s dbtpnCallback putNotify.status %ld\n", ppn->paddr->precord->name,
               ppn->status);
    delete info;
}
} // namespace

long dbtpn(const char *pname, const char *pvalue)
{
    auto *info = new TpnInfo;
    if (!pname || dbNameToAddr(pname, &info->addr)) {
        printf("PV '%s' not found\n", pname ? pname : "");
        delete info;
        return -1;
    }
    std::memset(info->buffer, 0, sizeof info->buffer);
    // The value is cut to MAX_STRING_SIZE-1 characters and is always terminated.
    std::strncpy(info->buffer, pvalue ? pvalue : "", sizeof info->buffer - 1);
    std::memset(&info->pn, 0, sizeof info->pn);
    info->pn.paddr = &info->addr;
    info->pn.pbuffer = info->buffer;
    info->pn.nRequest = 1;
    info->pn.dbrType = DBR_STRING;
    info->pn.userCallback = tpnCallback;
    info->pn.usrPvt = info;
    // dbtpn returns 0 once the request has started, and tpnCallback prints the outcome.
    dbPutNotify(&info->pn);
    return 0;
}

long dbNotifyDump(void)
{
    std::lock_guard<std::mutex> g(gN);
    int n = 0;
    for (NotifyPvt *pvt : gAll) {
        ++n;
        printf("%s: %s", pvt->ppn->paddr->precord->name, stateName(pvt->state));
        if (!pvt->waitList.empty()) {
            printf(" waiting for");
            for (dbCommon *prec : pvt->waitList)
                printf(" %s", prec->name);
        }
        printf("\n");
    }
    if (!n)
        printf("No put-notify in progress\n");
    return 0;
}

} // extern "C"
