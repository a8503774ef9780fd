/* The VME bus as the board maps it: address windows per address modifier, and the VME
 * interrupt vectors.
 *
 * Mapped windows: A16 (VME 0x0000-0xFFFF), A24 (0x000000-0xFFFFFF), CR/CSR (AM 0x2F,
 * 0x000000-0xFFFFFF, 512 KiB per slot) and A32 (0x20000000-0x2FFFFFFF). Every address of a
 * window has a local address; only addresses a board claims answer (see <bspSim.h>).
 */
#ifndef INC_bsp_VME_H
#define INC_bsp_VME_H

#ifdef __cplusplus
extern "C" {
#endif

#define VME_AM_STD_SUP_ASCENDING  0x3f
#define VME_AM_STD_SUP_PGM        0x3e
#define VME_AM_STD_USR_ASCENDING  0x3b
#define VME_AM_STD_USR_PGM        0x3a
#define VME_AM_STD_SUP_DATA       0x3d
#define VME_AM_STD_USR_DATA       0x39
#define VME_AM_EXT_SUP_ASCENDING  0x0f
#define VME_AM_EXT_SUP_PGM        0x0e
#define VME_AM_EXT_USR_ASCENDING  0x0b
#define VME_AM_EXT_USR_PGM        0x0a
#define VME_AM_EXT_SUP_DATA       0x0d
#define VME_AM_EXT_USR_DATA       0x09
#define VME_AM_SUP_SHORT_IO       0x2d
#define VME_AM_USR_SHORT_IO       0x29
#define VME_AM_CSR                0x2f

/* 0 and the local address for a mapped VME address; -1 otherwise. */
int BSP_vme2local_adrs(unsigned long am, unsigned long vmeaddr, unsigned long *plocaladdr);
/* The VME address of a local address of a window; -1 when none maps it. */
int BSP_local2vme_adrs(unsigned long am, unsigned long localaddr, unsigned long *pvmeaddr);

/* VME interrupts: one handler per vector (0..255), called at interrupt level with its
 * argument and the vector, when a board raises that vector on an enabled level (1..7). */
typedef void (*BSP_VME_ISR_t)(void *usrArg, unsigned long vector);
/* 0 on success; -1 for a vector out of range or one already taken. */
int BSP_installVME_isr(unsigned long vector, BSP_VME_ISR_t handler, void *usrArg);
/* 0 on success; -1 when that handler and argument are not installed at the vector. */
int BSP_removeVME_isr(unsigned long vector, BSP_VME_ISR_t handler, void *usrArg);
BSP_VME_ISR_t BSP_getVME_isr(unsigned long vector, void **parg);
int BSP_enableVME_int_lvl(unsigned int level);
int BSP_disableVME_int_lvl(unsigned int level);

#ifdef __cplusplus
}
#endif

#endif
