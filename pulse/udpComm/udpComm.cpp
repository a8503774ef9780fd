// The UDP layer of the fast link: a thin mapping onto the system image's zero-copy UDP
// library. It owns no state and adds no checks.
#include <cstring>

#include <rtems.h>

#include "udpComm.h"
#include "udpSock.h"

namespace {

inline uint8_t *raw(UdpCommPkt p) { return reinterpret_cast<uint8_t *>(p); }

uint32_t ticksPerSecond()
{
    rtems_interval r = 0;
    rtems_clock_get(RTEMS_CLOCK_GET_TICKS_PER_SECOND, &r);
    // Falls back to 100 ticks per second when the clock reports zero, so time-outs never multiply
    // by zero.
    return r ? uint32_t(r) : 100u;
}

inline void put16(uint8_t *b, unsigned v)
{
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
}

} // namespace

extern "C" {

int udpCommMsToTicks(int timeout_ms, uint32_t ticks_per_sec)
{
    // Zero and negative time-outs pass through unchanged (0 stays 0, -1 stays -1), leaving their
    // meaning to udpSockRecv.
    if (timeout_ms <= 0)
        return timeout_ms;
    // Whole seconds for long time-outs keep the product inside 32 bits.
    const uint64_t ticks = timeout_ms > 50000
                               ? uint64_t(ticks_per_sec) * uint64_t(timeout_ms / 1000)
                               : uint64_t(timeout_ms) * ticks_per_sec / 1000u;
    // A positive time-out shorter than one tick rounds up rather than becoming zero: 5 ms at 100
    // ticks/s gives 0, returned as 1.
    if (ticks == 0)
        return 1;
    // Clamps to the int range. For 0x7fffffff ms the whole-seconds branch gives 2147483 s * 100 =
    // 214748300 ticks.
    return ticks > 0x7fffffffu ? 0x7fffffff : int(ticks);
}

int udpCommSocket(int port) { return udpSockCreate(port); }

int udpCommClose(int sd) { return udpSockDestroy(sd); }

int udpCommConnect(int sd, uint32_t peer, int port) { return udpSockConnect(sd, peer, port, 1); }

UdpCommPkt udpCommAllocPacket(void) { return udpSockGetBuf(); }

void udpCommFreePacket(UdpCommPkt pkt) { udpSockFreeBuf(pkt); }

void udpCommRefPacket(UdpCommPkt pkt) { udpSockRefBuf(pkt); }

void *udpCommBufPtr(UdpCommPkt pkt) { return raw(pkt) + UDPCOMM_HDR_BYTES; }

UdpCommPkt udpCommRecv(int sd, int timeout_ms)
{
    return udpSockRecv(sd, udpCommMsToTicks(timeout_ms, ticksPerSecond()));
}

UdpCommPkt udpCommRecvFrom(int sd, int timeout_ms, uint32_t *p_peer, int *p_port)
{
    UdpCommPkt p = udpCommRecv(sd, timeout_ms);
    if (p) {
        const uint8_t *b = raw(p);
        if (p_peer)
            *p_peer = (uint32_t(b[28]) << 24) | (uint32_t(b[29]) << 16) | (uint32_t(b[30]) << 8) | b[31];
        if (p_port)
            *p_port = (b[36] << 8) | b[37];
    }
    return p;
}

int udpCommSend(int sd, void *payload, int len)
{
    // A null packet with a payload pointer makes the library copy the bytes; address and port 0
    // rely on the socket being connected.
    return _udpSockSendTo_internal(sd, nullptr, payload, len, 0, 0);
}

int udpCommSendPkt(int sd, UdpCommPkt pkt, int len)
{
    return _udpSockSendTo_internal(sd, pkt, nullptr, len, 0, 0);
}

int udpCommSendPktTo(int sd, UdpCommPkt pkt, int len, uint32_t addr, int port)
{
    // Only the low 16 bits of port are used, so 45861 | 0x70000 still sends to 45861.
    return _udpSockSendTo_internal(sd, pkt, nullptr, len, addr, port & 0xffff);
}

int udpCommJoinMcast(int sd, uint32_t mcaddr) { return udpSockJoinMcast(sd, mcaddr); }

int udpCommLeaveMcast(int sd, uint32_t mcaddr) { return udpSockLeaveMcast(sd, mcaddr); }

int udpCommSetIfMcastOut(int sd, uint32_t ifaddr) { return udpSockSetIfMcast(sd, ifaddr); }

void udpCommSetIfMcastInp(uint32_t ifaddr) { udpSockMcastIfAddr = ifaddr; }

void udpCommReturnPacket(UdpCommPkt pkt, int len)
{
    void *ifc = udpSockGetBufIf(pkt);
    // With no known arrival interface the reply is dropped, and the packet is neither sent nor
    // freed here.
    if (!ifc)
        return;
    // The UDP length is the payload plus 8 header bytes, and the IP total length adds 20 more. A
    // 2-byte reply gives 10 and 30.
    put16(raw(pkt) + 40, unsigned(len + 8));
    put16(raw(pkt) + 18, unsigned(len + 28));
    udpSockHdrsReflect(pkt);
    naxeSendBufRawIp(ifc, pkt);
}

} // extern "C"
