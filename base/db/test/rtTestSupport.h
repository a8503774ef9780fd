// Record, device and driver support of the test record type, and an IOC for each test.
#ifndef INC_rtTestSupport_H
#define INC_rtTestSupport_H

#include <functional>
#include <string>
#include <vector>

#include "dbAccess.h"
#include "dbScan.h"
#include "rtTestRecord.h"

// Loads rtTest.dbd, registers the supports, loads each "file.db" with its macros, then iocInit
// (unless build is false). Every test process may start and stop an IOC many times.
void rtStart(const std::vector<std::pair<std::string, std::string>> &dbFiles, bool init = true);
void rtStart(const char *dbFile, const char *macros = nullptr);
void rtStop();

// What the supports did, in order: "process X", "init_record0 X", "drv init", ...
std::vector<std::string> rtLog();
void rtLogClear();
void rtLogAdd(const std::string &what);
// What the driver's init answers from now on (0 to begin with).
void rtSetDriverInitAnswer(long answer);
// Only the entries starting with prefix.
std::vector<std::string> rtLogOf(const std::string &prefix);

rtTestRecord *rtRecord(const char *name);
dbAddr rtAddr(const char *pvname);
double rtGetDouble(const char *pvname);
std::string rtGetString(const char *pvname);
long rtPutString(const char *pvname, const char *value);   // dbPutField
long rtPutDouble(const char *pvname, double value);        // dbPutField
// Processes the record as a scan would.
void rtProcess(const char *name);

// "Async Test" device: the first half starts; rtAsyncComplete finishes it from another
// thread with the given value.
void rtAsyncComplete(const char *name, double value);
// Finishes it keeping the value written, when it has started; false when it has not.
bool rtAsyncFinish(const char *name, double *value = nullptr);
// "Intr Test" device's I/O interrupt list.
IOSCANPVT rtIntrList();

// Waits until the callback and scanOnce queues have run what was queued.
void rtSync();
// Everything printed to stdout while fn ran.
std::string rtCaptureStdout(const std::function<void()> &fn);

#endif
