// Record support of the aSub record: a registered function of typed array inputs A..U
// that fills typed array outputs VALA..VALU, written to OUTA..OUTU when it returns 0.
#include <cstdio>
#include <cstring>
#include <string>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "errlog.h"
#include "epicsExport.h"
#include "menuFtype.h"
#include "recGbl.h"
#include "recSup.h"
#include "registryFunction.h"

#define GEN_SIZE_OFFSET
#include "aSubRecord.h"
#undef GEN_SIZE_OFFSET

#include "calcRecUtil.h"

using namespace calcRecUtil;

namespace {

// Arguments A..U: index i names letter 'A'+i, so i = 20 is U.
constexpr int NUM_ARGS = 21;

// Per-argument views of the record's parallel field arrays.
void **inValue(aSubRecord *p, int i) { return &p->a + i; }
// Each helper steps i members past the first field of a run, so it relies on each run, such as
// FTA..FTU or NEVA..NEVU, being laid out consecutively with one type.
epicsEnum16 *inType(aSubRecord *p, int i) { return &p->fta + i; }
epicsUInt32 *inMax(aSubRecord *p, int i) { return &p->noa + i; }
epicsUInt32 *inCount(aSubRecord *p, int i) { return &p->nea + i; }
DBLINK *inLink(aSubRecord *p, int i) { return &p->inpa + i; }
void **outValue(aSubRecord *p, int i) { return &p->vala + i; }
void **outOld(aSubRecord *p, int i) { return &p->ovla + i; }
epicsEnum16 *outType(aSubRecord *p, int i) { return &p->ftva + i; }
epicsUInt32 *outMax(aSubRecord *p, int i) { return &p->nova + i; }
epicsUInt32 *outCount(aSubRecord *p, int i) { return &p->neva + i; }
epicsUInt32 *outOldCount(aSubRecord *p, int i) { return &p->onva + i; }
DBLINK *outLink(aSubRecord *p, int i) { return &p->outa + i; }

// Checks a type and element count read from the database; a bad one is reported and
// replaced by one DOUBLE.
void checkArg(aSubRecord *prec, const char *what, char letter, epicsEnum16 *pft,
              epicsUInt32 *pno)
{
    // Any type beyond ENUM is not a menuFtype choice, so it falls back to DOUBLE. A count of 0
    // becomes 1, so every buffer holds at least one element.
    if (*pft > menuFtypeENUM) {
        errlogPrintf("%s: aSub record: bad type %u for %s%c; using DOUBLE\n", prec->name, *pft,
                     what, letter);
        *pft = menuFtypeDOUBLE;
    }
    if (*pno == 0)
        *pno = 1;
}

// Pass 0 allocates zero-filled buffers for all 21 inputs, all 21 outputs and the outputs' previous
// values, and starts every count at its maximum. Pass 1 loads constant input links, runs INAM once
// if it is set, and binds SNAM only when LFLG is IGNORE; with READ, fetchValues binds it at
// process time.
long init_record(aSubRecord *prec, int pass)
{
    if (pass == 0) {
        for (int i = 0; i < NUM_ARGS; ++i) {
            checkArg(prec, "FT", static_cast<char>('A' + i), inType(prec, i), inMax(prec, i));
            // The byte size per element comes from the checked type. For example, NOA 10 of LONG
            // gives 40 bytes.
            long size = dbValueSize(*inType(prec, i));
            *inValue(prec, i) = new char[*inMax(prec, i) * size]();
            *inCount(prec, i) = *inMax(prec, i);

            checkArg(prec, "FTV", static_cast<char>('A' + i), outType(prec, i), outMax(prec, i));
            size = dbValueSize(*outType(prec, i));
            *outValue(prec, i) = new char[*outMax(prec, i) * size]();
            *outOld(prec, i) = new char[*outMax(prec, i) * size]();
            *outCount(prec, i) = *outMax(prec, i);
            *outOldCount(prec, i) = *outMax(prec, i);
        }
        return 0;
    }

    for (int i = 0; i < NUM_ARGS; ++i) {
        DBLINK *plink = inLink(prec, i);
        if (plink->type == CONSTANT)
            recGblInitConstantLink(plink, *inType(prec, i), *inValue(prec, i));
    }

    if (prec->inam[0]) {
        auto init = reinterpret_cast<GENFUNCPTR>(registryFunctionFind(prec->inam));
        if (!init) {
            recGblRecordError(S_db_BadSub, prec, "aSubRecord::init_record - INAM subr not found");
            errlogPrintf("%s: aSub record: init subroutine \"%s\" is not registered\n",
                         prec->name, prec->inam);
            return S_db_BadSub;
        }
        init(prec);
    }

    if (prec->lflg == aSubLFLG_IGNORE && prec->snam[0]) {
        prec->sadr = reinterpret_cast<GENFUNCPTR>(registryFunctionFind(prec->snam));
        if (!prec->sadr) {
            recGblRecordError(S_db_BadSub, prec, "aSubRecord::init_record - SNAM subr not found");
            errlogPrintf("%s: aSub record: subroutine \"%s\" is not registered\n", prec->name,
                         prec->snam);
            return S_db_BadSub;
        }
    }
    // ONAM records the bound name, so fetchValues looks a name up again only when SUBL changes
    // SNAM.
    std::memcpy(prec->onam, prec->snam, sizeof prec->onam);
    // OVAL starts equal to VAL, so the first monitor posts VAL only if the subroutine changes it.
    prec->oval = prec->val;
    return 0;
}

// With LFLG READ, SUBL is read as a string; a constant SUBL leaves SNAM as it was. The subroutine
// is looked up again only when the name differs from ONAM, and a failed lookup raises BAD_SUB
// INVALID and stops before any input is read. Each non-constant input link is then read into its
// buffer, up to its maximum count.
long fetchValues(aSubRecord *prec)
{
    if (prec->lflg == aSubLFLG_READ) {
        char name[sizeof prec->snam] = {};
        long status = dbGetLink(&prec->subl, DBR_STRING, name, nullptr, nullptr);
        if (status)
            return status;
        if (prec->subl.type != CONSTANT) {
            std::memcpy(prec->snam, name, sizeof prec->snam);
            // Forces termination even if the link filled the whole buffer.
            prec->snam[sizeof prec->snam - 1] = 0;
        }
        if (prec->snam[0] && std::strcmp(prec->snam, prec->onam) != 0) {
            auto psub = reinterpret_cast<GENFUNCPTR>(registryFunctionFind(prec->snam));
            if (!psub) {
                recGblSetSevr(prec, BAD_SUB_ALARM, INVALID_ALARM);
                return S_db_BadSub;
            }
            prec->sadr = psub;
            std::memcpy(prec->onam, prec->snam, sizeof prec->onam);
        }
    }
    for (int i = 0; i < NUM_ARGS; ++i) {
        DBLINK *plink = inLink(prec, i);
        if (plink->type == CONSTANT)
            continue;
        // On entry n is the buffer capacity; dbGetLink lowers it to the number of elements read.
        long n = *inMax(prec, i);
        long status = dbGetLink(plink, *inType(prec, i), *inValue(prec, i), nullptr, &n);
        // A read that yields no elements keeps the previous count. A failing link stops the loop,
        // so the inputs after it are not read.
        if (n > 0)
            *inCount(prec, i) = static_cast<epicsUInt32>(n);
        if (status)
            return status;
    }
    return 0;
}

// The subroutine's return decides what happens next. A negative value raises SOFT alarm at BRSV
// severity. Any value of 0 or more clears UDF, but process writes the outputs only for 0; for
// example, a return of 1 sets VAL to 1 with no alarm and no output writes.
long doSub(aSubRecord *prec)
{
    GENFUNCPTR psub = prec->sadr;
    if (!psub) {
        recGblSetSevr(prec, BAD_SUB_ALARM, INVALID_ALARM);
        return S_db_BadSub;
    }
    long status = psub(prec);
    if (status < 0)
        recGblSetSevr(prec, SOFT_ALARM, prec->brsv);
    else
        prec->udf = FALSE;
    return status;
}

// Posts VAL with the alarm mask when either changed. Each output buffer is then compared with its
// saved copy, and a copy is taken when the count or the bytes differ.
void monitor(aSubRecord *prec)
{
    unsigned short mask = recGblResetAlarms(prec);
    if (prec->val != prec->oval) {
        mask |= DBE_VALUE | DBE_LOG;
        prec->oval = prec->val;
    }
    if (mask)
        db_post_events(prec, &prec->val, mask);

    for (int i = 0; i < NUM_ARGS; ++i) {
        void *pval = *outValue(prec, i);
        void *povl = *outOld(prec, i);
        // Clamped so a count that was set larger than the buffer never makes the comparison read
        // past it.
        epicsUInt32 nev = std::min(*outCount(prec, i), *outMax(prec, i));
        epicsUInt32 onv = *outOldCount(prec, i);
        size_t len = static_cast<size_t>(dbValueSize(*outType(prec, i))) * nev;
        bool changed = nev != onv || std::memcmp(povl, pval, len) != 0;
        if (changed) {
            std::memcpy(povl, pval, len);
            *outOldCount(prec, i) = nev;
        }
        // EFLG ALWAYS posts every output each time, ON_CHANGE only the ones that changed, and any
        // other setting posts none.
        if (prec->eflg == aSubEFLG_ALWAYS || (prec->eflg == aSubEFLG_ON_CHANGE && changed))
            db_post_events(prec, pval, mask | DBE_VALUE | DBE_LOG);
    }
}

// Inputs are fetched only on the first call. A fetch failure skips the subroutine and leaves VAL
// unchanged, though timestamp, monitors and the forward link still run.
long process(aSubRecord *prec)
{
    unsigned char pact = prec->pact;
    long status = 0;
    if (!pact) {
        prec->pact = TRUE;
        status = fetchValues(prec);
        prec->pact = FALSE;
    }
    // On the completing call of an asynchronous subroutine PACT is already set, so the inputs are
    // not fetched again but the subroutine runs once more and its result decides the writes.
    if (status == 0) {
        status = doSub(prec);
        prec->val = static_cast<epicsInt32>(status);
    }
    // An asynchronous subroutine sets PACT and is processed again to complete.
    if (!pact && prec->pact)
        return 0;
    // PACT stays set during output writes and the forward link, so a link back into this record
    // does not process it again.
    prec->pact = TRUE;

    if (status == 0) {
        for (int i = 0; i < NUM_ARGS; ++i) {
            DBLINK *plink = outLink(prec, i);
            if (plink->type == CONSTANT)
                continue;
            // Writes at most the buffer size even when NEV was set above NOV.
            long n = std::min(*outCount(prec, i), *outMax(prec, i));
            dbPutLink(plink, *outType(prec, i), *outValue(prec, i), n);
        }
    }
    recGblGetTimeStamp(prec);
    monitor(prec);
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

// Carries the SNAM value from the before-call to the after-call, which relies on both calls
// running on the same thread.
thread_local std::string savedSnam;

long special(dbAddr *paddr, int after)
{
    auto *prec = reinterpret_cast<aSubRecord *>(paddr->precord);
    // Only SNAM is registered as special; any other field is refused.
    if (fieldIndex(paddr) != aSubRecordSNAM) {
        recGblDbaddrError(S_db_badChoice, paddr, "aSub: special");
        return S_db_badChoice;
    }
    if (!after) {
        savedSnam.assign(prec->snam, strnlen(prec->snam, sizeof prec->snam));
        return 0;
    }
    // With LFLG READ the name is bound by fetchValues at process time, and an empty SNAM stays
    // unbound.
    if (prec->lflg != aSubLFLG_IGNORE || prec->snam[0] == 0)
        return 0;
    auto psub = reinterpret_cast<GENFUNCPTR>(registryFunctionFind(prec->snam));
    if (!psub) {
        recGblRecordError(S_db_BadSub, prec, prec->snam);
        errlogPrintf("%s.SNAM: subroutine \"%s\" is not registered; SNAM is unchanged\n",
                     prec->name, prec->snam);
        // Restores the name saved before the put, so SNAM keeps matching the function still in
        // SADR.
        std::snprintf(prec->snam, sizeof prec->snam, "%s", savedSnam.c_str());
        return S_db_BadSub;
    }
    prec->sadr = psub;
    std::memcpy(prec->onam, prec->snam, sizeof prec->onam);
    return 0;
}

// Points A..U and VALA..VALU at their allocated buffers, with capacity and type taken from NOx/FTx
// and NOVx/FTVx. For any other field it only logs and leaves the address as the database computed
// it.
long cvt_dbaddr(dbAddr *paddr)
{
    auto *prec = reinterpret_cast<aSubRecord *>(paddr->precord);
    int index = fieldIndex(paddr);
    epicsEnum16 type;
    if (index >= aSubRecordA && index <= aSubRecordU) {
        int i = index - aSubRecordA;
        paddr->pfield = *inValue(prec, i);
        paddr->no_elements = *inMax(prec, i);
        type = *inType(prec, i);
    } else if (index >= aSubRecordVALA && index <= aSubRecordVALU) {
        int i = index - aSubRecordVALA;
        paddr->pfield = *outValue(prec, i);
        paddr->no_elements = *outMax(prec, i);
        type = *outType(prec, i);
    } else {
        errlogPrintf("aSubRecord::cvt_dbaddr called for %s.%s\n", prec->name,
                     paddr->pfldDes->name);
        return 0;
    }
    paddr->field_type = static_cast<short>(type);
    paddr->dbr_field_type = static_cast<short>(type);
    paddr->field_size = static_cast<short>(dbValueSize(type));
    return 0;
}

// Reports the current count, NEx or NEVx, not the capacity; the offset is always 0 because buffers
// are never circular.
long get_array_info(dbAddr *paddr, long *no_elements, long *offset)
{
    auto *prec = reinterpret_cast<aSubRecord *>(paddr->precord);
    int index = fieldIndex(paddr);
    if (index >= aSubRecordA && index <= aSubRecordU)
        *no_elements = *inCount(prec, index - aSubRecordA);
    else if (index >= aSubRecordVALA && index <= aSubRecordVALU)
        *no_elements = *outCount(prec, index - aSubRecordVALA);
    *offset = 0;
    return 0;
}

long put_array_info(dbAddr *paddr, long nNew)
{
    auto *prec = reinterpret_cast<aSubRecord *>(paddr->precord);
    int index = fieldIndex(paddr);
    epicsUInt32 *pcount = nullptr;
    if (index >= aSubRecordA && index <= aSubRecordU)
        pcount = inCount(prec, index - aSubRecordA);
    else if (index >= aSubRecordVALA && index <= aSubRecordVALU)
        pcount = outCount(prec, index - aSubRecordVALA);
    if (pcount) {
        // Clamps to capacity and floors at 0. For example, a put of 10 elements to a 4-element
        // field stores a count of 4.
        if (nNew > paddr->no_elements)
            nNew = paddr->no_elements;
        *pcount = static_cast<epicsUInt32>(nNew > 0 ? nNew : 0);
    }
    return 0;
}

long get_precision(dbAddr *paddr, long *precision)
{
    // PREC is taken first; recGblGetPrec may then adjust it for the field.
    auto *prec = reinterpret_cast<aSubRecord *>(paddr->precord);
    *precision = prec->prec;
    recGblGetPrec(paddr, precision);
    return 0;
}

} // namespace

// Casts each routine to the generic rset entry type; the order must follow rset's members.
#define R(f) reinterpret_cast<RECSUPFUN>(f)
static rset aSubRSET = {RSETNUMBER, nullptr, nullptr, R(init_record), R(process), R(special),
                        nullptr, R(cvt_dbaddr), R(get_array_info), R(put_array_info), nullptr,
                        R(get_precision), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
#undef R
epicsExportAddress(rset, aSubRSET);
