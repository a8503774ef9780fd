// The multi-bit binary output record written as a number (VAL) or bit by bit (B0..BF).
#include <cstdlib>

#include "alarm.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "menuIvoa.h"
#include "menuOmsl.h"
#include "outputRec.h"
#include "recGbl.h"
#include "recSup.h"
#include "special.h"

#define GEN_SIZE_OFFSET
#include "mbboDirectRecord.h"
#undef GEN_SIZE_OFFSET

#include "mbbStates.h"

namespace {

// Count of the bit fields B0..BF. refreshBits and valFromBits walk them as 16 consecutive
// epicsUInt8 fields starting at b0. special uses the count to bound the index of a written bit.
constexpr int numBits = 16;

// Entry table that the record's dset pointer is read through. init_record refuses the record
// unless number is at least 5 and write_mbbo is non-null.
struct mbbodirectdset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;  // 0: RVAL holds a read-back to turn into VAL, 2: keep VAL
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN write_mbbo;
};

using recFn = long (*)(mbboDirectRecord *);

// Reinterprets DSET as this record's table. The result may be null when no device support is
// attached, so init_record and process test it before any use.
mbbodirectdset *devOf(mbboDirectRecord *prec)
{
    return reinterpret_cast<mbbodirectdset *>(prec->dset);
}

// Sets B0..BF from VAL; with a mask, posts the bits that changed.
void refreshBits(mbboDirectRecord *prec, unsigned short mask)
{
    // Treats b0..bf as a contiguous byte array: bit i of VAL goes to the i-th byte. For example,
    // VAL 5 sets B0 and B2 to 1 and the other fourteen to 0.
    epicsUInt8 *bit = &prec->b0;
    for (int i = 0; i < numBits; ++i, ++bit) {
        epicsUInt8 now = (prec->val >> i) & 1;
        if (*bit != now) {
            *bit = now;
            // A zero mask, as from init_record, updates the fields without posting. In either case
            // only bytes that differ from the new bit are touched.
            if (mask)
                db_post_events(prec, bit, mask);
        }
    }
}

// Inverse of refreshBits. Any nonzero byte counts as a set bit, so B3 holding 2 still sets bit 3.
// For example, B0=1 and B4=1 give 17.
epicsUInt16 valFromBits(const mbboDirectRecord *prec)
{
    const epicsUInt8 *bit = &prec->b0;
    epicsUInt16 val = 0;
    for (int i = 0; i < numBits; ++i)
        if (bit[i])
            val |= epicsUInt16(1u << i);
    return val;
}

long init_record(mbboDirectRecord *prec, int pass)
{
    if (pass == 0)
        return 0;
    if (prec->siml.type == CONSTANT)
        recGblInitConstantLink(&prec->siml, DBF_USHORT, &prec->simm);

    mbbodirectdset *pdset = devOf(prec);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "mbboDirect: init_record");
        return S_dev_noDSET;
    }
    if (pdset->number < 5 || !pdset->write_mbbo) {
        recGblRecordError(S_dev_missingSup, prec, "mbboDirect: init_record");
        return S_dev_missingSup;
    }
    if (prec->dol.type == CONSTANT && recGblInitConstantLink(&prec->dol, DBF_USHORT, &prec->val))
        prec->udf = 0;
    // An NOBT of zero or less gives maskOf(0). MASK is set before the device's init_record runs,
    // so device code sees it.
    prec->mask = mbbStates::maskOf(prec->nobt > 0 ? prec->nobt : 0);
    if (pdset->init_record) {
        long status = reinterpret_cast<recFn>(pdset->init_record)(prec);
        if (status == 0) {
            // Read-back path. RVAL 0x3C0 with SHFT 4 gives VAL 0x3C. An SHFT of 32 or more yields
            // 0, because shifting a 32-bit value that far would be undefined.
            epicsUInt32 raw = prec->rval;
            if (prec->shft > 0)
                raw = prec->shft < 32 ? raw >> prec->shft : 0;
            prec->val = static_cast<epicsUInt16>(raw);
            prec->udf = 0;
        } else if (status != 2) {
            return status;
        }
    }
    // Bits given in the database make the starting value when nothing else did.
    if (prec->udf && valFromBits(prec)) {
        prec->val = valFromBits(prec);
        prec->udf = 0;
    }
    // Bits are rewritten from the final VAL without posting, so B0..BF agree with VAL even when
    // VAL came from DOL or the device.
    refreshBits(prec, 0);
    // Seeding MLST, ORAW and ORBV with the current values keeps monitorDiscreteOutput from posting
    // on the first process unless something changed.
    prec->mlst = prec->val;
    prec->oraw = prec->rval;
    prec->orbv = prec->rbv;
    return 0;
}

// VAL 0x3C with SHFT 4 gives RVAL 0x3C0. Bits shifted past bit 31 are lost, and an SHFT of 32 or
// more gives 0.
void convert(mbboDirectRecord *prec)
{
    prec->rval = prec->shft < 32 ? epicsUInt32(prec->val) << prec->shft : 0;
}

// VAL goes as a DBR_USHORT, so in simulation SIOL receives VAL rather than RVAL. Outside
// simulation, write_mbbo is handed the record itself.
long writeValue(mbboDirectRecord *prec)
{
    return writeOrSimulate(prec, devOf(prec)->write_mbbo, DBR_USHORT, &prec->val);
}

void monitor(mbboDirectRecord *prec)
{
    // Each changed bit field is posted with the mask VAL got plus DBE_VALUE and DBE_LOG. This
    // happens even when VAL's own post carried only alarm bits.
    refreshBits(prec, monitorDiscreteOutput(prec) | DBE_VALUE | DBE_LOG);
}

// Processing runs in two phases. The first call reads DOL, converts and starts the write. If
// device support leaves PACT set, a later call with PACT 1 finishes the timestamp, monitors and
// forward link.
long process(mbboDirectRecord *prec)
{
    mbbodirectdset *pdset = devOf(prec);
    // PACT on entry tells a first call from the completion of an asynchronous write. It is
    // compared with PACT after the write.
    unsigned char pact = prec->pact;
    long status = 0;
    if (!pdset || !pdset->write_mbbo) {
        // PACT is left set, so the record is not processed again while device support is missing.
        prec->pact = 1;
        recGblRecordError(S_dev_missingSup, prec, "write_mbbo");
        return S_dev_missingSup;
    }

    if (!prec->pact) {
        bool ok = true;
        // Only closed loop with a non-constant DOL fetches VAL. A failed read raises LINK_ALARM at
        // INVALID and skips convert, leaving RVAL from before.
        if (prec->dol.type != CONSTANT && prec->omsl == menuOmslclosed_loop) {
            epicsUInt16 val;
            if (dbGetLink(&prec->dol, DBR_USHORT, &val, nullptr, nullptr) == 0) {
                prec->val = val;
                prec->udf = 0;
            } else {
                recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
                ok = false;
            }
        }
        // An undefined VAL raises UDF_ALARM at UDFS and leaves RVAL unchanged. The write below
        // still runs, subject to IVOA.
        if (prec->udf)
            recGblSetSevr(prec, UDF_ALARM, prec->udfs);
        else if (ok)
            convert(prec);
    }

    status = writeByIvoa(prec, status, "mbboDirect:process Illegal IVOA field", writeValue,
                         [](mbboDirectRecord *r) {
                             // IVOV replaces VAL and RVAL is recomputed before the write.
                             // writeByIvoa skips this on the completion call.
                             r->val = r->ivov;
                             convert(r);
                         });

    // A write that went asynchronous set PACT during this call. Returning here leaves the monitors
    // and the forward link to the completion call.
    if (!pact && prec->pact)
        return 0;  // the device completes later
    prec->pact = 1;

    recGblGetTimeStamp(prec);
    // PACT stays 1 through the monitors and recGblFwdLink and is cleared only afterwards, so a
    // forward link back to this record finds it active.
    monitor(prec);
    recGblFwdLink(prec);
    prec->pact = 0;
    return status;
}

// A bit written in supervisory mode changes that bit of VAL; in closed loop VAL comes from
// DOL and the bits follow it at the next processing.
long special(dbAddr *paddr, int after)
{
    auto *prec = reinterpret_cast<mbboDirectRecord *>(paddr->precord);
    // The before-put call accepts every put unchanged; only the after-put call acts.
    if (!after)
        return 0;
    if (paddr->special != SPC_MOD) {
        recGblDbaddrError(S_db_badChoice, paddr, "mbboDirect: special");
        return S_db_badChoice;
    }
    auto *bit = static_cast<epicsUInt8 *>(paddr->pfield);
    // Offset of the written field from b0, so a put to B5 gives index 5. SPC_MOD fields outside
    // B0..BF are ignored.
    long index = bit - &prec->b0;
    if (index < 0 || index >= numBits)
        return 0;
    if (prec->omsl == menuOmslclosed_loop)
        return 0;
    // For example, writing 0 to B3 clears 0x0008 from VAL. UDF is cleared and RVAL recomputed, but
    // nothing reaches the device until the record processes.
    epicsUInt16 m = epicsUInt16(1u << index);
    if (*bit)
        prec->val |= m;
    else
        prec->val &= epicsUInt16(~m);
    prec->udf = 0;
    convert(prec);
    return 0;
}

} // namespace

extern "C" {

// Record support table exported by name. Only init_record, process and special are supplied; the
// remaining entries are null.
rset mbboDirectRSET = {
    RSETNUMBER,
    nullptr,
    nullptr,
    reinterpret_cast<RECSUPFUN>(init_record),
    reinterpret_cast<RECSUPFUN>(process),
    reinterpret_cast<RECSUPFUN>(special),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
epicsExportAddress(rset, mbboDirectRSET);

} // extern "C"
