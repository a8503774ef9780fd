/* Status values: the module number in the upper 16 bits, the module's own code below. */
#ifndef INC_errMdef_H
#define INC_errMdef_H

#define RTN_SUCCESS(STATUS) ((STATUS) == 0)

#ifndef M_stdlib
#define M_stdlib     (1 << 16)   /* numeric conversions */
#endif
#define M_dbAccess   (501 << 16) /* run-time database access */
#define M_dbLib      (502 << 16) /* static database access */
#define M_drvSup     (503 << 16) /* driver support */
#define M_devSup     (504 << 16) /* device support */
#define M_recSup     (505 << 16) /* record support */
#define M_recType    (506 << 16) /* record type */
#define M_record     (507 << 16) /* database records */
#define M_ar         (508 << 16)
#define M_ts         (509 << 16) /* time stamps */
#define M_arAcc      (510 << 16)
#define M_bf         (511 << 16)
#define M_syd        (512 << 16)
#define M_ppr        (513 << 16)
#define M_env        (514 << 16)
#define M_gen        (515 << 16)
#define M_dbCa       (518 << 16) /* database channel-access links */
#define M_cas        (519 << 16)
#define M_lina       (520 << 16)
#define M_vmic       (521 << 16)
#define M_devLib     (522 << 16) /* device library */
#define M_asLib      (523 << 16) /* access security */
#define M_cad        (524 << 16)
#define M_gddFuncTbl (525 << 16)
#define M_time       (526 << 16) /* time and general time */

#include "errSymTbl.h"

#endif
