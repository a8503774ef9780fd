/* The zero-copy UDP library of the target's system image, as udpComm calls it. On the host
 * it is provided over ordinary sockets (udpSockHost.cpp) with the same buffer layout.
 */
#ifndef INC_udpSock_H
#define INC_udpSock_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UdpCommPktRec_ *LanIpPacket;

/* The interface (its address) groups are joined on; on the host also the one new sockets send
 * multicast on. The host's default is loopback. */
extern uint32_t udpSockMcastIfAddr;

int udpSockCreate(int port);
int udpSockDestroy(int sd);
int udpSockConnect(int sd, uint32_t addr, int port, int flags);
LanIpPacket udpSockGetBuf(void);
void udpSockFreeBuf(LanIpPacket p);
void udpSockRefBuf(LanIpPacket p);
LanIpPacket udpSockRecv(int sd, int timeout_ticks);
int _udpSockSendTo_internal(int sd, LanIpPacket p, void *payload, int len, uint32_t addr,
                            int port);
int udpSockJoinMcast(int sd, uint32_t mcaddr);
int udpSockLeaveMcast(int sd, uint32_t mcaddr);
int udpSockSetIfMcast(int sd, uint32_t ifaddr);
/* The interface a packet arrived on (opaque), NULL when unknown. */
void *udpSockGetBufIf(LanIpPacket p);
void udpSockHdrsReflect(LanIpPacket p);
int naxeSendBufRawIp(void *ifc, LanIpPacket p);
/* Clock ticks per second of the system (the RTEMS clock's). */
uint32_t udpSockTicksPerSecond(void);

/* Host only: the lateness the host adds, which the target's stack does not. A datagram read
 * more than udpSockLateUsec microseconds after the host delivered it is counted late (a test
 * tells by it what a loaded host held up); udpSockLateReport prints the counts, e.g. from the
 * boot shell. */
extern int udpSockLateUsec;
int udpSockLateReport(void);

#ifdef __cplusplus
}
#endif

#endif
