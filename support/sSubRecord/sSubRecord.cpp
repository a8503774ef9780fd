// Record support of the sSub record: a sub record with 26 double inputs, for routines that
// need more arguments than the sub record of the base set gives them.
#include <cmath>

#include "dbFldTypes.h"
#include "epicsExport.h"
#include "subRecordSup.h"

#define GEN_SIZE_OFFSET
#include "sSubRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

// Traits for subRecordSup. The double value type and the DBF/DBR double codes make every input
// constant and link be read as a double. The enum lets the shared code use the generated field
// indices to tell VAL, the four limits and the A..Z and LA..LZ blocks apart.
struct SSub {
    using Rec = sSubRecord;
    using Value = double;
    using Func = SSUBFUNCPTR;
    using InitFunc = SSUBINITFUNCPTR;
    static constexpr int dbfType = DBF_DOUBLE;
    static constexpr int dbrType = DBR_DOUBLE;
    enum {
        VAL = sSubRecordVAL, HIHI = sSubRecordHIHI, HIGH = sSubRecordHIGH, LOW = sSubRecordLOW,
        LOLO = sSubRecordLOLO, A = sSubRecordA, Z = sSubRecordZ, LA = sSubRecordLA,
        LZ = sSubRecordLZ
    };

    // The first limit that applies decides; LALM remembers it so that HYST holds the alarm.
    static void checkAlarms(sSubRecord *prec)
    {
        // While UDF is still set, the record gets the INVALID UDF alarm and skips the limit checks
        // and the LALM update.
        if (prec->udf) {
            recGblSetSevr(prec, UDF_ALARM, INVALID_ALARM);
            return;
        }
        const double val = prec->val, hyst = prec->hyst, lalm = prec->lalm;
        struct Limit {
            double limit;
            epicsEnum16 sevr;
            epicsEnum16 stat;
            bool upper;
        };
        // The more severe limits are checked first. With HIHI 10 and HIGH 5, a value of 12 gets
        // HIHI and not HIGH.
        const Limit limits[] = {
            {prec->hihi, prec->hhsv, HIHI_ALARM, true},
            {prec->lolo, prec->llsv, LOLO_ALARM, false},
            {prec->high, prec->hsv, HIGH_ALARM, true},
            {prec->low, prec->lsv, LOW_ALARM, false},
        };
        for (const Limit &l : limits) {
            // A limit whose severity is NO_ALARM (0) is skipped, so an unset LOLO or LOW never
            // raises anything.
            if (!l.sevr)
                continue;
            // Hysteresis holds an alarm only while LALM still equals this limit. With HIHI 10,
            // HYST 2 and LALM 10, a value of 9 still applies because 9 >= 8, but 7 does not.
            bool applies = l.upper
                               ? (val >= l.limit || (lalm == l.limit && val >= l.limit - hyst))
                               : (val <= l.limit || (lalm == l.limit && val <= l.limit + hyst));
            if (applies) {
                // LALM moves to the limit only when recGblSetSevr raised the pending severity.
                // Either way, the first limit that applies ends the search.
                if (recGblSetSevr(prec, l.stat, l.sevr))
                    prec->lalm = l.limit;
                return;
            }
        }
        // When no limit applies, LALM takes the value itself. The next processing then holds no
        // alarm by hysteresis unless the value sat exactly on a limit.
        prec->lalm = val;
    }

    static void monitor(sSubRecord *prec)
    {
        unsigned short mask = recGblResetAlarms(prec);
        // VAL goes to value monitors only after moving more than MDEL from the last posted value.
        // For example, MLST 0, MDEL 1 and VAL 1.5 posts, and MLST becomes 1.5.
        if (std::fabs(prec->mlst - prec->val) > prec->mdel) {
            mask |= DBE_VALUE;
            prec->mlst = prec->val;
        }
        if (std::fabs(prec->alst - prec->val) > prec->adel) {
            mask |= DBE_LOG;
            prec->alst = prec->val;
        }
        if (mask)
            db_post_events(prec, &prec->val, mask);
        // The inputs go out with the same mask, each one only if it changed since its last value.
        subRecordSup::postInputs<SSub>(prec, mask);
    }
};

} // namespace

extern "C" {
// The entry table is built from the SSub traits and exported under the name sSubRSET.
rset sSubRSET = subRecordSup::makeRset<SSub>();
}
epicsExportAddress(rset, sSubRSET);
