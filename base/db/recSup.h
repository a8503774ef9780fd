/* Record support entry table and its status codes. */
#ifndef INC_recSup_H
#define INC_recSup_H

#include "errMdef.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Support functions take record-specific arguments; callers cast. */
typedef long (*RECSUPFUN)();

typedef struct rset {
    long      number;
    RECSUPFUN report;
    RECSUPFUN init;
    RECSUPFUN init_record;
    RECSUPFUN process;
    RECSUPFUN special;
    RECSUPFUN get_value;
    RECSUPFUN cvt_dbaddr;
    RECSUPFUN get_array_info;
    RECSUPFUN put_array_info;
    RECSUPFUN get_units;
    RECSUPFUN get_precision;
    RECSUPFUN get_enum_str;
    RECSUPFUN get_enum_strs;
    RECSUPFUN put_enum_str;
    RECSUPFUN get_graphic_double;
    RECSUPFUN get_control_double;
    RECSUPFUN get_alarm_double;
} rset;

#define RSETNUMBER ((sizeof(struct rset) - sizeof(long)) / sizeof(RECSUPFUN))

#define S_rec_noRSET       (M_recSup | 1) /* Missing record support entry table */
#define S_rec_noSizeOffset (M_recSup | 2) /* Missing SizeOffset Routine */
#define S_rec_outMem       (M_recSup | 3) /* Out of Memory */

#ifdef __cplusplus
}
#endif

#endif
