// The restore line format, on text alone.
#include <gtest/gtest.h>

#include <string>

#include "vexaCaseName.h"
#include "restorePvt.h"

namespace {

// One input line with the file version it is parsed under, the kind expected, and the parts
// expected. Fields past `kind` are compared only for kinds that carry them, and `count` only for
// arrays.
struct ParseCase {
    const char *what;
    std::string line;
    double version;
    restoreLineKind kind;
    std::string chan;
    std::string type;
    std::string string;
    std::string value;
    long count;
};

class ParseLine : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLine, GivesTheParts)
{
    const ParseCase &c = GetParam();
    restoreLine ln;
    restoreParseLine(c.line.c_str(), c.version, &ln);
    EXPECT_EQ(ln.kind, c.kind) << c.what;
    // None and Refused lines carry no parts, so only the kind is checked.
    if (ln.kind == restoreLineNone || ln.kind == restoreLineRefused)
        return;
    EXPECT_EQ(std::string(ln.chan), c.chan) << c.what;
    // A not-connected line carries only its channel name.
    if (ln.kind == restoreLineNotConnected)
        return;
    EXPECT_EQ(std::string(ln.type), c.type) << c.what;
    EXPECT_EQ(std::string(ln.string), c.string) << c.what;
    EXPECT_EQ(std::string(ln.value), c.value) << c.what;
    if (ln.kind == restoreLineArray) {
        EXPECT_EQ(ln.count, c.count) << c.what;
    }
}

// Names sized at the length limit: 75 characters plus ".VAL" make 79 and are accepted, while 76
// plus ".VAL" make 80 and are refused.
const std::string k75(75, 'n');
const std::string k79(79, 'n');

// Version 2.02 lines are blank-separated. The 1.5 cases mark the string with \001, and their type
// comes back as "UNKNOWN". A "waveform" value followed by a word and a number is an array, while
// "waveform" alone stays a plain value.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLine,
    ::testing::Values(
        ParseCase{"field given", "rec:AO.VAL DOUBLE 3.5", 2.02, restoreLineValue, "rec:AO.VAL",
                  "DOUBLE", "", "3.5", 0},
        ParseCase{"VAL added", "rec:AO DOUBLE 3.5", 2.02, restoreLineValue, "rec:AO.VAL",
                  "DOUBLE", "", "3.5", 0},
        ParseCase{"leading blanks", "   rec:AO   DOUBLE   -1e3", 2.02, restoreLineValue,
                  "rec:AO.VAL", "DOUBLE", "", "-1e3", 0},
        ParseCase{"quoted string and number", "rec:MBBO.VAL DBF_ENUM \"On\" 1", 2.02,
                  restoreLineValue, "rec:MBBO.VAL", "DBF_ENUM", "On", "1", 0},
        ParseCase{"quoted string with blanks", "rec:SO.VAL DBF_STRING \"hello world\"", 2.02,
                  restoreLineValue, "rec:SO.VAL", "DBF_STRING", "hello world", "", 0},
        ParseCase{"number after a string is digits only", "r.VAL T \"x\" 12ab", 2.02,
                  restoreLineValue, "r.VAL", "T", "x", "12", 0},
        ParseCase{"carriage return ends the value", "r.VAL DOUBLE 4\r", 2.02, restoreLineValue,
                  "r.VAL", "DOUBLE", "", "4", 0},
        ParseCase{"no type", "r.VAL", 2.02, restoreLineValue, "r.VAL", "", "", "", 0},
        ParseCase{"comment", "# rec:AO DOUBLE 1", 2.02, restoreLineNone},
        ParseCase{"empty", "   ", 2.02, restoreLineNone},
        ParseCase{"not connected", "! rec:AO", 2.02, restoreLineNotConnected, "rec:AO"},
        ParseCase{"not connected, no blank", "!rec:LO.DESC", 2.02, restoreLineNotConnected,
                  "rec:LO.DESC"},
        ParseCase{"array", "rec:WF.VAL DOUBLE waveform count 10", 2.02, restoreLineArray,
                  "rec:WF.VAL", "DOUBLE", "", "waveform", 10},
        ParseCase{"array, two blanks before the count", "rec:WF DOUBLE waveform c  4", 2.02,
                  restoreLineArray, "rec:WF.VAL", "DOUBLE", "", "waveform", 4},
        ParseCase{"waveform without count is a value", "rec:SO DBF_STRING waveform", 2.02,
                  restoreLineValue, "rec:SO.VAL", "DBF_STRING", "", "waveform", 0},
        ParseCase{"old format", "rec:AO\001three\001 3", 1.5, restoreLineValue, "rec:AO.VAL",
                  "UNKNOWN", "three", "3", 0},
        ParseCase{"old format, string only", "rec:SO.VAL \001text here", 1.5, restoreLineValue,
                  "rec:SO.VAL", "UNKNOWN", "text here", "", 0},
        ParseCase{"75 characters take .VAL", k75 + " DOUBLE 1", 2.02, restoreLineValue,
                  k75 + ".VAL", "DOUBLE", "", "1", 0},
        ParseCase{"76 characters leave no room for .VAL", k75 + "n DOUBLE 1", 2.02,
                  restoreLineRefused},
        ParseCase{"79 characters with a field part fit", k79.substr(0, 75) + ".DES DOUBLE 1",
                  2.02, restoreLineValue, k79.substr(0, 75) + ".DES", "DOUBLE", "",
                  "1", 0},
        ParseCase{"80 characters never fit", k79 + ".VAL DOUBLE 1", 2.02, restoreLineRefused},
        ParseCase{"type too long", "r.VAL " + std::string(40, 'T') + " 1", 2.02,
                  restoreLineRefused},
        ParseCase{"value too long", "r.VAL DOUBLE " + std::string(40, '1'), 2.02,
                  restoreLineRefused},
        ParseCase{"string too long", "r.VAL S \"" + std::string(80, 's') + "\"", 2.02,
                  restoreLineRefused}),
    VEXA_CASE_NAME(what));

} // namespace
