#include "simEvrFibre.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <bspSim.h>

#include "simEvr.h"

namespace evrFibre {

namespace {

constexpr size_t kPatternBytes = 52;

/* One output for the whole crate: the generators call every hook, and a crate has one. */
struct Output {
    std::mutex lock;
    int fd = -1;
    sockaddr_in to{};
    uint32_t sequence = 0;
};

Output &output()
{
    static auto *o = new Output;
    return *o;
}

void sendFiducial(uint32_t pulseId, const std::vector<uint8_t> &buffer)
{
    Output &o = output();
    std::lock_guard<std::mutex> g(o.lock);
    if (o.fd < 0)
        return;
    Message m = fromBuffer(++o.sequence, pulseId, buffer);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    m.sentSeconds = uint32_t(now.tv_sec);
    m.sentNanoseconds = uint32_t(now.tv_nsec);
    uint8_t bytes[kBytes];
    encode(m, bytes);
    // A peer not listening yet loses the fiducial, as a receiver not yet on the fibre would.
    sendto(o.fd, bytes, sizeof bytes, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&o.to),
           sizeof o.to);
}

} // namespace

Message fromBuffer(uint32_t sequence, uint32_t pulseId, const std::vector<uint8_t> &buffer)
{
    Message m;
    m.sequence = sequence;
    m.pulseId = pulseId;
    if (buffer.size() == kPatternBytes && be32(buffer.data()) == (1u << 16 | 1u)) {
        // Words 7 and 8: the time stamp, the pulse identifier in its nanoseconds.
        m.pattern = true;
        m.seconds = be32(buffer.data() + 28);
        m.nanoseconds = be32(buffer.data() + 32);
    }
    return m;
}

bool setOutput(uint32_t address, uint16_t port, const char **error)
{
    // Hooked once, outside the output's lock: the hooks are called under a lock of their own,
    // and sendFiducial takes the output's lock inside it.
    static std::once_flag hooked;
    std::call_once(hooked, [] { simEvr::addFiducialHook(sendFiducial); });
    Output &o = output();
    std::lock_guard<std::mutex> g(o.lock);
    if (o.fd >= 0) {
        close(o.fd);
        o.fd = -1;
    }
    if (!port)
        return true;
    if (address >> 24 != 127) {
        *error = "the fibre's output stays on loopback (127.0.0.0/8)";
        return false;
    }
    o.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (o.fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    o.to = sockaddr_in{};
    o.to.sin_family = AF_INET;
    o.to.sin_addr.s_addr = htonl(address);
    o.to.sin_port = htons(port);
    o.sequence = 0;
    return true;
}

namespace {

/* The crate's line; its board ends the output when the crate goes. */
struct Board {
    ~Board()
    {
        const char *error = nullptr;
        setOutput(0, 0, &error);
    }
};

bspSim::BoardKind fibreKind("evrFibre", [](const bspSim::Params &p, std::string &error) -> std::shared_ptr<void> {
    auto to = p.find("to");
    uint32_t address = 0;
    uint16_t port = 0;
    if (to == p.end() || !parseLoopback(to->second.c_str(), address, port)) {
        error = "evrFibre: to=<address in 127.0.0.0/8>:<port> is needed";
        return nullptr;
    }
    const char *why = nullptr;
    if (!setOutput(address, port, &why)) {
        error = std::string("evrFibre: ") + why;
        return nullptr;
    }
    return std::make_shared<Board>();
});

} // namespace

} // namespace evrFibre

extern "C" int simEvrFibre(const char *address, int port)
{
    uint32_t a = 0;
    uint16_t p = 0;
    if (port == 0) {
        const char *error = nullptr;
        evrFibre::setOutput(0, 0, &error);
        return 0;
    }
    const std::string text = std::string(address ? address : "") + ":" + std::to_string(port);
    if (!evrFibre::parseLoopback(text.c_str(), a, p)) {
        std::fprintf(stderr, "simEvrFibre: %s is not an address in 127.0.0.0/8 and a port "
                             "1..65535\n", text.c_str());
        return -1;
    }
    const char *error = nullptr;
    if (!evrFibre::setOutput(a, p, &error)) {
        std::fprintf(stderr, "simEvrFibre: %s\n", error);
        return -1;
    }
    return 0;
}
