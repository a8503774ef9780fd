// A running database of the calc group's record types for the record tests.
#ifndef INC_calcTestIoc_H
#define INC_calcTestIoc_H

#include <functional>
#include <string>
#include <vector>

#include "dbAccess.h"

// Loads calcTest.dbd, registers the supports, loads calcTest.db (and the per-option calcout
// template) and runs iocInit; calcIocStop undoes it.
void calcIocStart();
void calcIocStop();

double getD(const std::string &pv);
std::string getS(const std::string &pv);
std::vector<double> getArray(const std::string &pv);
// dbPutField; the status is returned.
long putD(const std::string &pv, double value);
long putS(const std::string &pv, const std::string &value);
long putArray(const std::string &pv, const std::vector<double> &values);
// Processes the record as a scan would.
void processRecord(const std::string &name);
// Waits for queued callbacks, then up to a few seconds until done() holds.
bool waitFor(const std::function<bool()> &done);
void syncCallbacks();

#endif
