// The waveform record: an input array of NELM elements of type FTVL, NORD of them valid.
#include "alarm.h"
#include "arrayRecUtil.h"
#include "cantProceed.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "menuYesNo.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "waveformRecord.h"
#undef GEN_SIZE_OFFSET

using namespace arrayRecUtil;

namespace {

// Device support table as this record reads it: five functions, with read_wf the fifth, so number
// must be at least 5 for read_wf to count.
struct wfdset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN read_wf;
};

using recFn = long (*)(waveformRecord *);

wfdset *devOf(waveformRecord *prec) { return reinterpret_cast<wfdset *>(prec->dset); }

long init_record(waveformRecord *prec, int pass)
{
    // Pass 0 runs before links are usable: NELM 0 is raised to 1, FTVL is checked and the buffer
    // allocated, and NORD starts at 1 for a one-element waveform and 0 otherwise.
    if (pass == 0) {
        if (prec->nelm == 0)
            prec->nelm = 1;
        checkFtvl(prec->ftvl);
        prec->bptr = allocBuffer(prec->name, "NELM", prec->nelm, prec->ftvl);
        prec->nord = prec->nelm == 1 ? 1 : 0;
        return 0;
    }

    // A constant SIML places its value in SIMM once, here at initialisation.
    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);

    wfdset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "wf: init_record");
        return S_dev_noDSET;
    }
    // A dset with fewer than five functions or without read_wf is refused before any call to it.
    if (pdset->number < 5 || !pdset->read_wf) {
        recGblRecordError(S_dev_missingSup, prec, "wf: init_record");
        return S_dev_missingSup;
    }
    if (pdset->init_record)
        return reinterpret_cast<recFn>(pdset->init_record)(prec);
    return 0;
}

long readValue(waveformRecord *prec)
{
    wfdset *pdset = devOf(prec);
    // On the completion call of an asynchronous read the simulation mode is not read again; device
    // support finishes the read it started.
    if (prec->pact)
        return reinterpret_cast<recFn>(pdset->read_wf)(prec);

    long status = dbGetLink(&prec->siml, DBR_USHORT, &prec->simm, nullptr, nullptr);
    if (status)
        return status;
    if (prec->simm == menuYesNoNO)
        return reinterpret_cast<recFn>(pdset->read_wf)(prec);
    // Any SIMM other than NO or YES raises a SOFT alarm of INVALID severity and fails the read.
    if (prec->simm != menuYesNoYES) {
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return -1;
    }
    // nRequest starts at NELM and comes back as the number of elements read, which becomes NORD; a
    // source holding 3 elements for NELM 10 leaves NORD 3.
    long nRequest = static_cast<long>(prec->nelm);
    status = dbGetLink(&prec->siol, static_cast<short>(prec->ftvl), prec->bptr, nullptr,
                       &nRequest);
    // A constant SIOL supplies nothing, so NORD stays.
    if (prec->siol.type != CONSTANT) {
        prec->nord = static_cast<epicsUInt32>(nRequest);
        if (status == 0)
            prec->udf = 0;
    }
    // Simulation raises a SIMM alarm with the severity held in SIMS.
    recGblSetSevr(prec, SIMM_ALARM, prec->sims);
    return status;
}

long process(waveformRecord *prec)
{
    wfdset *pdset = devOf(prec);
    // PACT as it was on entry tells a first call apart from the completion call of asynchronous
    // device support.
    unsigned char pact = prec->pact;
    if (!pdset || !pdset->read_wf) {
        // PACT is left set, so the record is not processed again.
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "read_wf");
        return S_dev_missingSup;
    }
    // Device support still busy with an earlier request.
    if (pact && prec->busy)
        return 0;

    // Kept for postArray, since readValue may change NORD.
    epicsUInt32 oldNord = prec->nord;
    readValue(prec);
    // Device support that started an asynchronous read set PACT; the record returns now and
    // finishes on the completion call.
    if (!pact && prec->pact)
        return 0;
    // PACT stays set while monitors are posted and the forward link runs, and clears only at the
    // end.
    prec->pact = 1;
    prec->udf = 0;
    recGblGetTimeStamp(prec);
    postArray(prec, oldNord);
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

long cvt_dbaddr(dbAddr *paddr)
{
    auto *prec = reinterpret_cast<waveformRecord *>(paddr->precord);
    return cvtDbaddr(paddr, prec, static_cast<long>(prec->nelm));
}

long get_units(dbAddr *paddr, char *units)
{
    return getUnits(paddr, units, reinterpret_cast<waveformRecord *>(paddr->precord));
}

long get_precision(dbAddr *paddr, long *precision)
{
    return getPrecision(paddr, precision, reinterpret_cast<waveformRecord *>(paddr->precord),
                        waveformRecordVAL);
}

long get_graphic_double(dbAddr *paddr, dbr_grDouble *pgd)
{
    return getGraphicDouble(paddr, pgd, reinterpret_cast<waveformRecord *>(paddr->precord),
                            waveformRecordVAL);
}

long get_control_double(dbAddr *paddr, dbr_ctrlDouble *pcd)
{
    return getControlDouble(paddr, pcd, reinterpret_cast<waveformRecord *>(paddr->precord),
                            waveformRecordVAL);
}

} // namespace

extern "C" {

// Entries follow the rset layout; null ones are routines this record does not provide, and the
// array-info pair comes from the shared templates.
rset waveformRSET = {RSETNUMBER,
                     nullptr,
                     nullptr,
                     rsetEntry(init_record),
                     rsetEntry(process),
                     nullptr,
                     nullptr,
                     rsetEntry(cvt_dbaddr),
                     rsetEntry(getArrayInfo<waveformRecord>),
                     rsetEntry(putArrayInfo<waveformRecord>),
                     rsetEntry(get_units),
                     rsetEntry(get_precision),
                     nullptr,
                     nullptr,
                     nullptr,
                     rsetEntry(get_graphic_double),
                     rsetEntry(get_control_double),
                     nullptr};
epicsExportAddress(rset, waveformRSET);

} // extern "C"
