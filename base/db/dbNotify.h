/* Put with completion notice: the Channel Access write-notify service. The user's callback
 * runs once every record processed because of the put has finished, asynchronous ones too. */
#ifndef INC_dbNotify_H
#define INC_dbNotify_H

struct dbCommon;
struct dbAddr;

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    putNotifyOK,
    putNotifyCanceled,
    putNotifyError,
    putNotifyPutDisabled
} putNotifyStatus;

typedef struct putNotify {
    /* Set by the user */
    void (*userCallback)(struct putNotify *);
    struct dbAddr *paddr;
    void *pbuffer;
    long nRequest;
    short dbrType;
    void *usrPvt;
    /* Set by dbNotify: a putNotifyStatus */
    long status;
    /* Private */
    void *pputNotifyPvt;
} putNotify;

/* Starts the put; the callback always follows (from a callback thread) unless cancelled. */
void dbPutNotify(putNotify *ppn);
/* When it returns the callback has run or will never run. */
void dbNotifyCancel(putNotify *ppn);
/* Record processing reports here: a record reached from pfrom joins its put-notify. */
void dbNotifyAdd(struct dbCommon *pfrom, struct dbCommon *pto);
void dbNotifyCompletion(struct dbCommon *precord);
/* Shell: put value to the field and report when the put completes. */
long dbtpn(const char *pname, const char *pvalue);
long dbNotifyDump(void);

#ifdef __cplusplus
}
#endif

#endif
