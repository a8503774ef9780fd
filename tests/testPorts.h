// Ports of a test program's own. Tests run side by side in one network namespace, so each
// process takes a block of eight ports: a lock file held for the life of the process keeps it
// from every other test (the C++, Python and shell tests share the blocks: testPorts.py and
// testPorts.sh take them the same way), and a trial bind skips ports something else holds.
// The blocks lie below 44800: the fixed ports of the simulators are outside them, and the
// kernel's own picks are above 61000 in the test namespace.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testTemp.h"

namespace vexaTestPortsPvt {

constexpr unsigned kBase = 20000, kBlock = 8, kBlocks = 3100;

inline bool bindable(int type, unsigned short port)
{
    const int s = socket(AF_INET, type, 0);
    if (s < 0)
        return false;
    if (type == SOCK_STREAM) {
        // A closed connection's time-wait does not stop a server from listening.
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

inline unsigned short take()
{
    const std::string dir = vexaTestTmpDir() + "/vexa-test-ports";
    if (mkdir(dir.c_str(), 0777) == 0)
        chmod(dir.c_str(), 01777); // shared by every user's tests
    const unsigned start = unsigned(getpid()) % kBlocks;
    for (unsigned i = 0; i < kBlocks; ++i) {
        const unsigned b = (start + i) % kBlocks;
        const int fd = open((dir + "/" + std::to_string(b)).c_str(), O_RDONLY | O_CREAT, 0666);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            const auto port = static_cast<unsigned short>(kBase + b * kBlock);
            bool usable = true;
            for (unsigned p = port; usable && p < port + kBlock; ++p)
                usable = bindable(SOCK_STREAM, static_cast<unsigned short>(p)) &&
                       bindable(SOCK_DGRAM, static_cast<unsigned short>(p));
            if (usable)
                return port; // the descriptor stays open: the lock lasts as long as the process
        }
        close(fd);
    }
    throw std::runtime_error("testPorts: no free block of test ports in " + dir);
}

} // namespace vexaTestPortsPvt

// The first of this process's eight ports.
inline unsigned short vexaTestPorts()
{
    static const unsigned short port = vexaTestPortsPvt::take();
    return port;
}

// Channel Access server and client of this process on its own ports, loopback only: the
// server on the first port, beacons and repeater on the second.
inline void vexaTestCaEnv()
{
    const std::string p = std::to_string(vexaTestPorts()), b = std::to_string(vexaTestPorts() + 1);
    setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
    setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CA_SERVER_PORT", p.c_str(), 1);
    setenv("EPICS_CA_REPEATER_PORT", b.c_str(), 1);
    setenv("EPICS_CAS_SERVER_PORT", p.c_str(), 1);
    setenv("EPICS_CAS_BEACON_PORT", b.c_str(), 1);
    setenv("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO", 1);
    setenv("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1", 1);
}
