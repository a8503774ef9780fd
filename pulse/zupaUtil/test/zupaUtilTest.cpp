// Naming rules: one table of names and the identifiers they give, the parser's edge cases,
// and the start-up helpers.
#include <cstdlib>
#include <cstring>
#include <string>

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capturedOutput.h"
#include "envDefs.h"
#include "vexaSkip.h"
#include "zupaUtil.h"

namespace {

int areaPos(const char *a)
{
    for (unsigned i = 0; i < zupaUtilNumAreas; ++i)
        if (!strcmp(zupaUtilAreas[i], a))
            return int(i);
    return -1;
}

ZupaID id(unsigned gid, unsigned sid) { return ZUPA_ID_MAKE(gid, sid); }

} // namespace

TEST(ZupaUtil, namesGiveTheirIdentifiers)
{
    // LIN4 sits at position 8 of the site's area table, so its area mask is 8 + 8 = 16; the
    // expected identifiers below are built from that value.
    const unsigned p = unsigned(areaPos("LIN4"));
    ASSERT_EQ(p, 8u);
    // Device bits are the device's table position plus one, shifted left by 6: BPMS 1, BLEN 2,
    // ACCL 4, XCOR 5, YCOR 6, FBCK 7, LLRF 8. The added 1024 is the setpoint bit, 1 << 10.
    const unsigned xcor = 5 << 6, ycor = 6 << 6, fbck = 7 << 6, bpms = 1 << 6, accl = 4 << 6;
    struct Case {
        const char *name;
        // Worked values: 221 << 4 | 2 = 3538, and 3538 + 8 = 3546. LG is loop type 1, so LG3 gives
        // 1 << 3 | 3 = 11, and 11 + 8 = 19. BPMS 65527 + 8 reaches the 16-bit maximum 65535, while
        // 65528 is past the 0xfff7 limit. An ACCL name takes its number from the RF table position
        // (0 gives 1) and its area INJ0 (mask 9).
        ZupaID want;
    } cases[] = {
        // The corrector example: slot 2 of unit 221, a setpoint attribute.
        {"XCOR:LIN4:221:BCTRL:GETZUPA_2", id(1024 + xcor + p + 8, 3546)},
        {"YCOR:LIN4:221:BCTRL:GETZUPA_0", id(1024 + ycor + p + 8, (221 << 4) + 8)},
        // A readback attribute clears the setpoint bit.
        {"XCOR:LIN4:221:BACT:GETZUPA_3", id(xcor + p + 8, (221 << 4 | 3) + 8)},
        // Slots 4 and above, and no slot, name no signal of their own.
        {"XCOR:LIN4:221:BCTRL:GETZUPA_4", ZUPA_ID_NONE},
        {"XCOR:LIN4:221:BCTRL", ZUPA_ID_NONE},
        // The feedback example: loop type LG, number 3.
        {"FBCK:LIN4:LG3:STATE", id(fbck + p + 8, 19)},
        {"FBCK:LIN4:TR1:STATE", id(fbck + p + 8, 1 + 8)},
        {"FBCK:LIN4:GN7:STATE", id(fbck + p + 8, (2 << 3 | 7) + 8)},
        {"FBCK:LIN4:XY3:STATE", ZUPA_ID_NONE},
        // A loop number that would reach into the loop type's bits.
        {"FBCK:LIN4:TR9:STATE", ZUPA_ID_NONE},
        {"BPMS:LIN4:0:X", ZUPA_ID_NONE},
        {"BPMS:LIN4:65527:X", id(bpms + p + 8, 65535)},
        {"BPMS:LIN4:65528:X", ZUPA_ID_NONE},
        {"BPMS:LIN4:-5:X", ZUPA_ID_NONE},
        {"BLEN:LIN4:12:X", id((2 << 6) + p + 8, 20)},
        // An area outside the table gives area mask 1.
        {"BPMS:NOWHERE:12:X", id(bpms + 1, 20)},
        {"QUAD:LIN4:12:BCTRL", ZUPA_ID_NONE},
        // RF signals: the position in the table and the slot.
        {"ACCL:INJ0:100:PDES:GETZUPA_1", id(1024 + accl + 1 + 8, (1 << 4 | 1) + 8)},
        {"ACCL:INJ0:100:ADES:GETZUPA_0", id(1024 + accl + 1 + 8, (2 << 4) + 8)},
        {"LLRF:UND0:100:ADES:GETZUPA_3", id(1024 + (8 << 6) + 19 + 8, (28 << 4 | 3) + 8)},
        {"ACCL:INJ0:100:PDES:GETZUPA_4", ZUPA_ID_NONE},
        {"ACCL:INJ0:100:PDES", ZUPA_ID_NONE},
        // Malformed names.
        {"XCOR:LIN4:221:BCTRL:X", ZUPA_ID_NONE},
        {"XCOR:LIN4:221", ZUPA_ID_NONE},
        {"", ZUPA_ID_NONE},
        // The site's nonconformist BPM names are renamed first.
        {"BPM:GUN0:SOL1:XPOS", id(bpms + 8, 108)},
        {"BPM:DMP0:Y1", id(bpms + unsigned(areaPos("DMP0")) + 8, 908)},
    };
    for (const Case &k : cases)
        EXPECT_EQ(zupaZELKPV2ZupaID(k.name), k.want) << k.name;
    // A null name gives no identifier and prints nothing, because it is rejected before the parser
    // runs.
    EXPECT_EQ(zupaZELKPV2ZupaID(nullptr), ZUPA_ID_NONE);
}

TEST(ZupaUtil, noTwoSlotsOrLoopsShareAnIdentifier)
{
    char name[64];
    // The capacity is 40: 16 corrector identifiers (units 1 to 4, slots 0 to 3) plus at most 24
    // loops (three types, numbers 0 to 7). Slots 4 to 7 and loop numbers 8 to 15 are meant to give
    // ZUPA_ID_NONE.
    ZupaID seen[4 * 4 + 3 * 8] = {};
    int n = 0;
    for (int unit = 1; unit <= 4; ++unit)
        for (int slot = 0; slot < 8; ++slot) {
            snprintf(name, sizeof name, "XCOR:LIN4:%d:BCTRL:GETZUPA_%d", unit, slot);
            const ZupaID z = zupaZELKPV2ZupaID(name);
            if (z != ZUPA_ID_NONE)
                seen[n++] = z;
        }
    for (const char *loop : {"TR", "LG", "GN"})
        for (int k = 0; k < 16; ++k) {
            snprintf(name, sizeof name, "FBCK:LIN4:%s%d:STATE", loop, k);
            const ZupaID z = zupaZELKPV2ZupaID(name);
            if (z != ZUPA_ID_NONE)
                seen[n++] = z;
        }
    ASSERT_EQ(n, 16 + 23); // TR0 has value 0 and so no identifier
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j)
            EXPECT_NE(seen[i], seen[j]);
}

TEST(ZupaUtil, parserSplitsFieldsAndSlot)
{
    char d[64], a[64], u[64], at[64], s[64];
    EXPECT_EQ(zupaParseZELKPvName("XCOR:LIN4:221:BCTRL:GETZUPA_2", d, a, u, at, s), 1);
    EXPECT_STREQ(d, "XCOR");
    EXPECT_STREQ(a, "LIN4");
    EXPECT_STREQ(u, "221");
    EXPECT_STREQ(at, "BCTRL");
    EXPECT_STREQ(s, "2");
    EXPECT_EQ(zupaParseZELKPvName("XCOR:LIN4:221:BCTRL", d, a, u, at, s), 1);
    EXPECT_STREQ(s, "");
    // The default verbosity of 2 is above 0, so the parser prints its error messages. They have no
    // newline, so the three messages run together in the captured text.
    vexaCaptureStdout();
    EXPECT_EQ(zupaParseZELKPvName("XCOR:LIN4:221:BCTRL:X", d, a, u, at, s), -1);
    EXPECT_EQ(zupaParseZELKPvName(nullptr, d, a, u, at, s), -1);
    EXPECT_EQ(zupaParseZELKPvName("XCOR:LIN4:221:BCTRL", d, a, nullptr, at, s), -1);
    EXPECT_EQ(vexaGetCapturedStdout(),
              "zupaParsePvName: slot encoding not found in PV name when expected; Exiting !"
              "zupaParsePvName: Null pointer passed in! Exiting!"
              "zupaParsePvName: Null pointer passed in! Exiting!");
    // Only 63 characters of a name are looked at.
    const std::string longName = "XCOR:LIN4:221:" + std::string(60, 'B');
    EXPECT_EQ(zupaParseZELKPvName(longName.c_str(), d, a, u, at, s), 1);
    // The prefix "XCOR:LIN4:221:" is 14 characters, so after truncation to 63 characters the
    // attribute keeps 49 of the 60 B's.
    EXPECT_EQ(strlen(at), 63u - 14u);

    char text[] = "::a::b:";
    char *save = nullptr;
    // Leading and repeated delimiters are skipped. After "b" the trailing ":" leaves the saved
    // position at the terminator, so the third call returns null.
    EXPECT_STREQ(zupaStrtok_r(text, ":", &save), "a");
    EXPECT_STREQ(zupaStrtok_r(nullptr, ":", &save), "b");
    EXPECT_EQ(zupaStrtok_r(nullptr, ":", &save), nullptr);
}

TEST(ZupaUtil, messagesFollowTheVerbosity)
{
    const int saved = zupaUtilFlag;
    // Any verbosity above 3 turns on the diagnostic lines of the renaming and derivation steps.
    zupaUtilFlag = 4;
    vexaCaptureStdout();
    // The renamed name has attribute "X", which is not a setpoint, so GID = 0x40 (BPMS) | 8 (GUN0)
    // = 0x48. SID = 100 + 8 = 0x6c, and the identifier is 1 << 28 | 0x48 << 16 | 0x6c.
    zupaZELKPV2ZupaID("BPM:GUN0:SOL1:XPOS");
    zupaZELKPV2ZupaID("QUAD:LIN4:12:BCTRL");
    zupaZELKPV2ZupaID("BPMS:LIN4:0:X");
    const std::string out = vexaGetCapturedStdout();
    // The flag is restored before the check, so later tests run at the default verbosity whatever
    // this test's result.
    zupaUtilFlag = saved;
    EXPECT_EQ(out,
              "zupaConvertSpecialCases: nonconformist signal BPM:GUN0:SOL1:XPOS becomes "
              "BPMS:GUN0:100:X to get ZupaID\n"
              "zupaPV2ZupaID: GID=0x48; SID=0x6c; ZupaID= 0x1048006c for signal: BPM:GUN0:SOL1:XPOS\n"
              "zupa2GID: invalid device mask for device QUAD\n"
              "zupaPV2ZupaID: ZUPA_ID_NONE ... Invalid GID for signal: QUAD:LIN4:12:BCTRL\n"
              "zupaPV2ZupaID: ZUPA_ID_NONE ... Invalid SID for signal for signal: BPMS:LIN4:0:X\n");

    vexaCaptureStdout();
    // zupaUtilGetZupaID prints at every verbosity. "A:B:C" is rejected for being shorter than 7
    // characters. LIN4's BPM 12 gives 0x50 << 16 | 20, and QUAD prints only the not-found text,
    // since the flag is back at its default.
    zupaUtilGetZupaID(nullptr);
    zupaUtilGetZupaID("A:B:C");
    zupaUtilGetZupaID("BPMS:LIN4:12:X");
    zupaUtilGetZupaID("QUAD:LIN4:12:X");
    EXPECT_EQ(vexaGetCapturedStdout(),
              "ERROR: zupaUtilGetZupaID has no PV name; Exiting! "
              "ERROR: zupaUtilGetZupaID has illegal PV name; Exiting! "
              "ZupaID=0x10500014 for signal=BPMS:LIN4:12:X\n"
              "No ZupaID found, sorry ");
}

TEST(ZupaUtil, hostHelpers)
{
    // Port 0 adds no ":port" suffix; the returned string is heap memory that the caller frees.
    char *s = zupaUtilGethostbyname("127.0.0.1", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "127.0.0.1");
    free(s);
    s = zupaUtilGethostbyname("localhost", 4586);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "127.0.0.1:4586");
    free(s);
    EXPECT_EQ(zupaUtilGethostbyname(nullptr, 1), nullptr);
    // The .invalid top-level domain never resolves, so the lookup fails without depending on the
    // network.
    EXPECT_EQ(zupaUtilGethostbyname("no-such-host.invalid", 1), nullptr);

    // A stale value is planted first, so the check shows that a failed call removes the variable
    // rather than leaving it alone.
    epicsEnvSet("IPADDR1", "stale");
    zupaUtilSetIPADDR1(nullptr);
    EXPECT_EQ(getenv("IPADDR1"), nullptr);
    epicsEnvSet("IPADDR1", "stale");
    zupaUtilSetIPADDR1(".no-such-domain.invalid");
    EXPECT_EQ(getenv("IPADDR1"), nullptr);
    // A 120-character postfix cannot fit in the 100-byte name buffer together with the host name,
    // so the call unsets the variable.
    zupaUtilSetIPADDR1(std::string(120, 'x').c_str());
    EXPECT_EQ(getenv("IPADDR1"), nullptr);
}

TEST(ZupaUtil, ipaddr1IsTheAddressOfHostNameAndPostfix)
{
    // A host name of our own, in a private UTS namespace.
    if (unshare(CLONE_NEWUTS) != 0 || sethostname("local", 5) != 0)
        VEXA_SKIP("needs a private UTS namespace (root or a user namespace)");
    zupaUtilSetIPADDR1("host");
    ASSERT_NE(getenv("IPADDR1"), nullptr);
    EXPECT_STREQ(getenv("IPADDR1"), "127.0.0.1");
    zupaUtilSetIPADDR1("host.no-such-domain.invalid");
    EXPECT_EQ(getenv("IPADDR1"), nullptr);
}
