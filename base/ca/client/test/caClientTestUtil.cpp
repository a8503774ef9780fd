/*
 * Two test helpers: a poll-and-sleep wait on a predicate, and a capture of all text errlog
 * delivers while a function runs.
 */
#include "caClientTestUtil.h"

#include <stdexcept>

#include "errlog.h"

bool cacWaitUntil(const std::function<bool()> &pred, double timeout)
{
    auto t0 = std::chrono::steady_clock::now();
    while (!pred()) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > timeout)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string cacCaptureErrlog(const std::function<void()> &fn)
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
    errlogAddListener(listener, &sink);
    fn();
    // Flushing before removing the listener delivers messages still queued from fn to the sink.
    errlogFlush();
    errlogRemoveListeners(listener, &sink);
    std::lock_guard<std::mutex> g(sink.m);
    return sink.text;
}
