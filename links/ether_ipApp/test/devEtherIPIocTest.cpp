// The device supports through an in-process IOC and simulated PLCs: every record type reads
// and writes its tag, bits and elements; I/O Intr inputs follow each transfer; outputs follow
// the PLC or, with FORCE, write their value back; a PLC that goes away and returns; several
// PLCs and periods; link changes at run time; refused links.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dbAccess.h"
#include "dbAddr.h"
#include "dbStaticLib.h"
#include "errlog.h"
#include "iocInit.h"
#include "iocsh.h"

#include "capturedOutput.h"
#include "drvEtherIPPvt.h"
#include "plcSim.h"

// Registers the record, device and driver support for pdbbase; startIoc calls it after
// dbReadDatabase and before any dbLoadRecords.
extern "C" int etherIpTest_registerRecordDeviceDriver(DBBASE *pbase);

using plcsim::Fault;

namespace {

// Directory with the tag file and the databases the IOC loads.
const std::string kDir = VEXA_SOURCE_DIR "/links/ether_ipApp/test";

// Derives a loopback address from the test's name: third octet 1..250, last octet (h >> 8) % 120 +
// 1 plus the PLC index, so the PLCs of one test sit on consecutive addresses.
std::string addressFor(const std::string &name, int plc)
{
    size_t h = std::hash<std::string>()(name);
    return "127.46." + std::to_string(h % 250 + 1) + "." + std::to_string((h >> 8) % 120 + 1 + plc);
}

// Polls every 2 ms until pred holds or the time is up, then asks once more so a predicate that
// turns true at the deadline still counts.
bool waitFor(const std::function<bool()> &pred, double seconds = 5.0)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Throws for an unknown PV, which ends the test with the PV's name in the message.
dbAddr addrOf(const std::string &pv)
{
    dbAddr addr;
    if (dbNameToAddr(pv.c_str(), &addr))
        throw std::runtime_error("no PV " + pv);
    return addr;
}

// The extra zero byte keeps the result terminated; the status of dbGetField is ignored, so a
// failed read gives an empty string.
std::string getS(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    char buf[MAX_STRING_SIZE + 1] = {};
    long n = 1;
    dbGetField(&addr, DBR_STRING, buf, nullptr, &n, nullptr);
    return buf;
}

// A failed read leaves 0.
double getD(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    double v = 0;
    long n = 1;
    dbGetField(&addr, DBR_DOUBLE, &v, nullptr, &n, nullptr);
    return v;
}

// dbGetField lowers n to the count it delivered, and the vector is trimmed to that.
std::vector<double> getArray(const std::string &pv, long count)
{
    dbAddr addr = addrOf(pv);
    std::vector<double> v(count);
    long n = count;
    dbGetField(&addr, DBR_DOUBLE, v.data(), nullptr, &n, nullptr);
    v.resize(n);
    return v;
}

long putD(const std::string &pv, double v)
{
    dbAddr addr = addrOf(pv);
    return dbPutField(&addr, DBR_DOUBLE, &v, 1);
}

// Text longer than MAX_STRING_SIZE - 1 characters is cut; the rest of the buffer stays zero.
long putS(const std::string &pv, const std::string &text)
{
    dbAddr addr = addrOf(pv);
    char buf[MAX_STRING_SIZE] = {};
    std::strncpy(buf, text.c_str(), sizeof buf - 1);
    return dbPutField(&addr, DBR_STRING, buf, 1);
}

// Collects what errlog prints while alive.
class ErrlogSink {
public:
    // The flush first delivers messages queued before this sink, so they do not reach it.
    ErrlogSink()
    {
        errlogFlush();
        errlogAddListener(listen, this);
    }
    ~ErrlogSink() { errlogRemoveListeners(listen, this); }
    std::string text()
    {
        // Flushed first so every message logged so far has reached listen.
        errlogFlush();
        std::lock_guard<std::mutex> g(m_);
        return text_;
    }

private:
    // Called by errlog from its own thread, hence the mutex around text_.
    static void listen(void *p, const char *message)
    {
        ErrlogSink *s = static_cast<ErrlogSink *>(p);
        std::lock_guard<std::mutex> g(s->m_);
        s->text_ += message;
    }
    std::mutex m_;
    std::string text_;
};

// Each test starts simulated PLCs and an IOC, and TearDown returns the driver globals it changed.
class EtherIpIoc : public testing::Test {
protected:
    std::vector<std::unique_ptr<plcsim::PlcSim>> sims;
    bool started = false;
    // Captured at construction and restored in TearDown, since SetUp and some tests change these
    // globals.
    int savedVerbosity = EIP_verbosity;
    double savedDelay = drvEtherIP_reconnect_delay;
    double savedRate = drvEtherIP_default_rate;

    void SetUp() override
    {
        EIP_verbosity = 0;
        // Short reconnect delay and default scan period, so a reconnect or a transfer comes within
        // tens of milliseconds.
        drvEtherIP_reconnect_delay = 0.05;
        drvEtherIP_default_rate = 0.05;
    }
    // Stops the scan threads before the IOC and its database go away; only done when startIoc got
    // as far as iocInit.
    void TearDown() override
    {
        if (started) {
            drvEtherIP_stop();
            devEtherIP_sync();
            iocShutdown();
            drvEtherIP_clear();
            errlogFlush();
            dbFreeBase(pdbbase);
            pdbbase = nullptr;
        }
        for (auto &s : sims)
            s->stop();
        EIP_verbosity = savedVerbosity;
        drvEtherIP_reconnect_delay = savedDelay;
        drvEtherIP_default_rate = savedRate;
    }
    plcsim::PlcSim &sim(size_t i = 0) { return *sims.at(i); }
    // Starts n simulated PLCs "plc1", "plc2", ... on addresses of this test's own.
    void startPlcs(int n)
    {
        // The current test's name makes the addresses, so each test's simulators use addresses of
        // their own.
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        for (int i = 0; i < n; ++i) {
            auto s = std::make_unique<plcsim::PlcSim>();
            std::string error;
            // A failed ASSERT only leaves startPlcs; callers check HasFatalFailure before going
            // on.
            ASSERT_TRUE(s->tags.load(kDir + "/ioc.tags", &error)) << error;
            ASSERT_TRUE(s->start(addressFor(std::string(info->test_suite_name()) + info->name(), i),
                                 ETHERIP_PORT, true, &error))
                << error;
            sims.push_back(std::move(s));
        }
    }
    // The IOC with the given databases (file, macros); PLCs defined as the script would.
    void startIoc(const std::vector<std::pair<std::string, std::string>> &dbs)
    {
        // Search path for the dbd and record files, entries separated by ':'.
        const std::string path = kDir + ":" VEXA_SOURCE_DIR "/links/ether_ipApp:" VEXA_SOURCE_DIR
                                        "/base/rec:" VEXA_SOURCE_DIR "/base/db";
        ASSERT_EQ(dbReadDatabase(&pdbbase, "etherIpTest.dbd", path.c_str(), nullptr), 0);
        ASSERT_EQ(etherIpTest_registerRecordDeviceDriver(pdbbase), 0);
        drvEtherIP_init();
        // PLC names follow the order of sims: sims[0] is plc1, all at slot 0.
        for (size_t i = 0; i < sims.size(); ++i)
            ASSERT_TRUE(drvEtherIP_define_PLC(("plc" + std::to_string(i + 1)).c_str(),
                                              sims[i]->address().c_str(), 0));
        for (const auto &db : dbs)
            ASSERT_EQ(dbLoadRecords((kDir + "/" + db.first).c_str(), db.second.c_str()), 0)
                << db.first;
        // Set before iocInit so TearDown also cleans up when iocInit fails.
        started = true;
        ASSERT_EQ(iocInit(), 0);
    }
    void startStandard()
    {
        startPlcs(1);
        if (HasFatalFailure())
            return;
        startIoc({{"eipRecords.db", "P=,PLC=plc1"}});
    }
    // Element `element` of a tag as the PLC holds it.
    double plcReal(const std::string &tag, size_t i = 0, size_t element = 0)
    {
        plcsim::Tag t;
        EXPECT_TRUE(sim(i).tags.get(tag, &t)) << tag;
        float v = 0;
        if (t.data.size() >= 4 * (element + 1))
            std::memcpy(&v, t.data.data() + 4 * element, 4);
        return v;
    }
    long plcDint(const std::string &tag, size_t i = 0, size_t element = 0)
    {
        plcsim::Tag t;
        EXPECT_TRUE(sim(i).tags.get(tag, &t)) << tag;
        int32_t v = 0;
        if (t.data.size() >= 4 * (element + 1))
            std::memcpy(&v, t.data.data() + 4 * element, 4);
        return v;
    }
    void setPlc(const std::string &tag, const std::string &values, size_t i = 0)
    {
        std::string error;
        ASSERT_TRUE(sim(i).tags.set(tag, values, &error)) << error;
    }
    // Keeps requests of at least 60 bytes with Unconnected Send at byte 40 and a MultiRequest at
    // byte 50; bytes 6 and 7 of the MultiRequest hold the item count, little-endian, followed by
    // one 2-byte offset per item, counted from byte 6, to the item's service byte.
    size_t writesSent(size_t i = 0)
    {
        // Write Data items inside the combined requests the simulator received.
        size_t n = 0;
        for (const auto &m : sim(i).requests()) {
            if (m.size() < 60 || m[40] != S_CM_Unconnected_Send || m[50] != S_CIP_MultiRequest)
                continue;
            const CN_USINT *multi = m.data() + 50;
            size_t count = multi[6] | multi[7] << 8;
            for (size_t k = 0; k < count; ++k) {
                size_t off = multi[8 + 2 * k] | multi[9 + 2 * k] << 8;
                if (multi[6 + off] == S_CIP_WriteData)
                    ++n;
            }
        }
        return n;
    }
    bool noAlarm(const std::string &rec) { return getS(rec + ".SEVR") == "NO_ALARM"; }
    bool invalid(const std::string &rec, const std::string &stat)
    {
        return getS(rec + ".SEVR") == "INVALID" && getS(rec + ".STAT") == stat;
    }
    // All outputs took the PLC's values: the first transfers are done.
    void waitForStart()
    {
        ASSERT_TRUE(waitFor([&] {
            return getD("ai:Level") == 42 && noAlarm("ao:Setpoint") && noAlarm("mbbo:Mode") &&
                   noAlarm("ao:Table3") && noAlarm("bo:Bit40") &&
                   noAlarm("bo:Switch") && noAlarm("mbboDirect:Pattern") && noAlarm("ao:Raw") &&
                   noAlarm("ao:Forced");
        }));
    }
};

} // namespace

TEST_F(EtherIpIoc, InputsOfEveryTypeReadTheirTagsElementsAndBits)
{
    startStandard();
    waitForStart();
    struct Case {
        const char *pv;
        double value;
    };
    const Case cases[] = {
        {"ai:Level", 42},       {"ai:Table7", 7},      {"ai:Table7E", 7},
        {"ai:Temp", 21.5},      {"ai:Slope", 22},      {"bi:Bit37", 1},
        {"bi:Bit1", 0},         {"mbbi:Word.RVAL", 15}, {"mbbiDirect:Word", 0x78},
        {"ao:Table3", 3},       {"bo:Bit40", 0},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(waitFor([&] { return getD(c.pv) == c.value; })) << c.pv << " " << getD(c.pv);
        // Cut at the first '.', so "mbbi:Word.RVAL" checks the alarm of mbbi:Word; a PV without
        // '.' stays whole.
        std::string rec = std::string(c.pv).substr(0, std::string(c.pv).find('.'));
        EXPECT_TRUE(noAlarm(rec)) << rec;
    }
    EXPECT_TRUE(waitFor([&] { return getS("si:Name") == "hello"; }));
    EXPECT_EQ(getArray("wf:Table", 10), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(getArray("wf:Counts", 8),
              (std::vector<double>{10, 11, 12, 13, 14, 15, 16, 17}));
    EXPECT_EQ(getArray("wf:Bytes", 4), (std::vector<double>{1, 2, 3, 4}));

    // Registrations: an index registers the whole array up to it, "E" only that element.
    PLC *plc = drvEtherIP_find_PLC("plc1");
    ASSERT_NE(plc, nullptr);
    std::vector<std::pair<std::string, size_t>> tags;
    // Collects each tag of plc1 with the element count it was registered for; elementsOf gives 0
    // for a tag not found.
    for (ScanList *l = DLL_first(ScanList, &plc->scanlists); l; l = DLL_next(ScanList, l))
        for (TagInfo *t = DLL_first(TagInfo, &l->taginfos); t; t = DLL_next(TagInfo, t))
            tags.emplace_back(t->string_tag, t->elements);
    auto elementsOf = [&](const std::string &tag) -> size_t {
        for (auto &t : tags)
            if (t.first == tag)
                return t.second;
        return 0;
    };
    EXPECT_EQ(elementsOf("Table"), 10u);
    EXPECT_EQ(elementsOf("Table[7]"), 1u);
    EXPECT_EQ(elementsOf("Bits"), 2u);
    EXPECT_EQ(elementsOf("Word"), 1u);
}

TEST_F(EtherIpIoc, ReadsThatCannotBeServedAlarm)
{
    startStandard();
    waitForStart();
    // Bits 30..33 reach into an element that was never registered.
    EXPECT_TRUE(waitFor([&] { return invalid("mbbi:Word30", "READ"); }));
    // REAL tag, LONG waveform.
    EXPECT_TRUE(waitFor([&] { return invalid("wf:TableAsLong", "READ"); }));
}

// The search resumes one character after each match, so overlapping matches count too.
size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST_F(EtherIpIoc, MisconfiguredRecordSaysSoOnceUntilItChanges)
{
    EIP_verbosity = 1;
    ErrlogSink sink;
    CapturedOutput err(CapturedOutput::Stderr);
    startStandard();
    waitForStart();
    // The misconfigured inputs process at every transfer, the output at its own callback.
    const std::string bits = "EIP get_bits(mbbi:Word30), element 1 failed";
    // Exactly one line although mbbi:Word30 is processed again at every transfer.
    EXPECT_TRUE(waitFor([&] { return occurrences(sink.text(), bits) == 1; }));
    // Three writes to ao:Text, each of which fails with a WRITE alarm.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(putD("ao:Text", 3 + i), 0);
    // Waits until the simulator has at least 10 more requests, giving the records many passes in
    // which to repeat a message.
    auto someTransfers = [&] {
        const size_t transfers = sim().requests().size();
        EXPECT_TRUE(waitFor([&] { return sim().requests().size() >= transfers + 10; }));
    };
    someTransfers();
    EXPECT_TRUE(invalid("mbbi:Word30", "READ"));
    EXPECT_TRUE(invalid("wf:TableAsLong", "READ"));
    EXPECT_TRUE(invalid("ao:Text", "WRITE"));
    // A changed link is news again, even when it says the same.
    ASSERT_EQ(putS("mbbi:Word30.INP", "@plc1 Word B 31"), 0);
    devEtherIP_sync();
    EXPECT_TRUE(waitFor([&] { return occurrences(sink.text(), bits) == 2; }));
    someTransfers();
    const std::string said = err.take();
    const std::string logged = sink.text();
    // Over all those passes the read errors appear once each per link, and the three failed writes
    // print "unknown type" once.
    EXPECT_EQ(occurrences(logged, bits), 2u) << logged;
    EXPECT_EQ(occurrences(logged, "FTVL==DOUBLE"), 1u) << logged;
    EXPECT_EQ(occurrences(said, "unknown type"), 1u) << said;
}

TEST_F(EtherIpIoc, IoIntrInputsFollowEachTransfer)
{
    startStandard();
    waitForStart();
    setPlc("Level", "43");
    setPlc("Temp", "-3.5");
    // String values are written quoted for the simulator.
    setPlc("Name", "\"changed\"");
    setPlc("Bits", "0 0");
    EXPECT_TRUE(waitFor([&] { return getD("ai:Level") == 43; }));
    EXPECT_TRUE(waitFor([&] { return getD("ai:Temp") == -3.5; }));
    EXPECT_TRUE(waitFor([&] { return getS("si:Name") == "changed"; }));
    EXPECT_TRUE(waitFor([&] { return getD("bi:Bit37") == 0; }));
}

TEST_F(EtherIpIoc, OutputsStartFromThePlcAndWriteTheirValues)
{
    startStandard();
    waitForStart();
    // Outputs hold the PLC's values from the start without anything written to them.
    EXPECT_EQ(getD("ao:Setpoint"), 1.5);
    EXPECT_EQ(getD("ao:Raw"), 50);
    EXPECT_EQ(getD("mbbo:Mode"), 2);
    EXPECT_EQ(getD("mbboDirect:Pattern"), 0xF0);

    struct Case {
        const char *pv;
        double value;
        std::function<bool()> atPlc;
    };
    // Raw reaches the PLC doubled (30 gives 60). Pattern lands from bit 4 up: 0x3C << 4 = 0x3C0,
    // with the low nibble 0xF kept, gives 0x03CF. Bit40 is bit 8 of Bits element 1: 0x100 joins
    // the 0x20 read as Bit37, giving 0x120.
    const Case cases[] = {
        {"ao:Setpoint", 3.25, [&] { return plcReal("Setpoint") == 3.25; }},
        {"ao:Raw", 30, [&] { return plcDint("Raw") == 60; }},
        {"bo:Switch", 1, [&] { return plcDint("Switch") == 1; }},
        {"mbbo:Mode", 5, [&] { return plcDint("Mode") == 5; }},
        {"mbboDirect:Pattern", 0x3C, [&] { return plcDint("Pattern") == 0x03CF; }},
        {"ao:Table3", 33, [&] { return plcReal("Table", 0, 3) == 33; }},
        {"bo:Bit40", 1, [&] { return plcDint("Bits", 0, 1) == 0x120; }},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(putD(c.pv, c.value), 0) << c.pv;
        EXPECT_TRUE(waitFor(c.atPlc)) << c.pv;
        // PACT back to 0 means the asynchronous completion has run, so the alarm and value checks
        // see its result.
        EXPECT_TRUE(waitFor([&] { return getD(std::string(c.pv) + ".PACT") == 0; })) << c.pv;
        EXPECT_TRUE(noAlarm(c.pv)) << c.pv;
        EXPECT_EQ(getD(c.pv), c.value) << c.pv;
    }
    // Writing one element or bit leaves its neighbours as they were.
    for (size_t e : {0, 2, 4, 9})
        EXPECT_EQ(plcReal("Table", 0, e), double(e)) << e;
    // Bits element 0 is still 5, the value in which bi:Bit1 reads 0.
    EXPECT_EQ(plcDint("Bits", 0, 0), 5);
}

// A value equal to the tag's completes at once, so PACT is already 0 right after the put and no
// Write Data goes out.
TEST_F(EtherIpIoc, OutputEqualToItsTagCompletesWithoutAWrite)
{
    startStandard();
    waitForStart();
    size_t before = writesSent();
    ASSERT_EQ(putD("ao:Setpoint", 1.5), 0);
    EXPECT_EQ(getD("ao:Setpoint.PACT"), 0);
    EXPECT_TRUE(noAlarm("ao:Setpoint"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(writesSent(), before);
}

TEST_F(EtherIpIoc, OutputTakesAValueChangedInThePlc)
{
    startStandard();
    waitForStart();
    size_t before = writesSent();
    // Values changed in the PLC flow into the outputs without any write back, so the PLC keeps
    // 7.75.
    setPlc("Setpoint", "7.75");
    setPlc("Mode", "6");
    EXPECT_TRUE(waitFor([&] { return getD("ao:Setpoint") == 7.75; }));
    EXPECT_TRUE(waitFor([&] { return getD("mbbo:Mode") == 6; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(plcReal("Setpoint"), 7.75);
    EXPECT_EQ(writesSent(), before);
}

TEST_F(EtherIpIoc, ForcedOutputWritesItsValueBack)
{
    startStandard();
    waitForStart();
    ASSERT_EQ(putD("ao:Forced", 4.5), 0);
    ASSERT_TRUE(waitFor([&] { return plcReal("Forced") == 4.5; }));
    // Unlike the plain outputs above, the forced record does not take 9; it writes 4.5 again.
    setPlc("Forced", "9");
    // The record keeps its value and writes it again.
    ASSERT_TRUE(waitFor([&] { return plcReal("Forced") == 4.5; }));
    EXPECT_EQ(getD("ao:Forced"), 4.5);
    EXPECT_TRUE(noAlarm("ao:Forced"));
}

TEST_F(EtherIpIoc, OutputOnATagItCannotConvertAlarms)
{
    startStandard();
    waitForStart();
    ASSERT_EQ(putD("ao:Text", 3), 0);
    EXPECT_TRUE(invalid("ao:Text", "WRITE"));
}

TEST_F(EtherIpIoc, PlcThatGoesAwayAlarmsItsRecordsAndSendsNoFailedWrite)
{
    startStandard();
    waitForStart();
    ASSERT_EQ(putD("ao:Forced", 4.5), 0);
    ASSERT_TRUE(waitFor([&] { return plcReal("Forced") == 4.5 && noAlarm("ao:Forced"); }));
    // Reconnects are refused, and the next MultiRequest closes the connection once, so the PLC
    // stays away.
    sim().refuseConnections(true);
    Fault f;
    f.kind = Fault::close;
    f.service = S_CIP_MultiRequest;
    f.times = 1;
    sim().addFault(f);
    const size_t before = writesSent();
    // Accepted now, carried by the transfer that fails or reported failed when it is found.
    ASSERT_EQ(putD("ao:Setpoint", 8.5), 0);
    EXPECT_TRUE(waitFor([&] { return invalid("ai:Level", "READ"); }));
    EXPECT_TRUE(waitFor([&] { return invalid("ao:Setpoint", "WRITE"); }));
    EXPECT_TRUE(waitFor([&] { return getD("ao:Setpoint.PACT") == 0; }));
    // While the PLC is away a write is refused with an alarm.
    ASSERT_EQ(putD("bo:Switch", 1), 0);
    EXPECT_TRUE(invalid("bo:Switch", "WRITE"));
    ASSERT_EQ(putD("ao:Forced", 6.5), 0);
    EXPECT_TRUE(invalid("ao:Forced", "WRITE"));
    // The PLC's own logic moves the setpoint meanwhile.
    setPlc("Setpoint", "2.25");
    // Counted while the PLC is away, so the comparison below sees only writes after the reconnect.
    const size_t failed = writesSent() - before; // at most the one in the transfer that failed

    sim().refuseConnections(false);
    EXPECT_TRUE(waitFor([&] { return noAlarm("ai:Level") && noAlarm("ao:Setpoint"); }));
    EXPECT_TRUE(waitFor([&] { return noAlarm("bo:Switch"); }));
    // A write reported failed is not sent again: the PLC's value stands and the record takes it.
    EXPECT_EQ(plcReal("Setpoint"), 2.25);
    EXPECT_EQ(getD("ao:Setpoint"), 2.25);
    EXPECT_EQ(plcDint("Switch"), 0);
    EXPECT_EQ(getD("bo:Switch"), 0);
    // The newest value wins: a forced output writes the value written during the outage.
    EXPECT_TRUE(waitFor([&] { return plcReal("Forced") == 6.5 && noAlarm("ao:Forced"); }));
    // After the reconnect exactly one Write Data goes out: Forced's 6.5.
    EXPECT_EQ(writesSent() - before, failed + 1);
    EXPECT_TRUE(waitFor([&] { return getD("ai:Errors") >= 1; }));
}

TEST_F(EtherIpIoc, SeveralPlcsAndScanPeriods)
{
    startPlcs(2);
    ASSERT_FALSE(HasFatalFailure());
    // Both PLCs get the same records under prefixes a: and b:.
    startIoc({{"eipRecords.db", "P=a:,PLC=plc1"}, {"eipRecords.db", "P=b:,PLC=plc2"}});
    setPlc("Level", "1", 0);
    setPlc("Level", "2", 1);
    EXPECT_TRUE(waitFor([&] { return getD("a:ai:Level") == 1 && getD("b:ai:Level") == 2; }));
    for (const char *name : {"plc1", "plc2"}) {
        PLC *plc = drvEtherIP_find_PLC(name);
        ASSERT_NE(plc, nullptr);
        // Every tag is read at the default rate: the statistics records' slower SCAN does
        // not slow their tag down.
        for (ScanList *l = DLL_first(ScanList, &plc->scanlists); l; l = DLL_next(ScanList, l))
            for (TagInfo *t = DLL_first(TagInfo, &l->taginfos); t; t = DLL_next(TagInfo, t))
                EXPECT_EQ(l->period, 0.05) << t->string_tag;
        EXPECT_NE(plc->scan_task_id, nullptr);
    }
    // Report level 2 names each PLC with its simulator's address.
    CapturedOutput out(CapturedOutput::Stdout);
    ASSERT_EQ(iocshCmd("drvEtherIP_report 2"), 0);
    std::string text = out.take();
    EXPECT_NE(text.find("* PLC 'plc1', IP '" + sim(0).address() + "'"), std::string::npos);
    EXPECT_NE(text.find("* PLC 'plc2', IP '" + sim(1).address() + "'"), std::string::npos);
}

TEST_F(EtherIpIoc, ListsOfDifferentPeriodsRunAtTheirOwnRates)
{
    startPlcs(1);
    ASSERT_FALSE(HasFatalFailure());
    startIoc({{"eipPeriods.db", "PLC=plc1"}});
    PLC *plc = drvEtherIP_find_PLC("plc1");
    ASSERT_NE(plc, nullptr);
    ScanList *fast = nullptr, *slow = nullptr;
    for (ScanList *l = DLL_first(ScanList, &plc->scanlists); l; l = DLL_next(ScanList, l))
        (l->period == 0.02 ? fast : slow) = l;
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(slow, nullptr);
    EXPECT_EQ(slow->period, 0.5);
    // Count transfers of each list through the time of their last scan.
    std::vector<epicsTimeStamp> fastScans, slowScans;
    // Records each new, nonzero scan time once, so the vector sizes count the passes seen.
    auto note = [](std::vector<epicsTimeStamp> &v, const epicsTimeStamp &t) {
        if (t.secPastEpoch && (v.empty() || !epicsTimeEqual(&v.back(), &t)))
            v.push_back(t);
    };
    // Until the slow list has run three times (the bound only stops a hung thread).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slowScans.size() < 3 && std::chrono::steady_clock::now() < end) {
        // Read under the PLC lock, which the scan thread holds while it updates scan_time.
        epicsMutexLock(plc->lock);
        note(fastScans, fast->scan_time);
        note(slowScans, slow->scan_time);
        epicsMutexUnlock(plc->lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(slowScans.size(), 3u);
    // The fast list must have run more often than the slow one in the same span.
    EXPECT_GT(fastScans.size(), slowScans.size());
}

TEST_F(EtherIpIoc, ChangedLinkFollowsTheNewTag)
{
    startStandard();
    waitForStart();
    size_t connections = sim().connections();
    ASSERT_EQ(putS("ai:Level.INP", "@plc1 Temp"), 0);
    devEtherIP_sync();
    EXPECT_TRUE(waitFor([&] { return getD("ai:Level") == 21.5 && noAlarm("ai:Level"); }));
    // The new tag arrives through a connection made after the link change.
    EXPECT_GT(sim().connections(), connections);
    // An output moved to another tag writes there.
    ASSERT_EQ(putS("ao:Setpoint.OUT", "@plc1 Forced"), 0);
    devEtherIP_sync();
    // Setpoint takes Forced's PLC value of 2.5, and its write then goes to Forced, leaving
    // Setpoint at 1.5.
    EXPECT_TRUE(waitFor([&] { return getD("ao:Setpoint") == 2.5 && noAlarm("ao:Setpoint"); }));
    ASSERT_EQ(putD("ao:Setpoint", 6.5), 0);
    EXPECT_TRUE(waitFor([&] { return plcReal("Forced") == 6.5; }));
    EXPECT_EQ(plcReal("Setpoint"), 1.5);
    // A link that does not parse leaves the record without a tag, alarmed.
    ASSERT_EQ(putS("ai:Temp.INP", "@plc1 Temp B 40"), 0);
    devEtherIP_sync();
    EXPECT_TRUE(waitFor([&] { return invalid("ai:Temp", "READ"); }));
}

TEST_F(EtherIpIoc, LinkChangeDoesNotWaitForThePlcUnderTheRecordLock)
{
    startStandard();
    waitForStart();
    PLC *plc = drvEtherIP_find_PLC("plc1");
    ASSERT_NE(plc, nullptr);
    // Another thread holds the PLC lock, as the scan thread does for a whole pass.
    std::promise<void> held, release;
    // Holds the PLC lock until release is set, with held telling the main thread it has the lock.
    std::thread holder([&] {
        epicsMutexLock(plc->lock);
        held.set_value();
        release.get_future().wait();
        epicsMutexUnlock(plc->lock);
    });
    held.get_future().wait();
    auto change = std::async(std::launch::async, [&] {
        long status = putS("ao:Setpoint.OUT", "@plc1 Forced");
        status |= putD("ao:Setpoint.PROC", 1);
        return status;
    });
    // The link change and processing must return within 2 s while the lock is held by the other
    // thread.
    const bool returned = change.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    // Released before the assertion, so the holder thread is always joined.
    release.set_value();
    holder.join();
    ASSERT_TRUE(returned) << "the link change waited for the PLC lock under the record lock";
    EXPECT_EQ(change.get(), 0);
    devEtherIP_sync();
    EXPECT_TRUE(waitFor([&] { return getD("ao:Setpoint") == 2.5 && noAlarm("ao:Setpoint"); }));
}

TEST_F(EtherIpIoc, RefusedLinksSayWhy)
{
    startPlcs(1);
    ASSERT_FALSE(HasFatalFailure());
    ErrlogSink sink;
    startIoc({{"eipBadLinks.db", ""}});
    std::string text = sink.text();
    // One reason per refused record, as printed during startIoc.
    const char *expected[] = {
        "devEtherIP (bad:NoTag): Missing tag in link 'plc1'",
        "devEtherIP (bad:ScanFlag): Error in scan flag in link 'plc1 Level S abc'",
        "devEtherIP (bad:ScanEnd): Error in scan flag in link 'plc1 Level S'",
        "devEtherIP (bad:Bit32): Error in bit flag in link 'plc1 Level B 32'",
        "devEtherIP (bad:BitNeg): Error in bit flag in link 'plc1 Level B -1'",
        "devEtherIP (bad:Flag): Invalid flag 'ZAP' in link 'plc1 Level ZAP'",
        "devEtherIP (bad:Plc): unknown PLC 'nosuchplc'",
        "devEtherIP (bad:Index): malformed array tag in 'plc1 Table[x]'",
        "devEtherIP (bad:WfE): Array record cannot use 'E' flag ('plc1 Table[2] E')",
        "devEtherIP (bad:WfBit): cannot access bits for array records",
    };
    for (const char *e : expected)
        EXPECT_NE(text.find(e), std::string::npos) << e;
    // ok:Extra must not appear among the refusals.
    EXPECT_EQ(text.find("ok:Extra"), std::string::npos) << text;
    // Processing finds no tag; the record was INVALID from the start, so nothing is printed.
    vexaCaptureStdout();
    putD("bad:Plc.PROC", 1);
    std::string out = vexaGetCapturedStdout();
    EXPECT_EQ(out.find("no tag"), std::string::npos) << out;
    EXPECT_TRUE(invalid("bad:Plc", "READ"));
}

TEST_F(EtherIpIoc, TraceOfAnOutputThatWrites)
{
    startStandard();
    waitForStart();
    // TPRO turns on the record's trace for the write below; it is turned off before the output is
    // taken.
    ASSERT_EQ(putD("ao:Setpoint.TPRO", 1), 0);
    CapturedOutput trace(CapturedOutput::Stdout);
    ASSERT_EQ(putD("ao:Setpoint", 5.5), 0);
    ASSERT_TRUE(waitFor([&] { return getD("ao:Setpoint.PACT") == 0; }));
    putD("ao:Setpoint.TPRO", 0);
    std::string out = trace.take();
    EXPECT_NE(out.find("   link_text  : 'plc1 Setpoint'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("'ao:Setpoint': write 5.5!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("EIP check_ao_callback('ao:Setpoint'), pact=1\n"), std::string::npos);
    EXPECT_NE(out.find("'ao:Setpoint': written\n"), std::string::npos) << out;
}
