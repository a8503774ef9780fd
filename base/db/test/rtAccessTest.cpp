// Field access: names, conversions between every field and request type, get options,
// and how puts treat special fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "alarm.h"
#include "asDbLib.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "rtTestSupport.h"
#include "special.h"

namespace {

// Each test loads rtAccess.db afresh and stops it afterwards, so values put in one test never
// carry into the next.
class RtAccess : public ::testing::Test {
protected:
    void SetUp() override { rtStart("rtAccess.db"); }
    void TearDown() override { rtStop(); }
};

// A request buffer holding text as the DBR type.
std::vector<char> bufferOf(short dbr, const std::string &text)
{
    // The buffer holds `MAX_STRING_SIZE` zeroed bytes, enough for any scalar request type. Any
    // type not in the switch leaves it all zero. Numeric text goes through `std::stoi` and similar
    // calls, which throw on text that is not a number, so numeric rows in the tables must use
    // numeric text; "nan" is accepted by `std::stod`.
    std::vector<char> b(MAX_STRING_SIZE, 0);
    switch (dbr) {
    // Copying at most `MAX_STRING_SIZE - 1` bytes into the zeroed buffer always leaves a
    // terminator.
    case DBR_STRING: std::strncpy(b.data(), text.c_str(), MAX_STRING_SIZE - 1); break;
    case DBR_CHAR: *reinterpret_cast<epicsInt8 *>(b.data()) = std::stoi(text); break;
    case DBR_UCHAR: *reinterpret_cast<epicsUInt8 *>(b.data()) = std::stoi(text); break;
    case DBR_SHORT: *reinterpret_cast<epicsInt16 *>(b.data()) = std::stoi(text); break;
    case DBR_USHORT:
    case DBR_ENUM: *reinterpret_cast<epicsUInt16 *>(b.data()) = std::stoi(text); break;
    case DBR_LONG: *reinterpret_cast<epicsInt32 *>(b.data()) = std::stol(text); break;
    case DBR_ULONG: *reinterpret_cast<epicsUInt32 *>(b.data()) = std::stoul(text); break;
    case DBR_FLOAT: *reinterpret_cast<epicsFloat32 *>(b.data()) = std::stof(text); break;
    case DBR_DOUBLE: *reinterpret_cast<epicsFloat64 *>(b.data()) = std::stod(text); break;
    }
    return b;
}

// Renders one value of type `dbr` at `p` as text so table rows can compare strings. A type not in
// the switch gives "?".
std::string textOf(short dbr, const char *p)
{
    switch (dbr) {
    case DBR_STRING: return p;
    case DBR_CHAR: return std::to_string(*reinterpret_cast<const epicsInt8 *>(p));
    case DBR_UCHAR: return std::to_string(*reinterpret_cast<const epicsUInt8 *>(p));
    case DBR_SHORT: return std::to_string(*reinterpret_cast<const epicsInt16 *>(p));
    case DBR_USHORT:
    case DBR_ENUM: return std::to_string(*reinterpret_cast<const epicsUInt16 *>(p));
    case DBR_LONG: return std::to_string(*reinterpret_cast<const epicsInt32 *>(p));
    case DBR_ULONG: return std::to_string(*reinterpret_cast<const epicsUInt32 *>(p));
    case DBR_FLOAT: {
        char b[40];
        snprintf(b, sizeof b, "%g", *reinterpret_cast<const epicsFloat32 *>(p));
        return b;
    }
    case DBR_DOUBLE: {
        char b[40];
        // Ten significant digits print a 32-bit unsigned value exactly: U32 holding -1 read as a
        // double gives "4294967295" and not a rounded form.
        snprintf(b, sizeof b, "%.10g", *reinterpret_cast<const epicsFloat64 *>(p));
        return b;
    }
    }
    return "?";
}

// A bare record name and a trailing dot both resolve to VAL. Menus and device types report
// `DBR_ENUM`, and links report `DBR_STRING`. A "$" after a string field turns it into a `DBF_CHAR`
// array of 40 elements. An unknown record, an unknown field or an empty name give `S_db_notFound`.
TEST_F(RtAccess, NamesResolveToFieldsWithTheirTypes)
{
    struct Case {
        const char *name;
        long status;
        short field_type;
        short dbr_field_type;
        long no_elements;
    } cases[] = {
        {"acc", 0, DBF_DOUBLE, DBR_DOUBLE, 1},
        {"acc.VAL", 0, DBF_DOUBLE, DBR_DOUBLE, 1},
        {"acc.", 0, DBF_DOUBLE, DBR_DOUBLE, 1},
        {"acc.EGU", 0, DBF_STRING, DBR_STRING, 1},
        {"acc.MEN", 0, DBF_MENU, DBR_ENUM, 1},
        {"acc.SCAN", 0, DBF_MENU, DBR_ENUM, 1},
        {"acc.DTYP", 0, DBF_DEVICE, DBR_ENUM, 1},
        {"acc.ENM", 0, DBF_ENUM, DBR_ENUM, 1},
        {"acc.INP", 0, DBF_INLINK, DBR_STRING, 1},
        {"acc.FLNK", 0, DBF_FWDLINK, DBR_STRING, 1},
        {"acc.ARR", 0, DBF_DOUBLE, DBR_DOUBLE, 8},
        {"acc.CARR", 0, DBF_CHAR, DBR_CHAR, 16},
        {"acc.STR$", 0, DBF_CHAR, DBR_CHAR, 40},
        {"acc.NOPE", S_db_notFound, 0, 0, 0},
        {"nope", S_db_notFound, 0, 0, 0},
        {"nope.VAL", S_db_notFound, 0, 0, 0},
        {"", S_db_notFound, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dbAddr addr;
        // `ASSERT` stops the loop before any field of `addr` is read after an unexpected status.
        ASSERT_EQ(dbNameToAddr(c.name, &addr), c.status);
        if (c.status)
            continue;
        EXPECT_EQ(addr.field_type, c.field_type);
        EXPECT_EQ(addr.dbr_field_type, c.dbr_field_type);
        EXPECT_EQ(addr.no_elements, c.no_elements);
        // Every successful row, whatever its field, must point at record acc.
        EXPECT_STREQ(addr.precord->name, "acc");
    }
}

// Each row: put `value` (as putType) into the field, expect putStatus, then read as getType.
struct Conversion {
    // Field name appended to "acc." to build the PV name.
    const char *field;
    short putType;
    const char *value;
    long putStatus;
    short getType;
    const char *expect;  // what the field holds afterwards, read as getType
};

TEST_F(RtAccess, ConversionsBetweenFieldAndRequestTypes)
{
    // Rows run in order on the same record, so a refused put is checked against what the row
    // before left. Example: "MAYBE" into MEN is refused and MEN still reads "NO" from the row
    // above. I16 given "70000" as text is refused and keeps -32768 from the "-1e9" row. Integer
    // puts wrap: 70000 into I16 gives 70000 - 65536 = 4464, and 200 into C8 gives 200 - 256 = -56.
    // Floating puts clamp and truncate: -2.9 gives -2. An enum index past the record's strings, 7
    // into ENM, is accepted and reads back as "Illegal_Value".
    const Conversion table[] = {
        // menus by choice string or index, both directions
        {"MEN", DBR_STRING, "YES", 0, DBR_ENUM, "1"},
        {"MEN", DBR_STRING, "1", 0, DBR_STRING, "YES"},
        {"MEN", DBR_ENUM, "0", 0, DBR_STRING, "NO"},
        {"MEN", DBR_STRING, "MAYBE", S_db_badChoice, DBR_STRING, "NO"},
        {"MEN", DBR_ENUM, "2", S_db_badChoice, DBR_ENUM, "0"},
        {"MEN", DBR_DOUBLE, "1", 0, DBR_STRING, "YES"},
        {"MEN", DBR_DOUBLE, "-1", S_db_badChoice, DBR_STRING, "YES"},
        {"HHSV", DBR_STRING, "INVALID", 0, DBR_SHORT, "3"},
        // record-defined enums go through the record's strings
        {"ENM", DBR_STRING, "two", 0, DBR_ENUM, "2"},
        {"ENM", DBR_ENUM, "1", 0, DBR_STRING, "one"},
        {"ENM", DBR_STRING, "bogus", S_db_badChoice, DBR_STRING, "one"},
        {"ENM", DBR_STRING, "0", 0, DBR_STRING, "zero"},
        {"ENM", DBR_LONG, "7", 0, DBR_STRING, "Illegal_Value"},
        // integers: wrap between integer types, clamp from floating point, refuse bad text
        {"I16", DBR_LONG, "70000", 0, DBR_LONG, "4464"},
        {"C8", DBR_LONG, "200", 0, DBR_LONG, "-56"},
        {"U32", DBR_LONG, "-1", 0, DBR_DOUBLE, "4294967295"},
        {"I16", DBR_DOUBLE, "1e9", 0, DBR_SHORT, "32767"},
        {"I16", DBR_DOUBLE, "-1e9", 0, DBR_SHORT, "-32768"},
        {"U8", DBR_DOUBLE, "-5", 0, DBR_LONG, "0"},
        {"I32", DBR_DOUBLE, "nan", 0, DBR_LONG, "0"},
        {"I32", DBR_DOUBLE, "-2.9", 0, DBR_LONG, "-2"},
        {"I16", DBR_STRING, "70000", S_db_badField, DBR_LONG, "-32768"},  // kept
        {"U16", DBR_STRING, "0xffff", 0, DBR_LONG, "65535"},
        {"U16", DBR_STRING, "-1", S_db_badField, DBR_LONG, "65535"},
        {"I32", DBR_STRING, "12abc", S_db_badField, DBR_LONG, "-2"},
        {"I32", DBR_STRING, "2.9", 0, DBR_LONG, "2"},
        {"I32", DBR_STRING, " 42 ", 0, DBR_STRING, "42"},
        {"U32", DBR_STRING, "4294967295", 0, DBR_STRING, "4294967295"},
        {"F64", DBR_STRING, "1.5e3", 0, DBR_LONG, "1500"},
        {"F64", DBR_STRING, "  ", 0, DBR_DOUBLE, "0"},
        {"F32", DBR_DOUBLE, "0.25", 0, DBR_STRING, "0.25"},
        // numbers as text use the record's precision (PREC 2)
        {"F64", DBR_DOUBLE, "3.14159", 0, DBR_STRING, "3.14"},
        {"VAL", DBR_DOUBLE, "1e9", 0, DBR_STRING, "1.00e+09"},
        {"STR", DBR_DOUBLE, "3.25", 0, DBR_STRING, "3.25"},
        {"STR", DBR_LONG, "-17", 0, DBR_STRING, "-17"},
        {"STR", DBR_STRING, "x", 0, DBR_STRING, "x"},
        {"STR", DBR_STRING, "7.5", 0, DBR_DOUBLE, "7.5"},
        // strings are cut to the field's size
        {"EGU", DBR_STRING, "a string longer than sixteen", 0, DBR_STRING, "a string longer"},
        // character arrays read and written as text
        {"CARR", DBR_STRING, "hello", 0, DBR_STRING, "hello"},
        {"STR$", DBR_STRING, "via chars", 0, DBR_STRING, "via chars"},
    };
    for (const Conversion &c : table) {
        std::string pv = std::string("acc.") + c.field;
        // The trace names the PV, the value and the put type, so a failing row can be found among
        // the dozens checked.
        SCOPED_TRACE(pv + " <- " + c.value + " as " + dbGetDbrTypeString(c.putType));
        dbAddr addr = rtAddr(pv.c_str());
        std::vector<char> in = bufferOf(c.putType, c.value);
        // `EXPECT` and not `ASSERT`, so a refused put still goes on to check what value the field
        // kept.
        EXPECT_EQ(dbPutField(&addr, c.putType, in.data(), 1), c.putStatus);
        // Zeroed and `MAX_STRING_SIZE` bytes, enough for any single element read as any type in
        // the table.
        char out[MAX_STRING_SIZE] = {};
        long n = 1;
        EXPECT_EQ(dbGetField(&addr, c.getType, out, nullptr, &n, nullptr), 0);
        EXPECT_EQ(textOf(c.getType, out), c.expect);
    }
    // Text that is not a number cannot be read as one.
    ASSERT_EQ(rtPutString("acc.STR", "x"), 0);
    dbAddr str = rtAddr("acc.STR");
    double d = 5;
    long n = 1;
    // STR now holds "x", so reading it as a double fails with `S_db_badField`.
    EXPECT_EQ(dbGetField(&str, DBR_DOUBLE, &d, nullptr, &n, nullptr), S_db_badField);
}

// Link text put into a link field reads back unchanged, for a PV link with modifiers and for a
// constant alike. Reading a link as a double is refused with `S_db_badDbrtype`.
TEST_F(RtAccess, LinksReadAsTheirText)
{
    ASSERT_EQ(rtPutString("acc.INP", "acc2.VAL PP MS"), 0);
    EXPECT_EQ(rtGetString("acc.INP"), "acc2.VAL PP MS");
    ASSERT_EQ(rtPutString("acc.INP", "3.5"), 0);
    EXPECT_EQ(rtGetString("acc.INP"), "3.5");
    ASSERT_EQ(rtPutString("acc.FLNK", "acc2"), 0);
    EXPECT_EQ(rtGetString("acc.FLNK"), "acc2");
    dbAddr addr = rtAddr("acc.INP");
    double d;
    long n = 1;
    EXPECT_EQ(dbGetField(&addr, DBR_DOUBLE, &d, nullptr, &n, nullptr), S_db_badDbrtype);
}

// NORD counts the valid elements. Putting 3 gives NORD 3, and a read asking for 8 gets `n` cut to
// 3, with `out[2]` equal to 2 + 0.5. Putting 20 into the 8-element ARR cuts NORD to 8.
TEST_F(RtAccess, ArraysKeepTheirElementCount)
{
    dbAddr addr = rtAddr("acc.ARR");
    double in[20];
    for (int i = 0; i < 20; ++i)
        in[i] = i + 0.5;
    ASSERT_EQ(dbPutField(&addr, DBR_DOUBLE, in, 3), 0);
    EXPECT_EQ(rtRecord("acc")->nord, 3u);

    // A read asks for up to the capacity and gets the valid elements.
    double out[8] = {};
    long n = 8;
    ASSERT_EQ(dbGetField(&addr, DBR_DOUBLE, out, nullptr, &n, nullptr), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(out[2], 2.5);

    // More than the capacity is cut to it.
    ASSERT_EQ(dbPutField(&addr, DBR_DOUBLE, in, 20), 0);
    EXPECT_EQ(rtRecord("acc")->nord, 8u);

    // Elements converted one by one.
    epicsInt16 shorts[8];
    n = 8;
    ASSERT_EQ(dbGetField(&addr, DBR_SHORT, shorts, nullptr, &n, nullptr), 0);
    EXPECT_EQ(n, 8);
    // Element 7 holds 7.5, which becomes 7 as a short.
    EXPECT_EQ(shorts[7], 7);
    char strs[2][MAX_STRING_SIZE];
    n = 2;
    ASSERT_EQ(dbGetField(&addr, DBR_STRING, strs, nullptr, &n, nullptr), 0);
    // Element 1 holds 1.5; as text it uses PREC 2, giving "1.50".
    EXPECT_STREQ(strs[1], "1.50");

    // An empty array leaves a scalar unchanged and succeeds.
    dbAddr val = rtAddr("acc.F64");
    double one = 9;
    ASSERT_EQ(dbPutField(&val, DBR_DOUBLE, &one, 1), 0);
    ASSERT_EQ(dbPutField(&val, DBR_DOUBLE, &one, 0), 0);
    // A put of zero elements still returns 0, and F64 keeps the 9 from the put before it.
    EXPECT_EQ(rtGetDouble("acc.F64"), 9);

    // Character arrays as bytes.
    ASSERT_EQ(rtPutString("acc.CARR", "abc"), 0);
    char bytes[16];
    n = 16;
    dbAddr carr = rtAddr("acc.CARR");
    ASSERT_EQ(dbGetField(&carr, DBR_CHAR, bytes, nullptr, &n, nullptr), 0);
    // Unlike ARR, CARR hands back its full capacity of 16 and not the 3 characters written.
    EXPECT_EQ(n, 16);
    EXPECT_STREQ(bytes, "abc");
}

// Members follow the order in which option blocks are written before the value, so `dbBufferSize`
// for these options must equal `sizeof` of this struct, as the last check of the next test
// requires.
struct ValueWithOptions {
    DBRstatus
    DBRunits
    DBRprecision
    DBRtime
    DBRgrDouble
    DBRctrlDouble
    DBRalDouble
    epicsFloat64 value;
};

TEST_F(RtAccess, GetOptionsComeInBaseOrder)
{
    // 9.0 is above the alarm limit 8 that is read back below, so processing raises HIHI with MAJOR
    // severity.
    ASSERT_EQ(rtPutDouble("acc", 9.0), 0);  // processes: above HIHI
    dbAddr addr = rtAddr("acc");
    ValueWithOptions v;
    // Filling with 0xff keeps a block that was never written from passing by being zero.
    std::memset(&v, 0xff, sizeof v);
    long options = DBR_STATUS | DBR_UNITS | DBR_PRECISION | DBR_TIME | DBR_GR_DOUBLE |
                   DBR_CTRL_DOUBLE | DBR_AL_DOUBLE;
    long requested = options;
    long n = 1;
    ASSERT_EQ(dbGetField(&addr, DBR_DOUBLE, &v, &options, &n, nullptr), 0);
    // Options coming back unchanged means every block asked for was filled.
    EXPECT_EQ(options, requested);
    EXPECT_EQ(v.status, HIHI_ALARM);
    EXPECT_EQ(v.severity, MAJOR_ALARM);
    EXPECT_STREQ(v.units, "mm");
    EXPECT_EQ(v.precision.dp, 2);
    EXPECT_NE(v.time.secPastEpoch, 0u);
    EXPECT_EQ(v.upper_disp_limit, 10);
    EXPECT_EQ(v.lower_disp_limit, -10);
    EXPECT_EQ(v.upper_ctrl_limit, 10);
    EXPECT_EQ(v.upper_alarm_limit, 8);
    EXPECT_EQ(v.value, 9.0);
    // These sizes pin the option block layouts that the struct above depends on.
    EXPECT_EQ(sizeof(dbr_status), 8u);
    EXPECT_EQ(sizeof(dbr_precision), 8u);
    EXPECT_EQ(sizeof(dbr_enumStrs), 8u + DB_MAX_CHOICES * MAX_STRING_SIZE);
    EXPECT_EQ(dbBufferSize(DBR_DOUBLE, requested, 1), static_cast<long>(sizeof v));
}

// An option the field cannot give is cleared from `options` and its block is zeroed. MEN gives
// enum strings (two choices, NO and YES) but no precision, so `dp` reads 0 despite the 0xff fill.
// MEN is 0 because each test starts with a freshly loaded database.
TEST_F(RtAccess, OptionsAFieldCannotGiveAreClearedAndZeroed)
{
    struct {
        DBRprecision
        DBRenumStrs
        epicsEnum16 value;
    } menu;
    std::memset(&menu, 0xff, sizeof menu);
    dbAddr addr = rtAddr("acc.MEN");
    long options = DBR_PRECISION | DBR_ENUM_STRS;
    long n = 1;
    ASSERT_EQ(dbGetField(&addr, DBR_ENUM, &menu, &options, &n, nullptr), 0);
    EXPECT_EQ(options, DBR_ENUM_STRS);  // no precision for a menu
    EXPECT_EQ(menu.precision.dp, 0);
    EXPECT_EQ(menu.no_str, 2u);
    EXPECT_STREQ(menu.strs[1], "YES");
    EXPECT_EQ(menu.value, 0);

    struct {
        DBRenumStrs
        epicsEnum16 value;
    } enm;
    dbAddr eaddr = rtAddr("acc.ENM");
    options = DBR_ENUM_STRS;
    n = 1;
    ASSERT_EQ(dbGetField(&eaddr, DBR_ENUM, &enm, &options, &n, nullptr), 0);
    // ENM has the record's own three strings, zero, one and two.
    EXPECT_EQ(enm.no_str, 3u);
    EXPECT_STREQ(enm.strs[2], "two");

    struct {
        DBRenumStrs
        DBRgrLong
        char value[MAX_STRING_SIZE];
    } lng;
    dbAddr laddr = rtAddr("acc.EGU");
    options = DBR_ENUM_STRS | DBR_GR_LONG;
    n = 1;
    std::memset(&lng, 0xff, sizeof lng);
    // The status is not checked here. The string field EGU gives neither block, so `options` comes
    // back 0 and both blocks are zeroed over the 0xff fill.
    dbGetField(&laddr, DBR_STRING, &lng, &options, &n, nullptr);
    EXPECT_EQ(options, 0);
    EXPECT_EQ(lng.no_str, 0u);
    EXPECT_EQ(lng.upper_disp_limit, 0);
}

// NOM, NAME and STAT refuse every put with `S_db_noMod`. A put to MOD raises `spcc` by 2, one call
// before the put and one after, and the call after refuses -5. F64 is not pp, so `cnt` stays put,
// while VAL on the Passive record processes exactly once.
TEST_F(RtAccess, PutsHonourSpecialFields)
{
    rtTestRecord *prec = rtRecord("acc");
    // Read-only fields refuse.
    EXPECT_EQ(rtPutString("acc.NOM", "5"), S_db_noMod);
    EXPECT_EQ(rtPutString("acc.NAME", "x"), S_db_noMod);
    EXPECT_EQ(rtPutString("acc.STAT", "HIHI"), S_db_noMod);
    // Record special() is called before and after the put; after can refuse.
    long before = prec->spcc;
    EXPECT_EQ(rtPutString("acc.MOD", "5"), 0);
    EXPECT_EQ(prec->spcc, before + 2);
    EXPECT_EQ(rtPutString("acc.MOD", "-5"), S_db_badField);
    // Non-pp fields do not process; a pp value field of a Passive record does.
    long cnt = prec->cnt;
    EXPECT_EQ(rtPutString("acc.F64", "1"), 0);
    EXPECT_EQ(prec->cnt, cnt);
    EXPECT_EQ(rtPutString("acc.VAL", "1"), 0);
    EXPECT_EQ(prec->cnt, cnt + 1);
    // DISP refuses every put but one to DISP itself.
    EXPECT_EQ(rtPutString("acc.DISP", "1"), 0);
    EXPECT_EQ(rtPutString("acc.VAL", "2"), S_db_putDisabled);
    EXPECT_EQ(rtPutString("acc.DESC", "x"), S_db_putDisabled);
    EXPECT_EQ(rtGetDouble("acc"), 1);
    EXPECT_EQ(rtPutString("acc.DISP", "0"), 0);
    EXPECT_EQ(rtPutString("acc.VAL", "2"), 0);
}

// acc2 starts undefined with INVALID/UDF. A put to VAL clears `udf` even though acc2 is periodic
// and is not processed by the put.
TEST_F(RtAccess, PutToValueFieldClearsUndefined)
{
    rtTestRecord *prec = rtRecord("acc2");
    EXPECT_EQ(prec->udf, 1);
    EXPECT_EQ(rtGetString("acc2.SEVR"), "INVALID");
    EXPECT_EQ(rtGetString("acc2.STAT"), "UDF");
    ASSERT_EQ(rtPutDouble("acc2.VAL", 3), 0);
    EXPECT_EQ(prec->udf, 0);
    EXPECT_EQ(prec->cnt, 0);  // periodic: the put alone does not process
}

// With no limits set, the graphics limits span the field type's range. The control block, asked
// for as long, cannot hold more than 2147483647, so U32's upper limit 4294967295 is expected there
// as that maximum. `v` is reused, with each read writing its blocks again.
TEST_F(RtAccess, DefaultLimitsComeFromTheFieldType)
{
    struct {
        DBRgrDouble
        DBRctrlLong
        epicsInt16 value;
    } v;
    struct Case {
        const char *pv;
        double upper, lower;
    } cases[] = {
        {"acc.I16", 32767, -32768},
        {"acc.U8", 255, 0},
        {"acc.U32", 4294967295.0, 0},
        {"acc.C8", 127, -128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pv);
        dbAddr addr = rtAddr(c.pv);
        long options = DBR_GR_DOUBLE | DBR_CTRL_LONG;
        long n = 1;
        ASSERT_EQ(dbGetField(&addr, DBR_SHORT, &v, &options, &n, nullptr), 0);
        EXPECT_EQ(v.upper_disp_limit, c.upper);
        EXPECT_EQ(v.lower_disp_limit, c.lower);
        EXPECT_EQ(v.upper_ctrl_limit, c.upper > 2147483647.0 ? 2147483647 : c.upper);
    }
}

// DTYP refuses a change while the database runs and keeps "Soft Channel". The access group follows
// each put to ASG, and `asGetAccess` returns `asWRITE` even for a null member.
TEST_F(RtAccess, DeviceTypeAndAccessGroup)
{
    EXPECT_EQ(rtGetString("acc.DTYP"), "Soft Channel");
    EXPECT_EQ(rtPutString("acc.DTYP", "Async Test"), S_db_noMod);  // not while running
    EXPECT_EQ(rtGetString("acc.DTYP"), "Soft Channel");
    // Every access is granted; the group follows ASG.
    rtTestRecord *prec = rtRecord("acc");
    EXPECT_STREQ(asMemberGroup(prec->asp), "DEFAULT");
    ASSERT_EQ(rtPutString("acc.ASG", "OPERATORS"), 0);
    EXPECT_STREQ(asMemberGroup(prec->asp), "OPERATORS");
    EXPECT_EQ(asGetAccess(nullptr), asWRITE);
}

// With TPRO set on acc2, processing prints a "Process" line for acc2 and one for acc, which it
// reaches through FLNK. With TPRO cleared, nothing at all is printed.
TEST_F(RtAccess, TraceProcessingPrintsEachStep)
{
    ASSERT_EQ(rtPutString("acc2.FLNK", "acc"), 0);
    ASSERT_EQ(rtPutString("acc2.TPRO", "1"), 0);
    std::string out = rtCaptureStdout([] { rtProcess("acc2"); });
    EXPECT_NE(out.find(": Process acc2\n"), std::string::npos) << out;
    EXPECT_NE(out.find(": Process acc\n"), std::string::npos) << out;
    ASSERT_EQ(rtPutString("acc2.TPRO", "0"), 0);
    out = rtCaptureStdout([] { rtProcess("acc2"); });
    EXPECT_EQ(out, "");
}

// The 9.0 put leaves `acks` at MAJOR. An acknowledgement at MINOR, below it, changes nothing, and
// one at MAJOR clears it to NO_ALARM. Putting ACKT to 0 sets `ackt` while `cnt` stays the same.
TEST_F(RtAccess, AlarmAcknowledgement)
{
    ASSERT_EQ(rtPutDouble("acc", 9.0), 0);
    rtTestRecord *prec = rtRecord("acc");
    EXPECT_EQ(prec->acks, MAJOR_ALARM);
    dbAddr addr = rtAddr("acc");
    epicsEnum16 minor = MINOR_ALARM;
    ASSERT_EQ(dbPutField(&addr, DBR_PUT_ACKS, &minor, 1), 0);
    EXPECT_EQ(prec->acks, MAJOR_ALARM);  // below the alarm: not acknowledged
    epicsEnum16 major = MAJOR_ALARM;
    ASSERT_EQ(dbPutField(&addr, DBR_PUT_ACKS, &major, 1), 0);
    EXPECT_EQ(prec->acks, NO_ALARM);
    long cnt = prec->cnt;
    epicsEnum16 no = 0;
    ASSERT_EQ(dbPutField(&addr, DBR_PUT_ACKT, &no, 1), 0);
    EXPECT_EQ(prec->ackt, 0);
    EXPECT_EQ(prec->cnt, cnt);  // acknowledgement never processes
}

} // namespace

namespace {

// A value given in the database file defines the record; without one it starts undefined.
TEST_F(RtAccess, ValueFromTheFileClearsUndefined)
{
    // "given" has a value in the file, so it starts defined with no severity. "notGiven" starts
    // undefined with INVALID severity.
    EXPECT_EQ(0, rtRecord("given")->udf);
    EXPECT_DOUBLE_EQ(2.5, rtGetDouble("given.VAL"));
    EXPECT_EQ(0, rtRecord("given")->sevr);
    EXPECT_EQ(1, rtRecord("notGiven")->udf);
    EXPECT_EQ(INVALID_ALARM, rtRecord("notGiven")->sevr);
}

} // namespace
