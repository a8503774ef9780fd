// A capture of the client talking to the simulated PLC, decoded by tshark: every EtherNet/IP
// and CIP message must decode without a malformed-packet warning.
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "eipTestUtil.h"
#include "plcSim.h"

extern char **environ;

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
    return system("command -v tshark >/dev/null 2>&1 && command -v dumpcap >/dev/null 2>&1") == 0;
}

pid_t spawn(const std::vector<std::string> &args, const std::string &out, const std::string &err)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int finish(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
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
        GTEST_SKIP() << "tshark and dumpcap are not installed (Debian package tshark)";
    plcsim::PlcSim sim;
    std::string error;
    ASSERT_TRUE(sim.tags.load(VEXA_TEST_DIR "/plc.tags", &error)) << error;
    ASSERT_TRUE(sim.start("127.45.3.1", ETHERIP_PORT, true, &error)) << error;

    char dir[] = "/tmp/eipWireXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string pcap = std::string(dir) + "/eip.pcapng", log = std::string(dir) + "/capture.log";
    // dumpcap captures (it starts at once, and is live when it says so); tshark decodes.
    pid_t capture = spawn({"dumpcap", "-q", "-i", "lo", "-f",
                           "host " + sim.address() + " and tcp port 44818", "-w", pcap},
                          "/dev/null", log);
    ASSERT_GT(capture, 0);
    bool capturing = false;
    for (int i = 0; i < 500 && !capturing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        capturing = slurp(log).find("Capturing on") != std::string::npos;
        int status;
        if (waitpid(capture, &status, WNOHANG) == capture) {
            std::string why = slurp(log);
            system(("rm -rf " + std::string(dir)).c_str());
            GTEST_SKIP() << "dumpcap cannot capture here: " << why;
        }
    }
    ASSERT_TRUE(capturing) << slurp(log);

    {
        EipOutput quiet(-1);
        session(sim.address());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // dumpcap drains what it has been handed
    kill(capture, SIGTERM);
    finish(capture);
    sim.stop();

    std::string decoded = std::string(dir) + "/decoded.txt";
    pid_t reader = spawn({"tshark", "-r", pcap, "-V", "-d", "tcp.port==44818,enip"}, decoded, log + ".read");
    ASSERT_GT(reader, 0);
    EXPECT_EQ(finish(reader), 0) << slurp(log + ".read");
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
