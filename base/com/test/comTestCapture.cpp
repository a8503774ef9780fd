#include "comTestCapture.h"

#include <cstdio>
#include <mutex>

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

std::string captureStdout(const std::function<void()> &fn)
{
    FILE *f = std::tmpfile();
    epicsSetThreadStdout(f);
    fn();
    epicsSetThreadStdout(nullptr);
    std::rewind(f);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, f))
        out.append(buf, n);
    std::fclose(f);
    return out;
}
