// Costs of the time and queueing primitives that sit on every record's processing path.
#include <thread>

#include <benchmark/benchmark.h>

#include "epicsMessageQueue.h"
#include "epicsRingBytes.h"
#include "epicsRingPointer.h"
#include "epicsTime.h"
#include "epicsTimer.h"

namespace {

void BM_TimeGetCurrent(benchmark::State &state)
{
    epicsTimeStamp ts;
    for (auto _ : state) {
        epicsTimeGetCurrent(&ts);
        benchmark::DoNotOptimize(ts);
    }
}
// The benchmark runs with 1, 2 and 4 threads reading the clock at the same time.
BENCHMARK(BM_TimeGetCurrent)->ThreadRange(1, 4);

void BM_TimeGetEvent(benchmark::State &state)
{
    epicsTimeStamp ts;
    for (auto _ : state) {
        // Each pass asks for the time stamp of event 5.
        epicsTimeGetEvent(&ts, 5);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_TimeGetEvent);

void BM_TimeToStrftime(benchmark::State &state)
{
    epicsTimeStamp ts;
    epicsTimeGetCurrent(&ts);
    char buf[64];
    // %06f is the EPICS extension for fractional seconds, here six digits.
    for (auto _ : state)
        benchmark::DoNotOptimize(
            epicsTimeToStrftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S.%06f", &ts));
}
BENCHMARK(BM_TimeToStrftime);

void BM_RingPointerPushPop(benchmark::State &state)
{
    // Arg 1 selects the locked ring and Arg 0 the unlocked one, both with room for 1024 pointers.
    // Each pass pushes one pointer and pops it again, so the ring never holds more than one.
    epicsRingPointerId ring = state.range(0) ? epicsRingPointerLockedCreate(1024)
                                             : epicsRingPointerCreate(1024);
    int x;
    for (auto _ : state) {
        epicsRingPointerPush(ring, &x);
        benchmark::DoNotOptimize(epicsRingPointerPop(ring));
    }
    epicsRingPointerDelete(ring);
}
BENCHMARK(BM_RingPointerPushPop)->Arg(0)->Arg(1);

void BM_RingBytesPutGet(benchmark::State &state)
{
    epicsRingBytesId ring = epicsRingBytesCreate(4096);
    // 64 bytes cover the largest argument, 64.
    char buf[64] = {};
    for (auto _ : state) {
        epicsRingBytesPut(ring, buf, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(epicsRingBytesGet(ring, buf, static_cast<int>(state.range(0))));
    }
    epicsRingBytesDelete(ring);
}
BENCHMARK(BM_RingBytesPutGet)->Arg(8)->Arg(64);

// One sender thread feeding the measuring receiver through a small queue.
void BM_MessageQueueHandOff(benchmark::State &state)
{
    // The queue holds up to 16 messages of up to 32 bytes each, so the sender blocks whenever the
    // receiver falls 16 messages behind.
    epicsMessageQueueId q = epicsMessageQueueCreate(16, 32);
    const long long total = 200000;
    std::thread sender([q, total] {
        char msg[32] = {};
        for (long long i = 0; i < total + 1000000000LL; ++i)
            if (epicsMessageQueueSendWithTimeout(q, msg, sizeof msg, 0.5) != 0)
                return;
    });
    char buf[32];
    for (auto _ : state)
        benchmark::DoNotOptimize(epicsMessageQueueReceive(q, buf, sizeof buf));
    // The sender gives up once nobody receives for half a second.
    sender.join();
    epicsMessageQueueDestroy(q);
}
// Real time is used because the receiver spends its time blocked in epicsMessageQueueReceive,
// which CPU time would not show.
BENCHMARK(BM_MessageQueueHandOff)->UseRealTime();

// The timer is cancelled straight after each 10-second start, so this callback is not expected to
// run.
void noop(void *) {}

void BM_TimerStartCancel(benchmark::State &state)
{
    // Allocates a queue that is not shared, with a thread priority of 50.
    epicsTimerQueueId q = epicsTimerQueueAllocate(0, 50);
    epicsTimerId t = epicsTimerQueueCreateTimer(q, noop, nullptr);
    for (auto _ : state) {
        epicsTimerStartDelay(t, 10.0);
        epicsTimerCancel(t);
    }
    // The timer is destroyed before its queue is released.
    epicsTimerQueueDestroyTimer(q, t);
    epicsTimerQueueRelease(q);
}
BENCHMARK(BM_TimerStartCancel);

} // namespace

BENCHMARK_MAIN();
