// Event receiver card 0 for the timing driver. This build carries no event receiver driver:
// there is no card, so the timing task ends at start-up and patterns come only from the
// pattern simulator.
#include "drvEvrCard.h"

extern "C" {

struct ErCardStruct *evrCardFind(void) { return nullptr; }
epicsUInt32 evrCardTicks(void) { return 0; }
int evrCardDBuffError(struct ErCardStruct *) { return 0; }
IOSCANPVT evrCardIoScan(struct ErCardStruct *, int) { return nullptr; }
void evrCardHook(struct ErCardStruct *, EVR_DBUFF_FUNC, EVR_EVENT_FUNC) {}
void evrCardReport(struct ErCardStruct *) {}
epicsUInt32 evrCardSecondsSR(struct ErCardStruct *) { return 0; }

}
