/* The monitor's field printers, as the system image's monitor prints its task table. Each
 * prints to standard output and returns the number of characters printed. */
#ifndef INC_rtems_monitor_H
#define INC_rtems_monitor_H

#include <stdint.h>

#include <rtems.h>

#ifdef __cplusplus
extern "C" {
#endif

int rtems_monitor_dump_id(rtems_id id);
int rtems_monitor_dump_priority(rtems_task_priority priority);
int rtems_monitor_dump_state(uint32_t state);

#ifdef __cplusplus
}
#endif

#endif
