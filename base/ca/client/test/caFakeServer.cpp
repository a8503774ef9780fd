#include "caFakeServer.h"

#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

} // namespace

FakeServer::FakeServer(unsigned short udpPort, std::set<std::string> names, unsigned minor)
    : minor_(minor), names_(std::move(names))
{
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(udp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(udpPort);
    bind(udp_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The listener binds port 0 and getsockname reads back the port the system chose, which search
    // replies and beacons then advertise.
    a = loopback(0);
    bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listen_, 4);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
    tcpPort_ = ntohs(a.sin_port);
    dec_ = caStreamDecoderCreate(caProtoFromClient, 0);
    thread_ = std::thread([this] { run(); });
}

FakeServer::~FakeServer()
{
    // Setting stop_ ends run within one 20 ms poll timeout; joining before closing keeps the
    // thread from polling closed descriptors.
    stop_ = true;
    thread_.join();
    for (int fd : {udp_, listen_, circ_})
        if (fd >= 0)
            ::close(fd);
    caStreamDecoderDestroy(dec_);
}

void FakeServer::send(const void *data, std::size_t len)
{
    std::lock_guard<std::mutex> g(m_);
    // With no circuit the bytes are dropped; MSG_NOSIGNAL makes a vanished peer return an error
    // instead of raising SIGPIPE.
    if (circ_ >= 0)
        ::send(circ_, data, len, MSG_NOSIGNAL);
}

void FakeServer::closeCircuit()
{
    std::lock_guard<std::mutex> g(m_);
    // Setting circ_ to -1 makes run stop polling it and send drop bytes until the next accept.
    if (circ_ >= 0)
        ::close(circ_);
    circ_ = -1;
}

bool FakeServer::connected()
{
    std::lock_guard<std::mutex> g(m_);
    return circ_ >= 0;
}

void FakeServer::beacon(unsigned short repeaterPort, std::uint32_t id)
{
    std::uint8_t buf[CA_HDR_SIZE];
    std::size_t n = caMsgBeacon(buf, sizeof buf, minor_, tcpPort_, id, 0);
    sockaddr_in to = loopback(repeaterPort);
    sendto(udp_, buf, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

std::vector<FakeMsg> FakeServer::received()
{
    std::lock_guard<std::mutex> g(m_);
    return received_;
}

std::size_t FakeServer::count(unsigned cmd)
{
    std::lock_guard<std::mutex> g(m_);
    std::size_t n = 0;
    for (const auto &m : received_)
        n += m.hdr.m_cmmd == cmd;
    return n;
}

std::size_t FakeServer::searchesSeen(const std::string &name)
{
    std::lock_guard<std::mutex> g(m_);
    std::size_t n = 0;
    for (const auto &s : searches_)
        n += s == name;
    return n;
}

bool FakeServer::waitFor(unsigned cmd, std::size_t n, double timeout)
{
    auto t0 = std::chrono::steady_clock::now();
    // Keeps waiting while the count is n or fewer, so n = 0 waits for the first such message and n
    // = 2 for a third.
    while (count(cmd) <= n) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > timeout)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void FakeServer::onMessage(const FakeMsg &m)
{
    {
        std::lock_guard<std::mutex> g(m_);
        received_.push_back(m);
    }
    if (hook && hook(*this, m))
        return;
    const caHdrLargeArray &h = m.hdr;
    switch (h.m_cmmd) {
    case CA_PROTO_CREATE_CHAN: {
        std::string name(reinterpret_cast<const char *>(m.payload.data()));
        // A name outside the configured set gets a create-channel failure for the client's id.
        if (!names_.count(name)) {
            sendMsg(64, [&](void *b, std::size_t s) { return caMsgCreateChanFail(b, s, h.m_cid); });
            break;
        }
        // A known name gets access rights, then the reply with nativeType and nativeCount and a
        // server id of cid + 100 (cid 5 gives 105).
        sendMsg(64, [&](void *b, std::size_t s) { return caMsgAccessRights(b, s, h.m_cid, 3); });
        sendMsg(64, [&](void *b, std::size_t s) {
            return caMsgCreateChanReply(b, s, nativeType, nativeCount, h.m_cid, h.m_cid + 100);
        });
        break;
    }
    case CA_PROTO_ECHO:
        if (answerEchoes)
            sendMsg(64, [&](void *b, std::size_t s) { return caMsgEcho(b, s); });
        break;
    case CA_PROTO_READ_NOTIFY:
    case CA_PROTO_EVENT_ADD: {
        // A request count of 0 is answered as one element, with a zero-filled value buffer sized
        // from caDbrSize in doubles plus two spare.
        std::uint32_t n = h.m_count ? h.m_count : 1;
        std::vector<double> value(caDbrSize(h.m_dataType, n) / sizeof(double) + 2, 0.0);
        sendMsg(caDbrSize(h.m_dataType, n) + 64, [&](void *b, std::size_t s) {
            return h.m_cmmd == CA_PROTO_READ_NOTIFY
                       ? caMsgReadNotifyReply(b, s, h.m_dataType, n, ECA_NORMAL, h.m_available,
                                              value.data())
                       : caMsgEventReply(b, s, h.m_dataType, n, ECA_NORMAL, h.m_available,
                                         value.data());
        });
        break;
    }
    case CA_PROTO_EVENT_CANCEL:
        sendMsg(64, [&](void *b, std::size_t s) {
            return caMsgEventCancelReply(b, s, h.m_dataType, h.m_count, h.m_cid, h.m_available);
        });
        break;
    case CA_PROTO_WRITE_NOTIFY:
        sendMsg(64, [&](void *b, std::size_t s) {
            return caMsgWriteNotifyReply(b, s, h.m_dataType, h.m_count, ECA_NORMAL, h.m_available);
        });
        break;
    case CA_PROTO_CLEAR_CHANNEL:
        sendMsg(64, [&](void *b, std::size_t s) { return caMsgClearChannel(b, s, h.m_cid, h.m_available); });
        break;
    default:
        break;
    }
}

void FakeServer::run()
{
    std::vector<std::uint8_t> buf(1 << 17);
    while (!stop_) {
        int circ;
        {
            std::lock_guard<std::mutex> g(m_);
            circ = circ_;
        }
        // circ_ is copied under the lock and the copy polled, since closeCircuit or an accept may
        // replace circ_ meanwhile; with no circuit only two entries are polled.
        pollfd p[3] = {{udp_, POLLIN, 0}, {listen_, POLLIN, 0}, {circ, POLLIN, 0}};
        if (poll(p, circ >= 0 ? 3 : 2, 20) <= 0)
            continue;
        if (p[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
            caDatagramReader rd;
            caDatagramReaderInit(&rd, buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0,
                                 caProtoFromClient);
            caMessage m;
            std::vector<std::uint8_t> reply(2048);
            std::size_t len = 0;
            ca_uint32_t seq = 0;
            while (caDatagramNext(&rd, &m) == caProtoMessage) {
                // A VERSION message's m_cid is kept as the sequence number placed in the reply's
                // leading version message.
                if (m.hdr.m_cmmd == CA_PROTO_VERSION)
                    seq = m.hdr.m_cid;
                if (m.hdr.m_cmmd != CA_PROTO_SEARCH)
                    continue;
                char name[600];
                caMsgGetString(&m, name, sizeof name);
                {
                    std::lock_guard<std::mutex> g(m_);
                    searches_.push_back(name);
                }
                // Every search is recorded, answered or not; a reply is added only for known names
                // while 64 bytes of the 2048 remain.
                if (!answerSearches || !names_.count(name) || len + 64 > reply.size())
                    continue;
                if (len == 0)
                    len = caMsgVersionUdp(reply.data(), reply.size(), minor_, seq);
                len += caMsgSearchReply(reply.data() + len, reply.size() - len, tcpPort_,
                                        0xffffffffu, m.hdr.m_cid, minor_, 1);
            }
            if (len)
                sendto(udp_, reply.data(), len, 0, reinterpret_cast<sockaddr *>(&from), fl);
        }
        if (p[1].revents & POLLIN) {
            int fd = accept(listen_, nullptr, nullptr);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            {
                // A new connection replaces any current circuit.
                std::lock_guard<std::mutex> g(m_);
                if (circ_ >= 0)
                    ::close(circ_);
                circ_ = fd;
            }
            // Resetting keeps bytes left over from the old circuit out of the new circuit's first
            // message.
            caStreamDecoderReset(dec_);
            sendMsg(64, [&](void *b, std::size_t s) { return caMsgVersion(b, s, 0, minor_); });
            continue;
        }
        if (circ >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = recv(circ, buf.data(), buf.size(), 0);
            if (n <= 0) {
                std::lock_guard<std::mutex> g(m_);
                // Closes only if this is still the current circuit, since closeCircuit or an
                // accept may already have replaced it.
                if (circ_ == circ) {
                    ::close(circ_);
                    circ_ = -1;
                }
                continue;
            }
            std::size_t pos = 0;
            while (pos < static_cast<std::size_t>(n)) {
                std::size_t used = 0;
                caMessage m;
                // One receive may hold several messages or part of one; pos advances by what the
                // decoder consumed, and any status other than a whole message ends this receive's
                // loop.
                int st = caStreamDecode(dec_, buf.data() + pos, n - pos, &used, &m);
                pos += used;
                if (st != caProtoMessage)
                    break;
                FakeMsg fm;
                fm.hdr = m.hdr;
                if (m.payload)
                    fm.payload.assign(m.payload, m.payload + m.hdr.m_postsize);
                onMessage(fm);
            }
        }
    }
}
