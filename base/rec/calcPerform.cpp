// Evaluation of the byte code that postfix() writes.
#include "postfix.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "postfixPvt.h"

using namespace calcCode;

namespace {

// Bitwise operators work on 32-bit integers; values outside that range wrap rather than
// invoking undefined conversions.
int32_t toInt32(double d)
{
    // Values inside the int32 range truncate toward zero, and NaN or infinity gives 0. Larger
    // values are truncated and then reduced modulo 2^32. Example: 3000000000.0 becomes
    // -1294967296, and -2147483649.0 becomes 2147483647.
    if (d >= -2147483648.0 && d < 2147483648.0)
        return static_cast<int32_t>(d);
    if (!std::isfinite(d))
        return 0;
    double m = std::fmod(std::trunc(d), 4294967296.0);
    if (m < 0)
        m += 4294967296.0;
    return static_cast<int32_t>(static_cast<uint32_t>(m));
}

// A 16-bit linear congruential generator: deterministic from program start.
double nextRandom()
{
    // The seed is shared by all threads, and the compare-exchange loop retries until this caller's
    // step is the one stored. From a seed of 0 the first result is 13849/65535, about 0.2113.
    // Results never exceed 1.
    static std::atomic<uint32_t> seed{0};
    uint32_t old = seed.load(std::memory_order_relaxed), next;
    do {
        next = (old * 25173u + 13849u) & 0xffffu;
    } while (!seed.compare_exchange_weak(old, next, std::memory_order_relaxed));
    return next / 65535.0;
}

// Moves *pp past the matching COND_ELSE (or COND_END); false when there is none.
bool condSearch(const unsigned char **pp, unsigned char match)
{
    // Nesting is counted: each COND_IF met on the way adds a level, so an inner conditional's own
    // ELSE or END is passed over. Inline operand bytes are skipped so they are never read as
    // operators. On failure *pp is left unchanged.
    const unsigned char *p = *pp;
    int count = 1;
    unsigned char op;
    while ((op = *p++) != END_EXPRESSION) {
        if (op == match && --count == 0) {
            *pp = p;
            return true;
        }
        if (op == COND_IF)
            ++count;
        p += inlineBytes(op);
    }
    return false;
}

template <typename T>
T readInline(const unsigned char *&p)
{
    // memcpy reads operands that need not be aligned.
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

} // namespace

// Returns -1 on any error, leaving *presult as it was; on success it stores the single remaining
// value. STORE codes write back into parg, so later fetches in the same expression, and the
// caller, see the stored values.
extern "C" long calcPerform(double *parg, double *presult, const char *ppostfix)
{
    if (!parg || !presult || !ppostfix)
        return -1;
    // top+1 is the number of values held. PUSH refuses a value once CALCPERFORM_STACK+1 are held,
    // and NEED refuses an operator that lacks operands.
    double stack[CALCPERFORM_STACK + 1];
    int top = -1;  // index of the top value
    const auto *p = reinterpret_cast<const unsigned char *>(ppostfix);
    unsigned char op;

#define NEED(n) \
    if (top + 1 < (n)) \
        return -1
#define PUSH(v) \
    do { \
        if (top >= CALCPERFORM_STACK) \
            return -1; \
        stack[++top] = (v); \
    } while (0)

    while ((op = *p++) != END_EXPRESSION) {
        double a, b;
        switch (op) {
        case LITERAL_U8: PUSH(static_cast<double>(*p++)); break;
        case LITERAL_I32: PUSH(static_cast<double>(readInline<int32_t>(p))); break;
        case LITERAL_F32: PUSH(static_cast<double>(readInline<float>(p))); break;
        case LITERAL_F64: PUSH(readInline<double>(p)); break;
        // VAL reads the caller's previous result, because *presult is written only at the end.
        case FETCH_VAL: PUSH(*presult); break;
        case FETCH_A: case FETCH_B: case FETCH_C: case FETCH_D: case FETCH_E: case FETCH_F:
        case FETCH_G: case FETCH_H: case FETCH_I: case FETCH_J: case FETCH_K: case FETCH_L:
            // The twelve fetch codes are consecutive, so the offset from FETCH_A indexes parg
            // directly.
            PUSH(parg[op - FETCH_A]);
            break;
        case CONST_PI: PUSH(M_PI); break;
        case CONST_D2R: PUSH(M_PI / 180.0); break;
        case CONST_R2D: PUSH(180.0 / M_PI); break;
        case CONST_INF: PUSH(std::numeric_limits<double>::infinity()); break;
        case CONST_NAN: PUSH(std::numeric_limits<double>::quiet_NaN()); break;
        case RANDOM: PUSH(nextRandom()); break;

        case STORE_A: case STORE_B: case STORE_C: case STORE_D: case STORE_E: case STORE_F:
        case STORE_G: case STORE_H: case STORE_I: case STORE_J: case STORE_K: case STORE_L:
            NEED(1);
            parg[op - STORE_A] = stack[top--];
            break;

        case UNARY_NEG: NEED(1); stack[top] = -stack[top]; break;
        case REL_NOT: NEED(1); stack[top] = stack[top] == 0.0 ? 1.0 : 0.0; break;
        case BIT_NOT: NEED(1); stack[top] = static_cast<double>(~toInt32(stack[top])); break;
        case ABS_VAL: NEED(1); stack[top] = std::fabs(stack[top]); break;
        case ACOS: NEED(1); stack[top] = std::acos(stack[top]); break;
        case ASIN: NEED(1); stack[top] = std::asin(stack[top]); break;
        case ATAN: NEED(1); stack[top] = std::atan(stack[top]); break;
        case COS: NEED(1); stack[top] = std::cos(stack[top]); break;
        case COSH: NEED(1); stack[top] = std::cosh(stack[top]); break;
        case SIN: NEED(1); stack[top] = std::sin(stack[top]); break;
        case SINH: NEED(1); stack[top] = std::sinh(stack[top]); break;
        case TAN: NEED(1); stack[top] = std::tan(stack[top]); break;
        case TANH: NEED(1); stack[top] = std::tanh(stack[top]); break;
        case EXP: NEED(1); stack[top] = std::exp(stack[top]); break;
        case LOG_10: NEED(1); stack[top] = std::log10(stack[top]); break;
        case LOG_E: NEED(1); stack[top] = std::log(stack[top]); break;
        case SQU_RT: NEED(1); stack[top] = std::sqrt(stack[top]); break;
        case CEIL: NEED(1); stack[top] = std::ceil(stack[top]); break;
        case FLOOR: NEED(1); stack[top] = std::floor(stack[top]); break;
        case NINT:
            NEED(1);
            a = stack[top];
            // Halves round away from zero: 2.5 gives 3, and -2.5 gives -3.
            stack[top] = a >= 0 ? std::floor(a + 0.5) : std::ceil(a - 0.5);
            break;
        case ISINF: NEED(1); stack[top] = std::isinf(stack[top]) ? 1.0 : 0.0; break;

        case ADD: case SUB: case MULT: case DIV: case MODULO: case POWER:
        case LESS_THAN: case LESS_OR_EQ: case GR_THAN: case GR_OR_EQ: case EQUAL: case NOT_EQ:
        case REL_AND: case REL_OR: case BIT_AND: case BIT_OR: case BIT_EXCL_OR:
        case LEFT_SHIFT: case RIGHT_SHIFT: case ATAN2: {
            NEED(2);
            // The right operand is on top. For A-B with A=5 and B=3, b is 3 and a is 5, giving 2.
            b = stack[top--];
            a = stack[top];
            double r = 0;
            switch (op) {
            case ADD: r = a + b; break;
            case SUB: r = a - b; break;
            case MULT: r = a * b; break;
            case DIV: r = a / b; break;
            case MODULO: {
                // The divisor is taken as int32. Zero gives NaN. -1 always gives 0, which avoids
                // computing INT32_MIN % -1, an overflow. Otherwise the sign follows the dividend:
                // -7 modulo 3 is -1.
                int32_t d = toInt32(b);
                if (d == 0)
                    r = std::numeric_limits<double>::quiet_NaN();
                else if (d == -1)
                    r = 0;
                else
                    r = static_cast<double>(toInt32(a) % d);
                break;
            }
            case POWER: r = std::pow(a, b); break;
            case LESS_THAN: r = a < b; break;
            case LESS_OR_EQ: r = a <= b; break;
            case GR_THAN: r = a > b; break;
            case GR_OR_EQ: r = a >= b; break;
            case EQUAL: r = a == b; break;
            case NOT_EQ: r = a != b; break;
            case REL_AND: r = (a != 0.0) && (b != 0.0); break;
            case REL_OR: r = (a != 0.0) || (b != 0.0); break;
            case BIT_AND: r = static_cast<double>(toInt32(a) & toInt32(b)); break;
            case BIT_OR: r = static_cast<double>(toInt32(a) | toInt32(b)); break;
            case BIT_EXCL_OR: r = static_cast<double>(toInt32(a) ^ toInt32(b)); break;
            case LEFT_SHIFT:
                // Only the low five bits of the count are used, so a shift by 33 shifts by 1.
                r = static_cast<double>(toInt32(a) << (toInt32(b) & 31));
                break;
            case RIGHT_SHIFT:
                r = static_cast<double>(toInt32(a) >> (toInt32(b) & 31));
                break;
            case ATAN2: r = std::atan2(b, a); break;  // arguments reversed, as users expect
            }
            stack[top] = r;
            break;
        }

        case MAX_VAL: case MIN_VAL: case FINITE: case ISNAN: {
            // The inline byte is the argument count n, which must be at least 1. The n values are
            // folded from the deepest upward and replaced by the single result. Example: MAX over
            // 1, 5 and 3 gives 5 and lowers top by 2.
            int n = *p++;
            if (n < 1)
                return -1;
            NEED(n);
            double r = stack[top - n + 1];
            if (op == FINITE)
                r = std::isfinite(r);
            else if (op == ISNAN)
                r = std::isnan(r);
            for (int i = top - n + 2; i <= top; ++i) {
                double v = stack[i];
                switch (op) {
                case MAX_VAL:
                    // Any NaN argument makes MAX and MIN return NaN: a later NaN replaces r, and a
                    // NaN r compares false against every later value.
                    if (r < v || std::isnan(v))
                        r = v;
                    break;
                case MIN_VAL:
                    if (r > v || std::isnan(v))
                        r = v;
                    break;
                // FINITE is 1 only when all n values are finite; ISNAN is 1 when any of them is
                // NaN.
                case FINITE: r = r != 0.0 && std::isfinite(v); break;
                case ISNAN: r = r != 0.0 || std::isnan(v); break;
                }
            }
            top -= n - 1;
            stack[top] = r;
            break;
        }

        case COND_IF:
            NEED(1);
            // A zero condition jumps past the matching COND_ELSE; a nonzero one runs on into the
            // first branch.
            if (stack[top--] == 0.0 && !condSearch(&p, COND_ELSE))
                return -1;
            break;
        case COND_ELSE:
            // Reaching ELSE means the first branch has run, so the second branch is skipped up to
            // COND_END.
            if (!condSearch(&p, COND_END))
                return -1;
            break;
        case COND_END:
            break;

        default:
            // An unknown code stops evaluation with -1.
            return -1;
        }
    }
#undef NEED
#undef PUSH

    // Exactly one value is the result.
    if (top != 0)
        return -1;
    *presult = stack[0];
    return 0;
}

// Scans the code without running it. A letter counts as an input only if it is fetched before any
// store to it appears earlier in the code, whichever branch either sits in. Example: STORE_A,
// FETCH_A, FETCH_B gives inputs 0x2 and stores 0x1.
extern "C" long calcArgUsage(const char *ppostfix, unsigned long *pinputs, unsigned long *pstores)
{
    if (!ppostfix)
        return -1;
    unsigned long inputs = 0, stores = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(ppostfix);
    unsigned char op;
    while ((op = *p++) != END_EXPRESSION) {
        if (op >= FETCH_A && op <= FETCH_L) {
            unsigned long bit = 1ul << (op - FETCH_A);
            if (!(stores & bit))
                inputs |= bit;
        } else if (op >= STORE_A && op <= STORE_L) {
            stores |= 1ul << (op - STORE_A);
        } else if (op >= OP_COUNT) {
            return -1;
        }
        p += inlineBytes(op);
    }
    // Either out-pointer may be null.
    if (pinputs)
        *pinputs = inputs;
    if (pstores)
        *pstores = stores;
    return 0;
}
