/* udpComm: UDP sockets and packet buffers for the fast multicast link.
 *
 * A packet buffer holds the link-level, IP and UDP headers in front of the payload, so that a
 * message is encoded straight into the buffer that goes out and decoded straight out of the
 * one that arrived:
 *   0..1 padding, 2..15 Ethernet header, 16..35 IPv4 header (total length at 18, source
 *   address at 28, destination at 32), 36..43 UDP header (source port at 36, length at 40),
 *   44.. payload; header fields in network byte order. A datagram longer than the buffer
 *   arrives cut to it, its headers giving its own length.
 * Addresses cross this layer as 32-bit values whose most significant byte is the first
 * octet. Errors are returned as the stack gives them (negative error numbers).
 */
#ifndef INC_udpComm_H
#define INC_udpComm_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UdpCommPktRec_ *UdpCommPkt;

#define UDPCOMM_HDR_BYTES 44
#define UDPCOMM_PKT_BYTES 1536

int udpCommSocket(int port);
int udpCommClose(int sd);
int udpCommConnect(int sd, uint32_t peer, int port);
UdpCommPkt udpCommAllocPacket(void);
void udpCommFreePacket(UdpCommPkt pkt);
void udpCommRefPacket(UdpCommPkt pkt);
void *udpCommBufPtr(UdpCommPkt pkt);
UdpCommPkt udpCommRecv(int sd, int timeout_ms);
UdpCommPkt udpCommRecvFrom(int sd, int timeout_ms, uint32_t *p_peer, int *p_port);
int udpCommSend(int sd, void *payload, int len);
int udpCommSendPkt(int sd, UdpCommPkt pkt, int len);
int udpCommSendPktTo(int sd, UdpCommPkt pkt, int len, uint32_t addr, int port);
int udpCommJoinMcast(int sd, uint32_t mcaddr);
int udpCommLeaveMcast(int sd, uint32_t mcaddr);
int udpCommSetIfMcastOut(int sd, uint32_t ifaddr);
void udpCommSetIfMcastInp(uint32_t ifaddr);
void udpCommReturnPacket(UdpCommPkt pkt, int len);

/* A receive time-out in milliseconds as clock ticks at ticks_per_sec. */
int udpCommMsToTicks(int timeout_ms, uint32_t ticks_per_sec);

#ifdef __cplusplus
}
#endif

#endif
