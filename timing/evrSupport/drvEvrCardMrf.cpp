// Event receiver card 0 for the timing driver, through the MRF Series-200 driver.
#include <cstdio>

#include "drvEvrCard.h"
#include "drvMrfEr.h"

extern "C" {

// Always card 0 and may be null; the calls below use the card without a null check.
struct ErCardStruct *evrCardFind(void) { return ErGetCardStruct(0); }

epicsUInt32 evrCardTicks(void)
{
    epicsUInt32 ticks = 0;
    // Preset to 0 with the call's status ignored, so 0 comes back whenever ErGetTicks leaves it
    // unwritten.
    ErGetTicks(0, &ticks);
    return ticks;
}

int evrCardDBuffError(struct ErCardStruct *pCard) { return pCard->DBuffError; }

IOSCANPVT evrCardIoScan(struct ErCardStruct *pCard, int eventNum)
{
    // 257 lists: codes 0..255 and the delayed interrupt, 256.
    return eventNum >= 0 && eventNum <= 256 ? pCard->IoScanPvt[eventNum]
                                                               : nullptr;
}

void evrCardHook(struct ErCardStruct *pCard, EVR_DBUFF_FUNC send, EVR_EVENT_FUNC event)
{
    ErRegisterDevDBuffHandler(pCard, send);
    // The data-buffer handler is registered before the buffer and its interrupt are enabled, so
    // the first interrupt finds it; the event handler goes by card number 0, not pCard.
    ErEnableDBuff(pCard, 1);
    ErDBuffIrq(pCard, 1);
    ErRegisterEventHandler(0, event);
}

void evrCardReport(struct ErCardStruct *pCard)
{
    // FormFactor 1 prints PMC, 2 prints Embedded, and any other value prints VME.
    const char *form = pCard->FormFactor == 1 ? "PMC" : pCard->FormFactor == 2 ? "Embedded" : "VME";
    printf("Pattern data from %s card %d\n", form, pCard->Cardno);
}

epicsUInt32 evrCardSecondsSR(struct ErCardStruct *pCard) { return ErGetSecondsSR(pCard); }

}
