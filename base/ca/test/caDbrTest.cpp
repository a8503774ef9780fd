// DBR conversion: every type 0..38, one element and many, checked against the wire layout
// written out here independently of the library's own tables.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>

#include "caProto.h"
#include "caTestUtil.h"
#include "db_access.h"

namespace {

// Num is a big-endian number to byte-swap, Str is text copied byte for byte, and Pad is bytes that
// must go out as zero.
enum class F { Num, Str, Pad };

struct WireField {
    unsigned off;
    unsigned len; // width of a number, length of a text, bytes of pad
    F kind;
};

struct WireLayout {
    unsigned size;        // one element
    unsigned valueOffset;
    unsigned valueWidth;  // 40 for strings
    bool valueIsString;
    std::vector<WireField> fields;
};

// Wire layouts by type, as the protocol gives them.
std::vector<WireLayout> wireLayouts()
{
    // One entry for each DBR type 0..38. Base index b runs string, short, float, enum, char, long,
    // double, which are widths 40, 2, 4, 2, 1, 4, 8. Plain types sit at 0..6, STS at 7..13 and
    // TIME at 14..20.
    std::vector<WireLayout> t(39);
    const unsigned width[7] = {40, 2, 4, 2, 1, 4, 8};
    // The STS value follows status and severity at 4. Char sits at 5 after a pad byte, and double
    // at 8 after four pad bytes.
    const unsigned stsOff[7] = {4, 4, 4, 4, 5, 4, 8};
    // The TIME value follows the 8-byte stamp at 12, padded for alignment; short is at 14, char at
    // 15 and double at 16.
    const unsigned timeOff[7] = {12, 14, 12, 14, 15, 12, 16};
    const unsigned stsSize[7] = {44, 6, 8, 6, 6, 8, 16};
    const unsigned timeSize[7] = {52, 16, 16, 16, 16, 16, 24};
    auto num = [](unsigned off, unsigned len) { return WireField{off, len, F::Num}; };
    auto str = [](unsigned off, unsigned len) { return WireField{off, len, F::Str}; };
    auto pad = [](unsigned off, unsigned len) { return WireField{off, len, F::Pad}; };
    for (unsigned b = 0; b < 7; b++) {
        t[b] = {width[b], 0, width[b], b == 0, {}};
        // STS layouts list status at 0 and severity at 2. TIME layouts add the stamp's seconds at
        // 4 and nanoseconds at 8.
        t[7 + b] = {stsSize[b], stsOff[b], width[b], b == 0, {num(0, 2), num(2, 2)}};
        t[14 + b] = {timeSize[b], timeOff[b], width[b], b == 0, {num(0, 2), num(2, 2), num(4, 4), num(8, 4)}};
    }
    // Pad bytes: STS_CHAR at 4, STS_DOUBLE at 4..7, TIME_SHORT and TIME_ENUM at 12..13, TIME_CHAR
    // at 12..14, TIME_DOUBLE at 12..15.
    t[11].fields.push_back(pad(4, 1));
    t[13].fields.push_back(pad(4, 4));
    t[15].fields.push_back(pad(12, 2));
    t[17].fields.push_back(pad(12, 2));
    t[18].fields.push_back(pad(12, 2));
    t[18].fields.push_back(pad(14, 1));
    t[20].fields.push_back(pad(12, 4));
    // GR types are 21..27 with 6 limits; CTRL types are 28..34 with 8. The string form of each
    // copies the STS_STRING layout.
    for (unsigned ctrl = 0; ctrl <= 1; ctrl++) {
        const unsigned base = ctrl ? 28 : 21;
        const unsigned nlim = ctrl ? 8 : 6;
        auto limits = [&](WireLayout &l, unsigned off, unsigned w) {
            for (unsigned i = 0; i < nlim; i++)
                l.fields.push_back(num(off + i * w, w));
        };
        t[base] = t[7];
        WireLayout &sh = t[base + 1];
        // Units text sits at 4..11 and the limits start at 12. The GR value lands at 12+6*2=24 and
        // the CTRL value at 12+8*2=28.
        sh = {ctrl ? 30u : 26u, ctrl ? 28u : 24u, 2, false, {num(0, 2), num(2, 2), str(4, 8)}};
        limits(sh, 12, 2);
        WireLayout &fl = t[base + 2];
        // precision is at 4, then a 2-byte pad, units at 8 and limits at 16. GR float puts its
        // value at 16+6*4=40.
        fl = {ctrl ? 52u : 44u, ctrl ? 48u : 40u, 4, false, {num(0, 2), num(2, 2), num(4, 2), pad(6, 2), str(8, 8)}};
        limits(fl, 16, 4);
        WireLayout &en = t[base + 3];
        // no_str is at 4, then 16 state strings of 26 bytes from offset 6, so the value is at
        // 6+16*26=422. GR and CTRL have the same layout.
        en = {424, 422, 2, false, {num(0, 2), num(2, 2), num(4, 2)}};
        for (unsigned s = 0; s < 16; s++)
            en.fields.push_back(str(6 + 26 * s, 26));
        WireLayout &ch = t[base + 4];
        ch = {ctrl ? 22u : 20u, ctrl ? 21u : 19u, 1, false, {num(0, 2), num(2, 2), str(4, 8)}};
        limits(ch, 12, 1);
        // One pad byte follows the one-byte limits: GR has the pad at 18 and the value at 19.
        ch.fields.push_back(pad(12 + nlim, 1));
        WireLayout &lo = t[base + 5];
        lo = {ctrl ? 48u : 40u, ctrl ? 44u : 36u, 4, false, {num(0, 2), num(2, 2), str(4, 8)}};
        limits(lo, 12, 4);
        WireLayout &db = t[base + 6];
        db = {ctrl ? 88u : 72u, ctrl ? 80u : 64u, 8, false, {num(0, 2), num(2, 2), num(4, 2), pad(6, 2), str(8, 8)}};
        limits(db, 16, 8);
    }
    // 35 and 36 are single shorts. 37 has four shorts, then a 40-byte string at 8. 38 is a bare
    // 40-byte string.
    t[35] = {2, 0, 2, false, {}};
    t[36] = {2, 0, 2, false, {}};
    t[37] = {48, 8, 40, true, {num(0, 2), num(2, 2), num(4, 2), num(6, 2)}};
    t[38] = {40, 0, 40, true, {}};
    return t;
}

const std::vector<WireLayout> &layouts()
{
    // Built once, on first use.
    static const auto t = wireLayouts();
    return t;
}

// A random text of up to len-1 characters, terminated, zeros after.
void randomText(std::mt19937 &rng, std::uint8_t *p, unsigned len)
{
    // n ranges over 0..len-1, so at least one terminator always fits. The characters run from '!'
    // to 'z', so none is zero.
    const unsigned n = rng() % len; // 0 .. len-1
    for (unsigned i = 0; i < len; i++)
        p[i] = i < n ? std::uint8_t('!' + rng() % 90) : 0;
}

// Host buffer of `count` elements: random numbers, proper texts, garbage pads.
Bytes randomHost(std::mt19937 &rng, unsigned type, unsigned count)
{
    const WireLayout &l = layouts()[type];
    const unsigned n = count ? count : 1;
    // One full element plus n-1 more values, with count 0 sized as 1. TIME_DOUBLE with count 7
    // gives 24+6*8=72 bytes.
    Bytes h(l.size + (n - 1) * l.valueWidth);
    // Random bytes everywhere make sure pads hold garbage, so the test can see the encoder send
    // them as zero.
    for (auto &b : h)
        b = std::uint8_t(rng());
    for (const WireField &f : l.fields)
        if (f.kind == F::Str)
            randomText(rng, h.data() + f.off, f.len);
    if (l.valueIsString)
        for (unsigned i = 0; i < n; i++)
            randomText(rng, h.data() + l.valueOffset + i * 40, 40);
    // no_str is kept within 0..16, the range the decoder keeps (see the enum-count test), so the
    // round trip can compare equal.
    if (type == DBR_GR_ENUM || type == DBR_CTRL_ENUM) {
        const dbr_short_t ns = dbr_short_t(rng() % 17);
        std::memcpy(h.data() + 4, &ns, 2);
    }
    return h;
}

// Host-order bytes of a number read big-endian from the wire.
void expectBigEndian(const Bytes &host, const Bytes &wire, unsigned off, unsigned len, const std::string &what)
{
    for (unsigned i = 0; i < len; i++) {
        // On a little-endian host, the first wire byte matches the last host byte of the number: a
        // short 0x0102 is host 02 01 and wire 01 02.
        const unsigned hostIndex = std::endian::native == std::endian::little ? off + len - 1 - i : off + i;
        ASSERT_EQ(wire[off + i], host[hostIndex]) << what << " byte " << i;
    }
}

struct TypeCount {
    unsigned type;
    unsigned count;
};

class DbrRoundTrip : public ::testing::TestWithParam<TypeCount> {};

TEST_P(DbrRoundTrip, WireLayoutAndBack)
{
    const unsigned type = GetParam().type;
    const unsigned count = GetParam().count;
    const WireLayout &l = layouts()[type];
    const unsigned n = count ? count : 1;
    // Checks caDbrSize against this file's own layout rather than the library's tables.
    ASSERT_EQ(caDbrSize(type, count), l.size + (n - 1) * l.valueWidth);

    // The seed is fixed per type and count, so any failure repeats.
    std::mt19937 rng(type * 1000 + count);
    for (int round = 0; round < 20; round++) {
        const Bytes host = randomHost(rng, type, count);
        // The 0xee fill makes bytes the encoder leaves untouched fail the zero check below.
        Bytes wire(host.size(), 0xee);
        ASSERT_EQ(caDbrToWire(type, count, host.data(), wire.data(), wire.size()), caProtoOK);

        // Every byte of the wire form is a field, a value, or zero.
        std::vector<bool> covered(wire.size(), false);
        for (const WireField &f : l.fields) {
            for (unsigned i = 0; i < f.len; i++)
                covered[f.off + i] = true;
            if (f.kind == F::Num) {
                expectBigEndian(host, wire, f.off, f.len, "field at " + std::to_string(f.off));
            } else if (f.kind == F::Str) {
                EXPECT_EQ(0, std::memcmp(&wire[f.off], &host[f.off], f.len)) << "text at " << f.off;
            }
        }
        for (unsigned e = 0; e < n; e++) {
            const unsigned off = l.valueOffset + e * l.valueWidth;
            for (unsigned i = 0; i < l.valueWidth; i++)
                covered[off + i] = true;
            if (l.valueIsString) {
                EXPECT_EQ(0, std::memcmp(&wire[off], &host[off], 40)) << "string element " << e;
            } else {
                expectBigEndian(host, wire, off, l.valueWidth, "element " + std::to_string(e));
            }
        }
        // Catches bytes that belong to no listed field or value, which must be zero.
        for (size_t i = 0; i < wire.size(); i++) {
            if (!covered[i]) {
                ASSERT_EQ(wire[i], 0) << "uncovered byte " << i << " must be zero";
            }
        }
        for (const WireField &f : l.fields) {
            if (f.kind != F::Pad)
                continue;
            for (unsigned i = 0; i < f.len; i++) {
                ASSERT_EQ(wire[f.off + i], 0) << "pad at " << f.off;
            }
        }

        // And back: equal to the original except the pads, which come back zero.
        Bytes back(host.size(), 0xee);
        ASSERT_EQ(caDbrFromWire(type, count, wire.data(), wire.size(), back.data(), back.size()), caProtoOK);
        // Pads are expected back as zero, not as the garbage that was sent.
        Bytes expect = host;
        for (const WireField &f : l.fields)
            if (f.kind == F::Pad)
                std::memset(&expect[f.off], 0, f.len);
        ASSERT_EQ(toHex(back), toHex(expect));
    }
}

std::vector<TypeCount> allTypes()
{
    std::vector<TypeCount> v;
    // Counts 1, 0 and 7 for every type; count 0 is sized like 1.
    for (unsigned t = 0; t <= LAST_BUFFER_TYPE; t++)
        for (unsigned c : {1u, 0u, 7u})
            v.push_back({t, c});
    return v;
}

INSTANTIATE_TEST_SUITE_P(AllTypes, DbrRoundTrip, ::testing::ValuesIn(allTypes()),
                         [](const ::testing::TestParamInfo<TypeCount> &info) {
                             // Gives test names such as DBR_TIME_DOUBLE_count7.
                             return std::string(dbr_type_to_text(int(info.param.type))) + "_count" +
                                    std::to_string(info.param.count);
                         });

TEST(DbrCodec, KnownValuesOnTheWire)
{
    struct dbr_ctrl_double cd{};
    cd.status = 3;
    cd.severity = 2;
    cd.precision = 4;
    cd.RISC_pad0 = 0x7777; // goes out as zero
    std::strcpy(cd.units, "A");
    cd.upper_disp_limit = 100;
    cd.lower_ctrl_limit = -1;
    cd.value = 1.0;
    Bytes w(88);
    ASSERT_EQ(caDbrToWire(DBR_CTRL_DOUBLE, 1, &cd, w.data(), w.size()), caProtoOK);
    // status 3, severity 2, precision 4, a zero pad, units "A", then eight limits.
    // upper_disp_limit 100.0 comes first and lower_ctrl_limit -1.0 last, followed by value 1.0,
    // all big-endian IEEE doubles.
    EXPECT_EQ(toHex(w), toHex(hex("0003 0002 0004 0000 4100000000000000"
                                  "4059000000000000 0000000000000000 0000000000000000 0000000000000000"
                                  "0000000000000000 0000000000000000 0000000000000000 bff0000000000000"
                                  "3ff0000000000000")));

    struct dbr_time_char tc{};
    tc.stamp.secPastEpoch = 0x01020304;
    tc.stamp.nsec = 0x05060708;
    tc.value = 0xfe;
    Bytes w2(16);
    ASSERT_EQ(caDbrToWire(DBR_TIME_CHAR, 1, &tc, w2.data(), w2.size()), caProtoOK);
    // Three zero pad bytes at 12..14 come before the char value at 15.
    EXPECT_EQ(toHex(w2), toHex(hex("0000 0000 01020304 05060708 0000 00 fe")));

    dbr_float_t f[2] = {1.0f, -2.0f};
    Bytes w3(8);
    ASSERT_EQ(caDbrToWire(DBR_FLOAT, 2, f, w3.data(), w3.size()), caProtoOK);
    EXPECT_EQ(toHex(w3), toHex(hex("3f800000 c0000000")));
}

TEST(DbrCodec, StringsAreAlwaysTerminated)
{
    // 40 non-NUL bytes in a slot and 8 in the units.
    Bytes w(44, 'A');
    // The status bytes read 0x0001, and the rest are 'A', so the value slot holds 40 non-NUL
    // bytes. The decoder forces byte 39 to zero, which leaves length 39.
    w[0] = 0;
    w[1] = 1;
    struct dbr_sts_string s;
    // The 0x55 fill would expose a missing terminator.
    std::memset(&s, 0x55, sizeof s);
    ASSERT_EQ(caDbrFromWire(DBR_STS_STRING, 1, w.data(), w.size(), &s, sizeof s), caProtoOK);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.value[39], 0);
    EXPECT_EQ(std::strlen(s.value), 39u);

    // 26 bytes of GR_SHORT: status and severity zero, units 'U' at 4..11, limits and value zero.
    // The units come back terminated, 7 characters long.
    Bytes g(26, 'U');
    std::memset(g.data(), 0, 4);
    std::memset(g.data() + 12, 0, 14);
    struct dbr_gr_short gs;
    ASSERT_EQ(caDbrFromWire(DBR_GR_SHORT, 1, g.data(), g.size(), &gs, sizeof gs), caProtoOK);
    EXPECT_EQ(std::strlen(gs.units), 7u);

    // Encoding an unterminated host string also sends a terminated one, without the bytes
    // that follow its terminator.
    char v[MAX_STRING_SIZE];
    std::memset(v, 'x', sizeof v);
    Bytes out(40);
    ASSERT_EQ(caDbrToWire(DBR_STRING, 1, v, out.data(), out.size()), caProtoOK);
    EXPECT_EQ(out[39], 0);
    // The 'y' bytes after "hi" and its terminator must not reach the wire, so bytes 3..39 are
    // zero.
    std::memset(v, 'y', sizeof v);
    std::strcpy(v, "hi");
    ASSERT_EQ(caDbrToWire(DBR_CLASS_NAME, 1, v, out.data(), out.size()), caProtoOK);
    for (unsigned i = 3; i < 40; i++)
        ASSERT_EQ(out[i], 0) << i;
}

TEST(DbrCodec, ShortStringPayloads)
{
    // A lone string may come trimmed; missing bytes read as zero.
    const Bytes w = hex("6f6b0000");
    char s[MAX_STRING_SIZE];
    std::memset(s, 'z', sizeof s);
    ASSERT_EQ(caDbrFromWire(DBR_STRING, 1, w.data(), w.size(), s, sizeof s), caProtoOK);
    EXPECT_STREQ(s, "ok");
    EXPECT_EQ(s[39], 0);
    ASSERT_EQ(caDbrFromWire(DBR_STRING, 1, "abc", 3, s, sizeof s), caProtoOK) << "no terminator sent";
    EXPECT_STREQ(s, "abc");
    ASSERT_EQ(caDbrFromWire(DBR_STRING, 1, nullptr, 0, s, sizeof s), caProtoOK);
    EXPECT_STREQ(s, "");

    // Anything else short is refused.
    char two[2][MAX_STRING_SIZE];
    // Two strings need 80 bytes and only 48 are given. Trimming is allowed only for a single
    // DBR_STRING.
    EXPECT_EQ(caDbrFromWire(DBR_STRING, 2, w.data(), 48, two, sizeof two), caProtoErrTruncated);
    struct dbr_sts_string ss;
    EXPECT_EQ(caDbrFromWire(DBR_STS_STRING, 1, w.data(), w.size(), &ss, sizeof ss), caProtoErrTruncated);
    double d;
    EXPECT_EQ(caDbrFromWire(DBR_DOUBLE, 1, w.data(), w.size(), &d, sizeof d), caProtoErrTruncated);
}

TEST(DbrCodec, SizesTypesAndEnumCountsAreChecked)
{
    Bytes big(1024);
    double d[4] = {};
    // 39 is the first number past the table.
    EXPECT_EQ(caDbrToWire(39, 1, d, big.data(), big.size()), caProtoErrBadType);
    EXPECT_EQ(caDbrFromWire(39, 1, big.data(), big.size(), d, sizeof d), caProtoErrBadType);
    // Four doubles need 32 bytes, one more than the 31 allowed.
    EXPECT_EQ(caDbrToWire(DBR_DOUBLE, 4, d, big.data(), 31), caProtoErrNoSpace);
    // Five doubles do not fit the 32-byte d.
    EXPECT_EQ(caDbrFromWire(DBR_DOUBLE, 5, big.data(), big.size(), d, sizeof d), caProtoErrNoSpace);
    EXPECT_EQ(caDbrToWire(DBR_DOUBLE, 1, nullptr, big.data(), big.size()), caProtoErrBadArgument);
    EXPECT_EQ(caDbrFromWire(DBR_DOUBLE, 1, big.data(), big.size(), nullptr, 8), caProtoErrBadArgument);
    // An element count whose size cannot fit the 32-byte output is refused with NoSpace.
    EXPECT_EQ(caDbrFromWire(DBR_DOUBLE, 0xffffffffu, big.data(), big.size(), d, sizeof d), caProtoErrNoSpace);

    // A hostile number of enum states is kept inside the strings array.
    for (const auto &c : {std::pair<int, int>{1000, 16}, {-5, 0}, {16, 16}, {3, 3}}) {
        Bytes w(424, 0);
        // no_str goes big-endian at wire bytes 4..5. 1000 is clamped to 16 and -5 (0xfffb) to 0,
        // while 16 and 3 stay as they are.
        w[4] = std::uint8_t(std::uint16_t(c.first) >> 8);
        w[5] = std::uint8_t(c.first);
        struct dbr_ctrl_enum e;
        ASSERT_EQ(caDbrFromWire(DBR_CTRL_ENUM, 1, w.data(), w.size(), &e, sizeof e), caProtoOK);
        EXPECT_EQ(e.no_str, c.second) << c.first;
    }
}

TEST(DbrCodec, MessagesCarryDbrArrays)
{
    // A TIME_SHORT array: values start unaligned at 14 and follow each other with no gaps.
    struct Arr {
        struct dbr_time_short head;
        dbr_short_t more[2];
    } a{};
    a.head.status = 7;
    a.head.value = 1;
    a.more[0] = 2;
    a.more[1] = -3;
    // dbr_time_short is 16 bytes with its value at 14, followed by two more shorts.
    static_assert(sizeof(Arr) == 20);
    Bytes b(64);
    // The 20 payload bytes are rounded up to 24, a multiple of 8, after the 16-byte header. The
    // expected hex ends in four zero bytes of padding.
    const size_t n = caMsgEventReply(b.data(), b.size(), DBR_TIME_SHORT, 3, ECA_NORMAL, 9, &a);
    ASSERT_EQ(n, 16u + 24u);
    EXPECT_EQ(toHex(Bytes(b.begin() + 16, b.begin() + 40)),
              toHex(hex("0007 0000 00000000 00000000 0000 0001 0002 fffd 0000 0000")));
    Arr back{};
    // Decodes the 24 wire bytes back into the 20-byte struct.
    ASSERT_EQ(caDbrFromWire(DBR_TIME_SHORT, 3, b.data() + 16, 24, &back, sizeof back), caProtoOK);
    EXPECT_EQ(back.more[1], -3);
}

} // namespace
