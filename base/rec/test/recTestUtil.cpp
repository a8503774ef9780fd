/*
 * Runs an in-process IOC for the record tests and reads and writes its fields by name.
 * recTestStart reads the dbd along a search path, registers the supports, loads each db file and
 * runs iocInit. While iocInit runs, an error-log listener copies every message into a static
 * string that recTestBootMessages returns. recTestStop shuts the IOC down and frees the database
 * so the next test can start over. Field access resolves the name to a dbAddr on every call and
 * throws on an unknown name or a failed read, while puts return the dbPutField status.
 */
#include "recTestUtil.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "callback.h"
#include "epicsThread.h"
#include "errlog.h"
#include "iocInit.h"

namespace {
// A function-local static, so the string exists before the first listener call; it holds only the
// messages of the most recent start.
std::string &bootMessages()
{
    static std::string messages;
    return messages;
}

// Called by the error log for each message; appends it as is, so the string is the plain
// concatenation of the messages.
void onBootMessage(void *, const char *message) { bootMessages() += message; }
} // namespace

void recTestStart(const char *dbd, int (*registrar)(DBBASE *),
                  const std::vector<std::pair<std::string, std::string>> &dbFiles)
{
    const std::string dir = VEXA_TEST_DIR;
    // Colon-separated search path: the test directory first, then base/rec, then base/db, so a dbd
    // in the test directory is found before one of the same name further along.
    const std::string path = dir + ":" VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR "/base/db";
    if (dbReadDatabase(&pdbbase, dbd, path.c_str(), nullptr))
        throw std::runtime_error(std::string(dbd) + " does not load");
    if (registrar(pdbbase))
        throw std::runtime_error(std::string(dbd) + ": registration failed");
    for (const auto &f : dbFiles) {
        const std::string file = dir + "/" + f.first;
        // An empty macro string becomes nullptr, so a file without macros is loaded with no
        // substitutions.
        if (dbLoadRecords(file.c_str(), f.second.empty() ? nullptr : f.second.c_str()))
            throw std::runtime_error(f.first + " (" + f.second + ") does not load");
    }
    bootMessages().clear();
    // Flushing before the listener is added delivers messages queued by loading and earlier tests
    // first, so they stay out of the captured text.
    errlogFlush();
    errlogAddListener(onBootMessage, nullptr);
    long status = iocInit();
    // Flushing before removal makes every message queued during iocInit reach the listener; it is
    // removed even when iocInit fails, before the throw.
    errlogFlush();
    errlogRemoveListeners(onBootMessage, nullptr);
    if (status)
        throw std::runtime_error("iocInit failed");
}

const std::string &recTestBootMessages() { return bootMessages(); }

void recTestStop()
{
    iocShutdown();
    errlogFlush();
    dbFreeBase(pdbbase);
    // Nulling the global lets the next recTestStart read a fresh database into it.
    pdbbase = nullptr;
}

dbAddr addrOf(const std::string &pv)
{
    dbAddr addr;
    if (dbNameToAddr(pv.c_str(), &addr))
        throw std::runtime_error("no PV " + pv);
    return addr;
}

dbCommon *recordOf(const std::string &name) { return addrOf(name).precord; }

namespace {
template <class T>
T getAs(const std::string &pv, short dbrType)
{
    dbAddr addr = addrOf(pv);
    T v{};
    long n = 1;
    // n is the element count asked for, passed by address; one element is read into the
    // zero-initialised value.
    if (dbGetField(&addr, dbrType, &v, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    return v;
}
} // namespace

double getDouble(const std::string &pv) { return getAs<double>(pv, DBR_DOUBLE); }
// DBR_LONG fills an epicsInt32, so the value is read at that width and widened to long.
long getLong(const std::string &pv) { return getAs<epicsInt32>(pv, DBR_LONG); }

std::string getString(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    char buf[MAX_STRING_SIZE] = {};
    long n = 1;
    if (dbGetField(&addr, DBR_STRING, buf, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    // strnlen bounds the length by the buffer, so a value filling all MAX_STRING_SIZE bytes
    // without a terminator still converts.
    return std::string(buf, strnlen(buf, sizeof buf));
}

long putDouble(const std::string &pv, double value)
{
    dbAddr addr = addrOf(pv);
    return dbPutField(&addr, DBR_DOUBLE, &value, 1);
}

long putLong(const std::string &pv, long value)
{
    dbAddr addr = addrOf(pv);
    epicsInt32 v = static_cast<epicsInt32>(value);
    return dbPutField(&addr, DBR_LONG, &v, 1);
}

long putString(const std::string &pv, const std::string &value)
{
    dbAddr addr = addrOf(pv);
    char buf[MAX_STRING_SIZE] = {};
    // At most MAX_STRING_SIZE-1 bytes go into the zeroed buffer, so the result is always
    // terminated and a longer value is cut short.
    std::strncpy(buf, value.c_str(), sizeof buf - 1);
    return dbPutField(&addr, DBR_STRING, buf, 1);
}

std::string statOf(const std::string &name) { return getString(name + ".STAT"); }
std::string sevrOf(const std::string &name) { return getString(name + ".SEVR"); }
std::string alarmOf(const std::string &name) { return statOf(name) + "/" + sevrOf(name); }

void recTestSync()
{
    // Three rounds, because callbacks run in one round can queue further callbacks that only the
    // next callbackSync waits for.
    for (int i = 0; i < 3; ++i) {
        callbackSync();
        epicsThreadSleep(0.005);
    }
}

bool waitFor(const std::function<bool()> &pred)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // pred is tested before the deadline on every pass, polling every 2 ms; false comes back only
    // once more than 10 s have passed with pred still false.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
