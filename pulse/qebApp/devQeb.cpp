// Device support of the per-pulse setpoint unit: ai, ao, bo and longout records reading and
// writing unit and multiplexer quantities named by a keyword in an INST_IO link.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"
#include "aiRecord.h"
#include "aoRecord.h"
#include "boRecord.h"
#include "longoutRecord.h"

#include "drvQeb.h"

namespace {

// A link word must be shorter than this, so it fits in a Words slot together with its terminating
// zero.
constexpr size_t WORD = 32;

// Each accepted record keeps one of these in dpvt. attribute is the record name cut at its last
// ':'. commandIndex is the keyword's index in its record type's table. pQeb and pMux are resolved
// once at init. dataslot_index is 0–15 and mask_index is 0–5.
struct recPrv_ts {
    char attribute[80];
    int commandIndex;
    qeb_ts *pQeb;
    mux_ts *pMux;
    int dataslot_index;
    int mask_index;
};

struct idxEntry {
    const char *name;
    int index;
};

// The values equal the indexes in idx_setInfo, and their order matters, because init_bo and
// init_lo pick the accepted keywords by comparing ranges.
enum SetIdx {
    SET_ACT_QEB, SET_ACT_PULL, SET_ACT_PUSH, SET_ACT_DIAG, SET_FBCK, SET_FBCK_MUX, SET_PIPIDX,
    SET_DELAY, SET_STATIC, SET_BEAMCODE, SET_TIMESLOT, SET_INCL, SET_EXCL
};
// The ranges decide what init_ai resolves: up to GET_SPNDIAG the unit, up to GET_SPNPUSH the
// multiplexer, up to GET_STATIC the multiplexer and a data slot. GET_HISTCUR and GET_HISTADV fall
// in no range, so those records are refused.
enum GetIdx {
    GET_FIDCNT, GET_CBCNT, GET_DLYISR, GET_DLYPULL, GET_DLYPUSH, GET_DLYDIAG, GET_SPNFID,
    GET_SPNDIAG, GET_PULLCNT, GET_PUSHCNT, GET_SPNPULL, GET_SPNPUSH, GET_ZUPA, GET_STATIC,
    GET_HISTCUR, GET_HISTADV
};

// The ao, bo and longout records all look their keyword up here, and each init then refuses the
// keywords its record type does not handle.
const idxEntry idx_setInfo[] = {
    {"setActivateQeb", 0}, {"setActivateUsrPull", 1}, {"setActivateUsrPush", 2},
    {"setActivateDiag", 3}, {"setFeedbackMode", 4}, {"setFeedbackModeMux", 5},
    {"setPipIdx", 6}, {"setDelay", 7}, {"setstaticData", 8}, {"setBeamCode", 9},
    {"setTimeSlot", 10}, {"setInclMask", 11}, {"setExclMask", 12}, {nullptr, -1}};
const idxEntry idx_getInfo[] = {
    {"getFidCnt", 0}, {"getCbCnt", 1}, {"getDlyIsr", 2}, {"getDlyPull", 3}, {"getDlyPush", 4},
    {"getDlyDiag", 5}, {"getSpnFid", 6}, {"getSpnDiag", 7}, {"getUsrPullCnt", 8},
    {"getUsrPushCnt", 9}, {"getSpnUsrPull", 10}, {"getSpnUsrPush", 11}, {"getzupaData", 12},
    {"getstaticData", 13}, {"getHistoryCurr", 14}, {"getHistoryAdv", 15}, {nullptr, -1}};
const idxEntry idx_dataSlot[] = {
    {"ds0", 0}, {"ds1", 1}, {"ds2", 2}, {"ds3", 3}, {"ds4", 4}, {"ds5", 5}, {"ds6", 6},
    {"ds7", 7}, {"ds8", 8}, {"ds9", 9}, {"dsA", 10}, {"dsB", 11}, {"dsC", 12}, {"dsD", 13},
    {"dsE", 14}, {"dsF", 15}, {nullptr, -1}};
// The incl and excl names share indexes 0–5; whether the inclusion or the exclusion array is
// written comes from the keyword setInclMask or setExclMask.
const idxEntry idx_pattern[] = {
    {"incl0", 0}, {"incl1", 1}, {"incl2", 2}, {"incl3", 3}, {"incl4", 4}, {"incl5", 5},
    {"excl0", 0}, {"excl1", 1}, {"excl2", 2}, {"excl3", 3}, {"excl4", 4}, {"excl5", 5},
    {nullptr, -1}};

// Linear, case-sensitive search up to the entry with a null name; the first match wins, and an
// unknown name gives -1.
int lookup(const idxEntry *table, const char *name)
{
    for (; table->name; ++table)
        if (!strcmp(table->name, name))
            return table->index;
    return -1;
}

// The link's words: up to four, each shorter than WORD. false for a longer word (it would not
// fit), which refuses the record.
struct Words {
    char w[4][WORD];
    int n = 0;
};

bool splitWords(const char *s, Words &out)
{
    // Zeroing first leaves every copied word terminated, because memcpy copies no terminator.
    memset(out.w, 0, sizeof out.w);
    out.n = 0;
    // Spaces and tabs separate words, and words after the fourth are ignored. For example,
    // "setDelay  QEB1" gives n = 2, with w[0] "setDelay" and w[1] "QEB1"; a null string gives n =
    // 0.
    while (s && *s && out.n < 4) {
        while (*s == ' ' || *s == '\t')
            ++s;
        if (!*s)
            break;
        size_t len = strcspn(s, " \t");
        if (len >= WORD)
            return false;
        memcpy(out.w[out.n++], s, len);
        s += len;
    }
    return true;
}

// The multiplexer a record belongs to: its name cut at the last ':'.
void muxAttribute(char *attr, size_t size, const char *recName)
{
    // For example, "A:B:C" gives "A:B", and a name with no ':' is kept whole. snprintf cuts a
    // longer name to 79 characters.
    snprintf(attr, size, "%s", recName);
    char *colon = strrchr(attr, ':');
    if (colon)
        *colon = '\0';
}

// What the parsing found; the caller prints its record type's texts.
enum Fail {
    OK, NOT_INST_IO, BAD_KEYWORD, WRONG_TYPE, NO_QEB_WORD, NO_QEB, NO_MUX, NO_SLOT_WORD,
    BAD_SLOT, NO_LO_WORDS, BAD_MASK, WORD_TOO_LONG
};

struct Parsed {
    recPrv_ts *prv = nullptr;
    Words words;
    Fail fail = OK;
};

// Resolves the unit named by word 1.
Fail needQeb(Parsed &p)
{
    if (p.words.n < 2)
        return NO_QEB_WORD;
    p.prv->pQeb = findQeb(p.words.w[1]);
    return p.prv->pQeb ? OK : NO_QEB;
}

Fail needMux(Parsed &p)
{
    p.prv->pMux = findMuxwithOnlyName(p.prv->attribute);
    if (!p.prv->pMux)
        return NO_MUX;
    // A multiplexer record also gets its owning unit, taken from the multiplexer, so pQeb is set
    // on both paths.
    p.prv->pQeb = static_cast<qeb_ts *>(p.prv->pMux->pQeb);
    return OK;
}

Fail needSlot(Parsed &p, int word)
{
    // The slot's word position is passed in: word 1 for ai and ao, word 2 for longout, whose word
    // 1 names the unit.
    if (p.words.n <= word)
        return NO_SLOT_WORD;
    p.prv->dataslot_index = lookup(idx_dataSlot, p.words.w[word]);
    return p.prv->dataslot_index < 0 ? BAD_SLOT : OK;
}

// Shared first steps of every record's initialisation: the private area, the link type, the
// words and the keyword.
Parsed parseLink(dbCommon *prec, const DBLINK &link, const idxEntry *table)
{
    Parsed p;
    // calloc zeroes the area, so the pointers and indexes start as null and 0 until they are
    // resolved.
    p.prv = static_cast<recPrv_ts *>(calloc(1, sizeof(recPrv_ts)));
    if (!p.prv) {
        p.fail = NOT_INST_IO;
        return p;
    }
    // The attribute is filled before the link checks, so it is always set when a multiplexer
    // lookup uses it.
    muxAttribute(p.prv->attribute, sizeof p.prv->attribute, prec->name);
    if (link.type != INST_IO) {
        p.fail = NOT_INST_IO;
        return p;
    }
    if (!splitWords(link.value.instio.string, p.words)) {
        p.fail = WORD_TOO_LONG;
        return p;
    }
    // An empty link has no word 0 and so gets BAD_KEYWORD, like an unknown keyword.
    p.prv->commandIndex = p.words.n ? lookup(table, p.words.w[0]) : -1;
    if (p.prv->commandIndex < 0)
        p.fail = BAD_KEYWORD;
    return p;
}

long refuse(dbCommon *prec, Parsed &p, const char *text, int udf)
{
    // Frees the private area and clears dpvt, so every later read or write sees the record as
    // refused through usable().
    recGblRecordError(S_db_badField, prec, text);
    free(p.prv);
    prec->dpvt = nullptr;
    prec->udf = static_cast<epicsUInt8>(udf);
    return S_db_badField;
}

long accept(dbCommon *prec, Parsed &p)
{
    prec->dpvt = p.prv;
    prec->udf = 0;
    // Returning 2 tells ao and bo records not to convert RVAL into VAL at init.
    return 2;
}

// The end of every initialisation: the record keeps what it found, or is refused with its
// type's general text.
long settle(dbCommon *prec, Parsed &p, bool found, const char *general, int udf)
{
    return found ? accept(prec, p) : refuse(prec, p, general, udf);
}

// A link parseLink could not use: the keyword's message (when the keyword was the fault), then
// the refusal.
long refuseLink(dbCommon *prec, Parsed &p, const char *badKeyword, const char *text, int udf)
{
    // Only a bad keyword has a message of its own; other link faults print only the refusal text.
    if (p.fail == BAD_KEYWORD)
        errlogPrintf(badKeyword, prec->name, p.words.w[0]);
    return refuse(prec, p, text, udf);
}

// The unit named by word 1; false, having printed the record type's text, when it is missing.
// The texts take the record's name and word 0 (noWord) or word 1 (notFound).
bool qebNamed(dbCommon *prec, Parsed &p, const char *noWord, const char *notFound)
{
    Fail f = needQeb(p);
    if (f == NO_QEB_WORD)
        errlogPrintf(noWord, prec->name, p.words.w[0]);
    else if (f == NO_QEB)
        errlogPrintf(notFound, prec->name, p.words.w[1]);
    return f == OK;
}

// The record's multiplexer; the text takes the record's name and the attribute.
bool muxFound(dbCommon *prec, Parsed &p, const char *notFound)
{
    if (needMux(p) == OK)
        return true;
    errlogPrintf(notFound, prec->name, p.prv->attribute);
    return false;
}

// The data slot named by word 1; the texts take the record's name and word 0 (noWord), or
// words 0 and 1 (bad).
bool slotNamed(dbCommon *prec, Parsed &p, const char *noWord, const char *bad)
{
    Fail f = needSlot(p, 1);
    if (f == NO_SLOT_WORD)
        errlogPrintf(noWord, prec->name, p.words.w[0]);
    else if (f == BAD_SLOT)
        errlogPrintf(bad, prec->name, p.words.w[0], p.words.w[1]);
    return f == OK;
}

// The record's private area; null for a record its initialisation refused, which is put in
// alarm: its reads and writes do nothing, so it must not look healthy.
template <class Rec> recPrv_ts *usable(Rec *prec, epicsEnum16 stat)
{
    auto *prv = static_cast<recPrv_ts *>(prec->dpvt);
    // Sets INVALID severity with the caller's status (READ_ALARM or WRITE_ALARM); the caller then
    // returns -1 without touching any data.
    if (!prv)
        recGblSetSevr(reinterpret_cast<dbCommon *>(prec), stat, INVALID_ALARM);
    return prv;
}

// ---- ai ----

long init_ai(aiRecord *prec)
{
    auto *pc = reinterpret_cast<dbCommon *>(prec);
    Parsed p = parseLink(pc, prec->inp, idx_getInfo);
    if (p.fail != OK)
        return refuseLink(pc, p, "Rec(%s) has an improper param (%s)\n",
                          "devAiQeb (init_record) Illeagal INP filed", 1);
    const char *general = "devAiQeb (init_record) Illegal INP filed";
    int cmd = p.prv->commandIndex;
    bool found = false;
    // Keywords past GET_STATIC leave found false, so settle refuses the record. For the slot
    // keywords, && skips the slot lookup when no multiplexer was found.
    if (cmd <= GET_SPNDIAG)
        found = qebNamed(pc, p, "Rec(%s) parm (%s) requires QEB name\n",
                         "Rec(%s) could not find QEB (%s)\n");
    else if (cmd <= GET_SPNPUSH)
        found = muxFound(pc, p, "Rec(%s) counld not find Mux/attribute (%s)\n");
    else if (cmd <= GET_STATIC)
        found = muxFound(pc, p, "Rec(%s) could not find Mux/attribute (%s)\n") &&
                slotNamed(pc, p,
                          "Rec(%s) parm (%s) requires the data slot information as like ds[0-F]\n",
                          "Rec(%s) parm (%s, %s) gave an incorrect data slot name\n");
    // udf 1 leaves a refused ai record undefined.
    return settle(pc, p, found, general, 1);
}

long read_ai(aiRecord *prec)
{
    recPrv_ts *prv = usable(prec, READ_ALARM);
    if (!prv)
        return -1;
    int cmd = prv->commandIndex;
    // Unit quantities are read under the unit's lock, multiplexer quantities under the
    // multiplexer's lock, so each value is consistent with the writers.
    if (cmd <= GET_SPNDIAG) {
        qeb_ts *q = prv->pQeb;
        const qebDebugInfo_ts *d = q->pQebDebugInfo;
        epicsMutexLock(q->lockQeb);
        switch (cmd) {
        case GET_FIDCNT: prec->val = q->fiducialCounter; break;
        case GET_CBCNT: prec->val = q->callbackCallCounter; break;
        case GET_DLYISR: prec->val = d->delay_timerIsr_usec; break;
        case GET_DLYPULL: prec->val = d->delay_pullFunc_usec; break;
        case GET_DLYPUSH: prec->val = d->delay_pushFunc_usec; break;
        case GET_DLYDIAG: prec->val = d->delay_diagFunc_usec; break;
        case GET_SPNFID: prec->val = d->spinTime_fiduFunc_usec; break;
        // Init accepted only indexes up to GET_STATIC, so the default here stands for GET_SPNDIAG,
        // and the one below for GET_STATIC.
        default: prec->val = d->spinTime_diagFunc_usec; break;
        }
        epicsMutexUnlock(q->lockQeb);
    } else {
        mux_ts *m = prv->pMux;
        const muxDebugInfo_ts *d = m->pMuxDebugInfo;
        epicsMutexLock(m->lockMux);
        switch (cmd) {
        case GET_PULLCNT: prec->val = d->usrPullCounter; break;
        case GET_PUSHCNT: prec->val = d->usrPushCounter; break;
        case GET_SPNPULL: prec->val = d->spinTime_pullFunc_usec; break;
        case GET_SPNPUSH: prec->val = d->spinTime_pushFunc_usec; break;
        // dataslot_index was checked at init to be 0–15, so it indexes dataSlot directly.
        case GET_ZUPA: prec->val = m->dataSlot[prv->dataslot_index].zupaData; break;
        default: prec->val = m->dataSlot[prv->dataslot_index].staticData; break;
        }
        epicsMutexUnlock(m->lockMux);
    }
    prec->udf = 0;
    // Returning 2 tells the ai record that VAL is already set and needs no conversion.
    return 2;
}

// ---- ao ----

long init_ao(aoRecord *prec)
{
    auto *pc = reinterpret_cast<dbCommon *>(prec);
    Parsed p = parseLink(pc, prec->out, idx_setInfo);
    if (p.fail != OK)
        return refuseLink(pc, p, "Rec(%s) has improper parm (%s)\n",
                          "devAoQeb (init_record) Illegal OUT field", 1);
    const char *general = "devAoQeb (init_record) Illeagal OUT field";
    int cmd = p.prv->commandIndex;
    bool found = false;
    // Only setPipIdx, setDelay and setstaticData are handled by ao; every other set keyword leaves
    // found false and is refused.
    if (cmd == SET_PIPIDX || cmd == SET_DELAY)
        found = qebNamed(pc, p, "Rec(%s) parm(%s) requires QEB name\n",
                         "Rec(%s) could not find QEB (%s)\n");
    else if (cmd == SET_STATIC)
        found = muxFound(pc, p, "Rec(%s) could not find Mux/attribute (%s)\n") &&
                slotNamed(pc, p, "Rec(%s) parm(%s) requires data slot name\n",
                          "Rec(%s) parm (%s, %s) have an incorrect data slot name\n");
    return settle(pc, p, found, general, 1);
}

long write_ao(aoRecord *prec)
{
    recPrv_ts *prv = usable(prec, WRITE_ALARM);
    if (!prv)
        return -1;
    if (prv->commandIndex == SET_STATIC) {
        epicsMutexLock(prv->pMux->lockMux);
        prv->pMux->dataSlot[prv->dataslot_index].staticData = prec->val;
        epicsMutexUnlock(prv->pMux->lockMux);
        return 0;
    }
    qeb_ts *q = prv->pQeb;
    epicsMutexLock(q->lockQeb);
    // The pipeline index takes VAL converted to unsigned, while the delay takes VAL unchanged.
    if (prv->commandIndex == SET_PIPIDX)
        q->pipelineIdx = static_cast<unsigned>(prec->val);
    else
        q->delay_in_usec = prec->val;
    epicsMutexUnlock(q->lockQeb);
    return 0;
}

// ---- bo ----

long init_bo(boRecord *prec)
{
    auto *pc = reinterpret_cast<dbCommon *>(prec);
    Parsed p = parseLink(pc, prec->out, idx_setInfo);
    // Here udf is set to 1 only when the keyword was the fault.
    if (p.fail != OK)
        return refuseLink(pc, p, "Rec(%s) has an improper parm (%s)\n",
                          "devBoQeb (init_record) Illegal OUT field", p.fail == BAD_KEYWORD);
    const char *general = "devBoQeb (init_recrod) Illegal OUT field";
    int cmd = p.prv->commandIndex;
    bool found = false;
    // The first five keywords act on the unit, and setFeedbackModeMux acts on the multiplexer; any
    // other keyword is refused.
    if (cmd <= SET_FBCK)
        found = qebNamed(pc, p, "Rec(%s) parm(%s) requires QEB name\n",
                         "Rec(%s) could not find QEB (%s) \n");
    else if (cmd == SET_FBCK_MUX)
        found = muxFound(pc, p, "Rec(%s) counld not find Mux/attribute (%s)\n");
    return settle(pc, p, found, general, 0);
}

long write_bo(boRecord *prec)
{
    recPrv_ts *prv = usable(prec, WRITE_ALARM);
    if (!prv)
        return -1;
    // Any nonzero RVAL counts as on (1).
    epicsUInt8 on = prec->rval != 0;
    if (prv->commandIndex == SET_FBCK_MUX) {
        mux_ts *m = prv->pMux;
        epicsMutexLock(m->lockMux);
        if (on) {
            // Feedback starts from the static setpoints.
            updateZupaDataSlotFromStaticDataSlot(m, 0);
            // The on and off callbacks run while lockMux is held, before fbckMode changes.
            if (m->pCbOnFunc)
                m->pCbOnFunc(m->pCbOnUsr);
        } else if (m->pCbOffFunc) {
            m->pCbOffFunc(m->pCbOffUsr);
        }
        m->fbckMode = on;
        epicsMutexUnlock(m->lockMux);
        return 0;
    }
    qeb_ts *q = prv->pQeb;
    epicsMutexLock(q->lockQeb);
    switch (prv->commandIndex) {
    case SET_ACT_QEB: q->activateQeb = on; break;
    case SET_ACT_PULL: q->activateUsrPull = on; break;
    case SET_ACT_PUSH: q->activateUsrPush = on; break;
    case SET_ACT_DIAG: q->activateDiag = on; break;
    // Init accepted only indexes up to SET_FBCK_MUX, so this default is SET_FBCK.
    default: q->fbckMode = on; break;
    }
    epicsMutexUnlock(q->lockQeb);
    return 0;
}

// ---- longout ----

long init_lo(longoutRecord *prec)
{
    auto *pc = reinterpret_cast<dbCommon *>(prec);
    Parsed p = parseLink(pc, prec->out, idx_setInfo);
    const char *general = "devLongoutQeb (init_record) Illegal OUT field";
    // Here udf is set to 1 only for a word that is too long.
    if (p.fail != OK)
        return refuseLink(pc, p, "Rec(%s) has an improper parm (%s)\n", general,
                          p.fail == WORD_TOO_LONG);
    const char *w0 = p.words.w[0];
    int cmd = p.prv->commandIndex;
    // Longout handles only the beam code, time slot and the two mask keywords.
    if (cmd < SET_BEAMCODE)
        return refuse(pc, p, general, 1);
    bool mask = cmd == SET_INCL || cmd == SET_EXCL;
    // Word order is keyword, unit, data slot and, for masks, the mask name. For example,
    // "setInclMask QEB1 ds3 incl2" writes inclusion[2] of slot 3 on unit QEB1.
    if (p.words.n < (mask ? 4 : 3)) {
        if (mask)
            errlogPrintf("Rec(%s) parm(%s) requires QEB name, data slot name, and mask index\n",
                         prec->name, w0);
        else
            errlogPrintf("Rec(%s) parm(%s) required QEB name, and data slot name\n", prec->name, w0);
        return refuse(pc, p, general, 1);
    }
    if (needQeb(p) != OK) {
        errlogPrintf("Rec(%s) could not find QEB (%s)\n", prec->name, p.words.w[1]);
        return refuse(pc, p, general, 1);
    }
    if (needSlot(p, 2) != OK) {
        errlogPrintf("Rec(%s) parm (%s, %s, %s) gave an incorrect data slot name\n", prec->name,
                     w0, p.words.w[1], p.words.w[2]);
        return refuse(pc, p, general, 1);
    }
    if (mask) {
        p.prv->mask_index = lookup(idx_pattern, p.words.w[3]);
        if (p.prv->mask_index < 0) {
            errlogPrintf("Rec(%s) parm(%s, %s, %s, %s) gave an incoreect mask index name\n",
                         prec->name, w0, p.words.w[1], p.words.w[2], p.words.w[3]);
            return refuse(pc, p, general, 1);
        }
    }
    return accept(pc, p);
}

long write_lo(longoutRecord *prec)
{
    recPrv_ts *prv = usable(prec, WRITE_ALARM);
    if (!prv)
        return -1;
    qeb_ts *q = prv->pQeb;
    // Each data slot has its own pattern on the unit; VAL is stored as an unsigned 32-bit value.
    pattern_ts &pat = q->patternData[prv->dataslot_index];
    epicsUInt32 v = static_cast<epicsUInt32>(prec->val);
    epicsMutexLock(q->lockQeb);
    switch (prv->commandIndex) {
    case SET_BEAMCODE: pat.beamCode = v; break;
    case SET_TIMESLOT: pat.timeSlot = v; break;
    case SET_INCL: pat.inclusion[prv->mask_index] = v; break;
    // This default is SET_EXCL, the only keyword left after init's checks.
    default: pat.exclusion[prv->mask_index] = v; break;
    }
    epicsMutexUnlock(q->lockQeb);
    return 0;
}

// Laid out as a device support entry table with six functions, matching the count of 6 given in
// the macro.
struct qebDset {
    long number;
    DEVSUPFUN report;
    DEVSUPFUN init;
    DEVSUPFUN init_record;
    DEVSUPFUN get_ioint_info;
    DEVSUPFUN readWrite;
    DEVSUPFUN special_linconv;
};

// Only init_record and the read or write function are set; report, init, get_ioint_info and
// special_linconv stay null.
#define QEB_DSET(name, initFn, rwFn)                                                         \
    qebDset name = {6, nullptr, nullptr, reinterpret_cast<DEVSUPFUN>(initFn), nullptr,       \
                    reinterpret_cast<DEVSUPFUN>(rwFn), nullptr}

} // namespace

extern "C" {
QEB_DSET(devAiQeb, init_ai, read_ai);
QEB_DSET(devAoQeb, init_ao, write_ao);
QEB_DSET(devBoQeb, init_bo, write_bo);
QEB_DSET(devLongoutQeb, init_lo, write_lo);
// Exports each dset under its name so a database definition can refer to it.
epicsExportAddress(dset, devAiQeb);
epicsExportAddress(dset, devAoQeb);
epicsExportAddress(dset, devBoQeb);
epicsExportAddress(dset, devLongoutQeb);
}
