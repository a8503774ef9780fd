// Naming rules of the fast link: process-variable name -> ZupaID.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "envDefs.h"
#include "osiSock.h"
#include "zupaUtil.h"

extern "C" {
// Verbosity: above 0 the parser reports errors, above 3 each derivation step is printed. Messages
// from zupaUtilGetZupaID ignore it.
int zupaUtilFlag = 2;
}

namespace {

// The order of this table is part of the identifier: position + 1 fills GID bits 6 to 9.
const char *const devtype_ca[] = {"BPMS", "BLEN", "TCAV", "ACCL", "XCOR", "YCOR", "FBCK", "LLRF"};

// An attribute found here sets GID bit 10; any other attribute leaves it clear.
const char *const setpoint_ca[] = {
    "BCTRL",    "L0A_PDES", "L0A_ADES", "L0B_PDES", "L0B_ADES", "TC0_PDES",
    "TC0_ADES", "L1S_PDES", "L1S_ADES", "L1X_PDES", "L1X_ADES", "PDES",
    "ADES",     "KLY_PDES", "KLY_ADES", "TC3_PDES", "TC3_ADES",
};

template <size_t N>
int position(const char *const (&tbl)[N], const char *s)
{
    for (size_t i = 0; i < N; ++i)
        if (!strcmp(tbl[i], s))
            return int(i);
    return -1;
}

// This form is for the site tables, whose lengths come from separately defined counts rather than
// from an array type.
int position(const char *const *tbl, unsigned n, const char *s)
{
    for (unsigned i = 0; i < n; ++i)
        if (!strcmp(tbl[i], s))
            return int(i);
    return -1;
}

// At most 63 characters are copied and the result is always terminated, so every output buffer
// must hold ZUPA_UTIL_NAME_LEN bytes.
void copyName(char *dst, const char *src)
{
    strncpy(dst, src, ZUPA_UTIL_NAME_LEN - 1);
    dst[ZUPA_UTIL_NAME_LEN - 1] = 0;
}

// Decimal as atoi reads it, clamped instead of overflowing.
long readNumber(const char *s)
{
    // strtol sets errno only on failure, so errno is cleared first; otherwise an old ERANGE would
    // be mistaken for an overflow. Non-numeric text reads as 0.
    errno = 0;
    const long v = strtol(s, nullptr, 10);
    return errno == ERANGE ? (v < 0 ? LONG_MIN : LONG_MAX) : v;
}

// The slot number when the name carries one of 0..3, else -1.
long slotNumber(const char *slot)
{
    if (!slot[0])
        return -1;
    const long s = readNumber(slot);
    return s >= 0 && s <= 3 ? s : -1;
}

// SID value of a parsed name; 0 when none.
long sidValue(const char *dev, const char *area, const char *unit, const char *attrib,
              const char *slot)
{
    char full[4 * ZUPA_UTIL_NAME_LEN];
    // The name is rebuilt without its slot field so it can match RF table entries such as
    // "ACCL:INJ0:100:PDES".
    snprintf(full, sizeof full, "%s:%s:%s:%s", dev, area, unit, attrib);
    // Slots 4 and above, and names without a slot, have no identifier of their own: reading
    // them as slot 0 would give two signals one identifier.
    const long s = slotNumber(slot);
    const int k = position(zupaUtilRfNames, zupaUtilNumRfNames, full);
    // An RF name is checked before the device rules, so a TCAV name in the table takes the RF
    // numbering. Position 27 with slot 3 gives 28 << 4 | 3 = 451.
    if (k >= 0)
        return s < 0 ? 0 : (long(k + 1) << 4) | s;
    if (!strcmp(dev, "BPMS") || !strcmp(dev, "BLEN") || !strcmp(dev, "TCAV"))
        return readNumber(unit);
    if (!strcmp(dev, "FBCK")) {
        static const char *const loops[] = {"TR", "LG", "GN"};
        for (long l = 0; l < 3; ++l) {
            if (!strncmp(unit, loops[l], 2)) {
                // Three bits hold the loop number; a larger one would reach the loop type.
                const long n = readNumber(unit + 2);
                // The loop type index fills bits 3 and 4: GN7 gives 2 << 3 | 7 = 23.
                return n >= 0 && n <= 7 ? (l << 3) | n : 0;
            }
        }
        return 0;
    }
    // The device was already matched against the device table, so only XCOR and YCOR reach this
    // branch.
    if (strlen(dev) >= 4 && !strncmp(dev + 1, "COR", 3)) {
        const long u = readNumber(unit);
        if (s < 0 || u < 0 || u > 0xffff)
            return 0;
        // The result can exceed 0xfff7 for units near 0xffff; the caller then rejects it.
        return (u << 4) | s;
    }
    return 0;
}

} // namespace

extern "C" {

char *zupaStrtok_r(char *s, const char *delim, char **save)
{
    // State lives only in *save, so separate scans do not interfere. The string is modified in
    // place: each token's end is overwritten with a NUL.
    char *p = s ? s : *save;
    if (!p)
        return nullptr;
    p += strspn(p, delim);
    if (!*p) {
        *save = p;
        return nullptr;
    }
    char *end = p + strcspn(p, delim);
    if (*end) {
        *end = 0;
        *save = end + 1;
    } else {
        *save = end;
    }
    return p;
}

const char *zupaConvertSpecialCases(const char *pvName, char *buf)
{
    for (unsigned i = 0; i < zupaUtilNumRenames; ++i) {
        const ZupaUtilRename &r = zupaUtilRenames[i];
        // The first rename whose prefix matches wins, and the whole name is replaced, so any
        // suffix such as ":XPOS" is dropped.
        if (!strncmp(pvName, r.prefix, strlen(r.prefix))) {
            copyName(buf, r.name);
            if (zupaUtilFlag > 3)
                printf("zupaConvertSpecialCases: nonconformist signal %s becomes %s to get ZupaID\n",
                       pvName, buf);
            return buf;
        }
    }
    return pvName;
}

int zupaParseZELKPvName(const char *pvName, char *deviceType, char *area, char *unit,
                        char *attrib, char *slot)
{
    // slot is optional and is not checked here.
    if (!pvName || !deviceType || !area || !unit || !attrib) {
        if (zupaUtilFlag > 0)
            printf("zupaParsePvName: Null pointer passed in! Exiting!");
        return -1;
    }
    char buf[ZUPA_UTIL_NAME_LEN];
    // Tokenizing writes NULs, so the work is done on a truncated copy and the caller's name is
    // never modified.
    copyName(buf, pvName);
    char *save = nullptr;
    char *tok[4];
    for (int i = 0; i < 4; ++i) {
        tok[i] = zupaStrtok_r(i ? nullptr : buf, ":", &save);
        if (!tok[i])
            return -1;
    }
    copyName(deviceType, tok[0]);
    copyName(area, tok[1]);
    copyName(unit, tok[2]);
    copyName(attrib, tok[3]);
    if (slot)
        slot[0] = 0;
    // After the fourth token, save points just past the colon that follows the attribute; an empty
    // remainder means the name has no slot.
    if (!save || !*save)
        return 1;
    char *save2 = nullptr;
    // The first "_" field is skipped and the second is taken as the slot text; its digits are
    // checked later, by slotNumber.
    zupaStrtok_r(save, "_", &save2);
    const char *s = zupaStrtok_r(nullptr, "_", &save2);
    if (!s) {
        if (zupaUtilFlag > 0)
            printf("zupaParsePvName: slot encoding not found in PV name when expected; Exiting !");
        return -1;
    }
    if (slot)
        copyName(slot, s);
    return 1;
}

ZupaID zupaZELKPV2ZupaID(const char *pvName)
{
    if (!pvName)
        return ZUPA_ID_NONE;
    char renamed[ZUPA_UTIL_NAME_LEN];
    const char *name = zupaConvertSpecialCases(pvName, renamed);
    char dev[ZUPA_UTIL_NAME_LEN], area[ZUPA_UTIL_NAME_LEN], unit[ZUPA_UTIL_NAME_LEN],
        attrib[ZUPA_UTIL_NAME_LEN], slot[ZUPA_UTIL_NAME_LEN];
    if (zupaParseZELKPvName(name, dev, area, unit, attrib, slot) != 1)
        return ZUPA_ID_NONE;
    const int d = position(devtype_ca, dev);
    if (d < 0) {
        if (zupaUtilFlag > 3) {
            printf("zupa2GID: invalid device mask for device %s\n", dev);
            printf("zupaPV2ZupaID: ZUPA_ID_NONE ... Invalid GID for signal: %s\n", pvName);
        }
        return ZUPA_ID_NONE;
    }
    // The site table has 24 areas, so masks run 8 to 31 and fit the low 6 bits. An unknown area
    // gets mask 1 instead of failing.
    const int a = position(zupaUtilAreas, zupaUtilNumAreas, area);
    const uint32_t setpoint = position(setpoint_ca, attrib) >= 0 ? 1u : 0u;
    // For example, XCOR in LIN4 with BCTRL gives 1024 | 5 << 6 | 16 = 1360.
    const uint32_t gid = (setpoint << 10) | (uint32_t(d + 1) << 6) | (a >= 0 ? uint32_t(a + 8) : 1u);
    const long value = sidValue(dev, area, unit, attrib, slot);
    // A value of 0 means "no identifier". The cap of 0xfff7 keeps value + 8 within 16 bits, so the
    // SID never reaches into the GID.
    if (value <= 0 || value > 0xfff7) {
        if (zupaUtilFlag > 3)
            printf("zupaPV2ZupaID: ZUPA_ID_NONE ... Invalid SID for signal for signal: %s\n", pvName);
        return ZUPA_ID_NONE;
    }
    const uint32_t sid = uint32_t(value) + 8u;
    // Bit 28 marks a derived identifier, the GID fills bits 16 to 26, and the SID the low 16 bits.
    const ZupaID id = (1u << 28) | (gid << 16) | sid;
    if (zupaUtilFlag > 3)
        printf("zupaPV2ZupaID: GID=0x%lx; SID=0x%lx; ZupaID= 0x%lx for signal: %s\n",
               (unsigned long)gid, (unsigned long)sid, (unsigned long)id, pvName);
    return id;
}

void zupaUtilGetZupaID(const char *pvName)
{
    if (!pvName) {
        printf("ERROR: zupaUtilGetZupaID has no PV name; Exiting! ");
        return;
    }
    if (strlen(pvName) < 7) {
        printf("ERROR: zupaUtilGetZupaID has illegal PV name; Exiting! ");
        return;
    }
    const ZupaID id = zupaZELKPV2ZupaID(pvName);
    if (id != ZUPA_ID_NONE)
        printf("ZupaID=0x%lx for signal=%s\n", (unsigned long)id, pvName);
    else
        printf("No ZupaID found, sorry ");
}

void zupaUtilSetIPADDR1(const char *postfix)
{
    char host[100];
    // gethostname may leave the name unterminated when it is truncated, hence the forced
    // terminator on the next line.
    if (postfix && gethostname(host, sizeof host) == 0) {
        host[sizeof host - 1] = 0;
        char name[100];
        const int n = snprintf(name, sizeof name, "%s%s", host, postfix);
        in_addr a{};
        // n must be below the buffer size: a truncated name would resolve a different host.
        if (n >= 0 && n < int(sizeof name) && hostToIPAddr(name, &a) == 0) {
            char dotted[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &a, dotted, sizeof dotted)) {
                epicsEnvSet("IPADDR1", dotted);
                return;
            }
        }
    }
    // Every failure path ends here, so IPADDR1 never keeps an address from an earlier call.
    epicsEnvUnset("IPADDR1");
}

char *zupaUtilGethostbyname(const char *name, unsigned port)
{
    in_addr a{};
    if (!name || hostToIPAddr(name, &a) != 0)
        return nullptr;
    const uint32_t h = ntohl(a.s_addr);
    char text[32];
    int n = snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(h >> 24), unsigned(h >> 16 & 0xff),
                     unsigned(h >> 8 & 0xff), unsigned(h & 0xff));
    if (port)
        snprintf(text + n, sizeof text - size_t(n), ":%u", port);
    char *r = static_cast<char *>(malloc(strlen(text) + 1));
    if (r)
        strcpy(r, text);
    return r;
}

} // extern "C"
