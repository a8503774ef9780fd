// The routines wired into records of a running database the way a magnet's database wires
// them: coefficient and polynomial records, an explode record, degauss and standardize
// records writing a waveform, fit records reading waveforms.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alarm.h"
#include "dbAccess.h"
#include "registryFunction.h"
#include "vexaSub.h"

#include "subsTestIoc.h"

// Generated registration of this test's record types, device support and routines, handed to Ioc
// to set up the database.
extern "C" int vexaSubTest_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

using subsTest::Ioc;

// Each fixture loads this database fresh. coef has B and D set, so the polynomial is x + x^3. i2b
// clamps between E 100 and F -100. b2i inverts toward E = 10 with G = 100 as the iteration cap.
// degauss takes imin A -1, imax B 3, cycles D 2, and its table type and supply from E and F. stdz
// lists 10, 20 and end value 5 for 2 cycles. badDegauss's OUTA goes to an ai rather than a
// waveform. fit reads 3 points from the xs and ys waveforms.
const char *const kRecords = R"(
record(sub, "coef") {
  field(SNAM, "vexaNumPolyCoef")
  field(INPB, "1")
  field(INPD, "1")
}
record(sub, "i2b") {
  field(INAM, "vexaInitPoly")
  field(SNAM, "vexaPoly")
  field(INPB, "coef PP")
  field(E, "100")
  field(F, "-100")
}
record(sub, "b2i") {
  field(INAM, "vexaInitPoly")
  field(SNAM, "vexaReversePoly")
  field(INPB, "coef PP")
  field(E, "10")
  field(F, "1e-6")
  field(G, "100")
}
record(waveform, "coefWf") {
  field(FTVL, "DOUBLE")
  field(NELM, "3")
}
record(sub, "explode") {
  field(INAM, "vexaExplodeInit")
  field(SNAM, "vexaExplode")
  field(INPA, "coef PP")
  field(INPB, "coefWf")
}
record(waveform, "list") {
  field(FTVL, "DOUBLE")
  field(NELM, "64")
}
record(genSub, "degauss") {
  field(INAM, "vexaDegaussInit")
  field(SNAM, "vexaDegauss")
  field(FTA, "DOUBLE")
  field(FTB, "DOUBLE")
  field(FTD, "LONG")
  field(FTE, "LONG")
  field(FTF, "SHORT")
  field(FTG, "LONG")
  field(INPA, "-1")
  field(INPB, "3")
  field(INPD, "2")
  field(FTVA, "DOUBLE")
  field(NOVA, "64")
  field(OUTA, "list PP")
  field(FTVB, "LONG")
  field(FTVC, "LONG")
}
record(genSub, "stdz") {
  field(INAM, "vexaDegaussInit")
  field(SNAM, "vexaStdz")
  field(INPA, "10")
  field(INPB, "20")
  field(INPC, "5")
  field(FTD, "LONG")
  field(FTE, "LONG")
  field(INPD, "2")
  field(INPE, "1")
  field(NOVA, "64")
  field(OUTA, "list PP")
  field(FTVB, "LONG")
}
record(ai, "notWf") {
}
record(genSub, "badDegauss") {
  field(INAM, "vexaDegaussInit")
  field(SNAM, "vexaDegauss")
  field(NOVA, "8")
  field(OUTA, "notWf")
}
record(waveform, "xs") {
  field(FTVL, "DOUBLE")
  field(NELM, "8")
}
record(waveform, "ys") {
  field(FTVL, "DOUBLE")
  field(NELM, "8")
}
record(genSub, "fit") {
  field(INAM, "subSysFitLSqInit")
  field(SNAM, "subSysFitLSq")
  field(FTA, "LONG")
  field(INPA, "3")
  field(NOB, "8")
  field(NOC, "8")
  field(INPB, "xs")
  field(INPC, "ys")
  field(FTF, "LONG")
}
record(sSub, "qiv") {
  field(SNAM, "vexaQivStat")
  field(INPM, "1")
  field(INPD, "14")
}
)";

// Every test gets a new database. vexaSubFlag is 0 while it runs and is set back to 4 once it has
// stopped, the same values the routine tests use around their checks.
class VexaSubIoc : public ::testing::Test {
protected:
    void SetUp() override
    {
        vexaSubFlag = 0;
        // Colon-separated directories searched for the dbd file and the files it includes.
        const std::string path = VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR
                                 "/base/db:" VEXA_SOURCE_DIR "/support/sSubRecord:" VEXA_SOURCE_DIR
                                 "/support/genSubApp:" VEXA_SOURCE_DIR "/vexaApp:" VEXA_TEST_DIR;
        ioc_ = std::make_unique<Ioc>("vexaSubTest.dbd", path,
                                     vexaSubTest_registerRecordDeviceDriver, kRecords);
    }
    void TearDown() override
    {
        // The IOC is destroyed before the flag is restored, so no record processes after the flag
        // has changed.
        ioc_.reset();
        vexaSubFlag = 4;
    }
    std::unique_ptr<Ioc> ioc_;
};

TEST_F(VexaSubIoc, EveryRoutineIsRegisteredByName)
{
    // Looks up each routine by its registered name, so a routine dropped from the dbd registration
    // fails here and is named in the message.
    for (const char *name :
         {"subSysInit", "subSysFitLSqInit", "subSysLogDel", "subSysExp", "subSysPoly",
          "subSysLog", "subSysFitLSq", "subSysFitLSqResidual", "FitLSq", "FitLSqResidual",
          "vexaInit", "vexaDegaussInit", "vexaExplodeInit", "vexaCalbLimitsInit", "vexaDegauss",
          "vexaStdz", "vexaExplode", "vexaInitPoly", "vexaNumPolyCoef", "vexaPoly",
          "vexaReversePoly", "vexaPhyDeltas", "vexaRawDeltas", "vexaLimits", "vexaQivStat",
          "vexaBCONLimits", "vexaMpsLimits", "vexaCalbLimits", "vexaHstaDecode",
          "vexaHstaEncode", "vexaStatDecode", "vexaRiplOK", "vexaPexoLimits", "vexaDrifting",
          "vexaStdzLost"})
        EXPECT_NE(registryFunctionFind(name), nullptr) << name;
}

// coef's VAL 4 is the position of the last set coefficient, D. With i2b at x = 2, K is 2 + 8 = 10
// and L, the derivative 1 + 3·4, is 13.
TEST_F(VexaSubIoc, CurrentToFieldAndBack)
{
    // x + x^3 from the coefficient record.
    Ioc::process("coef");
    EXPECT_EQ(Ioc::getD("coef.VAL"), 4);
    ASSERT_EQ(Ioc::putD("i2b.VAL", 2), 0);
    EXPECT_EQ(Ioc::getD("i2b.K"), 10);
    EXPECT_EQ(Ioc::getD("i2b.L"), 13);
    EXPECT_EQ(Ioc::getD("i2b.SEVR"), NO_ALARM);

    // Starting from 0, b2i iterates to x = 2, where x + x^3 = 10. This matches the routine test of
    // the same polynomial: 26 iterations and state 0.
    ASSERT_EQ(Ioc::putD("b2i.VAL", 0), 0);
    EXPECT_NEAR(Ioc::getD("b2i.VAL"), 2, 1e-6);
    EXPECT_EQ(Ioc::getD("b2i.J"), 0);
    EXPECT_EQ(Ioc::getD("b2i.I"), 26);
}

// A cap of one iteration leaves the inversion unfinished with state 1. BRSV then sets SOFT_ALARM
// at the severity it names.
TEST_F(VexaSubIoc, FailedInversionRaisesTheSoftAlarm)
{
    ASSERT_EQ(Ioc::putS("b2i.BRSV", "MAJOR"), 0);
    ASSERT_EQ(Ioc::putD("b2i.G", 1), 0);
    ASSERT_EQ(Ioc::putD("b2i.VAL", 0), 0);
    EXPECT_EQ(Ioc::getD("b2i.J"), 1);
    EXPECT_EQ(Ioc::getD("b2i.STAT"), SOFT_ALARM);
    EXPECT_EQ(Ioc::getD("b2i.SEVR"), MAJOR_ALARM);
}

// explode pulls coef through its PP link, so coef recounts its coefficients with A now set, giving
// 4.
TEST_F(VexaSubIoc, ExplodeCopiesAsManyCoefficientsAsTheWaveformHolds)
{
    Ioc::process("coef");
    ASSERT_EQ(Ioc::putD("coef.A", 5.7), 0);  // the count arrives from coef.VAL
    ASSERT_EQ(Ioc::putD("coef.C", 2), 0);
    Ioc::process("explode");
    // coefWf holds only 3 elements, so coefficients A, B and C are copied and D is not.
    EXPECT_EQ(Ioc::getArray("coefWf"), (std::vector<double>{5.7, 1, 2}));
}

TEST_F(VexaSubIoc, DegaussListReachesTheWaveform)
{
    // The output link writes all of VALA; VALB tells how many points are the list.
    Ioc::process("degauss");
    // The waveform reads back all 64 elements. The first six, 0, 3, -1, 3, -1, 0, are two cycles
    // between imin -1 and imax 3, and the rest are zero. VALB is 7: six points plus one, as in the
    // routine tests.
    std::vector<double> list = Ioc::getArray("list");
    ASSERT_EQ(list.size(), 64u);
    EXPECT_EQ(std::vector<double>(list.begin(), list.begin() + 7),
              (std::vector<double>{0, 3, -1, 3, -1, 0, 0}));
    EXPECT_EQ(Ioc::getD("degauss.VALB"), 7);
    EXPECT_EQ(Ioc::getD("degauss.VALC"), 0);
    // E = 4 picks built-in table 4, which is 52 points long, starts 0, 12 and ends -0.0228, 0. So
    // list[50] and list[51] are its last two entries and VALB is 52 + 1.
    ASSERT_EQ(Ioc::putD("degauss.E", 4), 0);
    Ioc::process("degauss");
    list = Ioc::getArray("list");
    EXPECT_EQ(list[1], 12);
    EXPECT_EQ(list[51], 0);
    EXPECT_EQ(list[50], -0.0228);
    EXPECT_EQ(Ioc::getD("degauss.VALB"), 53);
}

TEST_F(VexaSubIoc, StandardizeListReachesTheWaveform)
{
    // High first for order E = 1: 20, 10, 20, 10, then the end value 5, giving five points in
    // VALB.
    Ioc::process("stdz");
    std::vector<double> list = Ioc::getArray("list");
    EXPECT_EQ(std::vector<double>(list.begin(), list.begin() + 6),
              (std::vector<double>{20, 10, 20, 10, 5, 0}));
    EXPECT_EQ(Ioc::getD("stdz.VALB"), 5);
}

TEST_F(VexaSubIoc, DegaussNeedsAWaveform)
{
    // The init complaint is captured in the IOC's messages. Processing the record afterwards gives
    // VAL -1.
    EXPECT_NE(ioc_->messages.find("Bad INP link type PV: badDegauss sub: init_record"),
              std::string::npos)
        << ioc_->messages;
    Ioc::process("badDegauss");
    EXPECT_EQ(Ioc::getD("badDegauss.VAL"), -1);
}

TEST_F(VexaSubIoc, FitOfWaveforms)
{
    // The three points lie on y = 1 + 2x, so the fit's VALA and VALB come out as exactly 1 and 2,
    // and VAL 0 shows success.
    ASSERT_EQ(Ioc::putArray("xs", {0, 1, 2}), 0);
    ASSERT_EQ(Ioc::putArray("ys", {1, 3, 5}), 0);
    Ioc::process("fit");
    EXPECT_EQ(Ioc::getD("fit.VAL"), 0);
    EXPECT_DOUBLE_EQ(Ioc::getD("fit.VALA"), 1);
    EXPECT_DOUBLE_EQ(Ioc::getD("fit.VALB"), 2);
    EXPECT_DOUBLE_EQ(Ioc::getD("fit.VALC"), 1);
}

TEST_F(VexaSubIoc, StatusWordInAnSSubRecord)
{
    // These are the same inputs as the "D 14 sets both" case of the routine tests, here through a
    // running sSub record.
    Ioc::process("qiv");
    EXPECT_EQ(Ioc::getD("qiv.VAL"), 0x0608);
}

} // namespace
