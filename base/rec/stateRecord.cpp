// Record support of the state record: a string that is posted when it changes.
#include <cstring>

#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "epicsExport.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "stateRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

long process(stateRecord *prec)
{
    prec->pact = TRUE;
    prec->udf = FALSE;
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    // strncmp compares no more than the size of VAL. Only a changed string is posted, together
    // with the alarm bits from recGblResetAlarms, so an alarm change on its own posts nothing.
    if (std::strncmp(prec->oval, prec->val, sizeof prec->val) != 0) {
        db_post_events(prec, prec->val, mask | DBE_VALUE | DBE_LOG);
        // The whole buffer is copied, so OVAL is the reference for the next comparison.
        std::memcpy(prec->oval, prec->val, sizeof prec->oval);
    }
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

} // namespace

static rset stateRSET = {RSETNUMBER, nullptr, nullptr, nullptr,
                         reinterpret_cast<RECSUPFUN>(process), nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr};
epicsExportAddress(rset, stateRSET);
