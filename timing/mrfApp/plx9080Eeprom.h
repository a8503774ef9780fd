/* The PMC event receiver's PLX bridge: its interrupt hook on a shared PCI line, its 93Cxx
 * serial configuration EEPROM, and the fix-up of the EEPROM's subsystem IDs. */
#ifndef INC_plx9080Eeprom_H
#define INC_plx9080Eeprom_H

#include <stdio.h>

#include <bsp/irq.h>

#ifdef __cplusplus
extern "C" {
#endif

int pmc_irq_install(rtems_irq_number line, rtems_irq_hdl handler, rtems_irq_hdl_param arg);
int pmc_isr_uninstall(rtems_irq_number line, rtems_irq_hdl handler, rtems_irq_hdl_param arg);

long plx9080_ee_init(int instance, int plxType, int eeType);
long plx9080_ee_read(long address, FILE *f);
long plx9080_ee_write(int address, int value);
long plx9080_ee_write_from_file(char *name);
/* 0, or -1 when the bridge never ends its reload (reported). */
long plx9080_ee_reload(void);

int evrEEPROMFixup(int instance, int doit);

#ifdef __cplusplus
}
#endif

#endif
