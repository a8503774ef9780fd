// The timing subroutines' field mappings, each routine called as its record calls it: the
// per-event-code tables of the aSub routines (and their refusal of a table typed otherwise),
// the pattern state and time diagnostics, the pattern simulator and its test routine.
#include <cmath>
#include <initializer_list>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "aSubRecord.h"
#include "alarm.h"
#include "drvEvr.h"
#include "evrTestSupport.h"
#include "longSubRecord.h"
#include "menuFtype.h"
#include "registryFunction.h"
#include "subsTestIoc.h"
#include "waveformRecord.h"

extern "C" int evrTest_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

using subsTest::Ioc;

// An aSub of either routine; its table comes from INPC.
std::string eventCodeRecord(const char *name, const char *routine, const char *types,
                            const char *inpc, bool init = true)
{
    std::string r = std::string("record(aSub, \"") + name + "\") {\n  field(SNAM, \"" + routine +
                    "\")\n";
    if (init)
        r += std::string("  field(INAM, \"") + routine + "Init\")\n";
    if (*inpc)
        r += std::string("  field(INPC, \"") + inpc + " NPP\")\n";
    return r + types + "}\n";
}

const char *const kOffsetTypes = R"(  field(FTA, "LONG")
  field(FTB, "LONG")
  field(FTC, "LONG")
  field(NOC, "256")
  field(FTD, "LONG")
  field(FTVA, "LONG")
)";
const char *const kDescTypes = R"(  field(FTA, "LONG")
  field(FTB, "STRING")
  field(FTC, "STRING")
  field(NOC, "256")
  field(FTVA, "STRING")
)";

std::string records()
{
    std::string db = R"(
record(waveform, "codes") {
  field(FTVL, "LONG")
  field(NELM, "256")
}
record(waveform, "descs") {
  field(FTVL, "STRING")
  field(NELM, "256")
}
record(ai, "down") {
}
)";
    db += eventCodeRecord("offset", "aSubEvOffset", kOffsetTypes, "codes");
    db += eventCodeRecord("offsetDown", "aSubEvOffset", kOffsetTypes, "down");
    db += eventCodeRecord("offsetNoLink", "aSubEvOffset", kOffsetTypes, "");
    db += eventCodeRecord("desc", "aSubEvDesc", kDescTypes, "descs");
    db += eventCodeRecord("descDown", "aSubEvDesc", kDescTypes, "down");
    // Typed otherwise than the routines read them: one field's setting replaced.
    struct Retyped {
        const char *name, *routine, *from, *to, *inpc;
        bool init;
    };
    const Retyped retyped[] = {
        {"offsetChar", "aSubEvOffset", "FTC, \"LONG\"", "FTC, \"CHAR\"", "codes", true},
        {"offsetShort", "aSubEvOffset", "NOC, \"256\"", "NOC, \"100\"", "codes", true},
        {"offsetCode", "aSubEvOffset", "FTA, \"LONG\"", "FTA, \"DOUBLE\"", "codes", true},
        {"offsetOut", "aSubEvOffset", "FTVA, \"LONG\"", "FTVA, \"SHORT\"", "codes", true},
        {"descChar", "aSubEvDesc", "FTC, \"STRING\"", "FTC, \"CHAR\"", "codes", true},
        {"descShort", "aSubEvDesc", "NOC, \"256\"", "NOC, \"10\"", "descs", true},
        {"descFallback", "aSubEvDesc", "FTB, \"STRING\"", "FTB, \"LONG\"", "down", true},
        {"descOut", "aSubEvDesc", "FTVA, \"STRING\"", "FTVA, \"CHAR\"", "descs", true},
        {"descNoInit", "aSubEvDesc", "FTC, \"STRING\"", "FTC, \"CHAR\"", "codes", false},
    };
    for (const Retyped &r : retyped) {
        std::string types = std::strcmp(r.routine, "aSubEvOffset") == 0 ? kOffsetTypes : kDescTypes;
        types.replace(types.find(r.from), std::strlen(r.from), r.to);
        db += eventCodeRecord(r.name, r.routine, types.c_str(), r.inpc, r.init);
    }
    return db;
}

epicsInt32 &longArg(void *field) { return *static_cast<epicsInt32 *>(field); }

class EvrSubroutines : public ::testing::Test {
protected:
    void SetUp() override
    {
        evrtest::freshTiming();
        const std::string path = VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR
                                 "/base/db:" VEXA_SOURCE_DIR "/timing/evrSupport:" VEXA_TEST_DIR;
        ioc_ = std::make_unique<Ioc>("evrTest.dbd", path, evrTest_registerRecordDeviceDriver,
                                     records());
        // The tables: code k has offset 1000 + k and the description "event k".
        auto *codes = Ioc::record<waveformRecord>("codes");
        auto *descs = Ioc::record<waveformRecord>("descs");
        for (int k = 0; k < 256; ++k) {
            static_cast<epicsInt32 *>(codes->bptr)[k] = 1000 + k;
            std::snprintf(static_cast<char *>(descs->bptr) + 40 * k, 40, "event %d", k);
        }
        codes->nord = descs->nord = 256;
        Ioc::process("codes");
        Ioc::process("descs");
        ASSERT_EQ(Ioc::getD("codes.SEVR"), NO_ALARM);
        ASSERT_EQ(Ioc::getD("down.SEVR"), INVALID_ALARM);
    }
    void TearDown() override { ioc_.reset(); }

    // A..D as the routine reads them (where typed so), VALA preset to a mark, then one
    // processing.
    static aSubRecord *runOffset(const char *name, epicsInt32 code, epicsInt32 enable)
    {
        auto *rec = Ioc::record<aSubRecord>(name);
        putLong(rec->a, rec->fta, code);
        putLong(rec->b, rec->ftb, enable);
        putLong(rec->d, rec->ftd, -7);
        putLong(rec->vala, rec->ftva, 12345);
        Ioc::process(name);
        return rec;
    }
    static aSubRecord *runDesc(const char *name, epicsInt32 code)
    {
        auto *rec = Ioc::record<aSubRecord>(name);
        putLong(rec->a, rec->fta, code);
        putString(rec->b, rec->ftb, "fallback");
        putString(rec->vala, rec->ftva, "mark");
        Ioc::process(name);
        return rec;
    }
    static void putLong(void *field, epicsEnum16 type, epicsInt32 v)
    {
        if (type == menuFtypeLONG)
            longArg(field) = v;
    }
    static void putString(void *field, epicsEnum16 type, const char *v)
    {
        if (type == menuFtypeSTRING)
            std::strcpy(static_cast<char *>(field), v);
    }

    std::unique_ptr<Ioc> ioc_;
};

TEST_F(EvrSubroutines, EventCodeOffsetsComeFromTheTableOnlyWhenAllIsWell)
{
    struct Case {
        const char *record;
        epicsInt32 code, enable, want;
    };
    // VALA = C[A] when INPC's source is not in alarm, B is non-zero and A is a code of the
    // table; D otherwise.
    const Case cases[] = {
        {"offset", 5, 1, 1005},    {"offset", 0, 1, 1000},     {"offset", 255, 1, 1255},
        {"offset", 5, 0, -7},      {"offset", 256, 1, -7},     {"offset", -1, 1, -7},
        {"offsetDown", 5, 1, -7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.record) + " code " + std::to_string(c.code));
        aSubRecord *rec = runOffset(c.record, c.code, c.enable);
        EXPECT_EQ(longArg(rec->vala), c.want);
    }
    // A source whose severity cannot be read: the message, and nothing written.
    ioc_->takeMessages();
    aSubRecord *rec = runOffset("offsetNoLink", 5, 1);
    EXPECT_EQ(longArg(rec->vala), 12345);
    EXPECT_NE(ioc_->takeMessages().find("offsetNoLink: CA connection serverity check error\n"),
              std::string::npos);
}

TEST_F(EvrSubroutines, EventCodeDescriptionsComeFromTheTableOrTheFallback)
{
    struct Case {
        const char *record;
        epicsInt32 code;
        const char *want;
    };
    // In alarm: B; otherwise entry A of the table, or "Unavailable" for a code outside it.
    const Case cases[] = {
        {"desc", 5, "event 5"},          {"desc", 255, "event 255"},
        {"desc", 300, "Unavailable"},    {"desc", 256, "Unavailable"},
        {"desc", -1, "Unavailable"},     {"descDown", 5, "fallback"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.record) + " code " + std::to_string(c.code));
        aSubRecord *rec = runDesc(c.record, c.code);
        EXPECT_STREQ(static_cast<char *>(rec->vala), c.want);
    }
}

// Also run under valgrind (evrRecordTest.valgrind): none of these reads outside an array.
TEST_F(EvrSubroutines, TablesTypedOtherwiseAreRefusedAndNeverReadPast)
{
    struct Case {
        const char *record;
        const char *message; // at initialisation, or at the first processing without INAM
    };
    const Case cases[] = {
        {"offsetChar", "aSubEvOffset (offsetChar): FTC is CHAR[256], needs LONG[256] or more; record refused\n"},
        {"offsetShort", "aSubEvOffset (offsetShort): FTC is LONG[100], needs LONG[256] or more; record refused\n"},
        {"offsetCode", "aSubEvOffset (offsetCode): FTA is DOUBLE[1], needs LONG[1] or more; record refused\n"},
        {"offsetOut", "aSubEvOffset (offsetOut): FTVA is SHORT[1], needs LONG[1] or more; record refused\n"},
        {"descChar", "aSubEvDesc (descChar): FTC is CHAR[256], needs STRING[256] or more; record refused\n"},
        {"descShort", "aSubEvDesc (descShort): FTC is STRING[10], needs STRING[256] or more; record refused\n"},
        {"descFallback", "aSubEvDesc (descFallback): FTB is LONG[1], needs STRING[1] or more; record refused\n"},
        {"descOut", "aSubEvDesc (descOut): FTVA is CHAR[1], needs STRING[1] or more; record refused\n"},
        {"descNoInit", "aSubEvDesc (descNoInit): FTC is CHAR[256], needs STRING[256] or more; record refused\n"},
    };
    std::string messages = ioc_->takeMessages(); // those of initialisation
    // Codes at the array's end and far beyond it, as a wrongly typed table would take them.
    for (epicsInt32 code : {7, 64, 255}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.record) + " code " + std::to_string(code));
            const bool offset = std::strncmp(c.record, "offset", 6) == 0;
            aSubRecord *rec = offset ? runOffset(c.record, code, 1) : runDesc(c.record, code);
            if (rec->ftva == menuFtypeLONG) {
                EXPECT_EQ(longArg(rec->vala), 12345);
            } else if (rec->ftva == menuFtypeSTRING) {
                EXPECT_STREQ(static_cast<char *>(rec->vala), "mark");
            }
            EXPECT_EQ(rec->stat, SOFT_ALARM);
            EXPECT_EQ(rec->sevr, INVALID_ALARM);
        }
        messages += ioc_->takeMessages();
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        const size_t at = messages.find(c.message);
        ASSERT_NE(at, std::string::npos) << messages;
        EXPECT_EQ(messages.find(c.message, at + 1), std::string::npos) << messages; // once
    }
}

using LongSubRoutine = long (*)(longSubRecord *);

LongSubRoutine routine(const char *name)
{
    auto f = reinterpret_cast<LongSubRoutine>(registryFunctionFind(name));
    EXPECT_NE(f, nullptr) << name;
    return f;
}

// A longSub field by its letter.
epicsUInt32 &field(longSubRecord &rec, char letter) { return (&rec.a)[letter - 'A']; }

struct FieldIs {
    char letter;
    epicsUInt32 value;
};

void expectFields(longSubRecord &rec, std::initializer_list<FieldIs> fields)
{
    for (const FieldIs &f : fields)
        EXPECT_EQ(field(rec, f.letter), f.value) << "field " << f.letter;
}

epicsUInt32 ticks(double usec) { return epicsUInt32(std::lround(usec * evrTicksPerUsec)); }

// Three processing cycles of a slot as the timing task times them: start intervals of 1000
// and 3000 us (the first start comes long after any earlier one, so it is not an interval),
// processing times 100, 300 and 200 us; on FIDUCIAL, lap delays 40, 20 and 30 us.
void timeSlotCycles(unsigned idx)
{
    const double lap[] = {40, 20, 30}, proc[] = {100, 300, 200}, gap[] = {0, 1000, 3000};
    evrtest::timeBaseAdvance(0x40000000);
    for (int i = 0; i < 3; ++i) {
        if (i)
            evrtest::timeBaseAdvance(ticks(gap[i]) - ticks(proc[i - 1]));
        evrMessageStart(idx);
        evrtest::timeBaseAdvance(ticks(lap[i]));
        evrMessageLap(idx);
        evrtest::timeBaseAdvance(ticks(proc[i]) - ticks(lap[i]));
        evrMessageEnd(idx);
    }
}

// The event clock's counts (119 MHz, plus 33 on the way) for start times in us.
void clockCounts(unsigned idx, std::initializer_list<epicsUInt32> usec)
{
    for (epicsUInt32 us : usec)
        evrMessageClockCounter(idx, us * 119 - 33);
}

TEST_F(EvrSubroutines, TimeDiagnosticsShowThePipelineAndTheFiducialSlot)
{
    evrTimeCountsReset();
    // Pulses repeating and skipping identifiers, and invalid patterns, for distinct counts.
    const epicsUInt32 ids[] = {10, 11, 12, 13, 13, 13, 13, 20, 21, 22, 22, 23, 30, 31, 32, 40, 41, 42};
    double ms = 0;
    for (epicsUInt32 id : ids) {
        evrtest::writePattern(evrtest::patternNow(id, ms += 2.8));
        evrtest::fiducial();
    }
    evrMessageCountReset(EVR_MESSAGE_FIDUCIAL);
    evrMessageCountReset(EVR_MESSAGE_PATTERN);
    timeSlotCycles(EVR_MESSAGE_FIDUCIAL);
    for (int i = 0; i < 4; ++i)
        evrMessageNoDataError(EVR_MESSAGE_FIDUCIAL);
    clockCounts(EVR_MESSAGE_FIDUCIAL, {500, 700, 600});
    clockCounts(EVR_MESSAGE_PATTERN, {10, 30, 20});
    for (int depth : {5, 9, 2})
        evrMessageQ(EVR_MESSAGE_FIDUCIAL, depth);
    evrTimeCounts_ts tc{};
    ASSERT_EQ(evrTimeCounts(&tc), 0);
    // Distinct, so that a field showing another counter is seen.
    ASSERT_NE(tc.msgCount, tc.samePulseCount);
    ASSERT_NE(tc.samePulseCount, tc.skipPulseCount);
    ASSERT_NE(tc.skipPulseCount, tc.pulseErrCount);
    ASSERT_NE(tc.msgCount, tc.pulseErrCount);
    ASSERT_NE(tc.samePulseCount, 0u);
    ASSERT_NE(tc.skipPulseCount, 0u);

    longSubRecord rec{};
    ASSERT_EQ(routine("evrTimeDiag")(&rec), 0);
    EXPECT_EQ(rec.val, tc.fiducialStatus);
    expectFields(rec, {{'M', tc.msgCount}, {'N', 0}, {'O', tc.samePulseCount},
                       {'P', tc.skipPulseCount}, {'S', tc.pulseErrCount},
                       {'T', 3}, {'U', 0}, {'Y', 4}, {'V', 1000}, {'W', 3000}, {'X', 200},
                       {'Z', 300}, {'A', 30}, {'B', 20}, {'C', 40}, {'D', 600}, {'E', 500},
                       {'F', 700}, {'J', 2}, {'K', 9}, {'G', 20}, {'H', 10}, {'I', 30},
                       {'R', 0}});

    // R: the pipeline counters and the FIDUCIAL slot's start afresh.
    rec.r = 1;
    ASSERT_EQ(routine("evrTimeDiag")(&rec), 0);
    EXPECT_EQ(rec.r, 0u);
    ASSERT_EQ(evrTimeCounts(&tc), 0);
    EXPECT_EQ(tc.msgCount + tc.samePulseCount + tc.skipPulseCount + tc.pulseErrCount, 0u);
    epicsUInt32 upd, roll, over, noData, wr, cs, smin, smax, avg, max;
    evrMessageCounts(EVR_MESSAGE_FIDUCIAL, &upd, &roll, &over, &noData, &wr, &cs, &smin, &smax,
                     &avg, &max);
    EXPECT_EQ(upd + noData + smax + max, 0u);
}

TEST_F(EvrSubroutines, PatternStateShowsReceptionAndThePatternSlot)
{
    evrPatternCountsReset();
    evrMessageCountReset(EVR_MESSAGE_PATTERN);
    double ms = 0;
    auto fiducialWith = [&](evrMessagePattern_ts p) {
        evrtest::writePattern(p);
        evrtest::fiducial();
    };
    epicsUInt32 id = 50;
    for (int i = 0; i < 2; ++i) { // synchronisation errors
        evrMessagePattern_ts p = evrtest::patternNow(id++, ms += 2.8);
        p.modifier_a[0] |= SYNC_ERROR;
        fiducialWith(p);
    }
    for (int i = 0; i < 3; ++i) { // invalid messages
        evrMessagePattern_ts p = evrtest::patternNow(id++, ms += 2.8);
        p.header_s.version = 2;
        fiducialWith(p);
    }
    fiducialWith(evrtest::patternNow(id++, ms += 2.8));
    for (int i = 0; i < 4; ++i) // 11 s off the clock
        fiducialWith(evrtest::patternNow(id++, 11000 + (ms += 2.8)));
    fiducialWith(evrtest::patternNow(id++, ms += 2.8));
    for (int i = 0; i < 5; ++i)
        evrtest::fiducialTimeout();
    for (int i = 0; i < 6; ++i)
        evrtest::fiducial(); // no data
    evrtest::ntpResult(1);
    evrtest::fiducial();
    evrtest::ntpResult(0);
    timeSlotCycles(EVR_MESSAGE_PATTERN);
    evrMessageCheckSumError(EVR_MESSAGE_PATTERN);
    evrMessageCheckSumError(EVR_MESSAGE_PATTERN);

    longSubRecord rec{};
    rec.a = 77;
    ASSERT_EQ(routine("evrPatternState")(&rec), 0);
    evrPatternCounts_ts pc{};
    evrPatternCounts(&pc);
    epicsUInt32 upd, roll, over, noData, wr, cs, smin, smax, avg, max;
    evrMessageCounts(EVR_MESSAGE_PATTERN, &upd, &roll, &over, &noData, &wr, &cs, &smin, &smax,
                     &avg, &max);
    EXPECT_EQ(rec.val, 77u);
    expectFields(rec, {{'D', 23}, {'E', 0}, {'F', 3}, {'C', 2}, {'J', 4}, {'N', 11}, {'O', 5},
                       {'Q', pc.invalidMPSCount}, {'R', 1}, {'G', 3}, {'H', 0}, {'I', over},
                       {'K', noData}, {'L', 0}, {'M', 2}, {'V', 1000}, {'W', 3000},
                       {'X', 200}, {'Z', 300}, {'B', 0}});
    EXPECT_GE(pc.invalidMPSCount, 19u); // every invalid pattern
    EXPECT_GE(noData, 7u);

    // B: reception's counters and the PATTERN slot's start afresh; the error count and the
    // clock's state stay.
    rec.b = 1;
    ASSERT_EQ(routine("evrPatternState")(&rec), 0);
    EXPECT_EQ(rec.b, 0u);
    const epicsUInt32 errCount = pc.patternErrCount;
    evrPatternCounts(&pc);
    EXPECT_EQ(pc.msgCount + pc.invalidErrCount + pc.syncErrCount + pc.invalidTimeCount +
                  pc.deltaTimeMax + pc.timeoutCount + pc.invalidMPSCount,
              0u);
    EXPECT_EQ(pc.patternErrCount, errCount);
    EXPECT_EQ(pc.ntpStatus, 1u);
    evrMessageCounts(EVR_MESSAGE_PATTERN, &upd, &roll, &over, &noData, &wr, &cs, &smin, &smax,
                     &avg, &max);
    EXPECT_EQ(upd + noData + cs + smax + max, 0u);
}

TEST_F(EvrSubroutines, PatternSimulatorSendsThePatternItsFieldsDescribe)
{
    struct Case {
        epicsUInt32 slotIn, slotOut;
    };
    // The time slot cycles 1..6.
    const Case cases[] = {{0, 1}, {1, 2}, {5, 6}, {6, 1}, {7, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slotIn);
        longSubRecord rec{};
        rec.c = c.slotIn;
        const epicsUInt32 words[] = {0x00010000, 0x11, 0x22, 0x1, 0x44, 0x55};
        for (int k = 0; k < 6; ++k)
            field(rec, char('D' + k)) = words[k];
        rec.k = 0x1ab;  // low byte into word 0
        rec.j = 0x21;   // beam code: (J << 8) AND 0x1f00 into word 0
        rec.l = 1234;   // pulse identifier
        epicsUInt32 u, r, o, noData0, w, cs, a, b, d, m;
        evrMessageCounts(EVR_MESSAGE_FIDUCIAL, &u, &r, &o, &noData0, &w, &cs, &a, &b, &d, &m);
        ASSERT_EQ(routine("evrPatternSim")(&rec), 0);
        EXPECT_EQ(rec.c, c.slotOut);
        // The fiducial is raised as the interrupt would; no timing task waits for it here.
        epicsUInt32 noData1;
        evrMessageCounts(EVR_MESSAGE_FIDUCIAL, &u, &r, &o, &noData1, &w, &cs, &a, &b, &d, &m);
        EXPECT_EQ(noData1, noData0 + 1);

        evrMessageStart(EVR_MESSAGE_FIDUCIAL); // latches the message sent
        evrMessage_tu msg{};
        ASSERT_EQ(evrMessageRead(EVR_MESSAGE_PATTERN, &msg), evrMessageOK);
        const evrMessagePattern_ts &p = msg.pattern_s;
        EXPECT_EQ(p.header_s.type, 1);
        EXPECT_EQ(p.header_s.version, 1);
        EXPECT_EQ(p.modifier_a[0], 0x00010000u | 0xabu | 0x100u);
        EXPECT_EQ(p.modifier_a[1], 0x11u);
        EXPECT_EQ(p.modifier_a[2], 0x22u);
        EXPECT_EQ(p.modifier_a[3], 0x1u | (c.slotOut << 29));
        EXPECT_EQ(p.modifier_a[4], 0x44u);
        EXPECT_EQ(p.modifier_a[5], 0x55u);
        EXPECT_EQ(PULSEID(p.time), 1234u);
        EXPECT_EQ(p.time.secPastEpoch, evrtest::clockNow().secPastEpoch);
        EXPECT_EQ(p.edefAvgDoneMask | p.edefMinorMask | p.edefMajorMask | p.edefInitMask, 0u);
    }
}

TEST_F(EvrSubroutines, PatternSimulatorTestRoutine)
{
    struct Case {
        const char *what;
        epicsUInt32 a, b, d, f, i, j, p, u, v, w;
        long status;
        epicsUInt32 val, q, c, pOut;
    };
    // C = J x I; U puts 10 in P; V clears P and gives 1; otherwise 1 when F holds every bit
    // of P; B = C with D = 0 gives 0 and Q = 1. W above 2 refuses, A = 0 does nothing more.
    const Case cases[] = {
        {"W above 2", 1, 0, 0, 7, 4, 3, 5, 0, 0, 3, -1, 0, 0, 99, 5},
        {"A zero", 0, 0, 0, 7, 4, 3, 5, 0, 0, 0, 0, 0, 0, 99, 5},
        {"P within F", 1, 0, 1, 7, 4, 3, 5, 0, 0, 2, 0, 1, 0, 12, 5},
        {"P not within F", 1, 0, 1, 4, 4, 3, 5, 0, 0, 0, 0, 0, 0, 12, 5},
        {"U: P is 10, within F", 1, 0, 1, 0xa, 4, 3, 5, 1, 0, 0, 0, 1, 0, 12, 10},
        {"U: P is 10, not within F", 1, 0, 1, 0x8, 4, 3, 5, 1, 0, 0, 0, 0, 0, 12, 10},
        {"V", 1, 0, 1, 0, 4, 3, 5, 1, 1, 0, 0, 1, 0, 12, 0},
        {"B equals C, D zero", 1, 12, 0, 7, 4, 3, 5, 0, 0, 0, 0, 0, 1, 12, 5},
        {"B equals C, D set", 1, 12, 1, 7, 4, 3, 5, 0, 0, 0, 0, 1, 0, 12, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        longSubRecord rec{};
        rec.a = c.a;
        rec.b = c.b;
        rec.d = c.d;
        rec.f = c.f;
        rec.i = c.i;
        rec.j = c.j;
        rec.p = c.p;
        rec.u = c.u;
        rec.v = c.v;
        rec.w = c.w;
        rec.c = 99;
        rec.q = 7;
        rec.val = 9;
        EXPECT_EQ(routine("evrPatternSimTest")(&rec), c.status);
        EXPECT_EQ(rec.val, c.val);
        EXPECT_EQ(rec.q, c.q);
        EXPECT_EQ(rec.c, c.c);
        EXPECT_EQ(rec.p, c.pOut);
    }
}

} // namespace
