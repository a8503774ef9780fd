/*
 * Tests the macro library. It covers defining macros from definition strings, expanding $(name)
 * and ${name} references with defaults, nesting, recursion detection, escapes and quotes, and
 * scopes. It also covers value lookup, environment expansion and the parsing of definition
 * strings. The MacLib fixture gives each test a fresh handle and helpers that parse and install
 * definitions, expand into a buffer and fetch one value. MacEnv sets and clears environment
 * variables around the environment expansion tests.
 */
#include "macLib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "utilCapture.h"

namespace {

class MacLib : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(macCreateHandle(&h, nullptr), 0); }
    void TearDown() override { macDeleteHandle(h); }

    void define(const char *defns)
    {
        char **pairs;
        // A negative result means a syntax error. Otherwise the pair array is installed and then
        // freed with free.
        ASSERT_GE(macParseDefns(h, defns, &pairs), 0) << defns;
        macInstallMacros(h, pairs);
        free(pairs);
    }
    // The expansion, and whether it succeeded.
    std::pair<std::string, bool> expand(const char *src, long capacity = 1024)
    {
        // The buffer has at least one element, so a capacity of zero or below still passes a valid
        // pointer. The text is read back even when expansion fails, so failed expansions are
        // compared too.
        std::vector<char> buf(capacity > 0 ? capacity : 1);
        long n = macExpandString(h, src, buf.data(), capacity);
        return {buf.data(), n >= 0};
    }
    std::string value(const char *name)
    {
        char buf[256];
        long n = macGetValue(h, name, buf, sizeof buf);
        // A failure is wrapped in angle brackets. -1 gives "<>" without reading the buffer, and
        // other negative results show what the buffer holds between the brackets.
        return n < 0 ? "<" + std::string(n == -1 ? "" : buf) + ">" : std::string(buf);
    }

    MAC_HANDLE *h = nullptr;
};

struct ExpandCase {
    const char *defns;
    const char *src;
    const char *result;
    bool ok;
};

TEST_F(MacLib, ExpansionTable)
{
    // Each row defines macros, expands src, and checks both the text and success. An undefined or
    // recursive reference is written as $(name,undefined) or $(name,recursive) and makes the
    // result a failure.
    const ExpandCase cases[] = {
        {"", "plain text, no macros", "plain text, no macros", true},
        {"A=1", "$(A)", "1", true},
        {"A=1", "${A}", "1", true},
        {"A=1", "x$(A)y${A}z$(A)", "x1y1z1", true},
        {"EMPTY=", "[$(EMPTY)]", "[]", true},
        // undefined, and defaults
        {"", "$(U)", "$(U,undefined)", false},
        {"", "a${U}b", "a$(U,undefined)b", false},
        {"", "$(U=dflt)", "dflt", true},
        {"", "${U=dflt}", "dflt", true},
        {"", "$(U=)", "", true},
        {"A=1", "$(U=$(A))", "1", true},
        {"", "$(U=$(V=deep))", "deep", true},
        {"", "$(U=x$(V)y)", "x$(V,undefined)y", false},
        {"A=1", "$(A=unused$(U))", "1", true}, // an unused default is not expanded
        {"", "$(U=a b c)", "a b c", true},
        // nesting
        {"A=1,N1=nested", "$(N$(A))", "nested", true},
        {"A=1,B=N,N1=two", "$($(B)$(A))", "two", true},
        {"A=1", "$(N$(A)=d)", "d", true},
        // values refer to other macros, resolved when used
        {"A=1,B=$(A)+$(A)", "$(B)", "1+1", true},
        {"C=$(D),D=late", "$(C)", "late", true},
        {"C=$(D)", "$(C)", "$(D,undefined)", false},
        // recursion, direct and indirect
        {"R=$(R)", "$(R)", "$(R,recursive)", false},
        {"P=$(Q),Q=$(P)", "<$(P)>", "<$(P,recursive)>", false},
        {"P=x$(Q),Q=y$(R),R=z$(P)", "$(P)", "xyz$(P,recursive)", false},
        {"R=$(R)", "$(R=fallback)", "$(R,recursive)", false},
        {"A=1,B=$(A)$(A)", "$(B)$(B)", "1111", true}, // repeated use is not recursion
        // escapes
        {"A=1", "\\$(A)", "\\$(A)", true},
        {"E=a\\$(A)b,A=1", "$(E)", "a$(A)b", true},
        {"E=a\\\\b", "$(E)", "a\\b", true},
        {"", "$(U=a\\)b)", "a)b", true},
        // quotes
        {"A=1", "'$(A)'", "'$(A)'", true},
        {"A=1", "\"$(A)\"", "\"1\"", true},
        {"A=1", "\"it's $(A)\"", "\"it's 1\"", true},
        {"A=1,S='$(A)'", "$(S)", "$(A)", true},
        {"A=1,D=\"$(A) x\"", "$(D)", "1 x", true},
        {"A=1,M='$(A)'$(A)", "$(M)", "$(A)1", true},
        // things that are not references
        {"", "cost $5 $ $x $", "cost $5 $ $x $", true},
        {"A=1", "$[A]", "$[A]", true},
        // malformed
        {"A=1", "$(A", "$(A", false},
        {"A=1", "x$(U=$(A)", "x$(U=$(A)", false},
    };
    for (const ExpandCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "defns \"" << c.defns << "\" src \"" << c.src << "\"");
        // Each row gets a fresh handle, so definitions from one row cannot reach the next.
        ASSERT_EQ(macCreateHandle(&h, nullptr), 0);
        define(c.defns);
        auto [result, ok] = expand(c.src);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(ok, c.ok);
        macDeleteHandle(h);
    }
    // A handle is made again so TearDown has one to delete.
    ASSERT_EQ(macCreateHandle(&h, nullptr), 0);
}

TEST_F(MacLib, UndefinedAndRecursiveAreReported)
{
    ErrlogCapture log;
    define("R=$(R)");
    expand("$(U)");
    expand("$(R)");
    std::string text = log.text();
    EXPECT_NE(text.find("macLib: macro U is undefined (expanding string $(U))"), std::string::npos)
        << text;
    EXPECT_NE(text.find("macLib: macro R is recursive"), std::string::npos) << text;
}

TEST_F(MacLib, SuppressedWarningsAreSilentButStillFail)
{
    ErrlogCapture log;
    // A suppressed warning leaves no log text, yet the expansion still fails. A reference with a
    // default still succeeds.
    macSuppressWarning(h, 1);
    auto [result, ok] = expand("a$(U)b");
    EXPECT_EQ(result, "a$(U,undefined)b");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(expand("a$(U=x)b").second);
    EXPECT_EQ(log.text().find("undefined"), std::string::npos);
    macSuppressWarning(h, 0);
    EXPECT_FALSE(expand("$(U)").second);
    EXPECT_NE(log.text().find("macro U is undefined"), std::string::npos);
}

TEST_F(MacLib, ReturnValueIsTheLengthWritten)
{
    define("A=hello");
    char buf[64];
    EXPECT_EQ(macExpandString(h, "$(A) world", buf, sizeof buf), 11);
    // "hello world" is 11 characters. With capacity 4 the result is "hel" plus the terminator, and
    // 3 is returned.
    EXPECT_EQ(macExpandString(h, "$(A) world", buf, 4), 3);
    EXPECT_STREQ(buf, "hel");
    // An undefined reference returns minus the length of the marker text, which is 14 here.
    EXPECT_EQ(macExpandString(h, "$(U)", buf, sizeof buf), -long(strlen("$(U,undefined)")));
    EXPECT_EQ(macExpandString(h, "", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

TEST_F(MacLib, LaterDefinitionsOverrideAndBareNamesUndefine)
{
    // The later definition in the same string wins.
    define("A=1, A=2");
    EXPECT_EQ(value("A"), "2");
    macPutValue(h, "A", "3");
    EXPECT_EQ(value("A"), "3");
    // A bare name removes the macro.
    define("A");
    EXPECT_EQ(expand("$(A)").first, "$(A,undefined)");
    // A null buffer with capacity 0 just reports the status.
    EXPECT_LT(macGetValue(h, "A", nullptr, 0), 0);
}

TEST_F(MacLib, ScopesPushAndPop)
{
    define("A=outer,K=kept");
    ASSERT_EQ(macPushScope(h), 0);
    define("A=inner,B=only");
    EXPECT_EQ(expand("$(A)$(B)$(K)").first, "inneronlykept");
    ASSERT_EQ(macPushScope(h), 0);
    define("B=deeper");
    EXPECT_EQ(expand("$(A)$(B)").first, "innerdeeper");
    ASSERT_EQ(macPopScope(h), 0);
    EXPECT_EQ(expand("$(B)").first, "only");
    ASSERT_EQ(macPopScope(h), 0);
    EXPECT_EQ(expand("$(A)$(K)").first, "outerkept");
    EXPECT_EQ(expand("$(B)").first, "$(B,undefined)");

    ErrlogCapture log;
    // Popping past the outermost scope fails and logs, but the outer definitions stay intact.
    EXPECT_EQ(macPopScope(h), -1);
    EXPECT_NE(log.text().find("macPopScope"), std::string::npos);
    EXPECT_EQ(expand("$(A)").first, "outer");
}

TEST_F(MacLib, InnerValuesReferToOuterMacros)
{
    define("P=SYS:,NAME=$(P)dev");
    macPushScope(h);
    define("P=LOCAL:");
    // NAME's value is expanded when it is read, so the inner P is used while the scope is pushed.
    EXPECT_EQ(value("NAME"), "LOCAL:dev");
    macPopScope(h);
    EXPECT_EQ(value("NAME"), "SYS:dev");
}

TEST_F(MacLib, UndefineRemovesEveryScope)
{
    define("A=outer");
    macPushScope(h);
    define("A=inner");
    // A null value removes A from every scope, so it is still gone after the pop.
    macPutValue(h, "A", nullptr);
    EXPECT_LT(macGetValue(h, "A", nullptr, 0), 0);
    macPopScope(h);
    EXPECT_LT(macGetValue(h, "A", nullptr, 0), 0);
}

TEST_F(MacLib, GetValue)
{
    define("A=abc,B=$(A)def,R=$(R),Q='a b'");
    char buf[8];
    EXPECT_EQ(macGetValue(h, "B", buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "abcdef");
    // The full length, 6, is returned even though a 4-byte buffer receives only "abc".
    EXPECT_EQ(macGetValue(h, "B", buf, 4), 6); // full length, text cut short
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(macGetValue(h, "B", nullptr, 0), 6);
    EXPECT_LT(macGetValue(h, "NONE", buf, sizeof buf), 0);
    EXPECT_LT(macGetValue(h, "R", buf, sizeof buf), 0);
    // The quotes around the stored value are removed on lookup.
    EXPECT_EQ(value("Q"), "a b");
}

TEST_F(MacLib, CreateHandleWithPairs)
{
    macDeleteHandle(h);
    // The list alternates names and values and ends with two nulls.
    const char *pairs[] = {"A", "1", "B", "$(A)2", nullptr, nullptr};
    ASSERT_EQ(macCreateHandle(&h, pairs), 0);
    EXPECT_EQ(expand("$(B)").first, "12");
}

TEST_F(MacLib, CreateHandleWithEnvironment)
{
    setenv("VEXA_MAC_TEST", "fromEnv", 1);
    macDeleteHandle(h);
    // The empty name with "environ" makes environment variables available, as LOCAL's expansion
    // shows.
    const char *pairs[] = {"", "environ", "LOCAL", "$(VEXA_MAC_TEST)!", nullptr, nullptr};
    ASSERT_EQ(macCreateHandle(&h, pairs), 0);
    EXPECT_EQ(expand("$(LOCAL)").first, "fromEnv!");
    unsetenv("VEXA_MAC_TEST");
}

struct ParseCase {
    const char *defns;
    std::vector<std::pair<std::string, const char *>> pairs; // NULL value: undefine
};

TEST(MacParseDefns, MessyDefinitionStrings)
{
    const ParseCase cases[] = {
        {"", {}},
        {"   ", {}},
        {",,,", {}},
        {"A=1", {{"A", "1"}}},
        {"A=1,B=2", {{"A", "1"}, {"B", "2"}}},
        {"  A = 1 ,B=  two words  , C", {{"A", "1"}, {"B", "two words"}, {"C", nullptr}}},
        {",,A=1,,", {{"A", "1"}}},
        {"A=", {{"A", ""}}},
        {"A=,B", {{"A", ""}, {"B", nullptr}}},
        {"A='x, y',B=\"q\"", {{"A", "'x, y'"}, {"B", "\"q\""}}},
        {"A=' padded ' ", {{"A", "' padded '"}}},
        {"A=a\\,b", {{"A", "a\\,b"}}},
        {"A=$(B),B=$(C=d)", {{"A", "$(B)"}, {"B", "$(C=d)"}}},
        {"P=SYS:PS1:,N=3", {{"P", "SYS:PS1:"}, {"N", "3"}}},
        {"A=1\t,\tB=2\n", {{"A", "1"}, {"B", "2"}}},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.defns);
        char **pairs = nullptr;
        // No handle is needed to parse. The count of pairs is returned, and the array holds name
        // and value alternately, ending with a null.
        ASSERT_EQ(macParseDefns(nullptr, c.defns, &pairs), long(c.pairs.size()));
        ASSERT_NE(pairs, nullptr);
        for (size_t i = 0; i < c.pairs.size(); i++) {
            EXPECT_STREQ(pairs[2 * i], c.pairs[i].first.c_str());
            // For example, "  A = 1 ,B=  two words  , C" trims spaces around names and values,
            // keeps inner spaces, and turns C into a bare name with a null value.
            EXPECT_STREQ(pairs[2 * i + 1], c.pairs[i].second);
        }
        EXPECT_EQ(pairs[2 * c.pairs.size()], nullptr);
        free(pairs);
    }
}

TEST(MacParseDefns, SyntaxErrorsAreReported)
{
    ErrlogCapture log;
    for (const char *bad : {"=1", "A=1,=2", "A B=1", "A='open", "A=\"x,B=2"}) {
        SCOPED_TRACE(bad);
        // The array pointer starts as the non-null value 1, so the checks below show that an error
        // resets it to nullptr.
        char **pairs = reinterpret_cast<char **>(1);
        EXPECT_EQ(macParseDefns(nullptr, bad, &pairs), -1);
        EXPECT_EQ(pairs, nullptr);
    }
    EXPECT_NE(log.text().find("macParseDefns"), std::string::npos);
}

TEST_F(MacLib, QuotedDefinitionsExpandWithoutTheirQuotes)
{
    // The quotes are removed on lookup. Single quotes stop expansion and double quotes allow it,
    // and the backslash escapes the comma.
    define("A=1, Q1='$(A), x', Q2=\"$(A), y\", E=a\\,b");
    EXPECT_EQ(value("Q1"), "$(A), x");
    EXPECT_EQ(value("Q2"), "1, y");
    EXPECT_EQ(value("E"), "a,b");
}

TEST_F(MacLib, RunawayNestingFailsCleanly)
{
    std::string deep;
    for (int i = 0; i < 500; i++)
        deep += "$(U=";
    deep += "x";
    deep += std::string(500, ')');
    ErrlogCapture log;
    std::vector<char> buf(4096);
    // 500 nested defaults must fail with a negative result and a "nested too deeply" message.
    EXPECT_LT(macExpandString(h, deep.c_str(), buf.data(), long(buf.size())), 0);
    EXPECT_NE(log.text().find("nested too deeply"), std::string::npos);
}

TEST_F(MacLib, BadHandlesAndArgumentsAreRejected)
{
    ErrlogCapture log;
    char buf[16];
    EXPECT_EQ(macPutValue(nullptr, "A", "1"), -1);
    EXPECT_EQ(macGetValue(nullptr, "A", buf, sizeof buf), -1);
    EXPECT_EQ(macExpandString(nullptr, "x", buf, sizeof buf), -1);
    EXPECT_EQ(macExpandString(h, nullptr, buf, sizeof buf), -1);
    // A capacity of 0 is rejected, like a null handle or a null source.
    EXPECT_EQ(macExpandString(h, "x", buf, 0), -1);
    EXPECT_EQ(macPutValue(h, "", "1"), -1);
    EXPECT_EQ(macPushScope(nullptr), -1);
    EXPECT_EQ(macDeleteHandle(nullptr), -1);
    EXPECT_NE(log.text().find("NULL or invalid handle"), std::string::npos);
}

TEST_F(MacLib, ReportListsScopesAndRawValues)
{
    define("A=1,B=$(A)x");
    macPushScope(h);
    define("C=3");
    StdoutCapture out;
    macReportMacros(h);
    std::string text = out.text();
    // Each macro is listed with its expanded value, then its raw value in parentheses.
    EXPECT_NE(text.find("1x ($(A)x)"), std::string::npos) << text;
    EXPECT_NE(text.find("scope level 1"), std::string::npos) << text;
    // Scopes are listed innermost first, so C comes before A.
    EXPECT_LT(text.find("C "), text.find("A ")) << text; // innermost first
}

class MacEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("VEXA_MAC_X", "hello", 1);
        unsetenv("VEXA_MAC_UNSET");
    }
    void TearDown() override { unsetenv("VEXA_MAC_X"); }
    // This takes ownership of the allocated result, frees it, and maps null to "<NULL>".
    static std::string take(char *p)
    {
        std::string s = p ? p : "<NULL>";
        free(p);
        return s;
    }
};

TEST_F(MacEnv, EnvExpandUsesTheEnvironment)
{
    EXPECT_EQ(take(macEnvExpand("a$(VEXA_MAC_X)b${VEXA_MAC_X}")), "ahellobhello");
    EXPECT_EQ(take(macEnvExpand("$(VEXA_MAC_UNSET=dflt)")), "dflt");
    EXPECT_EQ(take(macEnvExpand("no macros")), "no macros");
    EXPECT_EQ(take(macEnvExpand("'$(VEXA_MAC_X)'")), "'$(VEXA_MAC_X)'");
    std::string big(5000, 'x');
    setenv("VEXA_MAC_X", big.c_str(), 1);
    // Two 5000-character values give a 10000-character result, so the output length follows the
    // input.
    EXPECT_EQ(take(macEnvExpand("$(VEXA_MAC_X)$(VEXA_MAC_X)")), big + big);
}

TEST_F(MacEnv, EnvExpandOfUndefinedFails)
{
    ErrlogCapture log;
    // An undefined reference makes macEnvExpand return null and log the name.
    EXPECT_EQ(take(macEnvExpand("x $(VEXA_MAC_UNSET) y")), "<NULL>");
    EXPECT_NE(log.text().find("VEXA_MAC_UNSET is undefined"), std::string::npos);
}

TEST_F(MacEnv, DefExpandPrefersTheHandleAndIsQuiet)
{
    MAC_HANDLE *h;
    const char *pairs[] = {"A", "1", "VEXA_MAC_X", "shadowed", nullptr, nullptr};
    ASSERT_EQ(macCreateHandle(&h, pairs), 0);
    ErrlogCapture log;
    // The handle's values shadow the environment. An undefined reference stays as its marker and
    // logs nothing, and a null handle falls back to the environment alone.
    EXPECT_EQ(take(macDefExpand("$(A)$(VEXA_MAC_X)$(VEXA_MAC_UNSET)", h)),
              "1shadowed$(VEXA_MAC_UNSET,undefined)");
    EXPECT_EQ(take(macDefExpand("$(VEXA_MAC_X)", nullptr)), "hello");
    EXPECT_EQ(log.text(), "");
    macDeleteHandle(h);
}

} // namespace
