/* The kernel's own records as the stand-in of the VME IOC's target reports them: threads with
 * their processor time and state, the malloc heap and the workspace, the descriptor table, the
 * network stack's buffer statistics and interfaces, and the command line received by BOOTP.
 *
 * On the target the statistics layer and the profiler read these from the kernel's tables
 * (_Objects_Information_table, _Protected_heap_Get_information, rtems_libio_iops, mbstat,
 * ifnet, rtems_bsdnet_bootp_cmdline). Here each reading gives what the host process really
 * has where the two mean the same thing, unless a test has set the figure:
 *   threads      every thread of the process (classic tasks with their classic id, name,
 *                priority and suspension), with its processor time, and a thread "IDLE"
 *                holding the wall time the process did not use;
 *   heap         the host allocator's figures;
 *   descriptors  the process's open descriptors and its limit.
 * The workspace, the buffer statistics, the interfaces and the boot line have no host
 * counterpart: they read as zero (no interfaces, an empty line) until set.
 *
 * The clock's synchronisation state (ntp_adjtime) is the host's unless set.
 *
 * The setters take integers and strings only, so that a start-up script of the boot program
 * can call them by name.
 */
#ifndef INC_kernelSim_H
#define INC_kernelSim_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <rtems.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Object APIs of the kernel's threads. */
#define RTEMS_KERNEL_API_INTERNAL 1
#define RTEMS_KERNEL_API_CLASSIC 2
#define RTEMS_KERNEL_API_POSIX 3

typedef struct {
    rtems_id id;
    uint32_t api;
    char name[32];                  /* the thread's full name */
    struct timespec cpu_time_used;  /* processor time used since the thread began */
    rtems_task_priority priority;
    int suspended;
    uint32_t stack_size;
    uint32_t stack_used;
} rtems_kernel_thread;

/* Calls visit once for each thread, in the kernel's order (API, then index). */
void rtems_kernel_threads(void (*visit)(const rtems_kernel_thread *, void *), void *arg);

typedef struct {
    uint32_t number;   /* blocks */
    uint32_t largest;  /* bytes of the largest block */
    uint32_t total;    /* bytes */
} rtems_kernel_heap_part;
typedef struct {
    rtems_kernel_heap_part Free;
    rtems_kernel_heap_part Used;
} rtems_kernel_heap_info;

void rtems_kernel_malloc_heap(rtems_kernel_heap_info *info);
void rtems_kernel_workspace(rtems_kernel_heap_info *info, uint32_t *configured_size);

/* Slots of the descriptor table in use, and the table's size. */
void rtems_kernel_descriptors(uint32_t *open, uint32_t *size);

/* The network stack's buffer statistics (mbstat): buffers and clusters obtained from the
 * pools, free clusters, free buffers (the first per-type count). */
typedef struct {
    uint32_t m_mbufs;
    uint32_t m_clusters;
    uint32_t m_clfree;
    uint32_t m_mbfree;
} rtems_kernel_mbstat;
void rtems_kernel_mbufs(rtems_kernel_mbstat *stat);

/* Visits the network interfaces with their input and output error counters. */
void rtems_kernel_interfaces(void (*visit)(const char *name, uint32_t ierrors, uint32_t oerrors,
                                           void *),
                             void *arg);

/* The command line received by BOOTP, as the network stack keeps it (NULL: none). */
extern char *rtems_bsdnet_bootp_cmdline;

/* The classic tasks one by one, as the kernel's object walk gives them: the first after
 * `after` (0: the first of all); RTEMS_INVALID_ID after the last. */
rtems_status_code rtems_kernel_next_task(rtems_id after, rtems_id *next);

/* --- Setting the figures (tests, start-up scripts) --- */

/* Back to the host's figures, no simulated threads, no interfaces (the boot line stays). */
void kernelSimReset(void);
/* 0 leaves the host's threads (and its "IDLE") out of the thread list; 1 puts them back. */
void kernelSimHostThreads(int on);
/* A simulated thread (internal API): it uses permille thousandths of the wall time from now
 * on, on top of ms milliseconds already used. Its stack is stack_size bytes, stack_used of
 * them used. Naming an existing simulated thread changes it. Returns its id, or 0 for a
 * name that is empty or too long. */
rtems_id kernelSimThread(const char *name, int permille, int ms);
int kernelSimThreadStack(const char *name, int stack_size, int stack_used);
int kernelSimThreadSuspended(const char *name, int suspended);
/* open < 0: the host's descriptors again. */
void kernelSimDescriptors(int open, int size);
/* free_bytes < 0: the host's heap again. */
void kernelSimMallocHeap(int free_bytes, int used_bytes, int largest_free);
void kernelSimWorkspace(int configured_size, int free_bytes, int used_bytes);
void kernelSimMbufs(int mbufs, int clusters, int clusters_free, int mbufs_free);
/* Adds an interface, or sets the counters of the one of that name. */
void kernelSimInterface(const char *name, int ierrors, int oerrors);
void kernelSimBootLine(const char *line);
/* Whether the kernel clock is synchronised, as ntp_adjtime then reports it to a read (modes
 * 0): 1 yes (TIME_OK), 0 no (TIME_ERROR, STA_UNSYNC), -1 what the host's clock says (the
 * default; kernelSimReset leaves it). */
void kernelSimClockSync(int synchronised);

#ifdef __cplusplus
}
#endif

#endif
