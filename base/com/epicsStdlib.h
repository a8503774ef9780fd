/* Number parsing with status codes. */
#ifndef INC_epicsStdlib_H
#define INC_epicsStdlib_H

#include <stdlib.h>

#include "epicsTypes.h"
#include "errMdef.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef M_stdlib
#define M_stdlib (1 << 16) /* standard library */
#endif

#define S_stdlib_noConversion (M_stdlib | 1) /* No digits to convert */
#define S_stdlib_extraneous   (M_stdlib | 2) /* Extraneous characters */
#define S_stdlib_underflow    (M_stdlib | 3) /* Too small to represent */
#define S_stdlib_overflow     (M_stdlib | 4) /* Too large to represent */
#define S_stdlib_badBase      (M_stdlib | 5) /* Number base not supported */

/* Leading blanks are skipped. With units NULL only trailing blanks may follow the number;
   otherwise *units points at what follows it (blanks skipped). Results are untouched on
   failure. Return 0 or one of the S_stdlib_ codes. base is 0 (C prefixes) or 2..36. */
int epicsParseLong(const char *str, long *to, int base, char **units);
/* A leading '-' wraps around, as strtoul does. */
int epicsParseULong(const char *str, unsigned long *to, int base, char **units);
int epicsParseDouble(const char *str, double *to, char **units);
int epicsParseInt32(const char *str, epicsInt32 *to, int base, char **units);
int epicsParseUInt32(const char *str, epicsUInt32 *to, int base, char **units);

double epicsStrtod(const char *str, char **endp);

/* 1 when a number was read from the start of str (trailing text ignored), else 0. */
int epicsScanDouble(const char *str, double *dest);
int epicsScanFloat(const char *str, float *dest);

#ifdef __cplusplus
}
#endif

#endif
