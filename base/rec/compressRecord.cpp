// Record support of the compress record: a circular buffer of NSAM values made from its
// input by one of the compression algorithms.
#include <algorithm>
#include <cstring>
#include <vector>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "epicsExport.h"
#include "errlog.h"
#include "limitAlarm.h"
#include "menuYesNo.h"
#include "recGbl.h"
#include "recSup.h"

#define GEN_SIZE_OFFSET
#include "compressRecord.h"
#undef GEN_SIZE_OFFSET

#include "calcRecUtil.h"

using namespace calcRecUtil;

namespace {

// Empties the buffer: no values in use, write offset and group counter back to zero, running value
// cleared, and every buffer slot zeroed when the buffer exists. init_record calls it after
// allocating, and special calls it after a change that alters how values are grouped or stored, so
// a half-finished N-to-1 group is never mixed with new settings.
void reset(compressRecord *prec)
{
    prec->nuse = 0;
    prec->off = 0;
    prec->inx = 0;
    prec->cvb = 0.0;
    if (prec->bptr)
        std::fill(prec->bptr, prec->bptr + prec->nsam, 0.0);
}

long init_record(compressRecord *prec, int pass)
{
    if (pass == 0) {
        // The buffer must exist before links to VAL are resolved.
        if (prec->nsam < 1)
            prec->nsam = 1;
        // The trailing () sets every element to 0.0. sptr holds the per-element sums that
        // arrayAverage accumulates over N input arrays.
        prec->bptr = new double[prec->nsam]();
        prec->sptr = new double[prec->nsam]();
        reset(prec);
        return 0;
    }
    // n starts at 1. A constant INP, a failed dbGetNelements or a count below 1 all keep one
    // element, so wptr always holds at least the single value that compressScalar reads.
    long n = 1;
    if (prec->inp.type != CONSTANT && (dbGetNelements(&prec->inp, &n) || n < 1))
        n = 1;
    // INPN records the capacity of wptr, and process passes it to dbGetLink as the largest count
    // to read.
    prec->inpn = static_cast<epicsInt32>(n);
    prec->wptr = new double[n]();
    return 0;
}

// Appends n values to the circular buffer: FIFO keeps them oldest first, LIFO newest first.
void putValues(compressRecord *prec, const double *psrc, long n)
{
    // Example with NSAM=4 and OFF=3: FIFO writes slot 3, then OFF wraps to 0, so OFF is the next
    // slot to fill. LIFO with OFF=0 first steps back to 3 and writes there, so OFF is the newest
    // slot.
    epicsUInt32 nsam = prec->nsam;
    epicsUInt32 off = prec->off;
    for (long i = 0; i < n; ++i) {
        if (prec->balg == bufferingALG_LIFO) {
            off = off == 0 ? nsam - 1 : off - 1;
            prec->bptr[off] = psrc[i];
        } else {
            prec->bptr[off] = psrc[i];
            off = off + 1 >= nsam ? 0 : off + 1;
        }
    }
    prec->off = off;
    // NUSE grows by n but stops at NSAM. Once the buffer is full, each new value overwrites the
    // oldest one and the count stays at NSAM.
    prec->nuse = std::min<epicsUInt32>(prec->nuse + static_cast<epicsUInt32>(n), nsam);
}

// Turns n values at p into one value. Every caller passes at least one value. The median case
// reorders the values in place, which is why it works on the scratch array wptr.
double reduce(int alg, double *p, long n)
{
    switch (alg) {
    case compressALG_N_to_1_Low_Value: return *std::min_element(p, p + n);
    case compressALG_N_to_1_High_Value: return *std::max_element(p, p + n);
    case compressALG_N_to_1_Median:
        // For an even n the upper middle value is taken: with n=4 it is the third smallest.
        std::nth_element(p, p + n / 2, p + n);
        return p[n / 2];
    // Average, and any other algorithm value, divides the sum by n.
    default: {
        double sum = 0;
        for (long i = 0; i < n; ++i)
            sum += p[i];
        return sum / n;
    }
    }
}

// Returns 1 when no new value was produced.
int compressArray(compressRecord *prec, double *psrc, long count)
{
    // Only when ILIL < IHIL defines a window are the leading values outside [ILIL, IHIL] skipped.
    // Values after the first one inside the window are all used, even if they lie outside it.
    if (prec->ilil < prec->ihil) {
        while (count > 0 && (*psrc < prec->ilil || *psrc > prec->ihil)) {
            ++psrc;
            --count;
        }
    }
    if (prec->n < 1)
        prec->n = 1;
    long n = prec->n;
    bool partial = prec->pbuf == menuYesNoYES;
    // Example with N=3 and count=10: without PBUF, nnew=3 and the tenth value is dropped. With
    // PBUF, nnew=4 and the last group reduces the single value left.
    long nnew = partial ? (count + n - 1) / n : count / n;
    if (nnew < 1)
        return 1;
    // No more than NSAM values come out of one array; any input past the first NSAM groups is
    // ignored.
    nnew = std::min<long>(nnew, prec->nsam);
    for (long i = 0; i < nnew; ++i) {
        // Only the last, partial group can be shorter than n. Each result goes through putValues,
        // so FIFO or LIFO ordering applies to it.
        long len = std::min(n, count - i * n);
        double value = reduce(prec->alg, psrc + i * n, len);
        putValues(prec, &value, 1);
    }
    return 0;
}

// Averages N successive input arrays element by element. Sums build up in sptr, and on the Nth
// call bptr is replaced by the means. It returns 1 until the Nth array arrives.
int arrayAverage(compressRecord *prec, const double *psrc, long count)
{
    // Only the first min(NSAM, count) elements are summed. The count of the final call becomes
    // NUSE.
    epicsUInt32 nuse = std::min<epicsUInt32>(prec->nsam, static_cast<epicsUInt32>(count));
    // INX of 0 starts a new averaging period, so the sums from the previous period are cleared
    // first.
    if (prec->inx == 0)
        std::fill(prec->sptr, prec->sptr + prec->nsam, 0.0);
    for (epicsUInt32 i = 0; i < nuse; ++i)
        prec->sptr[i] += psrc[i];
    if (prec->n < 1)
        prec->n = 1;
    if (++prec->inx < prec->n)
        return 1;
    for (epicsUInt32 i = 0; i < nuse; ++i)
        prec->bptr[i] = prec->sptr[i] / prec->n;
    prec->nuse = nuse;
    // With FIFO this makes get_array_info's offset (OFF + NSAM - NUSE) % NSAM come out as 0, so
    // readers start at slot 0.
    prec->off = nuse % prec->nsam;
    prec->inx = 0;
    return 0;
}

int compressScalar(compressRecord *prec, double value)
{
    if (prec->n < 1)
        prec->n = 1;
    // INX counts the values already taken into the current group, and CVB holds the running
    // result.
    epicsUInt32 inx = prec->inx;
    switch (prec->alg) {
    case compressALG_N_to_1_Low_Value:
        // INX of 0 starts a new group, so its first value always seeds CVB.
        if (inx == 0 || value < prec->cvb)
            prec->cvb = value;
        break;
    case compressALG_N_to_1_High_Value:
        if (inx == 0 || value > prec->cvb)
            prec->cvb = value;
        break;
    default:  // average; a median of scalars is taken as their average
        // Example with N=4 and values 2, 4, 6, 8: CVB runs 2, 6, 12, 20, and on the fourth value
        // it is divided by 4, giving 5.
        prec->cvb = inx == 0 ? value : prec->cvb + value;
        if (inx + 1 >= prec->n)
            prec->cvb /= inx + 1;
        break;
    }
    // On the Nth value CVB is appended and INX restarts at 0. Otherwise INX is saved and 1 is
    // returned, so process posts nothing.
    if (++inx >= prec->n) {
        putValues(prec, &prec->cvb, 1);
        prec->inx = 0;
        return 0;
    }
    prec->inx = inx;
    return 1;
}

void monitor(compressRecord *prec)
{
    // Every posting carries the value and log bits, plus any alarm bits that recGblResetAlarms
    // returns.
    unsigned short mask = recGblResetAlarms(prec) | DBE_VALUE | DBE_LOG;
    db_post_events(prec, prec->bptr, mask);
    // The buffer is posted on every call. NUSE is posted only when it differs from OUSE, the count
    // last posted.
    if (prec->ouse != prec->nuse) {
        prec->ouse = prec->nuse;
        db_post_events(prec, &prec->nuse, mask);
    }
}

long process(compressRecord *prec)
{
    prec->pact = TRUE;
    // On input nelements is the capacity of wptr; dbGetLink replaces it with the count actually
    // read.
    long nelements = prec->inpn > 0 ? prec->inpn : 1;
    int result = 1;
    // A constant INP supplies nothing, so result stays 1 and nothing is stored or posted.
    if (prec->inp.type == CONSTANT) {
        nelements = 0;
    } else if (dbGetLink(&prec->inp, DBR_DOUBLE, prec->wptr, nullptr, &nelements)) {
        recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
        result = 0;  // show the alarm; the buffer is unchanged
        nelements = 0;
    }
    if (nelements > 0) {
        switch (prec->alg) {
        case compressALG_Average:
            result = arrayAverage(prec, prec->wptr, nelements);
            break;
        case compressALG_Circular_Buffer:
            putValues(prec, prec->wptr, nelements);
            result = 0;
            break;
        default:
            // A single element takes the scalar path, which spreads one N-to-1 result over N
            // process calls. An array is reduced within this one call.
            result = nelements > 1 ? compressArray(prec, prec->wptr, nelements)
                                   : compressScalar(prec, prec->wptr[0]);
        }
    }
    // A result of 1 means no new buffer value, so the timestamp, monitors and forward link are all
    // skipped.
    if (result != 1) {
        prec->udf = FALSE;
        recGblGetTimeStamp(prec);
        monitor(prec);
        recGblFwdLink(prec);
    }
    prec->pact = FALSE;
    return 0;
}

long special(dbAddr *paddr, int after)
{
    auto *prec = reinterpret_cast<compressRecord *>(paddr->precord);
    // The call made before a put returns 0, so the put goes ahead.
    if (!after)
        return 0;
    int i = fieldIndex(paddr);
    if (i == compressRecordRES || i == compressRecordALG || i == compressRecordN ||
        i == compressRecordPBUF || i == compressRecordBALG) {
        reset(prec);
        return 0;
    }
    // Any other field that reaches special is refused.
    recGblDbaddrError(S_db_badChoice, paddr, "compress: special");
    return S_db_badChoice;
}

long cvt_dbaddr(dbAddr *paddr)
{
    auto *prec = reinterpret_cast<compressRecord *>(paddr->precord);
    // Reads and writes of VAL go straight to bptr as an array of NSAM doubles; get_array_info and
    // put_array_info mark which part of it is in use.
    paddr->pfield = prec->bptr;
    paddr->no_elements = prec->nsam;
    paddr->field_type = DBF_DOUBLE;
    paddr->field_size = sizeof(double);
    paddr->dbr_field_type = DBR_DOUBLE;
    return 0;
}

long get_array_info(dbAddr *paddr, long *no_elements, long *offset)
{
    auto *prec = reinterpret_cast<compressRecord *>(paddr->precord);
    *no_elements = prec->nuse;
    // LIFO: OFF already points at the newest value. FIFO example with NSAM=5, NUSE=3 and OFF=3:
    // the offset is (3+5-3)%5 = 0, the oldest value.
    if (prec->balg == bufferingALG_LIFO)
        *offset = prec->off;
    else
        *offset = (prec->off + prec->nsam - prec->nuse) % prec->nsam;
    return 0;
}

long put_array_info(dbAddr *paddr, long nNew)
{
    auto *prec = reinterpret_cast<compressRecord *>(paddr->precord);
    // A put replaces the buffer from its first element.
    prec->nuse = std::min<epicsUInt32>(static_cast<epicsUInt32>(nNew), prec->nsam);
    // Example with NSAM=5 and a put of 3 values: FIFO sets OFF to 3, so the next value follows
    // them. LIFO sets OFF to 0, making slot 0 the newest.
    prec->off = prec->balg == bufferingALG_LIFO ? 0 : prec->nuse % prec->nsam;
    return 0;
}

long get_units(dbAddr *paddr, char *units)
{
    auto *prec = reinterpret_cast<compressRecord *>(paddr->precord);
    std::strncpy(units, prec->egu, DB_UNITS_SIZE);
    return 0;
}

long get_precision(dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<compressRecord *>(paddr->precord);
    *precision = prec->prec;
    // PREC applies to the buffer; for other fields recGblGetPrec adjusts the result to the field's
    // type.
    if (paddr->pfield != prec->bptr)
        recGblGetPrec(paddr, precision);
    return 0;
}

// The buffer and the input limits are in VAL's range.
bool sharesValueRange(dbAddr *paddr)
{
    auto *prec = reinterpret_cast<compressRecord *>(paddr->precord);
    return paddr->pfield == prec->bptr || fieldIndex(paddr) == compressRecordIHIL ||
           fieldIndex(paddr) == compressRecordILIL;
}

long get_graphic_double(dbAddr *paddr, struct dbr_grDouble *pgd)
{
    return limitAlarm::getGraphicDouble<compressRecord>(paddr, pgd, sharesValueRange(paddr));
}

long get_control_double(dbAddr *paddr, struct dbr_ctrlDouble *pcd)
{
    return limitAlarm::getControlDouble<compressRecord>(paddr, pcd, sharesValueRange(paddr));
}

} // namespace

#define R(f) reinterpret_cast<RECSUPFUN>(f)
// Slots follow the record support table order; the nullptr entries are routines this record does
// not provide.
static rset compressRSET = {RSETNUMBER, nullptr, nullptr, R(init_record), R(process),
                            R(special), nullptr, R(cvt_dbaddr), R(get_array_info),
                            R(put_array_info), R(get_units), R(get_precision), nullptr, nullptr,
                            nullptr, R(get_graphic_double), R(get_control_double), nullptr};
#undef R
epicsExportAddress(rset, compressRSET);
