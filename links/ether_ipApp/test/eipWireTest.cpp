// A capture of the client talking to the simulated PLC, decoded by tshark: every EtherNet/IP
// and CIP message must decode without a malformed-packet warning. The test takes the packets
// off the loopback itself, so the capture holds the whole run however busy the machine is.
#include <atomic>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "eipTestUtil.h"
#include "plcSim.h"

namespace {

std::string slurp(const std::string &file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool haveTshark()
{
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

int run(const std::string &command)
{
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
    std::vector<Bytes> packets;
};

// The traffic to look at: start-up, reads and writes of each type, a combined request, a CIP
// error and the shut-down.
void session(const std::string &address)
{
    EIPConnection c{};
    ASSERT_TRUE(EIP_startup(&c, address.c_str(), ETHERIP_PORT, 0, 1000));
    const char *reads[] = {"Flag", "Small", "Count", "Level", "Temp", "Table[2]", "Bits",
                           "Name", "Axis[1].Pos", "Cfg.Limit", "Nope"};
    for (const char *t : reads) {
        Tag tag(t);
        EIP_read_tag(&c, tag.p, 1, nullptr, nullptr, nullptr);
    }
    Tag level("Level"), temp("Temp");
    Bytes four = hex("07 00 00 00");
    EXPECT_TRUE(EIP_write_tag(&c, level.p, T_CIP_DINT, 1, four.data(), nullptr, nullptr));
    EXPECT_FALSE(EIP_write_tag(&c, temp.p, T_CIP_DINT, 1, four.data(), nullptr, nullptr));

    size_t m = CIP_MultiRequest_size(2, CIP_ReadData_size(level.p) + CIP_WriteData_size(level.p, T_CIP_DINT, 1));
    CN_USINT *p = EIP_make_SendRRData(&c, CM_Unconnected_Send_size(m));
    ASSERT_NE(p, nullptr);
    CN_USINT *multi = make_CM_Unconnected_Send(p, m, 0);
    prepare_CIP_MultiRequest(multi, 2);
    make_CIP_ReadData(CIP_MultiRequest_item(multi, 0, CIP_ReadData_size(level.p)), level.p, 1);
    make_CIP_WriteData(CIP_MultiRequest_item(multi, 1, CIP_WriteData_size(level.p, T_CIP_DINT, 1)),
                       level.p, T_CIP_DINT, 1, four.data());
    ASSERT_TRUE(EIP_send_connection_buffer(&c));
    ASSERT_TRUE(EIP_read_connection_buffer(&c));
    EIP_shutdown(&c);
    EIP_free_connection_buffer(&c);
}

} // namespace

TEST(EipWire, CaptureDecodesWithoutMalformedPackets)
{
    if (!haveTshark())
        GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
    plcsim::PlcSim sim;
    std::string error;
    ASSERT_TRUE(sim.tags.load(VEXA_TEST_DIR "/plc.tags", &error)) << error;
    ASSERT_TRUE(sim.start("127.45.3.1", ETHERIP_PORT, true, &error)) << error;

    Capture capture(sim.address(), ETHERIP_PORT);
    if (!capture.ok())
        GTEST_SKIP() << "cannot capture on loopback here (needs CAP_NET_RAW): " << strerror(errno);
    {
        EipOutput quiet(-1);
        session(sim.address());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the PLC's last reply
    capture.stop();
    sim.stop();
    ASSERT_GT(capture.count(), 40u);

    char dir[] = "/tmp/eipWireXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string pcap = std::string(dir) + "/eip.pcap", log = std::string(dir) + "/tshark.log";
    ASSERT_TRUE(capture.write(pcap));
    std::string decoded = std::string(dir) + "/decoded.txt";
    EXPECT_EQ(run("tshark -r " + pcap + " -V -d tcp.port==44818,enip >" + decoded + " 2>" + log), 0)
        << slurp(log);
    std::string text = slurp(decoded);
    system(("rm -rf " + std::string(dir)).c_str());

    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_EQ(text.find("[Expert Info (Error"), std::string::npos) << text;
    for (const char *expected : {"List Services", "Register Session", "Send RR Data",
                                 "Unregister Session", "Common Industrial Protocol",
                                 "Unconnected Send", "Multiple Service Packet",
                                 "Service (0x4c)", "Service (0x4d)", "Get Attribute Single",
                                 "Path segment error"})
        EXPECT_NE(text.find(expected), std::string::npos) << "no " << expected << " in\n" << text;
}
