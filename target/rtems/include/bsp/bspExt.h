/* Extensions of the board support: probing memory for a bus error. */
#ifndef INC_bsp_bspExt_H
#define INC_bsp_bspExt_H

#include <rtems.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes one access of size 1, 2 or 4 at addr: a write of *pval, or a read into *pval. The
 * bytes move as they lie on the bus; the caller decodes their order. RTEMS_SUCCESSFUL, or
 * RTEMS_INVALID_ADDRESS when the access ends in a bus error (nothing answered), or
 * RTEMS_INVALID_SIZE. */
rtems_status_code bspExtMemProbe(void *addr, int write, int size, void *pval);

#ifdef __cplusplus
}
#endif

#endif
