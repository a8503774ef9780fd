// Record support of the permissive record: a handshake between clients; processing posts
// VAL and WFLG when they changed.
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "epicsExport.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "permissiveRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

// Each process clears UDF, stamps the time, and posts VAL and WFLG only when they differ from OVAL
// and OFLG, the copies saved by the previous process. The copies are refreshed before posting.
long process(permissiveRecord *prec)
{
    prec->pact = TRUE;
    prec->udf = FALSE;
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    epicsUInt16 oval = prec->oval, oflg = prec->oflg;
    prec->oval = prec->val;
    prec->oflg = prec->wflg;
    if (oval != prec->val)
        db_post_events(prec, &prec->val, mask | DBE_VALUE | DBE_LOG);
    if (oflg != prec->wflg)
        db_post_events(prec, &prec->wflg, mask | DBE_VALUE | DBE_LOG);
    recGblFwdLink(prec);
    // PACT stays set through recGblFwdLink, so a forward link back to this record finds it active.
    prec->pact = FALSE;
    return 0;
}

} // namespace

static rset permissiveRSET = {RSETNUMBER, nullptr, nullptr, nullptr,
                              reinterpret_cast<RECSUPFUN>(process), nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr};
epicsExportAddress(rset, permissiveRSET);
