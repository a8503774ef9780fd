// The calc expression language: what expressions mean, which are refused and why, and what
// the compiled form promises its callers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vexaCaseName.h"
#include "postfix.h"

namespace {

// NaN expectations are checked with isnan in EvaluatesTo, since NaN never compares equal.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// A..L hold 1..12.
struct Args {
    // Index 0 is A, and each later index is the next letter.
    double v[CALCPERFORM_NARGS];
    Args()
    {
        for (int i = 0; i < CALCPERFORM_NARGS; ++i)
            v[i] = i + 1;
    }
};

// compileStatus and error come from postfix; evalStatus and result come from calcPerform.
struct Evaluated {
    long compileStatus;
    short error;
    long evalStatus;
    double result;
};

// Compiles, then evaluates whatever the compile status, so callers check compileStatus first.
// result starts at val, which the expression reads as VAL. The default 42 makes "val+1" give 43,
// and a failed run leaves 42 in place.
Evaluated evaluate(const std::string &expr, Args &args, double val = 42)
{
    // Room for the expression and its terminator, plus 16 spare bytes.
    std::vector<char> code(INFIX_TO_POSTFIX_SIZE(expr.size() + 1) + 16);
    Evaluated e{};
    e.compileStatus = postfix(expr.c_str(), code.data(), &e.error);
    e.result = val;
    e.evalStatus = calcPerform(args.v, &e.result, code.data());
    return e;
}

struct ValueCase {
    const char *expr;
    double expected;
};

// In failure messages, gtest shows the case as its quoted expression.
void PrintTo(const ValueCase &c, std::ostream *os) { *os << '"' << c.expr << '"'; }

class CalcValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(CalcValue, EvaluatesTo)
{
    const ValueCase &c = GetParam();
    Args args;
    Evaluated e = evaluate(c.expr, args);
    ASSERT_EQ(e.compileStatus, 0) << calcErrorStr(e.error);
    ASSERT_EQ(e.evalStatus, 0);
    if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(e.result)) << e.result;
    else
        EXPECT_DOUBLE_EQ(e.result, c.expected);
}

// The expected values pin the grammar: "2^3^2" is 64, so powers group from the left, (2^3)^2;
// "-2^2" is 4, so unary minus binds tighter; "1<<33" is 2, as if the count were taken modulo 32;
// "2.9|0" is 2, so bitwise operands are truncated; "0?1:0?2:3" is 3, so conditionals nest to the
// right.
const ValueCase valueCases[] = {
    // literals
    {"0", 0}, {"7", 7}, {"255", 255}, {"256", 256}, {"1.5", 1.5}, {".5", 0.5}, {"0.1", 0.1},
    {"1e3", 1000}, {"1.5E-1", 0.15}, {"2.", 2}, {"0x10", 16}, {"0XfF", 255},
    {"0xFFFFFFFF", 4294967295.0}, {"3000000001", 3000000001.0}, {"123456.789", 123456.789},
    {"  1 +\t2 ", 3},
    // operands and constants
    {"A", 1}, {"L", 12}, {"a+l", 13}, {"VAL", 42}, {"val+1", 43}, {"PI", M_PI},
    {"D2R", M_PI / 180}, {"R2D", 180 / M_PI}, {"D2R*180", M_PI}, {"R2D*PI", 180},
    {"INF", Inf}, {"-INF", -Inf}, {"NAN", NaN}, {"nan+1", NaN},
    // arithmetic, precedence and associativity
    {"1+2*3", 7}, {"(1+2)*3", 9}, {"10-4-3", 3}, {"100/10/5", 2}, {"2^3", 8}, {"2**3", 8},
    {"2^3^2", 64}, {"2**3**2", 64}, {"-2^2", 4}, {"2^-1", 0.5}, {"-A", -1}, {"--A", 1},
    {"-(A+B)", -3}, {"2*-3", -6}, {"1/0", Inf}, {"-1/0", -Inf}, {"0/0", NaN},
    {"7%3", 1}, {"-7%3", -1}, {"7.9%3", 1}, {"5%0", NaN}, {"1+7%3*2", 3},
    {"E*F-G/H", 30 - 7.0 / 8},
    // relational
    {"1<2", 1}, {"2<1", 0}, {"2<=2", 1}, {"3>2", 1}, {"2>=3", 0}, {"2=2", 1}, {"2==2", 1},
    {"2!=2", 0}, {"2#3", 1}, {"1+1=2", 1}, {"NAN=NAN", 0}, {"NAN!=NAN", 1},
    // logical
    {"1&&0", 0}, {"2&&3", 1}, {"1||0", 1}, {"0||0", 0}, {"!0", 1}, {"!5", 0}, {"!!5", 1},
    {"1||0&&0", 1}, {"0&&1||1", 1},
    // bitwise and shifts, on 32-bit integers
    {"5&3", 1}, {"5|3", 7}, {"5 XOR 3", 6}, {"5 and 3", 1}, {"5 OR 3", 7}, {"~0", -1},
    {"NOT 0", -1}, {"~5", -6}, {"1<<4", 16}, {"256>>4", 16}, {"-16>>2", -4}, {"1<<33", 2},
    {"1|2&3", 3}, {"3&1=1", 1}, {"1+2<<1", 6}, {"0xFFFFFFFF&0xFF", 255}, {"2.9|0", 2},
    // conditional
    {"1?2:3", 2}, {"0?2:3", 3}, {"A>B?10:20", 20}, {"0?1:0?2:3", 3}, {"0?1:1?2:3", 2},
    {"1?0?5:6:7", 6}, {"1?1?5:6:7", 5}, {"0?0?5:6:7", 7}, {"A<B?A+1:B+1", 2},
    {"(0?1:2)+1", 3}, {"1+1?A:B", 1}, {"0?A:B+C", 5}, {"1?MAX(1,2):MIN(3,4)", 2},
    // functions
    {"ABS(-3)", 3}, {"SQR(16)", 4}, {"SQRT(16)", 4}, {"EXP(0)", 1}, {"LN(1)", 0},
    {"LOG(1000)", 3}, {"LOGE(1)", 0}, {"SIN(0)", 0}, {"COS(0)", 1}, {"TAN(0)", 0},
    {"ASIN(1)", M_PI / 2}, {"ACOS(1)", 0}, {"ATAN(1)", M_PI / 4}, {"SINH(0)", 0},
    {"COSH(0)", 1}, {"TANH(0)", 0}, {"CEIL(1.2)", 2}, {"FLOOR(1.8)", 1}, {"FLOOR(-1.2)", -2},
    {"NINT(2.5)", 3}, {"NINT(-2.5)", -3}, {"NINT(2.4)", 2}, {"NINT(-0.4)", 0},
    {"ATAN2(1,0)", 0}, {"ATAN2(0,1)", M_PI / 2}, {"MAX(1,5,3)", 5}, {"MIN(4,2,8)", 2},
    {"MAX(A)", 1}, {"MAX(1,NAN)", NaN}, {"MIN(NAN,1)", NaN}, {"MAX(-1,-INF)", -1},
    {"FINITE(1,2)", 1}, {"FINITE(1,INF)", 0}, {"FINITE(NAN)", 0}, {"ISNAN(1,NAN)", 1},
    {"ISNAN(1)", 0}, {"ISINF(INF)", 1}, {"ISINF(-INF)", 1}, {"ISINF(1)", 0},
    {"sin(0)+cos(0)", 1}, {"Max(1,2)", 2}, {"ABS(MAX(-5,-3))", 3}, {"MAX(1,MIN(5,3),2)", 3},
    {"SQRT(A+B+1)", 2}, {"-SQRT(4)", -2}, {"ABS -3", 3}, {"2*ABS(-1)^2", 2},
    {"MAX(A,B,C,D,E,F,G,H,I,J,K,L)", 12},
    // assignments and sequences
    {"B:=A+1;B*2", 4}, {"A:=1;B:=2;A+B", 3}, {"A:=L;A", 12}, {"C:=A?5:6;C", 5},
};

INSTANTIATE_TEST_SUITE_P(Table, CalcValue, ::testing::ValuesIn(valueCases), VEXA_CASE_NAME(expr));

struct ErrorCase {
    const char *expr;
    short error;
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << '"' << c.expr << '"'; }

class CalcError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CalcError, IsRefusedWith)
{
    const ErrorCase &c = GetParam();
    // Pre-filled with 'x', so calcPerform below reads what postfix left rather than zeros.
    std::vector<char> code(INFIX_TO_POSTFIX_SIZE(std::strlen(c.expr) + 1) + 8, 'x');
    // Starting at -1 makes a postfix that never writes error fail the check.
    short error = -1;
    EXPECT_EQ(postfix(c.expr, code.data(), &error), -1);
    EXPECT_EQ(error, c.error) << calcErrorStr(error);
    // What is left behind cannot be evaluated.
    Args args;
    double result = 0;
    EXPECT_EQ(calcPerform(args.v, &result, code.data()), -1);
}

// The table decides which error wins: "" is a null argument but blanks are incomplete,
// "0x100000000" is one past the 32-bit range that "0xFFFFFFFF" still fits, and "1;2" is refused as
// too many results while "1;" is incomplete.
const ErrorCase errorCases[] = {
    {"", CALC_ERR_NULL_ARG},
    {"   ", CALC_ERR_INCOMPLETE},
    {"1+", CALC_ERR_INCOMPLETE},
    {"-", CALC_ERR_INCOMPLETE},
    {"MAX", CALC_ERR_INCOMPLETE},
    {"ATAN2(1)", CALC_ERR_INCOMPLETE},
    {"A:=", CALC_ERR_INCOMPLETE},
    {"(1", CALC_ERR_PAREN_OPEN},
    {"MAX(1,2", CALC_ERR_PAREN_OPEN},
    {"1)", CALC_ERR_PAREN_NOT_OPEN},
    {"(1))", CALC_ERR_PAREN_NOT_OPEN},
    {"1?2", CALC_ERR_CONDITIONAL},
    {"1:2", CALC_ERR_CONDITIONAL},
    {"1?2:3:4", CALC_ERR_CONDITIONAL},
    {"1,2", CALC_ERR_BAD_SEPERATOR},
    {"(1,2)", CALC_ERR_BAD_SEPERATOR},
    {"SIN(1,2)", CALC_ERR_BAD_SEPERATOR},
    {"1:=2", CALC_ERR_BAD_ASSIGNMENT},
    {"A+B:=2", CALC_ERR_BAD_ASSIGNMENT},
    {"-A:=2", CALC_ERR_BAD_ASSIGNMENT},
    {"VAL:=2", CALC_ERR_BAD_ASSIGNMENT},
    {"PI:=2", CALC_ERR_BAD_ASSIGNMENT},
    {"0x", CALC_ERR_BAD_LITERAL},
    {"0xG", CALC_ERR_BAD_LITERAL},
    {".", CALC_ERR_BAD_LITERAL},
    {"0x100000000", CALC_ERR_BAD_LITERAL},
    {"1 2", CALC_ERR_SYNTAX},
    {"A B", CALC_ERR_SYNTAX},
    {"$", CALC_ERR_SYNTAX},
    {"M", CALC_ERR_SYNTAX},
    {"FOO(1)", CALC_ERR_SYNTAX},
    {"MAX 1", CALC_ERR_SYNTAX},
    {"1>>>2", CALC_ERR_SYNTAX},
    {"1**", CALC_ERR_INCOMPLETE},
    {"*1", CALC_ERR_SYNTAX},
    {"1;2", CALC_ERR_TOOMANY},
    {"1;", CALC_ERR_INCOMPLETE},
};

INSTANTIATE_TEST_SUITE_P(Table, CalcError, ::testing::ValuesIn(errorCases), VEXA_CASE_NAME(expr));

TEST(CalcCompile, NestingBeyondTheEvaluationStackIsRefused)
{
    std::string deep;
    // Each "1+(" leaves one operand waiting, so the evaluation would need more than
    // CALCPERFORM_STACK entries; five levels past the limit make the overflow certain.
    for (int i = 0; i < CALCPERFORM_STACK + 5; ++i)
        deep += "1+(";
    deep += "1";
    deep += std::string(CALCPERFORM_STACK + 5, ')');
    // No spare bytes here: the refusal must come within the documented room.
    std::vector<char> code(INFIX_TO_POSTFIX_SIZE(deep.size() + 1));
    short error;
    EXPECT_EQ(postfix(deep.c_str(), code.data(), &error), -1);
    EXPECT_EQ(error, CALC_ERR_OVERFLOW);
}

TEST(CalcCompile, CodeFitsTheDocumentedBufferSize)
{
    // The densest forms: short inexact literals, conditionals, single digits.
    const char *exprs[] = {".1?.1:.1", ".1", "0", "0+0+0+0", ".3*.7/.9", "1?2:3?4:5",
                           "MAX(.1,.2,.3)", "A:=.1;B:=.2;A+B", "-.1", "0x1+0x2"};
    for (const char *expr : exprs) {
        size_t room = INFIX_TO_POSTFIX_SIZE(std::strlen(expr) + 1);
        // A fill byte after the room; any changed byte there means postfix wrote past it.
        std::vector<char> code(room + 32, '\x5a');
        short error;
        ASSERT_EQ(postfix(expr, code.data(), &error), 0) << expr;
        for (size_t i = room; i < code.size(); ++i)
            ASSERT_EQ(code[i], '\x5a') << expr << " wrote past its room at " << i;
    }
}

// Arbitrary token soup: every string is either refused or compiled into code that fits its
// room and evaluates without harm.
TEST(CalcCompile, ArbitraryInputNeverOverrunsOrCrashes)
{
    const char *tokens[] = {"A", "l", "VAL", "0", "9", ".5", "0.1", "1e3", "0x1F", "PI", "INF",
                            "NAN", "+", "-", "*", "/", "%", "^", "**", "<", "<=", ">=", "==",
                            "!=", "#", "&&", "||", "&", "|", "XOR", "AND", "OR", "NOT", "~", "!",
                            "<<", ">>", "?", ":", ":=", ";", ",", "(", ")", "ABS(", "MAX(",
                            "MIN(", "ATAN2(", "FINITE(", "SQRT(", " ", "$", "e", "0x"};
    const int ntokens = sizeof tokens / sizeof tokens[0];
    // A fixed seed and a linear congruential step make every run build the same 20000 expressions.
    unsigned seed = 12345;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string expr;
        // Each expression has 1 to 12 tokens.
        int n = 1 + next() % 12;
        for (int j = 0; j < n; ++j)
            expr += tokens[next() % ntokens];
        size_t room = INFIX_TO_POSTFIX_SIZE(expr.size() + 1);
        std::vector<char> code(room + 16, '\x5a');
        short error;
        if (postfix(expr.c_str(), code.data(), &error) == 0) {
            ++accepted;
            for (size_t k = room; k < code.size(); ++k)
                ASSERT_EQ(code[k], '\x5a') << expr;
            Args args;
            double result = 0;
            // The result is ignored; only that evaluation returns is under test.
            calcPerform(args.v, &result, code.data());
        } else {
            // A refusal must carry a real error code, strictly between CALC_ERR_NONE and
            // CALC_ERR_INTERNAL.
            ASSERT_GT(error, CALC_ERR_NONE) << expr;
            ASSERT_LT(error, CALC_ERR_INTERNAL) << expr;
        }
    }
    // Makes sure the soup also exercises the compiled path, not only refusals.
    EXPECT_GT(accepted, 100);
}

TEST(CalcPerform, AssignmentsWriteTheArguments)
{
    Args args;
    // Trace: C = 1+2 = 3, D = 3*2 = 6, result 6+1 = 7, and A keeps 1.
    Evaluated e = evaluate("C:=A+B;D:=C*2;D+1", args);
    ASSERT_EQ(e.compileStatus, 0);
    ASSERT_EQ(e.evalStatus, 0);
    EXPECT_EQ(e.result, 7);
    EXPECT_EQ(args.v[2], 3);
    EXPECT_EQ(args.v[3], 6);
    EXPECT_EQ(args.v[0], 1);
}

TEST(CalcPerform, AnExpressionWithoutAResultFailsAtRunTime)
{
    Args args;
    // The store to A happens, but no value is left for the result, so calcPerform returns -1.
    Evaluated e = evaluate("A:=5", args);
    EXPECT_EQ(e.compileStatus, 0);
    EXPECT_EQ(e.evalStatus, -1);
    EXPECT_EQ(args.v[0], 5);
    EXPECT_EQ(e.result, 42);  // the result is left alone
}

TEST(CalcPerform, RandomValuesStayInTheUnitInterval)
{
    Args args;
    double first = -1;
    bool varied = false;
    for (int i = 0; i < 50; ++i) {
        Evaluated e = evaluate("RNDM", args);
        ASSERT_EQ(e.evalStatus, 0);
        EXPECT_GE(e.result, 0.0);
        EXPECT_LE(e.result, 1.0);
        if (i == 0)
            first = e.result;
        else if (e.result != first)
            varied = true;
    }
    // Fifty identical draws would fail this.
    EXPECT_TRUE(varied);
}

TEST(CalcPerform, NullArgumentsAreRefused)
{
    Args args;
    double result;
    char code[16];
    short error;
    // The compile must succeed, so each refusal below comes from the null argument alone.
    ASSERT_EQ(postfix("1", code, &error), 0);
    EXPECT_EQ(calcPerform(nullptr, &result, code), -1);
    EXPECT_EQ(calcPerform(args.v, nullptr, code), -1);
    EXPECT_EQ(calcPerform(args.v, &result, nullptr), -1);
    EXPECT_EQ(postfix(nullptr, code, &error), -1);
    EXPECT_EQ(error, CALC_ERR_NULL_ARG);
}

TEST(CalcArgUsage, ReportsInputsReadBeforeStoresAndStores)
{
    struct {
        const char *expr;
        unsigned long inputs, stores;
    } cases[] = {
        {"A+B", 0x3, 0},
        {"C:=A+B;C*D", 0xb, 0x4},
        {"A:=A+1;A", 0x1, 0x1},
        {"L", 0x800, 0},
        {"PI+VAL", 0, 0},
    };
    // Bit 0 is A: "C:=A+B;C*D" gives inputs 0xb (A, B, D) and stores 0x4 (C), because C is read
    // only after its store.
    for (auto &c : cases) {
        char code[256];
        short error;
        ASSERT_EQ(postfix(c.expr, code, &error), 0) << c.expr;
        // Preset to 99, so a call that leaves them unwritten fails.
        unsigned long inputs = 99, stores = 99;
        EXPECT_EQ(calcArgUsage(code, &inputs, &stores), 0);
        EXPECT_EQ(inputs, c.inputs) << c.expr;
        EXPECT_EQ(stores, c.stores) << c.expr;
    }
    EXPECT_EQ(calcArgUsage(nullptr, nullptr, nullptr), -1);
}

TEST(CalcErrorStr, GivesTheTextOfEachError)
{
    EXPECT_STREQ(calcErrorStr(CALC_ERR_NONE), "No error");
    EXPECT_STREQ(calcErrorStr(CALC_ERR_SYNTAX), "Syntax error, unknown operator/operand");
    EXPECT_STREQ(calcErrorStr(CALC_ERR_PAREN_OPEN), "Parenthesis still open at end of expression");
    EXPECT_STREQ(calcErrorStr(CALC_ERR_INTERNAL), "Internal error, unknown element type");
    // Codes below and above the table give the same fallback text.
    EXPECT_STREQ(calcErrorStr(-1), "Invalid error code");
    EXPECT_STREQ(calcErrorStr(99), "Invalid error code");
}

} // namespace
