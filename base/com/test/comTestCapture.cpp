/*
 * Runs a callback while sending one output channel into a string, then undoes the redirection:
 * errlog messages through a temporary listener, the calling thread's epicsStdio stdout through a
 * temporary file, or the whole process's descriptor 2 through dup2.
 */
#include "comTestCapture.h"

#include <cstdio>
#include <mutex>

#include <unistd.h>

#include "epicsStdio.h"
#include "errlog.h"
#include "testTemp.h"

std::string captureErrlog(const std::function<void()> &fn)
{
    struct Sink {
        std::mutex m;
        std::string text;
    } sink;
    auto listener = [](void *p, const char *msg) {
        auto *s = static_cast<Sink *>(p);
        std::lock_guard<std::mutex> g(s->m);
        s->text += msg;
    };
    // Flushing here keeps messages queued earlier out of the capture, and flushing after fn
    // delivers fn's own messages before the listener is removed.
    errlogFlush();
    errlogAddListener(listener, &sink);
    fn();
    errlogFlush();
    errlogRemoveListeners(listener, &sink);
    std::lock_guard<std::mutex> g(sink.m);
    return sink.text;
}

namespace {

std::string readBack(FILE *f)
{
    std::string out = vexaTestReadBack(f);
    std::fclose(f);
    return out;
}

} // namespace

std::string captureStdout(const std::function<void()> &fn)
{
    FILE *f = vexaTestTmpFile();
    epicsSetThreadStdout(f);
    fn();
    epicsSetThreadStdout(nullptr);
    return readBack(f);
}

std::string captureStderrFd(const std::function<void()> &fn)
{
    // Pushes already buffered stderr text to the old descriptor so it is not captured.
    std::fflush(stderr);
    FILE *f = vexaTestTmpFile();
    int saved = dup(2);
    dup2(fileno(f), 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return readBack(f);
}
