// Record support of the seq record: for each selected group n in order, wait DLYn seconds,
// read DOLn into DOn and write DOn to LNKn. Every group runs from a callback, so a seq
// record with work to do is asynchronous until its last group is written.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "alarm.h"
#include "callback.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "dbLock.h"
#include "epicsExport.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "seqRecord.h"
#undef GEN_SIZE_OFFSET

#include "calcRecUtil.h"

using namespace calcRecUtil;

namespace {

// Sixteen groups, numbered 0 to 15 (DLY0 through DLYF).
constexpr int NUM_LINKS = 16;

// One group's fields, in the order the record lays them out.
struct linkGroup {
    epicsFloat64 dly;
    DBLINK dol;
    epicsFloat64 dov;
    DBLINK lnk;
};

// These checks make sure the record's group fields have the same spacing as linkGroup, so group()
// can index them as an array of sixteen.
static_assert(offsetof(seqRecord, dly1) - offsetof(seqRecord, dly0) == sizeof(linkGroup));
static_assert(offsetof(seqRecord, lnk0) - offsetof(seqRecord, dly0) == offsetof(linkGroup, lnk));
static_assert(offsetof(seqRecord, dlyf) - offsetof(seqRecord, dly0) == 15 * sizeof(linkGroup));

// Per-record state kept in dpvt: one callback reused for every group, and grps is a
// null-terminated list of the groups chosen for the current processing, sized NUM_LINKS + 1 so
// that all sixteen fit with the terminator. index names the group the next callback runs.
struct seqPvt {
    CALLBACK callback;
    seqRecord *prec;
    linkGroup *grps[NUM_LINKS + 1];
    int index;
};

// Treats DLY0 as the start of a linkGroup array; valid for i from 0 to 15 under the assertions
// above.
linkGroup *group(seqRecord *prec, int i)
{
    return reinterpret_cast<linkGroup *>(&prec->dly0) + i;
}

void processCallback(CALLBACK *pcb);

// Even with no delay the group runs from the callback queue and never inside the caller; a zero,
// negative or NaN DLY fails dly > 0 and is queued at once.
void scheduleGroup(seqPvt *pvt, const linkGroup *grp)
{
    if (grp->dly > 0)
        callbackRequestDelayed(&pvt->callback, grp->dly);
    else
        callbackRequest(&pvt->callback);
}

// Completion of a processing, synchronous or from the last group's callback.
void finish(seqRecord *prec)
{
    prec->udf = FALSE;
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    db_post_events(prec, &prec->val, mask | DBE_VALUE | DBE_LOG);
    // OLDN holds the SELN last posted, so SELN is posted only when it changes.
    if (prec->oldn != prec->seln) {
        prec->oldn = prec->seln;
        db_post_events(prec, &prec->seln, mask | DBE_VALUE | DBE_LOG);
    }
    recGblFwdLink(prec);
    // Clearing PACT here ends the processing that process began, whether that was synchronous or
    // ran through callbacks.
    prec->pact = FALSE;
}

void processCallback(CALLBACK *pcb)
{
    auto *pvt = static_cast<seqPvt *>(pcb->user);
    seqRecord *prec = pvt->prec;
    // The scan lock keeps this callback from running at the same time as other processing of the
    // record while group fields and pvt->index change.
    dbScanLock(reinterpret_cast<dbCommon *>(prec));
    linkGroup *grp = pvt->grps[pvt->index];
    // A null entry means no group is pending, so the callback does nothing.
    if (grp) {
        if (grp->dol.type != CONSTANT) {
            double old = grp->dov;
            dbGetLink(&grp->dol, DBR_DOUBLE, &grp->dov, nullptr, nullptr);
            // DOV is posted only when it changes; NaN never equals NaN, so the isnan test keeps a
            // NaN-to-NaN read from counting as a change.
            if (grp->dov != old && !(std::isnan(grp->dov) && std::isnan(old)))
                db_post_events(prec, &grp->dov, DBE_VALUE | DBE_LOG);
        }
        // With a constant DOL, the DOV loaded in init_record is written each time.
        dbPutLink(&grp->lnk, DBR_DOUBLE, &grp->dov, 1);
        // index moves past the group just written; the null terminator ends the chain and calls
        // finish.
        linkGroup *next = pvt->grps[++pvt->index];
        if (next)
            scheduleGroup(pvt, next);
        else
            finish(prec);
    }
    dbScanUnlock(reinterpret_cast<dbCommon *>(prec));
}

// Pass 0 allocates pvt and binds the callback to it before any processing; pass 1 loads the
// constant links.
long init_record(seqRecord *prec, int pass)
{
    if (pass == 0) {
        auto *pvt = new seqPvt{};
        pvt->prec = prec;
        callbackSetCallback(processCallback, &pvt->callback);
        callbackSetUser(pvt, &pvt->callback);
        prec->dpvt = pvt;
        return 0;
    }
    if (prec->sell.type == CONSTANT)
        recGblInitConstantLink(&prec->sell, DBF_USHORT, &prec->seln);
    for (int i = 0; i < NUM_LINKS; ++i) {
        linkGroup *grp = group(prec, i);
        if (grp->dol.type == CONSTANT)
            recGblInitConstantLink(&grp->dol, DBF_DOUBLE, &grp->dov);
    }
    // Seeding OLDN keeps the first finish from posting a SELN that has not changed.
    prec->oldn = prec->seln;
    return 0;
}

long process(seqRecord *prec)
{
    auto *pvt = static_cast<seqPvt *>(prec->dpvt);
    // While groups are still pending a new request is ignored and the running sequence goes on.
    if (prec->pact)
        return 0;
    prec->pact = TRUE;

    unsigned lmask = 0;
    if (prec->selm == seqSELM_All) {
        lmask = (1u << NUM_LINKS) - 1;
    } else {
        // If reading SELL fails, processing ends at once and no group runs.
        if (dbGetLink(&prec->sell, DBR_USHORT, &prec->seln, nullptr, nullptr)) {
            finish(prec);
            return 0;
        }
        if (prec->selm == seqSELM_Specified) {
            // The group number is SELN + OFFS, e.g. SELN 3 with OFFS -1 runs group 2. A sum of 0
            // runs nothing and raises no alarm; a sum outside 0..15 is INVALID.
            int grp = prec->seln + prec->offs;
            if (grp == 0) {
                finish(prec);
                return 0;
            }
            if (grp < 0 || grp >= NUM_LINKS) {
                recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
                finish(prec);
                return 0;
            }
            lmask = 1u << grp;
        } else if (prec->selm == seqSELM_Mask) {
            // Bit i of the shifted SELN selects group i, e.g. SELN 0x6 with SHFT 1 gives mask 0x3,
            // which selects groups 0 and 1. SHFT is limited to ±15.
            int shft = prec->shft;
            if (shft < -15 || shft > 15) {
                recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
                finish(prec);
                return 0;
            }
            unsigned seln = prec->seln;
            lmask = shft >= 0 ? seln >> shft : seln << -shft;
        } else {
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
            finish(prec);
            return 0;
        }
    }

    // Groups with neither a source nor a destination are skipped.
    int n = 0;
    // Groups are queued in ascending number order, so they run from the lowest selected group to
    // the highest.
    for (int i = 0; i < NUM_LINKS; ++i) {
        linkGroup *grp = group(prec, i);
        if ((lmask & (1u << i)) && (grp->dol.type != CONSTANT || grp->lnk.type != CONSTANT))
            pvt->grps[n++] = grp;
    }
    pvt->grps[n] = nullptr;
    pvt->index = 0;
    // With nothing to run, finish is called synchronously and process returns with PACT clear.
    if (n == 0) {
        finish(prec);
        return 0;
    }
    // PRIO is read once here, so every group of this processing runs at the same priority.
    callbackSetPriority(prec->prio, &pvt->callback);
    scheduleGroup(pvt, pvt->grps[0]);
    return 0;
}

// Each group has four field indexes, so counting from DLY0, every fourth index up to DLYF is a
// delay.
bool isDelay(int i)
{
    return i >= seqRecordDLY0 && i <= seqRecordDLYF && (i - seqRecordDLY0) % 4 == 0;
}

// Delay fields report seconds; all other fields report empty units.
long get_units(dbAddr *paddr, char *units)
{
    if (isDelay(fieldIndex(paddr)))
        std::strcpy(units, "s");
    else
        units[0] = 0;
    return 0;
}

long get_precision(dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<seqRecord *>(paddr->precord);
    // Delays report a fixed precision of 2; other fields start from PREC and then pass through
    // recGblGetPrec.
    if (isDelay(fieldIndex(paddr))) {
        *precision = 2;
        return 0;
    }
    *precision = prec->prec;
    recGblGetPrec(paddr, precision);
    return 0;
}

long get_graphic_double(dbAddr *paddr, struct dbr_grDouble *pgd)
{
    // Delays display from 0 to 10 s and, below, accept 0 to 100000 s as control limits; other
    // fields use the generic limits.
    if (isDelay(fieldIndex(paddr))) {
        pgd->upper_disp_limit = 10;
        pgd->lower_disp_limit = 0;
    } else {
        recGblGetGraphicDouble(paddr, pgd);
    }
    return 0;
}

long get_control_double(dbAddr *paddr, struct dbr_ctrlDouble *pcd)
{
    if (isDelay(fieldIndex(paddr))) {
        pcd->upper_ctrl_limit = 100000;
        pcd->lower_ctrl_limit = 0;
    } else {
        recGblGetControlDouble(paddr, pcd);
    }
    return 0;
}

} // namespace

#define R(f) reinterpret_cast<RECSUPFUN>(f)
static rset seqRSET = {RSETNUMBER, nullptr, nullptr, R(init_record), R(process), nullptr,
                       nullptr, nullptr, nullptr, nullptr, R(get_units), R(get_precision),
                       nullptr, nullptr, nullptr, R(get_graphic_double), R(get_control_double),
                       nullptr};
#undef R
epicsExportAddress(rset, seqRSET);
