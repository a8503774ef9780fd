// Breakpoint-table conversions against tables loaded the way an IOC loads them.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>

#include "cvtBpt.h"
#include "dbStaticLib.h"
#include "errlog.h"
#include "menuConvert.h"

namespace {

// Checks cvtRawToEngBpt and cvtEngToRawBpt against breakpoint tables read into pdbbase from
// analogBpt.dbd, where dbFindBrkTable finds them. The fixture reads menuConvert.dbd and the table
// file before each test, then flushes errlog, frees the database and clears dbBptNotMonotonic.
// Each converter takes the value by pointer, a LINR choice, an init flag and two pieces of
// caller-held state, the table pointer and the index of the interval last used, which later calls
// pass back; the tests check the value, the status and that state. Table cases run from a fresh
// look-up and after every other case of the same table.
class AnalogCvtBpt : public ::testing::Test {
protected:
    void SetUp() override { load("analogBpt.dbd"); }
    void TearDown() override
    {
        errlogFlush();
        dbFreeBase(pdbbase);
        pdbbase = nullptr;
        // Clearing the switch keeps a test that allowed non-monotonic tables from changing how the
        // next test loads.
        dbBptNotMonotonic = 0;
    }
    static void load(const char *file)
    {
        // The test directory and the source db directory are searched in that order, joined by a
        // colon; menuConvert.dbd is read first, then the given file, into the same pdbbase.
        const std::string path = std::string(VEXA_TEST_DIR) + ":" VEXA_SOURCE_DIR "/base/db";
        ASSERT_EQ(dbReadDatabase(&pdbbase, "menuConvert.dbd", path.c_str(), nullptr), 0);
        ASSERT_EQ(dbReadDatabase(&pdbbase, file, path.c_str(), nullptr), 0);
    }
};

// In typeJdegC raw 300 ends interval 0 and begins interval 1, so its interval is −1. Beyond the
// table the end interval's line is extended: raw 2300 continues (700,150)–(1500,200) by 800 more
// to 250.
struct Case {
    const char *what;
    short linr;
    double in;
    double out;
    long status;    // 0 inside the table, 1 extrapolated
    short interval; // the interval used, remembered for the next call (-1: either neighbour)
};

// typeJdegC: (0,0) (100,50) (300,100) (700,150) (1500,200)
// typeKdegF: (0,100) (1000,50) (2000,0)
const Case rawToEng[] = {
    {"first point", menuConverttypeJdegC, 0, 0, 0, 0},
    {"inside the first interval", menuConverttypeJdegC, 50, 25, 0, 0},
    {"inside a middle interval", menuConverttypeJdegC, 200, 75, 0, 1},
    {"on an inner point", menuConverttypeJdegC, 300, 100, 0, -1},
    {"inside the last interval", menuConverttypeJdegC, 1100, 175, 0, 3},
    {"last point", menuConverttypeJdegC, 1500, 200, 0, 3},
    {"above the table", menuConverttypeJdegC, 2300, 250, 1, 3},
    {"below the table", menuConverttypeJdegC, -100, -50, 1, 0},
    {"falling table, first interval", menuConverttypeKdegF, 500, 75, 0, 0},
    {"falling table, second interval", menuConverttypeKdegF, 1500, 25, 0, 1},
    {"falling table, above", menuConverttypeKdegF, 3000, -50, 1, 1},
};

// The inverse cases. typeKdegF falls, so engineering −50 lies beyond its low end and extends the
// last interval to raw 3000, while 150 extends the first interval backwards to raw −1000.
const Case engToRaw[] = {
    {"first point", menuConverttypeJdegC, 0, 0, 0, 0},
    {"inside the first interval", menuConverttypeJdegC, 25, 50, 0, 0},
    {"inside a middle interval", menuConverttypeJdegC, 75, 200, 0, 1},
    {"inside the last interval", menuConverttypeJdegC, 175, 1100, 0, 3},
    {"last point", menuConverttypeJdegC, 200, 1500, 0, 3},
    {"above the table", menuConverttypeJdegC, 250, 2300, 1, 3},
    {"below the table", menuConverttypeJdegC, -50, -100, 1, 0},
    {"falling table, first interval", menuConverttypeKdegF, 75, 500, 0, 0},
    {"falling table, second interval", menuConverttypeKdegF, 25, 1500, 0, 1},
    {"falling table, beyond the low end", menuConverttypeKdegF, -50, 3000, 1, 1},
    {"falling table, beyond the high end", menuConverttypeKdegF, 150, -1000, 1, 0},
};

// For each case, from runs over every case and then one extra value, n, meaning a fresh look-up.
// Priming uses only cases of the same table, since the cached pointer refers to one table.
void runCases(const Case *cases, size_t n, decltype(&cvtRawToEngBpt) cvt)
{
    // Every case from a fresh look-up, and from the interval each other case left behind.
    for (size_t i = 0; i < n; ++i) {
        const Case &c = cases[i];
        for (size_t from = 0; from <= n; ++from) {
            const bool primed = from < n && cases[from].linr == c.linr;
            SCOPED_TRACE(std::string(c.what) +
                         (primed ? ", after: " + std::string(cases[from].what) : ", fresh"));
            void *pbrk = nullptr;
            short lbrk = 0;
            if (primed) {
                double prime = cases[from].in;
                // The priming call does its own look-up with init 1 and leaves pbrk and lbrk where
                // that input put them.
                cvt(&prime, c.linr, 1, &pbrk, &lbrk);
            }
            double v = c.in;
            // Primed, the call is made without init, so the search starts from the priming case's
            // interval and must still reach the right one.
            long status = cvt(&v, c.linr, primed ? 0 : 1, &pbrk, &lbrk);
            EXPECT_DOUBLE_EQ(v, c.out);
            EXPECT_EQ(status, c.status);
            if (c.interval >= 0) {
                EXPECT_EQ(lbrk, c.interval);
            }
        }
    }
}

TEST_F(AnalogCvtBpt, RawToEngineeringFollowsTheTable)
{
    runCases(rawToEng, std::size(rawToEng), cvtRawToEngBpt);
}

TEST_F(AnalogCvtBpt, EngineeringToRawInvertsTheTable)
{
    runCases(engToRaw, std::size(engToRaw), cvtEngToRawBpt);
}

TEST_F(AnalogCvtBpt, RoundTripsAcrossTheWholeTable)
{
    void *up = nullptr, *down = nullptr;
    short lup = 0, ldown = 0;
    bool first = true;
    for (double raw = -200; raw <= 1800; raw += 7.5) {
        double v = raw;
        long s1 = cvtRawToEngBpt(&v, menuConverttypeJdegC, first, &up, &lup);
        long s2 = cvtEngToRawBpt(&v, menuConverttypeJdegC, first, &down, &ldown);
        first = false;
        EXPECT_NEAR(v, raw, 1e-9) << "raw " << raw;
        bool inside = raw >= 0 && raw <= 1500;
        EXPECT_EQ(s1 == 0, inside) << "raw " << raw;
        EXPECT_EQ(s2 == 0, inside) << "raw " << raw;
    }
}

// With init 1 the table pointer is stored in pbrk. Without init the cached typeJdegC table still
// turns 200 into 75 though linr names typeKdegF; a new look-up then turns 500 into 75 through
// typeKdegF.
TEST_F(AnalogCvtBpt, TheTableIsLookedUpOnlyWhenAskedTo)
{
    void *pbrk = nullptr;
    short lbrk = 0;
    double v = 200;
    ASSERT_EQ(cvtRawToEngBpt(&v, menuConverttypeJdegC, 1, &pbrk, &lbrk), 0);
    brkTable *jdegc = dbFindBrkTable(pdbbase, "typeJdegC");
    EXPECT_EQ(pbrk, jdegc);
    // Without init the cached table is used whatever linr says.
    v = 200;
    ASSERT_EQ(cvtRawToEngBpt(&v, menuConverttypeKdegF, 0, &pbrk, &lbrk), 0);
    EXPECT_DOUBLE_EQ(v, 75);
    // With init the table of the new choice is found.
    v = 500;
    ASSERT_EQ(cvtRawToEngBpt(&v, menuConverttypeKdegF, 1, &pbrk, &lbrk), 0);
    EXPECT_DOUBLE_EQ(v, 75);
    EXPECT_EQ(pbrk, dbFindBrkTable(pdbbase, "typeKdegF"));
}

struct Missing {
    const char *what;
    short linr;
};

TEST_F(AnalogCvtBpt, NoTableLeavesTheValueAndFails)
{
    // typeTdegC is a menu choice whose table analogBpt.dbd does not load; LINEAR names no table;
    // 99 and −1 lie outside the menu. Each must return S_dbLib_badField with v and pbrk untouched.
    const Missing cases[] = {
        {"choice without a loaded table", menuConverttypeTdegC},
        {"linear is not a table", menuConvertLINEAR},
        {"beyond the menu", 99},
        {"negative", -1},
    };
    for (const Missing &c : cases) {
        for (auto cvt : {cvtRawToEngBpt, cvtEngToRawBpt}) {
            SCOPED_TRACE(c.what);
            void *pbrk = nullptr;
            short lbrk = 0;
            double v = 42;
            EXPECT_EQ(cvt(&v, c.linr, 1, &pbrk, &lbrk), S_dbLib_badField);
            EXPECT_EQ(v, 42);
            EXPECT_EQ(pbrk, nullptr);
        }
    }
}

TEST_F(AnalogCvtBpt, NanFailsWithoutMovingTheInterval)
{
    void *pbrk = nullptr;
    short lbrk = 0;
    double v = 1100;
    // 1100 sits in interval 3, giving a remembered interval for the NaN call to keep.
    cvtRawToEngBpt(&v, menuConverttypeJdegC, 1, &pbrk, &lbrk);
    ASSERT_EQ(lbrk, 3);
    v = NAN;
    EXPECT_NE(cvtRawToEngBpt(&v, menuConverttypeJdegC, 0, &pbrk, &lbrk), 0);
    EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(lbrk, 3);
}

TEST_F(AnalogCvtBpt, RawValuesThatTurnBackNeedTheSwitch)
{
    const std::string path = std::string(VEXA_TEST_DIR) + ":" VEXA_SOURCE_DIR "/base/db";
    // With the switch off the non-monotonic file fails to read and typeSdegC is not added.
    EXPECT_NE(dbReadDatabase(&pdbbase, "analogBptNotMonotonic.dbd", path.c_str(), nullptr), 0);
    EXPECT_EQ(dbFindBrkTable(pdbbase, "typeSdegC"), nullptr);
    dbBptNotMonotonic = 1;
    ASSERT_EQ(dbReadDatabase(&pdbbase, "analogBptNotMonotonic.dbd", path.c_str(), nullptr), 0);
    ASSERT_NE(dbFindBrkTable(pdbbase, "typeSdegC"), nullptr);

    // (0,0) (100,10) (50,20) (150,30): engineering values still rise, so every one of
    // them has exactly one raw value, found wherever the search starts.
    const double eng[] = {5, 15, 25, 0, 30, 12, 28, 2};
    // Worked: 5 lies in (0,0)–(100,10), giving 50; 15 in (100,10)–(50,20), giving 75; 12 in that
    // same interval gives 100 − 0.2 × 50 = 90.
    const double raw[] = {50, 75, 100, 0, 150, 90, 130, 20};
    void *pbrk = nullptr;
    short lbrk = 0;
    for (size_t i = 0; i < std::size(eng); ++i) {
        double v = eng[i];
        EXPECT_EQ(cvtEngToRawBpt(&v, menuConverttypeSdegC, i == 0, &pbrk, &lbrk), 0);
        EXPECT_NEAR(v, raw[i], 1e-9) << "eng " << eng[i];
    }
    // A raw value that lies in several intervals uses the remembered one.
    double v = 25;   // second interval
    // Engineering 25 lies only in (50,20)–(150,30), leaving lbrk at 2.
    cvtEngToRawBpt(&v, menuConverttypeSdegC, 0, &pbrk, &lbrk);
    ASSERT_EQ(lbrk, 2);
    v = 75;
    // Raw 75 lies in intervals 0, 1 and 2; from interval 2 it is 20 + 25/100 × 10 = 22.5.
    EXPECT_EQ(cvtRawToEngBpt(&v, menuConverttypeSdegC, 0, &pbrk, &lbrk), 0);
    EXPECT_DOUBLE_EQ(v, 22.5);
    lbrk = 1;
    v = 75;
    // From interval 1, raw 75 is halfway from 100 to 50, so the result is 10 + 5 = 15.
    EXPECT_EQ(cvtRawToEngBpt(&v, menuConverttypeSdegC, 0, &pbrk, &lbrk), 0);
    EXPECT_DOUBLE_EQ(v, 15);
}

} // namespace
