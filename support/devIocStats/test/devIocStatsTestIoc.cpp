/*
 * Reads the test's dbd along a search path, registers its record, device and driver support, loads
 * the test database with P set to the prefix plus the admin example database, then runs iocInit
 * while an errlog listener collects everything printed and hands that text back. Stopping only
 * shuts the IOC down. The record count is read straight from the two database files, without the
 * IOC.
 */
#include "devIocStatsTestIoc.h"

#include <fstream>
#include <mutex>
#include <stdexcept>

#include "dbAccess.h"
#include "dbStaticLib.h"
#include "errlog.h"
#include "iocInit.h"

extern "C" int iocStatsTest_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

// The listener runs on errlog's side while the starting thread also reads the text, so both go
// through the mutex.
struct Sink {
    std::mutex m;
    std::string text;
};

void listen(void *p, const char *msg)
{
    auto *s = static_cast<Sink *>(p);
    std::lock_guard<std::mutex> g(s->m);
    s->text += msg;
}

} // namespace

std::string iocStatsTestStart(const std::string &prefix)
{
    // A colon-separated list of directories searched for the dbd and the files it includes.
    const std::string path = std::string(VEXA_TEST_DIR) + ":" VEXA_SOURCE_DIR
                             "/support/devIocStats:" VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR
                             "/base/ca/server:" VEXA_SOURCE_DIR "/base/db";
    if (dbReadDatabase(&pdbbase, "iocStatsTest.dbd", path.c_str(), nullptr))
        throw std::runtime_error("iocStatsTest.dbd does not load");
    if (iocStatsTest_registerRecordDeviceDriver(pdbbase))
        throw std::runtime_error("iocStatsTest registration failed");
    const std::string db = std::string(VEXA_TEST_DIR) + "/iocStatsTest.db";
    const std::string macros = "P=" + prefix;
    if (dbLoadRecords(db.c_str(), macros.c_str()))
        throw std::runtime_error("iocStatsTest.db does not load");
    // The example database beside the test's own.
    const std::string admin = VEXA_SOURCE_DIR "/support/devIocStats/Db/iocAdminSoft.db";
    if (dbLoadRecords(admin.c_str(), "IOC=ADMIN"))
        throw std::runtime_error("iocAdminSoft.db does not load");
    Sink sink;
    // Flushing first keeps messages queued before iocInit out of the sink; flushing after it
    // delivers all of iocInit's messages before the listener is removed.
    errlogFlush();
    errlogAddListener(listen, &sink);
    int status = iocInit();
    errlogFlush();
    errlogRemoveListeners(listen, &sink);
    if (status)
        throw std::runtime_error("iocInit failed");
    std::lock_guard<std::mutex> g(sink.m);
    return sink.text;
}

void iocStatsTestStop()
{
    iocShutdown();
}

int iocStatsTestRecordCount()
{
    int n = 0;
    for (const char *file : {VEXA_TEST_DIR "/iocStatsTest.db",
                             VEXA_SOURCE_DIR "/support/devIocStats/Db/iocAdminSoft.db"}) {
        std::ifstream in(file);
        // Counts only lines that begin at column 0 with "record(" exactly; an indented or "record
        // (" line is not counted.
        for (std::string line; std::getline(in, line);)
            n += line.rfind("record(", 0) == 0;
    }
    return n;
}
