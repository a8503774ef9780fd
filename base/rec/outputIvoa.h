// What an output record writes once its new severity is INVALID (IVOA). Internal.
#ifndef INC_outputIvoa_H
#define INC_outputIvoa_H

#include "alarm.h"
#include "dbAccessDefs.h"
#include "menuIvoa.h"
#include "recGbl.h"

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

#endif
