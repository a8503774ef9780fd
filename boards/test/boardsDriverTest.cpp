/* The board drivers against their simulations on the stand-in's VME bus. */
#include <gtest/gtest.h>

#include <bspSim.h>

#include <cmath>
#include <memory>

#include "boardSims.h"
#include "devLibVME.h"
#include "drvHy8413.h"
#include "drvIP231.h"
#include "drvIpac.h"
#include "drvRUMB.h"
#include "hy8413Cal.h"
#include "ip231Cal.h"

namespace {

/* Two carriers: 0 at A16 0x0000, 1 at 0x0400 (once per process). */
void carriers()
{
    // The lambda runs once per process, so each test can call carriers() without adding the same
    // carriers again. The result is kept and asserted on every call.
    static bool added = [] {
        return ipacAddXy9660("0x0000") == 0 && ipacAddHy8002("0x0400") == 0;
    }();
    ASSERT_TRUE(added);
}

// The driver calls take char *, so string literals are cast; the drivers are expected not to write
// through them.
char *cstr(const char *s) { return const_cast<char *>(s); }

} // namespace

TEST(DevLibVME, RegistersMapsAndProbes)
{
    // The region is 0x100 bytes at A24 0x700000. Registering that exact range must yield the
    // region's own local address.
    auto ram = bspSim::claimVme(0x39, 0x700000, 0x100);
    volatile void *local = nullptr;
    ASSERT_EQ(devRegisterAddress("a", atVMEA24, 0x700000, 0x100, &local), 0);
    EXPECT_EQ(reinterpret_cast<unsigned long>(local), ram->localAddress());
    volatile void *other = nullptr;
    // The range 0x7000F0 + 0x20 reaches past 0x700100 into the block just registered, which is an
    // overlap. At 0xFFFFF0 the same length runs past the 24-bit space.
    EXPECT_EQ(devRegisterAddress("b", atVMEA24, 0x7000F0, 0x20, &other), S_dev_addressOverlap);
    EXPECT_EQ(devRegisterAddress("c", atVMEA24, 0xFFFFF0, 0x20, &other), S_dev_badA24);
    EXPECT_EQ(devRegisterAddress("d", atLast, 0, 4, &other), S_dev_uknAddrType);
    uint32_t v = 0;
    ram->put32(0, 0x12345678);
    EXPECT_EQ(devReadProbe(4, local, &v), 0);
    volatile void *empty = nullptr;
    // Nothing is claimed at 0x710000. The address still translates, but a probe there finds no
    // device.
    ASSERT_EQ(devBusToLocalAddr(atVMEA24, 0x710000, &empty), 0);
    EXPECT_EQ(devReadProbe(4, empty, &v), S_dev_noDevice);
    // Unregistering needs the name the address was registered under.
    EXPECT_EQ(devUnregisterAddress(atVMEA24, 0x700000, "x"), S_dev_addressNotFound);
    EXPECT_EQ(devUnregisterAddress(atVMEA24, 0x700000, "a"), 0);
}

TEST(Ipac, ChecksAndValidatesModules)
{
    carriers();
    boardSim::Ip231 dac(0x0000, 2);
    boardSim::Hy8413 adc(0x0000, 3);
    EXPECT_EQ(ipmCheck(0, 2), 0);
    // The module was built with the default 16 channels, so its model is 0x34 and 0x33 doesn't
    // validate.
    EXPECT_EQ(ipmValidate(0, 2, 0xA3, 0x34), 0);
    EXPECT_EQ(ipmValidate(0, 2, 0xA3, 0x33), S_IPAC_badModule);
    EXPECT_EQ(ipmValidate(0, 3, 0x80, 0x8413), 0);
    // An empty slot is noModule, while slot 4 or carrier 7, which was never added, is badAddress.
    EXPECT_EQ(ipmCheck(0, 1), S_IPAC_noModule);
    EXPECT_EQ(ipmCheck(0, 4), S_IPAC_badAddress);
    EXPECT_EQ(ipmCheck(7, 0), S_IPAC_badAddress);
    EXPECT_EQ(ipacAddXy9660("0x123"), S_IPAC_badDriver);
    // The ID space lies 0x80 bytes past the I/O space, and this carrier maps no memory space.
    EXPECT_EQ(static_cast<char *>(ipmBaseAddr(0, 2, ipac_addrID)) - static_cast<char *>(ipmBaseAddr(0, 2, ipac_addrIO)), 0x80);
    EXPECT_EQ(ipmBaseAddr(0, 2, ipac_addrMem), nullptr);
}

TEST(Ip231, CreatesWritesCalibratedCountsAndRefusesWhatItMust)
{
    carriers();
    EXPECT_EQ(ip231GetByName(cstr("dac0")), nullptr);
    boardSim::Ip231 dac(0x0000, 0);
    boardSim::Ip231 dac8(0x0400, 1, 8);
    // An empty slot, an empty name and an unknown mode are each refused.
    EXPECT_EQ(ip231Create(cstr("dacX"), 0, 1, cstr("transparent")), -1);   // empty slot
    EXPECT_EQ(ip231Create(cstr(""), 0, 0, cstr("transparent")), -1);
    EXPECT_EQ(ip231Create(cstr("dac0"), 0, 0, cstr("sideways")), -1);
    ASSERT_EQ(ip231Create(cstr("dac0"), 0, 0, cstr("transparent")), 0);
    EXPECT_EQ(dac.reg(0x28), 0x0080);
    EXPECT_EQ(dac.reg(0x20), 0xFFFF);
    // A second card can't reuse a name or a slot already created.
    EXPECT_EQ(ip231Create(cstr("dac0"), 0, 2, cstr("transparent")), -1);
    EXPECT_EQ(ip231Create(cstr("dacY"), 0, 0, cstr("transparent")), -1);
    ASSERT_EQ(ip231Create(cstr("dac8"), 1, 1, cstr("simultaneous")), 0);

    IP231_ID card = ip231GetByName(cstr("dac0"));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(ip231GetByLocation(0, 0), card);
    EXPECT_EQ(card->num_chnl, 16u);
    for (unsigned ch : {0u, 3u, 15u}) {
        // For channel 3 (gain −320, offset 16), the slope is 1 − 320/262144 and the offset 4 + 40
        // = 44. Writing 1000 then stores trunc(998.78 + 44) = 1042.
        double slope = 1 + boardSim::ip231GainErr(ch) / 262144.0;
        double offset = boardSim::ip231OffsetErr(ch) * 0.25 - boardSim::ip231GainErr(ch) * 0.125;
        EXPECT_DOUBLE_EQ(card->adj_slope[ch], slope);
        EXPECT_DOUBLE_EQ(card->adj_offset[ch], offset);
        // Creation set every channel to mid-scale through the correction.
        EXPECT_EQ(dac.data(ch), ip231Correct(0x8000, slope, offset));
        ASSERT_EQ(ip231Write(card, uint16_t(ch), 1000), 0);
        EXPECT_EQ(dac.data(ch), uint16_t(std::trunc(1000 * slope + offset)));
        int back = 0;
        ASSERT_EQ(ip231Read(card, uint16_t(ch), &back), 0);
        // Reading back undoes the correction, but only to within one count because of the
        // truncation on write.
        EXPECT_NEAR(back, 1000, 1);
    }
    // Values past the 16-bit range are clamped to 0xFFFF or 0.
    ASSERT_EQ(ip231Write(card, 3, 70000), 0);
    EXPECT_EQ(dac.data(3), 0xFFFF);
    ASSERT_EQ(ip231Write(card, 3, -100), 0);
    EXPECT_EQ(dac.data(3), 0);
    EXPECT_EQ(ip231Write(card, 16, 1), -1);
    EXPECT_EQ(ip231Write(nullptr, 0, 1), -1);

    IP231_ID c8 = ip231GetByName(cstr("dac8"));
    ASSERT_NE(c8, nullptr);
    EXPECT_EQ(c8->num_chnl, 8u);
    uint16_t before = dac8.data(8);
    // The 8-channel card refuses channel 8 and leaves the register untouched, and it refuses a
    // read of channel 12 too.
    EXPECT_EQ(ip231Write(c8, 8, 1234), -1);
    EXPECT_EQ(dac8.data(8), before);
    int v;
    EXPECT_EQ(ip231Read(c8, 12, &v), -1);
    EXPECT_EQ(dac8.reg(0x22), 0xFFFF);
    ip231SimulTriggerByName(cstr("dac8"));
    EXPECT_EQ(dac8.reg(0x24), 0xFFFF);
}

TEST(Ip231, AModuleThatNeverGetsReadyFailsTheWriteAndFreesTheCard)
{
    carriers();
    boardSim::Ip231 dac(0x0000, 1);
    ASSERT_EQ(ip231Create(cstr("stuck"), 0, 1, cstr("transparent")), 0);
    IP231_ID card = ip231GetByName(cstr("stuck"));
    ASSERT_EQ(ip231Write(card, 5, 100), 0);
    uint16_t written = dac.data(5);
    // Only channel 5's ready bit is cleared. A write to it must give up after exactly
    // IP231_READY_POLLS status reads and leave the old data in place.
    dac.setReady(uint16_t(~(1u << 5)));
    unsigned long polls = dac.statusPolls();
    EXPECT_EQ(ip231Write(card, 5, 200), -1);
    EXPECT_EQ(dac.data(5), written);
    EXPECT_EQ(dac.statusPolls() - polls, unsigned(IP231_READY_POLLS));
    // The lock was given back: other channels and later writes go on.
    EXPECT_EQ(ip231Write(card, 4, 200), 0);
    dac.setReady(0xFFFF);
    EXPECT_EQ(ip231Write(card, 5, 200), 0);
}

TEST(Hy8413, ReadsEachChannelsOwnCalibrationWords)
{
    carriers();
    boardSim::Hy8413 adc(0x0400, 2);
    // Channel 9's words made unusable: two equal points.
    adc.setPageWord(2, 5 * 3 + 1, boardSim::hy8413CalWord(9, 0));
    ASSERT_EQ(ip8413Create("adc0", 1, 2, 0, 0), 0);
    IPADC_ID card = hytec_ipmGetByName("adc0");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->serialNo, 1234);
    EXPECT_EQ(card->cal_s.type, 2);
    EXPECT_EQ(card->cal_s.npts, 5);
    for (unsigned ch = 0; ch < 16; ++ch) {
        if (ch == 9)
            continue;
        SCOPED_TRACE(ch);
        for (unsigned j = 0; j < 5; ++j) {
            EXPECT_EQ(card->cal_s.chan_as[ch].gain_a[1][j], boardSim::hy8413CalWord(ch, j));
            // gain_a[1] holds the words as stored, and gain_a[0] holds them with bit 15 cleared.
            // For channel 2's point 3 that is 49102 and 49102 − 32768 = 16334.
            EXPECT_EQ(card->cal_s.chan_as[ch].gain_a[0][j], boardSim::hy8413CalWord(ch, j) & 0x7FFF);
        }
        EXPECT_EQ(card->cal_s.chan_as[ch].enb, 1);
        EXPECT_EQ(card->cal_s.chan_as[ch].init, 1);
    }
    EXPECT_EQ(card->cal_s.chan_as[9].enb, 0);
    EXPECT_EQ(card->cal_s.chan_as[9].init, 0);
    // Page 0 is back in the ID space, and the control registers are as initialised.
    EXPECT_EQ((adc.io(HY8413_ACR) >> 4) & 7, 0);
    EXPECT_EQ(adc.io(HY8413_CSR), 0x8000);

    // Slot 2 on carrier 1 is already taken. Creating at empty slot 3 reports the module check's
    // own status.
    EXPECT_EQ(ip8413Create("adc1", 1, 2, 0, 0), -1);   // place taken
    EXPECT_EQ(ip8413Create("adc0", 1, 3, 0, 0), S_IPAC_noModule);

    EXPECT_EQ(hytec_ipmCalEnb("adc0", 3, 0), 0);
    EXPECT_EQ(card->cal_s.chan_as[3].enb, 0);
    EXPECT_EQ(hytec_ipmCalEnb("adc0", 3, 1), 0);
    EXPECT_EQ(card->cal_s.chan_as[3].enb, 1);
    // Channel 16 and an unknown card name are both refused.
    EXPECT_EQ(hytec_ipmCalEnb("adc0", 16, 1), -1);
    EXPECT_EQ(hytec_ipmCalEnb("nope", 1, 1), -1);
}

TEST(Hy8413, CalibrationTypesDecideCreationAndSwitching)
{
    carriers();
    boardSim::Hy8413 bad(0x0000, 2, 3);
    // A calibration type of 3 makes creation fail, and the card is not registered.
    EXPECT_EQ(ip8413Create("bad", 0, 2, 0, 0), -1);
    EXPECT_EQ(hytec_ipmGetByName("bad"), nullptr);

    boardSim::Hy8413 none(0x0400, 0, 0);
    ASSERT_EQ(ip8413Create("none", 1, 0, 0x30000, 0), 0);
    IPADC_ID card = hytec_ipmGetByName("none");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->cal_s.enb, 0);
    EXPECT_EQ(none.io(HY8413_CLK), 3);
    // With calibration type 0, a single channel can't be enabled. Channel −1 is accepted, though,
    // and it sets channel 3's flag as well.
    EXPECT_EQ(hytec_ipmCalEnb("none", 3, 1), -1);
    EXPECT_EQ(card->cal_s.chan_as[3].enb, 0);
    EXPECT_EQ(hytec_ipmCalEnb("none", -1, 1), 0);
    EXPECT_EQ(card->cal_s.chan_as[3].enb, 1);
}

TEST(Hy8413, RegisterHelpers)
{
    carriers();
    boardSim::Hy8413 adc(0x0400, 3);
    volatile uint16_t *io = static_cast<volatile uint16_t *>(ipmBaseAddr(1, 3, ipac_addrIO));
    adc.setData(7, 0x4321);
    uint16_t v = 0;
    // The data word for channel 7 is read; channel 16 is out of range.
    EXPECT_EQ(drvHy8413_rd(io, 7, &v), 0);
    EXPECT_EQ(v, 0x4321);
    EXPECT_EQ(drvHy8413_rd(io, 16, &v), -1);
    adc.setIo(HY8413_ACR, 0x000C);
    // Setting the page changes only bits 4 to 6, so 0x000C becomes 0x002C; page 7 is refused.
    EXPECT_EQ(drvHy8413_wt_page(io, 2), 0);
    EXPECT_EQ(adc.io(HY8413_ACR), 0x002C);
    EXPECT_EQ(drvHy8413_wt_page(io, 7), -1);
    // Arming sets bit 15 and keeps the page bits.
    EXPECT_EQ(drvHy8413_ARM(io, 1), 0);
    EXPECT_EQ(adc.io(HY8413_ACR), 0x802C);
    // Clock rates above 15 are refused.
    EXPECT_EQ(drvHy8413_wt_clk_rate(io, 15), 0);
    EXPECT_EQ(drvHy8413_wt_clk_rate(io, 16), -1);
    EXPECT_EQ(drvHy8413_wt_clk_rate(io, 17), -1);
}

TEST(Rumb, ConfiguresInitialisesAndKeepsModeBits)
{
    boardSim::Rumb board(0x100000, 0x0203);
    board.setData(5, 3.25f);
    EXPECT_EQ(RUMB_config(0, 0x100000), 0);
    // Once card 0 is configured, the same card at another address and another card at the same
    // address are both refused. A block overlapping card 0's 0x100 bytes fails to map.
    EXPECT_EQ(RUMB_config(0, 0x200000), -1);
    EXPECT_EQ(RUMB_config(1, 0x100000), -1);
    EXPECT_EQ(RUMB_config(2, 0x100080), S_dev_addrMapFail);   // overlaps card 0's block
    // Configuration doesn't probe, so an address where nothing answers is accepted here.
    EXPECT_EQ(RUMB_config(3, 0x300000), 0);                   // nothing answers there
    // Init reports noDevice for card 3 but still brings up card 0. That card is marked present,
    // reset once, and its firmware is read through the mode bit.
    EXPECT_EQ(RUMB_init(), S_dev_noDevice);
    RUMB_ID c = RUMB_find(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->present, 1);
    EXPECT_EQ(RUMB_find(3)->present, 0);
    EXPECT_EQ(board.resets(), 1u);
    EXPECT_FLOAT_EQ(c->fw_version[0], float(0x0203));
    int version = 0;
    EXPECT_EQ(RUMB_version(0, &version), 0);
    EXPECT_EQ(version, 0x0203);
    EXPECT_EQ(RUMB_version(3, &version), -1);
    RUMB_MAP *map = nullptr;
    EXPECT_EQ(RUMB_get_adrs(0, &map), 0);
    EXPECT_EQ(map, c->pRUMB);

    // changeMode's second argument clears bits and its third sets them, so bits set earlier
    // survive.
    RUMB_changeMode(map, 0, RUMB_FAST_SCAN);
    RUMB_changeMode(map, 0, RUMB_FW_REV);
    EXPECT_EQ(board.reg(0xE4), uint32_t(RUMB_FAST_SCAN | RUMB_FW_REV));
    RUMB_changeMode(map, RUMB_FAST_SCAN, 0);
    EXPECT_EQ(board.reg(0xE4), uint32_t(RUMB_FW_REV));
    RUMB_resetMode(reinterpret_cast<unsigned long>(map));
    EXPECT_EQ(board.reg(0xE4), 0u);
}
