/* Records on an IP-ADC-8413: link "card:number:register" (CSR, ACR, IO, ID, CAL, DATA). */
#include <libcpu/io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aiRecord.h"
#include "biRecord.h"
#include "boRecord.h"
#include "boardAlarm.h"
#include "cantProceed.h"
#include "dbAccess.h"
#include "devSup.h"
#include "drvHy8413.h"
#include "epicsExport.h"
#include "epicsGuard.h"
#include "hy8413Cal.h"
#include "link.h"
#include "longinRecord.h"
#include "mbbiDirectRecord.h"
#include "mbbiRecord.h"
#include "mbboRecord.h"
#include "menuConvert.h"
#include "menuFtype.h"
#include "waveformRecord.h"

extern "C" {
// Chooses which routines trace to the console: 1 for bi, 2 for mbbi, 4 for mbbiDirect, 8 for
// longin and 16 for mbbo. Each test is for equality, so only one group traces at a time.
int debugDevHy8413 = 0;
}

namespace {

uint16_t rdIo(IPADC_ID c, int word) { return in_be16(c->io_p + word); }
void wtIo(IPADC_ID c, int word, uint16_t v) { out_be16(c->io_p + word, v); }
uint16_t rdId(IPADC_ID c, int word) { return in_be16(reinterpret_cast<volatile uint16_t *>(c->id_pu) + word); }
// func is reduced modulo 6 before it is compared with ReadCSR, so a set code 6 above it, as
// hytec_ipmInitDev builds them for outputs, also picks CSR. Every other code picks ACR.
int regWord(int func) { return func % 6 == ReadCSR ? HY8413_CSR : HY8413_ACR; }

// Holds the card mutex for one scope. It cannot be copied, so the mutex is unlocked exactly once,
// when the guard is destroyed.
class CardLock {
public:
    explicit CardLock(IPADC_ID c) : c_(c) { epicsMutexMustLock(c_->lock); }
    ~CardLock() { epicsMutexUnlock(c_->lock); }
    CardLock(const CardLock &) = delete;
    CardLock &operator=(const CardLock &) = delete;
private:
    IPADC_ID c_;
};

bool isOutput(unsigned recType) { return recType == hytecRecBo || recType == hytecRecMbbo; }

/* The link's private data, or a message and none. */
long initLink(dbCommon *prec, DBLINK *plink, unsigned recType, uint16_t nelm, const char *label)
{
    // Only an INST_IO link carries the text that hytec_ipmInitDev parses.
    if (plink->type != INST_IO) {
        recGblRecordError(S_dev_badBus, prec, label);
        return S_dev_badBus;
    }
    hytec_devicePvt_s *pvt = hytec_ipmInitDev(prec->name, uint16_t(recType), nelm, plink->value.instio.string);
    if (!pvt) {
        long status = isOutput(recType) ? S_dev_badOutType : S_dev_badInpType;
        recGblRecordError(status, prec, label);
        return status;
    }
    prec->dpvt = pvt;
    prec->udf = 0;
    return 0;
}

// Null when initLink failed, and every read and write routine checks for that before touching the
// card.
hytec_devicePvt_s *pvtOf(dbCommon *prec) { return static_cast<hytec_devicePvt_s *>(prec->dpvt); }

// Raises READ_ALARM or WRITE_ALARM at INVALID severity and returns -1 as the routine's status.
long fail(dbCommon *prec, bool output, const char *label)
{
    boardAlarm(prec, output ? WRITE_ALARM : READ_ALARM, label);
    return -1;
}

/* --- ai --- */

long ai_linconv(aiRecord *prec, int after)
{
    // Spreads the engineering range over 65535 raw steps: EGUL -10 and EGUF 10 give an ESLO of
    // 20/65535, about 3.05e-4.
    prec->eslo = (prec->eguf - prec->egul) / 65535.0;
    return 0;
}

long ai_init(aiRecord *prec)
{
    long status = initLink(reinterpret_cast<dbCommon *>(prec), &prec->inp, hytecRecAi, 0,
                           "devAiHy8413(init): Illegal INP field");
    if (status)
        return status;
    ai_linconv(prec, 1);
    // ROFF receives EGUF truncated toward zero, so an EGUF of 10.7 stores 10.
    prec->roff = static_cast<epicsInt32>(prec->eguf);
    return 0;
}

long ai_ioint(int, aiRecord *prec, IOSCANPVT *ppvt)
{
    // Every ai record on a card joins the card's single FIFO scan list, and nothing is set when
    // init failed.
    if (auto *p = pvtOf(reinterpret_cast<dbCommon *>(prec)))
        *ppvt = p->card_ps->fifo_s.ioscanpvt;
    return 0;
}

long ai_read(aiRecord *prec)
{
    auto *p = pvtOf(reinterpret_cast<dbCommon *>(prec));
    if (!p)
        return fail(reinterpret_cast<dbCommon *>(prec), false, "devAiHy8413( read )");
    IPADC_ID c = p->card_ps;
    // raw starts at 0, and a channel number the driver refuses (above 15) leaves it at that value.
    uint16_t raw = 0;
    drvHy8413_rd(c->io_p, uint16_t(p->i), &raw);
    const hytec_ipmCalChan_s &ch = c->cal_s.chan_as[p->i];
    uint16_t value = raw;
    // Correction needs three things: the channel enabled, its words loaded and calibration on for
    // the card. The gain array is picked by the format bit, matching how readCalibration filled
    // it.
    if (ch.enb && ch.init && c->cal_s.enb)
        value = uint16_t(drvHy8413_cal_adc(ch.gain_a[c->format & 1], c->cal_s.type, c->format, raw));
    // With no conversion, the value goes straight to VAL and the return of 2 tells the ai record
    // to skip its own raw conversion. Otherwise RVAL is set and the return of 0 lets the record
    // convert it.
    if (prec->linr == menuConvertNO_CONVERSION) {
        prec->val = value;
        return 2;
    }
    prec->rval = value;
    return 0;
}

/* --- bi --- */

long bi_init(biRecord *prec)
{
    return initLink(reinterpret_cast<dbCommon *>(prec), &prec->inp, hytecRecBi, 0,
                    "devBiHy8413(init): Illegal INP field");
}

long bi_ioint(int, biRecord *prec, IOSCANPVT *ppvt)
{
    auto *p = pvtOf(reinterpret_cast<dbCommon *>(prec));
    if (!p)
        return 0;
    // CSR and ACR bits each have a scan list per register and per bit. A ReadCAL record gets no
    // list, and any other func only prints a notice.
    if (p->func == ReadCSR || p->func == ReadACR)
        *ppvt = p->card_ps->biScan_a[p->func][p->i];
    else if (p->func != ReadCAL)
        printf("devBiHy8413(init): devSup has not been implimented for %s\n", prec->name);
    return 0;
}

long bi_read(biRecord *prec)
{
    const char *label = "devBiHy8413( read )";
    auto *p = pvtOf(reinterpret_cast<dbCommon *>(prec));
    if (!p)
        return fail(reinterpret_cast<dbCommon *>(prec), false, label);
    IPADC_ID c = p->card_ps;
    switch (p->func) {
    case ReadCSR:
    case ReadACR: {
        // Link number n selects bit n-1, so 3 gives mask 0x4, while 0 gives an empty mask that
        // always reads 0. bo_write below uses bit n itself.
        uint16_t mask = p->i > 0 ? uint16_t(1u << (p->i - 1)) : 0;
        uint16_t val = rdIo(c, regWord(p->func));
        if (debugDevHy8413 == 1)
            printf("%s: mask=0x%hd\tval=0x%hd for %s\n", label, mask, val, prec->name);
        prec->rval = (val & mask) ? 1 : 0;
        return 0;
    }
    case ReadCAL:
        prec->rval = c->cal_s.chan_as[p->i].enb ? 1 : 0;
        return 0;
    default:
        if (debugDevHy8413 == 1)
            printf("%s:  devSup has not been implimented for %s\n", label, prec->name);
        return fail(reinterpret_cast<dbCommon *>(prec), false, label);
    }
}

/* --- bo --- */

long bo_init(boRecord *prec)
{
    return initLink(reinterpret_cast<dbCommon *>(prec), &prec->out, hytecRecBo, 0,
                    "devBoHy8413(init): Illegal OUT field");
}

long bo_write(boRecord *prec)
{
    const char *label = "devBoHy8413( write )";
    auto *p = pvtOf(reinterpret_cast<dbCommon *>(prec));
    if (!p)
        return fail(reinterpret_cast<dbCommon *>(prec), true, label);
    IPADC_ID c = p->card_ps;
    switch (p->func) {
    case SetCSR:
    case SetACR: {
        int word = regWord(p->func);
        uint16_t bit = uint16_t(1u << p->i);
        // The lock spans both the read and the write, so two records changing bits of the same
        // register cannot lose each other's change.
        CardLock lock(c);
        uint16_t val = rdIo(c, word);
        // A nonzero RVAL clears the bit, and an RVAL of zero sets it.
        wtIo(c, word, prec->rval ? uint16_t(val & ~bit) : uint16_t(val | bit));
        return 0;
    }
    case SetCAL:
        // An RVAL of 0 enables the channel's correction unconditionally. A nonzero RVAL disables
        // it only while calibration is on for the card, and otherwise changes nothing.
        if (!prec->rval)
            c->cal_s.chan_as[p->i].enb = 1;
        else if (c->cal_s.enb)
            c->cal_s.chan_as[p->i].enb = 0;
        return 0;
    default:
        return fail(reinterpret_cast<dbCommon *>(prec), true, label);
    }
}

/* --- longin --- */

long li_init(longinRecord *prec)
{
    return initLink(reinterpret_cast<dbCommon *>(prec), &prec->inp, hytecRecLi, 0,
                    "devLiHy8413(init): Illegal INP field");
}

long li_read(longinRecord *prec)
{
    const char *label = "devLiHy8413( read )";
    auto *p = pvtOf(reinterpret_cast<dbCommon *>(prec));
    if (!p)
        return fail(reinterpret_cast<dbCommon *>(prec), false, label);
    IPADC_ID c = p->card_ps;
    uint16_t val;
    // The link number is the word offset into IO space for ReadIO, and into the ID PROM for
    // ReadID.
    if (p->func == ReadIO) {
        val = rdIo(c, p->i);
        if (debugDevHy8413 == 8)
            printf("%s: io offset=0x%hx val=0x%hx (dec=%hd) for %s\n", label, p->i, val, val, prec->name);
    } else if (p->func == ReadID) {
        val = rdId(c, p->i);
        if (debugDevHy8413 == 8)
            printf("%s: idprom offset=0x%hx val=0x%hx (dec=%hd) for %s\n", label, p->i, val, val, prec->name);
    } else {
        if (debugDevHy8413 == 8)
            printf("%s:  devSup (func=%hd) has not been implimented for %s\n", label, int16_t(p->func), prec->name);
        return fail(reinterpret_cast<dbCommon *>(prec), false, label);
    }
    prec->val = val;
    return 0;
}

/* --- mbbi, mbbiDirect --- */

long mbbi_init(mbbiRecord *prec)
{
    return initLink(reinterpret_cast<dbCommon *>(prec), &prec->inp, hytecRecMbbi, 0,
                    "devBiHy8413(init): Illegal INP field");
}

// Shared by mbbi and mbbiDirect, and each link number has its own scan list on the card.
long mbbi_ioint(int, dbCommon *prec, IOSCANPVT *ppvt)
{
    if (auto *p = pvtOf(prec))
        *ppvt = p->card_ps->mbbiScan_a[p->i];
    return 0;
}

long mbbi_read(mbbiRecord *prec)
{
    const char *label = "devMbbiHy8413( read )";
    auto *p = pvtOf(reinterpret_cast<dbCommon *>(prec));
    if (!p)
        return fail(reinterpret_cast<dbCommon *>(prec), false, label);
    IPADC_ID c = p->card_ps;
    switch (p->func) {
    case ReadIO:
        prec->rval = rdIo(c, p->i);
        if (debugDevHy8413 == 2)
            printf("%s: IO value=0x%lx for %s\n", label, (unsigned long)prec->rval, prec->name);
        return 0;
    case ReadID:
        prec->rval = rdId(c, p->i);
        if (debugDevHy8413 == 2)
            printf("%s: ID prom value=0x%lx for %s\n", label, (unsigned long)prec->rval, prec->name);
        return 0;
    case ReadACR: {
        uint16_t acr = rdIo(c, HY8413_ACR);
        // Builds a mask of NOBT low bits, so NOBT 3 gives 0x7. A NOBT of 32 or more takes all
        // bits, because shifting by 32 is not defined.
        uint32_t mask = prec->nobt >= 32 ? 0xFFFFFFFFu : (1u << prec->nobt) - 1;
        // Only the ACR's low 13 bits are used, shifted down by the link number. For example, ACR
        // 0x0054 with link number 4 and NOBT 3 gives 0x5 & 0x7 = 5.
        prec->rval = ((acr & 0x1FFFu) >> p->i) & mask;
        if (debugDevHy8413 == 2)
            printf("%s: ACR value=0x%hx bitNo=%hd mask=0x%hx value=0x%lx for %s\n", label, acr, p->i,
                   uint16_t(mask), (unsigned long)prec->rval, prec->name);
        return 0;
    }
    default:
        return fail(reinterpret_cast<dbCommon *>(prec), false, label);
    }
}

long mbbid_init(mbbiDirectRecord *prec)
{
    return initLink(reinterpret_cast<dbCommon *>(prec), &prec->inp, hytecRecMbbiDirect, 0,
                    "devMbbiDirectHy8413(init): Illegal INP field");
}

long mbbid_read(mbbiDirectRecord *prec)
{
    const char *label = "devMbbiDirectHy8413( read )";
    auto *p = pvtOf(reinterpret_cast<dbCommon *>(prec));
    if (!p)
        return fail(reinterpret_cast<dbCommon *>(prec), false, label);
    if (p->func == ReadCSR) {
        // The CSR read drops its low four bits, and the ACR read below drops its top three.
        prec->rval = rdIo(p->card_ps, HY8413_CSR) & 0xFFF0;
        return 0;
    }
    if (p->func == ReadACR) {
        prec->rval = rdIo(p->card_ps, HY8413_ACR) & 0x1FFF;
        return 0;
    }
    if (debugDevHy8413 == 4)
        printf("%s:  devSup has not been implimented for %s\n", label, prec->name);
    return fail(reinterpret_cast<dbCommon *>(prec), false, label);
}

/* --- mbbo --- */

long mbbo_init(mbboRecord *prec)
{
    return initLink(reinterpret_cast<dbCommon *>(prec), &prec->out, hytecRecMbbo, 0,
                    "devMbboHy8413(init): Illegal OUT field");
}

long mbbo_write(mbboRecord *prec)
{
    const char *label = "devMbboHy8413( write )";
    auto *p = pvtOf(reinterpret_cast<dbCommon *>(prec));
    if (!p)
        return fail(reinterpret_cast<dbCommon *>(prec), true, label);
    if (p->func == SetIO) {
        // Writes the NOBT low bits of RVAL, or the whole word when NOBT is 16 or more. For
        // example, NOBT 4 with RVAL 0x1F writes 0xF to IO word n.
        uint32_t mask = prec->nobt >= 16 ? 0xFFFFu : (1u << prec->nobt) - 1;
        wtIo(p->card_ps, p->i, uint16_t(prec->rval & mask));
        return 0;
    }
    // ACR writes are accepted without touching the card and return 0, so no alarm is raised.
    if (p->func == SetACR) {
        if (debugDevHy8413 == 16)
            printf("%s: devSup has not been implimented to support ACR\n", label);
        return 0;
    }
    if (debugDevHy8413 == 16)
        printf("%s:  devSup has not been implimented for %s\n", label, prec->name);
    return fail(reinterpret_cast<dbCommon *>(prec), true, label);
}

/* --- waveform: a channel's calibration words --- */

long wf_init(waveformRecord *prec)
{
    // wf_read copies five 16-bit words into the buffer, so the type and size are checked before
    // any link is set up. A record that fails this check gets no private data.
    if (prec->ftvl != menuFtypeUSHORT || prec->nelm < 5) {
        recGblRecordError(S_db_badField, prec, "devWfHy8413( init): FTVL must be USHORT and NELM at least 5");
        return S_db_badField;
    }
    return initLink(reinterpret_cast<dbCommon *>(prec), &prec->inp, hytecRecWf, uint16_t(prec->nelm),
                    "devWfHy8413( init): Illegal INP field");
}

long wf_read(waveformRecord *prec)
{
    const char *label = "devWfHy8413( read )";
    auto *p = pvtOf(reinterpret_cast<dbCommon *>(prec));
    if (!p)
        return fail(reinterpret_cast<dbCommon *>(prec), false, label);
    IPADC_ID c = p->card_ps;
    if (p->func != ReadID) {
        printf("%s:  devSup has not been implimented for %s\n", label, prec->name);
        return fail(reinterpret_cast<dbCommon *>(prec), false, label);
    }
    // A card with no calibration type or no points yields an empty array and raises no alarm.
    if (!c->cal_s.type || !c->cal_s.npts) {
        prec->nord = 0;
        return 0;
    }
    auto *out = static_cast<epicsUInt16 *>(prec->bptr);
    // This is the same gain array, chosen by the format bit, that ai_read uses for correction.
    const uint16_t *g = c->cal_s.chan_as[p->i].gain_a[c->format & 1];
    for (int j = 0; j < 5; ++j)
        out[j] = g[j];
    prec->nord = 5;
    return 0;
}

// Casts each typed routine to the generic DEVSUPFUN that the dset tables hold. Record support
// calls it back with the record type it was written for.
template <typename F>
DEVSUPFUN fn(F f) { return reinterpret_cast<DEVSUPFUN>(f); }

} // namespace

extern "C" {

// Turns a link text into a record's private data in four steps: parse the text, find the card by
// name, check the number against the record type and the card's channel count, then allocate.
// Every failure prints its reason and returns null, which initLink reports as a bad INP or OUT.
hytec_devicePvt_s *hytec_ipmInitDev(const char *recName, uint16_t recType, uint16_t nelm, const char *text)
{
    hytecLink link{};
    switch (hytecParseLink(text, &link)) {
    case hytecLinkOk:
        break;
    case hytecLinkEmpty:
        errlogPrintf("Record %s INP/OUT field is empty!\n", recName);
        return nullptr;
    default:
        errlogPrintf("Record %s INP/OUT format is illegal - %s!\n", recName, text);
        return nullptr;
    }
    IPADC_ID card = hytec_ipmGetByName(link.name);
    if (!card) {
        errlogPrintf("Record %s Hytec IP-ADC card %s is not registered!\n", recName, link.name);
        return nullptr;
    }
    switch (hytecCheckLink(&link, recType, card->nchan)) {
    case hytecLinkOk:
        break;
    case hytecLinkBit:
        errlogPrintf("Record %s bit number %hd is out of range!\n", recName, link.number);
        return nullptr;
    case hytecLinkChannel:
        errlogPrintf("Record %s channel number %hd is out of range!\n", recName, link.number);
        return nullptr;
    case hytecLinkWord:
        errlogPrintf("Record %s word offset %hd is out of range!\n", recName, link.number);
        return nullptr;
    default:
        errlogPrintf("Record %s record type is not supported!\n", recName);
        return nullptr;
    }
    auto *pvt = static_cast<hytec_devicePvt_s *>(calloc(1, sizeof(hytec_devicePvt_s)));
    if (!pvt) {
        errlogPrintf("Memory allocation error\n");
        return nullptr;
    }
    pvt->card_ps = card;
    pvt->i = link.number;
    pvt->nelm = nelm;
    pvt->recType = recType;
    // Outputs get the register code plus 6, which regWord undoes with its modulo.
    pvt->func = static_cast<hytec_func_te>(link.reg + (isOutput(recType) ? 6 : 0));
    return pvt;
}

// ai needs the six-slot table for special_linconv, while the other record types use five slots.
// number holds the count of routine slots.
struct dset6 {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, rw, special_linconv;
};
struct dset5 {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, rw;
};

dset6 devAiHy8413 = {6, nullptr, nullptr, fn(ai_init), fn(ai_ioint), fn(ai_read), fn(ai_linconv)};
dset5 devBiHy8413 = {5, nullptr, nullptr, fn(bi_init), fn(bi_ioint), fn(bi_read)};
// bo, longin, mbbo and waveform leave get_ioint_info null, so they offer no I/O interrupt scan
// list.
dset5 devBoHy8413 = {5, nullptr, nullptr, fn(bo_init), nullptr, fn(bo_write)};
dset5 devLiHy8413 = {5, nullptr, nullptr, fn(li_init), nullptr, fn(li_read)};
dset5 devMbbiHy8413 = {5, nullptr, nullptr, fn(mbbi_init), fn(mbbi_ioint), fn(mbbi_read)};
dset5 devMbbiDirectHy8413 = {5, nullptr, nullptr, fn(mbbid_init), fn(mbbi_ioint), fn(mbbid_read)};
dset5 devMbboHy8413 = {5, nullptr, nullptr, fn(mbbo_init), nullptr, fn(mbbo_write)};
dset5 devWfHy8413 = {5, nullptr, nullptr, fn(wf_init), nullptr, fn(wf_read)};
epicsExportAddress(dset, devAiHy8413);
epicsExportAddress(dset, devBiHy8413);
epicsExportAddress(dset, devBoHy8413);
epicsExportAddress(dset, devLiHy8413);
epicsExportAddress(dset, devMbbiHy8413);
epicsExportAddress(dset, devMbbiDirectHy8413);
epicsExportAddress(dset, devMbboHy8413);
epicsExportAddress(dset, devWfHy8413);

} // extern "C"
