// What the big-endian unit build of the timing layer leaves out: the database (events posted
// go nowhere) and the board (the tests install their own time base).
#include <bsp.h>

#include "dbScan.h"

unsigned int BSP_bus_frequency = 133333333;
unsigned int BSP_time_base_divisor = 4000;

uint32_t BSP_timebase_low(void) { return 0; }

void post_event(int event) {}
