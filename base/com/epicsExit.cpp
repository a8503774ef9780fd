// Exit handlers, process-wide and per thread. Each handler is taken off its list before it
// runs, so every one runs once, even when a handler calls epicsExit again.

#include "epicsExit.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "errlog.h"

namespace {

using Handler = std::pair<epicsExitFunc, void *>;

struct ExitList {
    std::mutex lock;
    std::vector<Handler> handlers;
};

void callAtExits() { epicsExitCallAtExits(); }

ExitList &exitList()
{
    static ExitList *l = [] {
        auto *p = new ExitList;
        // A plain exit() or a return from main runs the handlers too.
        std::atexit(callAtExits);
        return p;
    }();
    return *l;
}

thread_local std::vector<Handler> threadHandlers;

} // namespace

extern "C" {

void epicsExitCallAtExits(void)
{
    ExitList &l = exitList();
    for (;;) {
        Handler h;
        {
            std::lock_guard<std::mutex> g(l.lock);
            if (l.handlers.empty())
                return;
            h = l.handlers.back();
            l.handlers.pop_back();
        }
        h.first(h.second);
    }
}

int epicsAtExit(epicsExitFunc func, void *arg)
{
    if (!func)
        return -1;
    ExitList &l = exitList();
    std::lock_guard<std::mutex> g(l.lock);
    l.handlers.emplace_back(func, arg);
    return 0;
}

void epicsExit(int status)
{
    epicsExitCallAtExits();
    errlogFlush();
    /* The IOC's threads are still running and waiting on shared objects: static destructors
     * must not run under them, so the process ends here once the streams are flushed. */
    std::fflush(nullptr);
    std::_Exit(status);
}

void epicsExitCallAtThreadExits(void)
{
    while (!threadHandlers.empty()) {
        Handler h = threadHandlers.back();
        threadHandlers.pop_back();
        h.first(h.second);
    }
}

int epicsAtThreadExit(epicsExitFunc func, void *arg)
{
    if (!func)
        return -1;
    threadHandlers.emplace_back(func, arg);
    return 0;
}

} // extern "C"
