/* Inside the task-load profiler: its table of the busiest tasks, for tests. */
#ifndef INC_spyPvt_H
#define INC_spyPvt_H

#include <cstdint>

#include <rtems/capture.h>

constexpr int spyMaxTasks = 50;

struct spyEntry {
    rtems_capture_task_t *task;  // null: the entry is free
    uint64_t load;
};

/* Puts a task into the table kept largest load first: it takes the first free entry or,
 * when its load is not 0, the first entry whose load is not larger than its own; the entries
 * from there move down and the last falls off. A task finding no place is left out. */
void spyTableInsert(spyEntry (&table)[spyMaxTasks], rtems_capture_task_t *task, uint64_t load);

/* The processor time a task used since the previous look, which becomes the reference. */
uint64_t spyTaskLoad(rtems_capture_task_t *task, uint32_t tickTime);

extern "C" void spy(int seconds);
extern "C" void spyRegisterCommands(void);

#endif
