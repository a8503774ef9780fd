// VME64x CR/CSR access on the simulated crate: identity report, board search, address decoder
// and interrupt level programming.
#include <string>

#include <gtest/gtest.h>

#include <bsp/VME.h>
#include <bspSim.h>

#include "capturedOutput.h"
#include "mrfVme64x.h"
#include "simEvr.h"

namespace {

// Runs fn with standard output captured and returns the text that fn printed.
std::string out(const std::function<void()> &fn)
{
    vexaCaptureStdout();
    fn();
    return vexaGetCapturedStdout();
}

// Reads one byte of a slot's CR/CSR space: each slot's window starts at slot << 19, so slot 5 with
// offset 0x7FF83 is CR/CSR address 0x2FFF83. The address is mapped to a local pointer through the
// board support package and read with one volatile byte access.
uint8_t csrByte(unsigned slot, uint32_t off)
{
    unsigned long local;
    BSP_vme2local_adrs(VME_AM_CSR, (slot << 19) + off, &local);
    return *reinterpret_cast<volatile uint8_t *>(local);
}

TEST(Vme64x, CRShowPrintsTheBoardIdentity)
{
    simEvr::Card evr{simEvr::Vme{5, 0x300000}};
    std::string text = out([] { vmeCRShow(5); });
    // rfind with position 0 only matches at the start, so this checks the report opens with the
    // slot header.
    EXPECT_EQ(text.rfind("CR Area for Slot 5\n", 0), 0u) << text;
    EXPECT_NE(text.find("  Manufacturer's ID 00-0e-b2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Board ID 0x455246c8\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Start of USER_CSR: 0x07fb00\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Master XAM Capability: \n    0x"), std::string::npos);
    // Slot 6 holds no card, so each show routine prints its not-found line instead of a report.
    EXPECT_EQ(out([] { vmeCRShow(6); }), "No CR/CSR capable board in slot 6 found.\n");
    EXPECT_EQ(out([] { vmeCSRShow(6); }), "No VME64 CSR capable module in slot 6.\n");
    EXPECT_EQ(out([] { vmeUserCSRShow(6); }), "No VME64 CSR capable module in slot 6.\n");
    EXPECT_EQ(out([] { vmeCRShowSerialNo(6); }), "No VME64 CSR capable module in slot 6.\n");
    EXPECT_EQ(out([] { vmeCRShowSerialNo(5); }), "Board serial number: 00:0E:B2:00:01:05\n");
}

TEST(Vme64x, SearchSkipsUnlistedBoardsAndStopsAtTheLastSlot)
{
    // One board whose ID neither search accepts, one answering the EVG search in slot 4 and one
    // EVR in slot 9, so the EVR search from 0 must pass over slots 3 and 4.
    simEvr::Card other{simEvr::Vme{3, 0x200000, 0x12345678}};
    simEvr::Card evg{simEvr::Vme{4, 0x280000, 0x454700C8}};
    simEvr::Card evr{simEvr::Vme{9, 0x300000, 0x455246E6}};
    // id starts non-zero so the failed search below is seen to reset it to 0.
    uint32_t id = 1;
    EXPECT_EQ(mrfFindNextEVR(0, &id), 9);
    EXPECT_EQ(id, 0x455246E6u);
    EXPECT_EQ(mrfFindNextEVR(9, &id), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(mrfFindNextEVG(0, &id), 4);
    // A search starting from slot 21 finds nothing and returns 0.
    EXPECT_EQ(mrfFindNextEVR(21, &id), 0);
    EXPECT_EQ(mrfFindNextEVR(-1, &id), 0); // out of range as unsigned
}

TEST(Vme64x, DecoderAndInterruptLevel)
{
    simEvr::Card evr{simEvr::Vme{5, 0x300000}};
    // Function 8 is refused and function 2 accepted. Its decoder bytes sit 4 apart from 0x7FF63 +
    // 2 x 16, most significant byte first: 0x11 at the first, 0x44 at the fourth, 12 bytes on.
    EXPECT_EQ(vmeCSRWriteADER(5, 8, 0x11223344), -1);
    EXPECT_EQ(vmeCSRWriteADER(5, 2, 0x11223344), 0);
    EXPECT_EQ(csrByte(5, 0x7FF63 + 32), 0x11);
    EXPECT_EQ(csrByte(5, 0x7FF6F + 32), 0x44);
    EXPECT_EQ(vmeCSRWriteADER(6, 0, 0x11223344), -1); // empty slot

    // Level 8 is refused, level 3 is stored and then read back in the user CSR report.
    EXPECT_EQ(vmeCSRSetIrqLevel(5, 8), -1);
    EXPECT_EQ(vmeCSRSetIrqLevel(5, 3), 0);
    EXPECT_EQ(out([] { vmeUserCSRShow(5); }),
              "User CSR Area for Slot 5\n  Board serial number: 00:0E:B2:00:01:05\n  IRQ Level: 3\n");
    // Only a non-zero result is required for the empty slot, not a particular code.
    EXPECT_NE(vmeCSRSetIrqLevel(6, 3), 0);
}

TEST(Vme64x, ProbeReportsBusErrors)
{
    uint16_t v;
    // Slot 7 (CR/CSR base 0x380000) is probed before and after a card is placed there, so the same
    // probe first fails and then succeeds.
    EXPECT_NE(vmeCSRMemProbe(7u << 19, 0, 2, &v), 0);
    simEvr::Card evr{simEvr::Vme{7, 0x300000}};
    EXPECT_EQ(vmeCSRMemProbe(7u << 19, 0, 2, &v), 0);
}

} // namespace
