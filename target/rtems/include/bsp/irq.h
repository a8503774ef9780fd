/* Interrupt lines at the board's interrupt controller. A line may carry several handlers
 * (shared); each runs at interrupt level with its argument when the line is raised and
 * enabled at the controller. */
#ifndef INC_bsp_irq_H
#define INC_bsp_irq_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int rtems_irq_number;
typedef void *rtems_irq_hdl_param;
typedef void (*rtems_irq_hdl)(rtems_irq_hdl_param);

struct __rtems_irq_connect_data__;
typedef void (*rtems_irq_enable)(const struct __rtems_irq_connect_data__ *);
typedef void (*rtems_irq_disable)(const struct __rtems_irq_connect_data__ *);
typedef int (*rtems_irq_is_enabled)(const struct __rtems_irq_connect_data__ *);

typedef struct __rtems_irq_connect_data__ {
    rtems_irq_number name;       /* the line */
    rtems_irq_hdl hdl;
    rtems_irq_hdl_param handle;  /* the handler's argument */
    rtems_irq_enable on;         /* called once installed */
    rtems_irq_disable off;       /* called once removed */
    rtems_irq_is_enabled isOn;
    struct __rtems_irq_connect_data__ *next_handler; /* the BSP's */
} rtems_irq_connect_data;

/* Lines 0 .. BSP_IRQ_NUMBER - 1. */
#define BSP_IRQ_NUMBER 256

/* Non-zero on success. A handler is identified by its line, routine and argument; the same
 * one twice is refused. */
int BSP_install_rtems_shared_irq_handler(const rtems_irq_connect_data *irq);
int BSP_remove_rtems_irq_handler(const rtems_irq_connect_data *irq);
/* 0 on success, -1 for a line out of range. */
int BSP_enable_irq_at_pic(const rtems_irq_number line);
int BSP_disable_irq_at_pic(const rtems_irq_number line);

#ifdef __cplusplus
}
#endif

#endif
