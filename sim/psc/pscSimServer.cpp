// A simulated controller on its own address: one UDP socket, one thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "pscSim.h"

namespace pscsim {

Controller::Controller(std::string addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

Controller::~Controller() { stop(); }

double Controller::now() const
{
    using namespace std::chrono;
    // Seconds on the monotonic clock, so the timestamps given to the model do not jump with the
    // wall clock.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool Controller::start(std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error)
            *error = "pscSim: controller " + addr_ + ":" + std::to_string(port_) + ": " + why;
        if (sock_ >= 0)
            close(sock_);
        sock_ = -1;
        return false;
    };
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    if (inet_pton(AF_INET, addr_.c_str(), &sa.sin_addr) != 1)
        return fail("not a dotted IPv4 address");
    // Only loopback addresses: the simulator never answers on a real network.
    if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127)
        return fail("not in 127.0.0.0/8");
    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock_ < 0)
        return fail(std::strerror(errno));
    if (bind(sock_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return fail(std::string("bind: ") + std::strerror(errno));
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void Controller::stop()
{
    // Joining before closing keeps the thread from polling a closed socket; the 50 ms poll in run
    // bounds the wait.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (sock_ >= 0)
        close(sock_);
    sock_ = -1;
}

void Controller::run()
{
    uint8_t buf[600];
    while (!stop_) {
        pollfd pfd = {sock_, POLLIN, 0};
        // Timeouts and errors both loop back so stop_ is checked at least every 50 ms.
        if (poll(&pfd, 1, 50) <= 0)
            continue;
        sockaddr_in from = {};
        socklen_t fromLen = sizeof from;
        // A datagram longer than buf is cut to 600 bytes by recvfrom.
        const ssize_t n = recvfrom(sock_, buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0)
            continue;
        if ((ntohl(from.sin_addr.s_addr) >> 24) != 127)
            continue;
        std::vector<uint8_t> out;
        {
            std::lock_guard guard(lock_);
            // The reply is still built under lock_ when silent_ is set; only the sendto below is
            // skipped.
            out = model_.reply(buf, static_cast<size_t>(n), now());
        }
        if (verbose && n > 0)
            std::printf("pscSim %s: request %02x, %zu byte reply%s\n", addr_.c_str(), buf[0],
                        out.size(), silent_ ? " withheld" : "");
        if (out.empty() || silent_)
            continue;
        sendto(sock_, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLen);
    }
}

} // namespace pscsim
