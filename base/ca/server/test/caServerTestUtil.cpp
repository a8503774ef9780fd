/*
 * Test helpers that start the run-time's test IOC with its Channel Access server bound to loopback
 * ports from vexaTestPorts, plus a raw client that speaks the protocol through the codec over
 * plain UDP and TCP sockets. casStartIoc sets the environment, starts the IOC, then polls
 * casSearch until the soft record answers. CasTestClient::connect searches to learn the TCP port,
 * connectRaw opens the circuit and a stream decoder, and the client waits for the server's VERSION
 * before sending its own greeting. next keeps received bytes in in_ from inPos_ and feeds them to
 * the decoder; waitFor, createChannel and readNotify build on next and park unrelated messages in
 * skipped_. casCaptureErrlog gathers errlog output through a listener into a string guarded by a
 * mutex.
 */
#include "caServerTestUtil.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "errlog.h"
#include "rsrv.h"
#include "rtTestSupport.h"
#include "testPorts.h"

namespace {

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Seconds since t0 as a double on the steady clock, so the timeouts below do not move if the wall
// clock is changed.
double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

unsigned short casSearchPort() { return vexaTestPorts(); }

void casStartIoc(const char *db)
{
    // The server port is vexaTestPorts() and the beacon port the one after it; if it returns 5100,
    // beacons use 5101. All variables are set before rsrvRegistrar and rtStart, so they are
    // already in place when the server starts.
    std::string port = std::to_string(vexaTestPorts());
    std::string beacon = std::to_string(vexaTestPorts() + 1);
    setenv("EPICS_CAS_SERVER_PORT", port.c_str(), 1);
    setenv("EPICS_CAS_BEACON_PORT", beacon.c_str(), 1);
    // Interfaces, beacon destinations and client address lists are all limited to loopback, with
    // the automatic lists switched off.
    setenv("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO", 1);
    setenv("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
    setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
    rsrvRegistrar();
    std::string file = std::string(VEXA_TEST_DIR) + "/" + db;
    rtStart(file.c_str());
    auto t0 = std::chrono::steady_clock::now();
    // Each casSearch blocks for up to 0.2 s, so this gives about 25 tries before the 5-second
    // limit throws.
    while (casSearch({"cas:soft"}, nullptr, 0.2).empty()) {
        if (since(t0) > 5)
            throw std::runtime_error("the CA server does not answer searches");
    }
}

void casStopIoc() { rtStop(); }

void casAsyncComplete(const char *record, double value) { rtAsyncComplete(record, value); }
bool casAsyncFinish(const char *record, double *value)
{
    return rtAsyncFinish(record, value);
}
std::string casCaptureStdout(const std::function<void()> &fn) { return rtCaptureStdout(fn); }
long casPutDouble(const char *pv, double value) { return rtPutDouble(pv, value); }

std::vector<std::uint32_t> casSearch(const std::vector<std::string> &names,
                                     unsigned short *tcpPort, double timeout, unsigned replyFlag)
{
    // Holds m_available of each search reply, the CID that the server echoes back.
    std::vector<std::uint32_t> found;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<std::uint8_t> buf(8192);
    // The datagram starts with a UDP VERSION carrying sequence 42, followed by one search per name
    // with CIDs 1..n. For names {"a","b"} the CIDs are 1 and 2. len accumulates into the same
    // 8192-byte buffer.
    std::size_t len = caMsgVersionUdp(buf.data(), buf.size(), CA_MINOR_PROTOCOL_REVISION, 42);
    for (std::size_t i = 0; i < names.size(); ++i)
        len += caMsgSearchRequest(buf.data() + len, buf.size() - len, names[i].c_str(), replyFlag,
                                  CA_MINOR_PROTOCOL_REVISION, static_cast<ca_uint32_t>(i + 1));
    // Sent to the same search port the server was given in casStartIoc.
    sockaddr_in to = loopback(vexaTestPorts());
    sendto(s, buf.data(), len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    auto t0 = std::chrono::steady_clock::now();
    // Stops at the timeout or once as many replies as names have arrived; duplicate replies count
    // toward that total. The 20 ms poll slices make the timeout check run regularly.
    while (since(t0) < timeout && found.size() < names.size()) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0)
            continue;
        caDatagramReader rd;
        // The send buffer is reused for the reply. A datagram can hold several messages, and
        // anything that is not a SEARCH reply is skipped.
        caDatagramReaderInit(&rd, buf.data(), static_cast<std::size_t>(n), caProtoFromServer);
        caMessage m;
        while (caDatagramNext(&rd, &m) == caProtoMessage) {
            if (m.hdr.m_cmmd != CA_PROTO_SEARCH)
                continue;
            unsigned port;
            ca_uint32_t addr;
            unsigned minor;
            caMsgGetSearchReply(&m, &port, &addr, &minor);
            // With several replies, the port from the last one is the one left in *tcpPort.
            if (tcpPort)
                *tcpPort = static_cast<unsigned short>(port);
            found.push_back(m.hdr.m_available);
        }
    }
    ::close(s);
    return found;
}

CasTestClient::~CasTestClient() { close(); }

// Can be called repeatedly: it resets fd_ to -1 and dec_ to null and drops buffered bytes.
// tcpPort_ and skipped_ are kept, which lets connectRaw call it first.
void CasTestClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (dec_)
        caStreamDecoderDestroy(dec_);
    dec_ = nullptr;
    in_.clear();
    inPos_ = 0;
}

bool CasTestClient::connectRaw()
{
    close();
    // A port learned earlier is reused; otherwise a search for cas:soft supplies it.
    if (!tcpPort_ && casSearch({"cas:soft"}, &tcpPort_).empty())
        return false;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // TCP_NODELAY sends small requests at once instead of holding them back to join later ones.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = loopback(tcpPort_);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close();
        return false;
    }
    // The decoder takes the server-to-client role with maxPayload 0, its default limit. The peer
    // minor is set to the current revision; the decoder tests show an extended header being
    // refused from a peer whose minor is 8.
    dec_ = caStreamDecoderCreate(caProtoFromServer, 0);
    caStreamDecoderSetPeerMinor(dec_, CA_MINOR_PROTOCOL_REVISION);
    return true;
}

bool CasTestClient::connect(const char *name, unsigned minor)
{
    // Cleared so the search for this name, not an earlier one, decides the port.
    tcpPort_ = 0;
    if (casSearch({name}, &tcpPort_).empty() || !connectRaw())
        return false;
    CasMsg v;
    // The server's VERSION must arrive before the greeting goes out; other messages that arrive
    // first go to skipped_.
    if (!waitFor(CA_PROTO_VERSION, v))
        return false;
    // VERSION with 0 in the data-type field and the requested minor, then client and host names,
    // all sent in one write.
    sendMsg([&](std::uint8_t *b, std::size_t n) {
        std::size_t len = caMsgVersion(b, n, 0, minor);
        len += caMsgClientName(b + len, n - len, "tester");
        len += caMsgHostName(b + len, n - len, "testhost");
        return len;
    });
    return true;
}

void CasTestClient::sendBytes(const void *data, std::size_t len)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    while (len > 0) {
        // MSG_NOSIGNAL turns a write on a closed circuit into an error return instead of SIGPIPE.
        // A partial send moves p forward; an error or zero return just stops.
        ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
}

// First drains messages from the bytes already held in in_ from inPos_. The decoder can consume
// bytes without yielding a message, keeping a partial one internally, so once in_ is used up it is
// cleared and more is read. The payload is copied because the decoder's view is only valid until
// the next call.
bool CasTestClient::next(CasMsg &out, double timeout)
{
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        while (inPos_ < in_.size()) {
            std::size_t used = 0;
            caMessage m;
            int st = caStreamDecode(dec_, in_.data() + inPos_, in_.size() - inPos_, &used, &m);
            inPos_ += used;
            if (st == caProtoMessage) {
                out.hdr = m.hdr;
                out.extended = m.extended != 0;
                out.payload.assign(m.payload, m.payload + m.hdr.m_postsize);
                return true;
            }
            // A negative status is a decoder error; the decoder stays failed, so every later call
            // also fails.
            if (st < 0)
                return false;
        }
        in_.clear();
        inPos_ = 0;
        // timeout covers the whole call; the time left is recomputed on each pass through the
        // loop.
        double left = timeout - since(t0);
        if (left <= 0 || fd_ < 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        // The +1 keeps a remainder under 1 ms from becoming a zero-length poll.
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
            continue;
        std::uint8_t buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // recv returns 0 when the server closes the circuit and a negative value on error; both
        // end the wait.
        if (n <= 0)
            return false;
        in_.assign(buf, buf + n);
    }
}

bool CasTestClient::waitFor(unsigned cmmd, CasMsg &m, double timeout)
{
    auto t0 = std::chrono::steady_clock::now();
    // Each call to next gets only the time still left, so the whole wait stays within timeout.
    // Once that goes negative, next returns false at once.
    while (next(m, timeout - since(t0))) {
        if (m.hdr.m_cmmd == cmmd)
            return true;
        skipped_.push_back(m);
    }
    return false;
}

bool CasTestClient::closedByServer(double timeout)
{
    auto t0 = std::chrono::steady_clock::now();
    // Received data is read and thrown away, not decoded; only recv returning 0 or an error counts
    // as a close.
    while (since(t0) < timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        std::uint8_t buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
    }
    return false;
}

bool CasTestClient::createChannel(const char *name, std::uint32_t cid, std::uint32_t *sid,
                                  unsigned *rights, unsigned *type, std::uint32_t *count)
{
    sendMsg([&](std::uint8_t *b, std::size_t n) {
        return caMsgCreateChanRequest(b, n, name, cid, CA_MINOR_PROTOCOL_REVISION);
    });
    CasMsg m;
    while (next(m)) {
        // ACCESS_RIGHTS for this cid can arrive before CREATE_CHAN and only records the rights.
        // Messages for other cids are kept in skipped_. sid must not be null; the optional outputs
        // can be.
        if (m.hdr.m_cmmd == CA_PROTO_ACCESS_RIGHTS && m.hdr.m_cid == cid) {
            if (rights)
                *rights = m.hdr.m_available;
        } else if (m.hdr.m_cmmd == CA_PROTO_CREATE_CHAN && m.hdr.m_cid == cid) {
            *sid = m.hdr.m_available;
            if (type)
                *type = m.hdr.m_dataType;
            if (count)
                *count = m.hdr.m_count;
            return true;
        } else if (m.hdr.m_cmmd == CA_PROTO_CREATE_CH_FAIL && m.hdr.m_cid == cid) {
            return false;
        } else {
            skipped_.push_back(m);
        }
    }
    return false;
}

bool CasTestClient::readNotify(std::uint32_t sid, unsigned type, std::uint32_t count, CasMsg &m,
                               std::uint32_t ioid)
{
    sendMsg([&](std::uint8_t *b, std::size_t n) {
        return caMsgReadNotifyRequest(b, n, type, count, sid, ioid);
    });
    while (next(m)) {
        // The reply is matched by ioid in m_available. Any ERROR also ends the wait; it is left in
        // m so the caller can check m.hdr.m_cmmd.
        if ((m.hdr.m_cmmd == CA_PROTO_READ_NOTIFY && m.hdr.m_available == ioid) ||
            m.hdr.m_cmmd == CA_PROTO_ERROR)
            return true;
        skipped_.push_back(m);
    }
    return false;
}

std::vector<double> casHost(const CasMsg &m)
{
    // Count 0 is sized as one element. Using a vector of doubles gives 8-byte alignment and one
    // spare double; DBR_DOUBLE with count 3 needs 24 bytes and gets 4 doubles. A decode failure
    // returns an empty vector.
    std::uint32_t count = m.hdr.m_count ? m.hdr.m_count : 1;
    std::size_t size = caDbrSize(m.hdr.m_dataType, count);
    std::vector<double> host(size / sizeof(double) + 1, 0.0);
    if (caDbrFromWire(m.hdr.m_dataType, count, m.payload.data(), m.payload.size(), host.data(),
                      host.size() * sizeof(double)) != caProtoOK)
        host.clear();
    return host;
}

namespace {
// logListener and casCaptureErrlog only touch gLogText while holding gLogM.
std::mutex gLogM;
std::string gLogText;
void logListener(void *, const char *message)
{
    std::lock_guard<std::mutex> g(gLogM);
    gLogText += message;
}
} // namespace

std::string casCaptureErrlog(const std::function<void()> &fn)
{
    {
        std::lock_guard<std::mutex> g(gLogM);
        // Clears anything left from an earlier capture.
        gLogText.clear();
    }
    errlogAddListener(logListener, nullptr);
    fn();
    // Flushing before the listener is removed makes sure messages queued while fn ran reach
    // gLogText.
    errlogFlush();
    errlogRemoveListeners(logListener, nullptr);
    std::lock_guard<std::mutex> g(gLogM);
    // Returns a copy made under the lock.
    return gLogText;
}
