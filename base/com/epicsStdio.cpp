// Per-thread standard streams: the IOC shell points a thread's output at a file while one
// command runs.

#include "epicsStdio.h"

#include <cstdarg>
#include <cstdio>

namespace {
// Each thread starts with no overrides, so the epicsGet* accessors return the process's stdin,
// stdout and stderr until that thread calls an epicsSetThread* function.
thread_local FILE *threadStdin = nullptr;
thread_local FILE *threadStdout = nullptr;
thread_local FILE *threadStderr = nullptr;
} // namespace

extern "C" {

int epicsVsnprintf(char *str, size_t size, const char *format, va_list ap)
{
    return std::vsnprintf(str, size, format, ap);
}

int epicsSnprintf(char *str, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(str, size, format, ap);
    va_end(ap);
    return n;
}

// The fallback is chosen on every call, so setting a thread's stream back to NULL applies at once
// to that thread's next output.
FILE *epicsGetStdin(void) { return threadStdin ? threadStdin : stdin; }
FILE *epicsGetStdout(void) { return threadStdout ? threadStdout : stdout; }
FILE *epicsGetStderr(void) { return threadStderr ? threadStderr : stderr; }
FILE *epicsGetThreadStdin(void) { return threadStdin; }
FILE *epicsGetThreadStdout(void) { return threadStdout; }
FILE *epicsGetThreadStderr(void) { return threadStderr; }
void epicsSetThreadStdin(FILE *f) { threadStdin = f; }
void epicsSetThreadStdout(FILE *f) { threadStdout = f; }
void epicsSetThreadStderr(FILE *f) { threadStderr = f; }

// Formats straight into the stream epicsGetStdout picks at call time: a redirected thread writes
// to its own file and every other thread writes to the process stdout.
int epicsStdoutPrintf(const char *pformat, ...)
{
    va_list ap;
    va_start(ap, pformat);
    int n = std::vfprintf(epicsGetStdout(), pformat, ap);
    va_end(ap);
    return n;
}

int epicsStdoutPuts(const char *str)
{
    // puts() appends a newline; fputs() does not.
    FILE *f = epicsGetStdout();
    if (std::fputs(str, f) == EOF)
        return EOF;
    // Returns 0 on success instead of a character count, and EOF if either write fails.
    return std::fputc('\n', f) == EOF ? EOF : 0;
}

int epicsStdoutPutchar(int c) { return std::fputc(c, epicsGetStdout()); }

} // extern "C"
