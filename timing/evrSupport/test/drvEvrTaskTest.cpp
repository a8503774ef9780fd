// The timing driver's tasks against a card of the test's own: the interrupt callbacks wake the
// timing task once per fiducial, which runs pattern reception, the pipeline advance and the
// fiducial functions; late, doubled and missing fiducials and lost patterns are counted and
// never stall the tasks.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "drvEvr.h"
#include "drvEvrCard.h"
#include "evrTestSupport.h"

struct ErCardStruct {
    int dbuffError = 0;
    EVR_DBUFF_FUNC send = nullptr;
    EVR_EVENT_FUNC event = nullptr;
};

namespace {

ErCardStruct card;
std::atomic<epicsUInt32> ticks{0};

} // namespace

extern "C" {
struct ErCardStruct *evrCardFind(void) { return &card; }
epicsUInt32 evrCardTicks(void) { return ticks.load(); }
int evrCardDBuffError(struct ErCardStruct *pCard) { return pCard->dbuffError; }
IOSCANPVT evrCardIoScan(struct ErCardStruct *, int) { return nullptr; }
void evrCardHook(struct ErCardStruct *pCard, EVR_DBUFF_FUNC send, EVR_EVENT_FUNC event)
{
    pCard->send = send;
    pCard->event = event;
}
void evrCardReport(struct ErCardStruct *) {}
epicsUInt32 evrCardSecondsSR(struct ErCardStruct *) { return 0; }
}

namespace {

std::atomic<int> fiducialCalls{0};
std::atomic<bool> holdFiducial{false}, inFiducial{false};

void countFiducial(void *arg)
{
    inFiducial = true;
    ++*static_cast<std::atomic<int> *>(arg);
    while (holdFiducial)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inFiducial = false;
}

bool waitFor(const std::function<bool()> &done)
{
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Lets a held task go, and sees it out of its fiducial function before it may be held again.
void releaseFiducial()
{
    holdFiducial = false;
    EXPECT_TRUE(waitFor([] { return !inFiducial; }));
}

epicsUInt32 noData()
{
    epicsUInt32 u, r, o, n, w, c, a, b, d, m;
    evrMessageCounts(EVR_MESSAGE_FIDUCIAL, &u, &r, &o, &n, &w, &c, &a, &b, &d, &m);
    return n;
}

epicsUInt32 checksumErrors()
{
    epicsUInt32 u, r, o, n, w, c, a, b, d, m;
    evrMessageCounts(EVR_MESSAGE_PATTERN, &u, &r, &o, &n, &w, &c, &a, &b, &d, &m);
    return c;
}

// Timeouts, patterns received and pipeline advances so far.
struct Progress {
    epicsUInt32 timeouts, patterns, advances, fiducials;
};
Progress progress()
{
    evrPatternCounts_ts pc{};
    evrTimeCounts_ts tc{};
    evrPatternCounts(&pc);
    evrTimeCounts(&tc);
    return {pc.timeoutCount, pc.msgCount, tc.msgCount, epicsUInt32(fiducialCalls.load())};
}

// The pattern as the card's interrupt hands it over, then the fiducial.
void pulse(epicsUInt32 pulseId, double ms)
{
    evrMessagePattern_ts p = evrtest::patternNow(pulseId, ms);
    card.send(&card, EVR_MESSAGE_PATTERN_SIZE, &p);
    card.event(0, EVENT_FIDUCIAL, 0);
}

// Fiducials at the generator's pace (about 360 Hz) until n were sent; each is either taken by
// the timing task or counted as a no-data error.
void pulses(epicsUInt32 firstId, int n)
{
    for (int i = 0; i < n; ++i) {
        pulse(firstId + i, 2.8 * i);
        std::this_thread::sleep_for(std::chrono::microseconds(2800));
    }
}

TEST(DrvEvrTasks, FiducialsDriveThePipelineAndTroublesAreCounted)
{
    evrtest::freshTiming();
    ASSERT_EQ(evrInitialize(), 0);
    ASSERT_NE(card.send, nullptr); // hooked up to the card
    ASSERT_EQ(evrTimeRegister(countFiducial, &fiducialCalls), 0);

    // Every fiducial is either run (once, with the fiducial functions) or counted.
    const epicsUInt32 noData0 = noData();
    pulses(200, 20);
    ASSERT_TRUE(waitFor([&] { return fiducialCalls + int(noData() - noData0) == 20; }))
        << fiducialCalls << " run, " << noData() - noData0 << " missed";
    EXPECT_GT(fiducialCalls, 0);

    // A second fiducial while the functions still run only counts a no-data error.
    holdFiducial = true;
    int before = fiducialCalls;
    ASSERT_TRUE(waitFor([&] {
        pulse(300, 0);
        return fiducialCalls > before;
    }));
    const epicsUInt32 noDataHeld = noData();
    card.event(0, EVENT_FIDUCIAL, 0);
    card.event(0, EVENT_FIDUCIAL, 0);
    EXPECT_EQ(noData(), noDataHeld + 2);
    releaseFiducial();

    // Lost and broken patterns: a short message, a data-buffer error.
    const epicsUInt32 csBefore = checksumErrors();
    evrMessagePattern_ts p = evrtest::patternNow(306, 16.8);
    card.send(&card, 48, &p);
    card.dbuffError = 1;
    card.send(&card, EVR_MESSAGE_PATTERN_SIZE, &p);
    card.dbuffError = 0;
    EXPECT_EQ(checksumErrors(), csBefore + 2);

    // Without fiducials the task times out every 0.06 s; each timeout receives one (timeout)
    // pattern and advances the pipeline three times. Fiducials are taken again as soon as
    // they come, each receiving one pattern and advancing once. Counts are read with the task
    // held in its fiducial function, so between whole passes however the host schedules it,
    // and the timeouts are waited for: a held host lets fewer happen in a given time.
    auto heldAt = [&](epicsUInt32 pulseId) {
        holdFiducial = true;
        const int calls = fiducialCalls;
        EXPECT_TRUE(waitFor([&] {
            pulse(pulseId, 0);
            return fiducialCalls > calls;
        }));
        return progress();
    };
    const Progress start = heldAt(350);
    const auto released = std::chrono::steady_clock::now();
    releaseFiducial();
    EXPECT_TRUE(waitFor([&] { return progress().timeouts - start.timeouts >= 2; }));
    const Progress end = heldAt(400);
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - released;
    releaseFiducial();
    const epicsUInt32 timeouts = end.timeouts - start.timeouts;
    const epicsUInt32 taken = end.fiducials - start.fiducials;
    EXPECT_GE(timeouts, 2u);
    EXPECT_LE(timeouts * 0.06, waited.count()) << "a timeout before its wait was over";
    EXPECT_GE(taken, 1u);
    EXPECT_EQ(end.patterns - start.patterns, timeouts + taken);
    EXPECT_EQ(end.advances - start.advances, 3 * timeouts + taken);
}

} // namespace
