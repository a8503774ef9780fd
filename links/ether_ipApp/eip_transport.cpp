// The TCP side of the encapsulation: one connection per PLC, strictly request then reply.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>

#include "osiSock.h"
#include "ether_ip.h"

namespace {

// FIONBIO takes a nonzero flag to turn non-blocking mode on and zero to turn it off, so the bool
// is inverted into that flag.
void set_blocking(int sock, bool blocking)
{
    int nonblocking = blocking ? 0 : 1;
    socket_ioctl(sock, FIONBIO, &nonblocking);
}

// Waits for the socket; false when the time ran out or the wait failed.
bool wait_for(int sock, short events, int millisec)
{
    pollfd p{sock, events, 0};
    for (;;) {
        // A negative wait becomes 0, so an expired deadline still gets one check without blocking.
        // After EINTR the full wait starts again.
        int n = poll(&p, 1, millisec < 0 ? 0 : millisec);
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

bool resolve(const char *ip_addr, in_addr *addr)
{
    // A null or empty address is rejected before any lookup.
    if (!ip_addr || !*ip_addr)
        return false;
    // A dotted numeric address is taken as it is. Only a name goes on to the host lookup.
    in_addr_t numeric = inet_addr(ip_addr);
    if (numeric != INADDR_NONE) {
        addr->s_addr = numeric;
        return true;
    }
    return hostToIPAddr(ip_addr, addr) == 0;
}

} // namespace

extern "C" eip_bool EIP_init_and_connect(EIPConnection *c, const char *ip_addr,
                                         unsigned short port, int slot, size_t millisec_timeout)
{
    // The old buffer is released before the memset clears the pointer, so c must already hold
    // either a null or a live buffer.
    EIP_free_connection_buffer(c);
    std::memset(c, 0, sizeof *c);
    // The global limit is copied once here, so later changes only affect connections made after
    // them; a negative limit becomes 0.
    c->transfer_buffer_limit = EIP_buffer_limit > 0 ? static_cast<size_t>(EIP_buffer_limit) : 0;
    c->millisec_timeout = millisec_timeout;
    c->slot = slot;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!resolve(ip_addr, &addr.sin_addr)) {
        EIP_printf(2, "EIP cannot find IP for '%s'\n", ip_addr ? ip_addr : "");
        return false;
    }
    int sock = epicsSocketCreate(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET) {
        EIP_printf(2, "EIP cannot create socket\n");
        return false;
    }
    int on = 1;
    // TCP_NODELAY sends each small request at once instead of holding it back to be combined.
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
        EIP_printf(2, "EIP cannot set socket option to TCP_NODELAY\n");
        socket_close(sock);
        return false;
    }
    // A descriptor 0 would read as "not connected": keep the socket off it.
    if (sock == 0) {
        // F_DUPFD_CLOEXEC with a minimum of 1 gives the lowest free descriptor at or above 1, and
        // the original descriptor 0 is then closed.
        int moved = fcntl(sock, F_DUPFD_CLOEXEC, 1);
        socket_close(sock);
        if (moved < 0) {
            EIP_printf(2, "EIP cannot create socket\n");
            return false;
        }
        sock = moved;
    }
    // Non-blocking connect lets the wait below bound the attempt by millisec_timeout. Otherwise
    // the system's own connect timeout would apply.
    set_blocking(sock, false);
    bool connected = false;
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        connected = true;
    else if (errno == EAGAIN || errno == EINPROGRESS)
        connected = wait_for(sock, POLLOUT, static_cast<int>(millisec_timeout));
    if (!connected) {
        EIP_printf(3, "EIP cannot connect to %s:0x%04X\n", ip_addr, port);
        socket_close(sock);
        // sock 0 marks the connection as unconnected for every other routine here.
        c->sock = 0;
        return false;
    }
    // Blocking mode is restored, so later sends block until the data is handed to the socket.
    set_blocking(sock, true);
    c->sock = sock;
    EIP_printf(9, "EIP connected to %s:0x%04X on socket %d\n", ip_addr, port, sock);
    return true;
}

extern "C" void EIP_disconnect(EIPConnection *c)
{
    EIP_printf(9, "EIP disconnecting socket %d\n", c->sock);
    // Descriptor 0 is the not-connected mark and is never closed.
    if (c->sock > 0)
        socket_close(c->sock);
    c->sock = 0;
}

extern "C" eip_bool EIP_send_connection_buffer(EIPConnection *c)
{
    if (c->sock <= 0 || !c->buffer || c->size < sizeof_EncapsulationHeader)
        return false;
    CN_UINT length;
    // Bytes 2 and 3 of the header hold the body length, so the message size is 24 plus that value.
    // For example, a length of 4 sends 28 bytes.
    unpack_UINT(c->buffer + 2, &length);
    size_t total = sizeof_EncapsulationHeader + length;
    // A header announcing more than the buffer holds is refused rather than sent past its end.
    if (total > c->size)
        return false;
    EIP_printf(9, "Data sent (%d bytes):\n", (int)total);
    EIP_hexdump(9, c->buffer, (int)total);
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. A partial send
    // counts as failure.
    ssize_t sent = send(c->sock, c->buffer, total, MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(total);
}

extern "C" eip_bool EIP_read_connection_buffer(EIPConnection *c)
{
    if (c->sock <= 0)
        return false;
    // The buffer must hold at least the 24-byte header before the first recv writes into it.
    if (c->size < sizeof_EncapsulationHeader) {
        void *buffer = c->buffer;
        if (!EIP_reserve_buffer(&buffer, &c->size, sizeof_EncapsulationHeader))
            return false;
        c->buffer = static_cast<CN_USINT *>(buffer);
    }
    set_blocking(c->sock, false);
    using clock = std::chrono::steady_clock;
    // One deadline covers the whole message, however many recv calls it takes.
    const auto deadline = clock::now() + std::chrono::milliseconds(c->millisec_timeout);
    size_t held = 0, needed = sizeof_EncapsulationHeader;
    bool length_known = false, ok = true;
    while (held < needed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (!wait_for(c->sock, POLLIN, static_cast<int>(left.count()))) {
            ok = false;
            break;
        }
        // Never more than this message: the next one is not ours to take.
        ssize_t got = recv(c->sock, c->buffer + held, needed - held, 0);
        if (got <= 0) {
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            ok = false;
            break;
        }
        held += static_cast<size_t>(got);
        // Once 24 bytes are in, the header length sets the real target. For example, a length of
        // 10 makes needed 34, and the buffer grows to 34 if it is smaller.
        if (!length_known && held >= sizeof_EncapsulationHeader) {
            length_known = true;
            CN_UINT length;
            unpack_UINT(c->buffer + 2, &length);
            needed = sizeof_EncapsulationHeader + length;
            if (c->size < needed) {
                void *buffer = c->buffer;
                if (!EIP_reserve_buffer(&buffer, &c->size, needed)) {
                    EIP_printf(2, "EIP cannot allocate %d bytes for receive buffer\n",
                               (int)needed);
                    ok = false;
                    break;
                }
                c->buffer = static_cast<CN_USINT *>(buffer);
            }
        }
    }
    // Blocking mode is restored on every path, including timeouts and errors.
    set_blocking(c->sock, true);
    // held may be short of the message when ok is false, so only the received part is dumped.
    EIP_printf(9, "Data Received (%d bytes):\n", (int)held);
    EIP_hexdump(9, c->buffer, (int)held);
    return ok;
}

extern "C" eip_bool EIP_list_services(EIPConnection *c)
{
    EIP_printf(10, "EIP sending ListServices encapsulation command\n");
    if (!make_EncapsulationHeader(c, EC_ListServices, 0, 0))
        return false;
    if (!EIP_send_connection_buffer(c)) {
        EIP_printf(2, "EIP list_services: send failed\n");
        return false;
    }
    if (!EIP_read_connection_buffer(c)) {
        EIP_printf(2, "EIP list_services: No response\n");
        return false;
    }
    EncapsulationHeader h;
    // p points just past the header, at the item count.
    const CN_USINT *p = unpack_EncapsulationHeader(c->buffer, &h);
    CN_UINT count = 0;
    if (h.command == EC_ListServices && h.status == 0 && h.length >= 2)
        p = unpack_UINT(p, &count);
    if (h.command != EC_ListServices || h.status != 0 || h.length < 2 ||
        static_cast<size_t>(count) * 24 > static_cast<size_t>(h.length) - 2) {
        EIP_printf(2, "EIP list_services: Invalid response\n");
        dump_EncapsulationHeader(c->buffer);
        return false;
    }
    EIP_printf(10, "ListServices reply\n");
    EIP_printf(10, "    UINT count     = %d\n", count);
    eip_bool ok = true;
    for (CN_UINT i = 0; i < count; ++i) {
        ServiceInfo info;
        p = unpack(p, "iiii", &info.type, &info.length, &info.version, &info.flags);
        std::memcpy(info.name, p, 16);
        p += 16;
        // The name on the wire need not be terminated, so it is copied into 17 bytes with a forced
        // terminator for printing.
        char name[17];
        std::memcpy(name, info.name, 16);
        name[16] = '\0';
        EIP_printf(10, "    UINT type     = 0x%04X\n", info.type);
        EIP_printf(10, "    UINT length   = %d\n", info.length);
        EIP_printf(10, "    UINT version  = 0x%04X\n", info.version);
        EIP_printf(10, "    UINT flags    = 0x%04X ", info.flags);
        // Bit 0x0020 marks support for CIP PDU encapsulation. A single item without it makes the
        // whole call fail, but every item is still printed.
        if (info.flags & 0x0020) {
            EIP_printf(10, "(CIP PDU encap.)\n");
        } else {
            EIP_printf(2, "\nEIP list_services: NO SUPPORT for CIP PDU encapsulation.!\n");
            ok = false;
        }
        EIP_printf(10, "    USINT name[16]= '%s'\n", name);
    }
    return ok;
}

extern "C" eip_bool EIP_register_session(EIPConnection *c)
{
    EIP_printf(10, "EIP sending RegisterSession encapsulation command\n");
    // The 4-byte body holds protocol version 1 and options 0.
    CN_USINT *p = make_EncapsulationHeader(c, EC_RegisterSession, 4, 0);
    if (!p)
        return false;
    EIP_printf(10, "    UINT  protocol  = %d \n", 1);
    EIP_printf(10, "    UINT  options   = %d \n", 0);
    p = pack_UINT(p, 1);
    pack_UINT(p, 0);
    if (!EIP_send_connection_buffer(c)) {
        EIP_printf(2, "EIP register_session: send failed\n");
        return false;
    }
    if (!EIP_read_connection_buffer(c)) {
        EIP_printf(2, "EIP register_session: no response\n");
        return false;
    }
    EncapsulationHeader h;
    unpack_EncapsulationHeader(c->buffer, &h);
    if (h.command != EC_RegisterSession || h.status != 0) {
        EIP_printf(2, "EIP register_session received error\n");
        if (EIP_verbosity > 2)
            dump_EncapsulationHeader(c->buffer);
        return false;
    }
    // The session handle assigned by the PLC is kept for the headers of later requests.
    c->session = h.session;
    return true;
}

extern "C" eip_bool EIP_unregister_session(EIPConnection *c)
{
    EIP_printf(9, "EIP sending UnRegisterSession encapsulation command, session ID 0x%08X\n",
               (unsigned)c->session);
    if (!make_EncapsulationHeader(c, EC_UnRegisterSession, 0, 0))
        return false;
    // No reply is read: success only means the request went out whole.
    return EIP_send_connection_buffer(c);
}
