// Record support of the fanout record: processes the records named by the selected links,
// with forward-link rules.
#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "epicsExport.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "fanoutRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

// Count of links from LNK0 on. process indexes them as consecutive fields starting at LNK0.
constexpr int NLINKS = 16;

long init_record(fanoutRecord *prec, int pass)
{
    if (pass == 0)
        return 0;
    if (prec->sell.type == CONSTANT)
        recGblInitConstantLink(&prec->sell, DBF_USHORT, &prec->seln);
    return 0;
}

// SELL refreshes SELN first, then SELM picks the links. All scans every one of the 16, Specified
// scans one, and Mask scans one per set bit. A bad selection raises an INVALID soft alarm, but
// processing still completes.
long process(fanoutRecord *prec)
{
    prec->pact = TRUE;
    dbGetLink(&prec->sell, DBR_USHORT, &prec->seln, nullptr, nullptr);
    DBLINK *plink = &prec->lnk0;
    switch (prec->selm) {
    case fanoutSELM_All:
        for (int i = 0; i < NLINKS; ++i)
            dbScanFwdLink(plink + i);
        break;
    case fanoutSELM_Specified: {
        // OFFS shifts the index: SELN 3 with OFFS -1 scans LNK2. Results outside 0..15 scan
        // nothing.
        int i = prec->seln + prec->offs;
        if (i < 0 || i >= NLINKS) {
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
            break;
        }
        dbScanFwdLink(plink + i);
        break;
    }
    case fanoutSELM_Mask: {
        int shft = prec->shft;
        if (shft < -15 || shft > 15) {
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
            break;
        }
        unsigned seln = prec->seln;
        // A positive SHFT shifts right and a negative one shifts left. SELN 0x30 with SHFT 4
        // becomes 0x3, which scans LNK0 and LNK1.
        seln = shft >= 0 ? seln >> shft : seln << -shft;
        // Bit i selects LNKi. The loop stops once no set bits remain, and bits from 16 up are
        // never reached.
        for (int i = 0; i < NLINKS && seln; ++i, seln >>= 1)
            if (seln & 1)
                dbScanFwdLink(plink + i);
        break;
    }
    default:
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
    }
    // UDF is cleared even when no link was scanned.
    prec->udf = FALSE;
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    db_post_events(prec, &prec->val, mask | DBE_VALUE | DBE_LOG);
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

} // namespace

#define R(f) reinterpret_cast<RECSUPFUN>(f)
static rset fanoutRSET = {RSETNUMBER, nullptr, nullptr, R(init_record), R(process), nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr};
#undef R
epicsExportAddress(rset, fanoutRSET);
