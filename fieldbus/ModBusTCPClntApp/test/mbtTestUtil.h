// Helpers of the client's socket tests: addresses of their own per test, waiting on a
// condition, and a server program run for the length of a test.
#ifndef INC_mbtTestUtil_H
#define INC_mbtTestUtil_H

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ModBusTCPClnt.h"
#include "vexaSkip.h"

// A loopback address of the test's own, so tests can run side by side on port 502.
inline std::string mbtTestAddress(const std::string &name, unsigned salt = 0)
{
    const size_t h = std::hash<std::string>()(name) + salt * 7919;
    return "127.52." + std::to_string(h % 250 + 1) + "." + std::to_string((h >> 8) % 250 + 2);
}

// Why this account may not listen on the Modbus port here (a port below 1024), or "" when it
// may: tried, not judged by who runs the test.
inline std::string mbtListenRefused(const std::string &address, unsigned short port = 502)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    std::string why;
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 && errno == EACCES)
        why = "cannot listen on " + address + ":" + std::to_string(port) + " (" +
              std::strerror(errno) + "): needs root, a user namespace or a lower " +
              "net.ipv4.ip_unprivileged_port_start";
    close(s);
    return why;
}

// Skips a test that needs the coupler's own port where the account may not listen on it.
#define MBT_NEED_PORT(address)                                                                 \
    do {                                                                                       \
        if (const std::string why_ = mbtListenRefused(address); !why_.empty())                 \
            VEXA_SKIP(why_);                                                                   \
    } while (0)

inline bool mbtWaitFor(const std::function<bool()> &pred, double seconds = 10.0)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// A link that frees itself.
struct MbtLink {
    ModBusTCP_Link link;
    MbtLink(const std::string &address, unsigned short port = 502, unsigned char unit = 1)
    {
        std::string name = "test", ip = address;
        link = MBT_Init(name.data(), ip.data(), port, unit);
    }
    ~MbtLink()
    {
        if (link)
            MBT_Release(link);
    }
    operator ModBusTCP_Link() const { return link; }
    ModBusTCP_CB *operator->() const { return link; }
};

// A child process started with argv, stopped when the object goes.
class MbtChild {
public:
    explicit MbtChild(std::initializer_list<std::string> args)
    {
        std::vector<std::string> a(args);
        std::vector<char *> argv;
        for (auto &s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~MbtChild()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

#endif
