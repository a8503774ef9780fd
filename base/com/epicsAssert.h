/* assert() that reports and suspends the failing thread instead of aborting the IOC. */
#ifndef INC_epicsAssert_H
#define INC_epicsAssert_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef epicsAssertAuthor
#define epicsAssertAuthor 0
#endif

/* Prints the failed expression, where and in which thread, then suspends the thread. */
void epicsAssert(const char *pFile, const unsigned line, const char *pExp,
                 const char *pAuthorName);

#ifdef __cplusplus
}
#endif

#undef assert
#ifdef NDEBUG
#define assert(ignore) ((void)0)
#else
#define assert(exp) \
    ((exp) ? (void)0 : epicsAssert(__FILE__, __LINE__, #exp, epicsAssertAuthor))
#endif

#ifdef __cplusplus
#define STATIC_ASSERT(expr) static_assert(expr, #expr)
#else
#define STATIC_ASSERT(expr) _Static_assert(expr, #expr)
#endif

#endif
