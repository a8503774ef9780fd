// The header generated at build time from genTestRecord.dbd against what the loader makes of
// the same file: field order, C types, sizes and offsets.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

#include "vexaCaseName.h"
#include "dbStaticLib.h"
#include "dbCommon.h"
#include "menuGlobal.h"
#include "menuConvert.h"

#define GEN_SIZE_OFFSET
#include "genTestRecord.h"
#undef GEN_SIZE_OFFSET

namespace {

// Gives the size of member m of struct s without needing an object. The null pointer sits only
// inside the unevaluated sizeof operand, so it is never dereferenced.
#define MEMBER_SIZE(s, m) sizeof(((s *)nullptr)->m)

// Holds one expected field: its name as the loader spells it, and the offset and size the compiler
// gave it in the generated struct.
struct Expect {
    const char *name;
    size_t offset;
    size_t size;
};

// For example, C(VAL, val) expands to {"VAL", offsetof(genTestRecord, val), size of val}. The
// first argument is stringised into the field name.
#define C(F, m) {#F, offsetof(genTestRecord, m), MEMBER_SIZE(genTestRecord, m)}
// Fields are listed in definition order: the 44 common fields NAME to FLNK first, then the type's
// own fields through TAIL, 63 in all. The size test indexes this array in step with papFldDes, so
// adding, dropping or moving an entry here must match the .dbd.
const Expect fields[] = {
    C(NAME, name), C(DESC, desc), C(ASG, asg), C(SCAN, scan), C(PINI, pini), C(PHAS, phas),
    C(EVNT, evnt), C(TSE, tse), C(TSEL, tsel), C(DTYP, dtyp), C(DISV, disv), C(DISA, disa),
    C(SDIS, sdis), C(MLOK, mlok), C(MLIS, mlis), C(DISP, disp), C(PROC, proc), C(STAT, stat),
    C(SEVR, sevr), C(NSTA, nsta), C(NSEV, nsev), C(ACKS, acks), C(ACKT, ackt), C(DISS, diss),
    C(LCNT, lcnt), C(PACT, pact), C(PUTF, putf), C(RPRO, rpro), C(ASP, asp), C(PPN, ppn),
    C(PPNR, ppnr), C(SPVT, spvt), C(RSET, rset), C(DSET, dset), C(DPVT, dpvt), C(RDES, rdes),
    C(LSET, lset), C(PRIO, prio), C(TPRO, tpro), C(BKPT, bkpt), C(UDF, udf), C(UDFS, udfs),
    C(TIME, time), C(FLNK, flnk),
    C(VAL, val), C(CVAL, cval), C(UCV, ucv), C(SVAL, sval), C(USV, usv), C(LVAL, lval),
    C(ULV, ulv), C(FVAL, fval), C(STR, str), C(SHRT, shrt), C(ENV, env), C(MODE, mode),
    C(SEVM, sevm), C(INP, inp), C(OUT, out), C(FWD, fwd), C(BPTR, bptr), C(ARR, arr),
    C(TAIL, tail)};
#undef C

// Loads the menus and genTestRecord.dbd into a fresh base and finds the genTest record type, so
// each test sees what the loader built.
class GeneratedRecordType : public ::testing::Test {
protected:
    void SetUp() override
    {
        pbase = dbAllocBase();
        ASSERT_NE(pbase, nullptr);
        // Builds a colon-separated search path of the test directory and the source tree's
        // base/db.
        const std::string path = std::string(VEXA_TEST_DIR) + ":" + VEXA_SOURCE_DIR "/base/db";
        // menuGlobal.dbd is read first so the menus genTestRecord.dbd uses are already in the base
        // when it is read.
        ASSERT_EQ(dbReadDatabase(&pbase, "menuGlobal.dbd", path.c_str(), nullptr), 0);
        ASSERT_EQ(dbReadDatabase(&pbase, "genTestRecord.dbd", path.c_str(), nullptr), 0);
        // Scans the record type list linearly. prt stays null if no type is named genTest, and the
        // assertion below stops the test in that case.
        for (ELLNODE *n = ellFirst(&pbase->recordTypeList); n; n = ellNext(n)) {
            // Each list node is taken as the dbRecordType that starts with it.
            auto *rt = reinterpret_cast<dbRecordType *>(n);
            if (std::strcmp(rt->name, "genTest") == 0)
                prt = rt;
        }
        ASSERT_NE(prt, nullptr);
    }
    // gtest runs this even when SetUp failed an assertion.
    void TearDown() override { dbFreeBase(pbase); }

    // Both pointers start null, so a SetUp that stops early leaves them in a known state.
    DBBASE *pbase = nullptr;
    dbRecordType *prt = nullptr;
};

TEST_F(GeneratedRecordType, SizeOffsetFunctionAgreesWithTheStructForEveryField)
{
    // The field counts must match first, because the loop below walks papFldDes with the table's
    // indexes.
    ASSERT_EQ(prt->no_fields, static_cast<short>(std::size(fields)));
    // The generated function is expected to fill each descriptor's offset and size, and rec_size,
    // from the compiled struct. 0 is its success status, and the checks below depend on it having
    // run.
    ASSERT_EQ(genTestRecordSizeOffset(prt), 0);
    EXPECT_EQ(prt->rec_size, static_cast<int>(sizeof(genTestRecord)));
    for (size_t i = 0; i < std::size(fields); ++i) {
        SCOPED_TRACE(fields[i].name);
        const dbFldDes *pfld = prt->papFldDes[i];
        // Checks field order: papFldDes[i] must be the field the table lists at i. For example,
        // index 44 must be VAL.
        EXPECT_STREQ(pfld->name, fields[i].name) << "field order differs at index " << i;
        EXPECT_EQ(pfld->offset, fields[i].offset);
        EXPECT_EQ(static_cast<size_t>(pfld->size), fields[i].size);
        if (i > 0) {
            // Offsets must strictly rise, so the struct members appear in the same order as the
            // descriptors.
            EXPECT_GT(pfld->offset, prt->papFldDes[i - 1]->offset);
        }
    }
}

// String fields take the size their definition gives. For example, STR is 40 here, matching the
// char[40] asserted below.
TEST_F(GeneratedRecordType, StringSizesComeFromTheDefinition)
{
    ASSERT_EQ(genTestRecordSizeOffset(prt), 0);
    EXPECT_EQ(prt->papFldDes[genTestRecordNAME]->size, 61);
    EXPECT_EQ(prt->papFldDes[genTestRecordDESC]->size, 41);
    EXPECT_EQ(prt->papFldDes[genTestRecordASG]->size, 29);
    EXPECT_EQ(prt->papFldDes[genTestRecordSTR]->size, 40);
    EXPECT_EQ(prt->papFldDes[genTestRecordSHRT]->size, 3);
}

// Fields are numbered from 0 in definition order. NAME is 0, FLNK (the last of the 44 common
// fields) is 43, VAL is 44, and TAIL is 62 for 63 fields.
TEST_F(GeneratedRecordType, FieldIndexesFollowDefinitionOrder)
{
    EXPECT_EQ(genTestRecordNAME, 0);
    EXPECT_EQ(genTestRecordFLNK, 43);
    EXPECT_EQ(genTestRecordVAL, 44);
    EXPECT_EQ(genTestRecordTAIL, static_cast<int>(std::size(fields)) - 1);
    EXPECT_STREQ(prt->papFldDes[genTestRecordINP]->name, "INP");
    EXPECT_STREQ(prt->papFldDes[genTestRecordMODE]->name, "MODE");
}

// These checks run at compile time, so a wrong mapping stops the test from building rather than
// failing it. SUCCEED only records that the test ran.
TEST(GeneratedHeader, FieldTypesMapToTheirCTypes)
{
    static_assert(std::is_same_v<decltype(genTestRecord::val), epicsFloat64>);
    static_assert(std::is_same_v<decltype(genTestRecord::cval), epicsInt8>);
    static_assert(std::is_same_v<decltype(genTestRecord::ucv), epicsUInt8>);
    static_assert(std::is_same_v<decltype(genTestRecord::sval), epicsInt16>);
    static_assert(std::is_same_v<decltype(genTestRecord::usv), epicsUInt16>);
    static_assert(std::is_same_v<decltype(genTestRecord::lval), epicsInt32>);
    static_assert(std::is_same_v<decltype(genTestRecord::ulv), epicsUInt32>);
    static_assert(std::is_same_v<decltype(genTestRecord::fval), epicsFloat32>);
    // STRING fields become char arrays of their declared size.
    static_assert(std::is_same_v<decltype(genTestRecord::str), char[40]>);
    static_assert(std::is_same_v<decltype(genTestRecord::shrt), char[3]>);
    static_assert(std::is_same_v<decltype(genTestRecord::env), epicsEnum16>);
    static_assert(std::is_same_v<decltype(genTestRecord::mode), epicsEnum16>);
    static_assert(std::is_same_v<decltype(genTestRecord::dtyp), epicsEnum16>);
    static_assert(std::is_same_v<decltype(genTestRecord::inp), DBLINK>);
    static_assert(std::is_same_v<decltype(genTestRecord::out), DBLINK>);
    static_assert(std::is_same_v<decltype(genTestRecord::fwd), DBLINK>);
    static_assert(std::is_same_v<decltype(genTestRecord::bptr), void *>);
    static_assert(std::is_same_v<decltype(genTestRecord::arr), double[5]>);
    static_assert(std::is_same_v<decltype(genTestRecord::mlok), epicsMutexId>);
    static_assert(std::is_same_v<decltype(genTestRecord::mlis), ELLLIST>);
    static_assert(std::is_same_v<decltype(genTestRecord::time), epicsTimeStamp>);
    static_assert(std::is_same_v<decltype(genTestRecord::evnt), epicsInt16>);
    SUCCEED();
}

// Passes only if the generated header included genTestExtra.h. Otherwise GEN_TEST_EXTRA_INCLUDED
// is undefined and this file does not compile.
TEST(GeneratedHeader, PercentLinesAreCopiedIntoTheHeader)
{
    EXPECT_EQ(GEN_TEST_EXTRA_INCLUDED, 1);
}

// Choices are numbered by position, and NUM_CHOICES is one past the last. Off, On, Comment give 0,
// 1, 2, and then 3.
TEST(GeneratedHeader, MenusOfTheRecordTypeBecomeEnums)
{
    EXPECT_EQ(genTestMODE_Off, 0);
    EXPECT_EQ(genTestMODE_On, 1);
    EXPECT_EQ(genTestMODE_Comment, 2);
    EXPECT_EQ(genTestMODE_NUM_CHOICES, 3);
}

// Record support hands any record to code that sees it as dbCommon.
TEST(GeneratedHeader, CommonFieldsLieWhereDbCommonHasThem)
{
// Compares one field's offset and size in both structs, and tags any failure with the field name.
#define SAME(m)                                                                  \
    EXPECT_EQ(offsetof(genTestRecord, m), offsetof(dbCommon, m)) << #m;          \
    EXPECT_EQ(MEMBER_SIZE(genTestRecord, m), MEMBER_SIZE(dbCommon, m)) << #m
    SAME(name); SAME(desc); SAME(asg); SAME(scan); SAME(pini); SAME(phas); SAME(evnt);
    SAME(tse); SAME(tsel); SAME(dtyp); SAME(disv); SAME(disa); SAME(sdis); SAME(mlok);
    SAME(mlis); SAME(disp); SAME(proc); SAME(stat); SAME(sevr); SAME(nsta); SAME(nsev);
    SAME(acks); SAME(ackt); SAME(diss); SAME(lcnt); SAME(pact); SAME(putf); SAME(rpro);
    SAME(asp); SAME(ppn); SAME(ppnr); SAME(spvt); SAME(rset); SAME(dset); SAME(dpvt);
    SAME(rdes); SAME(lset); SAME(prio); SAME(tpro); SAME(bkpt); SAME(udf); SAME(udfs);
    SAME(time); SAME(flnk);
#undef SAME
    // VAL starting exactly at sizeof(dbCommon) means the type's own fields begin where the common
    // part ends.
    EXPECT_EQ(sizeof(dbCommon), offsetof(genTestRecord, val));
}

// One menu choice: the enumerator value from the compiled header, and the position expected for
// it.
struct MenuCase {
    const char *menu;
    int value;
    int expected;
};

// Makes gtest print a case as its menu name instead of raw bytes.
void PrintTo(const MenuCase &c, std::ostream *os) { *os << c.menu; }

class StandardMenus : public ::testing::TestWithParam<MenuCase> {};

TEST_P(StandardMenus, ChoiceValuesAreTheirPositions)
{
    EXPECT_EQ(GetParam().value, GetParam().expected) << GetParam().menu;
}

// The _NUM_CHOICES entries check each menu's count. For example, menuScan has 10 choices with
// 1_second at 9.
INSTANTIATE_TEST_SUITE_P(Headers, StandardMenus, ::testing::Values(
    MenuCase{"menuScanPassive", menuScanPassive, 0},
    MenuCase{"menuScanI_O_Intr", menuScanI_O_Intr, 2},
    MenuCase{"menuScan_1_second", menuScan_1_second, 9},
    MenuCase{"menuScan_NUM_CHOICES", menuScan_NUM_CHOICES, 10},
    MenuCase{"menuAlarmSevrINVALID", menuAlarmSevrINVALID, 3},
    MenuCase{"menuAlarmStatUDF", menuAlarmStatUDF, 17},
    MenuCase{"menuAlarmStatWRITE_ACCESS", menuAlarmStatWRITE_ACCESS, 21},
    MenuCase{"menuAlarmStat_NUM_CHOICES", menuAlarmStat_NUM_CHOICES, 22},
    MenuCase{"menuFtypeENUM", menuFtypeENUM, 9},
    MenuCase{"menuFtype_NUM_CHOICES", menuFtype_NUM_CHOICES, 10},
    MenuCase{"menuPiniYES", menuPiniYES, 1},
    MenuCase{"menuPini_NUM_CHOICES", menuPini_NUM_CHOICES, 2},
    MenuCase{"menuPriorityHIGH", menuPriorityHIGH, 2},
    MenuCase{"menuYesNoYES", menuYesNoYES, 1},
    MenuCase{"menuOmslclosed_loop", menuOmslclosed_loop, 1},
    MenuCase{"menuIvoaSet_output_to_IVOV", menuIvoaSet_output_to_IVOV, 2},
    MenuCase{"menuPostAlways", menuPostAlways, 1},
    MenuCase{"menuConverttypeSdegC", menuConverttypeSdegC, 14},
    MenuCase{"menuConvert_NUM_CHOICES", menuConvert_NUM_CHOICES, 15}),
    VEXA_CASE_NAME(menu));

} // namespace
