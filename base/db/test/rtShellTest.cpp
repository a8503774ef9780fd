// Shell commands of the run-time database and their output forms.
#include <gtest/gtest.h>

#include <regex>

#include "dbLock.h"
#include "dbTest.h"
#include "iocsh.h"
#include "rtTestSupport.h"

namespace {

// The shell commands are registered once per suite. run returns everything one command prints to
// stdout.
class RtShell : public ::testing::Test {
protected:
    static void SetUpTestSuite() { iocshRegisterCommon(); }
    void SetUp() override { rtStart("rtShell.db"); }
    void TearDown() override { rtStop(); }
    std::string run(const std::string &cmd)
    {
        return rtCaptureStdout([&] { iocshCmd(cmd.c_str()); });
    }
};

// dbgf prints the field type padded to a 20-column cell and then the value. Integer types add the
// hex form, so -1 in a 16-bit field shows as 0xffff. Menu and link fields print as strings, and an
// alias resolves to its record.
TEST_F(RtShell, DbgfPrintsTypeAndValue)
{
    struct Case {
        const char *cmd;
        const char *expect;
    } cases[] = {
        {"dbgf sh", "DBF_DOUBLE:         1.5\n"},
        {"dbgf sh.PREC", "DBF_SHORT:          3 = 0x3\n"},
        {"dbgf sh.DISP", "DBF_UCHAR:          0 = 0x0\n"},
        {"dbgf sh.STAT", "DBF_STRING:         \"UDF\"\n"},
        {"dbgf sh.EGU", "DBF_STRING:         \"A\"\n"},
        {"dbgf sh.SCAN", "DBF_STRING:         \"Passive\"\n"},
        {"dbgf sh.INP", "DBF_STRING:         \"sh2 PP MS\"\n"},
        {"dbgf shAlias.DESC", "DBF_STRING:         \"shell\"\n"},
        {"dbgf nothere", "PV 'nothere' not found\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.cmd), c.expect) << c.cmd;
    EXPECT_EQ(run("dbgf sh.I32"), "DBF_LONG:           0 = 0x0\n");
    rtPutString("sh.I16", "-1");
    EXPECT_EQ(run("dbgf sh.I16"), "DBF_SHORT:          -1 = 0xffff\n");
}

// dbpf echoes the field as dbgf would. A menu accepts either a choice name or an index (0 gives
// NO). Writing VAL of the Passive record processes it once, and an unknown choice reports the
// failed put.
TEST_F(RtShell, DbpfPutsLikeAClientThenShowsTheValue)
{
    EXPECT_EQ(run("dbpf sh.F64 2.25"), "DBF_DOUBLE:         2.25\n");
    EXPECT_EQ(run("dbpf sh.MEN YES"), "DBF_STRING:         \"YES\"\n");
    EXPECT_EQ(run("dbpf sh.MEN 0"), "DBF_STRING:         \"NO\"\n");
    long cnt = rtRecord("sh")->cnt;
    run("dbpf sh 4");
    EXPECT_EQ(rtRecord("sh")->cnt, cnt + 1);  // a pp field of a Passive record processes
    std::string bad = run("dbpf sh.MEN MAYBE");
    EXPECT_NE(bad.find("dbpf: put to sh.MEN failed"), std::string::npos) << bad;
}

// Level 0 shows only fields of interest 0, sorted by name, in 20-column cells four to a line.
// Level 1 adds SCAN, INP and FLNK.
TEST_F(RtShell, DbprPrintsAlphabeticalCellsFourToALine)
{
    std::string out = run("dbpr sh 0");
    // Level 0 fields of interest 0, in name order, 20-column cells.
    EXPECT_NE(out.find("ASG:                AVAL: 0             C8: 0               CNT: 0\n"
                       "DESC: shell         DISA: 0             DISP: 0             DISV: 1\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("SCAN:"), std::string::npos) << out;  // interest 1
    std::string more = run("dbpr sh 1");
    EXPECT_NE(more.find("INP: sh2 PP MS"), std::string::npos) << more;
    EXPECT_NE(more.find("SCAN: Passive"), std::string::npos) << more;
    EXPECT_NE(more.find("FLNK: sh2"), std::string::npos) << more;
    // Walks each newline-ended line and requires it to be at most 80 characters.
    for (const std::string &line : {out, more}) {
        size_t start = 0;
        while (start < line.size()) {
            size_t end = line.find('\n', start);
            EXPECT_LE(end - start, 80u);
            start = end + 1;
        }
    }
}

// dbtr processes the record once and then prints it.
TEST_F(RtShell, DbtrProcessesAndPrints)
{
    long cnt = rtRecord("sh")->cnt;
    std::string out = run("dbtr sh");
    EXPECT_EQ(rtRecord("sh")->cnt, cnt + 1);
    EXPECT_NE(out.find("NAME: sh"), std::string::npos) << out;
}

// Each report is checked for a line tied to a record or driver in the test database. For example,
// dbnr must count 4 records and 1 alias for record type rtTest.
TEST_F(RtShell, Reports)
{
    std::string ior = run("dbior drvRt 1");
    EXPECT_NE(ior.find("Driver: drvRt"), std::string::npos) << ior;
    EXPECT_NE(ior.find("drvRt report level 1"), std::string::npos) << ior;
    std::string hcr = run("dbhcr");
    EXPECT_NE(hcr.find("shHw"), std::string::npos) << hcr;
    EXPECT_NE(hcr.find("Intr Test"), std::string::npos) << hcr;
    EXPECT_NE(hcr.find("@card0 signal1"), std::string::npos) << hcr;
    std::string nr = run("dbnr");
    EXPECT_NE(nr.find("     4        1    rtTest"), std::string::npos) << nr;
    EXPECT_NE(nr.find("Total 4 records, 1 aliases"), std::string::npos) << nr;
    std::string ppl = run("scanppl 1");
    EXPECT_NE(ppl.find("Scan Period= 1.000000 seconds"), std::string::npos) << ppl;
    EXPECT_NE(ppl.find("    sh2"), std::string::npos) << ppl;
    std::string pel = run("scanpel 12");
    EXPECT_NE(pel.find("Event 12 Priority LOW"), std::string::npos) << pel;
    EXPECT_NE(pel.find("shEvt"), std::string::npos) << pel;
    std::string piol = run("scanpiol");
    EXPECT_NE(piol.find("IO Event: Priority LOW"), std::string::npos) << piol;
    EXPECT_NE(piol.find("shHw"), std::string::npos) << piol;
    EXPECT_NE(run("dbcar").find("Total 0 CA links; 0 connected, 0 not connected."),
              std::string::npos);
    EXPECT_NE(run("dbLockShowLocked").find("No lock set is locked"), std::string::npos);
    EXPECT_NE(run("dblsr sh 1").find("sh2"), std::string::npos);
}

TEST_F(RtShell, PutNotifyFromTheShell)
{
    // rtSync runs inside the capture so that the put-notify callback's output is captured too.
    std::string out = rtCaptureStdout([] {
        iocshCmd("dbtpn shEvt 7");
        rtSync();
    });
    EXPECT_NE(out.find("dbtpnCallback: success record=shEvt"), std::string::npos) << out;
    EXPECT_EQ(rtGetDouble("shEvt"), 7);
}

} // namespace
