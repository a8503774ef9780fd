/* What the timing driver needs of event receiver card 0: the lookup, its event-clock counter,
 * its data-buffer error flag and I/O-interrupt lists, the hook-up of the two interrupt
 * callbacks, and its report lines. Kept in one unit so that the timing driver's tests can run
 * the tasks against a card of their own. */
#ifndef INC_drvEvrCard_H
#define INC_drvEvrCard_H

#include "dbScan.h"
#include "epicsTypes.h"

struct ErCardStruct;

typedef void (*EVR_DBUFF_FUNC)(struct ErCardStruct *pCard, epicsInt16 size, void *message);
typedef void (*EVR_EVENT_FUNC)(int cardNo, epicsInt16 eventNum, epicsUInt32 timeNum);

#ifdef __cplusplus
extern "C" {
#endif

/* Card 0, or null. */
struct ErCardStruct *evrCardFind(void);
/* Interrupt level: card 0's event-clock counter (0 without a card). */
epicsUInt32 evrCardTicks(void);
int evrCardDBuffError(struct ErCardStruct *pCard);
/* The card's I/O-interrupt list of an event code 0..256. */
IOSCANPVT evrCardIoScan(struct ErCardStruct *pCard, int eventNum);
/* Registers the data-buffer and event callbacks and enables the data buffer's interrupt. */
void evrCardHook(struct ErCardStruct *pCard, EVR_DBUFF_FUNC send, EVR_EVENT_FUNC event);
/* "Pattern data from %s card %d\n" */
void evrCardReport(struct ErCardStruct *pCard);
epicsUInt32 evrCardSecondsSR(struct ErCardStruct *pCard);

/* The timing driver's interrupt callbacks. */
void evrEvent(int cardNo, epicsInt16 eventNum, epicsUInt32 timeNum);
void evrSend(struct ErCardStruct *pCard, epicsInt16 messageSize, void *message);

#ifdef __cplusplus
}
#endif

#endif
