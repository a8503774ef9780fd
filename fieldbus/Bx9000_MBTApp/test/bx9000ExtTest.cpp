// Register access and the watchdog functions against the coupler simulator: the chunks of an
// image exchange and of the output read-back, the size check, the identity, the link test,
// and the watchdog's time, type, reset and status with their failures reported.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bkSim.h"
#include "errlogCapture.h"

#include "Bx9000_MBT_Common.h"
#include "bx9000TestUtil.h"

namespace {

std::string simAddress(unsigned salt = 0)
{
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const size_t h = std::hash<std::string>()(name) + salt * 7919;
    return "127.53." + std::to_string(h % 250 + 1) + "." + std::to_string((h >> 8) % 250 + 2);
}

// Each test starts a simulator on port 502 at its own address, with the simulator's watchdog
// turned off, and opens and connects one link to it.
class CouplerLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        address = simAddress();
        MBT_NEED_PORT(address);
        std::string error;
        ASSERT_TRUE(sim.start(address, 502, &error)) << error;
        sim.setWatchdog(0);
        std::string name = "ext";
        link = MBT_Init(name.data(), address.data(), 502, 255);
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(MBT_Connect(link, 3), 0);
        // Clears the requests sent during connection, so each test sees only its own traffic.
        sim.clearRequests();
    }
    void TearDown() override
    {
        if (link)
            MBT_Release(link);
    }
    // Flattens each recorded request into function, start, read count, write start and write
    // count, so whole exchanges can be compared with literal tables.
    std::vector<std::vector<unsigned>> traffic()
    {
        std::vector<std::vector<unsigned>> out;
        for (const auto &r : sim.requests())
            out.push_back({r.function, r.start, r.readCount, r.writeStart, r.writeCount});
        return out;
    }
    bksim::CouplerSim sim;
    std::string address;
    ModBusTCP_Link link = nullptr;
};

using Traffic = std::vector<std::vector<unsigned>>;

} // namespace

TEST_F(CouplerLink, ImageExchangeChunks)
{
    struct {
        unsigned rOff, rCount, wOff, wCount;
        Traffic expected;
    } cases[] = {
        {0, 300, 0, 10, {{23, 0, 118, 0x800, 10}, {3, 118, 125, 0, 0}, {3, 243, 57, 0, 0}}},
        {0, 0, 0, 250, {{16, 0x800, 0, 0x800, 120}, {16, 0x878, 0, 0x878, 120}, {16, 0x8F0, 0, 0x8F0, 10}}},
        {0, 0, 0, 0, {}},
        {5, 118, 7, 118, {{23, 5, 118, 0x807, 118}}},
        {0, 125, 0, 0, {{3, 0, 125, 0, 0}}},
        {0, 0, 3, 120, {{16, 0x803, 0, 0x803, 120}}},
        {2, 1, 0, 121, {{23, 2, 1, 0x800, 118}, {16, 0x876, 0, 0x876, 3}}},
    };
    // Every word has a distinct value, so a word that lands at the wrong offset is caught.
    std::vector<unsigned short> in(1024), out(1024);
    for (unsigned i = 0; i < 1024; i++) {
        out[i] = static_cast<unsigned short>(0x4000 + i);
        sim.setInput(i, static_cast<uint16_t>(0x2000 + i));
    }
    for (const auto &c : cases) {
        sim.clearRequests();
        std::fill(in.begin(), in.end(), 0);
        EXPECT_EQ(Bx9000_MBT_Sync_Both_Image(link, c.rOff, c.rCount, in.data(), c.wOff, c.wCount,
                                             out.data(), 3),
                  0);
        EXPECT_EQ(traffic(), c.expected) << c.rCount << "/" << c.wCount;
        // Data land at the coupler's own word offsets on both sides.
        for (unsigned i = 0; i < c.rCount; i++)
            ASSERT_EQ(in[c.rOff + i], 0x2000 + c.rOff + i);
        // The word just before the read range stays 0, so nothing is written outside the requested
        // words.
        if (c.rOff)
            EXPECT_EQ(in[c.rOff - 1], 0);
        for (unsigned i = 0; i < c.wCount; i++)
            ASSERT_EQ(sim.output(c.wOff + i), 0x4000 + c.wOff + i);
    }
}

TEST_F(CouplerLink, ExchangeStopsAtTheFirstFailedChunk)
{
    std::vector<unsigned short> in(1024), out(1024, 7);
    sim.setFault(bksim::Fault::exception, 4);
    EXPECT_EQ(Bx9000_MBT_Sync_Both_Image(link, 0, 300, in.data(), 0, 300, out.data(), 3), -1);
    // After the first failed request, no further chunk is sent.
    EXPECT_EQ(sim.requests().size(), 1u);
}

// One request reads at most 125 words: a longer output image is read in chunks.
TEST_F(CouplerLink, OutputImageReadBackInChunks)
{
    for (unsigned i = 0; i < 300; i++)
        sim.setOutput(i, static_cast<uint16_t>(i * 3));
    std::vector<unsigned short> image(1024);
    ASSERT_EQ(Bx9000_MBT_Read_Output_Image(link, image.data(), 300, 3), 0);
    // Chunks of 125, 125 and 50 words, addressed at 0x800, 0x87D and 0x8FA.
    EXPECT_EQ(traffic(), (Traffic{{3, 0x800, 125, 0, 0}, {3, 0x87D, 125, 0, 0}, {3, 0x8FA, 50, 0, 0}}));
    for (unsigned i = 0; i < 300; i++)
        ASSERT_EQ(image[i], i * 3) << i;
    sim.setFault(bksim::Fault::exception, 2);
    // The failure text is printed only while Bx9000_DRV_DEBUG is set; it is reset so later tests
    // stay quiet.
    Bx9000_DRV_DEBUG = 1;
    StdoutToText text;
    EXPECT_EQ(Bx9000_MBT_Read_Output_Image(link, image.data(), 9, 3), -1);
    Bx9000_DRV_DEBUG = 0;
    EXPECT_EQ(text.text(), "Read first 9 words from output image of ext failed!\n"
                           "Error code 0x00000902, EXCPT PDU: Wrong Addr\n");
}

TEST_F(CouplerLink, ImageSizeVerification)
{
    sim.setSizes(128, 128, 2, 4);
    EXPECT_EQ(Bx9000_MBT_Verify_Image_Size(link, 128, 128, 2, 4, 3), 0);
    Bx9000_DRV_DEBUG = 1;
    StdoutToText text;
    // The first argument is compared with COMPLEX_OUT_IMG_BITS_MREG (112 is 0x70) and the fourth
    // with DIGITAL_IN_IMG_BITS_MREG.
    EXPECT_EQ(Bx9000_MBT_Verify_Image_Size(link, 112, 128, 2, 5, 3), -1);
    Bx9000_DRV_DEBUG = 0;
    EXPECT_EQ(text.text(), "Bx9000_MBT_Verify_Image_Size: COMPLEX_OUT_IMG_BITS_MREG was 0x00000080, not 0x00000070\n"
                           "Bx9000_MBT_Verify_Image_Size: DIGITAL_IN_IMG_BITS_MREG was 0x00000004, not 0x00000005\n");
    // All four are read even after a mismatch.
    EXPECT_EQ(sim.requests().size(), 8u);
    sim.setFault(bksim::Fault::exception, 2);
    EXPECT_EQ(Bx9000_MBT_Verify_Image_Size(link, 128, 128, 2, 4, 3), -1);
}

TEST_F(CouplerLink, IdentityTestAndReset)
{
    sim.setIdentity("BK9000 ABCDEFGH");
    struct {
        int size;
        int rc;
        const char *id;
    } cases[] = {
        {16, 0, "BK9000 ABCDEFG"}, {15, 0, "BK9000 ABCDEFG"}, {5, 0, "BK90"},
        {2, 0, ""},                {1, 0, ""},               {0, -1, "untouched"},
    };
    // The results match copying whole two-character registers that fit in size minus one: 16 and
    // 15 both give 14 characters, 5 gives 4, and 2 or 1 give an empty string. Size 0 is refused
    // and leaves the buffer untouched.
    for (const auto &c : cases) {
        char id[32] = "untouched";
        EXPECT_EQ(Bx9000_MBT_Read_Cplr_ID(link, id, c.size, 3), c.rc) << c.size;
        EXPECT_STREQ(id, c.id) << c.size;
    }
    // The first character of a register is its low byte.
    EXPECT_EQ(sim.reg(0x1000), ('K' << 8) | 'B');

    EXPECT_EQ(Bx9000_MBT_TestLink(link, 3), 0);
    EXPECT_EQ(Bx9000_MBT_Reset(link, 3), 0);
    // The reset is sent as Modbus function 8 with start 1.
    EXPECT_EQ(traffic().back(), (std::vector<unsigned>{8, 1, 0, 0, 0}));
    unsigned short w = 0x1234, r = 0;
    // A write followed by a read of the same register checks the round trip.
    EXPECT_EQ(Bx9000_MBT_Write_Cplr_MReg(link, BK_REG_WATCHDOG_TIMEOUT, &w, 3), 0);
    EXPECT_EQ(Bx9000_MBT_Read_Cplr_MReg(link, BK_REG_WATCHDOG_TIMEOUT, &r, 3), 0);
    EXPECT_EQ(r, 0x1234);
    sim.setFault(bksim::Fault::exception, 1);
    EXPECT_EQ(Bx9000_MBT_TestLink(link, 3), -1);
}

TEST_F(CouplerLink, WatchdogTimeAndType)
{
    {
        StdoutToText text;
        EXPECT_EQ(MBT_SetWatchdogTimeout(link, 1000), 0);
        EXPECT_EQ(text.text(), "Watchdog timeout is now 1000ms.\n\n");
    }
    EXPECT_EQ(sim.watchdogTimeout(), 1000);
    // The reset sequence, then the time.
    EXPECT_EQ(traffic(), (Traffic{{6, 0x1121, 0, 0x1121, 1}, {6, 0x1121, 0, 0x1121, 1}, {6, 0x1120, 0, 0x1120, 1}}));
    {
        StdoutToText text;
        EXPECT_EQ(MBT_DisableWatchdog(link), 0);
        EXPECT_EQ(text.text(), "Watchdog timeout is now disabled.\nCall BK_SetWatchdogTimeout() to enable.\n\n");
    }
    EXPECT_EQ(sim.watchdogTimeout(), 0);
    // 65536 does not fit the register: refused, nothing written, the watchdog stays as it was.
    sim.clearRequests();
    {
        ErrlogCapture log;
        StdoutToText text;
        // 65536 does not fit the 16-bit register, so it is refused before any request is sent,
        // with the reason going to errlog and nothing printed; 65535 is accepted.
        EXPECT_EQ(MBT_SetWatchdogTimeout(link, 65536), -1);
        EXPECT_EQ(text.text(), "");
        EXPECT_NE(log.text().find("MBT_SetWatchdogTimeout: Error setting timeout! 65536 ms is above"),
                  std::string::npos)
            << log.text();
    }
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(MBT_SetWatchdogTimeout(link, 65535), 0);
    EXPECT_EQ(sim.watchdogTimeout(), 65535);
    {
        StdoutToText text;
        EXPECT_EQ(MBT_SetWatchdogType(link, 5), 0);
        EXPECT_EQ(MBT_SetWatchdogType(link, 0), 0);
        EXPECT_EQ(text.text(), "Watchdog type is now R/W Telegram.\nWatchdog type is now Write Telegram.\n");
    }
    // The register holds the last type written.
    EXPECT_EQ(sim.reg(BK_REG_WATCHDOG_TYPE), 0);
}

TEST_F(CouplerLink, WatchdogStatusAndReset)
{
    sim.setWatchdog(50);
    // Polls until the simulator reports that its 50 ms watchdog has elapsed.
    ASSERT_TRUE(mbtWaitFor([&] { return sim.watchdogElapsed(); }));
    {
        StdoutToText text;
        // Returns 1 when elapsed; only the call with 1 as second argument prints the status,
        // giving a single line.
        EXPECT_EQ(MBT_CheckWatchdog(link, 0), 1);
        EXPECT_EQ(MBT_CheckWatchdog(link, 1), 1);
        EXPECT_EQ(text.text(), "Watchdog status is ELAPSED.\n");
    }
    sim.setWatchdog(0);
    // After the reset with the simulator watchdog off, the status reads 0.
    EXPECT_EQ(MBT_ResetWatchdog(link), 0);
    EXPECT_EQ(MBT_CheckWatchdog(link, 1), 0);
}

// A request that fails is reported as a failure, never as "OK" or as done.
TEST_F(CouplerLink, WatchdogFailuresAreReported)
{
    // With the link disconnected, every watchdog call fails and returns -1.
    MBT_Disconnect(link, 0);
    {
        StdoutToText text;
        EXPECT_EQ(MBT_CheckWatchdog(link, 0), -1);
        EXPECT_EQ(MBT_ResetWatchdog(link), -1);
        EXPECT_EQ(MBT_SetWatchdogType(link, 1), -1);
        const std::string out = text.text();
        EXPECT_EQ(out.find("Watchdog status is OK"), std::string::npos) << out;
        EXPECT_EQ(out.find("Watchdog type is now"), std::string::npos) << out;
        // The status is printed as unknown together with the connection error, never as OK.
        EXPECT_NE(out.find("Watchdog status is unknown"), std::string::npos) << out;
        EXPECT_NE(out.find("MBTC: No Connection"), std::string::npos) << out;
    }
    ErrlogCapture log;
    StdoutToText text;
    EXPECT_EQ(MBT_SetWatchdogTimeout(link, 1000), -1);
    EXPECT_EQ(text.text().find("Watchdog timeout is now"), std::string::npos);
    EXPECT_NE(log.text().find("MBT_SetWatchdogTimeout: Error setting timeout!"), std::string::npos);
}

TEST_F(CouplerLink, WatchdogOnCouplersByNameAndAddress)
{
    // By address: a temporary link of its own.
    std::string ip = address;
    // Passing an address makes the call open a temporary link to it.
    EXPECT_EQ(BK_SetWatchdogTimeout(ip.data(), 700), 0);
    EXPECT_EQ(sim.watchdogTimeout(), 700);
    EXPECT_EQ(BK_CheckWatchdog(ip.data(), 1), 0);
    EXPECT_EQ(BK_DisableWatchdog(ip.data()), 0);
    EXPECT_EQ(sim.watchdogTimeout(), 0);
    EXPECT_EQ(BK_SetWatchdogType(ip.data(), 1), 0);
    EXPECT_EQ(sim.reg(BK_REG_WATCHDOG_TYPE), 1);
    {
        StdoutToText text;
        EXPECT_EQ(BK_ResetWatchdog(ip.data()), 0);
        EXPECT_EQ(text.text(), "Watchdog status is OK.\n");
    }
    // No answer at an address, or no address at all: nothing to do.
    std::string nobody = simAddress(1);
    // An address where nobody answers and a null argument both return 0.
    EXPECT_EQ(BK_CheckWatchdog(nobody.data(), 0), 0);
    EXPECT_EQ(BK_CheckWatchdog(nullptr, 0), 0);

    // By the declared name: the coupler's own link, not connected here.
    ASSERT_EQ(bxAddCoupler("wdNamed", address, {"KL9010"}), 0);
    char name[] = "wdNamed";
    StdoutToText text;
    // A declared coupler's own link is used, and it is not connected here, so the call fails with
    // the connection error.
    EXPECT_EQ(BK_CheckWatchdog(name, 0), -1);
    EXPECT_NE(text.text().find("MBTC: No Connection"), std::string::npos);
}

TEST_F(CouplerLink, SelfTestOfTheClient)
{
    sim.setWatchdog(1500);
    std::string ip = address;
    StdoutToText text;
    EXPECT_EQ(MBT_Test(ip.data()), 0);
    EXPECT_EQ(text.text(), "Watchdog timeout is 1500ms!\n\nDisable Watchdog...\nWatchdog timeout is 0ms!\n"
                           "\nReset to default...");
    // The self test ends by resetting to the default, which leaves the simulator's timeout at 1000
    // ms; the printed text ends without a newline.
    EXPECT_EQ(sim.watchdogTimeout(), 1000);
}
