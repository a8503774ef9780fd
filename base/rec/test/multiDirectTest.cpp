// mbbiDirect and mbboDirect: the value as a number and as bits B0..BF.
#include <gtest/gtest.h>

#include <string>

#include "dbLock.h"
#include "mbboDirectRecord.h"
#include "multiTestSupport.h"

namespace {

using MultiDirect = MultiIoc;

// The index n picks one hex digit, so bitName("x", 10) gives "x.BA"; callers pass 0..15, one per
// bit field.
std::string bitName(const std::string &rec, int n)
{
    static const char hex[] = "0123456789ABCDEF";
    return rec + ".B" + hex[n];
}

// Every bit field shows its bit of VAL.
void expectBits(const std::string &rec, long val)
{
    // For val 0x8001 this expects B0 and BF to read 1 and the other fourteen bits to read 0; a
    // failing check names the field it read.
    for (int n = 0; n < 16; ++n)
        EXPECT_EQ(getLong(bitName(rec, n)), (val >> n) & 1) << bitName(rec, n);
}

TEST_F(MultiDirect, InputRawValuesAreMaskedShiftedAndSplitIntoBits)
{
    // MASK 0xff0 keeps bits 4..11 and VAL is the masked raw value shifted down by 4: 0xabc masks
    // to 0xab0 and gives 0xab, 0x12345 masks to 0x340 and gives 0x34.
    EXPECT_EQ(getLong("mbbiDRaw.MASK"), 0xff0);
    // B2 is 0 in 0xab, 1 in 0x34 and 0 in 0, so across the three cases it changes exactly twice.
    Monitor b2("mbbiDRaw.B2", DBE_VALUE);
    const struct {
        long raw, val;
    } cases[] = {{0xabc, 0xab}, {0x12345, 0x34}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        ASSERT_EQ(putLong("src", c.raw), 0);
        processRecord("mbbiDRaw");
        EXPECT_EQ(getLong("mbbiDRaw"), c.val);
        expectBits("mbbiDRaw", c.val);
        EXPECT_EQ(alarmOf("mbbiDRaw"), "NO_ALARM/NO_ALARM");
    }
    // Only changes of a bit are posted.
    EXPECT_EQ(b2.values(), (std::vector<long>{1, 0}));
}

TEST_F(MultiDirect, InputSoftChannelReadsVALItself)
{
    ASSERT_EQ(putLong("src", 0x8001), 0);
    processRecord("mbbiDSoft");
    EXPECT_EQ(getLong("mbbiDSoft"), 0x8001);
    expectBits("mbbiDSoft", 0x8001);
    // VAL takes the source's 0x8001 without mask or shift, and RVAL is left at 0.
    EXPECT_EQ(getLong("mbbiDSoft.RVAL"), 0);
}

TEST_F(MultiDirect, OutputBitsAndValueStayTogether)
{
    // MASK 0xfc puts VAL two bits up in RVAL: B0 gives VAL 1 and RVAL 0x004, adding B3 gives VAL
    // 0x09 and RVAL 0x024, and clearing B4 from 0x12 leaves 0x02.
    EXPECT_EQ(getLong("mbboDRaw.MASK"), 0xfc);
    const struct {
        const char *field;
        long put, val, rval, out;
    } steps[] = {
        {"B0", 1, 0x01, 0x004, 0x004},
        {"B3", 1, 0x09, 0x024, 0x024},
        {"VAL", 0x12, 0x12, 0x048, 0x048},
        {"B4", 0, 0x02, 0x008, 0x008},
        {"VAL", 0x1ff, 0x1ff, 0x7fc, 0x0fc},  // the mask trims what goes out
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.field) + "=" + std::to_string(s.put));
        // A put to a bit field rebuilds VAL from the bits and a put to VAL rebuilds the bits; for
        // VAL 0x1ff RVAL keeps 0x7fc while the sink gets 0x7fc & 0xfc = 0x0fc.
        ASSERT_EQ(putLong(std::string("mbboDRaw.") + s.field, s.put), 0);
        EXPECT_EQ(getLong("mbboDRaw"), s.val);
        EXPECT_EQ(getLong("mbboDRaw.RVAL"), s.rval);
        EXPECT_EQ(getLong("sink"), s.out);
        expectBits("mbboDRaw", s.val);
    }
}

TEST_F(MultiDirect, OutputSoftChannelWritesVALAndStartsUndefined)
{
    processRecord("mbboDSoft");
    EXPECT_EQ(alarmOf("mbboDSoft"), "UDF/INVALID");
    ASSERT_EQ(putLong("mbboDSoft.BF", 1), 0);
    EXPECT_EQ(getLong("sink"), 0x8000);
    EXPECT_EQ(alarmOf("mbboDSoft"), "NO_ALARM/NO_ALARM");
}

TEST_F(MultiDirect, ClosedLoopBitsFollowDOL)
{
    ASSERT_EQ(putLong("ctl", 0x30), 0);
    processRecord("mbboDClosed");
    EXPECT_EQ(getLong("mbboDClosed"), 0x30);
    expectBits("mbboDClosed", 0x30);
    // Created once VAL is 0x30, so B0 starts at 0: the put posts 1, then processing reloads 0x30
    // from DOL and posts 0.
    Monitor b0("mbboDClosed.B0", DBE_VALUE);
    // A bit written in closed loop is overruled by DOL when the put processes.
    ASSERT_EQ(putLong("mbboDClosed.B0", 1), 0);
    EXPECT_EQ(getLong("mbboDClosed"), 0x30);
    EXPECT_EQ(getLong("mbboDClosed.B0"), 0);
    EXPECT_EQ(getLong("sink"), 0x30);
    EXPECT_EQ(b0.values(), (std::vector<long>{1, 0}));
}

TEST_F(MultiDirect, InitialValueFromBitsOrFromTheDevice)
{
    // Bits given in the database.
    EXPECT_EQ(getLong("mbboDBits"), 0x800a);
    // VAL 0x800a is B1, B3 and BF set in the database, so it is already defined when processed.
    processRecord("mbboDBits");
    EXPECT_EQ(alarmOf("mbboDBits"), "NO_ALARM/NO_ALARM");
    // Read back by the device at init: RVAL 0x5A0 shifted down by 4.
    EXPECT_EQ(getLong("mbboDReadback"), 0x5a);
    expectBits("mbboDReadback", 0x5a);
    ASSERT_EQ(putLong("mbboDReadback", 3), 0);
    // RBV is what the readback device's write stores, RVAL & MASK: VAL 3 shifted up by 4 is 0x30.
    EXPECT_EQ(getLong("mbboDReadback.RBV"), 0x30);
}

TEST_F(MultiDirect, AsyncSoftChannelCompletesFromACallback)
{
    auto *prec = recordAs<mbboDirectRecord>("mbboDAsync");
    auto *pdbc = reinterpret_cast<dbCommon *>(prec);
    // The scan lock is held to write fields and call dbProcess directly; udf 0 marks VAL 0x101 as
    // defined, PACT 1 shows the write is still pending, and completion can only run after the
    // unlock, so PACT is then polled.
    dbScanLock(pdbc);
    prec->val = 0x101;
    prec->udf = 0;
    dbProcess(pdbc);
    EXPECT_EQ(prec->pact, 1);
    dbScanUnlock(pdbc);
    ASSERT_TRUE(waitFor([&] { return getLong("mbboDAsync.PACT") == 0; }));
    EXPECT_EQ(getLong("sink"), 0x101);
    expectBits("mbboDAsync", 0x101);
}

} // namespace
