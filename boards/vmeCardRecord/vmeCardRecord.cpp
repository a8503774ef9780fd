// The vmeCard record: one VME board described to operators, filled by its device support.
#include <cstring>

#include "alarm.h"
#include "arrayRecUtil.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "menuFtype.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "vmeCardRecord.h"
#undef GEN_SIZE_OFFSET

using namespace arrayRecUtil;

namespace {

// The dset's number is followed by five entries, read_card being the fifth, so a dset with fewer
// than five or with no read_card is refused.
struct cardDset {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read_card;
};
using recFn = long (*)(vmeCardRecord *);

cardDset *devOf(vmeCardRecord *prec) { return reinterpret_cast<cardDset *>(prec->dset); }

/* Elements past ENUM are SHORT here. */
void checkElementType(vmeCardRecord *prec)
{
    // This runs before the element size is taken, so ARR is always allocated for a type
    // dbValueSize knows.
    if (prec->ftvl > menuFtypeENUM)
        prec->ftvl = menuFtypeSHORT;
}

long init_record(vmeCardRecord *prec, int pass)
{
    if (pass == 0) {
        checkElementType(prec);
        // Pass 0 allocates nelm zeroed elements for ARR, and a record with nelm 0 gets no buffer.
        // Pass 1 checks the device support and runs its init_record.
        if (prec->nelm > 0) {
            size_t size = static_cast<size_t>(dbValueSize(static_cast<short>(prec->ftvl)));
            prec->bptr = std::calloc(prec->nelm, size);
            if (!prec->bptr) {
                recGblRecordError(S_db_noMemory, prec, "vmeCard: init_record");
                return S_db_noMemory;
            }
        }
        return 0;
    }
    cardDset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "vmeCard: init_record");
        return S_dev_noDSET;
    }
    if (pdset->number < 5 || !pdset->read_card) {
        recGblRecordError(S_dev_missingSup, prec, "vmeCard: init_record");
        return S_dev_missingSup;
    }
    if (pdset->init_record)
        return reinterpret_cast<recFn>(pdset->init_record)(prec);
    return 0;
}

void monitor(vmeCardRecord *prec)
{
    unsigned short mask = recGblResetAlarms(prec);
    // val is compared as text up to its size. A change is copied to oval and posted with value and
    // log events; otherwise only raised alarm bits are posted.
    if (std::strncmp(prec->val, prec->oval, sizeof prec->val) != 0) {
        std::memcpy(prec->oval, prec->val, sizeof prec->val);
        db_post_events(prec, prec->val, mask | DBE_VALUE | DBE_LOG);
    } else if (mask) {
        db_post_events(prec, prec->val, mask);
    }
    if (prec->mstt != prec->slst) {
        prec->slst = prec->mstt;
        db_post_events(prec, &prec->mstt, DBE_VALUE | DBE_LOG);
    }
    // ARR is posted on every processing whenever it has elements, whether or not its contents
    // changed.
    if (prec->nelm > 0)
        db_post_events(prec, &prec->arr, DBE_VALUE | DBE_LOG);
}

long process(vmeCardRecord *prec)
{
    cardDset *pdset = devOf(prec);
    // pact is left set, so a record without usable device support stops being processed.
    if (!pdset || pdset->number < 5 || !pdset->read_card) {
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "vmeCard: process");
        return S_dev_missingSup;
    }
    unsigned char pact = prec->pact;
    long status = reinterpret_cast<recFn>(pdset->read_card)(prec);
    // If read_card set pact on a record that wasn't active, the read finishes later. That
    // completion processes the record again, and with pact already set it reaches the steps below.
    if (!pact && prec->pact)
        return 0;
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    // A failed read raises UDF/INVALID only while the record has never had a value and no invalid
    // severity is pending.
    if (status == 0)
        prec->udf = 0;
    else if (prec->udf && prec->nsev < INVALID_ALARM)
        recGblSetSevr(prec, UDF_ALARM, INVALID_ALARM);
    monitor(prec);
    recGblFwdLink(prec);
    // pact is cleared only after the forward link has run.
    prec->pact = 0;
    return status;
}

vmeCardRecord *recOf(const dbAddr *paddr) { return reinterpret_cast<vmeCardRecord *>(paddr->precord); }

// Only ARR is an array; the other fields keep their own addresses.
long cvt_dbaddr(dbAddr *paddr)
{
    // Only ARR is redirected to the nelm-element buffer.
    if (fieldIndex(paddr) != vmeCardRecordARR)
        return 0;
    return cvtDbaddr(paddr, recOf(paddr), static_cast<long>(recOf(paddr)->nelm));
}

long get_units(dbAddr *paddr, char *units) { return getUnits(paddr, units, recOf(paddr)); }

long get_precision(dbAddr *paddr, long *precision)
{
    return getPrecision(paddr, precision, recOf(paddr), vmeCardRecordARR);
}

long get_graphic_double(dbAddr *paddr, dbr_grDouble *pgd)
{
    return getGraphicDouble(paddr, pgd, recOf(paddr), vmeCardRecordARR);
}

long get_control_double(dbAddr *paddr, dbr_ctrlDouble *pcd)
{
    return getControlDouble(paddr, pcd, recOf(paddr), vmeCardRecordARR);
}

} // namespace

extern "C" {

// Only init_record, process, the array hooks, units, precision and the graphic and control limits
// are supplied. Special, value, enum and alarm-limit entries stay null.
rset vmeCardRSET = {RSETNUMBER,
                    nullptr,
                    nullptr,
                    rsetEntry(init_record),
                    rsetEntry(process),
                    nullptr,
                    nullptr,
                    rsetEntry(cvt_dbaddr),
                    rsetEntry(getArrayInfo<vmeCardRecord>),
                    rsetEntry(putArrayInfo<vmeCardRecord>),
                    rsetEntry(get_units),
                    rsetEntry(get_precision),
                    nullptr,
                    nullptr,
                    nullptr,
                    rsetEntry(get_graphic_double),
                    rsetEntry(get_control_double),
                    nullptr};
epicsExportAddress(rset, vmeCardRSET);

} // extern "C"
