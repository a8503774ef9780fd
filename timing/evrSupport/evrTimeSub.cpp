// The timing layer's subroutines for the record database: the pattern and time diagnostics,
// event rates, the pattern simulator, modifier-5 packing, input selection, and per-event-code
// offsets and descriptions. Records find them by name in the function registry.
#include <cmath>
#include <cstring>

#include "aSubRecord.h"
#include "drvEvrCard.h"
#include "alarm.h"
#include "dbAccess.h"
#include "dbBase.h"
#include "dbStaticLib.h"
#include "epicsExport.h"
#include "epicsTime.h"
#include "errlog.h"
#include "evrMessage.h"
#include "evrPattern.h"
#include "evrTime.h"
#include "longSubRecord.h"
#include "menuFtype.h"
#include "recGbl.h"
#include "registryFunction.h"
#include "subRecord.h"


namespace {

// 131072 ns, which is one step of the 17-bit pulse-identifier field in nsec.
constexpr double kPulsePeriod = 0.000131072; // a pulse identifier's worth of nanoseconds
constexpr unsigned kEventCodes = 256;
constexpr unsigned kEventDescSize = 40;

long evrTimeProcInit(longSubRecord *psub)
{
    if (evrTimeInit(static_cast<epicsInt32>(psub->i), static_cast<epicsInt32>(psub->j)) ||
        evrMessageRegister(EVR_MESSAGE_FIDUCIAL_NAME, EVR_MESSAGE_FIDUCIAL_SIZE,
                           reinterpret_cast<dbCommon *>(psub)) < 0)
        return -1;
    return 0;
}

long evrTimeProc(longSubRecord *psub)
{
    // A is the latest fiducial time and B the one of the latest pulse in an accepted time slot. L
    // is 1 when the current pulse is outside the pair.
    psub->a = evrFiducialTime;
    psub->b = evrActiveFiducialTime;
    evrTimeCounts_ts c{};
    if (evrTimeCounts(&c)) {
        psub->val = 1;
        psub->l = 0;
        return -1;
    }
    psub->l = c.activeTimeSlot ? 0 : 1;
    psub->val = c.fiducialStatus;
    // evrTimeInit refuses a bad pair without error, so the pair is read back. Example: I=2, J=4 is
    // refused, and the fields return to the pair in force, such as 1 and 4.
    if (psub->i != c.firstTimeSlot || psub->j != c.secondTimeSlot) {
        // A refused pair is undone: the fields show the pair in force.
        evrTimeInit(static_cast<epicsInt32>(psub->i), static_cast<epicsInt32>(psub->j));
        if (evrTimeCounts(&c) == 0) {
            psub->i = c.firstTimeSlot;
            psub->j = c.secondTimeSlot;
        }
    }
    // The record fails while the fiducial status is not 0.
    return psub->val ? -1 : 0;
}

long evrTimeDiag(longSubRecord *psub)
{
    evrTimeCounts_ts c{};
    evrTimeCounts(&c);
    psub->val = c.fiducialStatus;
    psub->m = c.msgCount;
    psub->n = c.msgRolloverCount;
    psub->o = c.samePulseCount;
    psub->p = c.skipPulseCount;
    psub->s = c.pulseErrCount;
    epicsUInt32 dummy;
    // dummy takes the three counts this record does not show; each write overwrites the previous.
    evrMessageCounts(EVR_MESSAGE_FIDUCIAL, &psub->t, &psub->u, &dummy, &psub->y, &dummy, &dummy,
                     &psub->v, &psub->w, &psub->x, &psub->z);
    evrMessageCountsFiducial(EVR_MESSAGE_FIDUCIAL, &psub->a, &psub->b, &psub->c);
    evrMessageCountsClockCounter(EVR_MESSAGE_FIDUCIAL, &psub->d, &psub->e, &psub->f);
    evrMessageCountsQ(EVR_MESSAGE_FIDUCIAL, &psub->j, &psub->k);
    evrMessageCountsClockCounter(EVR_MESSAGE_PATTERN, &psub->g, &psub->h, &psub->i);
    // R is a one-shot reset request, cleared here.
    if (psub->r) {
        psub->r = 0;
        evrTimeCountsReset();
        evrMessageCountReset(EVR_MESSAGE_FIDUCIAL);
    }
    return 0;
}

long evrTimeRate(subRecord *psub)
{
    // E is rounded to an event code. A NaN fails both comparisons and is refused like an
    // out-of-range code.
    const double e = std::round(psub->e);
    epicsUInt32 count = 0;
    if (!(e >= 1 && e <= kEventCodes) || evrTimeEventCountTake(static_cast<unsigned>(e), &count)) {
        psub->val = 0;
        return -1;
    }
    // Example: 240 occurrences since the last take give 120.
    psub->val = count * 0.5; // processed every 2 s
    return 0;
}

long evrPatternProcInit(longSubRecord *psub)
{
    // The PNET slot is never filled in this IOC: its reader is registered all the same and
    // simply gets no data.
    int idx = -1;
    // X selects the message: 0 PNET, 1 PATTERN. Any other value fails the init.
    if (psub->x == 0)
        idx = evrMessageRegister(EVR_MESSAGE_PNET_NAME, EVR_MESSAGE_PNET_SIZE,
                                 reinterpret_cast<dbCommon *>(psub));
    else if (psub->x == 1)
        idx = evrMessageRegister(EVR_MESSAGE_PATTERN_NAME, EVR_MESSAGE_PATTERN_SIZE,
                                 reinterpret_cast<dbCommon *>(psub));
    return idx < 0 ? -1 : 0;
}

long evrPatternProc(longSubRecord *psub)
{
    evrModifier_ta mod{};
    epicsTimeStamp t{};
    epicsUInt32 status = 0, avgDone = 0, minor = 0, major = 0;
    // Z selects the pipeline entry. An invalid Z yields zeros for everything and O = 1.
    int timeStatus = evrTimeGetFromPipeline(&t, static_cast<evrTimeId_te>(psub->z), mod, &status,
                                            &avgDone, &minor, &major);
    epicsUInt32 *words[] = {&psub->d, &psub->e, &psub->f, &psub->g, &psub->h, &psub->i};
    for (int k = 0; k < EVR_MODIFIER_MAX; ++k)
        *words[k] = mod[k];
    psub->val = status;
    psub->k = avgDone;
    psub->a = minor;
    psub->b = major;
    psub->j = BEAMCODE(mod);
    psub->c = TIMESLOT(mod);
    psub->l = PULSEID(t);
    psub->m = t.secPastEpoch;
    psub->n = t.nsec;
    // O is 1 when the entry's time is invalid or the fiducial status is bad.
    psub->o = timeStatus ? 1 : 0;
    return psub->val ? -1 : 0;
}

long evrPatternState(longSubRecord *psub)
{
    evrPatternCounts_ts c{};
    evrPatternCounts(&c);
    // VAL mirrors A. B is a one-shot reset request.
    psub->val = psub->a;
    psub->d = c.msgCount;
    psub->e = c.msgRolloverCount;
    psub->f = c.invalidErrCount;
    psub->c = c.syncErrCount;
    psub->j = c.invalidTimeCount;
    psub->n = c.deltaTimeMax;
    psub->o = c.timeoutCount;
    psub->q = c.invalidMPSCount;
    psub->r = c.ntpStatus;
    evrMessageCounts(EVR_MESSAGE_PATTERN, &psub->g, &psub->h, &psub->i, &psub->k, &psub->l,
                     &psub->m, &psub->v, &psub->w, &psub->x, &psub->z);
    if (psub->b) {
        psub->b = 0;
        evrPatternCountsReset();
        evrMessageCountReset(EVR_MESSAGE_PATTERN);
    }
    return 0;
}

long evrPatternSim(longSubRecord *psub)
{
    epicsTimeStamp t;
    if (epicsTimeGetCurrent(&t))
        return -1;
    evrTimePutPulseID(&t, psub->l);
    epicsTimeStamp next3;
    evrModifier_ta mod{};
    epicsUInt32 st;
    // While the current time is still earlier than next3's stamp, it moves forward one identifier
    // step and takes identifier L again.
    if (evrTimeGetFromPipeline(&next3, evrTimeNext3, mod, &st, nullptr, nullptr, nullptr) == 0 &&
        epicsTimeLessThan(&t, &next3)) {
        epicsTimeAddSeconds(&t, kPulsePeriod);
        evrTimePutPulseID(&t, psub->l);
    }
    // C cycles the time slot 1..6. Values 1..5 advance by one; anything else, 6 or 0 included,
    // restarts at 1.
    psub->c = (psub->c >= 1 && psub->c <= 5) ? psub->c + 1 : 1;
    evrMessagePattern_ts p{};
    p.header_s.type = EVR_PATTERN_TYPE;
    p.header_s.version = EVR_PATTERN_VERSION;
    epicsUInt32 *words[] = {&psub->d, &psub->e, &psub->f, &psub->g, &psub->h, &psub->i};
    for (int k = 0; k < EVR_MODIFIER_MAX; ++k)
        p.modifier_a[k] = *words[k];
    // K fills bits 0..7 of word 0 and J fills bits 8..12, where BEAMCODE reads them back. C goes
    // into the top three bits of word 3, where TIMESLOT reads it.
    p.modifier_a[0] |= (psub->k & 0xff) | ((psub->j << 8) & 0x1f00);
    p.modifier_a[3] |= psub->c << 29;
    p.time = t;
    evrSend(nullptr, EVR_MESSAGE_PATTERN_SIZE, &p);
    evrEvent(0, EVENT_FIDUCIAL, 0);
    return 0;
}

// The rules apply in order and later ones override earlier ones. A non-zero U forces P to 10. V
// gives VAL 1 and clears P. Otherwise VAL is 1 when F holds every bit of P. B == C with D == 0
// finally gives VAL 0 and Q 1.
long evrPatternSimTest(longSubRecord *psub)
{
    psub->q = 0;
    psub->val = 0;
    if (psub->w > 2)
        return -1;
    if (psub->a == 0)
        return 0;
    psub->c = psub->j * psub->i;
    if (psub->u)
        psub->p = 10;
    if (psub->v) {
        psub->p = 0;
        psub->val = 1;
    } else if ((psub->f & psub->p) == psub->p) {
        psub->val = 1;
    }
    if (psub->b == psub->c && psub->d == 0) {
        psub->val = 0;
        psub->q = 1;
    }
    return 0;
}

constexpr int kModifier5Inputs = 20;
constexpr epicsUInt32 kModifier5Upper = 0xfff00000;

long evrModifier5(longSubRecord *psub)
{
    // A..T are read as 20 consecutive fields, in the same order as the bits. Example: A=1 and C=1
    // give 5.
    epicsUInt32 sum = 0;
    const epicsUInt32 *in = &psub->a;
    for (int k = 0; k < kModifier5Inputs; ++k)
        sum += in[k] << k; // inputs other than 0 and 1 spill, as they always have
    // The upper 12 bits come from U; the lower 20 come from the inputs.
    psub->val = (psub->u & kModifier5Upper) | sum;
    return 0;
}

long evrModifier5Bits(longSubRecord *psub)
{
    // This reverses evrModifier5: V's upper 12 bits go to U, and bit k goes to input k of A..T.
    psub->val = psub->v;
    psub->u = psub->v & kModifier5Upper;
    epicsUInt32 *out = &psub->a;
    for (int k = 0; k < kModifier5Inputs; ++k)
        out[k] = (psub->v >> k) & 1;
    return 0;
}

constexpr int kInputs = 26;

long lsubTrigSelInit(longSubRecord *) { return 0; }
long lsubEvSelInit(longSubRecord *) { return 0; }

// VAL is the index of the first non-zero input of A..Z. When every input is zero, the record fails
// and VAL stays as it was.
long lsubTrigSel(longSubRecord *psub)
{
    const epicsUInt32 *in = &psub->a;
    for (int k = 0; k < kInputs; ++k)
        if (in[k]) {
            psub->val = k;
            return 0;
        }
    return -1;
}

long lsubEvSel(longSubRecord *psub)
{
    if (psub->v >= static_cast<epicsUInt32>(kInputs))
        return -1; // no such input: VAL stays
    // V selects one of A..Z; its value becomes VAL.
    psub->val = (&psub->a)[psub->v];
    return 0;
}

// What an event-code routine reads: the type and least element count of A..D and of VALA
// (count 0: not read). A database that types them otherwise would have the routine read
// outside its arrays, so such a record is refused.
struct ArgShape {
    epicsEnum16 type;
    epicsUInt32 count;
};
struct EvShape {
    const char *routine;
    ArgShape in[4];
    ArgShape out;
};
// A is the code, B the enable flag, C the table of 256 offsets, and D the default.
constexpr EvShape kEvOffsetShape = {
    "aSubEvOffset",
    {{menuFtypeLONG, 1}, {menuFtypeLONG, 1}, {menuFtypeLONG, kEventCodes}, {menuFtypeLONG, 1}},
    {menuFtypeLONG, 1}};
// A is the code, B the fallback text, and C the 256 descriptions. D is not read.
constexpr EvShape kEvDescShape = {
    "aSubEvDesc",
    {{menuFtypeLONG, 1}, {menuFtypeSTRING, 1}, {menuFtypeSTRING, kEventCodes}, {0, 0}},
    {menuFtypeSTRING, 1}};

const char *ftypeName(epicsEnum16 type)
{
    // Gives "?" when no database is loaded or the type is outside the menu.
    const dbMenu *menu = pdbbase ? dbFindMenu(pdbbase, "menuFtype") : nullptr;
    return menu && type < menu->nChoice ? menu->papChoiceValue[type] : "?";
}

// A record's verdict against a routine's shape, kept in DPVT. Field types and counts cannot
// change while the IOC runs: a routine checks (and reports) a record once, and again only
// when the record has been switched to the other routine.
struct Verdict {
    const EvShape *shape;
    bool fits;
};
// DPVT points at one of these four constants, so nothing is allocated or freed per record.
const Verdict kVerdicts[] = {{&kEvOffsetShape, true}, {&kEvOffsetShape, false},
                             {&kEvDescShape, true}, {&kEvDescShape, false}};

bool argFits(aSubRecord *psub, const EvShape &shape, const char *field, char letter,
             const ArgShape &want, epicsEnum16 type, epicsUInt32 count)
{
    // A count of 0 means the routine does not read that field, so any type fits.
    if (want.count == 0 || (type == want.type && count >= want.count))
        return true;
    errlogPrintf("%s (%s): %s%c is %s[%u], needs %s[%u] or more; record refused\n",
                 shape.routine, psub->name, field, letter, ftypeName(type),
                 static_cast<unsigned>(count), ftypeName(want.type),
                 static_cast<unsigned>(want.count));
    return false;
}

// True when the record's fields have the routine's shape; otherwise the mismatches are
// reported (once per record).
bool shapeFits(aSubRecord *psub, const EvShape &shape)
{
    const auto *known = static_cast<const Verdict *>(psub->dpvt);
    if (known && known->shape == &shape)
        return known->fits;
    // FTA..FTD and NOA..NOD are read as consecutive fields.
    const epicsEnum16 *ft = &psub->fta;
    const epicsUInt32 *no = &psub->noa;
    bool ok = true;
    // The &= does not stop at the first mismatch, so every mismatch is reported.
    for (int i = 0; i < 4; ++i)
        ok &= argFits(psub, shape, "FT", char('A' + i), shape.in[i], ft[i], no[i]);
    ok &= argFits(psub, shape, "FTV", 'A', shape.out, psub->ftva, psub->nova);
    for (const Verdict &v : kVerdicts)
        if (v.shape == &shape && v.fits == ok)
            psub->dpvt = const_cast<Verdict *>(&v);
    return ok;
}

// Processing of a refused record: nothing is read or written, the record alarms.
long refuse(aSubRecord *psub)
{
    // An INVALID soft alarm; VALA keeps its previous content.
    recGblSetSevr(psub, SOFT_ALARM, INVALID_ALARM);
    return -1;
}

long aSubEvOffsetInit(aSubRecord *psub)
{
    // Init always succeeds, so the record loads; a refused record fails when processed.
    shapeFits(psub, kEvOffsetShape);
    return 0;
}

long aSubEvDescInit(aSubRecord *psub)
{
    shapeFits(psub, kEvDescShape);
    return 0;
}

// Severity of INPC's source; false (with the message) when it cannot be read.
bool sourceSeverity(aSubRecord *psub, epicsEnum16 *sevr)
{
    epicsEnum16 stat;
    // When the source's alarm cannot be read, the routine returns 0 with VALA unchanged.
    if (dbGetAlarm(&psub->inpc, &stat, sevr)) {
        errlogPrintf("%s: CA connection serverity check error\n", psub->name);
        return false;
    }
    return true;
}

// The event code A when it indexes the table (of 256 entries, as the shape check ensured).
bool codeInTable(aSubRecord *psub, long *code)
{
    *code = *static_cast<epicsInt32 *>(psub->a);
    // C must be non-null, and the code must be 0..255.
    return psub->c && *code >= 0 && *code < long(kEventCodes);
}

long aSubEvOffset(aSubRecord *psub)
{
    if (!shapeFits(psub, kEvOffsetShape))
        return refuse(psub);
    epicsEnum16 sevr;
    if (!sourceSeverity(psub, &sevr))
        return 0;
    long code;
    auto *out = static_cast<epicsInt32 *>(psub->vala);
    // The table entry is used only for an alarm-free source, a non-zero B and a valid code;
    // otherwise D. Example: code 40 with B=1 gives C[40].
    if (sevr == NO_ALARM && *static_cast<epicsInt32 *>(psub->b) && codeInTable(psub, &code))
        *out = static_cast<epicsInt32 *>(psub->c)[code];
    else
        *out = *static_cast<epicsInt32 *>(psub->d);
    return 0;
}

long aSubEvDesc(aSubRecord *psub)
{
    if (!shapeFits(psub, kEvDescShape))
        return refuse(psub);
    epicsEnum16 sevr;
    if (!sourceSeverity(psub, &sevr))
        return 0;
    auto *out = static_cast<char *>(psub->vala);
    long code;
    if (sevr != NO_ALARM) {
        if (psub->b)
            std::strncpy(out, static_cast<const char *>(psub->b), kEventDescSize);
    } else if (codeInTable(psub, &code)) {
        // Each description takes 40 characters, so code 40 starts at character 1600.
        std::strncpy(out, static_cast<const char *>(psub->c) + code * kEventDescSize,
                     kEventDescSize);
    } else {
        std::strncpy(out, "Unavailable", kEventDescSize);
    }
    // strncpy leaves no terminator when the source fills all 40 characters, so the last one is
    // forced to 0.
    out[kEventDescSize - 1] = 0;
    return 0;
}

} // namespace

extern "C" {
// Registration lets records find these routines by name.
epicsRegisterFunction(evrTimeProcInit);
epicsRegisterFunction(evrTimeProc);
epicsRegisterFunction(evrTimeDiag);
epicsRegisterFunction(evrTimeRate);
epicsRegisterFunction(evrPatternProcInit);
epicsRegisterFunction(evrPatternProc);
epicsRegisterFunction(evrPatternState);
epicsRegisterFunction(evrPatternSim);
epicsRegisterFunction(evrPatternSimTest);
epicsRegisterFunction(evrModifier5);
epicsRegisterFunction(evrModifier5Bits);
epicsRegisterFunction(lsubTrigSelInit);
epicsRegisterFunction(lsubTrigSel);
epicsRegisterFunction(lsubEvSelInit);
epicsRegisterFunction(lsubEvSel);
epicsRegisterFunction(aSubEvOffsetInit);
epicsRegisterFunction(aSubEvOffset);
epicsRegisterFunction(aSubEvDescInit);
epicsRegisterFunction(aSubEvDesc);
}
