// What the record tests share: an in-process IOC per test and access to its fields by name.
#ifndef INC_recTestUtil_H
#define INC_recTestUtil_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dbAccess.h"
#include "dbStaticLib.h"

// Loads the definition dbd (found in the test's folder, base/rec or base/db), registers the
// supports, loads each "file.db" with its macros and runs iocInit; throws on any failure.
void recTestStart(const char *dbd, int (*registrar)(DBBASE *),
                  const std::vector<std::pair<std::string, std::string>> &dbFiles);
void recTestStop();
// What the error log said during the last recTestStart's iocInit.
const std::string &recTestBootMessages();

dbAddr addrOf(const std::string &pv);
dbCommon *recordOf(const std::string &name);
template <class T>
T *recordAs(const std::string &name)
{
    return reinterpret_cast<T *>(recordOf(name));
}

// dbGetField; throws when the field cannot be read.
double getDouble(const std::string &pv);
long getLong(const std::string &pv);
std::string getString(const std::string &pv);
// dbPutField; its status.
long putDouble(const std::string &pv, double value);
long putLong(const std::string &pv, long value);
long putString(const std::string &pv, const std::string &value);

std::string statOf(const std::string &name);
std::string sevrOf(const std::string &name);
std::string alarmOf(const std::string &name);  // "STAT/SEVR"

// Runs the callback queues dry a few times over.
void recTestSync();
// Polls pred for up to ten seconds.
bool waitFor(const std::function<bool()> &pred);

#endif
