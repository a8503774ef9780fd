// State programs against a test IOC: every channel goes through the Channel Access client to
// the IOC's own server, as in a running IOC.
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "dbAccess.h"
#include "dbStaticLib.h"
#include "epicsThread.h"
#include "errlog.h"
#include "iocInit.h"
#include "seqCom.h"
#include "seqPvt.h"
#include "testPorts.h"

// Registers the record, device and driver support of the loaded DBD with pdbbase; SetUpTestSuite
// must call it after dbLoadDatabase and before dbLoadRecords.
extern "C" int seqIoc_registerRecordDeviceDriver(struct dbBase *pbase);

namespace {

// Polls pred every 5 ms until it holds or timeout seconds have passed; on timeout pred is tested
// once more, so a value that arrived during the last sleep still counts.
bool waitUntil(const std::function<bool()> &pred, double timeout = 5.0)
{
    const auto t0 = std::chrono::steady_clock::now();
    while (!pred()) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() >
            timeout)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads one element of a record field through database access, not Channel Access; -999 marks a
// name that does not resolve, and the get's own status is not checked.
double getDouble(const std::string &pv)
{
    dbAddr addr;
    if (dbNameToAddr(pv.c_str(), &addr))
        return -999;
    double v = 0;
    long n = 1;
    dbGetField(&addr, DBR_DOUBLE, &v, nullptr, &n, nullptr);
    return v;
}

std::string getString(const std::string &pv)
{
    dbAddr addr;
    if (dbNameToAddr(pv.c_str(), &addr))
        return "?";
    // Zero-filled so that strnlen below stays within MAX_STRING_SIZE even when the value fills
    // every byte with no terminator.
    char v[MAX_STRING_SIZE] = {};
    long n = 1;
    dbGetField(&addr, DBR_STRING, v, nullptr, &n, nullptr);
    return std::string(v, strnlen(v, sizeof v));
}

void putDouble(const std::string &pv, double v)
{
    dbAddr addr;
    // ASSERT_EQ in a void helper returns from the helper only; the calling test goes on after a
    // failure.
    ASSERT_EQ(dbNameToAddr(pv.c_str(), &addr), 0) << pv;
    ASSERT_EQ(dbPutField(&addr, DBR_DOUBLE, &v, 1), 0) << pv;
}

// ---- the program: doubles its input, counts by processing, copies text and arrays ----

struct IocVars {
    double in;
    double out;
    // Starts at 1 through iocInit0, so each put of chProc writes 1 to the counter record's PROC
    // field.
    epicsUInt8 proc;
    double count;
    char text[MAX_STRING_SIZE];
    double wave[4];
    epicsUInt32 word;
    // Set by the action from seq_pvCount after the wave put; it has no channel of its own.
    epicsInt32 waveCount;
};
enum { chIn, chOut, chProc, chCount, chText, chWave, chWord };
enum { inEf = 1 };
// Designated initializer: every member other than proc starts at zero.
const IocVars iocInit0 = {.proc = 1};
seqChan iocChans[] = {
    SEQ_CHAN(IocVars, "{P}:in", in, "double", inEf, 1),
    SEQ_CHAN(IocVars, "{P}:out", out, "double", NOEVFLAG, 0),
    SEQ_CHAN(IocVars, "{P}:count.PROC", proc, "unsigned char", NOEVFLAG, 0),
    SEQ_CHAN(IocVars, "{P}:count", count, "double", NOEVFLAG, 0),
    SEQ_CHAN(IocVars, "{P}:text", text, "string", NOEVFLAG, 1),
    SEQ_CHAN(IocVars, "{P}:wave", wave, "double", NOEVFLAG, 0),
    SEQ_CHAN(IocVars, "{P}:word", word, "unsigned long", NOEVFLAG, 1),
};
// Keeps this table in step with the ch* indexes and with numChans = 7 in iocProg.
static_assert(sizeof iocChans / sizeof iocChans[0] == 7);
#define V(p) (reinterpret_cast<IocVars *>(p))
// The single row fires when a monitor of {P}:in has set inEf, and its transition leads back to
// state 0, run.
const seqWhen iocRows[] = {
    {[](SS_ID ss, USER_VAR *) { return seq_efTestAndClear(ss, inEf); },
     [](SS_ID ss, USER_VAR *p) {
         IocVars *v = V(p);
         v->out = v->in * 2;
         // Order within the action: out is written and waited for, then the counter is processed
         // without waiting, then count is read back with a SYNC get.
         seq_pvPut(ss, chOut, SYNC);
         seq_pvPut(ss, chProc, DEFAULT);  // processes the counter
         seq_pvGet(ss, chCount, SYNC);
         for (int i = 0; i < 4; ++i)
             v->wave[i] = v->in + i;
         seq_pvPut(ss, chWave, SYNC);
         v->waveCount = epicsInt32(seq_pvCount(ss, chWave));
         // %g prints 3 rather than 3.000000, which is why the test can match "in 3 word ..."
         // exactly.
         snprintf(v->text, sizeof v->text, "in %g word %u", v->in, v->word);
         seq_pvPut(ss, chText, DEFAULT);
     },
     0}};
seqState iocStates[] = {{.stateName = "run", .pWhen = iocRows, .numWhen = 1}};
seqSS iocSS[] = {{"ioc", iocStates, 1, 0}};
// With OPT_REENT each instance gets its own variable block copied from pVarInit; entryFunc clears
// inEf so that in's first monitor value does not fire the row at start.
seqProgram iocProg = {
    .magic = MAGIC, .progName = "iocProg", .pChan = iocChans, .numChans = 7, .pSS = iocSS,
    .numSS = 1, .varSize = sizeof(IocVars), .numEvFlags = 1,
    .options = OPT_CONN | OPT_REENT | OPT_NEWEF,
    .entryFunc = [](SS_ID ss, USER_VAR *) { seq_efClear(ss, inEf); },
    .pVarInit = const_cast<IocVars *>(&iocInit0)};

// ---- a program with one channel the IOC does not have ----

struct MissVars {
    double in;
    double none;
};
// Raw seqChan rows instead of SEQ_CHAN; {P}:nosuch is the channel that never connects, so with
// OPT_CONN the state set never enters "never".
seqChan missChans[] = {
    {"{P}:in", offsetof(MissVars, in), "in", "double", 1, 0, NOEVFLAG, 1, 0, 0},
    {"{P}:nosuch", offsetof(MissVars, none), "none", "double", 1, 0, NOEVFLAG, 0, 0, 0},
};
seqState missStates[] = {{.stateName = "never"}};
seqSS missSS[] = {{"miss", missStates, 1, 0}};
seqProgram missProg = {
    .magic = MAGIC, .progName = "missProg", .pChan = missChans, .numChans = 2, .pSS = missSS,
    .numSS = 1, .varSize = sizeof(MissVars), .options = OPT_CONN | OPT_REENT | OPT_NEWEF};

class SeqIoc : public ::testing::Test {
protected:
    // The order matters: database definitions, registration, records with P=sq, iocInit, and only
    // then the Channel Access layer for the seq() calls made by the tests.
    static void SetUpTestSuite()
    {
        vexaTestCaEnv();
        ASSERT_EQ(dbLoadDatabase(SEQ_IOC_DBD, nullptr, nullptr), 0);
        ASSERT_EQ(seqIoc_registerRecordDeviceDriver(pdbbase), 0);
        ASSERT_EQ(dbLoadRecords(VEXA_TEST_DIR "/seqIoc.db", "P=sq"), 0);
        ASSERT_EQ(iocInit(), 0);
        // Set after iocInit, so each instance the tests start opens its channels through Channel
        // Access to this IOC's server.
        seqrt::setPvLayerFactory(seqrt::channelAccessLayerFactory());
    }
    static void TearDownTestSuite()
    {
        iocShutdown();
        errlogFlush();
    }
};

TEST_F(SeqIoc, MonitorFlagPutsAndProcessingThroughChannelAccess)
{
    ASSERT_NE(seq(&iocProg, "P=sq, name=iocA", 0), nullptr);
    // currentState stays empty until the state set enters its first state; waitIdle then lets
    // start-up activity finish before the counter's baseline is read.
    ASSERT_TRUE(waitUntil([] { return seqrt::currentState("iocA", 0) == "run"; }));
    ASSERT_TRUE(seqrt::waitIdle("iocA", 5));
    const double before = getDouble("sq:count");

    putDouble("sq:in", 3);
    EXPECT_TRUE(waitUntil([] { return getDouble("sq:out") == 6; }));
    // Each trigger processes the counter once: before + 1 after the first put of in, before + 2
    // after the second.
    EXPECT_TRUE(waitUntil([&] { return getDouble("sq:count") == before + 1; }));
    EXPECT_TRUE(waitUntil([] { return getString("sq:text") == "in 3 word 4294967295"; }))
        << getString("sq:text");
    EXPECT_EQ(getDouble("sq:wave"), 3);
    EXPECT_EQ(iocChans[chWave].count, 4u);
    EXPECT_EQ(iocChans[chText].count, 1u);

    putDouble("sq:in", 5);
    EXPECT_TRUE(waitUntil([] { return getDouble("sq:out") == 10; }));
    EXPECT_TRUE(waitUntil([&] { return getDouble("sq:count") == before + 2; }));
    EXPECT_EQ(seqStop("iocA"), 0);
    EXPECT_FALSE(seqrt::instanceRunning("iocA"));
}

TEST_F(SeqIoc, AMissingRecordKeepsTheStateSetFromStarting)
{
    ASSERT_NE(seq(&missProg, "P=sq, name=miss", 0), nullptr);
    // With one channel unconnected the state set never settles: waitIdle gives up after 0.5 s and
    // no state name is reported.
    EXPECT_FALSE(seqrt::waitIdle("miss", 0.5));
    EXPECT_EQ(seqrt::currentState("miss", 0), "");
    vexaCaptureStdout();
    // With "-" the listing holds sq:nosuch and leaves out the connected sq:in.
    seqChanShow("miss", "-");
    const std::string out = vexaGetCapturedStdout();
    EXPECT_NE(out.find("\"sq:nosuch\""), std::string::npos);
    EXPECT_EQ(out.find("\"sq:in\""), std::string::npos);  // that one is connected
    EXPECT_EQ(seqStop("miss"), 0);
    EXPECT_FALSE(seqrt::instanceRunning("miss"));
}

} // namespace
