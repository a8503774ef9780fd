/* PCI configuration space of the board's PCI (and PMC) devices.
 *
 * The configuration space is little-endian as on the bus; the access functions return values
 * in the processor's order. A memory BAR's value is the local address of its region (the
 * board maps PCI memory 1:1).
 */
#ifndef INC_rtems_pci_H
#define INC_rtems_pci_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PCIBIOS_SUCCESSFUL         0x00
#define PCIBIOS_DEVICE_NOT_FOUND   0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87

#define PCI_VENDOR_ID              0x00
#define PCI_DEVICE_ID              0x02
#define PCI_COMMAND                0x04
#define PCI_STATUS                 0x06
#define PCI_CLASS_REVISION         0x08
#define PCI_HEADER_TYPE            0x0e
#define PCI_BASE_ADDRESS_0         0x10
#define PCI_BASE_ADDRESS_1         0x14
#define PCI_BASE_ADDRESS_2         0x18
#define PCI_BASE_ADDRESS_3         0x1c
#define PCI_BASE_ADDRESS_4         0x20
#define PCI_BASE_ADDRESS_5         0x24
#define PCI_SUBSYSTEM_VENDOR_ID    0x2c
#define PCI_SUBSYSTEM_ID           0x2e
#define PCI_INTERRUPT_LINE         0x3c
#define PCI_INTERRUPT_PIN          0x3d
#define PCI_BASE_ADDRESS_SPACE_IO  0x01
#define PCI_BASE_ADDRESS_MEM_MASK  (~0x0fU)
#define PCI_BASE_ADDRESS_IO_MASK   (~0x03U)

typedef struct {
    int (*read_config_byte)(unsigned char bus, unsigned char slot, unsigned char fun,
                            unsigned char offset, uint8_t *val);
    int (*read_config_word)(unsigned char bus, unsigned char slot, unsigned char fun,
                            unsigned char offset, uint16_t *val);
    int (*read_config_dword)(unsigned char bus, unsigned char slot, unsigned char fun,
                             unsigned char offset, uint32_t *val);
    int (*write_config_byte)(unsigned char bus, unsigned char slot, unsigned char fun,
                             unsigned char offset, uint8_t val);
    int (*write_config_word)(unsigned char bus, unsigned char slot, unsigned char fun,
                             unsigned char offset, uint16_t val);
    int (*write_config_dword)(unsigned char bus, unsigned char slot, unsigned char fun,
                              unsigned char offset, uint32_t val);
} pci_config_access_functions;

typedef struct {
    volatile unsigned char *pci_config_addr;
    volatile unsigned char *pci_config_data;
    const pci_config_access_functions *pci_functions;
} pci_config;

/* The board's configuration access. */
extern pci_config BSP_pci_configuration;

/* 0 and the device's place when the instance-th (from 0) device of vendor and device exists;
 * -1 otherwise. */
int pci_find_device(unsigned short vendorid, unsigned short deviceid, int instance, int *pbus,
                    int *pdev, int *pfun);

/* The configuration accesses through BSP_pci_configuration. */
int pci_read_config_byte(unsigned char bus, unsigned char slot, unsigned char fun,
                         unsigned char offset, uint8_t *val);
int pci_read_config_word(unsigned char bus, unsigned char slot, unsigned char fun,
                         unsigned char offset, uint16_t *val);
int pci_read_config_dword(unsigned char bus, unsigned char slot, unsigned char fun,
                          unsigned char offset, uint32_t *val);
int pci_write_config_byte(unsigned char bus, unsigned char slot, unsigned char fun,
                          unsigned char offset, uint8_t val);
int pci_write_config_word(unsigned char bus, unsigned char slot, unsigned char fun,
                          unsigned char offset, uint16_t val);
int pci_write_config_dword(unsigned char bus, unsigned char slot, unsigned char fun,
                           unsigned char offset, uint32_t val);

#ifdef __cplusplus
}
#endif

#endif
