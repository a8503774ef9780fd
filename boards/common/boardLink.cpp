/*
 * Implements boardLinkSplit in one pass over the text. It takes a name up to the first ':', reads
 * a number with strtol, then takes an item up to the next ':'. Each field is copied only when it
 * fits the caller's buffer together with its terminator.
 */
#include "boardLink.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

/* A non-empty run of characters other than ':' into field; false when none, or too long. */
int takeField(const char *&p, char *field, std::size_t size)
{
    std::size_t n = std::strcspn(p, ":");
    if (n == 0)
        return 0;
    // n + 1 leaves room for the terminator, so a 4-byte field takes at most 3 characters.
    if (n + 1 > size)
        return -1;
    std::memcpy(field, p, n);
    field[n] = '\0';
    p += n;
    return 1;
}

} // namespace

int boardLinkSplit(const char *text, char *name, std::size_t nameSize, long *number,
                   boardLinkNumber kind, char *item, std::size_t itemSize)
{
    if (!text)
        return 0;
    const char *p = text;
    int r = takeField(p, name, nameSize);
    if (r <= 0)
        return r;
    if (*p++ != ':')
        return 1;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    char *end = nullptr;
    errno = 0;
    // Base 0 lets strtol accept 0x hex and leading-0 octal, as %i does, while base 10 reads "010"
    // as ten.
    long v = std::strtol(p, &end, kind == boardLinkNumber::anyBase ? 0 : 10);
    if (end == p)
        return 1;
    long lo = kind == boardLinkNumber::anyBase ? INT_MIN : SHRT_MIN;
    long hi = kind == boardLinkNumber::anyBase ? INT_MAX : SHRT_MAX;
    if (errno == ERANGE || v < lo || v > hi)
        return -1;
    *number = v;
    p = end;
    if (*p++ != ':')
        return 2;
    r = takeField(p, item, itemSize);
    return r < 0 ? -1 : 2 + r;
}
