/* Records on rumb boards: VME_IO links "#C<card> S<channel> @<letter>". */
#include <libcpu/io.h>

#include <cstdio>
#include <cstring>

#include "aiRecord.h"
#include "biRecord.h"
#include "boRecord.h"
#include "boardAlarm.h"
#include "cantProceed.h"
#include "dbAccess.h"
#include "devLibVME.h"
#include "devSup.h"
#include "drvRUMB.h"
#include "epicsExport.h"
#include "link.h"
#include "rumbConv.h"
#include "vmeCardRecord.h"

namespace {

// Each ai record's state, which ai_init allocates and stores in dpvt. pos and prange locate the
// channel's word. For channel 5, pos.lchan is 4 with 'A' (ac[2]), and prange.lchan is 4
// (range[1]).
struct RUMBPVT {
    int16_t card;
    int16_t chan;
    char letter;
    rumbChanPos pos;
    rumbChanPos prange;     /* an 'A' channel's own range entry */
};

// Only cards that RUMB_init marked present are returned. A configured card that failed its probe
// counts as absent.
RUMB_ID presentCard(int card)
{
    RUMB_ID c = RUMB_find(card);
    return c && c->present ? c : nullptr;
}

// A null parm gives '\0', which the link check rejects as a letter.
char letterOf(const struct vmeio &io) { return io.parm ? io.parm[0] : '\0'; }

uint32_t rd(const volatile uint32_t *r) { return in_be32(r); }

/* --- ai --- */

long ai_init(aiRecord *prec)
{
    if (prec->inp.type != VME_IO) {
        recGblRecordError(S_db_badField, prec, "devAiRUMB (init_record) Illegal INP field");
        return S_db_badField;
    }
    // The span is divided by 2^25. ai_linconv below divides by 2^25 - 1.
    prec->eslo = (prec->eguf - prec->egul) / 33554432.0;
    const struct vmeio &io = prec->inp.value.vmeio;
    char letter = letterOf(io);
    int check = rumbLinkCheck(presentCard(io.card) != nullptr, io.signal, letter);
    // With no board, init succeeds but leaves dpvt null, so every ai_read raises the read alarm.
    if (check == 1)
        return 0;   // no board: the reads raise the alarm
    if (check != 0) {
        recGblRecordError(S_db_badField, prec, "devAiRUMB (init_record) bad type,card,sig or parm field");
        return S_db_badField;
    }
    // The link check allows signals up to 35, but the ai registers hold only 32 channels.
    if (io.signal >= rumbNChan) {
        recGblRecordError(S_db_badField, prec, "devAiRUMB (init_record) invalid ai sig field");
        return S_db_badField;
    }
    auto *pvt = static_cast<RUMBPVT *>(calloc(1, sizeof(RUMBPVT)));
    if (!pvt) {
        recGblRecordError(S_dev_noMemory, prec, "devAiRUMB (init_record) out of memory");
        return S_dev_noMemory;
    }
    pvt->card = io.card;
    pvt->chan = io.signal;
    pvt->letter = letter;
    pvt->pos = rumbChanPosOf(unsigned(io.signal), letter);
    pvt->prange = rumbChanPosOf(unsigned(io.signal), 'R');
    prec->dpvt = pvt;
    return 0;
}

// The range word holds four channels, one byte each. Codes above 10 are rejected so that
// rumbFullScale is never reached with them.
bool rangeCode(RUMB_MAP *m, const RUMBPVT *p, unsigned *code)
{
    *code = rumbRangeCode(rd(&m->range[p->prange.lchan / 4]), unsigned(p->chan));
    return *code <= rumbMaxRange;
}

bool readValue(RUMB_ID c, const RUMBPVT *p, double *value)
{
    RUMB_MAP *m = c->pRUMB;
    unsigned code;
    switch (p->letter) {
    case 'A': {
        // An AC read fails, and the record alarms, while the status shows fast scan or
        // firmware-revision mode.
        if (rd(&m->status) & (RUMB_FAST_SCAN | RUMB_FW_REV))
            return false;
        if (!rangeCode(m, p, &code))
            return false;
        // For example, with code 1 the full scale is 5.12, so a raw value of 8192 gives 2.56 V.
        int16_t raw = rumbAcRaw(rd(&m->ac[p->pos.lchan / 2]), unsigned(p->chan));
        return rumbAcVolts(raw, code, value);
    }
    case 'R':
        // 'R' reports the channel's full scale rather than a reading; code 2 gives 2.56.
        return rangeCode(m, p, &code) && rumbFullScale(code, value);
    // 'B' and 'D' both read the data word as an IEEE float.
    default:
        *value = rumbDataFloat(rd(&m->data[p->chan]));
        return true;
    }
}

long ai_read(aiRecord *prec)
{
    auto *p = static_cast<RUMBPVT *>(prec->dpvt);
    RUMB_ID c = p ? presentCard(p->card) : nullptr;
    double value;
    if (!c || !readValue(c, p, &value)) {
        boardAlarm(reinterpret_cast<dbCommon *>(prec), READ_ALARM, "ai_RUMB_read Error");
        prec->udf = 1;
        // Returning 2 stops the ai record's own conversion. Both paths return it because
        // rumbAiConvert does the conversion here.
        return 2;
    }
    // The record fields are copied out, converted, and then only val and init are written back.
    rumbAiFields f{prec->roff, prec->aslo, prec->aoff, prec->eslo, prec->egul, prec->smoo,
                   prec->linr, prec->init, prec->val};
    rumbAiConvert(value, &f);
    prec->val = f.val;
    prec->init = static_cast<epicsInt16>(f.init);
    prec->udf = 0;
    return 2;
}

long ai_linconv(aiRecord *prec, int after)
{
    prec->eslo = (prec->eguf - prec->egul) / 33554431.0;
    return 0;
}

/* --- bi: status bits --- */

long bi_init(biRecord *prec)
{
    if (prec->inp.type != VME_IO) {
        recGblRecordError(S_db_badField, prec, "devBiRUMB (init_record) Illegal INP field");
        return S_db_badField;
    }
    const struct vmeio &io = prec->inp.value.vmeio;
    char letter = letterOf(io);
    // Bit records use signal 34 with parm '0' to '3', each selecting one status bit. For example,
    // '3' gives mask 8, which is the calibration-done bit.
    if (io.signal != 34 || letter < '0' || letter > '3') {
        recGblRecordError(S_db_badField, prec, "devBiRUMB (init_record) bad type, card, sig, or parm");
        return S_db_badField;
    }
    prec->mask = 1u << (letter - '0');
    return 0;
}

long bi_read(biRecord *prec)
{
    RUMB_ID c = presentCard(prec->inp.value.vmeio.card);
    if (!c) {
        boardAlarm(reinterpret_cast<dbCommon *>(prec), READ_ALARM, "bi_RUMB_read Error");
        return 2;
    }
    // The raw value is the masked status bit, and returning 0 lets the record apply its mask to
    // it.
    prec->rval = rd(&c->pRUMB->status) & prec->mask;
    return 0;
}

/* --- bo: reset, mode bits, diagnostics --- */

long bo_init(boRecord *prec)
{
    if (prec->out.type != VME_IO) {
        recGblRecordError(S_db_badField, prec, "devBoRUMB (init_record) Illegal OUT field");
        return S_db_badField;
    }
    const struct vmeio &io = prec->out.value.vmeio;
    char letter = letterOf(io);
    // Signal 32 is reset and signal 33 with '0' to '2' is a mode bit. Signals 35 and above are
    // accepted, but only 35 is acted on in bo_write.
    bool ok = io.signal == 32 || io.signal >= 35 || (io.signal == 33 && letter >= '0' && letter <= '2');
    if (!ok) {
        recGblRecordError(S_db_badField, prec, "devBoRUMB (init_record) bad type, card, sig, or parm");
        return S_db_badField;
    }
    prec->mask = io.signal == 33 ? 1u << (letter - '0') : 0;
    RUMB_ID c = presentCard(io.card);
    // For bo init, 2 means rval is not converted to val.
    if (!c)
        return 2;
    // For mode bits, the record starts from the bit's current state in the status word.
    epicsUInt32 rb = io.signal == 33 ? (rd(&c->pRUMB->status) & prec->mask) : 0;
    prec->rbv = rb;
    prec->rval = rb;
    return 0;
}

long bo_write(boRecord *prec)
{
    const struct vmeio &io = prec->out.value.vmeio;
    RUMB_ID c = presentCard(io.card);
    if (!c) {
        boardAlarm(reinterpret_cast<dbCommon *>(prec), WRITE_ALARM, "output_RUMB_driver Error");
        return 0;
    }
    RUMB_MAP *m = c->pRUMB;
    if (io.signal == 32) {
        out_be32(&m->reset, 0);
    } else if (io.signal == 35) {
        out_be32(&m->diag_mode, 0);
    } else if (io.signal == 33) {
        // Otherwise the selected mode bit is set when rval has it and cleared when it does not.
        // RUMB_changeMode starts from the status word's low three bits.
        if (prec->mask == 7)
            RUMB_changeMode(m, 7, prec->rval & 7);
        else if (prec->rval & prec->mask)
            RUMB_changeMode(m, 0, prec->mask);
        else
            RUMB_changeMode(m, prec->mask, 0);
    }
    return 0;
}

/* --- vmeCard --- */

long card_init(vmeCardRecord *prec)
{
    if (prec->inp.type != VME_IO) {
        std::strcpy(prec->val, "Invalid Bus Type");
        recGblRecordError(S_dev_badBus, prec, "devModuRUMB( init )\n");
        return S_dev_badBus;
    }
    prec->amod = 1;
    prec->dsiz = 2;
    RUMB_ID c = presentCard(prec->inp.value.vmeio.card);
    if (!c) {
        std::strcpy(prec->val, "Card Not Found");
        recGblRecordError(S_dev_badCard, prec, "devModuRUMB( init )\n");
        return S_dev_badCard;
    }
    prec->dpvt = c;
    // The register block's local address, as far as the field holds it.
    prec->addr = static_cast<epicsInt32>(reinterpret_cast<unsigned long>(c->pRUMB));
    prec->csiz = sizeof(RUMB_MAP);
    // The first firmware word is truncated to an integer.
    prec->ver = static_cast<epicsUInt16>(c->fw_version[0]);
    std::strcpy(prec->val, "Successful");
    prec->udf = 0;
    return 0;
}

long card_read(vmeCardRecord *prec)
{
    auto *c = static_cast<RUMB_ID>(prec->dpvt);
    if (!c || !c->present) {
        recGblRecordError(-1, prec, "devModuRUMB( read )\n");
        return -1;
    }
    // Only the low 16 bits of the status word fit in mstt.
    prec->mstt = static_cast<epicsUInt16>(rd(&c->pRUMB->status));
    return 0;
}

// This casts each typed record function to the generic entry type that the dset tables hold.
template <typename F>
DEVSUPFUN fn(F f) { return reinterpret_cast<DEVSUPFUN>(f); }

} // namespace

extern "C" {

// The ai table has six entries, with special_linconv last; the other three tables have five.
struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, read, special_linconv;
} devAiRUMB = {6, nullptr, nullptr, fn(ai_init), nullptr, fn(ai_read), fn(ai_linconv)};
struct {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, rw;
} devBiRUMB = {5, nullptr, nullptr, fn(bi_init), nullptr, fn(bi_read)},
  devBoRUMB = {5, nullptr, nullptr, fn(bo_init), nullptr, fn(bo_write)},
  devCardRUMB = {5, nullptr, nullptr, fn(card_init), nullptr, fn(card_read)};
epicsExportAddress(dset, devAiRUMB);
epicsExportAddress(dset, devBiRUMB);
epicsExportAddress(dset, devBoRUMB);
epicsExportAddress(dset, devCardRUMB);

} // extern "C"
