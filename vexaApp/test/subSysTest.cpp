// The generic subroutines: sub-record formulas and deadbands, and the line fit both as plain
// functions and as genSub routines.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "subSys.h"
#include "vexaSubFake.h"

namespace {

using vexaSubTest::FakeGenSub;
using vexaSubTest::makeRecord;

// Slot indices for the FakeGenSub inputs and outputs, as used by FitRecord through in, inAt and
// outAt.
enum { A, B, C, D, E, F };

TEST(SubSys, Polynomial)
{
    auto r = makeRecord<subRecord>();
    r->a = 1; r->b = 2; r->c = 3; r->d = 4; r->e = 5; r->l = 2;
    EXPECT_EQ(subSysPoly(r.get()), 0);
    // With L = 2 the expected value is A + B·L + C·L² + D·L³ + E·L⁴ = 1 + 4 + 12 + 32 + 80 = 129.
    EXPECT_EQ(r->val, 1 + 2 * 2 + 3 * 4 + 4 * 8 + 5 * 16);
    EXPECT_EQ(subSysInit(r.get()), 0);
}

TEST(SubSys, Logarithm)
{
    struct Case {
        double a, b, c, d, l;
        long status;
        double k, val, bAfter, dAfter;
    };
    // Case two traced: (L - A) / B = (210 - 10) / 2 = 100 is the expected VAL; log10 of that is 2,
    // divided by D = 4 and less C = 1 gives K = -0.5. In the last case L - A is 0: the status is
    // -1 and VAL keeps its preset.
    const Case cases[] = {
        {0, 0, 0, 0, 100, 0, 100, 2, 1, 1},       // zero B and D are taken as 1 and stored
        {10, 2, 1, 4, 210, 0, 100, 2.0 / 4 - 1, 2, 4},
        {10, 1, 0, 1, 10, -1, 0, -99, 1, 1},      // nothing to take the logarithm of
    };
    for (const Case &c : cases) {
        auto r = makeRecord<subRecord>();
        // VAL is preset to -99 so that a case which must not write VAL shows that it did not.
        r->a = c.a; r->b = c.b; r->c = c.c; r->d = c.d; r->l = c.l; r->val = -99;
        EXPECT_EQ(subSysLog(r.get()), c.status);
        EXPECT_DOUBLE_EQ(r->k, c.k);
        EXPECT_DOUBLE_EQ(r->val, c.val);
        EXPECT_EQ(r->b, c.bAfter);
        EXPECT_EQ(r->d, c.dAfter);
    }
}

TEST(SubSys, ExponentialPostsEveryValueAfterAModeChange)
{
    auto r = makeRecord<subRecord>();
    r->a = 1; r->b = 2; r->c = 1; r->d = 0; r->l = 1;
    r->mdel = 0.5; r->adel = 0.25; r->f = 1; r->g = 0;
    EXPECT_EQ(subSysExp(r.get()), 0);
    EXPECT_EQ(r->d, 1);
    EXPECT_EQ(r->l, 2);
    EXPECT_DOUBLE_EQ(r->val, 1 + 2 * 100);
    EXPECT_EQ(r->h, 0.5);
    EXPECT_EQ(r->j, 1);
    EXPECT_EQ(r->mdel, 0) << "F changed: post this time";
    EXPECT_EQ(r->i, 0.25);
    EXPECT_EQ(r->adel, 0.25) << "G unchanged: deadband kept";
    // The first call left L at 2, so L is reset for the second run. F now equals J, so MDEL is
    // restored from H.
    r->l = 1;
    EXPECT_EQ(subSysExp(r.get()), 0);
    EXPECT_EQ(r->mdel, 0.5) << "deadband restored";
}

TEST(SubSys, LogarithmicDeadband)
{
    auto r = makeRecord<subRecord>();
    r->e = 0.1;
    r->f = 1;
    r->mdel = 3;
    r->adel = 4;
    struct Step {
        double a;
        bool post;
    };
    // Steps are 0.1 decade apart: 126 / 100 exceeds 10^0.1 ≈ 1.259 and posts, but 125 / 100 does
    // not. 127 / 126 is again inside the band. A post shows as a negative MDEL.
    const Step steps[] = {{100, true}, {125, false}, {126, true}, {127, false}};
    for (const Step &s : steps) {
        r->a = s.a;
        EXPECT_EQ(subSysLogDel(r.get()), 0);
        EXPECT_EQ(r->val, s.a);
        EXPECT_EQ(r->mdel < 0, s.post) << s.a;
    }
    EXPECT_EQ(r->i, -1) << "configured deadband restored";
    EXPECT_EQ(r->mdel, 3);
    EXPECT_EQ(r->adel, 4) << "archive deadband of one decade not passed since the first";
    // A zero input has no logarithm, so the call returns -1.
    r->a = 0;
    EXPECT_EQ(subSysLogDel(r.get()), -1);
}

TEST(Fit, Lines)
{
    struct Case {
        const char *what;
        std::vector<double> x, y;
        long status;
        double intercept, slope, r2;
    };
    // Noisy case traced: the means are 1.5 and 1.25, Sxy = 4.5 and Sxx = 5, so the slope is 0.9
    // and the intercept is 1.25 - 0.9·1.5 = -0.1. The residual sum 0.01 + 0.04 + 0.49 + 0.16 = 0.7
    // over the total 4.75 gives r². When every x is the same, the slope and r² are 0 and the
    // intercept is the mean y, e.g. (1 + 2 + 6) / 3 = 3.
    const Case cases[] = {
        {"exact line", {0, 1, 2}, {1, 3, 5}, 0, 1, 2, 1},
        {"same x, same y", {2, 2, 2}, {4, 4, 4}, 0, 4, 0, 0},
        {"same x", {2, 2, 2}, {1, 2, 6}, 0, 3, 0, 0},
        {"one point", {1}, {1}, -1, 0, 0, 0},
        {"noisy", {0, 1, 2, 3}, {0, 1, 1, 3}, 0, -0.1, 0.9, 1 - 0.7 / 4.75},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The outputs are preset to 9, so the expected zeros of the failing one-point case show
        // that FitLSq overwrites them.
        double intercept = 9, slope = 9, r2 = 9;
        // c.x and c.y are const; the copies supply the non-const pointers FitLSq takes.
        std::vector<double> x = c.x, y = c.y;
        EXPECT_EQ(FitLSq(static_cast<long>(x.size()), x.data(), y.data(), &intercept, &slope,
                         &r2, 0),
                  c.status);
        EXPECT_NEAR(intercept, c.intercept, 1e-12);
        EXPECT_NEAR(slope, c.slope, 1e-12);
        EXPECT_NEAR(r2, c.r2, 1e-12);
    }
}

TEST(Fit, DebugPrintsTheFit)
{
    std::vector<double> x{0, 1, 2}, y{1, 3, 5};
    double a, b, r2;
    vexaCaptureStdout();
    FitLSq(3, x.data(), y.data(), &a, &b, &r2, 1);
    std::string out = vexaGetCapturedStdout();
    for (const char *text : {"2:  dac: 5\tiact: 2\tsumx: 3", "      y = 2.00000000x + 1.00000000\n",
                             "Coefficient of determination(r^2) = 1.00000E+00 (goodfit)\n",
                             "Correlation coefficient(r) = 1.00000E+00\t\n"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
}

TEST(Fit, Residual)
{
    std::vector<double> x{1, 2, 3}, y{1, 2, 3};
    double residual = 9;
    EXPECT_EQ(FitLSqResidual(3, x.data(), y.data(), 0, 1, 0, 1, &residual, 0), 0);
    EXPECT_EQ(residual, 0);
    EXPECT_EQ(FitLSqResidual(3, x.data(), y.data(), 1, 1, 0, 1, &residual, 0), 0);
    EXPECT_EQ(residual, 1);
    residual = 9;
    EXPECT_EQ(FitLSqResidual(3, x.data(), y.data(), 0, 1, 0, 0, &residual, 0), -1);
    EXPECT_EQ(residual, 0);
    EXPECT_EQ(FitLSqResidual(0, x.data(), y.data(), 0, 1, 0, 1, &residual, 0), -1);
}

// A is a long point count, B is five doubles 0..4, and C is four doubles 1, 3, 5, 7, i.e. y = 1 +
// 2x over the first four x.
class FitRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        rec.in(A, DBF_LONG, 1);
        rec.in(B, DBF_DOUBLE, 5);
        rec.in(C, DBF_DOUBLE, 4);
        rec.in(F, DBF_LONG, 1);
        for (int k = 0; k < 5; ++k) {
            rec.inAt(B, k) = k;
            if (k < 4)
                rec.inAt(C, k) = 1 + 2 * k;
        }
    }
    FakeGenSub rec;
};

TEST_F(FitRecord, FitOverTheArrays)
{
    EXPECT_EQ(subSysFitLSq(rec.get()), -1) << "not initialised";
    ASSERT_EQ(subSysFitLSqInit(rec.get()), 0);
    // Init stores in dpvt the shorter of the two array lengths, 4, and a second init is refused.
    EXPECT_EQ(static_cast<devicePvt_s *>(rec->dpvt)->npts, 4u);
    EXPECT_EQ(subSysFitLSqInit(rec.get()), -1);
    rec.inAt<epicsInt32>(A) = 100;  // cut to what both arrays hold
    // A = 100 is cut to four points, so the exact line gives intercept 1, slope 2 and r² 1 on
    // outputs A, B and C. One point returns -1 and zeroes the slope output.
    EXPECT_EQ(subSysFitLSq(rec.get()), 0);
    EXPECT_DOUBLE_EQ(rec.outAt(A), 1);
    EXPECT_DOUBLE_EQ(rec.outAt(B), 2);
    EXPECT_DOUBLE_EQ(rec.outAt(C), 1);
    rec.inAt<epicsInt32>(A) = 1;
    EXPECT_EQ(subSysFitLSq(rec.get()), -1);
    EXPECT_EQ(rec.outAt(B), 0);

    rec.inAt<epicsInt32>(A) = 4;
    rec.inAt(D) = 1;
    rec.inAt(E) = 2;
    rec.outAt(A) = 1;
    rec.outAt(B) = 2;
    rec.outAt(D) = 9;
    EXPECT_EQ(subSysFitLSqResidual(rec.get()), 0);
    // Traced: |0-1| + |1-3| + |2-5| + |3-7| = 10, over four points = 2.5.
    EXPECT_DOUBLE_EQ(rec.outAt(D), 2.5) << "mean |x - y| over the points";
}

TEST_F(FitRecord, InitRefusesArraysThatAreNotDouble)
{
    // A float array makes init fail and leave dpvt null; the residual routine then returns -1.
    rec.in(C, DBF_FLOAT, 4);
    EXPECT_EQ(subSysFitLSqInit(rec.get()), -1);
    EXPECT_EQ(rec->dpvt, nullptr);
    EXPECT_EQ(subSysFitLSqResidual(rec.get()), -1);
}

} // namespace
