/* The common command set, and the way modules above the shell join it. */
#include <algorithm>
#include <mutex>
#include <vector>

#include "iocsh.h"
#include "libComRegister.h"

namespace {

struct Hooks {
    std::mutex lock;
    std::vector<void (*)(void)> list;
    bool commonDone = false;
};

Hooks &hooks()
{
    static Hooks h; // may be reached from other units' static initialisers
    return h;
}

} // namespace

extern "C" void iocshRegisterCommonHook(void (*hook)(void))
{
    if (!hook)
        return;
    auto &h = hooks();
    bool runNow;
    {
        std::lock_guard guard(h.lock);
        if (std::find(h.list.begin(), h.list.end(), hook) != h.list.end())
            return;
        h.list.push_back(hook);
        runNow = h.commonDone;
    }
    if (runNow)
        hook();
}

extern "C" void iocshRegisterCommon(void)
{
    libComRegister();
    auto &h = hooks();
    std::vector<void (*)(void)> list;
    {
        std::lock_guard guard(h.lock);
        h.commonDone = true;
        list = h.list;
    }
    for (auto hook : list)
        hook();
}
