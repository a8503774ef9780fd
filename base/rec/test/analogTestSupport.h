// An in-process IOC of the analog record group for the tests, with field access helpers,
// monitors, and the test device supports' controls.
#ifndef INC_analogTestSupport_H
#define INC_analogTestSupport_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dbAccess.h"
#include "dbEvent.h"

// Loads analogTest.dbd, registers it, loads each (file, macros) from the test directory,
// then iocInit. Throws on failure.
void analogStart(const std::vector<std::pair<std::string, std::string>> &dbFiles);
void analogStop();

// Test fixture: the IOC is stopped after each test.
#include <gtest/gtest.h>
class AnalogIoc : public ::testing::Test {
protected:
    void TearDown() override;
    void start(const std::vector<std::pair<std::string, std::string>> &dbFiles)
    {
        analogStart(dbFiles);
        started_ = true;
    }
    bool started_ = false;
};

dbAddr addrOf(const std::string &pv);
dbCommon *recordOf(const std::string &name);
template <class T>
T *recordAs(const std::string &name)
{
    return reinterpret_cast<T *>(recordOf(name));
}

double getDouble(const std::string &pv);
long getLong(const std::string &pv);
std::string getString(const std::string &pv);
// dbPutField: the record processes as a put from outside would make it.
long putDouble(const std::string &pv, double value);
long putLong(const std::string &pv, long value);
long putString(const std::string &pv, const std::string &value);
// Processes the record through its PROC field; the status is what processing returned.
long processRecord(const std::string &name);
// STAT and SEVR as strings ("HIHI", "MAJOR").
std::string statOf(const std::string &name);
std::string sevrOf(const std::string &name);

// Waits until what the callback threads were given has run.
void analogSync();
// Waits (up to a generous limit) until pred holds; false when it never did.
bool waitFor(const std::function<bool()> &pred);

// Records the values posted for one field under one event mask.
class Monitor {
public:
    Monitor(const std::string &pv, unsigned mask);
    ~Monitor();
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;
    // Everything posted so far has been delivered.
    void settle();
    std::vector<double> values();
    size_t count();
    void clear();

private:
    static void onEvent(void *arg, dbAddr *paddr, int, db_field_log *pfl);
    static void onMarker(void *arg, dbAddr *paddr, int, db_field_log *pfl);
    dbAddr addr_;
    dbEventCtx ctx_ = nullptr;
    dbEventSubscription sub_ = nullptr;
    dbEventSubscription marker_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<double> values_;
    unsigned markers_ = 0;
};

// "Test Async" ai: completes the pending read with this raw value (returned for conversion).
void testAsyncComplete(const std::string &name, long rval);

#endif
