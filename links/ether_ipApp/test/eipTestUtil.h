// Shared by the EtherNet/IP client tests: message capture, byte tables, a simulated PLC.
#ifndef INC_eipTestUtil_H
#define INC_eipTestUtil_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ether_ip.h"
#include "mem_string_file.h"

using Bytes = std::vector<CN_USINT>;

// While alive, EIP_printf goes into the ring at the given verbosity; text() takes it out.
class EipOutput {
public:
    explicit EipOutput(int verbosity = 10)
        : savedVerbosity(EIP_verbosity), savedRing(EIP_use_mem_string_file)
    {
        EIP_verbosity = verbosity;
        EIP_use_mem_string_file = 1;
        msfClear();
    }
    ~EipOutput()
    {
        msfClear();
        EIP_verbosity = savedVerbosity;
        EIP_use_mem_string_file = savedRing;
    }
    std::string text()
    {
        char *buf = nullptr;
        size_t n = 0;
        FILE *f = open_memstream(&buf, &n);
        msfDump(f);
        fclose(f);
        std::string s(buf, n);
        free(buf);
        if (!s.empty())
            s.pop_back(); // the newline the dump adds
        return s;
    }

private:
    int savedVerbosity, savedRing;
};

inline Bytes hex(const std::string &text)
{
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<CN_USINT>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline std::string hexText(const CN_USINT *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}
inline std::string hexText(const Bytes &b) { return hexText(b.data(), b.size()); }

// A parsed tag that frees itself.
struct Tag {
    explicit Tag(const char *text) : p(EIP_parse_tag(text)) {}
    ~Tag() { EIP_free_ParsedTag(p); }
    Tag(const Tag &) = delete;
    ParsedTag *p;
};

#endif
