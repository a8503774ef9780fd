/* pciPexo: shell commands for commissioning the pexo corrector board on a real-time Linux
 * IOC that carries devBusMapped, drvUioPciGen and drvPciPexo. */
#ifndef INC_pciPexo_H
#define INC_pciPexo_H

#ifdef __cplusplus
extern "C" {
#endif

/* Channel n's ADC full-scale setting: 32 bits at the base + n x 64 + 36. */
#define PEXO_ADC_RANGE_OFFSET(n) ((n) * 64 + 36)
#define PEXO_ADC_RANGE_MAX       30000000

/* Finds pexo0.0 and shows its base (once); 0, or -1 when the board is not found. */
int pexoDump(void);
/* 0 when written; -1 for a channel outside 0..15, a value outside 0..30 000 000, or before
 * pexoDump found the board. */
int pexoSetAdcRange(int channel, int value);
/* Dumps count bytes (whole items of size 1, 2 or 4) from address; only inside a BAR mapped
 * by drvUioPciGen. Returns 0. */
int md(unsigned long address, int count, int size);

void pciPexoRegistrar(void);

#ifdef __cplusplus
}
#endif

#endif
