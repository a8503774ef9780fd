/*
 * Tests conversion between raw bytes and C-style escaped text, along with case-blind comparison,
 * glob matching, hashing, duplication and tokenizing. The raw and escapedOf helpers pre-fill their
 * buffers with '#', so a missing terminator or an overrun shows up. The round-trip test sends each
 * escaped form back through the decoder. escapedOf sizes its buffer with
 * epicsStrnEscapedFromRawSize first, so that function and the encoder must agree on the length.
 */
#include "epicsString.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

#include "testTemp.h"

namespace {

// Decodes into a buffer of outsize bytes and checks that the returned count lands on the
// terminator. The default of 256 is larger than any input used here.
std::string raw(const std::string &escaped, size_t outsize = 256)
{
    std::string buf(outsize, '#');
    int n = epicsStrnRawFromEscaped(buf.data(), outsize, escaped.data(), escaped.size());
    EXPECT_EQ(buf[n], '\0');
    return buf.substr(0, n);
}

// Gets the escaped length first and allocates one extra byte for the NUL. It then checks that the
// encoder wrote exactly that many characters.
std::string escapedOf(const std::string &r)
{
    size_t size = epicsStrnEscapedFromRawSize(r.data(), r.size());
    std::string buf(size + 1, '#');
    int n = epicsStrnEscapedFromRaw(buf.data(), buf.size(), r.data(), r.size());
    EXPECT_EQ(size_t(n), size);
    EXPECT_EQ(buf[size], '\0');
    return buf.substr(0, n);
}

TEST(EscapedText, RoundTrips)
{
    // The last case puts digits right after a byte that becomes an octal escape. The fixed
    // three-digit form shown in the next test keeps those digits from joining the escape.
    const std::string cases[] = {
        "",
        "plain text",
        "tab\there\nnewline\r",
        "quotes \" and ' and \\ backslash",
        "\a\b\f\v",
        std::string("nul\0inside", 10),
        "\x01\x7f\x80\xff",
        "digits after octal: \x01" "234",
    };
    for (const std::string &r : cases) {
        SCOPED_TRACE(testing::PrintToString(r));
        std::string e = escapedOf(r);
        for (char c : e)
            EXPECT_TRUE(std::isprint(static_cast<unsigned char>(c))) << e;
        EXPECT_EQ(raw(e), r);
    }
}

TEST(EscapedText, EscapesUsed)
{
    EXPECT_EQ(escapedOf("a\nb"), "a\\nb");
    EXPECT_EQ(escapedOf("\"'\\"), "\\\"\\'\\\\");
    EXPECT_EQ(escapedOf("\x01"), "\\001");
    EXPECT_EQ(escapedOf("\xff"), "\\377");
}

TEST(EscapedText, RawFromEscapedTable)
{
    // A hex escape stops at the first non-hex character, so "\x4g" is byte 4 then g, and a bare \x
    // gives x. An octal escape takes at most three digits, so "\1012" is A then 2. An unknown
    // escape gives its own character. A trailing lone backslash is dropped.
    struct { const char *in; std::string out; } cases[] = {
        {"\\n\\t\\r", "\n\t\r"},
        {"\\x41\\x4a", "AJ"},
        {"\\x4g", "\x04g"},
        {"\\x", "x"},
        {"\\101\\0", std::string("A\0", 2)},
        {"\\1012", "A2"},
        {"\\q\\?\\'\\\"", "q?'\""},
        {"abc\\", "abc"},
        {"\\\\n", "\\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(raw(c.in), c.out) << c.in;
}

TEST(EscapedText, LimitsAreRespected)
{
    // Output is cut to outsize minus one characters so the terminator always fits; a 3-byte buffer
    // holds "ab".
    EXPECT_EQ(raw("abcdef", 3), "ab");
    EXPECT_EQ(raw("\\n\\n\\n", 3), "\n\n");
    char buf[16];
    // inlen stops reading, a NUL stops reading.
    EXPECT_EQ(epicsStrnRawFromEscaped(buf, sizeof buf, "abc\\ndef", 3), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(epicsStrnRawFromEscaped(buf, sizeof buf, "ab\0cd", 5), 2);
    EXPECT_EQ(epicsStrnRawFromEscaped(buf, 0, "abc", 3), 0);

    // The escaped form reports the full length, like snprintf.
    EXPECT_EQ(epicsStrnEscapedFromRaw(buf, 4, "a\nb\n", 4), 6);
    EXPECT_STREQ(buf, "a\\n");

    // In place.
    char text[] = "x\\ty\\101";
    // Decoding in place must work: "x\ty\101" shrinks to the 4 bytes tab-separated x, y and A.
    EXPECT_EQ(epicsStrnRawFromEscaped(text, sizeof text, text, strlen(text)), 4);
    EXPECT_STREQ(text, "x\tyA");
    char db[] = "line\\nnext";
    // The return value is the decoded length, 9 for "line", newline, "next".
    EXPECT_EQ(dbTranslateEscape(db, db), 9);
    EXPECT_STREQ(db, "line\nnext");
}

TEST(EscapedText, PrintEscaped)
{
    FILE *f = vexaTestTmpFile();
    // The return of 4 counts the characters printed, because the tab becomes a backslash followed
    // by t.
    EXPECT_EQ(epicsStrPrintEscaped(f, "a\tb", 3), 4);
    std::rewind(f);
    char buf[16] = {};
    fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    EXPECT_STREQ(buf, "a\\tb");
}

TEST(StringCompare, CaseBlind)
{
    struct { const char *a, *b; int sign; } cases[] = {
        {"abc", "ABC", 0}, {"", "", 0}, {"abc", "abd", -1}, {"ABD", "abc", 1},
        {"ab", "abc", -1}, {"abc", "ab", 1}, {"Yes", "yes", 0},
    };
    // Only the sign of the result is defined, so results are reduced to -1, 0 or 1, and each pair
    // is also checked in reverse order.
    auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    for (auto &c : cases) {
        EXPECT_EQ(sign(epicsStrCaseCmp(c.a, c.b)), c.sign) << c.a << " " << c.b;
        EXPECT_EQ(sign(epicsStrCaseCmp(c.b, c.a)), -c.sign) << c.a << " " << c.b;
    }
    // The limit counts characters compared: within 3 the strings agree, and at 4 they differ. A
    // limit past both ends stops at the terminators, and a limit of 0 compares nothing.
    EXPECT_EQ(epicsStrnCaseCmp("abcX", "ABCy", 3), 0);
    EXPECT_NE(epicsStrnCaseCmp("abcX", "ABCy", 4), 0);
    EXPECT_EQ(epicsStrnCaseCmp("ab", "AB", 10), 0);
    EXPECT_EQ(epicsStrnCaseCmp("a", "b", 0), 0);
}

TEST(GlobMatch, Table)
{
    // Here * matches any run of characters, including none, and ? matches exactly one. Matching is
    // case-sensitive, and "a*?b" needs at least one character between a and b.
    struct { const char *str, *pattern; int match; } cases[] = {
        {"abc", "abc", 1},  {"abc", "abd", 0},   {"abc", "ab", 0},    {"ab", "abc", 0},
        {"abc", "a*", 1},   {"abc", "*c", 1},    {"abc", "*", 1},     {"", "*", 1},
        {"", "", 1},        {"a", "", 0},        {"", "?", 0},        {"abc", "a?c", 1},
        {"abc", "a?", 0},   {"abc", "???", 1},   {"abcbc", "*bc", 1}, {"abcbd", "*bc", 0},
        {"aXbXc", "a*b*c", 1}, {"mississippi", "*sip*", 1}, {"mississippi", "m*iss*ppi", 1},
        {"abc", "**a**b**c**", 1}, {"ab", "a*?b", 0}, {"axb", "a*?b", 1},
        {"PS1:CUR:SET", "PS?:*:SET", 1}, {"PS1:CUR:RBV", "PS?:*:SET", 0},
        {"Abc", "abc", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(epicsStrGlobMatch(c.str, c.pattern), c.match) << c.str << " ~ " << c.pattern;
}

TEST(StringHash, StringAndMemoryAgree)
{
    // For each seed, the string hash must equal the memory hash over the same bytes. The last
    // check shows that the memory form reads past an embedded NUL.
    for (const char *s : {"", "a", "record:name", "a much longer string with spaces"}) {
        for (unsigned seed : {0u, 1u, 0xdeadbeefu})
            EXPECT_EQ(epicsStrHash(s, seed), epicsMemHash(s, strlen(s), seed)) << s;
    }
    EXPECT_NE(epicsStrHash("abc", 0), epicsStrHash("abd", 0));
    EXPECT_NE(epicsStrHash("abc", 0), epicsStrHash("abc", 1));
    EXPECT_NE(epicsMemHash("a\0b", 3, 0), epicsMemHash("a\0c", 3, 0));
}

TEST(StringMisc, DupAndTokens)
{
    char *d = epicsStrDup("copy me");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "copy me");
    free(d);
    // A null source gives null instead of a copy.
    EXPECT_EQ(epicsStrDup(nullptr), nullptr);

    char text[] = " a, b ,c ";
    char *save;
    std::vector<std::string> tokens;
    // Runs of separators are skipped, so no empty tokens appear.
    for (char *t = epicsStrtok_r(text, " ,", &save); t; t = epicsStrtok_r(nullptr, " ,", &save))
        tokens.push_back(t);
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
}

} // namespace
