// Record support of the longSub record: a sub record with 26 unsigned 32-bit inputs and an
// unsigned result, so that pattern words and counters pass whole, and alarm limits and
// deadbands work in integer arithmetic.
#include <cstdint>

#include "dbFldTypes.h"
#include "epicsExport.h"
#include "subRecordSup.h"

#define GEN_SIZE_OFFSET
#include "longSubRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

struct LongSub {
    using Rec = longSubRecord;
    using Value = epicsUInt32;
    using Func = LONGSUBFUNCPTR;
    using InitFunc = LONGSUBINITFUNCPTR;
    static constexpr int dbfType = DBF_ULONG;
    static constexpr int dbrType = DBR_ULONG;
    enum {
        VAL = longSubRecordVAL, HIHI = longSubRecordHIHI, HIGH = longSubRecordHIGH,
        LOW = longSubRecordLOW, LOLO = longSubRecordLOLO, A = longSubRecordA, Z = longSubRecordZ,
        LA = longSubRecordLA, LZ = longSubRecordLZ
    };

    // The first limit that applies decides; LALM remembers it so that HYST holds the alarm. A
    // limit without a severity is not configured: for unsigned values HIHI 0 would hold always
    // and hide every later limit.
    static void checkAlarms(longSubRecord *prec)
    {
        if (prec->udf) {
            recGblSetSevr(prec, UDF_ALARM, INVALID_ALARM);
            return;
        }
        // 64 bits so that LALM + HYST cannot wrap.
        const std::uint64_t val = prec->val, hyst = prec->hyst, lalm = prec->lalm;
        struct Limit {
            std::uint64_t limit;
            epicsEnum16 sevr;
            epicsEnum16 stat;
            bool upper;
        };
        const Limit limits[] = {
            {prec->hihi, prec->hhsv, HIHI_ALARM, true},
            {prec->lolo, prec->llsv, LOLO_ALARM, false},
            {prec->high, prec->hsv, HIGH_ALARM, true},
            {prec->low, prec->lsv, LOW_ALARM, false},
        };
        for (const Limit &l : limits) {
            if (!l.sevr)
                continue;
            bool applies = l.upper
                               ? (val >= l.limit || (lalm == l.limit && hyst < lalm && val >= lalm - hyst))
                               : (val <= l.limit || (lalm == l.limit && val <= lalm + hyst));
            if (applies) {
                if (recGblSetSevr(prec, l.stat, l.sevr))
                    prec->lalm = static_cast<epicsUInt32>(l.limit);
                return;
            }
        }
        prec->lalm = prec->val;
    }

    // |last - now| beyond the deadband; a negative deadband posts every time.
    static bool beyond(epicsUInt32 last, epicsUInt32 now, epicsInt32 deadband)
    {
        epicsUInt32 diff = last > now ? last - now : now - last;
        return deadband < 0 || diff > static_cast<epicsUInt32>(deadband);
    }

    static void monitor(longSubRecord *prec)
    {
        unsigned short mask = recGblResetAlarms(prec);
        if (beyond(prec->mlst, prec->val, prec->mdel)) {
            mask |= DBE_VALUE;
            prec->mlst = prec->val;
        }
        if (beyond(prec->alst, prec->val, prec->adel)) {
            mask |= DBE_LOG;
            prec->alst = prec->val;
        }
        if (mask)
            db_post_events(prec, &prec->val, mask);

        subRecordSup::postInputs<LongSub>(prec, mask);
    }
};

} // namespace

extern "C" {
rset longSubRSET = subRecordSup::makeRset<LongSub>();
}
epicsExportAddress(rset, longSubRSET);
