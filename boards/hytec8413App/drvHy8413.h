/* The Hytec IP-ADC-8413 (16 channels of 16 bits): the card registry (creation by name from the
 * start-up script, look-ups, the record link parser, calibration switching) and the module
 * driver (initialisation, calibration read-out, register helpers, report). */
#ifndef INC_drvHy8413_H
#define INC_drvHy8413_H

#include <stdint.h>

#include "dbScan.h"
#include "ellLib.h"
#include "epicsMutex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the length of chan_as below, so valid channel indices run 0..15. */
#define HYTEC_MAX_CHAN 16

/* Calibration state of one channel; each row of gain_a holds the five words in the order
   drvHy8413_cal_adc takes as g[5]. */
typedef struct hytec_ipmCalChan_s {
    uint16_t init;          /* calibration words read and usable */
    uint16_t enb;           /* correction switched on */
    uint16_t gain_a[2][5];  /* [0] two's complement, [1] offset binary */
} hytec_ipmCalChan_s;

typedef struct hytec_ipmCal_s {
    /* The values match hy8413CalNone, hy8413Cal3Point and hy8413Cal5Point in hy8413Cal.h. */
    uint16_t type;          /* 0 none, 1 3-point, 2 5-point */
    uint16_t enb;           /* calibration data present */
    int16_t npts;
    hytec_ipmCalChan_s chan_as[HYTEC_MAX_CHAN];
} hytec_ipmCal_s;

/* ID PROM image as 16-bit words: 16 named words plus 48 pack-specific ones make 64, the same 0..63
   word range hytecCheckLink allows li records. */
typedef struct hytec_ipac_idProm_s {
    uint16_t asciiI, asciiP, asciiA, asciiC;
    uint16_t manufacturerId, modelId, revision, reserved;
    uint16_t driverIdLow, driverIdHigh, bytesUsed, CRC;
    uint16_t calType, serialNo, spare, WLO;
    uint16_t packSpecific_a[48];
} hytec_ipac_idProm_s;

/* Per-card state kept in a list through node; node comes first, so a list node pointer and a card
   pointer share one address. */
typedef struct hytec_ipmConfig_s {
    ELLNODE node;
    uint16_t carrier, slot;
    uint16_t model, serialNo, rev;
    char *name_c;
    uint16_t range, mode, format;
    /* Error counters, one per kind of failure. */
    struct { uint16_t cnt, tmo, inv_data, old_data, too_many_int; } err_cnt_s;
    uint16_t nchan;
    unsigned long init;
    uint8_t intHandler;
    int arm, intLevel;
    epicsMutexId lock;      /* read-modify-write of the control registers */
    uint8_t intVec;
    /* Base of the I/O space; the HY8413_* enum below gives word offsets from it. */
    volatile uint16_t *io_p;
    volatile hytec_ipac_idProm_s *id_pu;
    volatile void *mem_p;
    hytec_ipmCal_s cal_s;
    /* The second index spans 16 entries, the same 0..15 range hytecCheckLink allows bi and bo bit
       numbers. */
    IOSCANPVT biScan_a[2][16];
    IOSCANPVT mbbiScan_a[16];
    IOSCANPVT calEnbScan;
    struct { uint16_t state; IOSCANPVT ioscanpvt; } fifo_s;
    void (*rtn_s[4])(void);
} hytec_ipmConfig_s;
/* Cards are handed around by pointer; a null IPADC_ID means no card. */
typedef hytec_ipmConfig_s *IPADC_ID;

/* ReadCSR..ReadDATA take the values 0..5 in the same order as hytecReg, so a parsed register
   number equals its Read code; the Set codes start at 6 and have no DATA entry. */
typedef enum {
    ReadCSR = 0, ReadACR, ReadIO, ReadID, ReadCAL, ReadDATA,
    SetCSR, SetACR, SetIO, SetID, SetCAL
} hytec_func_te;

/* Per-record private data: the card, the number from the link in i, the element count, the record
   type and the chosen function. */
typedef struct hytec_devicePvt_s {
    IPADC_ID card_ps;
    int16_t i;
    uint16_t nelm;
    uint16_t recType;       /* hytecRecType */
    hytec_func_te func;
    long status;
} hytec_devicePvt_s;

/* Word offsets of the registers in the I/O space. */
enum { HY8413_CSR = 0, HY8413_CLK = 3, HY8413_VEC = 4, HY8413_DATA = 8, HY8413_ACR = 26 };

extern int debugHy8413;
extern int debugDevHy8413;

long ip8413Create(const char *name, uint16_t carrier, uint16_t slot, unsigned long mask, uint8_t vector);
long hytec_ipmAdd(const char *name, uint16_t carrier, uint16_t slot, uint16_t model,
                  unsigned long mask, uint8_t vector);
/* Both look-ups take a registered card and give a null IPADC_ID when none matches. */
IPADC_ID hytec_ipmGetByName(const char *name);
IPADC_ID hytec_ipmGetByLoc(uint16_t carrier, uint16_t slot);
IPADC_ID hytec_ipmGetFirst(void);
long hytec_ipmCalEnb(const char *name, int16_t chan, uint16_t enb);
hytec_devicePvt_s *hytec_ipmInitDev(const char *recName, uint16_t recType, uint16_t nelm, const char *link);
long hytec_ipmReport(int level);
void hytec_ipmIsr(int);

/* Each register helper takes the card's io_p base rather than the card itself. */
long drvHy8413_rd(volatile uint16_t *io, uint16_t chan, uint16_t *val);
long drvHy8413_ARM(volatile uint16_t *io, int val);
long drvHy8413_wt_clk_rate(volatile uint16_t *io, uint16_t val);
uint16_t drvHy8413_rd_clk_rate(volatile uint16_t *io);
long drvHy8413_wt_csr(volatile uint16_t *io, uint16_t mask, uint16_t val);
long drvHy8413_wt_acr(volatile uint16_t *io, uint16_t mask, uint16_t val);
long drvHy8413_init_sam_mode(volatile uint16_t *io);
long drvHy8413_wt_page(volatile uint16_t *io, uint16_t page);
long drvHy8413_dump_adc_data(volatile uint16_t *io);
long drvHy8413_io_report(int level);
long drvHy8413_init_driver(void);

#ifdef __cplusplus
}
#endif

#endif
