// Record support of the er record: one per event receiver card; processing hands the
// record's output configuration to the device support.
#include <cstdio>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "devSup.h"
#include "epicsExport.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "erRecord.h"
#undef GEN_SIZE_OFFSET
#include "erRecordFrame.h"

namespace {

long ErInitRec(erRecord *prec, int pass)
{
    // TAXI and LTAX, its last posted copy, start at zero in pass 0. They are zeroed again in pass
    // 1 through the shared frame when the device support has no init_record.
    auto resetTaxi = [prec] { prec->ltax = prec->taxi = 0; };
    if (pass == 0) {
        resetTaxi();
        return 0;
    }
    return erFrameInitRecord(prec, "er: ErInitRec", resetTaxi);
}

long ErProc(erRecord *prec)
{
    // Runs after the shared processing has posted VAL. PLOK and TAXI monitors are posted only when
    // TAXI differs from LTAX, which then takes TAXI's value, so an unchanged TAXI raises no
    // events.
    return erFrameProcess(prec, "recEr::ErProc(%s) entered\n", [prec] {
        if (prec->taxi != prec->ltax) {
            prec->ltax = prec->taxi;
            db_post_events(prec, &prec->plok, DBE_VALUE | DBE_LOG);
            db_post_events(prec, &prec->taxi, DBE_VALUE | DBE_LOG);
        }
    });
}

// True only for the eight fields DG0D/DG0W through DG3D/DG3W.
bool wideRange(const dbAddr *paddr)
{
    switch (paddr->pfldDes->indRecordType) {
    case erRecordDG0D: case erRecordDG0W: case erRecordDG1D: case erRecordDG1W:
    case erRecordDG2D: case erRecordDG2W: case erRecordDG3D: case erRecordDG3W:
        return true;
    default:
        return false;
    }
}

long get_graphic_double(dbAddr *paddr, struct dbr_grDouble *pgd)
{
    // VAL gets display limits of 0 and 0, the DG fields get 0 to 65536, and every other field gets
    // the record's general limits.
    if (paddr->pfldDes->indRecordType == erRecordVAL) {
        pgd->upper_disp_limit = 0;
        pgd->lower_disp_limit = 0;
    } else if (wideRange(paddr)) {
        pgd->upper_disp_limit = 65536;
        pgd->lower_disp_limit = 0;
    } else {
        recGblGetGraphicDouble(paddr, pgd);
    }
    return 0;
}

long get_control_double(dbAddr *paddr, struct dbr_ctrlDouble *pcd)
{
    // Uses the same split for control limits, except that VAL is limited to 0..1.
    if (paddr->pfldDes->indRecordType == erRecordVAL) {
        pcd->upper_ctrl_limit = 1;
        pcd->lower_ctrl_limit = 0;
    } else if (wideRange(paddr)) {
        pcd->upper_ctrl_limit = 65536;
        pcd->lower_ctrl_limit = 0;
    } else {
        recGblGetControlDouble(paddr, pcd);
    }
    return 0;
}

long get_alarm_double(dbAddr *paddr, struct dbr_alDouble *pad)
{
    recGblGetAlarmDouble(paddr, pad);
    return 0;
}

} // namespace

#define R(f) reinterpret_cast<RECSUPFUN>(f)
extern "C" {
// Entries are positional: init_record and process take the third and fourth routine slots, the
// three limit routines take the last three, and nullptr leaves a routine unset.
rset erRSET = {RSETNUMBER, nullptr, nullptr, R(ErInitRec), R(ErProc), nullptr, nullptr, nullptr,
               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
               R(get_graphic_double), R(get_control_double), R(get_alarm_double)};
}
#undef R
epicsExportAddress(rset, erRSET);
