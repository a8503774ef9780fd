// The PMC bridge's serial EEPROM through the simulated bridge: reads, writes, refusals, the
// bounded waits, and the fix-up of the subsystem IDs.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <unistd.h>

#include "capturedOutput.h"
#include "plx9080Eeprom.h"
#include "simEvr.h"
#include "testTemp.h"

namespace {

// The routine's return value together with everything it printed on each stream.
struct Out {
    int status;
    std::string out, err;
};

// Captures both streams around fn and returns its status with the two texts.
Out run(const std::function<int()> &fn)
{
    vexaCaptureStdout();
    vexaCaptureStderr();
    int s = fn();
    std::string o = vexaGetCapturedStdout();
    return {s, o, vexaGetCapturedStderr()};
}

class Plx : public ::testing::Test {
protected:
    // Each test gets a fresh bridge whose subsystem vendor and device IDs are still 0x10B5 and
    // 0x9030, the values the fixup treats as unprogrammed.
    simEvr::Card card{simEvr::Pmc{9, 0x9030, 0x10B5}}; // PLX defaults
};

TEST_F(Plx, FixupReportsThenFixesThenLeavesAlone)
{
    // Mode 0 only reports: the status is 0 and the EEPROM write count stays at 0.
    Out info = run([] { return evrEEPROMFixup(0, 0); });
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.err.find("> Informational mode only; EEPROM contents unmodified.\n"), std::string::npos);
    EXPECT_EQ(card.eeprom().writes(), 0u);

    // Mode 1 writes the EVR device ID into word 6 and the MRF vendor ID into word 7. Config dword
    // 0x2C then reads 0x10C81A3E, the device ID in the high half and the vendor in the low half.
    Out fix = run([] { return evrEEPROMFixup(0, 1); });
    EXPECT_EQ(fix.status, 0);
    EXPECT_NE(fix.err.find("\n> Sanity check passed...\n> Writing MRF id (0x1a3e) to EEPROM SSVID\n"
                           "> Writing EVR id (0x10c8) to EEPROM SSDID\n==> EEPROM successfully fixed\n"),
              std::string::npos) << fix.err;
    EXPECT_NE(fix.out.find("Subsytem vendor ID 0x10b5, device ID 0x9030\n"), std::string::npos) << fix.out;
    EXPECT_EQ(card.eeprom().word(6), 0x10C8);
    EXPECT_EQ(card.eeprom().word(7), 0x1A3E);
    // The reload made the bridge take the new IDs.
    EXPECT_EQ(card.pciDevice()->config(0x2C, 4), 0x10C81A3Eu);

    // A third run finds the IDs already programmed and returns 0 without writing.
    Out again = run([] { return evrEEPROMFixup(0, 1); });
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "EVR EEPROM Contents already OK, leaving now.\n");
}

TEST_F(Plx, FixupRefusesForeignIdsAndMissingBridges)
{
    // Word 6 now holds 0x1234, which matches neither the default nor the EVR ID, so the fixup
    // refuses with -1 and touches nothing.
    card.eeprom().setWord(6, 0x1234);
    Out r = run([] { return evrEEPROMFixup(0, 1); });
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "Subsystem vendor/device ID in EEPROM has already\n"
                     "been programmed: SSVID 0x10b5/SSDID 0x1234.\n"
                     "Is unit #0 really a PMC EVR?\n"
                     "==> Errors encountered; EEPROM UNCHANGED\n");
    // The fixture has only one bridge, so unit 1 is not found.
    Out none = run([] { return evrEEPROMFixup(1, 1); });
    EXPECT_EQ(none.status, -1);
    EXPECT_EQ(none.err, "NO PLX 9030 unit #1 found\nAre there 2 PMC EVRs?\n"
                        "==> Errors encountered; EEPROM UNCHANGED\n");
}

TEST_F(Plx, WriteReadAndRefusals)
{
    // Reads and writes are refused until init has run, so each test that uses them calls it first.
    ASSERT_EQ(run([] { return int(plx9080_ee_init(0, 9030, 66)); }).status, 0);
    // A successful write returns the value written, and the read returns the same word from the
    // EEPROM.
    EXPECT_EQ(plx9080_ee_write(20, 0xBEEF), 0xBEEF);
    EXPECT_EQ(plx9080_ee_read(20, nullptr), 0xBEEF);
    EXPECT_EQ(card.eeprom().word(20), 0xBEEF);
    // A value above 16 bits, address 256, and -1 (printed as 0xffffffff) are each refused with -1.
    struct Case {
        int address, value;
        const char *err;
    } cases[] = {{20, 0x10000, "Invalid data: 0x00010000\n"}, {256, 1, "Invalid address: 0x00000100\n"},
                 {-1, 1, "Invalid address: 0xffffffff\n"}};
    for (const Case &k : cases) {
        Out r = run([&] { return int(plx9080_ee_write(k.address, k.value)); });
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.err, k.err);
    }
    // Only the write at the top reached the EEPROM; none of the refused cases counted.
    EXPECT_EQ(card.eeprom().writes(), 1u);
    // Type 9054 is refused and the usage text is printed.
    Out bad = run([] { return int(plx9080_ee_init(0, 9054, 66)); });
    EXPECT_EQ(bad.status, -1);
    EXPECT_EQ(bad.err.rfind("Unknown PLX type 9054\nUsage: plx9080_ee_init(", 0), 0u) << bad.err;
}

TEST_F(Plx, FileWithTooManyWordsIsRefusedBeforeWriting)
{
    ASSERT_EQ(run([] { return int(plx9080_ee_init(0, 9030, 66)); }).status, 0);
    VexaScratchDir scratch("plx9080EepromTest");
    const std::string name = scratch.path() / "ee.txt";
    FILE *f = std::fopen(name.c_str(), "w");
    // 257 numbered lines, one more than the file writer accepts, so the whole file is refused
    // before any word is written.
    for (int i = 0; i < 257; ++i)
        std::fprintf(f, "0x%04x  word %d\n", i, i);
    std::fclose(f);
    Out r = run([&] { return int(plx9080_ee_write_from_file(const_cast<char *>(name.c_str()))); });
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "Too many values in file\n");
    EXPECT_EQ(card.eeprom().writes(), 0u);

    f = std::fopen(name.c_str(), "w");
    // Text after a value on a line is ignored, so this file writes words 0 and 1.
    std::fprintf(f, "0x1111\n0x2222 trailing text\n");
    std::fclose(f);
    EXPECT_EQ(run([&] { return int(plx9080_ee_write_from_file(const_cast<char *>(name.c_str()))); }).status, 0);
    EXPECT_EQ(card.eeprom().word(0), 0x1111);
    EXPECT_EQ(card.eeprom().word(1), 0x2222);
}

TEST_F(Plx, AnEepromThatNeverGetsReadyOrReloadsIsReported)
{
    // With the EEPROM always busy, the fixup's bounded wait gives up after its checks have passed,
    // so it reports a write error and a possibly corrupted EEPROM.
    card.eeprom().stuckBusy = true;
    Out r = run([] { return evrEEPROMFixup(0, 1); });
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.err.find("EEPROM never became ready\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("FAILED -- write error\n==> Errors encountered; EEPROM POSSIBLY CORRUPTED\n"),
              std::string::npos) << r.err;

    card.eeprom().stuckBusy = false;
    // With the reload never completing, plx9080_ee_reload gives up and returns -1 with its
    // message.
    card.eeprom().stuckReload = true;
    ASSERT_EQ(run([] { return int(plx9080_ee_init(0, 9030, 66)); }).status, 0);
    Out rl = run([] { return int(plx9080_ee_reload()); });
    EXPECT_EQ(rl.status, -1);
    EXPECT_EQ(rl.err, "plx9080_ee_reload: bridge never finished its reload\n");
}

TEST(PlxNone, ReadsWithoutInitAreRefused)
{
    // A plain test with no fixture card and no init: the read is refused with -1.
    Out r = run([] { return int(plx9080_ee_read(0, nullptr)); });
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, "plx9080_ee_init() not executed\n");
}

} // namespace
