/*
 * Checks split on plain strings with three parameterised suites: lines that must give exactly the
 * listed words and no redirection, lines whose redirections must land in the right slots with the
 * right append flag, and malformed lines that must give a set message and no words. Each case is
 * printed through caseName of its line, so a failure points straight at the input that caused it.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "vexaCaseName.h"
#include "iocshParse.h"

using iocshParse::split;
using Words = std::vector<std::string>;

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
        // The cast to unsigned char keeps isalnum defined for characters with the high bit set.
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

struct WordCase {
    const char *line;
    Words words;
};
// gtest calls PrintTo to show a parameter value, so a failing case is shown by its case name
// rather than as raw bytes.
void PrintTo(const WordCase &c, std::ostream *os) { *os << caseName(c.line); }


class SplitWords : public testing::TestWithParam<WordCase> {};

// Any error or any filled redirection slot fails the case, so these lines also prove that quoted
// or escaped '<' and '>' stay plain text.
TEST_P(SplitWords, GivesExpectedWords)
{
    const auto &c = GetParam();
    auto r = split(c.line);
    EXPECT_EQ(r.error, "") << c.line;
    EXPECT_EQ(r.words, c.words) << c.line;
    for (auto &slot : r.redirect)
        EXPECT_FALSE(slot) << c.line;
}

// Separators outside quotes collapse, so 'f(1,,2)' gives no empty word, while a quoted '' or ""
// gives one. A trailing carriage return is dropped like a blank, and '#' starts no comment at this
// level.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitWords,
    testing::Values(
        WordCase{"", {}},
        WordCase{"   \t ", {}},
        WordCase{"iocInit", {"iocInit"}},
        WordCase{"  dbl  ", {"dbl"}},
        WordCase{"dbLoadRecords a.db P=X", {"dbLoadRecords", "a.db", "P=X"}},
        WordCase{"dbLoadRecords(\"a.db\",\"P=X\")", {"dbLoadRecords", "a.db", "P=X"}},
        WordCase{"dbLoadRecords ( \"a.db\" , \"P=X\" )", {"dbLoadRecords", "a.db", "P=X"}},
        WordCase{"f(1,,2)", {"f", "1", "2"}},
        WordCase{"echo 'single quoted'", {"echo", "single quoted"}},
        WordCase{"echo \"it's\"", {"echo", "it's"}},
        WordCase{"echo 'say \"hi\"'", {"echo", "say \"hi\""}},
        WordCase{"echo \"\"", {"echo", ""}},
        WordCase{"echo '' x", {"echo", "", "x"}},
        WordCase{"echo a\"b c\"d", {"echo", "ab cd"}},
        WordCase{"echo \"a,b(c)\"", {"echo", "a,b(c)"}},
        WordCase{"echo a\\ b", {"echo", "a b"}},
        WordCase{"echo \\\"x", {"echo", "\"x"}},
        WordCase{"echo a\\,b", {"echo", "a,b"}},
        WordCase{"echo \\>x", {"echo", ">x"}},
        WordCase{"echo \"a\\nb\"", {"echo", "a\\nb"}},
        WordCase{"echo \"a\\\"b\"", {"echo", "a\\\"b"}},
        WordCase{"echo '<' \">>\"", {"echo", "<", ">>"}},
        WordCase{"echo #notacomment", {"echo", "#notacomment"}},
        WordCase{"line\r", {"line"}}),
    VEXA_CASE_NAME(line));

struct RedirectCase {
    const char *line;
    Words words;
    const char *in;   // nullptr: none
    const char *out;
    bool outAppend;
    const char *err;
    bool errAppend;
};
void PrintTo(const RedirectCase &c, std::ostream *os) { *os << caseName(c.line); }


class SplitRedirects : public testing::TestWithParam<RedirectCase> {};

TEST_P(SplitRedirects, FindsRedirections)
{
    const auto &c = GetParam();
    auto r = split(c.line);
    // ASSERT ends this case on a parse error, so the slot checks never run against a line that did
    // not parse.
    ASSERT_EQ(r.error, "") << c.line;
    EXPECT_EQ(r.words, c.words) << c.line;
    // A null expected name means the slot must be empty. An ASSERT inside the lambda returns only
    // from the lambda, so the remaining slots are still checked.
    auto check = [&](int slot, const char *name, bool append) {
        if (!name) {
            EXPECT_FALSE(r.redirect[slot]) << c.line << " slot " << slot;
            return;
        }
        ASSERT_TRUE(r.redirect[slot]) << c.line << " slot " << slot;
        EXPECT_EQ(r.redirect[slot]->name, name) << c.line;
        EXPECT_EQ(r.redirect[slot]->append, append) << c.line;
    };
    check(0, c.in, false);
    check(1, c.out, c.outAppend);
    check(2, c.err, c.errAppend);
}

// Slot 0 is input, 1 output and 2 error output. A redirection may sit anywhere in the line, its
// file may be a quoted name with blanks, and a line may hold only redirections, giving no words.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitRedirects,
    testing::Values(
        RedirectCase{"< st.cmd", {}, "st.cmd", nullptr, false, nullptr, false},
        RedirectCase{"<st.cmd", {}, "st.cmd", nullptr, false, nullptr, false},
        RedirectCase{"echo hi > out.txt", {"echo", "hi"}, nullptr, "out.txt", false, nullptr, false},
        RedirectCase{"echo hi>out.txt", {"echo", "hi"}, nullptr, "out.txt", false, nullptr, false},
        RedirectCase{"echo hi >> out.txt", {"echo", "hi"}, nullptr, "out.txt", true, nullptr, false},
        RedirectCase{"echo hi 1> o", {"echo", "hi"}, nullptr, "o", false, nullptr, false},
        RedirectCase{"echo hi 2> e", {"echo", "hi"}, nullptr, nullptr, false, "e", false},
        /* a digit inside a word is not a descriptor */
        RedirectCase{"echo a2>f", {"echo", "a2"}, nullptr, "f", false, nullptr, false},
        RedirectCase{"echo hi 2>>e > o", {"echo", "hi"}, nullptr, "o", false, "e", true},
        RedirectCase{"echo > \"my file\" hi", {"echo", "hi"}, nullptr, "my file", false, nullptr, false},
        RedirectCase{"< in.cmd > out.txt", {}, "in.cmd", "out.txt", false, nullptr, false},
        RedirectCase{"f(\"a\") > o", {"f", "a"}, nullptr, "o", false, nullptr, false}),
    VEXA_CASE_NAME(line));

struct ErrorCase {
    const char *line;
    const char *error;
};
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << caseName(c.line); }


class SplitErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(SplitErrors, ReportsTheFault)
{
    const auto &c = GetParam();
    auto r = split(c.line);
    EXPECT_EQ(r.error, c.error) << c.line;
    // A failed parse must return no words alongside its message.
    EXPECT_TRUE(r.words.empty()) << c.line;
}

// Each slot may be redirected once, a redirection needs a following plain word, only 1 and 2 may
// prefix '>', and a backslash before a closing quote keeps the quote open, giving 'Unbalanced
// quote.'
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitErrors,
    testing::Values(
        ErrorCase{"echo \"abc", "Unbalanced quote."},
        ErrorCase{"echo 'abc", "Unbalanced quote."},
        ErrorCase{"echo 'abc\"", "Unbalanced quote."},
        ErrorCase{"echo \"abc\\\"", "Unbalanced quote."},
        ErrorCase{"echo abc\\", "Unbalanced backslash."},
        ErrorCase{"echo >", "Illegal redirection."},
        ErrorCase{"echo > > f", "Illegal redirection."},
        ErrorCase{"echo > a > b", "Illegal redirection."},
        ErrorCase{"< a < b", "Illegal redirection."},
        ErrorCase{"echo 3> f", "Illegal redirection."},
        ErrorCase{"echo 2>", "Illegal redirection."}),
    VEXA_CASE_NAME(line));

} // namespace
