// Record processing as operators see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "alarm.h"
#include "callback.h"
#include "dbCa.h"
#include "dbLock.h"
#include "dbNotify.h"
#include "devSup.h"
#include "epicsThread.h"
#include "errlog.h"
#include "initHooks.h"
#include "iocInit.h"
#include "rtTestSupport.h"

namespace {

using Log = std::vector<std::string>;

// Logs the hook name together with the current interruptAccept. This shows it turning from 0 to 1
// at initHookAfterDatabaseRunning and back to 0 at initHookAfterDatabasePaused.
void hook(initHookState state)
{
    rtLogAdd(std::string("hook ") + initHookName(state) + " " + std::to_string(interruptAccept));
}

// The hook is registered once per suite. Each test gets a freshly built database from rtStart and
// stops it in TearDown.
class RtProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initHookRegister(hook); }
    void SetUp() override { rtStart("rtProcess.db"); }
    void TearDown() override { rtStop(); }

    // The processing done by fn.
    Log processedBy(const std::function<void()> &fn)
    {
        // Clearing first leaves only the "process " lines caused by fn.
        rtLogClear();
        fn();
        return rtLogOf("process ");
    }
};

// Polls every 10 ms, up to 300 times (about 3 s), then makes one last check.
bool waitFor(const std::function<bool()> &cond)
{
    for (int i = 0; i < 300; ++i) {
        if (cond())
            return true;
        epicsThreadSleep(0.01);
    }
    return cond();
}

TEST_F(RtProcess, InitRunsStepsAndHooksInOrder)
{
    // rtStart cleared the log before iocInit.
    Log expected = {
        "hook initHookAtIocBuild 0",
        "hook initHookAtBeginning 0",
        "hook initHookAfterCallbackInit 0",
        "hook initHookAfterCaLinkInit 0",
        "drv init",
        "hook initHookAfterInitDrvSup 0",
        "rset init",
        "hook initHookAfterInitRecSup 0",
        "dset init0",
        "hook initHookAfterInitDevSup 0",
        "init_record0",
        "init_record1",
        "hook initHookAfterInitDatabase 0",
        "dset init1",
        "hook initHookAfterFinishDevSup 0",
        "hook initHookAfterScanInit 0",
        "process piniNeg",
        "process pini1",
        "process pini1b",
        "process pini3",
        "hook initHookAfterInitialProcess 0",
        "hook initHookAfterCaServerInit 0",
        "hook initHookAfterIocBuilt 0",
        "hook initHookAtIocRun 0",
        "hook initHookAfterDatabaseRunning 1",
        "hook initHookAfterInterruptAccept 1",
        "hook initHookAfterCaServerRunning 1",
        "hook initHookAtEnd 1",
        "hook initHookAfterIocRunning 1",
    };
    // Collapse the per-record init lines and the I/O list lookups into one step each.
    Log seen;
    // get_ioint_info lines are dropped. Each init_record line is cut to its 12-character step
    // name, such as "init_record0", and repeats in a row are merged, so three records' pass-0
    // lines become one entry. Other steps are never merged.
    for (const std::string &s : rtLog()) {
        if (s.rfind("get_ioint_info", 0) == 0)
            continue;
        std::string step = s.rfind("init_record", 0) == 0 ? s.substr(0, 12) : s;
        if (seen.empty() || seen.back() != step || step.rfind("init_record", 0) != 0)
            seen.push_back(step);
    }
    EXPECT_EQ(seen, expected);
    // Every record passed through both init_record passes, pass 0 before any pass 1.
    Log all = rtLog();
    auto firstPass1 = std::find_if(all.begin(), all.end(),
                                   [](auto &s) { return s.rfind("init_record1", 0) == 0; });
    auto lastPass0 = std::find_if(all.rbegin(), all.rend(),
                                  [](auto &s) { return s.rfind("init_record0", 0) == 0; });
    // lastPass0.base() points one past the last pass-0 line, so base - begin equals that line's
    // index plus one. Comparing with the first pass-1 index plus one means last pass 0 < first
    // pass 1. For example, pass-0 lines at 0..2 and pass 1 at 3 give 3 < 4.
    EXPECT_LT(lastPass0.base() - all.begin(), firstPass1 - all.begin() + 1);
    EXPECT_EQ(rtLogOf("init_record0").size(), rtLogOf("init_record1").size());
}

// While paused, interruptAccept is 0 and event 7 processes nothing. The hook list checks both
// pause and resume. iocBuild then fails because the IOC is already built, and iocRun fails because
// it is already running.
TEST_F(RtProcess, PauseAndResume)
{
    rtLogClear();
    ASSERT_EQ(iocPause(), 0);
    EXPECT_EQ(interruptAccept, 0);
    post_event(7);  // ignored while paused
    rtSync();
    EXPECT_EQ(rtLogOf("process "), Log{});
    ASSERT_EQ(iocRun(), 0);
    EXPECT_EQ(rtLogOf("hook "), (Log{
        "hook initHookAtIocPause 1",
        "hook initHookAfterCaServerPaused 1",
        "hook initHookAfterDatabasePaused 0",
        "hook initHookAfterIocPaused 0",
        "hook initHookAtIocRun 0",
        "hook initHookAfterDatabaseRunning 1",
        "hook initHookAfterCaServerRunning 1",
        "hook initHookAfterIocRunning 1",
    }));
    EXPECT_NE(iocBuild(), 0);  // once only
    EXPECT_NE(iocRun(), 0);    // already running
}

TEST_F(RtProcess, ForwardLinksProcessPassiveTargetsOnly)
{
    EXPECT_EQ(processedBy([] { rtProcess("chainA"); }),
              (Log{"process chainA", "process chainB", "process chainC"}));
}

// The PP link processes src before readPP reads it. The NPP link just reads src's current value,
// so only readNPP appears in the log.
TEST_F(RtProcess, InputLinksProcessTheSourceOnlyWhenPP)
{
    EXPECT_EQ(processedBy([] { rtProcess("readPP"); }), (Log{"process src", "process readPP"}));
    EXPECT_EQ(rtGetDouble("readPP"), 5);
    EXPECT_EQ(processedBy([] { rtProcess("readNPP"); }), (Log{"process readNPP"}));
    EXPECT_EQ(rtGetDouble("readNPP"), 5);
    // A constant link gave its value at init and nothing after.
    EXPECT_EQ(rtGetDouble("constIn"), 3.5);
    EXPECT_EQ(rtRecord("constIn")->udf, 0);
}

// writeNPP changes dst without processing it. The PROC-type target of writeProc processes dstPer
// whatever its scan.
TEST_F(RtProcess, OutputLinksProcessPassiveTargetsWhenPPAndAnyTargetThroughPROC)
{
    EXPECT_EQ(processedBy([] { rtPutDouble("writePP", 4); }),
              (Log{"process writePP", "process dst"}));
    EXPECT_EQ(rtGetDouble("dst"), 4);
    EXPECT_EQ(processedBy([] { rtPutDouble("writeNPP", 6); }), (Log{"process writeNPP"}));
    EXPECT_EQ(rtGetDouble("dst"), 6);
    EXPECT_EQ(processedBy([] { rtPutDouble("writeProc", 1); }),
              (Log{"process writeProc", "process dstPer"}));
}

// alarmSrc at 6 is HIHI/MAJOR. Reading it, MS gives LINK with the source severity, NMS passes
// nothing, MSS passes status and severity, and MSI passes nothing because the severity is not
// INVALID.
TEST_F(RtProcess, MaximiseSeverityModes)
{
    ASSERT_EQ(rtPutDouble("alarmSrc", 6), 0);
    ASSERT_EQ(rtGetString("alarmSrc.STAT"), "HIHI");
    ASSERT_EQ(rtGetString("alarmSrc.SEVR"), "MAJOR");
    struct Case {
        const char *rec;
        const char *stat;
        const char *sevr;
    } cases[] = {
        {"readMS", "LINK", "MAJOR"},
        {"readNMS", "NO_ALARM", "NO_ALARM"},
        {"readMSS", "HIHI", "MAJOR"},
        {"readMSI", "NO_ALARM", "NO_ALARM"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rec);
        rtProcess(c.rec);
        EXPECT_EQ(rtGetString((std::string(c.rec) + ".STAT").c_str()), c.stat);
        EXPECT_EQ(rtGetString((std::string(c.rec) + ".SEVR").c_str()), c.sevr);
    }
    // MSI passes only INVALID.
    ASSERT_EQ(rtPutString("alarmSrc.HHSV", "INVALID"), 0);
    rtProcess("readMSI");
    EXPECT_EQ(rtGetString("readMSI.STAT"), "LINK");
    EXPECT_EQ(rtGetString("readMSI.SEVR"), "INVALID");
    // Output links hand the writer's new severity to the target.
    ASSERT_EQ(rtPutDouble("writeMS", 7), 0);
    EXPECT_EQ(rtGetString("writeMS.SEVR"), "MINOR");
    // msDst carries the MINOR handed over by writeMS until it is processed again.
    rtProcess("msDst");  // the target's own processing resolves its pending alarm
    EXPECT_EQ(rtGetString("msDst.SEVR"), "NO_ALARM");
    ASSERT_EQ(rtPutString("msDst.VAL", "1"), 0);
}

// The first process starts the device and logs no "process" line, leaving pact at 1. The second is
// refused and counted in lcnt. Completion from outside logs the record and then its forward link
// afterAsync.
TEST_F(RtProcess, AsynchronousCompletionFromAnotherThread)
{
    rtTestRecord *prec = rtRecord("async");
    EXPECT_EQ(processedBy([] { rtProcess("async"); }), Log{});
    EXPECT_EQ(prec->pact, 1);
    // While active, requests are counted and refused.
    rtProcess("async");
    EXPECT_EQ(prec->lcnt, 1);
    EXPECT_EQ(processedBy([] { rtAsyncComplete("async", 42); }),
              (Log{"process async", "process afterAsync"}));
    EXPECT_EQ(prec->pact, 0);
    EXPECT_EQ(rtGetDouble("async"), 42);
}

TEST_F(RtProcess, ActiveRecordRaisesScanAlarmAfterTenRefusals)
{
    rtProcess("async");
    rtAsyncComplete("async", 1);  // defined, so no longer INVALID
    rtProcess("async");
    for (int i = 0; i < MAX_LOCK; ++i)
        rtProcess("async");
    EXPECT_NE(rtGetString("async.STAT"), "SCAN");
    rtProcess("async");
    EXPECT_EQ(rtGetString("async.STAT"), "SCAN");
    EXPECT_EQ(rtGetString("async.SEVR"), "INVALID");
    // Completes the device so that the record is idle when the test ends.
    rtAsyncComplete("async", 1);
}

TEST_F(RtProcess, PutWhileActiveReprocessesAfterCompletion)
{
    rtProcess("async");
    ASSERT_EQ(rtPutDouble("async.VAL", 3), 0);
    EXPECT_EQ(rtRecord("async")->rpro, 1);
    rtLogClear();
    rtAsyncComplete("async", 8);
    rtSync();
    // Completed, then processed again from scanOnce: the device starts once more.
    EXPECT_EQ(rtLogOf("async start"), Log{"async start async"});
    EXPECT_EQ(rtRecord("async")->pact, 1);
    rtAsyncComplete("async", 9);
}

// With disableCtl at 1, neither the record nor its forward link runs, and the record shows
// DISABLE/MINOR. Setting it back to 0 restores both and clears the alarm.
TEST_F(RtProcess, DisabledRecordsNeitherProcessNorForward)
{
    EXPECT_EQ(processedBy([] { rtProcess("disabled"); }),
              (Log{"process disabled", "process afterDisabled"}));
    ASSERT_EQ(rtPutDouble("disableCtl", 1), 0);
    EXPECT_EQ(processedBy([] { rtProcess("disabled"); }), Log{});
    EXPECT_EQ(rtGetString("disabled.STAT"), "DISABLE");
    EXPECT_EQ(rtGetString("disabled.SEVR"), "MINOR");
    ASSERT_EQ(rtPutDouble("disableCtl", 0), 0);
    EXPECT_EQ(processedBy([] { rtProcess("disabled"); }),
              (Log{"process disabled", "process afterDisabled"}));
    EXPECT_EQ(rtGetString("disabled.STAT"), "NO_ALARM");
}

// Any value put to PROC processes the record, even a periodic one, and a passive head still runs
// its forward chain.
TEST_F(RtProcess, PutToPROCProcessesWhateverTheScan)
{
    EXPECT_EQ(processedBy([] { rtPutString("chainPer.PROC", "0"); }),
              (Log{"process chainPer"}));
    EXPECT_EQ(processedBy([] { rtPutString("chainA.PROC", "1"); }),
              (Log{"process chainA", "process chainB", "process chainC"}));
}

// After SCAN becomes ".1 second", CNT must reach 2 and the record must appear in the 0.1 s scan
// list. After Passive, CNT stays fixed over 250 ms and the record leaves the list.
TEST_F(RtProcess, ScanChangedAtRunTime)
{
    auto cnt = [] { return rtGetDouble("per.CNT"); };  // read under the record's lock
    ASSERT_EQ(rtPutString("per.SCAN", ".1 second"), 0);
    EXPECT_TRUE(waitFor([&] { return cnt() >= 2; }));
    std::string list = rtCaptureStdout([] { scanppl(0.1); });
    EXPECT_NE(list.find("per"), std::string::npos) << list;
    ASSERT_EQ(rtPutString("per.SCAN", "Passive"), 0);
    rtSync();
    double before = cnt();
    epicsThreadSleep(0.25);
    EXPECT_EQ(cnt(), before);
    list = rtCaptureStdout([] { scanppl(0.1); });
    EXPECT_EQ(list.find("per"), std::string::npos) << list;
}

// Event 7 processes evtFirst before evt (phase order), and scanpel lists the event at LOW
// priority.
TEST_F(RtProcess, EventScanningInPhaseOrder)
{
    rtLogClear();
    post_event(7);
    rtSync();
    EXPECT_EQ(rtLogOf("process "), (Log{"process evtFirst", "process evt"}));
    std::string list = rtCaptureStdout([] { scanpel(7); });
    EXPECT_NE(list.find("Event 7 Priority LOW"), std::string::npos) << list;
    EXPECT_NE(list.find("evtFirst"), std::string::npos) << list;
}

TEST_F(RtProcess, ScanListKeepsPhaseOrderThroughRunTimeChanges)
{
    // Posts event 9 and returns only the processing lines it caused.
    auto scanned = [] {
        rtLogClear();
        post_event(9);
        rtSync();
        return rtLogOf("process ");
    };
    EXPECT_EQ(scanned(), (Log{"process ordNeg", "process ordA0", "process ordC0", "process ordB2",
                              "process ordD2"}));
    // Changes made while running: a record joining the list goes after those of its phase
    // already there; a new phase moves it to the end of that phase.
    const struct {
        const char *pv, *value;
        Log order;
    } steps[] = {
        {"ordLate.SCAN", "Event",
         {"process ordNeg", "process ordA0", "process ordC0", "process ordLate", "process ordB2",
          "process ordD2"}},
        {"ordA0.PHAS", "2",
         {"process ordNeg", "process ordC0", "process ordLate", "process ordB2", "process ordD2",
          "process ordA0"}},
        {"ordC0.SCAN", "Passive",
         {"process ordNeg", "process ordLate", "process ordB2", "process ordD2", "process ordA0"}},
        {"ordC0.SCAN", "Event",
         {"process ordNeg", "process ordLate", "process ordC0", "process ordB2", "process ordD2",
          "process ordA0"}},
        {"ordNeg.PHAS", "5",
         {"process ordLate", "process ordC0", "process ordB2", "process ordD2", "process ordA0",
          "process ordNeg"}},
    };
    for (const auto &step : steps) {
        ASSERT_EQ(rtPutString(step.pv, step.value), 0) << step.pv;
        EXPECT_EQ(scanned(), step.order) << step.pv << " = " << step.value;
    }
    // After the final step ordNeg has phase 5, so it is listed after ordLate.
    std::string list = rtCaptureStdout([] { scanpel(9); });
    EXPECT_LT(list.find("ordLate"), list.find("ordNeg")) << list;
}

TEST_F(RtProcess, IoInterruptScanning)
{
    ASSERT_NE(rtIntrList(), nullptr);
    rtLogClear();
    // The return value is nonzero while the list has members. After intr leaves the list it is 0.
    EXPECT_NE(scanIoRequest(rtIntrList()), 0u);
    rtSync();
    EXPECT_EQ(rtLogOf("process "), (Log{"process intr"}));
    // Without usable device support the record falls back to Passive.
    EXPECT_EQ(rtGetString("noIntr.SCAN"), "Passive");
    // Leaving the list tells the device; coming back asks it again.
    rtLogClear();
    ASSERT_EQ(rtPutString("intr.SCAN", "Passive"), 0);
    // The log is not cleared between the two puts, so the second expectation lists leaving
    // (get_ioint_info1) and then rejoining (get_ioint_info0).
    EXPECT_EQ(rtLogOf("get_ioint_info"), Log{"get_ioint_info1 intr"});
    EXPECT_EQ(scanIoRequest(rtIntrList()), 0u);
    ASSERT_EQ(rtPutString("intr.SCAN", "I/O Intr"), 0);
    EXPECT_EQ(rtLogOf("get_ioint_info"), (Log{"get_ioint_info1 intr", "get_ioint_info0 intr"}));
}

TEST_F(RtProcess, LoopsAreCutByPACT)
{
    // loopA -> loopB -> loopA: the second visit finds loopA active, so it is refused and counted
    // in lcnt instead of recursing.
    EXPECT_EQ(processedBy([] { rtProcess("loopA"); }), (Log{"process loopA", "process loopB"}));
    EXPECT_EQ(rtRecord("loopA")->lcnt, 1);
}

// Names not found in this IOC become CA links. Two of them, neither connected, are reported, and
// reading one raises LINK/INVALID.
TEST_F(RtProcess, ChannelAccessLinksReportDisconnected)
{
    rtTestRecord *prec = rtRecord("caRead");
    EXPECT_EQ(prec->inp.type, CA_LINK);
    EXPECT_FALSE(dbIsLinkConnected(&prec->inp));
    EXPECT_EQ(rtRecord("caForced")->inp.type, CA_LINK);
    EXPECT_EQ(rtRecord("readPP")->inp.type, DB_LINK);
    rtProcess("caRead");
    EXPECT_EQ(rtGetString("caRead.STAT"), "LINK");
    EXPECT_EQ(rtGetString("caRead.SEVR"), "INVALID");
    std::string report = rtCaptureStdout([] { dbcar(nullptr, 1); });
    EXPECT_NE(report.find("Total 2 CA links; 0 connected, 2 not connected."), std::string::npos)
        << report;
    EXPECT_NE(report.find("elsewhere:pv"), std::string::npos) << report;
    EXPECT_STREQ(dbGetPvName(&prec->inp), "elsewhere:pv");
}

TEST_F(RtProcess, LockSetsFollowLinks)
{
    auto id = [](const char *n) { return dbLockGetLockId(reinterpret_cast<dbCommon *>(rtRecord(n))); };
    EXPECT_EQ(id("ls1"), id("ls2"));
    EXPECT_NE(id("ls1"), id("ls3"));
    EXPECT_EQ(id("chainA"), id("chainPer"));
    // Pointing ls1's INP at ls3 merges ls1 into ls3's lock set and splits it from ls2. A constant
    // "0" detaches ls1 from ls3 again.
    ASSERT_EQ(rtPutString("ls1.INP", "ls3 NPP"), 0);
    EXPECT_EQ(id("ls1"), id("ls3"));
    EXPECT_NE(id("ls1"), id("ls2"));
    ASSERT_EQ(rtPutString("ls1.INP", "0"), 0);
    EXPECT_NE(id("ls1"), id("ls3"));
    // A name not in this IOC: a CA link, outside every lock set.
    ASSERT_EQ(rtPutString("ls1.INP", "nowhere"), 0);
    EXPECT_EQ(rtRecord("ls1")->inp.type, CA_LINK);
    EXPECT_NE(id("ls1"), id("ls2"));
    // Recursive within a thread.
    dbCommon *p = reinterpret_cast<dbCommon *>(rtRecord("ls1"));
    // Locking twice on one thread must be matched by two unlocks before dbLockHeldByThisThread
    // turns false.
    dbScanLock(p);
    dbScanLock(p);
    EXPECT_TRUE(dbLockHeldByThisThread());
    std::string shown = rtCaptureStdout([] { dbLockShowLocked(1); });
    EXPECT_NE(shown.find("ls1"), std::string::npos) << shown;
    dbScanUnlock(p);
    dbScanUnlock(p);
    EXPECT_FALSE(dbLockHeldByThisThread());
    // Another thread waits for the lock.
    std::atomic<bool> got{false};
    dbScanLock(p);
    std::thread t([&] {
        dbScanLock(p);
        got = true;
        dbScanUnlock(p);
    });
    // Gives the second thread time to block on the held lock before got is checked.
    epicsThreadSleep(0.05);
    EXPECT_FALSE(got);
    dbScanUnlock(p);
    t.join();
    EXPECT_TRUE(got);
}

TEST_F(RtProcess, TimeStamps)
{
    // The device never set the time stamp, so it stays 0. tsLink copies src's stamp through its
    // link, and dbGetTimeStamp reads the stamp of readPP's source.
    rtProcess("tsDev");  // device time: left to the device
    EXPECT_EQ(rtRecord("tsDev")->time.secPastEpoch, 0u);
    rtProcess("src");
    rtProcess("tsLink");
    EXPECT_EQ(rtRecord("tsLink")->time.secPastEpoch, rtRecord("src")->time.secPastEpoch);
    EXPECT_EQ(rtRecord("tsLink")->time.nsec, rtRecord("src")->time.nsec);
    epicsTimeStamp ts;
    ASSERT_EQ(dbGetTimeStamp(&rtRecord("readPP")->inp, &ts), 0);
    EXPECT_EQ(ts.nsec, rtRecord("src")->time.nsec);
}

// ---- put-notify

struct Notify {
    // pn.paddr, pn.pbuffer and usrPvt all point into this object, so a Notify must stay in place
    // until its callback has run or it has been cancelled. status stays -1 until the callback
    // stores the real one.
    putNotify pn{};
    dbAddr addr;
    double value = 0;
    std::atomic<int> calls{0};
    std::atomic<long> status{-1};

    Notify(const char *pv, double v)
    {
        addr = rtAddr(pv);
        value = v;
        pn.paddr = &addr;
        pn.pbuffer = &value;
        pn.nRequest = 1;
        pn.dbrType = DBR_DOUBLE;
        pn.usrPvt = this;
        pn.userCallback = [](putNotify *p) {
            auto *self = static_cast<Notify *>(p->usrPvt);
            self->status = p->status;
            ++self->calls;
        };
    }
};

// nHead's processing reaches async through a forward link. The put-notify completes only when
// async completes.
TEST_F(RtProcess, PutNotifyCompletesAfterAsynchronousRecordFinishes)
{
    Notify n("nHead", 2);
    dbPutNotify(&n.pn);
    rtSync();
    EXPECT_EQ(n.calls, 0);  // async (reached through FLNK) still active
    EXPECT_EQ(rtRecord("async")->pact, 1);
    rtAsyncComplete("async", 5);
    rtSync();
    EXPECT_EQ(n.calls, 1);
    EXPECT_EQ(n.status, putNotifyOK);
}

TEST_F(RtProcess, PutNotifyWithoutProcessingCompletesAtOnce)
{
    Notify n("chainPer.VAL", 2);  // periodic: written, not processed
    dbPutNotify(&n.pn);
    rtSync();
    EXPECT_EQ(n.calls, 1);
    EXPECT_EQ(rtGetDouble("chainPer"), 2);
    // With DISP set, the put is refused, and the callback still comes once, reporting
    // putNotifyPutDisabled.
    ASSERT_EQ(rtPutString("dst.DISP", "1"), 0);
    Notify d("dst.VAL", 3);
    dbPutNotify(&d.pn);
    rtSync();
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, putNotifyPutDisabled);
}

// The second put-notify on the same record waits for the first to complete. Only then does its put
// start the device again and wait for its own completion.
TEST_F(RtProcess, PutNotifiesOnOneRecordTakeTurns)
{
    Notify first("async.VAL", 1);
    Notify second("async.VAL", 2);
    dbPutNotify(&first.pn);
    dbPutNotify(&second.pn);
    rtSync();
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 0);
    rtAsyncComplete("async", 10);
    rtSync();
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(rtRecord("async")->pact, 1);  // second's put started the device again
    rtAsyncComplete("async", 20);
    rtSync();
    EXPECT_EQ(second.calls, 1);
}

// After cancel, completing the device triggers no callback, and a new put-notify on the record
// runs normally.
TEST_F(RtProcess, CancelledPutNotifyNeverCallsBack)
{
    Notify n("async.VAL", 1);
    dbPutNotify(&n.pn);
    rtSync();
    dbNotifyCancel(&n.pn);
    rtAsyncComplete("async", 3);
    rtSync();
    EXPECT_EQ(n.calls, 0);
    // The record is free for the next one.
    Notify m("async.VAL", 4);
    dbPutNotify(&m.pn);
    rtAsyncComplete("async", 4);
    rtSync();
    EXPECT_EQ(m.calls, 1);
}

// iocInit does not look at what a driver's init answers and says nothing of it: a driver tells
// its own trouble, and one with nothing declared to drive answers -1 on a healthy IOC.
TEST(RtDriverInit, TheAnswerIsNotLookedAt)
{
    // Each round starts the IOC with the driver's init answering this value. Messages logged
    // during the start are collected, and the round checks that none mentions the driver or a
    // failed init.
    for (long answer : {0L, -1L, long(S_dev_badCard)}) {
        SCOPED_TRACE(answer);
        std::string said;
        auto listen = [](void *user, const char *message) {
            *static_cast<std::string *>(user) += message;
        };
        // Flushing before adding the listener keeps older messages out. Flushing after rtStart
        // delivers every message from iocInit before the listener is removed.
        errlogFlush();
        errlogAddListener(listen, &said);
        rtSetDriverInitAnswer(answer);
        rtStart("rtProcess.db");
        errlogFlush();
        errlogRemoveListeners(listen, &said);
        // Restored before the checks so that the next round, and later tests, start with the
        // answer 0.
        rtSetDriverInitAnswer(0);
        EXPECT_EQ(rtLogOf("drv init").size(), 1u);
        EXPECT_EQ(rtLogOf("process pini3").size(), 1u) << "iocInit went on";
        EXPECT_EQ(said.find("drvRt"), std::string::npos) << said;
        EXPECT_EQ(said.find("init failed"), std::string::npos) << said;
        rtStop();
    }
}

} // namespace
