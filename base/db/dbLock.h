/* Lock sets: records joined by database links share one recursive lock. */
#ifndef INC_dbLock_H
#define INC_dbLock_H

struct dbCommon;
struct dbBase;

#ifdef __cplusplus
extern "C" {
#endif

/* Locks the lock set of the record; recursive within one thread. */
void dbScanLock(struct dbCommon *precord);
void dbScanUnlock(struct dbCommon *precord);
unsigned long dbLockGetLockId(struct dbCommon *precord);

/* Gives every record its own lock set; database links then merge them. */
void dbLockInitRecords(struct dbBase *pdbbase);
/* Joins the lock sets of two records. */
void dbLockSetMerge(struct dbCommon *pfirst, struct dbCommon *psecond);
/* Recomputes the lock sets of the records that share psource's set (after a link went away). */
void dbLockSetSplit(struct dbCommon *psource);
/* Serialises lock-set changes; taken before any lock set. */
void dbLockSetGblLock(void);
/* For a thread that already holds a lock set: gives up (returns 0) rather than wait forever
 * for a thread that may itself be waiting for that lock set. */
int dbLockSetGblTryLock(double timeout);
void dbLockSetGblUnlock(void);
/* Non-zero when the calling thread holds any lock set. */
int dbLockHeldByThisThread(void);

long dblsr(const char *recordname, int level);
long dbLockShowLocked(int level);

#ifdef __cplusplus
}
#endif

#endif
