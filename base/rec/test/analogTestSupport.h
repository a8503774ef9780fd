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
#include "recTestUtil.h"

// Loads analogTest.dbd, registers it, loads each (file, macros) from the test directory,
// then iocInit. Throws on failure.
void analogStart(const std::vector<std::pair<std::string, std::string>> &dbFiles);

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

// Processes the record through its PROC field; the status is what processing returned.
long processRecord(const std::string &name);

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
