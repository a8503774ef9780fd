/* Driver of the MRF Series-200 event receiver (VME, PMC and embedded forms): configuration,
 * interrupt handling and register-level operations; the handler contract of the layers above.
 *
 * Handlers run in interrupt context and must not block:
 *   DevEventFunc(card, event 1..255 or 256 for the delayed interrupt, 24-bit FIFO time)
 *   DevErrorFunc(card, 1 receive violation | 2 heartbeat lost | 3 FIFO overflow | 5 checksum)
 *   DevDBuffFunc(card, size in bytes, the card's DataBuffer copy)
 */
#ifndef INC_drvMrfEr_H
#define INC_drvMrfEr_H

#include <stdint.h>

#include "dbScan.h"
#include "epicsTypes.h"
#include "ellLib.h"
#include "epicsMutex.h"
#include "mrfErRegs.h"

#define ER_MAX_CARD 20
#define ER_EVENT_DIRQ 256
#define ER_ERROR_TAXI 1
#define ER_ERROR_HEART 2
#define ER_ERROR_LOST 3
#define ER_ERROR_DBUFF 5

#define ER_FORM_VME 0
#define ER_FORM_PMC 1
#define ER_FORM_EMBEDDED 2

#ifdef __cplusplus
extern "C" {
#endif

struct ErCardStruct;
typedef void (*DEV_EVENT_FUNC)(struct ErCardStruct *pCard, epicsInt16 Event, epicsUInt32 Time);
typedef void (*DEV_ERROR_FUNC)(struct ErCardStruct *pCard, int ErrorNum);
typedef void (*DEV_DBUFF_FUNC)(struct ErCardStruct *pCard, epicsInt16 Size, void *Buffer);
typedef void (*USER_EVENT_FUNC)(int Card, epicsInt16 Event, epicsUInt32 Time);
typedef void (*USER_ERROR_FUNC)(int Card, int ErrorNum);
typedef void (*USER_DBUFF_FUNC)(int Card, epicsInt16 Size, void *Buffer);

typedef struct ErCardStruct {
    ELLNODE Link;
    void *pRec;                 /* the card's er record */
    epicsInt16 Cardno;
    epicsInt16 Slot;
    int IrqVector;
    int IrqLevel;
    volatile MrfErRegs *pEr;
    epicsMutexId CardLock;
    DEV_EVENT_FUNC DevEventFunc;
    DEV_ERROR_FUNC DevErrorFunc;
    DEV_DBUFF_FUNC DevDBuffFunc;
    USER_EVENT_FUNC EventFunc;
    USER_ERROR_FUNC ErrorFunc;
    USER_DBUFF_FUNC DBuffFunc;
    epicsUInt32 RxvioCount;
    epicsUInt16 DBuffSize;
    int DBuffError;
    IOSCANPVT DBuffReady;
    epicsUInt16 ErEventTab[256];
    IOSCANPVT IoScanPvt[257];
    epicsUInt32 DataBuffer[512];
    char intMsg[256];
    char FormFactor;
    /* A receive violation acknowledged by the interrupt handler and not yet seen through
     * ErCheckTaxi: the link health shows it until a record has read it. */
    volatile int RxvioPending;
} ErCardStruct;

extern int ErDebug;
extern int drvMrfErFlag;

int ErConfigure(int Card, epicsUInt32 CardAddress, epicsUInt32 IrqVector, epicsUInt32 IrqLevel,
                int FormFactor);
ErCardStruct *ErGetCardStruct(int Card);
/* The first configured card and the one after pCard (null at the end). */
ErCardStruct *ErFirstCard(void);
ErCardStruct *ErNextCard(ErCardStruct *pCard);

int ErRegisterEventHandler(int Card, USER_EVENT_FUNC func);
int ErRegisterErrorHandler(int Card, USER_ERROR_FUNC func);
void ErRegisterDevEventHandler(ErCardStruct *pCard, DEV_EVENT_FUNC func);
void ErRegisterDevErrorHandler(ErCardStruct *pCard, DEV_ERROR_FUNC func);
void ErRegisterDevDBuffHandler(ErCardStruct *pCard, DEV_DBUFF_FUNC func);

int ErGetTicks(int Card, epicsUInt32 *Ticks);
int ErCheckTaxi(ErCardStruct *pCard);
int ErMasterEnableGet(ErCardStruct *pCard);
void ErMasterEnableSet(ErCardStruct *pCard, int Enable);
epicsUInt16 ErGetFpgaVersion(ErCardStruct *pCard);
epicsUInt32 ErGetSecondsSR(ErCardStruct *pCard);
int ErGetRamStatus(ErCardStruct *pCard, int RamNumber);

void ErEnableDBuff(ErCardStruct *pCard, int Enable);
void ErDBuffIrq(ErCardStruct *pCard, int Enable);
void ErTaxiIrq(ErCardStruct *pCard, int Enable);
void ErEventIrq(ErCardStruct *pCard, int Enable);
epicsUInt16 ErEnableIrq(ErCardStruct *pCard, epicsUInt16 Mask);
int ErRestart(ErCardStruct *pCard);

void ErSetTrg(ErCardStruct *pCard, int Channel, int Enable);
void ErSetOtl(ErCardStruct *pCard, int Channel, int Enable);
void ErSetOtb(ErCardStruct *pCard, int Channel, int Enable);
void ErSetTickPre(ErCardStruct *pCard, epicsUInt16 Counts);
int ErSetFPMap(ErCardStruct *pCard, int Port, epicsUInt16 Map);
void ErSetOtp(ErCardStruct *pCard, int Channel, int Enable, epicsUInt32 Delay,
              epicsUInt32 Width, int Pol);
void ErSetDg(ErCardStruct *pCard, int Channel, int Enable, epicsUInt32 Delay, epicsUInt32 Width,
             epicsUInt16 Prescaler, int Pol);
void ErSetDirq(ErCardStruct *pCard, int Enable, epicsUInt16 Delay, epicsUInt16 Prescaler);

void ErProgramRam(ErCardStruct *pCard, epicsUInt16 *RamBuf, int RamNumber);
void ErEnableRam(ErCardStruct *pCard, int RamNumber);
void ErUpdateRam(ErCardStruct *pCard, epicsUInt16 *RamBuf);
void ErFlushFifo(ErCardStruct *pCard);
/* 0, or -1 when the card never ended its RAM clear (reported). */
int ErResetAll(ErCardStruct *pCard);

long ErFinishDrvInit(int AfterRecordInit);
long ErDrvInit(void);
void ErRebootFunc(void);
long ErDrvReport(int level);
void ErIrqHandler(ErCardStruct *pCard);
int cfEnableIntr(void);
int cfDisableIntr(void);

/* The console diagnostic (ER shell command). */
int ER(void);

/* Embedded form: the edge-port interrupt controller's byte block (icr01 at +0x0C41 of the
 * block at 0x40000000, eppar..epfr at 0x40130001..6). Null: no embedded form on this board. */
extern volatile uint8_t *ErEmbeddedIcr;
extern volatile uint8_t *ErEmbeddedEport;

#ifdef __cplusplus
}
#endif

#endif
