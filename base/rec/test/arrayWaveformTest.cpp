// waveform, aai and aao: the buffer behind VAL, element counts, soft devices, character
// arrays as text, posting, simulation and asynchronous completion.
#include <cstring>
#include <string>
#include <vector>

#include "arrayTestSupport.h"
#include "dbFldTypes.h"
#include "dbLock.h"
#include "aaiRecord.h"
#include "waveformRecord.h"

namespace {

using Values = std::vector<double>;

struct ElementType {
    const char *ftvl;
    short dbf;
    short size;
};

const ElementType elementTypes[] = {
    {"STRING", DBF_STRING, MAX_STRING_SIZE}, {"CHAR", DBF_CHAR, 1},   {"UCHAR", DBF_UCHAR, 1},
    {"SHORT", DBF_SHORT, 2},                 {"USHORT", DBF_USHORT, 2}, {"LONG", DBF_LONG, 4},
    {"ULONG", DBF_ULONG, 4},                 {"FLOAT", DBF_FLOAT, 4}, {"DOUBLE", DBF_DOUBLE, 8},
    {"ENUM", DBF_ENUM, 2},
};

const char *const arrayKinds[] = {"wf", "aai", "aao"};

class ArrayTypes : public ArrayIoc {
protected:
    void SetUp() override
    {
        std::vector<std::pair<std::string, std::string>> files;
        for (const ElementType &t : elementTypes)
            files.emplace_back("arrayTypes.db", std::string("T=") + t.ftvl);
        start(files);
    }
};

// VAL is FTVL's type over NELM elements, the record's own buffer; NORD counts what was put.
TEST_F(ArrayTypes, ValIsTheBufferOfFtvlElements)
{
    for (const ElementType &t : elementTypes) {
        for (const char *kind : arrayKinds) {
            const std::string rec = std::string(kind) + ":" + t.ftvl;
            SCOPED_TRACE(rec);
            dbAddr addr = addrOf(rec + ".VAL");
            EXPECT_EQ(addr.field_type, t.dbf);
            EXPECT_EQ(addr.dbr_field_type, t.dbf);
            EXPECT_EQ(addr.field_size, t.size);
            EXPECT_EQ(addr.no_elements, 8);
            EXPECT_EQ(getLong(rec + ".NELM"), 8);
            EXPECT_EQ(getLong(rec + ".NORD"), 0);
            EXPECT_EQ(getArray(rec).size(), 0u);

            ASSERT_EQ(putArray(rec, {1, 2, 3}), 0);
            EXPECT_EQ(getLong(rec + ".NORD"), 3);
            EXPECT_EQ(getArray(rec), (Values{1, 2, 3}));

            // More than NELM: the first NELM are kept.
            ASSERT_EQ(putArray(rec, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}), 0);
            EXPECT_EQ(getLong(rec + ".NORD"), 8);
            EXPECT_EQ(getArray(rec), (Values{9, 8, 7, 6, 5, 4, 3, 2}));
            // A shorter request gets what it asked for.
            EXPECT_EQ(getArray(rec, 2), (Values{9, 8}));
        }
    }
}

class Waveforms : public ArrayIoc {
protected:
    void SetUp() override { start({{"arrayWaveform.db", ""}}); }
};

// "Soft Channel" reads as many elements as the source has, up to NELM, converting types.
TEST_F(Waveforms, SoftChannelReadsTheSourceArray)
{
    struct Case {
        const char *source;
        Values put;
        const char *reader;
        Values expected;
    };
    const Case cases[] = {
        {"src:long", {1, 2, 3}, "rd:double", {1, 2, 3}},
        {"src:long", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "rd:double", {1, 2, 3, 4, 5, 6}},
        {"src:double", {1, -2, 300}, "rd:short", {1, -2, 300}},
        {"src:double", {0.5, 1.5, 2.5, 3.5, 4.5}, "rd:aai", {0.5, 1.5, 2.5, 3.5}},
        {"src:double", {7}, "rd:aai", {7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.reader) + " from " + c.source);
        ASSERT_EQ(putArray(c.source, c.put), 0);
        processRecord(c.reader);
        EXPECT_EQ(getArray(c.reader), c.expected);
        EXPECT_EQ(getLong(std::string(c.reader) + ".NORD"), long(c.expected.size()));
        EXPECT_EQ(sevrOf(c.reader), "NO_ALARM");
    }
}

TEST_F(Waveforms, ScalarAndConstantInputs)
{
    processRecord("scalar");
    EXPECT_EQ(getArray("scalar"), (Values{2.5}));
    // A constant gives nothing to read: the record stays empty, and defined.
    processRecord("const");
    EXPECT_EQ(getLong("const.NORD"), 0);
    EXPECT_EQ(getLong("const.UDF"), 0);
    EXPECT_EQ(sevrOf("const"), "NO_ALARM");
    // One element is always there, as for a scalar.
    EXPECT_EQ(getLong("one.NORD"), 1);
    ASSERT_EQ(putDouble("one", 5), 0);
    EXPECT_EQ(getArray("one"), (Values{5}));
    // ... and a put of no elements empties it, as for any array.
    ASSERT_EQ(putArray("one", {}), 0);
    EXPECT_EQ(getLong("one.NORD"), 0);
    ASSERT_EQ(putArray("one", {6}), 0);
    EXPECT_EQ(getLong("one.NORD"), 1);
    EXPECT_EQ(getArray("one"), (Values{6}));
}

TEST_F(Waveforms, ProcessPassiveInputProcessesTheSourceFirst)
{
    ASSERT_EQ(putArray("src:double", {7, 8}), 0);
    processRecord("rd:pp");
    EXPECT_EQ(getArray("chain:src"), (Values{7, 8}));
    EXPECT_EQ(getArray("rd:pp"), (Values{7, 8}));
}

// aao writes its NORD elements to OUT; a put to VAL of a passive aao does it at once.
TEST_F(Waveforms, AaoWritesItsElements)
{
    struct Case {
        Values put;
        Values expected;
    };
    const Case cases[] = {
        {{1, 2, 3}, {1, 2, 3}},
        {{1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5}},
        {{-4}, {-4}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(putArray("out", c.put), 0);
        EXPECT_EQ(getArray("out:dest"), c.expected);
        EXPECT_EQ(getLong("out:dest.NORD"), long(c.expected.size()));
    }
}

// Character arrays read and written as text: the characters and their terminator.
TEST_F(Waveforms, CharacterArraysAsText)
{
    struct Case {
        const char *pv;
        const char *put;
        const char *text;
        long nord;
    };
    const Case cases[] = {
        {"chars", "hello", "hello", 6},
        {"chars", "", "", 1},
        {"chars:aai", "a longer text here", "a longer te", 12},
        {"chars:aao", "abc", "abc", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pv) + " <- \"" + c.put + "\"");
        ASSERT_EQ(putString(c.pv, c.put), 0);
        EXPECT_EQ(getString(c.pv), c.text);
        EXPECT_EQ(getLong(std::string(c.pv) + ".NORD"), c.nord);
        EXPECT_EQ(getChars(c.pv), std::string(c.text) + '\0');
    }
    // The aao wrote its characters on through OUT.
    EXPECT_EQ(getString("chars:copy"), "abc");
    EXPECT_EQ(getLong("chars:copy.NORD"), 4);

    // Text from a string field read as its characters.
    processRecord("chars:str");
    EXPECT_EQ(getString("chars:str"), "hello world");
}

// Every processing posts VAL; NORD only when it changes.
TEST_F(Waveforms, PostsValueEachTimeAndCountOnChange)
{
    ASSERT_EQ(putArray("src:long", {1, 2, 3}), 0);
    Monitor val("rd:double.VAL", DBE_VALUE);
    Monitor log("rd:double.VAL", DBE_LOG);
    Monitor nord("rd:double.NORD", DBE_VALUE);
    const struct {
        Values source;
        size_t nordPosts;
    } steps[] = {{{1, 2, 3}, 1}, {{1, 2, 3}, 1}, {{4, 5, 6}, 1}, {{4, 5}, 2}};
    size_t n = 0;
    for (const auto &s : steps) {
        ASSERT_EQ(putArray("src:long", s.source), 0);
        processRecord("rd:double");
        ++n;
        EXPECT_EQ(val.count(), n);
        EXPECT_EQ(log.count(), n);
        EXPECT_EQ(nord.count(), s.nordPosts);
    }
}

TEST_F(Waveforms, DisplayInformationOfVal)
{
    dbAddr addr = addrOf("units.VAL");
    struct {
        DBRunits DBRprecision DBRgrDouble DBRctrlDouble
        double value[4];
    } buf{};
    long options = DBR_UNITS | DBR_PRECISION | DBR_GR_DOUBLE | DBR_CTRL_DOUBLE;
    long n = 4;
    ASSERT_EQ(dbGetField(&addr, DBR_DOUBLE, &buf, &options, &n, nullptr), 0);
    EXPECT_STREQ(buf.units, "mm");
    EXPECT_EQ(buf.precision.dp, 3);
    EXPECT_EQ(buf.upper_disp_limit, 10);
    EXPECT_EQ(buf.lower_disp_limit, -10);
    EXPECT_EQ(buf.upper_ctrl_limit, 10);
    EXPECT_EQ(buf.lower_ctrl_limit, -10);
}

TEST_F(Waveforms, SimulationReadsSiolWithItsSeverity)
{
    ASSERT_EQ(putArray("src:long", {1, 2}), 0);
    ASSERT_EQ(putArray("src:double", {8.5, 9.5, 10.5}), 0);
    const struct {
        const char *mode;
        Values expected;
        const char *sevr;
        const char *stat;
    } steps[] = {
        {"0", {1, 2}, "NO_ALARM", "NO_ALARM"},
        {"1", {8.5, 9.5, 10.5}, "MINOR", "SIMM"},
        {"0", {1, 2}, "NO_ALARM", "NO_ALARM"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string("SIMM from ") + s.mode);
        ASSERT_EQ(putString("sim:mode", s.mode), 0);
        processRecord("sim");
        EXPECT_EQ(getArray("sim"), s.expected);
        EXPECT_EQ(sevrOf("sim"), s.sevr);
        EXPECT_EQ(statOf("sim"), s.stat);
    }
}

// In simulation an aao writes SIOL instead of OUT.
TEST_F(Waveforms, OutputSimulationWritesSiol)
{
    const struct {
        const char *mode;
        Values put, out, siol;
        const char *sevr;
    } steps[] = {
        {"0", {1, 2}, {1, 2}, {}, "NO_ALARM"},
        {"1", {3}, {1, 2}, {3}, "MAJOR"},
        {"0", {4, 5, 6}, {4, 5, 6}, {3}, "NO_ALARM"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string("SIMM from ") + s.mode);
        ASSERT_EQ(putString("sim:mode", s.mode), 0);
        ASSERT_EQ(putArray("out:sim", s.put), 0);
        EXPECT_EQ(getArray("out:sim:out"), s.out);
        EXPECT_EQ(getArray("out:sim:siol"), s.siol);
        EXPECT_EQ(sevrOf("out:sim"), s.sevr);
    }
}

// An asynchronous device: the record stays busy until the device completes, then posts and
// follows its forward link.
TEST_F(Waveforms, AsynchronousCompletion)
{
    processRecord("async");
    EXPECT_EQ(getLong("async.PACT"), 1);
    // A request while busy is refused and counted.
    dbCommon *prec = recordOf("async");
    dbScanLock(prec);
    dbProcess(prec);
    dbScanUnlock(prec);
    EXPECT_EQ(prec->lcnt, 1);
    testAsyncComplete("async", {3, 4});
    ASSERT_TRUE(waitFor([] { return getLong("async.PACT") == 0; }));
    EXPECT_EQ(getArray("async"), (Values{3, 4}));
    EXPECT_EQ(getArray("async:next"), (Values{3, 4}));
    EXPECT_EQ(sevrOf("async"), "NO_ALARM");
}

// Device support may give the record its own buffer; links to VAL see that buffer.
TEST_F(Waveforms, DeviceSuppliedBuffer)
{
    EXPECT_EQ(recordAs<aaiRecord>("buffer")->bptr, testBufferOf("buffer"));
    EXPECT_EQ(addrOf("buffer.VAL").pfield, testBufferOf("buffer"));
    EXPECT_EQ(getArray("buffer"), (Values{42}));
    processRecord("buffer:reader");
    EXPECT_EQ(getArray("buffer:reader"), (Values{42}));
}

} // namespace

namespace {

// A size the machine cannot allocate is cut to one element with a message; the IOC runs.
TEST_F(ArrayIoc, SizeBeyondMemory)
{
    Captured got = capture([&] { start({{"arrayHuge.db", ""}}); });
    const struct {
        const char *rec, *field;
    } cases[] = {{"huge:wf", "NELM"}, {"huge:sa", "MALM"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rec);
        const std::string count = std::string(c.rec) + "." + c.field;
        if (getLong(count) == 1) {
            EXPECT_NE(got.log.find(std::string(c.rec) + ": no memory for the 4294967295 "
                                   "elements of VAL (" + c.field + "); " + c.field +
                                   " set to 1"),
                      std::string::npos)
                << got.log;
            EXPECT_EQ(addrOf(std::string(c.rec) + ".VAL").no_elements, 1);
        }
    }
    ASSERT_EQ(putString("huge:wf", "one"), 0);
    EXPECT_EQ(getString("huge:wf"), "one");
}

} // namespace
