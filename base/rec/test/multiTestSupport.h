// An in-process IOC of the multi record group for the tests: field access, monitors and
// a fixture that starts and stops it.
#ifndef INC_multiTestSupport_H
#define INC_multiTestSupport_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbAccess.h"
#include "dbEvent.h"
#include "recTestUtil.h"

// Loads multiTest.dbd, registers it, loads the file from the test directory, iocInit.
void multiStart(const std::string &dbFile, const std::string &macros = "");

class MultiIoc : public ::testing::Test {
protected:
    void SetUp() override { multiStart("multi.db"); }
    void TearDown() override { recTestStop(); }
};

// Processes the record through its PROC field.
void processRecord(const std::string &name);

// The values posted for one field under one event mask, in order.
class Monitor {
public:
    Monitor(const std::string &pv, unsigned mask);
    ~Monitor();
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;
    std::vector<long> values();  // once everything posted so far has arrived
    void clear();

private:
    void settle();
    static void onEvent(void *arg, dbAddr *paddr, int, db_field_log *pfl);
    static void onMarker(void *arg, dbAddr *paddr, int, db_field_log *pfl);
    dbAddr addr_;
    dbAddr markerAddr_;
    dbEventCtx ctx_ = nullptr;
    dbEventSubscription sub_ = nullptr;
    dbEventSubscription marker_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<long> values_;
    unsigned markers_ = 0;
};

#endif
