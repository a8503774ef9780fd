// The corrector board on the simulated bus: pexo0.0 registered at iocInit, the DAC write,
// records on the boards' registers and the pciPexo commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "busTestUtil.h"
#include "devBusMapped.h"
#include "devLibPCISim.h"
#include "drvPciPexo.h"
#include "drvUioPciGen.h"
#include "pciPexo.h"
#include "pexoTestIoc.h"

namespace {

// One IOC with the corrector board ("board") serves every test of the program, so a register
// written by one test is still there for the next.
class PexoEnv : public ::testing::Environment {
public:
    void TearDown() override { pexoIocStop(); }
    void SetUp() override { pexoIocStart("board"); }
};
// The environment is registered at static initialisation, before the tests run.
const auto *env = ::testing::AddGlobalTestEnvironment(new PexoEnv);

// BAR n of the simulated device at bus:00.0.
volatile epicsUInt8 *bar(unsigned bus, unsigned n)
{
    return static_cast<volatile epicsUInt8 *>(devPCISimBarMemory(bus, 0, 0, n));
}
// The corrector board sits at 04:00.0, and its BAR 0 is what pexo0.0 maps.
volatile epicsUInt8 *pexoMem() { return bar(4, 0); }

// A copy taken before a refused call lets the test show that nothing at all was written.
std::vector<epicsUInt8> snapshot(volatile epicsUInt8 *p, size_t n)
{
    return std::vector<epicsUInt8>(const_cast<epicsUInt8 *>(p), const_cast<epicsUInt8 *>(p) + n);
}

// Little-endian assembly: bytes 78 56 34 12 give 0x12345678. The top byte is widened before the
// shift so that a byte of 0x80 or more does not overflow int.
epicsUInt32 le32At(volatile epicsUInt8 *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<epicsUInt32>(p[3]) << 24;
}

// Formats with %p exactly as the driver's messages do, so the expected text matches.
std::string pointer(const volatile void *p)
{
    char s[32];
    std::snprintf(s, sizeof s, "%p", const_cast<void *>(p));
    return s;
}

// Before any pexoDump (every test runs in its own process under ctest; run together, this
// one comes first).
TEST(PexoShell, SetAdcRangeActsOnlyAfterTheBoardWasDumped)
{
    // 0x1000 bytes is the whole of the corrector board's BAR 0.
    auto before = snapshot(pexoMem(), 0x1000);
    EXPECT_EQ(-1, pexoSetAdcRange(0, 100));
    shell("pexoSetAdcRange 1 100");
    EXPECT_EQ(before, snapshot(pexoMem(), 0x1000));
}

TEST(PexoDriver, BoardRegisteredAtIocInit)
{
    DevBusMappedDev d = devBusMappedFind("pexo0.0");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(static_cast<volatile void *>(pexoMem()), d->baseAddr);
    const epicsPCIDevice *pci = drvUioPciGenFindDev("pexo0.0");
    ASSERT_NE(nullptr, pci);
    EXPECT_EQ(4u, pci->bus);
    // The driver maps BAR 0 only, so no pexo0.2 exists.
    EXPECT_EQ(nullptr, devBusMappedFind("pexo0.2"));
    // A successful start leaves no driver line in the log.
    EXPECT_EQ(std::string::npos, pexoIocStartLog().find("drvPciPexo")) << pexoIocStartLog();
}

TEST(PexoDriver, DacWriteAtTheChannelsOffset)
{
    // Channel 3 lies at 3 * 0x40 = 0xC0, with its low byte first.
    EXPECT_EQ(0, drvPciPexoVexaSetDAC(nullptr, 3, 0x12345678));
    volatile epicsUInt8 *m = pexoMem();
    EXPECT_EQ(0x78, m[0xC0]);
    EXPECT_EQ(0x56, m[0xC1]);
    EXPECT_EQ(0x34, m[0xC2]);
    EXPECT_EQ(0x12, m[0xC3]);
    // -1 is written as all ones at 15 * 0x40 = 0x3C0.
    EXPECT_EQ(0, drvPciPexoVexaSetDAC(nullptr, 15, -1));
    EXPECT_EQ(0xffffffffu, le32At(m + 15 * 0x40));

    auto before = snapshot(m, 0x1000);
    int card;
    struct Case {
        void *card;
        int channel;
    } refused[] = {{nullptr, 16}, {nullptr, -1}, {&card, 0}};
    for (const auto &c : refused)
        EXPECT_EQ(-1, drvPciPexoVexaSetDAC(c.card, c.channel, 5)) << c.channel;
    EXPECT_EQ(before, snapshot(m, 0x1000));
}

TEST(PexoDriver, ReportLevels)
{
    ErrlogCapture zero;
    pexo_report(0);
    EXPECT_EQ("drvPciPexo: Pseudo driver for PCIe PEXO\n", zero.text());
    ErrlogCapture one;
    pexo_report(1);
    // At level 1 the mapped base follows the header, and it is matched through pointer().
    EXPECT_EQ("drvPciPexo: Pseudo driver for PCIe PEXO\nPEXO PCI Device info:\n"
              "  Base Addr. mapped @" + pointer(pexoMem()) + "\n",
              one.text());
}

TEST(PexoRecords, RecordsReadAndWriteTheBoardsRegisters)
{
    // x0.* is the board at 01:00.0 (instance 0 after sorting), x1.* the one at 02:00.0.
    volatile epicsUInt8 *x00 = bar(1, 0), *x02 = bar(1, 2), *x12 = bar(2, 2);
    // le32 at offset 4: bytes 04 03 02 01 read as 0x01020304.
    x00[4] = 0x04;
    x00[5] = 0x03;
    x00[6] = 0x02;
    x00[7] = 0x01;
    processRecord("X0:REG");
    EXPECT_EQ(0x01020304, getLong("X0:REG"));

    // be16 at offset 8 puts the high byte first: ab, then cd.
    EXPECT_EQ(0, putLong("X1:REG", 0xabcd));
    EXPECT_EQ(0xab, x12[8]);
    EXPECT_EQ(0xcd, x12[9]);

    // The bo read its register at init (PINI leaves it alone) and writes only its bit.
    x12[0x10] = 0x0f;
    // MASK 0x10 sets only its bit, so 0x0f becomes 0x1f, and clearing it gives 0x0f back.
    EXPECT_EQ(0, putLong("X1:BIT", 1));
    EXPECT_EQ(0x1f, x12[0x10]);
    EXPECT_EQ(0, putLong("X1:BIT", 0));
    EXPECT_EQ(0x0f, x12[0x10]);

    // le16s: bytes fe ff read as the signed value -2, which shows in the raw RVAL.
    x02[0x20] = 0xfe;
    x02[0x21] = 0xff;
    processRecord("X0:ADC");
    EXPECT_EQ(-2, getLong("X0:ADC.RVAL"));

    // m8(16) reads 16 bytes, so the 18-character string comes back cut to its first 16.
    std::strcpy(const_cast<char *>(reinterpret_cast<volatile char *>(x02 + 0x100)), "pexo-test-board-01");
    processRecord("X0:ID");
    EXPECT_EQ("pexo-test-board-", getString("X0:ID"));

    // The ao on pexo0.0 reaches the same DAC register that drvPciPexoVexaSetDAC writes for channel
    // 3.
    EXPECT_EQ(0, putLong("PEXO:DAC3", 1234));
    EXPECT_EQ(1234u, le32At(pexoMem() + 0xC0));
}

TEST(PexoRecords, UnknownDeviceKeepsTheRecordOut)
{
    // PACT stays 1, so the record with the unknown device name never processes.
    EXPECT_EQ(1, getLong("BAD:REG.PACT"));
    EXPECT_NE(std::string::npos,
              pexoIocStartLog().find("PV: BAD:REG devLiBus (init_record) Illegal INP field"))
        << pexoIocStartLog();
}

TEST(PexoShell, DumpFindsTheBoardOnce)
{
    // Only the first dump prints the base; later ones print nothing and still return 0.
    auto first = shell("pexoDump");
    EXPECT_EQ("   Base Address. mapped @" + pointer(pexoMem()) + "\n", first.out);
    EXPECT_EQ("", first.log);
    EXPECT_EQ("", shell("pexoDump").out);
    EXPECT_EQ(0, pexoDump());
}

TEST(PexoShell, SetAdcRange)
{
    // The ADC range writes need a dump before them.
    ASSERT_EQ(0, pexoDump());
    volatile epicsUInt8 *m = pexoMem();
    shell("pexoSetAdcRange 15 30000000");
    // The range of channel n sits at 36 + 64 * n, so channel 15 is at 996. 30000000 is the largest
    // value accepted.
    EXPECT_EQ(30000000u, le32At(m + 996));
    EXPECT_EQ(0, pexoSetAdcRange(0, 0));
    EXPECT_EQ(0u, le32At(m + 36));
    auto before = snapshot(m, 0x1000);
    struct Case {
        int channel, value;
    } refused[] = {{15, 30000001}, {16, 1}, {-1, 1}, {0, -1}};
    for (const auto &c : refused)
        EXPECT_EQ(-1, pexoSetAdcRange(c.channel, c.value)) << c.channel << " " << c.value;
    EXPECT_EQ(before, snapshot(m, 0x1000));
}

// Fills 32 bytes at offset 0x800 of BAR 0 with 'A'..'H' and then bytes 8..31, and keeps their
// address as the number md is given.
class PexoMd : public ::testing::Test {
protected:
    void SetUp() override
    {
        m = pexoMem() + 0x800;
        for (int i = 0; i < 32; i++)
            m[i] = static_cast<epicsUInt8>(i < 8 ? 'A' + i : i);
        base = reinterpret_cast<unsigned long>(const_cast<epicsUInt8 *>(m));
    }
    std::string md(unsigned long at, int count, int size)
    {
        char cmd[96];
        std::snprintf(cmd, sizeof cmd, "md 0x%lx %d %d", at, count, size);
        return shell(cmd).out;
    }
    std::string addr(unsigned long a)
    {
        char s[32];
        // Each dump line starts on a new line with the address as eight hex digits.
        std::snprintf(s, sizeof s, "\n0x%08lx:", a);
        return s;
    }
    std::string word(int i)
    {
        char s[16];
        epicsUInt32 v;
        // Words are read in host order, as md prints them.
        std::memcpy(&v, const_cast<epicsUInt8 *>(m) + 4 * i, 4);
        std::snprintf(s, sizeof s, "  %08x", v);
        return s;
    }
    volatile epicsUInt8 *m = nullptr;
    unsigned long base = 0;
};

TEST_F(PexoMd, TwentyBytesOfWords)
{
    // 20 bytes as words: four on the first line with ASCII "ABCDEFGH" and eight dots; then one
    // word, three empty 10-character slots (30 spaces) and its four bytes as dots.
    std::string expected = addr(base) + word(0) + word(1) + word(2) + word(3) + "  ABCDEFGH........" +
                           addr(base + 16) + word(4) + std::string(30, ' ') + "  ....\n";
    EXPECT_EQ(expected, md(base, 20, 4));
    EXPECT_EQ(expected, md(base, 20, 3));  // any other size dumps words
    EXPECT_EQ(expected, md(base, 17, 4));  // rounded up to whole words
}

TEST_F(PexoMd, BytesAndHalfWords)
{
    // Bytes take 4 characters each, 16 to a line; the 13 missing ones leave 52 spaces.
    EXPECT_EQ(addr(base) + "  41  42  43" + std::string(13 * 4, ' ') + "  ABC\n", md(base, 3, 1));
    epicsUInt16 h0, h1;
    std::memcpy(&h0, const_cast<epicsUInt8 *>(m), 2);
    std::memcpy(&h1, const_cast<epicsUInt8 *>(m) + 2, 2);
    char items[32];
    std::snprintf(items, sizeof items, "  %04x  %04x", h0, h1);
    // Half-words take 6 characters each, 8 to a line; the 6 missing ones leave 36 spaces.
    EXPECT_EQ(addr(base) + items + std::string(6 * 6, ' ') + "  ABCD\n", md(base, 4, 2));
}

TEST_F(PexoMd, NothingToShowPrintsOnlyANewline)
{
    EXPECT_EQ("\n", md(base, 0, 4));
    EXPECT_EQ("\n", md(base, -5, 4));
    // ::md is the C function behind the shell command, not the fixture's helper.
    EXPECT_EQ(0, ::md(base, 0, 1));
}

TEST_F(PexoMd, StaysInsideTheMappedRegions)
{
    // The last word of BAR 0 is still accepted; a fifth byte, the first address past the end,
    // address 0 and address 16 are all refused.
    unsigned long end = reinterpret_cast<unsigned long>(const_cast<epicsUInt8 *>(pexoMem())) + 0x1000;
    EXPECT_EQ(addr(end - 4) + "  00000000" + std::string(30, ' ') + "  ....\n", md(end - 4, 4, 4));
    struct Case {
        unsigned long at;
        int count;
    } refused[] = {{end - 4, 5}, {end, 1}, {0, 16}, {16, 4}};
    for (const auto &c : refused) {
        std::string out = md(c.at, c.count, 4);
        EXPECT_NE(std::string::npos, out.find("is not inside a mapped device region")) << out;
    }
    // An argument that does not parse, or one that is missing, is reported instead of being
    // dumped.
    EXPECT_NE(std::string::npos, shell("md nonsense 4 4").out.find("\"nonsense\" is not an address"));
    EXPECT_NE(std::string::npos, shell("md").out.find("is not an address"));
}

} // namespace
