/* Helpers shared by record support: alarms, forward links, time stamps, limits. */
#ifndef INC_recGbl_H
#define INC_recGbl_H

#include "epicsTypes.h"

struct dbAddr;
struct dbr_grDouble;
struct dbr_ctrlDouble;
struct dbr_alDouble;
struct link;
struct dbCommon;

#ifdef __cplusplus
extern "C" {
#endif

/* Called (when set) whenever a record's alarm changes, with the previous severity/status. */
typedef void (*RECGBL_ALARM_HOOK_ROUTINE)(struct dbCommon *prec, epicsEnum16 prev_sevr,
                                          epicsEnum16 prev_stat);
extern RECGBL_ALARM_HOOK_ROUTINE recGblAlarmHook;

void recGblDbaddrError(long status, const struct dbAddr *paddr, const char *pcaller_name);
void recGblRecordError(long status, void *precord, const char *pcaller_name);
void recGblRecSupError(long status, const struct dbAddr *paddr, const char *pcaller_name,
                       const char *psupport_name);
void recGblGetGraphicDouble(const struct dbAddr *paddr, struct dbr_grDouble *pgd);
void recGblGetControlDouble(const struct dbAddr *paddr, struct dbr_ctrlDouble *pcd);
void recGblGetAlarmDouble(const struct dbAddr *paddr, struct dbr_alDouble *pad);
void recGblGetPrec(const struct dbAddr *paddr, long *pprecision);
/* Loads a constant link's value into *pdest; non-zero when a value was loaded. */
int recGblInitConstantLink(struct link *plink, short dbftype, void *pdest);
/* Moves the pending alarm into STAT/SEVR; returns DBE_ALARM when it changed. */
unsigned short recGblResetAlarms(void *precord);
/* Forward link, put-notify completion, requested reprocessing. */
void recGblFwdLink(void *precord);
/* TIME from TSE/TSEL. */
void recGblGetTimeStamp(void *precord);
void recGblTSELwasModified(struct link *plink);
/* Raises the pending alarm if new_sevr is above it; non-zero when it did. */
int (recGblSetSevr)(void *precord, epicsEnum16 new_stat, epicsEnum16 new_sevr);

#ifdef __cplusplus
}
#endif

/* The first condition at the highest severity wins. */
#define recGblSetSevr(PREC, NSTA, NSEV) \
    (((NSEV) > (PREC)->nsev) ? ((PREC)->nsta = (NSTA), (PREC)->nsev = (NSEV), 1) : 0)

#endif
