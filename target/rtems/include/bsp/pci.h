/* The board's PCI configuration access; see <rtems/pci.h>. */
#ifndef INC_bsp_pci_H
#define INC_bsp_pci_H
#include <rtems/pci.h>
#endif
