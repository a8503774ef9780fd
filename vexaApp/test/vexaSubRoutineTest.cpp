// The magnet routines on records built in memory: polynomials and their inverse, degauss
// tables and lists, standardize lists, bands, status words and supply checks.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alarm.h"
#include "dbFldTypes.h"
#include "vexaSub.h"
#include "vexaSubFake.h"

namespace {

using vexaSubTest::FakeGenSub;
using vexaSubTest::makeRecord;

// Letter indices, so inAt(A) or (&r->a)[B] reach the field of that letter. The order must follow
// the alphabet.
enum { A, B, C, D, E, F, G, H, I, J, K, L };

// ------------------------------------------------------------------------------------------
// Polynomials

class Poly : public ::testing::Test {
protected:
    // The routines read their coefficients through dpvt, which here points at the fixture's coef
    // array. B carries the coefficient count.
    void SetUp() override
    {
        vexaSubFlag = 0;
        rec = makeRecord<subRecord>();
        rec->dpvt = coef;
    }
    void TearDown() override { vexaSubFlag = 4; }
    // Clears all 12 coefficients before copying, so a shorter list leaves no stale ones. B is set
    // to the list length, and some tests then overwrite it.
    void use(std::initializer_list<double> c)
    {
        std::fill(std::begin(coef), std::end(coef), 0.0);
        std::copy(c.begin(), c.end(), coef);
        rec->b = static_cast<double>(c.size());
    }
    double coef[12] = {};
    std::unique_ptr<subRecord> rec;
};

// VAL becomes the 1-based position of the highest set field among A to L. Setting A, B and C gives
// 3, setting only L gives 12, setting none gives 0, and a NaN at E still counts and gives 5.
TEST_F(Poly, NumberOfCoefficientsIsThePositionOfTheLastSetOne)
{
    struct Case {
        std::vector<std::pair<int, double>> set;
        double expected;
    };
    const Case cases[] = {
        {{{0, 1}, {1, 2}, {2, 3}}, 3},
        {{{11, 0.5}}, 12},
        {{}, 0},
        {{{4, NAN}}, 5},
    };
    for (const Case &c : cases) {
        auto coefRec = makeRecord<subRecord>();
        for (auto [i, v] : c.set)
            (&coefRec->a)[i] = v;
        EXPECT_EQ(vexaNumPolyCoef(coefRec.get()), 0);
        EXPECT_EQ(coefRec->val, c.expected);
    }
}

// With B = 2 the coefficient array (all 100) is ignored. C is the offset and D the slope: K = 1 +
// 2·3 = 7 and L = 2.
TEST_F(Poly, LinearCaseUsesTheRecordsOwnOffsetAndSlope)
{
    use({100, 100, 100});
    rec->b = 2;
    rec->c = 1;
    rec->d = 2;
    rec->val = 3;
    EXPECT_EQ(vexaDbPoly(rec.get()), 0);
    EXPECT_EQ(rec->k, 7);
    EXPECT_EQ(rec->l, 2);
}

// Horner form evaluated at x = 2: value 1 − 4 + 2 + 24 = 23. Derivative −2 + 2·0.5·2 + 9·4 = 36.
TEST_F(Poly, HornerGivesValueAndDerivative)
{
    use({1, -2, 0.5, 3});  // 1 - 2x + 0.5x^2 + 3x^3
    rec->val = 2;
    EXPECT_EQ(vexaDbPoly(rec.get()), 0);
    EXPECT_DOUBLE_EQ(rec->k, 1 - 4 + 2 + 24);
    EXPECT_DOUBLE_EQ(rec->l, -2 + 2 + 36);
}

// Counts of 1, 12.5, 13 and NaN are refused. So is a valid count of 4 when dpvt holds no
// coefficients.
TEST_F(Poly, BadCountOrNoCoefficientsCannotBeEvaluated)
{
    for (double b : {1.0, 12.5, 13.0, double(NAN)}) {
        rec->b = b;
        EXPECT_EQ(vexaDbPoly(rec.get()), -1) << b;
    }
    rec->b = 4;
    rec->dpvt = nullptr;
    EXPECT_EQ(vexaDbPoly(rec.get()), -1);
}

TEST_F(Poly, CurrentIsClampedOrTakenFromTheAlternative)
{
    struct Case {
        double val, g, h, expected;
    };
    const Case cases[] = {
        {3, 5, 1, 4},     // G chosen, then clamped to E
        {3, 5, 2, 3},     // H = 2 exactly: G not used
        {3, 5, 0.5, 3},   // H = 0.5 exactly: G not used
        {-9, 0, 0, -2},   // clamped to F
        {1.5, 0, 0, 1.5},
    };
    // With B = 3 and coefficients 0, 1 the polynomial is x, so K equals the current after the
    // choice and clamp. In the cases, only H = 1 takes G: 5, clamped to E 4. H of 2 or 0.5 keeps
    // VAL, and −9 is raised to F −2.
    use({0, 1});
    rec->b = 3;
    for (const Case &c : cases) {
        rec->val = c.val;
        rec->g = c.g;
        rec->h = c.h;
        rec->e = 4;
        rec->f = -2;
        EXPECT_EQ(vexaPoly(rec.get()), 0);
        EXPECT_EQ(rec->val, c.expected) << c.val << " " << c.h;
        EXPECT_EQ(rec->k, c.expected);
    }
}

TEST_F(Poly, InverseOfXPlusXCubed)
{
    struct Case {
        double maxIter;
        long status;
        double val, iterations, state;
    };
    const Case cases[] = {
        {100, 0, 2, 26, 0},
        {0, -1, 5, 1, 2},
        {1, -1, 4.2105263157894735, 2, 1},
    };
    // Inverts x + x^3 = 10 from 0. Cap 100 converges at 2 after 26 iterations in state 0. Cap 0
    // stops at 5 after 1 iteration in state 2. Cap 1 stops at 4.2105… after 2 iterations in state
    // 1. Every stop short of convergence returns −1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxIter);
        use({0, 1, 0, 1});
        rec->e = 10;
        rec->f = 1e-6;
        rec->g = c.maxIter;
        rec->val = 0;
        EXPECT_EQ(vexaReversePoly(rec.get()), c.status);
        EXPECT_NEAR(rec->val, c.val, 1e-6);
        EXPECT_EQ(rec->i, c.iterations);
        EXPECT_EQ(rec->j, c.state);
    }
}

TEST_F(Poly, InverseStopsOnAFlatDerivative)
{
    struct Case {
        double slope;
        bool flat;
    };
    // The flat-slope limit lies between 9e-31 and 1e-30 in magnitude. Only the smaller slopes of
    // either sign report state 3, though all three calls fail with G = 0.
    for (const Case &c : {Case{1e-30, false}, Case{9e-31, true}, Case{-9e-31, true}}) {
        use({0, c.slope, 0});
        rec->e = 1;
        rec->f = 0;
        rec->g = 0;
        rec->val = 0;
        rec->nsev = 0;
        EXPECT_EQ(vexaReversePoly(rec.get()), -1);
        EXPECT_EQ(rec->j == 3, c.flat) << c.slope;
    }
}

// For the line case, VAL = (E − C) / D = (7 − 1) / 2 = 3, written to both VAL and A. The NaN
// starting value is recorded in H as 0.
TEST_F(Poly, InverseOfALine)
{
    rec->b = 2;
    rec->c = 1;
    rec->d = 2;
    rec->e = 7;
    rec->val = NAN;
    EXPECT_EQ(vexaReversePoly(rec.get()), 0);
    EXPECT_EQ(rec->val, 3);
    EXPECT_EQ(rec->a, 3);
    EXPECT_EQ(rec->h, 0) << "a NaN start becomes 0";
    EXPECT_EQ(rec->j, 0);
}

TEST_F(Poly, InverseOfAFlatLineIsNotAnInfiniteCurrent)
{
    // A zero, tiny or NaN slope is refused with state 3, and VAL and A keep their previous 0.5.
    for (double slope : {0.0, 1e-31, double(NAN)}) {
        rec->b = 2;
        rec->c = 1;
        rec->d = slope;
        rec->e = 7;
        rec->val = 0.5;
        rec->a = 0.5;
        EXPECT_EQ(vexaReversePoly(rec.get()), -1) << slope;
        EXPECT_EQ(rec->j, 3);
        EXPECT_EQ(rec->val, 0.5);
        EXPECT_EQ(rec->a, 0.5);
    }
    // Overflow to an infinite current is refused like a NaN step.
    rec->d = 1e-20;
    // 1e300 / 1e-20 overflows to infinity. That is refused with state 2 and a CALC_ALARM at
    // INVALID severity in nsta and nsev, which are cleared first so the write is visible.
    rec->e = 1e300;
    rec->nsev = 0;
    EXPECT_EQ(vexaReversePoly(rec.get()), -1);
    EXPECT_EQ(rec->j, 2);
    EXPECT_EQ(rec->val, 0.5);
    EXPECT_EQ(rec->nsta, CALC_ALARM);
    EXPECT_EQ(rec->nsev, INVALID_ALARM);
}

TEST_F(Poly, InverseWithoutCoefficientsReportsState4)
{
    // With B = 4 but no coefficient store the inversion cannot start and reports state 4.
    rec->dpvt = nullptr;
    rec->b = 4;
    rec->g = 10;
    EXPECT_EQ(vexaReversePoly(rec.get()), -1);
    EXPECT_EQ(rec->j, 4);
}

// ------------------------------------------------------------------------------------------
// Degauss and standardize

class Lists : public ::testing::Test {
protected:
    // pvt stands in for the waveform's private area. data_a is aimed at VALA's buffer, nelem gives
    // its capacity, and pnord points at the fixture's nord, so the test reads the element count
    // the routine sets. The mutex is created here and destroyed in TearDown.
    void SetUp() override
    {
        data.assign(64, -99);
        pvt.data_a = nullptr;
        pvt.nelem = 64;
        pvt.pnord = &nord;
        pvt.mlock = epicsMutexMustCreate();
        rec.out(A, DBF_DOUBLE, 64);
        rec.out(B, DBF_LONG, 1);
        rec.out(C, DBF_LONG, 1);
        rec.in(D, DBF_LONG, 1);
        rec.in(E, DBF_LONG, 1);
        rec.in(F, DBF_SHORT, 1);
        rec.in(G, DBF_LONG, 1);
        pvt.data_a = &rec.outAt(A);
        rec->dpvt = &pvt;
    }
    void TearDown() override { epicsMutexDestroy(pvt.mlock); }
    // The letters the degauss routine reads: A imin, B imax, D cycles, E table type (0 generates a
    // pattern), F supply. Every call here must return 0, including the ones that produce no
    // points.
    void degauss(double imin, double imax, int cycles, int table, short supply)
    {
        rec.inAt(A) = imin;
        rec.inAt(B) = imax;
        rec.inAt<epicsInt32>(D) = cycles;
        rec.inAt<epicsInt32>(E) = table;
        rec.inAt<epicsInt16>(F) = supply;
        ASSERT_EQ(vexaDegauss(rec.get()), 0);
    }
    std::vector<double> points(long n) { return {&rec.outAt(A), &rec.outAt(A) + n}; }
    epicsInt32 valb() { return rec.outAt<epicsInt32>(B); }
    epicsInt32 valc() { return rec.outAt<epicsInt32>(C); }

    std::vector<double> data;
    epicsUInt32 nord = 0;
    vexaDegauss_s pvt{};
    FakeGenSub rec;
};

TEST_F(Lists, GeneratedPatterns)
{
    struct Case {
        const char *what;
        short supply;
        int cycles;
        std::vector<double> expected;
        epicsInt32 valb, valc;
    };
    // Supply 0 gives two-point cycles and supply 2 five-point cycles. Supply 3 has no pattern and
    // reports VALC 2, and supply 1 gives nothing with VALC 0. Negative cycles leave supply 0 with
    // just 0, 0 (VALB 3) and supply 2 with nothing.
    const Case cases[] = {
        {"two-point cycles", 0, 2, {0, 3, -1, 3, -1, 0}, 7, 0},
        {"five-point cycles", 2, 1, {0, 3, 0, -1, 0}, 6, 0},
        {"no pattern for this supply", 3, 2, {}, 0, 2},
        {"supply not degaussed", 1, 2, {}, 0, 0},
        {"negative cycles are none", 0, -5, {0, 0}, 3, 0},
        {"negative five-point cycles give no points", 2, -5, {}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // nord starts at 77 so a case that produces points must overwrite it. The 64-element
        // buffer past the points must end up zero.
        nord = 77;
        degauss(-1, 3, c.cycles, 0, c.supply);
        long n = static_cast<long>(c.expected.size());
        EXPECT_EQ(points(n), c.expected);
        EXPECT_EQ(std::vector<double>(&rec.outAt(A) + n, &rec.outAt(A) + 64),
                  std::vector<double>(64 - n, 0.0))
            << "the rest is cleared";
        EXPECT_EQ(valb(), c.valb);
        EXPECT_EQ(valc(), c.valc);
        if (c.valb) {
            EXPECT_EQ(nord, static_cast<epicsUInt32>(n));
        }
    }
}

TEST_F(Lists, GeneratedPatternLargerThanTheWaveformIsDropped)
{
    // The six-point pattern does not fit five elements. It is dropped whole, with VALC 1 and VALB
    // 0, and the buffer is left zeroed.
    pvt.nelem = 5;
    degauss(-1, 3, 2, 0, 0);
    EXPECT_EQ(valc(), 1);
    EXPECT_EQ(valb(), 0);
    EXPECT_EQ(points(6), std::vector<double>(6, 0.0));
}

TEST_F(Lists, BuiltInTables)
{
    struct Case {
        int type;
        long length;
        std::vector<double> first, last;
    };
    // Tables 1, 2 and 4 are 52, 54 and 52 points long, and each ends in 0. Table 2 starts at 1.5
    // times table 1 (9 = 1.5·6) and table 4 at twice it (12 = 2·6).
    const Case cases[] = {
        {1, 52, {0, 6, -5.28, 4.6464, -4.0888, 3.5982}, {0.013, -0.0114, 0}},
        {2, 54, {0, 9, -7.92, 6.9696, -6.1332, 5.3973}, {0.0151, -0.0133, 0}},
        {4, 52, {0, 12, -10.56, 9.2928, -8.1777, 7.1963}, {0.026, -0.0228, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        long length = 0;
        const double *t = vexaDegaussTable(c.type, &length);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(length, c.length);
        for (size_t i = 0; i < c.first.size(); ++i)
            EXPECT_DOUBLE_EQ(t[i], c.first[i]) << i;
        for (size_t i = 0; i < c.last.size(); ++i)
            EXPECT_DOUBLE_EQ(t[length - 3 + i], c.last[i]) << i;

        // With a table type, imin, imax and cycles play no part. Every point is copied, nord is
        // set to the length, and VALB is the length plus one.
        degauss(0, 0, 0, c.type, 0);
        EXPECT_EQ(points(length), std::vector<double>(t, t + length));
        EXPECT_EQ(nord, static_cast<epicsUInt32>(length));
        EXPECT_EQ(valb(), length + 1);
        EXPECT_EQ(valc(), 0);
    }
    long length = 0;
    // There is no table 3, so the lookup returns null.
    EXPECT_EQ(vexaDegaussTable(3, &length), nullptr);
}

TEST_F(Lists, TableCutToTheWaveform)
{
    // Unlike a generated pattern, a table longer than the waveform is cut to the first 40 points.
    // VALB is 41 and VALC 1 flags the cut.
    pvt.nelem = 40;
    degauss(0, 0, 0, 2, 0);
    long length = 0;
    const double *t = vexaDegaussTable(2, &length);
    EXPECT_EQ(points(40), std::vector<double>(t, t + 40));
    EXPECT_EQ(nord, 40u);
    EXPECT_EQ(valb(), 41);
    EXPECT_EQ(valc(), 1);
}

TEST_F(Lists, UnknownTableType)
{
    // A table type that does not exist sets VALC 3 and produces no points.
    degauss(0, 0, 0, 3, 0);
    EXPECT_EQ(valc(), 3);
    EXPECT_EQ(valb(), 0);
}

TEST_F(Lists, NoPrivateAreaFails)
{
    // Both routines need the waveform's private area and return −1 without it.
    rec->dpvt = nullptr;
    EXPECT_EQ(vexaDegauss(rec.get()), -1);
    EXPECT_EQ(vexaStdz(rec.get()), -1);
}

TEST_F(Lists, StandardizeList)
{
    struct Case {
        int cycles, order;
        std::vector<double> expected;
        epicsUInt32 n;
    };
    // With low A 10, high B 20 and end C 5: order 1 starts high and order 0 starts low. Zero or
    // negative cycles leave only the end value and a count of 0. Order 7 yields 5, 0, 0 and a
    // count of 3.
    const Case cases[] = {
        {2, 1, {20, 10, 20, 10, 5}, 5},
        {2, 0, {10, 20, 10, 20, 5}, 5},
        {0, 0, {5}, 0},
        {-3, 1, {5}, 0},
        {1, 7, {5, 0, 0}, 3},  // no pairs for another order
    };
    rec.out(B, DBF_LONG, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cycles);
        rec.inAt(A) = 10;
        rec.inAt(B) = 20;
        rec.inAt(C) = 5;
        rec.inAt<epicsInt32>(D) = c.cycles;
        rec.inAt<epicsInt32>(E) = c.order;
        EXPECT_EQ(vexaStdz(rec.get()), 0);
        EXPECT_EQ(points(c.expected.size()), c.expected);
        EXPECT_EQ(nord, c.n);
        EXPECT_EQ(valb(), static_cast<epicsInt32>(c.n));
    }
}

TEST_F(Lists, StandardizeListThatDoesNotFitIsRefusedWhole)
{
    // Two cycles plus the end value need 5 points but only 4 fit. The call fails without writing
    // anything, and nord and VALB stay 0.
    pvt.nelem = 4;
    rec.inAt(C) = 5;
    rec.inAt<epicsInt32>(D) = 2;
    EXPECT_EQ(vexaStdz(rec.get()), -1);
    EXPECT_EQ(nord, 0u);
    EXPECT_EQ(valb(), 0);
    EXPECT_EQ(points(5), std::vector<double>(5, 0.0));
}

// ------------------------------------------------------------------------------------------
// Bands

TEST(Bands, PhysicalDeltas)
{
    struct Case {
        const char *what;
        double a, b, c, d, e, f, g, h, p, q;
        double i, j, k, l, n, m, val;
    };
    const Case cases[] = {
        {"absolute floor wins", 100, 0.5, 0.001, 0, 0, 2, 0, 100, 0, 0, 0.5, 0, 1, 0, 0, 0, 0},
        {"relative wins", 100, 0.5, 0.01, 0, 0, 0, 0, 100, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        {"band positive for negative setpoint", -50, 0, 0, 0, 0.02, 0, 1, -50, 0, 0, 0, 1, 0, 0,
         0, 0, 1},
        {"divisor above 1", -50, 0, 0, 0, 0.02, 3, 4, -50, 0, 0, 0, 1, 0, 3, 0, 0, 0.25},
        {"band in percent", 20, 0, 0, 0, 0, 0, 0, 20, 0, 5, 0, 0, 0, 0, 1, 0, 0},
        {"exactly at the tolerance is within", 10, 1, 0, 0, 0, 0, 0, 11, 0, 0, 1, 0, 0, 0, 0, 0,
         0},
        {"beyond the tolerance", 10, 1, 0, 0, 0, 0, 0, 11.5, 0, 0, 1, 0, 0, 0, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRecord<sSubRecord>();
        r->a = c.a; r->b = c.b; r->c = c.c; r->d = c.d; r->e = c.e;
        r->f = c.f; r->g = c.g; r->h = c.h; r->p = c.p; r->q = c.q;
        EXPECT_EQ(vexaPhyDeltas(r.get()), 0);
        EXPECT_DOUBLE_EQ(r->i, c.i);
        EXPECT_DOUBLE_EQ(r->j, c.j);
        EXPECT_DOUBLE_EQ(r->k, c.k);
        EXPECT_DOUBLE_EQ(r->l, c.l);
        EXPECT_DOUBLE_EQ(r->n, c.n);
        EXPECT_DOUBLE_EQ(r->m, c.m);
        EXPECT_DOUBLE_EQ(r->val, c.val);
    }
}

TEST(Bands, RawDeltas)
{
    struct Case {
        double b, c, val;
    };
    // B and C vary while D 2, F 0.5 and H 10 are fixed. In every case I = D·H = 20 and K = F·H =
    // 5.
    for (const Case &c : {Case{-10, -3, -4}, Case{0, -3, 0}, Case{1, 3, 3}}) {
        auto r = makeRecord<sSubRecord>();
        r->b = c.b;
        r->c = c.c;
        r->d = 2;
        r->e = -1;
        r->f = 0.5;
        r->g = 0;
        r->h = 10;
        EXPECT_EQ(vexaRawDeltas(r.get()), 0);
        EXPECT_EQ(r->val, c.val);
        EXPECT_EQ(r->i, 20);
        EXPECT_EQ(r->j, 0);
        EXPECT_EQ(r->k, 5);
        EXPECT_EQ(r->l, 0);
    }
}

TEST(Bands, Limits)
{
    struct Case {
        const char *what;
        double f, g, h;
        bool bands;
    };
    // Setpoint A 50 with bands D 2 and E 5 gives I/J 52/48 and K/L 55/45. When H has 0x40 or 0x80
    // set, F reaches 0.01, or G is as small as 0.01, all four are instead B + 1 and C − 1, that is
    // 101 and −101.
    const Case cases[] = {
        {"bands apply", 0, 1, 0, true},
        {"status bit 0x40", 0, 1, 64, false},
        {"status bit 0x80", 0, 1, 128, false},
        {"F exactly 0.01", 0.01, 1, 0, false},
        {"G too small", 0, 0.01, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRecord<subRecord>();
        r->a = 50; r->b = 100; r->c = -100; r->d = 2; r->e = 5;
        r->f = c.f; r->g = c.g; r->h = c.h;
        EXPECT_EQ(vexaLimits(r.get()), 0);
        if (c.bands) {
            EXPECT_EQ(r->i, 52); EXPECT_EQ(r->j, 48); EXPECT_EQ(r->k, 55); EXPECT_EQ(r->l, 45);
        } else {
            EXPECT_EQ(r->i, 101); EXPECT_EQ(r->j, -101); EXPECT_EQ(r->k, 101);
            EXPECT_EQ(r->l, -101);
        }
    }
}

TEST(Bands, BconLimits)
{
    FakeGenSub r;
    // Setpoint A 10 with band B 2 gives 12 for VALA and VALC and 8 for VALB and VALD.
    r.inAt(A) = 10;
    r.inAt(B) = 2;
    EXPECT_EQ(vexaBCONLimits(r.get()), 0);
    EXPECT_EQ(r.outAt(A), 12);
    EXPECT_EQ(r.outAt(B), 8);
    EXPECT_EQ(r.outAt(C), 12);
    EXPECT_EQ(r.outAt(D), 8);
}

// ------------------------------------------------------------------------------------------
// Status words

TEST(StatusWords, HstaDecode)
{
    struct Case {
        double word;
        std::vector<std::pair<char, double>> flags;
    };
    // Each case checks only the letters listed; the other fields the decode writes go unchecked.
    // The word is placed in A, and the results are read from the field of each letter.
    const Case cases[] = {
        {0x0F00, {{'P', 1}, {'Q', 1}, {'R', 1}, {'S', 1}, {'Y', 1}, {'L', 0}, {'X', 1}}},
        {0x0700, {{'P', 1}, {'S', 0}, {'Y', 0}}},
        {0x207D, {{'I', 1}, {'J', 1}, {'K', 1}, {'L', 1}, {'X', 0}, {'M', 1}, {'N', 1},
                  {'V', 1}}},
        {0, {{'I', 0}, {'L', 0}, {'X', 1}, {'V', 0}}},
    };
    vexaSubFlag = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        auto r = makeRecord<sSubRecord>();
        r->a = c.word;
        EXPECT_EQ(vexaHstaDecode(r.get()), 0);
        for (auto [letter, v] : c.flags)
            EXPECT_EQ((&r->a)[letter - 'A'], v) << letter;
    }
    vexaSubFlag = 4;
}

TEST(StatusWords, HstaEncode)
{
    struct Case {
        const char *what;
        std::vector<std::pair<char, double>> in;
        long word;
    };
    // Letters are set by offset from 'A'. C 0.1 does not count for bit 4, while B 2.7 counts as 2
    // for bit 5, and T 1.5 counts as 1 for bit 6.
    const Case cases[] = {
        {"external control sets bits 8 to 11, not 12", {{'E', 1}, {'W', 1}}, 0x0F00},
        {"local bits", {{'P', 1}, {'R', 1}, {'W', 1}}, 0x1500},
        {"T integer part 1 sets bit 6", {{'T', 1.5}}, 0x40},
        {"T 2 does not", {{'T', 2}}, 0},
        {"N sets bit 6", {{'T', 2}, {'N', 1}}, 0x40},
        {"bit 4 from L and C", {{'L', 0}, {'C', 1}}, 0x10},
        {"bit 4 needs C", {{'L', 0}, {'C', 0.1}}, 0},
        {"bit 5 from B 2 and M 1", {{'B', 2.7}, {'M', 1}}, 0x20},
        {"J, O, V, U", {{'J', 1}, {'O', 1}, {'V', 1}, {'U', 1}}, 0xA084},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRecord<sSubRecord>();
        r->l = 1;  // bit 4 clear unless asked
        for (auto [letter, v] : c.in)
            (&r->a)[letter - 'A'] = v;
        EXPECT_EQ(vexaHstaEncode(r.get()), 0);
        EXPECT_EQ(static_cast<long>(r->val), c.word);
    }
}

TEST(StatusWords, QivStat)
{
    struct Case {
        const char *what;
        std::vector<std::pair<char, double>> in;
        long result;
        double u;
    };
    // Each case gives the expected word and U. With M unset the word is 0x44. S 5 clears U in the
    // off state, and R 0x0F00 reduces an on state to 0x01 even with D 14.
    const Case cases[] = {
        {"on, nothing else", {{'M', 1}}, 0x01, 0},
        {"on, V 2", {{'M', 1}, {'V', 2}}, 0x01, 1},
        {"off", {}, 0x44, 1},
        {"off, S 5", {{'S', 5}}, 0x44, 0},
        {"P dominates", {{'P', 1}, {'L', 2}}, 0x04, 1},
        {"D 14 sets both", {{'M', 1}, {'D', 14}}, 0x0608, 0},
        {"L small", {{'M', 1}, {'L', 0.5}}, 0x02, 0},
        {"slave masks the conditions", {{'M', 1}, {'R', 0x0F00}, {'D', 14}}, 0x01, 1},
        {"T, N, O bits", {{'M', 1}, {'T', 1}, {'N', 1}, {'O', 1}}, 0xE1, 0},
        {"I 1", {{'M', 1}, {'I', 1}}, 0x2002, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = makeRecord<sSubRecord>();
        for (auto [letter, v] : c.in)
            (&r->a)[letter - 'A'] = v;
        EXPECT_EQ(vexaQivStat(r.get()), 0);
        EXPECT_EQ(static_cast<long>(r->val), c.result);
        EXPECT_EQ(r->u, c.u);
    }
}

TEST(StatusWords, QivStatSelectsTheLargestCondition)
{
    auto r = makeRecord<sSubRecord>();
    r->m = 1;
    r->a = 100; r->g = 1;
    r->h = 3; r->b = 200;
    r->i = 3; r->c = 300;  // a tie keeps the earlier
    r->k = 5; r->e = 500;
    EXPECT_EQ(vexaQivStat(r.get()), 0);
    EXPECT_EQ(r->x, 5);
    EXPECT_EQ(r->w, 500);
}

TEST(StatusWords, MessageCode)
{
    struct Case {
        unsigned short stat, hsta;
        int fault, onoff, code;
    };
    // The table gives stat, hsta, fault, onoff and the expected code. For example, hsta 0xF00
    // gives 15 with onoff 0 but 0 with onoff 1, and all zeros give 6.
    const Case cases[] = {
        {0x04, 0x04, 0, 0, 2}, {0x04, 0, 0, 0, 4},     {0x10, 0x10, 0, 0, 4},
        {0x400, 0x10, 0, 0, 10}, {0, 0x10, 0, 0, 0},  {0, 0, 1, 0, 8},
        {0, 0x40, 0, 0, 7},    {0, 0xF00, 0, 0, 15},  {0, 0xF00, 0, 1, 0},
        {0x208, 0, 0, 0, 9},   {0x408, 0, 0, 0, 10},  {0x1008, 0, 0, 0, 12},
        {0x2002, 0, 0, 0, 13}, {0x4008, 0, 0, 0, 14}, {0x08, 0, 0, 0, 1},
        {0, 0x1000, 0, 0, 5},  {0x80, 0x1000, 0, 0, 6}, {0x40, 0, 0, 0, 11},
        {0x62, 0, 0, 0, 1},    {0x60, 0, 0, 0, 0},    {0, 0, 0, 0, 6},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vexaQivStatMsg(c.stat, c.hsta, c.fault, c.onoff), c.code)
            << std::hex << c.stat << " " << c.hsta;
}

TEST(StatusWords, StatDecode)
{
    vexaSubFlag = 0;
    auto r = makeRecord<sSubRecord>();
    // 0x1208 has bits 3, 9 and 12 set, which the decode reports as W 9 and G 16 along with the
    // single-bit flags.
    r->a = 0x1208;
    r->b = 0;
    EXPECT_EQ(vexaStatDecode(r.get()), 0);
    EXPECT_EQ(r->w, 9);
    EXPECT_EQ(r->g, 16);
    EXPECT_EQ(r->k, 1);   // bit 3
    EXPECT_EQ(r->q, 1);   // bit 9
    EXPECT_EQ(r->t, 1);   // bit 12
    EXPECT_EQ(r->h, 0);
    vexaSubFlag = 4;
}

// ------------------------------------------------------------------------------------------
// Supply checks

TEST(Checks, Ripple)
{
    struct Case {
        double a, b, d, e, val;
    };
    // E is preset to −7 in every case, so the expected E shows whether the routine wrote it. The
    // first case leaves it; the others replace it with 20 or 30.
    const Case cases[] = {{5, 0, 0, -7, 1}, {20, -10, 0, 20, 1}, {20.5, -10, 0, 20, 0},
                          {20.5, 10, 3, 30, 1}};
    for (const Case &c : cases) {
        auto r = makeRecord<subRecord>();
        r->a = c.a; r->b = c.b; r->d = c.d; r->e = -7;
        EXPECT_EQ(vexaRiplOK(r.get()), 0);
        EXPECT_EQ(r->val, c.val) << c.a << " " << c.b;
        EXPECT_EQ(r->e, c.e);
    }
}

class Drift : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i : {C, D})
            r.in(i, DBF_SHORT, 1);
        for (int i : {G, H, I})
            r.in(i, DBF_LONG, 1);
        r.out(A, DBF_SHORT, 1);
        r.inAt<epicsInt32>(G) = 1;
    }
    FakeGenSub r;
};

TEST_F(Drift, TruncationHidesSubUnitDrift)
{
    // Both readings truncate to 10, so there is no drift: VALC and VALD stay 0, and VALB keeps
    // 10.2 as the previous readback for the next call.
    r.inAt(A) = 10.7;
    r.inAt(B) = 10.2;
    r.inAt(F) = 0.01;
    EXPECT_EQ(vexaDrifting(r.get()), 0);
    EXPECT_EQ(r.outAt<epicsInt16>(A), 0);
    EXPECT_EQ(r.outAt(C), 0);
    EXPECT_EQ(r.outAt(D), 0);
    EXPECT_EQ(r.outAt(B), 10.2);
}

TEST_F(Drift, DriftAgainstThePreviousReadback)
{
    r.inAt<epicsInt16>(C) = 1;
    // The previous readback is 100 (VALB) and the new one 105.5. Truncated, they differ by 5,
    // which goes to VALD. VALA flags drift and VALB moves on to 105.5.
    r.outAt(B) = 100;
    r.inAt(B) = 105.5;
    r.inAt(E) = 2;
    r.inAt(F) = 0.01;
    EXPECT_EQ(vexaDrifting(r.get()), 0);
    EXPECT_EQ(r.outAt(C), 2);
    EXPECT_EQ(r.outAt(D), 5);
    EXPECT_EQ(r.outAt<epicsInt16>(A), 1);
    EXPECT_EQ(r.outAt(B), 105.5);
}

TEST_F(Drift, DisabledOrUndefined)
{
    // With H = 1 the check is off: VALC is cleared while VALB still follows B. Then udf freezes
    // VALC at 3.
    r.inAt<epicsInt32>(H) = 1;
    r.inAt(B) = 7;
    r.outAt(C) = 3;
    EXPECT_EQ(vexaDrifting(r.get()), 0);
    EXPECT_EQ(r.outAt(C), 0);
    EXPECT_EQ(r.outAt(B), 7);
    r->udf = 1;
    r.outAt(C) = 3;
    r.inAt(B) = 8;
    EXPECT_EQ(vexaDrifting(r.get()), 0);
    EXPECT_EQ(r.outAt(C), 3) << "only VALB moves while undefined";
    EXPECT_EQ(r.outAt(B), 8);
}

TEST(Checks, StandardizationLost)
{
    struct Case {
        double a, b, g;
        epicsInt32 vala;
        epicsInt16 valb;
    };
    // Fields per case: inputs A (short), B and G (longs), then expected VALA and VALB.
    const Case cases[] = {{1, 0, 1, 0, 1}, {1, 0, 0, 1, 0}, {1, 1, 1, 1, 0}, {0, 1, 0, 0, 0}};
    for (const Case &c : cases) {
        FakeGenSub r;
        r.in(A, DBF_SHORT, 1);
        r.in(B, DBF_LONG, 1);
        r.in(G, DBF_LONG, 1);
        r.out(A, DBF_LONG, 1);
        r.out(B, DBF_SHORT, 1);
        r.out(C, DBF_STRING, 1);
        r.inAt<epicsInt16>(A) = static_cast<epicsInt16>(c.a);
        r.inAt<epicsInt32>(B) = static_cast<epicsInt32>(c.b);
        r.inAt<epicsInt32>(G) = static_cast<epicsInt32>(c.g);
        EXPECT_EQ(vexaStdzLost(r.get()), 0);
        EXPECT_EQ(r.outAt<epicsInt32>(A), c.vala);
        EXPECT_EQ(r.outAt<epicsInt16>(B), c.valb);
        // VALC is a text stamp. Every case requires 19 characters with '/' as the third.
        std::string when = &r.outAt<char>(C);
        EXPECT_EQ(when.size(), 19u) << when;
        EXPECT_EQ(when[2], '/');
    }
}

TEST(Checks, Calibration)
{
    FakeGenSub r;
    r.in(A, DBF_LONG, 1);
    r.in(B, DBF_DOUBLE, 4);
    r.in(C, DBF_DOUBLE, 3);
    r.out(A, DBF_LONG, 1);
    // Init records npts as 3, the points both input arrays hold. A second init returns −1, and so
    // does an init where B is not DOUBLE.
    ASSERT_EQ(vexaCalbLimitsInit(r.get()), 0);
    EXPECT_EQ(static_cast<devicePvt_s *>(r->dpvt)->npts, 3u);
    EXPECT_EQ(vexaCalbLimitsInit(r.get()), -1) << "only once";

    for (int k = 0; k < 4; ++k) {
        r.inAt(B, k) = 10.0 * k;
        if (k < 3)
            r.inAt(C, k) = 2.0 * k;
    }
    r.inAt(D) = 4;
    r.inAt(E) = 6;
    r.inAt(F) = -2;
    r.inAt(G) = 3;
    r.inAt(H) = 1.5;
    r.inAt<epicsInt32>(A) = 1;
    r.outAt(B) = -1;
    // A = 1 fails with −1, and the outputs keep their preset values.
    EXPECT_EQ(vexaCalbLimits(r.get()), -1);
    EXPECT_EQ(r.outAt(B), -1) << "outputs left alone";

    r.inAt<epicsInt32>(A) = 10;  // cut to the 3 points both arrays hold
    EXPECT_EQ(vexaCalbLimits(r.get()), 0);
    // B/C is 10k / 2k = 5 at each point, so VALB is 5. Raising E to 4.9 turns VALA to 0.
    EXPECT_EQ(r.outAt(B), 5);
    EXPECT_EQ(r.outAt<epicsInt32>(A), 1);
    EXPECT_EQ(r.outAt(C), 3);
    EXPECT_EQ(r.outAt(D), 4.5);
    r.inAt(E) = 4.9;
    EXPECT_EQ(vexaCalbLimits(r.get()), 0);
    EXPECT_EQ(r.outAt<epicsInt32>(A), 0);
    r.inAt(C, 2) = 0;  // a NaN ratio passes
    r.inAt(B, 2) = 0;
    EXPECT_EQ(vexaCalbLimits(r.get()), 0);
    EXPECT_EQ(r.outAt<epicsInt32>(A), 1);

    FakeGenSub wrong;
    wrong.in(B, DBF_LONG, 4);
    EXPECT_EQ(vexaCalbLimitsInit(wrong.get()), -1);
}

TEST(Checks, CorrectorBoardRanges)
{
    struct Case {
        int type, range;
        std::vector<double> expected;
    };
    // Only types 9 and 30 with ranges in bounds fill all six outputs. Type 1, type 3, range 8 and
    // range −1 zero them. The 99 preset shows the outputs were written rather than left alone.
    const Case cases[] = {
        {9, 3, {6.15384, -6.15384, 12, -12, 6, -6}},
        {30, 5, {30.7692, -30.7692, 30, -30, 30, -30}},
        {1, 0, {0, 0, 0, 0, 0, 0}},
        {3, 3, {0, 0, 0, 0, 0, 0}},
        {9, 8, {0, 0, 0, 0, 0, 0}},
        {9, -1, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        FakeGenSub r;
        r.in(A, DBF_USHORT, 1);
        r.in(B, DBF_LONG, 1);
        r.inAt<epicsUInt16>(A) = static_cast<epicsUInt16>(c.type);
        r.inAt<epicsInt32>(B) = c.range;
        for (int i = 0; i < 6; ++i)
            r.outAt(i) = 99;
        EXPECT_EQ(vexaPexoLimits(r.get()), 0);
        for (int i = 0; i < 6; ++i)
            EXPECT_DOUBLE_EQ(r.outAt(i), c.expected[i]) << c.type << "/" << c.range << " " << i;
    }
}

TEST(Checks, MpsLimits)
{
    struct Case {
        const char *what;
        int a, e;
        double b, c, d;
        std::vector<epicsInt32> out;  // VALA..VALD
    };
    // Fields per case: A and E are longs, B, C and D doubles, and out gives VALA–VALD. A = 1 skips
    // the check and leaves the preset VALD 7 in place. With mask 0xB and D = 2, VALA and VALD drop
    // to 0.
    const Case cases[] = {
        {"not checked", 1, 0, 5, 1, 0, {1, 1, 1, 7}},
        {"no mask", 2, 0, 1, 5, 0, {1, 1, 1, 1}},
        {"no mask, B not below C", 2, 0, 5, 1, 0, {0, 1, 1, 1}},
        {"mask 4 alone", 2, 4, 5, 1, 3, {1, 1, 1, 1}},
        {"mask 4, D outside", 2, 4, 5, 1, 9, {1, 1, 0, 1}},
        {"mask 2 and 8", 2, 0xB, 5, 1, 2, {0, 1, 1, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeGenSub r;
        r.in(A, DBF_LONG, 1);
        r.in(E, DBF_LONG, 1);
        for (int i = 0; i < 4; ++i)
            r.out(i, DBF_LONG, 1);
        r.outAt<epicsInt32>(D) = 7;
        r.inAt<epicsInt32>(A) = c.a;
        r.inAt<epicsInt32>(E) = c.e;
        r.inAt(B) = c.b;
        r.inAt(C) = c.c;
        r.inAt(D) = c.d;
        r.inAt(F) = 1;    // D > F
        r.inAt(G) = 2;    // G < D < H
        r.inAt(H) = 4;
        r.inAt(I) = 3;    // D > I
        EXPECT_EQ(vexaMpsLimits(r.get()), 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(r.outAt<epicsInt32>(i), c.out[i]) << "VAL" << char('A' + i);
    }
}

} // namespace
