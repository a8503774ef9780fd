// Byte code shared by the calc compiler and evaluator. Not part of the public interface:
// only postfix() writes it and only calcPerform()/calcArgUsage() read it.
#ifndef INC_postfixPvt_H
#define INC_postfixPvt_H

namespace calcCode {

enum Op : unsigned char {
    END_EXPRESSION = 0,
    // operands
    LITERAL_U8,     // + 1 byte
    LITERAL_I32,    // + 4 bytes
    LITERAL_F32,    // + 4 bytes
    LITERAL_F64,    // + 8 bytes
    FETCH_VAL,
    FETCH_A, FETCH_B, FETCH_C, FETCH_D, FETCH_E, FETCH_F,
    FETCH_G, FETCH_H, FETCH_I, FETCH_J, FETCH_K, FETCH_L,
    CONST_PI, CONST_D2R, CONST_R2D, CONST_INF, CONST_NAN, RANDOM,
    // stores
    STORE_A, STORE_B, STORE_C, STORE_D, STORE_E, STORE_F,
    STORE_G, STORE_H, STORE_I, STORE_J, STORE_K, STORE_L,
    // unary
    UNARY_NEG, REL_NOT, BIT_NOT,
    ABS_VAL, ACOS, ASIN, ATAN, COS, COSH, SIN, SINH, TAN, TANH,
    EXP, LOG_10, LOG_E, SQU_RT, CEIL, FLOOR, NINT, ISINF,
    // binary
    ADD, SUB, MULT, DIV, MODULO, POWER,
    LESS_THAN, LESS_OR_EQ, GR_THAN, GR_OR_EQ, EQUAL, NOT_EQ,
    REL_AND, REL_OR, BIT_AND, BIT_OR, BIT_EXCL_OR, LEFT_SHIFT, RIGHT_SHIFT,
    ATAN2,
    // variable argument count: + 1 byte count
    MAX_VAL, MIN_VAL, FINITE, ISNAN,
    // conditionals
    COND_IF, COND_ELSE, COND_END,
    OP_COUNT
};

// Bytes of inline data that follow an opcode.
inline int inlineBytes(unsigned char op)
{
    switch (op) {
    case LITERAL_U8: return 1;
    case LITERAL_I32:
    case LITERAL_F32: return 4;
    case LITERAL_F64: return 8;
    case MAX_VAL:
    case MIN_VAL:
    case FINITE:
    case ISNAN: return 1;
    default: return 0;
    }
}

} // namespace calcCode

#endif
