/* Standard streams per thread (the IOC shell redirects a command's output), and bounded
 * formatting. */
#ifndef INC_epicsStdio_H
#define INC_epicsStdio_H

#include <stdarg.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define EPICS_PRINTF_STYLE(f, a) __attribute__((format(printf, f, a)))
#else
#define EPICS_PRINTF_STYLE(f, a)
#endif

/* Both return the number of characters the whole text needs, as C99's snprintf does. */
int epicsSnprintf(char *str, size_t size, const char *format, ...) EPICS_PRINTF_STYLE(3, 4);
int epicsVsnprintf(char *str, size_t size, const char *format, va_list ap);

/* The calling thread's streams: its own when set, otherwise the process's. */
FILE *epicsGetStdin(void);
FILE *epicsGetStdout(void);
FILE *epicsGetStderr(void);
/* The thread's own streams, NULL when not set. */
FILE *epicsGetThreadStdin(void);
FILE *epicsGetThreadStdout(void);
FILE *epicsGetThreadStderr(void);
/* NULL goes back to the process's stream. */
void epicsSetThreadStdin(FILE *);
void epicsSetThreadStdout(FILE *);
void epicsSetThreadStderr(FILE *);

int epicsStdoutPrintf(const char *pformat, ...) EPICS_PRINTF_STYLE(1, 2);
int epicsStdoutPuts(const char *str);
int epicsStdoutPutchar(int c);

#ifdef __cplusplus
}
#endif

#endif
