/* The calc expression language: infix to postfix translation and evaluation.
 *
 * postfix() compiles an infix expression into a byte code that calcPerform() runs against
 * the twelve arguments A..L. The code for an infix string of n characters (including its
 * terminator) never needs more than INFIX_TO_POSTFIX_SIZE(n) bytes.
 */
#ifndef INC_postfix_H
#define INC_postfix_H

#ifdef __cplusplus
extern "C" {
#endif

#define CALCPERFORM_NARGS 12
#define CALCPERFORM_STACK 80

/* Postfix buffer size needed for an infix expression of n characters */
#define INFIX_TO_POSTFIX_SIZE(n) ((n) * 21 / 6)

/* Default sizes for databases; not hard limits */
#define MAX_INFIX_SIZE 100
#define MAX_POSTFIX_SIZE INFIX_TO_POSTFIX_SIZE(MAX_INFIX_SIZE)

/* Error numbers returned through postfix()'s perror */
#define CALC_ERR_NONE            0  /* No error */
#define CALC_ERR_TOOMANY         1  /* Too many results returned */
#define CALC_ERR_BAD_LITERAL     2  /* Bad numeric literal */
#define CALC_ERR_BAD_ASSIGNMENT  3  /* Bad assignment target */
#define CALC_ERR_BAD_SEPERATOR   4  /* Comma without parentheses */
#define CALC_ERR_PAREN_NOT_OPEN  5  /* Close parenthesis without open */
#define CALC_ERR_PAREN_OPEN      6  /* Open parenthesis at end of expression */
#define CALC_ERR_CONDITIONAL     7  /* Unbalanced conditional ?: operators */
#define CALC_ERR_INCOMPLETE      8  /* Incomplete expression, operand missing */
#define CALC_ERR_UNDERFLOW       9  /* Runtime stack would underflow */
#define CALC_ERR_OVERFLOW       10  /* Runtime stack would overflow */
#define CALC_ERR_SYNTAX         11  /* Syntax error */
#define CALC_ERR_NULL_ARG       12  /* NULL or empty input argument */
#define CALC_ERR_INTERNAL       13  /* Internal error, bad element type */

/* Translates psinfix into ppostfix, which must hold INFIX_TO_POSTFIX_SIZE(strlen+1) bytes.
 * Returns 0, or -1 with *perror set (ppostfix then holds an expression that fails). */
long postfix(const char *psinfix, char *ppostfix, short *perror);

/* Evaluates ppostfix with parg[0..11] as A..L; *presult is also read as VAL. Stores
 * (A:=...) write into parg. Returns 0, or -1 when the code cannot be evaluated. */
long calcPerform(double *parg, double *presult, const char *ppostfix);

/* Bit n of *pinputs: argument n is read before being stored; of *pstores: it is stored. */
long calcArgUsage(const char *ppostfix, unsigned long *pinputs, unsigned long *pstores);

/* The text of a CALC_ERR_ number. */
const char *calcErrorStr(short error);

#ifdef __cplusplus
}
#endif

#endif /* INC_postfix_H */
