/* Driver support entry table and its status codes. */
#ifndef INC_drvSup_H
#define INC_drvSup_H

#include "errMdef.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef long (*DRVSUPFUN)();

typedef struct drvet {
    long      number;   /* number of support functions that follow */
    DRVSUPFUN report;
    DRVSUPFUN init;
} drvet;

#define S_drv_noDrvSup (M_drvSup | 1) /* Driver support missing */
#define S_drv_noDrvet  (M_drvSup | 3) /* Missing driver support entry table */

#ifdef __cplusplus
}
#endif

#endif
