// The magnet control program with the magnet's supply on the Ethernet power-supply link, as in
// the demo: the magnet database, the controller's records and a simulated controller.
#include <arpa/inet.h>
#include <memory>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "etherPSC.h"
#include "pscSim.h"
#include "vexaCtrlFixture.h"

namespace {

using vexaCtrlTest::Journal;
using vexaCtrlTest::MagnetIoc;
using vexaCtrlTest::waitFor;
using Values = std::vector<double>;

// M is the magnet's device prefix, and pv joins it to a record suffix, so pv("IDES") gives
// "PM1:IDES".
const std::string M = "PM1";
std::string pv(const std::string &s) { return M + ":" + s; }

class CtrlPsc : public ::testing::Test {
protected:
    void SetUp() override
    {
        EtherPSCDelay = 0.05;
        // An address of this process's own, so test programs may run side by side.
        std::string error;
        // Each of up to 64 tries derives an address from the process id plus the try number and
        // keeps the first simulator that starts; error holds the text of the last failed start.
        const unsigned pid = static_cast<unsigned>(getpid());
        for (unsigned i = 0; i < 64 && !sim_; ++i) {
            const unsigned k = pid + i;
            // The third octet falls in 1..250 and the fourth in 2..251: for k = 1000 it is
            // 127.78.5.2.
            addr_ = "127.78." + std::to_string(k / 250 % 250 + 1) + "." + std::to_string(k % 250 + 2);
            auto sim = std::make_unique<pscsim::Controller>(addr_);
            if (sim->start(&error))
                sim_ = std::move(sim);
        }
        ASSERT_TRUE(sim_) << error << " (run inside a private network namespace)";
        const std::string db = VEXA_SOURCE_DIR "/vexaApp/Db/";
        // The supply records get the simulator's address as IP, and the magnet's rate link points
        // at PM1:PSC:RATE.
        MagnetIoc::startWith(
            {{VEXA_SOURCE_DIR "/links/etherPSCApp/Db/etherPSC.db", "P=PS1,IP=" + addr_},
             {db + "vexaMagnet.db", "DEV=" + M + ",RATELNK=" + M + ":PSC:RATE," +
                                        vexaCtrlTest::fastMacros},
             {db + "vexaMagnetPSC.db", "DEV=" + M + ",PS=PS1"}});
        // The control program starts only after all three databases are loaded; its log is shown
        // if it fails.
        ASSERT_TRUE(MagnetIoc::startCtrl(M)) << MagnetIoc::takeLog();
    }
    // Teardown runs in the reverse order of setup: the program, then the records, then the
    // simulator.
    void TearDown() override
    {
        MagnetIoc::stopCtrl(M);
        MagnetIoc::stop();
        sim_.reset();
    }
    static double get(const std::string &s) { return MagnetIoc::get(pv(s)); }
    static void put(const std::string &s, double v) { MagnetIoc::put(pv(s), v); }
    // Waits until CTRL reads "Ready" and the program is back in its request wait, then sleeps 100
    // ms so the last writes land before any checks; returns whether the wait succeeded in time.
    static bool finished(double timeout = 10)
    {
        const bool done = waitFor([] {
            return MagnetIoc::getString(pv("CTRL")) == "Ready" &&
                   MagnetIoc::state(M) == "vexaCtrl_request_wait";
        }, timeout);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return done;
    }
    std::string addr_;
    std::unique_ptr<pscsim::Controller> sim_;
};

TEST_F(CtrlPsc, ATrimDrivesTheControllerToTheFieldSetpoint)
{
    put("STATESETPT", 1);
    ASSERT_TRUE(MagnetIoc::waitValue(pv("STATE"), 1));
    ASSERT_TRUE(MagnetIoc::waitMessage(M, "Power Supply Turned On"));
    put("TRIMRAMPRATE", 50);
    put("TRIMDLYPCT", -50);  // ramp delays of 0.25 s and more
    put("BDES", 0.5);
    const double ides = get("IDES");
    // The journal records every value these three records take from here on, so the trim's steps
    // can be checked afterwards.
    std::unique_ptr<Journal> j(new Journal({"PS1:RATE", "PS1:ISET", pv("CTRLSTATE")}));
    MagnetIoc::request(M, "Trim");
    ASSERT_TRUE(finished(20));
    EXPECT_EQ(get("TRIMOK"), 1);
    // The controller was asked for the steps at the program's rates.
    const Values rates = j->values("PS1:RATE");
    ASSERT_GE(rates.size(), 3u);
    // The first three steps ask for rates of 50, 5 and 0.5, each a tenth of the one before.
    EXPECT_EQ(Values(rates.begin(), rates.begin() + 3), (Values{50, 5, 0.5}));
    // The lambda runs against the simulator's model through with(), and its result is returned.
    const double last = sim_->with([](pscsim::Model &m) { return double(m.setpoint); });
    EXPECT_NEAR(last, ides, 1e-4);
    EXPECT_NEAR(get("IACT"), ides, 1e-4);
    EXPECT_LE(get("BADIFF"), get("TRIMBTOL"));
    EXPECT_EQ(j->values(pv("CTRLSTATE")).back(), 0);
}

TEST_F(CtrlPsc, TheSupplySwitchesThroughTheController)
{
    put("STATESETPT", 1);
    ASSERT_TRUE(MagnetIoc::waitValue(pv("STATE"), 1));
    EXPECT_TRUE(sim_->with([](pscsim::Model &m) { return m.on && !m.reversed; }));
    put("STATESETPT", 0);
    ASSERT_TRUE(MagnetIoc::waitMessage(M, "Power Supply Turned Off"));
    // The polarity is chosen while the supply is off; switching it on then shows REVSWSTATE.RVAL
    // at 1.
    MagnetIoc::putString(pv("REVSWSET"), "Reverse");
    put("STATESETPT", 1);
    ASSERT_TRUE(MagnetIoc::waitValue(pv("REVSWSTATE.RVAL"), 1));
    EXPECT_TRUE(sim_->with([](pscsim::Model &m) { return m.on && m.reversed; }));
    // A controller fault shows as the interlock summary.
    sim_->with([](pscsim::Model &m) { m.fault = true; return 0; });
    EXPECT_TRUE(MagnetIoc::waitValue(pv("INTLKSUMY"), 1));
}

} // namespace
