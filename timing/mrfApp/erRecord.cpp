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

namespace {

struct ErDset {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, process;
};

long ErInitRec(erRecord *prec, int pass)
{
    auto *pdset = reinterpret_cast<ErDset *>(prec->dset);
    if (pass == 0) {
        prec->ltax = prec->taxi = 0;
        return 0;
    }
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, "er: ErInitRec");
        return S_dev_noDSET;
    }
    if (pdset->number < 5) {
        recGblRecordError(S_dev_missingSup, prec, "er: ErInitRec");
        return S_dev_missingSup;
    }
    if (!pdset->init_record) {
        prec->ltax = prec->taxi = 0;
        return 0;
    }
    return reinterpret_cast<long (*)(erRecord *)>(pdset->init_record)(prec);
}

long ErProc(erRecord *prec)
{
    auto *pdset = reinterpret_cast<ErDset *>(prec->dset);
    prec->pact = TRUE;
    if (prec->tpro > 10)
        printf("recEr::ErProc(%s) entered\n", prec->name);
    if (pdset && pdset->process) {
        long status = reinterpret_cast<long (*)(erRecord *)>(pdset->process)(prec);
        if (status)
            return status;
    }
    prec->udf = FALSE;
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    db_post_events(prec, &prec->val, mask | DBE_VALUE | DBE_LOG);
    if (prec->taxi != prec->ltax) {
        prec->ltax = prec->taxi;
        db_post_events(prec, &prec->plok, DBE_VALUE | DBE_LOG);
        db_post_events(prec, &prec->taxi, DBE_VALUE | DBE_LOG);
    }
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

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
rset erRSET = {RSETNUMBER, nullptr, nullptr, R(ErInitRec), R(ErProc), nullptr, nullptr, nullptr,
               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
               R(get_graphic_double), R(get_control_double), R(get_alarm_double)};
}
#undef R
epicsExportAddress(rset, erRSET);
