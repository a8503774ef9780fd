// stringin and stringout: soft devices, posting on change, closed loop, invalid-output
// actions, simulation, asynchronous writes, stdio output, time stamps and time providers.
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "arrayTestSupport.h"
#include "dbLock.h"
#include "epicsTime.h"
#include "generalTime.h"
#include "stringinRecord.h"

namespace {

class Strings : public ArrayIoc {
protected:
    void SetUp() override { start({{"arrayString.db", ""}}); }
};

TEST_F(Strings, SoftInputs)
{
    // A constant input is the value from the start.
    EXPECT_EQ(getString("si:const"), "12.5");
    EXPECT_EQ(getLong("si:const.UDF"), 0);
    EXPECT_EQ(sevrOf("si:const"), "NO_ALARM");

    ASSERT_EQ(putString("so", "abc"), 0);
    processRecord("si:link");
    EXPECT_EQ(getString("si:link"), "abc");

    // PP: the source record processes before it is read.
    processRecord("si:pp");
    EXPECT_EQ(getString("si:src"), "fresh");
    EXPECT_EQ(getString("si:pp"), "fresh");

    // Reading again keeps a constant's value.
    processRecord("si:const");
    EXPECT_EQ(getString("si:const"), "12.5");
}

// VAL is posted when it changes (OVAL keeps the last value posted).
TEST_F(Strings, PostOnChange)
{
    for (const char *rec : {"si", "so"}) {
        SCOPED_TRACE(rec);
        Monitor value(std::string(rec) + ".VAL", DBE_VALUE);
        Monitor log(std::string(rec) + ".VAL", DBE_LOG);
        const struct {
            const char *put;
            size_t posts;
        } steps[] = {{"a", 1}, {"a", 1}, {"b", 2}, {"b", 2}, {"", 3}, {"", 3}, {"a", 4}};
        for (const auto &s : steps) {
            ASSERT_EQ(putString(std::string(rec) + ".VAL", s.put), 0);
            EXPECT_EQ(value.count(), s.posts) << "after \"" << s.put << "\"";
            EXPECT_EQ(log.count(), s.posts);
            EXPECT_EQ(getString(std::string(rec) + ".OVAL"), s.put);
        }
    }
}

TEST_F(Strings, OutputWritesVal)
{
    for (const char *text : {"first", "", "a text of thirty-nine characters, exact"}) {
        ASSERT_EQ(putString("so", text), 0);
        EXPECT_EQ(getString("so:dest"), text);
        EXPECT_EQ(sevrOf("so"), "NO_ALARM");
    }
}

// closed_loop takes VAL from DOL each time; supervisory leaves it to puts.
TEST_F(Strings, OutputModeSelect)
{
    struct Step {
        const char *omsl;
        const char *put;
        const char *val;
    };
    const Step steps[] = {
        {"closed_loop", "typed", "as loaded"},
        {"supervisory", "typed", "typed"},
        {"supervisory", "again", "again"},
        {"closed_loop", "typed", "as loaded"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.omsl) + " put " + s.put);
        ASSERT_EQ(putString("so:dol.OMSL", s.omsl), 0);
        ASSERT_EQ(putString("so:dol", s.put), 0);
        EXPECT_EQ(getString("so:dol"), s.val);
        EXPECT_EQ(getString("so:dol:dest"), s.val);
    }
    // A constant DOL is the initial value.
    EXPECT_EQ(getString("so:dolconst"), "3");
    EXPECT_EQ(getLong("so:dolconst.UDF"), 0);
}

TEST_F(Strings, NeverWrittenOutputIsUndefined)
{
    processRecord("so:udf");
    EXPECT_EQ(statOf("so:udf"), "UDF");
    EXPECT_EQ(sevrOf("so:udf"), "INVALID");
    // IVOA "Continue normally": the (empty) value is written all the same.
    EXPECT_EQ(getString("so:udf:dest"), "");
    ASSERT_EQ(putString("so:udf", "set"), 0);
    EXPECT_EQ(sevrOf("so:udf"), "NO_ALARM");
}

// An INVALID output (here: DOL read with MS from an INVALID record) obeys IVOA.
TEST_F(Strings, InvalidOutputAction)
{
    struct Case {
        const char *ivoa;
        const char *val;
        const char *dest;
    };
    const Case cases[] = {
        {"Continue normally", "5", "5"},
        {"Don't drive outputs", "5", "untouched"},
        {"Set output to IVOV", "safe value", "safe value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ivoa);
        ASSERT_EQ(putString("so:ivoa:dest", "untouched"), 0);
        ASSERT_EQ(putString("so:ivoa.IVOA", c.ivoa), 0);
        processRecord("so:ivoa");
        EXPECT_EQ(sevrOf("so:ivoa"), "INVALID");
        EXPECT_EQ(statOf("so:ivoa"), "LINK");
        EXPECT_EQ(getString("so:ivoa"), c.val);
        EXPECT_EQ(getString("so:ivoa:dest"), c.dest);
    }
}

TEST_F(Strings, Simulation)
{
    struct Step {
        const char *mode;
        const char *input, *inSevr;
        const char *put, *out, *siol, *outSevr;
    };
    const Step steps[] = {
        {"0", "fresh", "NO_ALARM", "x", "x", "", "NO_ALARM"},
        {"1", "simulated", "MAJOR", "y", "x", "y", "MINOR"},
        {"0", "fresh", "NO_ALARM", "z", "z", "y", "NO_ALARM"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string("simulation mode ") + s.mode);
        ASSERT_EQ(putString("si:simmode", s.mode), 0);
        processRecord("si:sim");
        EXPECT_EQ(getString("si:sim"), s.input);
        EXPECT_EQ(sevrOf("si:sim"), s.inSevr);
        ASSERT_EQ(putString("so:sim", s.put), 0);
        EXPECT_EQ(getString("so:sim:out"), s.out);
        EXPECT_EQ(getString("so:sim:siol"), s.siol);
        EXPECT_EQ(sevrOf("so:sim"), s.outSevr);
    }
    EXPECT_EQ(statOf("so:sim"), "NO_ALARM");
}

// "Async Soft Channel": the write happens on a callback thread; the record completes (and
// follows its forward link) only after it.
TEST_F(Strings, AsyncSoftChannel)
{
    for (const char *text : {"later", "and later"}) {
        ASSERT_EQ(putString("so:async", text), 0);
        ASSERT_TRUE(waitFor([] { return getLong("so:async.PACT") == 0; }));
        recTestSync();
        EXPECT_EQ(getString("so:async:dest"), text);
        EXPECT_EQ(getString("so:async:after"), text);
        EXPECT_EQ(sevrOf("so:async"), "NO_ALARM");
    }
}

TEST_F(Strings, StdioWritesALinePerProcessing)
{
    struct Case {
        const char *rec;
        std::string Captured::*stream;
    };
    const Case cases[] = {
        {"stdout", &Captured::out},
        {"stderr", &Captured::err},
        {"errlog", &Captured::log},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rec);
        Captured got = capture([&] {
            ASSERT_EQ(putString(c.rec, "first line"), 0);
            ASSERT_EQ(putString(c.rec, "second line"), 0);
        });
        EXPECT_EQ(got.*c.stream, "first line\nsecond line\n");
        for (std::string Captured::*other : {&Captured::out, &Captured::err, &Captured::log}) {
            if (other != c.stream) {
                EXPECT_EQ(got.*other, "");
            }
        }
    }
}

// "Soft Timestamp": VAL is the record's time stamp (here from TSEL) in the INP format.
TEST_F(Strings, TimestampFormats)
{
    processRecord("ts:clock");
    const epicsTimeStamp stamp = recordAs<stringinRecord>("ts:clock")->time;
    struct Case {
        const char *rec;
        const char *format;
        const char *pattern;
    };
    const Case cases[] = {
        {"ts:date", "%Y-%m-%d", "\\d{4}-\\d{2}-\\d{2}"},
        {"ts:time", "%H:%M:%S.%03f", "\\d{2}:\\d{2}:\\d{2}\\.\\d{3}"},
        {"ts:full", "%Y-%m-%d %H:%M:%S.%06f", "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}"},
        {"ts:fits", "%Y-%m-%d %H:%M:%S %Y-%m-%d %H:%M:%S", ".{39}"},
        {"ts:empty", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rec);
        processRecord(c.rec);
        const std::string val = getString(c.rec);
        EXPECT_TRUE(std::regex_match(val, std::regex(c.pattern))) << val;
        EXPECT_TRUE(epicsTimeEqual(&stamp, &recordAs<stringinRecord>(c.rec)->time));
        char expected[80];
        epicsTimeToStrftime(expected, sizeof expected, c.format, &stamp);
        EXPECT_EQ(val, expected);
        EXPECT_EQ(sevrOf(c.rec), "NO_ALARM");
    }
    // A text longer than VAL holds is not cut: the record is undefined.
    dbCommon *over = recordOf("ts:over");
    dbScanLock(over);
    EXPECT_NE(dbProcess(over), 0);
    dbScanUnlock(over);
    EXPECT_EQ(statOf("ts:over"), "UDF");
    EXPECT_EQ(sevrOf("ts:over"), "INVALID");
    EXPECT_EQ(getLong("ts:over.UDF"), 1);
}

TEST_F(Strings, GeneralTimeProviderNames)
{
    // The best provider is the one that answered last: make sure one has.
    epicsTimeStamp now;
    ASSERT_EQ(epicsTimeGetCurrent(&now), 0);
    processRecord("gt:best");
    processRecord("gt:top");
    const char *best = generalTimeCurrentProviderName();
    const char *top = generalTimeHighestCurrentName();
    EXPECT_EQ(getString("gt:best"), best ? best : "No working providers");
    EXPECT_EQ(getString("gt:top"), top ? top : "No working providers");
    EXPECT_NE(getString("gt:best"), "No working providers");
    EXPECT_EQ(sevrOf("gt:best"), "NO_ALARM");
}

// Addresses the devices refuse are reported when the IOC starts; the records then do
// nothing, and the rest of the database works.
TEST_F(ArrayIoc, RefusedDeviceAddresses)
{
    Captured got = capture([&] { start({{"arrayStringBad.db", ""}}); });
    EXPECT_NE(got.log.find("devSoStdio: stdio:bad: unknown stream \"stdnothing\""),
              std::string::npos)
        << got.log;
    EXPECT_NE(got.log.find("devSiGeneralTime::init_si: Bad parm"), std::string::npos)
        << got.log;

    Captured quiet = capture([] { ASSERT_EQ(putString("stdio:bad", "nowhere"), 0); });
    EXPECT_EQ(quiet.out + quiet.err, "");

    dbCommon *gt = recordOf("gt:bad");
    EXPECT_EQ(gt->pact, 1);
    dbScanLock(gt);
    dbProcess(gt);
    dbScanUnlock(gt);
    EXPECT_EQ(getString("gt:bad"), "");

    processRecord("si:fine");
    EXPECT_EQ(getString("si:fine"), "7");
}

} // namespace
