/* The RTEMS classic API as the VME IOC's modules call it, provided on the host by the stand-in of
 * the target (threads of the host play the tasks).
 *
 * Behaviour kept from the target: task priorities 1 (highest) to 255; semaphores counting,
 * binary (a mutex: nested obtains by its holder, only the holder releases, optionally with
 * priority inheritance, created locked with count 0) and simple binary; events; message
 * queues; clock ticks; blocking with time-outs in ticks. A directive that would block is
 * refused at interrupt level (RTEMS_CALLED_FROM_ISR).
 *
 * Host limits: a task other than the caller cannot be stopped or suspended from outside; such
 * requests are refused with RTEMS_NOT_IMPLEMENTED. Priorities are recorded and reported but do
 * not preempt.
 */
#ifndef INC_rtems_H
#define INC_rtems_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t rtems_id;
typedef uint32_t rtems_name;
typedef uint32_t rtems_unsigned32;
typedef uint32_t rtems_interval;
typedef uint32_t rtems_task_priority;
typedef uint32_t rtems_mode;
typedef uint32_t rtems_attribute;
typedef uint32_t rtems_option;
typedef uint32_t rtems_event_set;
typedef uint32_t rtems_task_argument;
typedef void rtems_task;
typedef rtems_task (*rtems_task_entry)(rtems_task_argument);
typedef int rtems_boolean;
typedef int rtems_interrupt_level;

typedef enum {
    RTEMS_SUCCESSFUL = 0,
    RTEMS_TASK_EXITTED = 1,
    RTEMS_MP_NOT_CONFIGURED = 2,
    RTEMS_INVALID_NAME = 3,
    RTEMS_INVALID_ID = 4,
    RTEMS_TOO_MANY = 5,
    RTEMS_TIMEOUT = 6,
    RTEMS_OBJECT_WAS_DELETED = 7,
    RTEMS_INVALID_SIZE = 8,
    RTEMS_INVALID_ADDRESS = 9,
    RTEMS_INVALID_NUMBER = 10,
    RTEMS_NOT_DEFINED = 11,
    RTEMS_RESOURCE_IN_USE = 12,
    RTEMS_UNSATISFIED = 13,
    RTEMS_INCORRECT_STATE = 14,
    RTEMS_ALREADY_SUSPENDED = 15,
    RTEMS_ILLEGAL_ON_SELF = 16,
    RTEMS_ILLEGAL_ON_REMOTE_OBJECT = 17,
    RTEMS_CALLED_FROM_ISR = 18,
    RTEMS_INVALID_PRIORITY = 19,
    RTEMS_INVALID_CLOCK = 20,
    RTEMS_INVALID_NODE = 21,
    RTEMS_NOT_CONFIGURED = 22,
    RTEMS_NOT_OWNER_OF_RESOURCE = 23,
    RTEMS_NOT_IMPLEMENTED = 24,
    RTEMS_INTERNAL_ERROR = 25,
    RTEMS_NO_MEMORY = 26,
    RTEMS_IO_ERROR = 27
} rtems_status_code;

#define rtems_build_name(c1, c2, c3, c4)                                                      \
    ((rtems_name)(((uint32_t)(uint8_t)(c1) << 24) | ((uint32_t)(uint8_t)(c2) << 16) |       \
                  ((uint32_t)(uint8_t)(c3) << 8) | (uint32_t)(uint8_t)(c4)))

#define RTEMS_SELF                0
#define RTEMS_SEARCH_ALL_NODES    0
#define RTEMS_SEARCH_LOCAL_NODE   0x7FFFFFFF
#define RTEMS_LOCAL_NODE          1

/* Priorities */
#define RTEMS_CURRENT_PRIORITY    0
#define RTEMS_MAXIMUM_PRIORITY    255
#define RTEMS_MINIMUM_PRIORITY    1
#define RTEMS_MINIMUM_STACK_SIZE  4096

/* Attributes */
#define RTEMS_DEFAULT_ATTRIBUTES        0x00000000
#define RTEMS_LOCAL                     0x00000000
#define RTEMS_GLOBAL                    0x00000002
#define RTEMS_FIFO                      0x00000000
#define RTEMS_PRIORITY                  0x00000004
#define RTEMS_NO_FLOATING_POINT         0x00000000
#define RTEMS_FLOATING_POINT            0x00000001
#define RTEMS_COUNTING_SEMAPHORE        0x00000000
#define RTEMS_BINARY_SEMAPHORE          0x00000010
#define RTEMS_SIMPLE_BINARY_SEMAPHORE   0x00000020
#define RTEMS_SEMAPHORE_CLASS           0x00000030
#define RTEMS_NO_INHERIT_PRIORITY       0x00000000
#define RTEMS_INHERIT_PRIORITY          0x00000040
#define RTEMS_NO_PRIORITY_CEILING       0x00000000
#define RTEMS_PRIORITY_CEILING          0x00000080

/* Modes */
#define RTEMS_DEFAULT_MODES       0x00000000
#define RTEMS_CURRENT_MODE        0x00000000
#define RTEMS_PREEMPT             0x00000000
#define RTEMS_NO_PREEMPT          0x00000100
#define RTEMS_PREEMPT_MASK        0x00000100
#define RTEMS_NO_TIMESLICE        0x00000000
#define RTEMS_TIMESLICE           0x00000200
#define RTEMS_TIMESLICE_MASK      0x00000200
#define RTEMS_ASR                 0x00000000
#define RTEMS_NO_ASR              0x00000400
#define RTEMS_ASR_MASK            0x00000400
#define RTEMS_INTERRUPT_MASK      0x000000FF
#define RTEMS_INTERRUPT_LEVEL(n)  ((n) & RTEMS_INTERRUPT_MASK)
#define RTEMS_ALL_MODE_MASKS      0x000007FF

/* Options */
#define RTEMS_DEFAULT_OPTIONS     0x00000000
#define RTEMS_WAIT                0x00000000
#define RTEMS_NO_WAIT             0x00000001
#define RTEMS_EVENT_ALL           0x00000000
#define RTEMS_EVENT_ANY           0x00000002

/* Time-outs, in clock ticks */
#define RTEMS_NO_TIMEOUT          ((rtems_interval)0)

/* Events */
#define RTEMS_PENDING_EVENTS      0x00000000
#define RTEMS_ALL_EVENTS          0xFFFFFFFF
#define RTEMS_EVENT_0   0x00000001
#define RTEMS_EVENT_1   0x00000002
#define RTEMS_EVENT_2   0x00000004
#define RTEMS_EVENT_3   0x00000008
#define RTEMS_EVENT_4   0x00000010
#define RTEMS_EVENT_5   0x00000020
#define RTEMS_EVENT_6   0x00000040
#define RTEMS_EVENT_7   0x00000080
#define RTEMS_EVENT_8   0x00000100
#define RTEMS_EVENT_9   0x00000200
#define RTEMS_EVENT_10  0x00000400
#define RTEMS_EVENT_11  0x00000800
#define RTEMS_EVENT_12  0x00001000
#define RTEMS_EVENT_13  0x00002000
#define RTEMS_EVENT_14  0x00004000
#define RTEMS_EVENT_15  0x00008000
#define RTEMS_EVENT_16  0x00010000
#define RTEMS_EVENT_17  0x00020000
#define RTEMS_EVENT_18  0x00040000
#define RTEMS_EVENT_19  0x00080000
#define RTEMS_EVENT_20  0x00100000
#define RTEMS_EVENT_21  0x00200000
#define RTEMS_EVENT_22  0x00400000
#define RTEMS_EVENT_23  0x00800000
#define RTEMS_EVENT_24  0x01000000
#define RTEMS_EVENT_25  0x02000000
#define RTEMS_EVENT_26  0x04000000
#define RTEMS_EVENT_27  0x08000000
#define RTEMS_EVENT_28  0x10000000
#define RTEMS_EVENT_29  0x20000000
#define RTEMS_EVENT_30  0x40000000
#define RTEMS_EVENT_31  0x80000000

/* Tasks */
rtems_status_code rtems_task_create(rtems_name name, rtems_task_priority initial_priority,
                                    size_t stack_size, rtems_mode initial_modes,
                                    rtems_attribute attribute_set, rtems_id *id);
rtems_status_code rtems_task_start(rtems_id id, rtems_task_entry entry_point,
                                   rtems_task_argument argument);
/* RTEMS_SELF ends the calling task (never returns); another task only while not started. */
rtems_status_code rtems_task_delete(rtems_id id);
rtems_status_code rtems_task_ident(rtems_name name, uint32_t node, rtems_id *id);
rtems_id rtems_task_self(void);
/* RTEMS_SELF only; another task answers RTEMS_NOT_IMPLEMENTED. */
rtems_status_code rtems_task_suspend(rtems_id id);
rtems_status_code rtems_task_resume(rtems_id id);
/* RTEMS_SUCCESSFUL when running, RTEMS_ALREADY_SUSPENDED when suspended. */
rtems_status_code rtems_task_is_suspended(rtems_id id);
rtems_status_code rtems_task_set_priority(rtems_id id, rtems_task_priority new_priority,
                                          rtems_task_priority *old_priority);
rtems_status_code rtems_task_mode(rtems_mode mode_set, rtems_mode mask, rtems_mode *previous);
/* 0 ticks gives the processor up once. */
rtems_status_code rtems_task_wake_after(rtems_interval ticks);
/* The task's name; rtems_object_get_name gives it as text ("SPY "). */
rtems_status_code rtems_object_get_classic_name(rtems_id id, rtems_name *name);
char *rtems_object_get_name(rtems_id id, size_t length, char *name);

/* Semaphores */
rtems_status_code rtems_semaphore_create(rtems_name name, uint32_t count,
                                         rtems_attribute attribute_set,
                                         rtems_task_priority priority_ceiling, rtems_id *id);
rtems_status_code rtems_semaphore_obtain(rtems_id id, rtems_option option_set,
                                         rtems_interval timeout);
rtems_status_code rtems_semaphore_release(rtems_id id);
/* A binary semaphore that is held is not deleted (RTEMS_RESOURCE_IN_USE); waiters of a deleted
 * one return RTEMS_OBJECT_WAS_DELETED. */
rtems_status_code rtems_semaphore_delete(rtems_id id);
rtems_status_code rtems_semaphore_ident(rtems_name name, uint32_t node, rtems_id *id);
rtems_status_code rtems_semaphore_flush(rtems_id id);

/* Events */
rtems_status_code rtems_event_send(rtems_id id, rtems_event_set event_in);
rtems_status_code rtems_event_receive(rtems_event_set event_in, rtems_option option_set,
                                      rtems_interval ticks, rtems_event_set *event_out);

/* Message queues */
rtems_status_code rtems_message_queue_create(rtems_name name, uint32_t count,
                                             size_t max_message_size,
                                             rtems_attribute attribute_set, rtems_id *id);
rtems_status_code rtems_message_queue_send(rtems_id id, const void *buffer, size_t size);
rtems_status_code rtems_message_queue_urgent(rtems_id id, const void *buffer, size_t size);
rtems_status_code rtems_message_queue_receive(rtems_id id, void *buffer, size_t *size,
                                              rtems_option option_set, rtems_interval timeout);
rtems_status_code rtems_message_queue_flush(rtems_id id, uint32_t *count);
rtems_status_code rtems_message_queue_get_number_pending(rtems_id id, uint32_t *count);
rtems_status_code rtems_message_queue_delete(rtems_id id);
rtems_status_code rtems_message_queue_ident(rtems_name name, uint32_t node, rtems_id *id);

/* Clock */
typedef struct {
    uint32_t year;   /* 1988 or later */
    uint32_t month;  /* 1..12 */
    uint32_t day;    /* 1..31 */
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
    uint32_t ticks;  /* ticks of the current second */
} rtems_time_of_day;

typedef enum {
    RTEMS_CLOCK_GET_TOD,                   /* rtems_time_of_day */
    RTEMS_CLOCK_GET_SECONDS_SINCE_EPOCH,   /* rtems_interval, seconds since 1988-01-01 UTC */
    RTEMS_CLOCK_GET_TICKS_SINCE_BOOT,      /* rtems_interval */
    RTEMS_CLOCK_GET_TICKS_PER_SECOND,      /* rtems_interval */
    RTEMS_CLOCK_GET_TIME_VALUE             /* struct timeval */
} rtems_clock_get_options;

rtems_status_code rtems_clock_get(rtems_clock_get_options option, void *time_buffer);
rtems_interval rtems_clock_get_ticks_per_second(void);
rtems_interval rtems_clock_get_ticks_since_boot(void);
rtems_status_code rtems_clock_get_uptime(struct timespec *uptime);
rtems_status_code rtems_clock_get_tod(rtems_time_of_day *time_buffer);

/* Interrupt level: disabling interrupts keeps the interrupt-level thread out. */
rtems_interrupt_level bsp_interrupt_disable(void);
void bsp_interrupt_enable(rtems_interrupt_level level);
int bsp_interrupt_in_progress(void);
#define rtems_interrupt_disable(_level) ((_level) = bsp_interrupt_disable())
#define rtems_interrupt_enable(_level) bsp_interrupt_enable(_level)
#define rtems_interrupt_flash(_level)                                                         \
    do {                                                                                      \
        bsp_interrupt_enable(_level);                                                         \
        (_level) = bsp_interrupt_disable();                                                   \
    } while (0)
#define rtems_interrupt_is_in_progress() bsp_interrupt_in_progress()

/* The text of a status code ("successful completion", ...). */
const char *rtems_status_text(rtems_status_code code);

#ifdef __cplusplus
}
#endif

#endif
