/* Portable socket layer: BSD sockets with EPICS's names, address conversion and the
   interface discovery Channel Access needs. */
#ifndef INC_osiSock_H
#define INC_osiSock_H

#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include "ellLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKERRNO errno
#define SOCKERRSTR(ERRNO) (strerror(ERRNO))
#define socket_close(S) close(S)
#define socket_ioctl(A, B, C) ioctl(A, B, C)
typedef int osiSockIoctl_t;
typedef socklen_t osiSocklen_t;
#define FD_IN_FDSET(FD) ((FD) < FD_SETSIZE && (FD) >= 0)

#define SOCK_EWOULDBLOCK EWOULDBLOCK
#define SOCK_ENOBUFS ENOBUFS
#define SOCK_ECONNRESET ECONNRESET
#define SOCK_ETIMEDOUT ETIMEDOUT
#define SOCK_EADDRINUSE EADDRINUSE
#define SOCK_ECONNREFUSED ECONNREFUSED
#define SOCK_ECONNABORTED ECONNABORTED
#define SOCK_EINPROGRESS EINPROGRESS
#define SOCK_EISCONN EISCONN
#define SOCK_EALREADY EALREADY
#define SOCK_EINVAL EINVAL
#define SOCK_EINTR EINTR
#define SOCK_EPIPE EPIPE
#define SOCK_EMFILE EMFILE
#define SOCK_SHUTDOWN ESHUTDOWN
#define SOCK_ENOTSOCK ENOTSOCK
#define SOCK_EBADF EBADF

typedef union osiSockAddr {
    struct sockaddr_in ia;
    struct sockaddr sa;
} osiSockAddr;

typedef struct osiSockAddrNode {
    ELLNODE node;
    osiSockAddr addr;
} osiSockAddrNode;

/* Nothing to set up on POSIX systems; returns 1 (success). */
int osiSockAttach(void);
void osiSockRelease(void);

/* socket() with close-on-exec set; INVALID_SOCKET on failure (errno tells why). */
SOCKET epicsSocketCreate(int domain, int type, int protocol);
/* Close a socket, reporting a failure. */
void epicsSocketDestroy(SOCKET s);
/* SO_REUSEADDR, so a server can bind again while old connections linger in TIME_WAIT. */
void epicsSocketEnableAddressReuseDuringTimeWaitState(SOCKET s);
/* Let several UDP sockets bind the same port and all receive broadcasts sent to it. */
void epicsSocketEnableAddressUseForDatagramFanout(SOCKET s);

/* What a thread blocked in a socket call needs to be woken before the socket is closed. */
enum epicsSocketSystemCallInterruptMechanismQueryInfo {
    esscimqi_socketCloseRequired,
    esscimqi_socketBothShutdownRequired,
    esscimqi_socketSigAlarmRequired
};
enum epicsSocketSystemCallInterruptMechanismQueryInfo
epicsSocketSystemCallInterruptMechanismQuery(void);

/* The text of SOCKERRNO, or of err, into pBuf (always terminated). */
void epicsSocketConvertErrnoToString(char *pBuf, unsigned bufSize);
void epicsSocketConvertErrorToString(char *pBuf, unsigned bufSize, int err);

/* "a.b.c.d", "a.b.c.d:port", a raw 32-bit number, "host" or "host:port" (surrounding blanks
   allowed) into *pIP, with defaultPort when no port is given. Returns 0, or -1 when the text
   is malformed or the host is unknown. */
int aToIPAddr(const char *pAddrString, unsigned short defaultPort, struct sockaddr_in *pIP);
/* The first IPv4 address of a host name; 0, or -1 when it is not known. */
int hostToIPAddr(const char *pHostName, struct in_addr *pIPA);

/* "a.b.c.d:port" into pBuf (always terminated); returns the length written. */
unsigned ipAddrToDottedIP(const struct sockaddr_in *pAddr, char *pBuf, unsigned bufSize);
unsigned sockAddrToDottedIP(const struct sockaddr *paddr, char *pBuf, unsigned bufSize);
/* "host:port" when the address has a name, else "a.b.c.d:port" (always terminated). */
void ipAddrToA(const struct sockaddr_in *pInetAddr, char *pBuf, unsigned bufSize);
void sockAddrToA(const struct sockaddr *paddr, char *pBuf, unsigned bufSize);
/* The host name of the address (no port); returns the length, 0 when it has none. */
unsigned ipAddrToHostName(const struct in_addr *pAddr, char *pBuf, unsigned bufSize);

/* Non-zero when both are the same IPv4 address and port. */
int sockAddrAreIdentical(const osiSockAddr *plhs, const osiSockAddr *prhs);

/* Append an osiSockAddrNode (port 0) for the broadcast (or point-to-point peer) address of
   every interface that is up, optionally only the one whose address is pMatchAddr (when it is
   an AF_INET address other than INADDR_ANY). The loopback interface counts only when no other
   interface qualifies; its broadcast address is then used. Free the nodes with ellFree. */
void osiSockDiscoverBroadcastAddresses(ELLLIST *pList, SOCKET socket, const osiSockAddr *pMatchAddr);
/* The address of the first interface that is up and not loopback; the loopback address when
   there is no other. */
osiSockAddr osiLocalAddr(SOCKET socket);

#ifdef __cplusplus
}
#endif

#endif
