// Byte-level tests of every request the client builds and every reply it decodes.
#include <cmath>
#include <cstring>

#include "eipTestUtil.h"

namespace {

// Owns one EIPConnection for a test case. Session 5 is why every expected header has 05 00 00 00
// in bytes 4 to 7. The destructor hands the connection to EIP_free_connection_buffer, so buffers
// reserved by the make_ calls are released when each case ends.
struct ConnectionBuffer {
    // Value-initialised, so every field except the session set below starts at zero.
    EIPConnection c{};
    ConnectionBuffer() { c.session = 5; }
    ~ConnectionBuffer() { EIP_free_connection_buffer(&c); }
};

} // namespace

// ---------------------------------------------------------------- scalars

TEST(EipScalars, PackAndUnpackLittleEndian)
{
    // 16 bytes is enough for the 1 + 2 + 4 + 4 = 11 bytes packed below.
    CN_USINT b[16];
    CN_USINT *p = pack_USINT(b, 0x12);
    p = pack_UINT(p, 0x3456);
    p = pack_UDINT(p, 0x789ABCDE);
    p = pack_REAL(p, 1.5f);
    // Each pack_ call returns the position just past what it wrote, so the calls chain. Every
    // value is stored low byte first, and 1.5f goes out as its IEEE bits 0x3FC00000, which is 00
    // 00 C0 3F.
    EXPECT_EQ(hexText(b, p - b), "12 56 34 DE BC 9A 78 00 00 C0 3F");

    CN_UINT i;
    CN_UDINT d;
    CN_REAL r;
    CN_USINT s;
    // One format letter per field: s is 1 byte, i is 2 bytes, d is 4 bytes and r is a 4-byte
    // float. unpack returns the position after the last field, so it must end where packing ended.
    const CN_USINT *q = unpack(b, "sidr", &s, &i, &d, &r);
    EXPECT_EQ(q, p);
    EXPECT_EQ(s, 0x12);
    EXPECT_EQ(i, 0x3456);
    EXPECT_EQ(d, 0x789ABCDEu);
    EXPECT_EQ(r, 1.5f);
    // Upper-case letters consume the same widths without a destination, so "SIDR" with no pointers
    // still advances 11 bytes.
    EXPECT_EQ(unpack(b, "SIDR"), b + 11);
    // An unknown letter makes the whole unpack return nullptr, even though the 's' before it was
    // already read.
    EXPECT_EQ(unpack(b, "sx", &s), nullptr);
}

// EIP_reserve_buffer only ever enlarges the buffer and keeps its content. Here 599 bytes is
// accepted and 600 is refused.
TEST(EipReserveBuffer, GrowsOnlyAndRefusesLargeRequests)
{
    void *buf = nullptr;
    size_t size = 0;
    // Collects what the library prints, so the refusal message can be compared.
    EipOutput out;
    ASSERT_TRUE(EIP_reserve_buffer(&buf, &size, 10));
    EXPECT_EQ(size, 10u);
    std::memcpy(buf, "0123456789", 10);
    void *before = buf;
    // A request smaller than the current size keeps both the pointer and the size.
    EXPECT_TRUE(EIP_reserve_buffer(&buf, &size, 5));
    EXPECT_EQ(buf, before);
    ASSERT_TRUE(EIP_reserve_buffer(&buf, &size, 599));
    EXPECT_EQ(size, 599u);
    // Growing from 10 to 599 bytes must carry the first 10 bytes over.
    EXPECT_EQ(std::memcmp(buf, "0123456789", 10), 0);
    // On refusal the size stays 599 and the buffer stays allocated, which is why it is still freed
    // below.
    EXPECT_FALSE(EIP_reserve_buffer(&buf, &size, 600));
    EXPECT_EQ(size, 599u);
    EXPECT_EQ(out.text(), "EIP_reserve_buffer refuses to allocate 600 bytes\n");
    free(buf);
}

// ---------------------------------------------------------------- encapsulation

TEST(EipEncapsulation, SendRRDataBytes)
{
    // 10 bytes of CIP payload. The returned pointer is where the caller writes them, 40 bytes into
    // the connection buffer.
    ConnectionBuffer cb;
    EipOutput out(0);
    CN_USINT *msg = EIP_make_SendRRData(&cb.c, 10);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg - cb.c.buffer, 40);
    // The length 0x1A = 26 counts the 16 bytes after the 24-byte header plus the 10 payload bytes.
    // Those 16 bytes are the zero fields, an item count of 2, a null address item (type 0, length
    // 0) and the B2 item whose length is 0x0A.
    EXPECT_EQ(hexText(cb.c.buffer, 40),
              "6F 00 1A 00 05 00 00 00 00 00 00 00 46 75 6E 73 74 75 66 66 00 00 00 00 "
              "00 00 00 00 00 00 02 00 00 00 00 00 B2 00 0A 00");
}

// Each session command header carries its command in bytes 0 to 1 and the given length in bytes 2
// to 3, followed by session 5. Only the first 24 bytes are compared because no body is written.
TEST(EipEncapsulation, HeadersOfTheSessionCommands)
{
    struct Case {
        CN_UINT command, length;
        const char *bytes;
    } cases[] = {
        {EC_ListServices, 0, "04 00 00 00 05 00 00 00 00 00 00 00 46 75 6E 73 74 75 66 66 00 00 00 00"},
        {EC_RegisterSession, 4, "65 00 04 00 05 00 00 00 00 00 00 00 46 75 6E 73 74 75 66 66 00 00 00 00"},
        {EC_UnRegisterSession, 0, "66 00 00 00 05 00 00 00 00 00 00 00 46 75 6E 73 74 75 66 66 00 00 00 00"},
    };
    for (const auto &c : cases) {
        ConnectionBuffer cb;
        EipOutput out(0);
        ASSERT_NE(make_EncapsulationHeader(&cb.c, c.command, c.length, 0), nullptr);
        EXPECT_EQ(hexText(cb.c.buffer, 24), c.bytes);
    }
}

// Each lookup falls back to "<unknown>" for codes missing from its table. The expected texts are
// pinned exactly as the tables hold them.
TEST(EipEncapsulation, TextsOfCommandsStatusesAndItems)
{
    EXPECT_STREQ(EncapsulationHeader_command(0x6F), "SendRRData");
    EXPECT_STREQ(EncapsulationHeader_command(0), "Nop\n");
    EXPECT_STREQ(EncapsulationHeader_command(0x99), "<unknown>");
    EXPECT_STREQ(EncapsulationHeader_status(100), "invalid session ID");
    EXPECT_STREQ(EncapsulationHeader_status(7), "<unknown>");
    EXPECT_STREQ(CPF_ID(0xB2), "Unconnected Message");
    EXPECT_STREQ(CPF_ID(0x1234), "<unknown>");
}

// A length of 576 plus the 24-byte header asks for 600 bytes, one more than the reserve accepts.
// The header maker then returns nullptr, and at verbosity 1 both the reserve's message and its own
// are printed.
TEST(EipEncapsulation, TooLargeHeaderIsRefused)
{
    ConnectionBuffer cb;
    EipOutput out(1);
    EXPECT_EQ(make_EncapsulationHeader(&cb.c, EC_SendRRData, 576, 0), nullptr);
    EXPECT_EQ(out.text(), "EIP_reserve_buffer refuses to allocate 600 bytes\n"
                          "EIP make_EncapsulationHeader: no memory for 600 bytes\n");
}

namespace {
// A received SendRRData reply: header with the given length, then `body`.
Bytes rrReply(const std::string &body, CN_UINT command = 0x6F, CN_UDINT status = 0)
{
    // The header is 24 zero bytes, then the command at offset 0, the body size at offset 2 and the
    // status at offset 8. The body follows it.
    Bytes b = hex(body);
    Bytes r(24, 0);
    pack_UINT(r.data(), command);
    pack_UINT(r.data() + 2, static_cast<CN_UINT>(b.size()));
    pack_UDINT(r.data() + 8, status);
    r.insert(r.end(), b.begin(), b.end());
    return r;
}
} // namespace

// EIP_unpack_RRData accepts only a reply whose command, status and two CPF items are all in order.
// An address item of length 0 and a B2 data item whose length fits in what follows are both
// required.
TEST(EipEncapsulation, UnpackRRDataChecksItsItems)
{
    struct Case {
        const char *what;
        Bytes reply;
        bool good;
        CN_UINT length;
    } cases[] = {
        {"good", rrReply("00000000 0000 0200 0000 0000 B200 0400 CC000000"), true, 4},
        {"shorter data", rrReply("00000000 0000 0200 0000 0000 B200 0200 CC000000"), true, 2},
        {"data past the end", rrReply("00000000 0000 0200 0000 0000 B200 0500 CC000000"), false, 0},
        {"wrong command", rrReply("00000000 0000 0200 0000 0000 B200 0400 CC000000", 0x70), false, 0},
        {"error status", rrReply("", 0x6F, 100), false, 0},
        {"too short for items", rrReply("00000000 0000 0200 0000"), false, 0},
        {"one item", rrReply("00000000 0000 0100 0000 0000 B200 0400 CC000000"), false, 0},
        {"address with data", rrReply("00000000 0000 0200 0000 0400 B200 0000 CC000000"), false, 0},
        {"connected data", rrReply("00000000 0000 0200 0000 0000 B100 0400 CC000000"), false, 0},
    };
    for (const auto &c : cases) {
        EipOutput out(0);
        EncapsulationRRData data;
        // On success the returned pointer sits 40 bytes in (24-byte header plus 16 bytes of
        // items), and data_length is taken from the B2 item. A declared length shorter than the
        // bytes present is accepted, as in the "shorter data" case.
        const CN_USINT *cip = EIP_unpack_RRData(c.reply.data(), &data);
        EXPECT_EQ(cip != nullptr, c.good) << c.what;
        if (cip) {
            EXPECT_EQ(cip, c.reply.data() + 40) << c.what;
            EXPECT_EQ(data.data_length, c.length) << c.what;
        }
    }
}

// ---------------------------------------------------------------- tags

TEST(EipTags, ParseAndCopyBack)
{
    // canonical is what EIP_copy_ParsedTag writes back. The cases pin these rules: characters
    // after the digits inside brackets are dropped, a non-numeric index becomes 0, and a name
    // after ']' gets a dot. Empty segments, a second index, negative numbers and indexes of 2^32
    // or more are refused.
    struct Case {
        const char *text, *canonical; // nullptr: refused
    } cases[] = {
        {"Tag", "Tag"},
        {"a[2]", "a[2]"},
        {"a[2].b", "a[2].b"},
        {"a[2b]", "a[2]"},
        {"a[x]", "a[0]"},
        {"a.b[3].c", "a.b[3].c"},
        {"a[1]b", "a[1].b"},
        {"a[3", nullptr},
        {"", nullptr},
        {"a[1][2]", nullptr},
        {"a..b", nullptr},
        {"a.", nullptr},
        {".a", nullptr},
        {"a[1].", nullptr},
        {"a[1]..b", nullptr},
        {"[1]", nullptr},
        {"a[-1]", nullptr},
        {"a[4294967296]", nullptr},
    };
    for (const auto &c : cases) {
        EipOutput out(0);
        // Tag wraps the parse, and tag.p is nullptr when the text is refused.
        Tag tag(c.text);
        if (!c.canonical) {
            EXPECT_EQ(tag.p, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(tag.p, nullptr) << c.text;
        char buf[EIP_MAX_TAG_LENGTH];
        EIP_copy_ParsedTag(buf, tag.p);
        EXPECT_STREQ(buf, c.canonical) << c.text;
    }
}

// At verbosity 2 a refusal gives its reason. For "a[1][2]" the second bracket is reported as a
// segment with an empty name.
TEST(EipTags, RefusalsSayWhy)
{
    EipOutput out(2);
    Tag tag("a[1][2]");
    EXPECT_EQ(tag.p, nullptr);
    EXPECT_EQ(out.text(), "EIP_parse_tag: tag 'a[1][2]' has an empty name\n");
}

TEST(EipTags, NamesUpTo255Characters)
{
    EipOutput out(0);
    std::string ok(255, 'n'), long_(256, 'n');
    Tag good(ok.c_str()), bad(long_.c_str());
    ASSERT_NE(good.p, nullptr);
    // A 255-character name takes 2 header bytes, 255 name bytes and 1 pad byte, which is 258 bytes
    // or 129 16-bit words. tag_path_size counts in words. A 256-character name is refused.
    EXPECT_EQ(tag_path_size(good.p), 129u);
    EXPECT_EQ(bad.p, nullptr);
}

TEST(EipTags, CopyIsCutTo99Characters)
{
    // The parse accepts 150 characters, but the copy into EIP_MAX_TAG_LENGTH bytes keeps only 99
    // of them and stays a terminated string.
    std::string text(150, 'q');
    Tag tag(text.c_str());
    char buf[EIP_MAX_TAG_LENGTH];
    EIP_copy_ParsedTag(buf, tag.p);
    EXPECT_EQ(std::string(buf), std::string(99, 'q'));
}

// Each name is encoded as 0x91, its length, its bytes and a pad byte when the length is odd. An
// index up to 255 becomes 28 nn, up to 65535 becomes 29 00 nnnn, and above that 2A 00 nnnnnnnn.
// For example, x[300] is 4 name bytes plus 4 index bytes, so 8 bytes or 4 words.
TEST(EipTags, SymbolicPaths)
{
    struct Case {
        const char *text;
        size_t words;
        const char *bytes;
    } cases[] = {
        {"Tag", 3, "91 03 54 61 67 00"},
        {"AB", 2, "91 02 41 42"},
        {"x[300]", 4, "91 01 78 00 29 00 2C 01"},
        {"x[255]", 3, "91 01 78 00 28 FF"},
        {"x[65536]", 5, "91 01 78 00 2A 00 00 00 01 00"},
        {"x[65535]", 4, "91 01 78 00 29 00 FF FF"},
        {"a.b[3].c", 7, "91 01 61 00 91 01 62 00 28 03 91 01 63 00"},
    };
    for (const auto &c : cases) {
        Tag tag(c.text);
        ASSERT_NE(tag.p, nullptr) << c.text;
        EXPECT_EQ(tag_path_size(tag.p), c.words) << c.text;
        CN_USINT buf[64];
        CN_USINT *end = make_tag_path(buf, tag.p);
        EXPECT_EQ(hexText(buf, end - buf), c.bytes) << c.text;
    }
}

TEST(EipTags, PathDump)
{
    EipOutput out(0);
    CN_USINT path[] = {0x20, 0x06, 0x24, 0x01, 0x01, 0x00, 0x91, 0x03, 'T', 'a', 'g', 0x00,
                       0x28, 0x07};
    // The first argument counts 16-bit words, so 7 words consume 14 bytes and the returned pointer
    // is path + 14. Class 6, instance 1, the port segment, the name and element 7 are each
    // rendered in turn.
    EXPECT_EQ(dump_raw_path(7, path), path + 14);
    EXPECT_EQ(out.text(), "Class 0x06 (ConnectionManager) Inst. 1 Port 1, link 0 'Tag'Element 7\n");
    // Length 9 claims more bytes than the 2-word path holds, so the dump prints "<unknown>"
    // instead of the name.
    CN_USINT bad[] = {0x91, 0x09, 'a', 'b'}; // the name runs past the path
    dump_raw_path(2, bad);
    EXPECT_EQ(out.text(), "<unknown>\n");
}

// ---------------------------------------------------------------- typed data

namespace {
// Chooses which getter a Readers case calls.
enum class Get { dbl, udint, dint, usint };
}

// Typed data is a 2-byte type code followed by elements, and element n of a 4-byte type starts at
// 2 + 4n. Signedness follows the CIP type: SINT FF reads as -1 through DINT or double, but BOOL FF
// reads as 255. A REAL is converted toward zero (-1.7 gives -1), and NaN reads as 0. Type 0xC7 is
// refused by every getter.
TEST(EipTypedData, Readers)
{
    struct Case {
        const char *data;
        size_t element;
        Get as;
        bool ok;
        double expected;
    } cases[] = {
        {"C3 00 FE FF", 0, Get::dint, true, -2},
        {"C3 00 FE FF", 0, Get::udint, true, 65534},
        {"C3 00 FE FF", 0, Get::dbl, true, 65534},
        {"C2 00 FF", 0, Get::dint, true, -1},    // SINT is signed
        {"C2 00 FF", 0, Get::dbl, true, -1},
        {"C2 00 80", 0, Get::dint, true, -128},
        {"C2 00 FF", 0, Get::udint, true, 255},  // the bits as they are
        {"C2 00 FF", 0, Get::usint, true, 255},
        {"C1 00 FF", 0, Get::dint, true, 255},   // BOOL stays unsigned
        {"C1 00 FF", 0, Get::dbl, true, 255},
        {"C1 00 01", 0, Get::usint, true, 1},
        {"C4 00 01 00 00 00 FF FF FF FF", 1, Get::dint, true, -1},
        {"C4 00 01 00 00 00 FF FF FF FF", 1, Get::udint, true, 4294967295.0},
        {"C4 00 01 00 00 00 FF FF FF FF", 1, Get::dbl, true, 4294967295.0},
        {"D3 00 01 00 00 80", 0, Get::dbl, true, 2147483649.0},
        {"D3 00 01 00 00 80", 0, Get::dint, true, -2147483647},
        {"CA 00 9A 99 D9 BF", 0, Get::dint, true, -1},              // -1.7
        {"CA 00 9A 99 D9 BF", 0, Get::udint, true, 4294967295.0},   // low 32 bits of -1
        {"CA 00 00 00 C0 7F", 0, Get::dint, true, 0},               // NaN
        {"C4 00 00 00 00 00", 0, Get::usint, false, 0},
        {"C7 00 01 00", 0, Get::dbl, false, 0},
        {"C7 00 01 00", 0, Get::dint, false, 0},
        {"C7 00 01 00", 0, Get::udint, false, 0},
        {"C7 00 01 00", 0, Get::usint, false, 0},
    };
    for (const auto &c : cases) {
        EipOutput out(1);
        Bytes raw = hex(c.data);
        // 12345 is a sentinel that shows whether a failed read wrote to the result.
        double got = 12345;
        bool ok = false;
        switch (c.as) {
        case Get::dbl: {
            double v = 12345;
            ok = get_CIP_double(raw.data(), c.element, &v);
            got = v;
            break;
        }
        case Get::udint: {
            CN_UDINT v = 12345;
            ok = get_CIP_UDINT(raw.data(), c.element, &v);
            got = v;
            break;
        }
        case Get::dint: {
            CN_DINT v = 12345;
            ok = get_CIP_DINT(raw.data(), c.element, &v);
            got = v;
            break;
        }
        case Get::usint: {
            CN_USINT v = 123;
            ok = get_CIP_USINT(raw.data(), c.element, &v);
            // The USINT result starts at 123 because 12345 does not fit a byte. On failure it is
            // mapped back to 12345, so the shared check below still applies.
            got = ok ? v : 12345;
            break;
        }
        }
        EXPECT_EQ(ok, c.ok) << c.data << " as " << int(c.as);
        if (c.ok)
            EXPECT_EQ(got, c.expected) << c.data << " as " << int(c.as);
        else
            EXPECT_EQ(got, 12345) << "a failed read leaves the result: " << c.data;
        // At verbosity 1 a message is printed exactly when a read fails.
        EXPECT_EQ(out.text().empty(), c.ok) << c.data;
    }
    EipOutput out(1);
    CN_DINT v;
    Bytes raw = hex("C7 00 00 00");
    get_CIP_DINT(raw.data(), 0, &v);
    // The failure message for a DINT read names get_CIP_UDINT, and the test pins that text.
    EXPECT_EQ(out.text(), "EIP get_CIP_UDINT: unknown type 199\n");
}

// Each put_ converts the value to the type code already in the buffer and writes it at the given
// element. 300.9 into a BOOL keeps 300's low byte 0x2C, and 70000 into an INT keeps its low 16
// bits 0x1170. An unknown type writes nothing, so those lambdas negate the false result and the
// bytes must come out unchanged.
TEST(EipTypedData, Writers)
{
    struct Case {
        const char *before;
        std::function<bool(CN_USINT *)> put;
        const char *after;
    } cases[] = {
        {"C3 00 00 00", [](CN_USINT *r) { return put_CIP_double(r, 0, -1.7); }, "C3 00 FF FF"},
        {"CA 00 00 00 00 00", [](CN_USINT *r) { return put_CIP_double(r, 0, -1.7); }, "CA 00 9A 99 D9 BF"},
        {"C2 00 00", [](CN_USINT *r) { return put_CIP_double(r, 0, -1.0); }, "C2 00 FF"},
        {"C1 00 00", [](CN_USINT *r) { return put_CIP_double(r, 0, 300.9); }, "C1 00 2C"},
        {"C3 00 00 00", [](CN_USINT *r) { return put_CIP_double(r, 0, 65534.0); }, "C3 00 FE FF"},
        {"C3 00 00 00", [](CN_USINT *r) { return put_CIP_double(r, 0, 1e9); }, "C3 00 FF FF"},
        {"C4 00 00 00 00 00", [](CN_USINT *r) { return put_CIP_double(r, 0, 1e20); }, "C4 00 FF FF FF FF"},
        {"C4 00 00 00 00 00", [](CN_USINT *r) { return put_CIP_double(r, 0, -1e20); }, "C4 00 00 00 00 80"},
        {"C4 00 00 00 00 00", [](CN_USINT *r) { return put_CIP_double(r, 0, NAN); }, "C4 00 00 00 00 00"},
        {"C4 00 00 00 00 00 00 00 00 00", [](CN_USINT *r) { return put_CIP_DINT(r, 1, -2); }, "C4 00 00 00 00 00 FE FF FF FF"},
        {"C3 00 00 00", [](CN_USINT *r) { return put_CIP_DINT(r, 0, 70000); }, "C3 00 70 11"},
        {"C2 00 00", [](CN_USINT *r) { return put_CIP_DINT(r, 0, -2); }, "C2 00 FE"},
        {"CA 00 00 00 00 00", [](CN_USINT *r) { return put_CIP_DINT(r, 0, -1); }, "CA 00 00 00 80 BF"},
        {"CA 00 00 00 00 00", [](CN_USINT *r) { return put_CIP_UDINT(r, 0, 0xFFFFFFFF); }, "CA 00 00 00 80 4F"},
        {"D3 00 00 00 00 00", [](CN_USINT *r) { return put_CIP_UDINT(r, 0, 0x80000001); }, "D3 00 01 00 00 80"},
        {"C7 00 01 02", [](CN_USINT *r) { return !put_CIP_double(r, 0, 1); }, "C7 00 01 02"},
        {"C7 00 01 02", [](CN_USINT *r) { return !put_CIP_DINT(r, 0, 1); }, "C7 00 01 02"},
        {"C7 00 01 02", [](CN_USINT *r) { return !put_CIP_UDINT(r, 0, 1); }, "C7 00 01 02"},
    };
    for (const auto &c : cases) {
        EipOutput out(0);
        Bytes raw = hex(c.before);
        EXPECT_TRUE(c.put(raw.data())) << c.before << " -> " << c.after;
        EXPECT_EQ(hexText(raw), c.after);
    }
}

// A STRING is A0 02, the subtype CE 0F, a 4-byte length and then the characters. size counts the
// terminator, so size 3 yields "he". Only the low 16 bits of the length are used, so 02 00 01 00
// gives 2.
TEST(EipTypedData, Strings)
{
    struct Case {
        const char *data;
        size_t size;
        bool ok;
        const char *text;
        const char *message;
    } cases[] = {
        {"A0 02 CE 0F 05 00 00 00 68 65 6C 6C 6F", 3, true, "he", ""},
        {"A0 02 CE 0F 05 00 00 00 68 65 6C 6C 6F", 10, true, "hello", ""},
        {"A0 02 CE 0F 02 00 01 00 68 65", 10, true, "he", ""}, // only the low 16 bits count
        {"C4 00 CE 0F", 10, false, "", "EIP get_CIP_STRING: unknown type 196\n"},
        {"A0 02 34 12", 10, false, "", "EIP get_CIP_STRING: unknown subtype 4660\n"},
    };
    for (const auto &c : cases) {
        EipOutput out(1);
        Bytes raw = hex(c.data);
        char buf[16] = "";
        EXPECT_EQ(get_CIP_STRING(raw.data(), buf, c.size), c.ok) << c.data;
        EXPECT_STREQ(buf, c.text) << c.data;
        EXPECT_EQ(out.text(), c.message) << c.data;
    }
}

// EIP_check_typed_data compares the byte count against what the type code needs: 2 bytes of code
// plus whole elements, or for a STRING 8 bytes plus its length. An unknown struct subtype or
// unknown type code counts as complete.
TEST(EipTypedData, CompletenessOfReceivedData)
{
    struct Case {
        const char *data;
        bool complete;
    } cases[] = {
        {"C4 00 01 00 00 00", true},
        {"C4 00 01 00 00", false},
        {"C4", false},
        {"C3 00 01 00 02 00", true},
        {"A0 02 CE 0F 02 00 00 00 68 65", true},
        {"A0 02 CE 0F 03 00 00 00 68 65", false},
        {"A0 02 CE 0F 02 00", false},
        {"A0 02", false},
        {"A0 02 34 12 00", true},
        {"C7 00 01", true},
    };
    for (const auto &c : cases) {
        Bytes raw = hex(c.data);
        EXPECT_EQ(EIP_check_typed_data(raw.data(), raw.size()), c.complete) << c.data;
    }
}

// elements says how many values follow the type code. A STRING prints only its declared length, so
// 'hij' with length 2 prints 'hi'.
TEST(EipTypedData, Dumps)
{
    struct Case {
        const char *data;
        size_t elements;
        const char *text;
    } cases[] = {
        {"C1 00 01 FF", 2, "BOOL 1 255\n"},
        {"C2 00 01 FF", 2, "SINT 1 -1\n"},
        {"C3 00 FE FF", 1, "INT 65534\n"},
        {"C4 00 FE FF FF FF", 1, "DINT -2\n"},
        {"CA 00 00 00 C0 3F", 1, "REAL 1.500000\n"},
        {"D3 00 05 00 00 00", 1, "BITS 0x00000005\n"},
        {"A0 02 CE 0F 02 00 00 00 68 69 6A", 1, "STRING 'hi'\n"},
        {"A0 02 34 12 00", 1, "Unknown CIP struct (type 0x02A0) 0x1234: "},
        {"C7 00 00", 1, "raw CIP data, unknown type 0x00C7: "},
    };
    for (const auto &c : cases) {
        EipOutput out(0);
        Bytes raw = hex(c.data);
        dump_raw_CIP_data(raw.data(), c.elements);
        EXPECT_EQ(out.text(), c.text) << c.data;
    }
}

// ---------------------------------------------------------------- CIP requests

TEST(EipCip, TickTime)
{
    // calc_tick_time splits a value into ticks × 2^time. 245760 = 240 × 2^10 and 8355840 = 255 ×
    // 2^15 is the largest value that fits, so 8355841 is refused.
    CN_USINT time, ticks;
    ASSERT_TRUE(calc_tick_time(245760, &time, &ticks));
    EXPECT_EQ(time, 10);
    EXPECT_EQ(ticks, 240);
    ASSERT_TRUE(calc_tick_time(255, &time, &ticks));
    EXPECT_EQ(time, 0);
    EXPECT_EQ(ticks, 255);
    ASSERT_TRUE(calc_tick_time(8355840, &time, &ticks));
    EXPECT_EQ(time, 15);
    EXPECT_EQ(ticks, 255);
    EXPECT_FALSE(calc_tick_time(8355841, &time, &ticks));
}

TEST(EipCip, ReadDataThroughTheSlot)
{
    EipOutput out(0);
    Tag tag("Tag");
    size_t m = CIP_ReadData_size(tag.p);
    // ReadData is 1 service byte, 1 path-size byte, the 6-byte path of "Tag" and a 2-byte element
    // count, 10 bytes in all. The send wrapper adds a 10-byte head and a 4-byte route, giving 24.
    ASSERT_EQ(m, 10u);
    ASSERT_EQ(CM_Unconnected_Send_size(m), 24u);
    CN_USINT buf[64];
    // Filling with 0xEE shows that every one of the 24 compared bytes was written by one of the
    // two make_ calls.
    std::memset(buf, 0xEE, sizeof buf);
    // make_CM_Unconnected_Send writes the head and the route, including the trailing 01 00 01 00
    // whose last byte is the slot argument 0. It returns the gap at buf + 10 for the embedded
    // request. In the head, 0A F0 is time 10 with 240 ticks, the split of 245760, and 0A 00 is the
    // embedded length m.
    CN_USINT *embedded = make_CM_Unconnected_Send(buf, m, 0);
    ASSERT_EQ(embedded, buf + 10);
    EXPECT_EQ(make_CIP_ReadData(embedded, tag.p, 1), buf + 20);
    EXPECT_EQ(hexText(buf, 24),
              "52 02 20 06 24 01 0A F0 0A 00 4C 03 91 03 54 61 67 00 01 00 01 00 01 00");
}

TEST(EipCip, OddEmbeddedRequestGetsPadByte)
{
    EipOutput out(0);
    Tag tag("Ta");
    CN_USINT value = 0x7F;
    size_t m = CIP_WriteData_size(tag.p, T_CIP_SINT, 1);
    // 1 service byte, 1 path-size byte, the 4-byte path, 2 type bytes, 2 count bytes and 1 data
    // byte make 11.
    ASSERT_EQ(m, 11u);
    CN_USINT buf[64];
    CN_USINT *embedded = make_CM_Unconnected_Send(buf, m, 3);
    EXPECT_EQ(make_CIP_WriteData(embedded, tag.p, T_CIP_SINT, 1, &value), embedded + 11);
    // Because m is odd, a 00 pad byte follows the embedded request, making 10 + 11 + 1 + 4 = 26
    // bytes. Slot 3 appears as the route's final byte.
    EXPECT_EQ(hexText(buf, CM_Unconnected_Send_size(m)),
              "52 02 20 06 24 01 0A F0 0B 00 4D 02 91 02 54 61 C2 00 01 00 7F 00 01 00 01 03");
}

// Every WriteData has the same shape: service 4D, path size, path, a 2-byte type code, a 2-byte
// element count and then the data bytes as given. A STRUCT with no data ends after the count.
TEST(EipCip, WriteDataOfEveryType)
{
    struct Case {
        CN_UINT type;
        size_t elements;
        const char *data;
        const char *bytes;
    } cases[] = {
        {T_CIP_BOOL, 1, "01", "4D 02 91 01 62 00 C1 00 01 00 01"},
        {T_CIP_INT, 2, "01 00 FF FF", "4D 02 91 01 62 00 C3 00 02 00 01 00 FF FF"},
        {T_CIP_DINT, 1, "2A 00 00 00", "4D 02 91 01 62 00 C4 00 01 00 2A 00 00 00"},
        {T_CIP_REAL, 1, "00 00 C0 3F", "4D 02 91 01 62 00 CA 00 01 00 00 00 C0 3F"},
        {T_CIP_BITS, 1, "05 00 00 00", "4D 02 91 01 62 00 D3 00 01 00 05 00 00 00"},
        {T_CIP_STRUCT, 1, "", "4D 02 91 01 62 00 A0 02 01 00"},
    };
    for (const auto &c : cases) {
        EipOutput out(0);
        Tag tag("b");
        Bytes data = hex(c.data);
        size_t m = CIP_WriteData_size(tag.p, c.type, c.elements);
        CN_USINT buf[64];
        EXPECT_EQ(make_CIP_WriteData(buf, tag.p, c.type, c.elements, data.data()), buf + m);
        EXPECT_EQ(hexText(buf, m), c.bytes);
    }
}

TEST(EipCip, MultiRequestLayout)
{
    EipOutput out(2);
    CN_USINT buf[128];
    size_t sizes[] = {10, 12, 10};
    // The head (6 bytes), the count (2 bytes) and 3 offsets (6 bytes) take 14 bytes, and 32 bytes
    // of items make 46.
    ASSERT_EQ(CIP_MultiRequest_size(3, 32), 46u);
    CN_USINT *after = prepare_CIP_MultiRequest(buf, 3);
    EXPECT_EQ(hexText(buf, after - buf), "0A 02 20 02 24 01 03 00 08 00 00 00 00 00");
    CN_USINT *expected = buf + 14;
    for (size_t i = 0; i < 3; ++i) {
        CN_USINT *item = CIP_MultiRequest_item(buf, i, sizes[i]);
        EXPECT_EQ(item, expected) << i;
        std::memset(item, static_cast<int>(i), sizes[i]);
        expected += sizes[i];
    }
    // Offsets are counted from the count field at buf + 6. Item 0 sits at 8, right after the
    // table, then 8 + 10 = 18 (0x12) and 18 + 12 = 30 (0x1E).
    EXPECT_EQ(hexText(buf + 6, 8), "03 00 08 00 12 00 1E 00");
    EXPECT_EQ(expected - buf, 46);
    // Item numbers run 0 to count-1, so item 3 of 3 is refused with a message at verbosity 2.
    EXPECT_EQ(CIP_MultiRequest_item(buf, 3, 10), nullptr);
    EXPECT_EQ(out.text(), "CIP_MultiRequest_item: item #3 > count (3)\n");
}

TEST(EipCip, MultiRequestItemsOutOfOrder)
{
    EipOutput out(2);
    CN_USINT buf[64];
    prepare_CIP_MultiRequest(buf, 3);
    ASSERT_NE(CIP_MultiRequest_item(buf, 0, 10), nullptr);
    // Each item starts where the previous one ended, so item 2 cannot be placed before item 1 has
    // been requested.
    EXPECT_EQ(CIP_MultiRequest_item(buf, 2, 10), nullptr);
    EXPECT_EQ(out.text(), "CIP_MultiRequest_item (request_no 2): not called in order\n");
}

TEST(EipCip, ServiceClassAndStatusTexts)
{
    // A reply's code is the request's code with 0x80 set, so 0xCD is the reply to 0x4D and 0x8A
    // the reply to 0x0A.
    EXPECT_STREQ(service_name(0x4C), "CIP_ReadData");
    EXPECT_STREQ(service_name(0xCD), "CIP_WriteData-Reply");
    EXPECT_STREQ(service_name(0x4E), "<unknown>");
    EXPECT_STREQ(service_name(0x8A), "S_CIP_MultiRequest-Reply");
    EXPECT_STREQ(EIP_class_name(6), "ConnectionManager");
    EXPECT_STREQ(EIP_class_name(7), "<unknown>");
    EXPECT_STREQ(CN_error_text(0x1E), "One of the MultiRequests failed");
    EXPECT_STREQ(CN_error_text(0xFF), "<unknown>");
}

// ---------------------------------------------------------------- replies

TEST(EipReplies, ReadData)
{
    // The returned pointer is at the typed data (its type code), and size covers it to the end of
    // the reply. Byte 3 counts extended-status words, so 01 moves the data from 4 to 6. A 4C
    // service is accepted as if the reply bit were set, but CD is refused.
    struct Case {
        const char *what, *reply;
        bool good;
        size_t data_offset, data_size;
    } cases[] = {
        {"DINT", "CC 00 00 00 C4 00 2A 00 00 00", true, 4, 6},
        {"service bit masked off", "4C 00 00 00 C4 00 2A 00 00 00", true, 4, 6},
        {"with extended status", "CC 00 00 01 05 21 C4 00 01 00 00 00", true, 6, 6},
        {"STRING", "CC 00 00 00 A0 02 CE 0F 01 00 00 00 41", true, 4, 9},
        {"error status", "CC 00 04 00", false, 0, 0},
        {"write reply", "CD 00 00 00 C4 00 2A 00 00 00", false, 0, 0},
        {"no data", "CC 00 00 00", false, 0, 0},
        {"half a type", "CC 00 00 00 C4", false, 0, 0},
        {"cut element", "CC 00 00 00 C4 00 2A 00 00", false, 0, 0},
        {"STRING longer than its bytes", "CC 00 00 00 A0 02 CE 0F 09 00 00 00 41", false, 0, 0},
        {"extended status past the end", "CC 00 00 05 00 00", false, 0, 0},
        {"too short for a header", "CC 00 00", false, 0, 0},
        {"empty", "", false, 0, 0},
    };
    for (const auto &c : cases) {
        EipOutput out(0);
        Bytes r = hex(c.reply);
        size_t size = 999;
        // size starts at 999 so a case that leaves it unset would be caught.
        const CN_USINT *data = check_CIP_ReadData_Response(r.data(), r.size(), &size);
        EXPECT_EQ(data != nullptr, c.good) << c.what;
        if (data) {
            EXPECT_EQ(data - r.data(), static_cast<long>(c.data_offset)) << c.what;
            EXPECT_EQ(size, c.data_size) << c.what;
        }
    }
}

TEST(EipReplies, WriteData)
{
    struct Case {
        const char *reply;
        bool good;
        // Only a wrong service prints anything, and only at verbosity 2. A nonzero status or
        // extended status cut short fails silently.
        const char *message; // at verbosity 2
    } cases[] = {
        {"CD 00 00 00", true, ""},
        {"CD 00 05 00", false, ""},
        {"CD 00 00 02 00 00", false, ""},
        {"CC 00 00 00", false,
         "EIP: Expected Response to CIP_WriteData, got:\nMR_Response:\n"
         "    USINT service         = 0xCC (Response to CIP_ReadData)\n"
         "    USINT reserved        = 0x00\n"
         "    USINT status          = 0x00 (Ok)\n"
         "    USINT ext. stat. size = 0\n"},
        {"CD", false, ""},
    };
    for (const auto &c : cases) {
        EipOutput out(2);
        Bytes r = hex(c.reply);
        EXPECT_EQ(check_CIP_WriteData_Response(r.data(), r.size()), c.good) << c.reply;
        EXPECT_EQ(out.text(), c.message) << c.reply;
    }
    // At verbosity 1 the same wrong service is refused without printing.
    EipOutput quiet(1);
    Bytes r = hex("CC 00 00 00");
    EXPECT_FALSE(check_CIP_WriteData_Response(r.data(), r.size()));
    EXPECT_EQ(quiet.text(), "");
}

TEST(EipReplies, GeneralStatusCheck)
{
    EipOutput out(1);
    Bytes good = hex("CC 00 00 00"), bad = hex("CC 00 04 00"), cut = hex("CC 00");
    // The reply must have at least 4 bytes and a status byte of 0, and this check prints nothing
    // at verbosity 1.
    EXPECT_TRUE(is_raw_MRResponse_ok(good.data(), good.size()));
    EXPECT_FALSE(is_raw_MRResponse_ok(bad.data(), bad.size()));
    EXPECT_FALSE(is_raw_MRResponse_ok(cut.data(), cut.size()));
    EXPECT_EQ(out.text(), "");
}

TEST(EipReplies, ResponseDataPosition)
{
    // Data starts at 4 plus 2 bytes per extended-status word, and size is what remains. In the
    // third case 2 words put the start at 8, past the 6-byte reply, and size comes out 0.
    struct Case {
        const char *reply;
        size_t offset, size;
    } cases[] = {
        {"8E 00 00 00 01 00", 4, 2},
        {"8E 00 00 01 04 21 01 00", 6, 2},
        {"8E 00 00 02 04 21", 8, 0},
        {"8E 00 00 00", 4, 0},
    };
    for (const auto &c : cases) {
        Bytes r = hex(c.reply);
        size_t size = 99;
        const CN_USINT *d = EIP_raw_MR_Response_data(r.data(), r.size(), &size);
        EXPECT_EQ(d - r.data(), static_cast<long>(c.offset)) << c.reply;
        EXPECT_EQ(size, c.size) << c.reply;
    }
}

TEST(EipReplies, MultiRequest)
{
    // Service 8A with status 0, then at offset 4 a count of 2 and offsets 6 and 10 counted from
    // the count field. Sub-reply 0 spans bytes 10 to 13, and sub-reply 1 runs from 14 to the end.
    const char *good = "8A 00 00 00 02 00 06 00 0A 00 CD 00 00 00 CC 00 00 00 C4 00 07 00 00 00";
    struct Case {
        const char *what, *reply;
        bool good;
    } cases[] = {
        {"good", good, true},
        {"one sub-reply failed", "8A 00 1E 00 02 00 06 00 0A 00 CD 00 00 00 CC 00 04 00", false},
        {"wrong service", "8B 00 00 00 01 00 04 00 CD 00 00 00", false},
        {"request, not reply", "0A 00 00 00 01 00 04 00 CD 00 00 00", false},
        {"offset past the end", "8A 00 00 00 02 00 06 00 40 00 CD 00 00 00 CC 00 00 00", false},
        {"offsets going back", "8A 00 00 00 02 00 0A 00 06 00 CD 00 00 00 CC 00 00 00", false},
        {"offset into the table", "8A 00 00 00 02 00 02 00 0A 00 CD 00 00 00 CC 00 00 00", false},
        {"count beyond the reply", "8A 00 00 00 09 00 06 00", false},
        {"sub-reply too short", "8A 00 00 00 02 00 06 00 08 00 CD 00 CC 00 00 00", false},
        {"no count", "8A 00 00 00", false},
        {"zero sub-replies", "8A 00 00 00 00 00", true},
    };
    for (const auto &c : cases) {
        EipOutput out(0);
        Bytes r = hex(c.reply);
        EXPECT_EQ(check_CIP_MultiRequest_Response(r.data(), r.size()), c.good) << c.what;
    }

    Bytes r = hex(good);
    size_t size = 0;
    // Each sub-reply ends where the next begins, and the last one ends at the end of the reply.
    const CN_USINT *sub = get_CIP_MultiRequest_Response(r.data(), r.size(), 0, &size);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(hexText(sub, size), "CD 00 00 00");
    sub = get_CIP_MultiRequest_Response(r.data(), r.size(), 1, &size);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(hexText(sub, size), "CC 00 00 00 C4 00 07 00 00 00");
    // Index 2 of a 2-item reply yields nullptr.
    EXPECT_EQ(get_CIP_MultiRequest_Response(r.data(), r.size(), 2, &size), nullptr);
}

TEST(EipReplies, MultiRequestErrorReport)
{
    EipOutput out(0);
    Bytes r = hex("8A 00 1E 00 02 00 06 00 0A 00 CD 00 00 00 CC 00 04 00");
    // With a valid table, each sub-reply's service and status are listed by name.
    dump_CIP_MultiRequest_Response_Error(r.data(), r.size());
    EXPECT_EQ(out.text(), "CIP_MultiRequest reply: general status 0x1E (One of the MultiRequests failed)\n"
                          "   2 subreplies:\n"
                          "   0) service 0xCD (CIP_WriteData-Reply), status 0x00 (Ok)\n"
                          "   1) service 0xCC (CIP_ReadData-Reply), status 0x04 (Unknown tag or Path error)\n");
    Bytes broken = hex("8A 00 1E 00 02 00 06 00 40 00 CD 00 00 00");
    // Offset 0x40 lies past the reply, so each sub-reply is reported as empty instead of being
    // read.
    dump_CIP_MultiRequest_Response_Error(broken.data(), broken.size());
    EXPECT_EQ(out.text(), "CIP_MultiRequest reply: general status 0x1E (One of the MultiRequests failed)\n"
                          "   2 subreplies:\n   0) empty\n   1) empty\n");
    Bytes other = hex("CC 00 00 00");
    // A service other than 8A yields a single line naming it.
    dump_CIP_MultiRequest_Response_Error(other.data(), other.size());
    EXPECT_EQ(out.text(), "CIP_MultiRequest reply: invalid service 0xCC\n");
}

TEST(EipReplies, ReplyDumpExplainsExtendedStatus)
{
    EipOutput out(0);
    // One extended-status word, 04 02, is read low byte first as 0x0204 and gets its own
    // explanation line.
    Bytes r = hex("D2 00 01 01 04 02");
    EIP_dump_raw_MR_Response(r.data(), r.size());
    EXPECT_EQ(out.text(), "MR_Response:\n"
                          "    USINT service         = 0xD2 (Response to CM_Unconnected_Send)\n"
                          "    USINT reserved        = 0x00\n"
                          "    USINT status          = 0x01 (Extended error)\n"
                          "    USINT ext. stat. size = 1\n"
                          "    ext. status           = 0x0204\n"
                          "    (Unconnected send timed out, no module in slot?)\n");
}
