/* Channel Access links: links to process variables of other IOCs (or forced by CA, CP,
 * CPP). The database reaches them only through these functions. Each link is a channel of
 * the links' own client context: input links are monitored and read from the latest value
 * (with its alarm and time stamp), output links are written with a put. A link that is not
 * connected fails reads and writes, and the record gets a LINK alarm of INVALID severity. */
#ifndef INC_dbCa_H
#define INC_dbCa_H

#include "epicsTypes.h"
#include "epicsTime.h"

struct link;

#ifdef __cplusplus
extern "C" {
#endif

void dbCaLinkInit(void);
/* Called by iocBuild before records process at init: waits a moment (at most half a second)
 * for CA links to connect and bring their first value. */
void dbCaLinkInitWait(void);
void dbCaRun(void);
void dbCaPause(void);
void dbCaShutdown(void);

/* Turns a PV_LINK into a CA_LINK (and back). */
void dbCaAddLink(struct link *plink);
void dbCaRemoveLink(struct link *plink);

long dbCaGetLink(struct link *plink, short dbrType, void *pbuffer, epicsEnum16 *pstat,
                 epicsEnum16 *psevr, long *nRequest);
long dbCaPutLink(struct link *plink, short dbrType, const void *pbuffer, long nRequest);
int dbCaIsLinkConnected(const struct link *plink);
long dbCaGetNelements(const struct link *plink, long *nelements);
long dbCaGetAlarm(const struct link *plink, epicsEnum16 *pstat, epicsEnum16 *psevr);
long dbCaGetTimeStamp(const struct link *plink, epicsTimeStamp *pstamp);
int dbCaGetLinkDBFtype(const struct link *plink);

/* Report of CA links: all records (NULL or "") or one. */
long dbcar(const char *recordname, int level);

#ifdef __cplusplus
}
#endif

#endif
