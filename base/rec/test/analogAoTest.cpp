// The ao record and its soft devices: conversion to raw, drive limits, rate of change,
// closed loop, invalid-output actions, read-back, simulation and asynchronous writes.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "aoRecord.h"
#include "dbLock.h"
#include "dbNotify.h"
#include "analogTestSupport.h"

namespace {


// Drives ao records from analogAo.db through the AnalogIoc fixture and checks the fields each step
// leaves behind. Most tests build a table of cases, load one record per case named after it with
// the case's macros, start once, then put or process each record and compare VAL, OVAL, RVAL,
// PVAL, STAT and SEVR, or the value that reached a target. Soft Channel ai records act as sources
// and targets, so writes through OUT, DOL and SIOL can be read back. The asynchronous test holds
// the record's scan lock to keep the write from completing, and uses a put-with-completion
// callback that records the target's value.
struct RawCase {
    const char *name;
    const char *macros;
    double val;
    long rval;
    const char *sevr;  // SOFT alarm when not NO_ALARM
};

// typeJdegC: (0,0) (100,50) (300,100) (700,150) (1500,200)
const RawCase rawCases[] = {
    {"none", "", 100.4, 100, "NO_ALARM"},
    {"roundsUp", "", 2.5, 3, "NO_ALARM"},
    {"roundsAwayFromZero", "", -2.5, -3, "NO_ALARM"},
    {"adjusted", "ASLO=2,AOFF=3,ROFF=10", 223, 100, "NO_ALARM"},
    {"zeroAsloIgnored", "ASLO=0,AOFF=1", 101, 100, "NO_ALARM"},
    {"slope", "LINR=SLOPE,ESLO=0.5,EOFF=-10", 40, 100, "NO_ALARM"},
    {"zeroSlope", "LINR=SLOPE,ESLO=0", 40, 0, "NO_ALARM"},
    {"linearTop", "DTYP=Test DAC,LINR=LINEAR,EGUF=10,EGUL=-10", 10, 4095, "NO_ALARM"},
    {"linearBottom", "DTYP=Test DAC,LINR=LINEAR,EGUF=10,EGUL=-10", -10, 0, "NO_ALARM"},
    {"linearMiddle", "DTYP=Test DAC,LINR=LINEAR,EGUF=10,EGUL=-10", -10 + 2048 * 20 / 4095.0, 2048,
     "NO_ALARM"},
    {"table", "LINR=typeJdegC", 75, 200, "NO_ALARM"},
    {"tableAdjusted", "LINR=typeJdegC,ASLO=2", 75, 100, "NO_ALARM"},
    {"tableFalling", "LINR=typeKdegF", 25, 1500, "NO_ALARM"},
    // Outside the table RVAL keeps what it had.
    {"tableAbove", "LINR=typeJdegC", 250, 0, "MAJOR"},
    {"tooBig", "", 1e12, INT_MAX, "NO_ALARM"},
    {"tooSmall", "", -1e12, INT_MIN, "NO_ALARM"},
};

TEST_F(AnalogIoc, AoConvertsToRaw)
{
    std::vector<std::pair<std::string, std::string>> dbs;
    for (const RawCase &c : rawCases)
        dbs.push_back({"analogAo.db", std::string("N=") + c.name + "," + c.macros});
    start(dbs);
    for (const RawCase &c : rawCases) {
        SCOPED_TRACE(c.name);
        // ASSERT ends the test at a failed put, so no field is read from a record that did not
        // take the value.
        ASSERT_EQ(putDouble(c.name, c.val), 0);
        EXPECT_EQ(getLong(std::string(c.name) + ".RVAL"), c.rval);
        EXPECT_DOUBLE_EQ(getDouble(std::string(c.name) + ".OVAL"), c.val);
        EXPECT_EQ(sevrOf(c.name), c.sevr);
        // Only a case with a raised severity, here tableAbove, expects STAT to be SOFT.
        EXPECT_EQ(statOf(c.name), std::string(c.sevr) == "NO_ALARM" ? "NO_ALARM" : "SOFT");
    }
}

TEST_F(AnalogIoc, AoRawRoundTripsThroughTheReadBack)
{
    // The DAC reads RVAL back at init: VAL follows from it with the same conversion.
    const double eslo = 20 / 4095.0;
    // Three records cover a linear DAC, a breakpoint table and a soft channel with no raw side,
    // each given its starting value by macro.
    start({{"analogAo.db", "N=dac,DTYP=Test DAC,LINR=LINEAR,EGUF=10,EGUL=-10,RVAL=1000"},
           {"analogAo.db", "N=bpt,DTYP=Test DAC,LINR=typeJdegC,RVAL=500"},
           {"analogAo.db", "N=soft,VAL=3.5"}});
    // 1000 × 20/4095 ≈ 4.884 above EGUL −10 gives about −5.116; EXPECT_NEAR allows for the
    // division.
    EXPECT_NEAR(getDouble("dac"), -10 + 1000 * eslo, 1e-9);
    EXPECT_DOUBLE_EQ(getDouble("dac.OVAL"), getDouble("dac"));
    EXPECT_DOUBLE_EQ(getDouble("dac.PVAL"), getDouble("dac"));
    EXPECT_EQ(getLong("dac.RBV"), 1000);
    EXPECT_EQ(getLong("dac.ORBV"), 1000);
    EXPECT_EQ(getLong("dac.UDF"), 0);
    // Raw 500 lies halfway between (300,100) and (700,150), so VAL is 125.
    EXPECT_DOUBLE_EQ(getDouble("bpt"), 125);
    // A soft output keeps the VAL it was given.
    EXPECT_DOUBLE_EQ(getDouble("soft"), 3.5);
    EXPECT_DOUBLE_EQ(getDouble("soft.OVAL"), 3.5);

    // Processing again gives back the same raw value.
    processRecord("dac");
    processRecord("bpt");
    EXPECT_EQ(getLong("dac.RVAL"), 1000);
    EXPECT_EQ(getLong("bpt.RVAL"), 500);
}

// Clamping needs DRVH above DRVL: equal zero limits and reversed limits both let the put through
// unchanged, while a value on a limit is kept as it is.
TEST_F(AnalogIoc, AoClampsToDriveLimitsOnlyWhenTheyMakeARange)
{
    struct Case {
        const char *name;
        const char *macros;
        double put, val;
    };
    const Case cases[] = {
        {"above", "DRVH=10,DRVL=-10", 15, 10},
        {"below", "DRVH=10,DRVL=-10", -15, -10},
        {"inside", "DRVH=10,DRVL=-10", 5, 5},
        {"onLimit", "DRVH=10,DRVL=-10", 10, 10},
        {"noLimits", "DRVH=0,DRVL=0", 15, 15},
        {"reversed", "DRVH=-5,DRVL=5", 100, 100},
    };
    std::vector<std::pair<std::string, std::string>> dbs;
    for (const Case &c : cases)
        dbs.push_back({"analogAo.db", std::string("N=") + c.name + "," + c.macros});
    start(dbs);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(putDouble(c.name, c.put), 0);
        EXPECT_DOUBLE_EQ(getDouble(c.name), c.val);
        // PVAL and OVAL carry the clamped value too, not the value put.
        EXPECT_DOUBLE_EQ(getDouble(std::string(c.name) + ".PVAL"), c.val);
        EXPECT_DOUBLE_EQ(getDouble(std::string(c.name) + ".OVAL"), c.val);
    }

    // Drive limits are the control limits clients see.
    dbAddr addr = addrOf("above");
    // dbGetField with options writes the requested metadata ahead of the value, so the buffer lays
    // a dbr_ctrlDouble block before one double.
    struct {
        dbr_ctrlDouble ctrl;
        double value;
    } buf{};
    // options and n are passed by pointer; one element with control metadata is asked for.
    long options = DBR_CTRL_DOUBLE;
    long n = 1;
    ASSERT_EQ(dbGetField(&addr, DBR_DOUBLE, &buf, &options, &n, nullptr), 0);
    EXPECT_DOUBLE_EQ(buf.ctrl.upper_ctrl_limit, 10);
    EXPECT_DOUBLE_EQ(buf.ctrl.lower_ctrl_limit, -10);
}

// OVAL moves toward VAL by at most OROC per processing. From 0 a put of 7 gives 2, then 4, 6 and a
// last short step to 7. A put of 20 is first clamped to DRVH 9, which is within 2 of 7. A put of 4
// then steps 9 down to 7, 5 and 4.
TEST_F(AnalogIoc, AoRampsOvalByOrocPerProcessing)
{
    start({{"analogAi.db", "N=tgt,DTYP=Soft Channel"},
           {"analogAo.db", "N=ramp,OROC=2,OUT=tgt,DRVH=9,DRVL=-9"}});
    struct Step {
        const char *action;  // "put" or "process"
        double value;
        double val, oval;
    };
    const Step steps[] = {
        {"put", 7, 7, 2},     {"process", 0, 7, 4}, {"process", 0, 7, 6},
        {"process", 0, 7, 7}, {"process", 0, 7, 7}, {"put", 20, 9, 9},
        {"put", 4, 4, 7},     {"process", 0, 4, 5}, {"process", 0, 4, 4},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        // A put step advances OVAL by one increment, the same as a processing step.
        if (std::string(s.action) == "put")
            ASSERT_EQ(putDouble("ramp", s.value), 0);
        else
            processRecord("ramp");
        EXPECT_DOUBLE_EQ(getDouble("ramp"), s.val);
        EXPECT_DOUBLE_EQ(getDouble("ramp.PVAL"), s.val);
        EXPECT_DOUBLE_EQ(getDouble("ramp.OVAL"), s.oval);
        // The soft device writes OVAL, not VAL.
        EXPECT_DOUBLE_EQ(getDouble("tgt"), s.oval);
    }
}

// full copies DOL into VAL on each processing; incr, with OIF Incremental, adds DOL to VAL.
// Changing src alone moves neither. With src 3, incr goes 3, 6 and 9 while full stays 3; the put
// of 100 is lost to both because processing fetches DOL again. After src becomes −1, full reads −1
// and incr falls to 8.
TEST_F(AnalogIoc, AoClosedLoopFetchesDol)
{
    start({{"analogAi.db", "N=src,DTYP=Soft Channel"},
           {"analogAo.db", "N=full,DOL=src,OMSL=closed_loop"},
           {"analogAo.db", "N=incr,DOL=src,OMSL=closed_loop,OIF=Incremental"},
           {"analogAo.db", "N=super,DOL=src,VAL=1"},
           {"analogAo.db", "N=constant,DOL=7"}});
    struct Step {
        const char *action;  // "src" sets the source, "put" writes VAL, "process"
        double value;
        double full, incr;
    };
    const Step steps[] = {
        {"src", 3, 0, 0},       {"process", 0, 3, 3},  {"process", 0, 3, 6},
        {"put", 100, 3, 9},     {"src", -1, 3, 9},     {"process", 0, -1, 8},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const std::string a = s.action;
        if (a == "src") {
            ASSERT_EQ(putDouble("src", s.value), 0);
        } else if (a == "put") {
            ASSERT_EQ(putDouble("full", s.value), 0);
            ASSERT_EQ(putDouble("incr", s.value), 0);
        } else {
            processRecord("full");
            processRecord("incr");
        }
        EXPECT_DOUBLE_EQ(getDouble("full"), s.full);
        EXPECT_DOUBLE_EQ(getDouble("incr"), s.incr);
    }
    // Supervisory: DOL is not read, puts count.
    processRecord("super");
    EXPECT_DOUBLE_EQ(getDouble("super"), 1);
    ASSERT_EQ(putDouble("super", 2), 0);
    EXPECT_DOUBLE_EQ(getDouble("super"), 2);
    // A constant DOL is the initial value.
    EXPECT_DOUBLE_EQ(getDouble("constant"), 7);
    // A constant DOL also clears UDF, so the record starts without an undefined alarm.
    EXPECT_EQ(getLong("constant.UDF"), 0);
    EXPECT_EQ(sevrOf("constant"), "NO_ALARM");
}

// HIHI 50 with HHSV INVALID makes the put of 60 an invalid output. IVOA 0 writes 60 anyway, 1
// leaves the target at its preset −1 while VAL stays 60, and 2 writes IVOV 7 and sets VAL to it.
TEST_F(AnalogIoc, AoInvalidOutputActions)
{
    struct Case {
        const char *name;
        int ivoa;
        double tgtInAlarm, valInAlarm;
    };
    const Case cases[] = {
        {"continue", 0, 60, 60},
        {"hold", 1, -1, 60},
        {"ivov", 2, 7, 7},
    };
    std::vector<std::pair<std::string, std::string>> dbs;
    for (const Case &c : cases) {
        const std::string n = c.name;
        dbs.push_back({"analogAi.db", "N=" + n + "Tgt,DTYP=Soft Channel"});
        dbs.push_back({"analogAo.db", "N=" + n + ",OUT=" + n + "Tgt,HIHI=50,HHSV=INVALID,IVOV=7,IVOA=" +
                                          std::to_string(c.ivoa)});
    }
    start(dbs);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = c.name, tgt = n + "Tgt";
        // The target is preset to −1 so an output left undriven can be told apart from one that
        // was written.
        ASSERT_EQ(putDouble(tgt, -1), 0);
        ASSERT_EQ(putDouble(n, 60), 0);
        EXPECT_EQ(statOf(n), "HIHI");
        EXPECT_EQ(sevrOf(n), "INVALID");
        EXPECT_DOUBLE_EQ(getDouble(tgt), c.tgtInAlarm);
        EXPECT_DOUBLE_EQ(getDouble(n), c.valInAlarm);
        // Out of alarm every action drives the output again.
        ASSERT_EQ(putDouble(n, 10), 0);
        EXPECT_EQ(sevrOf(n), "NO_ALARM");
        EXPECT_DOUBLE_EQ(getDouble(tgt), 10);
    }
}

// The Soft Channel device writes VAL, so ESLO has no effect and 10 arrives; Raw Soft Channel
// writes RVAL, 10 / ESLO 0.5 = 20.
TEST_F(AnalogIoc, AoDevicesWriteTheirValue)
{
    start({{"analogAi.db", "N=tgtSoft,DTYP=Soft Channel"},
           {"analogAi.db", "N=tgtRaw,DTYP=Soft Channel"},
           {"analogAo.db", "N=soft,OUT=tgtSoft,LINR=SLOPE,ESLO=0.5"},
           {"analogAo.db", "N=raw,DTYP=Raw Soft Channel,OUT=tgtRaw,LINR=SLOPE,ESLO=0.5"}});
    ASSERT_EQ(putDouble("soft", 10), 0);
    ASSERT_EQ(putDouble("raw", 10), 0);
    EXPECT_DOUBLE_EQ(getDouble("tgtSoft"), 10);
    EXPECT_DOUBLE_EQ(getDouble("tgtRaw"), 20);
}

TEST_F(AnalogIoc, AoPostsOvalRawAndReadBackOnChange)
{
    // ESLO 0.5 gives RVAL = VAL / 0.5, so the puts of 1, 1, 1.1 and 3 give RVAL 2, 2, 2 and 6.
    start({{"analogAo.db", "N=dac,DTYP=Test DAC,LINR=SLOPE,ESLO=0.5,MDEL=-1"}});
    Monitor oval("dac.OVAL", DBE_VALUE);
    Monitor rval("dac.RVAL", DBE_VALUE);
    Monitor rbv("dac.RBV", DBE_VALUE);
    struct Step {
        double put;
        bool ovalPosted, rvalPosted, rbvPosted;
    };
    // With MDEL < 0 VAL is posted each time, and OVAL with it; RVAL and RBV only on change.
    const Step steps[] = {
        {1, true, true, true},
        {1, true, false, false},
        {1.1, true, false, false},  // RVAL rounds to the same 2
        {3, true, true, true},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        // Clearing before each put makes the counts cover only that put's posts.
        oval.clear();
        rval.clear();
        rbv.clear();
        ASSERT_EQ(putDouble("dac", s.put), 0);
        EXPECT_EQ(oval.count(), s.ovalPosted ? 1u : 0u);
        EXPECT_EQ(rval.count(), s.rvalPosted ? 1u : 0u);
        EXPECT_EQ(rbv.count(), s.rbvPosted ? 1u : 0u);
        // The Test DAC reads RVAL back, so RBV, ORBV and ORAW all end equal to RVAL after each
        // put.
        EXPECT_EQ(getLong("dac.RBV"), getLong("dac.RVAL"));
        EXPECT_EQ(getLong("dac.ORBV"), getLong("dac.RBV"));
        EXPECT_EQ(getLong("dac.ORAW"), getLong("dac.RVAL"));
    }
}

// While mode is 1 the write goes through SIOL to simTgt, STAT shows SIMM and SIMS sets the
// severity; tgt is never written, so its UDF stays set. With mode 0 the write reaches tgt and
// simTgt keeps the simulated 5.
TEST_F(AnalogIoc, AoSimulationWritesSiol)
{
    start({{"analogAi.db", "N=mode,DTYP=Soft Channel"},
           {"analogAi.db", "N=tgt,DTYP=Soft Channel"},
           {"analogAi.db", "N=simTgt,DTYP=Soft Channel"},
           {"analogAo.db", "N=out,OUT=tgt,SIML=mode,SIOL=simTgt,SIMS=MINOR"}});
    ASSERT_EQ(putDouble("mode", 1), 0);
    ASSERT_EQ(putDouble("out", 5), 0);
    EXPECT_DOUBLE_EQ(getDouble("simTgt"), 5);
    EXPECT_EQ(getLong("tgt.UDF"), 1) << "the real output is left alone";
    EXPECT_EQ(statOf("out"), "SIMM");
    EXPECT_EQ(sevrOf("out"), "MINOR");
    ASSERT_EQ(putDouble("mode", 0), 0);
    ASSERT_EQ(putDouble("out", 6), 0);
    EXPECT_DOUBLE_EQ(getDouble("tgt"), 6);
    EXPECT_DOUBLE_EQ(getDouble("simTgt"), 5);
    EXPECT_EQ(sevrOf("out"), "NO_ALARM");
}

// Filled by notifyDone and polled by the test through waitFor; atomics let the two sides share it
// without a data race.
struct NotifyResult {
    std::atomic<bool> done{false};
    std::atomic<double> tgtAtDone{0};
};

// Reached with usrPvt pointing at the test's NotifyResult. Reading tgtOut's VAL here, before done
// is set, captures what the target held at the moment completion was reported.
void notifyDone(putNotify *ppn)
{
    auto *r = static_cast<NotifyResult *>(ppn->usrPvt);
    r->tgtAtDone = recordAs<aoRecord>("tgtOut")->val;
    r->done = true;
}

TEST_F(AnalogIoc, AoAsyncSoftChannelCompletesFromACallback)
{
    // OUT with PP makes the asynchronous write process tgtOut as well.
    start({{"analogAo.db", "N=tgtOut"},
           {"analogAo.db", "N=async,DTYP=Async Soft Channel,OUT=tgtOut PP"}});
    auto *prec = recordOf("async");

    // Held locked, the write cannot happen yet: the record waits, busy.
    dbScanLock(prec);
    ASSERT_EQ(putDouble("async", 5), 0);
    // PACT 1 shows processing begun but not completed, while tgtOut still reads 0.
    EXPECT_EQ(prec->pact, 1);
    EXPECT_DOUBLE_EQ(recordAs<aoRecord>("tgtOut")->val, 0);
    // A put while busy is kept and processed once the first write is done.
    ASSERT_EQ(putDouble("async", 6), 0);
    // RPRO set means the record will process again after the write in progress completes.
    EXPECT_EQ(prec->rpro, 1);
    dbScanUnlock(prec);
    // Once unlocked, the write of 5 completes and the kept put processes again with 6; the wait
    // ends only when tgtOut is 6 and PACT has cleared.
    ASSERT_TRUE(waitFor([&] { return getDouble("tgtOut") == 6 && getLong("async.PACT") == 0; }));
    EXPECT_EQ(sevrOf("async"), "NO_ALARM");

    // A put with completion is told once the target has been written.
    NotifyResult result;
    dbAddr addr = addrOf("async");
    double value = 8;
    // Zero-initialised, then filled with the target address, one DBR_DOUBLE element taken from
    // value, and the callback with its private pointer.
    putNotify pn{};
    pn.userCallback = notifyDone;
    pn.paddr = &addr;
    pn.pbuffer = &value;
    pn.nRequest = 1;
    pn.dbrType = DBR_DOUBLE;
    pn.usrPvt = &result;
    dbPutNotify(&pn);
    ASSERT_TRUE(waitFor([&] { return result.done.load(); }));
    // The target already held 8 when completion was reported, so the callback came after the
    // write.
    EXPECT_DOUBLE_EQ(result.tgtAtDone, 8);
    EXPECT_EQ(pn.status, putNotifyOK);
}

} // namespace
