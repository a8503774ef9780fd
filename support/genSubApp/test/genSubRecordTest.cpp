// The genSub record type in a running database: array allocation and its limits, routines
// bound by SNAM, re-bound by a put or through SUBL, typed array inputs and outputs through
// database links, alarms and the output copies kept for change detection.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "alarm.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "epicsExport.h"
#include "epicsThread.h"
#include "registryFunction.h"

#include "genSubRecord.h"
#include "genSubRecordPvt.h"
#include "subsTestIoc.h"

// Registrar handed to Ioc, which calls it on the freshly read base before any record is loaded, so
// the routines registered below can be found by name.
extern "C" int genSubTest_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

// Reset in SetUp before the IOC starts; tests read them to tell whether a routine ran and how
// often.
int initCalls = 0;
int processCalls = 0;

// Named only by gs in INAM, so a start-up that runs it once per record gives a count of exactly 1.
long gsTestInit(genSubRecord *) { ++initCalls; return 0; }

// VALA = 2 A, element by element, as far as both hold.
long gsTestDouble(genSubRecord *prec)
{
    ++processCalls;
    auto *in = static_cast<double *>(prec->a);
    auto *out = static_cast<double *>(prec->vala);
    // Bounded by both counts so a short input or output is never overrun; for gs both are 4, so
    // all four elements are doubled.
    for (epicsUInt32 i = 0; i < prec->noa && i < prec->nova; ++i)
        out[i] = 2 * in[i];
    return 0;
}

// Gives results unlike gsTestDouble's, so a re-bind shows in the values that reach VALA and dst.
long gsTestNegate(genSubRecord *prec)
{
    ++processCalls;
    auto *in = static_cast<double *>(prec->a);
    auto *out = static_cast<double *>(prec->vala);
    for (epicsUInt32 i = 0; i < prec->noa && i < prec->nova; ++i)
        out[i] = -in[i];
    return 0;
}

// Writes VALA before returning -1, so the test can see that a negative status still lets the
// outputs go out, while VAL takes the -1 and BRSV sets the severity.
long gsTestFail(genSubRecord *prec)
{
    ++processCalls;
    static_cast<double *>(prec->vala)[0] = 99;
    return -1;
}

// Named in UFB and UFVA; with NOB and NOVA of 2 the test expects 96 = 2 × 48 bytes, so the result
// is used as the size of one element.
long gsTestSize48(genSubRecord *) { return 48; }

} // namespace

extern "C" {
// Registration is what lets registryFunctionFind resolve the names in INAM, SNAM, UFB and UFVA,
// and the names the tests put into SNAM.
epicsRegisterFunction(gsTestInit);
epicsRegisterFunction(gsTestDouble);
epicsRegisterFunction(gsTestNegate);
epicsRegisterFunction(gsTestFail);
epicsRegisterFunction(gsTestSize48);
}

namespace {

using subsTest::Ioc;

// gs reads src and writes dst; fail, linked (named through the stringout), shapes, big, remote and
// nosub each hold one case of the tests below.
const char *const kRecords = R"(
record(waveform, "src") {
  field(FTVL, "DOUBLE")
  field(NELM, "4")
}
record(waveform, "dst") {
  field(FTVL, "DOUBLE")
  field(NELM, "4")
}
record(genSub, "gs") {
  field(INAM, "gsTestInit")
  field(SNAM, "gsTestDouble")
  field(INPA, "src NPP")
  field(NOA, "4")
  field(OUTA, "dst PP")
  field(NOVA, "4")
}
record(genSub, "fail") {
  field(SNAM, "gsTestFail")
  field(BRSV, "MAJOR")
  field(OUTA, "dst PP")
}
record(stringout, "name") {
  field(VAL, "gsTestDouble")
}
record(genSub, "linked") {
  field(LFLG, "READ")
  field(SUBL, "name")
  field(INPA, "src NPP")
  field(NOA, "4")
  field(NOVA, "4")
}
record(genSub, "shapes") {
  field(NOA, "0")
  field(UFB, "gsTestSize48")
  field(NOB, "2")
  field(UFVA, "gsTestSize48")
  field(NOVA, "2")
  field(FTVB, "DOUBLE")
  field(NOVB, "1000000")
  field(FTC, "STRING")
  field(INPC, "0.0")
  field(FTD, "LONG")
  field(INPD, "42")
}
record(genSub, "big") {
  field(SNAM, "gsTestDouble")
  field(FTVA, "DOUBLE")
  field(NOVA, "1250001")
  field(OUTA, "dst PP")
}
record(genSub, "remote") {
  field(SNAM, "gsTestDouble")
  field(INPA, "nowhere CA")
}
record(genSub, "nosub") {
  field(SNAM, "gsTestMissing")
}
)";

class GenSub : public ::testing::Test {
protected:
    // A fresh IOC per test, so puts, re-binds and alarms never carry over; the counters are
    // cleared first because gsTestInit runs during iocInit.
    void SetUp() override
    {
        initCalls = processCalls = 0;
        // Colon-separated search path on which genSubTest.dbd and the files it includes are looked
        // up.
        const std::string path = VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR
                                 "/base/db:" VEXA_SOURCE_DIR "/support/genSubApp:" VEXA_TEST_DIR;
        ioc_ = std::make_unique<Ioc>("genSubTest.dbd", path, genSubTest_registerRecordDeviceDriver,
                                     kRecords);
    }
    // Destroying the Ioc shuts the IOC down before the next test starts another.
    void TearDown() override { ioc_.reset(); }
    std::unique_ptr<Ioc> ioc_;
};

TEST_F(GenSub, StartUpAllocatesEveryArgument)
{
    EXPECT_DOUBLE_EQ(Ioc::getD("gs.VERS"), 1.6);
    EXPECT_EQ(initCalls, 1);
    auto *shapes = Ioc::record<genSubRecord>("shapes");
    struct Case {
        const char *what;
        epicsUInt32 count, expected;
    };
    // NOA 0 is raised to 1; the size routine's 48 bytes times 2 elements give 96; NOVB 1000000
    // DOUBLEs give 8000000 bytes, a size still accepted.
    const Case cases[] = {
        {"NOA 0 behaves as 1", shapes->noa, 1},
        {"size routine: 2 elements of 48 bytes", shapes->nob, 96},
        {"size routine on an output", shapes->nova, 96},
        {"TOVA is the byte count", shapes->tova, 96},
        {"8 000 000 bytes are allowed", shapes->tovb, 8000000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.count, c.expected) << c.what;
    EXPECT_EQ(shapes->ftb, DBF_CHAR);
    EXPECT_EQ(shapes->ftva, DBF_CHAR);
    EXPECT_NE(shapes->ovla, nullptr);
    // The STRING input C takes the constant "0.0" and holds one blank.
    EXPECT_STREQ(static_cast<char *>(shapes->c), " ") << "a zero text stands for no name";
    EXPECT_EQ(*static_cast<epicsInt32 *>(shapes->d), 42);
}

TEST_F(GenSub, TooLargeArrayIsRefusedAndTheRecordStaysSafe)
{
    // 1250001 DOUBLE elements are 10000008 bytes, more than the 8000000 that shapes shows are
    // accepted; the refusal is printed to standard output during start-up.
    EXPECT_NE(ioc_->output.find("Link VALA - Array too large! 10000008 Bytes\n"),
              std::string::npos)
        << ioc_->output;
    auto *big = Ioc::record<genSubRecord>("big");
    EXPECT_EQ(big->vala, nullptr);
    // With no array behind it, VALA cannot even be addressed by name.
    EXPECT_FALSE(Ioc::exists("big.VALA"));
    // Processing neither reads nor writes the missing array.
    Ioc::process("big");
    // A refused array leaves the record unable to run its routine, and processing ends in INVALID
    // severity instead.
    EXPECT_EQ(processCalls, 0) << "the routine writes VALA, which big does not have";
    EXPECT_EQ(Ioc::getD("big.SEVR"), INVALID_ALARM);
}

TEST_F(GenSub, RoutineReadsArraysAndWritesThroughItsOutputLink)
{
    ASSERT_EQ(Ioc::putArray("src", {1, 2, 3, 4}), 0);
    Ioc::process("gs");
    EXPECT_EQ(processCalls, 1);
    EXPECT_EQ(Ioc::getArray("gs.VALA"), (std::vector<double>{2, 4, 6, 8}));
    EXPECT_EQ(Ioc::getArray("dst"), (std::vector<double>{2, 4, 6, 8}));
    // VAL holds the routine's return value, here 0.
    EXPECT_EQ(Ioc::getD("gs.VAL"), 0);
    EXPECT_EQ(Ioc::getD("gs.SEVR"), NO_ALARM);
    EXPECT_EQ(Ioc::record<genSubRecord>("gs")->udf, 0);
    // The copy kept for change detection follows the output.
    auto *gs = Ioc::record<genSubRecord>("gs");
    // OVLA is compared over TOVA bytes, the full allocated size of VALA.
    EXPECT_EQ(std::memcmp(gs->vala, gs->ovla, gs->tova), 0);
}

TEST_F(GenSub, NegativeStatusRaisesSoftAlarmAndStillWritesOutputs)
{
    Ioc::process("fail");
    // The -1 returned by gsTestFail lands in VAL.
    EXPECT_EQ(Ioc::getD("fail.VAL"), -1);
    EXPECT_EQ(Ioc::getD("fail.STAT"), SOFT_ALARM);
    EXPECT_EQ(Ioc::getD("fail.SEVR"), MAJOR_ALARM);
    EXPECT_EQ(Ioc::getArray("dst")[0], 99);
}

TEST_F(GenSub, RoutineIsHeldFullWidthAndSadrIsOnlyItsTag)
{
    auto *gs = Ioc::record<genSubRecord>("gs");
    auto bound = genSubBoundRoutine(gs);
    // genSubBoundRoutine gives the whole pointer, which must equal the registry entry for the name
    // in SNAM.
    ASSERT_EQ(reinterpret_cast<REGISTRYFUNCTION>(bound), registryFunctionFind("gsTestDouble"));
    EXPECT_NE(gs->sadr, 0);
    // SADR holds only the low 32 bits of that pointer, and is non-zero whenever a routine is
    // bound.
    EXPECT_EQ(static_cast<epicsUInt32>(gs->sadr),
              static_cast<epicsUInt32>(reinterpret_cast<std::uintptr_t>(bound)));
    Ioc::process("gs");
    // After processing, OSAD holds the same tag as SADR.
    EXPECT_EQ(gs->osad, gs->sadr);
}

TEST_F(GenSub, PutOfSnamRebindsTheRoutine)
{
    auto *gs = Ioc::record<genSubRecord>("gs");
    epicsInt32 before = gs->sadr;
    // A put to SNAM looks the name up at once and changes SADR along with the routine.
    ASSERT_EQ(Ioc::putS("gs.SNAM", "gsTestNegate"), 0);
    EXPECT_NE(gs->sadr, before);
    EXPECT_EQ(reinterpret_cast<REGISTRYFUNCTION>(genSubBoundRoutine(gs)),
              registryFunctionFind("gsTestNegate"));
    ASSERT_EQ(Ioc::putArray("src", {1, 2, 3, 4}), 0);
    Ioc::process("gs");
    EXPECT_EQ(Ioc::getArray("dst"), (std::vector<double>{-1, -2, -3, -4}));
}

TEST_F(GenSub, PutOfUnregisteredSnamIsRefusedAndTheOldRoutineKept)
{
    auto *gs = Ioc::record<genSubRecord>("gs");
    epicsInt32 before = gs->sadr;
    // The put returns S_db_BadSub, and SNAM, SADR and the bound routine keep their old values.
    EXPECT_EQ(Ioc::putS("gs.SNAM", "noSuchRoutine"), S_db_BadSub);
    EXPECT_EQ(Ioc::getS("gs.SNAM"), "gsTestDouble");
    EXPECT_EQ(gs->sadr, before);
    EXPECT_NE(ioc_->takeMessages().find("genSubRecord(special) registryFunctionFind failed"),
              std::string::npos);
    Ioc::process("gs");
    EXPECT_EQ(processCalls, 1);
}

TEST_F(GenSub, SublNamesTheRoutineAtEveryProcessing)
{
    // LFLG READ makes each processing read the routine name from SUBL, here the stringout "name";
    // ONAM shows the name that was read.
    auto *linked = Ioc::record<genSubRecord>("linked");
    ASSERT_EQ(Ioc::putArray("src", {1, 2, 3, 4}), 0);
    Ioc::process("linked");
    EXPECT_EQ(Ioc::getS("linked.ONAM"), "gsTestDouble");
    EXPECT_EQ(Ioc::getArray("linked.VALA"), (std::vector<double>{2, 4, 6, 8}));

    ASSERT_EQ(Ioc::putS("name", "gsTestNegate"), 0);
    Ioc::process("linked");
    EXPECT_EQ(Ioc::getS("linked.SNAM"), "gsTestNegate");
    EXPECT_EQ(Ioc::getArray("linked.VALA"), (std::vector<double>{-1, -2, -3, -4}));

    // An unregistered name is reported once; no routine runs under it.
    ioc_->takeMessages();
    ASSERT_EQ(Ioc::putS("name", "noSuchRoutine"), 0);
    processCalls = 0;
    Ioc::process("linked");
    EXPECT_NE(ioc_->takeMessages().find("genSubRecord(process) registryFunctionFind failed"),
              std::string::npos);
    EXPECT_EQ(processCalls, 0);
    // With no routine bound SADR is 0, matching the tag rule in genSubRecordPvt.h.
    EXPECT_EQ(genSubBoundRoutine(linked), nullptr);
    EXPECT_EQ(linked->sadr, 0);
    EXPECT_EQ(Ioc::getD("linked.SEVR"), INVALID_ALARM);

    // A registered name binds again.
    ASSERT_EQ(Ioc::putS("name", "gsTestDouble"), 0);
    Ioc::process("linked");
    EXPECT_EQ(processCalls, 1);
    EXPECT_EQ(Ioc::getD("linked.SEVR"), NO_ALARM);
}

TEST_F(GenSub, UnregisteredRoutineAtStartUpGivesStatusEveryProcessing)
{
    // messages holds what init_record logged for nosub's unregistered SNAM during start-up.
    EXPECT_NE(ioc_->messages.find("genSubRecord(init_record)"), std::string::npos);
    Ioc::process("nosub");
    // With no routine, processing puts S_db_BadSub into VAL and logs NO SUBROUTINE each time.
    EXPECT_EQ(Ioc::getD("nosub.VAL"), S_db_BadSub);
    EXPECT_NE(ioc_->takeMessages().find("genSubRecord(process) NO SUBROUTINE"),
              std::string::npos);
}

TEST_F(GenSub, ArrayPutsSetTheElementCountWithinWhatWasAllocated)
{
    // gs allocated 4 elements for A; a put of 2 sets NOA to 2 and a read returns just those.
    ASSERT_EQ(Ioc::putArray("gs.A", {5, 6}), 0);
    EXPECT_EQ(Ioc::record<genSubRecord>("gs")->noa, 2u);
    EXPECT_EQ(Ioc::getArray("gs.A"), (std::vector<double>{5, 6}));
}

TEST_F(GenSub, DisconnectedInputIsNamedWhenAsked)
{
    // The switch is global; it is cleared before any expectation so later processings, here and in
    // other tests, run without it.
    CHECKgensubLINKS = 1;
    // The report goes to standard output, not the error log.
    vexaCaptureStdout();
    Ioc::process("remote");
    std::string named = vexaGetCapturedStdout();
    CHECKgensubLINKS = 0;
    EXPECT_NE(named.find("genSub=\"remote\"" + std::string(61 - 6, ' ') +
                         ", Disconnected Link (A) to \"nowhere\"\n"),
              std::string::npos)
        << named;
    // A CA link to a record that does not exist cannot be read, and processing stops before the
    // routine.
    EXPECT_EQ(processCalls, 0) << "an input that cannot be read stops before the routine";

    // Without the switch nothing is said.
    vexaCaptureStdout();
    Ioc::process("remote");
    EXPECT_EQ(vexaGetCapturedStdout().find("Disconnected"), std::string::npos);

    // A constant input is not a link to anything and is never reported.
    CHECKgensubLINKS = 1;
    vexaCaptureStdout();
    Ioc::process("gs");
    std::string out = vexaGetCapturedStdout();
    CHECKgensubLINKS = 0;
    EXPECT_EQ(out.find("Disconnected"), std::string::npos) << out;
}

} // namespace

namespace {

// user is the std::atomic<int> counter handed to db_add_event; it is atomic because updates arrive
// on the event task's thread.
void countEvent(void *user, dbAddr *, int, db_field_log *)
{
    ++*static_cast<std::atomic<int> *>(user);
}

// Subscriptions to gs.VALA and, as a barrier, gs.DESC: once a DESC update arrives, every
// update posted before it has been delivered.
class GenSubPosts : public GenSub {
protected:
    // Each subscription's count lives in the fixture, and both are enabled so updates are queued
    // from then on.
    void SetUp() override
    {
        GenSub::SetUp();
        ctx_ = db_init_events();
        ASSERT_EQ(db_start_events(ctx_, "genSubTest", nullptr, nullptr, 10), DB_EVENT_OK);
        dbAddr vala = Ioc::addr("gs.VALA"), desc = Ioc::addr("gs.DESC");
        valaSub_ = db_add_event(ctx_, &vala, countEvent, &vala_, DBE_VALUE);
        descSub_ = db_add_event(ctx_, &desc, countEvent, &desc_, DBE_VALUE);
        db_event_enable(valaSub_);
        db_event_enable(descSub_);
    }
    // Subscriptions and the event context go before GenSub::TearDown destroys the IOC they belong
    // to.
    void TearDown() override
    {
        db_cancel_event(valaSub_);
        db_cancel_event(descSub_);
        db_close_events(ctx_);
        GenSub::TearDown();
    }
    // VALA updates delivered so far.
    int valaPosts()
    {
        // Each barrier text includes the current count, so it differs from the last one; waits at
        // most 2000 × 1 ms for its update.
        int before = desc_;
        Ioc::putS("gs.DESC", "barrier " + std::to_string(before));
        for (int i = 0; i < 2000 && desc_ == before; ++i)
            epicsThreadSleep(0.001);
        EXPECT_GT(desc_, before) << "barrier update never arrived";
        return vala_;
    }
    dbEventCtx ctx_ = nullptr;
    dbEventSubscription valaSub_ = nullptr, descSub_ = nullptr;
    // Written by countEvent on the event task, read by the test thread.
    std::atomic<int> vala_{0}, desc_{0};
};

TEST_F(GenSubPosts, OutputsArePostedAsEflgSays)
{
    // base absorbs whatever VALA updates arrived before the first processing.
    const int base = valaPosts();
    ASSERT_EQ(Ioc::putArray("src", {1, 2, 3, 4}), 0);
    Ioc::process("gs");
    EXPECT_EQ(valaPosts(), base + 1) << "ON CHANGE: a new content is posted";
    Ioc::process("gs");
    // Doubling the same src again gives the same VALA, and with EFLG at ON CHANGE no update is
    // posted.
    EXPECT_EQ(valaPosts(), base + 1) << "ON CHANGE: the routine ran, the content is the same";
    ASSERT_EQ(Ioc::putS("gs.EFLG", "ALWAYS"), 0);
    Ioc::process("gs");
    EXPECT_EQ(valaPosts(), base + 2) << "ALWAYS";
    ASSERT_EQ(Ioc::putS("gs.EFLG", "NEVER"), 0);
    ASSERT_EQ(Ioc::putArray("src", {4, 3, 2, 1}), 0);
    Ioc::process("gs");
    EXPECT_EQ(valaPosts(), base + 2) << "NEVER";
}

} // namespace
