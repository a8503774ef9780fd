// The er, erevent, event and bi supports in a running database over the simulated card.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <bspSim.h>

#include "capturedOutput.h"
#include "alarm.h"
#include "dbScan.h"
#include "drvMrfEr.h"
#include "simEvr.h"
#include "subsTestIoc.h"

// Registers the supports of mrfTest.dbd. It is handed to the Ioc in SetUp.
extern "C" int mrfTest_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

using subsTest::Ioc;

// ER0 programs card 0. ER0B is a second er on the same card and is refused, and ER9 names a card
// that is not configured. EV40 maps code 40, with output 0 and the VME interrupt, which
// StartupBindsTheCardAndProgramsIt expects as entry 0x8001. E40 is scanned on code 40 and
// forward-links E40N, which adds one to itself each time it processes.
const char *const kRecords = R"(
record(er, "ER0") {
  field(OUT, "#C0 S0")
  field(ENAB, "Enabled")
  field(OTP3, "Enabled")
  field(OT3P, "Inverted")
  field(OTL2, "Enabled")
  field(TRG4, "Enabled")
  field(OT1B, "Enabled")
  field(FPS2, "5")
  field(FPS3, "50")
  field(PRES, "7")
  field(RXVE, "Enabled")
}
record(er, "ER0B") {
  field(OUT, "#C0 S0")
}
record(er, "ER9") {
  field(OUT, "#C9 S0")
}
record(erevent, "EV40") {
  field(OUT, "#C0 S0")
  field(ENAB, "Enabled")
  field(ENM, "40")
  field(PINI, "YES")
  field(OUT0, "Enabled")
  field(VME, "Enabled")
}
record(event, "E40") {
  field(DTYP, "MRF Event Receiver")
  field(INP, "#C0 S40")
  field(SCAN, "I/O Intr")
  field(FLNK, "E40N")
}
record(calc, "E40N") {
  field(CALC, "A+1")
  field(INPA, "E40N NPP")
}
record(bi, "LINK") {
  field(DTYP, "MRF Event Receiver")
  field(INP, "#C0 S0")
}
)";

// Stands in for the timing layer, which requests the event's scan when the code arrives.
void requestScan(int card, epicsInt16 event, epicsUInt32)
{
    // Does nothing for an unknown card or a code without a scan list.
    ErCardStruct *c = ErGetCardStruct(card);
    if (c && c->IoScanPvt[event])
        scanIoRequest(c->IoScanPvt[event]);
}

// Polls every 1 ms up to 10000 times, about 10 s, then checks one last time.
template <class F> bool waitFor(F cond)
{
    for (int i = 0; i < 10000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

class ErDb : public ::testing::Test {
protected:
    // The card must be configured before the Ioc starts. ErConfigure is refused once ErDrvInit has
    // run (see RefusalsGiveMinusOneAndTheirText in drvMrfErTest.cpp). Its stdout is captured only
    // to keep it out of the test log.
    void SetUp() override
    {
        vexaCaptureStdout();
        int status = ErConfigure(0, 0x300000, 0x60, 4, ER_FORM_VME);
        vexaGetCapturedStdout();
        ASSERT_EQ(status, 0);
        c = ErGetCardStruct(0);
        ioc = std::make_unique<Ioc>("mrfTest.dbd", MRF_TEST_DBD_DIR, mrfTest_registerRecordDeviceDriver,
                                    kRecords);
    }
    // TearDown runs before the fixture's members are destroyed, so the Ioc goes down while the
    // simulated card still exists.
    void TearDown() override { ioc.reset(); }
    template <class R> R *rec(const char *name) { return Ioc::record<R>(name); }

    // Members are built at fixture construction, before SetUp, so the board is on the bus when
    // ErConfigure searches for it.
    simEvr::Card card{simEvr::Vme{5, 0x300000}};
    ErCardStruct *c = nullptr;
    std::unique_ptr<Ioc> ioc;
};

TEST_F(ErDb, StartupBindsTheCardAndProgramsIt)
{
    EXPECT_EQ(Ioc::getS("ER0.BUSD"), "VME Card 0, Slot 5, IRQ 4 (Vect 0x60)");
    EXPECT_EQ(c->pRec, Ioc::addr("ER0").precord);
    const std::string m = ioc->takeMessages();
    // Both refusals appear in the messages collected during startup.
    EXPECT_NE(m.find("ER0B devMrfEr::ErInitErRec() onlyone record allowed per card"), std::string::npos) << m;
    EXPECT_NE(m.find("ER9 devMrfEr::ErInitErRec() Invalid card number"), std::string::npos) << m;
    EXPECT_EQ(Ioc::getS("ER0B.BUSD"), "Unavailable");

    // EV40's entry at startup lands in RAM 1, which becomes the active RAM.
    EXPECT_EQ(card.activeRam(), 1);
    EXPECT_EQ(card.ram(1, 40), 0x8001);
    EXPECT_EQ(card.irqEnables() & 0x0A, 0x0A);
    auto &r = card.regs();
    EXPECT_EQ(r.get16(0x06), 1u << 3);            // pulse output 3
    EXPECT_EQ(r.get32(0x68) & (0x800u << 3), 0x800u << 3); // its polarity
    EXPECT_EQ(r.get16(0x08), 1u << 2);            // level output 2
    EXPECT_EQ(r.get16(0x0A), 1u << 4);            // trigger 4
    EXPECT_EQ(r.get16(0x24), 1u << 1);            // bus output 1
    EXPECT_EQ(r.get16(0x44), 5);                  // FP2
    // FPS3 was given 50 and the register stays 0.
    EXPECT_EQ(r.get16(0x46), 0);                  // FP3: 50 refused
    EXPECT_EQ(r.get16(0x2A), 7);
    EXPECT_EQ(card.control() & 0x8000, 0x8000);
    EXPECT_EQ(Ioc::getD("ER0.FPGV"), 0x1102);
    EXPECT_EQ(Ioc::getS("ER0.PLOK"), "OK");
}

// The new code is written into the other RAM, which becomes active and holds 41 but not 40. The
// driver's table entry for 40 is cleared.
TEST_F(ErDb, ChangingTheCodeMovesTheEntryThroughTheOtherRam)
{
    ASSERT_EQ(Ioc::putD("EV40.ENM", 41), 0);
    EXPECT_EQ(card.activeRam(), 2);
    EXPECT_EQ(card.ram(2, 41), 0x8001);
    EXPECT_EQ(card.ram(2, 40), 0);
    EXPECT_EQ(c->ErEventTab[40], 0);
    EXPECT_EQ(Ioc::getD("EV40.LENM"), 41);
}

// Cases run in order on the same record, each starting from the state the previous one left. OUT1
// adds bit 1, giving 0x8003. Disabling clears the entry and raises STATE/MINOR. Code 300 is out of
// range and raises HW_LIMIT/MAJOR with nothing mapped. A put of code 0 leaves the active RAM at 1
// with no alarm. Code 41 then maps 0x8003 at 41.
TEST_F(ErDb, EventProcessingTable)
{
    struct Case {
        const char *field;
        double value;
        int active;          // RAM active afterwards
        uint16_t entry40, entry41;
        epicsEnum16 stat, sevr;
    };
    const Case cases[] = {
        {"EV40.OUT1", 1, 2, 0x8003, 0, NO_ALARM, NO_ALARM},
        {"EV40.ENAB", 0, 1, 0, 0, STATE_ALARM, MINOR_ALARM},
        {"EV40.ENAB", 1, 2, 0x8003, 0, NO_ALARM, NO_ALARM},
        {"EV40.ENM", 300, 1, 0, 0, HW_LIMIT_ALARM, MAJOR_ALARM},
        {"EV40.ENM", 0, 1, 0, 0, NO_ALARM, NO_ALARM},
        {"EV40.ENM", 41, 2, 0, 0x8003, NO_ALARM, NO_ALARM},
    };
    for (const Case &k : cases) {
        ASSERT_EQ(Ioc::putD(k.field, k.value), 0) << k.field;
        auto *p = rec<dbCommon>("EV40");
        EXPECT_EQ(card.activeRam(), k.active) << k.field << " " << k.value;
        EXPECT_EQ(card.ram(k.active, 40), k.entry40) << k.field << " " << k.value;
        EXPECT_EQ(card.ram(k.active, 41), k.entry41) << k.field << " " << k.value;
        EXPECT_EQ(p->stat, k.stat) << k.field << " " << k.value;
        EXPECT_EQ(p->sevr, k.sevr) << k.field << " " << k.value;
    }
}

// Each round sends 40 and 41, and E40N must rise by exactly one per round, since only 40 scans
// E40. The final 50 ms sleep gives any late extra processing time to show up.
TEST_F(ErDb, EventRecordProcessesOncePerCode)
{
    ASSERT_EQ(ErRegisterEventHandler(0, requestScan), 0);
    for (int i = 1; i <= 3; ++i) {
        card.event(40);
        card.event(41);
        bspSim::interruptSync();
        ASSERT_TRUE(waitFor([&] { return Ioc::getD("E40N") >= i; })) << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Ioc::getD("E40N"), 3);
}

// The interrupt alone turns RXVE off, as read before processing. The first process shows Error and
// TAXI 1 and clears interrupt bit 0; the next process reads OK again.
TEST_F(ErDb, ReceiveViolationIsSeenByTheRecords)
{
    card.violation();
    bspSim::interruptSync();
    EXPECT_EQ(c->RxvioCount, 1u);
    EXPECT_EQ(Ioc::getS("ER0.RXVE"), "Disabled"); // switched off at the next process
    Ioc::process("ER0");
    EXPECT_EQ(Ioc::getS("ER0.PLOK"), "Error");
    EXPECT_EQ(Ioc::getD("ER0.TAXI"), 1);
    EXPECT_EQ(card.irqEnables() & 1, 0);
    Ioc::process("ER0");
    EXPECT_EQ(Ioc::getS("ER0.PLOK"), "OK");

    // With that interrupt off, LINK reads 0 on the first process after the violation and 1 on the
    // next.
    card.violation(); // interrupt off: the flag stays on the card
    Ioc::process("LINK");
    EXPECT_EQ(Ioc::getD("LINK"), 0);
    Ioc::process("LINK");
    EXPECT_EQ(Ioc::getD("LINK"), 1);

    // Writing RXVR clears TAXI, and RXVR itself reads back 0.
    ASSERT_EQ(Ioc::putD("ER0.RXVR", 1), 0);
    EXPECT_EQ(Ioc::getD("ER0.TAXI"), 0);
    EXPECT_EQ(Ioc::getD("ER0.RXVR"), 0);
}

// TPRO is set nonzero only for one process, then reset so later output is not traced.
TEST_F(ErDb, TraceNamesTheRecordType)
{
    struct Case {
        const char *rec, *text;
    };
    for (const Case &k : {Case{"ER0", "recEr::ErProc(ER0) entered\n"},
                          Case{"EV40", "recErEvent::ErEventProc(EV40) entered\n"}}) {
        ASSERT_EQ(Ioc::putD(std::string(k.rec) + ".TPRO", 11), 0) << k.rec;
        vexaCaptureStdout();
        Ioc::process(k.rec);
        const std::string out = vexaGetCapturedStdout();
        EXPECT_NE(out.find(k.text), std::string::npos) << out;
        ASSERT_EQ(Ioc::putD(std::string(k.rec) + ".TPRO", 0), 0) << k.rec;
    }
}

} // namespace
