// Number parsing with status codes.
#include "epicsStdlib.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>

namespace {

// What follows a number: blanks only, or (with units) anything, returned.
int finish(char *end, char **units)
{
    // Trailing blanks are skipped in both modes. With units NULL, "12  " parses cleanly; with
    // units given, "12 mm" leaves *units pointing at "mm".
    while (std::isspace(static_cast<unsigned char>(*end)))
        end++;
    if (units) {
        *units = end;
        return 0;
    }
    // Without units, any leftover that is not blank, as in "12x", fails the whole parse, and the
    // caller then leaves *to untouched.
    return *end ? S_stdlib_extraneous : 0;
}

bool badBase(int base)
{
    // Base 0 lets strtol take the base from the prefix, as in 0x1F or 017. Bases 1 and 37 are
    // rejected before strtol sees them.
    return base != 0 && (base < 2 || base > 36);
}

} // namespace

extern "C" {

int epicsParseLong(const char *str, long *to, int base, char **units)
{
    if (badBase(base))
        return S_stdlib_badBase;
    char *end;
    // errno is cleared first because strtol sets it only on error, so a leftover ERANGE would
    // otherwise be read as an overflow.
    errno = 0;
    long value = std::strtol(str, &end, base);
    if (end == str)
        return S_stdlib_noConversion;
    if (errno == ERANGE)
        return S_stdlib_overflow;
    if (int status = finish(end, units))
        return status;
    *to = value;
    return 0;
}

int epicsParseULong(const char *str, unsigned long *to, int base, char **units)
{
    if (badBase(base))
        return S_stdlib_badBase;
    char *end;
    errno = 0;
    unsigned long value = std::strtoul(str, &end, base);
    if (end == str)
        return S_stdlib_noConversion;
    if (errno == ERANGE)
        return S_stdlib_overflow;
    if (int status = finish(end, units))
        return status;
    *to = value;
    return 0;
}

int epicsParseDouble(const char *str, double *to, char **units)
{
    char *end;
    errno = 0;
    double value = epicsStrtod(str, &end);
    if (end == str)
        return S_stdlib_noConversion;
    if (errno == ERANGE)
        return std::fabs(value) < 1.0 ? S_stdlib_underflow : S_stdlib_overflow;
    if (int status = finish(end, units))
        return status;
    *to = value;
    return 0;
}

int epicsParseInt32(const char *str, epicsInt32 *to, int base, char **units)
{
    long value;
    int status = epicsParseLong(str, &value, base, units);
    if (status)
        return status;
    // Where long is 64 bits, "3000000000" passes epicsParseLong but fails this range check.
    if (value < INT32_MIN || value > INT32_MAX)
        return S_stdlib_overflow;
    *to = epicsInt32(value);
    return 0;
}

int epicsParseUInt32(const char *str, epicsUInt32 *to, int base, char **units)
{
    unsigned long value;
    int status = epicsParseULong(str, &value, base, units);
    if (status)
        return status;
    // Values from a wrapped small negative number ("-1") are accepted, as strtoul gives them.
    if (value > UINT32_MAX && value < ~static_cast<unsigned long>(UINT32_MAX))
        return S_stdlib_overflow;
    *to = epicsUInt32(value);
    return 0;
}

double epicsStrtod(const char *str, char **endp)
{
    return std::strtod(str, endp);
}

int epicsScanDouble(const char *str, double *dest)
{
    char *end;
    double value = epicsStrtod(str, &end);
    // Only a missing number fails. Any text after the number is ignored, so "3.5V" stores 3.5 and
    // returns 1.
    if (end == str)
        return 0;
    *dest = value;
    return 1;
}

int epicsScanFloat(const char *str, float *dest)
{
    double value;
    if (!epicsScanDouble(str, &value))
        return 0;
    *dest = float(value);
    return 1;
}

} // extern "C"
