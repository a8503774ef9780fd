// The sub-array record: NELM elements starting at INDX of an array of at most MALM elements.
#include "alarm.h"
#include "arrayRecUtil.h"
#include "cantProceed.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "subArrayRecord.h"
#undef GEN_SIZE_OFFSET

using namespace arrayRecUtil;

namespace {

// Record support for the subArray record. Pass 0 of initialisation allocates a buffer of MALM
// elements of type FTVL, and pass 1 checks the device support table and lets the device
// initialise. Each processing clamps NELM and INDX and asks the device's read_sa to fill the
// buffer and set NORD. A record with no positive NORD is marked undefined, then the array is
// posted and the forward link followed. The array-access routines expose the buffer with capacity
// MALM and NORD elements, and the display and control routines give INDX and NELM ranges derived
// from MALM.
struct sadset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    // The fifth entry of the table, which is why init_record insists on a count of at least 5.
    DEVSUPFUN read_sa;
};

using recFn = long (*)(subArrayRecord *);

// DSET is stored untyped in the record; this views it with the layout above.
sadset *devOf(subArrayRecord *prec) { return reinterpret_cast<sadset *>(prec->dset); }

long init_record(subArrayRecord *prec, int pass)
{
    if (pass == 0) {
        // A zero MALM becomes 1, so the buffer and the INDX range of 0 to MALM-1 are never empty.
        if (prec->malm == 0)
            prec->malm = 1;
        checkFtvl(prec->ftvl);
        prec->bptr = allocBuffer(prec->name, "MALM", prec->malm, prec->ftvl);
        // No element is valid until the device's first read sets NORD.
        prec->nord = 0;
        if (prec->nelm > prec->malm)
            prec->nelm = prec->malm;
        return 0;
    }

    sadset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "sa: init_record");
        return S_dev_noDSET;
    }
    // A table with fewer than five entries has no read_sa slot to call.
    if (pdset->number < 5 || !pdset->read_sa) {
        recGblRecordError(S_dev_missingSup, prec, "sa: init_record");
        return S_dev_missingSup;
    }
    // The device's own init_record result becomes the record's status.
    if (pdset->init_record)
        return reinterpret_cast<recFn>(pdset->init_record)(prec);
    return 0;
}

long readValue(subArrayRecord *prec)
{
    // NELM and INDX are operator settings: keep them inside the source array.
    if (prec->nelm > prec->malm)
        prec->nelm = prec->malm;
    // With MALM 10, an INDX of 12 becomes 9. MALM is at least 1 after init, so MALM-1 does not
    // wrap.
    if (prec->indx >= prec->malm)
        prec->indx = prec->malm - 1;

    long status = reinterpret_cast<recFn>(devOf(prec)->read_sa)(prec);
    // A device that selects no elements, for example when INDX lies past the source data, leaves
    // NORD at 0. The -1 lets process raise the UDF alarm.
    if (prec->nord <= 0)
        status = -1;
    return status;
}

long process(subArrayRecord *prec)
{
    sadset *pdset = devOf(prec);
    // PACT as it was on entry tells a first call apart from the completion of an asynchronous
    // read.
    unsigned char pact = prec->pact;
    if (!pdset || !pdset->read_sa) {
        // Setting PACT keeps a record without read support from being processed again.
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "read_sa");
        return S_dev_missingSup;
    }
    // A completion call that arrives while BUSY is still set does nothing.
    if (pact && prec->busy)
        return 0;

    // NORD as it was before the read, handed to postArray together with the record.
    epicsInt32 oldNord = prec->nord;
    long status = readValue(prec);
    // The device set PACT to start an asynchronous read. It processes the record again when done,
    // and this call returns without posting.
    if (!pact && prec->pact)
        return 0;
    prec->pact = 1;
    recGblGetTimeStamp(prec);

    // Nothing selected (INDX beyond the data) leaves the record undefined.
    prec->udf = status != 0;
    if (status)
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);

    // Posting happens whether or not the read left the record undefined.
    postArray(prec, oldNord);
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

long cvt_dbaddr(dbAddr *paddr)
{
    auto *prec = reinterpret_cast<subArrayRecord *>(paddr->precord);
    // MALM, the capacity allocated by init_record, bounds every get and put of VAL, not NORD.
    return cvtDbaddr(paddr, prec, static_cast<long>(prec->malm));
}

long get_array_info(dbAddr *paddr, long *no_elements, long *offset)
{
    auto *prec = reinterpret_cast<subArrayRecord *>(paddr->precord);
    *no_elements = prec->udf ? 0 : prec->nord;
    *offset = 0;
    return 0;
}

long put_array_info(dbAddr *paddr, long nNew)
{
    auto *prec = reinterpret_cast<subArrayRecord *>(paddr->precord);
    // A put's element count is clamped to 0..MALM before it becomes NORD: with MALM 8, a put of 12
    // elements leaves NORD at 8.
    if (nNew < 0)
        nNew = 0;
    if (nNew > static_cast<long>(prec->malm))
        nNew = static_cast<long>(prec->malm);
    prec->nord = static_cast<epicsInt32>(nNew);
    return 0;
}

long get_units(dbAddr *paddr, char *units)
{
    return getUnits(paddr, units, reinterpret_cast<subArrayRecord *>(paddr->precord));
}

long get_precision(dbAddr *paddr, long *precision)
{
    return getPrecision(paddr, precision, reinterpret_cast<subArrayRecord *>(paddr->precord),
                        subArrayRecordVAL);
}

// INDX runs over the source array, NELM from one element to all of it.
bool indexRange(dbAddr *paddr, double &upper, double &lower)
{
    auto *prec = reinterpret_cast<subArrayRecord *>(paddr->precord);
    // With MALM 10, INDX runs 0..9 and NELM 1..10. Any other field returns false, and the caller
    // falls through to the shared helper.
    switch (fieldIndex(paddr)) {
    case subArrayRecordINDX:
        upper = prec->malm - 1.0;
        lower = 0;
        return true;
    case subArrayRecordNELM:
        upper = prec->malm;
        lower = 1;
        return true;
    default:
        return false;
    }
}

long get_graphic_double(dbAddr *paddr, dbr_grDouble *pgd)
{
    // INDX and NELM get their range here and skip the shared helper.
    if (indexRange(paddr, pgd->upper_disp_limit, pgd->lower_disp_limit))
        return 0;
    return getGraphicDouble(paddr, pgd, reinterpret_cast<subArrayRecord *>(paddr->precord),
                            subArrayRecordVAL);
}

long get_control_double(dbAddr *paddr, dbr_ctrlDouble *pcd)
{
    if (indexRange(paddr, pcd->upper_ctrl_limit, pcd->lower_ctrl_limit))
        return 0;
    return getControlDouble(paddr, pcd, reinterpret_cast<subArrayRecord *>(paddr->precord),
                            subArrayRecordVAL);
}

} // namespace

extern "C" {

// Slots are positional: each nullptr leaves that record-support routine absent.
rset subArrayRSET = {RSETNUMBER,
                     nullptr,
                     nullptr,
                     rsetEntry(init_record),
                     rsetEntry(process),
                     nullptr,
                     nullptr,
                     rsetEntry(cvt_dbaddr),
                     rsetEntry(get_array_info),
                     rsetEntry(put_array_info),
                     rsetEntry(get_units),
                     rsetEntry(get_precision),
                     nullptr,
                     nullptr,
                     nullptr,
                     rsetEntry(get_graphic_double),
                     rsetEntry(get_control_double),
                     nullptr};
epicsExportAddress(rset, subArrayRSET);

} // extern "C"
