/*
 * Tests of the error-symbol table. A status code holds a module number in its upper 16 bits and an
 * error number in the lower 16. Texts are registered with errSymbolAdd and read back with
 * errSymLookup into a caller's buffer. One registration runs during static initialisation, to
 * check that entries added before main are found. lookup() fills its buffer with 0x7f first, so
 * the result ends exactly where the terminator was written.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "epicsStdio.h"
#include "errMdef.h"
#include "errSymTbl.h"
#include "errlog.h"
#include "testTemp.h"

namespace {

constexpr long M_test = 601L << 16;
constexpr long S_test_early = M_test | 1;
constexpr long S_test_late = M_test | 2;

// Registered before main, as modules do from their static initialisers.
const int earlyRegistration = errSymbolAdd(S_test_early, "Registered before main");

std::string lookup(long status, unsigned size = 256)
{
    std::string buf(size, '\x7f');
    errSymLookup(status, buf.data(), size);
    return buf.substr(0, buf.find('\0'));
}

TEST(ErrSym, LookupOfKnownUnknownAndSystemCodes)
{
    ASSERT_EQ(0, earlyRegistration);
    ASSERT_EQ(0, errSymbolAdd(S_test_late, "Registered at run time"));
    struct Case {
        long status;
        std::string expected;
    } cases[] = {
        {S_test_early, "Registered before main"},
        {S_test_late, "Registered at run time"},
        {EINVAL, std::strerror(EINVAL)},
        {ENOENT, std::strerror(ENOENT)},
        {M_test | 99, "Error status (module 601, number 99) not in symbol table"},
        {M_devSup | 3, "Error status (module 504, number 3) not in symbol table"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, lookup(c.status)) << "status " << c.status;
}

TEST(ErrSym, ModuleNumbersSitInTheUpperHalf)
{
    // M_devSup is module 504: 504 << 16 is 33030144, and adding 3 gives 33030147.
    EXPECT_EQ(32833571L, M_dbAccess | 35);
    EXPECT_EQ(33030147L, M_devSup | 3);
    EXPECT_EQ(33030149L, M_devSup | 5);
}

TEST(ErrSym, ShortBuffersAreFilledAndTerminated)
{
    // A size of 6 cuts the text to 5 characters plus the terminator. A size of 1 gives only the
    // terminator, and a size of 0 writes nothing.
    EXPECT_EQ("Regis", lookup(S_test_early, 6));
    EXPECT_EQ("", lookup(S_test_early, 1));
    char untouched = 'k';
    errSymLookup(S_test_early, &untouched, 0);
    EXPECT_EQ('k', untouched);
}

TEST(ErrSym, RegistrationRefusesBadInputAndKeepsTheFirstText)
{
    // Console echo is off while refused registrations are reported. The flush delivers those
    // reports before echo is turned back on.
    eltc(0);
    const long status = M_test | 3;
    EXPECT_EQ(0, errSymbolAdd(status, "first"));
    // Registering the same text again succeeds; a different text, a code without a module, or a
    // null text are refused.
    EXPECT_EQ(0, errSymbolAdd(status, "first"));
    EXPECT_EQ(-1, errSymbolAdd(status, "second"));
    EXPECT_EQ(-1, errSymbolAdd(5, "no module"));
    EXPECT_EQ(-1, errSymbolAdd(M_test | 4, nullptr));
    errlogFlush();
    eltc(1);
    EXPECT_EQ("first", lookup(status));
    EXPECT_EQ("Error status (module 601, number 4) not in symbol table", lookup(M_test | 4));
}

TEST(ErrSym, DumpAndTestPrintTheTexts)
{
    FILE *out = vexaTestTmpFile();
    epicsSetThreadStdout(out);
    errSymDump();
    errSymTest(601, 1, 2);
    epicsSetThreadStdout(nullptr);
    std::string text = vexaTestReadBack(out);
    std::fclose(out);
    EXPECT_NE(std::string::npos, text.find("Mod 601 Num 1 \"Registered before main\"")) << text;
    EXPECT_NE(std::string::npos, text.find("module 601 number 1 message=\"Registered before main\""))
        << text;
    EXPECT_NE(std::string::npos, text.find("module 601 number 2 message=")) << text;
}

} // namespace
