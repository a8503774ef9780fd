/*
 * Checks boardLinkSplit against a table of link texts, comparing its part count and each matched
 * field with what the scanf format would give. It then probes null input and the exact boundary
 * where a field fills its buffer.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "boardLink.h"

struct SplitCase {
    const char *text;
    boardLinkNumber kind;
    int parts;
    const char *name;
    long number;
    const char *item;
};

TEST(BoardLink, SplitsAsTheScanfFormatWouldWithinItsFields)
{
    const auto any = boardLinkNumber::anyBase, dec = boardLinkNumber::decimalShort;
    // The rows cover both number kinds, an ignored fourth part, a missing or empty item, a
    // non-numeric number, an empty name and each overflow case. The limits come from the 16-byte
    // name buffer and the 8-byte item buffer below.
    const SplitCase cases[] = {
        {"dac0:3:DATA", any, 3, "dac0", 3, "DATA"},
        {"dac0:0x0c:DATA", any, 3, "dac0", 12, "DATA"},
        {"dac0:010:DATA", any, 3, "dac0", 8, "DATA"},
        {"adc0: -2:CSR", dec, 3, "adc0", -2, "CSR"},
        {"adc0:010:CSR", dec, 3, "adc0", 10, "CSR"},
        {"adc0:5:DATA:extra", dec, 3, "adc0", 5, "DATA"},
        {"adc0:5:", dec, 2, "adc0", 5, ""},
        {"adc0:5", dec, 2, "adc0", 5, ""},
        {"adc0:x:DATA", dec, 1, "adc0", 0, ""},
        {"adc0", dec, 1, "adc0", 0, ""},
        {":5:DATA", dec, 0, "", 0, ""},
        {"", dec, 0, "", 0, ""},
        {"n:40000:DATA", dec, -1, "n", 0, ""},
        {"n:99999999999:DATA", any, -1, "n", 0, ""},
        {"nameThatIsFarTooLongForItsField:1:DATA", any, -1, "", 0, ""},
        {"n:1:ITEMTOOLONG", any, -1, "n", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char name[16] = "", item[8] = "";
        long number = 0;
        EXPECT_EQ(boardLinkSplit(c.text, name, sizeof name, &number, c.kind, item, sizeof item),
                  c.parts);
        // Fields are compared only for the parts the return value says matched, and a -1 row
        // compares none of them.
        if (c.parts > 0) {
            EXPECT_STREQ(name, c.name);
        }
        if (c.parts > 1) {
            EXPECT_EQ(number, c.number);
        }
        if (c.parts > 2) {
            EXPECT_STREQ(item, c.item);
        }
    }
    char name[4], item[4];
    long number;
    EXPECT_EQ(boardLinkSplit(nullptr, name, 4, &number, any, item, 4), 0);
    // Exactly filling a field is fine; one more is not.
    EXPECT_EQ(boardLinkSplit("abc:1:xyz", name, 4, &number, any, item, 4), 3);
    EXPECT_EQ(boardLinkSplit("abcd:1:xyz", name, 4, &number, any, item, 4), -1);
}
