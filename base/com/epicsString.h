/* String helpers: C escapes, case-blind comparison, glob matching, hashing. */
#ifndef INC_epicsString_H
#define INC_epicsString_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Translate the C escapes of inbuf (at most inlen characters, stopping at a NUL) into outbuf
   (outsize bytes, always terminated when outsize > 0). \a \b \f \n \r \t \v \\ \' \" \? \ooo
   and \xhh are understood; any other escaped character stands for itself. outbuf may be inbuf.
   Returns the number of characters written. */
int epicsStrnRawFromEscaped(char *outbuf, size_t outsize, const char *inbuf, size_t inlen);
/* The reverse: every non-printing character and \ ' " becomes an escape (\n, \001 ...).
   All inlen characters are read, NULs included. outbuf is always terminated when outsize > 0.
   Returns the length of the whole escaped text, as snprintf does: a result >= outsize means
   it was cut short. */
int epicsStrnEscapedFromRaw(char *outbuf, size_t outsize, const char *inbuf, size_t inlen);
/* Length epicsStrnEscapedFromRaw needs, terminator excluded. */
size_t epicsStrnEscapedFromRawSize(const char *inbuf, size_t inlen);
#define epicsStrSnPrintEscaped epicsStrnEscapedFromRaw

int epicsStrCaseCmp(const char *s1, const char *s2);
int epicsStrnCaseCmp(const char *s1, const char *s2, size_t len);
/* malloc'd copy; NULL for NULL. */
char *epicsStrDup(const char *s);
/* Print the n characters of s escaped; returns the number of characters printed. */
int epicsStrPrintEscaped(FILE *fp, const char *s, size_t n);
/* 1 when str matches pattern, where * matches any run and ? any one character. */
int epicsStrGlobMatch(const char *str, const char *pattern);
char *epicsStrtok_r(char *s, const char *delim, char **lasts);
/* epicsStrHash(s, seed) == epicsMemHash(s, strlen(s), seed). */
unsigned int epicsStrHash(const char *str, unsigned int seed);
unsigned int epicsMemHash(const char *str, size_t length, unsigned int seed);

/* Copy ct to s translating escapes (s needs strlen(ct) + 1 bytes); returns the length. */
int dbTranslateEscape(char *s, const char *ct);

#ifdef __cplusplus
}
#endif

#endif
