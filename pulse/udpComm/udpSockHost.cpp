// The system image's zero-copy UDP library over ordinary sockets, for hosts that run the
// target stand-in. Packet buffers keep the target's layout (headers in front of the payload
// at byte 44); a received datagram's headers are filled in from what the socket reports.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <rtems.h>

#include "udpComm.h"
#include "udpSock.h"

namespace {

// The count and the arrival socket live in front of the bytes that the handle points at.
struct alignas(16) PktBox {
    std::atomic<int> refs{1};
    int arrivedOn = -1;
    alignas(16) uint8_t bytes[UDPCOMM_PKT_BYTES];
};

inline PktBox *box(LanIpPacket p)
{
    return reinterpret_cast<PktBox *>(reinterpret_cast<uint8_t *>(p) - offsetof(PktBox, bytes));
}

inline uint8_t *bytesOf(LanIpPacket p) { return reinterpret_cast<uint8_t *>(p); }

inline void put16(uint8_t *b, unsigned v)
{
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}

inline unsigned get16(const uint8_t *b) { return unsigned(b[0] << 8 | b[1]); }

inline void put32(uint8_t *b, uint32_t v)
{
    put16(b, v >> 16);
    put16(b + 2, v & 0xffff);
}

inline uint32_t get32(const uint8_t *b) { return uint32_t(get16(b)) << 16 | get16(b + 2); }

sockaddr_in inetAddr(uint32_t addr, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(uint16_t(port));
    return sa;
}

int mcastMembership(int sd, uint32_t mcaddr, int op)
{
    ip_mreq mr{};
    mr.imr_multiaddr.s_addr = htonl(mcaddr);
    mr.imr_interface.s_addr = htonl(udpSockMcastIfAddr);
    return setsockopt(sd, IPPROTO_IP, op, &mr, sizeof mr) ? -errno : 0;
}

constexpr int kMaxPayload = UDPCOMM_PKT_BYTES - UDPCOMM_HDR_BYTES;

long long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The host's own lateness, which the target's stack does not add: how long a reader took to
// take a datagram after the host delivered it.
std::atomic<unsigned long> readCount{0}, lateReadCount{0};

void countRead(const timespec &arrived)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long ns = (now.tv_sec - arrived.tv_sec) * 1000000000LL + now.tv_nsec - arrived.tv_nsec;
    readCount.fetch_add(1, std::memory_order_relaxed);
    if (ns > udpSockLateUsec * 1000LL)
        lateReadCount.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {

int udpSockLateUsec = 250;

int udpSockLateReport(void)
{
    std::printf("udpSock: %lu datagrams read, %lu of them more than %d us after they arrived\n",
                readCount.load(), lateReadCount.load(), udpSockLateUsec);
    std::fflush(stdout);
    return 0;
}

// A host running the target's stand-in keeps the fast link on loopback: multicast is joined
// there and new sockets send it there, unless a script names another interface.
uint32_t udpSockMcastIfAddr = INADDR_LOOPBACK;

uint32_t udpSockTicksPerSecond(void)
{
    rtems_interval r = 0;
    rtems_clock_get(RTEMS_CLOCK_GET_TICKS_PER_SECOND, &r);
    return r ? uint32_t(r) : 100u;
}

int udpSockCreate(int port)
{
    const int sd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sd < 0)
        return -errno;
    const int on = 1;
    // Several receivers on one host share the link's port.
    if (port)
        setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(sd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(sd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (udpSockMcastIfAddr && udpSockSetIfMcast(sd, udpSockMcastIfAddr)) {
        const int e = errno;
        close(sd);
        return -e;
    }
    const sockaddr_in sa = inetAddr(INADDR_ANY, port);
    if (bind(sd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa)) {
        const int e = errno;
        close(sd);
        return -e;
    }
    return sd;
}

int udpSockDestroy(int sd) { return close(sd) ? -errno : 0; }

int udpSockConnect(int sd, uint32_t addr, int port, int)
{
    const sockaddr_in sa = inetAddr(addr, port);
    return connect(sd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) ? -errno : 0;
}

LanIpPacket udpSockGetBuf(void)
{
    auto *b = new (std::nothrow) PktBox;
    if (!b)
        return nullptr;
    std::memset(b->bytes, 0, UDPCOMM_HDR_BYTES);
    return reinterpret_cast<LanIpPacket>(b->bytes);
}

void udpSockFreeBuf(LanIpPacket p)
{
    if (p && box(p)->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete box(p);
}

void udpSockRefBuf(LanIpPacket p) { box(p)->refs.fetch_add(1, std::memory_order_relaxed); }

// ticks > 0: wait that long; 0: wait without limit; below 0: do not wait.
LanIpPacket udpSockRecv(int sd, int timeout_ticks)
{
    const uint32_t tps = udpSockTicksPerSecond();
    const long long deadline =
        timeout_ticks > 0 ? nowMs() + (long long)timeout_ticks * 1000 / tps : 0;
    LanIpPacket p = udpSockGetBuf();
    if (!p)
        return nullptr;
    uint8_t *b = bytesOf(p);
    for (;;) {
        int wait = -1;
        if (timeout_ticks < 0) {
            wait = 0;
        } else if (timeout_ticks > 0) {
            const long long left = deadline - nowMs();
            wait = left > 0 ? int(left) : 0;
        }
        pollfd pfd{sd, POLLIN, 0};
        const int n = poll(&pfd, 1, wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !(pfd.revents & POLLIN))
            break;
        sockaddr_in from{};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec))];
        iovec iov{b + UDPCOMM_HDR_BYTES, size_t(kMaxPayload)};
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        // With MSG_TRUNC the length is the datagram's own, also when the buffer held less.
        const ssize_t len = recvmsg(sd, &mh, MSG_DONTWAIT | MSG_TRUNC);
        if (len < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            break;
        }
        // A datagram longer than the buffer (none arrives on the target, whose buffers hold
        // a frame) comes with its first bytes and its own length in the headers, so the
        // reader sees and counts it; a length the headers cannot carry is not delivered.
        if (len > 0xffff - 28)
            continue;
        uint32_t dst = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo pi;
                std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
                dst = ntohl(pi.ipi_addr.s_addr);
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec arrived;
                std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
                countRead(arrived);
            }
        sockaddr_in self{};
        socklen_t sl = sizeof self;
        getsockname(sd, reinterpret_cast<sockaddr *>(&self), &sl);
        std::memset(b, 0, UDPCOMM_HDR_BYTES);
        put16(b + 14, 0x0800);
        b[16] = 0x45;
        put16(b + 18, unsigned(len + 28));
        b[25] = 17;
        put32(b + 28, ntohl(from.sin_addr.s_addr));
        put32(b + 32, dst);
        put16(b + 36, ntohs(from.sin_port));
        put16(b + 38, ntohs(self.sin_port));
        put16(b + 40, unsigned(len + 8));
        box(p)->arrivedOn = sd;
        return p;
    }
    udpSockFreeBuf(p);
    return nullptr;
}

int _udpSockSendTo_internal(int sd, LanIpPacket p, void *payload, int len, uint32_t addr, int port)
{
    if (len < 0 || len > kMaxPayload) {
        udpSockFreeBuf(p);
        return -EINVAL;
    }
    const void *data = p ? bytesOf(p) + UDPCOMM_HDR_BYTES : payload;
    ssize_t r;
    if (addr == 0 && port == 0) {
        r = send(sd, data, size_t(len), 0);
    } else {
        const sockaddr_in sa = inetAddr(addr, port);
        r = sendto(sd, data, size_t(len), 0, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    }
    const int result = r < 0 ? -errno : int(r);
    udpSockFreeBuf(p);
    return result;
}

int udpSockJoinMcast(int sd, uint32_t mcaddr) { return mcastMembership(sd, mcaddr, IP_ADD_MEMBERSHIP); }

int udpSockLeaveMcast(int sd, uint32_t mcaddr) { return mcastMembership(sd, mcaddr, IP_DROP_MEMBERSHIP); }

int udpSockSetIfMcast(int sd, uint32_t ifaddr)
{
    in_addr a{};
    a.s_addr = htonl(ifaddr);
    return setsockopt(sd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) ? -errno : 0;
}

void *udpSockGetBufIf(LanIpPacket p)
{
    // The arrival socket stands for the interface: replies leave through it.
    const int sd = box(p)->arrivedOn;
    return sd < 0 ? nullptr : reinterpret_cast<void *>(intptr_t(sd) + 1);
}

void udpSockHdrsReflect(LanIpPacket p)
{
    uint8_t *b = bytesOf(p);
    uint8_t t[6];
    std::memcpy(t, b + 2, 6);
    std::memmove(b + 2, b + 8, 6);
    std::memcpy(b + 8, t, 6);
    std::memcpy(t, b + 28, 4);
    std::memmove(b + 28, b + 32, 4);
    std::memcpy(b + 32, t, 4);
    std::memcpy(t, b + 36, 2);
    std::memmove(b + 36, b + 38, 2);
    std::memcpy(b + 38, t, 2);
}

int naxeSendBufRawIp(void *ifc, LanIpPacket p)
{
    const int sd = int(reinterpret_cast<intptr_t>(ifc) - 1);
    const uint8_t *b = bytesOf(p);
    const int len = int(get16(b + 40)) - 8;
    const sockaddr_in sa = inetAddr(get32(b + 32), int(get16(b + 38)));
    ssize_t r = -1;
    if (len >= 0 && len <= kMaxPayload)
        r = sendto(sd, b + UDPCOMM_HDR_BYTES, size_t(len), 0, reinterpret_cast<const sockaddr *>(&sa),
                   sizeof sa);
    const int result = r < 0 ? -errno : 0;
    udpSockFreeBuf(p);
    return result;
}

} // extern "C"
