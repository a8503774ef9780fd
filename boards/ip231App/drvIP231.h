/* The Acromag IP231 DAC module (8 or 16 channels of 16 bits), with its per-channel calibration.
 * Cards are created by name from the start-up script; writers are the record threads and the
 * per-pulse thread. */
#ifndef INC_drvIP231_H
#define INC_drvIP231_H

#include <stdint.h>

#include "ellLib.h"
#include "epicsMutex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The module's I/O space (16-bit big-endian registers). */
typedef struct IP231_HW_MAP {
    volatile uint16_t data[16];
    volatile uint16_t transMode;
    volatile uint16_t simulMode;
    volatile uint16_t simulTrig;
    volatile uint16_t writeStatus;
    volatile uint16_t controlReg;
    volatile uint8_t eepromStatus;
    volatile uint8_t eepromControl;
    volatile uint16_t unUsed[10];
    volatile uint8_t calData[64];
} IP231_HW_MAP;

typedef struct IP231_CARD {
    ELLNODE node;
    epicsMutexId lock;
    char *cardname;
    uint16_t carrier, slot;
    uint32_t num_chnl;
    uint32_t dac_mode;          /* 0 transparent, 1 simultaneous */
    IP231_HW_MAP *pHardware;
    double adj_offset[16];
    double adj_slope[16];
    char debug_msg[256];
} IP231_CARD;
typedef IP231_CARD *IP231_ID;

/* Polls of the write-status bit before a write gives up (about 10 ms on the VME bus). */
#define IP231_READY_POLLS 10000

extern int IP231_DRV_DEBUG;

int ip231Create(char *cardname, uint16_t carrier, uint16_t slot, char *dacmode);
IP231_ID ip231GetByName(char *cardname);
IP231_ID ip231GetByLocation(uint16_t carrier, uint16_t slot);
int ip231Write(IP231_ID card, uint16_t channel, int value);
int ip231Read(IP231_ID card, uint16_t channel, int *value);
void ip231SimulTrigger(IP231_ID card);
void ip231SimulTriggerByName(char *cardname);
int IP231_EPICS_Report(int level);

#ifdef __cplusplus
}
#endif

#endif
