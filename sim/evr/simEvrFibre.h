/* The timing fibre's output for other simulated hardware on it: in the machine, a feedback IOC
 * has an event receiver of its own on the same fibre and so knows every pulse. Here the
 * simulated generator's every fiducial goes out as one small UDP datagram to a loopback
 * address (a simulated peer such as sim/zupa's zupaSim listens there). Off unless asked:
 *
 *   crate file:   evrFibre to=127.0.0.4:4590
 *   boot shell:   simEvrFibre "127.0.0.4",4590      (port 0: off again)
 *
 * The datagram, eight big-endian 32-bit words (evrFibre::Message below):
 *   0  format (2)
 *   1  fiducials sent on the fibre so far, this one included
 *   2  the fiducial's pulse identifier (0..131039)
 *   3  the pattern's seconds past the EPICS epoch  } 0 when the fiducial's data buffer was
 *   4  the pattern's nanoseconds (pulse identifier  } not a pattern (a spoilt buffer)
 *      in the low 17 bits)
 *   5  flags: bit 0, the data buffer was a pattern
 *   6  when the fiducial went out, host time: seconds past 1970   } a peer on this host times
 *   7  and nanoseconds                                              } itself against it
 * The encoding needs nothing but this header, so that a peer program can take it alone.
 */
#ifndef INC_simEvrFibre_H
#define INC_simEvrFibre_H

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace evrFibre {

constexpr uint32_t kFormat = 2;
constexpr size_t kBytes = 32;

struct Message {
    uint32_t sequence = 0;
    uint32_t pulseId = 0;
    uint32_t seconds = 0;
    uint32_t nanoseconds = 0;
    bool pattern = false;
    uint32_t sentSeconds = 0;
    uint32_t sentNanoseconds = 0;
};

inline uint32_t be32(const uint8_t *b)
{
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

inline void encode(const Message &m, uint8_t out[kBytes])
{
    const uint32_t w[8] = {kFormat, m.sequence, m.pulseId, m.seconds, m.nanoseconds,
                           m.pattern ? 1u : 0u, m.sentSeconds, m.sentNanoseconds};
    for (size_t i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b)
            out[4 * i + b] = uint8_t(w[i] >> (24 - 8 * b));
}

/* False for a datagram of another size or format. */
inline bool decode(const uint8_t *in, size_t n, Message &m)
{
    if (n != kBytes)
        return false;
    uint32_t w[8];
    for (size_t i = 0; i < 8; ++i)
        w[i] = be32(in + 4 * i);
    if (w[0] != kFormat)
        return false;
    m.sequence = w[1];
    m.pulseId = w[2];
    m.pattern = w[5] & 1;
    m.seconds = m.pattern ? w[3] : 0;
    m.nanoseconds = m.pattern ? w[4] : 0;
    m.sentSeconds = w[6];
    m.sentNanoseconds = w[7];
    return true;
}

/* What a fiducial's data buffer says of its pulse: a 52-byte PATTERN message (type 1,
 * version 1) gives its time. */
Message fromBuffer(uint32_t sequence, uint32_t pulseId, const std::vector<uint8_t> &buffer);

/* "a.b.c.d:port" with a.b.c.d in 127.0.0.0/8 and a port 1..65535, as host-order numbers. */
inline bool parseLoopback(const char *text, uint32_t &address, uint16_t &port)
{
    if (!text)
        return false;
    const std::string s(text);
    const size_t colon = s.rfind(':');
    in_addr a{};
    if (colon == std::string::npos || inet_pton(AF_INET, s.substr(0, colon).c_str(), &a) != 1)
        return false;
    char *end = nullptr;
    const unsigned long p = std::strtoul(s.c_str() + colon + 1, &end, 10);
    if (colon + 1 == s.size() || *end || p == 0 || p > 65535)
        return false;
    address = ntohl(a.s_addr);
    port = uint16_t(p);
    return address >> 24 == 127;
}

/* Starts the output to address:port (host order, loopback only), or stops it for port 0;
 * false with the reason in `error`. */
bool setOutput(uint32_t address, uint16_t port, const char **error);

} // namespace evrFibre

extern "C" {
/* For the boot program's shell: 0, or -1 with a message. */
int simEvrFibre(const char *address, int port);
}

#endif
