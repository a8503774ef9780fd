// Record support of the erevent record: one event code's entry in the card's event RAM.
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
#include "ereventRecord.h"
#undef GEN_SIZE_OFFSET
#include "erRecordFrame.h"

namespace {

long ErEventInitRec(ereventRecord *prec, int pass)
{
    // Pass 0 has nothing to do. In pass 1, a device support without an init_record is accepted
    // with no further setup.
    if (pass == 0)
        return 0;
    return erFrameInitRecord(prec, "eg: ErEventInitRec", [] {});
}

long ErEventProc(ereventRecord *prec)
{
    // Nothing is posted beyond VAL's monitors.
    return erFrameProcess(prec, "recErEvent::ErEventProc(%s) entered\n", [] {});
}

} // namespace

#define R(f) reinterpret_cast<RECSUPFUN>(f)
extern "C" {
// Only init_record and process are set, so this record supplies no limit routines of its own.
rset ereventRSET = {RSETNUMBER, nullptr, nullptr, R(ErEventInitRec), R(ErEventProc), nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr};
}
#undef R
epicsExportAddress(rset, ereventRSET);
