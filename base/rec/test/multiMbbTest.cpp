// mbbi and mbbo: raw values through the state table, alarms, enum strings, output modes.
#include <gtest/gtest.h>

#include <cstring>

#include "dbLock.h"
#include "mbbiRecord.h"
#include "mbboRecord.h"
#include "multiTestSupport.h"

namespace {

using MultiMbbi = MultiIoc;
using MultiMbbo = MultiIoc;

struct RawCase {
    long raw;       // put to the source
    long val;       // state the record shows
    long rval;      // raw value after the mask
    const char *str;
    const char *alarm;
};

TEST_F(MultiMbbi, RawValuesMaskShiftAndMapOntoStates)
{
    // NOBT 4, SHFT 2: the mask covers bits 2..5.
    EXPECT_EQ(getLong("mbbiRaw.MASK"), 0x3c);
    EXPECT_EQ(getLong("mbbiRaw.SDEF"), 1);
    const RawCase cases[] = {
        {0x04, 1, 0x04, "One", "NO_ALARM/NO_ALARM"},
        {0x14, 3, 0x14, "Five", "STATE/MAJOR"},
        {0x03, 0, 0x00, "Zero", "NO_ALARM/NO_ALARM"},     // bits below SHFT are masked off
        {0x48, 2, 0x08, "Two", "NO_ALARM/NO_ALARM"},      // and bits above NOBT too
        {0x1c, 65535, 0x1c, "Illegal Value", "STATE/INVALID"},  // 7: no such state
    };
    for (const RawCase &c : cases) {
        SCOPED_TRACE(c.raw);
        ASSERT_EQ(putLong("src", c.raw), 0);
        processRecord("mbbiRaw");
        EXPECT_EQ(getLong("mbbiRaw"), c.val);
        EXPECT_EQ(getLong("mbbiRaw.RVAL"), c.rval);
        EXPECT_EQ(getString("mbbiRaw"), c.str);
        EXPECT_EQ(alarmOf("mbbiRaw"), c.alarm);
    }
}

TEST_F(MultiMbbi, WithoutStatesTheRawValueIsTheStateUntilOneIsDefined)
{
    EXPECT_EQ(getLong("mbbiNoStates.SDEF"), 0);
    const struct {
        long raw, val;
    } cases[] = {{9, 9}, {300, 44}, {0, 0}};
    for (const auto &c : cases) {
        ASSERT_EQ(putLong("src", c.raw), 0);
        processRecord("mbbiNoStates");
        EXPECT_EQ(getLong("mbbiNoStates"), c.val) << c.raw;
        EXPECT_EQ(alarmOf("mbbiNoStates"), "NO_ALARM/NO_ALARM");
    }
    // Naming a state switches the table on: 9 is now unknown, 0 is state zero.
    ASSERT_EQ(putString("mbbiNoStates.ONST", "one"), 0);
    EXPECT_EQ(getLong("mbbiNoStates.SDEF"), 1);
    ASSERT_EQ(putLong("src", 9), 0);
    processRecord("mbbiNoStates");
    EXPECT_EQ(getLong("mbbiNoStates"), 65535);
    ASSERT_EQ(putLong("src", 0), 0);
    processRecord("mbbiNoStates");
    EXPECT_EQ(getLong("mbbiNoStates"), 0);
    // A state value alone defines states too.
    ASSERT_EQ(putString("mbbiNoStates.ONST", ""), 0);
    EXPECT_EQ(getLong("mbbiNoStates.SDEF"), 0);
    ASSERT_EQ(putLong("mbbiNoStates.FFVL", 9), 0);
    EXPECT_EQ(getLong("mbbiNoStates.SDEF"), 1);
    ASSERT_EQ(putLong("src", 9), 0);
    processRecord("mbbiNoStates");
    EXPECT_EQ(getLong("mbbiNoStates"), 15);
}

TEST_F(MultiMbbi, ChangeOfStateAlarmsOnceAndStateSeverityWins)
{
    const struct {
        long raw;
        const char *alarm;
    } steps[] = {
        {0, "NO_ALARM/NO_ALARM"},  // the state it started in
        {1, "COS/MINOR"},
        {1, "NO_ALARM/NO_ALARM"},
        {2, "STATE/MAJOR"},     // the state's own severity is higher
        {2, "STATE/MAJOR"},
        {0, "COS/MINOR"},
    };
    int i = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(i++);
        ASSERT_EQ(putLong("src", s.raw), 0);
        processRecord("mbbiCos");
        EXPECT_EQ(alarmOf("mbbiCos"), s.alarm);
    }
}

TEST_F(MultiMbbi, SoftChannelReadsTheStateItselfAndConstantsLoadAtInit)
{
    ASSERT_EQ(putLong("src", 2), 0);
    processRecord("mbbiSoft");
    EXPECT_EQ(getString("mbbiSoft"), "C");
    EXPECT_EQ(getLong("mbbiSoft.RVAL"), 0);  // no conversion
    EXPECT_EQ(alarmOf("mbbiSoft"), "NO_ALARM/NO_ALARM");
    // A constant INP gave VAL at init, which is then defined.
    EXPECT_EQ(getString("mbbiConst"), "C");
    EXPECT_EQ(recordAs<mbbiRecord>("mbbiConst")->udf, 0);
}

TEST_F(MultiMbbi, SimulationTakesTheStateFromSIOL)
{
    ASSERT_EQ(putLong("sink", 1), 0);
    ASSERT_EQ(putLong("ctl", 1), 0);  // SIMM YES through SIML
    ASSERT_EQ(putLong("src", 2), 0);
    processRecord("mbbiSim");
    EXPECT_EQ(getString("mbbiSim"), "B");
    EXPECT_EQ(alarmOf("mbbiSim"), "SIMM/MINOR");
    ASSERT_EQ(putLong("ctl", 0), 0);
    processRecord("mbbiSim");
    EXPECT_EQ(getString("mbbiSim"), "C");
    EXPECT_EQ(alarmOf("mbbiSim"), "NO_ALARM/NO_ALARM");
}

TEST_F(MultiMbbi, StateStringsServeAsEnumStringsAndTheirChangeIsAPropertyEvent)
{
    struct {
        dbr_enumStrs strs;
        epicsEnum16 value;
    } buf{};
    auto readStrings = [&](const char *rec) {
        dbAddr addr = addrOf(rec);
        long options = DBR_ENUM_STRS;
        long n = 1;
        ASSERT_EQ(dbGetField(&addr, DBR_ENUM, &buf, &options, &n, nullptr), 0);
    };
    for (const char *rec : {"mbbiRaw", "mbboRaw"}) {
        SCOPED_TRACE(rec);
        const std::string r = rec;
        // The count runs to the last named state.
        ASSERT_EQ(putString(r + ".SXST", "Six"), 0);
        readStrings(rec);
        EXPECT_EQ(buf.strs.no_str, 7u);
        EXPECT_STREQ(buf.strs.strs[1], r == "mbbiRaw" ? "One" : "Mid");
        EXPECT_STREQ(buf.strs.strs[4], "");
        EXPECT_STREQ(buf.strs.strs[6], "Six");

        Monitor props(rec, DBE_PROPERTY);
        ASSERT_EQ(putString(r + ".FRST", "Four"), 0);
        ASSERT_EQ(putString(r + ".ZRST", "Nought"), 0);
        ASSERT_EQ(putLong(r + ".FRVL", 4), 0);  // values are no property of VAL
        EXPECT_EQ(props.values().size(), 2u);
        readStrings(rec);
        EXPECT_STREQ(buf.strs.strs[0], "Nought");
        EXPECT_STREQ(buf.strs.strs[4], "Four");
    }
}

TEST_F(MultiMbbi, ValueIsPostedOnChangeOfState)
{
    ASSERT_EQ(putLong("src", 0x04), 0);
    processRecord("mbbiRaw");
    Monitor val("mbbiRaw", DBE_VALUE | DBE_LOG);
    Monitor rval("mbbiRaw.RVAL", DBE_VALUE);
    for (long raw : {0x04, 0x05, 0x08, 0x08, 0x00}) {
        ASSERT_EQ(putLong("src", raw), 0);
        processRecord("mbbiRaw");
    }
    // 0x05 masks to the same raw value and state.
    EXPECT_EQ(val.values(), (std::vector<long>{2, 0}));
    EXPECT_EQ(rval.values(), (std::vector<long>{8, 0}));
}

TEST_F(MultiMbbo, StatesBecomeShiftedMaskedRawValues)
{
    EXPECT_EQ(getLong("mbboRaw.MASK"), 0x70);
    const struct {
        long val, rval, out;
        const char *alarm;
    } cases[] = {
        {0, 0x10, 0x10, "NO_ALARM/NO_ALARM"},
        {1, 0x20, 0x20, "NO_ALARM/NO_ALARM"},
        {2, 0x40, 0x40, "NO_ALARM/NO_ALARM"},
        {3, 0xf0, 0x70, "NO_ALARM/NO_ALARM"},  // the mask trims what goes out
        {4, 0x00, 0x00, "NO_ALARM/NO_ALARM"},  // a state without a value is value 0
        {20, 0x00, 0x00, "SOFT/INVALID"},      // no such state: RVAL stays
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.val);
        ASSERT_EQ(putLong("mbboRaw", c.val), 0);
        EXPECT_EQ(getLong("mbboRaw.RVAL"), c.rval);
        EXPECT_EQ(getLong("sink"), c.out);
        EXPECT_EQ(alarmOf("mbboRaw"), c.alarm);
    }
}

TEST_F(MultiMbbo, WithoutStatesVALIsANumberWrittenAsIs)
{
    const long cases[] = {9, 300, 0};
    for (long v : cases) {
        ASSERT_EQ(putLong("mbboNoStates", v), 0);
        EXPECT_EQ(getLong("mbboNoStates.RVAL"), v << 1);
        EXPECT_EQ(getLong("sink"), v << 1);
    }
    // Clients see a plain number, not a menu.
    EXPECT_EQ(addrOf("mbboNoStates").dbr_field_type, DBR_USHORT);
    EXPECT_EQ(addrOf("mbboRaw").dbr_field_type, DBR_ENUM);
    EXPECT_EQ(putString("mbboNoStates", "77"), 0);
    EXPECT_EQ(getLong("sink"), 154);
}

TEST_F(MultiMbbo, EnumStringsAreWrittenAndReadByName)
{
    const struct {
        const char *put;
        long status;
        long val;
    } cases[] = {
        {"Standby", 0, 2},
        {"Off", 0, 0},
        {"1", 0, 1},          // a number is a state index
        {"Nope", S_db_badChoice, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.put);
        EXPECT_EQ(putString("mbboSoft", c.put), c.status);
        EXPECT_EQ(getLong("mbboSoft"), c.val);
    }
    EXPECT_EQ(getString("mbboSoft"), "On");
    EXPECT_EQ(getLong("sink"), 1);
}

TEST_F(MultiMbbo, StateAndChangeOfStateSeverities)
{
    const struct {
        long val;
        const char *alarm;
    } steps[] = {
        {0, "NO_ALARM/NO_ALARM"},
        {2, "COS/MAJOR"},  // COSV above the state's MINOR
        {2, "STATE/MINOR"},
        {1, "COS/MAJOR"},
        {1, "NO_ALARM/NO_ALARM"},
    };
    int i = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(i++);
        ASSERT_EQ(putLong("mbboSoft", s.val), 0);
        EXPECT_EQ(alarmOf("mbboSoft"), s.alarm);
    }
    // Above 15 with states defined: UNSV after the conversion's own alarm.
    ASSERT_EQ(putLong("mbboRaw", 16), 0);
    EXPECT_EQ(alarmOf("mbboRaw"), "SOFT/INVALID");
}

TEST_F(MultiMbbo, InvalidOutputActions)
{
    const struct {
        const char *ivoa;
        long out;  // what the sink holds after VAL 2 (an INVALID state)
        long val;
    } cases[] = {
        {"Continue normally", 12, 2},
        {"Don't drive outputs", 11, 2},
        {"Set output to IVOV", 11, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ivoa);
        ASSERT_EQ(putString("mbboIvoa.IVOA", c.ivoa), 0);
        ASSERT_EQ(putLong("mbboIvoa", 1), 0);
        ASSERT_EQ(getLong("sink"), 11);
        ASSERT_EQ(putLong("mbboIvoa", 2), 0);
        EXPECT_EQ(getLong("sink"), c.out);
        EXPECT_EQ(getLong("mbboIvoa"), c.val);
        EXPECT_EQ(sevrOf("mbboIvoa"), "INVALID");
    }
}

TEST_F(MultiMbbo, ClosedLoopTakesVALFromDOL)
{
    ASSERT_EQ(putLong("ctl", 3), 0);
    processRecord("mbboClosed");
    EXPECT_EQ(getString("mbboClosed"), "D");
    EXPECT_EQ(getLong("sink"), 3);
    // A put to VAL processes, and DOL overrides it.
    ASSERT_EQ(putLong("mbboClosed", 1), 0);
    EXPECT_EQ(getLong("mbboClosed"), 3);
    // Supervisory: the put stands.
    ASSERT_EQ(putString("mbboClosed.OMSL", "supervisory"), 0);
    ASSERT_EQ(putLong("mbboClosed", 1), 0);
    EXPECT_EQ(getLong("sink"), 1);
    // A constant DOL is the value from init.
    EXPECT_EQ(getString("mbboDolConst"), "C");
    EXPECT_EQ(recordAs<mbboRecord>("mbboDolConst")->udf, 0);
}

TEST_F(MultiMbbo, ReadbackAtInitAndAfterEachWrite)
{
    // The device's RVAL 6 at init is state One.
    EXPECT_EQ(getString("mbboReadback"), "Six");
    EXPECT_EQ(getLong("mbboReadback.RBV"), 6);
    Monitor rbv("mbboReadback.RBV", DBE_VALUE);
    ASSERT_EQ(putString("mbboReadback", "Nine"), 0);
    EXPECT_EQ(getLong("mbboReadback.RBV"), 9);
    EXPECT_EQ(getLong("mbboReadback.ORBV"), 9);
    ASSERT_EQ(putString("mbboReadback", "Nine"), 0);  // no change, no post
    ASSERT_EQ(putString("mbboReadback", "Three"), 0);
    EXPECT_EQ(rbv.values(), (std::vector<long>{9, 3}));
}

TEST_F(MultiMbbo, AsyncSoftChannelCompletesFromACallback)
{
    auto *prec = recordAs<mbboRecord>("mbboAsync");
    auto *pdbc = reinterpret_cast<dbCommon *>(prec);
    ASSERT_EQ(putLong("sink", 0), 0);
    // Holding the lock keeps the callback from completing while we look.
    dbScanLock(pdbc);
    prec->val = 2;
    prec->udf = 0;
    dbProcess(pdbc);
    EXPECT_EQ(prec->pact, 1);
    dbScanUnlock(pdbc);
    ASSERT_TRUE(waitFor([&] { return getLong("mbboAsync.PACT") == 0; }));
    EXPECT_EQ(getLong("sink"), 2);
    EXPECT_EQ(alarmOf("mbboAsync"), "NO_ALARM/NO_ALARM");
}

} // namespace
