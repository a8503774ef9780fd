// Helpers of the client tests: a test IOC with the server on ports of its own, and a
// recorder of callbacks.
#ifndef INC_caClientTestUtil_H
#define INC_caClientTestUtil_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testPorts.h"

// The run-time's test IOC with a database of this directory, served on vexaTestPorts().
// Stopping closes every circuit.
void cacStartIoc(const char *db = "caClientTest.db");
void cacStopIoc();
void cacAsyncComplete(const char *record, double value);
// Finishes it keeping the value written, when it has started; false when it has not.
bool cacAsyncFinish(const char *record, double *value = nullptr);
// dbPutField of a number, processing as a Channel Access put would.
long cacPutDouble(const char *pv, double value);
std::string cacCaptureErrlog(const std::function<void()> &fn);

// Polls pred every few milliseconds until it holds or timeout seconds pass.
bool cacWaitUntil(const std::function<bool()> &pred, double timeout = 3.0);

#endif
