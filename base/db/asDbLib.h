/* Access security of the database: each record is a member of its ASG group. */
#ifndef INC_asDbLib_H
#define INC_asDbLib_H

#include "asLib.h"

struct dbAddr;

#ifdef __cplusplus
extern "C" {
#endif

int asSetFilename(const char *acf);
int asSetSubstitutions(const char *substitutions);
/* Makes every record a member of its group. */
int asInit(void);
int asShutdown(void);
void *asDbGetMemberPvt(struct dbAddr *paddr);
int asDbGetAsl(struct dbAddr *paddr);
int asdbdump(void);
/* Registers the subroutines asSubInit/asSubProcess (access-security reload by a record). */
void asSub(void);

#ifdef __cplusplus
}
#endif

#endif
