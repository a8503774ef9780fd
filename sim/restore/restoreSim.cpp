/*
 * Runs a loopback-only TCP server on one background thread for tests. start binds and listens,
 * then serve accepts one connection at a time and hands it to answer, which reads until a complete
 * "#END" line, records the request under mutex_, and sends config_.reply as scripted. Answering
 * waits for the current connection to finish before the next is accepted. requests() and setReply
 * share mutex_ with the serving thread; stop must come before destruction and is also called by
 * the destructor.
 */
#include "restoreSim.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Loops over partial sends until all n bytes are out; false on any error or a zero-byte send.
// MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE.
bool sendAll(int sock, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = ::send(sock, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// Waits for the socket to be readable, at most ms; false when stopping or on timeout.
bool readable(int sock, int ms)
{
    pollfd pfd{sock, POLLIN, 0};
    return ::poll(&pfd, 1, ms) > 0;
}

// Only complete lines are checked: "A\n#END\n" gives true, but "A\n#END" gives false because the
// last line has no '\n' yet.
bool endsRequest(const std::string &text)
{
    // A line that begins "#END", complete with its line end.
    size_t at = 0;
    for (;;) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false;
        if (text.compare(at, 4, "#END") == 0)
            return true;
        at = end + 1;
    }
}

} // namespace

RestoreSim::RestoreSim(RestoreSimConfig config) : config_(std::move(config)) {}

RestoreSim::~RestoreSim() { stop(); }

bool RestoreSim::start(std::string *error)
{
    // Builds the message from errno, so each caller must leave errno describing the failure, and
    // closes any listener already opened.
    auto fail = [&](const char *what) {
        if (error)
            *error = std::string("restoreSim: ") + what + " " + config_.address + ":" +
                     std::to_string(config_.port) + ": " + std::strerror(errno);
        if (listener_ >= 0)
            ::close(listener_);
        listener_ = -1;
        return false;
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(config_.port);
    if (inet_pton(AF_INET, config_.address.c_str(), &addr.sin_addr) != 1 ||
        (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
        // inet_pton does not set errno, so EINVAL is set here for the message.
        errno = EINVAL;
        return fail("only loopback addresses are served, not");
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        return fail("cannot create a socket for");
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail("cannot bind");
    if (::listen(listener_, 8) != 0)
        return fail("cannot listen on");
    // With config port 0 the kernel picks the port, so port_ is read back from the bound socket
    // and source() reports the real one.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void RestoreSim::stop()
{
    // The thread is joined before the listener is closed, so serve never polls a closed
    // descriptor; the 20 ms poll bounds how long the join waits.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        ::close(listener_);
    listener_ = -1;
}

std::string RestoreSim::source() const
{
    return config_.address + ":" + std::to_string(port_);
}

std::vector<std::string> RestoreSim::requests()
{
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

void RestoreSim::setReply(const std::string &reply)
{
    std::lock_guard<std::mutex> g(mutex_);
    config_.reply = reply;
}

void RestoreSim::serve()
{
    while (!stopping_) {
        // Polling with a timeout lets the loop notice stopping_ instead of blocking in accept.
        if (!readable(listener_, 20))
            continue;
        int sock = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0)
            continue;
        ++connections_;
        answer(sock);
        ::close(sock);
    }
}

void RestoreSim::answer(int sock)
{
    std::string request;
    char buf[4096];
    // Stops at a complete "#END" line, at end of stream or error, or on stop; a partial request is
    // still recorded below.
    while (!stopping_ && !endsRequest(request)) {
        if (!readable(sock, 20))
            continue;
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        request.append(buf, size_t(n));
    }
    std::string reply;
    {
        std::lock_guard<std::mutex> g(mutex_);
        requests_.push_back(request);
        reply = config_.reply;
    }
    if (config_.silent) {
        // Hold the line until the client gives up or the test ends.
        while (!stopping_) {
            if (readable(sock, 20) && ::recv(sock, buf, sizeof buf, 0) <= 0)
                break;
        }
        return;
    }
    // A closeAfter smaller than the reply truncates it, e.g. 3 keeps the first 3 bytes; the
    // connection is then closed by serve right after the send.
    if (config_.closeAfter >= 0 && size_t(config_.closeAfter) < reply.size())
        reply.resize(size_t(config_.closeAfter));
    size_t at = 0;
    // Cuts are taken in list order and skipped unless past the previous cut and inside the reply:
    // for a reply of 8 bytes and splits {5, 3, 10}, bytes 0..4 go out, a pause follows, 3 and 10
    // are skipped, and bytes 5..7 go out last.
    for (size_t cut : config_.splits) {
        if (cut <= at || cut >= reply.size())
            continue;
        if (!sendAll(sock, reply.data() + at, cut - at))
            return;
        at = cut;
        std::this_thread::sleep_for(std::chrono::duration<double>(config_.splitDelay));
    }
    sendAll(sock, reply.data() + at, reply.size() - at);
    if (config_.closeAfter >= 0)
        return;
    // Let the client close first, so it reads everything.
    auto t0 = std::chrono::steady_clock::now();
    // Waits up to 10 s for the client to close or the test to stop before serve closes the socket.
    while (!stopping_ && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
        if (readable(sock, 20) && ::recv(sock, buf, sizeof buf, 0) <= 0)
            break;
    }
}
