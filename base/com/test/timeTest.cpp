// Time-stamp arithmetic, comparisons, conversions and formatting.
#include <sys/time.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "vexaCaseName.h"
#include "epicsTime.h"

namespace {

// Exercises the epicsTime C API: strftime-style formatting, signed differences and clamped
// addition, ordering and validity, and conversions to and from time_t, timespec, timeval and
// struct tm. Stamps count seconds from 1990-01-01 00:00 UTC, which the cases pin at POSIX
// 631152000. lastSec, the largest 32-bit second count, is the far end of the range and lands in
// February 2126. Tests that format or convert through local time derive from TimeZoned, whose
// SetUp and TearDown force TZ to UTC so a zone set inside one test never reaches the next.
constexpr epicsUInt32 lastSec = 0xffffffffu;

// Formatting and local-time conversions depend on the zone: pin it per test.
class TimeZoned : public ::testing::Test {
protected:
    void SetUp() override { setZone("UTC0"); }
    void TearDown() override { setZone("UTC0"); }
    // tzset makes the C library reread TZ, so conversions after this call use the new zone.
    static void setZone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
};

// The buffer is prefilled with 'x' so a missing terminator would leak filler into the result. The
// count epicsTimeToStrftime returns must equal the length up to the first NUL, which checks every
// caller's format as a side effect.
std::string format(const char *fmt, epicsTimeStamp ts, size_t size = 128)
{
    std::string buf(size, 'x');
    size_t n = epicsTimeToStrftime(buf.data(), buf.size(), fmt, &ts);
    // Building from c_str stops at the first NUL and drops the unused filler.
    std::string out(buf.c_str());
    EXPECT_EQ(n, out.size()) << fmt;
    return out;
}

struct FormatCase {
    const char *fmt;
    epicsTimeStamp ts;
    const char *expected;
};

class Strftime : public TimeZoned, public ::testing::WithParamInterface<FormatCase> {};

// %f prints nanoseconds truncated, never rounded: 999999999 under %03f gives 999 and does not
// carry into the next second. With no width it gives six digits. Widths above nine stop at nine,
// as the %012f case shows.
TEST_P(Strftime, FormatsFractionsByTruncation)
{
    const FormatCase &c = GetParam();
    EXPECT_EQ(format(c.fmt, c.ts), c.expected) << c.fmt;
}

// Beyond plain widths, the cases cover %% next to %f, two %f in one format, text with no
// directives, the last second of a day and of the whole range, and 1990-01-01 printing as a
// Monday.
INSTANTIATE_TEST_SUITE_P(
    Fractions, Strftime,
    ::testing::Values(
        FormatCase{"%Y-%m-%d %H:%M:%S", {0, 0}, "1990-01-01 00:00:00"},
        FormatCase{"%S.%03f", {59, 999999999}, "59.999"},
        FormatCase{"%S.%09f", {59, 999999999}, "59.999999999"},
        FormatCase{"%S.%f", {59, 999999999}, "59.999999"},
        FormatCase{"%S.%06f", {1, 5000}, "01.000005"},
        FormatCase{"%S.%01f", {1, 999999999}, "01.9"},
        FormatCase{"%S.%1f", {1, 123456789}, "01.1"},
        FormatCase{"%S.%3f", {1, 123456789}, "01.123"},
        FormatCase{"%S.%012f", {1, 123456789}, "01.123456789"},
        FormatCase{"%S.%03f", {1, 0}, "01.000"},
        FormatCase{"%S.%03f", {1, 999000}, "01.000"},
        FormatCase{"100%%", {1, 0}, "100%"},
        FormatCase{"%%f", {1, 500000000}, "%f"},
        FormatCase{"%%%03f%%", {1, 500000000}, "%500%"},
        FormatCase{"%03f %03f", {1, 250000000}, "250 250"},
        FormatCase{"no directives", {1, 0}, "no directives"},
        FormatCase{"%H:%M:%S.%06f", {86399, 999999999}, "23:59:59.999999"},
        FormatCase{"%Y/%m/%d %H:%M:%S.%06f", {lastSec, 0}, "2126/02/07 06:28:15.000000"},
        FormatCase{"%a %b %d %Y %H:%M:%S.%f", {0, 1}, "Mon Jan 01 1990 00:00:00.000000"}),
    VEXA_CASE_NAME(expected));

// A short buffer keeps what fits plus the terminator: 8 bytes hold 7 characters, so "1990-01-01"
// becomes "1990-01" and the return is 7. Size 1 leaves only the terminator. Size 0 returns 0, and
// buf is not inspected after that call.
TEST_F(TimeZoned, StrftimeTruncatesToTheBuffer)
{
    epicsTimeStamp ts{0, 123000000};
    char buf[8];
    EXPECT_EQ(epicsTimeToStrftime(buf, sizeof buf, "%Y-%m-%d", &ts), 7u);
    EXPECT_STREQ(buf, "1990-01");
    EXPECT_EQ(epicsTimeToStrftime(buf, 1, "%Y", &ts), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(epicsTimeToStrftime(buf, 0, "%Y", &ts), 0u);
}

// An nsec of 1e9 makes the call return 0 and clear the buffer rather than leave its old text. A
// null format or stamp also returns 0.
TEST_F(TimeZoned, StrftimeRefusesBadInput)
{
    char buf[32] = "unchanged";
    epicsTimeStamp bad{10, 1000000000};
    EXPECT_EQ(epicsTimeToStrftime(buf, sizeof buf, "%S.%03f", &bad), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(epicsTimeToStrftime(buf, sizeof buf, nullptr, &bad), 0u);
    EXPECT_EQ(epicsTimeToStrftime(buf, sizeof buf, "%Y", nullptr), 0u);
}

TEST_F(TimeZoned, StrftimeUsesLocalTime)
{
    // EST5 is five hours behind UTC with no daylight rule, so the epoch prints as 19:00 on the day
    // before.
    setZone("EST5");
    EXPECT_EQ(format("%Y-%m-%d %H:%M", {0, 0}), "1989-12-31 19:00");
}

struct DiffCase {
    epicsTimeStamp left, right;
    double expected;
};

TEST(TimeArithmetic, DifferencesAreSigned)
{
    const DiffCase cases[] = {
        {{10, 0}, {9, 0}, 1.0},
        {{9, 0}, {10, 0}, -1.0},
        {{10, 0}, {9, 999999999}, 1e-9},
        {{9, 999999999}, {10, 0}, -1e-9},
        {{0, 0}, {lastSec, 999999999}, -4294967295.999999999},
        {{lastSec, 0}, {0, 0}, 4294967295.0},
        {{5, 500000000}, {5, 500000000}, 0.0},
        {{1000000000, 250000000}, {1000000000, 750000000}, -0.5},
    };
    for (const auto &c : cases) {
        double d = epicsTimeDiffInSeconds(&c.left, &c.right);
        // The tolerance is 1e-12 plus 1e-15 of the expected size, because a double near 4.3e9 is
        // spaced about 1e-6 apart and cannot hold all nine nanosecond digits.
        EXPECT_NEAR(d, c.expected, 1e-12 + 1e-15 * std::abs(c.expected))
            << c.left.secPastEpoch << "." << c.left.nsec << " - " << c.right.secPastEpoch << "."
            << c.right.nsec;
        // A value inside the tolerance of a tiny expected difference could still have the wrong
        // sign, so the sign is compared on its own. For a zero difference both sides are false.
        EXPECT_EQ(d < 0, c.expected < 0);
    }
    // Far apart, the nanoseconds still count.
    epicsTimeStamp a{4000000000u, 1}, b{4000000000u, 0};
    // The result must equal 1e-9 to double precision. Turning each stamp into one double before
    // subtracting could not give that, since doubles near 4e9 are spaced far more than a
    // nanosecond apart.
    EXPECT_DOUBLE_EQ(epicsTimeDiffInSeconds(&a, &b), 1e-9);
}

struct AddCase {
    epicsTimeStamp start;
    double seconds;
    epicsTimeStamp expected;
};

// Addition carries and borrows between nsec and seconds, and clamps at both ends of the range. For
// example, {10, 600000000} plus 0.5 reaches 1100000000 ns and carries to {11, 100000000}. {10,
// 100} minus 2e-7 borrows a second and gives {9, 999999900}. Results before the epoch become {0,
// 0}, and results past the end become {lastSec, 999999999}.
TEST(TimeArithmetic, AddingSecondsCarriesExactly)
{
    const AddCase cases[] = {
        {{10, 0}, 1.5, {11, 500000000}},
        {{10, 600000000}, 0.5, {11, 100000000}},
        {{1, 999999999}, 1e-9, {2, 0}},
        {{5, 0}, -0.5, {4, 500000000}},
        {{10, 100}, -2e-7, {9, 999999900}},
        {{10, 0}, -1e-9, {9, 999999999}},
        {{10, 500000000}, -10.5, {0, 0}},
        {{2, 0}, -2.75, {0, 0}},          // before the epoch: stops there
        {{0, 0}, -1e30, {0, 0}},
        {{lastSec, 999999999}, 1.0, {lastSec, 999999999}}, // past the end: stops there
        {{100, 0}, 1e30, {lastSec, 999999999}},
        {{1000000000, 123456789}, 0.0, {1000000000, 123456789}},
        {{1000000000, 0}, 86400.000000001, {1000086400, 1}},
        {{1000000000, 0}, -86400.000000001, {999913599, 999999999}},
    };
    for (const auto &c : cases) {
        epicsTimeStamp ts = c.start;
        epicsTimeAddSeconds(&ts, c.seconds);
        EXPECT_EQ(ts.secPastEpoch, c.expected.secPastEpoch) << c.seconds;
        EXPECT_EQ(ts.nsec, c.expected.nsec) << c.seconds;
    }
}

// NaN and infinity leave the stamp unchanged, whereas the finite 1e30 in the cases above clamps to
// the end.
TEST(TimeArithmetic, AddingNotANumberChangesNothing)
{
    epicsTimeStamp ts{42, 7};
    epicsTimeAddSeconds(&ts, std::nan(""));
    epicsTimeAddSeconds(&ts, HUGE_VAL);
    EXPECT_EQ(ts.secPastEpoch, 42u);
    EXPECT_EQ(ts.nsec, 7u);
}

// All six operators must agree with one three-way order in which seconds decide first, so
// {lastSec, 0} is greater than {0, 999999999}.
TEST(TimeArithmetic, ComparisonsOrderBySecondsThenNanoseconds)
{
    struct {
        epicsTimeStamp l, r;
        int order; // -1, 0, 1
    } cases[] = {
        {{1, 0}, {1, 0}, 0},          {{1, 1}, {1, 0}, 1},     {{1, 0}, {1, 1}, -1},
        {{2, 0}, {1, 999999999}, 1},  {{0, 999999999}, {1, 0}, -1},
        {{lastSec, 0}, {0, 999999999}, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(epicsTimeEqual(&c.l, &c.r), c.order == 0);
        EXPECT_EQ(epicsTimeNotEqual(&c.l, &c.r), c.order != 0);
        EXPECT_EQ(epicsTimeLessThan(&c.l, &c.r), c.order < 0);
        EXPECT_EQ(epicsTimeLessThanEqual(&c.l, &c.r), c.order <= 0);
        EXPECT_EQ(epicsTimeGreaterThan(&c.l, &c.r), c.order > 0);
        EXPECT_EQ(epicsTimeGreaterThanEqual(&c.l, &c.r), c.order >= 0);
    }
}

// nsec must be below 1e9, and a null pointer counts as invalid.
TEST(TimeArithmetic, ValidityIsAboutTheNanoseconds)
{
    epicsTimeStamp ok{0, 999999999}, bad{0, 1000000000};
    EXPECT_TRUE(epicsTimeIsValid(&ok));
    EXPECT_FALSE(epicsTimeIsValid(&bad));
    EXPECT_FALSE(epicsTimeIsValid(nullptr));
}

// Each case converts in both directions by adding or removing the 631152000 offset. The last case
// needs a time_t wider than 32 bits to hold its value.
TEST(TimeConversion, TimeTRoundTripsAtTheEnds)
{
    const struct {
        time_t posix;
        epicsUInt32 sec;
    } cases[] = {
        {631152000, 0},
        {631152001, 1},
        {1700000000, 1700000000u - 631152000u},
        {static_cast<time_t>(631152000LL + 0xffffffffLL), lastSec},
    };
    for (const auto &c : cases) {
        epicsTimeStamp ts{};
        ASSERT_EQ(epicsTimeFromTime_t(&ts, c.posix), epicsTimeOK);
        EXPECT_EQ(ts.secPastEpoch, c.sec);
        EXPECT_EQ(ts.nsec, 0u);
        time_t back = 0;
        ASSERT_EQ(epicsTimeToTime_t(&back, &ts), epicsTimeOK);
        EXPECT_EQ(back, c.posix);
    }
}

// A time before 1990, or one second past lastSec, returns S_time_conversion and leaves the stamp
// untouched, as the 7 and 8 checks confirm. Converting an invalid stamp to time_t fails too.
TEST(TimeConversion, TimeTOutsideTheRangeIsRefused)
{
    epicsTimeStamp ts{7, 8};
    EXPECT_EQ(epicsTimeFromTime_t(&ts, 631151999), S_time_conversion);
    EXPECT_EQ(epicsTimeFromTime_t(&ts, 0), S_time_conversion);
    EXPECT_EQ(epicsTimeFromTime_t(&ts, static_cast<time_t>(631152000LL + 0x100000000LL)),
              S_time_conversion);
    EXPECT_EQ(ts.secPastEpoch, 7u);
    EXPECT_EQ(ts.nsec, 8u);
    time_t t;
    epicsTimeStamp bad{1, 1000000000};
    EXPECT_NE(epicsTimeToTime_t(&t, &bad), epicsTimeOK);
}

// timespec carries nanoseconds, so that round trip is exact. timeval holds microseconds, so going
// through it truncates: 500 ns comes back as 0, and 999999999 comes back as 999999000.
TEST(TimeConversion, TimespecAndTimevalRoundTrip)
{
    const epicsTimeStamp stamps[] = {{0, 0}, {0, 999999999}, {123456789, 500}, {lastSec, 999999999}};
    for (const auto &ts : stamps) {
        struct timespec spec;
        ASSERT_EQ(epicsTimeToTimespec(&spec, &ts), epicsTimeOK);
        EXPECT_EQ(spec.tv_sec, static_cast<time_t>(ts.secPastEpoch + 631152000LL));
        EXPECT_EQ(spec.tv_nsec, static_cast<long>(ts.nsec));
        epicsTimeStamp back{};
        ASSERT_EQ(epicsTimeFromTimespec(&back, &spec), epicsTimeOK);
        EXPECT_TRUE(epicsTimeEqual(&back, &ts));

        struct timeval val;
        ASSERT_EQ(epicsTimeToTimeval(&val, &ts), epicsTimeOK);
        EXPECT_EQ(val.tv_usec, static_cast<long>(ts.nsec / 1000));
        ASSERT_EQ(epicsTimeFromTimeval(&back, &val), epicsTimeOK);
        EXPECT_EQ(back.secPastEpoch, ts.secPastEpoch);
        EXPECT_EQ(back.nsec, ts.nsec / 1000 * 1000);
    }
}

// Out-of-range tv_nsec is folded into tv_sec. 10 s with -1 ns becomes {9, 999999999}, and 10 s
// with 2.5e9 ns becomes {12, 500000000}. At the epoch itself, -1 ns would fall before it, so the
// call fails.
TEST(TimeConversion, TimespecNanosecondsAreNormalised)
{
    epicsTimeStamp ts{};
    struct timespec spec{631152010, -1};
    ASSERT_EQ(epicsTimeFromTimespec(&ts, &spec), epicsTimeOK);
    EXPECT_EQ(ts.secPastEpoch, 9u);
    EXPECT_EQ(ts.nsec, 999999999u);
    spec = {631152010, 2500000000L};
    ASSERT_EQ(epicsTimeFromTimespec(&ts, &spec), epicsTimeOK);
    EXPECT_EQ(ts.secPastEpoch, 12u);
    EXPECT_EQ(ts.nsec, 500000000u);
    spec = {631152000, -1};
    EXPECT_EQ(epicsTimeFromTimespec(&ts, &spec), S_time_conversion);
}

// tm_year counts from 1900 and tm_mon from 0, so the epoch is year 90, month 0, day 1. Nanoseconds
// travel in their own out-parameter.
TEST(TimeConversion, GmtmAtTheEpochAndFarDates)
{
    struct tm tm;
    unsigned long nsec = 0;
    epicsTimeStamp epoch{0, 123};
    ASSERT_EQ(epicsTimeToGMTM(&tm, &nsec, &epoch), epicsTimeOK);
    EXPECT_EQ(tm.tm_year, 90);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour, 0);
    EXPECT_EQ(tm.tm_sec, 0);
    EXPECT_EQ(nsec, 123u);

    epicsTimeStamp last{lastSec, 999999999};
    ASSERT_EQ(epicsTimeToGMTM(&tm, &nsec, &last), epicsTimeOK);
    EXPECT_EQ(tm.tm_year, 226);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 7);

    const epicsTimeStamp stamps[] = {{0, 0}, {1, 1}, {946684799, 999999999}, {lastSec, 999999999}};
    for (const auto &ts : stamps) {
        ASSERT_EQ(epicsTimeToGMTM(&tm, &nsec, &ts), epicsTimeOK);
        epicsTimeStamp back{};
        ASSERT_EQ(epicsTimeFromGMTM(&back, &tm, nsec), epicsTimeOK);
        EXPECT_TRUE(epicsTimeEqual(&back, &ts)) << ts.secPastEpoch;
    }
}

// The nanoseconds passed with a tm may exceed a second: 2500000000 adds 2 s to midnight 1990-01-01
// and keeps 500000000 ns. Year 89 is before the epoch and is refused.
TEST(TimeConversion, FromTmCarriesWholeSecondsOfNanoseconds)
{
    struct tm tm{};
    tm.tm_year = 90;
    tm.tm_mday = 1;
    epicsTimeStamp ts{};
    ASSERT_EQ(epicsTimeFromGMTM(&ts, &tm, 2500000000UL), epicsTimeOK);
    EXPECT_EQ(ts.secPastEpoch, 2u);
    EXPECT_EQ(ts.nsec, 500000000u);
    tm.tm_year = 89;
    EXPECT_EQ(epicsTimeFromGMTM(&ts, &tm, 0), S_time_conversion);
}

// The zones give no offset, two daylight-saving rules on either side of UTC, and a fixed nine
// hours ahead. Each stamp must survive the local round trip in every zone. A null nsec pointer is
// accepted.
TEST_F(TimeZoned, LocalTmRoundTripsInSeveralZones)
{
    const char *zones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3",
                           "JST-9"};
    const epicsTimeStamp stamps[] = {{86400, 0}, {1000000000, 999999999}, {1090000000, 42}};
    for (const char *zone : zones) {
        setZone(zone);
        for (const auto &ts : stamps) {
            struct tm tm;
            unsigned long nsec;
            ASSERT_EQ(epicsTimeToTM(&tm, &nsec, &ts), epicsTimeOK);
            epicsTimeStamp back{};
            ASSERT_EQ(epicsTimeFromTM(&back, &tm, nsec), epicsTimeOK);
            EXPECT_TRUE(epicsTimeEqual(&back, &ts)) << zone << " " << ts.secPastEpoch;
        }
    }
    setZone("JST-9");
    struct tm tm;
    epicsTimeStamp epoch{0, 0};
    ASSERT_EQ(epicsTimeToTM(&tm, nullptr, &epoch), epicsTimeOK);
    EXPECT_EQ(tm.tm_hour, 9);
}

// Null pointers in any role give a non-OK status, and the difference returns 0.0. Adding to a null
// stamp only has to return.
TEST(TimeConversion, MissingArgumentsAreRefused)
{
    epicsTimeStamp ts{1, 0};
    struct tm tm;
    EXPECT_NE(epicsTimeToTM(nullptr, nullptr, &ts), epicsTimeOK);
    EXPECT_NE(epicsTimeToGMTM(&tm, nullptr, nullptr), epicsTimeOK);
    EXPECT_NE(epicsTimeFromTM(nullptr, &tm, 0), epicsTimeOK);
    EXPECT_NE(epicsTimeFromTimespec(&ts, nullptr), epicsTimeOK);
    EXPECT_NE(epicsTimeToTimeval(nullptr, &ts), epicsTimeOK);
    EXPECT_EQ(epicsTimeDiffInSeconds(nullptr, &ts), 0.0);
    epicsTimeAddSeconds(nullptr, 1.0);
}

// Show prints all nine nanosecond digits, so 5 ns appears as .000000005.
TEST_F(TimeZoned, ShowPrintsTheTime)
{
    epicsTimeStamp ts{0, 5};
    vexaCaptureStdout();
    epicsTimeShow(&ts, 0);
    std::string out = vexaGetCapturedStdout();
    EXPECT_NE(out.find("1990 00:00:00.000000005"), std::string::npos) << out;
}

} // namespace
