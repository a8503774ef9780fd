// subArray: which elements INDX and NELM select from a source of at most MALM elements.
#include <string>
#include <vector>

#include "arrayTestSupport.h"

namespace {

using Values = std::vector<double>;

class SubArray : public ArrayIoc {
protected:
    // Each test starts the IOC with arraySubArray.db.
    void SetUp() override { start({{"arraySubArray.db", ""}}); }
};

TEST_F(SubArray, SelectsNelmElementsFromIndx)
{
    const Values ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        Values source;
        long indx, nelm;
        Values expected;
        const char *sevr;
    };
    // INDX is the first source element taken and NELM the most taken. For example, INDX 7 with
    // NELM 5 over ten elements gives only 7, 8 and 9, and NORD is 3. INDX 5 over a five-element
    // source finds nothing, so the record is INVALID with UDF set. The last case shows that a
    // later good selection clears that.
    const Case cases[] = {
        {ten, 2, 3, {2, 3, 4}, "NO_ALARM"},
        {ten, 0, 1, {0}, "NO_ALARM"},
        {ten, 0, 10, ten, "NO_ALARM"},
        {ten, 7, 5, {7, 8, 9}, "NO_ALARM"},    // runs off the end of the source
        {ten, 9, 1, {9}, "NO_ALARM"},
        {{0, 1, 2, 3, 4}, 3, 4, {3, 4}, "NO_ALARM"},  // shorter source
        {{0, 1, 2, 3, 4}, 5, 2, {}, "INVALID"},        // nothing there: undefined
        {{0, 1, 2}, 3, 1, {}, "INVALID"},
        {ten, 4, 3, {4, 5, 6}, "NO_ALARM"},             // recovers
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("INDX " + std::to_string(c.indx) + " NELM " + std::to_string(c.nelm));
        // The source is written first, so both following puts select from it.
        ASSERT_EQ(putArray("src", c.source), 0);
        // INDX and NELM are pp: each put processes the record.
        ASSERT_EQ(putLong("sa.INDX", c.indx), 0);
        // The NELM put processes the record again, so the checks see both new settings.
        ASSERT_EQ(putLong("sa.NELM", c.nelm), 0);
        EXPECT_EQ(getArray("sa"), c.expected);
        EXPECT_EQ(getLong("sa.NORD"), long(c.expected.size()));
        EXPECT_EQ(sevrOf("sa"), c.sevr);
        // UDF is 1 exactly when nothing was selected.
        EXPECT_EQ(getLong("sa.UDF"), c.expected.empty() ? 1 : 0);
        if (c.expected.empty()) {
            EXPECT_EQ(statOf("sa"), "UDF");
        }
    }
}

// NELM and INDX are kept inside MALM when the record processes.
TEST_F(SubArray, LimitsFollowMalm)
{
    ASSERT_EQ(putArray("src", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 0);
    EXPECT_EQ(getLong("sa:long.NELM"), 6);  // clamped at initialisation
    processRecord("sa:long");
    EXPECT_EQ(getArray("sa:long"), (Values{1, 2, 3, 4, 5}));

    struct Case {
        long indx, nelm;
        long indxAfter, nelmAfter;
        Values expected;
    };
    // The source is read as at most six elements (indices 0..5), and INDX is clamped to 5. For
    // example, INDX 2 with NELM 7 becomes NELM 6, but only elements 2 to 5 exist, so four values
    // come back.
    const Case cases[] = {
        {0, 6, 0, 6, {0, 1, 2, 3, 4, 5}},
        {6, 2, 5, 2, {5}},
        {100, 100, 5, 6, {5}},
        {2, 7, 2, 6, {2, 3, 4, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("INDX " + std::to_string(c.indx) + " NELM " + std::to_string(c.nelm));
        ASSERT_EQ(putLong("sa:long.INDX", c.indx), 0);
        ASSERT_EQ(putLong("sa:long.NELM", c.nelm), 0);
        EXPECT_EQ(getLong("sa:long.INDX"), c.indxAfter);
        EXPECT_EQ(getLong("sa:long.NELM"), c.nelmAfter);
        EXPECT_EQ(getArray("sa:long"), c.expected);
    }
    // VAL holds six elements of type LONG.
    EXPECT_EQ(addrOf("sa:long.VAL").no_elements, 6);
    EXPECT_EQ(addrOf("sa:long.VAL").field_type, DBF_LONG);
}

TEST_F(SubArray, UndefinedUntilProcessed)
{
    // Before any processing, VAL is empty and the record is INVALID.
    EXPECT_EQ(getArray("sa").size(), 0u);
    EXPECT_EQ(sevrOf("sa"), "INVALID");
    // No input: nothing is ever selected.
    processRecord("sa:const");
    EXPECT_EQ(getLong("sa:const.NORD"), 0);
    EXPECT_EQ(sevrOf("sa:const"), "INVALID");
}

// Display ranges: VAL from HOPR/LOPR, INDX over the source, NELM from one to MALM.
TEST_F(SubArray, DisplayAndControlRanges)
{
    struct Case {
        const char *pv;
        double upper, lower;
    };
    const Case cases[] = {
        {"sa.VAL", 5, -5},
        {"sa.INDX", 9, 0},
        {"sa.NELM", 10, 1},
        {"sa:long.INDX", 5, 0},
        {"sa:long.NELM", 6, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pv);
        dbAddr addr = addrOf(c.pv);
        // The macros lay out the graphic and control blocks in the order dbGetField writes them,
        // ahead of the values.
        struct {
            DBRgrDouble DBRctrlDouble
            double value[10];
        } buf{};
        long options = DBR_GR_DOUBLE | DBR_CTRL_DOUBLE;
        long n = 1;
        ASSERT_EQ(dbGetField(&addr, DBR_DOUBLE, &buf, &options, &n, nullptr), 0);
        EXPECT_EQ(buf.upper_disp_limit, c.upper);
        EXPECT_EQ(buf.lower_disp_limit, c.lower);
        // Each field reports the same range for control as for display.
        EXPECT_EQ(buf.upper_ctrl_limit, c.upper);
        EXPECT_EQ(buf.lower_ctrl_limit, c.lower);
    }
    char units[DB_UNITS_SIZE] = {};
    dbAddr addr = addrOf("sa.VAL");
    long options = DBR_UNITS;
    // With zero elements requested, only the units block is filled.
    long n = 0;
    ASSERT_EQ(dbGetField(&addr, DBR_DOUBLE, units, &options, &n, nullptr), 0);
    EXPECT_STREQ(units, "V");
}

} // namespace
