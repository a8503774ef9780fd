// The in-process IOC of the statistics tests: loaded, started once, served over CA.
#ifndef INC_devIocStatsTestIoc_H
#define INC_devIocStatsTestIoc_H

#include <string>

// Starts the IOC with the test database under prefix; returns what errlog printed during
// iocInit. Throws when the IOC cannot be started.
std::string iocStatsTestStart(const std::string &prefix);
void iocStatsTestStop();
// Number of records the test database defines.
int iocStatsTestRecordCount();

#endif
