// An in-process IOC of the string and array record group for the tests, with field access
// helpers, monitors, output capture and the test device supports' controls.
#ifndef INC_arrayTestSupport_H
#define INC_arrayTestSupport_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dbAccess.h"
#include "dbEvent.h"
#include "recTestUtil.h"

// Loads arrayTest.dbd, registers it, loads each (file, macros) from the test directory, then
// iocInit. Throws on failure.
void arrayStart(const std::vector<std::pair<std::string, std::string>> &dbFiles);

// Test fixture: the IOC is stopped after each test.
class ArrayIoc : public ::testing::Test {
protected:
    void TearDown() override;
    void start(const std::vector<std::pair<std::string, std::string>> &dbFiles)
    {
        arrayStart(dbFiles);
        started_ = true;
    }
    bool started_ = false;
};

// Up to max elements, as doubles: as many as the field reports.
std::vector<double> getArray(const std::string &pv, long max = 1000);
// Raw bytes of a character array (DBR_CHAR), as many as the field reports.
std::string getChars(const std::string &pv, long max = 1000);
// dbPutField: the record processes as a put from outside would make it.
long putArray(const std::string &pv, const std::vector<double> &values);
// Processes the record through its PROC field.
void processRecord(const std::string &name);

// What fn printed on this thread's stdout and stderr, and what reached errlog meanwhile.
struct Captured {
    std::string out, err, log;
};
Captured capture(const std::function<void()> &fn);

// Counts the posts of one field under one event mask.
class Monitor {
public:
    Monitor(const std::string &pv, unsigned mask);
    ~Monitor();
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;
    // Everything posted so far has been delivered; then the count of posts.
    size_t count();
    void clear();

private:
    void settle();
    static void onEvent(void *arg, dbAddr *paddr, int, db_field_log *pfl);
    static void onMarker(void *arg, dbAddr *paddr, int, db_field_log *pfl);
    dbAddr addr_;
    dbEventCtx ctx_ = nullptr;
    dbEventSubscription sub_ = nullptr;
    dbEventSubscription marker_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    size_t posts_ = 0;
    unsigned markers_ = 0;
};

// "Test Async" waveform: completes the pending read with these values.
void testAsyncComplete(const std::string &name, const std::vector<double> &values);
// The buffer "Test Buffer" gives an aai record.
const double *testBufferOf(const std::string &name);

#endif
