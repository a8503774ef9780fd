// Bus-mapped records in a running IOC: processing through the database, I/O-interrupt
// scanning through a registered scan list, device time stamps and the driver report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "busTestUtil.h"
#include "dbAccess.h"
#include "dbScan.h"
#include "dbStaticLib.h"
#include "devBusMapped.h"
#include "errlog.h"
#include "iocInit.h"
#include "iocsh.h"
#include "testTemp.h"

// Registers the record types and device supports read from busTest.dbd; SetUp calls it after
// dbReadDatabase and before dbLoadRecords, so the "Bus Address" device type is known when the
// records load.
extern "C" int busTest_registerRecordDeviceDriver(DBBASE *pbase);

namespace {

// Register block that the records reach by the name "regs". It is aligned to 8, so the 16- and
// 32-bit offsets used below fall on multiples of their width.
alignas(8) unsigned char regs[256];
// Scan list registered as "irqList". IRQ:CNT joins it at iocInit, and scanIoRequest on it queues
// that record for processing.
IOSCANPVT irq;
// Everything logged from database load through iocInit, kept so RawAddressRegistersItsDevice can
// check that no link was refused.
std::string startLog;

// Time-stamp source installed for the device supports. TS:AI, with TSE -2, must carry exactly
// these values rather than the system clock.
int deviceTime(epicsTimeStamp *ts)
{
    ts->secPastEpoch = 1000;
    ts->nsec = 77;
    return 0;
}

// Card and shift in "#C S" add card<<shift to the offset, so TS:AI's C1 S4 puts its register at
// regs+0x10. MODE and MODE:RB share bits 0x30 of regs+0x20 (NOBT 2 shifted by SHFT 4). NAME writes
// up to 8 bytes while NAME:RB reads only 3.
const char *const db =
    "record(longin, \"IRQ:CNT\") { field(DTYP, \"Bus Address\") field(SCAN, \"I/O Intr\")\n"
    "                           field(INP, \"#C0 S0 @regs+0x10,le32,irqList\") }\n"
    "record(ai, \"TS:AI\") { field(DTYP, \"Bus Address\") field(TSE, \"-2\")\n"
    "                     field(INP, \"#C1 S4 @regs,be16\") }\n"
    "record(mbbo, \"MODE\") { field(DTYP, \"Bus Address\") field(OUT, \"#C0 S0 @regs+0x20,m8\")\n"
    "                      field(NOBT, \"2\") field(SHFT, \"4\") }\n"
    "record(mbbi, \"MODE:RB\") { field(DTYP, \"Bus Address\") field(INP, \"#C0 S0 @regs+0x20,m8\")\n"
    "                         field(NOBT, \"2\") field(SHFT, \"4\") }\n"
    "record(stringout, \"NAME\") { field(DTYP, \"Bus Address\") field(OUT, \"#C0 S0 @regs+0x40,m8(8)\") }\n"
    "record(stringin, \"NAME:RB\") { field(DTYP, \"Bus Address\") field(INP, \"#C0 S0 @regs+0x40,m8(3)\") }\n"
    "record(bi, \"FLAG\") { field(DTYP, \"Bus Address\") field(INP, \"#C0 S0 @regs+0x30,le32\")\n"
    "                    field(MASK, \"0x100\") }\n"
    "record(ao, \"OUT\") { field(DTYP, \"Bus Address\") field(OUT, \"#C0 S0 @regs+0x34,le32\") }\n"
    // RAW names its register by a plain address (the buffer's, given at load).
    "record(longout, \"RAW\") { field(DTYP, \"Bus Address\") field(OUT, \"#C0 S0 @$(RAW)+0x80,le32\")\n"
    "                        field(PINI, \"YES\") field(VAL, \"5\") }\n";

// Formats the buffer's address for the RAW macro. The same text is later passed to
// devBusMappedFind, so the lookup uses the name the link registered.
std::string rawName()
{
    char s[32];
    std::snprintf(s, sizeof s, "0x%llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(regs)));
    return s;
}

// The registrations must come before iocInit, because each record's init resolves its device name,
// its scan-list name and the time-stamp source at that point. The environment runs once around all
// tests.
class BusIocEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        devBusMappedInit();
        ASSERT_NE(nullptr, devBusMappedRegister("regs", regs));
        scanIoInit(&irq);
        ASSERT_EQ(0, devBusMappedRegisterIOScan("irqList", irq));
        devBusMappedTSGetInstall(deviceTime);
        regs[0x20] = 0x8f;  // MODE reads back 0x8f, its bits 0x30 are 0
        regs[0x34] = 7;     // OUT reads back 7 at init
        // Brackets database load and iocInit, so startLog holds every message from record
        // initialisation.
        ErrlogCapture cap;
        const std::string path = VEXA_TEST_DIR ":" VEXA_SOURCE_DIR "/base/rec:" VEXA_SOURCE_DIR
                                 "/base/db:" VEXA_SOURCE_DIR "/support/devBusMapped";
        ASSERT_EQ(0, dbReadDatabase(&pdbbase, "busTest.dbd", path.c_str(), nullptr));
        ASSERT_EQ(0, busTest_registerRecordDeviceDriver(pdbbase));
        {
            // The db text goes to a scratch file because dbLoadRecords reads from a file; the
            // scope ends once the records are loaded.
            VexaScratchDir scratch("busTest");
            const std::string file = scratch.write("busTest.db", db);
            ASSERT_EQ(0, dbLoadRecords(file.c_str(), ("RAW=" + rawName()).c_str()));
        }
        // Initialising processes PINI records, which writes RAW's 5. Outputs without PINI read
        // their registers back here, so MODE and OUT see the bytes set above.
        ASSERT_EQ(0, iocInit());
        startLog = cap.text();
    }
    void TearDown() override
    {
        iocShutdown();
        errlogFlush();
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new BusIocEnv);

dbAddr addrOf(const std::string &pv)
{
    dbAddr addr;
    // dbNameToAddr returns nonzero for an unknown PV; throwing makes a misspelt name fail the test
    // instead of using an unfilled address.
    if (dbNameToAddr(pv.c_str(), &addr))
        throw std::runtime_error("no PV " + pv);
    return addr;
}

long getLong(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    epicsInt32 v = 0;
    long n = 1;
    if (dbGetField(&addr, DBR_LONG, &v, nullptr, &n, nullptr))
        throw std::runtime_error("cannot read " + pv);
    return v;
}

std::string getString(const std::string &pv)
{
    dbAddr addr = addrOf(pv);
    // strnlen bounds the copy, because a 40-character value fills buf with no terminator.
    char buf[MAX_STRING_SIZE] = {};
    long n = 1;
    dbGetField(&addr, DBR_STRING, buf, nullptr, &n, nullptr);
    return std::string(buf, strnlen(buf, sizeof buf));
}

long putLong(const std::string &pv, long value)
{
    dbAddr addr = addrOf(pv);
    epicsInt32 v = static_cast<epicsInt32>(value);
    return dbPutField(&addr, DBR_LONG, &v, 1);
}

long putString(const std::string &pv, const std::string &value)
{
    dbAddr addr = addrOf(pv);
    char buf[MAX_STRING_SIZE] = {};
    // buf is zeroed and the copy never reaches its last byte, so the string stays terminated;
    // anything past 39 characters is cut.
    std::strncpy(buf, value.c_str(), sizeof buf - 1);
    return dbPutField(&addr, DBR_STRING, buf, 1);
}

// Writing PROC processes the record in this thread, so the tests can read the results straight
// after.
void process(const std::string &name) { putLong(name + ".PROC", 1); }

TEST(BusIoc, IoInterruptListProcessesTheRecord)
{
    regs[0x10] = 42;
    // scanIoRequest hands the record to a callback thread, so the test polls for up to 10 seconds
    // instead of reading once.
    scanIoRequest(irq);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (getLong("IRQ:CNT") != 42 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(42, getLong("IRQ:CNT"));
}

TEST(BusIoc, DeviceTimeStampWithTseMinus2)
{
    regs[0x10] = 0x12;  // card 1 shift 4: offset 0x10, big-endian 16 bits
    regs[0x11] = 0x34;
    process("TS:AI");
    EXPECT_EQ(0x1234, getLong("TS:AI.RVAL"));
    dbAddr addr = addrOf("TS:AI");
    // TSE -2 makes the record take its time stamp from the device support, which uses deviceTime.
    EXPECT_EQ(1000u, addr.precord->time.secPastEpoch);
    EXPECT_EQ(77u, addr.precord->time.nsec);
}

TEST(BusIoc, MultiBitOutputAndInputShareTheirField)
{
    // Read back at init: RBV holds the whole register 0x8f, and the mask is NOBT 2 bits shifted by
    // SHFT 4, that is 0x3<<4 = 0x30.
    EXPECT_EQ(0x8f, getLong("MODE.RBV"));
    EXPECT_EQ(0x30, getLong("MODE.MASK"));
    // Value 2 becomes RVAL 2<<4 = 0x20. Only bits 0x30 change, so 0x8f becomes (0x8f & ~0x30) |
    // 0x20 = 0xaf.
    EXPECT_EQ(0, putLong("MODE", 2));
    EXPECT_EQ(0xaf, regs[0x20]);
    // The input masks 0xaf to 0x20, and the record shifts it right by 4, giving 2.
    process("MODE:RB");
    EXPECT_EQ(2, getLong("MODE:RB"));
    EXPECT_EQ(0x8f, getLong("MODE.RBV"));  // the register before this write
}

TEST(BusIoc, StringsThroughTheDatabase)
{
    // The length argument 8 limits the write to "abcdefgh", with no terminator in the register.
    EXPECT_EQ(0, putString("NAME", "abcdefghij"));
    EXPECT_EQ(0, std::memcmp(regs + 0x40, "abcdefgh", 8));
    process("NAME:RB");
    // NAME:RB's length argument 3 stops the read after three bytes.
    EXPECT_EQ("abc", getString("NAME:RB"));
}

TEST(BusIoc, BinaryInputAndAnalogOutput)
{
    // As a little-endian 32-bit word, byte 0x31 set to 1 makes the register 0x100. MASK 0x100
    // keeps it, so the bi reads 1.
    regs[0x31] = 0x01;
    process("FLAG");
    EXPECT_EQ(1, getLong("FLAG"));
    EXPECT_EQ(0x100, getLong("FLAG.RVAL"));
    EXPECT_EQ(7, getLong("OUT.RVAL"));  // read back at init
    // 300 is 0x12C, stored low byte first at 0x34 and 0x35.
    EXPECT_EQ(0, putLong("OUT", 300));
    EXPECT_EQ(300, regs[0x34] | regs[0x35] << 8);
}

TEST(BusIoc, RawAddressRegistersItsDevice)
{
    // PACT 0 shows the raw-address link was accepted at init, since a refused link leaves PACT
    // set.
    EXPECT_EQ(0, getLong("RAW.PACT"));
    EXPECT_EQ(5, regs[0x80]);  // written when processed at init
    // The link registered a device named by the address text, so the same text finds it.
    DevBusMappedDev d = devBusMappedFind(rawName().c_str());
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(static_cast<volatile void *>(regs), d->baseAddr);
    EXPECT_EQ(std::string::npos, startLog.find("Illegal")) << startLog;
}

TEST(BusIoc, DriverReportThroughTheShell)
{
    ErrlogCapture cap;
    // Level 1 adds the registered lists. This IOC registered a scan list but no IO method, hence
    // <NONE>.
    iocshCmd("dbior devBusMapped 1");
    std::string t = cap.text();
    EXPECT_NE(std::string::npos, t.find("devBusMapped - generic device support for memory-mapped devices\n"))
        << t;
    EXPECT_NE(std::string::npos, t.find("Registered IOSCAN lists:\n  irqList\n")) << t;
    EXPECT_NE(std::string::npos, t.find("Registered IO methods:\n  <NONE>\n")) << t;
}

} // namespace
