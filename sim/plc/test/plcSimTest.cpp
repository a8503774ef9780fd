// The simulated PLC on its own: tag definitions, and its answers byte by byte.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "plcSim.h"
#include "testTemp.h"

using namespace plcsim;

namespace {

// Test shorthand for hexBytes.
Bytes hex(const std::string &text)
{
    return hexBytes(text);
}

// Formats bytes as upper-case two-digit hex separated by single spaces, the same layout the
// expected strings use. buf holds " XX" plus the terminator.
std::string text(const Bytes &b)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

// Builds a 24-byte encapsulation header as hex text: command, length, session, four zero status
// bytes, eight context bytes and four option bytes. The result lives in one static string, so each
// call overwrites the previous one, and the pointer must be used before the next call.
const char *header(const char *command, const char *length, const char *session = "00 00 00 00")
{
    static std::string h;
    h = std::string(command) + " " + length + " " + session + " 00 00 00 00 46 75 6E 73 74 75 66 66 00 00 00 00";
    return h.c_str();
}

// A SendRRData request or reply around a CIP message.
Bytes rr(const std::string &cip, const char *session = "01 10 00 00", uint32_t status = 0)
{
    // After the 24-byte header, m holds the interface handle, the timeout, an item count of 2 at
    // byte 30, a null address item, and a B2 data item whose length is at byte 38. The CIP message
    // starts at byte 40.
    Bytes c = hex(cip);
    Bytes m = hex(std::string("6F 00 00 00 ") + session + " 00 00 00 00 46 75 6E 73 74 75 66 66 00 00 00 00 "
                  "00 00 00 00 00 00 02 00 00 00 00 00 B2 00 00 00");
    // Only the low byte of each length and of status is written, so c must stay at or below 239
    // bytes for c.size() + 16 to fit one byte. The 16 counts the item bytes that follow the header
    // and come before the CIP message.
    m[2] = static_cast<uint8_t>(c.size() + 16);
    m[8] = static_cast<uint8_t>(status);
    m[38] = static_cast<uint8_t>(c.size());
    m.insert(m.end(), c.begin(), c.end());
    return m;
}

// The CIP message of a routed request to slot 0.
std::string routed(const std::string &embedded)
{
    // Wraps embedded in the routed-request layout: a two-byte size, the message, a pad byte when
    // its length is odd, then a one-word route path to port 1, slot 0. For example, a 12-byte
    // message gets size "0C 00" and no pad.
    Bytes e = hex(embedded);
    char size[8];
    snprintf(size, sizeof size, "%02X 00", static_cast<unsigned>(e.size()));
    return "52 02 20 06 24 01 0A F0 " + std::string(size) + " " + embedded +
           (e.size() & 1 ? " 00" : "") + " 01 00 01 00";
}

class PlcSimHandle : public testing::Test {
protected:
    PlcSim sim;
    uint32_t session = 0;
    // Loads five tags, then registers a session with protocol version 1. The simulator hands out
    // 0x1001 first, which is the default session that rr puts in every later request.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(sim.tags.loadText("Level DINT = 42\n"
                                      "Temp REAL = 1.5\n"
                                      "Name STRING = \"ab\"\n"
                                      "Bits BOOL[40] = 5 1\n"
                                      "Count INT[3] = 1 2 3\n",
                                      &error))
            << error;
        bool close;
        sim.handle(hex(header("65 00", "04 00") + std::string(" 01 00 00 00")), &session, &close);
        ASSERT_EQ(session, 0x1001u);
    }
    // session is passed by pointer so that a register request can change the handle used by later
    // asks.
    Bytes ask(const Bytes &req)
    {
        bool close = false;
        return sim.handle(req, &session, &close);
    }
};

} // namespace

TEST(PlcTags, Definitions)
{
    // Rows with ok false or a null name only check the return value and whether error was filled.
    struct Case {
        const char *line;
        bool ok;
        const char *name;
        uint16_t type;
        size_t count;
        const char *data;
    } cases[] = {
        {"Flag BOOL = 1", true, "Flag", BOOL, 1, "01"},
        {"S SINT = -5", true, "S", SINT, 1, "FB"},
        {"I INT[2] = -2, 3", true, "I", INT, 2, "FE FF 03 00"},
        {"D DINT = 0x10", true, "D", DINT, 1, "10 00 00 00"},
        {"R REAL = 1.5", true, "R", REAL, 1, "00 00 C0 3F"},
        {"B BOOL[33] = 1 2", true, "B", BITS, 2, "01 00 00 00 02 00 00 00"},
        {"A[1].Pos REAL", true, "A[1].Pos", REAL, 1, "00 00 00 00"},
        {"U STRUCT(0x1234) = 01 02", true, "U", STRUCT, 1, "01 02"},
        {"  # comment", true, nullptr, 0, 0, ""},
        {"", true, nullptr, 0, 0, ""},
        {"X FLOAT", false, nullptr, 0, 0, ""},
        {"X DINT[0]", false, nullptr, 0, 0, ""},
        {"X DINT[2", false, nullptr, 0, 0, ""},
        {"X DINT = 1 2", false, nullptr, 0, 0, ""},
        {"X DINT = one", false, nullptr, 0, 0, ""},
        {"X STRING = unquoted", false, nullptr, 0, 0, ""},
        {"X", false, nullptr, 0, 0, ""},
        {"X STRUCT(1)", false, nullptr, 0, 0, ""},
    };
    // A fresh table for each row keeps rows from seeing each other's tags.
    for (const auto &c : cases) {
        TagTable t;
        std::string error;
        EXPECT_EQ(t.define(c.line, &error), c.ok) << c.line;
        // define leaves error untouched on success, so an empty error must match ok.
        EXPECT_EQ(error.empty(), c.ok) << c.line << ": " << error;
        if (!c.name)
            continue;
        Tag tag;
        ASSERT_TRUE(t.get(c.name, &tag)) << c.line;
        EXPECT_EQ(tag.type, c.type) << c.line;
        EXPECT_EQ(tag.count, c.count) << c.line;
        EXPECT_EQ(text(tag.data), c.data) << c.line;
    }
}

TEST(PlcTags, FileErrorsNameTheLine)
{
    TagTable t;
    std::string error;
    EXPECT_FALSE(t.loadText("A DINT\nB WORD\n", &error));
    EXPECT_EQ(error, "line 2: unknown type 'WORD'");
    EXPECT_FALSE(t.load("/nonexistent/plc.tags", &error));
    EXPECT_EQ(error, "cannot open '/nonexistent/plc.tags'");
}

TEST(PlcTags, StringValues)
{
    TagTable t;
    std::string error;
    ASSERT_TRUE(t.define("N STRING = \"hi\"", &error)) << error;
    Tag tag;
    ASSERT_TRUE(t.get("N", &tag));
    // 4 length bytes plus 82 characters.
    ASSERT_EQ(tag.data.size(), 86u);
    EXPECT_EQ(text(Bytes(tag.data.begin(), tag.data.begin() + 6)), "02 00 00 00 68 69");
    // 83 characters is one more than the capacity.
    EXPECT_FALSE(t.set("N", "\"" + std::string(83, 'x') + "\"", &error));
    EXPECT_FALSE(t.set("Missing", "1", &error));
    EXPECT_EQ(error, "no tag 'Missing'");
}

// The "register" row gets 0x1002 because SetUp already took 0x1001. The "unknown command" row then
// sends that new handle.
TEST_F(PlcSimHandle, SessionCommands)
{
    struct Case {
        const char *what;
        std::string request, reply;
    } cases[] = {
        {"list services", header("04 00", "00 00"),
         header("04 00", "1A 00") + std::string(" 01 00 00 01 14 00 01 00 20 01 43 6F 6D 6D 75 6E 69 63 "
                                                 "61 74 69 6F 6E 73 00 00")},
        {"register", header("65 00", "04 00") + std::string(" 01 00 00 00"),
         header("65 00", "04 00", "02 10 00 00") + std::string(" 01 00 00 00")},
        {"register, wrong version", header("65 00", "04 00") + std::string(" 02 00 00 00"),
         "65 00 04 00 00 00 00 00 69 00 00 00 46 75 6E 73 74 75 66 66 00 00 00 00 02 00 00 00"},
        {"unknown command", header("63 00", "00 00", "02 10 00 00"),
         "63 00 00 00 02 10 00 00 01 00 00 00 46 75 6E 73 74 75 66 66 00 00 00 00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text(ask(hex(c.request))), text(hex(c.reply))) << c.what;
}

TEST_F(PlcSimHandle, SendRRDataNeedsTheSessionAndGoodItems)
{
    // Session 0x99 was never registered, so the reply echoes it with an error status in bytes
    // 8..11.
    Bytes wrong = rr("0E 03 20 01 24 01 30 01", "99 00 00 00");
    Bytes reply = ask(wrong);
    EXPECT_EQ(text(Bytes(reply.begin(), reply.begin() + 12)), "6F 00 00 00 99 00 00 00 64 00 00 00");
    Bytes bad = rr("0E 03 20 01 24 01 30 01");
    bad[30] = 1; // one item
    reply = ask(bad);
    EXPECT_EQ(text(Bytes(reply.begin(), reply.begin() + 12)), "6F 00 00 00 01 10 00 00 03 00 00 00");
}

TEST_F(PlcSimHandle, CipReplies)
{
    struct Case {
        const char *what;
        std::string request, reply;
    } cases[] = {
        {"vendor", "0E 03 20 01 24 01 30 01", "8E 00 00 00 01 00"},
        {"revision", "0E 03 20 01 24 01 30 04", "8E 00 00 00 03 01"},
        {"name", "0E 03 20 01 24 01 30 07", "8E 00 00 00 0B 31 37 35 36 2D 45 4E 42 54 2F 41"},
        {"no such attribute", "0E 03 20 01 24 01 30 09", "8E 00 14 00"},
        {"read DINT", routed("4C 04 91 05 4C 65 76 65 6C 00 01 00"), "CC 00 00 00 C4 00 2A 00 00 00"},
        {"read REAL", routed("4C 03 91 04 54 65 6D 70 01 00"), "CC 00 00 00 CA 00 00 00 C0 3F"},
        {"read INT[1..2]", routed("4C 05 91 05 43 6F 75 6E 74 00 28 01 02 00"),
         "CC 00 00 00 C3 00 02 00 03 00"},
        {"read past the end", routed("4C 05 91 05 43 6F 75 6E 74 00 28 02 02 00"), "CC 00 FF 01 05 21"},
        {"read BITS word 1", routed("4C 04 91 04 42 69 74 73 28 01 01 00"),
         "CC 00 00 00 D3 00 01 00 00 00"},
        {"unknown tag", routed("4C 03 91 04 4E 6F 70 65 01 00"), "CC 00 04 00"},
        {"write DINT", routed("4D 04 91 05 4C 65 76 65 6C 00 C4 00 01 00 07 00 00 00"), "CD 00 00 00"},
        {"write, wrong type", routed("4D 04 91 05 4C 65 76 65 6C 00 CA 00 01 00 07 00 00 00"),
         "CD 00 FF 01 07 21"},
        {"write, too little data", routed("4D 04 91 05 4C 65 76 65 6C 00 C4 00 01 00 07 00"), "CD 00 13 00"},
        {"write STRING, too little data", routed("4D 03 91 04 4E 61 6D 65 A0 02 CE 0F 01 00 01 00 00 00 7A"),
         "CD 00 13 00"},
        {"unsupported service", routed("4B 03 91 04 54 65 6D 70"), "CB 00 08 00"},
        // Level was written above.
        {"multiple service", routed("0A 02 20 02 24 01 02 00 06 00 12 00 "
                                    "4C 04 91 05 4C 65 76 65 6C 00 01 00 "
                                    "4C 03 91 04 54 65 6D 70 01 00"),
         "8A 00 00 00 02 00 06 00 10 00 CC 00 00 00 C4 00 07 00 00 00 CC 00 00 00 CA 00 00 00 C0 3F"},
        {"multiple service, one fails", routed("0A 02 20 02 24 01 02 00 06 00 12 00 "
                                               "4C 04 91 05 4C 65 76 65 6C 00 01 00 "
                                               "4C 03 91 04 4E 6F 70 65 01 00"),
         "8A 00 1E 00 02 00 06 00 10 00 CC 00 00 00 C4 00 07 00 00 00 CC 00 04 00"},
        {"multiple service, offsets past the end",
         routed("0A 02 20 02 24 01 02 00 06 00 40 00 4C 03 91 04 54 65 6D 70 01 00"), "8A 00 13 00"},
        {"wrong slot", "52 02 20 06 24 01 0A F0 0A 00 4C 03 91 04 54 65 6D 70 01 00 01 00 01 03",
         "D2 00 01 01 04 02"},
        {"route path runs short", "52 02 20 06 24 01 0A F0 0A 00 4C 03 91 04 54 65 6D 70 01 00 01 00",
         "D2 00 13 00"},
    };
    // All rows share one simulator and run in order. The DINT write of 7 is therefore what the
    // later multiple-service rows read back. Replies are compared from byte 40 on, the CIP part
    // only.
    for (const auto &c : cases) {
        Bytes reply = ask(rr(c.request));
        ASSERT_GE(reply.size(), 40u) << c.what;
        EXPECT_EQ(text(Bytes(reply.begin() + 40, reply.end())), text(hex(c.reply))) << c.what;
    }
    // The wrong-type write and the too-short write must have left Level at 7, the value from the
    // good write.
    Tag level;
    ASSERT_TRUE(sim.tags.get("Level", &level));
    EXPECT_EQ(text(level.data), "07 00 00 00") << "only the good write changed it";
}

TEST_F(PlcSimHandle, WholeStringWrite)
{
    // A length of 3 followed by 82 data bytes (3 characters plus 79 zeros) fills all 86 bytes of
    // the STRING. The shorter STRING write in CipReplies is refused.
    std::string data = "4D 03 91 04 4E 61 6D 65 A0 02 CE 0F 01 00 03 00 00 00 78 79 7A";
    for (int i = 0; i < 79; ++i)
        data += " 00";
    Bytes reply = ask(rr(routed(data)));
    EXPECT_EQ(text(Bytes(reply.begin() + 40, reply.end())), "CD 00 00 00");
    Tag name;
    ASSERT_TRUE(sim.tags.get("Name", &name));
    EXPECT_EQ(text(Bytes(name.data.begin(), name.data.begin() + 7)), "03 00 00 00 78 79 7A");
}

TEST(PlcSimProgram, ServesAndTakesConsoleCommands)
{
    // The scratch directory holds a one-line tag file for the program.
    VexaScratchDir dir("plcSimTest");
    const std::string file = dir.write("plc.tags", "Level DINT = 42\n");
    // The console commands are piped in on stdin. quit ends the program so that pclose can report
    // its exit status, and 2>&1 lets the stderr messages be searched too.
    std::string cmd = std::string("printf 'set Level 7\\nget Level\\nget Nope\\nfault bogus\\nquit\\n' | ") +
                      PLCSIM_PROGRAM + " -a 127.46.0.1 -p 0 -s 2 " + file + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    // Exit status 0 is expected even though two commands failed, so console errors are only
    // reported.
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_NE(out.find("plcSim: listening on 127.46.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find("controller in slot 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Level type 0x00C4 count 1: 07 00 00 00\n"), std::string::npos) << out;
    EXPECT_NE(out.find("plcSim: no tag 'Nope'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("plcSim: fault: unknown fault 'bogus'\n"), std::string::npos) << out;
}

TEST(PlcSimProgram, BadTagFileIsReported)
{
    // stderr is merged into the output. The expected output is exactly one error line, with a
    // non-zero exit.
    std::string cmd = std::string(PLCSIM_PROGRAM) + " -a 127.46.0.2 /nonexistent.tags 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    EXPECT_NE(pclose(p), 0);
    EXPECT_EQ(out, "plcSim: cannot open '/nonexistent.tags'\n");
}

TEST_F(PlcSimHandle, MutatedRequestsGetAnswersNotCrashes)
{
    const std::string seeds[] = {
        routed("4C 04 91 05 4C 65 76 65 6C 00 01 00"),
        routed("4D 04 91 05 4C 65 76 65 6C 00 C4 00 01 00 07 00 00 00"),
        routed("0A 02 20 02 24 01 02 00 06 00 12 00 4C 04 91 05 4C 65 76 65 6C 00 01 00 "
               "4C 03 91 04 54 65 6D 70 01 00"),
        "0E 03 20 01 24 01 30 07",
    };
    // A fixed seed makes every run mutate the same way.
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // The seeds are used in turn.
        Bytes cip = hex(seeds[i % std::size(seeds)]);
        // Each request gets one to four mutations. One in three truncates to a random shorter
        // length; otherwise one random byte is overwritten. An emptied message stays empty.
        for (int k = rng() % 4; k >= 0; --k) {
            if (rng() % 3 == 0 && !cip.empty())
                cip.resize(rng() % cip.size());
            else if (!cip.empty())
                cip[rng() % cip.size()] = static_cast<uint8_t>(rng());
        }
        // rr rebuilds the wrapping around the mutated bytes, so only the CIP body is damaged.
        Bytes reply = ask(rr(text(cip)));
        ASSERT_GE(reply.size(), 24u);
        // Each reply must be at least a header, and its little-endian length field in bytes 2..3
        // must equal the number of bytes after the 24-byte header.
        ASSERT_EQ(reply.size(), 24u + (reply[2] | reply[3] << 8));
    }
}
