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

#include "vexaSkip.h"
#include "eipTestUtil.h"
#include "loopbackCapture.h"
#include "plcSim.h"
#include "testTemp.h"

namespace {

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string slurp(const std::string &file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool haveTshark()
{
    // `command -v` exits with 0 only when the shell finds tshark on the PATH, so any other status
    // means the test is skipped.
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

int run(const std::string &command)
{
    // Gives the command's exit code, or -1 when it did not exit normally, for example when a
    // signal killed it, so the EXPECT_EQ against 0 fails in that case too.
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The traffic to look at: start-up, reads and writes of each type, a combined request, a CIP
// error and the shut-down.
void session(const std::string &address)
{
    EIPConnection c{};
    ASSERT_TRUE(EIP_startup(&c, address.c_str(), ETHERIP_PORT, 0, 1000));
    const char *reads[] = {"Flag", "Small", "Count", "Level", "Temp", "Table[2]", "Bits",
                           "Name", "Axis[1].Pos", "Cfg.Limit", "Nope"};
    // Each read is sent whether or not it succeeds: "Nope" is expected to fail, and its error
    // reply is where the "Path segment error" looked for in the decode comes from.
    for (const char *t : reads) {
        Tag tag(t);
        EIP_read_tag(&c, tag.p, 1, nullptr, nullptr, nullptr);
    }
    Tag level("Level"), temp("Temp");
    Bytes four = hex("07 00 00 00");
    EXPECT_TRUE(EIP_write_tag(&c, level.p, T_CIP_DINT, 1, four.data(), nullptr, nullptr));
    // The write to Temp is expected to be refused, which puts a CIP error reply into the capture.
    EXPECT_FALSE(EIP_write_tag(&c, temp.p, T_CIP_DINT, 1, four.data(), nullptr, nullptr));

    // The combined request is built from the inside size outward: the two item sizes give the
    // Multiple Service size, which gives the Unconnected Send size, which sizes the SendRRData
    // buffer in the connection. Each make_ call then returns where the next, inner layer is
    // written.
    size_t m = CIP_MultiRequest_size(2, CIP_ReadData_size(level.p) + CIP_WriteData_size(level.p, T_CIP_DINT, 1));
    CN_USINT *p = EIP_make_SendRRData(&c, CM_Unconnected_Send_size(m));
    ASSERT_NE(p, nullptr);
    CN_USINT *multi = make_CM_Unconnected_Send(p, m, 0);
    prepare_CIP_MultiRequest(multi, 2);
    make_CIP_ReadData(CIP_MultiRequest_item(multi, 0, CIP_ReadData_size(level.p)), level.p, 1);
    make_CIP_WriteData(CIP_MultiRequest_item(multi, 1, CIP_WriteData_size(level.p, T_CIP_DINT, 1)),
                       level.p, T_CIP_DINT, 1, four.data());
    // The hand-built buffer is sent and its reply read directly, so the capture holds one Multiple
    // Service Packet carrying a read and a write of Level.
    ASSERT_TRUE(EIP_send_connection_buffer(&c));
    ASSERT_TRUE(EIP_read_connection_buffer(&c));
    EIP_shutdown(&c);
    EIP_free_connection_buffer(&c);
}

} // namespace

TEST(EipWire, CaptureDecodesWithoutMalformedPackets)
{
    if (!haveTshark())
        VEXA_SKIP("tshark is not installed (Debian package tshark)");
    plcsim::PlcSim sim;
    std::string error;
    ASSERT_TRUE(sim.tags.load(VEXA_TEST_DIR "/plc.tags", &error)) << error;
    ASSERT_TRUE(sim.start("127.45.3.1", ETHERIP_PORT, true, &error)) << error;

    Capture capture(sim.address(), ETHERIP_PORT);
    if (!capture.ok())
        VEXA_SKIP("cannot capture on loopback here (needs CAP_NET_RAW): " << strerror(errno));
    {
        // Verbosity -1 drops even level-0 messages, so the session prints nothing, and the
        // destructor restores the previous settings.
        EipOutput quiet(-1);
        session(sim.address());
    }
    // Gives the PLC's reply to the shut-down time to reach the loopback before the capture stops;
    // stopping early would leave the last exchange out of the decode.
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the PLC's last reply
    capture.stop();
    sim.stop();
    // A complete session yields well over 40 packets, so a smaller count means the capture missed
    // traffic.
    ASSERT_GT(capture.count(), 40u);

    VexaScratchDir dir("eipWire");
    const std::string pcap = dir.path() / "eip.pcap", log = dir.path() / "tshark.log";
    ASSERT_TRUE(capture.write(pcap));
    const std::string decoded = dir.path() / "decoded.txt";
    // `-d tcp.port==44818,enip` makes tshark decode that port as EtherNet/IP, and `-V` prints
    // every field, so warnings inside the packets appear in the text that is searched below.
    EXPECT_EQ(run("tshark -r " + pcap + " -V -d tcp.port==44818,enip >" + decoded + " 2>" + log), 0)
        << slurp(log);
    std::string text = slurp(decoded);

    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_EQ(text.find("[Expert Info (Error"), std::string::npos) << text;
    for (const char *expected : {"List Services", "Register Session", "Send RR Data",
                                 "Unregister Session", "Common Industrial Protocol",
                                 "Unconnected Send", "Multiple Service Packet",
                                 "Service (0x4c)", "Service (0x4d)", "Get Attribute Single",
                                 "Path segment error"})
        EXPECT_NE(text.find(expected), std::string::npos) << "no " << expected << " in\n" << text;
}
