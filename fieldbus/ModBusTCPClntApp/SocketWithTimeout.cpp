// Timed socket transfers: non-blocking calls with a select() wait before each.
#include "SocketWithTimeout.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

int setNonBlocking(int fd, int on)
{
    int flag = on;
    return ioctl(fd, FIONBIO, &flag);
}

// Waits for fd to become readable or writable; 1 ready, 0 timed out, -1 error.
int waitFor(int fd, bool forWrite, const struct timeval *timeout)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval tv = *timeout;
    int rc;
    do {
        rc = select(fd + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

#ifdef MSG_NOSIGNAL
const int kSendFlags = MSG_NOSIGNAL;  // a closed peer must not raise SIGPIPE in the IOC
#else
const int kSendFlags = 0;
#endif

} // namespace

namespace {

// Moves exactly size bytes, waiting before each call; the peer closing counts as failure.
int moveExact(int fd, char *p, int exact_size, const struct timeval *timeout, bool out)
{
    if (fd < 0 || exact_size < 0 || fd >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    if (setNonBlocking(fd, 1) < 0)
        return -1;
    int done = 0;
    while (done < exact_size) {
        const int rc = waitFor(fd, out, timeout);
        if (rc <= 0) {
            if (rc == 0)
                errno = ETIMEDOUT;
            return -1;
        }
        const size_t rest = static_cast<size_t>(exact_size - done);
        const ssize_t n = out ? send(fd, p + done, rest, kSendFlags) : recv(fd, p + done, rest, 0);
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<int>(n);
    }
    setNonBlocking(fd, 0);
    return 0;
}

} // namespace

int writeWithTimeout(int fd, const void *buf, int exact_size, const struct timeval *timeout)
{
    return moveExact(fd, const_cast<char *>(static_cast<const char *>(buf)), exact_size, timeout, true);
}

int readWithTimeout(int fd, void *buf, int exact_size, const struct timeval *timeout)
{
    return moveExact(fd, static_cast<char *>(buf), exact_size, timeout, false);
}

int connectWithTimeout(int fd, const struct sockaddr *addr, socklen_t addr_size,
                       const struct timeval *timeout)
{
    if (fd < 0 || fd >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    if (setNonBlocking(fd, 1) < 0)
        return -1;
    if (connect(fd, addr, addr_size) < 0) {
        if (errno != EAGAIN && errno != EINPROGRESS)
            return -1;
        const int rc = waitFor(fd, true, timeout);
        if (rc <= 0) {
            if (rc == 0)
                errno = ETIMEDOUT;
            return -1;
        }
        // Writable means the attempt ended, not that it succeeded.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0)
            return -1;
        if (soerr != 0) {
            errno = soerr;
            return -1;
        }
    }
    setNonBlocking(fd, 0);
    return 0;
}
