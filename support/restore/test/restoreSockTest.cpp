// Restores from the restore-server simulator: requests, replies in pieces, silence, early
// closes, and the copies kept of the replies.
#include <string>

#include "restorePvt.h"
#include "restoreSim.h"
#include "restoreTestCa.h"
#include "restoreTestSupport.h"

namespace {

// True when `part` occurs anywhere in `text`. Used where surrounding log or request text varies.
bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Covers a comment, an indented line, a blank line, an enum with string and number, a
// not-connected line and a string. The last line follows the "#END of reply" line, so it must not
// be applied.
const char *const kReply = "# from the server\n"
                           "  rt:AO.VAL DBF_DOUBLE 4.25\n"
                           "\n"
                           "rt:MBBO DBF_ENUM \"Two\" 2\n"
                           "! rt:BO\n"
                           "rt:SO DBF_STRING \"from server\"\n"
                           "#END of reply\n"
                           "rt:LO LONG 13\n";

// A port of 0 is passed, and tests hand the restore code `sim.source()` rather than a fixed
// address and port.
RestoreSimConfig simConfig(const std::string &address, const std::string &reply)
{
    RestoreSimConfig c;
    c.address = address;
    c.port = 0;
    c.reply = reply;
    return c;
}

// Both sources point at the simulator before `start()`, because the requests are made by hooks
// during `iocInit`. Exactly two requests are expected, one per hook.
TEST_F(RestoreIoc, HooksAskTheServer)
{
    RestoreSim sim(simConfig("127.0.0.7", kReply));
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    setenv("RESTORE_SOURCE_STATIC", sim.source().c_str(), 1);
    setenv("RESTORE_SOURCE_DBPUT", sim.source().c_str(), 1);
    setenv("RESTORE_DBPUTNAME", "magnets", 1);
    setenv("RESTORE_IOCNAME", "restoreioc", 1);
    start();
    auto reqs = sim.requests();
    ASSERT_EQ(reqs.size(), 2u) << iocInitOutput;
    // Hook 1 sends the listing, hook 9 the command.
    EXPECT_EQ(reqs[0].rfind("#RECORD\n#IOC restoreioc\n#EPICS R3.14.12", 0), 0u) << reqs[0];
    EXPECT_TRUE(has(reqs[0], "\nrt:AO ao DBF_DOUBLE \"setpoint\" \"A\" \"Soft Channel\" \"\" \"\"\n"))
        << reqs[0];
    EXPECT_EQ(reqs[0].substr(reqs[0].size() - 6), "\n#END\n");
    EXPECT_EQ(reqs[1], "#IOC restoreioc\nmagnets\n#END\n");

    EXPECT_DOUBLE_EQ(caGetNumber("rt:AO"), 4.25);
    EXPECT_EQ(caGetText("rt:MBBO"), "Two");
    EXPECT_EQ(caGetText("rt:SO"), "from server");
    // `rt:LO` comes after the end line in `kReply`, so it keeps its initial value of 0.
    EXPECT_DOUBLE_EQ(caGetNumber("rt:LO"), 0) << "nothing after the end line";
    // The message may name the channel with or without ".VAL", so either form passes.
    EXPECT_TRUE(has(iocInitOutput, "restoreGetChan: rt:BO.VAL channel not connected - no value\n")
                || has(iocInitOutput, "restoreGetChan: rt:BO channel not connected - no value\n"));

    // The copy starts with a version header and ends with the completion marker. Leading blanks
    // are stripped, and the blank line and everything from the end line onward are left out.
    std::string copy = readFile(path("savedata.dbput.bu"));
    EXPECT_EQ(copy, "# save/restore V2.02\n"
                    "# from the server\n"
                    "rt:AO.VAL DBF_DOUBLE 4.25\n"
                    "rt:MBBO DBF_ENUM \"Two\" 2\n"
                    "! rt:BO\n"
                    "rt:SO DBF_STRING \"from server\"\n"
                    "# FILE-WRITES-COMPLETED-SUCCESSFULLY\n");
    EXPECT_TRUE(fs::exists(path("savedata.static.bu")));
    double version = 0;
    // A status of 0 means the copy passes the file check, and its header gives version 2.02.
    EXPECT_EQ(restoreFileOK(path("savedata.dbput.bu").c_str(), &version), 0);
    EXPECT_DOUBLE_EQ(version, 2.02);
}

// Starts the IOC in `SetUp`. `run` starts the simulator, restores through it with IOC name "ioc1"
// and command "cmd", stores the status and returns the captured errlog text.
class SockRestore : public RestoreIoc {
protected:
    void SetUp() override
    {
        RestoreIoc::SetUp();
        start();
    }
    std::string run(RestoreSim &sim, int timeAllowed, long *status)
    {
        std::string error;
        EXPECT_TRUE(sim.start(&error)) << error;
        return captureErrlog([&] {
            *status = dbRestoreSock(sim.source().c_str(), "ioc1", timeAllowed, RESTORE_DBPUT, "cmd");
        });
    }
};

TEST_F(SockRestore, RepliesSplitAnywhere)
{
    std::string reply = "rt:AO DOUBLE 1.75\nrt:LO LONG 21\n#END\n";
    // Each cut sends the reply in two pieces 0.02 s apart. "rt:AO DOUBLE 1.75\n" is 18 bytes, so
    // cut 18 falls right after the first line, while cuts 33 and 35 fall inside the "#END" line
    // and 3, 7 and 22 inside names.
    for (size_t cut : {3ul, 7ul, 18ul, 22ul, 33ul, 35ul}) {
        auto config = simConfig("127.0.0.8", reply);
        config.splits = {cut};
        config.splitDelay = 0.02;
        RestoreSim sim(config);
        long status = -2;
        std::string out = run(sim, 5, &status);
        EXPECT_EQ(status, 0) << cut << out;
        EXPECT_DOUBLE_EQ(getDouble("rt:AO"), 1.75) << cut;
        EXPECT_EQ(getLong("rt:LO"), 21) << cut;
        EXPECT_EQ(sim.requests().at(0), "#IOC ioc1\ncmd\n#END\n");
        sim.stop();
        // Zeroes both records after each cut so the next cut cannot pass on the values of the one
        // before.
        writeFile(path("zero.sav"), saveFile("rt:AO DOUBLE 0\nrt:LO LONG 0\n"));
        captureErrlog([&] { dbRestoreFile(path("zero.sav").c_str(), RESTORE_DBPUT); });
    }
}

TEST_F(SockRestore, LineLongerThanTheBufferIsPassedOverAcrossReceives)
{
    const size_t first = std::string("rt:AO DOUBLE 1.5\n").size();
    for (const auto &c : overLongCases("restoreSockRead", "")) {
        auto config = simConfig("127.0.0.13", c.input + "#END\n");
        // The first line is 17 bytes, so cuts at 167 and 322 both land inside the 320-character
        // line. Passing it over must then continue across three receives.
        config.splits = {first + 150, first + 305};
        config.splitDelay = 0.02;
        RestoreSim sim(config);
        long status = -2;
        std::string out = run(sim, 5, &status);
        sim.stop();
        expectPassedOver(c, status, out);
    }
}

// A good restore first makes the backup. The second server closes after 16 bytes: the 13-byte
// "rt:LO LONG 4\n" plus 3 bytes of the next line, with no end line. The status is -1 and `rt:LO`
// already holds 4, yet the backup is unchanged and no temp file is left.
TEST_F(SockRestore, EarlyCloseFailsAndKeepsTheBackup)
{
    RestoreSim good(simConfig("127.0.0.9", "rt:LO LONG 3\n#END\n"));
    long status = -2;
    run(good, 5, &status);
    ASSERT_EQ(status, 0);
    good.stop();
    std::string backup = readFile(path("savedata.dbput.bu"));

    auto config = simConfig("127.0.0.9", "rt:LO LONG 4\nrt:AO DOUBLE 2\n#END\n");
    config.closeAfter = 16;
    RestoreSim bad(config);
    std::string out = run(bad, 1, &status);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(has(out, "restoreSockRead: recv failure - No data\n")) << out;
    EXPECT_TRUE(has(out, "dbRestore: Will delay")) << out;
    EXPECT_EQ(getLong("rt:LO"), 4);
    EXPECT_EQ(readFile(path("savedata.dbput.bu")), backup);
    EXPECT_FALSE(fs::exists(path("savedata.dbput.temp")));
}

// With `restoreSelectWait` at 0.1 s from `SetUp`, allowing 1 s means the read waits several times,
// logging "server busy?" before it gives up.
TEST_F(SockRestore, SilentServerTimesOut)
{
    struct Case {
        int timeAllowed;
        bool busy;
    } cases[] = {{1, true}, {-1, true}};
    // A select wait of 0.1 s stands for 45 s; 1 s allowed sees several waits.
    auto config = simConfig("127.0.0.10", "");
    config.silent = true;
    RestoreSim sim(config);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    // The socket starts at -1 before the first init.
    restoreSockDef def{};
    def.ioSock = -1;
    double version = 0;
    for (const auto &c : cases) {
        if (c.timeAllowed < 0)
            continue;
        ASSERT_EQ(restoreSockInit(sim.source().c_str(), c.timeAllowed, &def, &version), 0);
        EXPECT_DOUBLE_EQ(version, 2.02);
        // An allowed time in range is kept as the select delay.
        EXPECT_EQ(def.selectDelay, c.timeAllowed);
        // 14 is the byte count of "#IOC x\ny\n#END\n": 7, 2 and 5.
        restoreSockWrite(def.ioSock, "#IOC x\ny\n#END\n", 14);
        char line[RESTORE_LINE_SIZE];
        int s = 0;
        std::string out = captureErrlog([&] { s = restoreSockRead(&def, line, sizeof line); });
        EXPECT_EQ(s, RESTORE_ERROR);
        EXPECT_EQ(has(out, "restoreSockRead: waiting on select - server busy?\n"), c.busy) << out;
        EXPECT_TRUE(has(out, "restoreSockRead: select timeout failure\n")) << out;
        restoreSockExit(&def);
    }
    // Zero allowed fails at the first wait; out of range becomes 600.
    ASSERT_EQ(restoreSockInit(sim.source().c_str(), 0, &def, &version), 0);
    char line[RESTORE_LINE_SIZE];
    std::string out = captureErrlog([&] { restoreSockRead(&def, line, sizeof line); });
    EXPECT_EQ(out, "restoreSockRead: select timeout failure\n");
    restoreSockExit(&def);
    for (int t : {-1, 601}) {
        ASSERT_EQ(restoreSockInit(sim.source().c_str(), t, &def, &version), 0);
        // Both -1 and 601 fall outside the accepted range and become 600, while 0 was kept above.
        EXPECT_EQ(def.selectDelay, 600);
        restoreSockExit(&def);
    }
}

// The server closes right after the whole reply, and lines are read until the status is no longer
// `RESTORE_OK`. The cases place the limit at 299 characters: 299 is returned, and 300 or more is
// dropped whole.
TEST_F(SockRestore, ReplyLines)
{
    struct Case {
        const char *what;
        std::string reply;
        std::vector<std::string> lines;   // then the last status
        int last;
    } cases[] = {
        {"end line with more text", "a 1\n#END of it", {"a 1"}, RESTORE_DONE},
        {"end before its line end", "#END", {}, RESTORE_DONE},
        {"blank lines and blanks dropped", "\n\n   a 1\n\0b 2\n#END\n", {"a 1", "b 2"},
         RESTORE_DONE},
        {"299 characters", std::string(299, 'c') + "\n#END\n", {std::string(299, 'c')},
         RESTORE_DONE},
        {"299 characters and a carriage return", std::string(299, 'c') + "\r\n#END\n",
         {std::string(299, 'c')}, RESTORE_DONE},
        // A longer line is passed over whole, the tail that reads as a channel line included.
        {"400 characters", std::string(299, 'c') + " rt:AO DOUBLE 77\nrt:LO LONG 1\n#END\n",
         {"rt:LO LONG 1"}, RESTORE_DONE},
        {"exactly 300 characters", std::string(300, 'c') + "\n#END\n", {}, RESTORE_DONE},
        {"end line of 400 characters", "#END" + std::string(396, 'e') + "\nrt:LO LONG 1\n",
         {}, RESTORE_DONE},
        {"no end line", "a 1\n", {"a 1"}, RESTORE_ERROR},
    };
    // A string built from a `char` pointer stops at the embedded \0, so the reply is rebuilt with
    // an explicit length of 18. That keeps the \0 and "b 2" but leaves off the final newline after
    // "#END".
    cases[2].reply = std::string("\n\n   a 1\n\0b 2\n#END\n", 18);
    for (const auto &c : cases) {
        auto config = simConfig("127.0.0.11", c.reply);
        // Closing after the last byte is what turns "no end line" into `RESTORE_ERROR` instead of
        // a wait.
        config.closeAfter = long(c.reply.size());
        RestoreSim sim(config);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        restoreSockDef def{};
        double version = 0;
        ASSERT_EQ(restoreSockInit(sim.source().c_str(), 1, &def, &version), 0);
        restoreSockWrite(def.ioSock, "#END\n", 5);
        std::vector<std::string> lines;
        char line[RESTORE_LINE_SIZE];
        int s;
        std::string out = captureErrlog([&] {
            while ((s = restoreSockRead(&def, line, sizeof line)) == RESTORE_OK)
                lines.push_back(line);
        });
        restoreSockExit(&def);
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_EQ(s, c.last) << c.what << out;
    }
}

// `dbRestoreReport` sends one "#RECORD" listing. The three opens then fail for a refused
// connection, a null source and a path that is no host.
TEST_F(SockRestore, ReportToTheServer)
{
    RestoreSim sim(simConfig("127.0.0.12", ""));
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    EXPECT_EQ(dbRestoreReport(sim.source().c_str(), "lister"), 0);
    sim.stop();
    auto reqs = sim.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].rfind("#RECORD\n#IOC lister\n", 0), 0u);
    EXPECT_TRUE(has(reqs[0], "\nrt:SO stringout DBF_STRING \"\" \"\" \"Soft Channel\" \"\" \"\"\n"))
        << reqs[0];

    std::string out = captureErrlog([&] {
        EXPECT_EQ(restoreSockOpen("127.0.0.13:4567", 0), -1);
        EXPECT_EQ(restoreSockOpen(nullptr, 0), -1);
        EXPECT_EQ(restoreSockOpen("/not/a/host", 0), -1);
    });
    EXPECT_TRUE(has(out, "restoreSockOpen: Can't connect to 127.0.0.13:4567 because Connection "
                         "refused\n")) << out;
    EXPECT_TRUE(has(out, "restoreSockOpen: Host[:port] not provided\n")) << out;
    EXPECT_TRUE(has(out, "restoreSockOpen: Invalid host[:port] /not/a/host\n")) << out;
}

// Going by the cases, a source counts as a server only in dotted four-part numeric form with an
// optional port, or as a name with a port. Surrounding blanks are allowed, while a missing,
// non-numeric or too-large port makes it a file.
TEST(RestoreSource, ServerOrFileByTheFormOfTheName)
{
    const struct {
        const char *source;
        bool server;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:99", true},
        {" 10.1.2.3:4567 ", true},
        {"restore-host:4567", true},
        {"srv.example.org:1", true},
        // Plain names are files, even a name the resolver knows: nothing is looked up.
        {"vals.sav", false},
        {"localhost", false},
        {"restorehost", false},
        {"/tmp/x.sav", false},
        {"dir/vals.sav:4567", false},
        {"1.2.3", false},
        {"1.2.3.4.sav", false},
        {"host:", false},
        {":4567", false},
        {"host:port", false},
        {"host:65536", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(restoreSockCheck(c.source) == 0, c.server) << "'" << c.source << "'";
    // A null source is never a server.
    EXPECT_NE(restoreSockCheck(nullptr), 0);
}

} // namespace
