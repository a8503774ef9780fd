/* Board support of the VME IOC's target (a PowerPC VME single-board computer), as the host
 * stand-in provides it. Simulated boards are set up through <bspSim.h>.
 */
#ifndef INC_bsp_H
#define INC_bsp_H

#include <stdint.h>

#include <rtems.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The time base counts BSP_bus_frequency / (BSP_time_base_divisor / 1000) times a second,
 * so ticks per microsecond = BSP_bus_frequency / BSP_time_base_divisor / 1000. */
extern unsigned int BSP_bus_frequency;
extern unsigned int BSP_time_base_divisor;

/* The lower 32 bits of the processor's time base: free running, wraps. On the target it is
 * read straight from the time-base register; portable code calls this. */
uint32_t BSP_timebase_low(void);

/* One-shot (reload 0) or periodic hardware timers. Their routines run at interrupt level.
 * Each call returns 0, or -1 for a timer index out of range or a timer not set up. */
int BSP_timer_instances(void);
uint32_t BSP_timer_clock_get(uint32_t timer);
int BSP_timer_setup(uint32_t timer, void (*isr)(void *arg), void *arg, int reload);
/* Counts down period clock periods, then calls the routine. Restarting a running timer
 * starts its count again. */
int BSP_timer_start(uint32_t timer, uint32_t period);
int BSP_timer_stop(uint32_t timer);
int BSP_timer_release(uint32_t timer);

/* Restarts the board. On the host the restart is what bspSim's reset hook does (by default
 * the program ends). */
void bsp_reset(void);

/* Set-up routine of the embedded ABI, run first by a program's main; nothing to do here. */
void __eabi(void);

#ifdef __cplusplus
}
#endif

#endif
