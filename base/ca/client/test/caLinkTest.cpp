// Database links through Channel Access: reads from the monitored value, processing on
// monitor (CP, CPP), alarm propagation, writes, forward links, the disconnected case, dbcar.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "caClientTestUtil.h"
#include "dbCa.h"
#include "rtTestSupport.h"

namespace {

// Times the record has processed, read under its lock.
long count(const char *name) { return static_cast<long>(rtGetDouble((std::string(name) + ".CNT").c_str())); }

// One IOC, loaded once from caLinkTest.db, serves every test of the suite; each test starts with
// the six links in SetUp connected and the source at 2.5.
class CaLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cacStartIoc("caLinkTest.db"); }
    static void TearDownTestSuite() { cacStopIoc(); }
    void SetUp() override
    {
        // Each record has its Channel Access link in INP or OUT, so the one typed CA_LINK is
        // waited on, for up to the default three seconds.
        for (const char *r : {"cal:read", "cal:readMS", "cal:cp", "cal:cpp", "cal:text", "cal:write"}) {
            auto *prec = rtRecord(r);
            DBLINK *plink = prec->inp.type == CA_LINK ? &prec->inp : &prec->out;
            ASSERT_TRUE(cacWaitUntil([&] { return dbIsLinkConnected(plink) != 0; })) << r;
        }
        // Puts the source back to 2.5 so each test starts from a known value, whatever an earlier
        // test wrote.
        ASSERT_EQ(rtPutDouble("cal:src", 2.5), 0);
    }
    // Processes the reader until it shows the value (the link's cache follows the source
    // a moment later).
    static bool readerSees(const char *reader, double value)
    {
        // The reader is processed on each poll because it only takes the link's cached value when
        // it processes.
        return cacWaitUntil([&] {
            rtProcess(reader);
            return rtGetDouble(reader) == value;
        });
    }
};

// cal:missing is typed a CA link though it never connects; the read link reports the source's
// DBF_DOUBLE type and one element.
TEST_F(CaLink, ForcedAndUnknownNamesAreChannelAccessLinks)
{
    for (const char *r : {"cal:read", "cal:cp", "cal:missing"})
        EXPECT_EQ(rtRecord(r)->inp.type, CA_LINK) << r;
    EXPECT_EQ(rtRecord("cal:write")->out.type, CA_LINK);
    const DBLINK *plink = &rtRecord("cal:read")->inp;
    EXPECT_EQ(dbGetLinkDBFtype(plink), DBF_DOUBLE);
    long n = 0;
    EXPECT_EQ(dbGetNelements(plink, &n), 0);
    EXPECT_EQ(n, 1);
}

TEST_F(CaLink, InputReadsTheMonitoredValue)
{
    ASSERT_TRUE(readerSees("cal:read", 2.5));
    ASSERT_EQ(rtPutDouble("cal:src", 4), 0);
    EXPECT_TRUE(readerSees("cal:read", 4));
    // The time stamp read through the link must be nonzero once a monitor update has arrived.
    epicsTimeStamp ts{};
    EXPECT_EQ(dbGetTimeStamp(&rtRecord("cal:read")->inp, &ts), 0);
    EXPECT_NE(ts.secPastEpoch, 0u);
    // A string field is read through its text.
    ASSERT_TRUE(readerSees("cal:text", 12.5));
}

TEST_F(CaLink, MonitorsProcessCpRecordsAndPassiveCppRecords)
{
    ASSERT_TRUE(cacWaitUntil([] { return rtGetDouble("cal:cp") == 2.5; }));
    // Counts are taken after the first value settles, so later comparisons only see processing
    // caused by the put of 6.
    long cp = count("cal:cp"), cpPer = count("cal:cpPeriodic");
    long cpp = count("cal:cpp"), cppPer = count("cal:cppPeriodic");
    ASSERT_EQ(rtPutDouble("cal:src", 6), 0);
    EXPECT_TRUE(cacWaitUntil([] { return rtGetDouble("cal:cp") == 6; }));
    EXPECT_TRUE(cacWaitUntil([] { return rtGetDouble("cal:cpPeriodic") == 6; }));
    EXPECT_TRUE(cacWaitUntil([] { return rtGetDouble("cal:cpp") == 6; }));
    EXPECT_GT(count("cal:cp"), cp);
    EXPECT_GT(count("cal:cpPeriodic"), cpPer);
    EXPECT_GT(count("cal:cpp"), cpp);
    // CPP leaves a record that scans by itself alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // After 200 ms the periodically scanned CPP record's count must still be the one taken before
    // the put.
    EXPECT_EQ(count("cal:cppPeriodic"), cppPer);
}

TEST_F(CaLink, SeverityCrossesWithMaximizeSeverity)
{
    ASSERT_EQ(rtPutDouble("cal:src", 9), 0);   // above HIHI: MAJOR
    ASSERT_EQ(rtGetString("cal:src.SEVR"), "MAJOR");
    // With MS the reader takes the source's severity under status LINK; readMSS also keeps the
    // source's status HIHI; the plain reader stays NO_ALARM.
    ASSERT_TRUE(readerSees("cal:readMS", 9));
    rtProcess("cal:readMS");
    EXPECT_EQ(rtGetString("cal:readMS.STAT"), "LINK");
    EXPECT_EQ(rtGetString("cal:readMS.SEVR"), "MAJOR");
    ASSERT_TRUE(readerSees("cal:readMSS", 9));
    EXPECT_EQ(rtGetString("cal:readMSS.STAT"), "HIHI");
    EXPECT_EQ(rtGetString("cal:readMSS.SEVR"), "MAJOR");
    ASSERT_TRUE(readerSees("cal:read", 9));
    EXPECT_EQ(rtGetString("cal:read.SEVR"), "NO_ALARM");
}

TEST_F(CaLink, UnreachableNameGivesInvalidLinkAlarm)
{
    // An unconnected input or output link, on processing, sets status LINK with INVALID severity.
    EXPECT_FALSE(dbIsLinkConnected(&rtRecord("cal:missing")->inp));
    rtProcess("cal:missing");
    EXPECT_EQ(rtGetString("cal:missing.STAT"), "LINK");
    EXPECT_EQ(rtGetString("cal:missing.SEVR"), "INVALID");
    rtProcess("cal:writeMissing");
    EXPECT_EQ(rtGetString("cal:writeMissing.STAT"), "LINK");
    EXPECT_EQ(rtGetString("cal:writeMissing.SEVR"), "INVALID");
}

TEST_F(CaLink, OutputAndForwardLinksWriteThroughTheServer)
{
    ASSERT_EQ(rtPutDouble("cal:write", 7.25), 0);
    EXPECT_TRUE(cacWaitUntil([] { return rtGetDouble("cal:dst") == 7.25; }));
    // The forward link's target must process exactly once more for one processing of cal:fwd.
    long before = count("cal:fwdTarget");
    rtProcess("cal:fwd");
    EXPECT_TRUE(cacWaitUntil([&] { return count("cal:fwdTarget") == before + 1; }));
}

TEST_F(CaLink, DbcarCountsLinks)
{
    // Makes a write attempt on an unconnected link before the report, whose regex needs a nonzero
    // count of prohibited writes.
    rtProcess("cal:writeMissing");
    std::string all = rtCaptureStdout([] { dbcar(nullptr, 1); });
    EXPECT_NE(all.find("Total 12 CA links; 10 connected, 2 not connected."), std::string::npos) << all;
    EXPECT_NE(all.find("cal:nowhere"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        all, std::regex("0 can't read, 0 can't write.  \\(0 disconnects, [1-9][0-9]* writes prohibited\\)")))
        << all;
    // Level 2 for one record reports its single link and names the target it reads, cal:src.
    std::string one = rtCaptureStdout([] { dbcar("cal:read", 2); });
    EXPECT_NE(one.find("Total 1 CA link; 1 connected, 0 not connected."), std::string::npos) << one;
    EXPECT_NE(one.find("cal:src"), std::string::npos);
    std::string none = rtCaptureStdout([] { dbcar("cal:noSuchRecord", 0); });
    EXPECT_NE(none.find("Record cal:noSuchRecord not found"), std::string::npos);
}

} // namespace
