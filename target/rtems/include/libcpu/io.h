/* Device register access with explicit byte order, each access followed by an I/O ordering
 * barrier, as on the PowerPC target. On the host every access goes through the simulated
 * bus, so boards with register hooks see it (<bspSim.h>); an access nothing answers is a bus
 * error: reported on standard error, a read gives all ones. */
#ifndef INC_libcpu_io_H
#define INC_libcpu_io_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The raw access: size bytes at addr, moved as they lie on the bus. 0, or -1 for a bus error
 * (a read then leaves all ones). */
int bspBusRead(const volatile void *addr, unsigned size, void *bytes);
int bspBusWrite(volatile void *addr, unsigned size, const void *bytes);

uint8_t in_8(const volatile uint8_t *addr);
void out_8(volatile uint8_t *addr, uint8_t val);
uint16_t in_be16(const volatile uint16_t *addr);
uint16_t in_le16(const volatile uint16_t *addr);
void out_be16(volatile uint16_t *addr, uint16_t val);
void out_le16(volatile uint16_t *addr, uint16_t val);
uint32_t in_be32(const volatile uint32_t *addr);
uint32_t in_le32(const volatile uint32_t *addr);
void out_be32(volatile uint32_t *addr, uint32_t val);
void out_le32(volatile uint32_t *addr, uint32_t val);

/* I/O ordering barrier; the accesses above are already ordered. */
void eieio(void);

#ifdef __cplusplus
}
#endif

#endif
