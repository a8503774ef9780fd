/* Device support entry table and its status codes. */
#ifndef INC_devSup_H
#define INC_devSup_H

#include "errMdef.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dbCommon;

/* Support functions take record-specific arguments; callers cast. */
typedef long (*DEVSUPFUN)();

typedef struct dset {
    long      number;          /* number of support functions that follow */
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    /* record-type specific functions follow */
} dset;

/* Extended device support: told when a record joins or leaves it at run time. */
typedef struct dsxt {
    long (*add_record)(struct dbCommon *precord);
    long (*del_record)(struct dbCommon *precord);
} dsxt;

#define S_dev_noDevSup      (M_devSup | 1)  /* Device support missing */
#define S_dev_noDSET        (M_devSup | 3)  /* Missing device support entry table */
#define S_dev_missingSup    (M_devSup | 5)  /* Missing device support routine */
#define S_dev_badInpType    (M_devSup | 7)  /* Bad INP link type */
#define S_dev_badOutType    (M_devSup | 9)  /* Bad OUT link type */
#define S_dev_badInitRet    (M_devSup | 11) /* Bad init_rec return value */
#define S_dev_badFunction   (M_devSup | 13) /* Illegal function or bus type */
#define S_dev_badBus        S_dev_badFunction
#define S_dev_badCard       (M_devSup | 15) /* Illegal or nonexistent module */
#define S_dev_badSignal     (M_devSup | 17) /* Illegal signal */
#define S_dev_NoInit        (M_devSup | 19) /* No init */
#define S_dev_Conflict      (M_devSup | 21) /* Multiple records accessing same signal */
#define S_dev_noDeviceFound (M_devSup | 23) /* No device found at specified address */

#ifdef __cplusplus
}
#endif

#endif
