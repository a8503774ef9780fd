// Helpers of the value restore tests: temporary directories, captured messages, and an
// in-process IOC of the standard records with the Channel Access server and the restore.
#ifndef INC_restoreTestSupport_H
#define INC_restoreTestSupport_H

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comTestCapture.h"
#include "testTemp.h"

namespace fs = std::filesystem;

std::string readFile(const fs::path &path);
void writeFile(const fs::path &path, const std::string &text);
// A save file: header of the version, the lines, then the completion marker when asked.
std::string saveFile(const std::string &lines, const char *version = "2.02", bool marker = true);
// Input of "rt:AO DOUBLE 1.5", a line of 320 characters and "rt:AO2 DOUBLE 2.5". The line
// buffer cuts the long line where its tail reads as "rt:AO DOUBLE 77": a reader that took the
// tail for a line would put 77. A channel line counts as not restored, a comment as nothing.
struct OverLongCase {
    const char *what;
    std::string input;
    std::string message;   // what `reader` says of the long line
    std::string summary;   // how the restore's messages end
};
// `in` is " in <file>" for a save file, "" for a server.
std::vector<OverLongCase> overLongCases(const std::string &reader, const std::string &in);

// A fresh temporary directory per test; the waits of the restore are shortened and the
// restore's environment variables are cleared around every test.
class RestoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    fs::path path(const std::string &name) const { return dir_ / name; }
    VexaScratchDir scratch_{"restoreTest"};
    const fs::path dir_ = scratch_.path();
};

// Adds the IOC: loaded (static database) by load(), started by start().
class RestoreIoc : public RestoreTest {
protected:
    void TearDown() override;
    void load();
    void start();      // load() when not yet loaded, then iocInit
    std::string iocInitOutput;   // what errlog printed during iocInit

    static double getDouble(const std::string &pv);
    static std::string getString(const std::string &pv);
    static long getLong(const std::string &pv);
    // The static database's text of a field.
    static std::string staticText(const std::string &pv);
    // Checks a restore of an OverLongCase's input, then puts rt:AO and rt:AO2 back to 0.
    void expectPassedOver(const OverLongCase &c, long status, const std::string &out);

private:
    bool loaded_ = false;
    bool started_ = false;
};

#endif
