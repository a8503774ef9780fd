/* The static database: .dbd and .db loading, substitution files, the static interface,
 * link parsing, error reports and the shell commands. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dbStaticLib.h"
#include "dbStaticTestSupport.h"
#include "dbAccessDefs.h"
#include "devSup.h"
#include "drvSup.h"
#include "errSymTbl.h"
#include "iocsh.h"
#include "registryCommon.h"
#include "registryDeviceSupport.h"
#include "registryDriverSupport.h"
#include "special.h"
#include "guigroup.h"
#include "testTemp.h"

namespace fs = std::filesystem;

namespace {

const std::string testDir = VEXA_TEST_DIR;

std::string fixture(const char *name) { return testDir + "/" + name; }

/* A database with the test definitions loaded and their layouts registered. */
class DbStatic : public ::testing::Test {
protected:
    // Each test starts from a freshly read definition file: any base left from an earlier test is
    // freed and the once-only flag cleared first. Error-log capture starts before the read so a
    // failure can print what was logged. The record types are registered straight after the read,
    // because without their layouts no record can be created (see
    // RecordsNeedTheirRecordSupportRegistered).
    void SetUp() override
    {
        dbFreeBase(pdbbase);
        pdbbase = nullptr;
        dbRecordsOnceOnly = 0;
        tstErrlogStart();
        ASSERT_EQ(0, dbReadDatabase(&pdbbase, "dbStaticTest.dbd", VEXA_TEST_DIR, nullptr))
            << tstErrlogText();
        tstRegisterRecordTypes(pdbbase);
        // The shared entry is bound to this base, so it must be initialised only after the read
        // and finished before the base is freed. TearDown keeps that order.
        dbInitEntry(pdbbase, &entry);
    }

    void TearDown() override
    {
        dbFinishEntry(&entry);
        dbFreeBase(pdbbase);
        pdbbase = nullptr;
        dbRecordsOnceOnly = 0;
    }

    // Files go into the per-test scratch directory. The returned full path is what the loaders are
    // given; includes inside a file resolve relative names through path statements.
    std::string write(const std::string &name, const std::string &text)
    {
        return scratch.write(name, text);
    }

    /* Value of rec.FIELD as dbGetString gives it. */
    std::string get(const std::string &pv)
    {
        // dbFindRecord accepts "record.FIELD" and leaves the entry on that field. A lookup failure
        // gives the marker text instead of a value, so a comparison with an expected value fails
        // with a readable message.
        if (dbFindRecord(&entry, pv.c_str()))
            return "<no such field>";
        const char *s = dbGetString(&entry);
        return s ? s : "<null>";
    }

    // The field address is cast to a link without checking the field type, so callers pass only
    // link fields (INP, OUTL, FLNK, OUT). A lookup failure gives nullptr.
    DBLINK *link(const std::string &pv)
    {
        if (dbFindRecord(&entry, pv.c_str()))
            return nullptr;
        return static_cast<DBLINK *>(dbGetFieldAddress(&entry));
    }

    // A private entry is used so the fixture's entry stays where the test left it. dbGetNRecords
    // counts aliases as well (IterationLookupAndInfo sees 5 for 3 records and 2 aliases), so the
    // total counts names, not only records.
    int countRecords()
    {
        int n = 0;
        DBENTRY e;
        dbInitEntry(pdbbase, &e);
        for (long s = dbFirstRecordType(&e); !s; s = dbNextRecordType(&e))
            n += dbGetNRecords(&e);
        dbFinishEntry(&e);
        return n;
    }

    void loadRecordsFixture()
    {
        ASSERT_EQ(0, dbLoadRecords(fixture("dbStaticTestRecords.db").c_str(), nullptr))
            << tstErrlogText();
    }

    // The members are initialised in declaration order, and tmp is taken from scratch, so scratch
    // must stay declared before tmp.
    DBENTRY entry;
    VexaScratchDir scratch{"dbStaticTest"};
    const fs::path tmp = scratch.path();
};

/* ---------------------------------------------------------------------------------------- */
/* Definitions */

TEST_F(DbStatic, MenusAndRecordTypesAreDefined)
{
    dbMenu *mode = dbFindMenu(pdbbase, "tstMode");
    ASSERT_NE(nullptr, mode);
    ASSERT_EQ(3, mode->nChoice);
    EXPECT_STREQ("tstModeAuto", mode->papChoiceName[2]);
    EXPECT_STREQ("Auto", mode->papChoiceValue[2]);
    ASSERT_NE(nullptr, dbFindMenu(pdbbase, "tstUnit")) << "menu from an included .dbd";

    std::vector<std::string> types;
    for (long s = dbFirstRecordType(&entry); !s; s = dbNextRecordType(&entry))
        types.push_back(dbGetRecordTypeName(&entry));
    // Record types are listed in the order the definition files define them, not sorted.
    EXPECT_EQ((std::vector<std::string>{"tst", "tout", "tsel"}), types);

    ASSERT_EQ(0, dbFindRecordType(&entry, "tst"));
    dbRecordType *prt = entry.precordType;
    EXPECT_EQ(22, prt->no_fields);
    EXPECT_EQ(3, prt->no_links);
    // The 1 asks only for fields that have a prompt group: 8 of the 22. IterationLookupAndInfo
    // walks the same 8 by name.
    EXPECT_EQ(8, dbGetNFields(&entry, 1)) << "fields with a prompt group";
    EXPECT_EQ(6, prt->indvalFlddes);
    EXPECT_STREQ("VAL", prt->pvalFldDes->name);
    EXPECT_EQ((int)sizeof(tstRecord), prt->rec_size);
    // link_ind holds the field indexes of the 3 link fields. With VAL at index 6, the links are
    // the fields at 5, 7 and 8.
    std::vector<short> links(prt->link_ind, prt->link_ind + prt->no_links);
    EXPECT_EQ((std::vector<short>{5, 7, 8}), links);
    // papsortFldName must be strictly ascending, because lookups by name depend on that order.
    // Each neighbouring pair is checked, so a duplicate name fails too.
    for (int i = 1; i < prt->no_fields; i++)
        EXPECT_LT(strcmp(prt->papsortFldName[i - 1], prt->papsortFldName[i]), 0);

    /* the '%' lines are kept for the header generator */
    std::vector<std::string> cdefs;
    for (ELLNODE *n = ellFirst(&prt->cdefList); n; n = ellNext(n))
        cdefs.push_back(reinterpret_cast<dbText *>(n)->text);
    EXPECT_EQ((std::vector<std::string>{" #include \"epicsTypes.h\"",
                                        " /* a C line with a # in it */"}),
              cdefs);

    ASSERT_EQ(0, dbFindRecordType(&entry, "tout"));
    EXPECT_EQ(5, entry.precordType->no_fields) << "fields from an include inside the body";
    // An unknown type answers with a status, not with the first type or a crash.
    EXPECT_EQ(S_dbLib_recordTypeNotFound, dbFindRecordType(&entry, "ai"));
}

TEST_F(DbStatic, FieldAttributes)
{
    // Each row gives what the definition file declares for one field. size is checked only for
    // DBF_STRING fields. For EGU the size 8 leaves room for 7 characters and the terminator, which
    // PutStringChecksEachType relies on.
    struct Case {
        const char *field;
        dbfType type;
        short special, promptgroup, interest, size;
        bool pp, prop;
        asLevel asl;
        ctType base;
        const char *initial, *prompt, *extra;
    } cases[] = {
        {"NAME", DBF_STRING, SPC_NOMOD, 0, 0, 61, false, false, ASL1, CT_DECIMAL, nullptr, "Record Name", nullptr},
        {"SCAN", DBF_MENU, SPC_SCAN, GUI_SCAN, 1, 0, false, false, ASL1, CT_DECIMAL, nullptr, "Scan Mechanism", nullptr},
        {"DISV", DBF_SHORT, 0, 0, 0, 0, false, false, ASL1, CT_DECIMAL, "1", "Disable Value", nullptr},
        {"VAL", DBF_DOUBLE, 0, GUI_INPUTS, 0, 0, true, false, ASL0, CT_DECIMAL, nullptr, "Current Value", nullptr},
        {"HX", DBF_ULONG, 0, 0, 0, 0, false, false, ASL1, CT_HEX, nullptr, "A mask", nullptr},
        {"MODE", DBF_MENU, 0, GUI_DISPLAY, 0, 0, false, true, ASL1, CT_DECIMAL, "Auto", "Mode", nullptr},
        {"EGU", DBF_STRING, 0, 0, 2, 8, false, false, ASL1, CT_DECIMAL, "A", "Units", nullptr},
        {"PVT", DBF_NOACCESS, SPC_NOMOD, 0, 4, 0, false, false, ASL1, CT_DECIMAL, nullptr, "Private", "void *pvt"},
    };
    ASSERT_EQ(0, dbFindRecordType(&entry, "tst"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        ASSERT_EQ(0, dbFindField(&entry, c.field));
        dbFldDes *f = entry.pflddes;
        EXPECT_EQ(c.type, dbGetFieldType(&entry));
        EXPECT_EQ(c.special, f->special);
        EXPECT_EQ(c.promptgroup, dbGetPromptGroup(&entry));
        EXPECT_EQ(c.interest, f->interest);
        EXPECT_EQ(c.pp, (bool)f->process_passive);
        EXPECT_EQ(c.prop, (bool)f->prop);
        EXPECT_EQ(c.asl, f->as_level);
        EXPECT_EQ(c.base, f->base);
        EXPECT_STREQ(c.initial, dbGetDefault(&entry));
        EXPECT_STREQ(c.prompt, dbGetPrompt(&entry));
        EXPECT_STREQ(c.extra, f->extra);
        if (c.type == DBF_STRING) {
            EXPECT_EQ(c.size, f->size);
        }
        EXPECT_EQ(entry.precordType, f->pdbRecordType);
        EXPECT_EQ(dbGetFieldIndex(&entry), f->indRecordType);
    }
    ASSERT_EQ(0, dbFindField(&entry, "MODE"));
    // For a menu field, ftPvt points at the dbMenu itself, which is how menu choices are resolved
    // later.
    EXPECT_EQ(dbFindMenu(pdbbase, "tstMode"), entry.pflddes->ftPvt);
    /* RTYP is a pseudo field naming the record type */
    ASSERT_EQ(0, dbFindField(&entry, "RTYP"));
    EXPECT_STREQ("tst", dbGetString(&entry));
    EXPECT_NE(0, dbFindField(&entry, "NOPE"));
}

TEST_F(DbStatic, DevicesDriversAndOtherDefinitions)
{
    ASSERT_EQ(0, dbFindRecordType(&entry, "tst"));
    // The DTYP menu is built from the device list in order. Choice 0 is the first device() line
    // and choice 9 the tenth, so device indexes and DTYP values match.
    EXPECT_EQ(10, ellCount(&entry.precordType->devList)) << "a repeated device() is ignored";
    devSup *vme = dbFindDeviceSupport(entry.precordType, "VME");
    ASSERT_NE(nullptr, vme);
    EXPECT_STREQ("devTstVme", vme->name);
    EXPECT_EQ(VME_IO, vme->link_type);
    ASSERT_EQ(0, dbFindField(&entry, "DTYP"));
    ASSERT_EQ(10, dbGetNMenuChoices(&entry));
    EXPECT_STREQ("Soft Channel", dbGetMenuChoices(&entry)[0]);
    EXPECT_STREQ("VXI", dbGetMenuChoices(&entry)[9]);

    ASSERT_NE(nullptr, dbFindDriver(pdbbase, "drvTst"));
    auto texts = [](ELLLIST *l) {
        std::vector<std::string> v;
        for (ELLNODE *n = ellFirst(l); n; n = ellNext(n))
            v.push_back(reinterpret_cast<dbText *>(n)->text);
        return v;
    };
    EXPECT_EQ(std::vector<std::string>{"tstRegistrar"}, texts(&pdbbase->registrarList));
    EXPECT_EQ(std::vector<std::string>{"tstFunc"}, texts(&pdbbase->functionList));
    std::vector<std::string> vars;
    for (ELLNODE *n = ellFirst(&pdbbase->variableList); n; n = ellNext(n)) {
        auto *v = reinterpret_cast<dbVariableDef *>(n);
        vars.push_back(std::string(v->name) + ":" + v->type);
    }
    // Variables keep their definition order. The type is the text written in the file, limited to
    // int or double (see BrokenDefinitions).
    EXPECT_EQ((std::vector<std::string>{"tstVar:int", "tstDbl:double", "tstPlain:int"}), vars);

    brkTable *bt = dbFindBrkTable(pdbbase, "tstBrk");
    ASSERT_NE(nullptr, bt);
    ASSERT_EQ(3, bt->number);
    EXPECT_DOUBLE_EQ(10.0, bt->paBrkInt[0].slope);
    EXPECT_DOUBLE_EQ(20.0, bt->paBrkInt[1].slope);
    // Three breakpoints give three intervals. The last point has no successor, so its slope
    // repeats the previous one (20) instead of being zero.
    EXPECT_DOUBLE_EQ(20.0, bt->paBrkInt[2].slope) << "the last slope continues";
    EXPECT_DOUBLE_EQ(300.0, bt->paBrkInt[2].eng);
}

TEST_F(DbStatic, LoadingDefinitionsTwiceKeepsTheFirst)
{
    // Reading the same file a second time leaves each definition as the first read made it: the
    // size, the device count and the number of types do not change.
    ASSERT_EQ(0, dbReadDatabase(&pdbbase, "dbStaticTest.dbd", VEXA_TEST_DIR, nullptr));
    ASSERT_EQ(0, dbFindRecordType(&entry, "tst"));
    EXPECT_EQ((int)sizeof(tstRecord), entry.precordType->rec_size);
    EXPECT_EQ(10, ellCount(&entry.precordType->devList));
    EXPECT_EQ(3, dbGetNRecordTypes(&entry));
}

/* ---------------------------------------------------------------------------------------- */
/* Records */

TEST_F(DbStatic, RecordsNeedTheirRecordSupportRegistered)
{
    // A base read without tstRegisterRecordTypes has rec_size 0 for tst. Creating a record of that
    // type then fails with a message naming the file and line, and no record is left.
    DBBASE *fresh = nullptr;
    ASSERT_EQ(0, dbReadDatabase(&fresh, "dbStaticTest.dbd", VEXA_TEST_DIR, nullptr));
    std::string db = write("one.db", "record(tst, \"early\") {\n  field(VAL, 1)\n}\n");
    tstErrlogStart();
    EXPECT_NE(0, dbReadDatabase(&fresh, db.c_str(), nullptr, ""));
    std::string log = tstErrlogText();
    EXPECT_NE(std::string::npos, log.find("rec_size = 0")) << log;
    EXPECT_NE(std::string::npos, log.find("record support for record type \"tst\" is not registered"))
        << log;
    EXPECT_NE(std::string::npos, log.find("one.db\" line 1")) << log;
    DBENTRY e;
    dbInitEntry(fresh, &e);
    EXPECT_EQ(S_dbLib_recNotFound, dbFindRecord(&e, "early"));
    dbFinishEntry(&e);
    dbFreeBase(fresh);
}

TEST_F(DbStatic, FieldValuesReadBack)
{
    loadRecordsFixture();
    struct Case {
        const char *pv, *expected;
    } cases[] = {
        {"rec1.NAME", "rec1"},
        {"rec1.DESC", "First record"},
        {"rec1.SCAN", "1 second"},
        {"rec1.VAL", "3.25"},
        {"rec1.C", "-5"},
        {"rec1.UC", "200"},
        {"rec1.S", "-1234"},
        {"rec1.US", "65535"},
        {"rec1.L", "-100000"},
        {"rec1.UL", "4000000000"},
        {"rec1.HX", "0xff"},
        {"rec1.F", "0.5"},
        {"rec1.E", "3"},
        {"rec1.MODE", "On"},
        {"rec1.UNIT", "V"},
        {"rec1.EGU", "mA"},
        {"rec1.DTYP", "Soft Channel"},
        {"rec1.INP", "rec2.VAL PP MS"},
        {"rec1.OUTL", "rec2.DESC CA"},
        {"rec1.FLNK", "rec2"},
        {"rec1.RTYP", "tst"},
        /* initial values of the definition */
        {"rec2.DISV", "1"},
        {"rec2.L", "-7"},
        {"rec2.MODE", "Auto"},
        {"rec2.EGU", "A"},
        {"rec2.SCAN", "Passive"},
        {"rec2.DESC", "Text with \"quotes\" and A"},
        {"rec2.INP", "1.5e3"},
        {"out1.OUT", "@port 0 timeout=1"},
        {"vme1.INP", "#C3 S7 @parm text"},
        {"rec1:alias.VAL", "3.25"},
    };
    // rec2 sets few fields itself, so its DISV, L, MODE and EGU come from the initial values of
    // the definition. HX is declared CT_HEX and so reads back in hex, as 0xff. The alias reads the
    // same record memory as rec1.
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, get(c.pv)) << c.pv;

    /* the values are in the record's memory at the declared offsets */
    ASSERT_EQ(0, dbFindRecord(&entry, "rec1"));
    const tstRecord *prec = static_cast<const tstRecord *>(entry.precnode->precord);
    EXPECT_STREQ("rec1", prec->name);
    EXPECT_DOUBLE_EQ(3.25, prec->val);
    EXPECT_EQ(4000000000u, prec->ul);
    // Menu fields store the choice index: 1 is "On" in tstMode.
    EXPECT_EQ(1, prec->mode);
    EXPECT_EQ(1, prec->disv);
    EXPECT_EQ(PV_LINK, prec->inp.type);
    EXPECT_STREQ("rec2.VAL", prec->inp.value.pv_link.pvname);
    // The options are bits of pvlMask: PP is 0x4 and MS is 1, so "PP MS" stores 5. The text keeps
    // only the record and field.
    EXPECT_EQ(pvlOptPP | pvlOptMS, prec->inp.value.pv_link.pvlMask);
}

TEST_F(DbStatic, PutStringChecksEachType)
{
    loadRecordsFixture();
    struct Case {
        const char *field, *value;
        long status;
        // For a rejected value, after is unused, because the field must still read as before.
        const char *after;   /* dbGetString afterwards */
        const char *message; /* part of the reason given */
    } cases[] = {
        {"DESC", "0123456789012345678901234567890123456789", 0, "0123456789012345678901234567890123456789", ""},
        {"DESC", "01234567890123456789012345678901234567890", S_dbLib_strLen, nullptr, "at most 40 characters"},
        {"EGU", "toolong!", S_dbLib_strLen, nullptr, "at most 7 characters"},
        {"S", "32767", 0, "32767", ""},
        {"S", "32768", S_dbLib_badField, nullptr, "out of range for DBF_SHORT"},
        {"S", "12abc", S_dbLib_badField, nullptr, "not a valid DBF_SHORT number"},
        {"S", " 0x10 ", 0, "16", ""},
        {"S", "", 0, "0", ""},
        {"UC", "256", S_dbLib_badField, nullptr, "out of range"},
        {"C", "-128", 0, "-128", ""},
        {"UL", "-1", 0, "4294967295", ""},
        {"L", "2147483648", S_dbLib_badField, nullptr, "out of range"},
        {"L", "5.0", 0, "5", ""},
        {"L", "5.5", S_dbLib_badField, nullptr, "not a valid DBF_LONG number"},
        {"VAL", "1e300", 0, "1e+300", ""},
        {"VAL", "-0.125", 0, "-0.125", ""},
        {"VAL", "one", S_dbLib_badField, nullptr, "not a valid DBF_DOUBLE number"},
        {"F", "0.1", 0, "0.1", ""},
        {"MODE", "Off", 0, "Off", ""},
        {"MODE", "2", 0, "Auto", ""},
        {"MODE", "3", S_dbLib_badField, nullptr, "choices are \"Off\", \"On\", \"Auto\""},
        {"MODE", "off", S_dbLib_badField, nullptr, "not a choice of menu tstMode"},
        {"DTYP", "VME", S_dbLib_badField, nullptr, "bad VME_IO address \"rec2.VAL PP MS\" for INP"},
        {"DTYP", "Soft Channel", 0, "Soft Channel", ""},
        {"DTYP", "Hard Channel", S_dbLib_badField, nullptr, "not a device type (DTYP)"},
        {"PVT", "x", S_dbLib_badField, nullptr, "DBF_NOACCESS"},
        {"RTYP", "ai", S_dbLib_badField, nullptr, "cannot be set"},
    };
    // Each case is checked twice. dbVerify returns nullptr exactly when the value is acceptable,
    // otherwise a reason text. dbPutString must then return the expected status and, on failure,
    // leave the field unchanged.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- \"" + c.value + "\"");
        ASSERT_EQ(0, dbFindRecord(&entry, "rec1"));
        ASSERT_EQ(0, dbFindField(&entry, c.field));
        std::string before = dbGetString(&entry) ? dbGetString(&entry) : "";
        const char *v = dbVerify(&entry, c.value);
        std::string verify = v ? v : "";
        EXPECT_EQ(c.status == 0, v == nullptr) << verify;
        EXPECT_EQ(c.status, dbPutString(&entry, c.value));
        if (c.status == 0) {
            EXPECT_STREQ(c.after, dbGetString(&entry));
        } else {
            EXPECT_EQ(before, dbGetString(&entry) ? dbGetString(&entry) : "") << "unchanged";
            EXPECT_NE(std::string::npos, verify.find(c.message)) << verify;
        }
    }
}

TEST_F(DbStatic, IterationLookupAndInfo)
{
    loadRecordsFixture();
    ASSERT_EQ(0, dbFindRecordType(&entry, "tst"));
    // 5 is 3 records plus 2 aliases, since dbGetNRecords counts both.
    EXPECT_EQ(5, dbGetNRecords(&entry)) << "records and aliases";
    EXPECT_EQ(2, dbGetNAliases(&entry));
    std::vector<std::string> names;
    // Aliases appear in the walk next to their names in sorted order. The star marks the ones
    // dbIsAlias reports.
    for (long s = dbFirstRecord(&entry); !s; s = dbNextRecord(&entry))
        names.push_back(std::string(dbGetRecordName(&entry)) + (dbIsAlias(&entry) ? "*" : ""));
    EXPECT_EQ((std::vector<std::string>{"rec1", "rec1:alias*", "rec2", "rec2:alias*", "vme1"}),
              names) << "sorted by name";

    ASSERT_EQ(0, dbFindRecord(&entry, "rec2"));
    EXPECT_TRUE(dbIsVisibleRecord(&entry)) << "defined with grecord";
    ASSERT_EQ(0, dbFindRecord(&entry, "rec1"));
    EXPECT_FALSE(dbIsVisibleRecord(&entry));
    std::vector<std::string> fields;
    for (long s = dbFirstField(&entry, 1); !s; s = dbNextField(&entry, 1))
        fields.push_back(dbGetFieldName(&entry));
    EXPECT_EQ((std::vector<std::string>{"DESC", "SCAN", "DTYP", "FLNK", "VAL", "INP", "OUTL", "MODE"}),
              fields);

    ASSERT_EQ(0, dbFindRecord(&entry, "rec1.VAL"));
    EXPECT_STREQ("VAL", dbGetFieldName(&entry));
    EXPECT_EQ(6, dbGetFieldIndex(&entry));
    EXPECT_EQ(static_cast<char *>(entry.precnode->precord) + offsetof(tstRecord, val),
              dbGetFieldAddress(&entry));
    EXPECT_EQ(S_dbLib_fieldNotFound, dbFindRecord(&entry, "rec1.NOPE"));
    EXPECT_EQ(S_dbLib_recNotFound, dbFindRecord(&entry, "nope.VAL"));

    const char *pv = "rec2.DESC";
    // dbFindRecordPart stops after the record name and moves the pointer to the rest of the text,
    // here ".DESC", so a caller can go on to parse the field part.
    ASSERT_EQ(0, dbFindRecordPart(&entry, &pv));
    EXPECT_STREQ(".DESC", pv);
    EXPECT_STREQ("rec2", dbGetRecordName(&entry));

    ASSERT_EQ(0, dbFindRecord(&entry, "rec1:alias"));
    EXPECT_TRUE(dbIsAlias(&entry));
    // The info items belong to the real record, so an alias finds them too.
    EXPECT_STREQ("VAL DESC", dbGetInfo(&entry, "autosaveFields")) << "info through the alias";
    ASSERT_EQ(0, dbFindRecord(&entry, "rec1"));
    EXPECT_FALSE(dbIsAlias(&entry));
    EXPECT_STREQ("Monitor 1", dbGetInfo(&entry, "archive"));
    EXPECT_EQ(nullptr, dbGetInfo(&entry, "nope"));
    std::vector<std::string> infos;
    for (long s = dbFirstInfo(&entry); !s; s = dbNextInfo(&entry))
        infos.push_back(dbGetInfoName(&entry));
    EXPECT_EQ((std::vector<std::string>{"autosaveFields", "archive"}), infos);

    ASSERT_EQ(0, dbFindRecord(&entry, "rec1.MODE"));
    EXPECT_EQ(1, dbGetMenuIndex(&entry));
    EXPECT_EQ(2, dbGetMenuIndexFromString(&entry, "Auto"));
    EXPECT_STREQ("Off", dbGetMenuStringFromIndex(&entry, 0));

    ASSERT_EQ(0, dbFindRecord(&entry, "rec1"));
    EXPECT_EQ(3, dbGetNLinks(&entry));
    // Link number 1 is the second entry of link_ind, INP. For a record type whose device link is
    // INP, dbGetDevLink returns the same address.
    ASSERT_EQ(0, dbGetLinkField(&entry, 1));
    EXPECT_STREQ("INP", dbGetFieldName(&entry));
    EXPECT_EQ(DCT_LINK_PV, dbGetLinkType(&entry));
    EXPECT_EQ(static_cast<DBLINK *>(dbGetFieldAddress(&entry)), dbGetDevLink(&entry));
}

TEST_F(DbStatic, DeletingARecordTakesItsAliases)
{
    loadRecordsFixture();
    ASSERT_EQ(0, dbFindRecord(&entry, "rec1"));
    // Deleting rec1 also removes rec1:alias. The counts drop from 5 names with 2 aliases to 3 with
    // 1.
    ASSERT_EQ(0, dbDeleteRecord(&entry));
    EXPECT_EQ(S_dbLib_recNotFound, dbFindRecord(&entry, "rec1"));
    EXPECT_EQ(S_dbLib_recNotFound, dbFindRecord(&entry, "rec1:alias"));
    ASSERT_EQ(0, dbFindRecordType(&entry, "tst"));
    EXPECT_EQ(3, dbGetNRecords(&entry));
    EXPECT_EQ(1, dbGetNAliases(&entry));
}

TEST_F(DbStatic, RedefinitionMergesAndOnceOnlyRefuses)
{
    loadRecordsFixture();
    // A record statement for an existing record of the same type merges into it: VAL changes, and
    // DESC from the first load stays.
    std::string db = write("more.db", "record(tst, rec2) {\n  field(VAL, 7)\n  info(x, y)\n}\n");
    ASSERT_EQ(0, dbLoadRecords(db.c_str(), nullptr));
    EXPECT_EQ("7", get("rec2.VAL"));
    EXPECT_EQ("Text with \"quotes\" and A", get("rec2.DESC")) << "earlier fields stay";

    // With dbRecordsOnceOnly set, the same redefinition is refused, the log names the flag, and
    // VAL keeps the 7 from the merge.
    dbRecordsOnceOnly = 1;
    tstErrlogStart();
    std::string again = write("again.db", "record(tst, rec2) {\n  field(VAL, 8)\n}\n");
    EXPECT_NE(0, dbLoadRecords(again.c_str(), nullptr));
    EXPECT_NE(std::string::npos, tstErrlogText().find("dbRecordsOnceOnly")) << tstErrlogText();
    EXPECT_EQ("7", get("rec2.VAL"));
}

/* ---------------------------------------------------------------------------------------- */
/* Links */

TEST_F(DbStatic, SoftLinkModifiers)
{
    // Each row writes a link text to rec2 and checks the stored type, the PV name, pvlMask and the
    // text read back. Options with a zero bit (NPP, NMS) leave nothing and vanish from the
    // read-back.
    struct Case {
        const char *field, *text;
        short type;
        const char *pvname;
        short mask;
        const char *readBack;
    } cases[] = {
        {"INP", "", CONSTANT, nullptr, 0, ""},
        {"INP", "  ", CONSTANT, nullptr, 0, ""},
        {"INP", "3.14", CONSTANT, nullptr, 0, "3.14"},
        {"INP", "0x10", CONSTANT, nullptr, 0, "0x10"},
        {"INP", "-7", CONSTANT, nullptr, 0, "-7"},
        {"INP", "other", PV_LINK, "other", 0, "other"},
        {"INP", "other.DESC NPP NMS", PV_LINK, "other.DESC", 0, "other.DESC"},
        {"INP", "other PP", PV_LINK, "other", pvlOptPP, "other PP"},
        {"INP", "other CA", PV_LINK, "other", pvlOptCA, "other CA"},
        {"INP", "other CP", PV_LINK, "other", pvlOptCP, "other CP"},
        {"INP", "other CPP", PV_LINK, "other", pvlOptCPP, "other CPP"},
        {"INP", "other MS", PV_LINK, "other", pvlOptMS, "other MS"},
        {"INP", "other MSI", PV_LINK, "other", pvlOptMSI, "other MSI"},
        {"INP", "other MSS", PV_LINK, "other", pvlOptMSS, "other MSS"},
        {"INP", "other CP NPP", PV_LINK, "other", 0, "other"},
        {"INP", "other CP CA", PV_LINK, "other", pvlOptCA, "other CA"},
        {"INP", "other PP CA", PV_LINK, "other", pvlOptPP, "other PP"},
        {"INP", "other MS NMS", PV_LINK, "other", 0, "other"},
        {"INP", "other MSS MS", PV_LINK, "other", pvlOptMSS, "other MSS"},
        {"INP", "  other   PP MSI  ", PV_LINK, "other", pvlOptPP | pvlOptMSI, "other PP MSI"},
        {"OUTL", "other CP MS", PV_LINK, "other", pvlOptMS, "other MS"},
        {"OUTL", "other PP", PV_LINK, "other", pvlOptPP, "other PP"},
        {"FLNK", "other PP MS", PV_LINK, "other", 0, "other"},
        {"FLNK", "other.PROC CA", PV_LINK, "other.PROC", pvlOptCA, "other.PROC CA"},
    };
    loadRecordsFixture();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- \"" + c.text + "\"");
        std::string pv = std::string("rec2.") + c.field;
        ASSERT_EQ(0, dbFindRecord(&entry, pv.c_str()));
        ASSERT_EQ(0, dbPutString(&entry, c.text));
        DBLINK *plink = link(pv);
        EXPECT_EQ(c.type, plink->type);
        if (c.type == PV_LINK) {
            EXPECT_STREQ(c.pvname, plink->value.pv_link.pvname);
            EXPECT_EQ(c.mask, plink->value.pv_link.pvlMask);
        }
        EXPECT_EQ(c.readBack, get(pv));
    }
}

TEST_F(DbStatic, HardwareAddresses)
{
    struct Case {
        const char *dtyp, *text;
        bool ok;
        const char *readBack;
    } cases[] = {
        {"VME", "#C1 S2 @parm", true, "#C1 S2 @parm"},
        {"VME", "#C0x10 S-1", true, "#C16 S-1 @"},
        {"VME", "", true, "#C0 S0 @"},
        {"VME", "#S2 C1", false, nullptr},
        {"VME", "card 1", false, nullptr},
        {"CAMAC", "#B1 C2 N3 A4 F5 @x", true, "#B1 C2 N3 A4 F5 @x"},
        {"CAMAC", "#B1 C2 N3", true, "#B1 C2 N3 A0 F0 @"},
        {"RF", "#R1 M2 D3 E4", true, "#R1 M2 D3 E4"},
        {"AB", "#L1 A2 C3 S4 @p", true, "#L1 A2 C3 S4 @p"},
        {"AB", "#L1 A2 C3 S4 F1 @p", true, "#L1 A2 C3 S4 F1 @p"},
        {"GPIB", "#L4 A12 @ID?", true, "#L4 A12 @ID?"},
        {"BITBUS", "#L1 N2 P3 S4 @q", true, "#L1 N2 P3 S4 @q"},
        {"INST", "@anything at all", true, "@anything at all"},
        {"INST", "no at sign", false, nullptr},
        {"BBGPIB", "#L1 B2 G3 @r", true, "#L1 B2 G3 @r"},
        {"VXI", "#V1 C2 S3 @s", true, "#V1 C2 S3 @s"},
        {"VXI", "#V5 S3 @s", true, "#V5 S3 @s"},
    };
    loadRecordsFixture();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dtyp) + ": \"" + c.text + "\"");
        /* an address of one form does not fit the next device: clear it first */
        ASSERT_EQ(0, dbFindRecord(&entry, "vme1.INP"));
        ASSERT_EQ(0, dbPutString(&entry, ""));
        ASSERT_EQ(0, dbFindRecord(&entry, "vme1.DTYP"));
        ASSERT_EQ(0, dbPutString(&entry, c.dtyp));
        ASSERT_EQ(0, dbFindRecord(&entry, "vme1.INP"));
        std::string before = dbGetString(&entry);
        long status = dbPutString(&entry, c.text);
        if (!c.ok) {
            EXPECT_EQ(S_dbLib_badField, status);
            // A refused address returns S_dbLib_badField and leaves the previous text in place.
            EXPECT_EQ(before, get("vme1.INP")) << "a bad address changes nothing";
            continue;
        }
        ASSERT_EQ(0, status);
        EXPECT_EQ(c.readBack, get("vme1.INP"));
        ASSERT_EQ(0, dbFindRecord(&entry, "vme1.DTYP"));
        devSup *pdev = dbFindDeviceSupport(entry.precordType, c.dtyp);
        // After a good address, the link type is the one the chosen device declares, so the
        // address form follows DTYP and not the text.
        EXPECT_EQ(pdev->link_type, link("vme1.INP")->type);
    }
    ASSERT_EQ(0, dbFindRecord(&entry, "vme1.INP"));
    ASSERT_EQ(0, dbPutString(&entry, ""));
    ASSERT_EQ(0, dbFindRecord(&entry, "vme1.DTYP"));
    ASSERT_EQ(0, dbPutString(&entry, "VME"));
    ASSERT_EQ(0, dbFindRecord(&entry, "vme1.INP"));
    ASSERT_EQ(0, dbPutString(&entry, "#C7 S9 @abc"));
    DBLINK *plink = link("vme1.INP");
    EXPECT_EQ(7, plink->value.vmeio.card);
    EXPECT_EQ(9, plink->value.vmeio.signal);
    EXPECT_STREQ("abc", plink->value.vmeio.parm);
}

TEST_F(DbStatic, DeviceLinkFollowsDtyp)
{
    // In the fixture INP is set before DTYP, yet the link ends up VME_IO with card 3, signal 7 and
    // parm "parm text". The address is parsed again once the device type is known.
    loadRecordsFixture();
    /* in the file INP came before DTYP */
    DBLINK *plink = link("vme1.INP");
    ASSERT_EQ(VME_IO, plink->type);
    EXPECT_EQ(3, plink->value.vmeio.card);
    EXPECT_EQ(7, plink->value.vmeio.signal);
    EXPECT_STREQ("parm text", plink->value.vmeio.parm);

    /* back to soft: the same text is now a PV name */
    ASSERT_EQ(0, dbFindRecord(&entry, "vme1.DTYP"));
    // Back on Soft Channel, the first word of the same text becomes a PV name, "#C3". The rest is
    // not lost: switching to VME again gives back the full "#C3 S7 @parm text".
    ASSERT_EQ(0, dbPutString(&entry, "Soft Channel"));
    EXPECT_EQ(PV_LINK, link("vme1.INP")->type);
    EXPECT_STREQ("#C3", link("vme1.INP")->value.pv_link.pvname);

    /* a device whose form the text does not fit is refused, DTYP unchanged */
    ASSERT_EQ(0, dbFindRecord(&entry, "vme1.DTYP"));
    // INST needs an '@' address, and the current text does not fit that form, so the change is
    // refused and DTYP stays "Soft Channel".
    EXPECT_EQ(S_dbLib_badField, dbPutString(&entry, "INST"));
    EXPECT_EQ("Soft Channel", get("vme1.DTYP"));
    ASSERT_EQ(0, dbFindRecord(&entry, "vme1.DTYP"));
    EXPECT_EQ(0, dbPutString(&entry, "VME"));
    EXPECT_EQ("#C3 S7 @parm text", get("vme1.INP"));

    /* tout has no INP: its OUT is the device link */
    EXPECT_EQ(INST_IO, link("out1.OUT")->type);
    EXPECT_STREQ("port 0 timeout=1", link("out1.OUT")->value.instio.string);
}

/* ---------------------------------------------------------------------------------------- */
/* Broken inputs */

TEST_F(DbStatic, BrokenInputsNameFileLineAndCause)
{
    loadRecordsFixture();
    write("inner.db", "record(tst, \"inc1\") {\n  field(VAL, 1)\n}\ninclude \"nope.db\"\n");
    std::string includer = "path \"" + tmp.string() + "\"\nrecord(tst, a)\ninclude \"inner.db\"\n";
    struct Case {
        const char *name;
        std::string text;
        const char *macros;
        int line;           /* of the error in the file named by where */
        const char *where;  /* file the error is in */
        const char *reason; /* part of the message */
    } cases[] = {
        {"unknown field", "record(tst, a) {\n  field(VAL, 1)\n  field(VALL, 2)\n}\n", nullptr, 3,
         "broken.db", "has no field \"VALL\"; did you mean \"VAL\"?"},
        {"bad menu choice", "record(tst, a) {\n  field(MODE, \"Sideways\")\n}\n", nullptr, 2,
         "broken.db", "\"Sideways\" is not a choice of menu tstMode"},
        {"unterminated string", "record(tst, a) {\n  field(DESC, \"abc)\n}\n", nullptr, 2,
         "broken.db", "unterminated quoted string"},
        {"missing include", includer, nullptr, 4, "inner.db",
         "include file \"nope.db\" not found"},
        {"type clash", "record(tst, a)\nrecord(tout, \"rec1\") {\n}\n", nullptr, 2, "broken.db",
         "record \"rec1\" already exists with type \"tst\"; it cannot be redefined with type "
         "\"tout\""},
        {"undefined macro", "record(tst, a)\nrecord(tst, \"$(P)b\")\n", "Q=1", 2, "broken.db",
         "macro \"P\" is undefined"},
        {"recursive macro", "record(tst, a)\nrecord(tst, \"$(A)\")\n", "A=x$(B),B=$(A)", 2,
         "broken.db", "is defined in terms of itself"},
        {"value too long", "record(tst, a) {\n\n  field(EGU, \"milliamps\")\n}\n", nullptr, 3,
         "broken.db", "too long for EGU: at most 7 characters"},
        {"bad number", "record(tst, a) {\n  field(S, \"12x\")\n}\n", nullptr, 2, "broken.db",
         "\"12x\" is not a valid DBF_SHORT number"},
        {"unknown record type", "record(ao, a)\n", nullptr, 1, "broken.db",
         "record type \"ao\" of record \"a\" is not defined"},
        {"missing parenthesis", "record(tst, a {\n}\n", nullptr, 1, "broken.db",
         "expected ')' after the record name but found '{'"},
        {"unknown statement", "recrod(tst, a)\n", nullptr, 1, "broken.db",
         "unknown statement 'recrod'; did you mean 'record'?"},
        {"bad hardware address", "record(tst, a) {\n  field(DTYP, VME)\n  field(INP, \"C1 S2\")\n}\n",
         nullptr, 3, "broken.db", "expected #C<card> S<signal> @<parm>"},
        {"name too long", "record(tst, \"0123456789012345678901234567890123456789012345678901234567890\")\n",
         nullptr, 1, "broken.db", "the limit is 60"},
        {"noaccess field", "record(tst, a) {\n  field(PVT, 1)\n}\n", nullptr, 2, "broken.db",
         "DBF_NOACCESS"},
        {"bad alias", "alias(nothere, x)\n", nullptr, 1, "broken.db",
         "record \"nothere\" does not exist"},
        {"unexpected character", "record(tst, a) {\n  field(DESC, a*b)\n}\n", nullptr, 2,
         "broken.db", "unexpected character '*'"},
        {"record body not closed", "record(tst, a) {\n  field(VAL, 1)\n", nullptr, 2, "broken.db",
         "or '}' in record \"a\" but found the end of the file"},
    };
    // Each broken file first defines record a, or inc1 through the include, before its error. The
    // count before the loads and the two lookups after each one check that a failed load leaves
    // nothing behind.
    int before = countRecords();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = write("broken.db", c.text);
        tstErrlogStart();
        EXPECT_EQ(-1, dbLoadRecords(file.c_str(), c.macros));
        std::string log = tstErrlogText();
        EXPECT_NE(std::string::npos, log.find("Error: ")) << log;
        EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
        std::string at = std::string(c.where) + "\" line " + std::to_string(c.line) + "\n";
        EXPECT_NE(std::string::npos, log.find(at)) << "wanted ..." << at << " in:\n" << log;
        if (std::string(c.where) != "broken.db") {
            EXPECT_NE(std::string::npos, log.find("included from \"" + file + "\" line 3")) << log;
        }
        /* nothing of the failed file stays: not even the records before the error */
        EXPECT_EQ(before, countRecords());
        EXPECT_EQ(S_dbLib_recNotFound, dbFindRecord(&entry, "a"));
        EXPECT_EQ(S_dbLib_recNotFound, dbFindRecord(&entry, "inc1"));
    }
}

TEST_F(DbStatic, FailedLoadRestoresRecordsItChanged)
{
    loadRecordsFixture();
    // Every statement before the final one changes something: VAL, the INP and DTYP pair, infos,
    // an alias, a new record, a device and a menu. The last record puts 999999 into the short S,
    // which is out of range, so the whole load fails.
    std::string file = write("change.db",
                             "record(tst, rec1) {\n"
                             "  field(VAL, 99)\n"
                             "  field(INP, \"#C1 S2 @x\")\n"
                             "  field(DTYP, VME)\n"
                             "  info(archive, \"changed\")\n"
                             "  info(added, \"x\")\n"
                             "  alias(rec1:second)\n"
                             "}\n"
                             "record(tst, fresh)\n"
                             "device(tst, INST_IO, devLate, \"Late\")\n"
                             "menu(lateMenu) {\n  choice(lateA, \"A\")\n}\n"
                             "record(tst, rec1) {\n"
                             "  field(S, 999999)\n"
                             "}\n");
    EXPECT_EQ(-1, dbLoadRecords(file.c_str(), nullptr));
    // Each change of the failed file is undone: rec1's values, DTYP and infos, the alias, the new
    // record, the menu and the device.
    EXPECT_EQ("3.25", get("rec1.VAL"));
    EXPECT_EQ("rec2.VAL PP MS", get("rec1.INP"));
    EXPECT_EQ("Soft Channel", get("rec1.DTYP"));
    ASSERT_EQ(0, dbFindRecord(&entry, "rec1"));
    EXPECT_STREQ("Monitor 1", dbGetInfo(&entry, "archive"));
    EXPECT_EQ(nullptr, dbGetInfo(&entry, "added"));
    EXPECT_EQ(S_dbLib_recNotFound, dbFindRecord(&entry, "rec1:second"));
    EXPECT_EQ(S_dbLib_recNotFound, dbFindRecord(&entry, "fresh"));
    EXPECT_EQ(nullptr, dbFindMenu(pdbbase, "lateMenu"));
    ASSERT_EQ(0, dbFindRecordType(&entry, "tst"));
    EXPECT_EQ(nullptr, dbFindDeviceSupport(entry.precordType, "Late"));
    ASSERT_EQ(0, dbFindField(&entry, "DTYP"));
    // The DTYP menu is back to 10 choices, so the rejected device() left no trace in the device
    // list.
    EXPECT_EQ(10, dbGetNMenuChoices(&entry));
    /* and the record still takes new values */
    ASSERT_EQ(0, dbFindRecord(&entry, "rec1.INP"));
    // After the rollback the record still accepts a put. "NPP" adds no option, so the read-back is
    // just "rec2".
    EXPECT_EQ(0, dbPutString(&entry, "rec2 NPP"));
    EXPECT_EQ("rec2", get("rec1.INP"));
}

TEST_F(DbStatic, BrokenDefinitions)
{
    struct Case {
        const char *name, *text, *reason;
        int line;
    } cases[] = {
        {"unknown field type", "recordtype(x) {\n  field(A, DBF_FOO) {\n  }\n}\n",
         "unknown field type DBF_FOO for field A", 2},
        {"misspelt field type", "recordtype(x) {\n  field(A, DBF_DUOBLE) {\n  }\n}\n",
         "did you mean DBF_DOUBLE?", 2},
        {"unknown attribute", "recordtype(x) {\n  field(A, DBF_LONG) {\n    promt(\"a\")\n  }\n}\n",
         "unknown field attribute 'promt' for field A; did you mean 'prompt'?", 3},
        {"missing menu", "recordtype(x) {\n  field(A, DBF_MENU) {\n    menu(nothere)\n  }\n}\n",
         "menu nothere of field A is not defined", 3},
        {"string without size", "recordtype(x) {\n  field(A, DBF_STRING) {\n  }\n}\n",
         "field A is DBF_STRING but has no size()", 2},
        {"duplicate field", "recordtype(x) {\n  field(A, DBF_LONG) {\n  }\n  field(A, DBF_LONG) {\n  }\n}\n",
         "field A is defined twice in record type x", 4},
        {"device of unknown type", "device(nothere, CONSTANT, devX, \"X\")\n",
         "record type nothere is not defined", 1},
        {"device with bad link type", "device(tst, VME, devX, \"X\")\n", "unknown link type VME", 1},
        {"bad variable type", "variable(v, float)\n", "the type must be int or double", 1},
        {"odd breaktable", "breaktable(b) {\n 0 0\n 1\n}\n", "odd number of values", 3},
        {"non-monotonic breaktable", "breaktable(b) {\n 0 0\n 5 1\n 3 2\n}\n",
         "raw values must increase", 4},
        {"bad promptgroup", "recordtype(x) {\n  field(A, DBF_LONG) {\n    promptgroup(GUI_NOPE)\n  }\n}\n",
         "unknown prompt group GUI_NOPE", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = write("broken.dbd", c.text);
        tstErrlogStart();
        // Each broken definition file is read into the fixture's loaded base. The read must fail,
        // and neither record type x nor breaktable b may appear, whatever the file defined before
        // its error.
        EXPECT_EQ(-1, dbReadDatabase(&pdbbase, file.c_str(), nullptr, nullptr));
        std::string log = tstErrlogText();
        EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
        EXPECT_NE(std::string::npos, log.find("broken.dbd\" line " + std::to_string(c.line)))
            << log;
        EXPECT_NE(0, dbFindRecordType(&entry, "x"));
        EXPECT_EQ(nullptr, dbFindBrkTable(pdbbase, "b"));
    }
}

TEST_F(DbStatic, LoadRecordsWithoutDefinitions)
{
    // With pdbbase null, dbLoadRecords refuses with a message. dbLoadDatabase of a missing file
    // names that file in its message.
    dbFreeBase(pdbbase);
    pdbbase = nullptr;
    tstErrlogStart();
    EXPECT_EQ(-1, dbLoadRecords(fixture("dbStaticTestRecords.db").c_str(), nullptr));
    EXPECT_NE(std::string::npos, tstErrlogText().find("dbLoadRecords: dbLoadDatabase not called"));
    tstErrlogStart();
    EXPECT_EQ(-1, dbLoadDatabase("no-such-file.dbd", nullptr, nullptr));
    EXPECT_NE(std::string::npos, tstErrlogText().find("cannot open file \"no-such-file.dbd\""));
}

/* ---------------------------------------------------------------------------------------- */
/* Macros and substitution files */

TEST_F(DbStatic, MacrosInDatabaseFiles)
{
    // $(R=r) uses r when R is not given. ${D=default $(P)} has a default that itself expands P, so
    // with P=X: the DESC becomes "default X:".
    std::string file = write("m.db",
                             "record(tst, \"$(P)$(R=r)\") {\n"
                             "  field(DESC, \"${D=default $(P)}\")\n"
                             "  field(VAL, \"$(V)\")\n"
                             "}\n");
    ASSERT_EQ(0, dbLoadRecords(file.c_str(), "P=X:,V=2.5"));
    EXPECT_EQ("default X:", get("X:r.DESC"));
    EXPECT_EQ("2.5", get("X:r.VAL"));
    // Spaces after the commas are allowed. A value in single quotes keeps its comma, so D is "a,
    // b".
    ASSERT_EQ(0, dbLoadRecords(file.c_str(), "P=Y:, R=q, D='a, b', V=1"));
    EXPECT_EQ("a, b", get("Y:q.DESC"));
    /* defaults work without any macro string */
    std::string plain = write("p.db", "record(tst, \"$(N=plain)\")\n");
    ASSERT_EQ(0, dbLoadRecords(plain.c_str(), nullptr));
    EXPECT_EQ(0, dbFindRecord(&entry, "plain"));
}

TEST_F(DbStatic, IncludePathAndDefinitionMacros)
{
    fs::create_directories(tmp / "one");
    fs::create_directories(tmp / "two");
    write("one/a.db", "record(tst, fromOne)\n");
    write("two/b.db", "record(tst, fromTwo)\n");
    write("two/a.db", "record(tst, shadowed)\n");
    // path sets the search list and addpath appends to it. a.db exists in both directories and is
    // read from "one", the first entry, so "shadowed" is never created.
    std::string top = write("top.db", "path \"" + (tmp / "one").string() + "\"\n"
                                      "addpath \"" + (tmp / "two").string() + "\"\n"
                                      "include \"a.db\"\n"
                                      "include \"b.db\"\n");
    ASSERT_EQ(0, dbLoadRecords(top.c_str(), nullptr)) << tstErrlogText();
    EXPECT_EQ(0, dbFindRecord(&entry, "fromOne"));
    EXPECT_EQ(0, dbFindRecord(&entry, "fromTwo"));
    EXPECT_NE(0, dbFindRecord(&entry, "shadowed")) << "the first directory wins";

    /* the path argument and macros of a definition file */
    write("two/defs.dbd", "menu($(M)) {\n  choice($(M)A, \"$(S=a)\")\n}\n");
    // dbReadDatabase takes a colon-separated search path, and its macro string expands $(M) in the
    // definition file. S is unset, so the default "a" is used.
    std::string path = (tmp / "one").string() + ":" + (tmp / "two").string();
    ASSERT_EQ(0, dbReadDatabase(&pdbbase, "defs.dbd", path.c_str(), "M=late"));
    dbMenu *pm = dbFindMenu(pdbbase, "late");
    ASSERT_NE(nullptr, pm);
    EXPECT_STREQ("lateA", pm->papChoiceName[0]);
    EXPECT_STREQ("a", pm->papChoiceValue[0]);
}

TEST_F(DbStatic, SubstitutionFileBothForms)
{
    ASSERT_EQ(0, dbLoadTemplate(fixture("dbStaticTestSets.substitutions").c_str(), nullptr))
        << tstErrlogText();
    struct Case {
        const char *pv, *expected;
    } cases[] = {
        {"MAG:Q1:I.DESC", "Current of MAG:Q1"},
        {"MAG:Q1:I.INP", "MAG:Q1:RAW PP"},
        {"MAG:Q1:I.FLNK", "MAG:Q1:P"},
        {"MAG:Q1:SET.OUT", "@L0 1"},
        {"MAG:Q2:SET.VAL", "2"},
        {"MAG:Q2:P.MODE", "Auto"},
        {"MAG:B3:I.SCAN", "1 second"},
        {"MAG:B3:P.MODE", "Off"},
        {"MAG:B3:SET.OUT", "@L1 3"},
        {"MAG:B4:I.SCAN", "Event"},
        {"MAG:B4:I.DESC", "dipole 4 on L1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, get(c.pv)) << c.pv;
    // 16 counts every name of every record type in the sets of the fixture file, aliases included,
    // as countRecords does.
    EXPECT_EQ(16, countRecords());
}

TEST_F(DbStatic, SubstitutionMacrosFromTheCommand)
{
    std::string db = write("u.db", "record(tst, \"$(SYS):$(N)\") {\n  field(DESC, \"$(WHO)\")\n}\n");
    std::string subs = write("u.substitutions",
                             "file \"u.db\" {\n"
                             "  pattern { N }\n"
                             "  { 1 } { 2 }\n"
                             "}\n"
                             "file u.db {\n"
                             "  { N = 3, WHO = set }\n"
                             "}\n");
    // Macros from the command fill variables that a set does not give, such as SYS and WHO for
    // sets 1 and 2. Set 3's own WHO wins over the command's.
    ASSERT_EQ(0, dbLoadTemplate(subs.c_str(), "SYS=CMD,WHO=command")) << tstErrlogText();
    EXPECT_EQ("command", get("CMD:1.DESC"));
    EXPECT_EQ("command", get("CMD:2.DESC"));
    EXPECT_EQ("set", get("CMD:3.DESC")) << "a set's value wins over the command's";
}

TEST_F(DbStatic, BrokenSubstitutionFiles)
{
    write("u.db", "record(tst, \"$(N)\") {\n  field(VAL, \"$(V)\")\n}\n");
    struct Case {
        // where is either the substitution file and line or, for an undefined macro found while
        // loading the database file, the "loaded by dbLoadTemplate from" text.
        const char *name, *text, *reason, *where;
    } cases[] = {
        {"too few values", "file u.db {\n  pattern { N, V }\n  { a, 1 }\n  { b }\n}\n",
         "this set has 1 values but the pattern names 2 variables", "u.substitutions\" line 4"},
        {"unterminated", "file u.db {\n  { N = \"a, V = 1 }\n}\n", "unterminated quoted string",
         "u.substitutions\" line 2"},
        {"missing equals", "file u.db {\n  { N a }\n}\n", "expected '=' after macro name N",
         "u.substitutions\" line 2"},
        {"undefined macro in a set", "file u.db {\n  { N = a, V = 1 }\n  { N = b }\n}\n",
         "macro \"V\" is undefined", "loaded by dbLoadTemplate from"},
        {"bad value in a set", "file u.db {\n  { N = a, V = 1 }\n  { N = b, V = x }\n}\n",
         "not a valid DBF_DOUBLE number", "u.substitutions\" line 3"},
        {"missing database file", "file nothere.db {\n  { N = a, V = 1 }\n}\n",
         "cannot open file \"nothere.db\"", "u.substitutions\" line 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string subs = write("u.substitutions", c.text);
        tstErrlogStart();
        EXPECT_EQ(-1, dbLoadTemplate(subs.c_str(), nullptr));
        std::string log = tstErrlogText();
        EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
        EXPECT_NE(std::string::npos, log.find(c.where)) << log;
        // The fixture loads no records here, so 0 means that the sets which loaded before the
        // failing one were removed as well.
        EXPECT_EQ(0, countRecords()) << "the sets before the failure are removed too";
    }
}

TEST_F(DbStatic, DeprecatedSetFormWarns)
{
    // The old "name { ... }" set form still loads, with a warning that mentions "deprecated".
    write("u.db", "record(tst, \"$(N)\")\n");
    std::string subs = write("u.substitutions", "file u.db {\n  old { N = a }\n}\n");
    tstErrlogStart();
    ASSERT_EQ(0, dbLoadTemplate(subs.c_str(), nullptr));
    EXPECT_NE(std::string::npos, tstErrlogText().find("deprecated")) << tstErrlogText();
    EXPECT_EQ(0, dbFindRecord(&entry, "a"));
}

/* Several record types, menus and 10,000 records through a substitution file with nested
 * macros; dbl and dbDumpRecord show them. */
TEST_F(DbStatic, RealisticSet)
{
    std::string subs;
    subs += "global { SYS = \"RING\", PORT = \"L0\" }\n";
    subs += "file \"" + fixture("dbStaticTestUnit.db") + "\" {\n";
    subs += "  pattern { SEC, DEV, N, MODE }\n";
    // Each set i goes into section S(i mod 40) as device PS i, and odd i get MODE On. For example,
    // i=1234 lands in S34, i=2005 in S05, and i=1 is On. 2500 sets of the four-record unit file
    // give 10000 names.
    for (int i = 0; i < 2500; i++) {
        char line[160];
        snprintf(line, sizeof line, "  { \"S%02d\", \"$(SYS):$(SEC):PS%04d\", %d, \"%s\" }\n",
                 i % 40, i, i, i % 2 ? "On" : "Off");
        subs += line;
    }
    subs += "}\n";
    std::string file = write("ring.substitutions", subs);
    ASSERT_EQ(0, dbLoadTemplate(file.c_str(), nullptr)) << tstErrlogText();
    EXPECT_EQ(2500 * 4, countRecords());
    ASSERT_EQ(0, dbFindRecordType(&entry, "tout"));
    EXPECT_EQ(2500, dbGetNRecords(&entry));
    // The unit file builds OUT from PORT and N, so set 1234 gives "@L0 1234". Its SEL record links
    // INPB to the P record of the same device.
    EXPECT_EQ("@L0 1234", get("RING:S34:PS1234:SET.OUT"));
    EXPECT_EQ("Current of RING:S39:PS0039", get("RING:S39:PS0039:I.DESC"));
    EXPECT_EQ("On", get("RING:S01:PS0001:P.MODE"));
    EXPECT_EQ("High Signal", get("RING:S05:PS2005:SEL.SELM"));
    EXPECT_EQ("RING:S05:PS2005:P", get("RING:S05:PS2005:SEL.INPB"));

    iocshRegisterCommon();
    // dbl prints one name per line, so 2500 lines means 2500 tout records. The first line being
    // S00:PS0000:SET shows sorted output.
    std::string out = tstCaptureStdout([](void *) { iocshCmd("dbl tout"); }, nullptr);
    EXPECT_EQ(2500, std::count(out.begin(), out.end(), '\n'));
    EXPECT_EQ(0u, out.find("RING:S00:PS0000:SET\n")) << "sorted by name";
    // With a field list, dbl prints each value quoted after the name, separated by ", ".
    out = tstCaptureStdout([](void *) { iocshCmd("dbl tst \"DESC INP\""); }, nullptr);
    EXPECT_NE(std::string::npos,
              out.find("RING:S02:PS0002:I, \"Current of RING:S02:PS0002\", \"RING:S02:PS0002:RAW PP\"\n"))
        << out.substr(0, 400);
    out = tstCaptureStdout([](void *) { iocshCmd("dbDumpRecord pdbbase tout 0"); }, nullptr);
    // At level 0, dbDumpRecord prints only the fields the record sets. Fields left at their
    // defaults are not shown.
    EXPECT_NE(std::string::npos, out.find("record(tout,\"RING:S07:PS0007:SET\") {\n"
                                          "\tfield(DESC,\"Setpoint 7\")\n"
                                          "\tfield(DTYP,\"asynTest\")\n"
                                          "\tfield(OUT,\"@L0 7\")\n}\n"))
        << out.substr(0, 400);
}

/* ---------------------------------------------------------------------------------------- */
/* Shell commands and reports */

TEST_F(DbStatic, ShellCommands)
{
    iocshRegisterCommon();
    // The shell's base pointer is the address of pdbbase, so commands see the base the test frees
    // and reloads.
    EXPECT_EQ(&pdbbase, iocshPpdbbase);
    dbFreeBase(pdbbase);
    pdbbase = nullptr;
    std::string cmd = "dbLoadDatabase dbStaticTest.dbd " + testDir;
    iocshCmd(cmd.c_str());
    ASSERT_NE(nullptr, pdbbase);
    // A base loaded through the shell still needs its record types registered before dbLoadRecords
    // can create records. The entry is then bound to the new base.
    tstRegisterRecordTypes(pdbbase);
    cmd = "dbLoadRecords(\"" + fixture("dbStaticTestRecords.db") + "\")";
    iocshCmd(cmd.c_str());
    dbInitEntry(pdbbase, &entry);
    EXPECT_EQ(0, dbFindRecord(&entry, "rec1"));

    struct Case {
        const char *command, *expected;
    } cases[] = {
        {"dbl", "rec1\nrec2\nvme1\nout1\n"},
        {"dbl tst VAL", "rec1, \"3.25\"\nrec2, \"0\"\nvme1, \"0\"\n"},
        {"dbl tout \"DTYP NOPE\"", "out1, \"asynTest\", \n"},
        {"dbl nothere", "No record type named nothere\n"},
        {"dbDumpMenu pdbbase tstUnit", "menu(tstUnit) {\n\tchoice(tstUnitAmp,\"A\")\n\tchoice(tstUnitVolt,\"V\")\n}\n"},
        {"dbDumpDriver pdbbase", "driver(drvTst)\n"},
        {"dbDumpRecord pdbbase tout 0",
         "record(tout,\"out1\") {\n\tfield(DTYP,\"asynTest\")\n\tfield(OUT,\"@port 0 timeout=1\")\n}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        std::string out = tstCaptureStdout([](void *p) { iocshCmd(static_cast<const char *>(p)); },
                                           const_cast<char *>(c.command));
        EXPECT_EQ(c.expected, out);
    }
    std::string out = tstCaptureStdout([](void *) { iocshCmd("dbDumpRecordType pdbbase tout"); },
                                       nullptr);
    // The counts in the header follow the tout definition: 5 fields, 3 with prompts and 1 link.
    EXPECT_EQ(0u, out.find("name(tout) no_fields(5) no_prompt(3) no_links(1)\n")) << out;
    out = tstCaptureStdout([](void *) { iocshCmd("dbDumpDevice pdbbase tout"); }, nullptr);
    EXPECT_NE(std::string::npos, out.find("name: devToutAsyn")) << out;
    EXPECT_NE(std::string::npos, out.find("link_type: INST_IO")) << out;
    out = tstCaptureStdout([](void *) { iocshCmd("dbDumpRecord pdbbase tst 1"); }, nullptr);
    EXPECT_NE(std::string::npos, out.find("\tinfo(\"archive\",\"Monitor 1\")\n\talias(\"rec1:alias\")\n}"))
        << out;
    EXPECT_NE(std::string::npos, out.find("\tfield(DESC,\"Text with \\\"quotes\\\" and A\")")) << out;
}

TEST_F(DbStatic, RegisterDevicesAndDrivers)
{
    // The tables must outlive the call, because registration keeps their addresses, hence static.
    static dset vme = {4, nullptr, nullptr, nullptr, nullptr};
    static dset stray = {4, nullptr, nullptr, nullptr, nullptr};
    static drvet drv = {2, nullptr, nullptr};
    static const char *const devNames[] = {"devTstVme", "devNowhere"};
    static const dset *const devs[] = {&vme, &stray};
    static const char *const drvNames[] = {"drvTst", "drvNowhere"};
    static drvet *const drvs[] = {&drv, &drv};
    tstErrlogStart();
    // Names absent from every device() or driver() statement are reported and not registered.
    // Known names are stored both in the database entry and in the registry.
    registerDevices(pdbbase, 2, devNames, devs);
    registerDrivers(pdbbase, 2, drvNames, drvs);
    std::string log = tstErrlogText();
    ASSERT_EQ(0, dbFindRecordType(&entry, "tst"));
    EXPECT_EQ(&vme, dbFindDeviceSupport(entry.precordType, "VME")->pdset);
    EXPECT_EQ(&vme, registryDeviceSupportFind("devTstVme"));
    EXPECT_EQ(nullptr, registryDeviceSupportFind("devNowhere"));
    EXPECT_NE(std::string::npos, log.find("device support devNowhere is not named by any device()"))
        << log;
    EXPECT_EQ(&drv, dbFindDriver(pdbbase, "drvTst")->pdrvet);
    EXPECT_EQ(&drv, registryDriverSupportFind("drvTst"));
    EXPECT_NE(std::string::npos, log.find("driver drvNowhere is not named by any driver()")) << log;
    ASSERT_NE(nullptr, registryRecordTypeFind("tst"));
    EXPECT_NE(nullptr, registryRecordTypeFind("tst")->sizeOffset);
}

TEST_F(DbStatic, StatusTextsAreRegistered)
{
    struct Case {
        long status;
        const char *text;
    } cases[] = {
        {S_db_notFound, "Process Variable Not Found"},
        {S_db_badField, "Illegal field value"},
        {S_db_noMemory, "unable to allocate data structure from pool"},
        {S_dbLib_recNotFound, "Record Not Found"},
        {S_dbLib_strLen, "String is too long"},
        {S_dev_noDSET, "Missing device support entry table"},
        {S_drv_noDrvet, "Missing driver support entry table"},
    };
    for (const Case &c : cases) {
        char buf[128];
        // errSymLookup writes the registered text for the status into buf. The check only needs
        // the text to contain the expected words.
        errSymLookup(c.status, buf, sizeof buf);
        EXPECT_NE(nullptr, strstr(buf, c.text)) << buf;
    }
}

} // namespace
