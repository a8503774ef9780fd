// Requests and replies of the Ethernet power-supply controller, as bytes.
#include "etherPSCCodec.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// One fixed request: length counts the bytes from cmd onwards, so the first two entries of bytes
// become cmd and rsp and the rest go into data.
struct Template {
    int code;
    epicsUInt16 length;
    epicsUInt8 bytes[5];
};

// Every fixed request echoes its code in byte 2.
constexpr Template kTemplates[] = {
    {PSC_DES_I_RDBK, 5, {0xC3, 0x00, 0xC3, 0x01, 0x00}},
    {PSC_PS_INT_RESET, 4, {0xC4, 0x00, 0xC4, 0x00}},
    {PSC_PS_OFF, 4, {0xC5, 0x00, 0xC5, 0x00}},
    {PSC_PS_ON, 4, {0xC6, 0x00, 0xC6, 0x00}},
    {PSC_PS_ON_REV, 4, {0xC7, 0x00, 0xC7, 0x00}},
    {PSC_ANALOG_RDBK, 4, {0xC8, 0x00, 0xC8, 0x00}},
    {PSC_INFO_MSG, 4, {0xC9, 0x00, 0xC9, 0x00}},
    {PSC_DIAG_STATUS, 4, {0xCA, 0x00, 0xCA, 0x00}},
    {PSC_CNTL_INFO, 4, {0xCB, 0x00, 0xCB, 0x00}},
    {PSC_CAL_DATA, 4, {0xCC, 0x00, 0xCC, 0x00}},
    {PSC_FAST_STATUS, 4, {0xCD, 0x00, 0xCD, 0x00}},
};

// Clears the whole message first, so data bytes past length stay zero; length must be at least 2,
// since length - 2 bytes are copied from bytes + 2.
void fill(ETHERPSCMSG *msg, const epicsUInt8 *bytes, epicsUInt16 length)
{
    std::memset(msg, 0, sizeof *msg);
    msg->datalength = length;
    msg->port = ETHERPSC_PORT;
    msg->cmd = bytes[0];
    msg->rsp = bytes[1];
    std::memcpy(msg->data, bytes + 2, length - 2);
}

class Decoder {
public:
    Decoder(const epicsUInt8 *b, size_t n, etherPSCReply *r) : b_(b), n_(n), r_(r) {}

    // Byte 2 of the reply picks the decoding, with status left as pscReplyDone unless a length
    // check fails; under 3 bytes, code becomes -1 and nothing is decoded.
    void run()
    {
        r_->nupdates = 0;
        r_->code = n_ >= 3 ? b_[2] : -1;
        if (n_ < 3) {
            r_->status = pscReplyRunt;
            return;
        }
        r_->status = pscReplyDone;
        switch (r_->code) {
        case 0xC1:
            add(pscUpdAck, 3);
            status1();
            break;
        // A readback needs 11 bytes: the float at bytes 6 to 9 goes to signal 3, after the status
        // bytes.
        case 0xC3:
            if (!need(11))
                return;
            status1();
            add(pscUpdReadback, 3).f = b2f(b_ + 6);
            break;
        case 0xC4:
            add(pscUpdClear, 2);
            status1();
            break;
        case 0xC5:
        case 0xC6:
        case 0xC7:
            if (!need(6))
                return;
            add(pscUpdAck, 1);
            status1();
            status3();
            break;
        case 0xC8: {
            if (!need(36))
                return;
            // Offsets rise by 4 from byte 4, but signals 41 and 40 are taken in that order, so the
            // signal numbers do not follow the offsets.
            static constexpr struct { int signal, offset; } floats[] = {
                {35, 4}, {36, 8}, {37, 12}, {38, 16}, {39, 20}, {41, 24}, {40, 28}, {42, 32}};
            for (auto f : floats)
                add(pscUpdAi, f.signal).f = b2f(b_ + f.offset);
            break;
        }
        // Accepts 5 to 36 bytes; the text is everything after byte 3, so at most 32 characters.
        case 0xC9:
            if (n_ < 5 || n_ > 36) {
                r_->status = pscReplyShort;
                return;
            }
            text(57, 4, n_ - 4);
            break;
        case 0xCA: {
            if (!need(33))
                return;
            status1();
            status3();
            add(pscUpdAi, 34).f = b2f(b_ + 9);
            // Four signed 16-bit values at bytes 21, 23, 25 and 27 go to signals 49 to 52.
            for (int i = 0; i < 4; ++i)
                add(pscUpdLi, 49 + i).l = b2l(b_ + 21 + 2 * i);
            static constexpr struct { int signal, offset; } bytes[] = {
                {53, 29}, {55, 30}, {56, 31}, {54, 32}};
            for (auto v : bytes)
                add(pscUpdLi, v.signal).l = b_[v.offset];
            break;
        }
        case 0xCB:
            // The protocol allows 28 bytes: the last text then lacks its eighth character.
            if (!need(28))
                return;
            add(pscUpdClear, 29);
            add(pscUpdLi, 29).l = b_[4];
            text(30, 5, 8);
            text(31, 13, 8);
            text(32, 21, 8);
            break;
        case 0xCC:
            // The protocol allows 31 bytes: the text then lacks its eighth character.
            if (!need(31))
                return;
            add(pscUpdClear, 43);
            for (int i = 0; i < 5; ++i)
                add(pscUpdAi, 43 + i).f = b2f(b_ + 4 + 4 * i);
            text(48, 24, 8);
            break;
        // Valid only with 6 to 10 bytes and bit 0 of byte 4 set; the float at bytes 6 to 9 is
        // added only when all 10 bytes came.
        case 0xBF:
        case 0xC0:
        case 0xCD:
            if (n_ < 6 || n_ > 10 || !(b_[4] & 0x01)) {
                r_->status = pscReplyShort;
                return;
            }
            status1();
            if (n_ >= 10)
                add(pscUpdAi, 33).f = b2f(b_ + 6);
            break;
        default:
            r_->status = pscReplyUnknown;
            break;
        }
    }

private:
    // Marks the reply short when fewer than n bytes arrived; callers then return with no further
    // updates.
    bool need(size_t n)
    {
        if (n_ >= n)
            return true;
        r_->status = pscReplyShort;
        return false;
    }

    // Zeroes the new entry so that fields the caller does not set read as 0.
    etherPSCUpdate &add(etherPSCUpdateKind kind, int signal)
    {
        // The largest reply makes fewer updates than there is room for.
        etherPSCUpdate &u = r_->update[r_->nupdates++];
        std::memset(&u, 0, sizeof u);
        u.kind = kind;
        u.signal = static_cast<unsigned char>(signal);
        return u;
    }

    // A text is cut where the datagram ends: no byte that was not received is used.
    void text(int signal, size_t offset, size_t length)
    {
        // The update is added even when the clamped length is 0, which leaves an empty string; for
        // example, text(32, 21, 8) on a 28-byte reply copies 7 bytes.
        etherPSCUpdate &u = add(pscUpdSi, signal);
        if (offset + length > n_)
            length = n_ > offset ? n_ - offset : 0;
        if (length > ETHERPSC_TEXTLEN)
            length = ETHERPSC_TEXTLEN;
        std::memcpy(u.s, b_ + offset, length);
        u.s[length] = '\0';
    }

    // Status bytes 1 and 2 come at bytes 4 and 5; a reply too short to carry them sets nothing.
    void status1()
    {
        if (n_ < 6)
            return;
        const unsigned s1 = b_[4], s2 = b_[5];
        // Bit 2 of status byte 1 goes to signal 10 inverted and to signal 63 as is; when set, it
        // also queues pscUpdLast for signal 3 with 0.
        add(pscUpdBi, 10).l = !(s1 & 0x04);
        if (s1 & 0x04)
            add(pscUpdLast, 3).f = 0.0;
        add(pscUpdBi, 9).l = (s1 >> 3) & 1;
        add(pscUpdBi, 63).l = (s1 >> 2) & 1;
        add(pscUpdBi, 25).l = !(s1 & 0x80);
        add(pscUpdBi, 27).l = !(s2 & 0x02);
        add(pscUpdBi, 26).l = !(s2 & 0x04);
        add(pscUpdBi, 24).l = !(s2 & 0x08);
        // A request for signal 57 is only raised by a 0xCD reply with bit 0 of status byte 2 set.
        if (r_->code == 0xCD && (s2 & 0x01))
            add(pscUpdRequest, 57);
    }

    // Status bytes 3 and 4 come at bytes 6 and 7.
    void status3()
    {
        if (n_ < 8)
            return;
        const unsigned s3 = b_[6], s4 = b_[7];
        // Bits 0 to 3 of status byte 3 go inverted to signals 12 to 15; bits 1 to 4 of byte 4 go
        // uninverted to signals 20 to 23, while bit 5 goes to 19.
        for (int bit = 0; bit < 4; ++bit)
            add(pscUpdBi, 12 + bit).l = !((s3 >> bit) & 1);
        add(pscUpdBi, 11).l = !(s3 & 0x10);
        add(pscUpdBi, 16).l = !(s3 & 0x20);
        add(pscUpdBi, 17).l = !(s3 & 0x40);
        add(pscUpdBi, 18).l = s4 & 1;
        for (int bit = 1; bit <= 4; ++bit)
            add(pscUpdBi, 19 + bit).l = (s4 >> bit) & 1;
        add(pscUpdBi, 19).l = (s4 >> 5) & 1;
    }

    const epicsUInt8 *b_;
    size_t n_;
    etherPSCReply *r_;
};

} // namespace

extern "C" {

// Narrows to float and writes its bit pattern least significant byte first, the order b2f reads
// back.
void d2b(double value, epicsUInt8 *bytes)
{
    const float f = static_cast<float>(value);
    epicsUInt32 u;
    std::memcpy(&u, &f, sizeof u);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<epicsUInt8>(u >> (8 * i));
}

void s2b(epicsUInt16 value, epicsUInt8 *bytes)
{
    bytes[0] = static_cast<epicsUInt8>(value);
    bytes[1] = static_cast<epicsUInt8>(value >> 8);
}

// Reads 4 bytes least significant first and reinterprets them as a float, the inverse of d2b.
float b2f(const epicsUInt8 *bytes)
{
    epicsUInt32 u = 0;
    for (int i = 0; i < 4; ++i)
        u |= static_cast<epicsUInt32>(bytes[i]) << (8 * i);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Sign-extends a little-endian 16-bit value: bytes 0xFF 0xFF give -1.
long b2l(const epicsUInt8 *bytes)
{
    return static_cast<epicsInt16>(static_cast<epicsUInt16>(bytes[0] | (bytes[1] << 8)));
}

// Leaves msg untouched and returns -1 for a code with no template.
int etherPSCBuildRequest(ETHERPSCMSG *msg, int code)
{
    for (const auto &t : kTemplates) {
        if (t.code == code) {
            fill(msg, t.bytes, t.length);
            return 0;
        }
    }
    return -1;
}

// Eleven bytes on the wire: the 5-byte head, the setpoint as a float at bytes 5 to 8, and the ramp
// ticks at bytes 9 and 10.
void etherPSCBuildSetpoint(ETHERPSCMSG *msg, double next, epicsUInt16 ticks)
{
    static constexpr epicsUInt8 head[] = {0xC1, 0x00, 0xC1, 0x01, 0x00};
    epicsUInt8 bytes[11];
    std::memcpy(bytes, head, sizeof head);
    d2b(next, bytes + 5);
    s2b(ticks, bytes + 9);
    fill(msg, bytes, sizeof bytes);
}

// A rate that is zero, negative or not a number gives 1 tick; otherwise, for example, next 10,
// last 0, dIdt 5 gives floor(10 / 5 * 100 + 1) = 201, then floor(201 * 3.154 * 0.5) = 316.
epicsUInt16 etherPSCRampTicks(double next, double last, double dIdt)
{
    if (!(dIdt > 0.0))
        return 1;
    const double dI = std::fabs(next - last);
    double dt100 = std::floor(dI / dIdt * 100.0 + 1.0);
    dt100 = std::floor(dt100 * 3.154 * 0.5);
    // A step that cannot be timed (not a number) takes the slowest ramp.
    if (!(dt100 < 65536.0))
        return 0xFFFF;
    return static_cast<epicsUInt16>(dt100);
}

void etherPSCDecodeReply(const epicsUInt8 *bytes, size_t n, etherPSCReply *reply)
{
    Decoder(bytes, n, reply).run();
}

// Dumps bytes from index 2 as " xx" hex pairs after "rsp:", stopping once fewer than 4 characters
// of room remain; for example, C1 00 C1 gives "rsp: c1".
void etherPSCFormatDump(const epicsUInt8 *bytes, size_t n, char *buf, size_t size)
{
    if (!size)
        return;
    size_t used = static_cast<size_t>(std::snprintf(buf, size, "rsp:"));
    for (size_t i = 2; i < n && used + 3 < size; ++i)
        used += static_cast<size_t>(std::snprintf(buf + used, size - used, " %02x", bytes[i]));
}

} // extern "C"
