// The controller protocol as bytes: every request, every reply code, short and malformed
// replies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "etherPSCCodec.h"

namespace {

using Bytes = std::vector<epicsUInt8>;

// Takes datalength bytes starting at the cmd field, so it relies on the request's wire bytes lying
// contiguously in ETHERPSCMSG from cmd onward; every fixed request below shows the code at bytes 0
// and 2.
Bytes wire(const ETHERPSCMSG &msg)
{
    const epicsUInt8 *p = &msg.cmd;
    return Bytes(p, p + msg.datalength);
}

// A reply of n bytes with the code in byte 2; the rest set piecewise.
struct R {
    Bytes b;
    // The bytes start zeroed and the code goes to byte 2 only when there is one, so 0, 1 and 2
    // byte runts carry no code.
    R(int code, size_t n) : b(n, 0)
    {
        if (n > 2)
            b[2] = static_cast<epicsUInt8>(code);
    }
    // The caller keeps offset + v.size() within the reply's length; the vector is not grown.
    R &at(size_t offset, Bytes v)
    {
        for (size_t i = 0; i < v.size(); ++i)
            b[offset + i] = v[i];
        return *this;
    }
    // Writes four bytes little-endian through the codec's own d2b, so a test and the decoder agree
    // on the float layout.
    R &f(size_t offset, float value)
    {
        d2b(value, b.data() + offset);
        return *this;
    }
    // The cast keeps the low 16 bits as two's complement, so -1 is written FF FF and -32768 is
    // written 00 80, as b2l reads them back.
    R &s16(size_t offset, int value)
    {
        s2b(static_cast<epicsUInt16>(value), b.data() + offset);
        return *this;
    }
    // Raw characters with no terminator: the decoder has to end a text where the datagram ends.
    R &text(size_t offset, const std::string &t)
    {
        for (size_t i = 0; i < t.size(); ++i)
            b[offset + i] = static_cast<epicsUInt8>(t[i]);
        return *this;
    }
};

// Renders the updates in decode order as kind, signal and value, separated by blanks, so a test
// compares order as well as content; %g prints 1.0 as "1" and 2.5 as "2.5".
std::string describe(const etherPSCReply &r)
{
    std::string out;
    char buf[80];
    for (int i = 0; i < r.nupdates; ++i) {
        const etherPSCUpdate &u = r.update[i];
        switch (u.kind) {
        case pscUpdAi: snprintf(buf, sizeof buf, "ai%d=%g", u.signal, u.f); break;
        case pscUpdBi: snprintf(buf, sizeof buf, "bi%d=%ld", u.signal, u.l); break;
        case pscUpdLi: snprintf(buf, sizeof buf, "li%d=%ld", u.signal, u.l); break;
        case pscUpdSi: snprintf(buf, sizeof buf, "si%d='%s'", u.signal, u.s); break;
        case pscUpdLast: snprintf(buf, sizeof buf, "last%d=%g", u.signal, u.f); break;
        case pscUpdReadback: snprintf(buf, sizeof buf, "rdbk%d=%g", u.signal, u.f); break;
        case pscUpdAck: snprintf(buf, sizeof buf, "ack%d", u.signal); break;
        case pscUpdClear: snprintf(buf, sizeof buf, "clear%d", u.signal); break;
        case pscUpdRequest: snprintf(buf, sizeof buf, "req%d", u.signal); break;
        }
        out += (out.empty() ? "" : " ") + std::string(buf);
    }
    return out;
}

// Empty parts are skipped, so a case may add an empty group without leaving a double blank.
std::string join(std::initializer_list<std::string> parts)
{
    std::string out;
    for (const auto &p : parts)
        if (!p.empty())
            out += (out.empty() ? "" : " ") + p;
    return out;
}

// Status bytes 1, 2 = 01 00 (on, no faults) and 8c 0e (off, held, every fault).
const std::string kOn = "bi10=1 bi9=0 bi63=0 bi25=1 bi27=1 bi26=1 bi24=1";
// Besides the inverted bits, the off status also yields last3=0 (the setpoint slot's last sent
// value) right after bi10=0.
const std::string kOffFaults = "bi10=0 last3=0 bi9=1 bi63=1 bi25=0 bi27=0 bi26=0 bi24=0";
// Status bytes 3, 4 = 00 00 and 55 2b.
const std::string kClear34 =
    "bi12=1 bi13=1 bi14=1 bi15=1 bi11=1 bi16=1 bi17=1 bi18=0 bi20=0 bi21=0 bi22=0 bi23=0 bi19=0";
// Compared with kClear34, a clear byte gives 1 to signals 11 to 17 and 0 to signals 18 to 23, so
// each set bit in 55 2b turns a 1 of the first group to 0 and a 0 of the second to 1.
const std::string kPattern34 =
    "bi12=0 bi13=1 bi14=0 bi15=1 bi11=0 bi16=1 bi17=0 bi18=1 bi20=1 bi21=0 bi22=1 bi23=0 bi19=1";

// Each fixed request repeats its code at bytes 0 and 2 and is addressed to port 2000; only the
// setpoint readback request carries the extra 01 00.
TEST(EtherPSCRequest, FixedRequestsAsOnTheWire)
{
    const struct {
        int code;
        Bytes bytes;
    } cases[] = {
        {PSC_DES_I_RDBK, {0xC3, 0x00, 0xC3, 0x01, 0x00}},
        {PSC_PS_INT_RESET, {0xC4, 0x00, 0xC4, 0x00}},
        {PSC_PS_OFF, {0xC5, 0x00, 0xC5, 0x00}},
        {PSC_PS_ON, {0xC6, 0x00, 0xC6, 0x00}},
        {PSC_PS_ON_REV, {0xC7, 0x00, 0xC7, 0x00}},
        {PSC_ANALOG_RDBK, {0xC8, 0x00, 0xC8, 0x00}},
        {PSC_INFO_MSG, {0xC9, 0x00, 0xC9, 0x00}},
        {PSC_DIAG_STATUS, {0xCA, 0x00, 0xCA, 0x00}},
        {PSC_CNTL_INFO, {0xCB, 0x00, 0xCB, 0x00}},
        {PSC_CAL_DATA, {0xCC, 0x00, 0xCC, 0x00}},
        {PSC_FAST_STATUS, {0xCD, 0x00, 0xCD, 0x00}},
    };
    for (const auto &c : cases) {
        ETHERPSCMSG msg;
        ASSERT_EQ(etherPSCBuildRequest(&msg, c.code), 0) << std::hex << c.code;
        EXPECT_EQ(wire(msg), c.bytes) << std::hex << c.code;
        EXPECT_EQ(msg.port, 2000);
    }
    // No fixed request exists outside C3 to CD, nor for C1, which has its own builder.
    for (int code : {0x00, PSC_PS_CURRENT_AC, 0xC2, 0xCE, 0xFF}) {
        ETHERPSCMSG msg;
        EXPECT_EQ(etherPSCBuildRequest(&msg, code), -1) << std::hex << code;
    }
}

// Worked case: 1.0f is 0x3F800000, written 00 00 80 3F, and 1578 ticks is 0x062A, written 2A 06.
TEST(EtherPSCRequest, SetpointCarriesSinglePrecisionAndTicksLittleEndian)
{
    const struct {
        double next;
        epicsUInt16 ticks;
        Bytes bytes;
    } cases[] = {
        {0.0, 1, {0xC1, 0x00, 0xC1, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {1.0, 1578, {0xC1, 0x00, 0xC1, 0x01, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x2A, 0x06}},
        {-2.5, 0xFFFF, {0xC1, 0x00, 0xC1, 0x01, 0x00, 0x00, 0x00, 0x20, 0xC0, 0xFF, 0xFF}},
        // Double precision is rounded to the nearest float.
        {0.1, 2, {0xC1, 0x00, 0xC1, 0x01, 0x00, 0xCD, 0xCC, 0xCC, 0x3D, 0x02, 0x00}},
    };
    for (const auto &c : cases) {
        ETHERPSCMSG msg;
        etherPSCBuildSetpoint(&msg, c.next, c.ticks);
        EXPECT_EQ(wire(msg), c.bytes) << c.next;
    }
}

// The tick counts follow (|next - last| / rate x 100 + 1) x 1.577, truncated: 1 A at 100 A/s gives
// 2 x 1.577 = 3.154, so 3 ticks. A rate that is zero, negative or NaN falls back to 1 tick, and
// the result saturates at 0xFFFF.
TEST(EtherPSCRequest, RampTicks)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double next, last, rate;
        unsigned ticks;
    } cases[] = {
        {5.0, 5.0, 1.0, 1},           // no step: 1 x 1.577
        {10.0, 0.0, 1.0, 1578},       // 1001 x 1.577
        {0.0, 10.0, 1.0, 1578},       // direction does not matter
        {1.0, 0.0, 100.0, 3},         // 2 x 1.577
        {5.0, 0.0, 100.0, 9},         // 6 x 1.577
        {1e6, 0.0, 0.001, 0xFFFF},    // saturates
        {416.0, 0.0, 1.0, 0xFFFF},    // 41601 x 1.577 is past 65535
        {10.0, 0.0, 0.0, 1},          // no rate
        {10.0, 0.0, -1.0, 1},
        {10.0, 0.0, nan, 1},
        {nan, 0.0, 1.0, 0xFFFF},      // a step that cannot be timed goes slowest
    };
    for (const auto &c : cases)
        EXPECT_EQ(etherPSCRampTicks(c.next, c.last, c.rate), c.ticks)
            << c.next << " from " << c.last << " at " << c.rate;
}

// b2l sign-extends the 16-bit value, so FF FF is -1 rather than 65535; the float round trip is
// exact for every value listed, down to 1e-20f and up near the float maximum.
TEST(EtherPSCBytes, LittleEndianHelpers)
{
    const struct {
        Bytes b;
        long value;
    } shorts[] = {{{0x00, 0x00}, 0}, {{0x01, 0x00}, 1}, {{0xFF, 0xFF}, -1},
                  {{0x00, 0x80}, -32768}, {{0xFF, 0x7F}, 32767}, {{0x34, 0x12}, 0x1234}};
    for (const auto &c : shorts)
        EXPECT_EQ(b2l(c.b.data()), c.value);
    for (float v : {0.0f, 1.5f, -2.25f, 1e-20f, 3.4e38f}) {
        epicsUInt8 b[4];
        d2b(v, b);
        EXPECT_EQ(b2f(b), v);
    }
    const Bytes one = {0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(b2f(one.data()), 1.0f);
}

struct ReplyCase {
    const char *name;
    Bytes bytes;
    etherPSCReplyStatus status;
    std::string updates;
};

// Length thresholds as these cases fix them: C3 needs 11 bytes, C5 to C7 need 6, with status bytes
// 3 and 4 only at 8, C8 needs 36, C9 carries 1 to 32 text bytes, CA needs 33, CB 28, CC 31, and CD
// takes 6 to 10 bytes.
TEST(EtherPSCReply, EveryCodeAndItsLengthChecks)
{
    // The floats at offsets 24 and 28 land on signals 41 and 40, in that order, so the expected
    // order here is not ascending.
    const std::string analog =
        "ai35=1.5 ai36=2.5 ai37=3.5 ai38=4.5 ai39=5.5 ai41=6.5 ai40=7.5 ai42=8.5";
    // 32 characters is the longest information text accepted; a 33rd byte makes the reply short.
    const std::string text32(32, 'x');
    const ReplyCase cases[] = {
        {"empty", {}, pscReplyRunt, ""},
        {"one byte", {0xC1}, pscReplyRunt, ""},
        {"two bytes", {0x00, 0x00}, pscReplyRunt, ""},

        {"C1 ack", R(0xC1, 6).at(4, {0x01, 0x00}).b, pscReplyDone, join({"ack3", kOn})},
        {"C1 ack off", R(0xC1, 6).at(4, {0x8C, 0x0E}).b, pscReplyDone, join({"ack3", kOffFaults})},
        // Too short to carry the status bytes: they are not used.
        {"C1 ack, no status", R(0xC1, 4).b, pscReplyDone, "ack3"},
        {"C1 ack, one status byte", R(0xC1, 5).at(4, {0x04}).b, pscReplyDone, "ack3"},

        {"C3 readback", R(0xC3, 11).at(4, {0x01, 0x00}).f(6, 2.5f).b, pscReplyDone,
         join({kOn, "rdbk3=2.5"})},
        {"C3 short", R(0xC3, 10).at(4, {0x01, 0x00}).f(6, 2.5f).b, pscReplyShort, ""},

        {"C4 reset ack", R(0xC4, 6).at(4, {0x01, 0x00}).b, pscReplyDone, join({"clear2", kOn})},
        {"C4 reset ack, no status", R(0xC4, 3).b, pscReplyDone, "clear2"},

        {"C5 off ack", R(0xC5, 8).at(4, {0x01, 0x00, 0x00, 0x00}).b, pscReplyDone,
         join({"ack1", kOn, kClear34})},
        {"C6 on ack", R(0xC6, 8).at(4, {0x8C, 0x0E, 0x55, 0x2B}).b, pscReplyDone,
         join({"ack1", kOffFaults, kPattern34})},
        // Status bytes 3 and 4 only when they were received.
        {"C7 ack, six bytes", R(0xC7, 6).at(4, {0x01, 0x00}).b, pscReplyDone, join({"ack1", kOn})},
        {"C7 ack, seven bytes", R(0xC7, 7).at(4, {0x01, 0x00, 0x55}).b, pscReplyDone,
         join({"ack1", kOn})},
        {"C5 short", R(0xC5, 5).b, pscReplyShort, ""},

        {"C8 analog", R(0xC8, 36).f(4, 1.5f).f(8, 2.5f).f(12, 3.5f).f(16, 4.5f).f(20, 5.5f)
                          .f(24, 6.5f).f(28, 7.5f).f(32, 8.5f).b,
         pscReplyDone, analog},
        {"C8 longer", R(0xC8, 40).f(4, 1.5f).f(8, 2.5f).f(12, 3.5f).f(16, 4.5f).f(20, 5.5f)
                          .f(24, 6.5f).f(28, 7.5f).f(32, 8.5f).b,
         pscReplyDone, analog},
        {"C8 short", R(0xC8, 35).b, pscReplyShort, ""},

        {"C9 shortest", R(0xC9, 5).text(4, "A").b, pscReplyDone, "si57='A'"},
        {"C9 longest", R(0xC9, 36).text(4, text32).b, pscReplyDone, "si57='" + text32 + "'"},
        {"C9 empty", R(0xC9, 4).b, pscReplyShort, ""},
        {"C9 too long", R(0xC9, 37).text(4, text32 + "y").b, pscReplyShort, ""},

        {"CA diagnostics", R(0xCA, 33).at(4, {0x01, 0x00, 0x00, 0x00}).f(9, -2.25f)
                               .s16(21, -1).s16(23, 32767).s16(25, -32768).s16(27, 7)
                               .at(29, {0x01, 0x02, 0xFE, 0x04}).b,
         pscReplyDone,
         join({kOn, kClear34, "ai34=-2.25 li49=-1 li50=32767 li51=-32768 li52=7",
               "li53=1 li55=2 li56=254 li54=4"})},
        {"CA short", R(0xCA, 32).at(4, {0x01, 0x00}).b, pscReplyShort, ""},

        {"CB identity", R(0xCB, 29).at(4, {7}).text(5, "PSC-SIM ").text(13, "FW 1.0  ")
                            .text(21, "DEVICE01").b,
         pscReplyDone, "clear29 li29=7 si30='PSC-SIM ' si31='FW 1.0  ' si32='DEVICE01'"},
        // 28 bytes are allowed: the last text ends where the datagram does.
        {"CB shortest", R(0xCB, 28).at(4, {7}).text(5, "PSC-SIM ").text(13, "FW 1.0  ")
                            .text(21, "DEVICE0").b,
         pscReplyDone, "clear29 li29=7 si30='PSC-SIM ' si31='FW 1.0  ' si32='DEVICE0'"},
        {"CB short", R(0xCB, 27).at(4, {7}).text(5, "PSC-SIM ").b, pscReplyShort, ""},

        {"CC calibration", R(0xCC, 32).f(4, 1.0f).f(8, 0.0f).f(12, 0.5f).f(16, -1.0f)
                               .f(20, 100.0f).text(24, "CAL2026 ").b,
         pscReplyDone, "clear43 ai43=1 ai44=0 ai45=0.5 ai46=-1 ai47=100 si48='CAL2026 '"},
        // 31 bytes are allowed: the text ends where the datagram does.
        {"CC shortest", R(0xCC, 31).f(4, 1.0f).f(8, 0.0f).f(12, 0.5f).f(16, -1.0f)
                            .f(20, 100.0f).text(24, "CAL2026").b,
         pscReplyDone, "clear43 ai43=1 ai44=0 ai45=0.5 ai46=-1 ai47=100 si48='CAL2026'"},
        {"CC short", R(0xCC, 30).f(4, 1.0f).b, pscReplyShort, ""},

        {"CD fast status", R(0xCD, 10).at(4, {0x01, 0x00}).f(6, 1.5f).b, pscReplyDone,
         join({kOn, "ai33=1.5"})},
        {"CD with information", R(0xCD, 10).at(4, {0x01, 0x01}).f(6, 1.5f).b, pscReplyDone,
         join({kOn, "req57 ai33=1.5"})},
        {"CD without current", R(0xCD, 6).at(4, {0x01, 0x00}).b, pscReplyDone, kOn},
        {"CD nine bytes", R(0xCD, 9).at(4, {0x8D, 0x0E}).b, pscReplyDone,
         "bi10=0 last3=0 bi9=1 bi63=1 bi25=0 bi27=0 bi26=0 bi24=0"},
        {"CD not valid", R(0xCD, 10).at(4, {0x00, 0x00}).f(6, 1.5f).b, pscReplyShort, ""},
        {"CD five bytes", R(0xCD, 5).at(4, {0x01}).b, pscReplyShort, ""},
        {"CD eleven bytes", R(0xCD, 11).at(4, {0x01, 0x00}).b, pscReplyShort, ""},
        // Only a fast status reply asks for the information text.
        {"BF status", R(0xBF, 6).at(4, {0x01, 0x01}).b, pscReplyDone, kOn},
        {"C0 status", R(0xC0, 8).at(4, {0x01, 0x00}).b, pscReplyDone, kOn},

        {"C2", R(0xC2, 6).b, pscReplyUnknown, ""},
        {"below range", R(0xBE, 40).b, pscReplyUnknown, ""},
        {"above range", R(0xCE, 40).b, pscReplyUnknown, ""},
        {"zero", R(0x00, 3).b, pscReplyUnknown, ""},
    };
    // A fresh reply each pass: the decoder has to set status and nupdates itself, whatever the
    // struct held before.
    for (const auto &c : cases) {
        etherPSCReply reply;
        // Exactly the datagram's bytes, so a read past them is a read past the allocation.
        etherPSCDecodeReply(c.bytes.data(), c.bytes.size(), &reply);
        EXPECT_EQ(reply.status, c.status) << c.name;
        // On a short, runt or unknown reply the expected text is empty, so these cases also check
        // that no update leaks out alongside a failure status.
        EXPECT_EQ(describe(reply), c.updates) << c.name;
    }
}

// The dump begins at byte 2, the code, so the two leading bytes never appear; each byte is two
// lowercase hex digits.
TEST(EtherPSCReply, UnknownRepliesAreDumpedFromByteTwo)
{
    const struct {
        Bytes bytes;
        std::string text;
    } cases[] = {
        {{0x00, 0x00, 0xC2}, "rsp: c2"},
        {{0xAA, 0xBB, 0xC2, 0x01, 0xFF}, "rsp: c2 01 ff"},
        {{0x00, 0x00, 0x42, 0x00}, "rsp: 42 00"},
    };
    for (const auto &c : cases) {
        char buf[64];
        etherPSCFormatDump(c.bytes.data(), c.bytes.size(), buf, sizeof buf);
        EXPECT_EQ(std::string(buf), c.text);
    }
    // A small buffer is filled and terminated, never overrun.
    Bytes big(512, 0xAB);
    char small[16];
    etherPSCFormatDump(big.data(), big.size(), small, sizeof small);
    EXPECT_LT(std::string(small).size(), sizeof small);
    // rfind with position 0 matches only at the start, so this checks that the truncated text
    // still opens with the prefix.
    EXPECT_EQ(std::string(small).rfind("rsp:", 0), 0u);
}

// The fixed seed makes every run decode the same 20000 datagrams, so a failure reproduces.
TEST(EtherPSCReply, RandomDatagramsDecodeWithinBounds)
{
    std::mt19937 rng(2026);
    for (int i = 0; i < 20000; ++i) {
        // Lengths are 0 to 63, and every tenth datagram gets up to 449 more, reaching beyond the
        // longest reply any code defines.
        const size_t n = rng() % 64 + (i % 10 == 0 ? rng() % 450 : 0);
        Bytes b(n);
        for (auto &x : b)
            x = static_cast<epicsUInt8>(rng());
        if (n > 2 && i % 2)
            b[2] = static_cast<epicsUInt8>(0xBF + rng() % 15); // mostly known codes
        etherPSCReply reply;
        etherPSCDecodeReply(b.data(), b.size(), &reply);
        ASSERT_GE(reply.nupdates, 0);
        ASSERT_LE(reply.nupdates, ETHERPSC_MAXUPDATES);
        // A reply that is not decoded must carry no updates at all, not a partial list.
        if (reply.status != pscReplyDone)
            ASSERT_EQ(reply.nupdates, 0);
        for (int u = 0; u < reply.nupdates; ++u) {
            // Signal 0 and ETHERPSC_NSIGNALS and above are outside the slot table, so a decoded
            // update must stay strictly between them.
            ASSERT_GT(reply.update[u].signal, 0);
            ASSERT_LT(reply.update[u].signal, ETHERPSC_NSIGNALS);
            if (reply.update[u].kind == pscUpdSi)
                ASSERT_LE(std::string(reply.update[u].s).size(), 32u);
        }
    }
}

} // namespace
