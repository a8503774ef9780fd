// The ai record and its soft devices: conversions, smoothing, undefined values, simulation,
// asynchronous reads and the time devices.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "aiRecord.h"
#include "dbLock.h"
#include "epicsTime.h"
#include "errlog.h"
#include "generalTime.h"
#include "analogTestSupport.h"

namespace {


// Tests the ai record through the AnalogIoc fixture, which starts an IOC from analogAi.db loaded
// once per record, with N naming the record and further macros setting fields. The conversion
// cases are table driven: each ConvCase becomes its own record, its RVAL is written, and VAL,
// SEVR, STAT and UDF are compared. Other tests cover range changes, breakpoint table switching,
// smoothing, soft and raw soft channels, broken links, undefined values, self-converting devices,
// simulation, asynchronous completion, the alarm filter and the time devices. Each of these traces
// a short sequence of puts and processings.
struct ConvCase {
    const char *name;
    // Appended after N=name as further macro definitions for analogAi.db.
    const char *macros;
    long rval;
    double val;
    const char *sevr;  // SOFT alarm when not NO_ALARM
};

// typeJdegC: (0,0) (100,50) (300,100) (700,150) (1500,200); typeKdegF: (0,100) (1000,50) (2000,0)
const ConvCase convCases[] = {
    {"none", "LINR=NO CONVERSION", 100, 100, "NO_ALARM"},
    {"adjusted", "ASLO=2,AOFF=3,ROFF=10", 100, 223, "NO_ALARM"},
    {"zeroAsloIgnored", "ASLO=0,AOFF=1", 100, 101, "NO_ALARM"},
    {"slope", "LINR=SLOPE,ESLO=0.5,EOFF=-10", 100, 40, "NO_ALARM"},
    {"slopeAdjusted", "LINR=SLOPE,ESLO=0.5,EOFF=-10,ASLO=2,AOFF=1", 100, 90.5, "NO_ALARM"},
    {"slopeKeepsItsOffset", "LINR=SLOPE,EGUL=5", 10, 10, "NO_ALARM"},
    {"linearTop", "DTYP=Test ADC,LINR=LINEAR,EGUF=10,EGUL=-10", 4095, 10, "NO_ALARM"},
    {"linearBottom", "DTYP=Test ADC,LINR=LINEAR,EGUF=10,EGUL=-10", 0, -10, "NO_ALARM"},
    {"linearMiddle", "DTYP=Test ADC,LINR=LINEAR,EGUF=10,EGUL=-10", 2048, -10 + 2048 * 20 / 4095.0,
     "NO_ALARM"},
    {"table", "LINR=typeJdegC", 200, 75, "NO_ALARM"},
    {"tablePoint", "LINR=typeJdegC", 300, 100, "NO_ALARM"},
    {"tableAdjusted", "LINR=typeJdegC,ASLO=2", 100, 75, "NO_ALARM"},
    {"tableFalling", "LINR=typeKdegF", 1500, 25, "NO_ALARM"},
    {"tableAbove", "LINR=typeJdegC", 2300, 250, "MAJOR"},
    {"tableBelow", "LINR=typeJdegC", -100, -50, "MAJOR"},
    {"tableMissing", "LINR=typeTdegC", 42, 42, "MAJOR"},
};

// Worked cases: adjusted gives (100 + ROFF 10) * ASLO 2 + AOFF 3 = 223. An ASLO of 0 acts as 1,
// giving 101. Slope gives 100*0.5-10 = 40, and slopeAdjusted applies ASLO and AOFF first:
// (100*2+1)*0.5-10 = 90.5.
TEST_F(AnalogIoc, AiConvertsRawToEngineeringUnits)
{
    std::vector<std::pair<std::string, std::string>> dbs;
    for (const ConvCase &c : convCases)
        dbs.push_back({"analogAi.db", std::string("N=") + c.name + "," + c.macros});
    start(dbs);
    for (const ConvCase &c : convCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(putLong(std::string(c.name) + ".RVAL", c.rval), 0);
        // Tables interpolate: 200 in typeJdegC lies between (100,50) and (300,100), giving 75, and
        // 1500 in typeKdegF gives 50-500*0.05 = 25. 2300 extends the last segment, with slope
        // 50/800, to 250 and a MAJOR alarm, and -100 extends the first segment to -50.
        EXPECT_NEAR(getDouble(c.name), c.val, 1e-9);
        EXPECT_EQ(sevrOf(c.name), c.sevr);
        // STAT is SOFT for the out-of-range and missing-table cases and NO_ALARM otherwise.
        EXPECT_EQ(statOf(c.name), std::string(c.sevr) == "NO_ALARM" ? "NO_ALARM" : "SOFT");
        // The RVAL write processes the record, which defines it even when the conversion raised an
        // alarm.
        EXPECT_EQ(getLong(std::string(c.name) + ".UDF"), 0);
    }
}

TEST_F(AnalogIoc, AiLinearConversionFollowsTheEngineeringRange)
{
    start({{"analogAi.db", "N=adc,DTYP=Test ADC,LINR=LINEAR,EGUF=10,EGUL=0"}});
    // With the Test ADC's full scale of 4095, ESLO is (EGUF-EGUL)/4095 and EOFF is EGUL.
    EXPECT_DOUBLE_EQ(getDouble("adc.ESLO"), 10 / 4095.0);
    ASSERT_EQ(putLong("adc.RVAL", 4095), 0);
    EXPECT_DOUBLE_EQ(getDouble("adc"), 10);

    // Each change of the range recomputes ESLO/EOFF and, being pp, converts again.
    struct Step {
        const char *field;
        double value;
        double eslo, eoff, val;
    };
    // Traced at RVAL 4095: EGUL -20 gives ESLO 40/4095 and VAL 40-20 = 20, then EGUF 0 gives ESLO
    // 20/4095 and VAL 20-20 = 0.
    const Step steps[] = {
        {"EGUF", 20, 20 / 4095.0, 0, 20},
        {"EGUL", -20, 40 / 4095.0, -20, 20},
        {"EGUF", 0, 20 / 4095.0, -20, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.field) + " = " + std::to_string(s.value));
        ASSERT_EQ(putDouble(std::string("adc.") + s.field, s.value), 0);
        EXPECT_NEAR(getDouble("adc.ESLO"), s.eslo, 1e-12);
        EXPECT_NEAR(getDouble("adc.EOFF"), s.eoff, 1e-12);
        EXPECT_NEAR(getDouble("adc"), s.val, 1e-9);
    }
    // Switching to SLOPE keeps the slope and offset that are there.
    ASSERT_EQ(putString("adc.LINR", "SLOPE"), 0);
    ASSERT_EQ(putDouble("adc.EGUF", 100), 0);
    // Under SLOPE an EGUF change leaves ESLO and EOFF as they were, so VAL stays 0.
    EXPECT_NEAR(getDouble("adc.ESLO"), 20 / 4095.0, 1e-12);
    EXPECT_NEAR(getDouble("adc"), 0, 1e-9);
}

TEST_F(AnalogIoc, AiSwitchesBreakpointTablesAtRunTime)
{
    start({{"analogAi.db", "N=t,LINR=typeJdegC"}});
    ASSERT_EQ(putLong("t.RVAL", 1500), 0);
    // 1500 is the last typeJdegC point. The same raw value in typeKdegF lies between (1000,50) and
    // (2000,0), giving 25, and with no conversion VAL is RVAL.
    EXPECT_DOUBLE_EQ(getDouble("t"), 200);
    ASSERT_EQ(putString("t.LINR", "typeKdegF"), 0);
    EXPECT_DOUBLE_EQ(getDouble("t"), 25);
    EXPECT_EQ(sevrOf("t"), "NO_ALARM");
    ASSERT_EQ(putString("t.LINR", "NO CONVERSION"), 0);
    EXPECT_DOUBLE_EQ(getDouble("t"), 1500);
}

TEST_F(AnalogIoc, AiSmoothsFromTheFirstValueOn)
{
    struct Case {
        const char *smoo;
        std::vector<long> raw;
        std::vector<double> val;
    };
    // The first value is taken as it is; after that VAL = SMOO*old + (1-SMOO)*new. With 0.5 this
    // gives 100, 50, 25, then 62.5, and with 0.75 it gives 80, 60, 45; SMOO 0 follows the input.
    const Case cases[] = {
        {"0", {100, 0, 0, 100}, {100, 0, 0, 100}},
        {"0.5", {100, 0, 0, 100}, {100, 50, 25, 62.5}},
        {"0.75", {80, 0, 0}, {80, 60, 45}},
    };
    std::vector<std::pair<std::string, std::string>> dbs;
    for (size_t i = 0; i < std::size(cases); ++i)
        dbs.push_back({"analogAi.db", "N=s" + std::to_string(i) + ",SMOO=" + cases[i].smoo});
    start(dbs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "s" + std::to_string(i);
        for (size_t k = 0; k < cases[i].raw.size(); ++k) {
            SCOPED_TRACE("SMOO " + std::string(cases[i].smoo) + " step " + std::to_string(k));
            ASSERT_EQ(putLong(name + ".RVAL", cases[i].raw[k]), 0);
            EXPECT_DOUBLE_EQ(getDouble(name), cases[i].val[k]);
        }
    }
}

TEST_F(AnalogIoc, AiSoftChannelReadsEngineeringUnits)
{
    start({{"analogAi.db", "N=src,DTYP=Soft Channel"},
           {"analogAi.db", "N=soft,DTYP=Soft Channel,INP=src,LINR=SLOPE,ESLO=2,EOFF=1"},
           {"analogAi.db", "N=const,DTYP=Soft Channel,INP=3.5"},
           {"analogAi.db", "N=raw,DTYP=Raw Soft Channel,INP=src,LINR=SLOPE,ESLO=2,EOFF=1"}});
    // The soft device turns conversion off for good.
    EXPECT_EQ(getString("soft.LINR"), "NO CONVERSION");
    // Raw Soft Channel keeps SLOPE: 7.25 is read as RVAL 7, which converts to 7*2+1 = 15.
    EXPECT_EQ(getString("raw.LINR"), "SLOPE");

    ASSERT_EQ(putDouble("src", 7.25), 0);
    processRecord("soft");
    processRecord("raw");
    EXPECT_DOUBLE_EQ(getDouble("soft"), 7.25);
    EXPECT_EQ(getLong("raw.RVAL"), 7);
    EXPECT_DOUBLE_EQ(getDouble("raw"), 15);

    // A constant input is the value from the start, and stays.
    EXPECT_DOUBLE_EQ(getDouble("const"), 3.5);
    // A constant input defines the record at init, so there is no UDF alarm.
    EXPECT_EQ(getLong("const.UDF"), 0);
    EXPECT_EQ(sevrOf("const"), "NO_ALARM");
    processRecord("const");
    EXPECT_DOUBLE_EQ(getDouble("const"), 3.5);
    EXPECT_EQ(statOf("const"), "NO_ALARM");
}

TEST_F(AnalogIoc, AiBrokenInputLinkAlarmsAndKeepsTheValue)
{
    // A name no record has becomes a link that never connects.
    start({{"analogAi.db", "N=soft,DTYP=Soft Channel,INP=noSuchRecord"},
           {"analogAi.db", "N=raw,INP=noSuchRecord,LINR=SLOPE,ESLO=2"}});
    // Both devices fail the same way: STAT LINK at INVALID, with VAL and RVAL left as last put.
    for (const char *name : {"soft", "raw"}) {
        SCOPED_TRACE(name);
        // The puts are kept; processing reports the failed read.
        putDouble(std::string(name) + ".RVAL", 3);
        putDouble(name, 7);
        EXPECT_EQ(statOf(name), "LINK");
        EXPECT_EQ(sevrOf(name), "INVALID");
        EXPECT_DOUBLE_EQ(getDouble(name), 7);
        EXPECT_EQ(getLong(std::string(name) + ".RVAL"), 3);
    }
}

TEST_F(AnalogIoc, AiIsUndefinedUntilItHasAValue)
{
    start({{"analogAi.db", "N=empty,DTYP=Soft Channel"},
           {"analogAi.db", "N=nan,DTYP=Soft Channel"}});
    struct Step {
        const char *action;
        const char *record;
        double value;  // for puts
        long udf;
        const char *stat, *sevr;
    };
    // Processing without an input leaves the record undefined with a UDF/INVALID alarm, and a put
    // defines it. A NaN put straight into VAL does not make it undefined again.
    const Step steps[] = {
        {"init", "empty", 0, 1, "UDF", "INVALID"},
        {"process", "empty", 0, 1, "UDF", "INVALID"},
        {"put", "empty", 4, 0, "NO_ALARM", "NO_ALARM"},
        {"process", "empty", 0, 0, "NO_ALARM", "NO_ALARM"},
        {"put", "nan", NAN, 0, "NO_ALARM", "NO_ALARM"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.action) + " " + s.record);
        if (std::string(s.action) == "process") {
            processRecord(s.record);
        } else if (std::string(s.action) == "put") {
            ASSERT_EQ(putDouble(s.record, s.value), 0);
        }
        EXPECT_EQ(getLong(std::string(s.record) + ".UDF"), s.udf);
        EXPECT_EQ(statOf(s.record), s.stat);
        EXPECT_EQ(sevrOf(s.record), s.sevr);
    }
    EXPECT_DOUBLE_EQ(getDouble("empty"), 4);
}

// A device that puts VAL itself answers 2 ("no conversion") from init_record as from read:
// the record initialises without an error report and shows the device's values.
TEST_F(AnalogIoc, AiDeviceThatConvertsItselfInitialisesQuietly)
{
    std::string log;
    // The lambda captures nothing, so it converts to the plain function pointer that
    // errlogAddListener takes.
    auto listener = [](void *user, const char *message) {
        *static_cast<std::string *>(user) += message;
    };
    errlogFlush();
    errlogAddListener(listener, &log);
    start({{"analogAi.db", "N=selfConverting,DTYP=Test Engineering"}});
    errlogFlush();
    errlogRemoveListeners(listener, &log);
    // No logged line may mention the record.
    EXPECT_EQ(log.find("selfConverting"), std::string::npos) << log;
    // 5 comes from the device's init_record and 7 from its first read.
    EXPECT_DOUBLE_EQ(getDouble("selfConverting"), 5);
    processRecord("selfConverting");
    EXPECT_DOUBLE_EQ(getDouble("selfConverting"), 7);
    EXPECT_EQ(sevrOf("selfConverting"), "NO_ALARM");
}

TEST_F(AnalogIoc, AiRawNanIsUndefined)
{
    start({{"analogAi.db", "N=src,DTYP=Soft Channel"},
           {"analogAi.db", "N=raw,INP=src,LINR=SLOPE"}});
    // A raw value converts to NaN only through the slope; NaN then stays undefined.
    ASSERT_EQ(putDouble("raw.ESLO", NAN), 0);
    // The ESLO put reprocesses the record. A NaN result sets UDF with a UDF/INVALID alarm until a
    // finite slope is written.
    EXPECT_TRUE(std::isnan(getDouble("raw")));
    EXPECT_EQ(getLong("raw.UDF"), 1);
    EXPECT_EQ(statOf("raw"), "UDF");
    EXPECT_EQ(sevrOf("raw"), "INVALID");
    ASSERT_EQ(putDouble("raw.ESLO", 1), 0);
    EXPECT_EQ(getLong("raw.UDF"), 0);
    EXPECT_EQ(sevrOf("raw"), "NO_ALARM");
}

TEST_F(AnalogIoc, AiSimulationReadsSiolWithItsSeverity)
{
    start({{"analogAi.db", "N=simSrc,DTYP=Soft Channel"},
           {"analogAi.db", "N=mode,DTYP=Soft Channel"},
           {"analogAi.db", "N=real,DTYP=Soft Channel"},
           {"analogAi.db",
            "N=sim,DTYP=Soft Channel,INP=real,SIML=mode,SIOL=simSrc,SIMS=MINOR"},
           {"analogAi.db", "N=simConst,DTYP=Soft Channel,SIML=1,SIOL=12.5,SIMS=MAJOR"}});
    ASSERT_EQ(putDouble("real", 1), 0);
    ASSERT_EQ(putDouble("simSrc", 2), 0);
    struct Step {
        double mode;
        double val;
        const char *stat, *sevr;
    };
    // SIMM follows the mode record through SIML. 0 reads INP (1), and 1 reads SIOL (2) with a SIMM
    // alarm at the MINOR severity set by SIMS. 2 gives SOFT/INVALID and keeps the last real value.
    const Step steps[] = {
        {0, 1, "NO_ALARM", "NO_ALARM"},
        {1, 2, "SIMM", "MINOR"},
        {0, 1, "NO_ALARM", "NO_ALARM"},
        {2, 1, "SOFT", "INVALID"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE("SIMM " + std::to_string(s.mode));
        ASSERT_EQ(putDouble("mode", s.mode), 0);
        processRecord("sim");
        EXPECT_DOUBLE_EQ(getDouble("sim"), s.val);
        EXPECT_EQ(statOf("sim"), s.stat);
        EXPECT_EQ(sevrOf("sim"), s.sevr);
    }
    // Constant SIML/SIOL are loaded at init.
    EXPECT_EQ(getString("simConst.SIMM"), "YES");
    processRecord("simConst");
    EXPECT_DOUBLE_EQ(getDouble("simConst"), 12.5);
    EXPECT_EQ(statOf("simConst"), "SIMM");
    EXPECT_EQ(sevrOf("simConst"), "MAJOR");
}

TEST_F(AnalogIoc, AiAsynchronousReadCompletesLater)
{
    // "after" converts whenever it processes, which defines it.
    start({{"analogAi.db", "N=async,DTYP=Test Async,LINR=SLOPE,ESLO=2,FLNK=after"},
           {"analogAi.db", "N=after"}});
    processRecord("async");
    auto *prec = recordAs<aiRecord>("async");
    // The device started the read and left PACT set, so neither this record nor its forward link
    // target has completed processing.
    EXPECT_EQ(prec->pact, 1);
    EXPECT_EQ(getLong("async.UDF"), 1);
    EXPECT_EQ(getLong("after.UDF"), 1) << "the forward link waits for completion";

    // Completing with raw 21 converts through ESLO 2 to 42 and then runs the forward link.
    testAsyncComplete("async", 21);
    // Completion runs on another thread, so the test polls PACT.
    ASSERT_TRUE(waitFor([&] { return getLong("async.PACT") == 0; }));
    EXPECT_DOUBLE_EQ(getDouble("async"), 42);
    EXPECT_EQ(sevrOf("async"), "NO_ALARM");
    EXPECT_EQ(getLong("after.UDF"), 0);
}

TEST_F(AnalogIoc, AiAlarmFilterNeedsASustainedExcursion)
{
    // "clock" only supplies time stamps: the filter's time runs as the test says.
    start({{"analogAi.db", "N=clock,DTYP=Soft Channel,TSE=-2"},
           {"analogAi.db", "N=filt,DTYP=Soft Channel,TSEL=clock.TIME,AFTC=1,HIGH=5,HSV=MINOR"},
           {"analogAi.db", "N=plain,DTYP=Soft Channel,TSEL=clock.TIME,HIGH=5,HSV=MINOR"}});
    struct Step {
        double val;
        const char *filtered, *plain;  // severities
    };
    // One second apart, a time constant of one second.
    const Step steps[] = {
        {0, "NO_ALARM", "NO_ALARM"}, {10, "NO_ALARM", "MINOR"},   {10, "MINOR", "MINOR"},
        {10, "MINOR", "MINOR"},      {0, "MINOR", "NO_ALARM"},    {0, "NO_ALARM", "NO_ALARM"},
    };
    // With TSE -2 the clock's TIME can be set by hand, and filt and plain take their time stamps
    // from it through TSEL.
    auto *clock = recordOf("clock");
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        // TIME is changed under the record's lock so the other records read it whole.
        dbScanLock(clock);
        clock->time.secPastEpoch = 1000000 + epicsUInt32(i);
        clock->time.nsec = 0;
        dbScanUnlock(clock);
        ASSERT_EQ(putDouble("filt", steps[i].val), 0);
        ASSERT_EQ(putDouble("plain", steps[i].val), 0);
        // plain goes MINOR as soon as VAL exceeds HIGH 5 and clears at once. filt needs a second
        // step at 10 before it goes MINOR and a second step at 0 before it clears.
        EXPECT_EQ(sevrOf("filt"), steps[i].filtered);
        EXPECT_EQ(sevrOf("plain"), steps[i].plain);
    }
}

TEST_F(AnalogIoc, AiTimeDevicesReadTheClock)
{
    start({{"analogAi.db", "N=stamp,DTYP=Soft Timestamp"},
           {"analogAi.db", "N=now,DTYP=General Time,INP=@TIME"},
           {"analogAi.db", "N=bad,DTYP=General Time,INP=@NOSUCH"}});
    epicsTimeStamp before, after;
    ASSERT_EQ(epicsTimeGetCurrent(&before), 0);
    processRecord("stamp");
    processRecord("now");
    ASSERT_EQ(epicsTimeGetCurrent(&after), 0);
    // Both ends are taken as seconds past the EPICS epoch, and the readings must fall between them
    // within a microsecond of slack.
    const double lo = before.secPastEpoch + before.nsec * 1e-9;
    const double hi = after.secPastEpoch + after.nsec * 1e-9;
    for (const char *name : {"stamp", "now"}) {
        SCOPED_TRACE(name);
        double v = getDouble(name);
        EXPECT_GE(v, lo - 1e-6);
        EXPECT_LE(v, hi + 1e-6);
        EXPECT_EQ(sevrOf(name), "NO_ALARM");
    }
    // An unknown parameter leaves the record unable to process, and says so.
    EXPECT_EQ(getLong("bad.PACT"), 1);
    EXPECT_EQ(getLong("bad.UDF"), 1);
}

} // namespace
