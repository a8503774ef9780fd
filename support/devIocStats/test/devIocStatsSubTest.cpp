// The sub-record routines called directly on a record that is not periodically scanned.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "subRecord.h"

extern "C" {
long scanMonInit(subRecord *psub);
long scanMon(subRecord *psub);
long rebootProc(subRecord *psub);
}

namespace {

struct SubRec {
    SubRec() { std::memset(&rec, 0, sizeof rec); }
    subRecord rec;
};

TEST(IocStatsScanMon, FirstRunLearnsThePeriodThenShowsTheDeviation)
{
    SubRec s;
    subRecord &r = s.rec;
    r.b = 10;
    r.c = 50;
    r.d = 1.0; // assumed period: the record is not scanned periodically
    ASSERT_EQ(scanMonInit(&r), 0);
    EXPECT_EQ(r.e, -1);
    r.val = 42;
    EXPECT_EQ(scanMon(&r), -1);
    EXPECT_EQ(r.e, 1.0);
    EXPECT_EQ(r.val, 42); // unchanged on the learning run
    EXPECT_DOUBLE_EQ(r.high, 0.1);
    EXPECT_DOUBLE_EQ(r.hihi, 0.5);
    EXPECT_DOUBLE_EQ(r.low, -0.1);
    EXPECT_DOUBLE_EQ(r.lolo, -0.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(scanMon(&r), 0);
    // Deviation mode: the interval less the period, here well below zero.
    EXPECT_LT(r.val, -0.5);
    EXPECT_GT(r.val, -1.0);
    delete static_cast<epicsTimeStamp *>(r.dpvt);
}

TEST(IocStatsScanMon, IntervalModeAndAChangedPeriod)
{
    SubRec s;
    subRecord &r = s.rec;
    r.a = 1;
    r.b = 10;
    r.c = 50;
    r.d = 2.0;
    ASSERT_EQ(scanMonInit(&r), 0);
    EXPECT_EQ(scanMon(&r), -1);
    EXPECT_DOUBLE_EQ(r.hihi, 3.0);
    EXPECT_DOUBLE_EQ(r.high, 2.2);
    EXPECT_DOUBLE_EQ(r.low, -2.0);
    EXPECT_DOUBLE_EQ(r.lolo, -2.0);
    EXPECT_EQ(scanMon(&r), 0);
    EXPECT_GE(r.val, 0.0); // the interval itself
    r.d = 3.0;
    EXPECT_EQ(scanMon(&r), -1);
    EXPECT_EQ(r.e, 3.0);
    r.d = -1; // a negative assumed period counts as none
    EXPECT_EQ(scanMon(&r), -1);
    EXPECT_EQ(r.e, 0.0);
    delete static_cast<epicsTimeStamp *>(r.dpvt);
}

TEST(IocStatsScanMon, WithoutPrivateDataFails)
{
    SubRec s;
    s.rec.d = 1;
    EXPECT_EQ(scanMon(&s.rec), -1);
}

// Every inhibit alone, and no request: each call returns 0.
long callWithoutEffect()
{
    long status = 0;
    for (int inhibit = 0; inhibit < 6; ++inhibit) {
        SubRec s;
        double *inputs[] = {&s.rec.a, &s.rec.b, &s.rec.c, &s.rec.d, &s.rec.e, &s.rec.f};
        *inputs[inhibit] = 1;
        s.rec.l = 1;
        status |= rebootProc(&s.rec);
    }
    SubRec idle;
    status |= rebootProc(&idle.rec);
    return status;
}

// Run in a child process: a routine that ended the process, even with status 0, would end
// the child before it says that every call returned.
TEST(IocStatsRebootDeathTest, AnyInhibitOrNoRequestDoesNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::fprintf(stderr, "every call returned %ld\n", callWithoutEffect());
            std::fflush(stderr);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(3), "^every call returned 0\n$");
}

TEST(IocStatsRebootDeathTest, RequestEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SubRec s;
            s.rec.l = 1;
            rebootProc(&s.rec);
            std::fprintf(stderr, "rebootProc returned\n");
            std::fflush(stderr);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "IOC reboot started\n");
}

} // namespace
