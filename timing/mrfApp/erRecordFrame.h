// What the er and erevent record supports share: their device supports' five-entry table, the
// checks before its init_record, and processing around its process routine.
#ifndef INC_erRecordFrame_H
#define INC_erRecordFrame_H

#include <cstdio>

#include "dbDefs.h"
#include "dbEvent.h"
#include "devSup.h"
#include "recGbl.h"

struct erFrameDset {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, process;
};

// Pass 1: the device support's init_record once its table is checked (where names the caller
// in the record error); noDeviceInit runs instead when the support has none.
template <class Rec, class F> long erFrameInitRecord(Rec *prec, const char *where, F noDeviceInit)
{
    auto *pdset = reinterpret_cast<erFrameDset *>(prec->dset);
    if (!pdset) {
        recGblRecordError(S_dev_noDSET, prec, where);
        return S_dev_noDSET;
    }
    if (pdset->number < 5) {
        recGblRecordError(S_dev_missingSup, prec, where);
        return S_dev_missingSup;
    }
    if (!pdset->init_record) {
        noDeviceInit();
        return 0;
    }
    return reinterpret_cast<long (*)(Rec *)>(pdset->init_record)(prec);
}

// The device support's process (a failure leaves the record active and stops here), then time
// stamp, alarms, VAL's monitors, the record's own (postMore), and the forward link. entered is
// the trace text (TPRO above 10), taking the record's name.
template <class Rec, class F> long erFrameProcess(Rec *prec, const char *entered, F postMore)
{
    auto *pdset = reinterpret_cast<erFrameDset *>(prec->dset);
    prec->pact = TRUE;
    if (prec->tpro > 10)
        printf(entered, prec->name);
    if (pdset && pdset->process) {
        long status = reinterpret_cast<long (*)(Rec *)>(pdset->process)(prec);
        if (status)
            return status;
    }
    prec->udf = FALSE;
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    db_post_events(prec, &prec->val, mask | DBE_VALUE | DBE_LOG);
    postMore();
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

#endif
