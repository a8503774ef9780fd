// The simulated controller's answers, byte for byte in the controller's reply layout.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "pscSim.h"

namespace pscsim {

namespace {

// Stores value, narrowed to float, as four little-endian bytes whatever the host byte order.
void putFloat(std::vector<uint8_t> &b, size_t at, double value)
{
    const float f = static_cast<float>(value);
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(u >> (8 * i));
}

void putShort(std::vector<uint8_t> &b, size_t at, int value)
{
    // Going through int16_t stores negatives in two's complement, so -1 stores FF FF.
    const auto u = static_cast<uint16_t>(static_cast<int16_t>(value));
    b[at] = static_cast<uint8_t>(u);
    b[at + 1] = static_cast<uint8_t>(u >> 8);
}

void putText(std::vector<uint8_t> &b, size_t at, const std::string &text, size_t width)
{
    // Copies at most width characters and pads the rest with spaces, not zero bytes.
    for (size_t i = 0; i < width; ++i)
        b[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

float getFloat(const uint8_t *p)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u |= static_cast<uint32_t>(p[i]) << (8 * i);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

} // namespace

// Gives 0 while off; otherwise the value moves linearly from rampFrom to setpoint. With rampFrom
// 0, setpoint 10 and rampSeconds 2, half a second after rampStart gives 2.5. The max clamps times
// before rampStart to rampFrom.
double Model::current(double now) const
{
    if (!on)
        return 0.0;
    if (rampSeconds <= 0.0 || now >= rampStart + rampSeconds)
        return setpoint;
    const double part = std::max(0.0, (now - rampStart) / rampSeconds);
    return rampFrom + (setpoint - rampFrom) * part;
}

uint8_t Model::status1() const
{
    // Bit 0 is always set; bit 2 means off, bit 3 held and bit 7 fault.
    return static_cast<uint8_t>(0x01 | (on ? 0 : 0x04) | (held ? 0x08 : 0) | (fault ? 0x80 : 0));
}

uint8_t Model::status2() const
{
    return static_cast<uint8_t>((infoPending ? 0x01 : 0) | (fault ? 0x02 : 0));
}

uint8_t Model::status3() const { return static_cast<uint8_t>(interlocks & 0x7F); }

uint8_t Model::status4() const
{
    return static_cast<uint8_t>((on ? 0x01 : 0) | (reversed ? 0x20 : 0));
}

std::vector<uint8_t> Model::reply(const uint8_t *req, size_t n, double now)
{
    // Requests under 4 bytes get no answer and are not counted. Anything longer is counted, even
    // with an unknown code.
    if (n < 4)
        return {};
    const int code = req[0];
    ++requests[code];
    // Each reply built by head echoes the code at byte 2. status1 and status2 fill bytes 4..5 when
    // the length is at least 6, and status3 and status4 fill bytes 6..7 when it is at least 8.
    auto head = [&](size_t length) {
        std::vector<uint8_t> b(length, 0);
        b[2] = static_cast<uint8_t>(code);
        if (length >= 6) {
            b[4] = status1();
            b[5] = status2();
        }
        if (length >= 8) {
            b[6] = status3();
            b[7] = status4();
        }
        return b;
    };
    // The current is read before any state changes, so a new ramp starts from the output at the
    // moment the request arrives.
    const double i = current(now);
    switch (code) {
    case 0xC1: {
        // Needs a float at bytes 5..8 and little-endian ticks at bytes 9..10. The request is
        // recorded in setpoints and lastTicks even when it is refused; it takes effect only while
        // on and not held. For example, 157 ticks give a ramp of about 1 s.
        if (n < 11)
            return {};
        lastTicks = static_cast<uint16_t>(req[9] | (req[10] << 8));
        setpoints.emplace_back(getFloat(req + 5), lastTicks);
        if (on && !held) {
            rampFrom = i;
            rampStart = now;
            setpoint = getFloat(req + 5);
            rampSeconds = lastTicks * kTickSeconds;
        }
        return head(6);
    }
    case 0xC3: {
        auto b = head(11);
        putFloat(b, 6, setpoint);
        return b;
    }
    case 0xC4:
        fault = false;
        interlocks = 0;
        info = "reset done";
        infoPending = true;
        return head(6);
    case 0xC5:
        // Turning off drops the setpoint and any ramp, so current reads 0 and the next switch-on
        // starts from 0.
        on = false;
        setpoint = 0.0f;
        rampSeconds = 0.0;
        return head(8);
    case 0xC6:
    case 0xC7:
        // Refused while faulted or interlocked, but still answered with status. Switching on from
        // off zeroes the setpoint, and 0xC7 sets reversed while 0xC6 clears it.
        if (!fault && !interlocks) {
            if (!on)
                setpoint = 0.0f;
            on = true;
            reversed = code == 0xC7;
        }
        return head(8);
    case 0xC8: {
        auto b = head(36);
        // These floats start at byte 4 and overwrite the status bytes that head wrote.
        putFloat(b, 4, i);               // output current
        putFloat(b, 8, i * 0.05);        // output voltage over the magnet
        putFloat(b, 12, setpoint);       // DAC
        putFloat(b, 16, 0.001);          // ground current
        putFloat(b, 20, 25.0 + std::fabs(i) * 0.1);  // heat sink temperature
        putFloat(b, 24, 0.0002);         // ripple
        putFloat(b, 28, 15.0);           // auxiliary supply
        putFloat(b, 32, 24.0);           // control supply
        return b;
    }
    case 0xC9: {
        // The reply is 4 bytes plus at most 32 text bytes, with no padding. Reading the text
        // clears infoPending.
        const std::string text = info.substr(0, 32);
        std::vector<uint8_t> b(4 + text.size(), 0);
        b[2] = 0xC9;
        std::memcpy(b.data() + 4, text.data(), text.size());
        infoPending = false;
        return b;
    }
    case 0xCA: {
        auto b = head(33);
        putFloat(b, 9, i);
        // Stores the current in hundredths, reduced modulo 32768; 12.5 gives 1250.
        putShort(b, 21, static_cast<int>(std::lround(i * 100)) % 32768);
        putShort(b, 23, -1);
        putShort(b, 25, 1000);
        putShort(b, 27, -1000);
        b[29] = version;
        b[30] = 1;
        b[31] = 2;
        b[32] = 200;
        return b;
    }
    case 0xCB: {
        auto b = head(29);
        b[4] = version; // byte 4 is the version here, not a status byte
        b[5] = 0;
        b[6] = 0;
        b[7] = 0;
        // The text overwrites bytes 5..7 as well, after the zeroing above.
        putText(b, 5, "PSC-SIM", 8);
        putText(b, 13, firmware, 8);
        putText(b, 21, device, 8);
        return b;
    }
    case 0xCC: {
        // This reply has no status bytes, only the code at byte 2.
        std::vector<uint8_t> b(32, 0);
        b[2] = 0xCC;
        putFloat(b, 4, 1.0);
        putFloat(b, 8, 0.0);
        putFloat(b, 12, 0.999);
        putFloat(b, 16, 0.001);
        putFloat(b, 20, 100.0);
        putText(b, 24, calDate, 8);
        return b;
    }
    case 0xCD: {
        auto b = head(10);
        // The float at bytes 6..9 follows the two status bytes.
        putFloat(b, 6, i);
        return b;
    }
    default:
        return {};
    }
}

} // namespace pscsim
