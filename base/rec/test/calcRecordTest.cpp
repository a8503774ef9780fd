// The calc group's record types in a running database: what operators rely on, as tables
// of inputs and the values, alarms and outputs they lead to.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "aSubRecord.h"
#include "alarm.h"
#include "dbEvent.h"
#include "epicsExport.h"
#include "subRecord.h"

#include "calcTestIoc.h"

// Subroutines the sub and aSub records call by name.
static long calcTestSubInit(subRecord *prec)
{
    // Sets C before any processing; with VAL expected to be 107, sub:add's A and B must sum to 7.
    prec->c = 100;
    return 0;
}
static long calcTestSubAdd(subRecord *prec)
{
    prec->val = prec->a + prec->b + prec->c;
    return 0;
}
// A negative status: the tests show it raises SOFT_ALARM at the record's BRSV severity, but only
// once UDF no longer outranks it.
static long calcTestSubFail(subRecord *) { return -1; }
// VALA = A * B element by element, VALB = the sum of VALA.
static long calcTestASub(aSubRecord *prec)
{
    // The casts fix the field types this expects: A and VALA as double arrays, B and VALB as
    // 32-bit integers (FTB reads back as LONG). Worked example: A = {1, 2, 3} with B = 3 gives
    // VALA = {3, 6, 9} and a sum of 18.
    auto *a = static_cast<double *>(prec->a);
    epicsInt32 b = *static_cast<epicsInt32 *>(prec->b);
    auto *out = static_cast<double *>(prec->vala);
    double sum = 0;
    // Loops over NEA, the number of elements actually put into A, not the array's capacity.
    for (epicsUInt32 i = 0; i < prec->nea; ++i) {
        out[i] = a[i] * b;
        sum += out[i];
    }
    // NEVA tells readers how many VALA elements hold data, so reading VALA gives three values, not
    // the whole array.
    prec->neva = prec->nea;
    *static_cast<epicsInt32 *>(prec->valb) = static_cast<epicsInt32>(sum);
    return 0;
}
static long calcTestASubNop(aSubRecord *) { return 0; }
// A non-zero status: as the ASubRecord tests check, the record stores it in VAL and writes none of
// its outputs.
static long calcTestASubFail(aSubRecord *) { return 3; }
// Registers each function under its own name, which is how SNAM, or a name read through SUBL,
// finds it; a name never registered is refused.
epicsRegisterFunction(calcTestSubInit);
epicsRegisterFunction(calcTestSubAdd);
epicsRegisterFunction(calcTestSubFail);
epicsRegisterFunction(calcTestASub);
epicsRegisterFunction(calcTestASubNop);
epicsRegisterFunction(calcTestASubFail);

namespace {

// Runs once for the whole program: the IOC starts before the first test and stops after the last.
// Every test therefore shares one database, and puts to fields such as CALC, ALG or SNAM carry
// into later tests.
class CalcIoc : public ::testing::Environment {
public:
    void SetUp() override { calcIocStart(); }
    void TearDown() override { calcIocStop(); }
};
// gtest takes ownership of the environment; initialising this namespace-scope pointer registers it
// before the tests run.
const auto *const calcIoc = ::testing::AddGlobalTestEnvironment(new CalcIoc);

// As an input, NaN leaves the record's value undefined and raises UDF_ALARM; in the IVOA table it
// marks a write expected to carry NaN.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// STAT and SEVR are read as doubles and compared with the alarm enum values; the record name is
// added to each failure message.
void expectAlarm(const std::string &rec, int stat, int sevr)
{
    EXPECT_EQ(getD(rec + ".STAT"), stat) << rec;
    EXPECT_EQ(getD(rec + ".SEVR"), sevr) << rec;
}

// ---------------------------------------------------------------------------------------
// calc

TEST(CalcRecord, ConstantInputsAreLoadedAndTheExpressionEvaluated)
{
    // The 5 comes from the constants and expression loaded with calc:expr. Later tests rewrite its
    // CALC, A and B, so this relies on running before them in the file's order.
    processRecord("calc:expr");
    EXPECT_EQ(getD("calc:expr.VAL"), 5);
    expectAlarm("calc:expr", NO_ALARM, NO_ALARM);
}

TEST(CalcRecord, ExpressionsWrittenAtRunTimeApplyAtOnce)
{
    // Each case gives an expression, the A and B to set first, and the VAL it must produce once
    // written.
    struct {
        const char *calc;
        double a, b, val;
    } cases[] = {
        {"A*B", 3, 4, 12},     {"A>B?A:B", 3, 4, 4}, {"MAX(A,B,10)", 3, 4, 10},
        {"(A+B)/2", 3, 4, 3.5}, {"VAL+1", 0, 0, 1}, {"B:=A*2;B+1", 3, 0, 7},
    };
    for (auto &c : cases) {
        // Each put processes with the expression in force until CALC changes last.
        ASSERT_EQ(putS("calc:expr.CALC", "0"), 0);
        ASSERT_EQ(putD("calc:expr.A", c.a), 0);
        ASSERT_EQ(putD("calc:expr.B", c.b), 0);
        ASSERT_EQ(putS("calc:expr.CALC", c.calc), 0) << c.calc;
        // Read straight after the put: the put to CALC processes the record synchronously, so VAL
        // already holds the new result.
        EXPECT_EQ(getD("calc:expr.VAL"), c.val) << c.calc;
    }
}

TEST(CalcRecord, AnInvalidExpressionIsRefusedAndTheOldOneKept)
{
    // A known valid expression, so each refused put can be checked to leave it in place.
    ASSERT_EQ(putS("calc:expr.CALC", "A-B"), 0);
    // A dangling operator, an unclosed parenthesis, a ? without :, an unknown name and a bare
    // comma list each fail to compile, so the put returns non-zero.
    for (const char *bad : {"A+", "(A", "A?B", "FOO", "1,2"}) {
        EXPECT_NE(putS("calc:expr.CALC", bad), 0) << bad;
        EXPECT_EQ(getS("calc:expr.CALC"), "A-B");
    }
    // Each put processes with A-B still in force: 9 - 4 = 5, and no alarm remains from the refused
    // puts.
    putD("calc:expr.A", 9);
    putD("calc:expr.B", 4);
    EXPECT_EQ(getD("calc:expr.VAL"), 5);
    expectAlarm("calc:expr", NO_ALARM, NO_ALARM);
}

TEST(CalcRecord, AnExpressionThatNeverCompiledRaisesACalcAlarm)
{
    // calc:bad's expression from the database never compiled, so processing cannot evaluate it and
    // raises CALC_ALARM at INVALID severity.
    processRecord("calc:bad");
    expectAlarm("calc:bad", CALC_ALARM, INVALID_ALARM);
}

TEST(CalcRecord, LimitAlarmsFollowTheValueWithHysteresis)
{
    // Each step puts A, which processes calc:alarm, then checks its alarm. The table implies
    // limits of HIGH 5, HIHI 10, LOW -5 and LOLO -10, with hysteresis. 4.5 keeps HIGH while 3.9
    // clears it, -4.2 keeps LOW, and -8.5 drops LOLO to LOW, so the hysteresis lies between 0.8
    // and 1.1. NaN raises UDF at INVALID, and 1 clears it.
    struct {
        double a;
        int stat, sevr;
    } steps[] = {
        {0, NO_ALARM, NO_ALARM},     {5, HIGH_ALARM, MINOR_ALARM},  {4.5, HIGH_ALARM, MINOR_ALARM},
        {3.9, NO_ALARM, NO_ALARM},   {10, HIHI_ALARM, MAJOR_ALARM}, {9.5, HIHI_ALARM, MAJOR_ALARM},
        {8.9, HIGH_ALARM, MINOR_ALARM}, {0, NO_ALARM, NO_ALARM},    {-5, LOW_ALARM, MINOR_ALARM},
        {-4.2, LOW_ALARM, MINOR_ALARM}, {-10, LOLO_ALARM, MAJOR_ALARM},
        {-9.2, LOLO_ALARM, MAJOR_ALARM}, {-8.5, LOW_ALARM, MINOR_ALARM}, {-3, NO_ALARM, NO_ALARM},
        {NaN, UDF_ALARM, INVALID_ALARM}, {1, NO_ALARM, NO_ALARM},
    };
    for (auto &s : steps) {
        putD("calc:alarm.A", s.a);
        SCOPED_TRACE("A = " + std::to_string(s.a));
        expectAlarm("calc:alarm", s.stat, s.sevr);
    }
}

TEST(CalcRecord, MonitorDeadbandDecidesWhichValuesArePosted)
{
    // Puts 0 before the table, whose first rows expect MLST to be 0. MLST moves only when VAL is
    // more than MDEL from it. From 0, the values 1 and 2 leave it and 2.5 moves it. 4 is only 1.5
    // from 2.5; 0 and then -2.1 each move it, so MDEL is at least 2 and below 2.1.
    putD("calc:mdel.A", 0);
    struct {
        double a, mlst;
    } steps[] = {{1, 0}, {2, 0}, {2.5, 2.5}, {4, 2.5}, {0, 0}, {-2.1, -2.1}};
    for (auto &s : steps) {
        putD("calc:mdel.A", s.a);
        EXPECT_EQ(getD("calc:mdel.MLST"), s.mlst) << "A = " << s.a;
    }
}

TEST(CalcRecord, InputLinksAreReadEachProcessing)
{
    // Makes calc:expr evaluate to 5, the term added in calc:links' expected value.
    putS("calc:expr.CALC", "A+B");
    putD("calc:expr.A", 2);
    putD("calc:expr.B", 3);
    double before = getD("calc:src.VAL");
    // Worked example: if calc:src was 2, the PP link processes it to 3 before the read, LA holds
    // 3, and calc:links gives 3 * 10 + 5 = 35.
    processRecord("calc:links");
    EXPECT_EQ(getD("calc:src.VAL"), before + 1);  // PP input processed first
    EXPECT_EQ(getD("calc:links.VAL"), (before + 1) * 10 + 5);
    EXPECT_EQ(getD("calc:links.LA"), before + 1);
}

// Counts the posts a subscription receives.
class PostCounter {
public:
    // Each counter opens its own event context, whose task, started here, calls onPost; counts
    // therefore change on another thread, which is why they are atomics.
    PostCounter()
    {
        ctx_ = db_init_events();
        db_start_events(ctx_, "calcTestMon", nullptr, nullptr, 50);
    }
    // Subscriptions are cancelled before the context that delivers them is closed.
    ~PostCounter()
    {
        for (auto s : subs_)
            db_cancel_event(s);
        db_close_events(ctx_);
    }
    // Subscribes to pv for the events in mask and returns the counter its posts increment. Each
    // counter sits behind a unique_ptr, so the address handed to the subscription stays fixed as
    // counts_ grows. The first pv watched becomes drain's sentinel, and an unknown name throws.
    std::atomic<int> &watch(const std::string &pv, unsigned mask)
    {
        counts_.emplace_back(std::make_unique<std::atomic<int>>(0));
        dbAddr a;
        if (dbNameToAddr(pv.c_str(), &a))
            throw std::runtime_error("no " + pv);
        dbEventSubscription s = db_add_event(ctx_, &a, onPost, counts_.back().get(), mask);
        // A new subscription delivers nothing until it is enabled.
        db_event_enable(s);
        subs_.push_back(s);
        return *counts_.back();
    }
    // Posts are delivered in order: once a change of the sentinel arrives, every post made
    // before it has been counted.
    void drain()
    {
        // Shared by every call and only ever increased, so each sentinel put is a new value and a
        // change to post.
        static double n = 0;
        // Needs at least one prior watch: the first counter is the sentinel's.
        std::atomic<int> &sentinel = *counts_.front();
        int before = sentinel;
        putD("mon:sentinel.A", ++n);
        // Fails the test if the sentinel's post does not arrive within waitFor's limit.
        ASSERT_TRUE(waitFor([&] { return sentinel > before; }));
    }

private:
    // arg is the counter address given to db_add_event.
    static void onPost(void *arg, dbAddr *, int, db_field_log *)
    {
        ++*static_cast<std::atomic<int> *>(arg);
    }
    dbEventCtx ctx_;
    std::vector<dbEventSubscription> subs_;
    // Owns the counters; each subscription in subs_ holds a pointer to one of them.
    std::vector<std::unique_ptr<std::atomic<int>>> counts_;
};

// Each row puts its inputs to a record's A and counts the posts seen for its mask. For mon:m2,
// once 2 has posted, 3 and 3.5 are within 1.5 of it and 5.1 is not.
TEST(CalcRecord, DeadbandsAndAlarmChangesDecidePosts)
{
    struct {
        const char *rec;
        unsigned mask;
        std::vector<double> inputs;
        int posts;
    } rows[] = {
        {"mon:m0", DBE_VALUE, {1, 1, 1, 2}, 2},          // MDEL 0: every change
        {"mon:m1", DBE_VALUE, {1, 1, 1}, 3},             // MDEL < 0: every processing
        {"mon:m2", DBE_VALUE, {1, 2, 3, 3.5, 5.1}, 2},   // only moves beyond 1.5
        {"mon:a1", DBE_LOG, {4, 4}, 2},                  // ADEL < 0
        {"mon:a1", DBE_VALUE, {4, 4, 7}, 0},             // inside MDEL
        {"mon:alarm", DBE_VALUE | DBE_ALARM, {1, 6, 7, 1}, 3},  // out of UDF, into and out of HIGH
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.rec);
        // A fresh counter per row, so counts start at zero and subscriptions end with the row.
        PostCounter counter;
        // Watched first, because drain uses the first counter as its sentinel.
        counter.watch("mon:sentinel", DBE_VALUE);
        std::atomic<int> &posts = counter.watch(r.rec, r.mask);
        for (double v : r.inputs)
            putD(std::string(r.rec) + ".A", v);
        // Counts are compared only after every post caused by the puts has been delivered.
        counter.drain();
        EXPECT_EQ(posts, r.posts);
    }
}

// ---------------------------------------------------------------------------------------
// calcout

TEST(CalcoutRecord, OutputOptionsDecideWhenOutIsWritten)
{
    // Row n matches record co:oopt<n> and its destination co:dst<n>, loaded by calcIocStart with
    // option n; writes holds the destination's write count after each input.
    struct {
        int n;
        const char *name;
        std::vector<double> inputs;
        std::vector<double> writes;  // writes counted after each input
    } rows[] = {
        {0, "Every Time", {1, 1, 0}, {1, 2, 3}},
        {1, "On Change", {1, 1, 0, 0, 2}, {1, 1, 2, 2, 3}},
        {2, "When Zero", {1, 0, 0, 2}, {0, 1, 2, 2}},
        {3, "When Non-zero", {1, 0, 3}, {1, 1, 2}},
        {4, "Transition To Zero", {1, 0, 0, 5, 0}, {0, 1, 1, 1, 2}},
        {5, "Transition To Non-zero", {0, 1, 2, 0, 3}, {0, 1, 1, 1, 2}},
    };
    for (auto &r : rows) {
        std::string rec = "co:oopt" + std::to_string(r.n);
        std::string dst = "co:dst" + std::to_string(r.n);
        EXPECT_EQ(getS(rec + ".OOPT"), r.name);
        // Worked example, Transition To Zero with inputs 1, 0, 0, 5, 0: only the changes 1 to 0
        // and 5 to 0 write, giving counts 0, 1, 1, 1, 2.
        for (size_t i = 0; i < r.inputs.size(); ++i) {
            putD(rec + ".A", r.inputs[i]);
            EXPECT_EQ(getD(dst + ".B"), r.writes[i]) << r.name << " after input " << i;
            // Before the first write the destination holds nothing from this record, so A is
            // compared with OVAL only afterwards.
            if (r.writes[i] > 0) {
                EXPECT_EQ(getD(dst + ".A"), getD(rec + ".OVAL")) << r.name;
            }
        }
    }
}

TEST(CalcoutRecord, UseOcalWritesTheOutputExpression)
{
    // VAL follows A, while OVAL comes from the OCAL expression "A*10", giving 40, which is the
    // value the output writes.
    putD("co:ocal.A", 4);
    EXPECT_EQ(getD("co:ocal.VAL"), 4);
    EXPECT_EQ(getD("co:ocal.OVAL"), 40);
    EXPECT_EQ(getD("co:docal.A"), 40);
    // A bad OCAL is refused and the old one kept; a good one processes the record at once, writing
    // 4 + 100.
    EXPECT_NE(putS("co:ocal.OCAL", "A*"), 0);
    EXPECT_EQ(getS("co:ocal.OCAL"), "A*10");
    ASSERT_EQ(putS("co:ocal.OCAL", "A+100"), 0);
    EXPECT_EQ(getD("co:docal.A"), 104);
    EXPECT_EQ(getD("co:ocal.OCLV"), 0);
}

TEST(CalcoutRecord, InvalidOutputActions)
{
    // Each row names an IVOA choice, whether a NaN input still leads to a write, and the value
    // that write carries.
    struct {
        const char *ivoa;
        bool written;
        double value;
    } rows[] = {
        {"Continue normally", true, NaN},
        {"Don't drive outputs", false, 0},
        {"Set output to IVOV", true, -7},
    };
    for (auto &r : rows) {
        ASSERT_EQ(putS("co:ivoa.IVOA", r.ivoa), 0);
        double writes = getD("co:divoa.B");
        // A NaN input makes the record invalid (UDF at INVALID); IVOA then decides what is
        // written: the NaN itself, nothing, or IVOV, which the table shows is -7.
        putD("co:ivoa.A", NaN);
        expectAlarm("co:ivoa", UDF_ALARM, INVALID_ALARM);
        EXPECT_EQ(getD("co:divoa.B"), writes + (r.written ? 1 : 0)) << r.ivoa;
        if (r.written && std::isnan(r.value)) {
            EXPECT_TRUE(std::isnan(getD("co:divoa.A"))) << r.ivoa;
        } else if (r.written) {
            EXPECT_EQ(getD("co:divoa.A"), r.value) << r.ivoa;
        }
        // Each row ends valid, so the next one starts from no alarm.
        putD("co:ivoa.A", 1);  // valid again
        expectAlarm("co:ivoa", NO_ALARM, NO_ALARM);
    }
}

TEST(CalcoutRecord, OutputDelayKeepsTheRecordBusyUntilTheWrite)
{
    double writes = getD("co:dodly.B");
    // The put computes 3, but ODLY defers the write: the record stays active with DLYA set and
    // nothing written yet.
    putD("co:odly.A", 3);
    EXPECT_EQ(getD("co:odly.PACT"), 1);
    EXPECT_EQ(getD("co:odly.DLYA"), 1);
    EXPECT_EQ(getD("co:dodly.B"), writes);
    // The delay ends in a callback, hence waitFor; after it the write lands and both PACT and DLYA
    // clear.
    ASSERT_TRUE(waitFor([&] { return getD("co:odly.PACT") == 0; }));
    EXPECT_EQ(getD("co:odly.DLYA"), 0);
    EXPECT_EQ(getD("co:dodly.B"), writes + 1);
    EXPECT_EQ(getD("co:dodly.A"), 3);
}

TEST(CalcoutRecord, OutputEventProcessesTheEventRecords)
{
    double count = getD("co:evcnt.VAL");
    // The output is written within the put, but the count rises only after callbacks run, so it is
    // polled.
    putD("co:oevt.A", 2);
    EXPECT_EQ(getD("co:doevt.A"), 2);
    ASSERT_TRUE(waitFor([&] { return getD("co:evcnt.VAL") == count + 1; }));
}

TEST(CalcoutRecord, AsyncSoftChannelWritesLocalLinks)
{
    // Even with this device support a local link completes within the put: the computed 10 is
    // already written and PACT is clear.
    EXPECT_EQ(getS("co:async.DTYP"), "Async Soft Channel");
    putD("co:async.A", 5);
    EXPECT_EQ(getD("co:dasync.A"), 10);
    EXPECT_EQ(getD("co:async.PACT"), 0);
}

TEST(CalcoutRecord, LinkStatesAreReported)
{
    // After processing, INAV, INBV and OUTV report each link's kind; B's constant link has loaded
    // 7.
    processRecord("co:links");
    EXPECT_EQ(getS("co:links.INAV"), "Local PV");
    EXPECT_EQ(getS("co:links.INBV"), "Constant");
    EXPECT_EQ(getS("co:links.OUTV"), "Constant");
    EXPECT_EQ(getD("co:links.B"), 7);
    // Links changed at run time are reported at the next processing.
    ASSERT_EQ(putS("co:links.INPA", "4.5"), 0);
    ASSERT_EQ(putS("co:links.INPB", "calc:expr"), 0);
    processRecord("co:links");
    EXPECT_EQ(getS("co:links.INAV"), "Constant");
    EXPECT_EQ(getS("co:links.INBV"), "Local PV");
    EXPECT_EQ(getD("co:links.VAL"), 4.5);
}

// ---------------------------------------------------------------------------------------
// seq

TEST(SeqRecord, SelectedGroupsAreWrittenInOrderAfterTheirDelays)
{
    // Per the table, seq:log.B's digits record which groups wrote and in what order, with group 0
    // showing as 9: All gives 9123, and groups 0 and 2 give 92. Specified writes group SELN +
    // OFFS, so 1 with offset 2 is group 3. Mask shifts SELN right by SHFT (left for -1) and bit i
    // selects group i: 5 with SHFT -1 is 10, which selects groups 1 and 3.
    struct {
        const char *selm;
        int seln, shft, offs;
        double log;
        int sevr;
    } rows[] = {
        {"All", 0, -1, 0, 9123, NO_ALARM},
        {"Specified", 2, -1, 0, 2, NO_ALARM},
        {"Specified", 0, -1, 0, 0, NO_ALARM},        // selects nothing
        {"Specified", 1, -1, 2, 3, NO_ALARM},        // with an offset
        {"Specified", 17, -1, 0, 0, INVALID_ALARM},
        {"Mask", 5, -1, 0, 13, NO_ALARM},            // bits 0 and 2 are groups 1 and 3
        {"Mask", 5, 0, 0, 92, NO_ALARM},             // groups 0 and 2
        {"Mask", 6, 1, 0, 91, NO_ALARM},             // 6 >> 1: groups 0 and 1
        {"Mask", 1, 16, 0, 0, INVALID_ALARM},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.selm) + " " + std::to_string(r.seln));
        // Clears the log, so B shows only this row's writes.
        putD("seq:log.A", 0);
        putD("seq:log.B", 0);
        ASSERT_EQ(putS("seq:s.SELM", r.selm), 0);
        putD("seq:s.SELN", r.seln);
        putD("seq:s.SHFT", r.shft);
        putD("seq:s.OFFS", r.offs);
        processRecord("seq:s");
        // Groups are written from callbacks, so each row waits until the record is no longer
        // active.
        ASSERT_TRUE(waitFor([] { return getD("seq:s.PACT") == 0; }));
        EXPECT_EQ(getD("seq:log.B"), r.log);
        EXPECT_EQ(getD("seq:s.SEVR"), r.sevr);
    }
}

TEST(SeqRecord, IsBusyWhileGroupsAreOutstanding)
{
    ASSERT_EQ(putS("seq:s.SELM", "All"), 0);
    putD("seq:log.A", 0);
    putD("seq:log.B", 0);
    processRecord("seq:s");
    // Even a zero delay runs from a callback, so the record is asynchronous.
    EXPECT_EQ(getD("seq:s.PACT"), 1);
    ASSERT_TRUE(waitFor([] { return getD("seq:s.PACT") == 0; }));
    EXPECT_EQ(getD("seq:log.B"), 9123);
    // DO3 keeps the value group 3 wrote.
    EXPECT_EQ(getD("seq:s.DO3"), 3);
}

// ---------------------------------------------------------------------------------------
// sel

TEST(SelRecord, SelectionModes)
{
    // The table shows Specified counting inputs from 0; SELN 4 names an input left NaN, which is
    // invalid just like the out-of-range 12.
    struct {
        const char *selm;
        int seln;
        double val;
        int sevr;
    } rows[] = {
        {"Specified", 0, 3, NO_ALARM},  {"Specified", 2, 4, NO_ALARM},
        {"High Signal", 0, 4, NO_ALARM}, {"Low Signal", 0, 1, NO_ALARM},
        {"Median Signal", 0, 3, NO_ALARM}, {"Specified", 12, 3, INVALID_ALARM},
        {"Specified", 4, 0, INVALID_ALARM},  // an unused input is NaN
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.selm) + " " + std::to_string(r.seln));
        ASSERT_EQ(putS("sel:s.SELM", r.selm), 0);
        putD("sel:s.SELN", r.seln);
        processRecord("sel:s");
        EXPECT_EQ(getD("sel:s.SEVR"), r.sevr);
        if (r.sevr == NO_ALARM) {
            EXPECT_EQ(getD("sel:s.VAL"), r.val);
        }
    }
}

TEST(SelRecord, IndexFromNvl)
{
    // SELN is read through NVL before the selection: 1 picks the input holding 20.
    processRecord("sel:nvl");
    EXPECT_EQ(getD("sel:nvl.SELN"), 1);
    EXPECT_EQ(getD("sel:nvl.VAL"), 20);
}

// ---------------------------------------------------------------------------------------
// compress

TEST(CompressRecord, ScalarAlgorithms)
{
    // The rows show pairs per output value: Low of (5, 3) and (8, 9) gives 3 and 8, Average gives
    // 4 and 8.5, and a lone 8 adds nothing. The circular buffer keeps the last four of six values.
    struct {
        const char *alg;
        std::vector<double> inputs;
        std::vector<double> buffer;
    } rows[] = {
        {"N to 1 Low Value", {5, 3, 8, 9}, {3, 8}},
        {"N to 1 High Value", {5, 3, 8, 9}, {5, 9}},
        {"N to 1 Average", {5, 3, 8, 9}, {4, 8.5}},
        {"N to 1 Average", {5, 3, 8}, {4}},  // a pair not yet complete adds nothing
        {"Circular Buffer", {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.alg);
        ASSERT_EQ(putS("cmp:scalar.ALG", r.alg), 0);  // resets
        EXPECT_EQ(getD("cmp:scalar.NUSE"), 0);
        for (double v : r.inputs) {
            // Each value goes into cmp:src, then cmp:scalar is processed to take it in.
            putD("cmp:src.A", v);
            processRecord("cmp:scalar");
        }
        EXPECT_EQ(getArray("cmp:scalar"), r.buffer);
    }
}

TEST(CompressRecord, ArrayAlgorithms)
{
    // N is the compression factor per array. N to 1 Median of 3 takes 2 from (3, 1, 2) and 5 from
    // (6, 5, 4). Average averages successive arrays element by element: (1 + 3) / 2 = 2. The
    // circular buffer of six keeps 2..7 after four values and then three.
    struct {
        const char *alg;
        int n;
        std::vector<std::vector<double>> inputs;
        std::vector<double> buffer;
    } rows[] = {
        {"N to 1 Low Value", 2, {{1, 2, 3, 4, 5, 6}}, {1, 3, 5}},
        {"N to 1 High Value", 2, {{1, 2, 3, 4, 5, 6}}, {2, 4, 6}},
        {"N to 1 Average", 2, {{1, 2, 3, 4, 5, 6}}, {1.5, 3.5, 5.5}},
        {"N to 1 Median", 3, {{3, 1, 2, 6, 5, 4}}, {2, 5}},
        {"Average", 2, {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}}, {2, 3, 4, 5, 6, 7}},
        {"Circular Buffer", 1, {{1, 2, 3, 4}, {5, 6, 7}}, {2, 3, 4, 5, 6, 7}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.alg);
        // N is set before ALG, and the ALG put resets the buffer, so rows do not mix.
        putD("cmp:array.N", r.n);
        ASSERT_EQ(putS("cmp:array.ALG", r.alg), 0);
        for (auto &in : r.inputs) {
            // Resets the source, so reading it back gives exactly the array just written.
            putD("cmp:asrc.RES", 1);
            ASSERT_EQ(putArray("cmp:asrc", in), 0);
            ASSERT_EQ(getArray("cmp:asrc"), in);
            processRecord("cmp:array");
        }
        EXPECT_EQ(getArray("cmp:array"), r.buffer);
    }
}

TEST(CompressRecord, LifoBufferingAndPartialBuffers)
{
    // LIFO reverses the read-out: the last four of six inputs come newest first.
    ASSERT_EQ(putS("cmp:scalar.ALG", "Circular Buffer"), 0);
    ASSERT_EQ(putS("cmp:scalar.BALG", "LIFO Buffer"), 0);
    for (double v : {1, 2, 3, 4, 5, 6}) {
        putD("cmp:src.A", v);
        processRecord("cmp:scalar");
    }
    EXPECT_EQ(getArray("cmp:scalar"), (std::vector<double>{6, 5, 4, 3}));

    putD("cmp:array.N", 2);
    ASSERT_EQ(putS("cmp:array.ALG", "N to 1 Average"), 0);
    // With PBUF YES a trailing partial group still counts: 1..5 in pairs gives 1.5, 3.5 and the
    // lone 5.
    ASSERT_EQ(putS("cmp:array.PBUF", "YES"), 0);
    putD("cmp:asrc.RES", 1);
    ASSERT_EQ(putArray("cmp:asrc", {1, 2, 3, 4, 5}), 0);
    processRecord("cmp:array");
    EXPECT_EQ(getArray("cmp:array"), (std::vector<double>{1.5, 3.5, 5}));
}

TEST(CompressRecord, ResetEmptiesTheBuffer)
{
    putS("cmp:scalar.ALG", "Circular Buffer");
    putD("cmp:src.A", 1);
    processRecord("cmp:scalar");
    EXPECT_EQ(getD("cmp:scalar.NUSE"), 1);
    // A put to RES empties the buffer: NUSE returns to 0 and reading gives no elements.
    putD("cmp:scalar.RES", 1);
    EXPECT_EQ(getD("cmp:scalar.NUSE"), 0);
    EXPECT_TRUE(getArray("cmp:scalar").empty());
}

// ---------------------------------------------------------------------------------------
// fanout and dfanout

TEST(FanoutRecord, SelectionModes)
{
    // processed is how much each fo:t<i> grows, one per processing. Specified processes link SELN
    // + OFFS, counted from 0. Mask shifts SELN right by SHFT (left when negative), and bit i
    // selects fo:t<i>: 12 >> 2 = 3 picks t0 and t1, 5 << 1 = 10 picks t1 and t3. SELN 20 and a
    // shift of -16 raise INVALID with nothing processed.
    struct {
        const char *selm;
        int seln, shft, offs;
        std::vector<int> processed;  // of fo:t0..t3
        int sevr;
    } rows[] = {
        {"All", 0, -1, 0, {1, 1, 1, 1}, NO_ALARM},
        {"Specified", 2, -1, 0, {0, 0, 1, 0}, NO_ALARM},
        {"Specified", 0, -1, 0, {1, 0, 0, 0}, NO_ALARM},
        {"Specified", 1, -1, 2, {0, 0, 0, 1}, NO_ALARM},
        {"Specified", 20, -1, 0, {0, 0, 0, 0}, INVALID_ALARM},
        {"Mask", 5, -1, 0, {0, 1, 0, 1}, NO_ALARM},
        {"Mask", 5, 0, 0, {1, 0, 1, 0}, NO_ALARM},
        {"Mask", 12, 2, 0, {1, 1, 0, 0}, NO_ALARM},
        {"Mask", 1, -16, 0, {0, 0, 0, 0}, INVALID_ALARM},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.selm) + " " + std::to_string(r.seln));
        double before[4];
        for (int i = 0; i < 4; ++i)
            before[i] = getD("fo:t" + std::to_string(i));
        ASSERT_EQ(putS("fo:f.SELM", r.selm), 0);
        putD("fo:f.SELN", r.seln);
        putD("fo:f.SHFT", r.shft);
        putD("fo:f.OFFS", r.offs);
        processRecord("fo:f");
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(getD("fo:t" + std::to_string(i)), before[i] + r.processed[i]) << i;
        EXPECT_EQ(getD("fo:f.SEVR"), r.sevr);
    }
}

TEST(DfanoutRecord, SelectionModes)
{
    // Specified counts outputs from 1, so 2 writes B and 0 writes nothing; Mask bit i writes
    // output i + 1, so 5 writes A and C. SELN 9 and mask 256 raise INVALID with nothing written.
    struct {
        const char *selm;
        int seln;
        std::vector<double> fields;  // df:t.A..D after writing 7
        int sevr;
    } rows[] = {
        {"All", 0, {7, 7, 7, 7}, NO_ALARM},
        {"Specified", 2, {0, 7, 0, 0}, NO_ALARM},
        {"Specified", 0, {0, 0, 0, 0}, NO_ALARM},
        {"Specified", 9, {0, 0, 0, 0}, INVALID_ALARM},
        {"Mask", 5, {7, 0, 7, 0}, NO_ALARM},
        {"Mask", 256, {0, 0, 0, 0}, INVALID_ALARM},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.selm) + " " + std::to_string(r.seln));
        // Zeroes the targets, so only this row's writes show.
        for (const char *f : {"A", "B", "C", "D"})
            putD(std::string("df:t.") + f, 0);
        ASSERT_EQ(putS("df:d.SELM", r.selm), 0);
        putD("df:d.SELN", r.seln);
        putD("df:d.VAL", 7);  // pp: processes
        const char *names[] = {"A", "B", "C", "D"};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(getD(std::string("df:t.") + names[i]), r.fields[i]) << names[i];
        EXPECT_EQ(getD("df:d.SEVR"), r.sevr);
    }
}

TEST(DfanoutRecord, ClosedLoopReadsDol)
{
    // The closed loop takes VAL from DOL, 42, and passes it on to df:t.E.
    processRecord("df:closed");
    EXPECT_EQ(getD("df:closed.VAL"), 42);
    EXPECT_EQ(getD("df:t.E"), 42);
    expectAlarm("df:closed", NO_ALARM, NO_ALARM);
}

// ---------------------------------------------------------------------------------------
// sub and aSub

TEST(SubRecord, CallsItsRegisteredFunctions)
{
    processRecord("sub:add");
    EXPECT_EQ(getD("sub:add.C"), 100);  // from the init function
    EXPECT_EQ(getD("sub:add.VAL"), 107);
    expectAlarm("sub:add", NO_ALARM, NO_ALARM);
}

TEST(SubRecord, ANegativeReturnRaisesTheBadReturnSeverity)
{
    // Never computed: UDF outranks the bad return.
    processRecord("sub:fail");
    expectAlarm("sub:fail", UDF_ALARM, INVALID_ALARM);
    putD("sub:fail.UDF", 0);  // pp: processes
    // With UDF cleared by the put, the -1 return shows as SOFT_ALARM at MAJOR, sub:fail's BRSV.
    expectAlarm("sub:fail", SOFT_ALARM, MAJOR_ALARM);
}

TEST(SubRecord, AnUnregisteredSubroutineNameIsRefused)
{
    // Processed first so UDF is clear, leaving the bad-return severity to decide the alarm.
    processRecord("sub:add");
    // An unregistered name is refused and SNAM keeps its value.
    EXPECT_NE(putS("sub:add.SNAM", "noSuchSubroutine"), 0);
    EXPECT_EQ(getS("sub:add.SNAM"), "calcTestSubAdd");
    ASSERT_EQ(putS("sub:add.SNAM", "calcTestSubFail"), 0);
    processRecord("sub:add");
    expectAlarm("sub:add", NO_ALARM, NO_ALARM);  // BRSV is NO_ALARM unless set
    ASSERT_EQ(putS("sub:add.BRSV", "MINOR"), 0);  // pp: processes
    expectAlarm("sub:add", SOFT_ALARM, MINOR_ALARM);
    ASSERT_EQ(putS("sub:add.SNAM", "calcTestSubAdd"), 0);
    processRecord("sub:add");
    expectAlarm("sub:add", NO_ALARM, NO_ALARM);
}

TEST(ASubRecord, TypedArraysInAndOut)
{
    // Putting the array sets NEA to its element count, 3, which the subroutine loops over.
    ASSERT_EQ(putArray("as:a.A", {1, 2, 3}), 0);
    EXPECT_EQ(getD("as:a.NEA"), 3);
    processRecord("as:a");
    // VAL holds the subroutine's status, 0; VALA and VALB pass through the output links to as:dst.
    EXPECT_EQ(getD("as:a.VAL"), 0);
    EXPECT_EQ(getArray("as:a.VALA"), (std::vector<double>{3, 6, 9}));
    EXPECT_EQ(getD("as:a.VALB"), 18);
    EXPECT_EQ(getArray("as:dst.A"), (std::vector<double>{3, 6, 9}));
    EXPECT_EQ(getD("as:dst.B"), 18);
    EXPECT_EQ(getS("as:a.FTB"), "LONG");
    expectAlarm("as:a", NO_ALARM, NO_ALARM);
}

TEST(ASubRecord, ANonZeroReturnIsTheValueAndWritesNothing)
{
    // A value planted in the destination shows whether anything was written.
    putD("as:dst.C", 55);
    processRecord("as:fail");
    EXPECT_EQ(getD("as:fail.VAL"), 3);
    EXPECT_EQ(getD("as:dst.C"), 55);
}

TEST(ASubRecord, SubroutineNameReadFromSubl)
{
    processRecord("as:read");
    // SNAM is reloaded from SUBL when processed: changing as:name switches the subroutine at the
    // next processing, and an unregistered name raises BAD_SUB_ALARM.
    EXPECT_EQ(getS("as:read.SNAM"), "calcTestASubNop");
    EXPECT_EQ(getD("as:read.VAL"), 0);
    expectAlarm("as:read", NO_ALARM, NO_ALARM);
    ASSERT_EQ(putS("as:name.VAL", "calcTestASubFail"), 0);
    processRecord("as:read");
    EXPECT_EQ(getD("as:read.VAL"), 3);
    ASSERT_EQ(putS("as:name.VAL", "notRegistered"), 0);
    processRecord("as:read");
    expectAlarm("as:read", BAD_SUB_ALARM, INVALID_ALARM);
}

// ---------------------------------------------------------------------------------------
// event, permissive, state

TEST(EventRecord, ProcessingPostsItsEvent)
{
    EXPECT_EQ(getD("ev:e.VAL"), 5);
    // ev:cnt counts processings caused by ev:e's event; they arrive through callbacks, so the
    // count is polled.
    double count = getD("ev:cnt.VAL");
    processRecord("ev:e");
    ASSERT_TRUE(waitFor([&] { return getD("ev:cnt.VAL") == count + 1; }));
    expectAlarm("ev:e", NO_ALARM, NO_ALARM);
}

TEST(EventRecord, SimulationModeReadsSiolAndRaisesSims)
{
    // In simulation mode VAL comes from SIOL, 9, and the SIMS severity, MINOR, is raised; turning
    // SIMM off clears it at the next processing.
    processRecord("ev:sim");
    EXPECT_EQ(getD("ev:sim.VAL"), 9);
    expectAlarm("ev:sim", SIMM_ALARM, MINOR_ALARM);
    ASSERT_EQ(putS("ev:sim.SIMM", "NO"), 0);
    processRecord("ev:sim");
    expectAlarm("ev:sim", NO_ALARM, NO_ALARM);
}

TEST(PermissiveAndState, ValuesAreKeptAndRemembered)
{
    // Puts to VAL and WFLG process the permissive record, which copies them to OVAL and OFLG; the
    // state record likewise keeps its string in OVAL.
    ASSERT_EQ(putD("perm:p.VAL", 1), 0);
    ASSERT_EQ(putD("perm:p.WFLG", 1), 0);
    EXPECT_EQ(getD("perm:p.OVAL"), 1);
    EXPECT_EQ(getD("perm:p.OFLG"), 1);
    EXPECT_EQ(getS("perm:p.LABL"), "Beam on");
    ASSERT_EQ(putS("st:s.VAL", "ramping"), 0);
    EXPECT_EQ(getS("st:s.OVAL"), "ramping");
    expectAlarm("st:s", NO_ALARM, NO_ALARM);
}

// Every record of the database processes without an alarm it should not have.
TEST(CalcGroup, RecordsProcessWithoutUnexpectedAlarms)
{
    for (const char *rec : {"calc:src", "co:oevt", "seq:src", "sel:idx", "cmp:src", "fo:t0",
                            "df:t", "sub:add", "as:dst", "ev:cnt", "perm:p", "st:s"}) {
        processRecord(rec);
        // Lets asynchronous parts of the processing finish before SEVR is read.
        syncCallbacks();
        EXPECT_EQ(getD(std::string(rec) + ".SEVR"), NO_ALARM) << rec;
    }
}

} // namespace
