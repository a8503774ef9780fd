/* Blocking-style socket transfers bounded by a time-out per wait. Each returns 0 when exactly
 * the given size was moved (or the connection was made), -1 otherwise with errno set. */
#ifndef INC_SocketWithTimeout_H
#define INC_SocketWithTimeout_H

#include <sys/socket.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

int writeWithTimeout(int fd, const void *buf, int exact_size, const struct timeval *timeout);
int readWithTimeout(int fd, void *buf, int exact_size, const struct timeval *timeout);
/* A connection counts only once the socket itself reports no error: a wait that runs out
 * fails with ETIMEDOUT, a refusal with the socket's own error (ECONNREFUSED). */
int connectWithTimeout(int fd, const struct sockaddr *addr, socklen_t addr_size,
                       const struct timeval *timeout);

#ifdef __cplusplus
}
#endif

#endif
