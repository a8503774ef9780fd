// Every built-in access method on a memory buffer: width, byte order, sign extension, the
// element index and the bytes a write leaves.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "vexaCaseName.h"
#include "alarm.h"
#include "busTestUtil.h"
#include "devBusMapped.h"

namespace {

using Bytes = std::array<unsigned char, 8>;

// Eight aligned bytes registered as device accbuf; every case rewrites them first, so cases do not
// depend on each other.
alignas(8) unsigned char buf[8];

class AccessEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The registries' lock must exist before the device is registered; the environment does
        // this once for the whole program.
        devBusMappedInit();
        ASSERT_NE(nullptr, devBusMappedRegister("accbuf", buf));
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new AccessEnv);

DevBusMappedPvtRec pvtFor(const std::string &method)
{
    // The link names the device and a method with no offset, so element 0 starts at buf.
    VmeLink l("accbuf," + method);
    dbCommon rec{};
    DevBusMappedPvtRec pvt{};
    EXPECT_EQ(0, devBusVmeLinkInit(&l.link, &pvt, &rec));
    return pvt;
}

// The first four bytes have the top bit set so signed methods must extend the sign there, while
// the last four do not; e.g. le16s at index 1 reads bytes 0x83, 0x84 as 0x8483 and extends it to
// 0xffff8483, but at index 2 gives 0x0605.
const Bytes pattern = {0x81, 0x82, 0x83, 0x84, 0x05, 0x06, 0x07, 0x08};

// Assembles the expected host-order value with memcpy, so the m methods are checked without
// assuming the host's byte order.
epicsUInt32 native32(const unsigned char *p)
{
    epicsUInt32 v;
    std::memcpy(&v, p, 4);
    return v;
}
epicsUInt16 native16(const unsigned char *p)
{
    epicsUInt16 v;
    std::memcpy(&v, p, 2);
    return v;
}

struct ReadCase {
    const char *method;
    int idx;
    epicsUInt32 expected;
};

class Read : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Read, ElementFromPattern)
{
    const auto &c = GetParam();
    std::memcpy(buf, pattern.data(), sizeof buf);
    auto pvt = pvtFor(c.method);
    dbCommon rec{};
    // A preset value shows up if the method returns 0 without storing anything.
    epicsUInt32 v = 0xdeadbeef;
    EXPECT_EQ(0, pvt.acc->rd(&pvt, &v, c.idx, &rec));
    EXPECT_EQ(c.expected, v) << std::hex << v;
}

// The index counts elements of the method's width: be16 index 2 is byte offset 4 (0x0506), and m8s
// index 5 is byte 0x06, positive, so no extension.
INSTANTIATE_TEST_SUITE_P(
    Methods, Read,
    ::testing::Values(ReadCase{"be32", 0, 0x81828384u}, ReadCase{"be32", 1, 0x05060708u},
                      ReadCase{"le32", 0, 0x84838281u}, ReadCase{"le32", 1, 0x08070605u},
                      ReadCase{"m32", 0, native32(pattern.data())},
                      ReadCase{"m32", 1, native32(pattern.data() + 4)},
                      ReadCase{"be16", 0, 0x8182u}, ReadCase{"be16", 2, 0x0506u},
                      ReadCase{"be16s", 0, 0xffff8182u}, ReadCase{"be16s", 3, 0x0708u},
                      ReadCase{"le16", 1, 0x8483u}, ReadCase{"le16s", 1, 0xffff8483u},
                      ReadCase{"le16s", 2, 0x0605u},
                      ReadCase{"m16", 1, native16(pattern.data() + 2)},
                      ReadCase{"m16s", 0, static_cast<epicsUInt32>(static_cast<epicsInt16>(native16(pattern.data())))},
                      ReadCase{"m8", 2, 0x83u}, ReadCase{"m8s", 2, 0xffffff83u},
                      ReadCase{"m8s", 5, 0x06u}, ReadCase{"be8", 7, 0x08u},
                      ReadCase{"be8s", 0, 0xffffff81u}),
    VEXA_CASE_NAME(method));

struct WriteCase {
    const char *method;
    int idx;
    epicsUInt32 value;
    Bytes expected;  // starting from all 0xEE
};

class Write : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Write, OnlyTheElementsBytesChange)
{
    const auto &c = GetParam();
    // Starting from 0xee shows any byte written outside the element.
    std::memset(buf, 0xee, sizeof buf);
    auto pvt = pvtFor(c.method);
    dbCommon rec{};
    EXPECT_EQ(0, pvt.acc->wr(&pvt, c.value, c.idx, &rec));
    Bytes got;
    std::memcpy(got.data(), buf, sizeof buf);
    EXPECT_EQ(c.expected, got);
}

// Expected buffer for the m methods: all 0xee except n host-order bytes of v at byteOffset.
Bytes nativeAt(int byteOffset, const void *v, int n)
{
    Bytes b;
    b.fill(0xee);
    std::memcpy(b.data() + byteOffset, v, n);
    return b;
}
const epicsUInt32 n32 = 0x11223344u;
const epicsUInt16 n16 = 0x5566u;

// Examples: m16 index 2 lands at byte offset 4 and keeps only 0x5566 of 0x12345566; m8 with 0x1ff
// stores 0xff at byte 6.
INSTANTIATE_TEST_SUITE_P(
    Methods, Write,
    ::testing::Values(
        WriteCase{"be32", 1, 0x11223344u, {0xee, 0xee, 0xee, 0xee, 0x11, 0x22, 0x33, 0x44}},
        WriteCase{"le32", 0, 0x11223344u, {0x44, 0x33, 0x22, 0x11, 0xee, 0xee, 0xee, 0xee}},
        WriteCase{"m32", 1, n32, nativeAt(4, &n32, 4)},
        // 16- and 8-bit writers take the low bits only
        WriteCase{"be16", 1, 0xabcd5566u, {0xee, 0xee, 0x55, 0x66, 0xee, 0xee, 0xee, 0xee}},
        WriteCase{"be16s", 0, 0xffff8001u, {0x80, 0x01, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}},
        WriteCase{"le16", 3, 0x5566u, {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0x66, 0x55}},
        WriteCase{"le16s", 0, 0x5566u, {0x66, 0x55, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}},
        WriteCase{"m16", 2, 0x12345566u, nativeAt(4, &n16, 2)},
        WriteCase{"m8", 6, 0x1ff, {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xff, 0xee}},
        WriteCase{"m8s", 0, 0x80, {0x80, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}},
        WriteCase{"be8", 1, 0x42, {0xee, 0x42, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee}}),
    VEXA_CASE_NAME(method));

TEST(BusAccessors, RoundTripThroughGetAndPut)
{
    auto pvt = pvtFor("le32");
    dbCommon rec{};
    EXPECT_EQ(0, devBusMappedPutVal(&pvt, 0xcafef00du, &rec));
    epicsUInt32 v = 0;
    EXPECT_EQ(0, devBusMappedGetVal(&pvt, &v, &rec));
    EXPECT_EQ(0xcafef00du, v);
    // Index 1 of le32 addresses bytes 4 to 7; NSEV 0 at the end shows none of the four calls
    // raised an alarm.
    EXPECT_EQ(0, devBusMappedPutArrVal(&pvt, 7, 1, &rec));
    EXPECT_EQ(0, devBusMappedGetArrVal(&pvt, &v, 1, &rec));
    EXPECT_EQ(7u, v);
    EXPECT_EQ(0, rec.nsev);
}

// Fake methods with distinct results, -1 for reads and 5 for writes, so the test can tell that Get
// and Put return the method's status unchanged.
int failRd(DevBusMappedPvt, epicsUInt32 *, int, dbCommon *) { return -1; }
int failWr(DevBusMappedPvt, epicsUInt32, int, dbCommon *) { return 5; }
DevBusMappedAccessRec failing = {failRd, failWr};

int stamp(epicsTimeStamp *ts)
{
    ts->secPastEpoch = 42;
    ts->nsec = 7;
    return 0;
}

TEST(BusAccessors, FailuresRaiseReadOrWriteInvalid)
{
    auto pvt = pvtFor("le32");
    pvt.acc = &failing;
    struct Case {
        const char *what;
        int (*call)(DevBusMappedPvt, dbCommon *);
        int status;
        epicsEnum16 stat;
    } cases[] = {
        {"get", [](DevBusMappedPvt p, dbCommon *r) { epicsUInt32 v; return devBusMappedGetVal(p, &v, r); }, -1, READ_ALARM},
        {"getArr", [](DevBusMappedPvt p, dbCommon *r) { epicsUInt32 v; return devBusMappedGetArrVal(p, &v, 3, r); }, -1, READ_ALARM},
        {"put", [](DevBusMappedPvt p, dbCommon *r) { return devBusMappedPutVal(p, 1, r); }, 5, WRITE_ALARM},
        {"putArr", [](DevBusMappedPvt p, dbCommon *r) { return devBusMappedPutArrVal(p, 1, 2, r); }, 5, WRITE_ALARM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dbCommon rec{};
        EXPECT_EQ(c.status, c.call(&pvt, &rec));
        // Each failure raises INVALID severity with READ_ALARM for the reads and WRITE_ALARM for
        // the writes, single elements and array elements alike.
        EXPECT_EQ(INVALID_ALARM, rec.nsev);
        EXPECT_EQ(c.stat, rec.nsta);
    }
    // An alarm already pending at a higher severity stays.
    dbCommon rec{};
    // The read's INVALID equals the pending severity, so it does not replace it and NSTA keeps
    // HIGH_ALARM.
    rec.nsev = INVALID_ALARM;
    rec.nsta = HIGH_ALARM;
    epicsUInt32 v;
    devBusMappedGetVal(&pvt, &v, &rec);
    EXPECT_EQ(HIGH_ALARM, rec.nsta);
}

TEST(BusAccessors, DeviceTimeStampOnlyForSingleElementsWithTseMinus2)
{
    // Installs a source that always reports 42 s and 7 ns, keeping the previous one to restore at
    // the end.
    DevBusMappedTSGet old = devBusMappedTSGetInstall(stamp);
    auto pvt = pvtFor("le32");
    epicsUInt32 v;
    struct Case {
        short tse;
        bool arr;
        bool stamped;
    } cases[] = {{-2, false, true}, {0, false, false}, {-2, true, false}};
    for (const auto &c : cases) {
        dbCommon rec{};
        rec.tse = c.tse;
        if (c.arr)
            devBusMappedGetArrVal(&pvt, &v, 0, &rec);
        else
            devBusMappedGetVal(&pvt, &v, &rec);
        EXPECT_EQ(c.stamped ? 42u : 0u, rec.time.secPastEpoch);
        dbCommon out{};
        out.tse = c.tse;
        if (c.arr)
            devBusMappedPutArrVal(&pvt, 0, 0, &out);
        else
            devBusMappedPutVal(&pvt, 0, &out);
        EXPECT_EQ(c.stamped ? 7u : 0u, out.time.nsec);
    }
    devBusMappedTSGetInstall(old);
}

} // namespace
