// What the output record types share: the write in or out of simulation mode, what they write
// once the new severity is INVALID (IVOA), and the posting of the discrete outputs. Internal.
#ifndef INC_outputRec_H
#define INC_outputRec_H

#include "alarm.h"
#include "dbAccess.h"
#include "dbAccessDefs.h"
#include "dbEvent.h"
#include "devSup.h"
#include "menuIvoa.h"
#include "menuYesNo.h"
#include "recGbl.h"

// Writes through the device support's write routine; in simulation mode (SIMM, read from
// SIML) the value at pvalue goes to SIOL instead. An asynchronous write completes through the
// device support whatever the mode.
template <class Rec>
long writeOrSimulate(Rec *prec, DEVSUPFUN write, short dbrType, const void *pvalue)
{
    auto devWrite = reinterpret_cast<long (*)(Rec *)>(write);
    if (prec->pact)
        return devWrite(prec);
    long status = dbGetLink(&prec->siml, DBR_USHORT, &prec->simm, nullptr, nullptr);
    if (status)
        return status;
    if (prec->simm == menuYesNoNO)
        return devWrite(prec);
    if (prec->simm != menuYesNoYES) {
        recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        return -1;
    }
    status = dbPutLink(&prec->siol, dbrType, pvalue, 1);
    recGblSetSevr(prec, SIMM_ALARM, prec->sims);
    return status;
}

// write(prec) writes the output; applyIvov(prec) puts IVOV into the value, but not while an
// asynchronous write completes. status is what processing has so far: it stands when the
// output is not driven. what names the record type in the error of an unknown IVOA.
template <class Rec, class Write, class Apply>
long writeByIvoa(Rec *prec, long status, const char *what, Write write, Apply applyIvov)
{
    if (prec->nsev < INVALID_ALARM)
        return write(prec);
    switch (prec->ivoa) {
    case menuIvoaContinue_normally:
        return write(prec);
    case menuIvoaDon_t_drive_outputs:
        return status;
    case menuIvoaSet_output_to_IVOV:
        if (!prec->pact)
            applyIvov(prec);
        return write(prec);
    default:
        recGblRecordError(S_db_badField, prec, what);
        return -1;
    }
}

// Posts VAL on any change, and RVAL and RBV whenever they changed (bo, mbbo, mbboDirect);
// returns the mask VAL was posted with.
template <class Rec>
unsigned short monitorDiscreteOutput(Rec *prec)
{
    unsigned short mask = recGblResetAlarms(prec);
    if (prec->mlst != prec->val) {
        mask |= DBE_VALUE | DBE_LOG;
        prec->mlst = prec->val;
    }
    if (mask)
        db_post_events(prec, &prec->val, mask);
    if (prec->oraw != prec->rval) {
        db_post_events(prec, &prec->rval, mask | DBE_VALUE | DBE_LOG);
        prec->oraw = prec->rval;
    }
    if (prec->orbv != prec->rbv) {
        db_post_events(prec, &prec->rbv, mask | DBE_VALUE | DBE_LOG);
        prec->orbv = prec->rbv;
    }
    return mask;
}

#endif
