// The client against a Modbus/TCP server of python3-pymodbus: every function code reads and
// writes round trip, an exception reply is counted and keeps the link, a closing server is
// reported; tshark decodes a capture of the whole exchange without a malformed frame.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "ModBusTCPClnt.h"
#include "vexaSkip.h"
#include "loopbackCapture.h"
#include "mbtCodec.h"
#include "mbtTestUtil.h"
#include "testTemp.h"

namespace {

const char *kPython = "/usr/bin/python3";

bool havePymodbus()
{
    return system("/usr/bin/python3 -c 'import pymodbus.server' >/dev/null 2>&1") == 0;
}

std::string slurp(const std::string &file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run(const std::string &command)
{
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole conversation with the server; returns with the link closed by the server.
void session(MbtLink &link, const std::string &address, std::unique_ptr<MbtChild> &server)
{
    ASSERT_TRUE(mbtWaitFor([&] { return MBT_Connect(link, 1) == 0; }, 30))
        << "pymodbus server did not come up on " << address;

    // 3 and 16: holding registers.
    unsigned short w[8] = {0x0102, 0xA0B0, 0xFFFF, 0x8000};
    ASSERT_EQ(MBT_Function16(link, 10, 4, w, 3), 0);
    unsigned short r[8] = {};
    ASSERT_EQ(MBT_Function3(link, 10, 4, r, 3), 0);
    EXPECT_EQ(std::vector<unsigned short>(r, r + 4), std::vector<unsigned short>(w, w + 4));
    // 6 then 3.
    ASSERT_EQ(MBT_Function6(link, 20, 0x7E57, 3), 0);
    ASSERT_EQ(MBT_Function3(link, 20, 1, r, 3), 0);
    EXPECT_EQ(r[0], 0x7E57);
    // 4: input registers hold 0x1000 + n.
    ASSERT_EQ(MBT_Function4(link, 5, 3, r, 3), 0);
    EXPECT_EQ(r[0], 0x1005);
    EXPECT_EQ(r[2], 0x1007);
    // 23: the write lands before the read.
    unsigned short w23[2] = {0x1111, 0x2222};
    ASSERT_EQ(MBT_Function23(link, 30, 3, r, 31, 2, w23, 3), 0);
    EXPECT_EQ(r[1], 0x1111);
    EXPECT_EQ(r[2], 0x2222);
    // 5, 15 and 1: coils.
    ASSERT_EQ(MBT_Function5(link, 3, 1, 3), 0);
    unsigned char bits[2] = {0x05, 0x01};
    ASSERT_EQ(MBT_Function15(link, 8, 9, bits, 3), 0);
    unsigned char got[3] = {};
    ASSERT_EQ(MBT_Function1(link, 0, 17, got, 3), 0);
    EXPECT_EQ(got[0], 0x08);  // coil 3
    EXPECT_EQ(got[1], 0x05);  // coils 8 and 10
    EXPECT_EQ(got[2], 0x01);  // coil 16
    // 2: discrete input n is set when n is a multiple of 3.
    ASSERT_EQ(MBT_Function2(link, 0, 8, got, 3), 0);
    EXPECT_EQ(got[0], 0x49);
    // 8: return query data.
    unsigned short echo = 0;
    ASSERT_EQ(MBT_Function8(link, 0, 0xC0DE, &echo, 3), 0);
    EXPECT_EQ(echo, 0xC0DE);

    // An address beyond the server's registers: exception 2, link kept.
    EXPECT_EQ(MBT_Function3(link, 500, 2, r, 3), -1);
    unsigned err = 0, count = 0;
    MBT_GetLastErr(link, &err);
    MBT_GetRemoteErrCnt(link, &count);
    EXPECT_EQ(err, 0x0902u);
    EXPECT_EQ(count, 1u);
    int stat = -1;
    MBT_GetLinkStat(link, &stat);
    EXPECT_EQ(stat, MBT_LINK_CONNECTED);
    ASSERT_EQ(MBT_Function4(link, 0, 1, r, 3), 0);

    // The server goes away: the next request sees the closed connection.
    server.reset();
    EXPECT_EQ(MBT_Function4(link, 0, 1, r, 3), -1);
    MBT_GetLastErr(link, &err);
    EXPECT_TRUE(err == MBTC_ERR_READ_MBAP || err == MBTC_ERR_WRITE_SOCKET) << std::hex << err;
    MBT_GetLinkStat(link, &stat);
    EXPECT_EQ(stat, MBT_LINK_NOT_CONNECTED);
}

} // namespace

TEST(MbtPymodbus, EveryFunctionRoundTripsAndDecodesCleanly)
{
    if (!havePymodbus())
        VEXA_SKIP("python3-pymodbus is not installed");
    const std::string address = mbtTestAddress("pymodbus");
    MBT_NEED_PORT(address);
    Capture capture(address, 502);
    auto server = std::make_unique<MbtChild>(std::initializer_list<std::string>{
        kPython, MBT_PYMODBUS_SERVER, address, "502"});
    ASSERT_TRUE(server->ok());
    MbtLink link(address, 502, 1);
    session(link, address, server);
    capture.stop();

    if (system("command -v tshark >/dev/null 2>&1") != 0)
        VEXA_SKIP("tshark is not installed");
    if (!capture.ok())
        VEXA_SKIP("cannot capture on loopback here (needs CAP_NET_RAW)");
    VexaScratchDir dir("mbtWire");
    const std::string pcap = dir.path() / "mbt.pcap";
    ASSERT_TRUE(capture.write(pcap));
    const std::string all = dir.path() / "all.txt", mbtcp = dir.path() / "mbtcp.txt";
    EXPECT_EQ(run("tshark -r " + pcap + " -V >" + all + " 2>&1"), 0);
    EXPECT_EQ(run("tshark -r " + pcap + " -Y mbtcp -T fields -e mbtcp.trans_id -e modbus.func_code >" +
                  mbtcp + " 2>/dev/null"),
              0);
    const std::string text = slurp(all), frames = slurp(mbtcp);
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_EQ(text.find("[Expert Info (Error"), std::string::npos) << text;
    // A request and its reply for each of the 13 transactions before the server went away.
    std::istringstream lines(frames);
    std::string line;
    std::map<int, int> perTransaction;
    while (std::getline(lines, line))
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])))
            perTransaction[std::stoi(line)]++;
    for (int tid = 0; tid < 13; tid++)
        EXPECT_EQ(perTransaction[tid], 2) << "transaction " << tid << " in\n" << frames;
    for (const char *fc : {"\t1", "\t2", "\t3", "\t4", "\t5", "\t6", "\t8", "\t15", "\t16", "\t23"})
        EXPECT_NE(frames.find(std::string(fc) + "\n"), std::string::npos) << fc << " in\n" << frames;
}
