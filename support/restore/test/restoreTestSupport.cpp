#include "restoreTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "dbAccess.h"
#include "dbStaticLib.h"
#include "errlog.h"
#include "iocInit.h"
#include "restorePvt.h"
#include "restoreTestCa.h"
#include "testPorts.h"

extern "C" int restoreTest_registerRecordDeviceDriver(DBBASE *pbase);

std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string saveFile(const std::string &lines, const char *version, bool marker)
{
    std::string text = std::string("# save/restore V") + version + "\tautomatically generated\n";
    text += lines;
    if (marker)
        text += "#\n# FILE-WRITES-COMPLETED-SUCCESSFULLY\n";
    return text;
}

namespace {
const char *const kRestoreVars[] = {"RESTORE_SOURCE",   "RESTORE_SOURCE_STATIC",
                                    "RESTORE_SOURCE_DBPUT", "RESTORE_DBPUTNAME",
                                    "RESTORE_IOCNAME",  "RESTORE_FILENAME"};
}

void RestoreTest::SetUp()
{
    char tmpl[] = "/tmp/restoreTest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char *v : kRestoreVars)
        unsetenv(v);
    setenv("RESTORE_FILENAME", (dir_ / "savedata").c_str(), 1);
    restoreSelectWait = 0.1;
    restoreRetryDelay = 0.05;
    restoreReportLinger = 0.05;
    restore_debug = 0;
    sr_restore_incomplete_sets_ok = 1;
}

void RestoreTest::TearDown()
{
    for (const char *v : kRestoreVars)
        unsetenv(v);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void RestoreIoc::load()
{
    vexaTestCaEnv();
    const std::string path = std::string(VEXA_TEST_DIR) + ":" + VEXA_SOURCE_DIR "/support/restore:" +
                             VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR "/base/ca/server:" +
                             VEXA_SOURCE_DIR "/base/db";
    if (dbReadDatabase(&pdbbase, "restoreTest.dbd", path.c_str(), nullptr))
        throw std::runtime_error("restoreTest.dbd does not load");
    if (restoreTest_registerRecordDeviceDriver(pdbbase))
        throw std::runtime_error("restoreTest registration failed");
    const std::string db = std::string(VEXA_TEST_DIR) + "/restoreTest.db";
    if (dbLoadRecords(db.c_str(), nullptr))
        throw std::runtime_error("restoreTest.db does not load");
    loaded_ = true;
}

void RestoreIoc::start()
{
    if (!loaded_)
        load();
    int status = 0;
    iocInitOutput = captureErrlog([&] { status = iocInit(); });
    if (status)
        throw std::runtime_error("iocInit failed");
    started_ = true;
}

void RestoreIoc::TearDown()
{
    if (started_)
        iocShutdown();
    if (loaded_) {
        errlogFlush();
        dbFreeBase(pdbbase);
        pdbbase = nullptr;
    }
    started_ = loaded_ = false;
    RestoreTest::TearDown();
}

double RestoreIoc::getDouble(const std::string &pv)
{
    dbAddr addr;
    double v = 0;
    long n = 1;
    if (dbNameToAddr(pv.c_str(), &addr) || dbGetField(&addr, DBR_DOUBLE, &v, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    return v;
}

long RestoreIoc::getLong(const std::string &pv)
{
    dbAddr addr;
    epicsInt32 v = 0;
    long n = 1;
    if (dbNameToAddr(pv.c_str(), &addr) || dbGetField(&addr, DBR_LONG, &v, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    return v;
}

std::string RestoreIoc::getString(const std::string &pv)
{
    dbAddr addr;
    char buf[MAX_STRING_SIZE] = {};
    long n = 1;
    if (dbNameToAddr(pv.c_str(), &addr) || dbGetField(&addr, DBR_STRING, buf, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    return std::string(buf, strnlen(buf, sizeof buf));
}

std::string RestoreIoc::staticText(const std::string &pv)
{
    DBENTRY entry;
    dbInitEntry(pdbbase, &entry);
    std::string text;
    if (dbFindRecord(&entry, pv.c_str()) == 0) {
        const char *s = dbGetString(&entry);
        text = s ? s : "";
    } else {
        text = "<not found>";
    }
    dbFinishEntry(&entry);
    return text;
}
