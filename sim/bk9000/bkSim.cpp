// The coupler simulator: an accept thread and one thread per connection, each reading whole
// Modbus/TCP requests and answering them from the register map under one lock.
#include "bkSim.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bksim {

namespace {

// Modbus fields are big-endian: 0x1234 is stored as 0x12 then 0x34.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Reads exactly n bytes; false when the peer closed, failed or the simulator stops.
bool readAll(int fd, uint8_t *buf, size_t n, const std::atomic<bool> &stopping)
{
    size_t done = 0;
    while (done < n) {
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, 100);
        if (stopping)
            return false;
        if (rc < 0 && errno != EINTR)
            return false;
        if (rc <= 0)
            continue;
        const ssize_t got = recv(fd, buf + done, n - done, 0);
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool sendAll(int fd, const uint8_t *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        const ssize_t sent = send(fd, buf + done, n - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// The function code with its high bit set, then the exception code: function 3 with code 2 gives
// 0x83, 0x02.
std::vector<uint8_t> exceptionPdu(uint8_t fcode, uint8_t code) { return {uint8_t(fcode | 0x80), code}; }

// What a request asks for, as far as its PDU is long enough to say.
Request describe(const std::vector<uint8_t> &pdu)
{
    Request r{pdu[0], 0, 0, 0, 0};
    if (pdu.size() < 5)
        return r;
    r.start = get16(&pdu[1]);
    switch (r.function) {
    case 3:
    case 4:
        r.readCount = get16(&pdu[3]);
        break;
    case 6:
        r.writeStart = r.start;
        r.writeCount = 1;
        break;
    case 16:
        r.writeStart = r.start;
        r.writeCount = get16(&pdu[3]);
        break;
    case 23:
        if (pdu.size() >= 9) {
            r.readCount = get16(&pdu[3]);
            r.writeStart = get16(&pdu[5]);
            r.writeCount = get16(&pdu[7]);
        }
        break;
    default:
        break;
    }
    return r;
}

} // namespace

CouplerSim::CouplerSim()
{
    setIdentity("BK9000 SIM");
    wdLast_ = std::chrono::steady_clock::now();
}

CouplerSim::~CouplerSim() { stop(); }

// Uses address_ and port_ as set by start. The accept thread calls it again, with no error string,
// when a refuse fault ends.
bool CouplerSim::openListener(std::string *error)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    if (inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1) {
        if (error)
            *error = "bad address " + address_;
        return false;
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (listenFd_ >= 0)
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listenFd_, 8) != 0) {
        if (error)
            *error = "cannot listen on " + address_ + ":" + std::to_string(port_) + ": " + strerror(errno);
        if (listenFd_ >= 0)
            close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    return true;
}

bool CouplerSim::start(const std::string &address, uint16_t port, std::string *error)
{
    address_ = address;
    port_ = port;
    if (!openListener(error))
        return false;
    // Writing to this pipe from stop or setFault wakes the accept thread's poll early.
    if (pipe(wakeFd_) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    listening_ = true;
    stopping_ = false;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

// The accept thread is joined first so that no new workers appear. The open sockets are then shut
// down so their reads end, and the workers are joined. The worker list is swapped out under the
// lock but joined outside it, because each worker takes lock_ as it exits. With no accept thread
// running, the call returns at once, so the destructor after an explicit stop does nothing.
void CouplerSim::stop()
{
    if (!acceptor_.joinable())
        return;
    stopping_ = true;
    if (write(wakeFd_[1], "x", 1) < 0) {
    }
    acceptor_.join();
    dropConnections();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(lock_);
        workers.swap(workers_);
    }
    for (auto &t : workers)
        t.join();
    if (listenFd_ >= 0)
        close(listenFd_);
    listenFd_ = -1;
    close(wakeFd_[0]);
    close(wakeFd_[1]);
}

void CouplerSim::acceptLoop()
{
    // Each turn first brings the listener in line with the fault under the lock and wakes setFault
    // waiters. It then polls for up to 200 ms.
    while (!stopping_) {
        {
            // Refusing means having no listener at all, so connects are reset by the stack.
            std::lock_guard<std::mutex> g(lock_);
            const bool want = fault_ != Fault::refuse;
            if (want && listenFd_ < 0)
                openListener(nullptr);
            else if (!want && listenFd_ >= 0) {
                close(listenFd_);
                listenFd_ = -1;
            }
            listening_ = listenFd_ >= 0;
            listenChanged_.notify_all();
        }
        // While listenFd_ is -1, poll ignores that entry and only the wake pipe can report.
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (poll(p, 2, 200) <= 0 || stopping_)
            continue;
        if (p[1].revents & POLLIN) {
            char c[16];
            // Drains the wake bytes so that the next poll does not return at once.
            if (read(wakeFd_[0], c, sizeof c) < 0) {
            }
        }
        if (listenFd_ < 0 || !(p[0].revents & POLLIN))
            continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const int on = 1;
        // TCP_NODELAY sends each small reply without waiting to coalesce it.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard<std::mutex> g(lock_);
        connections_++;
        // The socket is recorded in open_ for dropConnections, and its thread is kept in workers_
        // for stop to join.
        open_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void CouplerSim::dropConnections()
{
    std::lock_guard<std::mutex> g(lock_);
    // Shuts the sockets down instead of closing them: each worker closes its own socket once its
    // loop ends.
    for (int fd : open_)
        shutdown(fd, SHUT_RDWR);
}

// Serves one connection until the peer closes, a header length is out of range, a fault drops the
// connection or the simulator stops.
void CouplerSim::serve(int fd)
{
    for (;;) {
        uint8_t hdr[7];
        if (!readAll(fd, hdr, sizeof hdr, stopping_))
            break;
        // The header holds the transaction id, protocol id, length and unit id. The length counts
        // the unit id plus the PDU, so 6 means a 5-byte PDU. Outside 2..254 the connection is
        // closed.
        const uint16_t len = get16(hdr + 4);
        if (len < 2 || len > 254)
            break;
        std::vector<uint8_t> pdu(len - 1u);
        if (!readAll(fd, pdu.data(), pdu.size(), stopping_))
            break;
        if (!answer(fd, hdr, pdu))
            break;
    }
    std::lock_guard<std::mutex> g(lock_);
    // The socket is removed from open_ before it is closed, so dropConnections never shuts down a
    // descriptor number that was handed out again.
    for (auto it = open_.begin(); it != open_.end(); ++it)
        if (*it == fd) {
            open_.erase(it);
            break;
        }
    close(fd);
}

// Returns false to close the connection. The fault and code are read once under the lock, so a
// concurrent setFault applies from the next request on.
bool CouplerSim::answer(int fd, const uint8_t *hdr, const std::vector<uint8_t> &pdu)
{
    Fault fault;
    uint8_t code;
    std::vector<uint8_t> res;
    {
        std::lock_guard<std::mutex> g(lock_);
        fault = fault_;
        code = exceptionCode_;
    }
    // A stall sends no reply but keeps the connection open and reads the next request.
    if (fault == Fault::stall)
        return true;
    if (fault == Fault::drop)
        return false;
    bool exception = false;
    // The request is logged, but no register is read or written.
    if (fault == Fault::exception) {
        std::lock_guard<std::mutex> g(lock_);
        log_.push_back(describe(pdu));
        res = exceptionPdu(pdu[0], code);
    } else {
        res = execute(pdu, &exception);
    }
    // Payload faults apply only to normal replies, never to exception replies from execute.
    if (!exception) {
        switch (fault) {
        case Fault::badCount:
            // Adds 2 to the byte count of read replies: 4 becomes 6 while still only four data
            // bytes follow.
            if (res.size() > 1 && (res[0] == 3 || res[0] == 4 || res[0] == 23))
                res[1] = static_cast<uint8_t>(res[1] + 2);
            break;
        case Fault::badEcho:
            // Five-byte replies are the echoes of functions 6 and 16; function 8 is left alone.
            // The lowest bit of the last byte is flipped.
            if (res.size() == 5 && res[0] != 8)
                res[4] ^= 1;
            break;
        case Fault::wrongFcode:
            // Applies to any reply: its function becomes 4 when it was 3, and 3 otherwise.
            res[0] = static_cast<uint8_t>(res[0] == 3 ? 4 : 3);
            break;
        default:
            break;
        }
    }
    // The transaction id, protocol id and unit id come from the request; the length is the PDU
    // size plus the unit id byte.
    std::vector<uint8_t> adu(7 + res.size());
    std::memcpy(adu.data(), hdr, 4);
    put16(&adu[4], static_cast<uint16_t>(res.size() + 1));
    adu[6] = hdr[6];
    std::copy(res.begin(), res.end(), adu.begin() + 7);
    switch (fault) {
    case Fault::wrongTid:
        put16(&adu[0], static_cast<uint16_t>(get16(&adu[0]) + 1));
        break;
    case Fault::wrongPid:
        put16(&adu[2], 1);
        break;
    case Fault::wrongUnit:
        adu[6] = static_cast<uint8_t>(adu[6] ^ 0x0F);
        break;
    case Fault::shortLen:
        // Only a header with length 1 is sent.
        put16(&adu[4], 1);
        adu.resize(7);
        break;
    case Fault::shortPdu:
        // Sends all but the last byte, then closes the connection.
        sendAll(fd, adu.data(), adu.size() - 1);
        return false;
    default:
        break;
    }
    return sendAll(fd, adu.data(), adu.size());
}

std::vector<uint8_t> CouplerSim::execute(const std::vector<uint8_t> &pdu, bool *exception)
{
    // The whole request runs under lock_. The watchdog is checked first, so an elapsed watchdog
    // clears the outputs before this request reads or writes them.
    std::lock_guard<std::mutex> g(lock_);
    checkWatchdog();
    const uint8_t fcode = pdu[0];
    log_.push_back(describe(pdu));
    // Marks the reply as an exception so that answer applies no payload fault to it.
    auto fail = [&](uint8_t c) {
        *exception = true;
        return exceptionPdu(fcode, c);
    };
    auto readRegs = [&](uint16_t start, uint16_t count) {
        // Example: start 0 and count 2 give the function, 4, then two big-endian words. A count of
        // at most 125 keeps the byte count within one byte (250).
        std::vector<uint8_t> res{fcode, static_cast<uint8_t>(2 * count)};
        res.resize(2 + 2 * count);
        for (unsigned i = 0; i < count; i++)
            put16(&res[2 + 2 * i], readReg(static_cast<uint16_t>(start + i)));
        return res;
    };
    switch (fcode) {
    case 3:
    // Functions 3 and 4 read the same register map.
    case 4: {
        if (pdu.size() != 5)
            return fail(3);
        const uint16_t start = get16(&pdu[1]), count = get16(&pdu[3]);
        if (count < 1 || count > 125)
            return fail(3);
        // A read restarts the watchdog only when wdType_ is nonzero.
        touchWatchdog(false);
        return readRegs(start, count);
    }
    case 6: {
        if (pdu.size() != 5)
            return fail(3);
        const uint16_t start = get16(&pdu[1]);
        if (!writeReg(start, get16(&pdu[3])))
            return fail(2);
        touchWatchdog(true);
        return pdu;
    }
    case 8: {
        if (pdu.size() != 5)
            return fail(3);
        const uint16_t sub = get16(&pdu[1]);
        // Subfunction 0 is echoed. Subfunction 1 is echoed and also clears the status register.
        // Any other subfunction gives exception 1.
        if (sub == 0)
            return pdu;
        if (sub == 1) {
            status_ = 0;
            return pdu;
        }
        return fail(1);
    }
    case 16: {
        if (pdu.size() < 6)
            return fail(3);
        const uint16_t start = get16(&pdu[1]), count = get16(&pdu[3]);
        // The count may be at most 123, the byte count must equal twice the count, and the PDU
        // must be exactly that long: a count of 2 needs a 10-byte PDU.
        if (count < 1 || count > 123 || pdu[5] != 2 * count || pdu.size() != 6u + 2 * count)
            return fail(3);
        // Registers written before an unwritable one keep their new values, although the reply is
        // exception 2.
        for (unsigned i = 0; i < count; i++)
            if (!writeReg(static_cast<uint16_t>(start + i), get16(&pdu[6 + 2 * i])))
                return fail(2);
        touchWatchdog(true);
        // The reply is the function, the start and the count.
        return {pdu.begin(), pdu.begin() + 5};
    }
    case 23: {
        if (pdu.size() < 10)
            return fail(3);
        const uint16_t rStart = get16(&pdu[1]), rCount = get16(&pdu[3]);
        const uint16_t wStart = get16(&pdu[5]), wCount = get16(&pdu[7]);
        // Example: a write count of 1 needs a byte count of 2 and a 12-byte PDU.
        if (rCount < 1 || rCount > 125 || wCount < 1 || wCount > 121 || pdu[9] != 2 * wCount ||
            pdu.size() != 10u + 2 * wCount)
            return fail(3);
        // Writes first, then the read, as the coupler does.
        for (unsigned i = 0; i < wCount; i++)
            if (!writeReg(static_cast<uint16_t>(wStart + i), get16(&pdu[10 + 2 * i])))
                return fail(2);
        touchWatchdog(true);
        return readRegs(rStart, rCount);
    }
    default:
        return fail(1);
    }
}

uint16_t CouplerSim::readReg(uint16_t a)
{
    // Address map: the input image from 0, then the output image, then seven identity registers;
    // single registers are checked last.
    if (a < kImageWords)
        return in_[a];
    if (a >= kOutputImage && a < kOutputImage + kImageWords)
        return out_[a - kOutputImage];
    // Two identity characters per register, the first in the low byte: "BK" reads as 'K' << 8 |
    // 'B'.
    if (a >= kIdentity && a < kIdentity + 7)
        return static_cast<uint16_t>(static_cast<uint8_t>(id_[2 * (a - kIdentity) + 1]) << 8 |
                                     static_cast<uint8_t>(id_[2 * (a - kIdentity)]));
    switch (a) {
    case kStatus:
        return status_;
    case kComplexOutBits:
    case kComplexInBits:
    case kDigitalOutBits:
    case kDigitalInBits:
        // Relies on the four size registers being consecutive from kComplexOutBits, in the order
        // in which setSizes fills sizes_.
        return sizes_[a - kComplexOutBits];
    case kWatchdogCurTime:
        // Milliseconds since the watchdog last restarted, truncated to 16 bits.
        return static_cast<uint16_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - wdLast_)
                                         .count());
    case kWatchdogTimeout:
        return wdTimeout_;
    case kWatchdogReset:
        return 0;
    case kWatchdogType:
        return wdType_;
    default:
        return 0;
    }
}

// Only the output image and three watchdog registers accept writes. The input image is read-only,
// and a false return becomes exception 2.
bool CouplerSim::writeReg(uint16_t a, uint16_t v)
{
    if (a >= kOutputImage && a < kOutputImage + kImageWords) {
        out_[a - kOutputImage] = v;
        return true;
    }
    switch (a) {
    case kWatchdogTimeout:
        wdTimeout_ = v;
        // A new timeout also restarts the timer.
        wdLast_ = std::chrono::steady_clock::now();
        return true;
    case kWatchdogType:
        wdType_ = v;
        return true;
    case kWatchdogReset:
        // A reset takes two writes in order. Any other value, or the second value without the
        // first, starts over. A completed reset clears status bit 15 and restarts the timer.
        if (v == 0xBECF) {
            wdResetStage_ = 1;
        } else if (v == 0xAFFE && wdResetStage_ == 1) {
            wdResetStage_ = 0;
            status_ = static_cast<uint16_t>(status_ & ~0x8000u);
            wdLast_ = std::chrono::steady_clock::now();
        } else {
            wdResetStage_ = 0;
        }
        return true;
    default:
        return false;
    }
}

void CouplerSim::touchWatchdog(bool write)
{
    // A write always restarts the timer; a read does so only when the type is nonzero.
    if (write || wdType_ != 0)
        wdLast_ = std::chrono::steady_clock::now();
}

void CouplerSim::checkWatchdog()
{
    // A timeout of 0 disables the watchdog. Once elapsed, it stays elapsed until the reset
    // sequence.
    if (wdTimeout_ == 0 || (status_ & 0x8000))
        return;
    if (std::chrono::steady_clock::now() - wdLast_ > std::chrono::milliseconds(wdTimeout_)) {
        // An elapsed watchdog sets status bit 15 and zeroes the whole output image.
        status_ |= 0x8000;
        std::memset(out_, 0, sizeof out_);
    }
}

void CouplerSim::setSizes(uint16_t cob, uint16_t cib, uint16_t dob, uint16_t dib)
{
    std::lock_guard<std::mutex> g(lock_);
    sizes_[0] = cob;
    sizes_[1] = cib;
    sizes_[2] = dob;
    sizes_[3] = dib;
}

void CouplerSim::setIdentity(const std::string &id)
{
    std::lock_guard<std::mutex> g(lock_);
    std::memset(id_, 0, sizeof id_);
    // A longer identity is cut to the size of id_; a shorter one is padded with zeros.
    std::memcpy(id_, id.data(), std::min(id.size(), sizeof id_));
}

void CouplerSim::setInput(unsigned word, uint16_t value)
{
    std::lock_guard<std::mutex> g(lock_);
    if (word < kImageWords)
        in_[word] = value;
}

uint16_t CouplerSim::input(unsigned word)
{
    std::lock_guard<std::mutex> g(lock_);
    return word < kImageWords ? in_[word] : 0;
}

void CouplerSim::setOutput(unsigned word, uint16_t value)
{
    std::lock_guard<std::mutex> g(lock_);
    if (word < kImageWords)
        out_[word] = value;
}

uint16_t CouplerSim::output(unsigned word)
{
    std::lock_guard<std::mutex> g(lock_);
    // Checks the watchdog first, so a caller sees outputs cleared by an elapsed watchdog even with
    // no request in between.
    checkWatchdog();
    return word < kImageWords ? out_[word] : 0;
}

uint16_t CouplerSim::reg(uint16_t a)
{
    std::lock_guard<std::mutex> g(lock_);
    checkWatchdog();
    return readReg(a);
}

void CouplerSim::setFault(Fault f, uint8_t exceptionCode)
{
    // A unique_lock because the wait below releases it while the accept thread applies the change.
    std::unique_lock<std::mutex> g(lock_);
    fault_ = f;
    exceptionCode_ = exceptionCode;
    // Before start there is no accept thread; its first loop turn applies the stored fault.
    if (!acceptor_.joinable())
        return;
    if (write(wakeFd_[1], "x", 1) < 0) {
    }
    // Wait until the accept thread has opened or closed its listener accordingly.
    const bool want = f != Fault::refuse;
    // Gives up after 5 s without reporting it.
    listenChanged_.wait_for(g, std::chrono::seconds(5), [&] { return listening_ == want; });
}

bool CouplerSim::watchdogElapsed()
{
    std::lock_guard<std::mutex> g(lock_);
    checkWatchdog();
    return status_ & 0x8000;
}

void CouplerSim::setWatchdog(uint16_t timeoutMs)
{
    std::lock_guard<std::mutex> g(lock_);
    wdTimeout_ = timeoutMs;
    wdLast_ = std::chrono::steady_clock::now();
}

uint16_t CouplerSim::watchdogTimeout()
{
    std::lock_guard<std::mutex> g(lock_);
    return wdTimeout_;
}

std::vector<Request> CouplerSim::requests()
{
    std::lock_guard<std::mutex> g(lock_);
    // Returns a copy, so callers can read it without holding the lock.
    return log_;
}

void CouplerSim::clearRequests()
{
    std::lock_guard<std::mutex> g(lock_);
    log_.clear();
}

} // namespace bksim
