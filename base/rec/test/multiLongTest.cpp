// longin and longout: alarm limits with hysteresis, integer deadbands, drive limits,
// output modes and the asynchronous and general-time devices.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "dbLock.h"
#include "generalTime.h"
#include "longoutRecord.h"
#include "multiTestSupport.h"
#include "recTestUtil.h"

namespace {

using MultiLong = MultiIoc;

// An alarm holds until VAL is more than HYST back inside its limit: HIGH set at 50 still holds at
// 45 and clears at 44, and HIHI set at 100 holds at 96 but drops to HIGH at 94.
TEST_F(MultiLong, AlarmLimitsWithHysteresis)
{
    // HIHI 100 MAJOR, HIGH 50 MINOR, LOW -50 MINOR, LOLO -100 MAJOR, HYST 5.
    const struct {
        long val;
        const char *alarm;
    } steps[] = {
        {0, "NO_ALARM/NO_ALARM"},
        {50, "HIGH/MINOR"},
        {46, "HIGH/MINOR"},       // inside the hysteresis
        {45, "HIGH/MINOR"},
        {44, "NO_ALARM/NO_ALARM"},
        {49, "NO_ALARM/NO_ALARM"},  // approaching from below needs the limit itself
        {100, "HIHI/MAJOR"},
        {96, "HIHI/MAJOR"},
        {94, "HIGH/MINOR"},
        {46, "HIGH/MINOR"},
        {-50, "LOW/MINOR"},
        {-45, "LOW/MINOR"},
        {-44, "NO_ALARM/NO_ALARM"},
        {-100, "LOLO/MAJOR"},
        {-96, "LOLO/MAJOR"},
        {-94, "LOW/MINOR"},
        {0, "NO_ALARM/NO_ALARM"},
    };
    // Both records carry the same limits, so one table checks input and output; each step's put
    // processes the record.
    for (const char *rec : {"li", "lo"}) {
        SCOPED_TRACE(rec);
        int i = 0;
        for (const auto &s : steps) {
            SCOPED_TRACE(i++);
            ASSERT_EQ(putLong(rec, s.val), 0);
            EXPECT_EQ(getLong(rec), s.val);
            EXPECT_EQ(alarmOf(rec), s.alarm);
        }
    }
}

TEST_F(MultiLong, DisabledLimitsAndLimitsAsClientsSeeThem)
{
    // HSV NO_ALARM gives the HIGH limit no severity, so 60 raises nothing, yet the limit value
    // still reaches clients below.
    ASSERT_EQ(putString("li.HSV", "NO_ALARM"), 0);
    ASSERT_EQ(putLong("li", 60), 0);
    EXPECT_EQ(alarmOf("li"), "NO_ALARM/NO_ALARM");

    dbAddr addr = addrOf("li");
    struct {
        dbr_grDouble gr;
        dbr_alDouble al;
        epicsInt32 v;
    } buf{};
    // The two option bits ask dbGetField for the graphic and then the alarm double blocks ahead of
    // the value, the order buf lists them in; the value itself comes back as DBR_LONG.
    long options = DBR_GR_DOUBLE | DBR_AL_DOUBLE;
    long n = 1;
    ASSERT_EQ(dbGetField(&addr, DBR_LONG, &buf, &options, &n, nullptr), 0);
    EXPECT_EQ(buf.gr.upper_disp_limit, 200);
    EXPECT_EQ(buf.gr.lower_disp_limit, -200);
    EXPECT_EQ(buf.al.upper_alarm_limit, 100);
    EXPECT_EQ(buf.al.upper_warning_limit, 50);
    EXPECT_EQ(buf.al.lower_warning_limit, -50);
    EXPECT_EQ(buf.al.lower_alarm_limit, -100);
    EXPECT_EQ(buf.v, 60);
    EXPECT_EQ(getString("li.EGU"), "counts");

    // Drive limits are the control range when they make one, HOPR/LOPR otherwise.
    for (auto [rec, hi, lo] : {std::tuple{"loDrive", 10.0, -10.0},
                               std::tuple{"loNoDrive", 100.0, -100.0}}) {
        dbAddr a = addrOf(rec);
        struct {
            dbr_ctrlDouble ctrl;
            epicsInt32 v;
        } c{};
        long opt = DBR_CTRL_DOUBLE;
        long cnt = 1;
        ASSERT_EQ(dbGetField(&a, DBR_LONG, &c, &opt, &cnt, nullptr), 0);
        EXPECT_EQ(c.ctrl.upper_ctrl_limit, hi) << rec;
        EXPECT_EQ(c.ctrl.lower_ctrl_limit, lo) << rec;
    }
}

TEST_F(MultiLong, IntegerDeadbands)
{
    for (const char *rec : {"liDead", "loDead"}) {
        SCOPED_TRACE(rec);
        ASSERT_EQ(putLong(rec, 0), 0);  // defined, so the alarm change is behind us
        Monitor value(rec, DBE_VALUE);
        Monitor log(rec, DBE_LOG);
        // MDEL 2, ADEL 5: posted when the change since the last post exceeds the deadband.
        for (long v : {1, 2, 3, 5, 6, 11, 11, 8})
            ASSERT_EQ(putLong(rec, v), 0);
        // With MDEL 2 from 0: 1 and 2 stay within it, 3 posts, 5 stays, 6 posts, 11 posts, the
        // second 11 is no change, and 8 is 3 below 11 and posts.
        EXPECT_EQ(value.values(), (std::vector<long>{3, 6, 11, 8}));
        // With ADEL 5 from 0: nothing up to 5 posts, 6 does, and neither 11 nor 8 moves more than
        // 5 from 6.
        EXPECT_EQ(log.values(), (std::vector<long>{6}));
    }
    // A negative deadband posts on every processing, changed or not.
    ASSERT_EQ(putLong("liAlways", 7), 0);
    // Created after the put, so each of the three 7s comes from a processing that left VAL
    // unchanged.
    Monitor always("liAlways", DBE_VALUE | DBE_LOG);
    for (int i = 0; i < 3; ++i)
        processRecord("liAlways");
    EXPECT_EQ(always.values(), (std::vector<long>{7, 7, 7}));
}

TEST_F(MultiLong, InputSourcesAndUndefinedValue)
{
    EXPECT_EQ(alarmOf("liUdf"), "UDF/INVALID");
    processRecord("liUdf");  // a soft input without a link keeps VAL and defines it
    EXPECT_EQ(alarmOf("liUdf"), "NO_ALARM/NO_ALARM");

    // A constant INP set 42 at init and cleared UDF without any processing.
    EXPECT_EQ(getLong("liConst"), 42);
    EXPECT_EQ(getLong("liConst.UDF"), 0);

    ASSERT_EQ(putLong("src", 1234), 0);
    processRecord("liLinked");
    EXPECT_EQ(getLong("liLinked"), 1234);
    EXPECT_EQ(alarmOf("liLinked"), "NO_ALARM/NO_ALARM");
}

TEST_F(MultiLong, DriveLimitsClampOnlyWhenTheyMakeARange)
{
    const struct {
        const char *rec;
        long put, val;
    } cases[] = {
        {"loDrive", 20, 10},
        {"loDrive", -20, -10},
        {"loDrive", 5, 5},
        {"loNoDrive", 20, 20},
        {"loNoDrive", -300, -300},
    };
    // The put also goes out, so the sink shows the clamped value: loDrive caps 20 to 10 and -20 to
    // -10, while loNoDrive passes 20 and -300 through.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.rec) + " " + std::to_string(c.put));
        ASSERT_EQ(putLong(c.rec, c.put), 0);
        EXPECT_EQ(getLong(c.rec), c.val);
        EXPECT_EQ(getLong("sink"), c.val);
    }
}

TEST_F(MultiLong, InvalidOutputActions)
{
    const struct {
        const char *ivoa;
        long out, val;  // after VAL 150, above an INVALID HIHI
    } cases[] = {
        {"Continue normally", 150, 150},
        {"Don't drive outputs", 1, 150},
        {"Set output to IVOV", -7, -7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ivoa);
        ASSERT_EQ(putString("loIvoa.IVOA", c.ivoa), 0);
        // Each case first writes 1 with no alarm so the sink holds a known value; the 150 that
        // follows breaks an INVALID HIHI limit, and only IVOA decides whether the sink keeps 1,
        // gets 150, or VAL and sink both become -7.
        ASSERT_EQ(putLong("loIvoa", 1), 0);
        ASSERT_EQ(getLong("sink"), 1);
        ASSERT_EQ(putLong("loIvoa", 150), 0);
        EXPECT_EQ(getLong("sink"), c.out);
        EXPECT_EQ(getLong("loIvoa"), c.val);
        EXPECT_EQ(alarmOf("loIvoa"), "HIHI/INVALID");
    }
}

TEST_F(MultiLong, ClosedLoopTakesVALFromDOLWithinDriveLimits)
{
    const struct {
        long ctl, val;
    } cases[] = {{500, 500}, {5000, 1000}, {-5, 0}};
    // DOL's value is clamped to the drive range before it becomes VAL and goes out: 5000 becomes
    // 1000 and -5 becomes 0.
    for (const auto &c : cases) {
        ASSERT_EQ(putLong("ctl", c.ctl), 0);
        processRecord("loClosed");
        EXPECT_EQ(getLong("loClosed"), c.val) << c.ctl;
        EXPECT_EQ(getLong("sink"), c.val) << c.ctl;
    }
    ASSERT_EQ(putLong("loClosed", 77), 0);  // DOL overrules the put
    // The put of 77 processes the record, which reads the last ctl value -5 through DOL and clamps
    // it to 0.
    EXPECT_EQ(getLong("loClosed"), 0);
    EXPECT_EQ(getLong("loDolConst"), 17);
    EXPECT_EQ(getLong("loDolConst.UDF"), 0);
}

TEST_F(MultiLong, AsyncSoftChannelCompletesFromACallback)
{
    auto *prec = recordAs<longoutRecord>("loAsync");
    auto *pdbc = reinterpret_cast<dbCommon *>(prec);
    dbScanLock(pdbc);
    prec->val = -123;
    prec->udf = 0;
    // With the lock still held the completion cannot run, so PACT is 1 and -123 has not reached
    // the sink yet.
    dbProcess(pdbc);
    EXPECT_EQ(prec->pact, 1);
    EXPECT_NE(getLong("sink"), -123);
    dbScanUnlock(pdbc);
    ASSERT_TRUE(waitFor([&] { return getLong("loAsync.PACT") == 0; }));
    EXPECT_EQ(getLong("sink"), -123);
    EXPECT_EQ(alarmOf("loAsync"), "NO_ALARM/NO_ALARM");
}

TEST_F(MultiLong, SimulationModeWritesSIOLInsteadOfTheOutput)
{
    const struct {
        const char *rec;
        long simm, put;
        const char *target, *alarm;
    } cases[] = {
        {"loSim", 0, 11, "src", "NO_ALARM/NO_ALARM"},
        {"loSim", 1, 12, "sink", "SIMM/MAJOR"},
        {"mbboDSim", 0, 13, "src", "NO_ALARM/NO_ALARM"},
        {"mbboDSim", 1, 14, "sink", "SIMM/MINOR"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.rec) + " SIMM " + std::to_string(c.simm));
        // ctl selects simulation mode: with 0 the put goes out to src, with 1 it goes to sink with
        // the record's own simulation severity.
        ASSERT_EQ(putLong("ctl", c.simm), 0);
        // Both targets are zeroed so the check below can show that the one not written stayed 0.
        ASSERT_EQ(putLong("src", 0), 0);
        ASSERT_EQ(putLong("sink", 0), 0);
        ASSERT_EQ(putLong(c.rec, c.put), 0);
        EXPECT_EQ(getLong(c.target), c.put);
        EXPECT_EQ(getLong(std::string(c.target) == "src" ? "sink" : "src"), 0);
        EXPECT_EQ(alarmOf(c.rec), c.alarm);
    }
}

TEST_F(MultiLong, GeneralTimeErrorCount)
{
    processRecord("liTime");
    EXPECT_EQ(getLong("liTime"), generalTimeGetErrorCounts());
    EXPECT_EQ(alarmOf("liTime"), "NO_ALARM/NO_ALARM");
}

} // namespace

namespace {

// Each test in this fixture starts its own IOC from multiBad.db and stops it afterwards.
class MultiCareless : public ::testing::Test {
protected:
    void SetUp() override { multiStart("multiBad.db"); }
    void TearDown() override { recTestStop(); }
};

TEST_F(MultiCareless, BadParametersLeaveTheRecordUnprocessedAndTheRestRunning)
{
    // An unknown General Time figure: reported at init, the record never processes.
    processRecord("liBadParm");
    // PACT stays 1, so PROC puts do nothing and the UDF alarm from boot remains.
    EXPECT_EQ(getLong("liBadParm.PACT"), 1);
    EXPECT_EQ(alarmOf("liBadParm"), "UDF/INVALID");

    // Bit counts and shifts past the word give no bits rather than undefined shifts.
    ASSERT_EQ(putLong("src", -1), 0);
    for (const char *rec : {"mbbiWide", "mbbiDWide"}) {
        processRecord(rec);
        EXPECT_EQ(getLong(rec), 0) << rec;
    }
    EXPECT_EQ(getLong("mbbiWide.MASK"), 0);
    ASSERT_EQ(putLong("mbboWide", 1), 0);
    // The output side likewise passes no bits: RVAL stays 0 and the put raises no alarm.
    EXPECT_EQ(getLong("mbboWide.RVAL"), 0);
    EXPECT_EQ(alarmOf("mbboWide"), "NO_ALARM/NO_ALARM");
}

} // namespace

namespace {

class MultiInitAnswer : public ::testing::Test {
protected:
    void SetUp() override { multiStart("multiInit.db"); }
    void TearDown() override { recTestStop(); }
};

// The lines iocInit's error log holds about one record.
std::vector<std::string> bootLinesAbout(const std::string &rec)
{
    std::vector<std::string> lines;
    std::istringstream in(recTestBootMessages());
    // The trailing space in the pattern keeps a name from also matching longer names it is the
    // start of.
    for (std::string l; std::getline(in, l);)
        if (l.find("PV: " + rec + " ") != std::string::npos)
            lines.push_back(l);
    return lines;
}

TEST_F(MultiInitAnswer, TwoKeepsTheValueAndTheRestAreReportedByWhatTheyAre)
{
    const struct {
        const char *rec;
        const char *line;  // the one line iocInit reports about it, or none
        long val;          // VAL after init, and what the monitor bookkeeping starts from
    } cases[] = {
        {"loInit2", nullptr, 7},
        {"mbboInit2", nullptr, 1},
        {"mbboDInit2", nullptr, 5},
        {"loInitBadField", "Illegal field value PV: loInitBadField init_record (pass 1)", 7},
        // a plain number is no errno: not "Input/output error"
        {"loInit5", "status 5 PV: loInit5 init_record (pass 1)", 7},
        {"loInitFailed", "PV: loInitFailed init_record (pass 1)", 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rec);
        // A reporting record must have exactly its one line and the others none; the whole boot
        // log is printed on a mismatch.
        auto lines = bootLinesAbout(c.rec);
        if (c.line) {
            EXPECT_EQ(lines, std::vector<std::string>{c.line}) << recTestBootMessages();
        } else {
            EXPECT_TRUE(lines.empty()) << recTestBootMessages();
        }
        // VAL is the database's value in every case; MLST is checked only where init reported
        // nothing.
        EXPECT_EQ(getLong(c.rec), c.val);
        if (!c.line) {
            EXPECT_EQ(getLong(std::string(c.rec) + ".MLST"), c.val);
        }
    }
    // loInit2's alarm and archive bookkeeping also start from VAL 7, and mbboInit2's LALM from 1.
    EXPECT_EQ(getLong("loInit2.ALST"), 7);
    EXPECT_EQ(getLong("loInit2.LALM"), 7);
    EXPECT_EQ(getLong("mbboInit2.LALM"), 1);
}

} // namespace
