#include "caClientTestUtil.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "errlog.h"

unsigned short cacTestPort()
{
    // Test programs may run side by side: each takes a pair of ports of its own.
    return static_cast<unsigned short>(40000 + (getpid() % 2500) * 8);
}

void cacTestEnv()
{
    std::string port = std::to_string(cacTestPort());
    std::string beacon = std::to_string(cacTestPort() + 1);
    setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
    setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CA_SERVER_PORT", port.c_str(), 1);
    setenv("EPICS_CA_REPEATER_PORT", beacon.c_str(), 1);
    setenv("EPICS_CAS_SERVER_PORT", port.c_str(), 1);
    setenv("EPICS_CAS_BEACON_PORT", beacon.c_str(), 1);
    setenv("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO", 1);
    setenv("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1", 1);
}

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
    errlogFlush();
    errlogRemoveListeners(listener, &sink);
    std::lock_guard<std::mutex> g(sink.m);
    return sink.text;
}
