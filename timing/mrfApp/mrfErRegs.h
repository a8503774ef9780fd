/* Register block of the MRF Series-200 event receiver: 4096 bytes, big-endian on the bus.
 * Access only through the in_be16/in_be32 accessors (the board sees each access and the byte
 * order is explicit). */
#ifndef INC_mrfErRegs_H
#define INC_mrfErRegs_H

#include <stddef.h>
#include <stdint.h>

typedef struct MrfErRegs {
    uint16_t Control;               /* 0x00 */
    uint16_t EventRamAddr;          /* 0x02 */
    uint16_t EventRamData;          /* 0x04 */
    uint16_t OutputPulseEnables;    /* 0x06 */
    uint16_t OutputLevelEnables;    /* 0x08 */
    uint16_t TriggerEventEnables;   /* 0x0A */
    uint16_t EventCounterLo;        /* 0x0C */
    uint16_t EventCounterHi;        /* 0x0E */
    uint16_t TimeStampLo;           /* 0x10 */
    uint16_t TimeStampHi;           /* 0x12 */
    uint16_t EventFifo;             /* 0x14 */
    uint16_t EventTimeHi;           /* 0x16 */
    uint16_t DelayPulseEnables;     /* 0x18 */
    uint16_t DelayPulseSelect;      /* 0x1A */
    uint16_t PulseDelay;            /* 0x1C */
    uint16_t PulseWidth;            /* 0x1E */
    uint16_t IrqVector;             /* 0x20 */
    uint16_t IrqEnables;            /* 0x22 */
    uint16_t DBusEnables;           /* 0x24 */
    uint16_t DBusData;              /* 0x26 */
    uint16_t DelayPrescaler;        /* 0x28 */
    uint16_t EventCounterPrescaler; /* 0x2A */
    uint16_t Resvd1;                /* 0x2C */
    uint16_t FPGAVersion;           /* 0x2E */
    uint16_t Resvd3[7];             /* 0x30..0x3C */
    uint16_t FP7Map;                /* 0x3E */
    uint16_t FPMap[7];              /* 0x40..0x4C: FP0Map..FP6Map */
    uint16_t uSecDiv;               /* 0x4E */
    uint16_t ExtEventCode;          /* 0x50 */
    uint16_t ClockControl;          /* 0x52 */
    uint32_t SecondsSR;             /* 0x54 */
    uint32_t TSSec;                 /* 0x58 */
    uint32_t Resvd12;               /* 0x5C */
    uint32_t EvFIFOSec;             /* 0x60 */
    uint32_t EvFIFOEvCnt;           /* 0x64 */
    uint32_t OutputPol;             /* 0x68 */
    uint32_t ExtDelay;              /* 0x6C */
    uint32_t ExtWidth;              /* 0x70 */
    uint16_t Prescaler[3];          /* 0x74..0x78 */
    uint16_t DataBuffControl;       /* 0x7A */
    uint32_t RFPattern;             /* 0x7C */
    uint32_t FracDiv;               /* 0x80 */
    uint32_t RfDelay;               /* 0x84 */
    uint32_t RxDelay;               /* 0x88 */
    uint32_t Resvd15;               /* 0x8C */
    uint16_t UNMap[4];              /* 0x90..0x96 */
    uint32_t Resvd13;               /* 0x98 */
    uint32_t Resvd14;               /* 0x9C */
    uint32_t Resvd16[472];          /* 0xA0 */
    uint32_t DataBuffer[512];       /* 0x800 */
} MrfErRegs;

#ifdef __cplusplus
static_assert(offsetof(MrfErRegs, FP7Map) == 0x3E, "FP7Map");
static_assert(offsetof(MrfErRegs, SecondsSR) == 0x54, "SecondsSR");
static_assert(offsetof(MrfErRegs, DataBuffControl) == 0x7A, "DataBuffControl");
static_assert(offsetof(MrfErRegs, FracDiv) == 0x80, "FracDiv");
static_assert(offsetof(MrfErRegs, DataBuffer) == 0x800, "DataBuffer");
static_assert(sizeof(MrfErRegs) == 4096, "register block");
#endif

/* Control bits */
#define ER_CTL_ENABLE      0x8000
#define ER_CTL_IRQ_ENABLE  0x4000
#define ER_CTL_HEARTBEAT   0x1000
#define ER_CTL_EVENT_IRQ   0x0800
#define ER_CTL_RAM_ENABLE  0x0200
#define ER_CTL_RAM2_ACTIVE 0x0100
#define ER_CTL_BUSY        0x0080
#define ER_CTL_RAM2_SELECT 0x0040
#define ER_CTL_AUTO_INC    0x0020
#define ER_CTL_DIRQ        0x0010
#define ER_CTL_FIFO_FULL   0x0004
#define ER_CTL_FIFO_NEMPTY 0x0002
#define ER_CTL_RXVIO       0x0001
/* Setting bits kept by read-modify-write cycles; with the interrupt enable. */
#define ER_CTL_KEEP        0x8360
#define ER_CTL_KEEP_IRQ    0xC360

/* IrqEnables */
#define ER_IRQ_RXVIO  0x01
#define ER_IRQ_EVENT  0x0A
#define ER_IRQ_DIRQ   0x10
#define ER_IRQ_DBUFF  0x20

/* DataBuffControl */
#define ER_DB_SIZE     0x0FFF
#define ER_DB_ENABLED  0x1000
#define ER_DB_CHECKSUM 0x2000
#define ER_DB_RECEIVED 0x4000
#define ER_DB_ARM      0x8000

#endif
