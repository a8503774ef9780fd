// The array analog output record: NELM elements of type FTVL, NORD of them written.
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
#include "aaoRecord.h"
#undef GEN_SIZE_OFFSET

using namespace arrayRecUtil;

namespace {

// Device support table; number must be at least 5 for write_aao to be considered present.
struct aaodset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_aao;
};

using recFn = long (*)(aaoRecord *);

aaodset *devOf(aaoRecord *prec) { return reinterpret_cast<aaodset *>(prec->dset); }

// Pass 0 sizes and types the buffer, lets device support run, and makes sure VAL has a buffer.
// Pass 1 only loads a constant SIML into SIMM.
long init_record(aaoRecord *prec, int pass)
{
    aaodset *pdset = devOf(prec);
    if (pass == 0) {
        if (prec->nelm == 0)
            prec->nelm = 1;
        checkFtvl(prec->ftvl);
        // A scalar-sized array counts as one written element from the start; larger arrays start
        // empty.
        prec->nord = prec->nelm == 1 ? 1 : 0;
        // Device support may bring its own buffer; it must be in place before links
        // to VAL are resolved, so this happens in the first pass.
        long status = 0;
        if (!pdset) {
            recGblRecordError(S_dev_noDSET, prec, "aao: init_record");
            status = S_dev_noDSET;
        } else if (pdset->number < 5 || !pdset->write_aao) {
            recGblRecordError(S_dev_missingSup, prec, "aao: init_record");
            status = S_dev_missingSup;
        } else if (pdset->init_record) {
            status = reinterpret_cast<recFn>(pdset->init_record)(prec);
        }
        // Whatever went wrong, VAL keeps a buffer so nothing reads through a null pointer.
        if (!prec->bptr)
            prec->bptr = allocBuffer(prec->name, "NELM", prec->nelm, prec->ftvl);
        // Device init_record may have set NORD; it is clamped so it never exceeds capacity.
        if (prec->nord > prec->nelm)
            prec->nord = prec->nelm;
        return status;
    }

    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);
    return 0;
}

// Sends the array to device support, or to SIOL when SIMM is YES. The completing call of an
// asynchronous write goes straight to the device without rereading SIML.
long writeValue(aaoRecord *prec)
{
    aaodset *pdset = devOf(prec);
    if (prec->pact)
        return reinterpret_cast<recFn>(pdset->write_aao)(prec);

    long status = dbGetLink(&prec->siml, DBR_USHORT, &prec->simm, nullptr, nullptr);
    if (status)
        return status;
    if (prec->simm == menuYesNoNO)
        return reinterpret_cast<recFn>(pdset->write_aao)(prec);
    // Any SIMM other than NO or YES raises INVALID SOFT alarm and writes nothing.
    if (prec->simm != menuYesNoYES) {
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return -1;
    }
    // Simulation writes NORD elements of FTVL to SIOL and raises SIMM alarm at SIMS severity.
    status = dbPutLink(&prec->siol, static_cast<short>(prec->ftvl), prec->bptr,
                       static_cast<long>(prec->nord));
    recGblSetSevr(prec, SIMM_ALARM, prec->sims);
    return status;
}

long process(aaoRecord *prec)
{
    aaodset *pdset = devOf(prec);
    unsigned char pact = prec->pact;
    // Leaving PACT set means later scans find the record active and do not process it.
    if (!pdset || !pdset->write_aao) {
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "write_aao");
        return S_dev_missingSup;
    }
    // The NORD from before the write is passed to postArray.
    epicsUInt32 oldNord = prec->nord;
    writeValue(prec);
    // Device support that started an asynchronous write set PACT, so the rest waits for the
    // completing call.
    if (!pact && prec->pact)
        return 0;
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
    auto *prec = reinterpret_cast<aaoRecord *>(paddr->precord);
    return cvtDbaddr(paddr, prec, static_cast<long>(prec->nelm));
}

long get_units(dbAddr *paddr, char *units)
{
    return getUnits(paddr, units, reinterpret_cast<aaoRecord *>(paddr->precord));
}

long get_precision(dbAddr *paddr, long *precision)
{
    return getPrecision(paddr, precision, reinterpret_cast<aaoRecord *>(paddr->precord),
                        aaoRecordVAL);
}

long get_graphic_double(dbAddr *paddr, dbr_grDouble *pgd)
{
    return getGraphicDouble(paddr, pgd, reinterpret_cast<aaoRecord *>(paddr->precord),
                            aaoRecordVAL);
}

long get_control_double(dbAddr *paddr, dbr_ctrlDouble *pcd)
{
    return getControlDouble(paddr, pcd, reinterpret_cast<aaoRecord *>(paddr->precord),
                            aaoRecordVAL);
}

} // namespace

extern "C" {

// Exported with C linkage under the name the record type's registration looks up; entries follow
// rset's member order, with shared array helpers instantiated for aaoRecord.
rset aaoRSET = {RSETNUMBER,
                     nullptr,
                     nullptr,
                     rsetEntry(init_record),
                     rsetEntry(process),
                     nullptr,
                     nullptr,
                     rsetEntry(cvt_dbaddr),
                     rsetEntry(getArrayInfo<aaoRecord>),
                     rsetEntry(putArrayInfo<aaoRecord>),
                     rsetEntry(get_units),
                     rsetEntry(get_precision),
                     nullptr,
                     nullptr,
                     nullptr,
                     rsetEntry(get_graphic_double),
                     rsetEntry(get_control_double),
                     nullptr};
epicsExportAddress(rset, aaoRSET);

} // extern "C"
