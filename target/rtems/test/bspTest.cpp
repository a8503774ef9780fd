// The board support of the stand-in: timers, time base, VME boards, bus errors, PCI and
// interrupt lines, as drivers of the VME IOC rely on them.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <bsp.h>
#include <bsp/VME.h>
#include <bsp/bspExt.h>
#include <bsp/irq.h>
#include <bspSim.h>
#include <libcpu/io.h>
#include <rtems/pci.h>

#include "epicsInterrupt.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

template <class F> bool waitFor(F cond)
{
    for (int i = 0; i < 5000; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

struct TimerShot {
    std::atomic<int> calls{0};
    std::atomic<bool> atInterrupt{false};
    std::atomic<bool> contextSeenByCore{false};
    steady_clock::time_point when;
};

void timerIsr(void *arg)
{
    auto *s = static_cast<TimerShot *>(arg);
    s->when = steady_clock::now();
    s->atInterrupt = bspSim::inInterrupt() && rtems_interrupt_is_in_progress();
    s->contextSeenByCore = epicsInterruptIsInterruptContext() != 0;
    s->calls++;
}

// The per-pulse unit's 500 us on the board's 33.333 MHz timer clock is a count of 16666: that
// many periods, never fewer, run down before the routine is called.
TEST(BspTimer, OneShotOf16666CountsAt33MHzCallsOnceAtInterruptLevel)
{
    ASSERT_GE(BSP_timer_instances(), 1);
    EXPECT_EQ(BSP_timer_clock_get(0), 33333333u);
    TimerShot shot;
    ASSERT_EQ(BSP_timer_setup(0, timerIsr, &shot, 0), 0);
    const auto start = steady_clock::now();
    ASSERT_EQ(BSP_timer_start(0, 16666), 0);
    ASSERT_TRUE(waitFor([&] { return shot.calls > 0; }));
    std::this_thread::sleep_for(20ms);  // no reload: nothing more comes
    bspSim::interruptSync();
    EXPECT_EQ(shot.calls, 1);
    EXPECT_TRUE(shot.atInterrupt);
    EXPECT_TRUE(shot.contextSeenByCore);
    // 16666 / 33333333 Hz = 499.98500 us
    EXPECT_GE(duration_cast<nanoseconds>(shot.when - start).count(), 499985);
    BSP_timer_release(0);
}

TEST(BspTimer, InstancesAreCountedAndOthersRefused)
{
    bspSim::setTimers(2, 1000000);
    EXPECT_EQ(BSP_timer_instances(), 2);
    EXPECT_EQ(BSP_timer_clock_get(1), 1000000u);
    TimerShot shot;
    EXPECT_EQ(BSP_timer_setup(2, timerIsr, &shot, 0), -1);
    EXPECT_EQ(BSP_timer_start(2, 10), -1);
    EXPECT_EQ(BSP_timer_start(1, 10), -1);  // not set up
    // A periodic timer keeps calling until stopped.
    ASSERT_EQ(BSP_timer_setup(1, timerIsr, &shot, 1), 0);
    ASSERT_EQ(BSP_timer_start(1, 1000), 0);  // 1 ms
    EXPECT_TRUE(waitFor([&] { return shot.calls >= 3; }));
    BSP_timer_stop(1);
    // a routine already under way at interrupt level still calls in with this frame's shot
    bspSim::interruptSync();
    bspSim::setTimers(4, 33333333);
}

struct Rearm {
    std::atomic<int> calls{0};
    int times = 0;
};

void rearmIsr(void *arg)
{
    auto *r = static_cast<Rearm *>(arg);
    if (++r->calls < r->times)
        BSP_timer_start(0, 33333);  // 1 ms again, from its own routine
}

// Interrupt level keeps the timers' time itself: these are the cases where that could differ
// from a separate clock handing expiries over.
TEST(BspTimer, ExpiriesWaitForTheInterruptLockComeInDueOrderAndMayRestartTheirTimer)
{
    Rearm rearm;
    rearm.times = 3;
    TimerShot late;
    ASSERT_EQ(BSP_timer_setup(0, rearmIsr, &rearm, 0), 0);
    ASSERT_EQ(BSP_timer_setup(1, timerIsr, &late, 0), 0);
    // Interrupt level first sleeps towards a minute away; a later start due sooner must wake it.
    ASSERT_EQ(BSP_timer_start(1, 33333333u * 60), 0);
    {
        rtems_interrupt_level level;
        rtems_interrupt_disable(level);
        ASSERT_EQ(BSP_timer_start(0, 33333), 0);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(rearm.calls, 0) << "a timer routine ran while interrupts were disabled";
        rtems_interrupt_enable(level);
    }
    EXPECT_TRUE(waitFor([&] { return rearm.calls == 3; }));
    std::this_thread::sleep_for(10ms);  // no reload: the third call did not restart it
    EXPECT_EQ(rearm.calls, 3);
    EXPECT_EQ(late.calls, 0);
    BSP_timer_stop(1);
    BSP_timer_release(0);
    BSP_timer_release(1);
}

struct SlowRoutine {
    std::atomic<bool> entered{false}, finished{false};
};

void slowIsr(void *arg)
{
    auto *r = static_cast<SlowRoutine *>(arg);
    r->entered = true;
    std::this_thread::sleep_for(50ms);
    r->finished = true;
}

// Its caller may drop what the routine writes to as soon as the sync returns.
TEST(BspTimer, InterruptSyncWaitsForATimerRoutineUnderWay)
{
    SlowRoutine r;
    ASSERT_EQ(BSP_timer_setup(0, slowIsr, &r, 0), 0);
    ASSERT_EQ(BSP_timer_start(0, 33333), 0);
    ASSERT_TRUE(waitFor([&] { return r.entered.load(); }));
    BSP_timer_stop(0);
    bspSim::interruptSync();
    EXPECT_TRUE(r.finished);
    BSP_timer_release(0);
}

/* A time-base reading with the steady clock read just before and just after it, so that
 * comparisons hold however the thread is delayed. */
struct Sample {
    steady_clock::time_point before, after;
    uint32_t tb;
};

Sample sample()
{
    Sample s;
    s.before = steady_clock::now();
    s.tb = BSP_timebase_low();
    s.after = steady_clock::now();
    return s;
}

constexpr double ticksPerUs = 133333333.0 / 4000 / 1000;

/* The unsigned difference b - a, as timing code takes it, is what the time between allows. */
void expectConsistent(const Sample &a, const Sample &b)
{
    const double ticks = double(uint32_t(b.tb - a.tb));
    const double minUs = duration_cast<nanoseconds>(b.before - a.after).count() / 1000.0;
    const double maxUs = duration_cast<nanoseconds>(b.after - a.before).count() / 1000.0;
    EXPECT_GE(ticks, minUs * ticksPerUs - 1) << a.tb << " -> " << b.tb;
    EXPECT_LE(ticks, maxUs * ticksPerUs + 1) << a.tb << " -> " << b.tb;
}

TEST(BspTimeBase, TicksPerMicrosecondFollowTheBusFrequency)
{
    EXPECT_NEAR(double(BSP_bus_frequency) / BSP_time_base_divisor / 1000, ticksPerUs, 1e-9);
    EXPECT_NEAR(ticksPerUs, 33.333, 0.001);
    const Sample a = sample();
    std::this_thread::sleep_for(20ms);
    expectConsistent(a, sample());
}

TEST(BspTimeBase, WrapsWithoutAJumpInDifferences)
{
    bspSim::setTimeBase(0xFFFFFFFFu - 33333);  // about 1 ms before the wrap
    const Sample first = sample();
    Sample prev = first;
    bool wrapped = false;
    int samples = 0;
    while (!(wrapped && samples > 100) && steady_clock::now() - first.before < 10s) {
        std::this_thread::sleep_for(10us);
        const Sample now = sample();
        expectConsistent(prev, now);
        wrapped = wrapped || now.tb < prev.tb;
        prev = now;
        samples++;
    }
    EXPECT_TRUE(wrapped);
    expectConsistent(first, prev);
}

/* A VME64x board: its CR/CSR space in slot 5 and registers in A24. */
struct VmeBoard {
    std::shared_ptr<bspSim::Region> csr = bspSim::claimCrCsr(5);
    std::shared_ptr<bspSim::Region> regs = bspSim::claimVme(VME_AM_STD_SUP_DATA, 0x300000, 0x100);
    std::mutex m;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    uint32_t status = 0x1234;
    VmeBoard()
    {
        csr->put8(0x1f, 'C');
        csr->put8(0x23, 'R');
        csr->put32(0x24, 0x00000e0f);  // manufacturer bytes, as laid out in this board's ROM
        regs->onRead = [this](uint32_t off, unsigned size) -> uint32_t {
            std::lock_guard g(m);
            return off == 0x10 ? status : regs->get(off, size);
        };
        regs->onWrite = [this](uint32_t off, unsigned size, uint32_t v) {
            std::lock_guard g(m);
            writes.emplace_back(off, v);
            regs->put(off, size, v);
        };
    }
};

TEST(BspVme, BoardAnswersCrCsrAndRegisters)
{
    VmeBoard board;
    unsigned long csr, regs;
    ASSERT_EQ(BSP_vme2local_adrs(VME_AM_CSR, 5 * 0x80000, &csr), 0);
    ASSERT_EQ(BSP_vme2local_adrs(0x39, 0x300000, &regs), 0);  // A24 in user or supervisor mode
    uint8_t c = 0, r = 0;
    EXPECT_EQ(bspExtMemProbe((void *)(csr + 0x1f), 0, 1, &c), RTEMS_SUCCESSFUL);
    EXPECT_EQ(bspExtMemProbe((void *)(csr + 0x23), 0, 1, &r), RTEMS_SUCCESSFUL);
    EXPECT_EQ(c, 'C');
    EXPECT_EQ(r, 'R');
    EXPECT_EQ(in_be32((volatile uint32_t *)(csr + 0x24)), 0x00000e0fu);
    // Registers big-endian, through the board's hooks.
    EXPECT_EQ(in_be16((volatile uint16_t *)(regs + 0x10)), 0x1234);
    EXPECT_EQ(in_be32((volatile uint32_t *)(regs + 0x10)), 0x1234u);
    out_be32((volatile uint32_t *)(regs + 0x20), 0xCAFEF00D);
    EXPECT_EQ(board.regs->get32(0x20), 0xCAFEF00Du);
    EXPECT_EQ(board.regs->data()[0x20], 0xCA);  // bus order in memory
    ASSERT_EQ(board.writes.size(), 1u);
    EXPECT_EQ(board.writes[0], std::make_pair(0x20u, 0xCAFEF00Du));
    out_le16((volatile uint16_t *)(regs + 0x30), 0x0102);
    EXPECT_EQ(board.regs->get16(0x30), 0x0201);
    // The mapping goes back.
    unsigned long vme;
    EXPECT_EQ(BSP_local2vme_adrs(0x3d, regs + 4, &vme), 0);
    EXPECT_EQ(vme, 0x300004u);
}

TEST(BspVme, AddressWithoutBoardIsABusError)
{
    VmeBoard board;
    struct Case {
        const char *what;
        unsigned long am, vme;
        int size;
    } cases[] = {
        {"empty CR/CSR slot", VME_AM_CSR, 6 * 0x80000, 2},
        {"A24 beside the board", VME_AM_STD_USR_DATA, 0x300100, 4},
        {"A16", VME_AM_SUP_SHORT_IO, 0x0000, 2},
        {"A32", VME_AM_EXT_SUP_DATA, 0x20000000, 4},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned long local;
        ASSERT_EQ(BSP_vme2local_adrs(c.am, c.vme, &local), 0);
        uint32_t v = 0;
        EXPECT_EQ(bspExtMemProbe((void *)local, 0, c.size, &v), RTEMS_INVALID_ADDRESS);
        EXPECT_EQ(bspExtMemProbe((void *)local, 1, c.size, &v), RTEMS_INVALID_ADDRESS);
    }
    // A read running off the end of the board, and through an accessor.
    unsigned long regs;
    BSP_vme2local_adrs(0x39, 0x3000fe, &regs);
    uint32_t v;
    EXPECT_EQ(bspExtMemProbe((void *)regs, 0, 4, &v), RTEMS_INVALID_ADDRESS);
    const unsigned long before = bspSim::busErrors();
    EXPECT_EQ(in_be32((volatile uint32_t *)regs), 0xFFFFFFFFu);
    EXPECT_EQ(bspSim::busErrors(), before + 1);
    // Unmapped addresses and modifiers.
    unsigned long local;
    EXPECT_EQ(BSP_vme2local_adrs(0x09, 0x10000000, &local), -1);
    EXPECT_EQ(BSP_vme2local_adrs(0x01, 0, &local), -1);
    EXPECT_EQ(BSP_vme2local_adrs(0x39, 0x300000, nullptr), -1);
    unsigned long vme;
    EXPECT_EQ(BSP_local2vme_adrs(0x01, regs, &vme), -1);
    EXPECT_EQ(BSP_local2vme_adrs(0x39, regs, nullptr), -1);
    EXPECT_EQ(bspExtMemProbe((void *)regs, 0, 3, &v), RTEMS_INVALID_SIZE);
}

TEST(BspVme, ClaimsDoNotOverlapAndAreFreedWithTheBoard)
{
    {
        VmeBoard board;
        EXPECT_THROW(bspSim::claimVme(0x39, 0x3000f0, 0x20), std::runtime_error);
        EXPECT_THROW(bspSim::claimCrCsr(5), std::runtime_error);
        EXPECT_THROW(bspSim::claimVme(0x39, 0xFFFFF0, 0x20), std::runtime_error);
    }
    auto again = bspSim::claimVme(0x39, 0x3000f0, 0x20);
    EXPECT_EQ(again->get32(0x10), 0u);  // the old board's memory is gone
}

TEST(BspVme, VmeInterruptRunsItsVectorOnceTheLevelIsEnabled)
{
    std::atomic<int> calls{0};
    std::atomic<unsigned long> seen{0};
    static std::atomic<int> *pc;
    static std::atomic<unsigned long> *ps;
    pc = &calls;
    ps = &seen;
    auto isr = [](void *arg, unsigned long vector) {
        (*pc)++;
        *ps = vector;
    };
    ASSERT_EQ(BSP_installVME_isr(0x60, isr, nullptr), 0);
    EXPECT_EQ(BSP_installVME_isr(0x60, isr, nullptr), -1);
    bspSim::raiseVme(4, 0x60);
    bspSim::interruptSync();
    EXPECT_EQ(calls, 0);
    BSP_enableVME_int_lvl(4);
    bspSim::interruptSync();
    bspSim::interruptSync();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, 0x60u);
    EXPECT_EQ(BSP_removeVME_isr(0x60, isr, nullptr), 0);
    BSP_disableVME_int_lvl(4);
}

std::atomic<int> handlerCalls[3];
void lineHandler(rtems_irq_hdl_param p)
{
    EXPECT_TRUE(bspSim::inInterrupt());
    handlerCalls[reinterpret_cast<intptr_t>(p)]++;
}
void noop(const rtems_irq_connect_data *) {}
int notOn(const rtems_irq_connect_data *) { return 0; }

TEST(BspIrq, SharedLineCallsEveryHandler)
{
    rtems_irq_connect_data a = {5, lineHandler, (void *)0, noop, noop, notOn, nullptr};
    rtems_irq_connect_data b = {5, lineHandler, (void *)1, noop, noop, notOn, nullptr};
    rtems_irq_connect_data other = {6, lineHandler, (void *)2, noop, noop, notOn, nullptr};
    ASSERT_NE(BSP_install_rtems_shared_irq_handler(&a), 0);
    ASSERT_NE(BSP_install_rtems_shared_irq_handler(&b), 0);
    ASSERT_NE(BSP_install_rtems_shared_irq_handler(&other), 0);
    EXPECT_EQ(BSP_install_rtems_shared_irq_handler(&a), 0);  // the same one twice
    bspSim::raiseIrq(5);
    bspSim::interruptSync();
    EXPECT_EQ(handlerCalls[0], 1);
    EXPECT_EQ(handlerCalls[1], 1);
    EXPECT_EQ(handlerCalls[2], 0);
    // Disabled at the controller: pending until enabled.
    BSP_disable_irq_at_pic(5);
    bspSim::raiseIrq(5);
    bspSim::interruptSync();
    EXPECT_EQ(handlerCalls[0], 1);
    EXPECT_EQ(BSP_enable_irq_at_pic(5), 0);
    bspSim::interruptSync();
    bspSim::interruptSync();
    EXPECT_EQ(handlerCalls[0], 2);
    EXPECT_EQ(handlerCalls[1], 2);
    EXPECT_NE(BSP_remove_rtems_irq_handler(&a), 0);
    EXPECT_EQ(BSP_remove_rtems_irq_handler(&a), 0);
    bspSim::raiseIrq(5);
    bspSim::interruptSync();
    EXPECT_EQ(handlerCalls[0], 2);
    EXPECT_EQ(handlerCalls[1], 3);
    BSP_remove_rtems_irq_handler(&b);
    BSP_remove_rtems_irq_handler(&other);
    EXPECT_EQ(BSP_enable_irq_at_pic(BSP_IRQ_NUMBER), -1);
}

TEST(BspIrq, InterruptLockKeepsHandlersOut)
{
    std::atomic<bool> ran{false};
    int key = epicsInterruptLock();
    bspSim::atInterruptLevel([&] { ran = true; });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran);
    epicsInterruptUnlock(key);
    bspSim::interruptSync();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(epicsInterruptIsInterruptContext());
}

TEST(BspIrq, WorkFarBehindRunsWholeAndInOrder)
{
    // More than the queue's first size waits while interrupt level is held; small work and
    // work too large for std::function's own storage alike.
    std::vector<int> seen;
    int key = epicsInterruptLock();
    for (int i = 0; i < 3000; i++) {
        if (i % 3)
            bspSim::atInterruptLevel([&seen, i] { seen.push_back(i); });
        else
            bspSim::atInterruptLevel([&seen, i, pad = std::vector<char>(64)] { seen.push_back(i); });
    }
    epicsInterruptUnlock(key);
    bspSim::interruptSync();
    ASSERT_EQ(seen.size(), 3000u);
    for (int i = 0; i < 3000; i++)
        ASSERT_EQ(seen[i], i);
}

TEST(BspPci, DevicesAreFoundAndTheirConfigurationRead)
{
    auto evr = bspSim::addPci(0x10B5, 0x9030, 10, 0x1A3E, 0x10C8);
    auto plx0 = evr->addBar(0, 0x80);
    auto regs = evr->addBar(2, 0x8000, bspSim::ByteOrder::big);
    auto second = bspSim::addPci(0x10B5, 0x9030, 11);
    int b, d, f;
    ASSERT_EQ(pci_find_device(0x10B5, 0x9030, 0, &b, &d, &f), 0);
    EXPECT_EQ(std::tuple(b, d, f), std::tuple(evr->bus(), evr->device(), evr->function()));
    ASSERT_EQ(pci_find_device(0x10B5, 0x9030, 1, &b, &d, &f), 0);
    EXPECT_EQ(d, second->device());
    EXPECT_EQ(pci_find_device(0x10B5, 0x9030, 2, &b, &d, &f), -1);
    EXPECT_EQ(pci_find_device(0x10B5, 0x9656, 0, &b, &d, &f), -1);

    const auto *fn = BSP_pci_configuration.pci_functions;
    uint32_t sub, bar2;
    uint8_t line;
    pci_find_device(0x10B5, 0x9030, 0, &b, &d, &f);
    ASSERT_EQ(fn->read_config_dword(b, d, f, PCI_SUBSYSTEM_VENDOR_ID, &sub), PCIBIOS_SUCCESSFUL);
    EXPECT_EQ(sub, 0x10C81A3Eu);
    fn->read_config_byte(b, d, f, PCI_INTERRUPT_LINE, &line);
    EXPECT_EQ(line, 10);
    fn->read_config_dword(b, d, f, PCI_BASE_ADDRESS_2, &bar2);
    EXPECT_EQ((unsigned long)bar2, regs->localAddress());
    // The BAR value is the local address of the board's registers.
    out_be16((volatile uint16_t *)(uintptr_t)(bar2 + 4), 0xABCD);
    EXPECT_EQ(regs->get16(4), 0xABCD);
    // Sizing.
    uint32_t mask;
    fn->write_config_dword(b, d, f, PCI_BASE_ADDRESS_2, 0xFFFFFFFF);
    fn->read_config_dword(b, d, f, PCI_BASE_ADDRESS_2, &mask);
    EXPECT_EQ(mask, ~uint32_t(0x8000 - 1));
    fn->read_config_dword(b, d, f, PCI_BASE_ADDRESS_2, &bar2);
    EXPECT_EQ((unsigned long)bar2, regs->localAddress());
    EXPECT_EQ(fn->read_config_dword(0, 31, 7, 0, &sub), PCIBIOS_DEVICE_NOT_FOUND);
    second.reset();
    EXPECT_EQ(pci_find_device(0x10B5, 0x9030, 1, &b, &d, &f), -1);
}

TEST(BspReset, ResetGoesToTheHook)
{
    std::atomic<int> called{0};
    bspSim::onReset([&] { called++; });
    const unsigned before = bspSim::resets();
    bsp_reset();
    EXPECT_EQ(called, 1);
    EXPECT_EQ(bspSim::resets(), before + 1);
    bspSim::onReset(nullptr);
}

TEST(BspCrate, BoardsFromCrateLines)
{
    std::string error;
    auto ram = bspSim::createBoard("vmeRam am=0x39 base=0x200000 size=0x100", error);
    ASSERT_TRUE(ram) << error;
    unsigned long local;
    BSP_vme2local_adrs(0x39, 0x200010, &local);
    uint32_t v = 0x11223344;
    EXPECT_EQ(bspExtMemProbe((void *)local, 1, 4, &v), RTEMS_SUCCESSFUL);
    EXPECT_EQ(in_be32((volatile uint32_t *)local), 0x44332211u);  // bytes as they were written
    struct Case {
        const char *line, *error;
    } bad[] = {
        {"noSuchBoard a=1", "no board kind 'noSuchBoard'"},
        {"vmeRam base", "'base' is not key=value"},
        {"vmeRam size=0x10", "vmeRam needs base=<VME address> (am= and size= optional)"},
        {"vmeRam base=0x200000", "bspSim: space already claimed by another board"},
    };
    for (auto &c : bad) {
        error.clear();
        EXPECT_FALSE(bspSim::createBoard(c.line, error)) << c.line;
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
