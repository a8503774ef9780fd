// Tests that use multicast run each in a private network namespace of their own: loopback
// with multicast on and the multicast range routed to it, so nothing leaves the machine.
#ifndef INC_zupaNetns_H
#define INC_zupaNetns_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <sched.h>

#include <gtest/gtest.h>

#include "vexaSkip.h"

namespace zupaTest {

// Made once per test program, before any thread starts; false when not permitted here.
inline bool privateMulticastNetns()
{
    static const bool ok = [] {
        if (unshare(CLONE_NEWNET) != 0)
            return false;
        return std::system("ip link set lo up multicast on && "
                           "ip route add 224.0.0.0/4 dev lo 2>/dev/null") == 0;
    }();
    return ok;
}

#define ZUPA_NEED_NETNS()                                                                     \
    do {                                                                                      \
        if (!zupaTest::privateMulticastNetns())                                               \
            VEXA_SKIP("needs a private network namespace (root or a user namespace)");       \
    } while (0)

inline bool waitFor(const std::function<bool()> &pred, double seconds = 10.0)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// True when this namespace's loopback is a member of the group (host-order address).
inline bool groupJoined(uint32_t group)
{
    FILE *f = std::fopen("/proc/net/igmp", "r");
    if (!f)
        return false;
    char want[16];
    std::snprintf(want, sizeof want, "%08X", unsigned(htonl(group)));
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof line, f))
        if (std::string(line).find(want) != std::string::npos)
            found = true;
    std::fclose(f);
    return found;
}

} // namespace zupaTest

#endif
