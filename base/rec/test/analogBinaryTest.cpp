// The bi and bo records and their soft devices: raw values and masks, state names, state
// and change-of-state alarms, momentary outputs, invalid-output actions, closed loop,
// read-back, simulation and asynchronous writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boRecord.h"
#include "dbLock.h"
#include "generalTime.h"
#include "analogTestSupport.h"

namespace {


// Drives bi and bo records from analogBi.db and analogBo.db through the AnalogIoc fixture, with
// Soft Channel ai records as sources and targets so reads and writes through INP, OUT, DOL and
// SIOL can be checked. Most tests load one record per case named after it, start once, then put or
// process each record and compare VAL, RVAL, RBV, state strings, STAT and SEVR, or the value that
// reached the target. BinaryStateAlarms runs its tests once for bi and once for bo. Tests of HIGH
// and of asynchronous output hold the record's scan lock so the later step cannot run before the
// checks, then poll with waitFor.
TEST_F(AnalogIoc, BiRawValueIsMaskedAndTurnedIntoAState)
{
    struct Case {
        const char *name;
        unsigned long mask, input, rval;
        long val;
    };
    // RVAL is the input ANDed with MASK, MASK 0 meaning no mask, and VAL is 1 for any non-zero
    // RVAL: maskHit 5 & 4 = 4, maskMiss 5 & 2 = 0, maskWide 0x1234 & 0xF0 = 0x30.
    const Case cases[] = {
        {"plainZero", 0, 0, 0, 0},   {"plainSet", 0, 5, 5, 1},
        {"maskHit", 4, 5, 4, 1},     {"maskMiss", 2, 5, 0, 0},
        {"maskWide", 0xF0, 0x1234, 0x30, 1},
    };
    std::vector<std::pair<std::string, std::string>> dbs;
    for (const Case &c : cases) {
        const std::string n = c.name;
        dbs.push_back({"analogAi.db", "N=" + n + "Src,DTYP=Soft Channel"});
        dbs.push_back({"analogBi.db", "N=" + n + ",DTYP=Raw Soft Channel,INP=" + n +
                                          "Src,MASK=" + std::to_string(c.mask)});
    }
    start(dbs);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = c.name;
        // The source takes the input first; processing the bi then reads it through the Raw Soft
        // Channel device.
        ASSERT_EQ(putDouble(n + "Src", double(c.input)), 0);
        processRecord(n);
        EXPECT_EQ(static_cast<unsigned long>(getLong(n + ".RVAL")), c.rval);
        EXPECT_EQ(getLong(n), c.val);
        EXPECT_EQ(getLong(n + ".UDF"), 0);
        EXPECT_EQ(sevrOf(n), "NO_ALARM");
    }
}

TEST_F(AnalogIoc, BiSoftChannelReadsTheState)
{
    // constant takes its state from a constant INP, and empty has no INP at all.
    start({{"analogAi.db", "N=src,DTYP=Soft Channel"},
           {"analogBi.db", "N=soft,INP=src"},
           {"analogBi.db", "N=constant,INP=1"},
           {"analogBi.db", "N=empty"}});
    for (double v : {1.0, 0.0, 1.0}) {
        ASSERT_EQ(putDouble("src", v), 0);
        processRecord("soft");
        // Each source value, switching back and forth between states, is read only after the bi is
        // processed.
        EXPECT_EQ(getLong("soft"), long(v));
    }
    EXPECT_EQ(getLong("constant"), 1);
    // A constant INP gives VAL at init and clears UDF.
    EXPECT_EQ(getLong("constant.UDF"), 0);
    // Nothing to read: undefined until a value is put.
    processRecord("empty");
    EXPECT_EQ(statOf("empty"), "UDF");
    EXPECT_EQ(sevrOf("empty"), "INVALID");
    // Putting VAL directly defines the record, which clears the UDF alarm.
    ASSERT_EQ(putLong("empty", 1), 0);
    EXPECT_EQ(sevrOf("empty"), "NO_ALARM");
}

// Parameterised by the record type, bi or bo, which picks the database file.
class BinaryStateAlarms : public AnalogIoc, public ::testing::WithParamInterface<const char *> {};

TEST_P(BinaryStateAlarms, FollowZsvOsvAndChangeOfState)
{
    const std::string type = GetParam();
    const std::string db = type == "bi" ? "analogBi.db" : "analogBo.db";
    struct Step {
        long val;
        const char *stat, *sevr;
    };
    struct Case {
        const char *name;
        const char *macros;
        std::vector<Step> steps;
    };
    // Whichever of the state and change-of-state severities is higher decides STAT. In
    // changeAboveState a change to 1 gives COS MAJOR over OSV MINOR, and repeating 1 leaves STATE
    // MINOR. In stateAboveChange a change back to 0 gives STATE MAJOR, as ZSV outranks COSV MINOR.
    // The first put of 0 matches the starting state and counts as no change.
    const Case cases[] = {
        {"changeAboveState", "ZSV=NO_ALARM,OSV=MINOR,COSV=MAJOR",
         {{0, "NO_ALARM", "NO_ALARM"},
          {1, "COS", "MAJOR"},
          {1, "STATE", "MINOR"},
          {0, "COS", "MAJOR"},
          {0, "NO_ALARM", "NO_ALARM"}}},
        {"stateAboveChange", "ZSV=MAJOR,OSV=NO_ALARM,COSV=MINOR",
         {{0, "STATE", "MAJOR"},
          {1, "COS", "MINOR"},
          {1, "NO_ALARM", "NO_ALARM"},
          {0, "STATE", "MAJOR"}}},
        {"noAlarms", "", {{0, "NO_ALARM", "NO_ALARM"}, {1, "NO_ALARM", "NO_ALARM"}}},
    };
    std::vector<std::pair<std::string, std::string>> dbs;
    for (const Case &c : cases)
        dbs.push_back({db, std::string("N=") + c.name + "," + c.macros});
    start(dbs);
    for (const Case &c : cases) {
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(i));
            // Each put writes VAL and processes the record, so the alarm depends on this step's
            // value and the one before.
            ASSERT_EQ(putLong(c.name, c.steps[i].val), 0);
            EXPECT_EQ(statOf(c.name), c.steps[i].stat);
            EXPECT_EQ(sevrOf(c.name), c.steps[i].sevr);
        }
    }
}

TEST_P(BinaryStateAlarms, NamesTheStates)
{
    const std::string type = GetParam();
    const std::string db = type == "bi" ? "analogBi.db" : "analogBo.db";
    start({{db, "N=named,ZNAM=Off,ONAM=On"}, {db, "N=unnamed"}});
    struct Step {
        const char *put;
        long status;  // 0 or non-zero
        long val;
        const char *text;
    };
    // Strings match the state names; an unknown string fails and leaves VAL as it was, and a digit
    // string picks the state by number.
    const Step steps[] = {
        {"On", 0, 1, "On"},
        {"Off", 0, 0, "Off"},
        {"bogus", 1, 0, "Off"},
        {"1", 0, 1, "On"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.put);
        long status = putString("named", s.put);
        // Only whether the put failed is compared, not the status code itself.
        EXPECT_EQ(status != 0, s.status != 0);
        EXPECT_EQ(getLong("named"), s.val);
        EXPECT_EQ(getString("named"), s.text);
    }

    dbAddr addr = addrOf("named");
    // The enum strings block comes ahead of the value in the buffer, as dbGetField writes metadata
    // first.
    struct {
        dbr_enumStrs strs;
        epicsEnum16 value;
    } buf{};
    long options = DBR_ENUM_STRS;
    long n = 1;
    ASSERT_EQ(dbGetField(&addr, DBR_ENUM, &buf, &options, &n, nullptr), 0);
    // Exactly two states are reported, ZNAM first and ONAM second.
    EXPECT_EQ(buf.strs.no_str, 2u);
    EXPECT_STREQ(buf.strs.strs[0], "Off");
    EXPECT_STREQ(buf.strs.strs[1], "On");

    // Without names the states are still two, and empty.
    addr = addrOf("unnamed");
    // options is passed by pointer, so it is set again before the second call.
    options = DBR_ENUM_STRS;
    ASSERT_EQ(dbGetField(&addr, DBR_ENUM, &buf, &options, &n, nullptr), 0);
    EXPECT_EQ(buf.strs.no_str, 2u);
    EXPECT_STREQ(buf.strs.strs[0], "");
}

// The parameter string names each instance, giving the suffixes bi and bo.
INSTANTIATE_TEST_SUITE_P(Analog, BinaryStateAlarms, ::testing::Values("bi", "bo"),
                         [](const auto &info) { return std::string(info.param); });

TEST_F(AnalogIoc, BoRawValueFollowsMask)
{
    struct Case {
        const char *name;
        unsigned long mask;
        long val;
        unsigned long rval;
    };
    // With MASK 0 RVAL equals VAL; with MASK 8 a state of 1 puts the mask into RVAL and a state of
    // 0 gives 0.
    const Case cases[] = {
        {"zero", 0, 0, 0}, {"one", 0, 1, 1}, {"maskedOne", 8, 1, 8}, {"maskedZero", 8, 0, 0},
    };
    std::vector<std::pair<std::string, std::string>> dbs;
    for (const Case &c : cases) {
        const std::string n = c.name;
        dbs.push_back({"analogAi.db", "N=" + n + "Raw,DTYP=Soft Channel"});
        dbs.push_back({"analogAi.db", "N=" + n + "Val,DTYP=Soft Channel"});
        // Each case has a Raw Soft Channel bo writing RVAL to the Raw target and a Soft Channel bo
        // writing VAL to the Val target, both with the same MASK.
        dbs.push_back({"analogBo.db", "N=" + n + ",DTYP=Raw Soft Channel,OUT=" + n +
                                          "Raw,MASK=" + std::to_string(c.mask)});
        dbs.push_back({"analogBo.db", "N=" + n + "Soft,OUT=" + n + "Val,MASK=" +
                                          std::to_string(c.mask)});
    }
    start(dbs);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = c.name;
        // Presetting the raw target to −1 shows a written 0 as a real write.
        ASSERT_EQ(putDouble(n + "Raw", -1), 0);
        ASSERT_EQ(putLong(n, c.val), 0);
        ASSERT_EQ(putLong(n + "Soft", c.val), 0);
        EXPECT_EQ(static_cast<unsigned long>(getLong(n + ".RVAL")), c.rval);
        EXPECT_DOUBLE_EQ(getDouble(n + "Raw"), double(c.rval));
        EXPECT_DOUBLE_EQ(getDouble(n + "Val"), double(c.val));
    }
}

// HIGH on pulse sends VAL back to 0 after that delay, and the drop posts and writes the target
// again; held has no HIGH.
TEST_F(AnalogIoc, BoHighDropsBackToZero)
{
    start({{"analogAi.db", "N=tgt,DTYP=Soft Channel"},
           {"analogAi.db", "N=tgtHeld,DTYP=Soft Channel"},
           {"analogBo.db", "N=pulse,OUT=tgt,HIGH=0.02"},
           {"analogBo.db", "N=held,OUT=tgtHeld"}});
    Monitor posts("pulse", DBE_VALUE);
    auto *prec = recordOf("pulse");
    // Locked, the drop cannot come before the checks.
    dbScanLock(prec);
    ASSERT_EQ(putLong("pulse", 1), 0);
    ASSERT_EQ(putLong("held", 1), 0);
    EXPECT_EQ(getLong("pulse"), 1);
    EXPECT_DOUBLE_EQ(getDouble("tgt"), 1);
    dbScanUnlock(prec);

    // The drop comes later, once the lock is released, so waitFor polls until VAL and then the
    // target read 0.
    ASSERT_TRUE(waitFor([] { return getLong("pulse") == 0; }));
    ASSERT_TRUE(waitFor([] { return getDouble("tgt") == 0; }));
    // The monitor saw exactly two posts, the rise and the drop.
    EXPECT_EQ(posts.values(), (std::vector<double>{1, 0}));
    // Without HIGH the output stays.
    recTestSync();
    EXPECT_EQ(getLong("held"), 1);
    EXPECT_DOUBLE_EQ(getDouble("tgtHeld"), 1);
}

TEST_F(AnalogIoc, BoInvalidOutputActions)
{
    struct Case {
        const char *name;
        int ivoa;
        double tgt;
        long val;
    };
    // OSV INVALID makes state 1 an invalid output. IVOA 0 writes 1, 1 leaves the target at −1 with
    // VAL 1, and 2 writes IVOV 0 and sets VAL to it.
    const Case cases[] = {
        {"continue", 0, 1, 1},
        {"hold", 1, -1, 1},
        {"ivov", 2, 0, 0},
    };
    std::vector<std::pair<std::string, std::string>> dbs;
    for (const Case &c : cases) {
        const std::string n = c.name;
        dbs.push_back({"analogAi.db", "N=" + n + "Tgt,DTYP=Soft Channel"});
        dbs.push_back({"analogBo.db", "N=" + n + ",OUT=" + n + "Tgt,OSV=INVALID,IVOV=0,IVOA=" +
                                          std::to_string(c.ivoa)});
    }
    start(dbs);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = c.name, tgt = n + "Tgt";
        ASSERT_EQ(putDouble(tgt, -1), 0);
        ASSERT_EQ(putLong(n, 1), 0);
        EXPECT_EQ(statOf(n), "STATE");
        EXPECT_EQ(sevrOf(n), "INVALID");
        EXPECT_DOUBLE_EQ(getDouble(tgt), c.tgt);
        EXPECT_EQ(getLong(n), c.val);
    }
}

TEST_F(AnalogIoc, BoUndefinedUntilWritten)
{
    start({{"analogAi.db", "N=tgt,DTYP=Soft Channel"},
           {"analogBo.db", "N=out,OUT=tgt,IVOA=1"}});
    ASSERT_EQ(putDouble("tgt", -1), 0);
    // Processing with no value ever put raises UDF at INVALID, and IVOA 1 keeps the target from
    // being written.
    processRecord("out");
    EXPECT_EQ(statOf("out"), "UDF");
    EXPECT_EQ(sevrOf("out"), "INVALID");
    EXPECT_DOUBLE_EQ(getDouble("tgt"), -1) << "an undefined output is not driven";
    // Putting 0 defines VAL, clears the alarm and writes 0 to the target.
    ASSERT_EQ(putLong("out", 0), 0);
    EXPECT_EQ(sevrOf("out"), "NO_ALARM");
    EXPECT_DOUBLE_EQ(getDouble("tgt"), 0);
}

TEST_F(AnalogIoc, BoClosedLoopFetchesDol)
{
    // loop copies DOL on each processing; constant takes DOL 1 as its starting VAL.
    start({{"analogAi.db", "N=src,DTYP=Soft Channel"},
           {"analogBo.db", "N=loop,DOL=src,OMSL=closed_loop"},
           {"analogBo.db", "N=constant,DOL=1"}});
    for (long v : {1L, 0L, 1L}) {
        ASSERT_EQ(putDouble("src", double(v)), 0);
        processRecord("loop");
        EXPECT_EQ(getLong("loop"), v);
        EXPECT_EQ(sevrOf("loop"), "NO_ALARM");
    }
    EXPECT_EQ(getLong("constant"), 1);
    // The starting VAL from a constant DOL is turned into RVAL too, 1 with no MASK.
    EXPECT_EQ(getLong("constant.RVAL"), 1);
    EXPECT_EQ(getLong("constant.UDF"), 0);
}

TEST_F(AnalogIoc, BoReadsBackThroughTheDevice)
{
    // Test Readback reads RVAL back at init; with MASK 4, RVAL 4 is state 1.
    start({{"analogBo.db", "N=rb,DTYP=Test Readback,RVAL=4,MASK=4"}});
    // Read back at init: a non-zero RVAL is state 1.
    EXPECT_EQ(getLong("rb"), 1);
    EXPECT_EQ(getLong("rb.RBV"), 4);
    EXPECT_EQ(getLong("rb.UDF"), 0);
    // The monitor is added after init, so only posts from the three puts count.
    Monitor rbv("rb.RBV", DBE_VALUE);
    ASSERT_EQ(putLong("rb", 0), 0);
    EXPECT_EQ(getLong("rb.RBV"), 0);
    EXPECT_EQ(getLong("rb.ORBV"), 0);
    // A second 0 leaves RBV unchanged and posts nothing, and 1 reads back MASK 4, giving posts of
    // 0 and 4.
    ASSERT_EQ(putLong("rb", 0), 0);
    ASSERT_EQ(putLong("rb", 1), 0);
    EXPECT_EQ(getLong("rb.RBV"), 4);
    EXPECT_EQ(rbv.values(), (std::vector<double>{0, 4}));
}

TEST_F(AnalogIoc, BoAsyncSoftChannelCompletesFromACallback)
{
    start({{"analogAi.db", "N=tgt,DTYP=Soft Channel"},
           {"analogBo.db", "N=async,DTYP=Async Soft Channel,OUT=tgt"}});
    ASSERT_EQ(putDouble("tgt", -1), 0);
    auto *prec = recordOf("async");
    // Holding the scan lock keeps the asynchronous write from completing: PACT is 1 and the target
    // still −1.
    dbScanLock(prec);
    ASSERT_EQ(putLong("async", 1), 0);
    EXPECT_EQ(prec->pact, 1);
    EXPECT_DOUBLE_EQ(getDouble("tgt"), -1);
    dbScanUnlock(prec);
    // After unlock the callback completes the write of 1 and clears PACT.
    ASSERT_TRUE(waitFor([] { return getDouble("tgt") == 1 && getLong("async.PACT") == 0; }));
    EXPECT_EQ(sevrOf("async"), "NO_ALARM");
}

TEST_F(AnalogIoc, BinarySimulation)
{
    start({{"analogAi.db", "N=mode,DTYP=Soft Channel"},
           {"analogAi.db", "N=simSrc,DTYP=Soft Channel"},
           {"analogAi.db", "N=tgt,DTYP=Soft Channel"},
           {"analogAi.db", "N=simTgt,DTYP=Soft Channel"},
           {"analogAi.db", "N=real,DTYP=Soft Channel"},
           {"analogBi.db", "N=in,INP=real,SIML=mode,SIOL=simSrc,SIMS=MINOR"},
           {"analogBo.db", "N=out,OUT=tgt,SIML=mode,SIOL=simTgt,SIMS=MAJOR"}});
    // Sources are set so real and simulated inputs differ: simSrc 1, real 0, tgt −1.
    ASSERT_EQ(putDouble("simSrc", 1), 0);
    ASSERT_EQ(putDouble("real", 0), 0);
    ASSERT_EQ(putDouble("tgt", -1), 0);
    // mode 1 turns simulation on for both records before either processes.
    ASSERT_EQ(putDouble("mode", 1), 0);
    processRecord("in");
    ASSERT_EQ(putLong("out", 1), 0);
    EXPECT_EQ(getLong("in"), 1);
    EXPECT_EQ(statOf("in"), "SIMM");
    EXPECT_EQ(sevrOf("in"), "MINOR");
    EXPECT_DOUBLE_EQ(getDouble("simTgt"), 1);
    EXPECT_DOUBLE_EQ(getDouble("tgt"), -1);
    EXPECT_EQ(statOf("out"), "SIMM");
    EXPECT_EQ(sevrOf("out"), "MAJOR");

    // With mode 0 the bi reads real again, and the bo, processed with VAL still 1, writes tgt.
    ASSERT_EQ(putDouble("mode", 0), 0);
    processRecord("in");
    processRecord("out");
    EXPECT_EQ(getLong("in"), 0);
    EXPECT_EQ(sevrOf("in"), "NO_ALARM");
    EXPECT_DOUBLE_EQ(getDouble("tgt"), 1);
    EXPECT_EQ(sevrOf("out"), "NO_ALARM");
}

TEST_F(AnalogIoc, BoGeneralTimeResetsTheErrorCount)
{
    // The OUT string after @ names the General Time command; RSTERRCNT is expected to zero
    // generalTimeGetErrorCounts, while an unknown name leaves bad with PACT 1.
    start({{"analogBo.db", "N=reset,DTYP=General Time,OUT=@RSTERRCNT"},
           {"analogBo.db", "N=bad,DTYP=General Time,OUT=@NOSUCH"}});
    ASSERT_EQ(putLong("reset", 1), 0);
    EXPECT_EQ(generalTimeGetErrorCounts(), 0);
    EXPECT_EQ(sevrOf("reset"), "NO_ALARM");
    EXPECT_EQ(getLong("bad.PACT"), 1);
}

} // namespace
