/* Failures a thread cannot recover from: report, then suspend the thread (the IOC goes on). */
#ifndef INC_cantProceed_H
#define INC_cantProceed_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
__attribute__((noreturn, format(printf, 1, 2)))
#endif
void cantProceed(const char *errorMessage, ...);

/* Never return NULL: a failure (or a zero size) suspends the calling thread. */
void *callocMustSucceed(size_t count, size_t size, const char *errorMessage);
void *mallocMustSucceed(size_t size, const char *errorMessage);

#ifdef __cplusplus
}
#endif

#endif
