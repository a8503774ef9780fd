/*
 * Shared fixtures and helpers for the restore tests. `RestoreTest` clears the restore environment
 * variables, points `RESTORE_FILENAME` into the test directory and shortens the restore waits to
 * fractions of a second. `RestoreIoc` builds on it: `load` reads the dbd, registers and loads
 * records, `start` runs `iocInit` (loading first if needed), the getters read values through
 * database access, and `TearDown` shuts down and frees the database in the reverse order. The file
 * helpers and `overLongCases` supply the inputs and expected messages for the over-long-line
 * tests.
 */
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

// Builds save-file text: a version header line, then the given lines, then the completion marker
// only when `marker` is true.
std::string saveFile(const std::string &lines, const char *version, bool marker)
{
    std::string text = std::string("# save/restore V") + version + "\tautomatically generated\n";
    text += lines;
    if (marker)
        text += "#\n# FILE-WRITES-COMPLETED-SUCCESSFULLY\n";
    return text;
}

// Each case is a good line, a 320-character line, then a second good line. The expected message is
// `reader`, then a label, then `in`, then the "longer than 299 characters - skipped" text, and the
// summary ends the log.
std::vector<OverLongCase> overLongCases(const std::string &reader, const std::string &in)
{
    // Pads with 'x' so that the embedded channel text starts exactly 299 characters after any
    // leading blanks. For "rt:SO STRING \"" (14 characters, lead 0) that adds 285 x's. For "   # "
    // (lead 3) it adds 297 x's, and the text falls 299 past the three dropped blanks. The line is
    // then padded with 'y' to 320 characters.
    const auto input = [](const std::string &start) {
        // Blanks that lead a line are dropped before it is buffered.
        const size_t lead = start.find_first_not_of(' ');
        std::string line = start + std::string(lead + 299 - start.size(), 'x') + "rt:AO DOUBLE 77 ";
        line += std::string(320 - line.size(), 'y');
        return "rt:AO DOUBLE 1.5\n" + line + "\nrt:AO2 DOUBLE 2.5\n";
    };
    const std::string tooLong = " longer than 299 characters - skipped\n";
    const std::string restored = "dbRestore: restored 2 channels\n";
    // Only the channel-line case adds a "did not restore 1 channels" line, since the skipped line
    // names `rt:SO`. Both comment cases expect just the two restored channels.
    return {
        {"channel line", input("rt:SO STRING \""), reader + ": line of rt:SO" + in + tooLong,
         restored + "dbRestore: did not restore 1 channels\n"},
        // A comment is no channel, however long.
        {"comment", input("# a note "), reader + ": comment" + in + tooLong, restored},
        {"indented comment", input("   # "), reader + ": comment" + in + tooLong, restored},
    };
}

namespace {
const char *const kRestoreVars[] = {"RESTORE_SOURCE",   "RESTORE_SOURCE_STATIC",
                                    "RESTORE_SOURCE_DBPUT", "RESTORE_DBPUTNAME",
                                    "RESTORE_IOCNAME",  "RESTORE_FILENAME"};
}

// Clears every restore variable so the caller's environment cannot steer a test, and sends saved
// files to `dir_`. The shortened select, retry and linger times let timeout and retry paths finish
// quickly.
void RestoreTest::SetUp()
{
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
}

// Each of the three loading steps throws on failure. `loaded_` is set only after all succeed, and
// it tells `TearDown` whether there is a database to free.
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
    // The init log is kept in `iocInitOutput`, since the restore hooks run during `iocInit` and
    // tests check their messages there.
    iocInitOutput = captureErrlog([&] { status = iocInit(); });
    if (status)
        throw std::runtime_error("iocInit failed");
    started_ = true;
}

// Shuts the IOC down only if it started, and flushes errlog before the database is freed. The
// flags are reset and the base `TearDown` runs last to unset the variables.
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
    // The value is read as `DBR_LONG` into an `epicsInt32` and widened to `long` on return.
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
    // `strnlen` bounds the text to `MAX_STRING_SIZE` even if the field fills the buffer without a
    // terminator.
    return std::string(buf, strnlen(buf, sizeof buf));
}

// Checks that the over-long line was passed over without failing the restore. Both good lines
// around it must be restored, the skip message logged, nothing refused, and the summary last. It
// then restores zeros so the next case cannot pass on leftover values.
void RestoreIoc::expectPassedOver(const OverLongCase &c, long status, const std::string &out)
{
    EXPECT_EQ(status, 0) << c.what << "\n" << out;
    EXPECT_DOUBLE_EQ(getDouble("rt:AO"), 1.5) << c.what << "\n" << out;
    EXPECT_DOUBLE_EQ(getDouble("rt:AO2"), 2.5) << c.what << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << "\n" << out;
    EXPECT_EQ(out.find("refusing"), std::string::npos) << c.what << "\n" << out;
    EXPECT_TRUE(out.ends_with(c.summary)) << c.what << "\n" << out;
    writeFile(dir_ / "zero.sav", saveFile("rt:AO DOUBLE 0\nrt:AO2 DOUBLE 0\n"));
    captureErrlog([&] { dbRestoreFile((dir_ / "zero.sav").c_str(), RESTORE_DBPUT); });
}

// Looks the record up in the static database rather than the running one, returning "<not found>"
// when no record has that name and an empty string when `dbGetString` gives null.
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
