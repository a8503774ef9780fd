// Lock sets. Each record belongs to exactly one set; a set is one recursive mutex. Membership
// changes only under the global modify lock, so a thread taking a record's lock reads the
// record's current set, locks it, and checks that the record is still in it.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "dbAccess.h"
#include "dbLock.h"
#include "dbRuntimePvt.h"
#include "epicsThread.h"
#include "errlog.h"

// One lock set. Its id is assigned once from gNextId and never reused. owner and depth describe
// the current holder for the display commands and change only while mtx is held.
struct lockSet {
    // Recursive, so a thread that already holds the set can lock it again, for example for another
    // record in the same set.
    std::recursive_mutex mtx;
    unsigned long id = 0;
    std::vector<struct lockRecord *> members;  // changed only under the modify lock
    std::atomic<epicsThreadId> owner{nullptr};
    std::atomic<int> depth{0};
};

// Entry for one record, stored in dbCommon::lset. plockSet is atomic so dbScanLock can read it
// without the modify lock; it is changed only under the modify lock, with the record's current
// set's mutex held.
struct lockRecord {
    std::atomic<lockSet *> plockSet{nullptr};
    dbCommon *precord = nullptr;
};

namespace {

std::recursive_mutex gModify;
std::mutex gSetsMutex;                 // guards gSets and gNextId
std::vector<lockSet *> gSets;          // every set ever made; empty ones are kept, never freed
unsigned long gNextId = 1;
// Number of lock-set locks this thread holds, counting recursive ones; dbLockHeldByThisThread
// reads it.
thread_local int tHeld = 0;

lockSet *newSet()
{
    auto *ls = new lockSet;
    std::lock_guard<std::mutex> g(gSetsMutex);
    ls->id = gNextId++;
    gSets.push_back(ls);
    return ls;
}

// Double-checked: the first test skips the modify lock in the common case, and the second test
// under the lock stops two threads from both creating an entry for one record.
lockRecord *lockRecordOf(dbCommon *prec)
{
    if (!prec->lset) {
        // Records created outside iocInit (tests, late additions) get a set on first use.
        std::lock_guard<std::recursive_mutex> g(gModify);
        if (!prec->lset) {
            auto *lr = new lockRecord;
            lr->precord = prec;
            lockSet *ls = newSet();
            ls->members.push_back(lr);
            lr->plockSet.store(ls);
            prec->lset = lr;
        }
    }
    return prec->lset;
}

void lockSetLock(lockSet *ls)
{
    ls->mtx.lock();
    // The owner is recorded only on the outermost lock and cleared only on the matching outermost
    // unlock, so depth 2 means the holder has locked the set twice.
    if (ls->depth.fetch_add(1) == 0)
        ls->owner.store(epicsThreadGetIdSelf());
    ++tHeld;
}

void lockSetUnlock(lockSet *ls)
{
    --tHeld;
    if (ls->depth.fetch_sub(1) == 1)
        ls->owner.store(nullptr);
    ls->mtx.unlock();
}

// Moves every member of 'from' into 'to'. Both are locked by the caller, modify lock held.
void moveMembers(lockSet *from, lockSet *to)
{
    for (lockRecord *lr : from->members) {
        lr->plockSet.store(to);
        to->members.push_back(lr);
    }
    from->members.clear();
}

} // namespace

extern "C" {

// Sets are never freed while records live, so the set read here stays valid even if the record
// leaves it. Holding that set's mutex blocks any further move, so a match on the second read means
// the lock held is the record's own set.
void dbScanLock(dbCommon *precord)
{
    lockRecord *lr = lockRecordOf(precord);
    for (;;) {
        lockSet *ls = lr->plockSet.load();
        lockSetLock(ls);
        if (lr->plockSet.load() == ls)
            return;
        lockSetUnlock(ls);  // the record moved while we waited
    }
}

// Unlocks the record's current set. That is the set this thread locked, because no move can happen
// while the thread holds it.
void dbScanUnlock(dbCommon *precord)
{
    lockRecord *lr = precord->lset;
    if (!lr) {
        errlogPrintf("dbScanUnlock: record %s was never locked\n", precord->name);
        return;
    }
    lockSetUnlock(lr->plockSet.load());
}

unsigned long dbLockGetLockId(dbCommon *precord)
{
    return lockRecordOf(precord)->plockSet.load()->id;
}

int dbLockHeldByThisThread(void) { return tHeld > 0; }

void dbLockSetGblLock(void) { gModify.lock(); }
void dbLockSetGblUnlock(void) { gModify.unlock(); }

// Polls try_lock every millisecond; waited counts sleeps, not measured time. A timeout of 0 makes
// one attempt and returns 0 if that attempt fails.
int dbLockSetGblTryLock(double timeout)
{
    for (double waited = 0;; waited += 0.001) {
        if (gModify.try_lock())
            return 1;
        if (waited >= timeout)
            return 0;
        epicsThreadSleep(0.001);
    }
}

// Gives each record without an entry its own single-member set; records that already have one are
// left unchanged.
void dbLockInitRecords(dbBase *pdbbase)
{
    dbRtForEachRecord([](dbCommon *prec) { lockRecordOf(prec); });
}

void dbLockSetMerge(dbCommon *pfirst, dbCommon *psecond)
{
    std::lock_guard<std::recursive_mutex> g(gModify);
    lockRecord *a = lockRecordOf(pfirst);
    lockRecord *b = lockRecordOf(psecond);
    lockSet *sa = a->plockSet.load();
    lockSet *sb = b->plockSet.load();
    if (sa == sb)
        return;
    // Both set mutexes are taken together through std::lock, so two merges that lock the same pair
    // in opposite order cannot deadlock.
    std::unique_lock<std::recursive_mutex> la(sa->mtx, std::defer_lock);
    std::unique_lock<std::recursive_mutex> lb(sb->mtx, std::defer_lock);
    std::lock(la, lb);
    // The members of the smaller set move into the larger one, e.g. 3 members into a set of 5. The
    // emptied set stays in gSets, and dblsr skips it.
    if (sa->members.size() < sb->members.size())
        moveMembers(sa, sb);
    else
        moveMembers(sb, sa);
}

void dbLockSetSplit(dbCommon *psource)
{
    std::lock_guard<std::recursive_mutex> g(gModify);
    lockRecord *src = lockRecordOf(psource);
    lockSet *old = src->plockSet.load();
    std::lock_guard<std::recursive_mutex> lg(old->mtx);
    // Works on a copy because old->members is rebuilt below.
    std::vector<lockRecord *> members = old->members;
    if (members.size() < 2)
        return;
    // Connected components over database links, restricted to this set.
    std::map<dbCommon *, size_t> index;
    for (size_t i = 0; i < members.size(); ++i)
        index[members[i]->precord] = i;
    std::vector<size_t> parent(members.size());
    for (size_t i = 0; i < parent.size(); ++i)
        parent[i] = i;
    // Union-find with path halving over member indices; links to records outside this set are
    // ignored.
    auto find = [&](size_t x) {
        while (parent[x] != x)
            x = parent[x] = parent[parent[x]];
        return x;
    };
    for (size_t i = 0; i < members.size(); ++i) {
        dbRtForEachDbLinkTarget(members[i]->precord, [&](dbCommon *target) {
            auto it = index.find(target);
            if (it != index.end())
                parent[find(i)] = find(it->second);
        });
    }
    // The component that contains psource keeps the old set and its id, and each other component
    // gets one new set. Example: members A, B, C, D with links A→B and C→D, split at A: A and B
    // stay, and C and D move together to one new set.
    size_t keep = find(index[psource]);
    std::map<size_t, lockSet *> fresh;
    old->members.clear();
    for (size_t i = 0; i < members.size(); ++i) {
        size_t root = find(i);
        if (root == keep) {
            old->members.push_back(members[i]);
            continue;
        }
        lockSet *&ls = fresh[root];
        if (!ls)
            ls = newSet();
        ls->members.push_back(members[i]);
        // The new sets are not locked. A thread that locked old before this point rechecks in
        // dbScanLock and follows the record to its new set.
        members[i]->plockSet.store(ls);
    }
}

long dblsr(const char *recordname, int level)
{
    std::vector<lockSet *> sets;
    {
        // gSets is copied and gSetsMutex released before gModify is taken, keeping the order of
        // gModify before gSetsMutex that newSet and cleanup use.
        std::lock_guard<std::mutex> g(gSetsMutex);
        sets = gSets;
    }
    std::lock_guard<std::recursive_mutex> g(gModify);
    for (lockSet *ls : sets) {
        if (ls->members.empty())
            continue;
        // When a record name is given, only the set that contains that record is printed.
        if (recordname && *recordname) {
            bool found = std::any_of(ls->members.begin(), ls->members.end(), [&](lockRecord *lr) {
                return std::strcmp(lr->precord->name, recordname) == 0;
            });
            if (!found)
                continue;
        }
        printf("Lock Set %lu %zu members", ls->id, ls->members.size());
        epicsThreadId owner = ls->owner.load();
        if (owner) {
            char name[40];
            epicsThreadGetName(owner, name, sizeof name);
            printf(" Locked by %s", name);
        }
        printf("\n");
        if (level > 0)
            for (lockRecord *lr : ls->members)
                printf("%s\n", lr->precord->name);
    }
    return 0;
}

long dbLockShowLocked(int level)
{
    std::vector<lockSet *> sets;
    {
        std::lock_guard<std::mutex> g(gSetsMutex);
        sets = gSets;
    }
    int nLocked = 0;
    printf("Active lock sets\n");
    for (lockSet *ls : sets) {
        // A set counts as locked when its owner is non-null at the moment it is read; depth shows
        // how many times the holder has locked it.
        epicsThreadId owner = ls->owner.load();
        if (!owner)
            continue;
        ++nLocked;
        char name[40];
        epicsThreadGetName(owner, name, sizeof name);
        printf("Lock Set %lu %zu members locked by %s (depth %d)\n", ls->id, ls->members.size(),
               name, ls->depth.load());
        if (level > 0)
            for (lockRecord *lr : ls->members)
                printf("    %s\n", lr->precord->name);
    }
    if (!nLocked)
        printf("No lock set is locked\n");
    return 0;
}

} // extern "C"

// Forgets every record's lock set before the database is freed (IOC shutdown).
void dbLockCleanupRecords()
{
    std::lock_guard<std::recursive_mutex> g(gModify);
    std::lock_guard<std::mutex> gs(gSetsMutex);
    // Nothing runs any more: the sets and the records' entries can go.
    for (lockSet *ls : gSets)
        delete ls;
    gSets.clear();
    dbRtForEachRecord([](dbCommon *prec) {
        delete prec->lset;
        prec->lset = nullptr;
    });
}
