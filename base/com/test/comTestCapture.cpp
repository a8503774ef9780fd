#include "comTestCapture.h"

#include <cstdio>
#include <mutex>

#include <unistd.h>

#include "epicsStdio.h"
#include "errlog.h"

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
    std::rewind(f);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f))
        out.append(buf, n);
    std::fclose(f);
    return out;
}

} // namespace

std::string captureStdout(const std::function<void()> &fn)
{
    FILE *f = std::tmpfile();
    epicsSetThreadStdout(f);
    fn();
    epicsSetThreadStdout(nullptr);
    return readBack(f);
}

std::string captureStderrFd(const std::function<void()> &fn)
{
    std::fflush(stderr);
    FILE *f = std::tmpfile();
    int saved = dup(2);
    dup2(fileno(f), 2);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return readBack(f);
}
