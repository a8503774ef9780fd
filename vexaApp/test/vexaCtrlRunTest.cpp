// The magnet control program against an in-process channel layer with virtual time: orders
// of writes and of rows that are hard to see from outside.
#include <gtest/gtest.h>

#include "vexaCtrl.h"
#include "vexaCtrlFixture.h"

namespace {

using vexaCtrlTest::FakeMagnet;

TEST(CtrlRun, StartsAndWaitsForRequests)
{
    FakeMagnet m;
    ASSERT_TRUE(m.start());
    EXPECT_EQ(m.state(), "vexaCtrl_request_wait");
}

} // namespace
