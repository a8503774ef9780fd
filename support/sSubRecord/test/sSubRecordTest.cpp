// The sSub record type in a running database: 26 inputs from constants and links, routines
// found by name, status handling, limit alarms with hysteresis and the posting of inputs.
#include <string>

#include <gtest/gtest.h>

#include "alarm.h"
#include "dbAccess.h"
#include "epicsExport.h"
#include "registryFunction.h"

#include "sSubRecord.h"
#include "subsTestIoc.h"

// Registers what sSubTest.dbd names, including the routines below, with the database. It is handed
// to the Ioc when each test builds it.
extern "C" int sSubTest_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

// These globals are written by the routines and reset in SetUp, because every test's IOC runs
// ssTestInit once while it initialises.
int initCalls = 0;
SSUBFUNCPTR initProcess = nullptr;
long nextStatus = 0;

// INAM routine: it counts its calls and keeps the process routine that init_record hands it.
long ssTestInit(sSubRecord *, SSUBFUNCPTR process)
{
    ++initCalls;
    initProcess = process;
    return 0;
}

// VAL = A + B + ... + Z; G is doubled as it goes.
long ssTestSum(sSubRecord *prec)
{
    double sum = 0;
    // Walks A..Z as 26 consecutive doubles, the same layout the shared support's inValue relies
    // on.
    for (double *p = &prec->a; p <= &prec->z; ++p)
        sum += *p;
    prec->val = sum;
    // G is doubled after the fetch and after being summed, so the test sees whether postInputs
    // catches a value the routine wrote.
    prec->g *= 2;
    return 0;
}

// VAL = A; the status is whatever the test asks for.
long ssTestStatus(sSubRecord *prec)
{
    prec->val = prec->a;
    // nextStatus picks the branch in doSub and process: 0 succeeds, a negative value raises SOFT
    // at BRSV, and 1 leaves the record busy.
    return nextStatus;
}

} // namespace

extern "C" {
epicsRegisterFunction(ssTestInit);
epicsRegisterFunction(ssTestSum);
epicsRegisterFunction(ssTestStatus);
}

namespace {

using subsTest::Ioc;

// "sum" takes A = 1 and G = 3 from constants and Z = 100 from src, so VAL = 104. "st" has a MAJOR
// alarm at 10, a MINOR alarm at 5 and HYST 2. "missing" names an unregistered routine, and "empty"
// names none.
const char *const kRecords = R"(
record(ao, "src") {
  field(VAL, "100")
}
record(sSub, "sum") {
  field(INAM, "ssTestInit")
  field(SNAM, "ssTestSum")
  field(INPA, "1")
  field(INPG, "3")
  field(INPZ, "src NPP")
}
record(sSub, "st") {
  field(SNAM, "ssTestStatus")
  field(HIHI, "10")
  field(HHSV, "MAJOR")
  field(HIGH, "5")
  field(HSV, "MINOR")
  field(HYST, "2")
}
record(sSub, "missing") {
  field(SNAM, "ssTestNowhere")
}
record(sSub, "empty") {
}
)";

class SSub : public ::testing::Test {
protected:
    void SetUp() override
    {
        initCalls = 0;
        initProcess = nullptr;
        nextStatus = 0;
        const std::string path = VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR
                                 "/base/db:" VEXA_SOURCE_DIR "/support/sSubRecord:" VEXA_TEST_DIR;
        // A new IOC is built for each test, so every test starts from freshly initialised records.
        // TearDown destroys it.
        ioc_ = std::make_unique<Ioc>("sSubTest.dbd", path, sSubTest_registerRecordDeviceDriver,
                                     kRecords);
    }
    void TearDown() override { ioc_.reset(); }
    std::unique_ptr<Ioc> ioc_;
};

TEST_F(SSub, InitRoutineGetsTheRecordAndItsProcessRoutine)
{
    EXPECT_EQ(initCalls, 1);
    EXPECT_NE(initProcess, nullptr);
}

TEST_F(SSub, ConstantsAndLinksFeedTheRoutine)
{
    Ioc::process("sum");
    // G counts as 3 in the sum, since the routine doubles it only after adding.
    EXPECT_EQ(Ioc::getD("sum.VAL"), 1 + 3 + 100);
    EXPECT_EQ(Ioc::getD("sum.SEVR"), NO_ALARM);
    // G changed by the routine is posted and remembered in the same processing.
    EXPECT_EQ(Ioc::getD("sum.G"), 6);
    // LG already holds the doubled G, which shows postInputs copied the routine's write in this
    // same processing.
    EXPECT_EQ(Ioc::getD("sum.LG"), 6);
    EXPECT_EQ(Ioc::getD("sum.LZ"), 100);
}

TEST_F(SSub, StatusOfTheRoutine)
{
    // udfBefore is set before processing; pact and udf are the values expected afterwards.
    struct Case {
        const char *what;
        long status;
        const char *brsv;
        epicsEnum16 stat, sevr;
        unsigned char udfBefore, pact, udf;
    };
    // A UDF left set by the routine ends in the UDF alarm, which outranks the others.
    const Case cases[] = {
        {"success clears UDF", 0, "NO_ALARM", NO_ALARM, NO_ALARM, 1, 0, 0},
        {"negative with NO_ALARM raises nothing, UDF stays", -1, "NO_ALARM", UDF_ALARM,
         INVALID_ALARM, 1, 0, 1},
        {"negative raises SOFT at BRSV", -1, "MAJOR", SOFT_ALARM, MAJOR_ALARM, 0, 0, 0},
        {"1 leaves the record busy", 1, "NO_ALARM", NO_ALARM, NO_ALARM, 1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto *st = Ioc::record<sSubRecord>("st");
        nextStatus = 0;
        ASSERT_EQ(Ioc::putS("st.BRSV", c.brsv), 0);
        st->udf = c.udfBefore;
        // PACT is cleared so that each case enters process as a new processing rather than the
        // resumption of an asynchronous one.
        st->pact = 0;
        nextStatus = c.status;
        Ioc::process("st");
        EXPECT_EQ(st->pact, c.pact);
        EXPECT_EQ(st->udf, c.udf);
        // With PACT left set, process returns before the alarm check, so STAT and SEVR say nothing
        // about this case.
        if (!c.pact) {
            EXPECT_EQ(st->stat, c.stat);
            EXPECT_EQ(st->sevr, c.sevr);
        }
        // Clears the busy state the status-1 case leaves, so the next iteration can process "st".
        st->pact = 0;
    }
}

TEST_F(SSub, LimitAlarmsHoldWithinTheHysteresis)
{
    struct Step {
        double value;
        epicsEnum16 stat, sevr;
    };
    // Trace: 12 reaches HIHI and sets LALM 10. At 9, LALM is 10 and 9 >= 8, so HIHI holds. At 7,
    // HIHI fails, LOLO has no severity, and HIGH (7 >= 5) applies with LALM 5. At 0, nothing
    // applies.
    const Step steps[] = {
        {12, HIHI_ALARM, MAJOR_ALARM},
        {9, HIHI_ALARM, MAJOR_ALARM},    // within HYST of HIHI
        {7, HIGH_ALARM, MINOR_ALARM},    // HIHI - 3: the next limit that applies
        {0, NO_ALARM, NO_ALARM},
    };
    auto *st = Ioc::record<sSubRecord>("st");
    for (const Step &s : steps) {
        SCOPED_TRACE(s.value);
        // A is what ssTestStatus copies into VAL. The record is then processed explicitly.
        ASSERT_EQ(Ioc::putD("st.A", s.value), 0);
        Ioc::process("st");
        EXPECT_EQ(st->stat, s.stat);
        EXPECT_EQ(st->sevr, s.sevr);
    }
}

TEST_F(SSub, MissingRoutinesAreReported)
{
    // Both messages come from init_record while the IOC initialises: "missing" finds no routine,
    // and "empty" has no SNAM.
    EXPECT_NE(ioc_->messages.find("recSub(init_record)"), std::string::npos);
    EXPECT_NE(ioc_->messages.find("empty snam not specified"), std::string::npos);
    // "missing" was left with no routine address, so doSub raises BAD_SUB at INVALID.
    Ioc::process("missing");
    EXPECT_EQ(Ioc::getD("missing.STAT"), BAD_SUB_ALARM);
    EXPECT_EQ(Ioc::getD("missing.SEVR"), INVALID_ALARM);
    // init_record left "empty" busy, so it never processes.
    EXPECT_EQ(Ioc::record<sSubRecord>("empty")->pact, 1);
}

TEST_F(SSub, SnamCannotChangeAtRunTime)
{
    // The put must fail, and SNAM keeps the name that init_record resolved.
    EXPECT_NE(Ioc::putS("sum.SNAM", "ssTestStatus"), 0);
    EXPECT_EQ(Ioc::getS("sum.SNAM"), "ssTestSum");
}

} // namespace
