// The link through an in-process IOC and simulated controllers on loopback addresses.
// Runs inside a private network namespace (ctest does this), where all of 127/8 is local.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capturedOutput.h"
#include "dbAccess.h"
#include "dbAddr.h"
#include "dbCommon.h"
#include "dbLock.h"
#include "recSup.h"
#include "dbStaticLib.h"
#include "errlog.h"
#include "iocInit.h"

#include "drvEtherPSCPvt.h"
#include "etherPSCCodec.h"
#include "pscSim.h"

// Generated by the build from the test's dbd; it registers the record, device and driver support
// that startIoc loads.
extern "C" int etherPSCTest_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

using Bytes = std::vector<epicsUInt8>;
// The controller's address: one of its own per test process, as ctest runs them side by side
// in one network namespace.
std::string kAddr;
// Substituted as the P macro, so every record name in these tests begins with PS1.
const std::string kP = "PS1";
const std::string kTestDir = VEXA_SOURCE_DIR "/links/etherPSCApp/test";

// Reads the dbd, registers support, loads each file with its macros and then runs iocInit, in that
// order; any failure throws, so a test stops before touching records that never loaded.
void startIoc(const std::vector<std::pair<std::string, std::string>> &dbFiles)
{
    const std::string path = kTestDir + ":" VEXA_SOURCE_DIR
                             "/links/etherPSCApp:" VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR
                             "/base/db";
    if (dbReadDatabase(&pdbbase, "etherPSCTest.dbd", path.c_str(), nullptr))
        throw std::runtime_error("etherPSCTest.dbd does not load");
    if (etherPSCTest_registerRecordDeviceDriver(pdbbase))
        throw std::runtime_error("registration failed");
    for (const auto &f : dbFiles)
        if (dbLoadRecords(f.first.c_str(), f.second.c_str()))
            throw std::runtime_error(f.first + " does not load");
    if (iocInit())
        throw std::runtime_error("iocInit failed");
}

// The driver is shut down before the IOC, then the database is freed and pdbbase is set back to
// null so the next startIoc reads a new one.
void stopIoc()
{
    drvEtherPSCShutdown();
    iocShutdown();
    errlogFlush();
    dbFreeBase(pdbbase);
    pdbbase = nullptr;
}

// Throws for an unknown name, so a mistyped PV fails the test loudly instead of reading zero.
dbAddr addrOf(const std::string &pv)
{
    dbAddr addr;
    if (dbNameToAddr(pv.c_str(), &addr))
        throw std::runtime_error("no PV " + pv);
    return addr;
}

// The buffer is zeroed and one byte longer than a string field, so the result is terminated even
// when the get fails; its status is not checked.
std::string getS(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    char buf[MAX_STRING_SIZE + 1] = {};
    long n = 1;
    dbGetField(&addr, DBR_STRING, buf, nullptr, &n, nullptr);
    return buf;
}

double getD(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    double v = 0;
    long n = 1;
    dbGetField(&addr, DBR_DOUBLE, &v, nullptr, &n, nullptr);
    return v;
}

// Returns the put's status so tests on refused records can write without asserting; putD insists
// on 0, though its ASSERT ends only putD, not the test.
long putAny(const std::string &pv, double v)
{
    dbAddr addr = addrOf(pv);
    return dbPutField(&addr, DBR_DOUBLE, &v, 1);
}

void putD(const std::string &pv, double v) { ASSERT_EQ(putAny(pv, v), 0) << pv; }

// An address right-aligned in 15 columns, as the report prints it.
std::string padded(const std::string &addr) { return std::string(15 - addr.size(), ' ') + addr; }

// Polls every 5 ms until the deadline, then checks once more, so a condition that turns true just
// at the deadline still counts.
bool waitFor(const std::function<bool()> &pred, double seconds = 10.0)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Holds the node's mutex for its lifetime, for reading slot values the driver writes under that
// lock.
struct NodeLockForTest {
    explicit NodeLockForTest(ETHERPSCNODE *n) : n_(n) { epicsMutexLock(n_->lock); }
    ~NodeLockForTest() { epicsMutexUnlock(n_->lock); }
    ETHERPSCNODE *n_;
};

// Each attached record's dpvt is its slot in the driver; it is null for a refused link.
PSCRECORD *slotOf(const std::string &record) { return static_cast<PSCRECORD *>(addrOf(record).precord->dpvt); }

// A UDP socket on a loopback address of the test's choosing.
class Sender {
public:
    explicit Sender(const char *addr)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &sa.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            throw std::runtime_error(std::string("cannot bind ") + addr);
        sockaddr_in driver = {};
        socklen_t len = sizeof driver;
        getsockname(etherpsc.sock, reinterpret_cast<sockaddr *>(&driver), &len);
        to_ = {};
        to_.sin_family = AF_INET;
        to_.sin_port = driver.sin_port;
        inet_pton(AF_INET, "127.0.0.1", &to_.sin_addr);
    }
    ~Sender() { close(fd_); }
    void send(const Bytes &b)
    {
        sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&to_), sizeof to_);
    }

private:
    int fd_ = -1;
    sockaddr_in to_;
};

// Each test gets its own simulated controller on its own loopback address and a poll period of
// 0.02 s, both undone in TearDown.
class EtherPSCIoc : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedDelay_ = EtherPSCDelay;
        EtherPSCDelay = 0.02;
        std::string error;
        const unsigned pid = static_cast<unsigned>(getpid());
        for (unsigned i = 0; i < 64; ++i) {
            const unsigned k = pid + i;
            kAddr = "127.77." + std::to_string(k / 250 % 250 + 1) + "." + std::to_string(k % 250 + 2);
            sim_ = std::make_unique<pscsim::Controller>(kAddr);
            if (sim_->start(&error))
                return;
        }
        // Reached only if no address could be bound.
        FAIL() << error << " (run inside a private network namespace)";
    }
    // stopIoc runs only when a test actually started the IOC; the simulator goes after it and the
    // saved poll period comes back last.
    void TearDown() override
    {
        if (started_)
            stopIoc();
        sim_.reset();
        EtherPSCDelay = savedDelay_;
    }
    // extra is appended to the macro string as is, so it must begin with its own comma.
    void start(const std::string &extra = "")
    {
        startIoc({{std::string(VEXA_SOURCE_DIR) + "/links/etherPSCApp/Db/etherPSC.db",
                   "P=" + kP + ",IP=" + kAddr + ",IMAX=100000,IMIN=-100000" + extra}});
        started_ = true;
    }
    // Everything the controller reports has reached the records.
    void waitForIdentity()
    {
        ASSERT_TRUE(waitFor([&] { return getD(kP + ":VERSION") == 3; }));
        ASSERT_TRUE(waitFor([&] { return getS(kP + ":CALDATE") == "CAL2026 "; }));
    }
    template <class F>
    auto sim(F f)
    {
        return sim_->with(f);
    }
    // A code the simulator never saw reads as 0.
    unsigned requests(int code)
    {
        return sim([&](pscsim::Model &m) { return m.requests[code]; });
    }

    std::unique_ptr<pscsim::Controller> sim_;
    bool started_ = false;
    double savedDelay_ = 0.3;
};

// The setpoint readback request goes out exactly once, and its reply is written into ISET itself.
TEST_F(EtherPSCIoc, StartupReadsTheSetpointBackAndTheIdentity)
{
    sim([](pscsim::Model &m) {
        m.on = true;
        m.setpoint = 4.5f;
        m.device = "QUAD01";
        return 0;
    });
    start();
    // The controller's setpoint comes back into the setpoint record once at start-up.
    EXPECT_TRUE(waitFor([&] { return getD(kP + ":ISET") == 4.5; }));
    EXPECT_EQ(requests(PSC_DES_I_RDBK), 1u);
    EXPECT_EQ(getS(kP + ":ADDR"), kAddr);
    waitForIdentity();
    EXPECT_EQ(getS(kP + ":MODEL"), "PSC-SIM ");
    EXPECT_EQ(getS(kP + ":FIRMWARE"), "FW 1.0  ");
    EXPECT_EQ(getS(kP + ":DEVICE"), "QUAD01  ");
    EXPECT_DOUBLE_EQ(getD(kP + ":CALGAIN"), 1.0);
    EXPECT_TRUE(waitFor([&] { return getD(kP + ":ON") == 1 && getD(kP + ":I") == 4.5; }));
    EXPECT_TRUE(waitFor([&] { return getD(kP + ":IFAST") == 4.5 && getD(kP + ":IDIAG") == 4.5; }));
    EXPECT_EQ(getS(kP + ":I.STAT"), "NO_ALARM");
    // Identity and calibration are asked for once, after the first reply.
    EXPECT_EQ(requests(PSC_CNTL_INFO), 1u);
    EXPECT_EQ(requests(PSC_CAL_DATA), 1u);

    // Level 1 prints the device name next to the state, each address right-aligned in 15 columns.
    vexaCaptureStdout();
    Ether_io_report(1);
    EXPECT_EQ(vexaGetCapturedStdout(),
              "\nEthernet & PSC Configuration\n  EtherPSC " + padded(kAddr) +
                  " alive, device=QUAD01  \n");
}

// The RATE is written before ISET so the setpoint's ramp is timed at 100 A/s.
TEST_F(EtherPSCIoc, SetpointRampsToTheController)
{
    sim([](pscsim::Model &m) {
        m.on = true;
        return 0;
    });
    start();
    waitForIdentity();
    ASSERT_TRUE(waitFor([&] { return getD(kP + ":ON") == 1; }));
    putD(kP + ":RATE", 100);
    putD(kP + ":ISET", 5);
    ASSERT_TRUE(waitFor([&] { return sim([](pscsim::Model &m) { return m.setpoint; }) == 5.0f; }));
    // 5 A at 100 A/s: (5 / 100 x 100 + 1) x 1.577 ticks.
    EXPECT_EQ(sim([](pscsim::Model &m) { return m.lastTicks; }), 9);
    // The controller ramps; its readbacks come back into the records.
    EXPECT_TRUE(waitFor([&] { return getD(kP + ":I") == 5.0; }));
    EXPECT_TRUE(waitFor([&] { return getD(kP + ":IFAST") == 5.0; }));
    EXPECT_DOUBLE_EQ(getD(kP + ":DAC"), 5.0);
    // V and DAC come from the analog readback, so they show the controller's values after the
    // ramp, not the value written.
    EXPECT_NEAR(getD(kP + ":V"), 0.25, 1e-6);
    // Acknowledged: nothing more is pending and the setpoint is sent once.
    EXPECT_TRUE(waitFor([&] { return slotOf(kP + ":ISET")->set == 0; }));
    // The last request is the 5 A step (the start-up readback may have been echoed before).
    const auto sent = sim([](pscsim::Model &m) { return m.setpoints; });
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), std::make_pair(5.0f, epicsUInt16(9)));
    // At most two setpoints: a possible echo of the start-up readback, then the 5 A step.
    EXPECT_LE(sent.size(), 2u);

    // The limit subroutine follows the setpoint: 5 x 0.01 is below the 0.05 floor.
    EXPECT_TRUE(waitFor([&] { return getD(kP + ":LIMITS.I") == 5.05; }));
    // J is the E band: 5.25 means its product with 5 A, 0.25, is above the floor.
    EXPECT_DOUBLE_EQ(getD(kP + ":LIMITS.J"), 5.25);
}

// ONOFF 1 switches on, 0 off and 2 on with reversed polarity; each of the three requests goes out
// exactly once.
TEST_F(EtherPSCIoc, OnOffAndReversedPolarity)
{
    start();
    waitForIdentity();
    ASSERT_TRUE(waitFor([&] { return getD(kP + ":OFF") == 1 && getD(kP + ":ON") == 0; }));
    putD(kP + ":ONOFF", 1);
    EXPECT_TRUE(waitFor([&] { return sim([](pscsim::Model &m) { return m.on; }); }));
    EXPECT_TRUE(waitFor([&] { return getD(kP + ":ON") == 1 && getD(kP + ":OUTON") == 1; }));
    EXPECT_EQ(getD(kP + ":REV"), 0);
    // Switching on from off starts from a zero setpoint.
    EXPECT_EQ(getD(kP + ":ISET"), 0);

    putD(kP + ":ONOFF", 0);
    EXPECT_TRUE(waitFor([&] { return getD(kP + ":OFF") == 1 && getD(kP + ":ON") == 0; }));
    EXPECT_FALSE(sim([](pscsim::Model &m) { return m.on; }));

    putD(kP + ":ONOFF", 2);
    EXPECT_TRUE(waitFor([&] { return getD(kP + ":REV") == 1 && getD(kP + ":ON") == 1; }));
    EXPECT_EQ(requests(PSC_PS_ON_REV), 1u);
    EXPECT_EQ(requests(PSC_PS_ON), 1u);
    EXPECT_EQ(requests(PSC_PS_OFF), 1u);
}

// Interlock bits 0 and 4 (0x11) show up as ILK0 and ILK4 reading 0, and the fault makes SUMOK read
// 0 at major severity.
TEST_F(EtherPSCIoc, ResetClearsTheFaultAndFetchesTheInformationText)
{
    sim([](pscsim::Model &m) {
        m.fault = true;
        m.interlocks = 0x11;
        return 0;
    });
    start();
    waitForIdentity();
    ASSERT_TRUE(waitFor([&] { return getD(kP + ":SUMOK") == 0; }));
    ASSERT_TRUE(waitFor([&] { return getD(kP + ":ILK0") == 0 && getD(kP + ":ILK4") == 0; }));
    EXPECT_EQ(getS(kP + ":SUMOK.SEVR"), "MAJOR");
    // A zero written to the reset record asks for nothing.
    putD(kP + ":RESET", 0);
    // 100 ms is five poll periods, long enough for a pending reset to have gone out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(requests(PSC_PS_INT_RESET), 0u);

    putD(kP + ":RESET", 1);
    EXPECT_TRUE(waitFor([&] { return getD(kP + ":SUMOK") == 1; }));
    EXPECT_TRUE(waitFor([&] { return getD(kP + ":ILK0") == 1 && getD(kP + ":OK27") == 1; }));
    EXPECT_EQ(requests(PSC_PS_INT_RESET), 1u);
    // The controller flags a new text in its fast status; the driver fetches it.
    EXPECT_TRUE(waitFor([&] { return getS(kP + ":INFO") == "reset done"; }));
    EXPECT_EQ(requests(PSC_INFO_MSG), 1u);
    // The reset acknowledgement clears the reset slot's pending flag.
    EXPECT_EQ(slotOf(kP + ":RESET")->set, 0);
}

// While HELD reads 1 the setpoint stays pending; once the supply is off, a new setpoint is dropped
// instead of sent.
TEST_F(EtherPSCIoc, HeldSetpointWaitsAndASetpointWhileOffIsDropped)
{
    sim([](pscsim::Model &m) {
        m.on = true;
        m.held = true;
        return 0;
    });
    start();
    waitForIdentity();
    ASSERT_TRUE(waitFor([&] { return getD(kP + ":HELD") == 1 && getD(kP + ":ON") == 1; }));
    // The start-up readback's own setpoint is held too.
    putD(kP + ":ISET", 7);
    // 200 ms is ten poll periods with the setpoint still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(requests(PSC_PS_CURRENT_AC), 0u);
    EXPECT_EQ(slotOf(kP + ":ISET")->set, 1);
    sim([](pscsim::Model &m) {
        m.held = false;
        return 0;
    });
    EXPECT_TRUE(waitFor([&] { return sim([](pscsim::Model &m) { return m.setpoint; }) == 7.0f; }));

    putD(kP + ":ONOFF", 0);
    ASSERT_TRUE(waitFor([&] { return getD(kP + ":ON") == 0; }));
    const unsigned sent = requests(PSC_PS_CURRENT_AC);
    putD(kP + ":ISET", 8);
    // The pending flag clears without a request: the setpoint is dropped, not queued.
    EXPECT_TRUE(waitFor([&] { return slotOf(kP + ":ISET")->set == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(requests(PSC_PS_CURRENT_AC), sent);
}

// With the simulator silent, inputs and identity records go to COMM at INVALID severity, and
// outputs written meanwhile do too.
TEST_F(EtherPSCIoc, SilentControllerRaisesAlarmsAndRecovers)
{
    sim([](pscsim::Model &m) {
        m.on = true;
        m.setpoint = 2.0f;
        return 0;
    });
    start();
    waitForIdentity();
    ASSERT_TRUE(waitFor([&] { return getD(kP + ":I") == 2.0; }));
    sim_->setSilent(true);
    // All requests the simulator has seen so far, of every code, to measure how many go
    // unanswered.
    const unsigned before = sim([](pscsim::Model &m) {
        unsigned n = 0;
        for (auto &r : m.requests)
            n += r.second;
        return n;
    });
    for (const char *rec : {":I", ":ON", ":MODEL", ":VERSION"}) {
        EXPECT_TRUE(waitFor([&] { return getS(kP + rec + ".STAT") == "COMM"; })) << rec;
        EXPECT_EQ(getS(kP + rec + ".SEVR"), "INVALID") << rec;
    }
    // Eleven unanswered requests are allowed; the twelfth finds the node lost.
    const unsigned after = sim([](pscsim::Model &m) {
        unsigned n = 0;
        for (auto &r : m.requests)
            n += r.second;
        return n;
    });
    EXPECT_GE(after - before, 11u);
    // present drops to 0 only after that run of unanswered requests.
    EXPECT_EQ(slotOf(kP + ":I")->pnode->present, 0);
    // Polling goes on while it is gone.
    const unsigned polled = requests(PSC_FAST_STATUS);
    EXPECT_TRUE(waitFor([&] { return requests(PSC_FAST_STATUS) > polled + 2; }));

    vexaCaptureStdout();
    // The device name is still printed while disconnected, from the last identity received.
    Ether_io_report(0);
    EXPECT_EQ(vexaGetCapturedStdout(),
              "\nEthernet & PSC Configuration\n  EtherPSC " + padded(kAddr) +
                  " disconnected, device=SIMPS   \n");

    // What is written meanwhile cannot reach the controller: the outputs say so.
    putD(kP + ":ISET", 2.0);
    putD(kP + ":ONOFF", 1);
    // Checked straight after the puts, with no wait: the output records raise their alarm while
    // the put is processed.
    for (const char *rec : {":ISET", ":ONOFF"}) {
        EXPECT_EQ(getS(kP + rec + ".STAT"), "COMM") << rec;
        EXPECT_EQ(getS(kP + rec + ".SEVR"), "INVALID") << rec;
    }

    sim_->setSilent(false);
    for (const char *rec : {":I", ":ON", ":MODEL", ":VERSION"})
        EXPECT_TRUE(waitFor([&] { return getS(kP + rec + ".STAT") == "NO_ALARM"; })) << rec;
    EXPECT_EQ(getD(kP + ":I"), 2.0);
    EXPECT_EQ(slotOf(kP + ":I")->pnode->present, 1);
    // After the return, a put clears the output's alarm as soon as it is processed.
    putD(kP + ":ISET", 2.0);
    EXPECT_EQ(getS(kP + ":ISET.SEVR"), "NO_ALARM");
    // Identity and calibration are asked for again after the return.
    EXPECT_TRUE(waitFor([&] { return requests(PSC_CNTL_INFO) == 2 && requests(PSC_CAL_DATA) == 2; }));
}

// The records attached to the controller's node whose alarm is a communication alarm.
std::vector<std::string> inCommAlarm()
{
    std::vector<std::string> names;
    for (const PSCRECORD &slot : etherpsc.pnode->record)
        if (slot.precord && getS(std::string(slot.precord->name) + ".STAT") == "COMM")
            names.push_back(slot.precord->name);
    return names;
}

// etherPSCKept.db attaches more records to the same node, so the recovery check covers slots
// beyond the standard database.
TEST_F(EtherPSCIoc, NodeLostAndBackLeavesNoRecordInItsCommunicationAlarm)
{
    startIoc({{std::string(VEXA_SOURCE_DIR) + "/links/etherPSCApp/Db/etherPSC.db",
               "P=" + kP + ",IP=" + kAddr},
              {kTestDir + "/etherPSCKept.db", "P=" + kP + ",IP=" + kAddr}});
    started_ = true;
    waitForIdentity();
    ASSERT_TRUE(waitFor([&] { return getS(kP + ":ADDR") == kAddr && getD(kP + ":OFF") == 1; }));
    ASSERT_EQ(inCommAlarm(), std::vector<std::string>{});

    sim_->setSilent(true);
    ASSERT_TRUE(waitFor([&] { return slotOf(kP + ":I")->pnode->present == 0; }));
    // Written while it is gone; switching on from off also writes the setpoint record (zero).
    putD(kP + ":ONOFF", 1);
    putD(kP + ":RATE", 5);
    ASSERT_TRUE(waitFor([&] { return getS(kP + ":ISET.STAT") == "COMM"; }));
    const auto lost = inCommAlarm();
    size_t attached = 0;
    // Counts the slots with a record; all but one of them are expected in alarm.
    for (const PSCRECORD &slot : etherpsc.pnode->record)
        attached += slot.precord != nullptr;
    EXPECT_EQ(lost.size(), attached - 1) << "every record but RESET shows the loss";

    sim_->setSilent(false);
    ASSERT_TRUE(waitFor([&] { return slotOf(kP + ":I")->pnode->present == 1; }));
    EXPECT_TRUE(waitFor([&] { return inCommAlarm().empty(); }, 5.0))
        << "still in alarm 5 s after the return: " << testing::PrintToString(inCommAlarm());
    EXPECT_EQ(getS(kP + ":ADDR"), kAddr);
    EXPECT_EQ(getS(kP + ":ADDR.SEVR"), "NO_ALARM");
    // The RATE written during the loss keeps its value, and the ON written meanwhile reaches the
    // controller after the return.
    EXPECT_EQ(getD(kP + ":RATE"), 5);
    EXPECT_TRUE(waitFor([&] { return getD(kP + ":ON") == 1; })) << "the command written meanwhile";
}

// The return clears the communication alarm only: a slot never filled gives its record no
// value, before the loss, during it or after it, until the controller sends one.
TEST_F(EtherPSCIoc, NodeBackGivesNoValueToASlotNeverFilled)
{
    startIoc({{kTestDir + "/etherPSCUnfilled.db", "P=" + kP + ",IP=" + kAddr}});
    started_ = true;
    const struct {
        const char *rec;
        bool filled;
    } cases[] = {{":INFO", false}, {":ADDRNUM", false}, {":S28", false}, {":S58", false},
                 {":SENT", true},  {":ON", true}};
    // ON reads without alarm once the first status reply has arrived, so filled slots have values
    // by then.
    ASSERT_TRUE(waitFor([&] { return getS(kP + ":ON.STAT") == "NO_ALARM"; }));
    std::map<std::string, std::string> before;
    for (const auto &c : cases) {
        const std::string rec = kP + c.rec;
        before[rec] = getS(rec);
        if (c.filled)
            continue;
        EXPECT_EQ(getS(rec + ".STAT"), "UDF") << rec;
        EXPECT_EQ(getS(rec + ".SEVR"), "INVALID") << rec;
    }
    // A slot never filled keeps UDF at 1 and its value exactly as it was before the loss.
    auto undefined = [&](const char *when) {
        for (const auto &c : cases) {
            const std::string rec = kP + c.rec;
            if (c.filled)
                continue;
            EXPECT_EQ(getD(rec + ".UDF"), 1) << rec << " " << when;
            EXPECT_EQ(getS(rec), before[rec]) << rec << " " << when;
        }
    };

    sim_->setSilent(true);
    for (const auto &c : cases)
        EXPECT_TRUE(waitFor([&] { return getS(kP + c.rec + ".STAT") == "COMM"; })) << c.rec;
    undefined("while the node is gone");

    sim_->setSilent(false);
    ASSERT_TRUE(waitFor([&] { return slotOf(kP + ":ON")->pnode->present == 1; }));
    EXPECT_TRUE(waitFor([&] { return inCommAlarm().empty(); }, 5.0))
        << "still in alarm 5 s after the return: " << testing::PrintToString(inCommAlarm());
    for (const auto &c : cases) {
        const std::string rec = kP + c.rec;
        EXPECT_EQ(getS(rec + ".STAT"), c.filled ? "NO_ALARM" : "UDF") << rec;
        EXPECT_EQ(getS(rec + ".SEVR"), c.filled ? "NO_ALARM" : "INVALID") << rec;
    }
    undefined("after the return");
    // SENT must have been filled by traffic with the controller.
    EXPECT_GT(getD(kP + ":SENT"), 0);

    // The controller's own text at last.
    sim([](pscsim::Model &m) {
        m.infoPending = true;
        return 0;
    });
    // The information text comes only once the simulator flags it, and filling it clears UDF and
    // the alarm.
    EXPECT_TRUE(waitFor([&] { return getS(kP + ":INFO") == "ready"; }));
    EXPECT_EQ(getS(kP + ":INFO.SEVR"), "NO_ALARM");
    EXPECT_EQ(getD(kP + ":INFO.UDF"), 0);
}

// Every record's value and alarm, as strings.
std::map<std::string, std::string> snapshot()
{
    std::map<std::string, std::string> out;
    for (const char *rec : {":ONOFF", ":RESET", ":ISET", ":RATE", ":HELD", ":ON", ":OFF", ":SUMOK",
                            ":OK24", ":OK26", ":OK27", ":ILK0", ":ILK4", ":OUTON", ":REV",
                            ":IFAST", ":IDIAG", ":I", ":V", ":DAC", ":TEMP", ":CALGAIN",
                            ":CALDATE", ":DIAG0", ":DIAGB0", ":VERSION", ":MODEL", ":FIRMWARE",
                            ":DEVICE", ":INFO", ":ADDR"}) {
        out[kP + rec] = getS(kP + rec);
        out[kP + rec + ".SEVR"] = getS(kP + rec + ".SEVR");
    }
    return out;
}

TEST_F(EtherPSCIoc, StrayAndTruncatedDatagramsChangeNothing)
{
    sim([](pscsim::Model &m) {
        m.on = true;
        m.setpoint = 3.0f;
        return 0;
    });
    start();
    waitForIdentity();
    ASSERT_TRUE(waitFor([&] {
        return getD(kP + ":I") == 3.0 && getD(kP + ":IDIAG") == 3.0 && getD(kP + ":IFAST") == 3.0;
    }));
    // TEMP is nonzero only once diagnostics have arrived, so the snapshot sees every reply kind at
    // least once.
    ASSERT_TRUE(waitFor([&] { return getD(kP + ":TEMP") != 0; }));
    const auto before = snapshot();

    // Every byte but the code is 0x5A, so lengths alone decide which replies pass.
    auto reply = [](int code, size_t n, epicsUInt8 fill) {
        Bytes b(n, fill);
        if (n > 2)
            b[2] = static_cast<epicsUInt8>(code);
        return b;
    };
    // Well-formed replies with other values, from an address that is no node.
    {
        Sender stray("127.0.0.9");
        std::mt19937 rng(7);
        for (int code = 0xBF; code <= 0xCD; ++code)
            stray.send(reply(code, 36, 0x5A));
        for (int i = 0; i < 200; ++i) {
            Bytes b(rng() % 80);
            for (auto &x : b)
                x = static_cast<epicsUInt8>(rng());
            stray.send(b);
        }
    }
    // From the controller's own address: too short for their codes, or runts.
    {
        // The lengths match the short cases of the codec test, so each one decodes with no
        // updates.
        Sender node(kAddr.c_str());
        const struct {
            int code;
            size_t n;
        } shorts[] = {{0xC3, 10}, {0xC5, 5}, {0xC6, 5}, {0xC7, 5}, {0xC8, 35}, {0xC9, 4},
                      {0xC9, 37}, {0xCA, 32}, {0xCB, 27}, {0xCC, 30}, {0xCD, 5}, {0xCD, 11},
                      {0xBF, 11}, {0xC0, 5}};
        for (const auto &s : shorts)
            node.send(reply(s.code, s.n, 0x5A));
        // Runts of 0, 1 and 2 bytes, below the three bytes a code needs.
        node.send({});
        node.send({0xCD});
        node.send({0xCD, 0x00});
    }
    // Several passes of polling later, every record is as it was.
    const unsigned polls = requests(PSC_DIAG_STATUS);
    ASSERT_TRUE(waitFor([&] { return requests(PSC_DIAG_STATUS) > polls + 3; }));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(EtherPSCIoc, RandomDatagramsFromTheControllerAddressCrashNothing)
{
    sim([](pscsim::Model &m) {
        m.on = true;
        return 0;
    });
    start();
    waitForIdentity();
    // The controller keeps quiet meanwhile, so the received-datagram counter tells when the
    // driver has taken in every datagram of a burst.
    sim_->setSilent(true);
    // Slot 60 of the node counts received datagrams; it is read under the node's lock, as the
    // driver thread writes it.
    PSCRECORD *received = &slotOf(kP + ":ISET")->pnode->record[60];
    auto count = [&] {
        NodeLockForTest lock(received->pnode);
        return received->val.li;
    };
    {
        Sender node(kAddr.c_str());
        std::mt19937 rng(99);
        for (int burst = 0; burst < 15; ++burst) {
            // Each burst starts from the count the driver has already reached, so a burst can be
            // waited for on its own.
            long expected = count();
            for (int i = 0; i < 20; ++i) {
                Bytes b(rng() % 520);
                for (auto &x : b)
                    x = static_cast<epicsUInt8>(rng());
                if (b.size() > 2 && i % 2)
                    b[2] = static_cast<epicsUInt8>(0xBF + rng() % 15);
                node.send(b);
                // Only datagrams of three bytes or more are expected to raise the count.
                expected += b.size() >= 3;
            }
            ASSERT_TRUE(waitFor([&] { return count() == expected; })) << "burst " << burst;
        }
    }
    // With the controller answering again, status and setpoints must flow as before the bursts.
    sim_->setSilent(false);
    // The link still works end to end.
    ASSERT_TRUE(waitFor([&] { return getD(kP + ":ON") == 1 && getD(kP + ":HELD") == 0; }));
    putD(kP + ":ISET", 12.5);
    EXPECT_TRUE(waitFor([&] { return sim([](pscsim::Model &m) { return m.setpoint; }) == 12.5f; }));
    EXPECT_TRUE(waitFor([&] { return getD(kP + ":DAC") == 12.5; }));
}

TEST_F(EtherPSCIoc, EverySetpointGoesOutWithTheRampOfItsOwnStep)
{
    // A 1 ms poll period makes the send thread run between nearly every pair of writes.
    EtherPSCDelay = 0.001;
    sim([](pscsim::Model &m) {
        m.on = true;
        return 0;
    });
    start();
    ASSERT_TRUE(waitFor([&] { return getD(kP + ":ON") == 1; }));
    putD(kP + ":RATE", 1);
    // Writes race the send thread; each request must time the step it actually makes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    // Values alternate between k and -k, so nearly every sent step changes both its size and its
    // direction.
    for (int k = 1; std::chrono::steady_clock::now() < end; ++k)
        putD(kP + ":ISET", k % 2 ? k : -k);
    ASSERT_TRUE(waitFor([&] { return slotOf(kP + ":ISET")->set == 0; }));
    const auto sent = sim([](pscsim::Model &m) { return m.setpoints; });
    ASSERT_GT(sent.size(), 5u);
    // The first setpoint is skipped: the value it stepped from was sent before this list began.
    for (size_t i = 1; i < sent.size(); ++i) {
        const double next = sent[i].first, last = sent[i - 1].first;
        // The ticks must match the step from the previous value actually sent, not from a value
        // written but never sent.
        EXPECT_EQ(sent[i].second, etherPSCRampTicks(next, last, 1.0))
            << "request " << i << ": " << last << " -> " << next;
    }
}

// Each record has a link the device support refuses, so it gets no slot, and processing it leaves
// its value alone.
TEST(EtherPSCRecords, BadLinksAreRefusedAndTheirRecordsDoNothing)
{
    const double saved = EtherPSCDelay;
    EtherPSCDelay = 0.02;
    startIoc({{kTestDir + "/etherPSCBad.db", ""}});
    for (const char *rec : {"BAD:S0", "BAD:S64", "BAD:L1", "BAD:SHORTADDR", "BAD:BROADCAST",
                            "BAD:NAME", "BAD:EMPTY", "BAD:FIVE", "BAD:S0OUT"}) {
        EXPECT_EQ(addrOf(rec).precord->dpvt, nullptr) << rec;
        const std::string before = getS(rec);
        putAny(std::string(rec) + ".PROC", 1); // the device's 2 comes back as the status
        EXPECT_EQ(getS(rec), before) << rec;
    }
    // Writes with values also pass through the refused outputs' write path; only that they return
    // is checked.
    putAny("BAD:FIVE", 3);
    putAny("BAD:S0OUT", 1);
    // Node and port numbers are not used; blanks around the address are.
    PSCRECORD *slot = slotOf("GOOD:I");
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->signal, 35);
    EXPECT_EQ(slot->precord, addrOf("GOOD:I").precord);
    EXPECT_EQ(etherpsc.pnode, slot->pnode);
    // A null next pointer on the first node means GOOD:I's node is the only one.
    EXPECT_EQ(etherpsc.pnode->pnode, nullptr);
    // Nobody answers: the node stays absent and is reported so.
    vexaCaptureStdout();
    Ether_io_report(0);
    // No identity ever arrived, so the report line carries no device name.
    EXPECT_EQ(vexaGetCapturedStdout(),
              "\nEthernet & PSC Configuration\n  EtherPSC      127.77.0.1 disconnected\n");
    stopIoc();
    EtherPSCDelay = saved;
}

// Outputs only mark their slot; with a long poll period nothing takes the mark away.
TEST_F(EtherPSCIoc, OutputsMarkTheirSlot)
{
    // At 100 s per poll no poll runs during the test, so nothing clears a mark the writes set.
    EtherPSCDelay = 100;
    sim_->setSilent(true); // no start-up readback to race the writes below
    start();
    PSCRECORD *onoff = slotOf(kP + ":ONOFF");
    PSCRECORD *reset = slotOf(kP + ":RESET");
    PSCRECORD *iset = slotOf(kP + ":ISET");
    PSCRECORD *rate = slotOf(kP + ":RATE");
    ASSERT_TRUE(onoff && reset && iset && rate);
    // The setpoint slot's rate comes from the database at start-up, before any write.
    EXPECT_EQ(rate->val.ao.next, 10.0); // from the database at start-up
    putD(kP + ":RESET", 0);
    EXPECT_EQ(reset->set, 0);
    putD(kP + ":RESET", 1);
    EXPECT_EQ(reset->set, 1);
    const struct {
        double value;
        int slot;
    } states[] = {{2, 2}, {0, 0}, {1, 1}};
    for (const auto &s : states) {
        // Cleared before each write, so only that write can set it again.
        onoff->set = 0;
        putD(kP + ":ONOFF", s.value);
        EXPECT_EQ(onoff->set, 1);
        EXPECT_EQ(onoff->val.bo, s.slot);
    }
    putD(kP + ":ISET", 42.25);
    EXPECT_EQ(iset->set, 1);
    EXPECT_EQ(iset->val.ao.next, 42.25);
    putD(kP + ":RATE", 3);
    EXPECT_EQ(rate->val.ao.next, 3.0);

    // The driver's completion (PACT set), which clears an alarm, marks nothing.
    for (const char *rec : {":ONOFF", ":RESET", ":ISET", ":RATE"}) {
        PSCRECORD *slot = slotOf(kP + rec);
        slot->set = 0;
        dbCommon *prec = addrOf(kP + rec).precord;
        // Calls the record's process routine with PACT already set, the driver's completion path,
        // under the record's scan lock as processing needs; the double cast adapts the record
        // support entry to take a dbCommon pointer.
        dbScanLock(prec);
        prec->pact = 1;
        reinterpret_cast<long (*)(dbCommon *)>(reinterpret_cast<void (*)()>(prec->rset->process))(
            prec);
        dbScanUnlock(prec);
        EXPECT_EQ(slot->set, 0) << rec;
        // The completion finishes processing and takes PACT back to 0 without marking the slot.
        EXPECT_EQ(prec->pact, 0) << rec;
    }
}

} // namespace
