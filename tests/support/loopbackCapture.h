// Takes the TCP packets of one address and port off the loopback into a pcap file that
// tshark decodes, for the wire tests of the protocol clients. Needs CAP_NET_RAW; ok() says
// whether the capture could start.
#ifndef INC_loopbackCapture_H
#define INC_loopbackCapture_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Captures the loopback traffic to and from one address and TCP port, as a pcap file: every
// packet the kernel hands over, each once, with the Ethernet header loopback carries.
class Capture {
public:
    Capture(const std::string &address, uint16_t port) : port(port)
    {
        inet_pton(AF_INET, address.c_str(), &addr);
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd < 0)
            return;
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        // Other tests may share the loopback: a large queue, emptied all the time.
        int size = 16 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        reader = std::thread([this] {
            while (!stopping) {
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 20);
                drain();
            }
        });
    }
    ~Capture()
    {
        stop();
        if (fd >= 0)
            close(fd);
    }
    bool ok() const { return fd >= 0; }
    // Takes the rest of what the loopback delivered and ends the capture.
    void stop()
    {
        stopping = true;
        if (reader.joinable())
            reader.join();
        if (fd >= 0)
            drain();
    }

private:
    void drain()
    {
        unsigned char frame[70000];
        for (;;) {
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n <= 0)
                return;
            if (from.sll_pkttype == PACKET_OUTGOING || n < 14 + 20)
                continue;
            const unsigned char *ip = frame + 14;
            if ((frame[12] << 8 | frame[13]) != 0x0800 || ip[9] != IPPROTO_TCP)
                continue;
            size_t ihl = (ip[0] & 0x0F) * 4u;
            if (static_cast<size_t>(n) < 14 + ihl + 4)
                continue;
            uint32_t src, dst;
            std::memcpy(&src, ip + 12, 4);
            std::memcpy(&dst, ip + 16, 4);
            uint16_t sport = static_cast<uint16_t>(ip[ihl] << 8 | ip[ihl + 1]);
            uint16_t dport = static_cast<uint16_t>(ip[ihl + 2] << 8 | ip[ihl + 3]);
            if ((src == addr.s_addr && sport == port) || (dst == addr.s_addr && dport == port))
                packets.emplace_back(frame, frame + n);
        }
    }
public:
    size_t count() const { return packets.size(); }
    bool write(const std::string &file) const
    {
        FILE *f = fopen(file.c_str(), "wb");
        if (!f)
            return false;
        const uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1}; // Ethernet
        fwrite(header, sizeof header, 1, f);
        uint32_t usec = 0;
        for (const auto &p : packets) {
            uint32_t record[4] = {1, usec += 10, static_cast<uint32_t>(p.size()),
                                  static_cast<uint32_t>(p.size())};
            fwrite(record, sizeof record, 1, f);
            fwrite(p.data(), 1, p.size(), f);
        }
        return fclose(f) == 0;
    }

private:
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread reader;
    in_addr addr{};
    uint16_t port;
    std::vector<std::vector<unsigned char>> packets;
};

#endif
