// The ten device supports on records in plain memory and registers in a buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "aiRecord.h"
#include "alarm.h"
#include "aoRecord.h"
#include "biRecord.h"
#include "boRecord.h"
#include "busTestUtil.h"
#include "dbAccessDefs.h"
#include "devBusMapped.h"
#include "devSup.h"
#include "longinRecord.h"
#include "longoutRecord.h"
#include "mbbiRecord.h"
#include "mbboRecord.h"
#include "recSup.h"
#include "stringinRecord.h"
#include "stringoutRecord.h"

extern "C" {
// The ten entry tables under test. They are reached directly so the tests can call init and I/O
// routines on records that are in no database.
extern dset *pvar_dset_devAiBus, *pvar_dset_devAoBus, *pvar_dset_devBiBus, *pvar_dset_devBoBus,
    *pvar_dset_devLiBus, *pvar_dset_devLoBus, *pvar_dset_devMbbiBus, *pvar_dset_devMbboBus,
    *pvar_dset_devSiBus, *pvar_dset_devSoBus;
}

namespace {

alignas(8) unsigned char regs[256];  // room for 40 words of the counting method

// Counts accesses and can be told to fail; reads and writes plain 32-bit words.
int reads, writes;
// failReads and failWrites force errors. lockHeldInWrite records whether the device lock was held
// during the latest write.
bool failReads, failWrites, lockHeldInWrite;
// Read for the "cnt" method. idx counts 32-bit words from the link address, so idx n reads addr +
// 4n. A failure returns -1 without touching *v.
int countRd(DevBusMappedPvt pvt, epicsUInt32 *v, int idx, dbCommon *)
{
    reads++;
    if (failReads)
        return -1;
    *v = static_cast<volatile epicsUInt32 *>(const_cast<void *>(pvt->addr))[idx];
    return 0;
}
// Write for "cnt". The lock is probed from a second thread because an epicsMutex is recursive: a
// try-lock from the holding thread would succeed even while the lock is held. A forced failure
// returns 1 before storing.
int countWr(DevBusMappedPvt pvt, epicsUInt32 v, int idx, dbCommon *)
{
    writes++;
    epicsMutexId m = devBusMappedLockOf(pvt);
    std::thread([&] {
        lockHeldInWrite = epicsMutexTryLock(m) != epicsMutexLockOK;
        if (!lockHeldInWrite)
            epicsMutexUnlock(m);
    }).join();
    if (failWrites)
        return 1;
    static_cast<volatile epicsUInt32 *>(const_cast<void *>(pvt->addr))[idx] = v;
    return 0;
}
// The counting read and write, registered as method "cnt".
DevBusMappedAccessRec counting = {countRd, countWr};

// Registers the buffer as "sup" and the counting method once for the process.
class SupEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        devBusMappedInit();
        ASSERT_NE(nullptr, devBusMappedRegister("sup", regs));
        ASSERT_EQ(0, devBusMappedRegisterIO("cnt", &counting));
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new SupEnv);

class BusSup : public ::testing::Test {
protected:
    // Each test starts with a zeroed buffer, zero counts and no forced failures, since earlier
    // records touched all of them.
    void SetUp() override
    {
        std::memset(regs, 0, sizeof regs);
        reads = writes = 0;
        failReads = failWrites = lockHeldInWrite = false;
    }
    // Native-order 32-bit word i of the buffer, at byte offset 4i, so word(1) is "sup+4".
    epicsUInt32 &word(int i) { return reinterpret_cast<epicsUInt32 *>(regs)[i]; }
};

// Entries are stored as DEVSUPFUN and are cast back to a function taking the record type before
// the call.
template <class Rec> long call(DEVSUPFUN f, Rec &rec)
{
    return reinterpret_cast<long (*)(Rec *)>(f)(&rec);
}
DEVSUPFUN initOf(dset *d) { return d->init_record; }
// In a dset the read or write routine sits in the slot right after get_ioint_info, so it is
// reached by indexing one entry past that member.
DEVSUPFUN ioOf(dset *d) { return reinterpret_cast<DEVSUPFUN *>(&d->get_ioint_info)[1]; }

// A heap-allocated record named SUP:REC. The member pointer selects its INP or OUT field, which
// receives a bus link built from parm with card and shift 0.
template <class Rec> struct Linked {
    std::unique_ptr<Rec> rec = std::make_unique<Rec>();
    VmeLink link;
    Linked(DBLINK Rec::*field, const std::string &parm) : link(parm)
    {
        nameRecord(*rec, "SUP:REC");
        (*rec).*field = link.link;
    }
    Rec &operator*() { return *rec; }
    Rec *operator->() { return rec.get(); }
};

// The ai and ao tables have a sixth entry for linear conversion; the other eight have five.
TEST_F(BusSup, EntryTablesHaveTheirSizes)
{
    EXPECT_EQ(6, pvar_dset_devAiBus->number);
    EXPECT_EQ(6, pvar_dset_devAoBus->number);
    for (dset *d : {pvar_dset_devBiBus, pvar_dset_devBoBus, pvar_dset_devLiBus, pvar_dset_devLoBus,
                    pvar_dset_devMbbiBus, pvar_dset_devMbboBus, pvar_dset_devSiBus, pvar_dset_devSoBus})
        EXPECT_EQ(5, d->number);
    // The stringout table uses the shared I/O-interrupt routine.
    EXPECT_EQ(reinterpret_cast<DEVSUPFUN>(devBusMappedGetIointInfo), pvar_dset_devSoBus->get_ioint_info);
}

TEST_F(BusSup, BadLinksAreRefusedWithTheSupportsText)
{
    struct Case {
        dset *d;
        const char *text;
        long status;
    } cases[] = {
        {pvar_dset_devAiBus, "devAiBus (init_record) Illegal INP field", S_db_badField},
        {pvar_dset_devAoBus, "devAoBus (init_record) Illegal OUT field", S_db_badField},
        {pvar_dset_devBiBus, "devBiBus (init_record) Illegal INP field", S_db_badField},
        {pvar_dset_devBoBus, "devBoBus (init_record) Illegal OUT field", S_db_badField},
        {pvar_dset_devLiBus, "devLiBus (init_record) Illegal INP field", S_db_badField},
        {pvar_dset_devLoBus, "devLoBus (init_record) Illegal OUT field", S_db_badField},
        {pvar_dset_devMbbiBus, "devMbbiBus (init_record) Illegal INP field", S_db_badField},
        {pvar_dset_devMbboBus, "devMbboBus (init_record) Illegal OUT field", S_db_badField},
        {pvar_dset_devSiBus, "devSiBus (init_record) Illegal INP field", S_db_badField},
        {pvar_dset_devSoBus, "devSoBus (init_record) Illegal OUT field", S_db_badField},
    };
    // Every record type keeps its link at a different place: build each one.
    auto check = [&](const Case &c, auto &rec) {
        ErrlogCapture cap;
        // Each support refuses the link with S_db_badField, sets PACT, and logs its own name and
        // field after the PV prefix.
        EXPECT_EQ(c.status, call(initOf(c.d), rec));
        EXPECT_EQ(1, rec.pact);
        std::string log = cap.text();
        EXPECT_NE(std::string::npos, log.find(std::string("Illegal field value PV: SUP:REC ") + c.text))
            << log;
    };
    // "nosuch" is not registered, so every link fails to resolve its device.
    const std::string bad = "nosuch+4";
    { Linked<aiRecord> r(&aiRecord::inp, bad); check(cases[0], *r); }
    { Linked<aoRecord> r(&aoRecord::out, bad); check(cases[1], *r); }
    { Linked<biRecord> r(&biRecord::inp, bad); check(cases[2], *r); }
    { Linked<boRecord> r(&boRecord::out, bad); check(cases[3], *r); }
    { Linked<longinRecord> r(&longinRecord::inp, bad); check(cases[4], *r); }
    { Linked<longoutRecord> r(&longoutRecord::out, bad); check(cases[5], *r); }
    { Linked<mbbiRecord> r(&mbbiRecord::inp, bad); check(cases[6], *r); }
    { Linked<mbboRecord> r(&mbboRecord::out, bad); check(cases[7], *r); }
    { Linked<stringinRecord> r(&stringinRecord::inp, bad); check(cases[8], *r); }
    { Linked<stringoutRecord> r(&stringoutRecord::out, bad); check(cases[9], *r); }
}

TEST_F(BusSup, AiReadsRawValueAndKeepsItOnFailure)
{
    // le16s at offset 4: bytes 0xfe, 0xff read little-endian give 0xfffe, which sign-extends to
    // -2.
    Linked<aiRecord> r(&aiRecord::inp, "sup+4,le16s");
    ASSERT_EQ(0, call(initOf(pvar_dset_devAiBus), *r));
    regs[4] = 0xfe;
    regs[5] = 0xff;
    EXPECT_EQ(0, call(ioOf(pvar_dset_devAiBus), *r));
    EXPECT_EQ(-2, r->rval);

    Linked<aiRecord> f(&aiRecord::inp, "sup,cnt");
    ASSERT_EQ(0, call(initOf(pvar_dset_devAiBus), *f));
    f->rval = 17;
    failReads = true;
    // A failing read returns -1, leaves RVAL at 17, and raises READ_ALARM with INVALID severity
    // through nsta and nsev.
    EXPECT_EQ(-1, call(ioOf(pvar_dset_devAiBus), *f));
    EXPECT_EQ(17, f->rval);
    EXPECT_EQ(READ_ALARM, f->nsta);
    EXPECT_EQ(INVALID_ALARM, f->nsev);
}

TEST_F(BusSup, AoReadsBackUnlessPiniAndWritesUnderTheDeviceLock)
{
    word(1) = 1234;
    // With PINI set, init skips the read-back and returns 2, so reads stays 0.
    Linked<aoRecord> pini(&aoRecord::out, "sup+4,cnt");
    pini->pini = 1;
    EXPECT_EQ(2, call(initOf(pvar_dset_devAoBus), *pini));
    EXPECT_EQ(0, reads);

    Linked<aoRecord> r(&aoRecord::out, "sup+4,cnt");
    // Without PINI, init reads word(1) once into RVAL.
    EXPECT_EQ(0, call(initOf(pvar_dset_devAoBus), *r));
    EXPECT_EQ(1, reads);
    EXPECT_EQ(1234, r->rval);
    r->rval = 99;
    EXPECT_EQ(0, call(ioOf(pvar_dset_devAoBus), *r));
    EXPECT_EQ(99u, word(1));
    // countWr found the device lock held from another thread, so the write ran under it.
    EXPECT_TRUE(lockHeldInWrite);

    // A failing initial read shows as the record's alarm once the alarms are reset.
    failReads = true;
    Linked<aoRecord> f(&aoRecord::out, "sup+4,cnt");
    // Init still returns 0 when the read-back fails.
    EXPECT_EQ(0, call(initOf(pvar_dset_devAoBus), *f));
    EXPECT_EQ(READ_ALARM, f->stat);
    EXPECT_EQ(INVALID_ALARM, f->sevr);
}

TEST_F(BusSup, OutputOnAConstantAddressWritesUnderASharedLock)
{
    DBLINK l{};
    l.type = CONSTANT;
    char text[32];
    // The CONSTANT link carries regs+8 as %p text, giving an absolute address with no device.
    std::snprintf(text, sizeof text, "%p", static_cast<void *>(regs + 8));
    l.value.constantStr = text;
    struct Case {
        dset *d;
    };
    auto lo = std::make_unique<longoutRecord>();
    lo->out = l;
    lo->pini = 1;
    ASSERT_EQ(0, call(initOf(pvar_dset_devLoBus), *lo));
    auto *pvt = static_cast<DevBusMappedPvt>(lo->dpvt);
    EXPECT_EQ(nullptr, pvt->dev);
    // Even without a device, the private area yields a lock, which the write below takes.
    ASSERT_NE(nullptr, devBusMappedLockOf(pvt));
    // Swapping in the counting method lets countWr report the lock. Its idx 0 lands on regs+8,
    // which is word(2).
    pvt->acc = &counting;
    lo->val = 0x55aa;
    EXPECT_EQ(0, call(ioOf(pvar_dset_devLoBus), *lo));
    EXPECT_EQ(0x55aau, word(2));
    EXPECT_TRUE(lockHeldInWrite);
}

TEST_F(BusSup, BiMasksTheRawValue)
{
    struct Case {
        epicsUInt32 mask, reg, rval;
    } cases[] = {{0, 0x1234, 0x1234}, {0x10, 0x1234, 0x10}, {0x08, 0x1234, 0}};
    // MASK 0 passes the whole register. 0x1234 has bit 0x10 set and bit 0x08 clear, giving 0x10
    // and 0.
    for (const auto &c : cases) {
        Linked<biRecord> r(&biRecord::inp, "sup,m32");
        r->udf = 1;
        r->mask = c.mask;
        ASSERT_EQ(0, call(initOf(pvar_dset_devBiBus), *r));
        // A successful init clears UDF.
        EXPECT_EQ(0, r->udf);
        word(0) = c.reg;
        EXPECT_EQ(0, call(ioOf(pvar_dset_devBiBus), *r));
        EXPECT_EQ(c.rval, r->rval);
    }
}

TEST_F(BusSup, BoReadModifyWriteKeepsBitsOutsideTheMask)
{
    struct Case {
        epicsUInt32 mask, rval, reg, after;
    } cases[] = {{0x10, 0x10, 0x0f, 0x1f}, {0x10, 0x00, 0xff, 0xef}, {0, 0x3, 0xff, 0x3}};
    // Bits outside the mask keep their value: (0x0f & ~0x10) | 0x10 = 0x1f, and (0xff & ~0x10) | 0
    // = 0xef. With MASK 0 the whole register becomes RVAL 3.
    for (const auto &c : cases) {
        Linked<boRecord> r(&boRecord::out, "sup,cnt");
        r->mask = c.mask;
        word(0) = c.reg;
        ASSERT_EQ(0, call(initOf(pvar_dset_devBoBus), *r));
        // Init reads the register back, masked when MASK is set.
        EXPECT_EQ(c.mask ? (c.reg & c.mask) : c.reg, r->rval);
        r->rval = c.rval;
        EXPECT_EQ(0, call(ioOf(pvar_dset_devBoBus), *r));
        EXPECT_EQ(c.after, word(0));
        EXPECT_TRUE(lockHeldInWrite);
    }
    // An unreadable register is not written.
    Linked<boRecord> r(&boRecord::out, "sup,cnt");
    r->mask = 1;
    // PINI skips the read-back at init, so the first failing read happens inside the write.
    r->pini = 1;
    EXPECT_EQ(2, call(initOf(pvar_dset_devBoBus), *r));
    failReads = true;
    writes = 0;
    // The read half of the read-modify-write fails, so no write is issued.
    EXPECT_NE(0, call(ioOf(pvar_dset_devBoBus), *r));
    EXPECT_EQ(0, writes);
}

TEST_F(BusSup, LonginAndLongout)
{
    // m32 reads word 3 at sup+12 as 0xfffffffe, which is -2 as a signed 32-bit value.
    word(3) = 0xfffffffe;
    Linked<longinRecord> in(&longinRecord::inp, "sup+12,m32");
    ASSERT_EQ(0, call(initOf(pvar_dset_devLiBus), *in));
    EXPECT_EQ(0, call(ioOf(pvar_dset_devLiBus), *in));
    EXPECT_EQ(-2, in->val);

    Linked<longoutRecord> out(&longoutRecord::out, "sup+12,m32");
    // Longout init reads the register back into VAL.
    EXPECT_EQ(0, call(initOf(pvar_dset_devLoBus), *out));
    EXPECT_EQ(-2, out->val);
    out->val = 77;
    EXPECT_EQ(0, call(ioOf(pvar_dset_devLoBus), *out));
    EXPECT_EQ(77u, word(3));
}

TEST_F(BusSup, MbbiShiftsTheMask)
{
    struct Case {
        epicsUInt16 nobt, shft;
        epicsUInt32 recordMask, mask;
    } cases[] = {{2, 4, 0x3, 0x30}, {0, 0, 0, 0xffffffff}, {0, 8, 0, 0xffffff00}, {3, 0, 0x7, 0x7}};
    // The mask is NOBT bits shifted by SHFT: 0x3<<4 = 0x30. NOBT 0 means all 32 bits, so a shift
    // of 8 gives 0xffffff00. RVAL is the register masked but not shifted back.
    for (const auto &c : cases) {
        Linked<mbbiRecord> r(&mbbiRecord::inp, "sup,m32");
        r->nobt = c.nobt;
        r->shft = c.shft;
        r->mask = c.recordMask;
        ASSERT_EQ(0, call(initOf(pvar_dset_devMbbiBus), *r));
        EXPECT_EQ(c.mask, r->mask);
        word(0) = 0xabcdef57;
        EXPECT_EQ(0, call(ioOf(pvar_dset_devMbbiBus), *r));
        EXPECT_EQ(0xabcdef57 & c.mask, r->rval);
    }
}

TEST_F(BusSup, MbboReadsBackWholeRegisterAndWritesOnlyItsBits)
{
    word(0) = 0xa5;
    Linked<mbboRecord> r(&mbboRecord::out, "sup,cnt");
    r->nobt = 2;
    r->shft = 4;
    r->mask = 0x3;
    ASSERT_EQ(0, call(initOf(pvar_dset_devMbboBus), *r));
    // RBV holds the whole register 0xa5, while RVAL holds 0xa5 & 0x30 = 0x20.
    EXPECT_EQ(0x30u, r->mask);
    EXPECT_EQ(0xa5u, r->rbv);
    EXPECT_EQ(0x20u, r->rval);
    word(0) = 0xff;
    r->rval = 0x10;
    // (0xff & ~0x30) | 0x10 = 0xdf. RBV gets the register as read before the write, 0xff.
    EXPECT_EQ(0, call(ioOf(pvar_dset_devMbboBus), *r));
    EXPECT_EQ(0xdfu, word(0));
    EXPECT_EQ(0xffu, r->rbv);
    EXPECT_TRUE(lockHeldInWrite);

    Linked<mbboRecord> p(&mbboRecord::out, "sup,cnt");
    p->pini = 1;
    // PINI skips the read-back, and init returns 2.
    EXPECT_EQ(2, call(initOf(pvar_dset_devMbboBus), *p));
}

TEST_F(BusSup, StringinReadsUpToItsLength)
{
    const char text[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";  // 44 characters
    std::memcpy(regs, text, sizeof text - 1);
    // Zero terminator right after the 44 characters.
    regs[44] = 0;
    struct Case {
        const char *parm;
        size_t length;
    } cases[] = {{"sup,m8(10)", 10}, {"sup,m8(39)", 39}, {"sup,m8(0)", 39}, {"sup,m8", 39},
                 {"sup,m8(38)", 38}, {"sup,m8(1)", 1}};
    // The length is capped at 39 characters, VAL's size less its terminator. A length of 0, or no
    // argument, also reads 39.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.parm);
        Linked<stringinRecord> r(&stringinRecord::inp, c.parm);
        ASSERT_EQ(0, call(initOf(pvar_dset_devSiBus), *r));
        EXPECT_EQ(0, call(ioOf(pvar_dset_devSiBus), *r));
        EXPECT_EQ(std::string(text, c.length), r->val);
    }
    // A zero byte ends the read early, at 5 characters although 20 were asked for.
    regs[5] = 0;
    Linked<stringinRecord> r(&stringinRecord::inp, "sup,m8(20)");
    ASSERT_EQ(0, call(initOf(pvar_dset_devSiBus), *r));
    EXPECT_EQ(0, call(ioOf(pvar_dset_devSiBus), *r));
    EXPECT_STREQ("01234", r->val);
}

TEST_F(BusSup, StringinStopsAtAFailingRead)
{
    std::memcpy(regs, "abcd", 4);
    Linked<stringinRecord> r(&stringinRecord::inp, "sup,cnt(9)");
    ASSERT_EQ(0, call(initOf(pvar_dset_devSiBus), *r));
    failReads = true;
    // The first read fails, so reading stops after one access. VAL stays empty, and the call
    // returns -1 with READ_ALARM.
    EXPECT_EQ(-1, call(ioOf(pvar_dset_devSiBus), *r));
    EXPECT_STREQ("", r->val);
    EXPECT_EQ(1, reads);
    EXPECT_EQ(READ_ALARM, r->nsta);
}

TEST_F(BusSup, StringoutWritesAtMostItsLength)
{
    struct Case {
        const char *parm;
        const char *val;
        const char *bytes;  // what the 8 bytes after the write hold ('.' untouched)
    } cases[] = {
        {"sup,m8(4)", "abcdef", "abcd...."},
        {"sup,m8(4)", "ab", "ab\0....."},
        {"sup,m8(100)", "abcdef", "abcdef\0."},
    };
    // Writes stop at the length. "abcdef" with length 4 leaves no terminator; a shorter value
    // writes its terminator and stops; length 100 writes "abcdef" plus its terminator, 7 bytes.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.val);
        // Filling with '.' shows which bytes the write left alone.
        std::memset(regs, '.', sizeof regs);
        Linked<stringoutRecord> r(&stringoutRecord::out, c.parm);
        ASSERT_EQ(0, call(initOf(pvar_dset_devSoBus), *r));
        std::strcpy(r->val, c.val);
        EXPECT_EQ(0, call(ioOf(pvar_dset_devSoBus), *r));
        EXPECT_EQ(0, std::memcmp(regs, c.bytes, 8)) << std::string(reinterpret_cast<char *>(regs), 8);
    }
    // A long value stops at 40 characters however long the argument.
    Linked<stringoutRecord> r(&stringoutRecord::out, "sup,cnt(100)");
    ASSERT_EQ(0, call(initOf(pvar_dset_devSoBus), *r));
    // VAL has no terminator in its 40 bytes, so the 40-character cap ends the writes, not the
    // argument 100.
    std::memset(r->val, 'x', sizeof r->val);
    EXPECT_EQ(0, call(ioOf(pvar_dset_devSoBus), *r));
    EXPECT_EQ(40, writes);
}

TEST_F(BusSup, StringoutNeedsALengthArgument)
{
    // A missing, zero or negative length is refused with S_db_badField and PACT set, and the
    // message names the length.
    for (const char *parm : {"sup,m8", "sup,m8(0)", "sup,m8(-3)"}) {
        SCOPED_TRACE(parm);
        Linked<stringoutRecord> r(&stringoutRecord::out, parm);
        ErrlogCapture cap;
        EXPECT_EQ(S_db_badField, call(initOf(pvar_dset_devSoBus), *r));
        EXPECT_EQ(1, r->pact);
        EXPECT_NE(std::string::npos,
                  cap.text().find("devSoBus (init_record) Illegal OUT field: input method needs "
                                  "'length' argument > 0"));
    }
}

TEST_F(BusSup, StringWriteFailureStopsAndRaisesWriteAlarm)
{
    Linked<stringoutRecord> r(&stringoutRecord::out, "sup,cnt(8)");
    ASSERT_EQ(0, call(initOf(pvar_dset_devSoBus), *r));
    std::strcpy(r->val, "abc");
    failWrites = true;
    // The first write fails and no more are attempted. The call returns 1 and raises WRITE_ALARM
    // with INVALID severity.
    EXPECT_EQ(1, call(ioOf(pvar_dset_devSoBus), *r));
    EXPECT_EQ(1, writes);
    EXPECT_EQ(WRITE_ALARM, r->nsta);
    EXPECT_EQ(INVALID_ALARM, r->nsev);
}

TEST_F(BusSup, IointInfoHandsOutTheLinksScanList)
{
    IOSCANPVT s;
    scanIoInit(&s);
    ASSERT_EQ(0, devBusMappedRegisterIOScan("supScan", s));
    Linked<aiRecord> r(&aiRecord::inp, "sup,be32,supScan");
    ASSERT_EQ(0, call(initOf(pvar_dset_devAiBus), *r));
    IOSCANPVT got = nullptr;
    // With command argument 0, the routine hands back the scan list the link named.
    EXPECT_EQ(0, devBusMappedGetIointInfo(0, reinterpret_cast<dbCommon *>(r.rec.get()), &got));
    EXPECT_EQ(s, got);
    Linked<aiRecord> n(&aiRecord::inp, "sup");
    ASSERT_EQ(0, call(initOf(pvar_dset_devAiBus), *n));
    // got is preset to s, so the check shows that a link without a scan list overwrites it with
    // null.
    got = s;
    devBusMappedGetIointInfo(0, reinterpret_cast<dbCommon *>(n.rec.get()), &got);
    EXPECT_EQ(nullptr, got);
}

} // namespace

namespace {

// Two bo records on different bits of one register, written from two threads: the
// read-modify-writes serialise on the device's lock, so neither loses the other's bit.
TEST_F(BusSup, ReadModifyWritesOfTwoThreadsDoNotLoseBits)
{
    // word(10) is sup+40. Both records use it, with masks 0x1 and 0x2.
    word(10) = 0xf0;
    Linked<boRecord> a(&boRecord::out, "sup+40,m32");
    Linked<boRecord> b(&boRecord::out, "sup+40,m32");
    a->mask = 0x1;
    b->mask = 0x2;
    // PINI skips the initial read-back, so init returns 2.
    a->pini = b->pini = 1;
    ASSERT_EQ(2, call(initOf(pvar_dset_devBoBus), *a));
    ASSERT_EQ(2, call(initOf(pvar_dset_devBoBus), *b));
    auto toggle = [](boRecord *rec) {
        for (int i = 0; i < 20000; i++) {
            // Even iterations set the bit and odd ones clear it. After the loop each thread sets
            // its bit once more, so the expected value is 0xf0 | 0x1 | 0x2 = 0xf3.
            rec->rval = i & 1 ? 0 : rec->mask;
            call(ioOf(pvar_dset_devBoBus), *rec);
        }
        rec->rval = rec->mask;
        call(ioOf(pvar_dset_devBoBus), *rec);
    };
    std::thread ta(toggle, a.rec.get()), tb(toggle, b.rec.get());
    ta.join();
    tb.join();
    EXPECT_EQ(0xf3u, word(10));
}

} // namespace
