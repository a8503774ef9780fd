/* The genSub record's own private area, and the look-ups of its bound routine. */
#ifndef INC_genSubRecordPvt_H
#define INC_genSubRecordPvt_H

#include "epicsTypes.h"
#include "registryFunction.h"
#include "genSubRecord.h"

#ifdef __cplusplus
extern "C" {
#endif

struct genSubPvt {
    GENSUBFUNCPTR sub;              /* the bound routine, full width; NULL when none */
    epicsUInt32 inCapacity[21];     /* elements allocated for A..U (0: no array) */
    epicsUInt32 outCapacity[21];    /* elements allocated for VALA..VALU (0: no array) */
    int incomplete;                 /* an argument was refused its array: no routine runs */
};

/* The 32-bit tag SADR shows for a routine: 0 for none, never 0 for one. */
epicsInt32 genSubAddressTag(REGISTRYFUNCTION psub);
/* The routine a record calls when it processes, or NULL. */
GENSUBFUNCPTR genSubBoundRoutine(const struct genSubRecord *prec);
/* Non-zero: processing names every input link that is not connected. */
extern int CHECKgensubLINKS;

#ifdef __cplusplus
}
#endif

#endif
