// Helpers shared by the codec tests: hex dumps and byte vectors.
#ifndef INC_caTestUtil_H
#define INC_caTestUtil_H

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// "00 0f 00 08" (spaces, '|' and line breaks ignored) to bytes.
inline Bytes hex(const std::string &s)
{
    Bytes out;
    int nib = -1;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (nib < 0)
            nib = v;
        else {
            out.push_back(std::uint8_t(nib << 4 | v));
            nib = -1;
        }
    }
    return out;
}

inline std::string toHex(const Bytes &b)
{
    std::string s;
    char tmp[4];
    for (std::size_t i = 0; i < b.size(); i++) {
        std::snprintf(tmp, sizeof tmp, "%02x", b[i]);
        if (i)
            s += (i % 8) ? " " : " | ";
        s += tmp;
    }
    return s;
}

#endif
