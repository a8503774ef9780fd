// The magnet control program in a running IOC: the magnet database with its simulated supply,
// the program reaching it through Channel Access, driven the way an operator drives it.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "seqCom.h"
#include "vexaCtrlFixture.h"

namespace {

using vexaCtrlTest::Journal;
using vexaCtrlTest::MagnetIoc;
using vexaCtrlTest::waitFor;

const std::string M = "TM1";
std::string pv(const std::string &suffix) { return M + ":" + suffix; }

class CtrlIoc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        MagnetIoc::start({{"TM1", ""}, {"TM2", ""}});
    }
    static void TearDownTestSuite() { MagnetIoc::stop(); }
    void SetUp() override { ASSERT_TRUE(MagnetIoc::startCtrl(M)) << MagnetIoc::takeLog(); }
    void TearDown() override { MagnetIoc::stopCtrl(M); }

    static double get(const std::string &s) { return MagnetIoc::get(pv(s)); }
    static std::string str(const std::string &s) { return MagnetIoc::getString(pv(s)); }
    static void put(const std::string &s, double v) { MagnetIoc::put(pv(s), v); }
    static void request(const std::string &f) { MagnetIoc::request(M, f); }
    // Waits until a request has been carried out and the program waits again.
    static bool finished()
    {
        return waitFor([] {
            return MagnetIoc::getString(pv("CTRL")) == "Ready" &&
                   MagnetIoc::state(M) == "vexaCtrl_request_wait";
        }, 10);
    }
};

TEST_F(CtrlIoc, SaveLoadAndUndoOfTheFieldSetpoint)
{
    put("BDES", 1.5);
    request("Save BDES");
    ASSERT_TRUE(finished());
    EXPECT_EQ(get("BDESSAVE"), 1.5);

    put("BDES", 2.25);
    request("Load BDES");
    ASSERT_TRUE(finished());
    EXPECT_EQ(get("BDES"), 1.5);

    put("BDESPREVTRIM", 0.75);
    request("Undo BDES");
    ASSERT_TRUE(finished());
    EXPECT_EQ(get("BDES"), 0.75);

    put("BCON", 3.125);
    request("BCON to BDES");
    ASSERT_TRUE(finished());
    EXPECT_EQ(get("BDES"), 3.125);
    EXPECT_EQ(get("CTRLSTATE"), 0);
    EXPECT_EQ(get("FUNC"), 0);
}

} // namespace
