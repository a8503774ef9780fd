/* An in-memory ring of text: keeps the newest messages of a long trace within a fixed bound. */
#ifndef INC_mem_string_file_H
#define INC_mem_string_file_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "epicsMutex.h"

#ifdef __cplusplus
extern "C" {
#endif

extern size_t msfInitialBufferSize; /* 2 MiB */
extern char *msfBuffer;
extern char *msfBufferEnd;
extern size_t msfBufferSize;
extern char *msfHead;
extern char *msfTail;
extern epicsMutexId msfLock;

void msfAdd(const char *text, size_t length);
void msfPrint(const char *format, va_list ap);
void msfPrintf(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void msfClear(void);
void msfDump(FILE *f);

#ifdef __cplusplus
}
#endif

#endif
