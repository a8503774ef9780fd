// The terminal and status device supports through an in-process IOC against simulated
// couplers: values in and out with their conversions, batching into one exchange, the
// coupler lost and found again, exception replies, unterminated couplers and refused
// record addresses. Every test starts its own IOC (ctest runs each in a process of its own).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "alarm.h"
#include "dbAccess.h"
#include "dbLock.h"
#include "dbStaticLib.h"
#include "errlogCapture.h"
#include "iocInit.h"

#include "Bx9000_MBT_Common.h"
#include "bkSim.h"
#include "bx9000TestUtil.h"
#include "testTemp.h"

extern "C" int bx9000Test_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

std::string addressFor(int n)
{
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    const size_t h = std::hash<std::string>()(std::string(info->test_suite_name()) + info->name());
    return "127.54." + std::to_string(h % 250 + 1) + "." + std::to_string((h >> 8) % 120 + 2 + n);
}

dbAddr addrOf(const std::string &pv)
{
    dbAddr a;
    if (dbNameToAddr(pv.c_str(), &a))
        throw std::runtime_error("no PV " + pv);
    return a;
}

double getD(const std::string &pv)
{
    dbAddr a = addrOf(pv);
    double v = 0;
    long n = 1;
    dbGetField(&a, DBR_DOUBLE, &v, nullptr, &n, nullptr);
    return v;
}

std::string getS(const std::string &pv)
{
    dbAddr a = addrOf(pv);
    char buf[MAX_STRING_SIZE + 1] = {};
    long n = 1;
    dbGetField(&a, DBR_STRING, buf, nullptr, &n, nullptr);
    return buf;
}

long putD(const std::string &pv, double v)
{
    dbAddr a = addrOf(pv);
    return dbPutField(&a, DBR_DOUBLE, &v, 1);
}

void process(const std::string &record)
{
    dbAddr a = addrOf(record + ".PROC");
    epicsUInt16 one = 1;
    dbPutField(&a, DBR_USHORT, &one, 1);
}

int sevr(const std::string &record) { return static_cast<int>(getD(record + ".SEVR")); }
int stat(const std::string &record) { return static_cast<int>(getD(record + ".STAT")); }

// The main coupler: terminals of every kind of conversion. Complex parts: KL3064 at word 0,
// KL4002 8, KL4132 12, KL3202 16, KL3222 20, KL2502 24 (28 words each way); digital inputs
// KL1104 at bit 448 and KL1408 at 452, outputs KL2012 at bit 448.
const char *kTerminals[] = {"KL1104", "KL3064", "KL2012", "KL4002", "KL4132",
                            "KL3202", "KL3222", "KL1408", "KL2502", "KL9010"};

std::string records(const std::string &c)
{
    std::string db;
    auto rec = [&](const std::string &type, const std::string &name, const std::string &dtyp,
                   const std::string &link, const std::string &extra = "") {
        const bool out = type == "bo" || type == "ao";
        db += "record(" + type + ", \"" + name + "\") {\n  field(DTYP, \"" + dtyp + "\")\n  field(" +
              (out ? "OUT" : "INP") + ", \"@" + link + "\")\n" + extra + "}\n";
    };
    for (int n = 1; n <= 4; n++)
        rec("bi", c + ":DI1_" + std::to_string(n), "KL1104", c + ":1:R_DIG_IN_" + std::to_string(n));
    for (int n = 1; n <= 6; n++)
        rec("bi", c + ":DI8_" + std::to_string(n), "KL1408", c + ":8:R_DIG_IN_" + std::to_string(n));
    rec("ai", c + ":AI", "KL3064", c + ":2:R_ANA_IN_1",
        "  field(LINR, \"LINEAR\")\n  field(EGUF, \"10\")\n  field(EGUL, \"0\")\n");
    rec("ai", c + ":AI4", "KL3064", c + ":2:R_ANA_IN_4");
    rec("ai", c + ":RTD", "KL3202", c + ":6:R_ANA_IN_2");
    rec("ai", c + ":TC", "KL3222", c + ":7:R_ANA_IN_1");
    rec("bo", c + ":DO2", "KL2012", c + ":3:W_DIG_OUT_2");
    rec("bo", c + ":DO1", "KL2012", c + ":3:W_DIG_OUT_1");
    rec("ao", c + ":AO", "KL4002", c + ":4:W_ANA_OUT_1");
    rec("ao", c + ":AO2", "KL4132", c + ":5:W_ANA_OUT_2");
    rec("ao", c + ":PERIOD", "KL2502", c + ":9:W_PERIOD");
    rec("stringin", c + ":ID", "Bx9000Info", c + ":0:CPLRID");
    rec("stringin", c + ":THREAD", "Bx9000Info", c + ":0:OPTHRDNM");
    rec("stringin", c + ":IP", "Bx9000Info", c + ":0:CPLRIP");
    rec("mbbi", c + ":LINK", "Bx9000Info", c + ":0:LINKSTAT");
    rec("mbbi", c + ":RDY", "Bx9000Info", c + ":0:CPLRRDY");
    rec("longin", c + ":COW", "Bx9000Info", c + ":0:COWCNT");
    rec("longin", c + ":DIB", "Bx9000Info", c + ":0:DIBCNT");
    rec("longin", c + ":T7", "Bx9000Info", c + ":7:BTTYPE", "  field(VAL, \"-5\")\n");
    rec("longin", c + ":T12", "Bx9000Info", c + ":12:BTTYPE", "  field(VAL, \"-5\")\n");
    rec("longin", c + ":NSIG", "Bx9000Info", c + ":0:NOFSIGS");
    rec("longin", c + ":NCONN", "Bx9000Info", c + ":0:NOFCONN");
    return db;
}

// The couplers' operation threads run for the life of the IOC, as on the target: a test
// process ends with its result once the last test is done, without unwinding the IOC.
class QuickExit : public testing::EmptyTestEventListener {
    void OnTestProgramEnd(const testing::UnitTest &unit) override
    {
        std::fflush(nullptr);
        _exit(unit.Passed() ? 0 : 1);
    }
};
const bool kQuickExit = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new QuickExit);
    return true;
}();

// Long enough for an idle operation thread (it wakes every 0.5 s) to reach its link test.
const useconds_t kIdleWake = 1500000;

class Bx9000Ioc : public testing::Test {
protected:
    std::vector<std::unique_ptr<bksim::CouplerSim>> sims;

    void SetUp() override { Bx9000_Reconnect_Interval = 1.0; }

    bksim::CouplerSim &startSim(int n)
    {
        auto s = std::make_unique<bksim::CouplerSim>();
        s->setSizes(448, 448, 2, 12);
        s->setIdentity("BK9000 SIM " + std::to_string(n));
        std::string error;
        EXPECT_TRUE(s->start(addressFor(n), 502, &error)) << error;
        sims.push_back(std::move(s));
        return *sims.back();
    }
    void declare(const std::string &name, int n)
    {
        ASSERT_EQ(bxAddCoupler(name, addressFor(n), {}), 0);
        std::string c = name;
        char none[] = "";
        for (unsigned short s = 0; s < sizeof kTerminals / sizeof *kTerminals; s++) {
            std::string t = kTerminals[s];
            ASSERT_EQ(Bx9000_Terminal_Add(c.data(), static_cast<unsigned short>(s + 1), t.data(), none), 0);
        }
    }
    void startIoc(const std::string &db)
    {
        const std::string path = VEXA_SOURCE_DIR "/fieldbus/Bx9000_MBTApp/test:" VEXA_SOURCE_DIR
                                 "/fieldbus/Bx9000_MBTApp:" VEXA_SOURCE_DIR "/fieldbus/ModBusTCPClntApp:"
                                 VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR "/base/db";
        ASSERT_EQ(dbReadDatabase(&pdbbase, "bx9000Test.dbd", path.c_str(), nullptr), 0);
        ASSERT_EQ(bx9000Test_registerRecordDeviceDriver(pdbbase), 0);
        {
            VexaScratchDir scratch("bx9000IocTest");
            ASSERT_EQ(dbLoadRecords(scratch.write("bx9000.db", db).c_str(), nullptr), 0);
        }
        ASSERT_EQ(iocInit(), 0);
    }
    // Processes a record and waits until its asynchronous completion is done.
    void processAndWait(const std::string &record)
    {
        process(record);
        ASSERT_TRUE(mbtWaitFor([&] { return getD(record + ".PACT") == 0; })) << record;
    }
};

} // namespace

TEST_F(Bx9000Ioc, ValuesInAndOut)
{
    MBT_NEED_PORT(addressFor(0));
    auto &sim = startSim(0);
    sim.setOutput(28, 0x0001);
    declare("io", 0);
    startIoc(records("io"));
    for (const char *r : {"io:ID", "io:THREAD", "io:IP"})
        processAndWait(r);
    EXPECT_EQ(getS("io:ID"), "BK9000 SIM 0");
    EXPECT_EQ(getS("io:THREAD").substr(0, 3), "B9K");
    EXPECT_EQ(getS("io:IP"), addressFor(0));
    processAndWait("io:LINK");
    EXPECT_EQ(getD("io:LINK"), 1);
    processAndWait("io:COW");
    EXPECT_EQ(getD("io:COW"), 28);
    EXPECT_EQ(sevr("io:COW"), NO_ALARM);
    processAndWait("io:NSIG");
    EXPECT_EQ(getD("io:NSIG"), 19);
    processAndWait("io:T7");
    EXPECT_EQ(getD("io:T7"), 3222);
    processAndWait("io:T12");
    EXPECT_EQ(getD("io:T12"), -5);  // an empty slot keeps VAL, with the alarm
    EXPECT_EQ(sevr("io:T12"), INVALID_ALARM);

    // Analog inputs by their terminal's conversion.
    sim.setInput(1, 2047);
    processAndWait("io:AI");
    EXPECT_NEAR(getD("io:AI"), 2047 * 10.0 / 4095, 1e-9);
    EXPECT_EQ(getD("io:AI.RVAL"), 2047);
    sim.setInput(7, 0xFFFF);
    processAndWait("io:AI4");
    EXPECT_EQ(getD("io:AI4.RVAL"), -1);
    sim.setInput(19, static_cast<uint16_t>(-200));
    processAndWait("io:RTD");
    EXPECT_DOUBLE_EQ(getD("io:RTD"), -20.0);
    sim.setInput(21, 2345);
    processAndWait("io:TC");
    EXPECT_NEAR(getD("io:TC"), 23.45, 1e-9);

    // Digital inputs: KL1104 bits 0-3 and KL1408 bits 4-11 of word 28.
    sim.setInput(28, 0x0A5);
    for (int n = 1; n <= 4; n++) {
        processAndWait("io:DI1_" + std::to_string(n));
        EXPECT_EQ(getD("io:DI1_" + std::to_string(n)), (0x5 >> (n - 1)) & 1) << n;
    }
    processAndWait("io:DI8_1");
    EXPECT_EQ(getD("io:DI8_1"), 0);
    processAndWait("io:DI8_2");
    EXPECT_EQ(getD("io:DI8_2"), 1);

    // Outputs: a bit of word 28 (the others as the coupler had them at the connect); raw values
    // clamped to the terminal's range (no conversion: RVAL = VAL - ROFF).
    ASSERT_EQ(putD("io:DO2", 1), 0);
    ASSERT_TRUE(mbtWaitFor([&] { return sim.output(28) == 0x0003; })) << sim.output(28);
    ASSERT_EQ(putD("io:AO", 40000), 0);
    ASSERT_TRUE(mbtWaitFor([&] { return sim.output(9) == 32767; })) << sim.output(9);
    ASSERT_EQ(putD("io:AO", -5), 0);
    ASSERT_TRUE(mbtWaitFor([&] { return sim.output(9) == 0; })) << sim.output(9);
    ASSERT_EQ(putD("io:AO2", -40000), 0);
    ASSERT_TRUE(mbtWaitFor([&] { return sim.output(15) == 0x8001; })) << sim.output(15);
    EXPECT_EQ(sevr("io:AO2"), NO_ALARM);

    // The period has no implementation: every write ends in a WRITE alarm.
    ASSERT_EQ(putD("io:PERIOD", 3), 0);
    ASSERT_TRUE(mbtWaitFor([&] { return getD("io:PERIOD.PACT") == 0; }));
    EXPECT_EQ(sevr("io:PERIOD"), INVALID_ALARM);
    EXPECT_EQ(stat("io:PERIOD"), WRITE_ALARM);
    // The watchdog was switched off at the connect.
    EXPECT_EQ(sim.watchdogTimeout(), 0);
}

// Requests pending at one wake go out as one exchange of the touched words.
TEST_F(Bx9000Ioc, BatchesBecomeOneExchange)
{
    MBT_NEED_PORT(addressFor(0));
    auto &sim = startSim(0);
    declare("bat", 0);
    startIoc(records("bat"));
    Bx9000_COUPLER *c = Bx9000_Get_Coupler_By_Name("bat");
    auto batch = [&](const std::vector<std::string> &recs, std::vector<std::pair<std::string, double>> puts) {
        // Hold the link so that the thread waits in its idle link test while records queue.
        epicsMutexLock(c->mbt_link->semMbt);
        usleep(kIdleWake);
        for (const auto &r : recs)
            process(r);
        for (const auto &p : puts)
            putD(p.first, p.second);
        sim.clearRequests();
        epicsMutexUnlock(c->mbt_link->semMbt);
        for (const auto &r : recs)
            EXPECT_TRUE(mbtWaitFor([&] { return getD(r + ".PACT") == 0; })) << r;
        for (const auto &p : puts)
            EXPECT_TRUE(mbtWaitFor([&] { return getD(p.first + ".PACT") == 0; })) << p.first;
    };
    std::vector<std::string> bis;
    for (int n = 1; n <= 4; n++)
        bis.push_back("bat:DI1_" + std::to_string(n));
    for (int n = 1; n <= 6; n++)
        bis.push_back("bat:DI8_" + std::to_string(n));
    sim.setInput(28, 0x3FF);
    batch(bis, {});
    std::vector<bksim::Request> exchanges;
    for (const auto &r : sim.requests())
        if (r.function != 8)
            exchanges.push_back(r);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].function, 3);
    EXPECT_EQ(exchanges[0].start, 28);
    EXPECT_EQ(exchanges[0].readCount, 1);
    for (const auto &r : bis)
        EXPECT_EQ(getD(r), 1) << r;

    sim.setInput(1, 100);
    batch({"bat:AI"}, {{"bat:DO1", 1}});
    exchanges.clear();
    for (const auto &r : sim.requests())
        if (r.function != 8)
            exchanges.push_back(r);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].function, 23);
    EXPECT_EQ(exchanges[0].start, 1);
    EXPECT_EQ(exchanges[0].readCount, 1);
    EXPECT_EQ(exchanges[0].writeStart, 0x800 + 28);
    EXPECT_EQ(exchanges[0].writeCount, 1);
    EXPECT_EQ(getD("bat:AI.RVAL"), 100);
    EXPECT_EQ(sim.output(28) & 1, 1);
}

// A lost coupler fails its records at once; it comes back within the reconnect time, and an
// output written meanwhile is not applied from the stale local image.
TEST_F(Bx9000Ioc, CouplerLostAndFound)
{
    MBT_NEED_PORT(addressFor(0));
    auto &sim = startSim(0);
    declare("lost", 0);
    startIoc(records("lost"));
    sim.setInput(1, 1000);
    processAndWait("lost:AI");
    EXPECT_EQ(sevr("lost:AI"), NO_ALARM);

    sim.stop();
    ASSERT_TRUE(mbtWaitFor([&] { return Bx9000_Get_Coupler_By_Name("lost")->couplerReady == 0; }));
    processAndWait("lost:AI");
    EXPECT_EQ(sevr("lost:AI"), INVALID_ALARM);
    EXPECT_EQ(stat("lost:AI"), READ_ALARM);
    EXPECT_EQ(getD("lost:AI.RVAL"), 1000);  // the previous value stays
    processAndWait("lost:RDY");
    EXPECT_EQ(getD("lost:RDY"), 0);
    processAndWait("lost:COW");
    EXPECT_EQ(getD("lost:COW"), 28);
    EXPECT_EQ(sevr("lost:COW"), INVALID_ALARM);
    processAndWait("lost:ID");
    EXPECT_EQ(getS("lost:ID"), "BK9000 SIM 0");
    EXPECT_EQ(sevr("lost:ID"), INVALID_ALARM);
    ASSERT_EQ(putD("lost:DO2", 1), 0);
    ASSERT_TRUE(mbtWaitFor([&] { return getD("lost:DO2.PACT") == 0; }));
    EXPECT_EQ(sevr("lost:DO2"), INVALID_ALARM);
    EXPECT_EQ(stat("lost:DO2"), WRITE_ALARM);

    bksim::CouplerSim again;
    again.setSizes(448, 448, 2, 12);
    again.setIdentity("BK9000 AGAIN");
    again.setInput(1, 2000);
    ASSERT_TRUE(again.start(addressFor(0)));
    ASSERT_TRUE(mbtWaitFor([&] { return Bx9000_Get_Coupler_By_Name("lost")->couplerReady == 1; }, 15));
    processAndWait("lost:AI");
    EXPECT_EQ(sevr("lost:AI"), NO_ALARM);
    EXPECT_EQ(getD("lost:AI.RVAL"), 2000);
    processAndWait("lost:NCONN");
    EXPECT_EQ(getD("lost:NCONN"), 2);
    // The write made while down never reaches the coupler.
    processAndWait("lost:AI4");
    EXPECT_EQ(again.output(28), 0);
    ASSERT_EQ(putD("lost:DO1", 1), 0);
    ASSERT_TRUE(mbtWaitFor([&] { return again.output(28) == 1; })) << again.output(28);
}

TEST_F(Bx9000Ioc, CouplerAbsentAtStart)
{
    MBT_NEED_PORT(addressFor(0));
    declare("late", 0);
    startIoc(records("late"));
    processAndWait("late:ID");
    EXPECT_EQ(getS("late:ID"), "Unknown");
    EXPECT_EQ(sevr("late:ID"), INVALID_ALARM);
    processAndWait("late:LINK");
    EXPECT_EQ(getD("late:LINK"), 3);  // refused
    auto &sim = startSim(0);
    sim.setInput(1, 7);
    ASSERT_TRUE(mbtWaitFor([&] { return Bx9000_Get_Coupler_By_Name("late")->couplerReady == 1; }, 15));
    processAndWait("late:ID");
    EXPECT_EQ(getS("late:ID"), "BK9000 SIM 0");
    EXPECT_EQ(sevr("late:ID"), NO_ALARM);
    processAndWait("late:AI");
    EXPECT_EQ(getD("late:AI.RVAL"), 7);
}

// A failed exchange disconnects the coupler at once.
TEST_F(Bx9000Ioc, FailedExchangeDisconnects)
{
    MBT_NEED_PORT(addressFor(0));
    auto &sim = startSim(0);
    declare("exch", 0);
    startIoc(records("exch"));
    sim.setFault(bksim::Fault::exception, 4);
    processAndWait("exch:AI");
    EXPECT_EQ(sevr("exch:AI"), INVALID_ALARM);
    ASSERT_TRUE(mbtWaitFor([&] { return Bx9000_Get_Coupler_By_Name("exch")->couplerReady == 0; }));
    sim.setFault(bksim::Fault::none);
    ASSERT_TRUE(mbtWaitFor([&] { return Bx9000_Get_Coupler_By_Name("exch")->couplerReady == 1; }, 15));
}

TEST_F(Bx9000Ioc, SizeMismatchKeepsTheCouplerDown)
{
    MBT_NEED_PORT(addressFor(0));
    auto &sim = startSim(0);
    sim.setSizes(448, 448, 2, 16);
    declare("mism", 0);
    Bx9000_DRV_DEBUG = 1;
    StdoutToText out;
    startIoc(records("mism"));
    Bx9000_DRV_DEBUG = 0;
    const std::string text = out.text();
    EXPECT_NE(text.find("Bx9000_Coupler_Init mism Error: Failed to validate I/O processing image size!\n"
                        "Make sure the installed terminals match those added in st.cmd.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(Bx9000_Get_Coupler_By_Name("mism")->couplerReady, 0u);
}

TEST_F(Bx9000Ioc, UnterminatedCouplerAndRefusedAddresses)
{
    ASSERT_EQ(bxAddCoupler("open", addressFor(0), {"KL1104"}), 0);
    ErrlogCapture log;
    StdoutToText out;
    const std::string long45(45, 'x');
    startIoc("record(bi, \"ref:LONG\") { field(DTYP, \"KL1104\") field(INP, \"@" + long45 +
             ":1:R_DIG_IN_1\") }\n"
             "record(stringin, \"ref:WRONG\") { field(DTYP, \"Bx9000Info\") field(INP, \"@open:0:COWCNT\") }\n"
             "record(longin, \"ref:LONGINFO\") { field(DTYP, \"Bx9000Info\") field(INP, \"@open:0:" +
             long45 + "\") }\n");
    usleep(kIdleWake);  // a wake or more of the coupler's thread
    const std::string text = out.text();
    EXPECT_NE(text.find("Coupler not terminated!\nDid you call Bx9000_Terminal_Add( open, <slot>, "
                        "\"KL9010\", 0 ) in st.cmd?\n"),
              std::string::npos)
        << text;
    // Told at driver initialisation and again at the thread's wakes.
    size_t told = 0;
    for (size_t at = text.find("Coupler not terminated!"); at != std::string::npos;
         at = text.find("Coupler not terminated!", at + 1))
        told++;
    EXPECT_GE(told, 2u) << text;
    const std::string errors = log.text();
    EXPECT_NE(errors.find("Bx9000_Signal_Init ref:LONG Error: INP/OUT string " + long45 +
                          ":1:R_DIG_IN_1 format is illegal!\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("Unsupported function for Bx9000Info of record ref:WRONG!\n"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("Record ref:LONGINFO INP/OUT string open:0:" + long45 + " format is illegal!\n"),
              std::string::npos)
        << errors;
    // Refused records are never processed.
    EXPECT_EQ(getD("ref:LONG.PACT"), 1);
    EXPECT_EQ(getD("ref:WRONG.PACT"), 1);
}

// Exception replies to the idle link test keep the coupler ready until 20 have been counted
// since the connect; the next failure resets the coupler and disconnects it.
TEST_F(Bx9000Ioc, ExceptionsOfTheLinkTestEndInAReset)
{
    MBT_NEED_PORT(addressFor(0));
    Bx9000_Reconnect_Interval = 60.0;
    auto &sim = startSim(0);
    declare("excp", 0);
    startIoc(records("excp"));
    Bx9000_COUPLER *c = Bx9000_Get_Coupler_By_Name("excp");
    sim.setFault(bksim::Fault::exception, 6);
    ASSERT_TRUE(mbtWaitFor([&] { return c->mbt_link->remoteErrCnt >= 5; }, 10));
    EXPECT_EQ(c->couplerReady, 1u);
    ASSERT_TRUE(mbtWaitFor([&] { return c->couplerReady == 0; }, 20));
    EXPECT_GE(c->mbt_link->remoteErrCnt, 20u);
    int stat = -1;
    MBT_GetLinkStat(c->mbt_link, &stat);
    EXPECT_EQ(stat, MBT_LINK_NOT_CONNECTED);
    // The reset is the last request before the link closed (answered by an exception here).
    const auto log = sim.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().function, 8);
    EXPECT_EQ(log.back().start, 1);
}

// With 200 requests waiting on a coupler, the next record fails at once.
TEST_F(Bx9000Ioc, AFullQueueFailsTheRecordAtOnce)
{
    MBT_NEED_PORT(addressFor(0));
    startSim(0);
    declare("full", 0);
    std::string db;
    for (int i = 0; i < 201; i++)
        db += "record(bi, \"full:B" + std::to_string(i) +
              "\") { field(DTYP, \"KL1104\") field(INP, \"@full:1:R_DIG_IN_1\") }\n";
    startIoc(db);
    Bx9000_COUPLER *c = Bx9000_Get_Coupler_By_Name("full");
    epicsMutexLock(c->mbt_link->semMbt);
    usleep(kIdleWake);  // the thread now waits in its idle link test
    for (int i = 0; i < 201; i++)
        process("full:B" + std::to_string(i));
    EXPECT_EQ(getD("full:B199.PACT"), 1);
    EXPECT_EQ(getD("full:B200.PACT"), 0);
    EXPECT_EQ(sevr("full:B200"), INVALID_ALARM);
    EXPECT_EQ(stat("full:B200"), READ_ALARM);
    epicsMutexUnlock(c->mbt_link->semMbt);
    EXPECT_TRUE(mbtWaitFor([&] { return getD("full:B199.PACT") == 0; }));
    EXPECT_EQ(sevr("full:B199"), NO_ALARM);
}

// The coupler's lock is free while the thread waits for a record's scan lock to complete it:
// a thread that holds that scan lock can still take the coupler's lock.
TEST_F(Bx9000Ioc, RecordsAreCompletedWithoutTheCouplerLock)
{
    MBT_NEED_PORT(addressFor(0));
    auto &sim = startSim(0);
    declare("lock", 0);
    startIoc(records("lock"));
    Bx9000_COUPLER *c = Bx9000_Get_Coupler_By_Name("lock");
    dbCommon *prec = addrOf("lock:AI").precord;
    epicsMutexLock(c->mbt_link->semMbt);
    usleep(kIdleWake);
    process("lock:AI");
    sim.clearRequests();
    dbScanLock(prec);
    epicsMutexUnlock(c->mbt_link->semMbt);
    ASSERT_TRUE(mbtWaitFor([&] {
        for (const auto &r : sim.requests())
            if (r.function == 3 || r.function == 23)
                return true;
        return false;
    }));
    const bool free = mbtWaitFor([&] {
        if (epicsMutexTryLock(c->mutex_lock) != epicsMutexLockOK)
            return false;
        epicsMutexUnlock(c->mutex_lock);
        return true;
    }, 5);
    EXPECT_EQ(prec->pact, 1);  // still waiting for its completion
    dbScanUnlock(prec);
    EXPECT_TRUE(free);
    EXPECT_TRUE(mbtWaitFor([&] { return getD("lock:AI.PACT") == 0; }));
}
