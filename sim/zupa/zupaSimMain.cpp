// A simulated feedback peer on the fast link, for the VME IOC that ./run vme starts: for every
// pulse it publishes a corrector's setpoint blob stamped with that pulse's identifier. It learns
// the pulses from the simulated timing fibre (the event generator's output that a crate line
// "evrFibre to=ADDRESS:PORT" switches on), as a feedback IOC does from its own event receiver,
// and sends each pulse's blob as soon as the fiducial at which that pulse becomes the IOC's
// current one arrives: the receiving unit pulls it after its timer delay, and the next pulse's
// blob, which would take its place in the receiver, only follows with the next fiducial.
//
//   zupaSim [-f ADDRESS:PORT] [-g PREFIX[:PORT]] [-v FIELD] [-d DEPTH] [-l MICROSECONDS] NAME...
//
//   -f  where the fibre arrives (loopback only; default 127.0.0.4:4590)
//   -g  the fast link's multicast prefix and port (default 239.255.0.0:4586, as vexazupaInit)
//   -v  the setpoint published (default 0.03)
//   -d  fiducials from a pattern's arrival to its pulse being the receiving IOC's current one
//       (default 2: the pattern that comes with a fiducial is current two fiducials later)
//   -l  a blob that reached the receivers on this host later than this after its fiducial
//       went out counts as late (default 250 us: half the receiving unit's 500 us delay, the
//       other half for the IOC's receiving thread)
//   NAME  signals whose identifiers follow from their names (zupaUtil's rules), e.g.
//         XCOR:LIN4:221:BCTRL:GETZUPA_0
//
// What it did, it counts: fiducials (and those lost on the way, by the fibre's own count),
// blobs published, late ones, pulses it had no pattern for (their fiducial lost), blobs the
// link refused. It prints them on SIGUSR1 and when it ends, so that a test can tell the pulses
// this peer served in time from those it did not. When a blob reached the receivers it learns
// from a probe datagram sent to itself on loopback right after the blob: the host delivers
// loopback datagrams in the order they were sent, so the probe arrives no earlier than the
// blob, and a host that held up the fibre, this program or the delivery shows as late.
//
// Multicast leaves only through loopback with a time-to-live of 0: nothing goes past this
// host. Runs until killed.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "simEvrFibre.h"
#include "zupa.h"
#include "zupaUtil.h"

namespace {

std::atomic<bool> stopping{false};
std::atomic<bool> reportAsked{false};

void onSignal(int) { stopping = true; }
void onReport(int) { reportAsked = true; }

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "zupaSim: %s\nusage: zupaSim [-f ADDRESS:PORT] [-g PREFIX[:PORT]] "
                         "[-v FIELD] [-d DEPTH] [-l MICROSECONDS] NAME...\n", why);
    std::exit(2);
}

struct Signal {
    std::string name;
    ZupaID id;
};

struct Counts {
    unsigned long fiducials = 0, lostFiducials = 0, published = 0, late = 0, unknown = 0,
                  failed = 0;
};

void report(const Counts &c)
{
    std::printf("zupaSim: %lu fiducials (%lu lost on the way), %lu blobs published (%lu late), "
                "%lu pulses without a pattern, %lu refused by the link\n",
                c.fiducials, c.lostFiducials, c.published, c.late, c.unknown, c.failed);
    std::fflush(stdout);
}

int64_t nanoseconds(const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t realtimeNow()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

// The blob of one pulse for every signal; how many the link took.
unsigned long publish(const std::vector<Signal> &signals, const evrFibre::Message &pulse,
                      double value, Counts &counts)
{
    unsigned long sent = 0;
    for (const Signal &s : signals) {
        ZupaBlob b{};
        b.hdr.vers = ZUPA_VERSION;
        b.hdr.type = ZUPA_TYPE_DBL;
        b.hdr.nelm = 1;
        b.hdr.idnt = s.id;
        if (pulse.pattern) {
            b.hdr.tsHi = pulse.seconds;
            b.hdr.tsLo = pulse.nanoseconds;
        } else {
            b.hdr.tsLo = pulse.pulseId & 0x1FFFFu;
        }
        b.dref.p_dbl = &value;
        if (zupaPutBlob(&b) == 0)
            ++sent;
        else
            ++counts.failed;
    }
    counts.published += sent;
    return sent;
}

// A socket bound to address:port (port 0: any); when stamped, it stamps each datagram with the
// time it was delivered, however late this program reads it.
int boundSocket(uint32_t address, uint16_t port, bool stamped)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    const int on = 1;
    if ((stamped && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on)) ||
        bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa)) {
        close(fd);
        return -1;
    }
    return fd;
}

// One datagram and when it was delivered (ns, realtime); -1 on an interrupted or failed
// receive.
ssize_t receive(int fd, uint8_t *bytes, size_t size, int64_t &arrived)
{
    iovec iov{bytes, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0)
        return n;
    arrived = realtimeNow();
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t;
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            arrived = nanoseconds(t);
        }
    return n;
}

// When the blobs just published reached the receivers: the delivery of a probe sent after
// them; 0 when it did not come within a second.
int64_t delivered(int probe, uint32_t sequence)
{
    if (send(probe, &sequence, sizeof sequence, 0) != ssize_t(sizeof sequence))
        return 0;
    for (;;) {
        pollfd p{probe, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)
            return 0;
        uint32_t got = 0;
        int64_t at = 0;
        const ssize_t n = receive(probe, reinterpret_cast<uint8_t *>(&got), sizeof got, at);
        if (n == ssize_t(sizeof got) && got == sequence)
            return at;
        if (n < 0 && errno != EINTR)
            return 0;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *fibre = "127.0.0.4:4590";
    const char *group = "239.255.0.0:4586";
    double value = 0.03;
    long depth = 2, deadlineUsec = 250;
    int opt;
    while ((opt = getopt(argc, argv, "f:g:v:d:l:")) != -1) {
        char *end = nullptr;
        switch (opt) {
        case 'f': fibre = optarg; break;
        case 'g': group = optarg; break;
        case 'v':
            value = std::strtod(optarg, &end);
            if (*end || !*optarg)
                usage("-v takes a number");
            break;
        case 'd':
            depth = std::strtol(optarg, &end, 10);
            if (*end || depth < 1 || depth > 16)
                usage("-d takes 1..16");
            break;
        case 'l':
            deadlineUsec = std::strtol(optarg, &end, 10);
            if (*end || !*optarg || deadlineUsec < 0 || deadlineUsec > 1000000)
                usage("-l takes 0..1000000 microseconds");
            break;
        default: usage("unknown option");
        }
    }
    if (optind >= argc)
        usage("no signal named");

    uint32_t fibreAddress = 0;
    uint16_t fibrePort = 0;
    if (!evrFibre::parseLoopback(fibre, fibreAddress, fibrePort))
        usage("-f takes an address in 127.0.0.0/8 and a port");

    std::vector<Signal> signals;
    for (int a = optind; a < argc; ++a) {
        const ZupaID id = zupaZELKPV2ZupaID(argv[a]);
        if (id == ZUPA_ID_NONE) {
            std::fprintf(stderr, "zupaSim: %s has no fast-link identifier\n", argv[a]);
            return 2;
        }
        signals.push_back({argv[a], id});
    }

    // The link's own sending side, without a receiver; its sends stay on this host.
    if (int st = zupaInit(group, 0)) {
        std::fprintf(stderr, "zupaSim: the fast link on %s: %s\n", group, zupaStrerror(st));
        return 1;
    }
    const unsigned char ttl = 0, loop = 1;
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(zupa_xsd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) ||
        setsockopt(zupa_xsd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) ||
        setsockopt(zupa_xsd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop)) {
        std::fprintf(stderr, "zupaSim: cannot keep the fast link on loopback: %s\n",
                     std::strerror(errno));
        return 1;
    }
    const int fd = boundSocket(fibreAddress, fibrePort, false);
    if (fd < 0) {
        std::fprintf(stderr, "zupaSim: cannot listen for the fibre on %s: %s\n", fibre,
                     std::strerror(errno));
        return 1;
    }
    const int probe = boundSocket(fibreAddress, 0, true);
    sockaddr_in self{};
    socklen_t selfLen = sizeof self;
    if (probe < 0 || getsockname(probe, reinterpret_cast<sockaddr *>(&self), &selfLen) ||
        connect(probe, reinterpret_cast<const sockaddr *>(&self), selfLen)) {
        std::fprintf(stderr, "zupaSim: cannot make the delivery probe: %s\n", std::strerror(errno));
        return 1;
    }

    // A feedback IOC's sending is real-time work; where the host allows it, so is this.
    sched_param sp{};
    sp.sched_priority = (sched_get_priority_min(SCHED_FIFO) + sched_get_priority_max(SCHED_FIFO)) / 2;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);

    // No SA_RESTART: a signal ends the wait for the fibre.
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = onReport;
    sigaction(SIGUSR1, &sa, nullptr);

    for (const Signal &s : signals)
        std::printf("zupaSim: publishing %s (identifier 0x%08x) = %g on %s for every pulse of the "
                    "fibre at %s\n", s.name.c_str(), unsigned(s.id), value, group, fibre);
    std::fflush(stdout);

    // The patterns of the latest fiducials by the fibre's count (the first is 1), so that a
    // lost datagram leaves a hole rather than shifting the pulses after it.
    std::vector<evrFibre::Message> recent(size_t(depth) + 1);
    const int64_t deadline = int64_t(deadlineUsec) * 1000;
    uint32_t lastSequence = 0;
    Counts counts;
    while (!stopping) {
        if (reportAsked.exchange(false))
            report(counts);
        uint8_t bytes[64];
        const ssize_t len = recv(fd, bytes, sizeof bytes, 0);
        if (len < 0 && errno != EINTR)
            break;
        evrFibre::Message m;
        if (len < 0 || !evrFibre::decode(bytes, size_t(len), m) || m.sequence == 0)
            continue;
        ++counts.fiducials;
        // A count that starts over (the IOC restarted, its output switched off and on) lost
        // nothing of its own, and the patterns before it belong to no pulse to come.
        if (counts.fiducials > 1 && m.sequence > lastSequence + 1)
            counts.lostFiducials += m.sequence - lastSequence - 1;
        if (m.sequence <= lastSequence)
            recent.assign(recent.size(), evrFibre::Message{});
        lastSequence = m.sequence;
        recent[m.sequence % recent.size()] = m;
        // The pulse that becomes current at this fiducial came `depth` fiducials ago.
        if (m.sequence <= uint32_t(depth))
            continue;
        const evrFibre::Message &due = recent[(m.sequence - uint32_t(depth)) % recent.size()];
        if (due.sequence != m.sequence - uint32_t(depth)) {
            ++counts.unknown;
            continue;
        }
        const unsigned long sent = publish(signals, due, value, counts);
        const int64_t went = int64_t(m.sentSeconds) * 1000000000 + m.sentNanoseconds;
        const int64_t at = delivered(probe, m.sequence);
        if (!at || at - went > deadline)
            counts.late += sent;
    }
    report(counts);
    zupa_exit();
    return 0;
}
