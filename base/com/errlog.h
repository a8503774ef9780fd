/* Buffered message logging: callers never wait on the console. */
#ifndef INC_errlog_H
#define INC_errlog_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*errlogListener)(void *pPrivate, const char *message);

typedef enum {
    errlogInfo,
    errlogMinor,
    errlogMajor,
    errlogFatal
} errlogSevEnum;

/* "info", "minor", "major", "fatal" */
extern const char *errlogSevEnumString[];

/* Non-zero adds file and line to errPrintf's output. */
extern int errVerbose;

#if defined(__GNUC__)
#define ERRLOG_PRINTF_STYLE(f, a) __attribute__((format(printf, f, a)))
#else
#define ERRLOG_PRINTF_STYLE(f, a)
#endif

int errlogPrintf(const char *pformat, ...) ERRLOG_PRINTF_STYLE(1, 2);
int errlogVprintf(const char *pformat, va_list pvar);
int errlogSevPrintf(const errlogSevEnum severity, const char *pformat, ...) ERRLOG_PRINTF_STYLE(2, 3);
int errlogSevVprintf(const errlogSevEnum severity, const char *pformat, va_list pvar);
int errlogMessage(const char *message);
/* Like errlogPrintf, but only the listeners see the text. */
int errlogPrintfNoConsole(const char *pformat, ...) ERRLOG_PRINTF_STYLE(1, 2);
int errlogVprintfNoConsole(const char *pformat, va_list pvar);

const char *errlogGetSevEnumString(const errlogSevEnum severity);
void errlogSetSevToLog(const errlogSevEnum severity);
errlogSevEnum errlogGetSevToLog(void);

/* Listeners run on the logging thread, once per message, in the order messages were queued. */
void errlogAddListener(errlogListener listener, void *pPrivate);
/* Removes every registration of the listener; returns how many were removed. */
int errlogRemoveListener(errlogListener listener);
/* Removes the registrations matching both listener and pPrivate; returns how many. */
int errlogRemoveListeners(errlogListener listener, void *pPrivate);

/* Console output on (1) or off (0). */
int eltc(int yesno);
int errlogInit(int bufsize);
int errlogInit2(int bufsize, int maxMsgSize);
/* Returns once everything queued so far has reached the console and the listeners. */
void errlogFlush(void);

void errPrintf(long status, const char *pFileName, int lineno, const char *pformat, ...)
    ERRLOG_PRINTF_STYLE(4, 5);
void errSymLookup(long status, char *pBuf, unsigned bufLength);

#define errMessage(S, PM) errPrintf(S, __FILE__, __LINE__, "%s", PM)

#define epicsPrintf errlogPrintf
#define epicsVprintf errlogVprintf

#ifdef __cplusplus
}
#endif

#endif
