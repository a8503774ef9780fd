/*
 * Checks the number parsers, each of which returns 0 or an S_stdlib status code. In these tables
 * the output is written only on success. Each case therefore seeds the output with a sentinel and
 * expects it unchanged when the status is nonzero. Base 0 follows the prefix, so "0x1f" is 31 and
 * "017" is octal 15. Surrounding spaces are skipped. Leftover text is an error unless a units
 * pointer is given to receive it.
 */
#include "epicsStdlib.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(ParseLong, Table)
{
    // Bases outside 2 to 36 give S_stdlib_badBase, so 1, 37 and -2 are all refused; in base 36,
    // "z" is 35. A value too large for long, of either sign, gives S_stdlib_overflow.
    struct { const char *text; int base; int status; long value; } cases[] = {
        {"42", 10, 0, 42},
        {"  -7  ", 10, 0, -7},
        {"+8", 10, 0, 8},
        {"0x1f", 0, 0, 31},
        {"017", 0, 0, 15},
        {"017", 10, 0, 17},
        {"z", 36, 0, 35},
        {"ff", 16, 0, 255},
        {"", 10, S_stdlib_noConversion, 0},
        {"   ", 10, S_stdlib_noConversion, 0},
        {"abc", 10, S_stdlib_noConversion, 0},
        {"12abc", 10, S_stdlib_extraneous, 0},
        {"12 3", 10, S_stdlib_extraneous, 0},
        {"99999999999999999999", 10, S_stdlib_overflow, 0},
        {"-99999999999999999999", 10, S_stdlib_overflow, 0},
        {"1", 1, S_stdlib_badBase, 0},
        {"1", 37, S_stdlib_badBase, 0},
        {"1", -2, S_stdlib_badBase, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        long v = -12345;
        EXPECT_EQ(epicsParseLong(c.text, &v, c.base, nullptr), c.status);
        EXPECT_EQ(v, c.status ? -12345 : c.value); // untouched on failure
    }
}

TEST(ParseLong, UnitsTakeTheRest)
{
    long v;
    char *units = nullptr;
    // When a units pointer is given, text after the number and its separating spaces is handed
    // back instead of being an error. With nothing left, the pointer points at an empty string.
    // With no digits at all, the call still fails.
    EXPECT_EQ(epicsParseLong("12 mA", &v, 10, &units), 0);
    EXPECT_EQ(v, 12);
    EXPECT_STREQ(units, "mA");
    EXPECT_EQ(epicsParseLong("12", &v, 10, &units), 0);
    EXPECT_STREQ(units, "");
    EXPECT_EQ(epicsParseLong("mA", &v, 10, &units), S_stdlib_noConversion);
}

TEST(ParseULong, Table)
{
    unsigned long v = 0;
    EXPECT_EQ(epicsParseULong("4294967295", &v, 0, nullptr), 0);
    EXPECT_EQ(v, 4294967295ul);
    // A leading minus is accepted and wraps, so "-1" gives ULONG_MAX.
    EXPECT_EQ(epicsParseULong("-1", &v, 0, nullptr), 0);
    EXPECT_EQ(v, ULONG_MAX);
    EXPECT_EQ(epicsParseULong("999999999999999999999", &v, 0, nullptr), S_stdlib_overflow);
    EXPECT_EQ(epicsParseULong("x", &v, 0, nullptr), S_stdlib_noConversion);
}

TEST(ParseInt32, RangeIsChecked)
{
    // The 32-bit forms check the range of the parsed value, so 2147483648 overflows even where
    // long is wider.
    struct { const char *text; int status; epicsInt32 value; } cases[] = {
        {"2147483647", 0, 2147483647},
        {"-2147483648", 0, INT32_MIN},
        {"2147483648", S_stdlib_overflow, 0},
        {"-2147483649", S_stdlib_overflow, 0},
        {"0x7fffffff", 0, 0x7fffffff},
        {"1x", S_stdlib_extraneous, 0},
    };
    for (auto &c : cases) {
        epicsInt32 v = 99;
        EXPECT_EQ(epicsParseInt32(c.text, &v, 0, nullptr), c.status) << c.text;
        EXPECT_EQ(v, c.status ? 99 : c.value) << c.text;
    }
}

TEST(ParseUInt32, RangeIsChecked)
{
    struct { const char *text; int status; epicsUInt32 value; } cases[] = {
        {"4294967295", 0, 0xffffffffu},
        {"0xffffffff", 0, 0xffffffffu},
        {"4294967296", S_stdlib_overflow, 0},
        {"-1", 0, 0xffffffffu}, // wraps as strtoul does
        {"", S_stdlib_noConversion, 0},
    };
    for (auto &c : cases) {
        epicsUInt32 v = 99;
        EXPECT_EQ(epicsParseUInt32(c.text, &v, 0, nullptr), c.status) << c.text;
        EXPECT_EQ(v, c.status ? 99u : c.value) << c.text;
    }
}

TEST(ParseDouble, Table)
{
    // Magnitudes beyond the double range, of either sign, report overflow. A value too small to
    // hold, such as 1e-999, reports underflow instead of giving zero.
    struct { const char *text; int status; double value; } cases[] = {
        {"1.5", 0, 1.5},
        {" 2e3 ", 0, 2000},
        {"-0.25", 0, -0.25},
        {"1e999", S_stdlib_overflow, 0},
        {"-1e999", S_stdlib_overflow, 0},
        {"1e-999", S_stdlib_underflow, 0},
        {"x", S_stdlib_noConversion, 0},
        {"", S_stdlib_noConversion, 0},
        {"1.5V", S_stdlib_extraneous, 0},
    };
    for (auto &c : cases) {
        double v = 99;
        EXPECT_EQ(epicsParseDouble(c.text, &v, nullptr), c.status) << c.text;
        EXPECT_EQ(v, c.status ? 99 : c.value) << c.text;
    }
    double v;
    char *units;
    EXPECT_EQ(epicsParseDouble("1.5 V", &v, &units), 0);
    EXPECT_EQ(v, 1.5);
    EXPECT_STREQ(units, "V");
}

TEST(ScanNumbers, LikeScanf)
{
    double d = 0;
    float f = 0;
    // The scan helpers return the number of values converted, 1 or 0, and ignore trailing text.
    // When nothing converts, the output is left alone, so d keeps 3.5.
    EXPECT_EQ(epicsScanDouble("3.5abc", &d), 1);
    EXPECT_EQ(d, 3.5);
    EXPECT_EQ(epicsScanDouble("abc", &d), 0);
    EXPECT_EQ(d, 3.5);
    EXPECT_EQ(epicsScanFloat(" -2.25", &f), 1);
    EXPECT_EQ(f, -2.25f);
    EXPECT_EQ(epicsScanFloat("", &f), 0);
    char *end;
    // Like strtod, the end pointer is set just past the parsed number.
    EXPECT_EQ(epicsStrtod("7.5rest", &end), 7.5);
    EXPECT_STREQ(end, "rest");
}

} // namespace
