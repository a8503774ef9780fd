// The server's sockets and threads: the TCP listener that starts circuits, the UDP name
// search responder, the beacon sender, and the reports. iocBuild binds the sockets, iocRun
// starts the threads, iocShutdown stops them all.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "caerr.h"
#include "dbAccess.h"
#include "dbServer.h"
#include "envDefs.h"
#include "epicsExport.h"
#include "errlog.h"
#include "iocsh.h"
#include "rsrv.h"
#include "rsrvPvt.h"

namespace rsrv {

namespace {

constexpr int kPollMs = 100;  // how soon the threads notice a stop

struct Server {
    std::mutex m;              // lifecycle and the client list
    std::condition_variable cv;
    // initialised means the sockets are bound, running that the three loop threads exist, paused
    // that searches are dropped and beacons skipped, and stopping that the loops should exit.
    // rsrv_stop clears the first two so a later init and run start over.
    bool initialised = false;
    bool running = false;
    bool paused = false;
    bool stopping = false;
    SOCKET tcp = INVALID_SOCKET;
    SOCKET udp = INVALID_SOCKET;     // searches to the bound address; every reply leaves by it
    SOCKET udpBcast = INVALID_SOCKET; // the bound interface's broadcast searches
    std::uint32_t bcastAddr = 0;     // host order; 0: no broadcast socket
    SOCKET beaconSock = INVALID_SOCKET;
    std::uint32_t boundAddr = 0;     // host order; 0: every interface
    unsigned tcpPort = 0;
    unsigned udpPort = 0;
    std::size_t maxArrayBytes = CA_DEFAULT_MAX_ARRAY_BYTES;
    // Largest payload a circuit accepts, derived from maxArrayBytes by caProtoMaxPayload. It stays
    // 0 until readConfig runs, a case serverMaxPayload covers.
    std::size_t maxPayload = 0;
    double beaconPeriod = 15.0;
    std::vector<sockaddr_in> beaconAddrs;
    std::vector<std::uint32_t> ignoreAddrs;   // network order
    std::list<Client *> clients;
    std::thread acceptThread, udpThread, beaconThread;
    // Sequence number put in each beacon. It is bumped only when a beacon is actually built, so a
    // paused server leaves it unchanged; rsrv_run resets it to 0.
    std::uint32_t beaconCount = 0;
};

Server &srv()
{
    static Server *s = new Server;  // outlives static destruction: circuits may still end
    return *s;
}

// Splits on whitespace. A null text, as for an unset variable, gives an empty list, so callers
// treat it like an empty setting.
std::vector<std::string> words(const char *text)
{
    std::vector<std::string> out;
    if (!text)
        return out;
    std::istringstream is(text);
    std::string w;
    while (is >> w)
        out.push_back(w);
    return out;
}

// A CAS variable, else the matching CA one.
const char *casOrCa(const ENV_PARAM &cas, const ENV_PARAM &ca)
{
    const char *v = envGetConfigParamPtr(&cas);
    return v ? v : envGetConfigParamPtr(&ca);
}

// Case-insensitive match of exactly YES: "yes" gives true, while "TRUE", "1" or "no" give false.
// Only a null value yields dflt.
bool yes(const char *v, bool dflt)
{
    if (!v)
        return dflt;
    std::string s(v);
    for (char &ch : s)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s == "YES";
}

std::string dotted(const sockaddr_in &a)
{
    char buf[64];
    ipAddrToDottedIP(&a, buf, sizeof buf);
    return buf;
}

// Fills the configuration fields from the environment. rsrv_init calls it after creating
// beaconSock, which the broadcast discovery below uses, and before binding, which needs udpPort
// and boundAddr.
void readConfig(Server &s)
{
    // The search port is EPICS_CAS_SERVER_PORT when set, else EPICS_CA_SERVER_PORT, else
    // CA_SERVER_PORT. The circuit listener first tries the same number.
    unsigned short caPort = envGetInetPortConfigParam(&EPICS_CA_SERVER_PORT, CA_SERVER_PORT);
    s.udpPort = envGetConfigParamPtr(&EPICS_CAS_SERVER_PORT)
                    ? envGetInetPortConfigParam(&EPICS_CAS_SERVER_PORT, caPort)
                    : caPort;
    unsigned short repeaterPort =
        envGetInetPortConfigParam(&EPICS_CA_REPEATER_PORT, CA_REPEATER_PORT);
    unsigned short beaconPort = envGetConfigParamPtr(&EPICS_CAS_BEACON_PORT)
                                    ? envGetInetPortConfigParam(&EPICS_CAS_BEACON_PORT,
                                                                repeaterPort)
                                    : repeaterPort;

    // Reset first, because the setting may be unset or invalid and rsrv_init may run again after
    // rsrv_stop.
    s.boundAddr = 0;
    auto intf = words(envGetConfigParamPtr(&EPICS_CAS_INTF_ADDR_LIST));
    if (!intf.empty()) {
        sockaddr_in a{};
        // Only the address is kept; the port passed here goes unused.
        if (aToIPAddr(intf[0].c_str(), static_cast<unsigned short>(s.udpPort), &a) == 0)
            s.boundAddr = ntohl(a.sin_addr.s_addr);
        else
            errlogPrintf("CAS: EPICS_CAS_INTF_ADDR_LIST: \"%s\" is not an address, "
                         "serving every interface\n", intf[0].c_str());
        if (intf.size() > 1)
            errlogPrintf("CAS: EPICS_CAS_INTF_ADDR_LIST: only the first address (%s) is "
                         "served\n", intf[0].c_str());
    }

    // Port 0, since only addresses are compared. They are stored in network order to match
    // recvfrom's sender address directly.
    s.ignoreAddrs.clear();
    for (const std::string &w : words(envGetConfigParamPtr(&EPICS_CAS_IGNORE_ADDR_LIST))) {
        sockaddr_in a{};
        if (aToIPAddr(w.c_str(), 0, &a) == 0)
            s.ignoreAddrs.push_back(a.sin_addr.s_addr);
        else
            errlogPrintf("CAS: EPICS_CAS_IGNORE_ADDR_LIST: \"%s\" is not an address\n", w.c_str());
    }

    s.beaconAddrs.clear();
    for (const std::string &w :
         words(casOrCa(EPICS_CAS_BEACON_ADDR_LIST, EPICS_CA_ADDR_LIST))) {
        sockaddr_in a{};
        if (aToIPAddr(w.c_str(), beaconPort, &a) == 0)
            s.beaconAddrs.push_back(a);
        else
            errlogPrintf("CAS: beacon address list: \"%s\" is not an address\n", w.c_str());
    }
    // Unless turned off, broadcast addresses are added; the match given to the discovery is the
    // bound address, or 0 when serving every interface.
    if (yes(casOrCa(EPICS_CAS_AUTO_BEACON_ADDR_LIST, EPICS_CA_AUTO_ADDR_LIST), true)) {
        ELLLIST list = ELLLIST_INIT;
        osiSockAddr match{};
        match.ia.sin_family = AF_INET;
        match.ia.sin_addr.s_addr = htonl(s.boundAddr);
        osiSockDiscoverBroadcastAddresses(&list, s.beaconSock, &match);
        for (ELLNODE *n = ellFirst(&list); n; n = ellNext(n)) {
            sockaddr_in a = reinterpret_cast<osiSockAddrNode *>(n)->addr.ia;
            a.sin_port = htons(beaconPort);
            // An address already listed with the same port is skipped, so no destination gets two
            // copies of a beacon.
            bool dup = std::any_of(s.beaconAddrs.begin(), s.beaconAddrs.end(), [&](auto &b) {
                return b.sin_addr.s_addr == a.sin_addr.s_addr && b.sin_port == a.sin_port;
            });
            if (!dup)
                s.beaconAddrs.push_back(a);
        }
        ellFree(&list);
    }

    // The CAS period is used when set, else the CA one, else 15 s.
    double period = 15.0;
    if (envGetConfigParamPtr(&EPICS_CAS_BEACON_PERIOD))
        envGetDoubleConfigParam(&EPICS_CAS_BEACON_PERIOD, &period);
    else
        envGetDoubleConfigParam(&EPICS_CA_BEACON_PERIOD, &period);
    // The negated test also rejects NaN; for example 0.05 or -1 falls back to 15 s.
    if (!(period > 0.1)) {
        errlogPrintf("CAS: beacon period %g s is too short, using 15 s\n", period);
        period = 15.0;
    }
    s.beaconPeriod = period;

    long bytes = CA_DEFAULT_MAX_ARRAY_BYTES;
    envGetLongConfigParam(&EPICS_CA_MAX_ARRAY_BYTES, &bytes);
    // Smaller values are raised, so the limit never drops below CA_DEFAULT_MAX_ARRAY_BYTES; for
    // example, 1000 becomes the default.
    if (bytes < static_cast<long>(CA_DEFAULT_MAX_ARRAY_BYTES))
        bytes = CA_DEFAULT_MAX_ARRAY_BYTES;
    s.maxArrayBytes = static_cast<std::size_t>(bytes);
    s.maxPayload = caProtoMaxPayload(s.maxArrayBytes);
}

// Resets s to INVALID_SOCKET, so a second call on the same socket does nothing; rsrv_stop relies
// on this after a partial init.
void closeSock(SOCKET &s)
{
    if (s != INVALID_SOCKET) {
        epicsSocketDestroy(s);
        s = INVALID_SOCKET;
    }
}

// A search socket on addr:port (host order), shared with the other servers of the host.
SOCKET bindSearchSocket(std::uint32_t addr, unsigned port)
{
    sockaddr_in u{};
    u.sin_family = AF_INET;
    u.sin_addr.s_addr = htonl(addr);
    u.sin_port = htons(static_cast<unsigned short>(port));
    SOCKET fd = epicsSocketCreate(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd != INVALID_SOCKET) {
        // Fanout lets several servers on one host bind the same search port, each getting its own
        // copy of every datagram.
        epicsSocketEnableAddressUseForDatagramFanout(fd);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&u), sizeof u) == 0)
            return fd;
    }
    // errno is formatted before the socket is destroyed, so the message reports the create or bind
    // failure.
    errlogPrintf("CAS: cannot bind the search socket to %s: %s\n", dotted(u).c_str(),
                 strerror(errno));
    if (fd != INVALID_SOCKET)
        epicsSocketDestroy(fd);
    return INVALID_SOCKET;
}

// The broadcast address (host order) of the interface holding addr; 0 when it has none
// (loopback, a point-to-point link).
std::uint32_t interfaceBroadcast(std::uint32_t addr)
{
    // A 127.x.x.x address is loopback and has no broadcast, so 0 is returned before asking the
    // interfaces.
    if ((addr >> 24) == 127)
        return 0;
    ELLLIST list = ELLLIST_INIT;
    osiSockAddr match{};
    match.ia.sin_family = AF_INET;
    match.ia.sin_addr.s_addr = htonl(addr);
    osiSockDiscoverBroadcastAddresses(&list, INVALID_SOCKET, &match);
    std::uint32_t found = 0;
    for (ELLNODE *n = ellFirst(&list); n && !found; n = ellNext(n)) {
        std::uint32_t b = ntohl(reinterpret_cast<osiSockAddrNode *>(n)->addr.ia.sin_addr.s_addr);
        // the subnet's broadcast holds the address's bits; a point-to-point peer's need not
        if (b != addr && (b & addr) == addr)
            found = b;
    }
    ellFree(&list);
    return found;
}

// A locked read, so the loops see the flag rsrv_stop sets; each loop checks it at least every
// kPollMs.
bool stopping()
{
    std::lock_guard<std::mutex> g(srv().m);
    return srv().stopping;
}

// Runs on its own thread from rsrv_run until stopping. The poll timeout keeps it from blocking in
// accept past a stop. Each accepted connection becomes a Client in clients, with a detached thread
// running circuitRun.
void acceptLoop()
{
    Server &s = srv();
    while (!stopping()) {
        pollfd p{s.tcp, POLLIN, 0};
        int r = ::poll(&p, 1, kPollMs);
        // On a timeout or a poll error it just rechecks the stop flag.
        if (r <= 0)
            continue;
        osiSockAddr from{};
        socklen_t len = sizeof from;
        SOCKET fd = ::accept(s.tcp, &from.sa, &len);
        if (fd < 0) {
            // When descriptors or memory run out, the connection stays queued and the listener
            // stays readable, so the pause keeps the loop from spinning. Other accept failures
            // simply retry.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                errlogPrintf("CAS: cannot accept a circuit: %s\n", strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            }
            continue;
        }
        auto *c = new Client;
        c->sock = fd;
        c->addr = from;
        c->peer = dotted(from.ia);
        {
            std::lock_guard<std::mutex> g(s.m);
            // Checked under the lock rsrv_stop takes to set stopping, so a connection arriving
            // during a stop is closed rather than added after the shutdown pass.
            if (s.stopping) {
                epicsSocketDestroy(fd);
                delete c;
                break;
            }
            s.clients.push_back(c);
        }
        try {
            // Detached, so nothing joins it. rsrv_stop instead waits for clients to empty, which
            // only serverRemoveClient does.
            std::thread(circuitRun, c).detach();
        } catch (const std::system_error &e) {
            errlogPrintf("CAS: cannot start a thread for the circuit from %s: %s\n",
                         c->peer.c_str(), e.what());
            // If the thread can't start, the registration is undone so rsrv_stop does not wait on
            // a circuit that never runs.
            serverRemoveClient(c);
            epicsSocketDestroy(fd);
            delete c;
        }
    }
}

bool ignored(const Server &s, const sockaddr_in &from)
{
    return std::find(s.ignoreAddrs.begin(), s.ignoreAddrs.end(), from.sin_addr.s_addr) !=
           s.ignoreAddrs.end();
}

// Answers the searches of one datagram: one reply datagram (or more when it grows large),
// each led by a VERSION, and nothing at all when no name is ours.
void answerSearches(Server &s, const std::uint8_t *data, std::size_t len, const sockaddr_in &from)
{
    // The reader walks the messages of one datagram.
    caDatagramReader rd;
    caDatagramReaderInit(&rd, data, len, caProtoFromClient);
    unsigned minor = 0;
    ca_uint32_t seq = 0;
    std::vector<std::uint8_t> reply;
    // Replies carry the bound address, or all ones when the server serves every interface.
    std::uint32_t addr = s.boundAddr ? s.boundAddr : 0xffffffffu;
    // Sends what has been gathered by s.udp, even when the datagram came in on udpBcast, so
    // replies leave from the interface's own address. An empty buffer sends nothing.
    auto sendReply = [&] {
        if (!reply.empty())
            ::sendto(s.udp, reply.data(), reply.size(), 0,
                     reinterpret_cast<const sockaddr *>(&from), sizeof from);
        reply.clear();
    };
    for (;;) {
        caMessage m;
        int st = caDatagramNext(&rd, &m);
        // A truncated message ends the walk because nothing after it can be framed. Any other
        // non-message status skips only that entry.
        if (st == caProtoEnd || st == caProtoErrTruncated)
            break;
        if (st != caProtoMessage)
            continue;
        // A VERSION sets the minor revision and, when flagged, the sequence number echoed by every
        // reply to this datagram.
        if (m.hdr.m_cmmd == CA_PROTO_VERSION) {
            minor = m.hdr.m_count;
            if (m.hdr.m_dataType == sequenceNoIsValid)
                seq = m.hdr.m_cid;
            continue;
        }
        if (m.hdr.m_cmmd != CA_PROTO_SEARCH)
            continue;
        unsigned clientMinor = m.hdr.m_count;
        // Searches from clients older than 4.4 get no reply.
        if (!CA_V44(clientMinor))
            continue;
        char name[512];
        dbAddr a;
        // An empty or unknown name, one longer than the buffer allows, or one with no native type
        // gets no reply.
        if (caMsgGetString(&m, name, sizeof name) != caProtoOK || !name[0] ||
            dbNameToAddr(name, &a) != 0 || nativeType(a) < 0)
            continue;
        // Flushes before the datagram could pass MAX_UDP_SEND, keeping 48 bytes of room for this
        // reply. The next datagram then opens with its own VERSION.
        if (reply.size() + 48 > MAX_UDP_SEND)
            sendReply();
        std::uint8_t buf[64];
        if (reply.empty()) {
            std::size_t n = caMsgVersionUdp(buf, sizeof buf, CA_MINOR_PROTOCOL_REVISION,
                                            minor ? seq : 0);
            reply.insert(reply.end(), buf, buf + n);
        }
        std::size_t n = caMsgSearchReply(buf, sizeof buf, s.tcpPort, addr, m.hdr.m_available,
                                         CA_MINOR_PROTOCOL_REVISION, 1);
        reply.insert(reply.end(), buf, buf + n);
    }
    sendReply();
}

// Serves searches on its own thread from rsrv_run until stopping. Each datagram from an IPv4
// sender not in ignoreAddrs goes to answerSearches, unless the server is paused.
void udpLoop()
{
    Server &s = srv();
    std::vector<std::uint8_t> buf(MAX_UDP_RECV);
    pollfd p[2] = {{s.udp, POLLIN, 0}, {s.udpBcast, POLLIN, 0}};
    // Without a broadcast socket only the first entry is polled. np is fixed because udpBcast
    // changes only in rsrv_init and rsrv_stop.
    const nfds_t np = s.udpBcast != INVALID_SOCKET ? 2 : 1;
    while (!stopping()) {
        if (::poll(p, np, kPollMs) <= 0)
            continue;
        for (nfds_t i = 0; i < np; ++i) {
            if (!(p[i].revents & POLLIN))
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(p[i].fd, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0 || from.sin_family != AF_INET || ignored(s, from))
                continue;
            {
                std::lock_guard<std::mutex> g(s.m);
                // The continue applies to the loop over sockets, so only this datagram is dropped.
                // While paused, searches are read and discarded rather than left queued.
                if (s.paused)
                    continue;
            }
            answerSearches(s, buf.data(), static_cast<std::size_t>(n), from);
        }
    }
}

// Sends one beacon per period to each destination while holding m. wait_for releases the lock
// between rounds, so the other locked calls wait at most one send round.
void beaconLoop()
{
    Server &s = srv();
    // The waits run 0.02, 0.04, … up to 10.24 s on the tenth. From the eleventh they are capped at
    // beaconPeriod, which is 15 s by default.
    double period = 0.02;  // a fresh server announces itself quickly, then backs off
    std::unique_lock<std::mutex> lk(s.m);
    while (!s.stopping) {
        if (!s.paused) {
            std::uint8_t buf[CA_HDR_SIZE];
            std::size_t n = caMsgBeacon(buf, sizeof buf, CA_MINOR_PROTOCOL_REVISION, s.tcpPort,
                                        s.beaconCount++, s.boundAddr);
            for (const sockaddr_in &a : s.beaconAddrs)
                ::sendto(s.beaconSock, buf, n, 0, reinterpret_cast<const sockaddr *>(&a),
                         sizeof a);
        }
        // With the predicate, a notify from serverRemoveClient resumes the wait for the remaining
        // time. Only rsrv_stop's notify, once stopping is set, ends it early.
        s.cv.wait_for(lk, std::chrono::duration<double>(period), [&] { return s.stopping; });
        period = std::min(period * 2, s.beaconPeriod);
    }
}

void printAddrs(const char *title, const std::vector<sockaddr_in> &v)
{
    std::printf("%s:", title);
    if (v.empty())
        std::printf(" (none)");
    for (const sockaddr_in &a : v)
        std::printf(" %s", dotted(a).c_str());
    std::printf("\n");
}

// ---- registration ----

void initServer() { rsrv_init(); }
void runServer() { rsrv_run(); }
void pauseServer() { rsrv_pause(); }

// Entry handed to dbRegisterServer. Init, run and pause go through the wrappers above; stop goes
// straight to rsrv_stop.
dbServer rsrvServer = {ELLNODE_INIT, "rsrv", casr, casStatsFetch, nullptr,
                       initServer, runServer, pauseServer, rsrv_stop};

const iocshArg casrArg0 = {"level", iocshArgInt};
const iocshArg *const casrArgs[] = {&casrArg0};
const iocshFuncDef casrDef = {"casr", 1, casrArgs};
// A negative level converts to a large unsigned value, so casr -1 reports like the highest level.
void casrCall(const iocshArgBuf *args) { casr(static_cast<unsigned>(args[0].ival)); }

} // namespace

// Adds c only when absent, so a circuit already placed in the list by acceptLoop appears once.
void serverAddClient(Client *c)
{
    std::lock_guard<std::mutex> g(srv().m);
    if (std::find(srv().clients.begin(), srv().clients.end(), c) == srv().clients.end())
        srv().clients.push_back(c);
}

// Notifies after the lock is released, waking rsrv_stop's wait for an empty list.
void serverRemoveClient(Client *c)
{
    {
        std::lock_guard<std::mutex> g(srv().m);
        srv().clients.remove(c);
    }
    srv().cv.notify_all();
}

std::size_t serverMaxPayload()
{
    std::lock_guard<std::mutex> g(srv().m);
    return srv().maxPayload ? srv().maxPayload : caProtoMaxPayload(0);
}

unsigned serverTcpPort()
{
    std::lock_guard<std::mutex> g(srv().m);
    return srv().tcpPort;
}

std::uint32_t serverBoundAddr()
{
    std::lock_guard<std::mutex> g(srv().m);
    return srv().boundAddr;
}

} // namespace rsrv

using namespace rsrv;

extern "C" {

// Binds the sockets but starts no thread; a second call while initialised returns 0 unchanged. On
// failure the sockets made so far are closed and -1 is returned, leaving initialised false so it
// can be retried.
int rsrv_init(void)
{
    Server &s = srv();
    std::lock_guard<std::mutex> g(s.m);
    if (s.initialised)
        return 0;
    s.stopping = false;
    s.paused = false;
    s.beaconSock = epicsSocketCreate(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s.beaconSock == INVALID_SOCKET) {
        errlogPrintf("CAS: cannot create the beacon socket: %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    // Lets beacons go to broadcast addresses.
    setsockopt(s.beaconSock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    readConfig(s);

    // The circuit listener: the configured port, else any free one (several servers on a
    // host share the search port, never a TCP port).
    s.tcp = epicsSocketCreate(AF_INET, SOCK_STREAM, 0);
    if (s.tcp == INVALID_SOCKET) {
        errlogPrintf("CAS: cannot create the TCP socket: %s\n", strerror(errno));
        closeSock(s.beaconSock);
        return -1;
    }
    epicsSocketEnableAddressReuseDuringTimeWaitState(s.tcp);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(s.boundAddr);
    a.sin_port = htons(static_cast<unsigned short>(s.udpPort));
    // Tries the search port number first. Only when that port is in use does it retry with port 0
    // and let the system pick; any other bind error fails init.
    if (::bind(s.tcp, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int err = errno;
        a.sin_port = 0;
        if (err != EADDRINUSE || ::bind(s.tcp, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            errlogPrintf("CAS: cannot bind the TCP socket to %s: %s\n", dotted(a).c_str(),
                         strerror(errno));
            closeSock(s.tcp);
            closeSock(s.beaconSock);
            return -1;
        }
    }
    socklen_t len = sizeof a;
    // Reads back the port actually bound, which differs from udpPort only after the port-0 retry.
    getsockname(s.tcp, reinterpret_cast<sockaddr *>(&a), &len);
    s.tcpPort = ntohs(a.sin_port);
    if (s.tcpPort != s.udpPort)
        errlogPrintf("cas warning: Configured TCP port was unavailable.\n"
                     "cas warning: Using dynamically assigned TCP port %u,\n"
                     "cas warning: but now two or more servers share the same UDP port.\n"
                     "cas warning: Depending on your IP kernel this server may not be\n"
                     "cas warning: reachable with UDP unicast (a host's IP in "
                     "EPICS_CA_ADDR_LIST)\n",
                     s.tcpPort);
    if (::listen(s.tcp, 64) != 0) {
        errlogPrintf("CAS: cannot listen on %s: %s\n", dotted(a).c_str(), strerror(errno));
        closeSock(s.tcp);
        closeSock(s.beaconSock);
        return -1;
    }

    // Searches on the address the circuits are accepted on, so that a server kept to one
    // interface answers no other. A socket bound to a unicast address does not see the
    // broadcasts of its subnet: a second one bound to the interface's broadcast address takes
    // them, and the replies leave by the first, from the interface's own address.
    s.udp = bindSearchSocket(s.boundAddr, s.udpPort);
    if (s.udp == INVALID_SOCKET) {
        closeSock(s.tcp);
        closeSock(s.beaconSock);
        return -1;
    }
    // Only a server bound to one interface needs the second socket.
    s.bcastAddr = s.boundAddr ? interfaceBroadcast(s.boundAddr) : 0;
    if (s.bcastAddr) {
        s.udpBcast = bindSearchSocket(s.bcastAddr, s.udpPort);
        // Not fatal, since searches sent to the bound address itself are still answered.
        if (s.udpBcast == INVALID_SOCKET) {
            errlogPrintf("CAS: broadcast searches to the server's interface go unanswered\n");
            s.bcastAddr = 0;
        }
    }
    s.initialised = true;
    return 0;
}

// Needs a prior rsrv_init. It also clears paused, so calling it on a running server resumes that
// server.
int rsrv_run(void)
{
    Server &s = srv();
    std::lock_guard<std::mutex> g(s.m);
    if (!s.initialised)
        return -1;
    s.paused = false;
    if (s.running)
        return 0;
    s.running = true;
    s.beaconCount = 0;
    // The thread objects are empty here: on a first run they were never set, and rsrv_stop joins
    // them before clearing running.
    s.acceptThread = std::thread(acceptLoop);
    s.udpThread = std::thread(udpLoop);
    s.beaconThread = std::thread(beaconLoop);
    return 0;
}

// Only sets the flag. The threads keep running, udpLoop discards searches and beaconLoop skips
// sends; circuits are left alone.
int rsrv_pause(void)
{
    std::lock_guard<std::mutex> g(srv().m);
    srv().paused = true;
    return 0;
}

// The order matters: set stopping, wake beaconLoop, and join the loops so no new circuit can
// appear. Then shut down each circuit and wait up to 10 s for them to leave the list before
// closing the sockets.
void rsrv_stop(void)
{
    Server &s = srv();
    {
        std::lock_guard<std::mutex> g(s.m);
        if (!s.initialised)
            return;
        s.stopping = true;
    }
    s.cv.notify_all();
    // joinable skips threads never started, as when stop follows init without run.
    for (std::thread *t : {&s.acceptThread, &s.udpThread, &s.beaconThread})
        if (t->joinable())
            t->join();
    std::unique_lock<std::mutex> lk(s.m);
    for (Client *c : s.clients)
        circuitShutdown(c);
    // wait_for releases m, so circuit threads can reach serverRemoveClient, whose notify rechecks
    // the predicate.
    if (!s.cv.wait_for(lk, std::chrono::seconds(10), [&] { return s.clients.empty(); }))
        errlogPrintf("CAS: %zu circuit(s) did not close within 10 s\n", s.clients.size());
    // Sockets are closed even when circuits linger past the timeout.
    closeSock(s.tcp);
    closeSock(s.udp);
    closeSock(s.udpBcast);
    closeSock(s.beaconSock);
    s.running = false;
    // Cleared so that rsrv_init and rsrv_run can build the server afresh.
    s.initialised = false;
}

// Levels 0 and 1 list circuits only; from 2 it adds the addresses, the array limit and beacon
// state. m is held throughout, so the client list cannot change mid-report.
void casr(unsigned level)
{
    Server &s = srv();
    std::printf("Channel Access Server V%u.%u\n", CA_MAJOR_PROTOCOL_REVISION,
                CA_MINOR_PROTOCOL_REVISION);
    std::lock_guard<std::mutex> g(s.m);
    if (s.clients.empty())
        std::printf("No clients connected.\n");
    for (Client *c : s.clients)
        circuitReport(c, level);
    if (level >= 2) {
        if (!s.initialised) {
            std::printf("The server is not running.\n");
            return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(s.boundAddr);
        a.sin_port = htons(static_cast<unsigned short>(s.tcpPort));
        sockaddr_in u = a;
        u.sin_port = htons(static_cast<unsigned short>(s.udpPort));
        std::printf("Circuits accepted on %s, searches answered on %s", dotted(a).c_str(),
                    dotted(u).c_str());
        // The broadcast address is listed only when its socket was bound.
        if (s.bcastAddr) {
            u.sin_addr.s_addr = htonl(s.bcastAddr);
            std::printf(" and %s", dotted(u).c_str());
        }
        std::printf("%s\n", s.paused ? " (paused)" : "");
        std::printf("The server's array size limit is %zu bytes max\n", s.maxArrayBytes);
        printAddrs("Beacon destinations", s.beaconAddrs);
        std::printf("Beacon period %.2f s, %u beacon(s) sent\n", s.beaconPeriod, s.beaconCount);
    }
}

// Totals channels over all circuits under m; a null pointer skips that count.
void casStatsFetch(unsigned *pChanCount, unsigned *pCircuitCount)
{
    Server &s = srv();
    std::lock_guard<std::mutex> g(s.m);
    unsigned chans = 0;
    for (Client *c : s.clients)
        chans += static_cast<unsigned>(circuitChannelCount(c));
    if (pChanCount)
        *pChanCount = chans;
    if (pCircuitCount)
        *pCircuitCount = static_cast<unsigned>(s.clients.size());
}

void rsrvRegistrar(void)
{
    // The guard is needed because it runs twice, from the static initializer below and as the
    // exported registrar, yet both registrations should happen once.
    static bool done = false;
    if (done)
        return;
    done = true;
    dbRegisterServer(&rsrvServer);
    iocshRegister(&casrDef, casrCall);
}

epicsExportRegistrar(rsrvRegistrar);

} // extern "C"

// Linking the server in is what makes an IOC serve: it joins iocInit before main runs, so an
// application's registrar need not name it.
static const bool rsrvJoined = (rsrvRegistrar(), true);
