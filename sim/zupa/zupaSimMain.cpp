// A simulated feedback peer on the fast link, for the VME IOC that ./run vme starts: for every
// pulse it publishes a corrector's setpoint blob stamped with that pulse's identifier, as a
// feedback IOC does between pulses. It learns the pulses from the simulated timing fibre (the
// event generator's output that a crate line "evrFibre to=ADDRESS:PORT" switches on), as a
// feedback IOC does from its own event receiver.
//
//   zupaSim [-f ADDRESS:PORT] [-g PREFIX[:PORT]] [-v FIELD] [-d DEPTH] [-p MICROSECONDS] NAME...
//
//   -f  where the fibre arrives (loopback only; default 127.0.0.4:4590)
//   -g  the fast link's multicast prefix and port (default 239.255.0.0:4586, as vexazupaInit)
//   -v  the setpoint published (default 0.03)
//   -d  fiducials from a pattern's arrival to its pulse being the receiving IOC's current one
//       (default 2: the pattern that comes with a fiducial is current two fiducials later)
//   -p  how long after a fiducial the blob for the next pulse goes out (default 1400 us: half
//       a period at 360 Hz, between one pulse's processing and the next one's)
//   NAME  signals whose identifiers follow from their names (zupaUtil's rules), e.g.
//         XCOR:LIN4:221:BCTRL:GETZUPA_0
//
// Multicast leaves only through loopback with a time-to-live of 0: nothing goes past this
// host. Runs until killed; prints what it sent when it ends.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "simEvrFibre.h"
#include "zupa.h"
#include "zupaUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stopping{false};

void onSignal(int) { stopping = true; }

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "zupaSim: %s\nusage: zupaSim [-f ADDRESS:PORT] [-g PREFIX[:PORT]] "
                         "[-v FIELD] [-d DEPTH] [-p MICROSECONDS] NAME...\n", why);
    std::exit(2);
}

struct Signal {
    std::string name;
    ZupaID id;
};

struct Counts {
    unsigned long fiducials = 0, published = 0, late = 0, failed = 0, lostFiducials = 0;
};

// The blob of one pulse for every signal.
void publish(const std::vector<Signal> &signals, const evrFibre::Message &pulse, double value,
             Counts &counts)
{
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
            ++counts.published;
        else
            ++counts.failed;
    }
}

int fibreSocket(uint32_t address, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa)) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    const char *fibre = "127.0.0.4:4590";
    const char *group = "239.255.0.0:4586";
    double value = 0.03;
    long depth = 2, phaseUsec = 1400;
    int opt;
    while ((opt = getopt(argc, argv, "f:g:v:d:p:")) != -1) {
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
        case 'p':
            phaseUsec = std::strtol(optarg, &end, 10);
            if (*end || phaseUsec < 0 || phaseUsec > 1000000)
                usage("-p takes 0..1000000 microseconds");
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
    const int fd = fibreSocket(fibreAddress, fibrePort);
    if (fd < 0) {
        std::fprintf(stderr, "zupaSim: cannot listen for the fibre on %s: %s\n", fibre,
                     std::strerror(errno));
        return 1;
    }

    // A feedback IOC's sending is real-time work; where the host allows it, so is this.
    sched_param sp{};
    sp.sched_priority = (sched_get_priority_min(SCHED_FIFO) + sched_get_priority_max(SCHED_FIFO)) / 2;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);

    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    for (const Signal &s : signals)
        std::printf("zupaSim: publishing %s (identifier 0x%08x) = %g on %s for every pulse of the "
                    "fibre at %s\n", s.name.c_str(), unsigned(s.id), value, group, fibre);
    std::fflush(stdout);

    // The patterns of the latest `depth` fiducials, newest last: the oldest is the pulse that
    // becomes current at the next fiducial.
    std::deque<evrFibre::Message> recent;
    bool due = false;
    evrFibre::Message next;
    Clock::time_point sendAt;
    uint32_t lastSequence = 0;
    Counts counts;
    while (!stopping) {
        int timeoutMs = 500;
        if (due) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(sendAt - Clock::now()).count();
            if (left < 1000) {
                // The last fraction of a millisecond asleep rather than in poll's granularity.
                std::this_thread::sleep_until(sendAt);
                publish(signals, next, value, counts);
                due = false;
                continue;
            }
            timeoutMs = int(left / 1000);
        }
        pollfd pfd{fd, POLLIN, 0};
        const int n = poll(&pfd, 1, timeoutMs);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0 || !(pfd.revents & POLLIN))
            continue;
        uint8_t bytes[64];
        const ssize_t len = recv(fd, bytes, sizeof bytes, 0);
        evrFibre::Message m;
        if (len < 0 || !evrFibre::decode(bytes, size_t(len), m))
            continue;
        ++counts.fiducials;
        // A count that starts over (the IOC restarted, its output switched off and on) lost
        // nothing of its own.
        if (counts.fiducials > 1 && m.sequence > lastSequence + 1)
            counts.lostFiducials += m.sequence - lastSequence - 1;
        lastSequence = m.sequence;
        // A blob still waiting from the previous fiducial goes now, late as it is.
        if (due) {
            publish(signals, next, value, counts);
            ++counts.late;
            due = false;
        }
        recent.push_back(m);
        if (recent.size() > size_t(depth))
            recent.pop_front();
        if (recent.size() == size_t(depth)) {
            next = recent.front();
            due = true;
            sendAt = Clock::now() + std::chrono::microseconds(phaseUsec);
        }
    }
    std::printf("zupaSim: %lu fiducials (%lu lost on the way), %lu blobs published (%lu late), "
                "%lu refused by the link\n", counts.fiducials, counts.lostFiducials,
                counts.published, counts.late, counts.failed);
    zupa_exit();
    return 0;
}
