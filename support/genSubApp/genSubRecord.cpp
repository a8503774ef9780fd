// Record support of the genSub record: 21 typed array inputs, a routine found by name, 21
// typed array outputs written through their links.
//
// The routine is held and called through a full-width pointer kept in the record's private
// area; SADR and OSAD are 32-bit tags that only show whether, and which, routine is bound.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbEvent.h"
#include "dbFldTypes.h"
#include "epicsStdio.h"
#include "errlog.h"
#include "epicsExport.h"
#include "recGbl.h"
#include "recSup.h"
#include "registryFunction.h"

#define GEN_SIZE_OFFSET
#include "genSubRecord.h"
#undef GEN_SIZE_OFFSET

#include "genSubRecordPvt.h"

extern "C" {
// Non-zero: every input link that is not connected is named when the record processes.
int CHECKgensubLINKS = 0;
}

namespace {

// There are 21 inputs A..U and 21 outputs VALA..VALU, one of each per letter.
constexpr int NUM_ARGS = 21;
// Written into VERS by initArrays; get_precision shows it with one decimal digit.
constexpr double GENSUB_VERSION = 1.6;
// The byte limit for one argument's array, structured or not.
constexpr long long MAX_ARRAY_BYTES = 10000000;

// A size routine returns the bytes of one element of a structured argument.
typedef long (*GENSUBSIZEFUNCPTR)(struct genSubRecord *);

// The record-type field index, compared against the genSubRecord* field constants.
int fieldIndex(const dbAddr *paddr) { return paddr->pfldDes->indRecordType; }

// These accessors rely on each field family being laid out consecutively in the record, so base +
// i reaches letter i. The name fields are char arrays stepped by their own size.
DBLINK *inLink(genSubRecord *p, int i) { return &p->inpa + i; }
char *inSizeName(genSubRecord *p, int i) { return p->ufa + i * sizeof p->ufa; }
void **inValue(genSubRecord *p, int i) { return &p->a + i; }
epicsEnum16 *inType(genSubRecord *p, int i) { return &p->fta + i; }
epicsUInt32 *inCount(genSubRecord *p, int i) { return &p->noa + i; }
DBLINK *outLink(genSubRecord *p, int i) { return &p->outa + i; }
char *outSizeName(genSubRecord *p, int i) { return p->ufva + i * sizeof p->ufva; }
void **outValue(genSubRecord *p, int i) { return &p->vala + i; }
void **outOld(genSubRecord *p, int i) { return &p->ovla + i; }
epicsEnum16 *outType(genSubRecord *p, int i) { return &p->ftva + i; }
epicsUInt32 *outCount(genSubRecord *p, int i) { return &p->nova + i; }
epicsUInt32 *outTotal(genSubRecord *p, int i) { return &p->tova + i; }

// String elements take MAX_STRING_SIZE bytes; other types take their database value size.
long elementSize(epicsEnum16 type) { return type == DBF_STRING ? MAX_STRING_SIZE : dbValueSize(type); }

// Elements of an argument that can be read or written: never more than were allocated.
long inElements(genSubRecord *p, int i)
{
    // Caps the count at the allocated capacity, so a larger count never reads past the array. It
    // gives 0 without a private area.
    return std::min<long>(*inCount(p, i), p->rpvt ? p->rpvt->inCapacity[i] : 0);
}
long outElements(genSubRecord *p, int i)
{
    return std::min<long>(*outCount(p, i), p->rpvt ? p->rpvt->outCapacity[i] : 0);
}

// Binding nullptr sets SADR to 0, which is how "no routine" shows.
void bind(genSubRecord *prec, GENSUBFUNCPTR psub)
{
    prec->rpvt->sub = psub;
    prec->sadr = genSubAddressTag(reinterpret_cast<REGISTRYFUNCTION>(psub));
}

// Allocates one argument (and for an output its copy as last posted). Returns 0 or a status;
// a refused argument keeps no array.
long allocArg(genSubRecord *prec, const char *fieldName, const char *sizeName,
              epicsEnum16 *ptype, epicsUInt32 *pcount, void **pvalue, void **pold,
              epicsUInt32 *ptotal, epicsUInt32 *pcapacity)
{
    *pvalue = nullptr;
    // Clearing the outputs first means a refused argument leaves no dangling array.
    if (pold)
        *pold = nullptr;
    *pcapacity = 0;
    // A count of 0 is treated as one element.
    if (*pcount == 0)
        *pcount = 1;

    long long elemSize;
    // A non-empty size name makes the argument a byte array whose element size comes from the
    // named routine.
    bool structured = sizeName[0] != 0;
    if (structured) {
        auto sizeFn = reinterpret_cast<GENSUBSIZEFUNCPTR>(registryFunctionFind(sizeName));
        if (!sizeFn) {
            recGblRecordError(S_db_BadSub, prec, "genSubRecord(init_record)");
            return S_db_BadSub;
        }
        elemSize = sizeFn(prec);
        *ptype = DBF_CHAR;
        if (elemSize <= 0) {
            errlogPrintf("genSubRecord(init_record): %s.%s: size routine \"%s\" gave %lld "
                         "bytes per element\n",
                         prec->name, fieldName, sizeName, elemSize);
            return S_db_errArg;
        }
    } else {
        // Types beyond DBF_ENUM fall back to DBF_UCHAR.
        if (*ptype > DBF_ENUM)
            *ptype = DBF_UCHAR;
        elemSize = elementSize(*ptype);
    }

    // The product is taken in long long. For example, DBF_DOUBLE with 2,000,000 elements gives
    // 16,000,000 bytes and is refused.
    long long bytes = elemSize * static_cast<long long>(*pcount);
    if (bytes > MAX_ARRAY_BYTES) {
        printf("Link %s - Array too large! %ld Bytes\n", fieldName, static_cast<long>(bytes));
        return S_db_errArg;
    }
    void *value = std::calloc(static_cast<size_t>(bytes), 1);
    void *old = pold ? std::calloc(static_cast<size_t>(bytes), 1) : nullptr;
    // On a partial failure both buffers are freed; free of a null pointer does nothing.
    if (!value || (pold && !old)) {
        std::free(value);
        std::free(old);
        recGblRecordError(S_rec_outMem, prec, "genSubRecord(init_record)");
        return S_rec_outMem;
    }
    *pvalue = value;
    if (pold)
        *pold = old;
    // A structured count becomes a byte count. For example, 12 bytes × 3 elements gives a count of
    // 36 as DBF_CHAR.
    if (structured)
        *pcount = static_cast<epicsUInt32>(bytes);
    // For outputs, the total bytes are what monitor compares and copies.
    if (ptotal)
        *ptotal = static_cast<epicsUInt32>(bytes);
    *pcapacity = *pcount;
    return 0;
}

long initArrays(genSubRecord *prec)
{
    // Pass 0 of initialisation: every array is allocated before any link is loaded.
    prec->vers = GENSUB_VERSION;
    if (!prec->rpvt)
        prec->rpvt = new genSubPvt{};
    genSubPvt *pvt = prec->rpvt;

    long status = 0;
    char name[8];
    for (int i = 0; i < NUM_ARGS; ++i) {
        // The argument name used in messages: "A".."U" here and "VALA".."VALU" below.
        std::snprintf(name, sizeof name, "%c", 'A' + i);
        long s = allocArg(prec, name, inSizeName(prec, i), inType(prec, i), inCount(prec, i),
                          inValue(prec, i), nullptr, nullptr, &pvt->inCapacity[i]);
        if (s)
            status = s;
    }
    // Every input is tried, so each failure is reported; the last failing status is returned. If
    // any input fails, no output is allocated and the record is marked incomplete.
    if (status) {
        pvt->incomplete = TRUE;
        return status;
    }
    for (int i = 0; i < NUM_ARGS; ++i) {
        std::snprintf(name, sizeof name, "VAL%c", 'A' + i);
        long s = allocArg(prec, name, outSizeName(prec, i), outType(prec, i), outCount(prec, i),
                          outValue(prec, i), outOld(prec, i), outTotal(prec, i),
                          &pvt->outCapacity[i]);
        if (s)
            status = s;
    }
    if (status)
        pvt->incomplete = TRUE;
    return status;
}

// These are the link types accepted for SUBL and for every input and output link.
bool acceptedLink(const DBLINK *plink)
{
    return plink->type == CONSTANT || plink->type == DB_LINK || plink->type == CA_LINK ||
           plink->type == PV_LINK;
}

// A constant text that reads as a number of zero stands for no name.
void blankZeroText(char *text)
{
    // Any text beginning "0.0" becomes a single blank.
    if (std::strncmp(text, "0.0", 3) == 0) {
        text[0] = ' ';
        text[1] = 0;
    }
}

// Pass 1: loads constants into the arrays from pass 0, checks the link types, and runs INAM and
// the IGNORE-mode binding.
long initLinks(genSubRecord *prec)
{
    if (!prec->rpvt)
        prec->rpvt = new genSubPvt{};

    // A constant SUBL is loaded into SNAM only when the name is read through SUBL.
    if (prec->subl.type == CONSTANT) {
        if (prec->lflg == genSubLFLG_READ &&
            recGblInitConstantLink(&prec->subl, DBF_STRING, prec->snam))
            blankZeroText(prec->snam);
    } else if (!acceptedLink(&prec->subl)) {
        recGblRecordError(S_db_badField, prec,
                          "genSubRecord(init_record) Illegal SUBROUTINE LINK");
        return S_db_badField;
    }

    long status = 0;
    for (int i = 0; i < NUM_ARGS; ++i) {
        DBLINK *plink = inLink(prec, i);
        if (plink->type == CONSTANT) {
            void *pvalue = *inValue(prec, i);
            // Constants are loaded only into single-element arrays. UDF follows each load, so the
            // last loaded constant decides it.
            if (pvalue && *inCount(prec, i) <= 1) {
                int loaded = recGblInitConstantLink(plink, *inType(prec, i), pvalue);
                if (loaded && *inType(prec, i) == DBF_STRING)
                    blankZeroText(static_cast<char *>(pvalue));
                prec->udf = loaded ? FALSE : TRUE;
            }
        } else if (!acceptedLink(plink)) {
            recGblRecordError(S_db_badField, prec, "genSubRecord(init_record) Illegal INPUT LINK");
            status = S_db_badField;
        }
    }
    if (status)
        return status;

    for (int i = 0; i < NUM_ARGS; ++i) {
        if (!acceptedLink(outLink(prec, i))) {
            recGblRecordError(S_db_badField, prec,
                              "genSubRecord(init_record) Illegal OUTPUT LINK");
            status = S_db_badField;
        }
    }
    if (status)
        return status;

    // Routines rely on every argument having its array.
    if (prec->rpvt->incomplete) {
        errlogPrintf("genSubRecord(init_record): %s: arguments without arrays; no routine "
                     "will be called\n",
                     prec->name);
        return 0;
    }

    // INAM is called once, after all arrays exist; its return value is not checked.
    if (prec->inam[0]) {
        auto init = reinterpret_cast<GENSUBFUNCPTR>(registryFunctionFind(prec->inam));
        if (!init) {
            recGblRecordError(S_db_BadSub, prec, "genSubRecord(init_record)");
            return S_db_BadSub;
        }
        init(prec);
    }

    // In IGNORE mode SNAM is bound once here. In READ mode the binding happens while processing.
    if (prec->lflg == genSubLFLG_IGNORE && prec->snam[0]) {
        auto psub = reinterpret_cast<GENSUBFUNCPTR>(registryFunctionFind(prec->snam));
        if (!psub) {
            recGblRecordError(S_db_BadSub, prec, "genSubRecord(init_record)");
            return S_db_BadSub;
        }
        bind(prec, psub);
    }
    return 0;
}

// Pass 0 allocates the arrays and pass 1 handles the links, whose constants are loaded into those
// arrays.
long init_record(genSubRecord *prec, int pass)
{
    return pass == 0 ? initArrays(prec) : initLinks(prec);
}

// With reset false, as called from special, only a change of SADR is posted. With reset true,
// alarms, VAL and the outputs are posted as well.
void monitor(genSubRecord *prec, bool reset)
{
    unsigned short mask = DBE_VALUE | DBE_LOG;
    if (reset)
        mask |= recGblResetAlarms(prec);

    if (prec->sadr != prec->osad) {
        db_post_events(prec, &prec->sadr, mask);
        prec->osad = prec->sadr;
    }
    if (!reset)
        return;

    if (prec->val != prec->oval) {
        db_post_events(prec, &prec->val, mask);
        prec->oval = prec->val;
    }

    for (int i = 0; i < NUM_ARGS; ++i) {
        void *pval = *outValue(prec, i);
        void *povl = *outOld(prec, i);
        if (!pval)
            continue;
        // ON_CHANGE posts an output only when its bytes differ from the copy last posted, then
        // updates that copy. ALWAYS posts every time, and any other EFLG posts nothing.
        if (prec->eflg == genSubEFLG_ON_CHANGE) {
            size_t bytes = *outTotal(prec, i);
            if (povl && std::memcmp(povl, pval, bytes) != 0) {
                std::memcpy(povl, pval, bytes);
                db_post_events(prec, pval, mask);
            }
        } else if (prec->eflg == genSubEFLG_ALWAYS) {
            db_post_events(prec, pval, mask);
        }
    }
}

// Reads the routine's name through SUBL and binds the routine it names. Non-zero when
// processing is to stop before the inputs are read.
long findLinkedRoutine(genSubRecord *prec)
{
    // The buffer starts as the current SNAM, copied in whole.
    char name[sizeof prec->snam] = {};
    std::memcpy(name, prec->snam, sizeof name);
    long status = dbGetLink(&prec->subl, DBR_STRING, name, nullptr, nullptr);
    if (status)
        return status;
    // Forced termination keeps a full-width name from running past the buffer.
    name[sizeof name - 1] = 0;
    std::memcpy(prec->snam, name, sizeof prec->snam);
    // An empty name, or the name already handled, keeps the current binding.
    if (prec->snam[0] == 0 || std::strncmp(prec->snam, prec->onam, sizeof prec->onam) == 0)
        return 0;

    // The name is remembered before the look-up, so a missing routine is reported once.
    std::memcpy(prec->onam, prec->snam, sizeof prec->onam);
    auto psub = reinterpret_cast<GENSUBFUNCPTR>(registryFunctionFind(prec->snam));
    if (!psub) {
        recGblRecordError(S_db_BadSub, prec, "genSubRecord(process) registryFunctionFind failed");
        // No routine runs under a name that is not its own.
        bind(prec, nullptr);
        recGblSetSevr(prec, BAD_SUB_ALARM, INVALID_ALARM);
        return S_db_BadSub;
    }
    bind(prec, psub);
    return 0;
}

// Pads the record name to column 61. An 11-character name, for example, gets 50 spaces before the
// text.
void reportDisconnected(genSubRecord *prec, int i, const DBLINK *plink)
{
    const char *pvname = dbGetPvName(plink);
    int pad = 61 - static_cast<int>(std::strlen(prec->name));
    printf("genSub=\"%s\"%*s, Disconnected Link (%c) to \"%s\"\n", prec->name,
           pad > 0 ? pad : 0, "", 'A' + i, pvname ? pvname : "");
}

// Reads each allocated input through its link, asking for at most its capacity. The first failing
// link stops processing, so neither the routine nor the outputs run.
long fetchValues(genSubRecord *prec)
{
    for (int i = 0; i < NUM_ARGS; ++i) {
        DBLINK *plink = inLink(prec, i);
        void *pvalue = *inValue(prec, i);
        if (!pvalue)
            continue;
        if (CHECKgensubLINKS && plink->type != CONSTANT && !dbIsLinkConnected(plink))
            reportDisconnected(prec, i, plink);
        long n = inElements(prec, i);
        long status = dbGetLink(plink, *inType(prec, i), pvalue, nullptr, &n);
        if (status)
            return status;
    }
    return 0;
}

// An empty SNAM skips the call with status 0 and no alarm. A bound routine's negative status
// raises SOFT_ALARM at BRSV severity; any other status clears UDF.
long callRoutine(genSubRecord *prec)
{
    if (prec->snam[0] == 0)
        return 0;
    GENSUBFUNCPTR psub = prec->rpvt ? prec->rpvt->sub : nullptr;
    if (!psub) {
        recGblRecordError(S_db_BadSub, prec, "genSubRecord(process) NO SUBROUTINE");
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

// Each allocated, non-constant output is put with its capped element count. The put status is not
// checked.
void writeOutputs(genSubRecord *prec)
{
    for (int i = 0; i < NUM_ARGS; ++i) {
        DBLINK *plink = outLink(prec, i);
        void *pvalue = *outValue(prec, i);
        if (plink->type == CONSTANT || !pvalue)
            continue;
        dbPutLink(plink, *outType(prec, i), pvalue, outElements(prec, i));
    }
}

// Stops on a missing or incomplete private area, a failed name read, or a failed input. In every
// case the timestamp, monitors and forward link still follow, and 0 is returned.
long process(genSubRecord *prec)
{
    prec->pact = TRUE;
    bool go = true;
    if (!prec->rpvt || prec->rpvt->incomplete) {
        recGblSetSevr(prec, BAD_SUB_ALARM, INVALID_ALARM);
        go = false;
    }
    if (go && prec->lflg == genSubLFLG_READ && findLinkedRoutine(prec))
        go = false;
    if (go && fetchValues(prec))
        go = false;
    if (go) {
        // The routine's status becomes VAL.
        prec->val = static_cast<epicsInt32>(callRoutine(prec));
        // Outputs are written whatever the routine returned.
        writeOutputs(prec);
    }
    recGblGetTimeStamp(prec);
    monitor(prec, true);
    recGblFwdLink(prec);
    prec->pact = FALSE;
    return 0;
}

// The name SNAM had before a put: a name that is not registered is refused and this one kept.
thread_local std::string savedSnam;

// Only SNAM is handled. Before the put its old value is saved; after the put the new name is
// bound, or refused and the old text restored.
long special(dbAddr *paddr, int after)
{
    auto *prec = reinterpret_cast<genSubRecord *>(paddr->precord);
    if (fieldIndex(paddr) != genSubRecordSNAM)
        return 0;
    if (!after) {
        savedSnam.assign(prec->snam, strnlen(prec->snam, sizeof prec->snam));
        return 0;
    }
    // In READ mode, or with an empty name, nothing is rebound here and the previous binding is
    // kept.
    if (prec->lflg != genSubLFLG_IGNORE || prec->snam[0] == 0)
        return 0;
    auto psub = reinterpret_cast<GENSUBFUNCPTR>(registryFunctionFind(prec->snam));
    if (!psub) {
        recGblRecordError(S_db_BadSub, prec, "genSubRecord(special) registryFunctionFind failed");
        errlogPrintf("genSubRecord(special): %s.SNAM: \"%s\" is not registered; \"%s\" stays "
                     "bound\n",
                     prec->name, prec->snam, savedSnam.c_str());
        // Only the text is restored; the routine bound earlier was never changed.
        std::snprintf(prec->snam, sizeof prec->snam, "%s", savedSnam.c_str());
        return S_db_BadSub;
    }
    if (!prec->rpvt)
        prec->rpvt = new genSubPvt{};
    bind(prec, psub);
    // Posts the new SADR at once, without alarm reset.
    monitor(prec, false);
    return 0;
}

// Redirects an array field to its allocated storage, with the capped count and the argument's own
// type. This relies on A..U and VALA..VALU having consecutive field indexes.
long cvt_dbaddr(dbAddr *paddr)
{
    auto *prec = reinterpret_cast<genSubRecord *>(paddr->precord);
    int index = fieldIndex(paddr);
    void *pvalue;
    epicsEnum16 type;
    long n;
    if (index >= genSubRecordA && index <= genSubRecordU) {
        int i = index - genSubRecordA;
        pvalue = *inValue(prec, i);
        type = *inType(prec, i);
        n = inElements(prec, i);
    } else if (index >= genSubRecordVALA && index <= genSubRecordVALU) {
        int i = index - genSubRecordVALA;
        pvalue = *outValue(prec, i);
        type = *outType(prec, i);
        n = outElements(prec, i);
    } else {
        // For any other field the address is left as the database built it.
        printf("cvt_dbaddr: Could not find field\n");
        return 0;
    }
    // An argument refused at initialisation has no storage to be addressed.
    if (!pvalue || n <= 0)
        return S_db_notFound;
    paddr->pfield = pvalue;
    paddr->no_elements = n;
    paddr->field_type = static_cast<short>(type);
    paddr->dbr_field_type = static_cast<short>(type);
    paddr->field_size = static_cast<short>(elementSize(type));
    return 0;
}

// The current count is reported, capped at the capacity, and always at offset 0.
long get_array_info(dbAddr *paddr, long *no_elements, long *offset)
{
    auto *prec = reinterpret_cast<genSubRecord *>(paddr->precord);
    int index = fieldIndex(paddr);
    if (index >= genSubRecordA && index <= genSubRecordU)
        *no_elements = inElements(prec, index - genSubRecordA);
    else if (index >= genSubRecordVALA && index <= genSubRecordVALU)
        *no_elements = outElements(prec, index - genSubRecordVALA);
    else
        printf("get_array_info: Could not find field\n");
    *offset = 0;
    return 0;
}

// Clamps a new count into 0..capacity. Putting 15 elements into a capacity of 10, for example,
// leaves a count of 10.
long put_array_info(dbAddr *paddr, long nNew)
{
    auto *prec = reinterpret_cast<genSubRecord *>(paddr->precord);
    int index = fieldIndex(paddr);
    epicsUInt32 *pcount;
    epicsUInt32 capacity;
    if (index >= genSubRecordA && index <= genSubRecordU) {
        pcount = inCount(prec, index - genSubRecordA);
        capacity = prec->rpvt->inCapacity[index - genSubRecordA];
    } else if (index >= genSubRecordVALA && index <= genSubRecordVALU) {
        pcount = outCount(prec, index - genSubRecordVALA);
        capacity = prec->rpvt->outCapacity[index - genSubRecordVALA];
    } else {
        printf("put_array_info: Could not find field\n");
        return 0;
    }
    *pcount = static_cast<epicsUInt32>(std::clamp<long>(nNew, 0, capacity));
    return 0;
}

// Describes VAL as a single long, in the layout older code expects.
long get_value(genSubRecord *prec, struct valueDes *pvdes)
{
    // An old entry: the value is one long.
    struct legacyValueDes {
        long field_type;
        long no_elements;
        void *pvalue;
    };
    auto *p = reinterpret_cast<legacyValueDes *>(pvdes);
    p->field_type = DBF_LONG;
    p->no_elements = 1;
    p->pvalue = &prec->val;
    return 0;
}

// VERS always shows one digit. VAL uses PREC as is; any other field starts from PREC and is passed
// to recGblGetPrec.
long get_precision(dbAddr *paddr, long *precision)
{
    auto *prec = reinterpret_cast<genSubRecord *>(paddr->precord);
    int index = fieldIndex(paddr);
    if (index == genSubRecordVERS) {
        *precision = 1;
        return 0;
    }
    *precision = prec->prec;
    if (index != genSubRecordVAL)
        recGblGetPrec(paddr, precision);
    return 0;
}

} // namespace

// Keeps the low 32 bits of the routine's address. A null routine gives 0, and a non-null address
// whose low bits are all zero gives 1, so a bound routine never reads as 0.
extern "C" epicsInt32 genSubAddressTag(REGISTRYFUNCTION psub)
{
    if (!psub)
        return 0;
    auto bits = reinterpret_cast<std::uintptr_t>(psub);
    auto tag = static_cast<epicsUInt32>(bits);
    return static_cast<epicsInt32>(tag ? tag : 1u);
}

// Returns the full-width pointer that the tag in SADR cannot hold.
extern "C" GENSUBFUNCPTR genSubBoundRoutine(const genSubRecord *prec)
{
    return prec && prec->rpvt ? prec->rpvt->sub : nullptr;
}

// Casts each routine to the generic record-support function type for the table below.
#define R(f) reinterpret_cast<RECSUPFUN>(f)
extern "C" {
// Entries follow the record-support table's fixed order; null entries are left to the database
// defaults.
rset genSubRSET = {RSETNUMBER,
                   nullptr,                 // report
                   nullptr,                 // initialize
                   R(init_record),
                   R(process),
                   R(special),
                   R(get_value),
                   R(cvt_dbaddr),
                   R(get_array_info),
                   R(put_array_info),
                   nullptr,                 // get_units
                   R(get_precision),
                   nullptr,                 // get_enum_str
                   nullptr,                 // get_enum_strs
                   nullptr,                 // put_enum_str
                   nullptr,                 // get_graphic_double
                   nullptr,                 // get_control_double
                   nullptr};                // get_alarm_double
}
#undef R
// Makes genSubRSET available to the record type by its name.
epicsExportAddress(rset, genSubRSET);
