// The corrector's pull and push functions in a running database: a per-pulse unit with its
// multiplexers, the magnet's records, an IP231 with zero calibration bytes, the fast link on
// a private loopback, fiducials driven through the timing pipeline and the stand-in's timer.
#include <cmath>

#include "comTestCapture.h"
#include "drvQeb.h"
#include "errlog.h"
#include "evrTestSupport.h"
#include "iocInit.h"
#include "iocsh.h"
#include "registryFunction.h"
#include "seqCom.h"
#include "vexaQebUsr.h"
#include "vexaRegister.h"
#include "zupaNetns.h"
#include "zupaUtil.h"

#include "vexaQebUsrTestIoc.h"

extern "C" int vexaQebUsrTest_registerRecordDeviceDriver(DBBASE *pbase);
extern "C" seqProgram *sncQebGetProgram(void);

namespace {

using namespace qebUsrTest;

const char *const kCorrector = "XCOR:LIN4:221:BCTRL";  // the one vexazupaStatus shows
const char *const kScenario = "XCOR:LIN4:222:BCTRL";   // the fast-link and scaling cases
const unsigned kCorrectorChan = 3, kScenarioChan = 4;

// The multiplexers that must not come up, and what their initialisation says.
struct InitFault {
    const char *mux;
    Magnet magnet;
    const char *message;
};
const InitFault kInitFaults[] = {
    {"XCOR:LIN4:301:BCTRL", {"XCOR:LIN4:301", "dac0", 5, false},
     "vexaQebUsrGetPolysFromPV: dbNameToAddr of XCOR:LIN4:301:IVB failed\n"
     "vexaQebUsrPullInit error getting polys\n"},
    {"XCOR:LIN4:302:BCTRL", {"XCOR:LIN4:302", "dac0", 5, true, false},
     "vexaQebUsrPullInit error getting PEXO configs\n"},
    // No fast-link identifier for such a name: every slot's subscription fails.
    {"NOID:X", {"NOID", "dac0", 5}, "ERROR: "},
};

// The multiplexers that come up without a DAC card, the card name they keep, and what their
// initialisation says.
struct NoCard {
    const char *mux;
    Magnet magnet;
    const char *card;
    const char *message;
};
const NoCard kNoCard[] = {
    {"XCOR:LIN4:303:BCTRL", {"XCOR:LIN4:303", "dac0", 5, true, true, false}, "ao0",
     "vexaQebUsrPullInit: mux XCOR:LIN4:303:BCTRL: DAC card name XCOR:LIN4:303:DACCARDNAME "
     "cannot be read; card \"ao0\" without a card: every DAC write is refused\n"},
    {"XCOR:LIN4:304:BCTRL", {"XCOR:LIN4:304", "nodac", 5}, "nodac",
     "vexaQebUsrPullInit: mux XCOR:LIN4:304:BCTRL: no IP231 card named \"nodac\": every DAC "
     "write is refused\n"},
};

pullUsrData_ts *pullData(const char *mux)
{
    mux_ts *m = findMuxwithOnlyName(mux);
    return m ? static_cast<pullUsrData_ts *>(m->pPullUsr) : nullptr;
}

// A multiplexer whose initialisation logged message and left initPullBad as given; null
// (a failure) when it has no pull data.
mux_ts *initialisedMux(const std::string &log, const char *mux, const char *message,
                       int initPullBad)
{
    EXPECT_NE(log.find(message), std::string::npos) << log;
    mux_ts *m = findMuxwithOnlyName(mux);
    if (!m || !m->pPullUsr) {
        ADD_FAILURE() << mux << " has no pull data";
        return nullptr;
    }
    EXPECT_EQ(static_cast<pullUsrData_ts *>(m->pPullUsr)->initPullBad, initPullBad);
    return m;
}

// The process: one database, units and multiplexers, never torn down.
struct Crate {
    std::unique_ptr<boardSim::Ip231> dac;
    IP231_ID card = nullptr;
    std::string initLog, initOut;
    qeb_ts *unit = nullptr;
    epicsUInt32 pulseId = 1000;
    bool ok = false;
};

Crate &crate()
{
    static Crate c;
    return c;
}

void bringUp()
{
    Crate &c = crate();
    ASSERT_NO_FATAL_FAILURE(
        bringUpBoardAndDefinition(c.dac, c.card, vexaQebUsrTest_registerRecordDeviceDriver));
    // Until its first blob every subscribed identifier holds a buffer of the pools above the
    // smallest (9 of the application's 20): room for the 24 here.
    ASSERT_EQ(zupaInit("239.255.0.0", 100), 0);

    // The faulty multiplexers first: the corrector initialises last, so the status command
    // shows it.
    std::string db;
    ASSERT_EQ(createQeb(S("F"), 3, S("faulty correctors")), 0);
    for (const InitFault &f : kInitFaults) {
        ASSERT_EQ(createMux(S("F"), S(f.mux), S("vexaQebUsrPush"), S("vexaQebUsrPull"), S("")), 0);
        db += magnetRecords(f.magnet);
    }
    for (const NoCard &n : kNoCard) {
        ASSERT_EQ(createMux(S("F"), S(n.mux), S("vexaQebUsrPush"), S("vexaQebUsrPull"), S("")), 0);
        db += magnetRecords(n.magnet);
    }
    ASSERT_EQ(createQeb(S("U"), 3, S("correctors")), 0);
    c.unit = findQeb("U");
    for (auto [mux, chan] : {std::pair{kScenario, kScenarioChan}, std::pair{kCorrector, kCorrectorChan}}) {
        ASSERT_EQ(createMux(S("U"), S(mux), S("vexaQebUsrPush"), S("vexaQebUsrPull"), S("")), 0);
        std::string dev(mux);
        dev.resize(dev.rfind(':'));
        db += magnetRecords({dev, "dac0", chan});
    }
    ASSERT_EQ(loadRecordsText(db), 0);
    for (const char *mux : {kScenario, kCorrector}) {
        std::string macros = std::string("MUX=") + mux;
        ASSERT_EQ(dbLoadRecords(VEXA_SOURCE_DIR "/pulse/qebApp/qebMux.db", macros.c_str()), 0);
    }
    c.initLog = captureErrlog([&] { c.initOut = captureStdout([] { ASSERT_EQ(iocInit(), 0); }); });
    evrtest::freshTiming();
    c.ok = true;
}

class QebUsr : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!zupaTest::privateMulticastNetns())
            return;
        static bool once = false;
        if (!once) {
            once = true;
            bringUp();
        }
    }
    void SetUp() override
    {
        ZUPA_NEED_NETNS();
        ASSERT_TRUE(crate().ok) << "the test IOC did not come up";
    }

    Crate &c = crate();

    // The timing system moves on one pulse (its modifier word 1 given); returns the time
    // stamp of the pulse that is now current, whose identifier a blob for it carries, and that
    // pulse's modifier word 1.
    epicsTimeStamp nextPulse(epicsUInt32 word1 = 0, epicsUInt32 *currentWord1 = nullptr)
    {
        evrMessagePattern_ts p = evrtest::patternNow(c.pulseId += 3, 0.0);
        p.modifier_a[1] = word1;
        evrtest::writePattern(p);
        evrtest::fiducial();
        evrtest::clockAdvance(1.0 / 360);
        epicsTimeStamp cur{};
        evrModifier_ta mod;
        epicsUInt32 status;
        evrTimeGetFromPipeline(&cur, evrTimeCurrent, mod, &status, nullptr, nullptr, nullptr);
        if (currentWord1)
            *currentWord1 = mod[1];
        return cur;
    }
    // The unit's fiducial function, and its processing through the timer and uhcbQeb.
    void process()
    {
        unsigned before = c.unit->callbackCallCounter;
        const unsigned &pulls = findMuxwithOnlyName(kCorrector)->pMuxDebugInfo->usrPullCounter;
        unsigned pullsBefore = pulls;
        qebFiducial(c.unit);
        ASSERT_EQ(c.unit->callbackCallCounter, before + 1) << "the pulse did not match";
        // The timer queues the work; once the last pull has begun, wait for the rest.
        ASSERT_TRUE(zupaTest::waitFor([&] { return __atomic_load_n(&pulls, __ATOMIC_ACQUIRE) != pullsBefore; }));
        ASSERT_EQ(qebProcessingIdle(10.0), 0);
    }
    void pulse()
    {
        nextPulse();
        process();
    }

    static ZupaID slotId(const char *mux, unsigned slot)
    {
        char name[64];
        makeZupaPVNamewithSlotNumber(mux, name, sizeof name, int(slot));
        return zupaZELKPV2ZupaID(name);
    }
    // Sends a blob for the multiplexer's slot and waits until the receiver holds it.
    static void sendBlob(const char *mux, unsigned slot, std::vector<double> values,
                         epicsTimeStamp ts, epicsUInt8 type = ZUPA_TYPE_DBL)
    {
        values.reserve(1);
        ZupaBlob b{};
        std::vector<float> f(values.begin(), values.end());
        b.hdr.vers = ZUPA_VERSION;
        b.hdr.type = type;
        b.hdr.nelm = uint16_t(values.size());
        b.hdr.idnt = slotId(mux, slot);
        b.hdr.tsHi = ts.secPastEpoch;
        b.hdr.tsLo = ts.nsec;
        if (type == ZUPA_TYPE_FLT)
            b.dref.p_flt = f.data();
        else
            b.dref.p_dbl = values.data();
        ASSERT_EQ(zupaPutBlob(&b), 0);
        ASSERT_TRUE(zupaTest::waitFor([&] {
            ZupaBlobRef got = nullptr;
            if (zupaGetBlob(b.hdr.idnt, &got, 0) || !got)
                return false;
            bool same = got->hdr.tsLo == ts.nsec && got->hdr.type == type &&
                        got->hdr.nelm == values.size();
            zupaReleaseBlob(&got);
            return same;
        }));
    }
    uint16_t dacData(unsigned ch) const { return c.dac->data(ch); }
    // A value no conversion here gives, so that "nothing written" shows.
    void markDac(unsigned ch) { ASSERT_EQ(ip231Write(c.card, uint16_t(ch), 12345), 0); }
};

TEST_F(QebUsr, StaticSetpointReachesTheDacAndTheFastLinkTakesOverUnderFeedback)
{
    const std::string dev = "XCOR:LIN4:221";
    // Before coefficients are loaded the waveform holds none: nothing is written.
    pullUsrData_ts *p = pullData(kCorrector);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->initPullBad, 0);
    markDac(kCorrectorChan);
    int bad = p->getPVsBadCnt;
    pulse();
    EXPECT_EQ(p->getPVsBadCnt, bad + 1);
    EXPECT_EQ(dacData(kCorrectorChan), 12345);

    // 10 A/T, 0.25 T static: 2.5 A; 0.4 V/A: 1 V; (1 V + 10 V) / (20 V / 65536) = 36044.8.
    ASSERT_EQ(putArray(dev + ":IVB", {0.0, 10.0}), 0);
    ASSERT_EQ(putD(std::string(kCorrector) + ":SETDATA_0", 0.25), 0);
    pulse();
    EXPECT_EQ(dacData(kCorrectorChan), 36045);
    EXPECT_EQ(p->dataSlot[0].dacval, 36045);
    EXPECT_DOUBLE_EQ(p->dataSlot[0].Ival, 2.5);

    // Feedback on; a blob for the current pulse brings 0.5 T: 5 A, 2 V, 39321.6.
    ASSERT_EQ(putD(std::string(kCorrector) + ":FBCK", 1), 0);
    epicsTimeStamp cur = nextPulse();
    sendBlob(kCorrector, 0, {0.5}, cur);
    process();
    EXPECT_EQ(dacData(kCorrectorChan), 39322);

    std::string out = captureStdout([] { iocshCmd("vexazupaStatus"); });
    EXPECT_NE(out.find("Bval = 0.500000\n  Ival = 5.000000\n  Vval = 39321.600000\n"
                       "  dacval = 39322\n  calcBadCnt= 0\n  zupaBadCnt = 0\n"
                       "  total zupaCnt = 1\n  zupa comm err = 0\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("Bval = 0.000000\n  Ival = 0.000000\n  Vval = 0.000000\n  dacval = 0\n"
                       "  calcBadCnt= 0\n  zupaBadCnt = 0\n  total zupaCnt = 0\n  zupa comm err = 0\n"
                       "  zupa vers/data type mismatch = 0\n"),
              std::string::npos) << out;
    std::printf("%s", out.c_str());
}

TEST_F(QebUsr, InitialisationFaultsLeaveTheMultiplexerInactive)
{
    for (const InitFault &f : kInitFaults) {
        SCOPED_TRACE(f.mux);
        mux_ts *m = initialisedMux(c.initLog, f.mux, f.message, 1);
        ASSERT_NE(m, nullptr);
        auto *p = static_cast<pullUsrData_ts *>(m->pPullUsr);
        // The unit still calls it: counted, nothing read or written.
        markDac(f.magnet.chan);
        unsigned calls = m->pMuxDebugInfo->usrPullCounter;
        vexaQebUsrPull(m, 0);
        EXPECT_EQ(m->pMuxDebugInfo->usrPullCounter, calls + 1);
        EXPECT_EQ(p->getPVsBadCnt, 0);
        EXPECT_EQ(dacData(f.magnet.chan), 12345);
    }
    // Every slot of a name without an identifier is tried.
    std::string noId = "ERROR: " + std::string(zupaStrerror(zupaSubscribe(ZUPA_ID_NONE, 0))) + "\n";
    size_t n = 0;
    for (size_t at = c.initLog.find(noId); at != std::string::npos; at = c.initLog.find(noId, at + 1))
        ++n;
    EXPECT_EQ(n, 4u) << c.initLog;
    EXPECT_NE(c.initOut.find("vexaQebUsrPullInitZupa: ERROR: "), std::string::npos) << c.initOut;
    // The healthy ones came up quietly.
    for (const char *mux : {kScenario, kCorrector}) {
        EXPECT_EQ(pullData(mux)->initPullBad, 0) << mux;
        EXPECT_EQ(pullData(mux)->pcard, c.card) << mux;
    }
    EXPECT_NE(c.initLog.find("vexaQebUsrPullInit: qeb: (U), mux: (XCOR:LIN4:221:BCTRL), pvName: "
                             "(XCOR:LIN4:221:BCTRL) , its fbckMode: (0), device: (XCOR:LIN4:221)\n"),
              std::string::npos) << c.initLog;
    EXPECT_NE(c.initLog.find("vexaQebUsrPushInit: qeb: (U), mux: (XCOR:LIN4:221:BCTRL), pvName: "
                             "(XCOR:LIN4:221:BCTRL) , fbckMode: (0), device: (XCOR:LIN4:221)\n"),
              std::string::npos) << c.initLog;
}

// A DAC card name that cannot be read, or names no card: the pulse is worked out as for any
// corrector and the IP231 driver refuses the write, which is counted.
TEST_F(QebUsr, WithoutItsDacCardTheMultiplexerWorksAndEveryWriteIsRefused)
{
    for (const NoCard &n : kNoCard) {
        SCOPED_TRACE(n.mux);
        mux_ts *m = initialisedMux(c.initLog, n.mux, n.message, 0);
        ASSERT_NE(m, nullptr);
        auto *p = static_cast<pullUsrData_ts *>(m->pPullUsr);
        EXPECT_STREQ(p->daccard_ca, n.card);
        EXPECT_EQ(p->pcard, nullptr);
        // 10 A/T, 0.25 T static: 36045, as for the corrector.
        ASSERT_EQ(putArray(n.magnet.dev + ":IVB", {0.0, 10.0}), 0);
        m->dataSlot[0].staticData = 0.25;
        markDac(n.magnet.chan);
        const unsigned refused = p->dacWriteBadCnt;
        std::string log = captureErrlog([&] { vexaQebUsrPull(m, 0); });
        EXPECT_EQ(p->getPVsBadCnt, 0);
        EXPECT_EQ(p->dataSlot[0].dacval, 36045);
        EXPECT_EQ(p->dacWriteBadCnt, refused + 1);
        EXPECT_NE(log.find("ip231Write called with NULL pointer!\n"), std::string::npos) << log;
        EXPECT_EQ(dacData(n.magnet.chan), 12345);
    }
}

// Field setpoint 0.25 T through the scenario corrector's records, one change per case.
struct ScaleCase {
    const char *name;
    const char *field;   // changed for the case, restored after
    double value;
    std::vector<double> ivb;
    int dac;             // -1: nothing written
    unsigned calcBad, getPVsBad;
};

TEST_F(QebUsr, ScalingIsReadLiveOnEveryPulse)
{
    const std::string p = "XCOR:LIN4:222:";
    const std::vector<double> poly{0.0, 10.0};
    const ScaleCase cases[] = {
        {"plain", nullptr, 0, poly, 36045, 0, 0},
        {"no coefficients held", nullptr, 0, {}, -1, 0, 1},
        {"one coefficient", nullptr, 0, {5.0}, -1, 1, 0},
        {"thirteen coefficients", nullptr, 0, std::vector<double>(13, 0.1), -1, 1, 0},
        // 1 + 2 B + 8 B^2 = 2 A, 0.8 V, 10.8 V / (20 V / 65536) = 35389.44.
        {"quadratic", nullptr, 0, {1.0, 2.0, 8.0}, 35389, 0, 0},
        {"non-finite coefficient", nullptr, 0, {NAN, 10.0}, -1, 1, 0},
        {"current clamped", "ISETPT.DRVH", 1.0, poly, 34079, 0, 0},
        {"voltage limits Hi <= Lo ignored", "VSETPT.DRVH", -10.0, poly, 36045, 0, 0},
        {"voltage clamped", "VSETPT.DRVH", 0.5, poly, 34406, 0, 0},
        {"zero slope counted and written", "I2VSLOPE", 0.0, poly, 32768, 1, 0},
        {"no conversion", "VSETPT.LINR", 0.0, poly, 1, 0, 0},
        {"ESLO 0 gives raw 0", "VSETPT.ESLO", 0.0, poly, 0, 0, 0},
        {"count beyond an int", "VSETPT.ESLO", 1e-300, poly, -1, 1, 0},
        {"AOFF subtracted", "VSETPT.AOFF", 44.8, poly, 36000, 0, 0},
        {"ASLO divides", "VSETPT.ASLO", 2.0, poly, 18022, 0, 0},
    };
    ASSERT_EQ(putD(std::string(kScenario) + ":SETDATA_0", 0.25), 0);
    pullUsrData_ts *d = pullData(kScenario);
    for (const ScaleCase &k : cases) {
        SCOPED_TRACE(k.name);
        double saved = 0;
        if (k.field) {
            saved = [&] {
                dbAddr a = addr(p + k.field);
                double v = 0;
                dbGetField(&a, DBR_DOUBLE, &v, nullptr, nullptr, nullptr);
                return v;
            }();
            ASSERT_EQ(putD(p + k.field, k.value), 0);
        }
        ASSERT_EQ(putArray(p + "IVB", k.ivb), 0);
        markDac(kScenarioChan);
        unsigned calcBad = d->dataSlot[0].calcBadCnt;
        int getBad = d->getPVsBadCnt;
        pulse();
        EXPECT_EQ(dacData(kScenarioChan), k.dac < 0 ? 12345 : k.dac);
        EXPECT_EQ(d->dataSlot[0].calcBadCnt, calcBad + k.calcBad);
        EXPECT_EQ(unsigned(d->getPVsBadCnt), unsigned(getBad) + k.getPVsBad);
        if (k.field) {
            ASSERT_EQ(putD(p + k.field, saved), 0);
        }
    }
}

uint64_t poolFree(unsigned pool)
{
    uint64_t v = 0;
    EXPECT_EQ(zupa_get_rx_stat(0x110D0000 + pool, &v), 0);
    return v;
}

// Blobs for the scenario corrector's slot 0, one per pulse, in this order (the newest blob
// stays in the receiver until the next one replaces it).
struct BlobCase {
    const char *name;
    enum { None, Good, OtherPulse, Float, Empty } send;
    double value;
    unsigned exc1, exc2, taken;
    double zupaData;   // slot 0's fast-link value afterwards
    int dac;           // the count written
};

TEST_F(QebUsr, FastLinkBlobIsTakenOnlyForItsPulseAndReleased)
{
    const std::string mux = kScenario;
    ASSERT_EQ(putArray("XCOR:LIN4:222:IVB", {0.0, 10.0}), 0);
    ASSERT_EQ(putD(mux + ":SETDATA_0", 0.1), 0);
    ASSERT_EQ(putD(mux + ":FBCK", 1), 0);
    mux_ts *m = findMuxwithOnlyName(kScenario);
    pullUsrData_ts *d = pullData(kScenario);
    usrDataSlot_ts &s0 = d->dataSlot[0];
    const BlobCase cases[] = {
        // Feedback on took the static setpoints as the first fast-link values.
        {"no blob yet", BlobCase::None, 0, 0, 1, 0, 0.1, 34079},
        {"this pulse's", BlobCase::Good, 0.5, 0, 0, 1, 0.5, 39322},
        {"another pulse's", BlobCase::OtherPulse, 0.9, 1, 0, 0, 0.5, 39322},
        {"floats", BlobCase::Float, 0.9, 1, 0, 0, 0.5, 39322},
        {"no element", BlobCase::Empty, 0.9, 1, 0, 0, 0.5, 39322},
        {"this pulse's again", BlobCase::Good, 0.25, 0, 0, 1, 0.25, 36045},
    };
    uint64_t freeAfterFirst[4] = {};
    for (const BlobCase &k : cases) {
        SCOPED_TRACE(k.name);
        unsigned exc1 = s0.zupaExc1Cnt, exc2 = s0.zupaExc2Cnt, taken = s0.zupaCnt;
        epicsTimeStamp cur = nextPulse();
        epicsTimeStamp other = cur;
        other.nsec ^= 1;
        switch (k.send) {
        case BlobCase::None: break;
        case BlobCase::Good: sendBlob(kScenario, 0, {k.value}, cur); break;
        case BlobCase::OtherPulse: sendBlob(kScenario, 0, {k.value}, other); break;
        case BlobCase::Float: sendBlob(kScenario, 0, {k.value}, cur, ZUPA_TYPE_FLT); break;
        case BlobCase::Empty: sendBlob(kScenario, 0, {}, cur); break;
        }
        process();
        EXPECT_EQ(s0.zupaExc1Cnt, exc1 + k.exc1);
        EXPECT_EQ(s0.zupaExc2Cnt, exc2 + k.exc2);
        EXPECT_EQ(s0.zupaCnt, taken + k.taken);
        EXPECT_EQ(s0.zupaBadCnt, 0u);
        EXPECT_EQ(m->dataSlot[0].zupaData, k.zupaData);
        EXPECT_EQ(dacData(kScenarioChan), k.dac);
        if (k.send == BlobCase::Good && freeAfterFirst[0] == 0)
            for (unsigned t = 0; t < 4; ++t)
                freeAfterFirst[t] = poolFree(t);
    }
    // Every blob handed out was given back: the pools hold what they held after the first.
    for (unsigned t = 0; t < 4; ++t)
        EXPECT_EQ(poolFree(t), freeAfterFirst[t]) << "pool " << t;

    // Feedback off: the static setpoint drives the DAC whatever the link brings.
    ASSERT_EQ(putD(mux + ":FBCK", 0), 0);
    epicsTimeStamp cur = nextPulse();
    sendBlob(kScenario, 0, {0.9}, cur);
    process();
    EXPECT_EQ(m->dataSlot[0].zupaData, 0.9);
    EXPECT_EQ(dacData(kScenarioChan), 34079);  // 0.1 T: 1 A, 0.4 V, 34078.72
}

TEST_F(QebUsr, RefusedDacWritesAndSwitchedOffFunctionsWriteNothing)
{
    ASSERT_EQ(putArray("XCOR:LIN4:222:IVB", {0.0, 10.0}), 0);
    ASSERT_EQ(putD(std::string(kScenario) + ":SETDATA_0", 0.25), 0);
    mux_ts *m = findMuxwithOnlyName(kScenario);
    pullUsrData_ts *d = pullData(kScenario);

    // The module never ready: the driver refuses, the write is counted.
    markDac(kScenarioChan);
    unsigned refused = d->dacWriteBadCnt;
    c.dac->setReady(0);
    std::string log = captureErrlog([&] { pulse(); });
    c.dac->setReady(0xFFFF);
    EXPECT_EQ(d->dacWriteBadCnt, refused + 1);
    EXPECT_EQ(dacData(kScenarioChan), 12345);
    EXPECT_NE(log.find("ip231Write: card dac0 channel 4 never became ready"), std::string::npos) << log;
    pulse();
    EXPECT_EQ(d->dacWriteBadCnt, refused + 1);
    EXPECT_EQ(dacData(kScenarioChan), 36045);

    // Pull switched off: counted, nothing written; push switched off: not counted.
    markDac(kScenarioChan);
    unsigned pulls = m->pMuxDebugInfo->usrPullCounter, pushes = m->pMuxDebugInfo->usrPushCounter;
    c.unit->activateUsrPull = 0;
    c.unit->activateUsrPush = 0;
    pulse();
    c.unit->activateUsrPull = 1;
    c.unit->activateUsrPush = 1;
    EXPECT_EQ(m->pMuxDebugInfo->usrPullCounter, pulls + 1);
    EXPECT_EQ(m->pMuxDebugInfo->usrPushCounter, pushes);
    EXPECT_EQ(dacData(kScenarioChan), 12345);
    pulse();
    EXPECT_EQ(m->pMuxDebugInfo->usrPushCounter, pushes + 1);
    EXPECT_EQ(dacData(kScenarioChan), 36045);
}

// Slot 0 takes pulses with bit 0 of modifier word 1, slot 1 those with bit 1; alternate
// pulses carry either, so the current pulse (the blob's) and the coming one (the DAC's) match
// different slots.
TEST_F(QebUsr, BlobGoesToTheCurrentSlotAndTheDacFollowsTheComingOne)
{
    const std::string mux = kScenario;
    ASSERT_EQ(putArray("XCOR:LIN4:222:IVB", {0.0, 10.0}), 0);
    ASSERT_EQ(putD(mux + ":FBCK", 0), 0);
    ASSERT_EQ(putD(mux + ":SETDATA_0", 0.25), 0);  // 36045
    ASSERT_EQ(putD(mux + ":SETDATA_1", 0.5), 0);   // 39322
    ASSERT_EQ(putInclusionMask(c.unit, 0, 1, 1u), 0);
    ASSERT_EQ(putInclusionMask(c.unit, 1, 1, 2u), 0);
    auto word = [&](unsigned k) { return k % 2 ? 2u : 1u; };
    unsigned k = 0;
    for (; k < 8; ++k)
        nextPulse(word(k));
    mux_ts *m = findMuxwithOnlyName(kScenario);
    pullUsrData_ts *d = pullData(kScenario);
    const int staticCount[2] = {36045, 39322};
    for (int i = 0; i < 2; ++i, ++k) {
        nextPulse(word(k));
        process();
        unsigned cur = c.unit->current.matchedDataSlot, adv = c.unit->advance.matchedDataSlot;
        ASSERT_LT(adv, 2u);
        EXPECT_NE(cur, adv);
        EXPECT_EQ(dacData(kScenarioChan), staticCount[adv]);
        EXPECT_EQ(d->dataSlot[adv].dacval, staticCount[adv]);
    }

    // Feedback on: a blob for the current pulse lands in the current pulse's slot; the DAC
    // follows it when that slot's pulse comes.
    ASSERT_EQ(putD(mux + ":FBCK", 1), 0);
    epicsUInt32 curWord = 0;
    epicsTimeStamp ts = nextPulse(word(k++), &curWord);
    const unsigned cur = curWord & 1u ? 0u : 1u;
    unsigned taken = d->dataSlot[cur].zupaCnt;
    sendBlob(kScenario, cur, {1.0}, ts);
    process();
    EXPECT_EQ(c.unit->current.matchedDataSlot, cur);
    EXPECT_EQ(m->dataSlot[cur].zupaData, 1.0);
    EXPECT_EQ(d->dataSlot[cur].zupaCnt, taken + 1);
    EXPECT_EQ(dacData(kScenarioChan), staticCount[1 - cur]);
    for (int i = 0; i < 2; ++i) {
        nextPulse(word(k++));
        process();
        if (c.unit->advance.matchedDataSlot == cur) {
            EXPECT_EQ(dacData(kScenarioChan), 45875);  // 1 T: 10 A, 4 V, 45875.2
        }
    }
    EXPECT_EQ(d->dataSlot[cur].dacval, 45875);

    // Back to every pulse in slot 0 for the cases that follow in this process.
    ASSERT_EQ(putInclusionMask(c.unit, 0, 1, 0u), 0);
    ASSERT_EQ(putInclusionMask(c.unit, 1, 1, 0u), 0);
    ASSERT_EQ(putD(mux + ":FBCK", 0), 0);
}

// The unit's administration program publishes what the fast link brought: a blob reaches the
// data slot through the pull function, and sncQeb writes it on as the master value.
TEST_F(QebUsr, ReceivedBlobReachesTheStateProgramsMasterValue)
{
    const std::string mux = kScenario;
    ASSERT_EQ(putArray("XCOR:LIN4:222:IVB", {0.0, 10.0}), 0);
    ASSERT_EQ(putD(mux + ":SETDATA_0", 0.1), 0);
    ASSERT_EQ(putD(mux + ":ADMIN", 1), 0);
    const std::string macros = "MUX_NAME=" + mux + ", ADMIN_NAME=" + mux + ":ADMIN";
    ASSERT_NE(seq(sncQebGetProgram(), macros.c_str(), 0), nullptr);
    mux_ts *m = findMuxwithOnlyName(kScenario);
    ASSERT_TRUE(zupaTest::waitFor([&] { return m->fbckMode == 1; })) << "sncQeb set no feedback";

    epicsTimeStamp cur = nextPulse();
    sendBlob(kScenario, 0, {0.75}, cur);
    process();
    EXPECT_EQ(m->dataSlot[0].zupaData, 0.75);
    EXPECT_EQ(dacData(kScenarioChan), 42598);  // 7.5 A, 3 V: 13 V / (20 V / 65536) = 42598.4
    auto value = [](const std::string &pv) {
        dbAddr a = addr(pv);
        double v = 0;
        dbGetField(&a, DBR_DOUBLE, &v, nullptr, nullptr, nullptr);
        return v;
    };
    EXPECT_TRUE(zupaTest::waitFor([&] { return value(mux) == 0.75; }))
        << "master value " << value(mux);
    EXPECT_EQ(value(mux + ":OFFSET_0"), 0.0);
}

} // namespace
