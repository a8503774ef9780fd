// Limit alarms with hysteresis and monitor/archive deadbands, the same for ai and ao.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analogTestSupport.h"

namespace {

// Fixture run once per record type: GetParam yields the type name, and db() turns a record name
// plus macros into the (file, macros) pair that start() loads.
class AnalogLimits : public AnalogIoc, public ::testing::WithParamInterface<const char *> {
protected:
    // A record of the type under test whose VAL is simply what is put.
    std::pair<std::string, std::string> db(const std::string &name, const std::string &macros)
    {
        const std::string type = GetParam();
        // Any parameter other than "ai" is taken to be "ao", which loads analogAo.db with only N
        // and the caller's macros.
        if (type == "ai")
            return {"analogAi.db", "N=" + name + ",DTYP=Soft Channel," + macros};
        return {"analogAo.db", "N=" + name + "," + macros};
    }
};

// One put and the STAT and SEVR names expected right after it.
struct AlarmStep {
    double val;
    const char *stat, *sevr;
};

TEST_P(AnalogLimits, AlarmLimitsHoldWithinHysteresis)
{
    const char *limits = "HIHI=90,HIGH=70,LOW=30,LOLO=10,HHSV=MAJOR,HSV=MINOR,LSV=MINOR,"
                         "LLSV=MAJOR";
    // Three records share the limits: "hyst" adds a hysteresis of 5, "sharp" has none, and
    // "noHigh" switches off the HIGH limit.
    start({db("hyst", std::string(limits) + ",HYST=5"), db("sharp", limits),
           db("noHigh", std::string(limits) + ",HSV=NO_ALARM")});
    struct Case {
        const char *record;
        std::vector<AlarmStep> steps;
    };
    // Steps run in order because hysteresis depends on the alarm already raised. For "hyst", 72
    // enters HIGH; 68 stays HIGH because it must drop below 70-5=65 to clear, so 64 clears. 87
    // keeps HIHI (it needs to go under 85), and 84 falls only to HIGH. "sharp" shows a limit is
    // inclusive: 70 alarms, 69.9 does not.
    const Case cases[] = {
        {"hyst",
         {{50, "NO_ALARM", "NO_ALARM"}, {72, "HIGH", "MINOR"},  {68, "HIGH", "MINOR"},
          {64, "NO_ALARM", "NO_ALARM"}, {91, "HIHI", "MAJOR"},  {87, "HIHI", "MAJOR"},
          {84, "HIGH", "MINOR"},        {66, "HIGH", "MINOR"},  {60, "NO_ALARM", "NO_ALARM"},
          {29, "LOW", "MINOR"},         {34, "LOW", "MINOR"},   {36, "NO_ALARM", "NO_ALARM"},
          {5, "LOLO", "MAJOR"},         {14, "LOLO", "MAJOR"},  {16, "LOW", "MINOR"},
          {90, "HIHI", "MAJOR"},        {10, "LOLO", "MAJOR"},  {50, "NO_ALARM", "NO_ALARM"}}},
        {"sharp",
         {{70, "HIGH", "MINOR"}, {69.9, "NO_ALARM", "NO_ALARM"}, {30, "LOW", "MINOR"},
          {30.1, "NO_ALARM", "NO_ALARM"}, {1e300, "HIHI", "MAJOR"}, {-1e300, "LOLO", "MAJOR"}}},
        // A limit whose severity is NO_ALARM is not checked at all.
        {"noHigh",
         {{75, "NO_ALARM", "NO_ALARM"}, {95, "HIHI", "MAJOR"}, {75, "NO_ALARM", "NO_ALARM"}}},
    };
    for (const Case &c : cases) {
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const AlarmStep &s = c.steps[i];
            SCOPED_TRACE(std::string(c.record) + " step " + std::to_string(i) + ": " +
                         std::to_string(s.val));
            // ASSERT stops this test on a failed put, since later steps assume the alarm state of
            // earlier ones.
            ASSERT_EQ(putDouble(c.record, s.val), 0);
            EXPECT_EQ(statOf(c.record), s.stat);
            EXPECT_EQ(sevrOf(c.record), s.sevr);
        }
    }
}

TEST_P(AnalogLimits, AlarmLimitsAreReportedToClients)
{
    start({db("lim", "HIHI=90,HIGH=70,LOW=30,LOLO=10")});
    dbAddr addr = addrOf("lim");
    // dbGetField writes the requested option block before the value, so the alarm-limit block
    // comes first in the buffer.
    struct {
        dbr_alDouble al;
        double value;
    } buf{};
    long options = DBR_AL_DOUBLE;
    long n = 1;
    ASSERT_EQ(dbGetField(&addr, DBR_DOUBLE, &buf, &options, &n, nullptr), 0);
    EXPECT_DOUBLE_EQ(buf.al.upper_alarm_limit, 90);
    EXPECT_DOUBLE_EQ(buf.al.upper_warning_limit, 70);
    EXPECT_DOUBLE_EQ(buf.al.lower_warning_limit, 30);
    EXPECT_DOUBLE_EQ(buf.al.lower_alarm_limit, 10);
}

// One put and whether a DBE_VALUE post and a DBE_LOG post are expected from it.
struct DeadbandStep {
    double val;
    bool value, log;  // posted for DBE_VALUE / DBE_LOG
};

TEST_P(AnalogLimits, DeadbandsDecideWhatIsPosted)
{
    struct Case {
        const char *name;
        const char *macros;
        std::vector<DeadbandStep> steps;
    };
    // The last posted value is the reference, and only a change greater than the deadband posts.
    // For "bands", from 0: 1 is within MDEL=2, 2.5 posts a value, and 6 is 6 from 0, past ADEL=5,
    // so it posts both. From 6, 4 is exactly 2 away and does not post, while 3.9 does. A deadband
    // of 0 posts any change and -1 posts every time. In "nan", moving to or from NaN or an
    // infinity posts despite the deadband of 100, but repeating the same one does not.
    const Case cases[] = {
        {"bands", "MDEL=2,ADEL=5",
         {{1, false, false}, {2.5, true, false}, {3, false, false}, {6, true, true},
          {6, false, false}, {4, false, false}, {3.9, true, false}, {0.9, true, true}}},
        {"onChange", "MDEL=0,ADEL=0",
         {{1, true, true}, {1, false, false}, {1.0001, true, true}, {1.0001, false, false}}},
        {"always", "MDEL=-1,ADEL=-1",
         {{1, true, true}, {1, true, true}, {1, true, true}}},
        {"mixed", "MDEL=-1,ADEL=10",
         {{1, true, false}, {1, true, false}, {11, true, true}}},
        {"nan", "MDEL=100,ADEL=100",
         {{NAN, true, true}, {NAN, false, false}, {1, true, true}, {INFINITY, true, true},
          {INFINITY, false, false}, {-INFINITY, true, true}}},
    };
    std::vector<std::pair<std::string, std::string>> dbs;
    for (const Case &c : cases)
        dbs.push_back(db(c.name, c.macros));
    // All records go into one IOC, which starts only once per test.
    start(dbs);
    for (const Case &c : cases) {
        // The first put clears the undefined alarm, which posts by itself.
        ASSERT_EQ(putDouble(c.name, 0), 0);
        // The monitors subscribe after the first put, so its post is not counted.
        Monitor value(c.name, DBE_VALUE);
        Monitor log(c.name, DBE_LOG);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const DeadbandStep &s = c.steps[i];
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(i) + ": " +
                         std::to_string(s.val));
            // clear() settles first, so posts left from earlier steps are dropped before this put.
            value.clear();
            log.clear();
            ASSERT_EQ(putDouble(c.name, s.val), 0);
            EXPECT_EQ(value.count(), s.value ? 1u : 0u);
            EXPECT_EQ(log.count(), s.log ? 1u : 0u);
        }
    }
}

// A change of alarm state posts DBE_ALARM even when the value stays inside both deadbands.
TEST_P(AnalogLimits, AlarmChangesPostInsideTheDeadband)
{
    start({db("alarmed", "MDEL=100,ADEL=100,HIGH=5,HSV=MINOR")});
    ASSERT_EQ(putDouble("alarmed", 0), 0);
    Monitor alarm("alarmed", DBE_ALARM);
    Monitor value("alarmed", DBE_VALUE);
    // 6 enters HIGH and posts an alarm event, 7 stays HIGH and posts nothing, and 1 clears the
    // alarm and posts again. All three changes are under 100, so no value posts.
    ASSERT_EQ(putDouble("alarmed", 6), 0);
    ASSERT_EQ(putDouble("alarmed", 7), 0);
    ASSERT_EQ(putDouble("alarmed", 1), 0);
    EXPECT_EQ(alarm.values(), (std::vector<double>{6, 1}));
    EXPECT_EQ(value.count(), 0u);
}

// The name generator gives each instance the record type as its suffix.
INSTANTIATE_TEST_SUITE_P(Analog, AnalogLimits, ::testing::Values("ai", "ao"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
