/*
 * Drives the whole shell through iocsh and iocshCmd with stdout and stderr sent to a file, then
 * checks what was printed, what registered test commands received and what files were written. The
 * fixture registers the common set, a three-argument command and two variables before each test,
 * and sets TESTDIR and OUTDIR for scripts to expand. Test commands record their calls in
 * file-level globals such as seen, which SetUp resets, so each expectation reads the last call.
 * Several tests call iocshFree or re-register names, which is why every test registers afresh.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "testTemp.h"
#include "vexaCaseName.h"
#include "iocsh.h"

namespace fs = std::filesystem;

namespace {

/* Readable, stable and distinct test names: the line with blanks made '_' and every other
 * punctuation character spelled out. */
std::string caseName(const char *line)
{
    static const struct {
        char c;
        const char *word;
    } words[] = {{'"', "DQ"}, {'\'', "SQ"}, {'\\', "BS"}, {'<', "LT"}, {'>', "GT"},
                 {'(', "LP"}, {')', "RP"}, {',', "CM"}, {'#', "HASH"}, {'$', "DOLLAR"},
                 {'{', "LB"}, {'}', "RB"}, {'\t', "TAB"}, {'\r', "CR"}};
    std::string name;
    for (const char *p = line; *p; p++) {
        if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-' || *p == '=') {
            name += *p;
            continue;
        }
        const char *word = "_";
        for (auto &w : words)
            if (w.c == *p)
                word = w.word;
        name += word;
    }
    return name.empty() ? "empty" : name;
}

/* What the test command saw on its last call. */
struct Seen {
    // -99 marks a field that no call has written since the last reset.
    int calls = 0;
    int count = -99;
    double ratio = -99;
    std::string name;
    bool nameMissing = false;
} seen;

const iocshArg testArg0 = {"count", iocshArgInt};
const iocshArg testArg1 = {"ratio", iocshArgDouble};
const iocshArg testArg2 = {"long name", iocshArgString};
const iocshArg *const testArgs[] = {&testArg0, &testArg1, &testArg2};
const iocshFuncDef testArgsDef = {"testArgs", 3, testArgs};
void testArgsFunc(const iocshArgBuf *args)
{
    seen.calls++;
    seen.count = args[0].ival;
    seen.ratio = args[1].dval;
    seen.nameMissing = args[2].sval == nullptr;
    // A missing string argument arrives as a null sval; nameMissing keeps that apart from an empty
    // word, which arrives as "".
    seen.name = args[2].sval ? args[2].sval : "";
}

int testIntVar = 7;
double testDoubleVar = 1.5;
// The all-null last entry ends the table.
const iocshVarDef testVars[] = {
    {"testIntVar", iocshArgInt, &testIntVar},
    {"testDoubleVar", iocshArgDouble, &testDoubleVar},
    {nullptr, iocshArgInt, nullptr},
};

/* Runs fn with stdout and stderr going to one file, and returns what was written. */
std::string captureOutput(const fs::path &file, const std::function<void()> &fn)
{
    // Flushing before the swap keeps earlier buffered text out of the file, and flushing after fn
    // gets everything fn printed into the file before descriptors 1 and 2 are restored from the
    // saved duplicates. O_TRUNC makes each capture start from an empty file.
    std::fflush(stdout);
    std::fflush(stderr);
    int saved1 = dup(1), saved2 = dup(2);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved1, 1);
    dup2(saved2, 2);
    close(saved1);
    close(saved2);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string readFile(const fs::path &file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/* Every expected line appears in output, in this order. */
void expectLinesInOrder(const std::string &output, const std::vector<std::string> &expected)
{
    // Matches expected as a subsequence: other lines may come between, and each expected line
    // takes the first later line equal to it. With output a, x, b and expected {a, b}, next ends
    // at 2 and the check passes; with expected {b, a} it stops at 1 and reports a as missing.
    std::istringstream in(output);
    std::string line;
    size_t next = 0;
    while (next < expected.size() && std::getline(in, line))
        if (line == expected[next])
            next++;
    EXPECT_EQ(next, expected.size())
        << "missing line: \"" << (next < expected.size() ? expected[next] : "") << "\"\n"
        << "output was:\n" << output;
}

class Iocsh : public testing::Test {
protected:
    // scratch must be declared before dir, since members are built in declaration order and dir is
    // taken from scratch.path().
    VexaScratchDir scratch{"iocshTest"};
    const fs::path dir = scratch.path();

    void SetUp() override
    {
        seen = Seen{};
        testIntVar = 7;
        testDoubleVar = 1.5;
        // Registering in every SetUp undoes iocshFree calls and replacements made by earlier
        // tests; the two variables are reset because tests change them.
        iocshRegisterCommon();
        iocshRegister(&testArgsDef, testArgsFunc);
        iocshRegisterVariable(testVars);
        setenv("TESTDIR", VEXA_TEST_DIR, 1);
        setenv("OUTDIR", dir.c_str(), 1);
    }

    std::string run(const char *cmd)
    {
        // Each call overwrites out.txt, so the returned text holds only this command's output.
        return captureOutput(dir / "out.txt", [&] { iocshCmd(cmd); });
    }
    fs::path write(const char *name, const std::string &text)
    {
        return scratch.write(name, text);
    }
};

TEST_F(Iocsh, ScriptRunsEveryKindOfLineAndGoesOnAfterErrors)
{
    int status = 0;
    std::string out = captureOutput(dir / "out.txt", [&] {
        status = iocsh(VEXA_TEST_DIR "/script.cmd");
    });
    // A script still returns 0 after lines that fail; each error is reported with the script name
    // and line number, and the next line runs.
    EXPECT_EQ(status, 0);
    const std::string testDir = VEXA_TEST_DIR;
    // Script lines, comments included, are echoed before they run, and so are the lines of an
    // included script.
    expectLinesInOrder(out, {
        "# fixture: one of each kind of line",
        "epicsEnvSet GREETING hello",
        "echo \"hello world\"",
        "hello world",
        "echo hello-braces",
        "hello-braces",
        "< " + testDir + "/include.cmd",
        "echo \"in include\"",
        "in include",
        "exit",
        "echo first > " + dir.string() + "/redir.txt",
        "testArgs(0x10, 2.5, \"a string\")",
        "var testIntVar 42",
        "testIntVar = 42",
        "help testArgs",
        "testArgs count ratio 'long name'",
        "script.cmd line 12: Command nosuchCommand not found.",
        "script.cmd line 13: Illegal integer `12abc'",
        "script.cmd line 14: Illegal double `notadouble'",
        "script.cmd line 15: Unbalanced quote.",
        "script.cmd line 16: Can't open " + testDir + "/missing.cmd: No such file or directory",
        "script.cmd line 18: Line not run: its macros could not be expanded.",
        "echo done",
        "done",
    });
    // exit ends only the included script
    EXPECT_EQ(out.find("after exit in include"), std::string::npos) << out;
    // redirected output went to the file only
    EXPECT_EQ(readFile(dir / "redir.txt"), "first\nsecond\n");
    // The command line naming redir.txt is echoed, but the word first must not appear on a line of
    // its own.
    EXPECT_EQ(out.find("\nfirst\n"), std::string::npos) << out;
    // the good call ran once, the bad ones not at all
    EXPECT_EQ(seen.calls, 1);
    // 0x10 in the script arrives as 16.
    EXPECT_EQ(seen.count, 16);
    EXPECT_DOUBLE_EQ(seen.ratio, 2.5);
    EXPECT_EQ(seen.name, "a string");
    EXPECT_EQ(testIntVar, 42);
}

TEST_F(Iocsh, MissingScriptIsReportedWithNonZeroStatus)
{
    int status = 0;
    std::string out = captureOutput(dir / "out.txt", [&] {
        status = iocsh((dir / "absent.cmd").c_str());
    });
    // A script that can't be opened makes iocsh return -1 and print the open failure.
    EXPECT_EQ(status, -1);
    EXPECT_NE(out.find("Can't open " + (dir / "absent.cmd").string()), std::string::npos) << out;
}

TEST_F(Iocsh, ScriptIncludingItselfStopsWithAMessage)
{
    auto self = write("self.cmd", "< $(OUTDIR)/self.cmd\n");
    std::string out = captureOutput(dir / "out.txt", [&] { iocsh(self.c_str()); });
    EXPECT_NE(out.find("self.cmd line 1: Can't open"), std::string::npos) << out;
    EXPECT_NE(out.find("nested deeper"), std::string::npos);
}

struct ArgCase {
    const char *line;
    int calls;
    int count;
    double ratio;
    const char *name; // nullptr: the argument was missing
    const char *message;
};
void PrintTo(const ArgCase &c, std::ostream *os) { *os << caseName(c.line); }


class IocshArgs : public Iocsh, public testing::WithParamInterface<ArgCase> {};

TEST_P(IocshArgs, ConvertsWords)
{
    const auto &c = GetParam();
    std::string out = run(c.line);
    EXPECT_EQ(seen.calls, c.calls) << c.line << "\n" << out;
    // seen.calls stays 0 when conversion fails, so the other fields are compared only when a call
    // was expected.
    if (c.calls) {
        EXPECT_EQ(seen.count, c.count) << c.line;
        EXPECT_DOUBLE_EQ(seen.ratio, c.ratio) << c.line;
        EXPECT_EQ(seen.nameMissing, c.name == nullptr) << c.line;
        if (c.name) {
            EXPECT_EQ(seen.name, c.name) << c.line;
        }
    }
    // The whole output must equal the message plus a newline, so nothing else may be printed, on
    // failure or on success.
    if (c.message)
        EXPECT_EQ(out, std::string(c.message) + "\n") << c.line;
    else
        EXPECT_EQ(out, "") << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, IocshArgs,
    testing::Values(
        ArgCase{"testArgs 12 0.5 abc", 1, 12, 0.5, "abc", nullptr},
        ArgCase{"testArgs(0x1f,-1e3,\"x y\")", 1, 31, -1000, "x y", nullptr},
        ArgCase{"testArgs 010", 1, 8, 0.0, nullptr, nullptr},
        ArgCase{"testArgs -0x10 3", 1, -16, 3.0, nullptr, nullptr},
        ArgCase{"testArgs 0xFFFFFFFF", 1, -1, 0.0, nullptr, nullptr},
        ArgCase{"testArgs", 1, 0, 0.0, nullptr, nullptr},
        ArgCase{"testArgs '' '' ''", 1, 0, 0.0, "", nullptr},
        ArgCase{"testArgs 1 2 three four five", 1, 1, 2.0, "three", nullptr},
        ArgCase{"testArgs 1.5", 0, 0, 0, nullptr, "Illegal integer `1.5'"},
        ArgCase{"testArgs 99999999999", 0, 0, 0, nullptr, "Illegal integer `99999999999'"},
        ArgCase{"testArgs 08", 0, 0, 0, nullptr, "Illegal integer `08'"},
        ArgCase{"testArgs 1 2x", 0, 0, 0, nullptr, "Illegal double `2x'"},
        ArgCase{"testArgs \"1", 0, 0, 0, nullptr, "Unbalanced quote."},
        ArgCase{"testArgs 1\\", 0, 0, 0, nullptr, "Unbalanced backslash."},
        ArgCase{"testArgs >", 0, 0, 0, nullptr, "Illegal redirection."},
        ArgCase{"TestArgs 1", 0, 0, 0, nullptr, "Command TestArgs not found."}),
    VEXA_CASE_NAME(line));

/* Commands with the other argument types. */
std::vector<std::string> argvSeen;
char *persistentSeen = nullptr;
// Starts non-null so that a null stored by the command can be told apart from no call at all.
void *pdbbaseSeen = reinterpret_cast<void *>(1);

const iocshArg argvArg0 = {"words", iocshArgArgv};
const iocshArg *const argvArgs[] = {&argvArg0};
const iocshFuncDef argvDef = {"testArgv", 1, argvArgs};
void argvFunc(const iocshArgBuf *args)
{
    argvSeen.clear();
    for (int i = 0; i < args[0].aval.ac; i++)
        argvSeen.emplace_back(args[0].aval.av[i]);
    // av holds ac words starting with the command name, followed by a null pointer.
    EXPECT_EQ(args[0].aval.av[args[0].aval.ac], nullptr);
}

const iocshArg persistentArg0 = {"keep", iocshArgPersistentString};
const iocshArg *const persistentArgs[] = {&persistentArg0};
const iocshFuncDef persistentDef = {"testPersistent", 1, persistentArgs};
void persistentFunc(const iocshArgBuf *args) { persistentSeen = args[0].sval; }

const iocshArg pdbbaseArg0 = {"pdbbase", iocshArgPdbbase};
const iocshArg *const pdbbaseArgs[] = {&pdbbaseArg0};
const iocshFuncDef pdbbaseDef = {"testPdbbase", 1, pdbbaseArgs};
void pdbbaseFunc(const iocshArgBuf *args) { pdbbaseSeen = args[0].vval; }

TEST_F(Iocsh, ArgvArgumentGetsTheWordsFromTheCommandOn)
{
    iocshRegister(&argvDef, argvFunc);
    run("testArgv a 'b c' d");
    EXPECT_EQ(argvSeen, (std::vector<std::string>{"testArgv", "a", "b c", "d"}));
    run("testArgv");
    EXPECT_EQ(argvSeen, (std::vector<std::string>{"testArgv"}));
}

TEST_F(Iocsh, PersistentStringOutlivesTheLine)
{
    iocshRegister(&persistentDef, persistentFunc);
    run("testPersistent kept");
    ASSERT_NE(persistentSeen, nullptr);
    run("testPersistent other");
    // The second call replaced the pointer, so the text seen is the newer word.
    EXPECT_STREQ(persistentSeen, "other");
    // The string outlives the call and is released here by the test with std::free.
    std::free(persistentSeen);
    run("testPersistent");
    EXPECT_EQ(persistentSeen, nullptr);
}

TEST_F(Iocsh, PdbbaseArgumentPassesTheLoadedDatabase)
{
    iocshRegister(&pdbbaseDef, pdbbaseFunc);
    // Three states are tried: no pointer to a database pointer, a pointer to null, and a pointer
    // to a loaded base; the word typed after the command plays no part in the value passed. The
    // saved pointer is put back at the end for other tests.
    struct dbBase **savedPpdbbase = iocshPpdbbase;

    iocshPpdbbase = nullptr;
    run("testPdbbase pdbbase");
    EXPECT_EQ(pdbbaseSeen, nullptr);

    struct dbBase *none = nullptr;
    iocshPpdbbase = &none;
    // Reset so the next null shows the call stored it.
    pdbbaseSeen = reinterpret_cast<void *>(1);
    run("testPdbbase");
    EXPECT_EQ(pdbbaseSeen, nullptr);

    int fake;
    struct dbBase *loaded = reinterpret_cast<struct dbBase *>(&fake);
    iocshPpdbbase = &loaded;
    run("testPdbbase anything");
    EXPECT_EQ(pdbbaseSeen, &fake);

    iocshPpdbbase = savedPpdbbase;
}

int replacedCalls = 0;
void replacementFunc(const iocshArgBuf *) { replacedCalls++; }
// Same name as testArgs but no arguments, so once it is registered, help for testArgs shows only
// the bare name.
const iocshFuncDef replacementDef = {"testArgs", 0, nullptr};

TEST_F(Iocsh, LaterRegistrationReplacesEarlier)
{
    iocshRegister(&replacementDef, replacementFunc);
    run("testArgs 1 2 3");
    EXPECT_EQ(replacedCalls, 1);
    // The earlier function is no longer called; SetUp registers testArgsFunc again for later
    // tests.
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(run("help testArgs"), "testArgs\n");
}

TEST_F(Iocsh, VarShowsAndSetsVariables)
{
    struct Case {
        const char *line;
        const char *output;
    } cases[] = {
        {"var testIntVar", "testIntVar = 7\n"},
        {"var testIntVar 0x20", ""},
        {"var testIntVar", "testIntVar = 32\n"},
        {"var testIntVar bad", "Invalid integer value. Var testIntVar not changed.\n"},
        {"var testIntVar", "testIntVar = 32\n"},
        {"var testDoubleVar -2.25", ""},
        {"var testDoubleVar", "testDoubleVar = -2.25\n"},
        {"var testDoubleVar x", "Invalid double value. Var testDoubleVar not changed.\n"},
        {"var noSuchVar", "noSuchVar -- no such variable.\n"},
        {"var noSuchVar 1", "noSuchVar -- no such variable.\n"},
        {"var", "testDoubleVar = -2.25\ntestIntVar = 32\n"},
    };
    // Cases run in order and build on each other: 0x20 sets 32, a refused value leaves 32 in
    // place, and a bare var lists the two variables with testDoubleVar first. An unknown name gets
    // the same message with or without a value.
    for (auto &c : cases)
        EXPECT_EQ(run(c.line), c.output) << c.line;
    EXPECT_EQ(testIntVar, 32);
    EXPECT_DOUBLE_EQ(testDoubleVar, -2.25);
}

TEST_F(Iocsh, HelpShowsUsageOfMatchingCommands)
{
    struct Case {
        const char *line;
        const char *output;
    } cases[] = {
        {"help echo", "echo string\n"},
        {"help cd", "cd 'directory name'\n"},
        {"help help", "help [command ...]\n"},
        {"help var", "var [variable [value]]\n"},
        {"help epicsEnvS*", "epicsEnvSet name value\nepicsEnvShow [name]\n"},
        {"help pw? exit", "pwd\nexit\n"},
        {"help nothingLikeThis", ""},
    };
    // Patterns may use '*' and '?', several may follow help, argument names with blanks are shown
    // in single quotes, and no match prints nothing.
    for (auto &c : cases)
        EXPECT_EQ(run(c.line), c.output) << c.line;
}

TEST_F(Iocsh, HelpWithoutArgumentsListsEveryCommand)
{
    std::string out = run("help");
    for (const char *name : {"help", "var", "exit", "echo", "epicsEnvSet", "epicsEnvShow",
                             "epicsParamShow", "epicsThreadSleep", "epicsThreadShowAll",
                             "epicsMutexShowAll", "errlogInit", "generalTimeReport", "cd",
                             "pwd", "testArgs"})
        EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_LT(line.size(), 80u) << line;
}

TEST_F(Iocsh, EchoTranslatesEscapesAndEnvironmentExpands)
{
    setenv("IOCSH_TEST_WORD", "expanded", 1);
    struct Case {
        const char *line;
        const char *output;
    } cases[] = {
        {"echo \"a\\tb\"", "a\tb\n"},
        {"echo 'quote \\\" inside'", "quote \" inside\n"},
        {"echo", "\n"},
        {"echo one two", "one\n"},
        {"echo $(IOCSH_TEST_WORD)", "expanded\n"},
        {"echo \"${IOCSH_TEST_WORD} twice $(IOCSH_TEST_WORD)\"", "expanded twice expanded\n"},
        {"  # a comment from the keyboard is not echoed", ""},
        {"", ""},
        {"exit", ""},
    };
    // Escapes are translated, including a backslash-quote inside single quotes; $(NAME) and
    // ${NAME} expand even inside double quotes; a comment, an empty line and exit given through
    // iocshCmd print nothing.
    for (auto &c : cases)
        EXPECT_EQ(run(c.line), c.output) << c.line;
}

TEST_F(Iocsh, EnvironmentCommandsSetAndCheckArguments)
{
    EXPECT_EQ(run("epicsEnvSet IOCSH_TEST_SET \"some value\""), "");
    ASSERT_NE(getenv("IOCSH_TEST_SET"), nullptr);
    EXPECT_STREQ(getenv("IOCSH_TEST_SET"), "some value");
    EXPECT_EQ(run("epicsEnvSet"), "Missing environment variable name argument.\n");
    EXPECT_EQ(run("epicsEnvSet IOCSH_TEST_SET"), "Missing environment variable value argument.\n");
    EXPECT_NE(run("epicsEnvShow IOCSH_TEST_SET").find("some value"), std::string::npos);
}

TEST_F(Iocsh, RedirectionsSendOutputToFiles)
{
    const std::string d = dir.string();
    // '>' truncates and '>>' appends, with the space after '>' optional. 2> takes what the command
    // writes to stderr, as the var error message shows, and a file that can't be opened is
    // reported on the captured streams.
    EXPECT_EQ(run(("echo one > " + d + "/o.txt").c_str()), "");
    EXPECT_EQ(run(("echo two >> " + d + "/o.txt").c_str()), "");
    EXPECT_EQ(readFile(dir / "o.txt"), "one\ntwo\n");
    EXPECT_EQ(run(("echo three >" + d + "/o.txt").c_str()), "");
    EXPECT_EQ(readFile(dir / "o.txt"), "three\n");
    EXPECT_EQ(run(("var noSuchVar 2> " + d + "/e.txt").c_str()), "");
    EXPECT_EQ(readFile(dir / "e.txt"), "noSuchVar -- no such variable.\n");
    EXPECT_EQ(run("echo x > /nonexistent-dir/o.txt"),
              "Can't open \"/nonexistent-dir/o.txt\": No such file or directory.\n");
    // the standard streams are back afterwards
    EXPECT_EQ(run("echo back"), "back\n");
}

TEST_F(Iocsh, IncludeWithOutputRedirectionCapturesTheWholeScript)
{
    auto inc = write("inc.cmd", "echo 'from include'\n");
    const std::string d = dir.string();
    // Redirecting an include sends both the echoed lines of the included script and their output
    // to one file.
    EXPECT_EQ(run(("< " + inc.string() + " > " + d + "/all.txt").c_str()), "");
    EXPECT_EQ(readFile(dir / "all.txt"), "echo 'from include'\nfrom include\n");
}

std::string readStdinGot;
const iocshFuncDef readStdinDef = {"testReadStdin", 0, nullptr};
void readStdinFunc(const iocshArgBuf *)
{
    char buf[64] = "";
    // Reads at most one line of up to 63 characters; '(nothing)' records end of input or a read
    // error.
    readStdinGot = std::fgets(buf, sizeof buf, stdin) ? buf : "(nothing)";
}

TEST_F(Iocsh, CommandInputCanComeFromAFile)
{
    auto data = write("data.txt", "line from file\nsecond line\n");
    iocshRegister(&readStdinDef, readStdinFunc);
    run(("testReadStdin < " + data.string()).c_str());
    // Only the first line of data.txt is consumed.
    EXPECT_EQ(readStdinGot, "line from file\n");
}

TEST_F(Iocsh, SystemCommandRunsTheCommandInterpreter)
{
    // Registers system only where a command processor exists, which this test relies on. A bare
    // system prints nothing.
    iocshSystemCommand();
    EXPECT_EQ(run("help system"), "system 'command string'\n");
    const std::string d = dir.string();
    run(("system \"echo ran > " + d + "/sys.txt\"").c_str());
    EXPECT_EQ(readFile(dir / "sys.txt"), "ran\n");
    EXPECT_EQ(run("system"), "");
}

int hookCalls = 0;
const iocshFuncDef hookDef = {"testFromHook", 0, nullptr};
void hookCommand(const iocshArgBuf *) {}
void testHook(void)
{
    hookCalls++;
    iocshRegister(&hookDef, hookCommand);
}

TEST_F(Iocsh, CommonHookJoinsTheCommonCommands)
{
    iocshFree();
    hookCalls = 0;
    iocshRegisterCommonHook(testHook); // common set already registered: runs at once
    EXPECT_EQ(hookCalls, 1);
    iocshRegisterCommonHook(testHook); // a second add is ignored
    EXPECT_EQ(hookCalls, 1);
    iocshFree();
    EXPECT_EQ(run("help testFromHook"), "");
    iocshRegisterCommon();
    // The hook list survives iocshFree, so iocshRegisterCommon runs testHook again and its command
    // is back. The hook then stays in the list for the rest of the run, so every later SetUp also
    // registers testFromHook.
    EXPECT_EQ(hookCalls, 2);
    EXPECT_EQ(run("help testFromHook"), "testFromHook\n");
}

TEST_F(Iocsh, FreeForgetsRegistrationsButKeepsTheShellsOwn)
{
    iocshFree();
    // iocshFree drops registered commands and variables, while help stays available.
    EXPECT_EQ(run("testArgs 1"), "Command testArgs not found.\n");
    EXPECT_EQ(run("var testIntVar"), "testIntVar -- no such variable.\n");
    EXPECT_EQ(run("help help"), "help [command ...]\n");
}

TEST_F(Iocsh, InteractiveShellPromptsAndStopsAtExit)
{
    iocshRegister(&readStdinDef, readStdinFunc);
    auto data = write("data.txt", "from file\nunread\n");
    auto inc = write("inc.cmd", "echo included\n");
    auto input = write("input.txt", "echo typed\n"
                                    "testReadStdin < " + data.string() + "\n"
                                    "< " + inc.string() + "\n"
                                    "# not echoed\n"
                                    "exit\n"
                                    "echo not reached\n");
    // IOCSH_PS1 sets the prompt; it is unset afterwards so it affects only this test.
    setenv("IOCSH_PS1", "test> ", 1);
    // stdin is swapped for the input file at descriptor level and restored afterwards; clearerr
    // then drops any end-of-file or error flag the stdin stream picked up while reading the file.
    int saved0 = dup(0);
    int fd = open(input.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    std::string out = captureOutput(dir / "out.txt", [&] { EXPECT_EQ(iocsh(nullptr), 0); });
    dup2(saved0, 0);
    close(saved0);
    clearerr(stdin);
    unsetenv("IOCSH_PS1");
    // nothing the redirected command left unread, and no typed line, is lost or reused
    EXPECT_EQ(readStdinGot, "from file\n");
    // Typed lines are not echoed, while the lines of an included script are. A prompt is printed
    // for each line read, including the comment and exit, and nothing after exit runs.
    EXPECT_EQ(out, "test> typed\ntest> test> echo included\nincluded\ntest> test> ");
}

} // namespace
