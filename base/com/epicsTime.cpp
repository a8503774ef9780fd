// Time-stamp arithmetic, conversions and formatting.
#include "epicsTime.h"

#include "epicsStdio.h"
#include "errSymTbl.h"

#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr std::int64_t nsecPerSec = 1000000000;
// Adding this to secPastEpoch gives POSIX seconds, and subtracting it goes the other way; being
// std::int64_t, it also makes those sums 64-bit arithmetic.
constexpr std::int64_t epicsEpoch = POSIX_TIME_AT_EPICS_EPOCH;
// The largest secPastEpoch: fromPosix refuses seconds beyond it and epicsTimeAddSeconds stops
// there.
constexpr std::int64_t maxSec = UINT32_MAX;

// The status texts are known as soon as anything in this library is linked in.
[[maybe_unused]] const bool statusTextsAdded = [] {
    static const struct {
        long status;
        const char *text;
    } texts[] = {
        {S_time_noProvider, "No time provider"},
        {S_time_badEvent, "Bad event number"},
        {S_time_badArgs, "Invalid arguments"},
        {S_time_noMemory, "Out of memory"},
        {S_time_unsynchronized, "Provider not synchronized"},
        {S_time_timezone, "Invalid timezone"},
        {S_time_conversion, "Time conversion error"},
    };
    // Each status code is registered with its text through errSymbolAdd; the lambda returns true
    // only so that its single run can initialise the variable.
    for (const auto &t : texts)
        errSymbolAdd(t.status, t.text);
    return true;
}();

// Only nsec is checked, since every 32-bit secPastEpoch is a representable second.
bool valid(const epicsTimeStamp &ts) { return ts.nsec < nsecPerSec; }

// Fills a stamp from POSIX seconds, refusing what the 32-bit field cannot hold.
int fromPosix(epicsTimeStamp *pDest, std::int64_t posixSec, std::int64_t nsec)
{
    if (!pDest)
        return S_time_badArgs;
    // Carry or borrow whole seconds out of the nanoseconds first.
    posixSec += nsec / nsecPerSec;
    // C++ division truncates toward zero, so a negative nsec leaves a negative remainder that is
    // borrowed back: posixSec 10 with nsec -1 becomes 9 and 999999999, while nsec 2500000000 adds
    // 2 seconds and leaves 500000000.
    nsec %= nsecPerSec;
    if (nsec < 0) {
        nsec += nsecPerSec;
        posixSec -= 1;
    }
    std::int64_t sec = posixSec - epicsEpoch;
    // Times before 1990 give a negative sec (time_t 0 gives -631152000) and fail with
    // S_time_conversion; on any failure *pDest is left untouched.
    if (sec < 0 || sec > maxSec)
        return S_time_conversion;
    pDest->secPastEpoch = static_cast<epicsUInt32>(sec);
    pDest->nsec = static_cast<epicsUInt32>(nsec);
    return epicsTimeOK;
}

int toTm(struct tm *pDest, unsigned long *pNSec, const epicsTimeStamp *pSrc, bool local)
{
    if (!pDest || !pSrc || !valid(*pSrc))
        return S_time_badArgs;
    // The sum is done in 64 bits, so a secPastEpoch near the 32-bit limit does not wrap before the
    // cast.
    time_t t = static_cast<time_t>(pSrc->secPastEpoch + epicsEpoch);
    int status = local ? epicsTime_localtime(&t, pDest) : epicsTime_gmtime(&t, pDest);
    if (status != epicsTimeOK)
        return status;
    if (pNSec)
        *pNSec = pSrc->nsec;
    return epicsTimeOK;
}

int fromTm(epicsTimeStamp *pDest, const struct tm *pSrc, unsigned long nSec, bool local)
{
    if (!pDest || !pSrc)
        return S_time_badArgs;
    // mktime and timegm normalise the struct they are given, so they work on a copy of the const
    // input.
    struct tm copy = *pSrc;
    errno = 0;
    time_t t = local ? mktime(&copy) : timegm(&copy);
    // errno is cleared first and then checked because -1 is also the legitimate result for the
    // second before 1970; only -1 with errno set counts as a failure here.
    if (t == static_cast<time_t>(-1) && errno != 0)
        return S_time_conversion;
    // Whole seconds in the nanoseconds carry into the seconds.
    return fromPosix(pDest, static_cast<std::int64_t>(t) + static_cast<std::int64_t>(nSec / nsecPerSec),
                     static_cast<std::int64_t>(nSec % nsecPerSec));
}

std::int64_t totalNsec(const epicsTimeStamp &ts)
{
    // The largest stamp is about 4.29e18 ns, below the int64 limit of about 9.22e18.
    return static_cast<std::int64_t>(ts.secPastEpoch) * nsecPerSec + ts.nsec;
}

// Orders by seconds, then nanoseconds, returning -1, 0 or 1; both pointers are dereferenced, so
// callers pass non-null stamps.
int compare(const epicsTimeStamp *l, const epicsTimeStamp *r)
{
    if (l->secPastEpoch != r->secPastEpoch)
        return l->secPastEpoch < r->secPastEpoch ? -1 : 1;
    if (l->nsec != r->nsec)
        return l->nsec < r->nsec ? -1 : 1;
    return 0;
}

// Runs the C library's strftime on a piece of the format that holds no fraction directive.
void appendStrftime(std::string &out, const std::string &fmt, const struct tm &tm)
{
    if (fmt.empty())
        return;
    // strftime returns 0 when the result does not fit, so the buffer grows fourfold over six
    // tries: a 10-character piece tries 168, 672, 2688, 10752, 43008 and 172032 bytes.
    std::size_t size = 128 + 4 * fmt.size();
    for (int attempt = 0; attempt < 6; ++attempt, size *= 4) {
        std::string buf(size, '\0');
        std::size_t n = std::strftime(buf.data(), buf.size(), fmt.c_str(), &tm);
        if (n > 0) {
            out.append(buf.data(), n);
            return;
        }
    }
    // Nothing fitted in any buffer: the piece legitimately formats to nothing (e.g. "%p" in
    // some locales).
}

void appendFraction(std::string &out, unsigned width, epicsUInt32 nsec)
{
    static const epicsUInt32 divisor[10] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                            10000,      1000,      100,      10,      1};
    // divisor[width] is 10 to the power 9 - width, so dividing keeps the leading width digits, and
    // "%0*lu" pads with zeros: nsec 5000000 at width 3 gives 5, printed "005". Index 0 is never
    // used because callers pass 1 to 9.
    char digits[16];
    // Truncate: 999999999 ns at 3 digits is ".999", never a carry into the next second.
    std::snprintf(digits, sizeof digits, "%0*lu", static_cast<int>(width),
                  static_cast<unsigned long>(nsec / divisor[width]));
    out += digits;
}

} // namespace

extern "C" {

int epicsTimeIsValid(const epicsTimeStamp *pTS) { return pTS && valid(*pTS); }

int epicsTime_localtime(const time_t *clock, struct tm *result)
{
    if (!clock || !result)
        return S_time_badArgs;
    return localtime_r(clock, result) ? epicsTimeOK : S_time_conversion;
}

int epicsTime_gmtime(const time_t *clock, struct tm *result)
{
    if (!clock || !result)
        return S_time_badArgs;
    return gmtime_r(clock, result) ? epicsTimeOK : S_time_conversion;
}

int epicsTimeToTime_t(time_t *pDest, const epicsTimeStamp *pSrc)
{
    // A stamp with nsec of a second or more is refused even though only its seconds are converted.
    if (!pDest || !pSrc || !valid(*pSrc))
        return S_time_badArgs;
    *pDest = static_cast<time_t>(pSrc->secPastEpoch + epicsEpoch);
    return epicsTimeOK;
}

int epicsTimeFromTime_t(epicsTimeStamp *pDest, time_t src)
{
    // A time_t before 1990 or past the last 32-bit second fails with S_time_conversion.
    return fromPosix(pDest, static_cast<std::int64_t>(src), 0);
}

int epicsTimeToTM(struct tm *pDest, unsigned long *pNSecDest, const epicsTimeStamp *pSrc)
{
    return toTm(pDest, pNSecDest, pSrc, true);
}

int epicsTimeToGMTM(struct tm *pDest, unsigned long *pNSecDest, const epicsTimeStamp *pSrc)
{
    return toTm(pDest, pNSecDest, pSrc, false);
}

int epicsTimeFromTM(epicsTimeStamp *pDest, const struct tm *pSrc, unsigned long nSecSrc)
{
    return fromTm(pDest, pSrc, nSecSrc, true);
}

int epicsTimeFromGMTM(epicsTimeStamp *pDest, const struct tm *pSrc, unsigned long nSecSrc)
{
    return fromTm(pDest, pSrc, nSecSrc, false);
}

int epicsTimeToTimespec(struct timespec *pDest, const epicsTimeStamp *pSrc)
{
    if (!pDest || !pSrc || !valid(*pSrc))
        return S_time_badArgs;
    pDest->tv_sec = static_cast<time_t>(pSrc->secPastEpoch + epicsEpoch);
    pDest->tv_nsec = static_cast<long>(pSrc->nsec);
    return epicsTimeOK;
}

int epicsTimeFromTimespec(epicsTimeStamp *pDest, const struct timespec *pSrc)
{
    if (!pSrc)
        return S_time_badArgs;
    // fromPosix checks pDest and normalises a tv_nsec outside 0..999999999 by carrying whole
    // seconds.
    return fromPosix(pDest, static_cast<std::int64_t>(pSrc->tv_sec),
                     static_cast<std::int64_t>(pSrc->tv_nsec));
}

int epicsTimeToTimeval(struct timeval *pDest, const epicsTimeStamp *pSrc)
{
    if (!pDest || !pSrc || !valid(*pSrc))
        return S_time_badArgs;
    pDest->tv_sec = static_cast<time_t>(pSrc->secPastEpoch + epicsEpoch);
    // Truncated to microseconds: 1999 ns becomes 1 µs.
    pDest->tv_usec = static_cast<suseconds_t>(pSrc->nsec / 1000);
    return epicsTimeOK;
}

int epicsTimeFromTimeval(epicsTimeStamp *pDest, const struct timeval *pSrc)
{
    if (!pSrc)
        return S_time_badArgs;
    return fromPosix(pDest, static_cast<std::int64_t>(pSrc->tv_sec),
                     static_cast<std::int64_t>(pSrc->tv_usec) * 1000);
}

double epicsTimeDiffInSeconds(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight)
{
    // A null argument yields 0.0, which looks the same as two equal stamps.
    if (!pLeft || !pRight)
        return 0.0;
    // Whole seconds and nanoseconds apart, so large spans keep their nanoseconds.
    std::int64_t sec = static_cast<std::int64_t>(pLeft->secPastEpoch) - pRight->secPastEpoch;
    std::int64_t nsec = static_cast<std::int64_t>(pLeft->nsec) - pRight->nsec;
    // Example: left {5 s, 100 ns} minus right {3 s, 900000000 ns} gives sec 2 and nsec -899999900,
    // so 1.1000001 s.
    return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

void epicsTimeAddSeconds(epicsTimeStamp *pDest, double secondsToAdd)
{
    // A null stamp or a NaN or infinite amount leaves the stamp unchanged.
    if (!pDest || !std::isfinite(secondsToAdd))
        return;
    // Results before the epoch or past the last representable second stop at those ends.
    const std::int64_t maxTotal = maxSec * nsecPerSec + (nsecPerSec - 1);
    double whole = std::floor(secondsToAdd);
    double frac = secondsToAdd - whole; // exact, in [0, 1)
    // floor keeps the fraction non-negative: -1.25 s splits into whole -2 and 750000000 ns;
    // rounding may give fracNs of 1e9, which the nanosecond total absorbs.
    std::int64_t fracNs = std::llround(frac * 1e9);
    std::int64_t total;
    // Amounts beyond twice the whole 32-bit range land directly on the last representable instant
    // or on the epoch, without converting the huge whole to an integer.
    if (whole > 2.0 * maxSec) {
        total = maxTotal;
    } else if (whole < -2.0 * maxSec) {
        total = 0;
    } else {
        total = totalNsec(*pDest) + static_cast<std::int64_t>(whole) * nsecPerSec + fracNs;
        if (total < 0)
            total = 0;
        if (total > maxTotal)
            total = maxTotal;
    }
    pDest->secPastEpoch = static_cast<epicsUInt32>(total / nsecPerSec);
    pDest->nsec = static_cast<epicsUInt32>(total % nsecPerSec);
}

int epicsTimeEqual(const epicsTimeStamp *l, const epicsTimeStamp *r) { return compare(l, r) == 0; }
int epicsTimeNotEqual(const epicsTimeStamp *l, const epicsTimeStamp *r) { return compare(l, r) != 0; }
int epicsTimeLessThan(const epicsTimeStamp *l, const epicsTimeStamp *r) { return compare(l, r) < 0; }
int epicsTimeLessThanEqual(const epicsTimeStamp *l, const epicsTimeStamp *r) { return compare(l, r) <= 0; }
int epicsTimeGreaterThan(const epicsTimeStamp *l, const epicsTimeStamp *r) { return compare(l, r) > 0; }
int epicsTimeGreaterThanEqual(const epicsTimeStamp *l, const epicsTimeStamp *r)
{
    return compare(l, r) >= 0;
}

size_t epicsTimeToStrftime(char *pBuff, size_t bufLength, const char *pFormat,
                           const epicsTimeStamp *pTS)
{
    if (!pBuff || bufLength == 0)
        return 0;
    // Terminating at once means every later early return leaves an empty string; 0 is returned
    // both for failures and for formats that produce no text.
    pBuff[0] = '\0';
    if (!pFormat || !pTS)
        return 0;
    struct tm tm;
    unsigned long nsec;
    // The broken-down fields are in local time.
    if (epicsTimeToTM(&tm, &nsec, pTS) != epicsTimeOK)
        return 0;

    std::string out;
    // piece gathers ordinary format text for strftime until a fraction directive interrupts it.
    std::string piece;
    for (const char *p = pFormat; *p;) {
        if (*p != '%') {
            piece += *p++;
            continue;
        }
        if (p[1] == '%') {
            // "%%" goes to strftime as a pair, which prints one '%', and the second '%' cannot
            // start a directive.
            piece += "%%";
            p += 2;
            continue;
        }
        const char *q = p + 1;
        bool hasWidth = false;
        unsigned long width = 0;
        while (*q >= '0' && *q <= '9') {
            hasWidth = true;
            // Once width reaches 100, further digits are read but not added, so a long digit run
            // cannot overflow; "%0123f" stops at 123 and is cut to 9 below.
            if (width < 100)
                width = width * 10 + static_cast<unsigned long>(*q - '0');
            ++q;
        }
        if (*q != 'f') {
            // Not a fraction: only the '%' is copied and scanning resumes after it, so the digits
            // and letter follow as plain characters and strftime sees a directive such as "%Y"
            // whole.
            piece += *p++;
            continue;
        }
        // "%f" gives 6 digits, "%0f" is raised to 1 and "%12f" cut to 9.
        if (!hasWidth)
            width = 6;
        if (width < 1)
            width = 1;
        if (width > 9)
            width = 9;
        // The text before the fraction is formatted first so the output keeps the format's order.
        appendStrftime(out, piece, tm);
        piece.clear();
        appendFraction(out, static_cast<unsigned>(width), static_cast<epicsUInt32>(nsec));
        p = q + 1;
    }
    appendStrftime(out, piece, tm);

    // Output longer than the buffer is cut to bufLength - 1 characters plus the terminator: with
    // bufLength 8 and 20 characters, 7 are copied and 7 returned.
    std::size_t n = out.size() < bufLength - 1 ? out.size() : bufLength - 1;
    std::memcpy(pBuff, out.data(), n);
    pBuff[n] = '\0';
    return n;
}

void epicsTimeShow(const epicsTimeStamp *pTS, unsigned int interestLevel)
{
    if (!pTS) {
        epicsStdoutPrintf("epicsTime: no time stamp\n");
        return;
    }
    char text[64];
    // "%09f" gives all nine fraction digits; a failed conversion, which returns 0, is shown as a
    // placeholder.
    if (epicsTimeToStrftime(text, sizeof text, "%a %b %d %Y %H:%M:%S.%09f", pTS) == 0)
        std::snprintf(text, sizeof text, "<invalid time stamp>");
    epicsStdoutPrintf("epicsTime: %s\n", text);
    if (interestLevel > 0)
        epicsStdoutPrintf("epicsTime: secPastEpoch = %u, nsec = %u\n",
                    static_cast<unsigned>(pTS->secPastEpoch), static_cast<unsigned>(pTS->nsec));
}

} // extern "C"
