// Message slots: the double buffer shared by the interrupt-level writer and the timing
// task, and the processing-time statistics.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dbAccess.h"
#include "evrMessage.h"
#include "evrTestSupport.h"
#include "evrTimeBase.h"

namespace {


// Word i holds marker + i, so a read shows both which message arrived and how many of its words
// were copied.
evrMessage_tu messageWith(epicsUInt32 marker)
{
    evrMessage_tu m;
    for (int i = 0; i < EVR_MESSAGE_WORDS; ++i)
        m.data_a[i] = marker + i;
    return m;
}

// Fields are in the order evrMessageCounts fills them, so countsOf can pass them straight through.
struct Counts {
    epicsUInt32 update, rollover, overwrite, noData, writeError, checkSum, startMin, startMax,
        deltaAvg, deltaMax;
};

Counts countsOf(unsigned idx)
{
    // Zero-initialised so that a refused call leaves recognisable zeros; the call's own status is
    // checked as well.
    Counts c{};
    EXPECT_EQ(evrMessageCounts(idx, &c.update, &c.rollover, &c.overwrite, &c.noData,
                               &c.writeError, &c.checkSum, &c.startMin, &c.startMax, &c.deltaAvg,
                               &c.deltaMax),
              0);
    return c;
}

// Converts ticks to microseconds rounded to nearest, the same way the expected statistics are
// compared throughout this file.
epicsUInt32 usec(epicsUInt32 ticks)
{
    return static_cast<epicsUInt32>(ticks / evrTicksPerUsec + 0.5);
}

// Runs first: the fixture below creates slots.
TEST(EvrMessageUncreated, APnetSlotNeverCreatedDropsEveryWrite)
{
    // A slot that was never created reads as being read at buffer 0.
    evrMessage_tu m = messageWith(5);
    // The write still returns 0, but each of the two is counted as a write error and neither as an
    // overwrite.
    EXPECT_EQ(evrMessageWrite(EVR_MESSAGE_PNET, &m), 0);
    EXPECT_EQ(evrMessageWrite(EVR_MESSAGE_PNET, &m), 0);
    Counts n = countsOf(EVR_MESSAGE_PNET);
    EXPECT_EQ(n.writeError, 2u);
    EXPECT_EQ(n.overwrite, 0u);
}

class EvrMessage : public ::testing::Test {
protected:
    // The tests compare exact counts, so they depend on each one starting from zero counters with
    // the time base at 1000 ticks.
    void SetUp() override
    {
        evrtest::timeBaseSet(1000);
        // Creating a slot returns its fixed index, checked here for both slots the tests use.
        ASSERT_EQ(evrMessageCreate(EVR_MESSAGE_PATTERN_NAME, EVR_MESSAGE_PATTERN_SIZE),
                  EVR_MESSAGE_PATTERN);
        ASSERT_EQ(evrMessageCreate(EVR_MESSAGE_FIDUCIAL_NAME, EVR_MESSAGE_FIDUCIAL_SIZE),
                  EVR_MESSAGE_FIDUCIAL);
    }
    // Returns the first word read, which stays 0 when nothing was copied because out starts
    // zeroed.
    static epicsUInt32 readMarker(evrMessageReadStatus_te expect = evrMessageOK)
    {
        evrMessage_tu out{};
        EXPECT_EQ(evrMessageRead(EVR_MESSAGE_PATTERN, &out), expect);
        return out.data_a[0];
    }
};

TEST_F(EvrMessage, CreationSetsTheTicksPerMicrosecond)
{
    evrTicksPerUsec = 1.0;
    // The name is refused with -1, yet evrTicksPerUsec is recomputed from the time base, replacing
    // the 1.0 set above.
    EXPECT_EQ(evrMessageCreate("NOSUCH", 52), -1); // recomputed even for a refused name
    EXPECT_DOUBLE_EQ(evrTicksPerUsec, evrTimeBaseTicksPerUsec());
    EXPECT_GT(evrTicksPerUsec, 1.0);
}

TEST_F(EvrMessage, TwoMessagesBeforeAFiducialFillBothBuffersAndAThirdOverwrites)
{
    evrMessage_tu a = messageWith(0xa00), b = messageWith(0xb00), c = messageWith(0xc00);
    ASSERT_EQ(evrMessageWrite(EVR_MESSAGE_PATTERN, &a), 0); // buffer 0
    ASSERT_EQ(evrMessageWrite(EVR_MESSAGE_PATTERN, &b), 0); // buffer 1
    // Buffer 0 is held for the reader, so the third message can only go over b in buffer 1, which
    // counts one overwrite and no write error.
    ASSERT_EQ(evrMessageWrite(EVR_MESSAGE_PATTERN, &c), 0); // not the latched 0: over b
    Counts n = countsOf(EVR_MESSAGE_PATTERN);
    EXPECT_EQ(n.overwrite, 1u);
    EXPECT_EQ(n.writeError, 0u);

    // Before the fiducial the latched buffer is still 0, which holds a.
    EXPECT_EQ(evrMessageStart(EVR_MESSAGE_FIDUCIAL), 0);
    EXPECT_EQ(readMarker(), 0xc00u); // the fiducial latched the newest, c
    // The message was taken by the first read, so the second finds none, copies nothing and adds
    // one no-data error.
    EXPECT_EQ(readMarker(evrMessageDataNotAvail), 0u);
    n = countsOf(EVR_MESSAGE_PATTERN);
    EXPECT_EQ(n.noData, 1u);

    // The fiducial dropped a, so a later single message goes to buffer 0 and is latched.
    evrMessage_tu d = messageWith(0xd00);
    ASSERT_EQ(evrMessageWrite(EVR_MESSAGE_PATTERN, &d), 0);
    // With only buffer 0 filled since the last fiducial, this fiducial latches d.
    EXPECT_EQ(evrMessageStart(EVR_MESSAGE_FIDUCIAL), 0);
    EXPECT_EQ(readMarker(), 0xd00u);
    EXPECT_EQ(countsOf(EVR_MESSAGE_PATTERN).overwrite, 1u); // none more
}

TEST_F(EvrMessage, AReadWithoutAMessageAtTheFiducialFindsNoData)
{
    EXPECT_EQ(evrMessageStart(EVR_MESSAGE_FIDUCIAL), 0);
    evrMessage_tu out = messageWith(0x700);
    // Nothing was written before the fiducial, so the read fails without touching out, whose old
    // marker 0x700 survives.
    EXPECT_EQ(evrMessageRead(EVR_MESSAGE_PATTERN, &out), evrMessageDataNotAvail);
    EXPECT_EQ(out.data_a[0], 0x700u);
    EXPECT_EQ(countsOf(EVR_MESSAGE_PATTERN).noData, 1u);
}

TEST_F(EvrMessage, ReadCopiesAsMuchAsTheSlotHolds)
{
    ASSERT_EQ(evrMessageCreate(EVR_MESSAGE_PNET_NAME, EVR_MESSAGE_PNET_SIZE), EVR_MESSAGE_PNET);
    ASSERT_EQ(evrMessageCreate(EVR_MESSAGE_DATA_NAME, EVR_MESSAGE_DATA_SIZE), EVR_MESSAGE_DATA);
    // A read copies the slot's size and no more: 52 bytes (13 words) for PATTERN, 16 (words 0 to
    // 3) for PNET, none for FIDUCIAL; the DATA write is accepted, but reading it returns an input
    // error.
    struct Case {
        unsigned idx;
        evrMessageReadStatus_te status;
        size_t bytes;
    } cases[] = {
        {EVR_MESSAGE_PATTERN, evrMessageOK, 52},
        {EVR_MESSAGE_PNET, evrMessageOK, 16},
        {EVR_MESSAGE_FIDUCIAL, evrMessageOK, 0},
        {EVR_MESSAGE_DATA, evrMessageInpError, 0},
    };
    for (const Case &c : cases) {
        evrMessage_tu in = messageWith(0x100 * (c.idx + 1));
        ASSERT_EQ(evrMessageWrite(c.idx, &in), 0);
        evrMessage_tu out;
        std::memset(&out, 0xee, sizeof out);
        EXPECT_EQ(evrMessageRead(c.idx, &out), c.status) << c.idx;
        for (size_t w = 0; w < EVR_MESSAGE_WORDS; ++w) {
            // A word is copied when it starts inside the slot's size; e.g. for PNET, word 3 at
            // byte 12 is copied and word 4 at byte 16 keeps the 0xee fill.
            epicsUInt32 expect = w * 4 < c.bytes ? in.data_a[w] : 0xeeeeeeeeu;
            EXPECT_EQ(out.data_a[w], expect) << "slot " << c.idx << " word " << w;
        }
        // The message is taken: a second read finds nothing.
        EXPECT_EQ(evrMessageRead(c.idx, &out), evrMessageDataNotAvail) << c.idx;
    }
}

TEST_F(EvrMessage, BadIndexChangesNothing)
{
    evrMessage_tu m = messageWith(1);
    epicsUInt32 a, b, c;
    // EVR_MESSAGE_MAX is one past the last slot, so every entry point below must refuse it with -1
    // or an input error.
    const unsigned bad = EVR_MESSAGE_MAX;
    EXPECT_EQ(evrMessageWrite(bad, &m), -1);
    EXPECT_EQ(evrMessageRead(bad, &m), evrMessageInpError);
    EXPECT_EQ(evrMessageStart(bad), -1);
    EXPECT_EQ(evrMessageLap(bad), -1);
    EXPECT_EQ(evrMessageEnd(bad), -1);
    EXPECT_EQ(evrMessageQ(bad, 3), -1);
    EXPECT_EQ(evrMessageClockCounter(bad, 3), -1);
    EXPECT_EQ(evrMessageCheckSumError(bad), -1);
    EXPECT_EQ(evrMessageNoDataError(bad), -1);
    EXPECT_EQ(evrMessageCountsFiducial(bad, &a, &b, &c), -1);
    // Fiducial delay counts are also refused for a valid slot that is not the fiducial.
    EXPECT_EQ(evrMessageCountsFiducial(EVR_MESSAGE_PATTERN, &a, &b, &c), -1);
    EXPECT_EQ(evrMessageCountsClockCounter(bad, &a, &b, &c), -1);
    EXPECT_EQ(evrMessageCountsQ(bad, &a, &b), -1);
    EXPECT_EQ(evrMessageCountReset(bad), -1);
    EXPECT_EQ(evrMessageReport(bad, "X", 1), -1);
    EXPECT_EQ(evrMessageProcess(bad), -1);

    // Lap and queue depth belong to the fiducial only.
    EXPECT_EQ(evrMessageQ(EVR_MESSAGE_PATTERN, 9), 0);
    EXPECT_EQ(evrMessageCountsQ(EVR_MESSAGE_PATTERN, &a, &b), 0);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(evrMessageLap(EVR_MESSAGE_PATTERN), 0);
}

TEST_F(EvrMessage, NamesAndSizesAreChecked)
{
    struct Case {
        const char *name;
        size_t size;
        const char *message;
    } cases[] = {
        {"NOSUCH", 52, "evrMessageIndex - Invalid message name NOSUCH\n"},
        {"pattern", 52, "evrMessageIndex - Invalid message name pattern\n"},
        {"PATTERN", 16, "evrMessageIndex - Invalid message size 16\n"},
        {"PNET", 52, "evrMessageIndex - Invalid message size 52\n"},
        {"FIDUCIAL", 4, "evrMessageIndex - Invalid message size 4\n"},
    };
    // Both create and register validate the name and size, each logging the same line once, so the
    // log holds it twice; names are case-sensitive and the size must equal the slot's own.
    for (const Case &c : cases) {
        std::string log = captureErrlog([&] {
            EXPECT_EQ(evrMessageCreate(c.name, c.size), -1) << c.name;
            EXPECT_EQ(evrMessageRegister(c.name, c.size, nullptr), -1) << c.name;
        });
        EXPECT_EQ(log, std::string(c.message) + c.message);
    }
}

TEST_F(EvrMessage, ASecondReaderIsRefused)
{
    // Two distinct pointer values stand for two different reader records.
    dbCommon *first = reinterpret_cast<dbCommon *>(0x1000);
    dbCommon *second = reinterpret_cast<dbCommon *>(0x2000);
    EXPECT_EQ(evrMessageRegister("FIDUCIAL", 0, first), EVR_MESSAGE_FIDUCIAL);
    std::string log = captureErrlog(
        [&] { EXPECT_EQ(evrMessageRegister("FIDUCIAL", 0, second), -1); });
    EXPECT_EQ(log, "evrMessageRegister - Message FIDUCIAL already has a reader\n");
    // Processing is refused before iocInit lets interrupts in, whoever the reader.
    EXPECT_EQ(interruptAccept, 0);
    EXPECT_EQ(evrMessageProcess(EVR_MESSAGE_FIDUCIAL), -1);
}

TEST_F(EvrMessage, StartIntervalsWrapAndLongOnesAreIgnored)
{
    const unsigned fid = EVR_MESSAGE_FIDUCIAL;
    // From SetUp's 1000 ticks to 0xfffffff0 is far beyond the limit, so the interval is not
    // counted: the maximum stays 0 and the minimum keeps its reset value, the limit of 400000000
    // ticks.
    evrtest::timeBaseSet(0xfffffff0u);
    evrMessageStart(fid); // from 1000: far more than the limit, not counted
    Counts n = countsOf(fid);
    EXPECT_EQ(n.startMax, 0u);
    EXPECT_EQ(n.startMin, usec(400000000));

    // 0xfffffff0 + 0x30 wraps to 0x20, and the interval is still taken as 0x30 ticks, which
    // becomes the minimum.
    evrtest::timeBaseAdvance(0x30); // across the wrap
    evrMessageStart(fid);
    EXPECT_EQ(evrFiducialTime, 0x20u);
    evrtest::timeBaseAdvance(100000);
    evrMessageStart(fid);
    evrtest::timeBaseAdvance(400000000); // one above the limit
    evrMessageStart(fid);
    evrtest::timeBaseAdvance(399999999); // exactly the limit
    evrMessageStart(fid);
    n = countsOf(fid);
    // Every start adds to the update count, ignored intervals included: five starts give 5.
    EXPECT_EQ(n.update, 5u);
    EXPECT_EQ(n.startMin, usec(0x30));
    EXPECT_EQ(n.startMax, usec(399999999));
}

TEST_F(EvrMessage, ProcessingTimesFillTheTableAndTheLastEntryTakesTheRest)
{
    const unsigned fid = EVR_MESSAGE_FIDUCIAL;
    epicsUInt32 sum = 0;
    for (epicsUInt32 i = 0; i < 800; ++i) {
        evrtest::timeBaseAdvance(100000);
        evrMessageStart(fid);
        evrtest::timeBaseAdvance(1000 + i);
        evrMessageEnd(fid);
        // The average is expected over the first 719 samples only (1000 to 1718 ticks), as the
        // expected value below is computed.
        if (i < 719)
            sum += 1000 + i;
    }
    std::string out = captureStdout([&] { evrMessageReport(fid, "FIDUCIAL", 3); });
    char line[64];
    std::snprintf(line, sizeof line, "  0: %lf\n", 1000 / evrTicksPerUsec);
    EXPECT_NE(out.find(line), std::string::npos) << out.substr(0, 600);
    // Entries 0 to 718 keep their own samples; the 81 later samples all land in entry 719, which
    // keeps the last, 1799.
    std::snprintf(line, sizeof line, "  718: %lf\n", 1718 / evrTicksPerUsec);
    EXPECT_NE(out.find(line), std::string::npos);
    std::snprintf(line, sizeof line, "  719: %lf\n", 1799 / evrTicksPerUsec);
    EXPECT_NE(out.find(line), std::string::npos);

    Counts n = countsOf(fid);
    EXPECT_EQ(n.deltaMax, usec(1799));
    EXPECT_EQ(n.deltaAvg, static_cast<epicsUInt32>(double(sum) / 719 / evrTicksPerUsec + 0.5));
    // Reading the averages started them again.
    EXPECT_EQ(countsOf(fid).deltaAvg, 0u);
    // After the reading reset, one sample of 5000 ticks makes the average exactly that sample.
    evrtest::timeBaseAdvance(100000);
    evrMessageStart(fid);
    evrtest::timeBaseAdvance(5000);
    evrMessageEnd(fid);
    EXPECT_EQ(countsOf(fid).deltaAvg, usec(5000));
}

TEST_F(EvrMessage, LapQueueAndEventClockCounters)
{
    const unsigned fid = EVR_MESSAGE_FIDUCIAL;
    evrtest::timeBaseAdvance(100000);
    evrMessageStart(fid);
    evrtest::timeBaseAdvance(3000);
    // Lap measures from the latest start: 3000 ticks and then 6000, giving last 6000, minimum 3000
    // and maximum 6000.
    evrMessageLap(fid);
    evrtest::timeBaseAdvance(100000);
    evrMessageStart(fid);
    evrtest::timeBaseAdvance(6000);
    evrMessageLap(fid);
    epicsUInt32 delay, delayMin, delayMax;
    ASSERT_EQ(evrMessageCountsFiducial(fid, &delay, &delayMin, &delayMax), 0);
    EXPECT_EQ(delay, usec(6000));
    EXPECT_EQ(delayMin, usec(3000));
    EXPECT_EQ(delayMax, usec(6000));

    // Q records the current depth and the largest seen: 7 then 2 leave q 2 and qMax 7.
    evrMessageQ(fid, 7);
    evrMessageQ(fid, 2);
    epicsUInt32 q, qMax;
    ASSERT_EQ(evrMessageCountsQ(fid, &q, &qMax), 0);
    EXPECT_EQ(q, 2u);
    EXPECT_EQ(qMax, 7u);

    // 119 MHz event clock: the counter plus 33 ticks, in microseconds.
    evrMessageClockCounter(fid, 119 * 50 - 33);
    evrMessageClockCounter(fid, 119 * 10 - 33 + 59); // 10.496 us -> 10
    evrMessageClockCounter(fid, 119 * 20 - 33 + 60); // 20.504 us -> 21
    // 119 * 50 - 33 plus 33 ticks is 5950, i.e. 50 us, the maximum; the last value, 21, and the
    // minimum, 10, come from the rounded cases above.
    epicsUInt32 abs, absMin, absMax;
    ASSERT_EQ(evrMessageCountsClockCounter(fid, &abs, &absMin, &absMax), 0);
    EXPECT_EQ(abs, 21u);
    EXPECT_EQ(absMin, 10u);
    EXPECT_EQ(absMax, 50u);

    // Check-sum and no-data errors are counted on whatever slot is named, here the pattern.
    evrMessageCheckSumError(EVR_MESSAGE_PATTERN);
    evrMessageNoDataError(EVR_MESSAGE_PATTERN);
    Counts n = countsOf(EVR_MESSAGE_PATTERN);
    EXPECT_EQ(n.checkSum, 1u);
    EXPECT_EQ(n.noData, 1u);

    // Reset sets maxima and the update count to zero and minima back to the limit: 400000000 ticks
    // in microseconds, or divided by 119 for the clock counter.
    ASSERT_EQ(evrMessageCountReset(fid), 0);
    ASSERT_EQ(evrMessageCountsQ(fid, &q, &qMax), 0);
    EXPECT_EQ(qMax, 0u);
    ASSERT_EQ(evrMessageCountsFiducial(fid, &delay, &delayMin, &delayMax), 0);
    EXPECT_EQ(delayMax, 0u);
    EXPECT_EQ(delayMin, usec(400000000));
    ASSERT_EQ(evrMessageCountsClockCounter(fid, &abs, &absMin, &absMax), 0);
    EXPECT_EQ(absMax, 0u);
    EXPECT_EQ(absMin, static_cast<epicsUInt32>(400000000 / 119.0 + 0.5));
    EXPECT_EQ(countsOf(fid).update, 0u);
}

TEST_F(EvrMessage, ReportShowsMoreWithInterest)
{
    const unsigned pat = EVR_MESSAGE_PATTERN;
    evrMessage_tu m = messageWith(1);
    evrMessageWrite(pat, &m);
    evrMessageWrite(pat, &m);
    evrMessageWrite(pat, &m);
    // Interest 0 prints nothing; 1 prints the counters, where the three writes show as one
    // overwrite.
    EXPECT_EQ(captureStdout([&] { evrMessageReport(pat, "PATTERN", 0); }), "");

    std::string one = captureStdout([&] { evrMessageReport(pat, "PATTERN", 1); });
    EXPECT_EQ(one.rfind("PATTERN counters reset at ", 0), 0u) << one;
    const char *lines[] = {
        "Number of attempted message writes/rollover: 0/0\n",
        "Number of overwritten messages: 1\n",
        "Number of no data available errors: 0\n",
        "Number of write errors: 0\n",
        "Number of check sum errors: 0\n",
        "Maximum proc time delta (us) = 0.000000\n",
    };
    for (const char *l : lines)
        EXPECT_NE(one.find(l), std::string::npos) << l << one;
    char startLine[96];
    // No start has happened yet, so the minimum start delta still shows the limit in microseconds.
    std::snprintf(startLine, sizeof startLine, "Max/Min proc start time deltas (us) = %lf/%lf\n",
                  0.0, 400000000 / evrTicksPerUsec);
    EXPECT_NE(one.find(startLine), std::string::npos) << one;
    EXPECT_EQ(one.find("Last"), std::string::npos);

    std::string two = captureStdout([&] { evrMessageReport(pat, "PATTERN", 2); });
    // Interest 2 adds the last 25 processing deltas, entries 0 to 24; interest 3 lists all 720.
    EXPECT_NE(two.find("Last 25 proc time deltas (us):\n  0: 0.000000\n"), std::string::npos);
    EXPECT_NE(two.find("  24: "), std::string::npos);
    EXPECT_EQ(two.find("  25: "), std::string::npos);
    std::string three = captureStdout([&] { evrMessageReport(pat, "PATTERN", 3); });
    EXPECT_NE(three.find("Last 720 proc time deltas (us):\n"), std::string::npos);
    EXPECT_NE(three.find("  719: "), std::string::npos);
}

} // namespace
