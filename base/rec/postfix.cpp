// Infix to postfix translation of calc expressions: an operator-precedence parser that
// writes the byte code of postfixPvt.h.
#include "postfix.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "postfixPvt.h"

using namespace calcCode;

namespace {

// Category of a table row. run switches on it to decide what is written at once, what waits on the
// operator stack, and whether an operand or an operator comes next.
enum ElementType {
    OPERAND,
    LITERAL_OPERAND,
    STORE_OPERATOR,
    UNARY_OPERATOR,
    VARARG_OPERATOR,  // needs '(' and any number of arguments
    FUNCTION2,        // needs '(' and exactly two arguments
    OPEN_PAREN,
    BINARY_OPERATOR,
    SEPARATOR,
    CLOSE_PAREN,
    CONDITIONAL,
    EXPR_TERMINATOR,
};

struct Element {
    const char *name;
    signed char inStack;   // priority while waiting on the operator stack
    signed char inComing;  // priority when met in the input
    signed char effect;    // change of the evaluation stack depth
    ElementType type;
    // Opcode to write. The OPEN_PAREN, SEPARATOR, CLOSE_PAREN and ';' rows hold END_EXPRESSION,
    // which is never emitted for them.
    unsigned char code;
};

// Read where an operand is expected.
const Element operandTable[] = {
    {"!", 7, 8, 0, UNARY_OPERATOR, REL_NOT},
    {"(", 0, 8, 0, OPEN_PAREN, END_EXPRESSION},
    {"-", 7, 8, 0, UNARY_OPERATOR, UNARY_NEG},
    {"~", 7, 8, 0, UNARY_OPERATOR, BIT_NOT},
    {"A", 0, 0, 1, OPERAND, FETCH_A},
    {"ABS", 7, 8, 0, UNARY_OPERATOR, ABS_VAL},
    {"ACOS", 7, 8, 0, UNARY_OPERATOR, ACOS},
    {"ASIN", 7, 8, 0, UNARY_OPERATOR, ASIN},
    {"ATAN", 7, 8, 0, UNARY_OPERATOR, ATAN},
    {"ATAN2", 7, 8, -1, FUNCTION2, ATAN2},
    {"B", 0, 0, 1, OPERAND, FETCH_B},
    {"C", 0, 0, 1, OPERAND, FETCH_C},
    {"CEIL", 7, 8, 0, UNARY_OPERATOR, CEIL},
    {"COS", 7, 8, 0, UNARY_OPERATOR, COS},
    {"COSH", 7, 8, 0, UNARY_OPERATOR, COSH},
    {"D", 0, 0, 1, OPERAND, FETCH_D},
    {"D2R", 0, 0, 1, OPERAND, CONST_D2R},
    {"E", 0, 0, 1, OPERAND, FETCH_E},
    {"EXP", 7, 8, 0, UNARY_OPERATOR, EXP},
    {"F", 0, 0, 1, OPERAND, FETCH_F},
    {"FINITE", 7, 8, 0, VARARG_OPERATOR, FINITE},
    {"FLOOR", 7, 8, 0, UNARY_OPERATOR, FLOOR},
    {"G", 0, 0, 1, OPERAND, FETCH_G},
    {"H", 0, 0, 1, OPERAND, FETCH_H},
    {"I", 0, 0, 1, OPERAND, FETCH_I},
    {"INF", 0, 0, 1, OPERAND, CONST_INF},
    {"ISINF", 7, 8, 0, UNARY_OPERATOR, ISINF},
    {"ISNAN", 7, 8, 0, VARARG_OPERATOR, ISNAN},
    {"J", 0, 0, 1, OPERAND, FETCH_J},
    {"K", 0, 0, 1, OPERAND, FETCH_K},
    {"L", 0, 0, 1, OPERAND, FETCH_L},
    {"LN", 7, 8, 0, UNARY_OPERATOR, LOG_E},
    {"LOG", 7, 8, 0, UNARY_OPERATOR, LOG_10},
    {"LOGE", 7, 8, 0, UNARY_OPERATOR, LOG_E},
    {"MAX", 7, 8, 0, VARARG_OPERATOR, MAX_VAL},
    {"MIN", 7, 8, 0, VARARG_OPERATOR, MIN_VAL},
    {"NAN", 0, 0, 1, OPERAND, CONST_NAN},
    {"NINT", 7, 8, 0, UNARY_OPERATOR, NINT},
    {"NOT", 7, 8, 0, UNARY_OPERATOR, BIT_NOT},
    {"PI", 0, 0, 1, OPERAND, CONST_PI},
    {"R2D", 0, 0, 1, OPERAND, CONST_R2D},
    {"RNDM", 0, 0, 1, OPERAND, RANDOM},
    {"SIN", 7, 8, 0, UNARY_OPERATOR, SIN},
    {"SINH", 7, 8, 0, UNARY_OPERATOR, SINH},
    {"SQR", 7, 8, 0, UNARY_OPERATOR, SQU_RT},
    {"SQRT", 7, 8, 0, UNARY_OPERATOR, SQU_RT},
    {"TAN", 7, 8, 0, UNARY_OPERATOR, TAN},
    {"TANH", 7, 8, 0, UNARY_OPERATOR, TANH},
    {"VAL", 0, 0, 1, OPERAND, FETCH_VAL},
};

// Read where an operator is expected.
const Element operatorTable[] = {
    {"!=", 3, 3, -1, BINARY_OPERATOR, NOT_EQ},
    {"#", 3, 3, -1, BINARY_OPERATOR, NOT_EQ},
    {"%", 5, 5, -1, BINARY_OPERATOR, MODULO},
    {"&", 2, 2, -1, BINARY_OPERATOR, BIT_AND},
    {"&&", 2, 2, -1, BINARY_OPERATOR, REL_AND},
    {")", 0, 0, 0, CLOSE_PAREN, END_EXPRESSION},
    {"*", 5, 5, -1, BINARY_OPERATOR, MULT},
    {"**", 6, 6, -1, BINARY_OPERATOR, POWER},
    {"+", 4, 4, -1, BINARY_OPERATOR, ADD},
    {",", 0, 0, 0, SEPARATOR, END_EXPRESSION},
    {"-", 4, 4, -1, BINARY_OPERATOR, SUB},
    {"/", 5, 5, -1, BINARY_OPERATOR, DIV},
    {":", 0, 0, -1, CONDITIONAL, COND_ELSE},
    {":=", 0, 0, -1, STORE_OPERATOR, STORE_A},
    {";", 0, 0, 0, EXPR_TERMINATOR, END_EXPRESSION},
    {"<", 3, 3, -1, BINARY_OPERATOR, LESS_THAN},
    {"<<", 2, 2, -1, BINARY_OPERATOR, LEFT_SHIFT},
    {"<=", 3, 3, -1, BINARY_OPERATOR, LESS_OR_EQ},
    {"=", 3, 3, -1, BINARY_OPERATOR, EQUAL},
    {"==", 3, 3, -1, BINARY_OPERATOR, EQUAL},
    {">", 3, 3, -1, BINARY_OPERATOR, GR_THAN},
    {">=", 3, 3, -1, BINARY_OPERATOR, GR_OR_EQ},
    {">>", 2, 2, -1, BINARY_OPERATOR, RIGHT_SHIFT},
    {"?", 0, 0, -1, CONDITIONAL, COND_IF},
    {"AND", 2, 2, -1, BINARY_OPERATOR, BIT_AND},
    {"OR", 1, 1, -1, BINARY_OPERATOR, BIT_OR},
    {"XOR", 1, 1, -1, BINARY_OPERATOR, BIT_EXCL_OR},
    {"^", 6, 6, -1, BINARY_OPERATOR, POWER},
    {"|", 1, 1, -1, BINARY_OPERATOR, BIT_OR},
    {"||", 1, 1, -1, BINARY_OPERATOR, REL_OR},
};

// Closes a conditional when popped.
const Element condEnd = {":", 0, 0, 0, CONDITIONAL, COND_END};

// Compares every row whose first character equals the upper-cased input character,
// case-insensitively, and keeps the longest name. So ATAN2 beats ATAN and '<=' beats '<'. Returns
// null when nothing matches.
template <size_t N>
const Element *longestMatch(const Element (&table)[N], const char *p)
{
    const Element *best = nullptr;
    size_t bestLen = 0;
    // Names are upper case or symbols.
    char first = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    for (const Element &e : table) {
        if (e.name[0] != first)
            continue;
        size_t len = std::strlen(e.name);
        // Only a strictly longer match replaces the best, so the first of two equal-length matches
        // wins.
        if (len > bestLen && strncasecmp(p, e.name, len) == 0) {
            best = &e;
            bestLen = len;
        }
    }
    return best;
}

// An operator waiting on the stack. code can differ from el->code, as for a store whose opcode
// carries the target letter.
struct Pending {
    const Element *el;
    unsigned char code;
    int nargs;  // arguments seen inside an open parenthesis
};

// Parse state for one expression. src_ advances through the input, out_ collects byte code, stack_
// holds waiting operators, depth_ tracks the evaluation depth the code would reach, and conds_
// counts unmatched '?'.
class Translator {
public:
    explicit Translator(const char *src) : src_(src) {}

    short run();
    const std::vector<unsigned char> &code() const { return out_; }

private:
    short literal();
    short emit(const Pending &p);
    short popWhile(int minPriority, bool strict);
    short popAll();
    // Appends one opcode and applies its stack effect. A depth above CALCPERFORM_STACK or below
    // zero is reported after the byte has already been appended.
    short push(unsigned char op, int effect)
    {
        // Where the last opcode began, so that ':=' can check that it was a lone fetch.
        lastOp_ = out_.size();
        out_.push_back(op);
        depth_ += effect;
        if (depth_ > CALCPERFORM_STACK)
            return CALC_ERR_OVERFLOW;
        if (depth_ < 0)
            return CALC_ERR_UNDERFLOW;
        return CALC_ERR_NONE;
    }

    const char *src_;
    std::vector<unsigned char> out_;
    std::vector<Pending> stack_;
    // SIZE_MAX marks that nothing emitted may be assigned to.
    size_t lastOp_ = SIZE_MAX;
    int depth_ = 0;
    int conds_ = 0;
};

// A vararg operator's effect is one minus its argument count, and the count follows as one byte.
// For example, MAX with 3 arguments changes the depth by -2.
short Translator::emit(const Pending &p)
{
    int effect = p.el->effect;
    if (p.el->type == VARARG_OPERATOR)
        effect = 1 - p.nargs;
    short err = push(p.code, effect);
    if (err)
        return err;
    if (p.el->type == VARARG_OPERATOR)
        out_.push_back(static_cast<unsigned char>(p.nargs));
    return CALC_ERR_NONE;
}

// Moves waiting operators of higher (or equal, unless strict) priority to the output.
short Translator::popWhile(int minPriority, bool strict)
{
    while (!stack_.empty()) {
        const Pending &top = stack_.back();
        // An open parenthesis fences the stack: the operators below it belong to the enclosing
        // level.
        if (top.el->type == OPEN_PAREN)
            break;
        int pri = top.el->inStack;
        // The non-strict form also pops equal priorities, which makes binary operators
        // left-associative. For example, A-B-C emits A B - C -.
        if (strict ? pri <= minPriority : pri < minPriority)
            break;
        short err = emit(top);
        if (err)
            return err;
        stack_.pop_back();
    }
    return CALC_ERR_NONE;
}

short Translator::popAll()
{
    // Flushes everything at ';' or at the end. A leftover '(' means unbalanced parentheses, and a
    // nonzero conds_ means an unmatched '?'. depth_ is not reset between statements, so only the
    // last may leave a value: 'A:=1;B' passes, while 'B;C' ends at 2.
    while (!stack_.empty()) {
        if (stack_.back().el->type == OPEN_PAREN)
            return CALC_ERR_PAREN_OPEN;
        short err = emit(stack_.back());
        if (err)
            return err;
        stack_.pop_back();
    }
    if (conds_ != 0)
        return CALC_ERR_CONDITIONAL;
    if (depth_ > 1)
        return CALC_ERR_TOOMANY;
    return CALC_ERR_NONE;
}

// Reads a number at src_, moves src_ past it and emits it in the smallest encoding that holds it
// exactly. Hexadecimal allows at most 32 bits. An exponent is taken only when digits follow 'e',
// so in '1e' the 'e' stays unread.
short Translator::literal()
{
    const char *p = src_;
    double value;
    char *end = nullptr;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        if (!std::isxdigit(static_cast<unsigned char>(p[2])))
            return CALC_ERR_BAD_LITERAL;
        errno = 0;
        unsigned long long u = std::strtoull(p + 2, &end, 16);
        // An out-of-range conversion or anything above 32 bits, such as 0x100000000, is rejected.
        if (errno || u > 0xffffffffull)
            return CALC_ERR_BAD_LITERAL;
        value = static_cast<double>(u);
    } else {
        // Only the decimal forms: no sign, no hexadecimal float, no words.
        const char *q = p;
        while (std::isdigit(static_cast<unsigned char>(*q)))
            ++q;
        bool digits = q != p;
        if (*q == '.') {
            ++q;
            if (std::isdigit(static_cast<unsigned char>(*q)))
                digits = true;
            while (std::isdigit(static_cast<unsigned char>(*q)))
                ++q;
        }
        if (!digits)
            return CALC_ERR_BAD_LITERAL;
        if (*q == 'e' || *q == 'E') {
            const char *r = q + 1;
            if (*r == '+' || *r == '-')
                ++r;
            if (std::isdigit(static_cast<unsigned char>(*r))) {
                while (std::isdigit(static_cast<unsigned char>(*r)))
                    ++r;
                q = r;
            }
        }
        std::string text(p, q);
        // strtod sees only the copied span, so it cannot consume more than the characters checked
        // above.
        value = std::strtod(text.c_str(), nullptr);
        end = const_cast<char *>(q);
    }
    src_ = end;

    lastOp_ = out_.size();
    // Values are never negative, since a sign is parsed as a unary operator. 200 becomes
    // LITERAL_U8 plus one byte and 70000 a LITERAL_I32. 0.5 is a LITERAL_F32 because float holds
    // it exactly, while 0.1 needs LITERAL_F64.
    if (value >= 0 && value <= 255 && value == std::floor(value)) {
        out_.push_back(LITERAL_U8);
        out_.push_back(static_cast<unsigned char>(value));
    } else if (value >= -2147483648.0 && value <= 2147483647.0 && value == std::floor(value)) {
        out_.push_back(LITERAL_I32);
        int32_t i = static_cast<int32_t>(value);
        const auto *b = reinterpret_cast<const unsigned char *>(&i);
        // The value's bytes are copied in host order.
        out_.insert(out_.end(), b, b + sizeof i);
    } else if (static_cast<double>(static_cast<float>(value)) == value) {
        out_.push_back(LITERAL_F32);
        float f = static_cast<float>(value);
        const auto *b = reinterpret_cast<const unsigned char *>(&f);
        out_.insert(out_.end(), b, b + sizeof f);
    } else {
        out_.push_back(LITERAL_F64);
        const auto *b = reinterpret_cast<const unsigned char *>(&value);
        out_.insert(out_.end(), b, b + sizeof value);
    }
    // Each literal adds one to the evaluation depth.
    if (++depth_ > CALCPERFORM_STACK)
        return CALC_ERR_OVERFLOW;
    return CALC_ERR_NONE;
}

// Alternates between expecting an operand and an operator. Operands, literals and ')' switch to
// operator; binary operators, ',', '?', ':', ':=' and ';' switch back. A function name sets
// parenNeeded, so only '(' may follow.
short Translator::run()
{
    bool operandNeeded = true;
    bool parenNeeded = false;  // a function name was just read
    short err;

    for (;;) {
        while (std::isspace(static_cast<unsigned char>(*src_)))
            ++src_;
        if (!*src_)
            break;

        // A literal may start only where an operand is expected, and not between a function name
        // and its '('.
        if (operandNeeded && !parenNeeded &&
            (std::isdigit(static_cast<unsigned char>(*src_)) || *src_ == '.')) {
            if ((err = literal()))
                return err;
            operandNeeded = false;
            continue;
        }

        // Position decides the meaning: '-' is UNARY_NEG before an operand and SUB after one.
        const Element *el = operandNeeded ? longestMatch(operandTable, src_)
                                          : longestMatch(operatorTable, src_);
        if (!el)
            return CALC_ERR_SYNTAX;
        if (parenNeeded && el->type != OPEN_PAREN)
            return CALC_ERR_SYNTAX;
        parenNeeded = false;
        // Matching is case-insensitive but exact in length, so the name's length is what was
        // consumed.
        src_ += std::strlen(el->name);

        switch (el->type) {
        case OPERAND:
            if ((err = push(el->code, el->effect)))
                return err;
            operandNeeded = false;
            break;

        // No table row has this type, so reaching it means the tables are inconsistent.
        case LITERAL_OPERAND:
            return CALC_ERR_INTERNAL;

        // The lone fetch is removed and replaced by a waiting store whose opcode is STORE_A plus
        // the letter offset. For example, 'C:=A+1' emits FETCH_A LITERAL_U8 1 ADD STORE_C.
        // 'A:=B:=1' fails because a store is already waiting.
        case STORE_OPERATOR: {
            // Only a bare argument name can be assigned to.
            if (!stack_.empty() || lastOp_ == SIZE_MAX || lastOp_ + 1 != out_.size() ||
                out_[lastOp_] < FETCH_A || out_[lastOp_] > FETCH_L)
                return CALC_ERR_BAD_ASSIGNMENT;
            unsigned char target = out_[lastOp_] - FETCH_A;
            out_.pop_back();
            lastOp_ = SIZE_MAX;
            // The removed fetch no longer counts toward the evaluation depth.
            --depth_;
            stack_.push_back({el, static_cast<unsigned char>(STORE_A + target), 0});
            operandNeeded = true;
            break;
        }

        // A stack priority of 7 is above every binary operator, so '-A**2' emits FETCH_A UNARY_NEG
        // LITERAL_U8 2 POWER. An operand is still expected afterwards.
        case UNARY_OPERATOR:
            stack_.push_back({el, el->code, 0});
            break;

        // The function waits below its '(' until CLOSE_PAREN emits it with the argument count.
        case VARARG_OPERATOR:
        case FUNCTION2:
            stack_.push_back({el, el->code, 0});
            parenNeeded = true;
            break;

        case OPEN_PAREN:
            // An open parenthesis starts with one argument, and each ',' adds one, so MAX(A,B,C)
            // closes with nargs 3.
            stack_.push_back({el, el->code, 1});
            break;

        // Pops operators whose stack priority is at least this incoming priority. In 'A*B+C', '+'
        // (4) first emits the waiting '*' (5).
        case BINARY_OPERATOR:
            if ((err = popWhile(el->inComing, false)))
                return err;
            stack_.push_back({el, el->code, 0});
            operandNeeded = true;
            break;

        // Flushes the current argument down to its '('. That '(' must belong to a vararg or
        // two-argument function, so '(A,B)' is rejected. The count must fit the single byte emit
        // writes.
        case SEPARATOR: {
            if ((err = popWhile(-1, false)))
                return err;
            if (stack_.size() < 2 || stack_.back().el->type != OPEN_PAREN)
                return CALC_ERR_BAD_SEPERATOR;
            ElementType fn = stack_[stack_.size() - 2].el->type;
            if (fn != VARARG_OPERATOR && fn != FUNCTION2)
                return CALC_ERR_BAD_SEPERATOR;
            if (++stack_.back().nargs > 255)
                return CALC_ERR_OVERFLOW;
            operandNeeded = true;
            break;
        }

        // Flushes to the matching '(' and drops it. If a function waits below, it is emitted now
        // with the argument count, and ATAN2 needs exactly two arguments.
        case CLOSE_PAREN: {
            if ((err = popWhile(-1, false)))
                return err;
            if (stack_.empty())
                return CALC_ERR_PAREN_NOT_OPEN;
            int nargs = stack_.back().nargs;
            stack_.pop_back();
            if (!stack_.empty()) {
                Pending fn = stack_.back();
                if (fn.el->type == VARARG_OPERATOR || fn.el->type == FUNCTION2) {
                    if (fn.el->type == FUNCTION2 && nargs != 2)
                        return CALC_ERR_INCOMPLETE;
                    fn.nargs = nargs;
                    stack_.pop_back();
                    if ((err = emit(fn)))
                        return err;
                }
            }
            operandNeeded = false;
            break;
        }

        // Strict flushing at priority 0 keeps waiting stores and COND_END entries, then the opcode
        // is written at once. ':' leaves a COND_END waiting, so 'A?B:C' emits FETCH_A COND_IF
        // FETCH_B COND_ELSE FETCH_C COND_END.
        case CONDITIONAL:
            if ((err = popWhile(0, true)))
                return err;
            if ((err = push(el->code, el->effect)))
                return err;
            if (el->code == COND_ELSE) {
                // A ':' with no open '?' drives conds_ below zero and fails.
                if (--conds_ < 0)
                    return CALC_ERR_CONDITIONAL;
                stack_.push_back({&condEnd, COND_END, 0});
            } else {
                ++conds_;
            }
            operandNeeded = true;
            break;

        // ';' requires a complete statement and flushes it. Resetting lastOp_ stops a later ':='
        // from reaching back into the previous statement.
        case EXPR_TERMINATOR:
            if (operandNeeded)
                return CALC_ERR_INCOMPLETE;
            if ((err = popAll()))
                return err;
            operandNeeded = true;
            lastOp_ = SIZE_MAX;
            break;
        }
    }

    // An expression that ends on an operator, or on a function name without '(', is incomplete.
    if (operandNeeded || parenNeeded)
        return CALC_ERR_INCOMPLETE;
    if ((err = popAll()))
        return err;
    // END_EXPRESSION terminates the byte code.
    out_.push_back(END_EXPRESSION);
    return CALC_ERR_NONE;
}

} // namespace

extern "C" long postfix(const char *psinfix, char *ppostfix, short *perror)
{
    // A null perror is replaced by a local, so callers may omit it.
    short dummy;
    if (!perror)
        perror = &dummy;
    *perror = CALC_ERR_NONE;
    if (!ppostfix) {
        *perror = CALC_ERR_NULL_ARG;
        return -1;
    }
    // The output is written first, so the buffer holds an empty program on every later failure.
    ppostfix[0] = END_EXPRESSION;
    if (!psinfix || !*psinfix) {
        *perror = CALC_ERR_NULL_ARG;
        return -1;
    }
    Translator t(psinfix);
    short err = t.run();
    // Byte code longer than INFIX_TO_POSTFIX_SIZE of the input length plus one is rejected rather
    // than copied.
    size_t room = INFIX_TO_POSTFIX_SIZE(std::strlen(psinfix) + 1);
    if (!err && t.code().size() > room)
        err = CALC_ERR_OVERFLOW;
    if (err) {
        *perror = err;
        return -1;
    }
    std::memcpy(ppostfix, t.code().data(), t.code().size());
    return 0;
}

// The error code indexes texts, so the list order has to follow the CALC_ERR_ values. Codes
// outside the list get a fixed text.
extern "C" const char *calcErrorStr(short error)
{
    static const char *const texts[] = {
        "No error",
        "Too many results returned",
        "Badly formed numeric literal",
        "Bad assignment target",
        "Comma without enclosing parentheses",
        "Close parenthesis found without open",
        "Parenthesis still open at end of expression",
        "Unbalanced conditional ?: operators",
        "Incomplete expression, operand missing",
        "Not enough operands provided",
        "Runtime stack overflow",
        "Syntax error, unknown operator/operand",
        "NULL or empty input argument to postfix()",
        "Internal error, unknown element type",
    };
    if (error < 0 || error >= static_cast<short>(sizeof texts / sizeof texts[0]))
        return "Invalid error code";
    return texts[error];
}
