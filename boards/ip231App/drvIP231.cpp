/*
 * Registers Acromag IP231 DAC cards on IPAC carriers and moves corrected values to and from their
 * channels. ip231Create validates the module, rejects duplicate names and slots and bad modes,
 * reads per-channel calibration bytes into slope and offset, resets the card, writes 0x8000 to
 * each channel, selects the DAC mode, and only then links the card into the list the look-ups
 * walk. ip231Write and ip231Read convert through those per-channel constants and touch a data
 * register only while holding the card mutex and only after waitReady sees the channel's status
 * bit. The list is set up by the first ip231Create, so look-ups before it find nothing.
 */
#include "drvIP231.h"

#include <libcpu/io.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "cantProceed.h"
#include "drvIpac.h"
#include "drvSup.h"
#include "epicsExport.h"
#include "epicsThread.h"
#include "errlog.h"
#include "ip231Cal.h"

// The register map must match the card's 128-byte I/O space, with calibration bytes starting at
// offset 0x40.
static_assert(sizeof(IP231_HW_MAP) == 128, "IP231 I/O space");
static_assert(offsetof(IP231_HW_MAP, calData) == 0x40, "IP231 calibration bytes");

namespace {

// Manufacturer and model codes for ipmValidate; the first model gives 16 channels, the second 8.
const int acromag = 0xA3, ip231_16 = 0x34, ip231_8 = 0x33;

bool listInited = false;
ELLLIST ip231_card_list;

// Returns null until the first ip231Create has set up the list.
IP231_ID firstCard() { return listInited ? reinterpret_cast<IP231_ID>(ellFirst(&ip231_card_list)) : nullptr; }
IP231_ID nextCard(IP231_ID c) { return reinterpret_cast<IP231_ID>(ellNext(&c->node)); }

/* Waits, the card lock held, for the channel's write-status bit; false when it never comes. */
bool waitReady(IP231_ID card, uint16_t channel)
{
    // One status bit per channel; channel is already below num_chnl, so the bit stays within 16
    // bits.
    uint16_t bit = uint16_t(1u << channel);
    // A bounded busy poll with no sleep, done while the card lock is held.
    for (int i = 0; i < IP231_READY_POLLS; ++i)
        if (in_be16(&card->pHardware->writeStatus) & bit)
            return true;
    return false;
}

} // namespace

extern "C" {

int IP231_DRV_DEBUG = 0;

IP231_ID ip231GetByName(char *cardname)
{
    // A null name matches no card.
    if (!cardname)
        return nullptr;
    for (IP231_ID c = firstCard(); c; c = nextCard(c))
        if (std::strcmp(c->cardname, cardname) == 0)
            return c;
    return nullptr;
}

IP231_ID ip231GetByLocation(uint16_t carrier, uint16_t slot)
{
    for (IP231_ID c = firstCard(); c; c = nextCard(c))
        if (c->carrier == carrier && c->slot == slot)
            return c;
    return nullptr;
}

int ip231Create(char *cardname, uint16_t carrier, uint16_t slot, char *dacmode)
{
    if (!listInited) {
        ellInit(&ip231_card_list);
        listInited = true;
        if (IP231_DRV_DEBUG)
            printf("The size of IP231_HW_MAP is %d\n", int(sizeof(IP231_HW_MAP)));
    }
    if (!cardname || !*cardname) {
        errlogPrintf("ip231Create: No cardname specified!\n");
        return -1;
    }
    // The name is checked before the hardware is probed; the slot is checked only after the probe
    // finds an IP231.
    if (ip231GetByName(cardname)) {
        errlogPrintf("ip231Create: %s already existed!\n", cardname);
        return -1;
    }
    uint32_t nchan;
    if (ipmValidate(carrier, slot, acromag, ip231_16) == 0)
        nchan = 16;
    else if (ipmValidate(carrier, slot, acromag, ip231_8) == 0)
        nchan = 8;
    else {
        errlogPrintf("ip231Create: Carrier %d Slot %d has no IP231\n", carrier, slot);
        return -1;
    }
    if (ip231GetByLocation(carrier, slot)) {
        errlogPrintf("ip231Create: IP231 on carrier %d slot %d is already registered!\n", carrier, slot);
        return -1;
    }
    uint32_t mode;
    // Only "transparent" (0) and "simultaneous" (1) are accepted; a null or other mode fails
    // before anything is allocated.
    if (dacmode && std::strcmp(dacmode, "transparent") == 0)
        mode = 0;
    else if (dacmode && std::strcmp(dacmode, "simultaneous") == 0)
        mode = 1;
    else {
        errlogPrintf("ip231Create: dacmode %s is illegal for device %s\n", dacmode ? dacmode : "(null)",
                     cardname);
        return -1;
    }

    // Allocation comes only after every check passes; callocMustSucceed does not return on
    // failure.
    auto *card = static_cast<IP231_CARD *>(callocMustSucceed(1, sizeof(IP231_CARD), "ip231Create"));
    card->lock = epicsMutexMustCreate();
    card->cardname = static_cast<char *>(callocMustSucceed(1, std::strlen(cardname) + 1, "ip231Create"));
    std::strcpy(card->cardname, cardname);
    card->carrier = carrier;
    card->slot = slot;
    card->num_chnl = nchan;
    card->dac_mode = mode;
    card->pHardware = static_cast<IP231_HW_MAP *>(ipmBaseAddr(carrier, slot, ipac_addrIO));

    // Each channel owns four bytes at calData[4n..4n+3], so channel 2 reads bytes 8 to 11; the
    // debug output joins the first pair and the second pair as big-endian words.
    for (uint32_t n = 0; n < nchan; ++n) {
        uint8_t b[4];
        for (int i = 0; i < 4; ++i)
            b[i] = in_8(&card->pHardware->calData[4 * n + i]);
        ip231CalFromBytes(b, &card->adj_slope[n], &card->adj_offset[n]);
        if (IP231_DRV_DEBUG) {
            printf("Card %s, Channel %d, offset_err 0x%04x, gain_err 0x%04x\n", cardname, int(n),
                   unsigned(b[0] << 8 | b[1]), unsigned(b[2] << 8 | b[3]));
            printf("Card %s, Channel %d, adj_slope %g, adj_offset %g\n", cardname, int(n),
                   card->adj_slope[n], card->adj_offset[n]);
        }
    }

    // The 0x0080 write and the 0.1 s pauses around the mid-scale writes bracket the start-up
    // sequence.
    out_be16(&card->pHardware->controlReg, 0x0080);
    epicsThreadSleep(0.1);
    // Writes go through ip231Write, so each is corrected and waits for the channel's ready bit.
    for (uint32_t n = 0; n < nchan; ++n)
        ip231Write(card, uint16_t(n), 0x8000);
    epicsThreadSleep(0.1);
    // All ones go to the mode register that dac_mode selects.
    out_be16(mode ? &card->pHardware->simulMode : &card->pHardware->transMode, 0xFFFF);
    // The card joins the list last, so a look-up during creation never finds a half-set-up card.
    ellAdd(&ip231_card_list, &card->node);
    return 0;
}

int ip231Write(IP231_ID card, uint16_t channel, int value)
{
    if (!card) {
        errlogPrintf("ip231Write called with NULL pointer!\n");
        return -1;
    }
    if (channel >= card->num_chnl) {
        errlogPrintf("Bad channel number %d in ip231Write card %s\n", channel, card->cardname);
        return -1;
    }
    if (IP231_DRV_DEBUG)
        printf("Write %d to card %s channel %d\n", value, card->cardname, channel);
    // The correction uses only per-channel constants, so it is computed before taking the lock.
    uint16_t corrected = ip231Correct(value, card->adj_slope[channel], card->adj_offset[channel]);

    epicsMutexMustLock(card->lock);
    if (!waitReady(card, channel)) {
        // The lock is released before logging so the message is not printed under the mutex.
        epicsMutexUnlock(card->lock);
        errlogPrintf("ip231Write: card %s channel %d never became ready; %d not written\n",
                     card->cardname, channel, value);
        return -1;
    }
    if (IP231_DRV_DEBUG)
        printf("Write corrected %d (%#04x) to card %s channel %d@%p\n", corrected, corrected,
               card->cardname, channel, static_cast<void *>(const_cast<uint16_t *>(&card->pHardware->data[channel])));
    out_be16(&card->pHardware->data[channel], corrected);
    epicsMutexUnlock(card->lock);
    return 0;
}

int ip231Read(IP231_ID card, uint16_t channel, int *value)
{
    if (!card || !value) {
        errlogPrintf("ip231Read called with NULL pointer!\n");
        return -1;
    }
    if (channel >= card->num_chnl) {
        errlogPrintf("Bad channel number %d in ip231Read card %s\n", channel, card->cardname);
        return -1;
    }
    epicsMutexMustLock(card->lock);
    if (!waitReady(card, channel)) {
        epicsMutexUnlock(card->lock);
        errlogPrintf("ip231Read: card %s channel %d never became ready\n", card->cardname, channel);
        return -1;
    }
    uint16_t raw = in_be16(&card->pHardware->data[channel]);
    epicsMutexUnlock(card->lock);
    *value = ip231Uncorrect(raw, card->adj_slope[channel], card->adj_offset[channel]);
    return 0;
}

void ip231SimulTrigger(IP231_ID card)
{
    if (!card)
        return;
    epicsMutexMustLock(card->lock);
    // In transparent mode the call does nothing.
    if (card->dac_mode == 1)
        out_be16(&card->pHardware->simulTrig, 0xFFFF);
    epicsMutexUnlock(card->lock);
}

void ip231SimulTriggerByName(char *cardname)
{
    // An unknown name gives a null card, which ip231SimulTrigger ignores.
    ip231SimulTrigger(ip231GetByName(cardname));
}

int IP231_EPICS_Report(int level)
{
    printf("\nIP231 driver V1.0\n\n");
    if (!listInited) {
        printf("IP231 card link list is not inited yet!\n\n");
        return 0;
    }
    // Level 0 or below prints only the banner; level 2 and above add channel count, mode and I/O
    // address.
    if (level <= 0)
        return 0;
    for (IP231_ID c = firstCard(); c; c = nextCard(c)) {
        printf("\tIP231 card %s is installed on carrier %d slot %d\n", c->cardname, c->carrier, c->slot);
        if (level >= 2) {
            printf("\tIn total %d channels, DAC mode is %s\n", int(c->num_chnl),
                   c->dac_mode ? "Simultaneous" : "Transparent");
            printf("\tIO space is at %p\n", static_cast<void *>(c->pHardware));
        }
    }
    return 0;
}

// Driver entry table with a report routine and no init routine.
struct {
    long number;
    DRVSUPFUN report;
    DRVSUPFUN init;
} drvIP231 = {2, reinterpret_cast<DRVSUPFUN>(IP231_EPICS_Report), nullptr};
epicsExportAddress(drvet, drvIP231);

} // extern "C"
