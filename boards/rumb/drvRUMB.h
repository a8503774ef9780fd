/* The rumb VME monitor board: 32 analog channels (data, auto-range code, AC value) and a status
 * word, polled in A24. */
#ifndef INC_drvRUMB_H
#define INC_drvRUMB_H

#include <stdint.h>

#include "ellLib.h"
#include "epicsMutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RUMB_MAP {
    volatile uint32_t data[32];
    volatile uint32_t range[8];
    volatile uint32_t ac[16];
    volatile uint32_t reset;
    volatile uint32_t mode_control;
    volatile uint32_t status;
    volatile uint32_t pad;
    volatile uint32_t diag_mode;
    volatile uint32_t padding[3];
} RUMB_MAP;

/* mode_control and status bits */
#define RUMB_FAST_SCAN   0x1
#define RUMB_FW_REV      0x2
#define RUMB_LITTLE_END  0x4
#define RUMB_CAL_DONE    0x8

typedef struct RUMBCNFG {
    ELLNODE node;
    RUMB_MAP *pRUMB;
    uint16_t card;
    uint16_t present;
    uint16_t registered;
    unsigned long bus_addr;
    float fw_version[32];
    epicsMutexId lock;      /* read-modify-write of mode_control */
} RUMBCNFG;
typedef RUMBCNFG *RUMB_ID;

extern int RUMB_DRV_DEBUG;

int RUMB_config(int16_t card, unsigned long a24addr);
RUMB_ID RUMB_find(int card);
int RUMB_present(int card);
int RUMB_get_adrs(int card, RUMB_MAP **address);
int RUMB_version(int card, int *version);
long RUMB_report(int level);
long RUMB_init(void);
/* mode_control = ((status & 7) & ~clear) | set, under the card's lock when the address is a
 * configured board's. */
void RUMB_changeMode(RUMB_MAP *map, uint32_t clear, uint32_t set);

int RUMB_setAnalogChData(unsigned long address);
int RUMB_setFirmwareRev(unsigned long address);
int RUMB_setNormalScan(unsigned long address);
int RUMB_setFastScan(unsigned long address);
int RUMB_setBigEndian(unsigned long address);
int RUMB_setLittleEndian(unsigned long address);
int RUMB_setModeMask(unsigned long address);
int RUMB_resetMode(unsigned long address);
int RUMB_testMem(unsigned long address);
int checkStatus(unsigned long address);

#ifdef __cplusplus
}
#endif

#endif
