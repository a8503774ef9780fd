// zupa life cycle and sending side: initialisation, one-blob messages, groups of blobs of
// one GID, statistics and the IOC shell commands.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "epicsExport.h"
#include "iocsh.h"
#include "udpComm.h"
#include "zupa.h"

extern "C" {
// Multicast base address in host byte order. A group's address is this value ORed with a GID, so
// zupaInit accepts only prefixes whose low bits up to the width of ZUPA_GID_MAX are clear. It
// stays 0 until zupaInit parses a prefix, and closeSockets sets it back to 0.
uint32_t zupa_g_prefix = 0;
// One UDP port, used both as the receive socket's port and as every message's destination port. A
// ":port" suffix given to zupaInit replaces it, and closeSockets restores the default.
int zupa_port = ZUPA_DEFAULT_PORT;
// Send socket, or -1 while closed. zupaInit treats either descriptor being open as already
// initialised and returns 0 without parsing its argument.
int zupa_xsd = -1;
// Receive socket, opened only when zupaInit is given a nonzero buffer count. The receiver reads
// from it and joins and leaves groups on it.
int zupa_rsd = -1;
}

namespace {

// Send counters as 32-bit values that wrap. They change only through bump, so threads sending at
// once need no lock to count.
struct ZupaTxStats {
    uint32_t n_msg, n_blb, n_snderr;
} zp_tx_stats;

// Relaxed ordering suffices because the counters are only read for statistics and order no other
// memory.
inline void bump(uint32_t &c, uint32_t by = 1) { __atomic_fetch_add(&c, by, __ATOMIC_RELAXED); }
// Widened to unsigned long so the value matches the %lu formats in zupa_send_stats.
inline unsigned long rd(const uint32_t &c) { return __atomic_load_n(&c, __ATOMIC_RELAXED); }

// A group handle is the packet itself; zupaAllocGroup makes the reverse cast.
UdpCommPkt pktOf(ZupaGroup g) { return reinterpret_cast<UdpCommPkt>(g); }

uint32_t *payloadOf(UdpCommPkt p) { return static_cast<uint32_t *>(udpCommBufPtr(p)); }

// Sends a finished message of `words` words to its group; the packet is consumed.
int sendMessage(UdpCommPkt pkt, int words, uint32_t gid, uint32_t nblobs)
{
    const int r = udpCommSendPktTo(zupa_xsd, pkt, 4 * words, zupa_g_prefix | gid, zupa_port);
    if (r < 0) {
        bump(zp_tx_stats.n_snderr);
        return ZUPA_SYSERR(r);
    }
    // A message and its blobs are counted only after the send succeeded; a failure counts one send
    // error and no blobs.
    bump(zp_tx_stats.n_msg);
    bump(zp_tx_stats.n_blb, nblobs);
    return 0;
}

// Returns the module to its pre-init state, so a later zupaInit can parse a new prefix and port.
// Each descriptor is closed only if it is open.
void closeSockets()
{
    if (zupa_xsd >= 0)
        udpCommClose(zupa_xsd);
    if (zupa_rsd >= 0)
        udpCommClose(zupa_rsd);
    zupa_xsd = zupa_rsd = -1;
    zupa_g_prefix = 0;
    zupa_port = ZUPA_DEFAULT_PORT;
}

} // namespace

extern "C" {

// Bit width of x, i.e. the position of its highest set bit: 0 gives 0, 5 (binary 101) gives 3,
// 0xff gives 8.
unsigned zupa_nzbits(uint32_t x)
{
    unsigned n = 0;
    while (x) {
        ++n;
        x >>= 1;
    }
    return n;
}

// Counters restart from zero on each successful zupaInit.
int zupa_send_init(void)
{
    zp_tx_stats = ZupaTxStats{};
    return 0;
}

int zupa_send_fini(void) { return 0; }

void zupa_send_stats(FILE *f)
{
    if (!f)
        f = stdout;
    fprintf(f, "ZUPA Tx Statistics:\n");
    fprintf(f, "  messages sent: %4lu\n", rd(zp_tx_stats.n_msg));
    fprintf(f, "  blobs sent:    %4lu\n", rd(zp_tx_stats.n_blb));
    fprintf(f, "  send errors:   %4lu\n", rd(zp_tx_stats.n_snderr));
}

// The key must match exactly, so low 16 bits other than zero are unsupported. With a null p_value
// the key is still checked but no value is stored.
int zupa_get_tx_stat(uint32_t key, uint64_t *p_value)
{
    uint64_t v;
    switch (key) {
    case 0x12010000: v = rd(zp_tx_stats.n_blb); break;
    case 0x12020000: v = rd(zp_tx_stats.n_msg); break;
    case 0x12030000: v = rd(zp_tx_stats.n_snderr); break;
    default: return ZUPA_ERR_UNSUPPORTED;
    }
    if (p_value)
        *p_value = v;
    return 0;
}

// Parses "<a.b.c.d>[:port]", checks the prefix, then opens the receive side (only when n_bufs is
// nonzero) and the send socket. Calling it again while initialised is a warning, not an error.
int zupaInit(const char *ip_group, unsigned n_bufs)
{
    if (zupa_xsd >= 0 || zupa_rsd >= 0) {
        fprintf(stderr, "Warning: ZUPA already initialized\n");
        return 0;
    }
    if (!ip_group) {
        fprintf(stderr, "Need a <mcast_prefix>[:<port>] argument\n");
        return ZUPA_ERR_INVALID_ARG;
    }
    char buf[100];
    // Arguments longer than 99 characters are cut to 99 before parsing.
    strncpy(buf, ip_group, sizeof buf - 1);
    buf[sizeof buf - 1] = 0;
    char *colon = strchr(buf, ':');
    if (colon)
        *colon = 0;
    in_addr a{};
    if (!inet_aton(buf, &a)) {
        fprintf(stderr, "zupaInit: invalid multicast prefix (string in dot notation)\n");
        fprintf(stderr, "Error: %s\n", strerror(EINVAL));
        return ZUPA_ERR_INVALID_ARG;
    }
    int port = zupa_port;
    if (colon) {
        // %i also takes hex and octal, so ":0x2000" gives port 8192 and ":010" gives 8.
        if (sscanf(colon + 1, "%i", &port) != 1) {
            fprintf(stderr, "Unable to scan port number\n");
            return ZUPA_ERR_INVALID_ARG;
        }
        if (port <= 0 || port > 0xffff) {
            fprintf(stderr, "zupaInit: port number %d out of range 1..65535\n", port);
            return ZUPA_ERR_INVALID_ARG;
        }
    }
    const uint32_t prefix = ntohl(a.s_addr);
    if (prefix < 0xe0000000u) {
        fprintf(stderr, "Not a valid multicast address\n");
        return ZUPA_ERR_INVALID_ARG;
    }
    if (prefix & ((1u << zupa_nzbits(ZUPA_GID_MAX)) - 1u)) {
        fprintf(stderr, "Multicast prefix overlaps max. GID\n");
        return ZUPA_ERR_INVALID_ARG;
    }
    // Stored before any socket opens because the receive socket binds zupa_port and the receiver
    // joins groups with zupa_g_prefix. closeSockets resets both on every failure below.
    zupa_port = port;
    zupa_g_prefix = prefix;
    // A failure undoes what this call opened, so that a later call starts afresh.
    if (n_bufs) {
        const int sd = udpCommSocket(zupa_port);
        if (sd < 0) {
            fprintf(stderr, "zupaInit: unable to open the receive socket on port %d: %s\n",
                    zupa_port, strerror(-sd));
            closeSockets();
            return ZUPA_SYSERR(sd);
        }
        zupa_rsd = sd;
        // Runs after zupa_rsd is set, since the receiver thread it starts reads that socket.
        const int st = zupa_recv_init(n_bufs);
        if (st) {
            fprintf(stderr, "zupaInit: unable to start the receiver: %s\n", zupaStrerror(st));
            closeSockets();
            return st;
        }
    }
    const int sd = udpCommSocket(0);
    if (sd < 0) {
        fprintf(stderr, "zupaInit: unable to open the send socket: %s\n", strerror(-sd));
        // The receiver started above is stopped before closeSockets closes its socket.
        if (n_bufs)
            zupa_recv_fini();
        closeSockets();
        return ZUPA_SYSERR(sd);
    }
    zupa_xsd = sd;
    zupa_send_init();
    return 0;
}

// Stops sending first, then the receiver. The first nonzero status is returned, and sockets are
// closed even when stopping the receiver failed.
int zupa_exit(void)
{
    int st = zupa_send_fini();
    const int r = zupa_recv_fini();
    if (!st)
        st = r;
    closeSockets();
    return st;
}

int zupaPutBlob(ZupaBlobRef blob)
{
    if (!blob)
        return ZUPA_ERR_INVALID_ARG;
    // The upper four bits of vers must be 1; other versions are refused before a packet is taken.
    if ((blob->hdr.vers >> 4) != 1)
        return ZUPA_ERR_BAD_VERSION;
    UdpCommPkt pkt = udpCommAllocPacket();
    if (!pkt)
        return ZUPA_ERR_NO_MEMORY;
    uint32_t gid = 0;
    // Encodes one message holding just this blob and reports the blob's GID. A negative word count
    // is an encoding error code.
    const int words = zupa_msg_one_blob(payloadOf(pkt), ZUPA_MSG_MAX_BYTES, blob, &gid);
    // The packet is freed on each path that does not reach sendMessage, which consumes it.
    if (words < 0 || gid < ZUPA_GID_MIN || gid > ZUPA_GID_MAX) {
        udpCommFreePacket(pkt);
        return words < 0 ? words : ZUPA_ERR_INVALID_ID;
    }
    return sendMessage(pkt, words, gid, 1);
}

// A group is one packet whose payload starts as an empty message for the identifier's GID.
// zupaAddGroup appends blobs, then zupaPutGroup sends and consumes it, or zupaFreeGroup discards
// it.
int zupaAllocGroup(ZupaID id, ZupaGroup *p_grp)
{
    if (ZUPA_ID_VERSION(id) != 1)
        return ZUPA_ERR_BAD_VERSION;
    if (!p_grp)
        return ZUPA_ERR_INVALID_ARG;
    UdpCommPkt pkt = udpCommAllocPacket();
    if (!pkt)
        return ZUPA_ERR_NO_MEMORY;
    int st = ZUPA_ERR_INTERNAL;
    // The payload is written as 32-bit words, so an unaligned buffer gives ZUPA_ERR_INTERNAL
    // instead of a message.
    if ((reinterpret_cast<uintptr_t>(payloadOf(pkt)) & 3u) == 0)
        st = zupa_msg_init(payloadOf(pkt), ZUPA_MSG_MAX_BYTES, ZUPA_ID_GID(id));
    if (st < 0) {
        udpCommFreePacket(pkt);
        return st;
    }
    *p_grp = reinterpret_cast<ZupaGroup>(pkt);
    return 0;
}

int zupaAddGroup(ZupaGroup grp, ZupaBlobRef blob)
{
    if (!grp)
        return ZUPA_ERR_INVALID_ARG;
    const int st = zupa_msg_append_blob(payloadOf(pktOf(grp)), blob);
    return st < 0 ? st : 0;
}

// After this call the handle is gone whatever the outcome: the packet is either sent or freed.
int zupaPutGroup(ZupaGroup grp)
{
    if (!grp)
        return ZUPA_ERR_INVALID_ARG;
    UdpCommPkt pkt = pktOf(grp);
    uint32_t gid = 0, nblobs = 0;
    const int words = zupa_msg_end(payloadOf(pkt), &gid, &nblobs);
    // The GID is checked only here, when zupa_msg_end returns it.
    if (gid < ZUPA_GID_MIN || gid > ZUPA_GID_MAX) {
        udpCommFreePacket(pkt);
        return ZUPA_ERR_INVALID_ID;
    }
    return sendMessage(pkt, words, gid, nblobs);
}

void zupaFreeGroup(ZupaGroup grp)
{
    if (grp)
        udpCommFreePacket(pktOf(grp));
}

void zupaDumpStats(FILE *f)
{
    zupa_recv_stats(f);
    zupa_send_stats(f);
}

// Bits 24 and 25 of each key pick the receive (1) or send (2) statistics. The loop stops at the
// first failing key: earlier values stay filled and later ones are untouched. With n_keys of 0 or
// less, null arrays are allowed and nothing is read.
int zupaGetState(int n_keys, const uint32_t *keys, uint64_t *values)
{
    if (n_keys > 0 && (!keys || !values))
        return ZUPA_ERR_INVALID_ARG;
    for (int i = 0; i < n_keys; ++i) {
        int st;
        switch ((keys[i] >> 24) & 3u) {
        case 1: st = zupa_get_rx_stat(keys[i], &values[i]); break;
        case 2: st = zupa_get_tx_stat(keys[i], &values[i]); break;
        default: st = ZUPA_ERR_UNSUPPORTED; break;
        }
        if (st)
            return st;
    }
    return 0;
}

} // extern "C"

namespace {

const iocshArg initArg0 = {"MC prefix <ip[:port]>", iocshArgString};
const iocshArg initArg1 = {"num RX buffers", iocshArgInt};
const iocshArg *const initArgs[] = {&initArg0, &initArg1};
const iocshFuncDef initDef = {"zupaInit", 2, initArgs};
// A negative buffer count converts to a large unsigned value. The status zupaInit returns is
// dropped; the shell sees only what zupaInit prints.
void initCall(const iocshArgBuf *a) { zupaInit(a[0].sval, unsigned(a[1].ival)); }

const iocshFuncDef dumpDef = {"zupaDumpStats", 0, nullptr};
void dumpCall(const iocshArgBuf *) { zupaDumpStats(stdout); }

const iocshArg errArg0 = {"error code", iocshArgInt};
const iocshArg *const errArgs[] = {&errArg0};
const iocshFuncDef errDef = {"zupaStrerror", 1, errArgs};
void errCall(const iocshArgBuf *a) { fprintf(stderr, "%s\n", zupaStrerror(a[0].ival)); }

} // namespace

// Registers the zupaInit, zupaDumpStats and zupaStrerror shell commands. epicsExportRegistrar
// exports it so a database definition can name it.
extern "C" void zupaRegistrar(void)
{
    iocshRegister(&initDef, initCall);
    iocshRegister(&dumpDef, dumpCall);
    iocshRegister(&errDef, errCall);
}
epicsExportRegistrar(zupaRegistrar);
