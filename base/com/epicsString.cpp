// String helpers.
#include "epicsString.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Returns -1 for any character that is not a hex digit; the \x decoder uses this to stop reading
// digits.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The escape for c, or nothing when c is printed as itself.
const char *namedEscape(char c)
{
    switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    case '\\': return "\\\\";
    case '\'': return "\\'";
    case '"': return "\\\"";
    default: return nullptr;
    }
}

// Each byte becomes its named escape, or itself if printable, or a three-digit octal escape. For
// example, a newline becomes \n and byte 1 becomes \001. NULs inside inlen are escaped like any
// other byte.
std::string escaped(const char *in, size_t inlen)
{
    std::string out;
    out.reserve(inlen);
    for (size_t i = 0; i < inlen; i++) {
        const char c = in[i];
        if (const char *e = namedEscape(c)) {
            out.append(e);
        } else if (std::isprint(static_cast<unsigned char>(c))) {
            out.push_back(c);
        } else {
            char oct[5];
            // oct holds the backslash, three digits and the terminator. An unsigned char always
            // fits in three octal digits, at most 377.
            std::snprintf(oct, sizeof oct, "\\%03o", unsigned(static_cast<unsigned char>(c)));
            out.append(oct);
        }
    }
    return out;
}

} // namespace

extern "C" {

int epicsStrnRawFromEscaped(char *outbuf, size_t outsize, const char *inbuf, size_t inlen)
{
    // With no room even for a terminator nothing is written; otherwise outbuf is always
    // terminated.
    if (!outbuf || outsize == 0)
        return 0;
    size_t o = 0;
    size_t i = 0;
    // Writing never overtakes reading, so outbuf may be inbuf.
    auto out = [&](char c) {
        if (o + 1 < outsize)
            outbuf[o++] = c;
    };
    // Stops at inlen, at a NUL in the input, or when the output is full. For example, with outsize
    // 4, "abcdef" yields "abc" and returns 3.
    while (i < inlen && inbuf[i] && o + 1 < outsize) {
        char c = inbuf[i++];
        if (c != '\\') {
            out(c);
            continue;
        }
        if (i >= inlen || !inbuf[i])
            break; // a lone backslash at the end is dropped
        c = inbuf[i++];
        switch (c) {
        case 'a': out('\a'); break;
        case 'b': out('\b'); break;
        case 'f': out('\f'); break;
        case 'n': out('\n'); break;
        case 'r': out('\r'); break;
        case 't': out('\t'); break;
        case 'v': out('\v'); break;
        case '0': case '1': case '2': case '3':
        case '4': case '5': case '6': case '7': {
            unsigned v = unsigned(c - '0');
            // Reads at most three octal digits in all. "\101" gives 'A', and "\1012" gives 'A'
            // followed by '2'.
            for (int k = 0; k < 2 && i < inlen && inbuf[i] >= '0' && inbuf[i] <= '7'; k++)
                v = v * 8 + unsigned(inbuf[i++] - '0');
            // Masking keeps a value such as \777 within a byte: 511 & 0xff = 255.
            out(char(v & 0xff));
            break;
        }
        case 'x': {
            unsigned v = 0;
            int digits = 0;
            // Reads up to two hex digits. "\x41" gives 'A', and "\x414" gives 'A' followed by '4'.
            while (digits < 2 && i < inlen && hexValue(inbuf[i]) >= 0) {
                v = v * 16 + unsigned(hexValue(inbuf[i++]));
                digits++;
            }
            if (digits)
                out(char(v));
            else
                out('x');
            break;
        }
        default:
            out(c); // \\ \' \" \? and anything unknown
        }
    }
    // o is at most outsize - 1 here, so the terminator always fits.
    outbuf[o] = '\0';
    return int(o);
}

int epicsStrnEscapedFromRaw(char *outbuf, size_t outsize, const char *inbuf, size_t inlen)
{
    // Builds the whole escaped text first, so the return value is the full length even when outbuf
    // is too small to hold it.
    std::string e = inbuf ? escaped(inbuf, inlen) : std::string();
    if (outbuf && outsize > 0) {
        // Copies at most outsize - 1 bytes. For example, escaping "a" plus a newline into 3 bytes
        // gives "a\" and returns 3, which signals the cut.
        size_t n = std::min(e.size(), outsize - 1);
        std::memcpy(outbuf, e.data(), n);
        outbuf[n] = '\0';
    }
    return int(e.size());
}

size_t epicsStrnEscapedFromRawSize(const char *inbuf, size_t inlen)
{
    size_t n = 0;
    // Counts by the same three cases as escaped(): 2 for a named escape, 1 for a printable
    // character, 4 for an octal escape. The total therefore equals what epicsStrnEscapedFromRaw
    // returns.
    for (size_t i = 0; inbuf && i < inlen; i++) {
        const char c = inbuf[i];
        if (namedEscape(c))
            n += 2;
        else if (std::isprint(static_cast<unsigned char>(c)))
            n += 1;
        else
            n += 4;
    }
    return n;
}

int epicsStrCaseCmp(const char *s1, const char *s2)
{
    // With size_t(-1) as the limit, the loop ends only at a difference or where both strings end
    // together.
    return epicsStrnCaseCmp(s1, s2, size_t(-1));
}

int epicsStrnCaseCmp(const char *s1, const char *s2, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        // Both sides are upper-cased before comparing, so "abc" equals "ABC". The sign also comes
        // from the upper-cased codes: "a" against "_" compares 'A' (65) with '_' (95), so "a"
        // sorts first.
        int c1 = std::toupper(static_cast<unsigned char>(s1[i]));
        int c2 = std::toupper(static_cast<unsigned char>(s2[i]));
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        // c1 equals c2 at this point, so a zero here means both strings ended at the same place.
        if (c1 == 0)
            break;
    }
    return 0;
}

char *epicsStrDup(const char *s)
{
    if (!s)
        return nullptr;
    // The + 1 covers the terminator, so memcpy copies it along with the text.
    size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(std::malloc(n));
    if (p)
        std::memcpy(p, s, n);
    return p;
}

int epicsStrPrintEscaped(FILE *fp, const char *s, size_t n)
{
    if (!fp || !s)
        return 0;
    std::string e = escaped(s, n);
    // The count is of escaped bytes written by fwrite, not of input characters.
    return int(std::fwrite(e.data(), 1, e.size(), fp));
}

int epicsStrGlobMatch(const char *str, const char *pattern)
{
    if (!str || !pattern)
        return 0;
    // Greedy with one backtrack point: the last '*' seen and where it started matching.
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*str) {
        if (*pattern == '*') {
            // Remembers the pattern position after the '*' and the text position where the '*'
            // started, matching nothing so far.
            star = ++pattern;
            resume = str;
        } else if (*pattern == '?' || *pattern == *str) {
            pattern++;
            str++;
        } else if (star) {
            pattern = star;
            // On a mismatch, the last '*' takes one more text character and matching restarts
            // after it. For "abcd" against "a*cd", the '*' first matches nothing, fails at 'b'
            // against 'c', then takes 'b', and "cd" matches.
            str = ++resume;
        } else {
            return 0;
        }
    }
    // Once the text is used up, only '*'s may remain in the pattern, so "ab" matches "ab**" but
    // not "ab?".
    while (*pattern == '*')
        pattern++;
    return *pattern == '\0';
}

char *epicsStrtok_r(char *s, const char *delim, char **lasts)
{
    return strtok_r(s, delim, lasts);
}

unsigned int epicsMemHash(const char *str, size_t length, unsigned int seed)
{
    // FNV-1a folded with the seed.
    unsigned int hash = 2166136261u ^ seed;
    // Each byte is XORed in and then multiplied by the prime, with unsigned wraparound. Different
    // seeds start from different bases and so give different hashes for the same input.
    for (size_t i = 0; i < length; i++) {
        hash ^= static_cast<unsigned char>(str[i]);
        hash *= 16777619u;
    }
    return hash;
}

unsigned int epicsStrHash(const char *str, unsigned int seed)
{
    return epicsMemHash(str, std::strlen(str), seed);
}

int dbTranslateEscape(char *s, const char *ct)
{
    size_t n = std::strlen(ct);
    // strlen(ct) + 1 bytes is always enough because decoding escapes never makes text longer.
    return epicsStrnRawFromEscaped(s, n + 1, ct, n);
}

} // extern "C"
