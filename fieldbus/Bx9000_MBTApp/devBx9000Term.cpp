// Terminal device supports: bi, bo, ai and ao records on the channels of the terminals behind
// a bus coupler. Every one registers its record as a signal of the driver and does its I/O
// asynchronously: the first pass queues the request, the coupler's operation thread
// processes the record again once the image exchange is done.
#include <algorithm>
#include <cstdio>

#include "alarm.h"
#include "dbAccess.h"
#include "devSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "link.h"
#include "recGbl.h"

#include "aiRecord.h"
#include "aoRecord.h"
#include "biRecord.h"
#include "boRecord.h"

#include "Bx9000_MBT_Common.h"

namespace {

// Builds one exported device support per terminal model from a few shared bodies. The macros at
// the end make init and I/O hooks that pass the terminal's BT_TYPE and, for analog models, a
// constant AiKind or AoKind. Init hands the address to Bx9000_Signal_Init, which leaves the signal
// in dpvt, and output inits take their starting RVAL through Bx9000_Dft_OutInit. Every I/O call
// goes through startOrFinish, while the value itself moves through pdevdata->value in both
// directions. Analog models either set ESLO and ROFF for record support, or compute VAL themselves
// with a factor.
struct dset5 {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, io;
};
// The same table with a linear-conversion entry. Ai and ao record support call this entry when the
// EGU limits or LINR change.
struct dset6 {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, io, special_linconv;
};

// dpvt holds the signal only after Bx9000_Signal_Init has succeeded.
Bx9000_SIGNAL *signalOf(void *prec) { return static_cast<Bx9000_SIGNAL *>(static_cast<dbCommon *>(prec)->dpvt); }

// The sign check of a terminal: bit 3 of its feature register.
bool signMagnitude(const Bx9000_SIGNAL *s)
{
    // The feature register copy sits on the installed terminal of the signal's slot and starts as
    // the row's term_r32_dft. KL3064's default of 0x1106 has bit 3 clear, so it reads as two's
    // complement.
    const Bx9000_DEVDATA *d = s->pdevdata;
    return d->pcoupler->installedBusTerm[d->slot].term_r32_value & 0x0008;
}

// Turns a 16-bit word into a signed count. With sign-magnitude, bit 15 is the sign and bits 0-14
// the size, so 0x8005 gives -5. Otherwise the word is two's complement, so 0x8005 gives -32763 and
// 0xFFFF gives -1.
epicsInt32 signedRaw(epicsUInt16 raw, bool signMag)
{
    if (signMag)
        return (raw & 0x8000) ? -static_cast<epicsInt32>(raw & 0x7FFF) : (raw & 0x7FFF);
    return static_cast<epicsInt16>(raw);
}

// Names the bad link in the message, e.g. "devBiKL1104 Init_record, Illegal INP", and sets PACT so
// the record never processes.
long badLink(dbCommon *prec, const char *support, const char *field)
{
    char text[80];
    snprintf(text, sizeof text, "%s Init_record, Illegal %s", support, field);
    recGblRecordError(S_db_badField, prec, text);
    prec->pact = 1;
    return S_db_badField;
}

// Registers the record as a signal of the given terminal type, with the driver's default process
// function. A failure disables the record the same way as a bad link does.
long attach(dbCommon *prec, DBLINK *plink, E_EPICS_RTYPE rtype, E_BUSTERM_TYPE type,
            const char *support, const char *field)
{
    if (plink->type != INST_IO)
        return badLink(prec, support, field);
    if (Bx9000_Signal_Init(prec, rtype, plink->value.instio.string, type, Bx9000_Dft_ProcFunc,
                           nullptr) != 0) {
        if (Bx9000_DEV_DEBUG)
            errlogPrintf("Fail to init signal for record %s!!", prec->name);
        recGblRecordError(S_db_badField, prec, "Init signal Error");
        prec->pact = 1;
        return S_db_badField;
    }
    return 0;
}

// First pass: queue the request. Second pass (pact set, in the operation thread): 0 when the
// operation was carried out, else the alarm and -1.
enum class Pass { queued, done, failed };

// With PACT clear, this is the first pass: the signal is sent, and PACT is set so that record
// support waits for the second pass. If sending fails, the alarm is raised at once and PACT stays
// clear, so the next processing tries again. Outputs use WRITE_ALARM and inputs READ_ALARM.
Pass startOrFinish(dbCommon *prec, bool output)
{
    Bx9000_SIGNAL *s = signalOf(prec);
    const epicsEnum16 stat = output ? WRITE_ALARM : READ_ALARM;
    if (!prec->pact) {
        if (Bx9000_Send_Request(s) == 0) {
            prec->pact = 1;
            return Pass::queued;
        }
        recGblSetSevr(prec, stat, INVALID_ALARM);
        if (Bx9000_DEV_DEBUG)
            errlogPrintf("Send Message to Operation Thread Error [%s]", prec->name);
        return Pass::failed;
    }
    const Bx9000_DEVDATA *d = s->pdevdata;
    // Both conditions are needed: an unfinished operation or any nonzero err_code gives the alarm
    // and -1.
    if (d->op_done && d->err_code == 0)
        return Pass::done;
    recGblSetSevr(prec, stat, INVALID_ALARM);
    if (Bx9000_DEV_DEBUG)
        errlogPrintf("Record [%s] receive error code [0x%08x]!\n", prec->name, d->err_code);
    return Pass::failed;
}

// bi: one input bit.
long initBi(biRecord *prec, E_BUSTERM_TYPE type, const char *support)
{
    return attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, EPICS_RTYPE_BI, type, support, "INP");
}

// The queued pass sets nothing. On the done pass, any nonzero word becomes RVAL 1, which bi record
// support then turns into VAL.
long readBi(biRecord *prec)
{
    switch (startOrFinish(reinterpret_cast<dbCommon *>(prec), false)) {
    case Pass::queued:
        return 0;
    case Pass::failed:
        return -1;
    case Pass::done:
        break;
    }
    prec->udf = 0;
    prec->rval = signalOf(prec)->pdevdata->value ? 1 : 0;
    return 0;
}

// bo: one output bit, starting from the coupler's present output.
long initBo(boRecord *prec, E_BUSTERM_TYPE type, const char *support)
{
    if (prec->out.type != INST_IO)
        return badLink(reinterpret_cast<dbCommon *>(prec), support, "OUT");
    // With MASK 0, bo record support copies VAL straight into RVAL as 0 or 1.
    prec->mask = 0;
    if (long status = attach(reinterpret_cast<dbCommon *>(prec), &prec->out, EPICS_RTYPE_BO, type, support, "OUT"))
        return status;
    // The read-back goes into RVAL, which bo init converts to VAL when this returns 0. STAT, SEVR
    // and UDF are cleared so the record starts out valid.
    Bx9000_SIGNAL *s = signalOf(prec);
    if (Bx9000_Dft_OutInit(s) != 0)
        return -1;
    prec->rval = s->pdevdata->value ? 1 : 0;
    prec->stat = 0;
    prec->sevr = 0;
    prec->udf = 0;
    return 0;
}

// RVAL is taken only on the first pass; the second pass just judges the outcome. Both the queued
// and the done pass return 0.
long writeBo(boRecord *prec)
{
    if (!prec->pact)
        signalOf(prec)->pdevdata->value = prec->rval ? 1 : 0;
    return startOrFinish(reinterpret_cast<dbCommon *>(prec), true) == Pass::failed ? -1 : 0;
}

// ai: conversions by terminal.
enum class AiRaw { signedOrSignMag, unsignedWord };

struct AiKind {
    AiRaw raw;
    // Added to RVAL by ai record support before ESLO scales it.
    epicsInt32 roff;
    double divisor;  // ESLO = (EGUF - EGUL) / divisor; 0: the support sets VAL itself
    double factor;   // VAL = RVAL * factor for the RTD and thermocouple inputs
};

// Kinds with divisor 0 are left alone. Their ESLO and ROFF are never applied, because readAi then
// always returns 2.
void setLinear(aiRecord *prec, const AiKind &k)
{
    if (k.divisor == 0)
        return;
    prec->roff = k.roff;
    prec->eslo = (prec->eguf - prec->egul) / k.divisor;
}

long initAi(aiRecord *prec, E_BUSTERM_TYPE type, const char *support, const AiKind &k)
{
    if (long status = attach(reinterpret_cast<dbCommon *>(prec), &prec->inp, EPICS_RTYPE_AI, type, support, "INP"))
        return status;
    setLinear(prec, k);
    return 0;
}

// Returning 2 tells ai record support to skip the conversion from RVAL to VAL; returning 0 asks
// for it.
long readAi(aiRecord *prec, const AiKind &k)
{
    const long converted = k.divisor == 0 ? 2 : 0;
    switch (startOrFinish(reinterpret_cast<dbCommon *>(prec), false)) {
    case Pass::queued:
        return converted;
    case Pass::failed:
        return -1;
    case Pass::done:
        break;
    }
    const Bx9000_SIGNAL *s = signalOf(prec);
    const epicsUInt16 raw = s->pdevdata->value;
    prec->udf = 0;
    // KL3162 reads its word as unsigned, 0 to 65535. All the other kinds go through signedRaw with
    // the sign check of their slot.
    prec->rval = k.raw == AiRaw::unsignedWord ? raw : signedRaw(raw, signMagnitude(s));
    // E.g. KL3202 with factor 0.1: a raw 0x00FA (250) gives VAL 25.0, and under sign-magnitude
    // 0x80FA gives -25.0.
    if (k.divisor == 0)
        prec->val = prec->rval * k.factor;
    return converted;
}

// ao: clamped raw values by terminal.
struct AoKind {
    epicsInt32 low, high;  // RVAL clamp
    bool signMagInit;      // the initial read-back honours the sign check
    epicsInt32 roff;
    double divisor;
};

// Unlike the ai version, there is no zero check: every AoKind has a nonzero divisor. KL4004, for
// instance, gets ESLO (EGUF - EGUL) / 4095.
void setLinear(aoRecord *prec, const AoKind &k)
{
    prec->roff = k.roff;
    prec->eslo = (prec->eguf - prec->egul) / k.divisor;
}

// ESLO and ROFF are set here, so that when this returns 0 the ao init converts the read-back RVAL
// with the terminal's scaling.
long initAo(aoRecord *prec, E_BUSTERM_TYPE type, const char *support, const AoKind &k)
{
    if (prec->out.type != INST_IO)
        return badLink(reinterpret_cast<dbCommon *>(prec), support, "OUT");
    setLinear(prec, k);
    if (long status = attach(reinterpret_cast<dbCommon *>(prec), &prec->out, EPICS_RTYPE_AO, type, support, "OUT"))
        return status;
    Bx9000_SIGNAL *s = signalOf(prec);
    if (Bx9000_Dft_OutInit(s) != 0)
        return -1;
    // Only KL4002 and KL4004 apply the sign check to the read-back; the others read the word as
    // two's complement.
    prec->rval = signedRaw(s->pdevdata->value, k.signMagInit && signMagnitude(s));
    prec->stat = 0;
    prec->sevr = 0;
    prec->udf = 0;
    return 0;
}

// RVAL is clamped to the terminal's range before it is cut to 16 bits. For KL4132, -40000 becomes
// -32767 and is sent as 0x8001; for the other kinds, any negative value becomes 0.
long writeAo(aoRecord *prec, const AoKind &k)
{
    if (!prec->pact) {
        const epicsInt32 raw = std::clamp<epicsInt32>(prec->rval, k.low, k.high);
        signalOf(prec)->pdevdata->value = static_cast<epicsUInt16>(raw);
    }
    return startOrFinish(reinterpret_cast<dbCommon *>(prec), true) == Pass::failed ? -1 : 0;
}

// Columns: raw interpretation, ROFF, ESLO divisor, VAL factor. E.g. KL3102 with EGUL -10 and EGUF
// 10 gets ESLO 20/65536, while RVAL + ROFF runs from 0 to 65535.
const AiKind kAiKL3064 = {AiRaw::signedOrSignMag, 0, 4095, 0};
const AiKind kAiKL3102 = {AiRaw::signedOrSignMag, 32768, 65536, 0};
const AiKind kAiKL3162 = {AiRaw::unsignedWord, 0, 65535, 0};
const AiKind kAiKL3408 = {AiRaw::signedOrSignMag, 32768, 65536, 0};
const AiKind kAiKL3468 = {AiRaw::signedOrSignMag, 0, 32767, 0};
const AiKind kAiKL3202 = {AiRaw::signedOrSignMag, 0, 0, 0.1};
const AiKind kAiKL3204 = {AiRaw::signedOrSignMag, 0, 0, 0.1};
const AiKind kAiKL3222 = {AiRaw::signedOrSignMag, 0, 0, 0.01};
const AiKind kAiKL3312 = {AiRaw::signedOrSignMag, 0, 0, 0.1};
const AiKind kAiKL3314 = {AiRaw::signedOrSignMag, 0, 0, 0.1};

// Columns: RVAL low and high clamp, sign check on the read-back, ROFF, ESLO divisor. KL4132
// accepts -32767 to 32767 and, with ROFF 32767 and divisor 65534, spreads one EGU span over the
// whole signed range.
const AoKind kAoKL2502 = {0, 32767, false, 0, 32767};
const AoKind kAoKL2512 = {0, 32767, false, -32767, -32767};
const AoKind kAoKL4002 = {0, 32767, true, 0, 32767};
const AoKind kAoKL4004 = {0, 32767, true, 0, 4095};
const AoKind kAoKL4132 = {-32767, 32767, false, 32767, 65534};

} // namespace

// Each use defines the init and read hooks and exports devBi<T>; the stringized T also names the
// support in error messages.
#define BX9000_BI(T) \
    static long init_bi_##T(biRecord *p) { return initBi(p, BT_TYPE_##T, "devBi" #T); } \
    static long read_bi_##T(biRecord *p) { return readBi(p); } \
    static dset5 devBi##T = {5, nullptr, nullptr, (DEVSUPFUN)init_bi_##T, nullptr, (DEVSUPFUN)read_bi_##T}; \
    epicsExportAddress(dset, devBi##T)

#define BX9000_BO(T) \
    static long init_bo_##T(boRecord *p) { return initBo(p, BT_TYPE_##T, "devBo" #T); } \
    static long write_bo_##T(boRecord *p) { return writeBo(p); } \
    static dset5 devBo##T = {5, nullptr, nullptr, (DEVSUPFUN)init_bo_##T, nullptr, (DEVSUPFUN)write_bo_##T}; \
    epicsExportAddress(dset, devBo##T)

// The linear-conversion hook recomputes the scaling only on its call with after nonzero, once the
// new EGU limits are in place.
#define BX9000_AI(T) \
    static long init_ai_##T(aiRecord *p) { return initAi(p, BT_TYPE_##T, "devAi" #T, kAi##T); } \
    static long read_ai_##T(aiRecord *p) { return readAi(p, kAi##T); } \
    static long lincvt_ai_##T(aiRecord *p, int after) \
    { \
        if (after) \
            setLinear(p, kAi##T); \
        return 0; \
    } \
    static dset6 devAi##T = {6, nullptr, nullptr, (DEVSUPFUN)init_ai_##T, nullptr, (DEVSUPFUN)read_ai_##T, \
                             (DEVSUPFUN)lincvt_ai_##T}; \
    epicsExportAddress(dset, devAi##T)

// The RTD and thermocouple inputs set VAL themselves and take no linear conversion.
#define BX9000_AI_TEMP(T) \
    static long init_ai_##T(aiRecord *p) { return initAi(p, BT_TYPE_##T, "devAi" #T, kAi##T); } \
    static long read_ai_##T(aiRecord *p) { return readAi(p, kAi##T); } \
    static dset6 devAi##T = {6, nullptr, nullptr, (DEVSUPFUN)init_ai_##T, nullptr, (DEVSUPFUN)read_ai_##T, nullptr}; \
    epicsExportAddress(dset, devAi##T)

// As for ai, but setLinear for ao always writes both ROFF and ESLO.
#define BX9000_AO(T) \
    static long init_ao_##T(aoRecord *p) { return initAo(p, BT_TYPE_##T, "devAo" #T, kAo##T); } \
    static long write_ao_##T(aoRecord *p) { return writeAo(p, kAo##T); } \
    static long lincvt_ao_##T(aoRecord *p, int after) \
    { \
        if (after) \
            setLinear(p, kAo##T); \
        return 0; \
    } \
    static dset6 devAo##T = {6, nullptr, nullptr, (DEVSUPFUN)init_ao_##T, nullptr, (DEVSUPFUN)write_ao_##T, \
                             (DEVSUPFUN)lincvt_ao_##T}; \
    epicsExportAddress(dset, devAo##T)

// Each line below creates and exports the support for one terminal model.
BX9000_BI(KL1104);
BX9000_BI(KL1124);
BX9000_BI(KL1408);
BX9000_BI(KL1488);
BX9000_BI(KM1004);
BX9000_BO(KL2012);
BX9000_BO(KL2114);
BX9000_BO(KL2124);
BX9000_BO(KL2408);
BX9000_BO(KL2622);
BX9000_BO(KL2872);
BX9000_BO(KM2004);
BX9000_AI(KL3064);
BX9000_AI(KL3102);
BX9000_AI(KL3162);
BX9000_AI(KL3408);
BX9000_AI(KL3468);
// These models take the temperature macro, so they have no conversion hook; their VAL comes from
// the factor.
BX9000_AI_TEMP(KL3202);
BX9000_AI_TEMP(KL3204);
BX9000_AI_TEMP(KL3222);
BX9000_AI_TEMP(KL3312);
BX9000_AI_TEMP(KL3314);
// Each ao model pairs with the AoKind of the same name above.
BX9000_AO(KL2502);
BX9000_AO(KL2512);
BX9000_AO(KL4002);
BX9000_AO(KL4004);
BX9000_AO(KL4132);
