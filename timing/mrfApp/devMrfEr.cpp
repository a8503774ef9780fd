// Device supports of the event receiver: er and erevent records, event records scanned on an
// event code, and a bi record showing the receive link's health. All go through the driver.
#include <cstdio>
#include <cstring>

#include "alarm.h"
#include "dbAccess.h"
#include "dbDefs.h"
#include "dbScan.h"
#include "devSup.h"
#include "drvMrfEr.h"
#include "epicsExport.h"
#include "epicsInterrupt.h"
#include "link.h"
#include "recGbl.h"

#include "biRecord.h"
#include "erRecord.h"
#include "ereventRecord.h"
#include "eventRecord.h"

namespace {

// Resolves a VME_IO link's card number to the driver's card structure; any other link type yields
// null, which each init routine reports as S_dev_badCard.
ErCardStruct *cardOf(const DBLINK &l)
{
    if (l.type != VME_IO)
        return nullptr;
    return ErGetCardStruct(l.value.vmeio.card);
}

/* Interrupt context: events and errors of the card to the timing layer's functions. */
void devEventFunc(ErCardStruct *pCard, epicsInt16 Event, epicsUInt32 Time)
{
    // Forwards only when the timing layer has registered a handler through ErRegisterEventHandler.
    if (pCard->EventFunc)
        pCard->EventFunc(pCard->Cardno, Event, Time);
}

void devErrorFunc(ErCardStruct *pCard, int ErrorNum)
{
    auto *prec = static_cast<erRecord *>(pCard->pRec);
    // A link error clears RXVE, so the next ErProcess passes zero to ErTaxiIrq, and copies the
    // driver's violation count into TAXI.
    if (ErrorNum == ER_ERROR_TAXI && prec) {
        prec->rxve = 0;
        prec->taxi = epicsInt32(pCard->RxvioCount);
    }
    // Messages are formatted into the card's own intMsg buffer and emitted with
    // epicsInterruptContextMessage, which is meant for interrupt context.
    if (ErDebug) {
        switch (ErrorNum) {
        case ER_ERROR_TAXI:
            snprintf(pCard->intMsg, sizeof pCard->intMsg,
                     "ER Card %d Receiver Link (Taxi) Error.  Error repetition %d...\n",
                     pCard->Cardno, int(pCard->RxvioCount));
            break;
        case ER_ERROR_HEART:
            snprintf(pCard->intMsg, sizeof pCard->intMsg, "ER Card %d Lost Heartbeat\n", pCard->Cardno);
            break;
        case ER_ERROR_LOST:
            snprintf(pCard->intMsg, sizeof pCard->intMsg, "ER Card %d Event FIFO Overflow\n", pCard->Cardno);
            break;
        case ER_ERROR_DBUFF:
            snprintf(pCard->intMsg, sizeof pCard->intMsg, "ER Card %d Data Stream Checksum Error\n",
                     pCard->Cardno);
            break;
        default:
            snprintf(pCard->intMsg, sizeof pCard->intMsg, "ER Card %d Invalid Error Code = %d.\n",
                     pCard->Cardno, ErrorNum);
        }
        epicsInterruptContextMessage(pCard->intMsg);
    }
    // Only the four known error codes reach the registered handler; any other code is at most
    // reported.
    switch (ErrorNum) {
    case ER_ERROR_TAXI: case ER_ERROR_HEART: case ER_ERROR_LOST: case ER_ERROR_DBUFF:
        if (pCard->ErrorFunc)
            pCard->ErrorFunc(pCard->Cardno, ErrorNum);
        break;
    default:
        break;
    }
}

/* --- er --- */

long ErProcess(erRecord *prec);

long ErInitRecord(erRecord *prec)
{
    if (ErDebug)
        printf("devMrfEr::ErInitRecord(%s) entered\n", prec->name);
    std::strcpy(prec->busd, "Unavailable");
    ErCardStruct *pCard = cardOf(prec->out);
    if (!pCard) {
        recGblRecordError(S_dev_badCard, prec, "devMrfEr::ErInitErRec() Invalid card number");
        return S_dev_badCard;
    }
    // Only one er record may claim a card; pRec, set below, is also how devErrorFunc finds the
    // record to update.
    if (pCard->pRec) {
        recGblRecordError(S_dev_badCard, prec, "devMrfEr::ErInitErRec() onlyone record allowed per card");
        return S_dev_badCard;
    }
    std::memset(prec->busd, 0, sizeof prec->busd);
    const int n = sizeof prec->busd; // at most 39 characters and the terminator
    // The description follows the driver's form factor and is cut to fit BUSD. For PMC cards Slot
    // packs bus, device and function in bits 8-15, 3-7 and 0-2, so Slot 0x0A18 prints @10/3/0.
    if (pCard->FormFactor == ER_FORM_VME)
        snprintf(prec->busd, n, "VME Card %i, Slot %i, IRQ %i (Vect 0x%02x)", pCard->Cardno,
                 pCard->Slot, pCard->IrqLevel, unsigned(pCard->IrqVector));
    else if (pCard->FormFactor == ER_FORM_EMBEDDED)
        snprintf(prec->busd, n, "Embedded Card %i, IRQ %i (Vect 0x%02x)", pCard->Cardno,
                 pCard->IrqLevel, unsigned(pCard->IrqVector));
    else
        snprintf(prec->busd, n, "PMC Card %i @%u/%u/%u, IRQ 0x%x", pCard->Cardno,
                 unsigned(pCard->Slot >> 8) & 0xFF, unsigned(pCard->Slot >> 3) & 0x1F,
                 unsigned(pCard->Slot) & 7, unsigned(pCard->IrqVector));
    // Record and card are linked both ways before the handlers are registered, so an error
    // arriving right after registration already finds the record.
    prec->dpvt = pCard;
    pCard->pRec = prec;
    ErRegisterDevEventHandler(pCard, devEventFunc);
    ErRegisterDevErrorHandler(pCard, devErrorFunc);
    // Every I/O scan entry of the card is set up here; event records later hand these out through
    // ErEpicsEventGetIoScan.
    for (auto &s : pCard->IoScanPvt)
        scanIoInit(&s);
    // Processing once at init writes the record's configured fields to the card.
    ErProcess(prec);
    return 0;
}

long ErProcess(erRecord *prec)
{
    auto *pCard = static_cast<ErCardStruct *>(prec->dpvt);
    // Without a card, PACT stays TRUE so the record is not processed again.
    if (!pCard) {
        prec->pact = TRUE;
        return -1;
    }
    if (ErDebug)
        printf("devMrfEr: ErProcess (%s) entered\n", prec->name);
    // Card writes happen under CardLock, which the erevent and bi supports also take.
    epicsMutexLock(pCard->CardLock);
    // Master enable is turned off before the settings are written and turned on only after all of
    // them are written, each time only when the card's state differs from ENAB.
    if (!prec->enab && ErMasterEnableGet(pCard))
        ErMasterEnableSet(pCard, 0);

    // Channels are written by index from per-channel fields: seven TRGn, fourteen OTPn with their
    // delay, width and polarity fields, eight OTnB and seven OTLn.
    const epicsEnum16 trg[] = {prec->trg0, prec->trg1, prec->trg2, prec->trg3, prec->trg4, prec->trg5, prec->trg6};
    for (int i = 0; i < 7; ++i)
        ErSetTrg(pCard, i, trg[i]);
    ErSetTickPre(pCard, prec->pres);
    const epicsEnum16 otp[] = {prec->otp0, prec->otp1, prec->otp2, prec->otp3, prec->otp4, prec->otp5, prec->otp6,
                               prec->otp7, prec->otp8, prec->otp9, prec->otpa, prec->otpb, prec->otpc, prec->otpd};
    const epicsUInt32 otd[] = {prec->ot0d, prec->ot1d, prec->ot2d, prec->ot3d, prec->ot4d, prec->ot5d, prec->ot6d,
                               prec->ot7d, prec->ot8d, prec->ot9d, prec->otad, prec->otbd, prec->otcd, prec->otdd};
    const epicsUInt16 otw[] = {prec->ot0w, prec->ot1w, prec->ot2w, prec->ot3w, prec->ot4w, prec->ot5w, prec->ot6w,
                               prec->ot7w, prec->ot8w, prec->ot9w, prec->otaw, prec->otbw, prec->otcw, prec->otdw};
    const epicsEnum16 otpol[] = {prec->ot0p, prec->ot1p, prec->ot2p, prec->ot3p, prec->ot4p, prec->ot5p, prec->ot6p,
                                 prec->ot7p, prec->ot8p, prec->ot9p, prec->otap, prec->otbp, prec->otcp, prec->otdp};
    for (int i = 0; i < 14; ++i)
        ErSetOtp(pCard, i, otp[i], otd[i], otw[i], otpol[i]);
    const epicsEnum16 otb[] = {prec->ot0b, prec->ot1b, prec->ot2b, prec->ot3b, prec->ot4b, prec->ot5b, prec->ot6b, prec->ot7b};
    for (int i = 0; i < 8; ++i)
        ErSetOtb(pCard, i, otb[i]);
    const epicsEnum16 otl[] = {prec->otl0, prec->otl1, prec->otl2, prec->otl3, prec->otl4, prec->otl5, prec->otl6};
    for (int i = 0; i < 7; ++i)
        ErSetOtl(pCard, i, otl[i]);
    // Each of the four DGn groups is written as one call with its five fields.
    ErSetDg(pCard, 0, prec->dg0e, prec->dg0d, prec->dg0w, prec->dg0c, prec->dg0p);
    ErSetDg(pCard, 1, prec->dg1e, prec->dg1d, prec->dg1w, prec->dg1c, prec->dg1p);
    ErSetDg(pCard, 2, prec->dg2e, prec->dg2d, prec->dg2w, prec->dg2c, prec->dg2p);
    ErSetDg(pCard, 3, prec->dg3e, prec->dg3d, prec->dg3w, prec->dg3c, prec->dg3p);
    ErSetDirq(pCard, prec->dvme, prec->dvmd, prec->dvmc);
    const epicsUInt16 fps[] = {prec->fps0, prec->fps1, prec->fps2, prec->fps3, prec->fps4, prec->fps5, prec->fps6};
    for (int i = 0; i < 7; ++i)
        ErSetFPMap(pCard, i, fps[i]); // a rejected map leaves the port as it was
    ErTaxiIrq(pCard, prec->rxve);

    // PLOK is 1 when ErCheckTaxi returns zero.
    prec->plok = ErCheckTaxi(pCard) ? 0 : 1;
    // RXVR is a one-shot request: it zeroes the driver's violation count and clears itself, so
    // later processing keeps counting.
    if (prec->rxvr) {
        prec->rxvr = 0;
        pCard->RxvioCount = 0;
    }
    prec->taxi = epicsInt32(pCard->RxvioCount);
    prec->fpgv = ErGetFpgaVersion(pCard);
    if (prec->enab && !ErMasterEnableGet(pCard))
        ErMasterEnableSet(pCard, 1);
    epicsMutexUnlock(pCard->CardLock);
    prec->udf = FALSE;
    return 0;
}

/* --- erevent --- */

long ErEventInitRecord(ereventRecord *prec)
{
    if (ErDebug)
        printf("devMrfEr::ErEventInitRec(%s)\n", prec->name);
    ErCardStruct *pCard = cardOf(prec->out);
    if (!pCard) {
        recGblRecordError(S_dev_badCard, prec, "devMrfEr::ErEventInitRec() invalid card number in OUT field");
        return S_dev_badCard;
    }
    prec->dpvt = pCard;
    // LENM of -1 marks that the record owns no event RAM entry yet, so the first enabled process
    // takes the changed-number path.
    prec->lenm = -1;
    prec->lout = 0;
    return 0;
}

long ErEventProcess(ereventRecord *prec)
{
    auto *pCard = static_cast<ErCardStruct *>(prec->dpvt);
    if (!pCard) {
        prec->pact = TRUE;
        return -1;
    }
    // Tracing prints when the record's TPRO or ErDebug exceeds 10.
    const bool trace = prec->tpro > 10 || ErDebug > 10;
    if (trace)
        printf("ErEventProc(%s) entered.  ENAB = %s\n", prec->name, prec->enab ? "True" : "False");
    // Only codes 1 to 255 are written to the event table; code 0 and out-of-range numbers never
    // touch it.
    auto inRam = [](epicsInt32 e) { return e > 0 && e < 256; };
    bool changed = false;
    epicsUInt16 mask = 0;
    epicsMutexLock(pCard->CardLock);
    if (prec->enab) {
        const epicsEnum16 outs[] = {prec->out0, prec->out1, prec->out2, prec->out3, prec->out4,
                                    prec->out5, prec->out6, prec->out7, prec->out8, prec->out9,
                                    prec->outa, prec->outb, prec->outc, prec->outd};
        // Bit i of the mask is output i and bit 15 requests a VME interrupt: OUT0, OUT2 and VME
        // set give 0x8005.
        for (int i = 0; i < 14; ++i)
            if (outs[i])
                mask |= epicsUInt16(1u << i);
        if (prec->vme)
            mask |= 0x8000;
        if (trace)
            printf("ErEventProc(%s) New RAM mask is 0x%4.4X\n", prec->name, mask);
        // Same event number: the table entry is rewritten only when the mask differs from LOUT,
        // which is updated even when the number is outside the table.
        if (prec->enm == prec->lenm) {
            if (epicsInt32(mask) != prec->lout) {
                prec->lout = mask;
                if (inRam(prec->enm)) {
                    pCard->ErEventTab[prec->enm] = mask;
                    changed = true;
                }
            }
        } else {
            if (trace)
                printf("ErEventProc(%s) event number changed %d-%d\n", prec->name, int(prec->lenm), int(prec->enm));
            // New event number: the old entry is cleared before the new one is filled, so the
            // outputs follow only the current code.
            if (inRam(prec->lenm)) {
                pCard->ErEventTab[prec->lenm] = 0;
                changed = true;
            }
            prec->lenm = prec->enm;
            prec->lout = mask;
            if (inRam(prec->enm)) {
                pCard->ErEventTab[prec->enm] = mask;
                changed = true;
            }
        }
    } else {
        // Disabling clears the owned entry, forgets the number and raises a minor STATE alarm;
        // with mask 0 no interrupt is enabled.
        if (inRam(prec->lenm)) {
            pCard->ErEventTab[prec->lenm] = 0;
            changed = true;
        }
        prec->lenm = -1;
        recGblSetSevr(prec, STATE_ALARM, MINOR_ALARM);
    }
    // The table is pushed to the card only when an entry changed; a set bit 15 also enables the
    // card's event interrupt first.
    if (changed) {
        if (mask & 0x8000)
            ErEventIrq(pCard, 1);
        if (trace)
            printf("ErEventProc(%s) updating Event RAM\n", prec->name);
        ErUpdateRam(pCard, pCard->ErEventTab);
    }
    epicsMutexUnlock(pCard->CardLock);
    // A number outside 0 to 255 raises a major HW_LIMIT alarm; the table holds no entry for it.
    if (prec->enm < 0 || prec->enm > 255)
        recGblSetSevr(prec, HW_LIMIT_ALARM, MAJOR_ALARM);
    if (trace)
        printf("ErEventProc(%s) I/O operations complete\n", prec->name);
    return 0;
}

/* --- event --- */

long ErEpicsEventInitRec(eventRecord *prec)
{
    ErCardStruct *pCard = cardOf(prec->inp);
    if (!pCard) {
        recGblRecordError(S_dev_badCard, prec, "devMrfEr::ErEpicsEventInitRec() invalid card number in INP field");
        return S_dev_badCard;
    }
    // The INP signal is the event number and selects the card's IoScanPvt entry this record is
    // scanned on.
    int ev = prec->inp.value.vmeio.signal;
    if (ev < 1 || ev > 256) {
        recGblRecordError(S_dev_badCard, prec, "devMrfEr::ErEpicsEventInitRec() invalid signal number in INP field");
        return S_dev_badCard;
    }
    if (ErDebug)
        printf("ErEpicsEventInitRec(%s) Card %d, Event %d\n", prec->name, pCard->Cardno, ev);
    prec->dpvt = &pCard->IoScanPvt[ev];
    return 0;
}

long ErEpicsEventGetIoScan(int, eventRecord *prec, IOSCANPVT *ppvt)
{
    auto *p = static_cast<IOSCANPVT *>(prec->dpvt);
    // An entry not yet set up by scanIoInit is refused with S_dev_badCard.
    if (!p || !*p)
        return S_dev_badCard;
    *ppvt = *p;
    return 0;
}

/* --- bi: receive link health --- */

long ErEpicsBiInitRec(biRecord *prec)
{
    ErCardStruct *pCard = cardOf(prec->inp);
    if (!pCard) {
        recGblRecordError(S_dev_badCard, prec, "devMrfEr::ErEpicsBiInitRec() invalid card number in INP field");
        return S_dev_badCard;
    }
    if (ErDebug)
        printf("ErEpicsBiInitRec(%s) Card %d\n", prec->name, pCard->Cardno);
    prec->dpvt = pCard;
    return 0;
}

long ErEpicsBiProcess(biRecord *prec)
{
    auto *pCard = static_cast<ErCardStruct *>(prec->dpvt);
    if (!pCard) {
        prec->pact = TRUE;
        return -1;
    }
    epicsMutexLock(pCard->CardLock);
    // VAL is 1 when ErCheckTaxi returns zero.
    prec->val = ErCheckTaxi(pCard) ? 0 : 1;
    epicsMutexUnlock(pCard->CardLock);
    prec->udf = FALSE;
    // Returning 2 tells the bi record not to convert RVAL, so the VAL set here is kept.
    return 2;
}

// Casts any routine to DEVSUPFUN for the positional dset tables below.
template <class F> DEVSUPFUN dfn(F f) { return reinterpret_cast<DEVSUPFUN>(f); }

// Five routine slots after number, matching the count 5 each table declares; the event support
// fills get_ioint_info and has no process routine.
struct Dset5 {
    long number;
    DEVSUPFUN report, init, init_record, get_ioint_info, process;
};

} // namespace

extern "C" {

// Replaces any handler already registered for the card; an unknown card number prints a message
// and returns -1.
int ErRegisterEventHandler(int Card, USER_EVENT_FUNC func)
{
    if (ErDebug)
        printf("ErRegisterEventHandler(%d, %p)\n", Card, reinterpret_cast<void *>(func));
    ErCardStruct *pCard = ErGetCardStruct(Card);
    if (!pCard) {
        printf("ErRegisterEventHandler() called with invalid card number (%d)\n", Card);
        return -1;
    }
    pCard->EventFunc = func;
    return 0;
}

// Same as ErRegisterEventHandler, for the handler that devErrorFunc forwards the four known error
// codes to.
int ErRegisterErrorHandler(int Card, USER_ERROR_FUNC func)
{
    if (ErDebug)
        printf("ErRegisterErrorHandler(%d, %p)\n", Card, reinterpret_cast<void *>(func));
    ErCardStruct *pCard = ErGetCardStruct(Card);
    if (!pCard) {
        printf("ErRegisterErrorHandler() called with invalid card number (%d)\n", Card);
        return -1;
    }
    pCard->ErrorFunc = func;
    return 0;
}

// The er support's init slot runs the driver's ErFinishDrvInit.
Dset5 devMrfEr = {5, nullptr, dfn(ErFinishDrvInit), dfn(ErInitRecord), nullptr, dfn(ErProcess)};
Dset5 devMrfErevent = {5, nullptr, nullptr, dfn(ErEventInitRecord), nullptr, dfn(ErEventProcess)};
Dset5 devMrfErEpicsEvent = {5, nullptr, nullptr, dfn(ErEpicsEventInitRec), dfn(ErEpicsEventGetIoScan), nullptr};
Dset5 devMrfErEpicsBi = {5, nullptr, nullptr, dfn(ErEpicsBiInitRec), nullptr, dfn(ErEpicsBiProcess)};

epicsExportAddress(dset, devMrfEr);
epicsExportAddress(dset, devMrfErevent);
epicsExportAddress(dset, devMrfErEpicsEvent);
epicsExportAddress(dset, devMrfErEpicsBi);

} // extern "C"
