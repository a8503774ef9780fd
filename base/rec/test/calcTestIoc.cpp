/*
 * Starts and stops one in-process IOC for the record tests, and gives them field access by name.
 * calcIocStart reads calcTest.dbd through a search path and registers the supports. It then loads
 * calcTest.db and six copies of the calcout template, one per OOPT choice, and runs iocInit.
 * calcIocStop shuts down and frees pdbbase, so no access may follow it. Getters and processRecord
 * throw on unknown names or failed reads, while puts return the dbPutField status so tests can
 * check refusals.
 */
#include "calcTestIoc.h"

#include <stdexcept>

#include "callback.h"
#include "dbLock.h"
#include "dbStaticLib.h"
#include "epicsThread.h"
#include "errlog.h"
#include "iocInit.h"

extern "C" int calcTest_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

// From the build, not __FILE__: a compiler cache may make source paths relative.
std::string testDir() { return VEXA_TEST_DIR; }

dbAddr addr(const std::string &pv)
{
    dbAddr a;
    if (dbNameToAddr(pv.c_str(), &a))
        throw std::runtime_error("no such field: " + pv);
    return a;
}

} // namespace

void calcIocStart()
{
    std::string dir = testDir();
    // A colon-separated search path: the test directory, its parent, and ../../db.
    std::string path = dir + ":" + dir + "/..:" + dir + "/../../db";
    if (dbReadDatabase(&pdbbase, "calcTest.dbd", path.c_str(), nullptr))
        throw std::runtime_error("calcTest.dbd does not load");
    calcTest_registerRecordDeviceDriver(pdbbase);
    if (dbLoadRecords((dir + "/calcTest.db").c_str(), nullptr))
        throw std::runtime_error("calcTest.db does not load");
    // The index into this list is the N of each template copy, so co:oopt<i> gets option i; the
    // test's table rows rely on this order.
    const char *options[] = {"Every Time", "On Change", "When Zero", "When Non-zero",
                             "Transition To Zero", "Transition To Non-zero"};
    for (int i = 0; i < 6; ++i) {
        std::string macros = "N=" + std::to_string(i) + ",OOPT=" + options[i];
        if (dbLoadRecords((dir + "/calcTestOopt.db").c_str(), macros.c_str()))
            throw std::runtime_error("calcTestOopt.db does not load");
    }
    if (iocInit())
        throw std::runtime_error("iocInit failed");
}

void calcIocStop()
{
    iocShutdown();
    errlogFlush();
    dbFreeBase(pdbbase);
    pdbbase = nullptr;
}

double getD(const std::string &pv)
{
    dbAddr a = addr(pv);
    double v = 0;
    long n = 1;
    if (dbGetField(&a, DBR_DOUBLE, &v, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    return v;
}

std::string getS(const std::string &pv)
{
    dbAddr a = addr(pv);
    char v[MAX_STRING_SIZE] = {};
    long n = 1;
    if (dbGetField(&a, DBR_STRING, v, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    return v;
}

std::vector<double> getArray(const std::string &pv)
{
    dbAddr a = addr(pv);
    // Sized to the field's capacity; n comes back as the elements actually returned and the resize
    // trims to it, e.g. a buffer of six holding three reads as three values.
    std::vector<double> v(a.no_elements);
    long n = a.no_elements;
    if (dbGetField(&a, DBR_DOUBLE, v.data(), nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    v.resize(n);
    return v;
}

long putD(const std::string &pv, double value)
{
    dbAddr a = addr(pv);
    return dbPutField(&a, DBR_DOUBLE, &value, 1);
}

long putS(const std::string &pv, const std::string &value)
{
    dbAddr a = addr(pv);
    char v[MAX_STRING_SIZE] = {};
    // At most MAX_STRING_SIZE - 1 characters are copied into the zeroed buffer, so the string
    // stays terminated and longer values are cut.
    value.copy(v, MAX_STRING_SIZE - 1);
    return dbPutField(&a, DBR_STRING, v, 1);
}

long putArray(const std::string &pv, const std::vector<double> &values)
{
    dbAddr a = addr(pv);
    return dbPutField(&a, DBR_DOUBLE, values.data(), static_cast<long>(values.size()));
}

void processRecord(const std::string &name)
{
    dbAddr a = addr(name);
    // dbProcess needs the record locked, as a scan would hold it.
    dbScanLock(a.precord);
    dbProcess(a.precord);
    dbScanUnlock(a.precord);
}

void syncCallbacks()
{
    // Three rounds, because a callback may itself queue another callback.
    for (int i = 0; i < 3; ++i) {
        callbackSync();
        epicsThreadSleep(0.01);
    }
}

bool waitFor(const std::function<bool()> &done)
{
    // 500 rounds of three 10 ms sleeps, so it gives up only after at least 15 s of sleeping.
    for (int i = 0; i < 500; ++i) {
        syncCallbacks();
        if (done())
            return true;
    }
    return false;
}
