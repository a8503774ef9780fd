// The address-link grammar and the registries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vexaCaseName.h"
#include "busTestUtil.h"
#include "dbScan.h"
#include "devBusMapped.h"

namespace {

// Buffers registered as "dev" and "other". Expected addresses are computed from their real
// addresses.
alignas(8) unsigned char devMem[0x400];
alignas(8) unsigned char otherMem[0x40];

// Method registered as "m32x". Only its pointer identity is compared, so its read just yields 77
// and its write does nothing.
int customRd(DevBusMappedPvt, epicsUInt32 *v, int, dbCommon *) { *v = 77; return 0; }
int customWr(DevBusMappedPvt, epicsUInt32, int, dbCommon *) { return 0; }
DevBusMappedAccessRec custom = {customRd, customWr};
// Scan list registered as "scanA", which links can name after the method.
IOSCANPVT scanA;

class LinkEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        devBusMappedInit();
        ASSERT_NE(nullptr, devBusMappedRegister("dev", devMem));
        ASSERT_NE(nullptr, devBusMappedRegister("other", otherMem));
        ASSERT_EQ(0, devBusMappedRegisterIO("m32x", &custom));
        scanIoInit(&scanA);
        ASSERT_EQ(0, devBusMappedRegisterIOScan("scanA", scanA));
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new LinkEnv);

// Outcome of one link parse: the init status, the private record it filled, what it logged, and
// the record's PACT afterwards.
struct Parsed {
    int status;
    DevBusMappedPvtRec pvt;
    std::string log;
    unsigned char pact;
};

// Builds an address link from parm with the given card and shift, then runs the link init on a
// fresh record. The capture brackets only this call, so log holds just its messages.
Parsed parse(const std::string &parm, short card = 0, short shift = 0)
{
    VmeLink l(parm, card, shift);
    dbCommon rec{};
    nameRecord(rec, "LINK:TEST");
    Parsed p{};
    ErrlogCapture cap;
    p.status = devBusVmeLinkInit(&l.link, &p.pvt, &rec);
    p.log = cap.text();
    p.pact = rec.pact;
    return p;
}

// Finds the method pointer a name selects by parsing it on "dev" and taking the chosen pointer. An
// unknown name yields be32 this way.
DevBusMappedAccess methodOf(const std::string &m)
{
    return parse("dev," + m).pvt.acc;
}

// Expected address: the base plus an offset that already includes card<<shift.
std::uintptr_t at(const void *base, std::uintptr_t off)
{
    return reinterpret_cast<std::uintptr_t>(base) + off;
}

// Expected outcome of a link the init accepts. The expected address is base plus offset, args
// lists the numbers in parentheses, and scan says whether scanA must be attached.
struct GoodCase {
    const char *parm;
    short card, shift;
    const void *base;
    std::uintptr_t offset;
    const char *method;           // the method it must equal
    std::vector<long> args;
    bool scan;
    const char *logged;           // a message the parse must report, or ""
};

class GoodLink : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodLink, AddressMethodArgumentsAndScan)
{
    const auto &c = GetParam();
    auto p = parse(c.parm, c.card, c.shift);
    ASSERT_EQ(0, p.status) << p.log;
    EXPECT_EQ(0, p.pact);
    EXPECT_EQ(at(c.base, c.offset), reinterpret_cast<std::uintptr_t>(p.pvt.addr));
    EXPECT_EQ(methodOf(c.method), p.pvt.acc);
    // ASSERT stops the test before indexing args when the counts differ.
    ASSERT_EQ(static_cast<int>(c.args.size()), p.pvt.nargs);
    for (size_t i = 0; i < c.args.size(); i++)
        EXPECT_EQ(c.args[i], p.pvt.args[i]);
    EXPECT_EQ(c.scan ? scanA : nullptr, p.pvt.scan);
    if (*c.logged)
        EXPECT_NE(std::string::npos, p.log.find(c.logged)) << p.log;
    else
        EXPECT_EQ("", p.log);
    // The test owns the argument array the parse allocated and releases it with free.
    std::free(p.pvt.args);
}

// Card 2 with shift 8 adds 0x200 to +4, giving 0x204; "+010" is octal, so 8; an argument of 0x10
// is 16; and whitespace around tokens is ignored. With no method the default is be32. An unknown
// method, a missing ')' or a non-numeric argument also leaves be32, logs a message and still
// returns 0, and after a bad argument scanA is not attached. An unknown scan name keeps the method
// and only drops the scan.
INSTANTIATE_TEST_SUITE_P(
    Grammar, GoodLink,
    ::testing::Values(
        GoodCase{"dev", 0, 0, devMem, 0, "be32", {}, false, ""},
        GoodCase{"dev+4", 2, 8, devMem, 0x204, "be32", {}, false, ""},
        GoodCase{" dev\t+ 0x10 , le16s ", 0, 0, devMem, 0x10, "le16s", {}, false, ""},
        GoodCase{"dev+010", 0, 0, devMem, 8, "be32", {}, false, ""},
        GoodCase{"dev,m32(3, 4),scanA", 0, 0, devMem, 0, "m32", {3, 4}, true, ""},
        GoodCase{"dev,m32( -1 , 0x10 ) , scanA", 0, 0, devMem, 0, "m32", {-1, 16}, true, ""},
        GoodCase{"dev,m32()", 0, 0, devMem, 0, "m32", {}, false, ""},
        GoodCase{"dev,be16,scanA", 0, 0, devMem, 0, "be16", {}, true, ""},
        GoodCase{"other+1,m8s", 1, 4, otherMem, 0x11, "m8s", {}, false, ""},
        GoodCase{"dev,m32x", 0, 0, devMem, 0, "m32x", {}, false, ""},
        GoodCase{"dev,le16", 0, 0, devMem, 0, "le16", {}, false, ""},
        GoodCase{"dev,be8s", 0, 0, devMem, 0, "be8s", {}, false, ""},
        GoodCase{"dev,xyz", 0, 0, devMem, 0, "be32",
                 {}, false, "devXXBus (init_record) Invalid ACCESS string"},
        GoodCase{"dev,m32(1,2", 0, 0, devMem, 0, "be32", {}, false,
                 "devXXBus (init_record) Invalid access method string - closing ')' missing"},
        GoodCase{"dev,le32(1,x),scanA", 0, 0, devMem, 0, "be32", {}, false,
                 "devXXBus (init_record) Non-numerical argument in INP string"},
        GoodCase{"dev,le32,nosuch", 0, 0, devMem, 0, "le32", {}, false,
                 "devXXBus (init_record) Invalid IOSCANPVT string"}),
    VEXA_CASE_NAME(parm));

// A link the init must refuse: status 1, PACT set, no address, and a message containing logged.
struct BadCase {
    const char *parm;
    short card, shift;
    const char *logged;
};

class BadLink : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadLink, FailsWithPactSetAndNoAddress)
{
    const auto &c = GetParam();
    auto p = parse(c.parm, c.card, c.shift);
    EXPECT_EQ(1, p.status);
    EXPECT_EQ(1, p.pact);
    EXPECT_EQ(nullptr, p.pvt.addr);
    EXPECT_NE(std::string::npos, p.log.find(c.logged)) << p.log;
}

// Offsets may not be negative, so "dev+-4" fails. The "0" case expects an empty message, which
// find always matches, so that case checks only status, PACT and address.
INSTANTIATE_TEST_SUITE_P(
    Grammar, BadLink,
    ::testing::Values(
        BadCase{"dev+abc", 0, 0, "devXXBus (init_record) Invalid OFFSET string"},
        BadCase{"dev+", 0, 0, "devXXBus (init_record) Invalid OFFSET string"},
        BadCase{"dev+-4", 0, 0, "devXXBus (init_record) Invalid OFFSET string"},
        BadCase{"nosuchdev+4", 1, 4, "no device \"nosuchdev\""},
        BadCase{"", 0, 0, "no device \"\""},
        BadCase{"0", 0, 0, ""},
        BadCase{"dev", 1, 32, "shift 32 out of range"},
        BadCase{"dev", -1, 0, "card -1"}),
    VEXA_CASE_NAME(parm));

TEST(BusLink, RawAddressRegistersItsDeviceOnceAndIsReused)
{
    // A numeric base in place of a name registers a device under that text; 0x1000 + 8 gives
    // 0x1008.
    auto p = parse("0x1000+8,le16s");
    ASSERT_EQ(0, p.status) << p.log;
    EXPECT_EQ(0x1008u, reinterpret_cast<std::uintptr_t>(p.pvt.addr));
    EXPECT_EQ(methodOf("le16s"), p.pvt.acc);
    DevBusMappedDev d = devBusMappedFind("0x1000");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(d, p.pvt.dev);
    EXPECT_EQ(0x1000u, reinterpret_cast<std::uintptr_t>(d->baseAddr));
    EXPECT_STREQ("0x1000", d->name);
    // 4096 equals 0x1000, and this parse gets the same device d as the earlier one, with its
    // address at 0x1000 + 2.
    auto q = parse("4096+2");
    EXPECT_EQ(d, q.pvt.dev);
    EXPECT_EQ(0x1002u, reinterpret_cast<std::uintptr_t>(q.pvt.addr));
}

TEST(BusLink, ConstantLinks)
{
    // A CONSTANT link holds an absolute address and no device. Hex, decimal with spaces, and octal
    // "010" (which is 8) are accepted. Empty, null and zero fail with no message, text with
    // non-digits fails with a message, and a failure sets PACT to the status 1.
    struct Case {
        const char *text;
        int status;
        std::uintptr_t addr;
        bool message;
    } cases[] = {
        {"0x2000", 0, 0x2000, false}, {"  4096 ", 0, 4096, false}, {"010", 0, 8, false},
        {"", 1, 0, false},            {nullptr, 1, 0, false},     {"abc", 1, 0, true},
        {"12abc", 1, 0, true},        {"0", 1, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        std::string text = c.text ? c.text : "";
        // The text is kept in a std::string because constantStr points to non-const chars.
        DBLINK l{};
        l.type = CONSTANT;
        l.value.constantStr = c.text ? text.data() : nullptr;
        dbCommon rec{};
        DevBusMappedPvtRec pvt{};
        ErrlogCapture cap;
        EXPECT_EQ(c.status, devBusVmeLinkInit(&l, &pvt, &rec));
        EXPECT_EQ(c.addr, reinterpret_cast<std::uintptr_t>(pvt.addr));
        EXPECT_EQ(nullptr, pvt.dev);
        EXPECT_EQ(c.status, rec.pact);
        EXPECT_EQ(c.message, cap.text().find("devBusVmeLinkInit: Invalid CONSTANT link value\n") !=
                                 std::string::npos);
    }
}

TEST(BusLink, OtherLinkTypesFailAndPrivateAreaIsAllocated)
{
    DBLINK l{};
    l.type = INST_IO;
    std::string s = "@dev";
    l.value.instio.string = s.data();
    dbCommon rec{};
    // An INST_IO link is refused. With pvt null, the init allocates the private area itself,
    // stores it in dpvt with prec pointing back, and leaves addr null, so the caller must free it.
    EXPECT_EQ(1, devBusVmeLinkInit(&l, nullptr, &rec));
    EXPECT_EQ(1, rec.pact);
    auto *pvt = static_cast<DevBusMappedPvt>(rec.dpvt);
    ASSERT_NE(nullptr, pvt);
    EXPECT_EQ(&rec, pvt->prec);
    EXPECT_EQ(nullptr, pvt->addr);
    std::free(pvt);
}

TEST(BusRegistry, NamesAreUniquePerRegistry)
{
    alignas(4) static unsigned char mem[4];
    // A repeated name or a null name returns null. Lookup is exact, so a trailing space or a
    // different case misses.
    EXPECT_NE(nullptr, devBusMappedRegister("uniq", mem));
    EXPECT_EQ(nullptr, devBusMappedRegister("uniq", mem));
    EXPECT_EQ(nullptr, devBusMappedRegister(nullptr, mem));
    EXPECT_EQ(nullptr, devBusMappedFind("uniq "));
    EXPECT_EQ(nullptr, devBusMappedFind("Uniq"));
    DevBusMappedDev d = devBusMappedFind("uniq");
    ASSERT_NE(nullptr, d);
    // Each registered device gets its own mutex, and its udata starts null.
    EXPECT_NE(nullptr, d->mutex);
    EXPECT_EQ(nullptr, d->udata);
    // Devices, IO methods and scan lists are separate registries, so "uniq" may be used once in
    // each; a repeat returns -1.
    EXPECT_EQ(0, devBusMappedRegisterIO("uniq", &custom));  // another registry
    EXPECT_EQ(-1, devBusMappedRegisterIO("uniq", &custom));
    EXPECT_EQ(0, devBusMappedRegisterIOScan("uniq", scanA));
    EXPECT_EQ(-1, devBusMappedRegisterIOScan("uniq", scanA));
}

int fixedTime(epicsTimeStamp *ts)
{
    ts->secPastEpoch = 1234;
    ts->nsec = 5678;
    return 0;
}

TEST(BusRegistry, TimeStampSourceInstallReturnsThePrevious)
{
    // Install returns the previous source, which is epicsTimeGetCurrent by default. Installing
    // nullptr replaces nothing, since the next install still gets fixedTime back. Restoring old
    // returns the default for later tests.
    DevBusMappedTSGet old = devBusMappedTSGetInstall(fixedTime);
    EXPECT_EQ(&epicsTimeGetCurrent, old);
    EXPECT_EQ(fixedTime, devBusMappedTSGetInstall(nullptr));
    EXPECT_EQ(fixedTime, devBusMappedTSGetInstall(old));
}

TEST(BusRegistry, ReportListsDevicesMethodsAndScans)
{
    ErrlogCapture cap;
    // cap.text() returns everything captured so far, so the level-1 output is taken as what
    // follows the level-0 text.
    devBusMappedReport(0);
    std::string zero = cap.text();
    EXPECT_EQ("devBusMapped - generic device support for memory-mapped devices\n", zero);
    devBusMappedReport(1);
    std::string all = cap.text().substr(zero.size());
    char line[128];
    // The report prints addresses with %p, so the expected line is formatted the same way.
    std::snprintf(line, sizeof line, "  @%p: dev\n", static_cast<void *>(devMem));
    EXPECT_NE(std::string::npos, all.find(std::string("Registered base addresses:\n") + line)) << all;
    EXPECT_NE(std::string::npos, all.find("Registered IO methods:\n  m32x\n")) << all;
    EXPECT_NE(std::string::npos, all.find("Registered IOSCAN lists:\n  scanA\n")) << all;

    ErrlogCapture one;
    // Dump prints one line for the device and returns 1.
    EXPECT_EQ(1, devBusMappedDump(devBusMappedFind("dev")));
    std::snprintf(line, sizeof line, "@%p: dev\n", static_cast<void *>(devMem));
    EXPECT_EQ(line, one.text());
}

} // namespace
