// Restores into a running IOC: at start-up through both init hooks, and from the shell.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "dbAccess.h"
#include "dbLock.h"
#include "dbStaticLib.h"
#include "epicsVersion.h"
#include "iocsh.h"
#include "restorePvt.h"
#include "restoreTestCa.h"
#include "restoreTestSupport.h"

namespace {

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(RestoreIoc, BothHooksRestoreBeforeClientsConnect)
{
    auto staticFile = path("static.sav");
    auto runFile = path("run.sav");
    writeFile(staticFile, saveFile("# setpoints\n"
                                   "rt:AO.VAL DOUBLE 3.5\n"
                                   "rt:AO.HOPR DOUBLE 100\n"
                                   "rt:MBBO DBF_ENUM \"On\" 1\n"
                                   "rt:SO.VAL DBF_STRING \"hello world\"\n"));
    writeFile(runFile, saveFile("rt:LO.VAL LONG 42\nrt:BO DBF_ENUM \"High\" 1\n"));
    setenv("RESTORE_SOURCE_STATIC", staticFile.c_str(), 1);
    setenv("RESTORE_SOURCE_DBPUT", runFile.c_str(), 1);
    start();
    // Each hook prints its own count: 4 from the static file, whose comment line is not counted,
    // and 2 from the dbPut file.
    EXPECT_TRUE(has(iocInitOutput, "dbRestore: restored 4 channels\n")) << iocInitOutput;
    EXPECT_TRUE(has(iocInitOutput, "dbRestore: restored 2 channels\n")) << iocInitOutput;
    EXPECT_FALSE(has(iocInitOutput, "did not restore")) << iocInitOutput;

    EXPECT_DOUBLE_EQ(caGetNumber("rt:AO"), 3.5);
    EXPECT_DOUBLE_EQ(caGetNumber("rt:AO.HOPR"), 100);
    EXPECT_EQ(caGetText("rt:MBBO"), "On");
    EXPECT_EQ(caGetText("rt:SO"), "hello world");
    EXPECT_DOUBLE_EQ(caGetNumber("rt:LO"), 42);
    EXPECT_EQ(caGetText("rt:BO"), "High");

    // Each restored file is copied to name+".bu", and no ".temp" file is left behind.
    EXPECT_EQ(readFile(staticFile.string() + ".bu"), readFile(staticFile));
    EXPECT_EQ(readFile(runFile.string() + ".bu"), readFile(runFile));
    EXPECT_FALSE(fs::exists(staticFile.string() + ".temp"));
}

TEST_F(RestoreIoc, SourceWithoutCommandRestoresOnlyStatically)
{
    auto file = path("only.sav");
    writeFile(file, saveFile("rt:AO DOUBLE 2.5\n"));
    setenv("RESTORE_SOURCE", file.c_str(), 1);
    start();
    // RESTORE_SOURCE alone gives a single restore; a second "restored" count would mean a second
    // hook ran.
    auto first = iocInitOutput.find("dbRestore: restored 1 channels\n");
    ASSERT_NE(first, std::string::npos) << iocInitOutput;
    EXPECT_EQ(iocInitOutput.find("dbRestore: restored", first + 1), std::string::npos);
    EXPECT_DOUBLE_EQ(getDouble("rt:AO"), 2.5);
}

// A file that cannot be restored makes iocInit give up without the retry delay. Without that, a
// start-up restore would wait on a file whose content will not change.
TEST_F(RestoreIoc, ContentFaultDoesNotHangIocInit)
{
    struct Case {
        const char *what;
        std::string text;
        int setsOk;
    } cases[] = {
        {"file fails its check", saveFile("rt:AO DOUBLE 1\n", "1.7", false), 1},
        {"incomplete set refused", saveFile("! rt:LO\nrt:AO DOUBLE 1\n"), 0},
    };
    for (const auto &c : cases) {
        auto file = path("bad.sav");
        writeFile(file, c.text);
        setenv("RESTORE_SOURCE_DBPUT", file.c_str(), 1);
        // The first case allows incomplete sets, so that only the file check can fail.
        sr_restore_incomplete_sets_ok = c.setsOk;
        start();
        EXPECT_TRUE(has(iocInitOutput, "dbRestore: giving up")) << c.what << iocInitOutput;
        EXPECT_FALSE(has(iocInitOutput, "Will delay")) << c.what;
        // Each case needs a fresh IOC, so the fixture is torn down and set up again.
        TearDown();
        SetUp();
    }
}

class RuntimeRestore : public RestoreIoc {
protected:
    void SetUp() override
    {
        RestoreIoc::SetUp();
        start();
    }
    // Restores the lines from a fresh file with the put type; the messages printed.
    std::string restore(const std::string &lines, int putType, long *status = nullptr)
    {
        auto file = path("run.sav");
        writeFile(file, saveFile(lines));
        long s = 0;
        // The time allowance of 0 means a missing or refused file is not retried.
        std::string out = captureErrlog([&] { s = dbRestore(file.c_str(), nullptr, 0, putType, nullptr); });
        if (status)
            *status = s;
        return out;
    }
};

TEST_F(RuntimeRestore, PutsWithAndWithoutProcessing)
{
    std::string out = restore("rt:AO2 DOUBLE 7.25\n", RESTORE_DBPUT);
    EXPECT_DOUBLE_EQ(getDouble("rt:AO2"), 7.25);
    // rt:AO2 writes to rt:SINK when processed, as its OUT link in the listing test shows. An
    // unchanged rt:SINK therefore shows that dbPut did not process the record.
    EXPECT_DOUBLE_EQ(getDouble("rt:SINK"), 0) << "dbPut does not process";
    out = restore("rt:AO2 DOUBLE 8.5\n", RESTORE_DBPUTFIELD);
    EXPECT_TRUE(has(out, "dbRestore: restored 1 channels\n")) << out;
    EXPECT_DOUBLE_EQ(getDouble("rt:SINK"), 8.5) << "dbPutField processes";
}

TEST_F(RuntimeRestore, EnumeratedFields)
{
    struct Case {
        const char *line;
        int putType;
        // A quoted state with a number gives that number. A bare number is turned into an index,
        // so 2.95 gives 3 and 2.85 gives 2, and hex is read. A quoted state name alone is looked
        // up. An unknown or unquoted name fails.
        long expected;    // -1: the channel fails
    } cases[] = {
        {"rt:MBBO DBF_ENUM \"On\" 1", RESTORE_DBPUT, 1},
        {"rt:MBBO DBF_ENUM 2.95", RESTORE_DBPUT, 3},
        {"rt:MBBO DBF_ENUM 2.85", RESTORE_DBPUT, 2},
        {"rt:MBBO DBF_ENUM 0x2", RESTORE_DBPUT, 2},
        {"rt:MBBO DBF_ENUM \"Three\"", RESTORE_DBPUT, 3},
        {"rt:MBBO DBF_ENUM \"Two\"", RESTORE_DBPUTFIELD, 2},
        {"rt:MBBO DBF_ENUM \"Nowhere\"", RESTORE_DBPUT, -1},
        {"rt:MBBO DBF_ENUM Two", RESTORE_DBPUT, -1},
        {"rt:AO.OMSL DBF_MENU \"closed_loop\"", RESTORE_DBPUT, 1},
        {"rt:AO.OMSL DBF_MENU 0", RESTORE_DBPUT, 0},
    };
    for (const auto &c : cases) {
        long status = 0;
        // The PV is the line's first word, with ".VAL" added when it names no field, so getLong
        // reads the field that was put.
        std::string pv = std::string(c.line).substr(0, std::string(c.line).find(' '));
        if (pv.find('.') == std::string::npos)
            pv += ".VAL";
        // The field is set to 0 first, so each expected value can only come from the case's own
        // line.
        restore(pv + " DBF_ENUM 0\n", RESTORE_DBPUT);
        std::string out = restore(std::string(c.line) + "\n", c.putType, &status);
        // A failing channel is counted and reported, but dbRestore still returns 0.
        EXPECT_EQ(status, 0) << c.line;
        if (c.expected < 0) {
            EXPECT_TRUE(has(out, "dbRestore: did not restore 1 channels\n")) << c.line << out;
            EXPECT_TRUE(has(out, "failed\n")) << c.line << out;
        } else {
            EXPECT_EQ(getLong(pv), c.expected) << c.line << out;
        }
    }
}

TEST_F(RuntimeRestore, NotConnectedLinesAndArrays)
{
    std::string out = restore("! rt:LO\nrt:AO DOUBLE 1.5\n"
                              "rt:WF DOUBLE waveform count 10\n1\n2\n3\n", RESTORE_DBPUT);
    EXPECT_TRUE(has(out, "restoreGetChan: rt:LO channel not connected - no value\n")) << out;
    EXPECT_TRUE(has(out, "dbRestore: rt:WF.VAL is an array\n"
                         "dbRestore: Runtime restore of arrays not implemented\n")) << out;
    EXPECT_TRUE(has(out, "dbRestore: restored 1 channels\ndbRestore: did not restore 2 channels\n"))
        << out;
    EXPECT_DOUBLE_EQ(getDouble("rt:AO"), 1.5);

    // Without incomplete sets the attempt ends there, and the last backup stays.
    auto file = path("run.sav");
    std::string good = readFile(file.string() + ".bu");
    sr_restore_incomplete_sets_ok = 0;
    long status = 0;
    // With incomplete sets refused, one "!" line aborts the whole request before any put. rt:LO
    // stays 0, the earlier backup is kept, and no temp file remains.
    out = restore("rt:AO DOUBLE 9\n! rt:LO\nrt:LO LONG 5\n", RESTORE_DBPUT, &status);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(has(out, "dbRestore: aborting request to restore\n")) << out;
    EXPECT_EQ(getLong("rt:LO"), 0);
    EXPECT_EQ(readFile(file.string() + ".bu"), good);
    EXPECT_FALSE(fs::exists(file.string() + ".temp"));
}

TEST_F(RuntimeRestore, FaultyLinesAreCountedAndTheRestGoesOn)
{
    std::string longName(76, 'x');
    // These lines cover an unknown record, no type, an empty value, a 76-character name, and a "?"
    // value; only the last line succeeds. The "?" failure is silent here and is printed only in
    // debug mode.
    std::string out = restore("rt:NONE DOUBLE 1\n"
                              "rt:AO\n"
                              "rt:AO DOUBLE \"\"\n" +
                              longName + " DOUBLE 1\n"
                              "rt:LO.VAL LONG ?\n"
                              "rt:AO DOUBLE 4.5\n", RESTORE_DBPUT);
    EXPECT_TRUE(has(out, "dbRestore:  cannot find rt:NONE.VAL in the database\n")) << out;
    EXPECT_TRUE(has(out, "dbRestore: restore for rt:AO.VAL failed - no data type\n")) << out;
    EXPECT_TRUE(has(out, "dbRestore: restore for rt:AO.VAL failed - no value\n")) << out;
    EXPECT_TRUE(has(out, "channel name too long")) << out;
    EXPECT_FALSE(has(out, "restore of ? for")) << "a '?' fails silently: " << out;
    EXPECT_TRUE(has(out, "dbRestore: restored 1 channels\ndbRestore: did not restore 5 channels\n"))
        << out;
    EXPECT_DOUBLE_EQ(getDouble("rt:AO"), 4.5);
}

TEST_F(RuntimeRestore, LineLongerThanTheBufferIsPassedOverWhole)
{
    for (const auto &c : overLongCases("restoreFileRead", " in " + path("run.sav").string())) {
        long status = -2;
        std::string out = restore(c.input, RESTORE_DBPUT, &status);
        expectPassedOver(c, status, out);
    }
}

TEST_F(RuntimeRestore, DebugReportsEachChannel)
{
    // In debug mode the source, the command, the put method, and each channel's outcome are
    // printed, including the "?" failure that is otherwise silent.
    restore_debug = 1;
    std::string out = restore("rt:LO LONG 3\nrt:LO LONG ?\n", RESTORE_DBPUT);
    EXPECT_TRUE(has(out, "dbRestore: restore from " + path("run.sav").string() +
                             " (file) for ")) << out;
    EXPECT_TRUE(has(out, ", cmd none, using dbPut\n")) << out;
    EXPECT_TRUE(has(out, "dbRestore: restore of 3 for rt:LO.VAL successful\n")) << out;
    EXPECT_TRUE(has(out, "dbRestore: restore of ? for rt:LO.VAL failed\n")) << out;
}

TEST_F(RuntimeRestore, RunTimePutWaitsForTheScanLock)
{
    auto file = path("run.sav");
    writeFile(file, saveFile("rt:LO LONG 11\n"));
    dbAddr addr;
    ASSERT_EQ(dbNameToAddr("rt:LO", &addr), 0);
    std::atomic<bool> done{false};
    // The test thread holds the scan lock, so the restore thread must block in its put. The value
    // read under the lock proves this, while done relies on 100 ms being long enough.
    dbScanLock(addr.precord);
    std::thread t([&] {
        dbRestore(file.c_str(), nullptr, 0, RESTORE_DBPUT, nullptr);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool finishedWhileLocked = done;
    long valueWhileLocked = reinterpret_cast<epicsInt32 *>(addr.pfield)[0];
    dbScanUnlock(addr.precord);
    t.join();
    EXPECT_FALSE(finishedWhileLocked);
    EXPECT_EQ(valueWhileLocked, 0);
    EXPECT_EQ(getLong("rt:LO"), 11);
}

TEST_F(RuntimeRestore, ShellCommands)
{
    auto file = path("shell.sav");
    writeFile(file, saveFile("rt:AO2 DOUBLE 6.5\n"));
    setenv("RESTORE_TEST_FILE", file.c_str(), 1);
    std::string out = captureErrlog([&] {
        // The command is given the name of an environment variable that holds the file name. Put
        // type 2 processes the record, as the value reaching rt:SINK shows.
        EXPECT_EQ(iocshCmd("dbRestoreFile RESTORE_TEST_FILE 2"), 0);
    });
    unsetenv("RESTORE_TEST_FILE");
    EXPECT_TRUE(has(out, "dbRestore: restored 1 channels\n")) << out;
    EXPECT_DOUBLE_EQ(getDouble("rt:SINK"), 6.5);

    out = captureErrlog([&] {
        // dbRestoreFile refuses text in server form, dbRestoreSock refuses a missing or non-server
        // argument, and a missing file with time 0 ends at once with 0 channels.
        iocshCmd("dbRestoreFile 127.0.0.9:4567 1");
        iocshCmd("dbRestoreSock");
        iocshCmd(("dbRestoreSock " + file.string()).c_str());
        iocshCmd(("dbRestore " + path("missing.sav").string() + " ioc 0 1").c_str());
    });
    EXPECT_TRUE(has(out, "dbRestoreFile: Invalid filename 127.0.0.9:4567\n")) << out;
    EXPECT_TRUE(has(out, "dbRestoreSock: Host[:port] not provided\n")) << out;
    EXPECT_TRUE(has(out, "dbRestoreSock: Invalid host[:port] " + file.string() + "\n")) << out;
    EXPECT_TRUE(has(out, "restoreFileInit: aborting request to restore\n"
                         "dbRestore: restored 0 channels\n")) << out;
    EXPECT_FALSE(has(out, "Will delay")) << out;
}

TEST_F(RuntimeRestore, RetriesWhileTimeIsLeft)
{
    long status = 0;
    std::string out = captureErrlog([&] {
        // A time allowance of 1 gives one retry after the shortened 0.05 s delay; the request then
        // fails with -1.
        status = dbRestore(path("missing.sav").c_str(), nullptr, 1, RESTORE_DBPUT, nullptr);
    });
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(has(out, "dbRestore: Will delay 0.05 secs and try again\n")) << out;
    EXPECT_TRUE(has(out, "dbRestore: restored 0 channels\n")) << out;
}

TEST_F(RuntimeRestore, MissingFileIsWaitedForWithoutLimit)
{
    auto file = path("late.sav");
    // The file is written under another name and renamed, so the waiting restore never sees it
    // half written.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        writeFile(path("late.tmp"), saveFile("rt:LO LONG 31\n"));
        fs::rename(path("late.tmp"), file);
    });
    long status = -2;
    std::string out = captureErrlog([&] {
        // A time allowance of -1 keeps retrying until the file appears, and the restore then
        // succeeds.
        status = dbRestore(file.c_str(), nullptr, -1, RESTORE_DBPUT, nullptr);
    });
    writer.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(has(out, "dbRestore: Will delay 0.05 secs and try again\n")) << out;
    EXPECT_EQ(getLong("rt:LO"), 31);
}

TEST_F(RuntimeRestore, ReportWritesTheListing)
{
    auto file = path("listing.txt");
    ASSERT_EQ(iocshCmd(("dbRestoreReport " + file.string() + " myioc").c_str()), 0);
    std::string text = readFile(file);
    // The release text is the one the statistics show.
    EXPECT_EQ(text.rfind(std::string("#RECORD\n#IOC myioc\n#") + EPICS_VERSION_STRING + "\n", 0),
              0u) << text;
    EXPECT_EQ(std::string(EPICS_VERSION_STRING).rfind("EPICS R3.14.12", 0), 0u);
    EXPECT_TRUE(has(text, "\n#TIME ")) << text;
    EXPECT_TRUE(has(text, "\n#RecordName RecordType VALDataType DESC EGU DTYP INP|OUT ASG\n"));
    // Two forms of the INP|OUT text are accepted for rt:AO2, with and without its link flags.
    EXPECT_TRUE(has(text, "\nrt:AO ao DBF_DOUBLE \"setpoint\" \"A\" \"Soft Channel\" \"\" \"\"\n"))
        << text;
    EXPECT_TRUE(has(text, "\nrt:AO2 ao DBF_DOUBLE \"\" \"\" \"Soft Channel\" \"rt:SINK NPP NMS\" \"\"\n")
                || has(text, "\nrt:AO2 ao DBF_DOUBLE \"\" \"\" \"Soft Channel\" \"rt:SINK\" \"\"\n"))
        << text;
    EXPECT_TRUE(has(text, "\nrt:MBBO mbbo DBF_ENUM ")) << text;
    EXPECT_TRUE(has(text, "\nrt:SO stringout DBF_STRING ")) << text;
    EXPECT_EQ(text.substr(text.size() - 5), "#END\n");
    // Records in database order: ao before ai is not guaranteed, but ao's own order is.
    EXPECT_LT(text.find("\nrt:AO "), text.find("\nrt:AO2 "));
}

TEST_F(RuntimeRestore, ReportToStandardOutputLeavesItOpen)
{
    auto file = path("stdout.txt");
    // stdout is flushed before each switch of descriptor 1, so buffered text lands in the file it
    // was written for.
    std::fflush(stdout);
    int saved = dup(1);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    ::close(fd);
    long status = dbRestoreReport(nullptr, "myioc");
    // With no file name the listing goes to standard output, and descriptor 1 must still be open
    // afterwards.
    bool open = fcntl(1, F_GETFD) != -1;
    std::fflush(stdout);
    dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(open);
    EXPECT_EQ(readFile(file).rfind("#RECORD\n#IOC myioc\n", 0), 0u);
}

} // namespace

namespace {

class StaticRestore : public RestoreIoc {
protected:
    void SetUp() override
    {
        RestoreIoc::SetUp();
        // The database is loaded without start(), so these restores write into the static
        // database.
        load();
    }
    std::string restore(const fs::path &file, const std::string &text, long *status = nullptr)
    {
        writeFile(file, text);
        long s = 0;
        std::string out = captureErrlog([&] { s = dbRestore(file.c_str(), nullptr, 0, RESTORE_STATIC, nullptr); });
        if (status)
            *status = s;
        return out;
    }
};

TEST_F(StaticRestore, TextIntoTheStaticDatabase)
{
    // Enum, menu, string and long values are stored as text. "High" for rt:BO fails, and the array
    // is refused, giving 4 restored and 2 not.
    std::string out = restore(path("s.sav"), saveFile("rt:MBBO DBF_ENUM \"On\" 1\n"
                                                      "rt:AO.OMSL DBF_MENU \"closed_loop\"\n"
                                                      "rt:AO.DESC DBF_STRING \"new text\"\n"
                                                      "rt:LO.VAL DBF_LONG 17\n"
                                                      "rt:BO DBF_ENUM \"High\"\n"
                                                      "rt:WF DBF_DOUBLE waveform count 10\n"
                                                      "1\n2\n3\n4\n"));
    EXPECT_EQ(staticText("rt:MBBO.VAL"), "1");
    EXPECT_EQ(staticText("rt:AO.OMSL"), "closed_loop");
    EXPECT_EQ(staticText("rt:AO.DESC"), "new text");
    EXPECT_EQ(staticText("rt:LO.VAL"), "17");
    EXPECT_TRUE(has(out, "dbRestore: restore of High for rt:BO.VAL failed\n")) << out;
    EXPECT_TRUE(has(out, "dbRestore: rt:WF.VAL is an array\n"
                         "dbRestore: Static restore cannot be used for arrays\n")) << out;
    EXPECT_TRUE(has(out, "dbRestore: restored 4 channels\ndbRestore: did not restore 2 channels\n"))
        << out;
}

TEST_F(StaticRestore, FallbackIsRestoredAndBecomesTheBackup)
{
    auto given = path("x.sav");
    writeFile(path("x.sav.next"), saveFile("rt:LO DBF_LONG 23\n"));
    writeFile(path("x.sav.bu"), saveFile("rt:LO DBF_LONG 99\n"));
    std::string out = restore(given, saveFile("rt:LO DBF_LONG 5\n", "1.7", false));
    EXPECT_TRUE(has(out, "restoreFileInit: Will restore " + given.string() + ".next instead\n"));
    EXPECT_EQ(staticText("rt:LO.VAL"), "23");
    // The fallback that was restored becomes the new backup, replacing the old ".bu" that held 99.
    EXPECT_EQ(readFile(given.string() + ".bu"), readFile(path("x.sav.next")));
}

TEST_F(StaticRestore, OlderFormats)
{
    // Version 1.5 lines use the older separators shown here and are still read.
    std::string out = restore(path("old.sav"), saveFile("rt:LO.VAL\001\001 17\n"
                                                        "rt:SO.VAL \001some text\n", "1.5", false));
    EXPECT_TRUE(has(out, "is older than V1.6")) << out;
    EXPECT_EQ(staticText("rt:LO.VAL"), "17");
    EXPECT_EQ(staticText("rt:SO.VAL"), "some text");
}

TEST_F(StaticRestore, NothingWithoutADatabase)
{
    DBBASE *saved = pdbbase;
    // With no database loaded, both calls refuse with -1 and a message. pdbbase is put back before
    // the checks.
    pdbbase = nullptr;
    std::string out = captureErrlog([&] {
        EXPECT_EQ(dbRestore(path("s.sav").c_str(), nullptr, 0, RESTORE_STATIC, nullptr), -1);
        EXPECT_EQ(dbRestoreReport(nullptr, nullptr), -1);
    });
    pdbbase = saved;
    EXPECT_EQ(out, "dbRestore: No database loaded\ndbRestoreReport: No database loaded\n");
}

} // namespace
