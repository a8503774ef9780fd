// General time: provider priorities, fallback, time that never goes backwards, event times.
//
// Providers cannot be unregistered, so the fake providers below are registered once and stay
// switched off (failing) between tests; the OS clock then answers as usual.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "comTestCapture.h"
#include "epicsGeneralTime.h"
#include "epicsStdio.h"
#include "errSymTbl.h"

namespace {

// This is a current-time provider the tests switch on and off. calls counts every call, failing
// ones included, so a test can tell whether the provider was asked at all.
struct FakeCurrent {
    std::atomic<bool> works{false};
    std::atomic<long long> offsetNs{0}; // from the OS clock
    std::atomic<bool> garbled{false}; // answers OK with nanoseconds out of range
    std::atomic<int> calls{0};

    // It fails while works is false. When garbled, it reports OK with nsec equal to 1e9, one past
    // the valid range. Otherwise it returns the OS real time shifted by offsetNs.
    int get(epicsTimeStamp *pDest)
    {
        ++calls;
        if (!works)
            return epicsTimeERROR;
        if (garbled) {
            pDest->secPastEpoch = 1;
            pDest->nsec = 1000000000;
            return epicsTimeOK;
        }
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        epicsTimeFromTimespec(pDest, &now);
        // The offset is applied as seconds: -5000000000 ns becomes -5.0 s.
        epicsTimeAddSeconds(pDest, static_cast<double>(offsetNs.load()) * 1e-9);
        return epicsTimeOK;
    }
    void reset()
    {
        works = false;
        garbled = false;
        offsetNs = 0;
        calls = 0;
    }
};

FakeCurrent fastClock; // priority 10
FakeCurrent slowClock; // priority 20

int fastGet(epicsTimeStamp *p) { return fastClock.get(p); }
int slowGet(epicsTimeStamp *p) { return slowClock.get(p); }

std::atomic<int> fastIntCalls{0};
// This interrupt-safe getter shares fastClock's state, so each call raises both fastIntCalls and
// fastClock.calls.
int fastGetInt(epicsTimeStamp *p)
{
    ++fastIntCalls;
    return fastClock.get(p);
}

// Event provider: event n answers eventBase + n seconds, plus a step the test sets.
std::atomic<bool> eventWorks{false};
// These nanoseconds are added to every event time. A negative step makes each event go back a
// little.
std::atomic<int> eventStepNs{0};
std::atomic<int> lastEventAsked{-99};
const epicsTimeStamp eventBase{1000000000, 0};

int eventGet(epicsTimeStamp *p, int eventNumber)
{
    lastEventAsked = eventNumber;
    if (!eventWorks)
        return epicsTimeERROR;
    *p = eventBase;
    // Event n maps to eventBase + n s, and the best-time event maps to +500 s. For example, event
    // 40 gives 1000000040 s.
    epicsTimeAddSeconds(p, (eventNumber == epicsTimeEventBestTime ? 500 : eventNumber) +
                               eventStepNs.load() * 1e-9);
    return epicsTimeOK;
}

// An event system registered behind the built-in last resort, as timing systems do (1000 up).
std::atomic<bool> lateEventWorks{false};
// This provider answers at eventBase + 7000 s (+ n), far from eventGet's values, so a test can
// tell which provider answered.
int lateEventGet(epicsTimeStamp *p, int eventNumber)
{
    if (!lateEventWorks)
        return epicsTimeERROR;
    *p = eventBase;
    epicsTimeAddSeconds(p, 7000 + (eventNumber == epicsTimeEventBestTime ? 0 : eventNumber));
    return epicsTimeOK;
}

void registerFakesOnce()
{
    // The function-local static runs the registrations once per process, even though every SetUp
    // calls this.
    static const bool done = [] {
        EXPECT_EQ(generalTimeRegisterCurrentProvider("fake fast", 10, fastGet), epicsTimeOK);
        EXPECT_EQ(generalTimeRegisterCurrentProvider("fake slow", 20, slowGet), epicsTimeOK);
        // The interrupt-safe getter is attached to the existing "fake fast" by matching both name
        // and priority. A mismatch in either gives S_time_noProvider, as a later test shows.
        EXPECT_EQ(generalTimeAddIntCurrentProvider("fake fast", 10, fastGetInt), epicsTimeOK);
        EXPECT_EQ(generalTimeRegisterEventProvider("fake events", 10, eventGet), epicsTimeOK);
        // Priority 1500 lies above the 999 used by the built-in last resorts.
        EXPECT_EQ(generalTimeRegisterEventProvider("late events", 1500, lateEventGet),
                  epicsTimeOK);
        return true;
    }();
    (void)done;
}

class GeneralTime : public ::testing::Test {
protected:
    // Every test starts with all fakes failing and counters at zero, so the OS clock and the
    // last-resort event provider answer until a test switches a fake on.
    void SetUp() override
    {
        registerFakesOnce();
        resetFakes();
    }
    void TearDown() override { resetFakes(); }
    static void resetFakes()
    {
        fastClock.reset();
        slowClock.reset();
        eventWorks = false;
        eventStepNs = 0;
        lateEventWorks = false;
    }

    static std::string report(int level)
    {
        // generalTimeReport prints to stdout, so its output is captured as a string.
        return captureStdout([level] { generalTimeReport(level); });
    }
};

TEST_F(GeneralTime, LowerPriorityNumberIsAskedFirst)
{
    fastClock.works = true;
    slowClock.works = true;
    epicsTimeStamp ts;
    int prio = -1;
    ASSERT_EQ(generalTimeGetCurrentPriority(&ts, &prio), epicsTimeOK);
    EXPECT_EQ(prio, 10);
    EXPECT_STREQ(generalTimeCurrentProviderName(), "fake fast");
    EXPECT_STREQ(generalTimeCurrentTpName(), "fake fast");
    EXPECT_STREQ(generalTimeHighestCurrentName(), "fake fast");
    // Fast answered, so the higher-numbered slow provider is never called.
    EXPECT_EQ(slowClock.calls, 0);
}

TEST_F(GeneralTime, AFailingProviderFallsThroughToTheNext)
{
    slowClock.works = true;
    epicsTimeStamp ts;
    int prio = -1;
    ASSERT_EQ(generalTimeGetCurrentPriority(&ts, &prio), epicsTimeOK);
    EXPECT_EQ(prio, 20);
    // Fast is asked once and fails before slow answers.
    EXPECT_EQ(fastClock.calls, 1);
    EXPECT_STREQ(generalTimeCurrentProviderName(), "fake slow");

    slowClock.works = false;
    ASSERT_EQ(epicsTimeGetCurrent(&ts), epicsTimeOK);
    // With both fakes off, the OS clock answers at LAST_RESORT_PRIORITY, shown as 999 in the
    // report test.
    EXPECT_STREQ(generalTimeCurrentProviderName(), "OS Clock");
    ASSERT_EQ(generalTimeGetCurrentPriority(&ts, &prio), epicsTimeOK);
    EXPECT_EQ(prio, LAST_RESORT_PRIORITY);
}

TEST_F(GeneralTime, AnInvalidStampCountsAsAFailure)
{
    fastClock.works = true;
    fastClock.garbled = true;
    slowClock.works = true;
    epicsTimeStamp ts;
    int prio = -1;
    ASSERT_EQ(generalTimeGetCurrentPriority(&ts, &prio), epicsTimeOK);
    EXPECT_EQ(prio, 20);
    // The out-of-range stamp is rejected and slow's valid stamp is returned.
    EXPECT_TRUE(epicsTimeIsValid(&ts));
}

TEST_F(GeneralTime, ExceptPrioritySkipsOneProvider)
{
    fastClock.works = true;
    slowClock.works = true;
    epicsTimeStamp ts;
    int prio = -1;
    // Priority 10 is excluded, and the provider registered there is not even called.
    ASSERT_EQ(generalTimeGetExceptPriority(&ts, &prio, 10), epicsTimeOK);
    EXPECT_EQ(prio, 20);
    EXPECT_EQ(fastClock.calls, 0);
}

TEST_F(GeneralTime, TimeNeverGoesBackwards)
{
    fastClock.works = true;
    epicsTimeStamp first, second, third;
    ASSERT_EQ(epicsTimeGetCurrent(&first), epicsTimeOK);
    generalTimeResetErrorCounts();
    EXPECT_EQ(generalTimeGetErrorCounts(), 0);

    fastClock.offsetNs = -5000000000LL; // the provider steps back 5 s
    ASSERT_EQ(epicsTimeGetCurrent(&second), epicsTimeOK);
    // The provider went back 5 s, so the previous stamp is returned unchanged. Each refused
    // reading adds one to the error count.
    EXPECT_TRUE(epicsTimeEqual(&second, &first));
    EXPECT_EQ(generalTimeGetErrorCounts(), 1);
    ASSERT_EQ(epicsTimeGetCurrent(&third), epicsTimeOK);
    EXPECT_TRUE(epicsTimeEqual(&third, &first));
    EXPECT_EQ(generalTimeGetErrorCounts(), 2);

    // Back on track: time moves on again, and the count can be cleared.
    fastClock.offsetNs = 0;
    ASSERT_EQ(epicsTimeGetCurrent(&third), epicsTimeOK);
    EXPECT_TRUE(epicsTimeGreaterThanEqual(&third, &first));
    // Normal readings again add no errors.
    EXPECT_EQ(generalTimeGetErrorCounts(), 2);
    generalTimeResetErrorCounts();
    EXPECT_EQ(generalTimeGetErrorCounts(), 0);
}

TEST_F(GeneralTime, SuccessiveTimesAreOrdered)
{
    // prev starts at zero, so the first reading always passes.
    epicsTimeStamp prev{};
    for (int i = 0; i < 1000; ++i) {
        epicsTimeStamp ts;
        ASSERT_EQ(epicsTimeGetCurrent(&ts), epicsTimeOK);
        ASSERT_TRUE(epicsTimeGreaterThanEqual(&ts, &prev));
        prev = ts;
    }
}

TEST_F(GeneralTime, EventZeroIsTheCurrentTime)
{
    fastClock.works = true;
    epicsTimeStamp ts;
    lastEventAsked = -99;
    ASSERT_EQ(epicsTimeGetEvent(&ts, epicsTimeEventCurrentTime), epicsTimeOK);
    // Event 0 is answered by the current-time providers, so the marker stays untouched.
    EXPECT_EQ(lastEventAsked, -99); // the event providers were not asked
    EXPECT_STREQ(generalTimeCurrentProviderName(), "fake fast");
}

TEST_F(GeneralTime, EventsComeFromTheEventProviders)
{
    eventWorks = true;
    // These are the lowest, a middle, and the highest in-range event, plus best time, which
    // eventGet maps to +500 s.
    const int events[] = {1, 40, NUM_TIME_EVENTS - 1, epicsTimeEventBestTime};
    for (int n : events) {
        epicsTimeStamp ts{};
        int prio = -1;
        ASSERT_EQ(generalTimeGetEventPriority(&ts, n, &prio), epicsTimeOK) << n;
        EXPECT_EQ(prio, 10);
        EXPECT_EQ(lastEventAsked, n);
        EXPECT_EQ(ts.secPastEpoch, eventBase.secPastEpoch +
                                       (n == epicsTimeEventBestTime ? 500u : unsigned(n)));
        EXPECT_STREQ(generalTimeEventProviderName(), "fake events");
        EXPECT_STREQ(generalTimeEventTpName(), "fake events");
    }
    epicsTimeStamp ts{};
    // The plain call uses the same provider: event 41 gives eventBase + 41 s.
    ASSERT_EQ(epicsTimeGetEvent(&ts, 41), epicsTimeOK);
    EXPECT_EQ(ts.secPastEpoch, eventBase.secPastEpoch + 41);
}

TEST_F(GeneralTime, FailedEventProviderFallsBackToTheCurrentTime)
{
    epicsTimeStamp before, ts;
    ASSERT_EQ(epicsTimeGetCurrent(&before), epicsTimeOK);
    // Both fake event providers are off after SetUp, so the last resort answers with a time no
    // earlier than the one read just before.
    ASSERT_EQ(epicsTimeGetEvent(&ts, 5), epicsTimeOK);
    EXPECT_STREQ(generalTimeEventProviderName(), "Last Resort Event");
    EXPECT_TRUE(epicsTimeGreaterThanEqual(&ts, &before));
}

TEST_F(GeneralTime, LastResortEventProviderAnswersOnlyAfterEveryOther)
{
    // A second installation is still a last resort, not a provider at priority 999.
    ASSERT_EQ(installLastResortEventProvider(), epicsTimeOK);
    lateEventWorks = true;
    for (int n : {1, 40, epicsTimeEventBestTime}) {
        epicsTimeStamp ts{};
        int prio = -1;
        ASSERT_EQ(generalTimeGetEventPriority(&ts, n, &prio), epicsTimeOK) << n;
        // The late provider at 1500 answers before the last resort at 999, so the last resort is
        // asked after every other provider whatever its number.
        EXPECT_EQ(prio, 1500) << n;
        EXPECT_STREQ(generalTimeEventProviderName(), "late events");
        EXPECT_EQ(ts.secPastEpoch,
                  eventBase.secPastEpoch + 7000u + (n == epicsTimeEventBestTime ? 0u : unsigned(n)));
    }
    // Priority 10 still wins over 1500.
    eventWorks = true; // the better priority still comes first
    epicsTimeStamp ts{};
    ASSERT_EQ(epicsTimeGetEvent(&ts, 2), epicsTimeOK);
    EXPECT_STREQ(generalTimeEventProviderName(), "fake events");
    eventWorks = false;
    lateEventWorks = false;
    epicsTimeStamp before;
    ASSERT_EQ(epicsTimeGetCurrent(&before), epicsTimeOK);
    ASSERT_EQ(epicsTimeGetEvent(&ts, 3), epicsTimeOK);
    EXPECT_STREQ(generalTimeEventProviderName(), "Last Resort Event");
    EXPECT_TRUE(epicsTimeGreaterThanEqual(&ts, &before));
}

TEST_F(GeneralTime, EventNumbersOutsideTheRangeFail)
{
    eventWorks = true;
    // These are one past the top, a large number, the device-time event, and negatives other than
    // best time. Each must fail without asking any provider.
    const int bad[] = {NUM_TIME_EVENTS, 1000, epicsTimeEventDeviceTime, -3, -1000};
    for (int n : bad) {
        epicsTimeStamp ts{7, 7};
        lastEventAsked = -99;
        EXPECT_EQ(epicsTimeGetEvent(&ts, n), S_time_badEvent) << n;
        EXPECT_EQ(epicsTimeGetEventInt(&ts, n), S_time_badEvent) << n;
        EXPECT_EQ(lastEventAsked, -99);
        // The stamp keeps its {7, 7} contents, so a rejected event number writes no output.
        EXPECT_EQ(ts.secPastEpoch, 7u);
    }
}

TEST_F(GeneralTime, EachEventKeepsItsOwnLastTime)
{
    eventWorks = true;
    epicsTimeStamp t7, t8, again;
    ASSERT_EQ(epicsTimeGetEvent(&t7, 7), epicsTimeOK);
    ASSERT_EQ(epicsTimeGetEvent(&t8, 8), epicsTimeOK);
    generalTimeResetErrorCounts();

    eventStepNs = -1000; // every event steps back 1 us
    ASSERT_EQ(epicsTimeGetEvent(&again, 7), epicsTimeOK);
    // Event 7 would now be base + 7 s - 1 us, earlier than t7, so t7 is returned and one error is
    // counted.
    EXPECT_TRUE(epicsTimeEqual(&again, &t7));
    EXPECT_EQ(generalTimeGetErrorCounts(), 1);

    // Event 9 was never given: its first time stands even though it is earlier.
    epicsTimeStamp t9;
    ASSERT_EQ(epicsTimeGetEvent(&t9, 9), epicsTimeOK);
    // Event 9 is base + 9 s - 1 us, which is base + 8 s and 999999000 ns. No earlier time is kept
    // for event 9, so it stands and the count stays at 1.
    EXPECT_EQ(t9.secPastEpoch, eventBase.secPastEpoch + 8);
    EXPECT_EQ(t9.nsec, 999999000u);
    EXPECT_EQ(generalTimeGetErrorCounts(), 1);
    generalTimeResetErrorCounts();
}

TEST_F(GeneralTime, InterruptSafeGettersAreUsedWhereRegistered)
{
    epicsTimeStamp ts;
    fastIntCalls = 0;
    // Fast's interrupt-safe getter is called even while fastClock fails, and the OS clock then
    // answers, so fastIntCalls is 1.
    ASSERT_EQ(epicsTimeGetCurrentInt(&ts), epicsTimeOK); // falls to the OS clock
    EXPECT_EQ(fastIntCalls, 1);
    fastClock.works = true;
    ASSERT_EQ(epicsTimeGetCurrentInt(&ts), epicsTimeOK);
    EXPECT_EQ(fastIntCalls, 2);
    EXPECT_EQ(slowClock.calls, 0); // no interrupt-safe getter

    EXPECT_EQ(generalTimeAddIntCurrentProvider("no such provider", 10, fastGetInt),
              S_time_noProvider);
    // The name matches but 21 differs from the registered 20, so the call is refused.
    EXPECT_EQ(generalTimeAddIntCurrentProvider("fake slow", 21, fastGetInt), S_time_noProvider);
    // 11 does not match "fake events" at 10, so this event provider gets no interrupt-safe getter.
    EXPECT_EQ(generalTimeAddIntEventProvider("fake events", 11, eventGet), S_time_noProvider);
    // No event provider has an interrupt-safe getter.
    EXPECT_EQ(epicsTimeGetEventInt(&ts, 3), S_time_noProvider);
    // The current-time event goes through the current providers' interrupt-safe getters, so it
    // still succeeds.
    ASSERT_EQ(epicsTimeGetEventInt(&ts, epicsTimeEventCurrentTime), epicsTimeOK);
}

TEST_F(GeneralTime, RegistrationNeedsNameAndFunction)
{
    EXPECT_EQ(generalTimeRegisterCurrentProvider(nullptr, 5, fastGet), S_time_badArgs);
    EXPECT_EQ(generalTimeRegisterCurrentProvider("x", 5, nullptr), S_time_badArgs);
    // An empty name is rejected just like a null one.
    EXPECT_EQ(generalTimeRegisterEventProvider("", 5, eventGet), S_time_badArgs);
    EXPECT_EQ(generalTimeRegisterEventProvider("x", 5, nullptr), S_time_badArgs);
    EXPECT_EQ(epicsTimeGetCurrent(nullptr), S_time_badArgs);
    EXPECT_EQ(epicsTimeGetEvent(nullptr, 3), S_time_badArgs);
}

TEST_F(GeneralTime, ReportListsProvidersInPriorityOrder)
{
    std::string out = report(0);
    // A result of 0 from rfind means the report starts with the backwards-error line.
    EXPECT_EQ(out.rfind("Backwards time errors prevented ", 0), 0u) << out;
    size_t cur = out.find("Current Time Providers:\n");
    size_t fast = out.find("    \"fake fast\", priority = 10\n");
    size_t slow = out.find("    \"fake slow\", priority = 20\n");
    size_t os = out.find("    \"OS Clock\", priority = 999\n");
    size_t ev = out.find("Event Time Providers:\n");
    size_t fakeEv = out.find("    \"fake events\", priority = 10\n");
    size_t last = out.find("    \"Last Resort Event\", priority = 999\n");
    ASSERT_NE(cur, std::string::npos) << out;
    ASSERT_NE(last, std::string::npos) << out;
    EXPECT_LT(cur, fast);
    EXPECT_LT(fast, slow);
    EXPECT_LT(slow, os);
    EXPECT_LT(os, ev);
    EXPECT_LT(ev, fakeEv);
    EXPECT_LT(fakeEv, last);
    // Level 0 lists providers without reading any time.
    EXPECT_EQ(out.find("Time is"), std::string::npos);

    out = report(1);
    // At level 1 each provider is read. The fakes are off and report "not available", while the OS
    // clock prints a time.
    EXPECT_NE(out.find("\tCurrent Time not available\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tCurrent Time is "), std::string::npos) << out;
}

TEST_F(GeneralTime, ReportCountsPreventedErrors)
{
    fastClock.works = true;
    epicsTimeStamp ts;
    ASSERT_EQ(epicsTimeGetCurrent(&ts), epicsTimeOK);
    generalTimeResetErrorCounts();
    fastClock.offsetNs = -1000000000LL;
    ASSERT_EQ(epicsTimeGetCurrent(&ts), epicsTimeOK);
    // One refused backwards reading since the reset shows up as a count of 1.
    EXPECT_NE(report(0).find("Backwards time errors prevented 1 times.\n"), std::string::npos);
    generalTimeResetErrorCounts();
}

TEST(GeneralTimeStatus, TextsAreRegistered)
{
    char text[128];
    // The status codes must have message texts registered for lookup.
    errSymLookup(S_time_noProvider, text, sizeof text);
    EXPECT_NE(std::string(text).find("No time provider"), std::string::npos) << text;
    errSymLookup(S_time_badEvent, text, sizeof text);
    EXPECT_NE(std::string(text).find("Bad event number"), std::string::npos) << text;
}

} // namespace
