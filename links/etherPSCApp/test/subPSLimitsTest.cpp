// The limit subroutine: defaults outside its working conditions, two bands with a floor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "subRecord.h"

extern "C" long subPSInit(subRecord *);
extern "C" long subPSLimits(subRecord *);

namespace {

// A NaN in A, F or G gives the defaults in all four outputs, while a NaN in D or E drops only that
// factor's band.
const double nan = std::numeric_limits<double>::quiet_NaN();

struct LimitCase {
    const char *name;
    double a, d, e, f, g, h;
    double i, j, k, l;
};

// The threshold rows show that A at or below 0.01, or F or G at 0.01, puts every output at its
// default.
TEST(SubPSLimits, Table)
{
    // B = 100 and C = -100 give the defaults 101 and -101.
    const LimitCase cases[] = {
        {"floor wins", 10, 0.01, 0, 0, 1, 0.5, 10.5, 101, -101, 9.5},
        {"factor wins", 10, 0.1, 0, 0, 1, 0.5, 11, 101, -101, 9},
        {"E band", 10, 0, 0.2, 0, 1, 0, 101, 12, 8, -101},
        {"both bands", 20, 0.05, 0.5, 0, 1, 0.1, 21, 30, 10, 19},
        {"A at the threshold", 0.01, 0.1, 0.1, 0, 1, 0.5, 101, 101, -101, -101},
        {"A below", -5, 0.1, 0.1, 0, 1, 0.5, 101, 101, -101, -101},
        {"F at the threshold", 10, 0.1, 0.1, 0.01, 1, 0.5, 101, 101, -101, -101},
        {"G at the threshold", 10, 0.1, 0.1, 0, 0.01, 0.5, 101, 101, -101, -101},
        {"A not a number", nan, 0.1, 0.1, 0, 1, 0.5, 101, 101, -101, -101},
        {"F not a number", 10, 0.1, 0.1, nan, 1, 0.5, 101, 101, -101, -101},
        {"G not a number", 10, 0.1, 0.1, 0, nan, 0.5, 101, 101, -101, -101},
        {"D not a number", 10, nan, 0.2, 0, 1, 0, 101, 12, 8, -101},
        {"E not a number", 10, 0.1, nan, 0, 1, 0, 11, 101, -101, 9},
        {"negative factors", 10, -0.1, -0.2, 0, 1, 0.5, 101, 101, -101, -101},
    };
    // Each row gets a fresh record, so nothing carries over from an earlier case.
    for (const auto &c : cases) {
        subRecord rec;
        // Fields the row does not set start at 0.
        std::memset(&rec, 0, sizeof rec);
        rec.val = 42;
        rec.a = c.a;
        rec.b = 100;
        rec.c = -100;
        rec.d = c.d;
        rec.e = c.e;
        rec.f = c.f;
        rec.g = c.g;
        rec.h = c.h;
        EXPECT_EQ(subPSLimits(&rec), 0) << c.name;
        EXPECT_DOUBLE_EQ(rec.i, c.i) << c.name;
        EXPECT_DOUBLE_EQ(rec.j, c.j) << c.name;
        EXPECT_DOUBLE_EQ(rec.k, c.k) << c.name;
        EXPECT_DOUBLE_EQ(rec.l, c.l) << c.name;
        EXPECT_EQ(rec.val, 42) << c.name << ": VAL is not the routine's";
    }
}

// The init routine must leave every byte of the record as it found it.
TEST(SubPSLimits, InitDoesNothing)
{
    subRecord rec;
    // A non-zero byte pattern, so any field the routine wrote would differ from the copy taken
    // below.
    std::memset(&rec, 0xA5, sizeof rec);
    subRecord before = rec;
    EXPECT_EQ(subPSInit(&rec), 0);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
}

} // namespace
