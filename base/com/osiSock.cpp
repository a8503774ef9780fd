// Sockets, address conversion and interface discovery for POSIX systems.
#include "osiSock.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <string>
#include <string_view>

#include "errlog.h"

namespace {

// Blanks are stripped from the ends only, so "host name" keeps its inner space and is later
// refused by plausibleHostName.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

bool allDigits(std::string_view s)
{
    // An empty string is not all digits, so an empty field, such as the middle of "1..2" or the
    // port of "host:", is rejected.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only, no larger than max.
bool parseNumber(std::string_view s, unsigned long max, unsigned long &value)
{
    // Ten characters is the length of 4294967295, the largest max any caller in this file passes,
    // so longer strings are refused before the loop.
    if (!allDigits(s) || s.size() > 10)
        return false;
    unsigned long v = 0;
    for (char c : s)
        v = v * 10 + unsigned(c - '0');
    if (v > max)
        return false;
    value = v;
    return true;
}

// "a.b.c.d" with every part 0..255, or a raw 32-bit number.
bool parseNumericHost(std::string_view s, in_addr &addr)
{
    unsigned long v;
    // A bare number is tried first and taken as the whole address in host order: "3232235777"
    // becomes 192.168.1.1.
    if (parseNumber(s, 0xffffffffUL, v)) {
        addr.s_addr = htonl(uint32_t(v));
        return true;
    }
    uint32_t a = 0;
    int parts = 0;
    while (true) {
        size_t dot = s.find('.');
        if (++parts > 4 || !parseNumber(s.substr(0, dot), 255, v))
            return false;
        a = (a << 8) | uint32_t(v);
        if (dot == std::string_view::npos)
            break;
        s.remove_prefix(dot + 1);
    }
    // Fewer than four fields, as in "10.1", is not accepted as an address.
    if (parts != 4)
        return false;
    addr.s_addr = htonl(a);
    return true;
}

// Only names the resolver could answer go to it: anything else fails here, without a query.
bool plausibleHostName(std::string_view s)
{
    if (s.empty() || s.size() > 253 || s.front() == '.' || s.front() == '-')
        return false;
    // The resolver reads "1.2.3" as an address: digits and dots are only ever an address.
    if (s.find_first_not_of("0123456789.") == std::string_view::npos)
        return false;
    // Only letters, digits, dots, dashes and underscores pass, so a blank or a colon anywhere
    // makes the name implausible.
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

void copyOut(const std::string &text, char *pBuf, unsigned bufSize, unsigned *written = nullptr)
{
    if (!pBuf || bufSize == 0) {
        if (written)
            *written = 0;
        return;
    }
    size_t n = std::min<size_t>(text.size(), bufSize - 1);
    std::memcpy(pBuf, text.data(), n);
    pBuf[n] = '\0';
    if (written)
        *written = unsigned(n);
}

std::string dotted(const struct sockaddr_in *p)
{
    if (!p || p->sin_family != AF_INET)
        return "<Ukn Addr Type>";
    uint32_t a = ntohl(p->sin_addr.s_addr);
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", (a >> 24) & 0xff, (a >> 16) & 0xff,
                  (a >> 8) & 0xff, a & 0xff, unsigned(ntohs(p->sin_port)));
    return text;
}

// The first name /etc/hosts gives the address, or "".
std::string loopbackHostName(in_addr addr)
{
    // The "e" mode letter, a glibc extension, opens the file close-on-exec. A missing hosts file
    // just means there is no name.
    FILE *f = std::fopen("/etc/hosts", "re");
    if (!f)
        return {};
    std::string name;
    char line[1024];
    // Each line loses its comment; its first token is then the address and its second the first
    // name. The loop stops at the first line whose address equals addr exactly.
    while (name.empty() && std::fgets(line, sizeof line, f)) {
        if (char *hash = std::strchr(line, '#'))
            *hash = '\0';
        char *save = nullptr;
        const char *address = strtok_r(line, " \t\r\n", &save);
        const char *first = address ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        in_addr a;
        if (first && inet_pton(AF_INET, address, &a) == 1 && a.s_addr == addr.s_addr)
            name = first;
    }
    std::fclose(f);
    return name;
}

// Owns the getifaddrs list for one scope. On failure the list stays null, so loops over it run
// zero times. Copying is deleted so that the list is freed only once.
struct IfAddrs {
    ifaddrs *list = nullptr;
    IfAddrs(const char *who)
    {
        if (getifaddrs(&list) != 0) {
            errlogPrintf("%s: unable to list the network interfaces: %s\n", who, std::strerror(errno));
            list = nullptr;
        }
    }
    ~IfAddrs() { if (list) freeifaddrs(list); }
    IfAddrs(const IfAddrs &) = delete;
    IfAddrs &operator=(const IfAddrs &) = delete;
};

bool isUpInet(const ifaddrs *ifa)
{
    // Some interfaces list a null ifa_addr, so the pointer is tested before its family is read.
    return ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET && (ifa->ifa_flags & IFF_UP);
}

// The address stays in network byte order, which is how it is compared and stored.
in_addr_t inetOf(const sockaddr *sa)
{
    return reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr;
}

void addNode(ELLLIST *pList, in_addr_t addr)
{
    // An IPv4 address already in the list is not added twice, whether it was added here or earlier
    // by the caller.
    for (ELLNODE *n = ellFirst(pList); n; n = ellNext(n)) {
        auto *node = reinterpret_cast<osiSockAddrNode *>(n);
        if (node->addr.sa.sa_family == AF_INET && node->addr.ia.sin_addr.s_addr == addr)
            return;
    }
    // calloc zeroes the node, list links included, before it is appended. A failed allocation is
    // reported and that address is skipped.
    auto *node = static_cast<osiSockAddrNode *>(std::calloc(1, sizeof(osiSockAddrNode)));
    if (!node) {
        errlogPrintf("osiSockDiscoverBroadcastAddresses: out of memory\n");
        return;
    }
    node->addr.ia.sin_family = AF_INET;
    node->addr.ia.sin_addr.s_addr = addr;
    node->addr.ia.sin_port = 0;
    ellAdd(pList, &node->node);
}

} // namespace

extern "C" {

int osiSockAttach(void)
{
    return 1;
}

void osiSockRelease(void) {}

SOCKET epicsSocketCreate(int domain, int type, int protocol)
{
    // OR-ing SOCK_CLOEXEC into type sets close-on-exec in the same call that creates the socket,
    // so programs started by exec do not inherit it.
    return socket(domain, type | SOCK_CLOEXEC, protocol);
}

void epicsSocketDestroy(SOCKET s)
{
    if (close(s) != 0)
        errlogPrintf("epicsSocketDestroy: unable to close socket %d: %s\n", s, std::strerror(errno));
}

void epicsSocketEnableAddressReuseDuringTimeWaitState(SOCKET s)
{
    int yes = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
        errlogPrintf("epicsSocketEnableAddressReuseDuringTimeWaitState: unable to set SO_REUSEADDR "
                     "on socket %d: %s\n", s, std::strerror(errno));
}

void epicsSocketEnableAddressUseForDatagramFanout(SOCKET s)
{
    // On Linux SO_REUSEADDR alone gives every bound socket a copy of each broadcast; adding
    // SO_REUSEPORT would instead spread unicast datagrams among them.
    int yes = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
        errlogPrintf("epicsSocketEnableAddressUseForDatagramFanout: unable to set SO_REUSEADDR "
                     "on socket %d: %s\n", s, std::strerror(errno));
}

enum epicsSocketSystemCallInterruptMechanismQueryInfo
epicsSocketSystemCallInterruptMechanismQuery(void)
{
    // Callers are told to shut down both directions of a socket to wake a thread blocked in it.
    return esscimqi_socketBothShutdownRequired;
}

void epicsSocketConvertErrorToString(char *pBuf, unsigned bufSize, int err)
{
    if (!pBuf || bufSize == 0)
        return;
    // An error code of zero yields "no error" instead of strerror(0).
    copyOut(err ? std::strerror(err) : "no error", pBuf, bufSize);
}

void epicsSocketConvertErrnoToString(char *pBuf, unsigned bufSize)
{
    epicsSocketConvertErrorToString(pBuf, bufSize, SOCKERRNO);
}

int hostToIPAddr(const char *pHostName, struct in_addr *pIPA)
{
    if (!pHostName || !pIPA)
        return -1;
    std::string_view name = trim(pHostName);
    in_addr numeric;
    // Numeric forms are answered without asking the resolver.
    if (parseNumericHost(name, numeric)) {
        *pIPA = numeric;
        return 0;
    }
    if (!plausibleHostName(name))
        return -1;
    addrinfo hints{};
    // Asking for one socket type keeps getaddrinfo from listing each address once per type. Only
    // the first result is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    // The trimmed view is not terminated, so a string copy is passed.
    if (getaddrinfo(std::string(name).c_str(), nullptr, &hints, &res) != 0 || !res)
        return -1;
    *pIPA = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

int aToIPAddr(const char *pAddrString, unsigned short defaultPort, struct sockaddr_in *pIP)
{
    if (!pAddrString || !pIP)
        return -1;
    std::string_view text = trim(pAddrString);
    std::string_view host = text;
    unsigned long port = defaultPort;
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        host = trim(text.substr(0, colon));
        if (!parseNumber(trim(text.substr(colon + 1)), 0xffff, port))
            return -1;
    }
    if (host.empty())
        return -1;
    in_addr addr;
    // A name must pass plausibleHostName before hostToIPAddr is called, so malformed text never
    // reaches the resolver.
    if (!parseNumericHost(host, addr) &&
        (!plausibleHostName(host) || hostToIPAddr(std::string(host).c_str(), &addr) != 0))
        return -1;
    // The whole struct is zeroed, so sin_zero holds no stale bytes.
    std::memset(pIP, 0, sizeof *pIP);
    pIP->sin_family = AF_INET;
    pIP->sin_addr = addr;
    pIP->sin_port = htons(static_cast<unsigned short>(port));
    return 0;
}

unsigned ipAddrToDottedIP(const struct sockaddr_in *pAddr, char *pBuf, unsigned bufSize)
{
    unsigned n;
    copyOut(dotted(pAddr), pBuf, bufSize, &n);
    return n;
}

unsigned sockAddrToDottedIP(const struct sockaddr *paddr, char *pBuf, unsigned bufSize)
{
    if (paddr && paddr->sa_family == AF_INET)
        return ipAddrToDottedIP(reinterpret_cast<const sockaddr_in *>(paddr), pBuf, bufSize);
    unsigned n;
    copyOut("<Ukn Addr Type>", pBuf, bufSize, &n);
    return n;
}

unsigned ipAddrToHostName(const struct in_addr *pAddr, char *pBuf, unsigned bufSize)
{
    if (!pAddr || !pBuf || bufSize == 0)
        return 0;
    if ((ntohl(pAddr->s_addr) >> 24) == 127) {
        // Loopback peers (test peers take 127.x.y.z addresses) are named from the hosts file
        // only: asking the name servers about them would send queries off the machine.
        std::string name = loopbackHostName(*pAddr);
        unsigned n = 0;
        if (!name.empty())
            copyOut(name, pBuf, bufSize, &n);
        return n;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = *pAddr;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes getnameinfo fail rather than return the numeric form. An address with no
    // name therefore yields 0, and callers fall back to dotted text.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return 0;
    unsigned n;
    copyOut(host, pBuf, bufSize, &n);
    return n;
}

void ipAddrToA(const struct sockaddr_in *pInetAddr, char *pBuf, unsigned bufSize)
{
    if (!pBuf || bufSize == 0)
        return;
    if (pInetAddr && pInetAddr->sin_family == AF_INET) {
        char host[NI_MAXHOST];
        // A named address prints as "name:port", with the port turned to host order.
        if (ipAddrToHostName(&pInetAddr->sin_addr, host, sizeof host)) {
            copyOut(std::string(host) + ":" + std::to_string(ntohs(pInetAddr->sin_port)), pBuf,
                    bufSize);
            return;
        }
    }
    copyOut(dotted(pInetAddr), pBuf, bufSize);
}

void sockAddrToA(const struct sockaddr *paddr, char *pBuf, unsigned bufSize)
{
    if (paddr && paddr->sa_family == AF_INET)
        ipAddrToA(reinterpret_cast<const sockaddr_in *>(paddr), pBuf, bufSize);
    else
        copyOut("<Ukn Addr Type>", pBuf, bufSize);
}

int sockAddrAreIdentical(const osiSockAddr *plhs, const osiSockAddr *prhs)
{
    // Only IPv4 addresses can compare equal; two identical addresses of another family give 0.
    return plhs->sa.sa_family == AF_INET && prhs->sa.sa_family == AF_INET &&
           plhs->ia.sin_addr.s_addr == prhs->ia.sin_addr.s_addr &&
           plhs->ia.sin_port == prhs->ia.sin_port;
}

void osiSockDiscoverBroadcastAddresses(ELLLIST *pList, SOCKET, const osiSockAddr *pMatchAddr)
{
    if (!pList)
        return;
    // Every interface is accepted when there is no match address, when it is not IPv4, or when it
    // is INADDR_ANY. Otherwise matches compares each interface's address with it, and only in that
    // case is pMatchAddr dereferenced.
    const bool matchAny = !pMatchAddr || pMatchAddr->sa.sa_family != AF_INET ||
                          pMatchAddr->ia.sin_addr.s_addr == htonl(INADDR_ANY);
    IfAddrs ifs("osiSockDiscoverBroadcastAddresses");
    auto matches = [&](const ifaddrs *ifa) {
        return matchAny || inetOf(ifa->ifa_addr) == pMatchAddr->ia.sin_addr.s_addr;
    };

    bool found = false;
    for (const ifaddrs *ifa = ifs.list; ifa; ifa = ifa->ifa_next) {
        if (!isUpInet(ifa) || (ifa->ifa_flags & IFF_LOOPBACK) || !matches(ifa))
            continue;
        // An interface with neither a broadcast nor a peer address adds nothing and does not count
        // as found.
        if ((ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_broadaddr) {
            addNode(pList, inetOf(ifa->ifa_broadaddr));
            found = true;
        } else if ((ifa->ifa_flags & IFF_POINTOPOINT) && ifa->ifa_dstaddr) {
            addNode(pList, inetOf(ifa->ifa_dstaddr));
            found = true;
        }
    }
    if (found)
        return;

    // A machine (or network namespace) with only loopback still gets its servers and clients
    // talking: the loopback network's broadcast address reaches every socket bound to the port.
    for (const ifaddrs *ifa = ifs.list; ifa; ifa = ifa->ifa_next) {
        if (!isUpInet(ifa) || !(ifa->ifa_flags & IFF_LOOPBACK) || !matches(ifa))
            continue;
        in_addr_t mask = ifa->ifa_netmask ? inetOf(ifa->ifa_netmask) : htonl(0xff000000u);
        addNode(pList, inetOf(ifa->ifa_addr) | ~mask);
    }
}

osiSockAddr osiLocalAddr(SOCKET)
{
    osiSockAddr result;
    std::memset(&result, 0, sizeof result);
    result.ia.sin_family = AF_INET;
    result.ia.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    IfAddrs ifs("osiLocalAddr");
    // The first qualifying interface in getifaddrs order wins, and the port is left at 0.
    for (const ifaddrs *ifa = ifs.list; ifa; ifa = ifa->ifa_next) {
        if (isUpInet(ifa) && !(ifa->ifa_flags & IFF_LOOPBACK)) {
            result.ia.sin_addr.s_addr = inetOf(ifa->ifa_addr);
            break;
        }
    }
    return result;
}

} // extern "C"
