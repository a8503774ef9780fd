/* The capture engine of the target's system image, as far as the task-load profiler uses it:
 * per task, the processor time used, in clock ticks and a sub-tick offset, with the counts
 * of the previous look kept beside them.
 *
 * On the host the engine's counts come from the kernel's records (<kernelSim.h>): while the
 * engine is enabled, each call of rtems_capture_get_task_list brings every task's counts up to
 * date. A task that has gone keeps its entry, without a control block.
 */
#ifndef INC_rtems_capture_H
#define INC_rtems_capture_H

#include <stdint.h>

#include <rtems.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The part of a task's control block the engine shows. */
typedef struct {
    rtems_task_priority current_priority;
    uint32_t current_state;  /* 0 ready, RTEMS_CAPTURE_STATE_SUSPENDED */
} rtems_capture_tcb;

#define RTEMS_CAPTURE_STATE_SUSPENDED 0x00000002

typedef struct rtems_capture_task_s {
    rtems_name name;
    rtems_id id;
    rtems_capture_tcb *tcb;    /* NULL once the task has gone */
    uint32_t stack_size;
    uint32_t stack_used;
    uint32_t ticks;            /* processor time used: whole ticks */
    uint32_t tick_offset;      /* and the rest, in the units of rtems_capture_tick_time */
    uint32_t last_ticks;       /* the counts at the previous look, kept by the user */
    uint32_t last_tick_offset;
    char thread_name[32];      /* the name the IOC's thread layer knows the task by */
    struct rtems_capture_task_s *forw;
} rtems_capture_task_t;

typedef void (*rtems_capture_timestamp)(uint32_t *ticks, uint32_t *tick_offset);

/* Opens the engine with a trace buffer of size records; NULL: the default time stamp. */
rtems_status_code rtems_capture_open(uint32_t size, rtems_capture_timestamp timestamp);
rtems_status_code rtems_capture_close(void);
/* RTEMS_UNSATISFIED while the engine is not open. */
rtems_status_code rtems_capture_control(int enable);
rtems_capture_task_t *rtems_capture_get_task_list(void);
/* The length of a tick in the units of the sub-tick offsets (nanoseconds here). */
uint32_t rtems_capture_tick_time(void);
uint32_t rtems_capture_task_stack_usage(rtems_capture_task_t *task);

static inline rtems_capture_task_t *rtems_capture_next_task(rtems_capture_task_t *task)
{
    return task->forw;
}
static inline int rtems_capture_task_valid(rtems_capture_task_t *task)
{
    return task->tcb != NULL;
}
static inline rtems_id rtems_capture_task_id(rtems_capture_task_t *task)
{
    return task->id;
}
static inline uint32_t rtems_capture_task_state(rtems_capture_task_t *task)
{
    return task->tcb ? task->tcb->current_state : 0;
}
static inline rtems_task_priority rtems_capture_task_curr_priority(rtems_capture_task_t *task)
{
    return task->tcb ? task->tcb->current_priority : 0;
}
static inline uint32_t rtems_capture_task_stack_size(rtems_capture_task_t *task)
{
    return task->stack_size;
}

#ifdef __cplusplus
}
#endif

#endif
