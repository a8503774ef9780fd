// The message output and its in-memory ring.
#include <string>

#include "capturedOutput.h"
#include "eipTestUtil.h"

TEST(EipPrintf, LevelDecidesWhatIsPrinted)
{
    struct Case {
        int verbosity, level;
        bool printed;
    } cases[] = {{1, 2, false}, {1, 1, true}, {10, 10, true}, {-1, 0, false}, {0, 0, true}};
    for (const auto &c : cases) {
        EipOutput out(c.verbosity);
        EIP_printf(c.level, "message %d", c.level);
        EXPECT_EQ(out.text(), c.printed ? "message " + std::to_string(c.level) : "")
            << "verbosity " << c.verbosity << ", level " << c.level;
    }
}

TEST(EipPrintf, GoesToStandardErrorWithoutTheRing)
{
    // The setting is global, so it is saved here and put back at the end for the tests that
    // follow.
    int saved = EIP_use_mem_string_file;
    EIP_use_mem_string_file = 0;
    vexaCaptureStderr();
    EIP_printf(0, "to stderr %d\n", 7);
    EXPECT_EQ(vexaGetCapturedStderr(), "to stderr 7\n");
    EIP_use_mem_string_file = saved;
}

TEST(EipHexdump, LinesOfSixteenBytes)
{
    EipOutput out(9);
    Bytes data(20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<CN_USINT>(0x41 + i);
    // 0x07 is not printable, so the text column shows it as '.'.
    data[1] = 0x07;
    EIP_hexdump(9, data.data(), static_cast<int>(data.size()));
    // The second line holds only 4 of 16 bytes; each missing byte takes 3 columns (" XX"), so 12 ×
    // 3 blanks keep the '-' aligned.
    std::string blanks(12 * 3, ' ');
    EXPECT_EQ(out.text(),
              "00000000 41 07 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 - A.CDEFGHIJKLMNOP\n"
              "00000010 51 52 53 54 " + blanks + "- QRST\n");
}

TEST(EipHexdump, NothingAboveVerbosityOrForNoData)
{
    EipOutput out(8);
    CN_USINT b[3] = {1, 2, 3};
    EIP_hexdump(9, b, 3);
    EIP_hexdump(8, b, 0);
    EXPECT_EQ(out.text(), "");
}

TEST(MemStringFile, KeepsTheNewestTextInOrder)
{
    EipOutput out;
    std::string expected;
    // 15729 lines of 200 bytes, about 3 MiB. The first nine characters of each line carry its
    // number, so the kept tail can be checked for both order and position.
    const size_t lines = 3 * 1048576 / 200 + 1;
    std::string line(199, 'x');
    line += '\n';
    std::string all;
    all.reserve(lines * 200);
    for (size_t i = 0; i < lines; ++i) {
        char tag[16];
        snprintf(tag, sizeof tag, "%09zu", i);
        std::string l = line;
        l.replace(0, 9, tag);
        msfAdd(l.data(), l.size());
        all += l;
    }
    std::string kept = out.text();
    // The ring keeps one byte less than msfBufferSize.
    ASSERT_EQ(kept.size(), msfBufferSize - 1);
    EXPECT_EQ(kept, all.substr(all.size() - (msfBufferSize - 1)));
    EXPECT_EQ(out.text(), "") << "a dump discards what it wrote";
}

TEST(MemStringFile, DumpOfEmptyRingPrintsNothing)
{
    EipOutput out;
    msfAdd("abc", 3);
    // A ring that held text and was cleared dumps nothing, like one that was never created.
    msfClear();
    char *buf = nullptr;
    size_t n = 0;
    FILE *f = open_memstream(&buf, &n);
    msfDump(f);
    fclose(f);
    EXPECT_EQ(n, 0u);
    free(buf);
}

TEST(MemStringFile, LongMessagesAreCutTo199Characters)
{
    EipOutput out;
    std::string text(300, 'y');
    EIP_printf(0, "%s", text.c_str());
    // The 300-character message keeps only its first 199 characters; the "!" that follows shows
    // exactly where the cut fell.
    msfPrintf("%s", "!");
    EXPECT_EQ(out.text(), std::string(199, 'y') + "!");
}

TEST(MemStringFile, TextLongerThanTheRingKeepsItsEnd)
{
    EipOutput out;
    // Text longer than the initial size is added in a single call; what is kept is exactly one
    // byte less than the ring, ending with the last character written.
    std::string big(msfInitialBufferSize + 10, 'a');
    big.back() = 'z';
    msfAdd(big.data(), big.size());
    std::string kept = out.text();
    EXPECT_EQ(kept.size(), msfBufferSize - 1);
    EXPECT_EQ(kept.back(), 'z');
}
