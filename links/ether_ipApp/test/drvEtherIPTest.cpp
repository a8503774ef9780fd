// The PLC registry on its own, and the scan thread against the simulated PLC: combined
// transfers within the buffer limit, oversized tags, writes that survive failed transfers,
// reconnection, restart, statistics, the reports and the one-off read.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "iocsh.h"

#include "capturedOutput.h"
#include "drvEtherIPPvt.h"
#include "plcSim.h"

using plcsim::Fault;
using Bytes = std::vector<CN_USINT>;

namespace {

// Loopback address 127.45.x.y from the name's hash, with x and y from 1; a third octet of 0 never
// appears.
std::string addressFor(const std::string &name)
{
    size_t h = std::hash<std::string>()(name);
    return "127.45." + std::to_string(h % 250 + 1) + "." + std::to_string((h >> 8) % 200 + 1);
}

bool waitFor(const std::function<bool()> &pred, double seconds = 5.0)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Counts the calls of one tag's callback and what the tag held at the last one.
struct Probe {
    TagInfo *info = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> validCalls{0};
    std::atomic<int> invalidCalls{0};
    static void callback(void *arg)
    {
        Probe *p = static_cast<Probe *>(arg);
        epicsMutexLock(p->info->data_lock);
        bool valid = p->info->valid_data_size > 0;
        epicsMutexUnlock(p->info->data_lock);
        ++(valid ? p->validCalls : p->invalidCalls);
        ++p->calls;
    }
};

// Each test gets a freshly initialized registry and leaves it stopped and cleared.
class Registry : public testing::Test {
protected:
    int savedVerbosity = EIP_verbosity;
    void SetUp() override
    {
        EIP_verbosity = 0;
        drvEtherIP_init();
    }
    void TearDown() override
    {
        drvEtherIP_stop();
        drvEtherIP_clear();
        EIP_verbosity = savedVerbosity;
    }
    // Periods of the PLC's scan lists in list order.
    static std::vector<double> periods(PLC *plc)
    {
        std::vector<double> out;
        for (ScanList *l = DLL_first(ScanList, &plc->scanlists); l; l = DLL_next(ScanList, l))
            out.push_back(l->period);
        return out;
    }
    static size_t callbacks(TagInfo *info)
    {
        size_t n = 0;
        for (TagCallback *c = DLL_first(TagCallback, &info->callbacks); c;
             c = DLL_next(TagCallback, c))
            ++n;
        return n;
    }
};

void noop(void *) {}

} // namespace

TEST_F(Registry, RedefiningAPlcKeepsOneWithTheNewAddressAndSlot)
{
    ASSERT_TRUE(drvEtherIP_define_PLC("plc1", "127.0.0.1", 0));
    ASSERT_TRUE(drvEtherIP_define_PLC("plc1", "127.0.0.2", 3));
    PLC *plc = drvEtherIP_find_PLC("plc1");
    ASSERT_NE(plc, nullptr);
    EXPECT_STREQ(plc->ip_addr, "127.0.0.2");
    EXPECT_EQ(plc->slot, 3);
    // No second PLC follows plc1: redefining replaced its address and slot rather than adding an
    // entry.
    EXPECT_EQ(DLL_next(PLC, plc), nullptr);
    EXPECT_EQ(drvEtherIP_find_PLC("plc2"), nullptr);
}

TEST_F(Registry, TagMovesOnlyToAFasterListAndKeepsTheLargestCount)
{
    ASSERT_TRUE(drvEtherIP_define_PLC("plc1", "127.0.0.1", 0));
    PLC *plc = drvEtherIP_find_PLC("plc1");
    TagInfo *a = drvEtherIP_add_tag(plc, 1.0, "A", 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->scanlist->period, 1.0);
    // A faster period moves the tag and raises its count to 6; at 2.0 and 3 elements it neither
    // moves nor shrinks, and no 2.0 list is made.
    EXPECT_EQ(drvEtherIP_add_tag(plc, 0.5, "A", 6), a);
    EXPECT_EQ(a->scanlist->period, 0.5);
    EXPECT_EQ(a->elements, 6u);
    EXPECT_EQ(drvEtherIP_add_tag(plc, 2.0, "A", 3), a);
    EXPECT_EQ(a->scanlist->period, 0.5);
    EXPECT_EQ(a->elements, 6u);
    EXPECT_EQ(periods(plc), (std::vector<double>{1.0, 0.5}));
    // The 1.0 list stays, now empty.
    EXPECT_EQ(DLL_first(TagInfo, &DLL_first(ScanList, &plc->scanlists)->taginfos), nullptr);
}

TEST_F(Registry, PeriodsThatPrintAlikeMakeTwoLists)
{
    ASSERT_TRUE(drvEtherIP_define_PLC("plc1", "127.0.0.1", 0));
    PLC *plc = drvEtherIP_find_PLC("plc1");
    ASSERT_NE(drvEtherIP_add_tag(plc, 0.1, "A", 1), nullptr);
    // Periods are compared exactly: 0.1 and 0.1000001 give two lists.
    ASSERT_NE(drvEtherIP_add_tag(plc, 0.1000001, "B", 1), nullptr);
    EXPECT_EQ(periods(plc).size(), 2u);
}

TEST_F(Registry, UnparsableTagIsRefusedAndItsNewListStays)
{
    ASSERT_TRUE(drvEtherIP_define_PLC("plc1", "127.0.0.1", 0));
    PLC *plc = drvEtherIP_find_PLC("plc1");
    // The 2.0 list is made before the tag fails to parse and is kept, empty.
    EXPECT_EQ(drvEtherIP_add_tag(plc, 2.0, "Bad[", 1), nullptr);
    ASSERT_EQ(periods(plc), (std::vector<double>{2.0}));
    EXPECT_EQ(DLL_first(TagInfo, &DLL_first(ScanList, &plc->scanlists)->taginfos), nullptr);
}

TEST_F(Registry, SameCallbackAndArgumentAreRegisteredOnce)
{
    ASSERT_TRUE(drvEtherIP_define_PLC("plc1", "127.0.0.1", 0));
    PLC *plc = drvEtherIP_find_PLC("plc1");
    TagInfo *a = drvEtherIP_add_tag(plc, 1.0, "A", 1);
    int arg1 = 0, arg2 = 0;
    drvEtherIP_add_callback(plc, a, noop, &arg1);
    // The same callback and argument again add nothing; removing a pair already gone changes
    // nothing either.
    drvEtherIP_add_callback(plc, a, noop, &arg1);
    EXPECT_EQ(callbacks(a), 1u);
    drvEtherIP_add_callback(plc, a, noop, &arg2);
    EXPECT_EQ(callbacks(a), 2u);
    drvEtherIP_remove_callback(plc, a, noop, &arg1);
    drvEtherIP_remove_callback(plc, a, noop, &arg1);
    EXPECT_EQ(callbacks(a), 1u);
    drvEtherIP_remove_callback(plc, a, noop, &arg2);
    EXPECT_EQ(callbacks(a), 0u);
}

TEST_F(Registry, ResetListIsEnabledDueAndWithoutStatistics)
{
    ASSERT_TRUE(drvEtherIP_define_PLC("plc1", "127.0.0.1", 0));
    PLC *plc = drvEtherIP_find_PLC("plc1");
    TagInfo *a = drvEtherIP_add_tag(plc, 1.0, "A", 1);
    ScanList *list = a->scanlist;
    list->enabled = false;
    list->list_errors = list->sched_errors = 3;
    list->min_scan_time = list->max_scan_time = list->last_scan_time = 0.5;
    epicsTimeGetCurrent(&list->scan_time);
    epicsTimeGetCurrent(&list->scheduled_time);
    // Clears the list's statistics and times and enables it again.
    reset_ScanList(list);
    EXPECT_TRUE(list->enabled);
    EXPECT_EQ(list->list_errors + list->sched_errors, 0u);
    EXPECT_EQ(list->min_scan_time + list->max_scan_time + list->last_scan_time, 0.0);
    EXPECT_EQ(list->scan_time.secPastEpoch + list->scheduled_time.secPastEpoch, 0u);
}

TEST_F(Registry, ShellCommandsDefineAndSet)
{
    double rate = drvEtherIP_default_rate;
    ASSERT_EQ(iocshCmd("drvEtherIP_define_PLC plc9 127.0.0.9 2"), 0);
    ASSERT_EQ(iocshCmd("drvEtherIP_default_rate 0.25"), 0);
    ASSERT_EQ(iocshCmd("EIP_verbosity 3"), 0);
    PLC *plc = drvEtherIP_find_PLC("plc9");
    ASSERT_NE(plc, nullptr);
    EXPECT_STREQ(plc->ip_addr, "127.0.0.9");
    EXPECT_EQ(plc->slot, 2);
    EXPECT_EQ(drvEtherIP_default_rate, 0.25);
    EXPECT_EQ(EIP_verbosity, 3);
    // The global rate is restored here, since this fixture does not save it.
    drvEtherIP_default_rate = rate;
    CapturedOutput helpOut(CapturedOutput::Stdout);
    ASSERT_EQ(iocshCmd("drvEtherIP_help"), 0);
    std::string help = helpOut.take();
    EXPECT_EQ(help.rfind("drvEtherIP V2.16 diagnostics routines:\n", 0), 0u) << help;
    EXPECT_NE(help.find("    -  define the buffer limit. Default: 500\n"), std::string::npos);
    EXPECT_NE(help.find("       but is possible\n\n"), std::string::npos);
    vexaCaptureStderr();
    // SetUp already called drvEtherIP_init, so this call only complains on stderr.
    drvEtherIP_init();
    EXPECT_EQ(vexaGetCapturedStderr(), "drvEtherIP_init called more than once!\n");
}

// Without the fixture drvEtherIP_init never ran: nothing can be defined and the report says so.
TEST(RegistryWithoutInit, RefusesDefinitionsAndReportsTheMissingInit)
{
    EXPECT_FALSE(drvEtherIP_define_PLC("plc1", "127.0.0.1", 0));
    EXPECT_EQ(drvEtherIP_find_PLC("plc1"), nullptr);
    EXPECT_EQ(drvEtherIP_restart(), 0);
    vexaCaptureStdout();
    drvEtherIP_report(1);
    std::string text = vexaGetCapturedStdout();
    EXPECT_NE(text.find("drvEtherIP V2.16 report, -*- outline -*-\n"), std::string::npos);
    EXPECT_NE(text.find(" drvEtherIP lock is 0, did you call drvEtherIP_init?"),
              std::string::npos);
    EXPECT_EQ(text.find("* PLC"), std::string::npos);
}

// ----------------------------------------------------------------------- scan thread

namespace {

// Where the client's CIP requests are: the service inside each Unconnected Send, and for a
// MultiRequest its item count.
struct Sent {
    // Service byte of the embedded request.
    int service;
    // Item count of a MultiRequest, 0 for any other service.
    int items;
};

// Keeps SendRRData messages (little-endian command in bytes 0 and 1) with Unconnected Send at byte
// 40, and reads the embedded request from byte 50; anything shorter than 52 bytes is skipped.
std::vector<Sent> unconnected(const std::vector<Bytes> &requests)
{
    std::vector<Sent> out;
    for (const Bytes &m : requests) {
        if (m.size() < 40 + 12)
            continue;
        if ((m[0] | m[1] << 8) != EC_SendRRData || m[40] != S_CM_Unconnected_Send)
            continue;
        const CN_USINT *embedded = m.data() + 50;
        int items = embedded[0] == S_CIP_MultiRequest ? (embedded[6] | embedded[7] << 8) : 0;
        out.push_back({embedded[0], items});
    }
    return out;
}

// Each test runs a simulator on an address of its own, with plc1 defined at it before the scan
// threads start.
class ScanThread : public testing::Test {
protected:
    plcsim::PlcSim sim;
    int savedVerbosity = EIP_verbosity;
    int savedLimit = EIP_buffer_limit;
    double savedDelay = drvEtherIP_reconnect_delay;
    PLC *plc = nullptr;
    std::vector<std::unique_ptr<Probe>> probes;

    void SetUp() override
    {
        EIP_verbosity = 0;
        drvEtherIP_reconnect_delay = 0.05;
        std::string error;
        ASSERT_TRUE(sim.tags.load(VEXA_TEST_DIR "/plc.tags", &error)) << error;
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        ASSERT_TRUE(sim.start(addressFor(std::string(info->test_suite_name()) + info->name()),
                              ETHERIP_PORT, true, &error))
            << error;
        drvEtherIP_init();
        ASSERT_TRUE(drvEtherIP_define_PLC("plc1", sim.address().c_str(), 0));
        plc = drvEtherIP_find_PLC("plc1");
    }
    void TearDown() override
    {
        drvEtherIP_stop();
        drvEtherIP_clear();
        sim.stop();
        EIP_verbosity = savedVerbosity;
        EIP_buffer_limit = savedLimit;
        drvEtherIP_reconnect_delay = savedDelay;
    }
    // Registers the tag and a callback that gets the Probe; probes are destroyed with the fixture,
    // after drvEtherIP_stop in TearDown.
    Probe *add(const char *tag, double period = 0.05, size_t elements = 1)
    {
        auto p = std::make_unique<Probe>();
        p->info = drvEtherIP_add_tag(plc, period, tag, elements);
        EXPECT_NE(p->info, nullptr) << tag;
        if (p->info)
            drvEtherIP_add_callback(plc, p->info, Probe::callback, p.get());
        probes.push_back(std::move(p));
        return probes.back().get();
    }
    // A DINT the driver holds for the tag; false without valid data.
    bool stored(Probe *p, CN_DINT *value)
    {
        epicsMutexLock(p->info->data_lock);
        // A DINT tag's valid data is 6 bytes, as the level-10 report shows, so less means no
        // value.
        bool ok = p->info->valid_data_size >= 6 && get_CIP_DINT(p->info->data, 0, value);
        epicsMutexUnlock(p->info->data_lock);
        return ok;
    }
    // What a device support does to write: change the stored data, ask for the write.
    bool requestWrite(Probe *p, CN_DINT value)
    {
        // Under data_lock, as the scan thread reads data and do_write under it; no valid data
        // means no write.
        epicsMutexLock(p->info->data_lock);
        bool ok = p->info->valid_data_size > 0 && put_CIP_DINT(p->info->data, 0, value);
        if (ok)
            p->info->do_write = true;
        epicsMutexUnlock(p->info->data_lock);
        return ok;
    }
    // Write Data items inside the combined requests the simulator received.
    size_t writeItems()
    {
        size_t n = 0;
        for (const Bytes &m : sim.requests()) {
            if (m.size() < 60 || m[40] != S_CM_Unconnected_Send || m[50] != S_CIP_MultiRequest)
                continue;
            const CN_USINT *multi = m.data() + 50;
            size_t count = multi[6] | multi[7] << 8;
            for (size_t k = 0; k < count; ++k) {
                size_t off = multi[8 + 2 * k] | multi[9 + 2 * k] << 8;
                if (multi[6 + off] == S_CIP_WriteData)
                    ++n;
            }
        }
        return n;
    }
    // Reads what the scan thread keeps under the PLC lock.
    template <class F>
    auto locked(F f)
    {
        epicsMutexLock(plc->lock);
        auto v = f();
        epicsMutexUnlock(plc->lock);
        return v;
    }
    CN_DINT plcValue(const char *name)
    {
        plcsim::Tag t;
        EXPECT_TRUE(sim.tags.get(name, &t));
        CN_DINT v = 0;
        // The first 4 bytes of the tag, in the host's byte order.
        std::memcpy(&v, t.data.data(), 4);
        return v;
    }
};

// One line per tag: "T0000 DINT = 0", "T0001 DINT = 1", and so on.
std::string dintTags(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "T%04d DINT = %d\n", i, i);
        text += name;
    }
    return text;
}

} // namespace

TEST_F(ScanThread, ThirtyFiveSmallTagsShareOneTransferAndTheNextStartsAnother)
{
    std::string error;
    ASSERT_TRUE(sim.tags.loadText(dintTags(36), &error)) << error;
    std::vector<Probe *> ps;
    for (int i = 0; i < 36; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "T%04d", i);
        // 30 s so each tag goes out once in the first pass.
        ps.push_back(add(name, 30.0));
    }
    ASSERT_EQ(drvEtherIP_restart(), 1);
    ASSERT_TRUE(waitFor([&] { return ps.back()->validCalls > 0; }));
    std::vector<int> items;
    for (const Sent &s : unconnected(sim.requests()))
        if (s.service == S_CIP_MultiRequest)
            items.push_back(s.items);
    // Under the default limit of 500 bytes 35 reads fit one MultiRequest; the 36th starts a
    // second.
    EXPECT_EQ(items, (std::vector<int>{35, 1}));
    EXPECT_EQ(ps[0]->info->cip_r_request_size, 12u);
    EXPECT_EQ(ps[0]->info->cip_r_response_size, 10u);
    CN_DINT v = 0;
    ASSERT_TRUE(stored(ps[35], &v));
    EXPECT_EQ(v, 35);
}

TEST_F(ScanThread, TagAloneOverTheLimitIsInvalidatedAndLaterTagsStillTransfer)
{
    // Level and Temp fit alone (18-byte replies), Table's 10 REALs do not.
    EIP_buffer_limit = 40;
    Probe *level = add("Level");
    Probe *table = add("Table", 0.05, 10);
    Probe *temp = add("Temp");
    drvEtherIP_restart();
    ASSERT_TRUE(waitFor([&] { return temp->validCalls >= 2 && table->invalidCalls >= 2; }));
    EXPECT_GE(level->validCalls, 2);
    EXPECT_EQ(table->validCalls, 0);
    // The oversized tag counts as no PLC error.
    EXPECT_EQ(plc->plc_errors, 0u);
}

TEST_F(ScanThread, TagOverTheLimitIsToldOnceUntilTheLimitChanges)
{
    EIP_verbosity = 2;
    Probe *level = add("Level");
    Probe *temp = add("Temp");
    // Several passes on a new connection at the limit: the lines that say a tag exceeds it.
    auto passesAt = [&](int limit) {
        EIP_buffer_limit = limit;
        const int valid = level->validCalls, invalid = level->invalidCalls;
        vexaCaptureStderr();
        drvEtherIP_restart();
        EXPECT_TRUE(waitFor([&] {
            return level->validCalls >= valid + 5 || level->invalidCalls >= invalid + 6;
        })) << limit;
        std::string told;
        std::istringstream lines(vexaGetCapturedStderr());
        for (std::string line; std::getline(lines, line);)
            if (line.find("exceeds") != std::string::npos)
                told += line + "\n";
        return told;
    };
    // Level's combined request takes 22 bytes, Temp's 20.
    const std::string at20 = "Tag 'Level' exceeds buffer limit of 20 bytes,\n";
    // At 20 Level (22 bytes) exceeds while Temp (20 bytes) fits; the same limit again prints
    // nothing, a new limit prints again.
    EXPECT_EQ(passesAt(20), at20);
    EXPECT_EQ(passesAt(20), "") << "a new connection at the same limit";
    EXPECT_EQ(passesAt(21), "Tag 'Level' exceeds buffer limit of 21 bytes,\n");
    EXPECT_EQ(passesAt(500), "");
    EXPECT_EQ(passesAt(20), at20) << "the limit changed since";
    EXPECT_GT(temp->validCalls, 0);
}

TEST_F(ScanThread, WriteOfAFailedTransferIsSentAgainAfterTheReconnect)
{
    Probe *level = add("Level");
    Probe *temp = add("Temp");
    drvEtherIP_restart();
    ASSERT_TRUE(waitFor([&] { return level->validCalls > 0; }));
    // Holding the PLC lock keeps the scan thread between passes while the fault and the write are
    // both set up.
    epicsMutexLock(plc->lock); // between passes: the next transfer carries the write
    Fault f;
    f.kind = Fault::close;
    f.service = S_CIP_MultiRequest;
    f.times = 1;
    sim.addFault(f);
    ASSERT_TRUE(requestWrite(level, 4711));
    epicsMutexUnlock(plc->lock);
    // The simulator takes the write before it drops the connection: the write must go out a
    // second time, on the new connection.
    ASSERT_TRUE(waitFor([&] { return writeItems() >= 2 && plcValue("Level") == 4711; }));
    // One failed transfer, one reconnect.
    EXPECT_EQ(plc->plc_errors, 1u);
    EXPECT_GE(level->invalidCalls, 1);
    EXPECT_EQ(sim.connections(), 2u);
    // Reads go on with consistently sized requests after the write.
    int before = temp->validCalls;
    ASSERT_TRUE(waitFor([&] { return temp->validCalls > before + 2; }));
    EXPECT_EQ(plc->plc_errors, 1u);
    epicsMutexLock(level->info->data_lock);
    // Both flags clear once the write went out on the new connection.
    EXPECT_FALSE(level->info->do_write);
    EXPECT_FALSE(level->info->is_writing);
    epicsMutexUnlock(level->info->data_lock);
}

TEST_F(ScanThread, WriteAskedForDuringAReadIsWrittenByTheNextTransfer)
{
    Probe *level = add("Level");
    drvEtherIP_restart();
    ASSERT_TRUE(waitFor([&] { return level->validCalls > 0; }));
    Fault f;
    // The next MultiRequest is answered 200 ms late.
    f.kind = Fault::delay;
    f.millisec = 200;
    f.service = S_CIP_MultiRequest;
    f.times = 1;
    size_t sent = sim.requests().size();
    sim.addFault(f);
    // The delayed read is in flight once the simulator has it.
    ASSERT_TRUE(waitFor([&] { return sim.requests().size() > sent; }));
    // Asked for while that read is in flight; the next transfer must still carry it.
    ASSERT_TRUE(requestWrite(level, -12));
    ASSERT_TRUE(waitFor([&] { return plcValue("Level") == -12; }));
    CN_DINT v = 0;
    ASSERT_TRUE(waitFor([&] { return stored(level, &v) && v == -12; }));
}

TEST_F(ScanThread, FailedMultiRequestDisconnectsInvalidatesAndReconnects)
{
    Probe *level = add("Level");
    drvEtherIP_restart();
    ASSERT_TRUE(waitFor([&] { return level->validCalls > 0; }));
    Fault f;
    f.kind = Fault::status;
    // The next MultiRequest is answered with this error status once.
    f.cipStatus = 0x1E;
    f.service = S_CIP_MultiRequest;
    f.times = 1;
    sim.addFault(f);
    ASSERT_TRUE(waitFor([&] { return level->invalidCalls > 0; }));
    int valid = level->validCalls;
    ASSERT_TRUE(waitFor([&] { return level->validCalls > valid; }));
    // One PLC error, one list error, and a second connection.
    EXPECT_EQ(plc->plc_errors, 1u);
    EXPECT_EQ(DLL_first(ScanList, &plc->scanlists)->list_errors, 1u);
    EXPECT_EQ(sim.connections(), 2u);
}

TEST_F(ScanThread, UnreachablePlcIsRetriedAndItsTagsStayInvalid)
{
    Probe *level = add("Level");
    sim.refuseConnections(true);
    drvEtherIP_restart();
    // No valid data while connections are refused; valid data follows once they are accepted
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(level->validCalls, 0);
    sim.refuseConnections(false);
    ASSERT_TRUE(waitFor([&] { return level->validCalls > 0; }));
}

TEST_F(ScanThread, RestartWhileConnectedReconnectsTheRunningThread)
{
    Probe *level = add("Level");
    // 1 when restart started the scan thread; 0 below when it only reconnected the thread already
    // running, which keeps its ID.
    ASSERT_EQ(drvEtherIP_restart(), 1);
    ASSERT_TRUE(waitFor([&] { return level->validCalls > 0; }));
    epicsThreadId thread = plc->scan_task_id;
    EXPECT_EQ(drvEtherIP_restart(), 0);
    EXPECT_GE(level->invalidCalls, 1);
    int valid = level->validCalls;
    ASSERT_TRUE(waitFor([&] { return level->validCalls > valid; }));
    EXPECT_EQ(plc->scan_task_id, thread);
    EXPECT_EQ(sim.connections(), 2u);
}

TEST_F(ScanThread, PlcWithoutTagsStaysConnectedWithoutTraffic)
{
    drvEtherIP_restart();
    // ListServices, RegisterSession and the five identity attributes.
    ASSERT_TRUE(waitFor([&] { return sim.requests().size() >= 7; }));
    size_t n = sim.requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim.requests().size(), n);
    EXPECT_EQ(sim.connections(), 1u);
}

TEST_F(ScanThread, ListSlowerThanAMinuteHasASchedulingProblem)
{
    // A 120 s period is flagged as a scheduling problem.
    Probe *level = add("Level", 120.0);
    vexaCaptureStdout();
    drvEtherIP_restart();
    ScanList *list = level->info->scanlist;
    bool flagged = waitFor([&] { return locked([&] { return list->sched_errors > 0; }); });
    // Stopped before taking stdout so no more lines are printed into it.
    drvEtherIP_stop();
    std::string text = vexaGetCapturedStdout();
    ASSERT_TRUE(flagged);
    EXPECT_NE(text.find("Scanlist 120 secs has scheduling problem, delay = "), std::string::npos);
    EXPECT_NE(text.find("  'Current time' : "), std::string::npos);
}

TEST_F(ScanThread, StatisticsResetMakesEveryListDueAgain)
{
    Probe *level = add("Level", 30.0);
    drvEtherIP_restart();
    // With a 30 s period the second call only comes because the reset makes the list due again.
    ASSERT_TRUE(waitFor([&] { return level->validCalls == 1; }));
    ScanList *list = level->info->scanlist;
    // min_scan_time above 0 shows the first pass has been measured.
    ASSERT_TRUE(waitFor([&] { return locked([&] { return list->min_scan_time > 0.0; }); }));
    // Due again at once, not after its 30 s.
    drvEtherIP_reset_statistics();
    ASSERT_TRUE(waitFor([&] { return level->validCalls == 2; }));
}

TEST_F(ScanThread, ReportLevelsShowPlcListAndTag)
{
    Probe *level = add("Level", 0.5);
    drvEtherIP_restart();
    ASSERT_TRUE(waitFor([&] { return level->validCalls > 0; }));
    struct Case {
        int level;
        std::vector<std::string> present, absent;
    };
    // Each level adds its own section; absent holds the first line of the next level's, which must
    // not appear yet.
    const Case cases[] = {
        {0, {"drvEtherIP V2.16 - ControlLogix 5000 PLC via EtherNet/IP\n"}, {"* PLC"}},
        {1, {"drvEtherIP V2.16 report, -*- outline -*-\n", "* PLC 'plc1', IP '"},
         {"Interface name"}},
        {2, {"  Interface name        : 1756-ENBT/A\n", "  connection errors     : 0\n"},
         {"scan task ID"}},
        {3, {"  scan task ID          : 0x", " (running)\n", "  Now                   : "},
         {"EIPConnection"}},
        {4, {"** EIPConnection:\n", "    buffer_limit    : 500\n"}, {"Scanlist"}},
        {5, {"Scanlist          0.5 secs @ 0x", "  Status        : enabled\n",
             "  Min. scan time: "},
         {"*** Tag"}},
        {6, {"*** Tag 'Level' @ 0x", "  cip_r_request_size  : 12\n"}, {}},
        {10, {"  cip_r_request_size  : 12\n", "  valid_data_size     : 6\n",
              "  is_writing          : no\n", "  transfer time       : "},
         {}},
    };
    for (const Case &c : cases) {
        vexaCaptureStdout();
        drvEtherIP_report(c.level);
        std::string text = vexaGetCapturedStdout();
        for (const auto &s : c.present)
            EXPECT_NE(text.find(s), std::string::npos) << "level " << c.level << ": " << s;
        for (const auto &s : c.absent)
            EXPECT_EQ(text.find(s), std::string::npos) << "level " << c.level << ": " << s;
    }
}

TEST_F(ScanThread, DumpPrintsEveryTagWithItsData)
{
    Probe *level = add("Level");
    Probe *missing = add("NoSuchTag");
    drvEtherIP_restart();
    ASSERT_TRUE(waitFor([&] { return level->validCalls > 0; }));
    (void)missing;
    vexaCaptureStdout();
    vexaCaptureStderr();
    // The PLC's header goes to stdout, each tag with its data or "- no data -" to stderr.
    drvEtherIP_dump();
    std::string out = vexaGetCapturedStdout();
    std::string err = vexaGetCapturedStderr();
    EXPECT_NE(out.find("PLC plc1\n"), std::string::npos);
    EXPECT_NE(err.find("Level DINT 42"), std::string::npos) << err;
    EXPECT_NE(err.find("NoSuchTag  - no data -"), std::string::npos) << err;
}

TEST_F(ScanThread, BufferLimitCommandTakesEffectAtTheNextConnect)
{
    Probe *level = add("Level");
    drvEtherIP_restart();
    ASSERT_TRUE(waitFor([&] { return level->validCalls > 0; }));
    CapturedOutput out(CapturedOutput::Stdout);
    ASSERT_EQ(iocshCmd("EIP_buffer_limit 400"), 0);
    std::string text = out.take();
    // The new limit is only announced; the current connection keeps 500 until the restart connects
    // again.
    EXPECT_EQ(text, "Changing buffer limit from 500 to 400 bytes\n"
                    "The new limit applies from each PLC's next connection\n");
    EXPECT_EQ(locked([&] { return plc->connection.transfer_buffer_limit; }), 500u);
    drvEtherIP_restart();
    ASSERT_TRUE(waitFor(
        [&] { return locked([&] { return plc->connection.transfer_buffer_limit == 400u; }); }));
}

TEST_F(ScanThread, BufferLimitTooSmallForOneRequestIsRefused)
{
    // Limits under 18 bytes are refused and the old one stays; 18 is accepted.
    const struct {
        const char *command;
        std::string text;
    } cases[] = {
        {"EIP_buffer_limit 17", "EIP_buffer_limit: 17 bytes cannot hold a single request (at least "
                                "18 bytes); the limit stays 500 bytes\n"},
        {"EIP_buffer_limit 0", "EIP_buffer_limit: 0 bytes cannot hold a single request (at least "
                               "18 bytes); the limit stays 500 bytes\n"},
        {"EIP_buffer_limit -5", "EIP_buffer_limit: -5 bytes cannot hold a single request (at least "
                                "18 bytes); the limit stays 500 bytes\n"},
        {"EIP_buffer_limit 18", "Changing buffer limit from 500 to 18 bytes\n"
                                "The new limit applies from each PLC's next connection\n"},
    };
    for (const auto &c : cases) {
        CapturedOutput out(CapturedOutput::Stdout);
        ASSERT_EQ(iocshCmd(c.command), 0);
        EXPECT_EQ(out.take(), c.text) << c.command;
    }
    EXPECT_EQ(EIP_buffer_limit, 18);
}

TEST_F(ScanThread, OneOffReadPrintsTheDataOrSaysWhyItFailed)
{
    struct Case {
        std::string addr;
        const char *tag;
        int status;
        const char *text;
    };
    const Case cases[] = {
        {sim.address(), "Level", 0, "DINT 42"},
        {sim.address(), "NoSuchTag", -1, "gave no data"},
        {sim.address(), "Bad[", -1, "cannot parse tag 'Bad['"},
        {"127.45.0.1", "Level", -1, "no connection to 127.45.0.1:44818"},
    };
    for (const Case &c : cases) {
        vexaCaptureStdout();
        vexaCaptureStderr();
        int status = drvEtherIP_read_tag(c.addr.c_str(), 0, c.tag, 1, 500);
        std::string text = vexaGetCapturedStdout();
        text += vexaGetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.tag;
        EXPECT_NE(text.find(c.text), std::string::npos) << c.tag << ": " << text;
    }
}
