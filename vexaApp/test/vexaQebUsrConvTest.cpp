/*
 * Tests the conversion from a field setpoint to a DAC count. vexaQebConvert takes a scaling made
 * of polynomial coefficients, current and voltage limits, a current-to-voltage slope and E/A
 * conversion fields, and reports a status, the current, the raw value before rounding, the count
 * and a bad-calculation flag. Most cases copy a wide-limit default and change one field. Further
 * tests pass a count through the IP231 calibration, compare the polynomial evaluator with a direct
 * power sum, and check when a received blob is accepted.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "ip231Cal.h"
#include "vexaQebUsrConv.h"

namespace {

// Quiet NaN and infinity feed the non-finite cases, which must fail with vexaQebConvBadValue.
const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf_ = std::numeric_limits<double>::infinity();

// Wide limits, a unit slope and no conversion unless a case says otherwise.
struct Scaling {
    std::vector<double> coef{0.0, 1.0};
    double iHi = 1e12, iLo = -1e12, vHi = 1e12, vLo = -1e12, slope = 1.0;
    double eslo = 1.0, eoff = 0.0, aslo = 0.0, aoff = 0.0;
    uint16_t linr = 0;
    int nelm = -1; // -1: as many as coef holds

    // The result points into coef's storage, so it stays valid only while this Scaling lives and
    // coef is unchanged.
    vexaQebScaling get() const
    {
        // A non-negative nelm overrides the vector length, so "none" can claim zero terms while
        // still holding two coefficients.
        return {coef.data(), nelm < 0 ? unsigned(coef.size()) : unsigned(nelm),
                iHi, iLo, vHi, vLo, slope, eslo, eoff, aslo, aoff, linr};
    }
};

// The default scaling with only the coefficients replaced.
Scaling with(std::vector<double> coef)
{
    Scaling s;
    s.coef = coef;
    return s;
}

} // namespace

TEST(VexaQebUsrConv, FieldToCount)
{
    struct Case {
        const char *what;
        Scaling s;
        double B;
        vexaQebConvStatus status;
        double I, V; // checked when the count is written
        int dacval, calcBad;
    };
    // Traced: B 0.5 gives I = 2 * 0.5 = 1 and V = 2 * 1 = 2. With LINR 1 the E step gives (2 - 1)
    // / 0.5 = 2, then AOFF gives 2 - 0.25 = 1.75, which rounds to 2. The Vval column holds this
    // last raw value, not slope times current.
    Scaling example = with({0, 2});
    example.slope = 2;
    example.linr = 1, example.eslo = 0.5, example.eoff = 1, example.aoff = 0.25;
    Scaling noLinr = example;
    noLinr.linr = 0;
    Scaling linr2 = example;
    linr2.linr = 2;
    Scaling table = example;
    table.linr = 3; // a breakpoint table: no linear conversion
    Scaling esloZero = example;
    esloZero.eslo = 0, esloZero.aoff = -3;
    Scaling aslo = with({0, 2});
    // Traced: V = 2, minus AOFF 1 gives 1, divided by ASLO 0.5 gives 2. The ASLO of 0 in the
    // default is not applied.
    aslo.slope = 2, aslo.aoff = 1, aslo.aslo = 0.5; // offset first, then the slope
    Scaling iClamp = with({0, 2});
    iClamp.iHi = 5, iClamp.iLo = -4;
    Scaling iNoLimits = with({0, 2});
    iNoLimits.iHi = 0, iNoLimits.iLo = 0; // the current clamp has no "no limits" case
    Scaling vEqual = with({0, 2});
    vEqual.vHi = 0, vEqual.vLo = 0;
    Scaling vInverted = with({0, 2});
    vInverted.vHi = 1, vInverted.vLo = 5;
    Scaling vClamp = with({0, 2});
    // V = 2 * 1 = 2 is held at DRVH 1.2 and rounds to 1; for B -1 it is held at -0.6 and rounds to
    // -1.
    vClamp.vHi = 1.2, vClamp.vLo = -0.6;
    Scaling slopeZero = with({0, 2});
    slopeZero.slope = 0;
    // Twelve unit coefficients at 0.5 sum to 2 - 2^-11. Slope 1000 makes that about 1999.5, which
    // rounds to 2000.
    Scaling twelve = with(std::vector<double>(12, 1.0));
    twelve.slope = 1000;
    Scaling one = with({5});
    Scaling thirteen = with(std::vector<double>(13, 1.0));
    Scaling none = with({0, 1});
    none.nelm = 0;
    Scaling nanCoef = with({nan_, 1});
    Scaling nanHidden = with({nan_, 1}); // an ESLO of 0 must not turn it into a count of 0
    nanHidden.linr = 1, nanHidden.eslo = 0;
    Scaling nanEslo = with({0, 1});
    nanEslo.linr = 1, nanEslo.eslo = nan_;
    Scaling infLimits = with({0, inf_});
    infLimits.iHi = inf_, infLimits.iLo = -inf_;
    Scaling tinyAslo = with({0, 1});
    tinyAslo.aslo = 1e-300;
    Scaling hugeSlope = with({0, 1});
    hugeSlope.slope = 1e12, hugeSlope.vHi = 0, hugeSlope.vLo = 0; // no voltage limits set
    // A bipolar 16-bit DAC over +-10 V: EGUL -10, 20 V over 65536 counts.
    Scaling dac = with({0, 10});
    // Traced: I = 2.5 and V = 1, so (1 + 10) / (20 / 65536) = 36044.8, which rounds to 36045.
    dac.slope = 0.4, dac.linr = 1, dac.eslo = 20.0 / 65536, dac.eoff = -10;

    // The columns after the status are the current, the raw value, the count and calcBad. A zero
    // current, a zero slope and clamping to zero all set calcBad yet still return Ok and write the
    // count.
    const Case cases[] = {
        {"worked example", example, 0.5, vexaQebConvOk, 1, 1.75, 2, 0},
        {"half away from zero, negative", with({0, 1}), -1.5, vexaQebConvOk, -1.5, -1.5, -2, 0},
        {"half away from zero, positive", with({0, 1}), 2.5, vexaQebConvOk, 2.5, 2.5, 3, 0},
        {"just under a half", with({0, 1}), -0.4, vexaQebConvOk, -0.4, -0.4, 0, 0},
        {"LINR 0 skips the E conversion", noLinr, 0.5, vexaQebConvOk, 1, 1.75, 2, 0},
        {"LINR 2 converts as 1", linr2, 0.5, vexaQebConvOk, 1, 1.75, 2, 0},
        {"LINR 3 skips the E conversion", table, 0.5, vexaQebConvOk, 1, 1.75, 2, 0},
        {"ESLO 0 gives 0 before AOFF", esloZero, 0.5, vexaQebConvOk, 1, 3, 3, 0},
        {"AOFF then ASLO", aslo, 0.5, vexaQebConvOk, 1, 2, 2, 0},
        {"three terms by Horner", with({1, 2, 3}), 2, vexaQebConvOk, 17, 17, 17, 0},
        {"twelve terms", twelve, 0.5, vexaQebConvOk, 2 - std::ldexp(1.0, -11),
         1000 * (2 - std::ldexp(1.0, -11)), 2000, 0},
        {"current above DRVH", iClamp, 10, vexaQebConvOk, 5, 5, 5, 0},
        {"current below DRVL", iClamp, -10, vexaQebConvOk, -4, -4, -4, 0},
        {"current limits 0 and 0", iNoLimits, 3, vexaQebConvOk, 0, 0, 0, 1},
        {"voltage limits equal: ignored", vEqual, 1, vexaQebConvOk, 2, 2, 2, 0},
        {"voltage limits inverted: ignored", vInverted, 1, vexaQebConvOk, 2, 2, 2, 0},
        {"voltage above DRVH", vClamp, 1, vexaQebConvOk, 2, 1.2, 1, 0},
        {"voltage below DRVL", vClamp, -1, vexaQebConvOk, -2, -0.6, -1, 0},
        {"zero current counted, written", with({0, 2}), 0, vexaQebConvOk, 0, 0, 0, 1},
        {"zero slope counted, written", slopeZero, 1, vexaQebConvOk, 2, 0, 0, 1},
        {"one term", one, 1, vexaQebConvBadPoly, 0, 0, 0, 1},
        {"thirteen terms", thirteen, 1, vexaQebConvBadPoly, 0, 0, 0, 1},
        {"no terms", none, 1, vexaQebConvBadPoly, 0, 0, 0, 1},
        {"NaN coefficient", nanCoef, 1, vexaQebConvBadValue, nan_, 0, 0, 1},
        {"NaN current behind ESLO 0", nanHidden, 1, vexaQebConvBadValue, nan_, 0, 0, 1},
        {"NaN ESLO", nanEslo, 1, vexaQebConvBadValue, 1, nan_, 0, 1},
        {"infinite current", infLimits, 1, vexaQebConvBadValue, inf_, 0, 0, 1},
        {"NaN field", with({0, 1}), nan_, vexaQebConvBadValue, nan_, 0, 0, 1},
        {"tiny ASLO", tinyAslo, 1, vexaQebConvBadValue, 1, 1e300, 0, 1},
        {"beyond an int", hugeSlope, 10, vexaQebConvBadValue, 10, 1e13, 0, 1},
        {"largest int", with({0, 1}), 2147483647.4, vexaQebConvOk, 2147483647.4, 2147483647.4, INT_MAX, 0},
        {"rounds past the largest int", with({0, 1}), 2147483647.5, vexaQebConvBadValue,
         2147483647.5, 2147483647.5, 0, 1},
        {"smallest int", with({0, 1}), -2147483648.4, vexaQebConvOk, -2147483648.4, -2147483648.4, INT_MIN, 0},
        {"rounds past the smallest int", with({0, 1}), -2147483648.5, vexaQebConvBadValue,
         -2147483648.5, -2147483648.5, 0, 1},
        {"bipolar DAC", dac, 0.25, vexaQebConvOk, 2.5, 36044.8, 36045, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vexaQebScaling s = c.s.get();
        // The result starts zeroed, so calcBad can be checked even on paths that fail before
        // setting anything.
        vexaQebConv out{};
        // ASSERT ends the whole test on a wrong status, so the cases after it are not run.
        ASSERT_EQ(vexaQebConvert(&s, c.B, &out), c.status);
        EXPECT_EQ(out.calcBad, c.calcBad);
        // On failure only the status and calcBad are meaningful; the current and raw columns in
        // those rows are not compared.
        if (c.status != vexaQebConvOk)
            continue; // nothing to write: the values on the way are not used
        EXPECT_DOUBLE_EQ(out.Ival, c.I);
        EXPECT_DOUBLE_EQ(out.Vval, c.V);
        EXPECT_EQ(out.dacval, c.dacval);
    }
}

TEST(VexaQebUsrConv, CountReachesTheRegisterThroughTheCardCalibration)
{
    // 0.25 T at 10 A/T and 0.4 V/A is 1 V: (1 + 10) / (20 / 65536) = 36044.8, count 36045;
    // the channel's calibration (offset +2 counts, unit gain) puts 36047 in the register.
    Scaling dac = with({0, 10});
    dac.slope = 0.4, dac.linr = 1, dac.eslo = 20.0 / 65536, dac.eoff = -10;
    vexaQebScaling s = dac.get();
    vexaQebConv out{};
    ASSERT_EQ(vexaQebConvert(&s, 0.25, &out), vexaQebConvOk);
    const uint8_t cal[4] = {0x00, 0x08, 0x00, 0x00};
    double slope, offset;
    // The calibration bytes become a slope and offset, and ip231Correct applies them to the
    // converted count.
    ip231CalFromBytes(cal, &slope, &offset);
    EXPECT_EQ(ip231Correct(out.dacval, slope, offset), 36047);
}

// Every term count the evaluator accepts is compared with a direct sum, using a tolerance relative
// to the sum's size.
TEST(VexaQebUsrConv, HornerAgreesWithThePowerSum)
{
    const double coef[VEXA_QEB_POLY_MAX] = {0.5, -1, 0.25, 2, -0.125, 0.03, 1e-3, -2e-4, 3e-5, 1e-6, -1e-7, 2e-8};
    for (unsigned nelm = 2; nelm <= VEXA_QEB_POLY_MAX; ++nelm) {
        for (double B : {-3.0, -0.5, 0.0, 0.7, 2.5}) {
            double sum = 0;
            for (unsigned k = 0; k < nelm; ++k)
                sum += coef[k] * std::pow(B, k);
            double I = nan_;
            ASSERT_EQ(vexaCalcBtoI(coef, nelm, B, &I), 0);
            EXPECT_NEAR(I, sum, 1e-9 * (1 + std::fabs(sum))) << nelm << " terms at " << B;
        }
    }
    double I = 7;
    for (unsigned nelm : {0u, 1u, 13u, 100u})
        EXPECT_EQ(vexaCalcBtoI(coef, nelm, 1, &I), -1) << nelm;
    EXPECT_EQ(vexaCalcBtoI(nullptr, 2, 1, &I), -1);
    EXPECT_EQ(I, 7);
}

// A blob is taken only when verify is 0 and it has an element. A verify of 1 with an element is
// taken but flagged bad. A negative verify or zero elements is refused.
TEST(VexaQebUsrConv, BlobIsTakenOnlyForThisPulseAndWithAnElement)
{
    struct Case {
        int verify;
        unsigned nelm;
        vexaQebBlobUse use;
    } cases[] = {
        {0, 1, vexaQebBlobTaken},     {0, 40, vexaQebBlobTaken},
        {0, 0, vexaQebBlobRefused},   {-1, 1, vexaQebBlobRefused},
        {-2, 1, vexaQebBlobRefused},  {1, 1, vexaQebBlobTakenBad},
        {1, 0, vexaQebBlobRefused},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vexaQebBlobCheck(c.verify, c.nelm), c.use) << c.verify << " " << c.nelm;
}
