/* drvPciPexo: the pexo PCIe corrector board's BAR 0, registered as the bus-mapped device
 * "pexo0.0" at driver initialisation, and the channel DAC write. */
#ifndef INC_drvPciPexo_H
#define INC_drvPciPexo_H

#include "epicsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The board's FPGA carries its maker's vendor ID. */
#define PEXO_PCI_VENDOR_ID 0x10ee
#define PEXO_PCI_DEVICE_ID 0x1000
#define PEXO_DEVICE_NAME   "pexo0.0"
#define PEXO_CHANNELS      16
/* Channel n's DAC setting: 32 bits, little-endian. */
#define PEXO_DAC_OFFSET(n) ((n) * 0x40)

long pexo_init(void);
long pexo_report(int level);

/* card must be NULL (one board); 0, or -1 for a card, a channel out of 0..15 or no board. */
int drvPciPexoVexaSetDAC(void *card, int dac_channel, epicsInt32 dac_val);

#ifdef __cplusplus
}
#endif

#endif
