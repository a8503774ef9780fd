/* Run-time database access: addresses, gets and puts with conversion, processing. */
#ifndef INC_dbAccess_H
#define INC_dbAccess_H

#include <stddef.h>
#include "epicsTypes.h"
#include "epicsTime.h"
#include "dbFldTypes.h"
#include "link.h"
#include "dbBase.h"
#include "dbAddr.h"
#include "dbAccessDefs.h"
#include "dbLock.h"
#include "dbCommon.h"
#include "db_field_log.h"

/* Event masks (the same bits Channel Access uses). */
#ifndef DBE_VALUE
#define DBE_VALUE    (1 << 0)
#define DBE_ARCHIVE  (1 << 1)
#define DBE_LOG      DBE_ARCHIVE
#define DBE_ALARM    (1 << 2)
#define DBE_PROPERTY (1 << 3)
#endif

/* Option bits of dbGet/dbGetField: the option blocks come first in the buffer, in this order. */
#ifndef DBR_STATUS
#define DBR_STATUS      0x00000001
#define DBR_UNITS       0x00000002
#define DBR_PRECISION   0x00000004
#define DBR_TIME        0x00000008
#define DBR_ENUM_STRS   0x00000010
#define DBR_GR_LONG     0x00000020
#define DBR_GR_DOUBLE   0x00000040
#define DBR_CTRL_LONG   0x00000080
#define DBR_CTRL_DOUBLE 0x00000100
#define DBR_AL_LONG     0x00000200
#define DBR_AL_DOUBLE   0x00000400
#endif

#ifndef DB_UNITS_SIZE
#define DB_UNITS_SIZE 16
#endif
#ifndef DB_MAX_CHOICES
#define DB_MAX_CHOICES 30
#endif

#ifndef DBRstatus
#define DBRstatus \
    epicsUInt16 status;     /* alarm status */ \
    epicsUInt16 severity;   /* alarm severity */ \
    epicsUInt16 acks;       /* highest unacknowledged severity */ \
    epicsUInt16 ackt;       /* acknowledge transient alarms? */
#define DBRunits \
    char units[DB_UNITS_SIZE];
#define DBRprecision \
    union { \
        epicsInt32 dp;      /* decimal places */ \
        double unused;      /* alignment */ \
    } precision;
#define DBRtime \
    epicsTimeStamp time;
#define DBRenumStrs \
    epicsUInt32 no_str; \
    epicsInt32 padenumStrs; \
    char strs[DB_MAX_CHOICES][MAX_STRING_SIZE];
#define DBRgrLong \
    epicsInt32 upper_disp_limit; \
    epicsInt32 lower_disp_limit;
#define DBRgrDouble \
    epicsFloat64 upper_disp_limit; \
    epicsFloat64 lower_disp_limit;
#define DBRctrlLong \
    epicsInt32 upper_ctrl_limit; \
    epicsInt32 lower_ctrl_limit;
#define DBRctrlDouble \
    epicsFloat64 upper_ctrl_limit; \
    epicsFloat64 lower_ctrl_limit;
#define DBRalLong \
    epicsInt32 upper_alarm_limit; \
    epicsInt32 upper_warning_limit; \
    epicsInt32 lower_warning_limit; \
    epicsInt32 lower_alarm_limit;
#define DBRalDouble \
    epicsFloat64 upper_alarm_limit; \
    epicsFloat64 upper_warning_limit; \
    epicsFloat64 lower_warning_limit; \
    epicsFloat64 lower_alarm_limit;
#endif

struct dbr_status     { DBRstatus };
struct dbr_units      { DBRunits };
struct dbr_precision  { DBRprecision };
struct dbr_time       { DBRtime };
struct dbr_enumStrs   { DBRenumStrs };
struct dbr_grLong     { DBRgrLong };
struct dbr_grDouble   { DBRgrDouble };
struct dbr_ctrlLong   { DBRctrlLong };
struct dbr_ctrlDouble { DBRctrlDouble };
struct dbr_alLong     { DBRalLong };
struct dbr_alDouble   { DBRalDouble };

#define dbr_status_size     sizeof(struct dbr_status)
#define dbr_units_size      sizeof(struct dbr_units)
#define dbr_precision_size  sizeof(struct dbr_precision)
#define dbr_time_size       sizeof(struct dbr_time)
#define dbr_enumStrs_size   sizeof(struct dbr_enumStrs)
#define dbr_grLong_size     sizeof(struct dbr_grLong)
#define dbr_grDouble_size   sizeof(struct dbr_grDouble)
#define dbr_ctrlLong_size   sizeof(struct dbr_ctrlLong)
#define dbr_ctrlDouble_size sizeof(struct dbr_ctrlDouble)
#define dbr_alLong_size     sizeof(struct dbr_alLong)
#define dbr_alDouble_size   sizeof(struct dbr_alDouble)

/* The TSEL link names another record's TIME field. */
#ifndef pvlOptTSELisTime
#define pvlOptTSELisTime 0x800
#endif

#ifndef MAX_LOCK
#define MAX_LOCK 10   /* process requests refused while PACT before a SCAN alarm */
#endif

struct dbCommon;
struct rset;
struct putNotify;

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero once iocInit has let interrupts and scanning run. */
extern volatile int interruptAccept;
/* Non-zero makes every dbProcess print a trace line. */
extern int dbAccessDebugPUTF;

long dbNameToAddr(const char *pname, struct dbAddr *paddr);
/* Field values. pfl (a db_field_log*) supplies values captured at post time, or NULL. */
long dbGetField(struct dbAddr *paddr, short dbrType, void *pbuffer, long *options,
                long *nRequest, void *pfl);
long dbGet(struct dbAddr *paddr, short dbrType, void *pbuffer, long *options, long *nRequest,
           void *pfl);
long dbPutField(struct dbAddr *paddr, short dbrType, const void *pbuffer, long nRequest);
long dbPut(struct dbAddr *paddr, short dbrType, const void *pbuffer, long nRequest);
long dbPutSpecial(struct dbAddr *paddr, int pass);
struct rset *dbGetRset(const struct dbAddr *paddr);
int dbIsValueField(const struct dbFldDes *pdbFldDes);
long dbGetNelements(const struct link *plink, long *nelements);
long dbValueSize(short dbrType);
long dbBufferSize(short dbrType, long options, long no_elements);
long dbGetAlarm(const struct link *plink, epicsEnum16 *status, epicsEnum16 *severity);
long dbGetTimeStamp(const struct link *plink, epicsTimeStamp *pstamp);

/* Processing. The caller holds the record's lock set. */
long dbProcess(struct dbCommon *precord);
long dbScanPassive(struct dbCommon *pfrom, struct dbCommon *pto);
long dbScanLink(struct dbCommon *pfrom, struct dbCommon *pto);
void dbScanFwdLink(struct link *plink);

/* Links between records. */
long dbGetLink(struct link *plink, short dbrType, void *pbuffer, long *options, long *nRequest);
long dbPutLink(struct link *plink, short dbrType, const void *pbuffer, long nRequest);
int dbIsLinkConnected(const struct link *plink);
int dbGetLinkDBFtype(const struct link *plink);
struct dbAddr *dbGetPdbAddrFromLink(const struct link *plink);
/* The link's target name ("rec.FIELD"), or NULL for links without one. */
const char *dbGetPvName(const struct link *plink);
/* Writes the link's text as the database file would give it. */
void dbLinkToString(const struct link *plink, char *buf, size_t size);
long dbLoadLinkConstant(struct link *plink, short dbrType, void *pbuffer);

/* Conversion helpers, exported for the CA server and the report commands. */
const char *dbGetFieldTypeString(int dbfType);
const char *dbGetDbrTypeString(int dbrType);
void cvtDoubleToString(double value, char *pstr, unsigned short precision);

#ifdef __cplusplus
}
#endif

#endif
