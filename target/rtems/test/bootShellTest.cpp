// The boot program's shell: the call-by-name grammar, and lines dispatched to the IOC shell, to
// functions and to variables found by name.

#include <dlfcn.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "bootShell.h"

using bootShell::Statement;

extern "C" {
/* Symbols the shell finds by name in this program. */
int bootTestFlag = 3;
// Besides being a variable, this name is one the fixture treats as an IOC shell command, so the
// dispatch test can show that an assignment to it is not handed to the IOC shell.
int bootTestSetting = 1;
// Counts calls to both test functions; each shell test sets it to 0 first because it keeps its
// value from one test to the next.
long bootTestCalls = 0;
// Declaring it extern first gives the const external linkage, so it gets a symbol the shell can
// find by name; the shell can read it, but the refusal test expects an assignment to it to be
// turned down.
extern const int bootTestConstant;
const int bootTestConstant = 7;
// Records the integer argument of the last bootTestCreate call; the hex argument 0x10 must show up
// here as 16.
long bootTestInt = 0;
char bootTestText[64] = "";
// The parameter types match the parsed arguments in order (string, integer, string); the text
// keeps "name|desc", which snprintf cuts to 63 characters.
long bootTestCreate(const char *name, long n, const char *desc)
{
    bootTestCalls++;
    bootTestInt = n;
    snprintf(bootTestText, sizeof bootTestText, "%s|%s", name, desc);
    return 0;
}
// Called from a line that holds only its name, which the parser reads as a call with no arguments.
long bootTestNoArgs(void) { return ++bootTestCalls; }
}

namespace {

// Each case parses one line with no symbol lookup; numbers are read as decimal, 0x hex, 0 octal or
// a quoted character, so 0x1F is 31, 017 is 15 and 'a' is 97.
TEST(BootShellParse, Forms)
{
    struct Case {
        const char *line;
        Statement::Kind kind;
        const char *name;
        // The two-character prefix selects which member of the parsed argument is compared.
        std::vector<std::string> args;  // "s:" strings, "i:" integers
        long value;
        const char *error;
    } cases[] = {
        {"createQeb(\"QEB1\", 2, \"t\")", Statement::call, "createQeb", {"s:QEB1", "i:2", "s:t"}, 0, ""},
        {"ip231Create \"dac0\",0,0,\"transparent\"", Statement::call, "ip231Create",
         {"s:dac0", "i:0", "i:0", "s:transparent"}, 0, ""},
        {"  f ( -3 , 0x1F,017,'a' ) ; ", Statement::call, "f", {"i:-3", "i:31", "i:15", "i:97"}, 0, ""},
        {"f(0xFFFFFFFF)", Statement::call, "f", {"i:4294967295"}, 0, ""},
        {"f(\"a\\\"b\\n\")", Statement::call, "f", {"s:a\"b\n"}, 0, ""},
        {"f()", Statement::call, "f", {}, 0, ""},
        {"vexazupaStatus", Statement::call, "vexazupaStatus", {}, 0, ""},
        {"IP231_DRV_DEBUG = 0", Statement::assign, "IP231_DRV_DEBUG", {}, 0, ""},
        {"vexaSubFlag=-2;", Statement::assign, "vexaSubFlag", {}, -2, ""},
        {"", Statement::empty, "", {}, 0, ""},
        {"f(1.5)", Statement::bad, "f", {}, 0, "unusable argument '1.5' (neither an integer nor a string)"},
        {"f(abc)", Statement::bad, "f", {}, 0, "unusable argument 'abc' (neither an integer nor a string)"},
        {"f(\"abc)", Statement::bad, "f", {}, 0, "string without its closing quote"},
        {"f(1,2", Statement::bad, "f", {}, 0, "arguments must be separated by commas"},
        {"f(1 2)", Statement::bad, "f", {}, 0, "arguments must be separated by commas"},
        {"f(1,)", Statement::bad, "f", {}, 0, "argument missing"},
        {"f(1,2,3,4,5,6,7,8,9,10,11)", Statement::bad, "f", {}, 0, "more than 10 arguments"},
        {"x = y", Statement::bad, "x", {}, 0, "unusable argument 'y' (neither an integer nor a string)"},
        {"x = 1 2", Statement::bad, "x", {}, 0, "unexpected text after the value"},
        {"f(1) g", Statement::bad, "f", {}, 0, "unexpected text after the call"},
        {"9lives(1)", Statement::bad, "", {}, 0, "a line must start with a name"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        Statement st = bootShell::parse(c.line);
        EXPECT_EQ(st.kind, c.kind);
        EXPECT_EQ(st.name, c.name);
        EXPECT_EQ(st.error, c.error);
        // The value is compared only for assignments; the table's 0 for other kinds means nothing.
        if (c.kind == Statement::assign) {
            EXPECT_EQ(st.value, c.value);
        }
        if (c.kind != Statement::call)
            continue;
        // ASSERT ends the whole test on a count mismatch, so the loop below never indexes past the
        // parsed arguments.
        ASSERT_EQ(st.args.size(), c.args.size());
        for (size_t i = 0; i < c.args.size(); i++) {
            const std::string &want = c.args[i];
            // rfind from position 0 matches only at the start, so this is a prefix test.
            if (want.rfind("s:", 0) == 0) {
                EXPECT_TRUE(st.args[i].isString);
                EXPECT_EQ(st.args[i].text, want.substr(2));
            } else {
                EXPECT_FALSE(st.args[i].isString);
                // std::stol must hold 4294967295 from the 0xFFFFFFFF case, so this relies on a
                // 64-bit long.
                EXPECT_EQ(st.args[i].number, std::stol(want.substr(2)));
            }
        }
    }
}

// The shell gets three callbacks: a symbol lookup across the whole program through dlsym, a test
// for which names are IOC shell commands, and a sink that records each line handed to the IOC
// shell.
struct ShellFixture : ::testing::Test {
    std::vector<std::string> iocshLines;
    bootShell::Shell shell{bootShell::Object{
        [](const char *name) { return dlsym(RTLD_DEFAULT, name); },
        [](const char *name) {
            return std::string(name) == "dbLoadRecords" || std::string(name) == "bootTestSetting";
        },
        [this](const char *line) { iocshLines.push_back(line); }}};
};

// Two bootTestCreate calls and one bootTestNoArgs call bring bootTestCalls to 3; the second call
// leaves 16 and "QEB2|x y"; only the dbLoadRecords line reaches the IOC shell.
TEST_F(ShellFixture, LinesGoToTheIocShellToFunctionsAndToVariables)
{
    bootTestCalls = 0;
    // Empty stderr afterwards shows that none of these lines, the comment included, was reported.
    vexaCaptureStderr();
    EXPECT_TRUE(shell.runLine("dbLoadRecords(\"db/x.db\", \"P=A\")"));
    EXPECT_TRUE(shell.runLine("bootTestCreate(\"QEB1\", 2, \"desc\")"));
    EXPECT_TRUE(shell.runLine("bootTestCreate \"QEB2\",0x10,\"x y\""));
    EXPECT_TRUE(shell.runLine("bootTestFlag = 0"));
    EXPECT_TRUE(shell.runLine("bootTestSetting = 9"));  // also a command: an assignment wins
    EXPECT_TRUE(shell.runLine("# a comment(1)"));
    EXPECT_TRUE(shell.runLine("bootTestNoArgs"));
    EXPECT_EQ(vexaGetCapturedStderr(), "");
    vexaCaptureStdout();
    // A bare name that is a variable rather than a function prints its value in decimal and hex.
    EXPECT_TRUE(shell.runLine("bootTestConstant"));
    EXPECT_EQ(vexaGetCapturedStdout(), "bootTestConstant = 7 (0x7)\n");
    ASSERT_EQ(iocshLines.size(), 1u);
    EXPECT_EQ(iocshLines[0], "dbLoadRecords(\"db/x.db\", \"P=A\")");
    EXPECT_EQ(bootTestCalls, 3);
    EXPECT_EQ(bootTestInt, 16);
    EXPECT_STREQ(bootTestText, "QEB2|x y");
    EXPECT_EQ(bootTestFlag, 0);
    EXPECT_EQ(bootTestSetting, 9);
    // Only "exit" returns false, which tells the caller to stop reading lines.
    EXPECT_FALSE(shell.runLine("exit"));
}

// Each refused line still returns true, and its message puts the location passed as the second
// argument after the "vexaBoot: " prefix.
TEST_F(ShellFixture, UnusableLinesAreReportedAndNothingRuns)
{
    bootTestCalls = 0;
    // The known starting value lets the final checks prove that no refused assignment wrote
    // anything.
    bootTestFlag = 3;
    struct Case {
        const char *line, *message;
    } cases[] = {
        {"noSuchFunction(1)", "vexaBoot: t line 1: unknown name 'noSuchFunction'; line not run\n"},
        {"bootTestCreate(1.5)",
         "vexaBoot: t line 1: bootTestCreate: unusable argument '1.5' (neither an integer nor a "
         "string); line not run\n"},
        {"bootTestFlag(1)", "vexaBoot: t line 1: 'bootTestFlag' is not a function; line not run\n"},
        {"bootTestCreate = 4",
         "vexaBoot: t line 1: 'bootTestCreate' is not a variable that can be set; line not run\n"},
        {"bootTestConstant = 4",
         "vexaBoot: t line 1: 'bootTestConstant' is not a variable that can be set; line not run\n"},
        {"bootTestFlag = 0x100000000",
         "vexaBoot: t line 1: value for 'bootTestFlag' does not fit an int; line not run\n"},
    };
    for (auto &c : cases) {
        vexaCaptureStderr();
        // 0x100000000 is 4294967296, above the int range named in the expected message.
        EXPECT_TRUE(shell.runLine(c.line, "t line 1"));
        EXPECT_EQ(vexaGetCapturedStderr(), c.message);
    }
    EXPECT_EQ(bootTestCalls, 0);
    EXPECT_EQ(bootTestFlag, 3);
    EXPECT_EQ(bootTestConstant, 7);
}

} // namespace
