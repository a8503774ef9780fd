/*
 * Keeps the registry of IP-ADC-8413 cards and provides the register access that device support
 * uses. hytec_ipmAdd first checks a slot's ID PROM and builds a card. It then runs initModule,
 * which sets register defaults and the calibration type and, when calibration is present, reads
 * per-channel calibration words from the ID PROM page by page. Only after that succeeds does it
 * create the card's mutex and scan lists and append the card to the list that the name and
 * location lookups search. The drvHy8413_ helpers read and write IO space as big-endian 16-bit
 * words by word offset. The report and init routines are exported as the driver's drvet table.
 */
#include "drvHy8413.h"

#include <libcpu/io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cantProceed.h"
#include "drvIpac.h"
#include "drvSup.h"
#include "epicsExport.h"
#include "errlog.h"
#include "hy8413Cal.h"

// The ID PROM is overlaid by this struct and read by word offset, so the struct's size must match
// the 128-byte page.
static_assert(sizeof(hytec_ipac_idProm_s) == 128, "IP-ADC-8413 ID PROM page");

namespace {

const uint16_t model8413 = 0x8413;
// Calibration points per calibration type: type 1 gives 3, type 2 gives 5, and type 0 gives none.
const int16_t npts_a[] = {0, 3, 5};

const char *const mode_ac[] = {"Standby", "Normal"};
const char *const format_ac[] = {"Two's Compliment", "Offset Binary"};
const char *const rge_ac[] = {"+/-10V", "+/-5V"};
const char *const type_ac[] = {"No Calibration", "3-Point", "5-Point"};
const char *const scale_ac[2][5] = {{"-10V", "-5V", "0V", "+5V", "+10V"},
                                    {"-5V", "-2.5V", "0V", "+2.5V", "+5V"}};
const char *const use_ac[] = {"Calibration data NOT In-Use", "Calibration data In-Use"};

/* Calibration pages per range: ±10 V on 1..3, ±5 V on 4..6. */
const uint16_t page_as[2][3] = {{1, 2, 3}, {4, 5, 6}};

// Only hytec_ipmAdd fills this list. listInited makes every lookup return nothing until the first
// add has initialised it.
ELLLIST cardList_s;
bool listInited = false;

IPADC_ID nextCard(IPADC_ID c) { return reinterpret_cast<IPADC_ID>(ellNext(&c->node)); }

uint16_t rdIo(volatile uint16_t *io, int word) { return in_be16(io + word); }
void wtIo(volatile uint16_t *io, int word, uint16_t v) { out_be16(io + word, v); }
uint16_t rdId(volatile hytec_ipac_idProm_s *id, int word)
{
    return in_be16(reinterpret_cast<volatile uint16_t *>(id) + word);
}

// For each of the range's three pages, switches the ID PROM to that page, copies five words per
// channel and marks each channel usable or not. A failed page switch makes the result -1, but the
// loop carries on so that later pages still load.
long readCalibration(IPADC_ID card)
{
    long error = 0;
    for (uint16_t page : page_as[card->range]) {
        if (page < 1 || page > 6) {
            errlogPrintf("IP8413: No calibration data on page %hd - card: %hd  slot: %hd\n", page,
                         card->carrier, card->slot);
            error = -1;
            continue;
        }
        if (drvHy8413_wt_page(card->io_p, page) != 0) {
            error = -1;
            continue;
        }
        // Pages hold six, six and four channels. Page 1 (or 4) fills channels 0–5, page 2 (or 5)
        // fills 6–11, and page 3 (or 6) fills 12–15.
        int nch = page % 3 ? 6 : 4;
        int first = 6 * ((page - 1) % 3);
        if (debugHy8413)
            printf("Page: %hd\n", page);
        for (int k = 0; k < nch && first + k < HYTEC_MAX_CHAN; ++k) {
            hytec_ipmCalChan_s &ch = card->cal_s.chan_as[first + k];
            if (debugHy8413)
                printf("\tCh: %hd", int16_t(first + k));
            // Each channel of a page has its own five words, one after the other.
            for (int j = 0; j < 5; ++j) {
                uint16_t w = rdId(card->id_pu, 5 * k + j);
                // gain_a[1] keeps the word as read, while gain_a[0] drops its top bit. Correction
                // and reporting pick between them by the card's format bit.
                ch.gain_a[1][j] = w;
                ch.gain_a[0][j] = w & 0x7FFF;
                if (debugHy8413)
                    printf("\t0x%hx", w);
            }
            if (debugHy8413)
                printf("\n");
            // Words that would divide by zero leave the channel uncorrected.
            bool usable = hy8413CalUsable(ch.gain_a[card->format], card->cal_s.type);
            if (!usable)
                errlogPrintf("IP8413: card %s channel %d: calibration words unusable, correction off\n",
                             card->name_c, first + k);
            // init and enb follow usability together, so only channels whose words passed get
            // corrected.
            ch.init = usable;
            ch.enb = usable;
        }
    }
    // Every path through the loop reaches this line, so the ID PROM is always left on page 0.
    drvHy8413_wt_page(card->io_p, 0);
    return error;
}

// Puts a newly found card into its default state and loads its calibration. init is set only when
// every step succeeded, and hytec_ipmAdd lists the card only on a zero return.
long initModule(IPADC_ID card, unsigned long mask)
{
    card->nchan = HYTEC_MAX_CHAN;
    wtIo(card->io_p, HY8413_ACR, 0x000C);
    wtIo(card->io_p, HY8413_CSR, 0x8000);
    // These values match the report tables: mode 1 is Normal, format 1 is Offset Binary, and range
    // 0 is ±10 V, which also selects calibration pages 1–3.
    card->mode = 1;
    card->format = 1;
    card->range = 0;
    card->intVec = uint8_t(rdIo(card->io_p, HY8413_VEC));

    // ID word 12 holds the calibration type. Values above 2 are rejected because npts_a and the
    // report tables have three entries each.
    uint16_t type = rdId(card->id_pu, 12);
    if (type > 2) {
        errlogPrintf("IP8413: Invalid calibration type found (%hd)\n", type);
        errlogPrintf("drvHy8413: Failed to initalize card %s\n", card->name_c);
        return -1;
    }
    card->cal_s.type = type;
    card->cal_s.enb = type ? 1 : 0;
    card->cal_s.npts = npts_a[type];
    if (type) {
        if (long error = readCalibration(card)) {
            errlogPrintf("IP8413: Failed to read calibration data from id prom - card: %hd  slot: %hd\n",
                         card->carrier, card->slot);
            errlogPrintf("drvHy8413: Failed to initalize card %s\n", card->name_c);
            return error;
        }
    }
    // Bits 16–19 of mask set the clock register, so mask 0x30000 writes 3. A zero mask leaves the
    // clock and sampling mode untouched.
    if (mask) {
        wtIo(card->io_p, HY8413_CLK, uint16_t((mask >> 16) & 0xF));
        drvHy8413_init_sam_mode(card->io_p);
    }
    card->init = 1;
    printf("drvHy8413: Successfully initalized card %s\n", card->name_c);
    return 0;
}

} // namespace

extern "C" {

int debugHy8413 = 0;

IPADC_ID hytec_ipmGetFirst(void)
{
    return listInited ? reinterpret_cast<IPADC_ID>(ellFirst(&cardList_s)) : nullptr;
}

IPADC_ID hytec_ipmGetByName(const char *name)
{
    if (!name)
        return nullptr;
    for (IPADC_ID c = hytec_ipmGetFirst(); c; c = nextCard(c))
        if (std::strcmp(c->name_c, name) == 0)
            return c;
    return nullptr;
}

IPADC_ID hytec_ipmGetByLoc(uint16_t carrier, uint16_t slot)
{
    for (IPADC_ID c = hytec_ipmGetFirst(); c; c = nextCard(c))
        if (c->carrier == carrier && c->slot == slot)
            return c;
    return nullptr;
}

long ip8413Create(const char *name, uint16_t carrier, uint16_t slot, unsigned long mask, uint8_t vector)
{
    return hytec_ipmAdd(name, carrier, slot, model8413, mask, vector);
}

long hytec_ipmAdd(const char *name, uint16_t carrier, uint16_t slot, uint16_t model,
                  unsigned long mask, uint8_t vector)
{
    if (!listInited) {
        ellInit(&cardList_s);
        listInited = true;
    }
    // S_IPAC_noIpacId is let through because the VITA identifier is checked directly below. Any
    // other nonzero status means the carrier or slot is bad.
    int status = ipmCheck(carrier, slot);
    if (status == S_IPAC_noModule) {
        errlogPrintf("Card %hd slot %hd has no module\n", carrier, slot);
        return status;
    }
    if (status && status != S_IPAC_noIpacId) {
        errlogPrintf("Bad carrier %hd or bad slot %hd\n", carrier, slot);
        return status;
    }
    auto *id = static_cast<volatile hytec_ipac_idProm_s *>(ipmBaseAddr(carrier, slot, ipac_addrID));
    char ident[5] = {};
    // The identifier is read as four separate bytes from the start of ID space and compared
    // without its terminator.
    for (int i = 0; i < 4; ++i)
        ident[i] = char(in_8(reinterpret_cast<volatile uint8_t *>(id) + i));
    if (std::memcmp(ident, "VITA", 4) != 0) {
        errlogPrintf("Card %hd slot %hd has an invalid IPAC Identifier of %.4s\n", carrier, slot, ident);
        return S_IPAC_noIpacId;
    }
    if (rdId(id, 5) != model) {
        errlogPrintf("Card %hd slot %hd does not have a Hytec model IP-%x\n", carrier, slot, model);
        return S_IPAC_badModule;
    }
    if (!name || !*name) {
        errlogPrintf("Card name was not specified!\n");
        return -1;
    }
    if (hytec_ipmGetByName(name)) {
        errlogPrintf("Hytec module name %s already exists!\n", name);
        return -1;
    }
    if (hytec_ipmGetByLoc(carrier, slot)) {
        errlogPrintf("Carrier %hd slot %hd already exists!\n", carrier, slot);
        return -1;
    }

    auto *card = static_cast<IPADC_ID>(callocMustSucceed(1, sizeof(hytec_ipmConfig_s), "hytec_ipmAdd"));
    card->name_c = static_cast<char *>(callocMustSucceed(1, std::strlen(name) + 1, "hytec_ipmAdd"));
    std::strcpy(card->name_c, name);
    card->carrier = carrier;
    card->slot = slot;
    card->intVec = vector;
    card->id_pu = id;
    card->io_p = static_cast<volatile uint16_t *>(ipmBaseAddr(carrier, slot, ipac_addrIO));
    card->mem_p = ipmBaseAddr(carrier, slot, ipac_addrMem);
    card->model = rdId(id, 5);
    card->serialNo = rdId(id, 13);
    card->rev = rdId(id, 6);

    // Only model 0x8413 is initialised, and any other model falls through to the cleanup below.
    // The mutex and scan lists are created only after initModule succeeds, so every listed card
    // has them.
    if (model == model8413 && initModule(card, mask) == 0) {
        card->lock = epicsMutexMustCreate();
        for (auto &reg : card->biScan_a)
            for (auto &bit : reg)
                scanIoInit(&bit);
        for (auto &word : card->mbbiScan_a)
            scanIoInit(&word);
        scanIoInit(&card->fifo_s.ioscanpvt);
        ellAdd(&cardList_s, &card->node);
        return 0;
    }
    errlogPrintf("Card %hd slot %hd module initialization failed!\n", carrier, slot);
    // The card was never listed, so freeing it here leaves no reference to it behind.
    free(card->name_c);
    free(card);
    return -1;
}

// A chan of -1 sets enb on every channel directly, even when the card has no calibration. A single
// channel can always be turned off, but it can be turned on only while cal_s.enb is set; otherwise
// the call returns -1.
long hytec_ipmCalEnb(const char *name, int16_t chan, uint16_t enb)
{
    IPADC_ID card = hytec_ipmGetByName(name);
    if (!card) {
        errlogPrintf("IP8413: Unable to find card %s\n", name ? name : "");
        return -1;
    }
    if (chan == -1) {
        for (int i = 0; i < card->nchan; ++i)
            card->cal_s.chan_as[i].enb = enb;
        return 0;
    }
    if (chan < 0 || chan >= card->nchan) {
        errlogPrintf("IP8413: Invalid channel number %hd specified\n", chan);
        return -1;
    }
    if (!enb) {
        card->cal_s.chan_as[chan].enb = 0;
        return 0;
    }
    if (!card->cal_s.enb)
        return -1;
    card->cal_s.chan_as[chan].enb = 1;
    return 0;
}

long hytec_ipmReport(int level)
{
    printf("Card List: cnt is %d\n", listInited ? ellCount(&cardList_s) : 0);
    if (level)
        for (IPADC_ID c = hytec_ipmGetFirst(); c; c = nextCard(c))
            printf("IP-ADC-%x:  carrier %hd  slot %hd  name: %s\n", c->model, c->carrier, c->slot, c->name_c);
    return 0;
}

void hytec_ipmIsr(int) {}

// chan 0–15 map to consecutive words from HY8413_DATA. Anything higher returns -1 without writing
// val.
long drvHy8413_rd(volatile uint16_t *io, uint16_t chan, uint16_t *val)
{
    if (chan > 15)
        return -1;
    *val = rdIo(io, HY8413_DATA + chan);
    return 0;
}

long drvHy8413_ARM(volatile uint16_t *io, int val)
{
    uint16_t acr = rdIo(io, HY8413_ACR);
    wtIo(io, HY8413_ACR, val ? uint16_t(acr | 0x8000) : uint16_t(acr & 0x7FFF));
    return 0;
}

// val 0–15 is written and returns 0. A val of 16 passes the first check, writes 0 and returns -1.
long drvHy8413_wt_clk_rate(volatile uint16_t *io, uint16_t val)
{
    if (val > 16)
        return -1;
    wtIo(io, HY8413_CLK, val & 0xF);
    return val <= 0xF ? 0 : -1;
}

uint16_t drvHy8413_rd_clk_rate(volatile uint16_t *io) { return rdIo(io, HY8413_CLK); }

long drvHy8413_wt_csr(volatile uint16_t *, uint16_t, uint16_t) { return 0; }

// Keeps only the current ACR bits that lie inside both 0x1FFF and mask, then ORs in val. For
// example, ACR 0x0A84 with mask 0x00FF and val 0x0100 gives 0x0184.
long drvHy8413_wt_acr(volatile uint16_t *io, uint16_t mask, uint16_t val)
{
    wtIo(io, HY8413_ACR, uint16_t(val | (rdIo(io, HY8413_ACR) & 0x1FFF & mask)));
    return 0;
}

// CSR ends with bits 0x8100 set and its other bits kept. ACR ends with bits 0x0A84 set, bit 0x0400
// clear and its other bits kept.
long drvHy8413_init_sam_mode(volatile uint16_t *io)
{
    wtIo(io, HY8413_CSR, uint16_t((rdIo(io, HY8413_CSR) & 0x7FFF) | 0x8100));
    wtIo(io, HY8413_ACR, uint16_t((rdIo(io, HY8413_ACR) & 0xF17B) | 0x0A84));
    return 0;
}

long drvHy8413_wt_page(volatile uint16_t *io, uint16_t page)
{
    if (page > 6) {
        errlogPrintf("IP8413: Invalid id prom page requested (%hd)\n", page);
        return -1;
    }
    uint16_t acr = rdIo(io, HY8413_ACR);
    if (debugHy8413) {
        printf("IP8413: Setting id prom page to %hd as requested\n", page);
        printf("drvHy8413(wt_page):  acr= 0x%hx  pg=%hd rge=%hd ns%hd 2c=%hd\n", acr, page,
               acr & 1, (acr >> 2) & 1, (acr >> 3) & 1);
    }
    // Keeps ACR bits 0, 2 and 3, which the debug line labels rge, ns and 2c, clears every other
    // bit and puts the page in bits 4 and up. For example, ACR 0x8A8D with page 2 becomes 0x002D.
    wtIo(io, HY8413_ACR, uint16_t((acr & 0x000D) | (page << 4)));
    return 0;
}

long drvHy8413_dump_adc_data(volatile uint16_t *io)
{
    printf("\tADC Data:");
    for (int ch = 0; ch < 16; ++ch) {
        if (ch % 8 == 0)
            printf("\n");
        printf("\tch%.2hd=0x%.4hx  ", int16_t(ch), rdIo(io, HY8413_DATA + ch));
    }
    printf("\n");
    return 0;
}

// Level 0 lists each 8413 card, level 1 adds mode, format and register values, level 2 dumps the
// 16 data words, and level 3 adds the range and the calibration table.
long drvHy8413_io_report(int level)
{
    IPADC_ID first = hytec_ipmGetFirst();
    if (!first) {
        printf("No Hytec IP-ADC-8413 modules are present\n");
        return 0;
    }
    printf("IP8413: Software V%f\n\n", 1.0);
    for (IPADC_ID c = first; c; c = nextCard(c)) {
        if (c->model != model8413)
            continue;
        printf("\tModel Id=%hx  Serial No=%hd  Rev: %hd  Card=%s is installed on carrier %hd slot %hd\n",
               c->model, c->serialNo, c->rev, c->name_c, c->carrier, c->slot);
        if (level >= 1) {
            printf("\tIn total %hd channels\tOperating Mode: %s\tData Format: %s\n", c->nchan,
                   mode_ac[c->mode & 1], format_ac[c->format & 1]);
            printf("\tIO space is at 0x%lx  csr: 0x%hx  acr: 0x%hx  vec: 0x%hx\n",
                   reinterpret_cast<unsigned long>(c->io_p), rdIo(c->io_p, HY8413_CSR),
                   rdIo(c->io_p, HY8413_ACR), uint16_t(c->intVec));
            printf("\tID space is at 0x%lx\n", reinterpret_cast<unsigned long>(c->id_pu));
            printf(c->init ? "\tInitialized Successfully\n" : "\tFailed Initialization\n");
        }
        if (level >= 2)
            drvHy8413_dump_adc_data(c->io_p);
        if (level >= 3) {
            printf("\n\tVoltage Range: %s\n", rge_ac[c->range & 1]);
            printf("\tCalibration Type: %s\n", type_ac[c->cal_s.type <= 2 ? c->cal_s.type : 0]);
            printf("\tCalibration Data Format: %s\n", format_ac[c->format & 1]);
            printf("\tCalibration Data:");
            if (c->cal_s.enb) {
                const char *const *s = scale_ac[c->range & 1];
                printf("\t         %s\t%s\t%s\t%s\t%s\tCalibration Data\n", s[0], s[1], s[2], s[3], s[4]);
                for (int ch = 0; ch < c->nchan; ++ch) {
                    printf("\tCh: %hd", int16_t(ch));
                    for (uint16_t w : c->cal_s.chan_as[ch].gain_a[c->format & 1])
                        printf("\t0x%hx", w);
                    printf("\t%s\n", use_ac[c->cal_s.chan_as[ch].enb ? 1 : 0]);
                }
            } else {
                printf("\n");
            }
            printf("\n");
        }
    }
    return 0;
}

long drvHy8413_init_driver(void)
{
    for (IPADC_ID c = hytec_ipmGetFirst(); c; c = nextCard(c))
        c->init = 1;
    return 0;
}

// This is the driver entry table, and number 2 counts the report and init slots that follow.
struct {
    long number;
    DRVSUPFUN report;
    DRVSUPFUN init;
} drvHy8413 = {2, reinterpret_cast<DRVSUPFUN>(drvHy8413_io_report),
               reinterpret_cast<DRVSUPFUN>(drvHy8413_init_driver)};
epicsExportAddress(drvet, drvHy8413);

} // extern "C"
