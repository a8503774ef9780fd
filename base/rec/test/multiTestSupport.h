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

// Loads multiTest.dbd, registers it, loads the file from the test directory, iocInit.
void multiStart(const std::string &dbFile, const std::string &macros = "");
void multiStop();

class MultiIoc : public ::testing::Test {
protected:
    void SetUp() override { multiStart("multi.db"); }
    void TearDown() override { multiStop(); }
};

dbAddr addrOf(const std::string &pv);
dbCommon *recordOf(const std::string &name);
template <class T> T *recordAs(const std::string &name)
{
    return reinterpret_cast<T *>(recordOf(name));
}

long getLong(const std::string &pv);
double getDouble(const std::string &pv);
std::string getString(const std::string &pv);
// dbPutField, as a put from outside.
long putLong(const std::string &pv, long value);
long putString(const std::string &pv, const std::string &value);
void processRecord(const std::string &name);
std::string statOf(const std::string &name);
std::string sevrOf(const std::string &name);
// "STAT/SEVR", for compact expectations.
std::string alarmOf(const std::string &name);

// Waits (with a generous limit) until pred holds.
bool waitFor(const std::function<bool()> &pred);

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
