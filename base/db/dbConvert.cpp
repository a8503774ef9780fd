// Conversions between a field's storage (DBF types) and request buffers (DBR types).
//
// Rules, where EPICS leaves room:
//  - integer to integer narrows by wrapping, as C does;
//  - floating point to integer truncates toward zero, NaN gives 0, and values beyond the
//    target's range give its limit;
//  - text to a number must be a whole number (decimal, 0x hex) or a floating-point value;
//    blank text is 0; anything else, or an integer out of the target's range, is refused
//    with S_db_badField and the field keeps its value;
//  - menus and device types go by choice string (or a choice number); an unknown choice is
//    refused with S_db_badChoice.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "dbAccess.h"
#include "dbRuntimePvt.h"
#include "dbStaticLib.h"
#include "recSup.h"
#include "special.h"

namespace {

// Converts values between a record field's stored type and a caller's request type, in both
// directions, and turns configuration text into field values. dbRtGetConvert reads from a field
// into a request buffer, dbRtPutConvert writes a request buffer into a field, and
// dbRtConvertString writes one text value into a field. Each first handles the text and choice
// cases itself, then maps the runtime DBF and DBR codes to C types through withDbf and withDbr so
// that one templated copyNum serves every numeric pair. Text is read through parseNumber and
// textToNum, and numbers become text through numToText. The remaining functions give value sizes
// and type names.
template <class T> struct Tag { using type = T; };

// Calls f(Tag<C type>) for a numeric field type (enums, menus and devices are epicsEnum16).
template <class F> long withDbf(short dbf, F &&f)
{
    // Codes not listed here, DBF_STRING among them, return S_db_badDbrtype, so callers must handle
    // text fields before dispatching.
    switch (dbf) {
    case DBF_CHAR: return f(Tag<epicsInt8>{});
    case DBF_UCHAR: return f(Tag<epicsUInt8>{});
    case DBF_SHORT: return f(Tag<epicsInt16>{});
    case DBF_USHORT: return f(Tag<epicsUInt16>{});
    case DBF_LONG: return f(Tag<epicsInt32>{});
    case DBF_ULONG: return f(Tag<epicsUInt32>{});
    case DBF_FLOAT: return f(Tag<epicsFloat32>{});
    case DBF_DOUBLE: return f(Tag<epicsFloat64>{});
    case DBF_ENUM:
    case DBF_MENU:
    case DBF_DEVICE: return f(Tag<epicsEnum16>{});
    default: return S_db_badDbrtype;
    }
}

template <class F> long withDbr(short dbr, F &&f)
{
    // DBR_PUT_ACKT and DBR_PUT_ACKS travel as epicsEnum16 like DBR_ENUM; DBR_STRING falls to the
    // default, so string requests are branched on before this call.
    switch (dbr) {
    case DBR_CHAR: return f(Tag<epicsInt8>{});
    case DBR_UCHAR: return f(Tag<epicsUInt8>{});
    case DBR_SHORT: return f(Tag<epicsInt16>{});
    case DBR_USHORT: return f(Tag<epicsUInt16>{});
    case DBR_LONG: return f(Tag<epicsInt32>{});
    case DBR_ULONG: return f(Tag<epicsUInt32>{});
    case DBR_FLOAT: return f(Tag<epicsFloat32>{});
    case DBR_DOUBLE: return f(Tag<epicsFloat64>{});
    case DBR_ENUM:
    case DBR_PUT_ACKT:
    case DBR_PUT_ACKS: return f(Tag<epicsEnum16>{});
    default: return S_db_badDbrtype;
    }
}

// Only the floating-to-integer case needs guarding, since a plain cast of NaN or of an
// out-of-range float into an integer is undefined in C++; every other pair is a C conversion.
template <class D, class S> inline D cvtNum(S v)
{
    if constexpr (std::is_floating_point_v<S> && std::is_integral_v<D>) {
        if (std::isnan(v))
            return 0;
        // For example, 3e9 into epicsInt32 gives 2147483647 and -1.5 into epicsUInt8 gives 0,
        // while 2.9 passes both bounds and truncates to 2.
        if (v >= static_cast<S>(std::numeric_limits<D>::max()))
            return std::numeric_limits<D>::max();
        if (v <= static_cast<S>(std::numeric_limits<D>::min()))
            return std::numeric_limits<D>::min();
        return static_cast<D>(v);
    } else {
        return static_cast<D>(v);
    }
}

template <class D, class S> void copyNum(const void *from, void *to, long n)
{
    const S *s = static_cast<const S *>(from);
    D *d = static_cast<D *>(to);
    // Identical types copy raw bytes in one call instead of element by element.
    if constexpr (std::is_same_v<D, S>) {
        std::memcpy(d, s, n * sizeof(S));
    } else {
        for (long i = 0; i < n; ++i)
            d[i] = cvtNum<D>(s[i]);
    }
}

// Only space, tab, newline and carriage return count as blank; an empty string is blank too.
bool isBlank(const char *s)
{
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
        ++s;
    return *s == 0;
}

// Text to a number: an integer when the whole text is one, else a double.
bool parseNumber(const char *s, bool &isInt, long long &iv, double &dv)
{
    // Blank text is taken as the integer 0, so an empty string writes 0 instead of being refused.
    if (isBlank(s)) {
        isInt = true;
        iv = 0;
        return true;
    }
    char *end;
    errno = 0;
    // Base 0 lets strtoll take decimal, 0x hex and leading-zero octal, so "0x1F" gives 31 and
    // "010" gives 8. The attempt counts only if a digit was used, nothing overflowed, and only
    // blanks follow.
    iv = std::strtoll(s, &end, 0);
    if (end != s && errno == 0 && isBlank(end)) {
        isInt = true;
        return true;
    }
    // Text that is not a whole integer, such as "3.7" or "1e3", or an integer too big for long
    // long, is retried as a double; strtod also accepts "nan" and "inf".
    errno = 0;
    dv = std::strtod(s, &end);
    if (end != s && isBlank(end)) {
        isInt = false;
        return true;
    }
    return false;
}

// Returns S_db_badField and leaves *out untouched when the text is not a number or does not fit D.
template <class D> long textToNum(const char *s, D *out)
{
    bool isInt;
    long long iv;
    double dv;
    if (!parseNumber(s, isInt, iv, dv))
        return S_db_badField;
    if constexpr (std::is_integral_v<D>) {
        if (!isInt) {
            // A double bound for an integer target is range-checked before the cast and then
            // truncated: "3.7" into epicsInt16 gives 3, "1e3" gives 1000, while "nan" or "1e20" is
            // refused.
            if (std::isnan(dv) || dv > static_cast<double>(std::numeric_limits<D>::max()) ||
                dv < static_cast<double>(std::numeric_limits<D>::min()))
                return S_db_badField;
            *out = static_cast<D>(dv);
            return 0;
        }
        // Unsigned targets take the hexadecimal/bit-pattern spellings of their full range.
        long long lo = std::is_signed_v<D> ? static_cast<long long>(std::numeric_limits<D>::min())
                                           : 0;
        // For epicsUInt32 the accepted range is 0 to 4294967295, so "0xFFFFFFFF" is accepted but
        // "-1" is refused.
        long long hi = static_cast<long long>(std::numeric_limits<D>::max());
        if (iv < lo || iv > hi)
            return S_db_badField;
        *out = static_cast<D>(iv);
    } else {
        *out = isInt ? static_cast<D>(iv) : static_cast<D>(dv);
    }
    return 0;
}

// Returns 0 when the field has no descriptor or choice table, or is not a menu or device field, so
// such values never match a choice.
int choiceCount(const dbAddr *paddr)
{
    const dbFldDes *pfld = paddr->pfldDes;
    if (!pfld || !pfld->ftPvt)
        return 0;
    if (paddr->field_type == DBF_MENU)
        return static_cast<const dbMenu *>(pfld->ftPvt)->nChoice;
    if (paddr->field_type == DBF_DEVICE)
        return static_cast<const dbDeviceMenu *>(pfld->ftPvt)->nChoice;
    return 0;
}

// No bounds or null checks here; callers keep i below choiceCount.
const char *choiceAt(const dbAddr *paddr, int i)
{
    const dbFldDes *pfld = paddr->pfldDes;
    if (paddr->field_type == DBF_MENU)
        return static_cast<const dbMenu *>(pfld->ftPvt)->papChoiceValue[i];
    return static_cast<const dbDeviceMenu *>(pfld->ftPvt)->papChoice[i];
}

// Uses the record support's get_precision when present and successful, else 6, then clamps to
// 0..17, the range cvtDoubleToString accepts.
long precisionOf(const dbAddr *paddr)
{
    long precision = 6;
    rset *prset = paddr->precord ? paddr->precord->rset : nullptr;
    if (prset && prset->get_precision) {
        long p = 0;
        if (reinterpret_cast<long (*)(const dbAddr *, long *)>(prset->get_precision)(paddr, &p) == 0)
            precision = p;
    }
    if (precision < 0)
        precision = 0;
    if (precision > 17)
        precision = 17;
    return precision;
}

// One element of a numeric field as text.
template <class S> void numToText(const S v, char *out, const dbAddr *paddr)
{
    // Integers widen to long or unsigned long so one format covers every integer width.
    if constexpr (std::is_floating_point_v<S>)
        cvtDoubleToString(v, out, static_cast<unsigned short>(precisionOf(paddr)));
    else if constexpr (std::is_signed_v<S>)
        std::snprintf(out, MAX_STRING_SIZE, "%ld", static_cast<long>(v));
    else
        std::snprintf(out, MAX_STRING_SIZE, "%lu", static_cast<unsigned long>(v));
}

// Reads at most fromSize bytes, so unterminated source text is safe to read. It truncates to
// toSize - 1 characters and zero-fills the rest of the destination, so toSize must be at least 1.
void copyText(char *to, size_t toSize, const char *from, size_t fromSize)
{
    size_t n = strnlen(from, fromSize);
    if (n >= toSize)
        n = toSize - 1;
    std::memcpy(to, from, n);
    std::memset(to + n, 0, toSize - n);
}

} // namespace

// pstr must hold MAX_STRING_SIZE bytes.
extern "C" void cvtDoubleToString(double value, char *pstr, unsigned short precision)
{
    if (std::isnan(value)) {
        std::strcpy(pstr, "NaN");
        return;
    }
    if (std::isinf(value)) {
        std::strcpy(pstr, value > 0 ? "Inf" : "-Inf");
        return;
    }
    double mag = std::fabs(value);
    if (precision > 17)
        precision = 17;
    // Precision above 8, or a magnitude of at least 1e8, gives exponent form. Between 1e7 and 1e8
    // at most 3 decimals are kept, so 12345678.9 at precision 6 becomes "12345678.900".
    if (precision > 8 || mag >= 1e8)
        std::snprintf(pstr, MAX_STRING_SIZE, "%.*e", precision, value);
    else if (mag >= 1e7)
        std::snprintf(pstr, MAX_STRING_SIZE, "%.*f", precision > 3 ? 3 : precision, value);
    else
        std::snprintf(pstr, MAX_STRING_SIZE, "%.*f", precision, value);
}

long dbRtGetConvert(const dbAddr *paddr, const void *pfrom, short dbrType, void *pto, long n)
{
    short dbf = paddr->field_type;
    // Request strings are MAX_STRING_SIZE apart in pto, while field strings are field_size apart
    // in pfrom.
    if (dbrType == DBR_STRING) {
        char *out = static_cast<char *>(pto);
        if (dbf == DBF_STRING) {
            const char *in = static_cast<const char *>(pfrom);
            for (long i = 0; i < n; ++i)
                copyText(out + i * MAX_STRING_SIZE, MAX_STRING_SIZE, in + i * paddr->field_size,
                         paddr->field_size);
            return 0;
        }
        // An index with no choice is written as its number and flagged with S_db_badChoice, but
        // the loop still fills every element.
        if (dbf == DBF_MENU || dbf == DBF_DEVICE) {
            long status = 0;
            const epicsEnum16 *in = static_cast<const epicsEnum16 *>(pfrom);
            int nChoice = choiceCount(paddr);
            for (long i = 0; i < n; ++i) {
                char *o = out + i * MAX_STRING_SIZE;
                // With no choice table nChoice is 0, so every value is written as a number.
                if (in[i] < nChoice) {
                    copyText(o, MAX_STRING_SIZE, choiceAt(paddr, in[i]), MAX_STRING_SIZE);
                } else {
                    std::snprintf(o, MAX_STRING_SIZE, "%u", in[i]);
                    status = S_db_badChoice;
                }
            }
            return status;
        }
        // The record's enum string is used only for a single element; arrays and failed lookups
        // fall back to the index as a decimal number.
        if (dbf == DBF_ENUM) {
            rset *prset = paddr->precord ? paddr->precord->rset : nullptr;
            const epicsEnum16 *in = static_cast<const epicsEnum16 *>(pfrom);
            for (long i = 0; i < n; ++i) {
                char *o = out + i * MAX_STRING_SIZE;
                bool done = false;
                // The record's strings describe its current value; a captured one may differ.
                if (prset && prset->get_enum_str && n == 1 &&
                    *in == *static_cast<const epicsEnum16 *>(paddr->pfield)) {
                    o[0] = 0;
                    done = reinterpret_cast<long (*)(const dbAddr *, char *)>(prset->get_enum_str)(
                               paddr, o) == 0;
                    o[MAX_STRING_SIZE - 1] = 0;
                }
                if (!done)
                    std::snprintf(o, MAX_STRING_SIZE, "%u", in[i]);
            }
            return 0;
        }
        // Numeric fields format each element, with precisionOf applied to floating types.
        return withDbf(dbf, [&](auto s) -> long {
            using S = typename decltype(s)::type;
            const S *in = static_cast<const S *>(pfrom);
            for (long i = 0; i < n; ++i)
                numToText(in[i], out + i * MAX_STRING_SIZE, paddr);
            return 0;
        });
    }
    // Each stored string is copied into a terminated buffer before parsing, since field strings
    // may fill field_size with no terminator.
    if (dbf == DBF_STRING) {
        const char *in = static_cast<const char *>(pfrom);
        return withDbr(dbrType, [&](auto d) -> long {
            using D = typename decltype(d)::type;
            D *o = static_cast<D *>(pto);
            char buf[MAX_STRING_SIZE + 1];
            for (long i = 0; i < n; ++i) {
                copyText(buf, sizeof buf, in + i * paddr->field_size, paddr->field_size);
                // The first element that fails returns its status; earlier elements are already
                // converted.
                long status = textToNum(buf, &o[i]);
                if (status)
                    return status;
            }
            return 0;
        });
    }
    // Both codes resolve to C types, so every numeric pair, enum included, goes through copyNum.
    return withDbf(dbf, [&](auto s) -> long {
        using S = typename decltype(s)::type;
        return withDbr(dbrType, [&](auto d) -> long {
            using D = typename decltype(d)::type;
            copyNum<D, S>(pfrom, pto, n);
            return 0;
        });
    });
}

// Mirror of dbRtGetConvert: pfrom holds request data and pto is the field storage.
long dbRtPutConvert(const dbAddr *paddr, void *pto, short dbrType, const void *pfrom, long n)
{
    short dbf = paddr->field_type;
    if (dbrType == DBR_STRING) {
        const char *in = static_cast<const char *>(pfrom);
        if (dbf == DBF_STRING) {
            char *out = static_cast<char *>(pto);
            for (long i = 0; i < n; ++i)
                copyText(out + i * paddr->field_size, paddr->field_size, in + i * MAX_STRING_SIZE,
                         MAX_STRING_SIZE);
            return 0;
        }
        // All three choice-like field types read each request string through one terminated
        // buffer.
        if (dbf == DBF_MENU || dbf == DBF_DEVICE || dbf == DBF_ENUM) {
            epicsEnum16 *out = static_cast<epicsEnum16 *>(pto);
            for (long i = 0; i < n; ++i) {
                char buf[MAX_STRING_SIZE + 1];
                copyText(buf, sizeof buf, in + i * MAX_STRING_SIZE, MAX_STRING_SIZE);
                if (dbf == DBF_ENUM) {
                    rset *prset = paddr->precord ? paddr->precord->rset : nullptr;
                    // When the record's put_enum_str accepts the single string it stores the value
                    // itself, so out[i] is not written.
                    if (prset && prset->put_enum_str && n == 1 &&
                        reinterpret_cast<long (*)(const dbAddr *, const char *)>(
                            prset->put_enum_str)(paddr, buf) == 0)
                        continue;
                    epicsEnum16 v;
                    if (textToNum(buf, &v))
                        return S_db_badChoice;
                    out[i] = v;
                    continue;
                }
                // A string is first matched exactly against the choice names; only when none
                // matches is it read as a choice number below nChoice, so "2" selects choice 2
                // unless a choice is named "2".
                int nChoice = choiceCount(paddr);
                int found = -1;
                for (int c = 0; c < nChoice && found < 0; ++c)
                    if (std::strcmp(choiceAt(paddr, c), buf) == 0)
                        found = c;
                // For example, with 3 choices, "1" gives 1 while "5" or "abc" gives
                // S_db_badChoice.
                if (found < 0) {
                    epicsEnum16 v;
                    if (textToNum(buf, &v) || v >= nChoice)
                        return S_db_badChoice;
                    found = v;
                }
                out[i] = static_cast<epicsEnum16>(found);
            }
            return 0;
        }
        return withDbf(dbf, [&](auto d) -> long {
            using D = typename decltype(d)::type;
            D *out = static_cast<D *>(pto);
            for (long i = 0; i < n; ++i) {
                char buf[MAX_STRING_SIZE + 1];
                copyText(buf, sizeof buf, in + i * MAX_STRING_SIZE, MAX_STRING_SIZE);
                D v;
                long status = textToNum(buf, &v);
                if (status)
                    return status;
                out[i] = v;
            }
            return 0;
        });
    }
    // Numbers are formatted into a MAX_STRING_SIZE buffer, then truncated to field_size if the
    // field is shorter.
    if (dbf == DBF_STRING) {
        char *out = static_cast<char *>(pto);
        return withDbr(dbrType, [&](auto s) -> long {
            using S = typename decltype(s)::type;
            const S *in = static_cast<const S *>(pfrom);
            for (long i = 0; i < n; ++i) {
                char buf[MAX_STRING_SIZE];
                numToText(in[i], buf, paddr);
                copyText(out + i * paddr->field_size, paddr->field_size, buf, sizeof buf);
            }
            return 0;
        });
    }
    // Rejects NaN, negatives and indexes at or beyond nChoice, returning at the first bad element;
    // with no choice table every value is refused.
    if (dbf == DBF_MENU || dbf == DBF_DEVICE) {
        int nChoice = choiceCount(paddr);
        epicsEnum16 *out = static_cast<epicsEnum16 *>(pto);
        return withDbr(dbrType, [&](auto s) -> long {
            using S = typename decltype(s)::type;
            const S *in = static_cast<const S *>(pfrom);
            for (long i = 0; i < n; ++i) {
                // The double casts make one test serve integer and floating sources, so 1.7 with 3
                // choices passes and is truncated to 1.
                if (std::isnan(static_cast<double>(in[i])) || in[i] < 0 ||
                    static_cast<double>(in[i]) >= nChoice)
                    return S_db_badChoice;
                out[i] = static_cast<epicsEnum16>(in[i]);
            }
            return 0;
        });
    }
    // Numeric fields are written through copyNum in the opposite direction to the get path.
    return withDbf(dbf, [&](auto d) -> long {
        using D = typename decltype(d)::type;
        return withDbr(dbrType, [&](auto s) -> long {
            using S = typename decltype(s)::type;
            copyNum<D, S>(pfrom, pto, n);
            return 0;
        });
    });
}

// For DBF_STRING a size of zero or less falls back to MAX_STRING_SIZE.
long dbRtConvertString(const char *text, short dbfType, short size, void *pdest)
{
    if (dbfType == DBF_STRING) {
        copyText(static_cast<char *>(pdest), size > 0 ? size : MAX_STRING_SIZE, text,
                 std::strlen(text) + 1);
        return 0;
    }
    // Menu, device and enum types take only numeric text here, since withDbf stores them as plain
    // epicsEnum16 with no choice lookup.
    return withDbf(dbfType, [&](auto d) -> long {
        using D = typename decltype(d)::type;
        return textToNum(text, static_cast<D *>(pdest));
    });
}

// Returns 0 for any code outside DBR_STRING..DBR_PUT_ACKS, so callers can detect an unknown type.
extern "C" long dbValueSize(short dbrType)
{
    // Indexed by DBR code; string entries are MAX_STRING_SIZE bytes each.
    static const long sizes[] = {MAX_STRING_SIZE, 1, 1, 2, 2, 4, 4, 4, 8, 2, 2, 2};
    if (dbrType < 0 || dbrType > DBR_PUT_ACKS)
        return 0;
    return sizes[dbrType];
}

// Names come from the static type map; codes outside 0..DBF_NTYPES-1 get "BAD_DBF_TYPE".
extern "C" const char *dbGetFieldTypeString(int dbfType)
{
    if (dbfType < 0 || dbfType >= DBF_NTYPES)
        return "BAD_DBF_TYPE";
    return pamapdbfType[dbfType].strvalue;
}

// Indexed by DBR code from DBR_STRING up to DBR_NOACCESS; any other code gives "BAD_DBR_TYPE".
extern "C" const char *dbGetDbrTypeString(int dbrType)
{
    static const char *names[] = {"DBR_STRING", "DBR_CHAR",   "DBR_UCHAR",    "DBR_SHORT",
                                  "DBR_USHORT", "DBR_LONG",   "DBR_ULONG",    "DBR_FLOAT",
                                  "DBR_DOUBLE", "DBR_ENUM",   "DBR_PUT_ACKT", "DBR_PUT_ACKS",
                                  "DBR_NOACCESS"};
    if (dbrType < 0 || dbrType > DBR_NOACCESS)
        return "BAD_DBR_TYPE";
    return names[dbrType];
}
