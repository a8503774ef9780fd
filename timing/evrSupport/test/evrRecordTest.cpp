// The timing layer's records in a running database: the longSub record with its limit alarms
// and routines, the timing subroutines on the pipeline, and beam-synchronous averaging from
// an ao record's samples to a vyk record.
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "alarm.h"
#include "aoRecord.h"
#include "dbAccess.h"
#include "epicsExport.h"
#include "evrMessagePvt.h"
#include "evrTestSupport.h"
#include "longSubRecord.h"
#include "recSup.h"
#include "registryFunction.h"
#include "registryDeviceSupport.h"
#include "devSup.h"
#include "subsTestIoc.h"
#include "vyk.h"
#include "vykRecord.h"

extern "C" int evrTest_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

long nextStatus = 0;

// VAL = A; the status is whatever the test asks for.
long lsTestStatus(longSubRecord *prec)
{
    prec->val = prec->a;
    return nextStatus;
}

} // namespace

extern "C" {
epicsRegisterFunction(lsTestStatus);
}

namespace {

using subsTest::Ioc;

const char *const kRecords = R"(
record(longSub, "st") {
  field(SNAM, "lsTestStatus")
  field(HIHI, "100")
  field(HHSV, "MAJOR")
  field(LOW, "10")
  field(LSV, "MINOR")
  field(HYST, "5")
  field(MDEL, "-1")
}
record(longSub, "empty") {
}
record(longSub, "nowhere") {
  field(SNAM, "lsTestNowhere")
}
record(longSub, "bits") {
  field(SNAM, "evrModifier5Bits")
}
record(longSub, "mod5") {
  field(SNAM, "evrModifier5")
}
record(longSub, "trig") {
  field(SNAM, "lsubTrigSel")
  field(INAM, "lsubTrigSelInit")
  field(BRSV, "MAJOR")
}
record(longSub, "evsel") {
  field(SNAM, "lsubEvSel")
  field(BRSV, "MAJOR")
}
record(longSub, "pnet") {
  field(INAM, "evrPatternProcInit")
  field(SNAM, "evrPatternProc")
  field(X, "0")
}
record(longSub, "patternReader") {
  field(INAM, "evrPatternProcInit")
  field(SNAM, "evrPatternProc")
  field(X, "1")
}
record(longSub, "otherReader") {
  field(INAM, "evrPatternProcInit")
  field(SNAM, "evrPatternProc")
  field(X, "2")
}
record(longSub, "pattern") {
  field(SNAM, "evrPatternProc")
}
record(longSub, "time") {
  field(SNAM, "evrTimeProc")
  field(I, "1")
  field(J, "4")
}
record(sub, "rate") {
  field(SNAM, "evrTimeRate")
  field(E, "40")
  field(BRSV, "MAJOR")
}
record(ao, "src") {
  field(TSE, "-2")
}
record(ao, "bpm") {
  field(DTYP, "vyk")
  field(OUT, "@BPM1")
  field(DOL, "src NPP")
  field(OMSL, "closed_loop")
}
record(ao, "loose") {
  field(DTYP, "vyk")
  field(OUT, "@BPM1")
}
record(vyk, "avg") {
  field(DTYP, "vyk")
  field(INP, "@BPM1")
  field(EDEF, "4")
  field(SCAN, "I/O Intr")
  field(TSE, "-2")
}
record(vyk, "badEdef") {
  field(DTYP, "vyk")
  field(INP, "@BPM1")
  field(EDEF, "21")
}
)";

void feed(const evrMessagePattern_ts &p)
{
    evrtest::writePattern(p);
    evrtest::fiducial();
}

class EvrRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        nextStatus = 0;
        evrtest::freshTiming();
        ASSERT_EQ(vykInit(), 0);
        const std::string path = VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR
                                 "/base/db:" VEXA_SOURCE_DIR "/timing/evrSupport:" VEXA_TEST_DIR;
        ioc_ = std::make_unique<Ioc>("evrTest.dbd", path, evrTest_registerRecordDeviceDriver,
                                     kRecords);
    }
    void TearDown() override { ioc_.reset(); }
    std::unique_ptr<Ioc> ioc_;
};

TEST_F(EvrRecords, LongSubLimitAlarmsAreUnsignedWithHysteresis)
{
    struct Step {
        double value;
        epicsEnum16 stat, sevr;
    };
    // HIHI 100 and HYST 5: 96 keeps the alarm, 94 clears it; an unset HIGH (no severity)
    // hides nothing below it.
    const Step steps[] = {
        {100, HIHI_ALARM, MAJOR_ALARM}, {96, HIHI_ALARM, MAJOR_ALARM}, {94, NO_ALARM, NO_ALARM},
        {10, LOW_ALARM, MINOR_ALARM},   {14, LOW_ALARM, MINOR_ALARM},  {16, NO_ALARM, NO_ALARM},
        {4294967295.0, HIHI_ALARM, MAJOR_ALARM},
    };
    auto *st = Ioc::record<longSubRecord>("st");
    for (const Step &s : steps) {
        SCOPED_TRACE(s.value);
        ASSERT_EQ(Ioc::putD("st.A", s.value), 0);
        Ioc::process("st");
        EXPECT_EQ(st->val, static_cast<epicsUInt32>(s.value));
        EXPECT_EQ(st->stat, s.stat);
        EXPECT_EQ(st->sevr, s.sevr);
    }
}

TEST_F(EvrRecords, LongSubRoutineStatusAndMissingRoutines)
{
    auto *st = Ioc::record<longSubRecord>("st");
    ASSERT_EQ(Ioc::putS("st.BRSV", "MAJOR"), 0);
    ASSERT_EQ(Ioc::putD("st.A", 50), 0);
    nextStatus = -1;
    Ioc::process("st");
    EXPECT_EQ(st->stat, SOFT_ALARM);
    EXPECT_EQ(st->sevr, MAJOR_ALARM);
    // 1: the routine completes later; the record stays busy until it is called again.
    nextStatus = 1;
    Ioc::process("st");
    EXPECT_EQ(st->pact, 1);
    nextStatus = 0;
    st->a = 60; // not fetched again on completion
    dbScanLock(reinterpret_cast<dbCommon *>(st));
    reinterpret_cast<long (*)(longSubRecord *)>(st->rset->process)(st); // as a completion does
    dbScanUnlock(reinterpret_cast<dbCommon *>(st));
    EXPECT_EQ(st->pact, 0);
    EXPECT_EQ(st->val, 60u);

    EXPECT_NE(ioc_->messages.find("empty snam not specified"), std::string::npos);
    EXPECT_NE(ioc_->messages.find("recSub(init_record)"), std::string::npos);
    EXPECT_EQ(Ioc::record<longSubRecord>("empty")->pact, 1);
    Ioc::process("nowhere");
    EXPECT_EQ(Ioc::getD("nowhere.STAT"), BAD_SUB_ALARM);
}

TEST_F(EvrRecords, PatternReadersRegisterForTheMessageTheirXNames)
{
    // X = 0: PNET (16 bytes), X = 1: PATTERN (52 bytes); any other X registers nothing.
    EXPECT_EQ(evrMessageReader(EVR_MESSAGE_PNET), Ioc::addr("pnet").precord);
    EXPECT_EQ(evrMessageReader(EVR_MESSAGE_PATTERN), Ioc::addr("patternReader").precord);
    EXPECT_EQ(evrMessageReader(EVR_MESSAGE_DATA), nullptr);
    EXPECT_EQ(evrMessageReader(EVR_MESSAGE_FIDUCIAL), nullptr);
    EXPECT_EQ(ioc_->messages.find("evrPatternProcInit"), std::string::npos) << ioc_->messages;
}

TEST_F(EvrRecords, ModifierFiveAndInputSelection)
{
    ASSERT_EQ(Ioc::putD("bits.V", 0x80000005u), 0);
    Ioc::process("bits");
    auto *bits = Ioc::record<longSubRecord>("bits");
    EXPECT_EQ(bits->val, 0x80000005u);
    EXPECT_EQ(bits->u, 0x80000000u);
    for (int k = 0; k < 20; ++k)
        EXPECT_EQ((&bits->a)[k], (k == 0 || k == 2) ? 1u : 0u) << k;

    // VAL = (U AND 0xfff00000) OR the sum of (input k << k), inputs taken whole.
    struct Mod5 {
        epicsUInt32 a, c, d, t, u, want;
    } mod5Cases[] = {
        {1, 1, 2, 0, 0x80000123u, 0x80000000u | 1u | 4u | 16u}, // D = 2 spills into bit 4
        {0, 0, 0, 1, 0x00100000u, 0x00180000u},  // bit 19 beside U's bit 20
        {0, 0, 0, 3, 0x00100000u, 0x00180000u},  // T = 3 spills into U's bit 20: OR, not plus
        {0, 0, 0, 2, 0xfff00000u, 0xfff00000u},
    };
    auto *mod5 = Ioc::record<longSubRecord>("mod5");
    for (const Mod5 &m : mod5Cases) {
        mod5->a = m.a;
        mod5->c = m.c;
        mod5->d = m.d;
        mod5->t = m.t;
        mod5->u = m.u;
        Ioc::process("mod5");
        EXPECT_EQ(mod5->val, m.want) << std::hex << m.t << " " << m.u;
    }

    auto *trig = Ioc::record<longSubRecord>("trig");
    trig->k = 7;
    Ioc::process("trig");
    EXPECT_EQ(trig->val, 10u);
    trig->k = 0;
    trig->val = 3;
    Ioc::process("trig");
    EXPECT_EQ(trig->val, 3u); // all zero: left, and the record alarms
    EXPECT_EQ(trig->stat, SOFT_ALARM);

    struct Case {
        epicsUInt32 v, want;
        bool ok;
    } cases[] = {{0, 11, true}, {25, 36, true}, {26, 36, false}, {0xffffffff, 36, false}};
    auto *evsel = Ioc::record<longSubRecord>("evsel");
    for (int k = 0; k < 26; ++k)
        (&evsel->a)[k] = 11 + k;
    for (const Case &c : cases) {
        evsel->v = c.v;
        Ioc::process("evsel");
        EXPECT_EQ(evsel->val, c.want) << c.v;
        EXPECT_EQ(evsel->stat == NO_ALARM, c.ok) << c.v;
    }
}

TEST_F(EvrRecords, PatternTimeAndRateSubroutinesReadThePipeline)
{
    const evrMessagePattern_ts p = evrtest::patternNow(77, 0, 4);
    feed(p);
    feed(evrtest::patternNow(78, 2.8, 1));
    feed(evrtest::patternNow(79, 5.6, 4));
    Ioc::process("pattern");
    auto *pat = Ioc::record<longSubRecord>("pattern");
    EXPECT_EQ(pat->val, 0u);
    EXPECT_EQ(pat->l, 77u);
    EXPECT_EQ(pat->c, 4u);
    EXPECT_EQ(pat->m, p.time.secPastEpoch);
    EXPECT_EQ(pat->n, p.time.nsec);

    // Slot 4 is accepted (1 and 4); a refused pair is written back to the pair in force.
    auto *tim = Ioc::record<longSubRecord>("time");
    Ioc::process("time");
    EXPECT_EQ(tim->val, 0u);
    EXPECT_EQ(tim->l, 0u);
    tim->i = 2;
    tim->j = 6;
    Ioc::process("time");
    EXPECT_EQ(tim->i, 1u);
    EXPECT_EQ(tim->j, 4u);

    for (int i = 0; i < 240; ++i)
        evrTimeCount(40);
    Ioc::process("rate");
    EXPECT_EQ(Ioc::getD("rate.VAL"), 120);
    ASSERT_EQ(Ioc::putD("rate.E", 257), 0);
    EXPECT_EQ(Ioc::getD("rate.VAL"), 0);
    EXPECT_EQ(Ioc::getD("rate.SEVR"), MAJOR_ALARM);
}

// The ao record's samples stamped with the pulses of EDEF index 3: 1, 2 and 3, the last
// completing the average.
TEST_F(EvrRecords, SamplesOfAnEdefAreAveragedAndPublished)
{
    auto *src = Ioc::record<aoRecord>("src");
    auto *avg = Ioc::record<vykRecord>("avg");
    const epicsUInt32 edefBit = 1u << 3;
    evrMessagePattern_ts p[5];
    for (int i = 0; i < 5; ++i) {
        p[i] = evrtest::patternNow(100 + i, 2.8 * i);
        if (i < 3)
            p[i].modifier_a[4] |= edefBit;
    }
    p[2].edefAvgDoneMask = edefBit;
    feed(p[0]);
    feed(p[1]);

    // A sample that matches no EDEF pulse changes nothing.
    src->time = evrtest::clockNow();
    ASSERT_EQ(Ioc::putD("src.VAL", 9), 0);
    Ioc::process("bpm");
    EXPECT_EQ(Ioc::getD("bpm.SEVR"), NO_ALARM);

    for (int i = 0; i < 3; ++i) {
        feed(p[i + 2]); // pulse i is now the current one
        src->time = p[i].time;
        ASSERT_EQ(Ioc::putD("src.VAL", i + 1), 0);
        Ioc::process("bpm");
    }
    for (int i = 0; i < 500 && avg->cnt != 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dbScanLock(reinterpret_cast<dbCommon *>(avg));
    EXPECT_EQ(avg->cnt, 3);
    EXPECT_DOUBLE_EQ(avg->val, 2.0);
    EXPECT_NEAR(avg->rms, std::sqrt(2.6875 / 3), 1e-12);
    EXPECT_EQ(avg->time.secPastEpoch, p[2].time.secPastEpoch);
    EXPECT_EQ(avg->time.nsec, p[2].time.nsec);
    EXPECT_EQ(avg->rcnt, 3u);
    EXPECT_EQ(avg->sevr, NO_ALARM);
    dbScanUnlock(reinterpret_cast<dbCommon *>(avg));

    // The same pulse again averages nothing, but the pulse still completes the EDEF: an
    // empty average is published, counting the repeat.
    Ioc::process("bpm");
    for (int i = 0; i < 500 && avg->noch != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dbScanLock(reinterpret_cast<dbCommon *>(avg));
    EXPECT_EQ(avg->noch, 1u);
    EXPECT_EQ(avg->cnt, 0);
    EXPECT_EQ(avg->val, 0.0);
    EXPECT_EQ(avg->rcnt, 3u);
    EXPECT_EQ(avg->stat, SOFT_ALARM);
    EXPECT_EQ(avg->sevr, INVALID_ALARM);
    dbScanUnlock(reinterpret_cast<dbCommon *>(avg));
    // Nothing published since: a read gives zeros and a READ alarm.
    Ioc::process("avg");
    EXPECT_EQ(avg->cnt, 0);
    EXPECT_EQ(avg->stat, READ_ALARM);
    EXPECT_EQ(avg->sevr, INVALID_ALARM);

    // An ao whose DOL is no database link cannot stamp its sample.
    Ioc::process("loose");
    EXPECT_EQ(Ioc::getD("loose.STAT"), WRITE_ALARM);
    EXPECT_NE(ioc_->messages.find("init_vyk_record (badEdef): Invalid EDEF 21"),
              std::string::npos);
}

// A device that cannot be had is refused with the device library's no-memory status.
TEST_F(EvrRecords, ADeviceThatCannotBeHadIsRefusedAsNoMemory)
{
    for (const char *support : {"devVyk", "devAoVyk"}) {
        SCOPED_TRACE(support);
        dset *dset = registryDeviceSupportFind(support);
        ASSERT_NE(dset, nullptr);
        // An INST_IO link without its string: no device of that name can be found or made.
        alignas(vykRecord) alignas(aoRecord) char storage[sizeof(vykRecord) + sizeof(aoRecord)] = {};
        auto *prec = reinterpret_cast<dbCommon *>(storage);
        std::strcpy(prec->name, "nameless");
        DBLINK *plink = std::strcmp(support, "devVyk") == 0
                            ? &reinterpret_cast<vykRecord *>(storage)->inp
                            : &reinterpret_cast<aoRecord *>(storage)->out;
        plink->type = INST_IO;
        plink->value.instio.string = nullptr;
        ioc_->takeMessages();
        EXPECT_EQ(reinterpret_cast<long (*)(dbCommon *)>(dset->init_record)(prec), 34144272);
        EXPECT_NE(ioc_->takeMessages().find("init_record (nameless): cannot allocate DPVT\n"),
                  std::string::npos);
    }
}

} // namespace
