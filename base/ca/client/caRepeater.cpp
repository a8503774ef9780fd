// The beacon repeater. Servers send beacons to one well-known UDP port, but many clients
// share a host, so one process owns that port and hands every datagram on to the clients
// that registered with it. Whichever client process first finds the port free serves as the
// repeater for as long as it lives; the others register with it, and take over when it is
// gone.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "caClientPvt.h"
#include "errlog.h"

namespace cac {
namespace {

struct Repeater {
    int fd = -1;
    unsigned short port = 0;
    std::vector<sockaddr_in> clients;
};

std::mutex gRepeaterMutex;
std::vector<Repeater *> gRepeaters;     // one per port this process serves

bool isLoopback(const sockaddr_in &a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

bool sameAddr(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void forgetDeadClients(Repeater &r)
{
    std::vector<sockaddr_in> alive;
    for (const auto &c : r.clients)
        if (udpPortInUse(c))
            alive.push_back(c);
    r.clients.swap(alive);
}

void serve(Repeater *r)
{
    std::vector<std::uint8_t> buf(MAX_UDP_RECV);
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(r->fd, buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            errlogPrintf("CA repeater: receive on port %u failed: %s\n", r->port,
                         strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        caHdr hdr{};
        bool registration = n == 0;
        if (n >= static_cast<ssize_t>(sizeof hdr)) {
            std::uint16_t cmd;
            std::memcpy(&cmd, buf.data(), 2);
            registration = ntohs(cmd) == REPEATER_REGISTER;
        }
        if (registration) {
            // Only clients on this host: the repeater never sends beyond it.
            if (!isLoopback(from))
                continue;
            forgetDeadClients(*r);
            bool known = false;
            for (const auto &c : r->clients)
                known = known || sameAddr(c, from);
            if (!known)
                r->clients.push_back(from);
            std::uint8_t msg[CA_HDR_SIZE];
            std::size_t len = caMsgRepeaterConfirm(msg, sizeof msg, ntohl(from.sin_addr.s_addr));
            sendto(r->fd, msg, len, 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
            continue;
        }
        // A beacon without the server's address gets the address it came from.
        if (n >= 16) {
            std::uint16_t cmd;
            std::uint32_t p2;
            std::memcpy(&cmd, buf.data(), 2);
            std::memcpy(&p2, buf.data() + 12, 4);
            if (ntohs(cmd) == CA_PROTO_RSRV_IS_UP && p2 == 0)
                std::memcpy(buf.data() + 12, &from.sin_addr.s_addr, 4);
        }
        bool lost = false;
        for (const auto &c : r->clients) {
            if (sameAddr(c, from))
                continue;
            if (sendto(r->fd, buf.data(), static_cast<std::size_t>(n), 0,
                       reinterpret_cast<const sockaddr *>(&c), sizeof c) < 0)
                lost = true;
        }
        if (lost)
            forgetDeadClients(*r);
    }
}

} // namespace

bool udpPortInUse(const sockaddr_in &addr)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return true;
    bool inUse = bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0;
    close(s);
    return inUse;
}

bool repeaterHost(unsigned short port)
{
    std::lock_guard<std::mutex> g(gRepeaterMutex);
    for (auto *r : gRepeaters)
        if (r->port == port)
            return true;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    // An exclusive bind tells whether another repeater is there already.
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return false;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto *r = new Repeater;     // lives as long as the process
    r->fd = s;
    r->port = port;
    gRepeaters.push_back(r);
    std::thread(serve, r).detach();
    return true;
}

} // namespace cac
