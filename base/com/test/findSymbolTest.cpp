/*
 * Checks symbol lookup by name in the running program and in libraries loaded at run time. It also
 * checks the error text given when a lookup or a load fails.
 */
#include "epicsFindSymbol.h"

#include <gtest/gtest.h>

#include <cmath>

extern "C" {
// C linkage keeps these names unmangled, so the plain strings below find them.
int vexaFindSymbolTestValue = 42;
const char *vexaFindSymbolTestText = "engineer";
int vexaFindSymbolTestFunction(int x) { return x * 2; }
}

namespace {

TEST(FindSymbol, FindsTheProgramsGlobals)
{
    auto *value = static_cast<int *>(epicsFindSymbol("vexaFindSymbolTestValue"));
    // The lookup must return the address of the variable itself, not a copy.
    ASSERT_EQ(value, &vexaFindSymbolTestValue);
    EXPECT_EQ(*value, 42);
    // The variable is a pointer, so its symbol's address is a const char **.
    auto *text = static_cast<const char **>(epicsFindSymbol("vexaFindSymbolTestText"));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(*text, "engineer");
    auto fn = reinterpret_cast<int (*)(int)>(epicsFindSymbol("vexaFindSymbolTestFunction"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(21), 42);
}

TEST(FindSymbol, MissingNamesGiveNull)
{
    EXPECT_EQ(epicsFindSymbol("vexaNoSuchSymbolAnywhere"), nullptr);
    // After a failed lookup, epicsLoadError gives a non-null explanation.
    EXPECT_NE(epicsLoadError(), nullptr);
    EXPECT_EQ(epicsFindSymbol(""), nullptr);
    EXPECT_EQ(epicsFindSymbol(nullptr), nullptr);
}

TEST(FindSymbol, LoadLibraryMakesItsSymbolsVisible)
{
    void *lib = epicsLoadLibrary("libm.so.6");
    ASSERT_NE(lib, nullptr) << epicsLoadError();
    // cos is found without a library handle once libm is loaded, so the lookup searches loaded
    // libraries too.
    auto cosine = reinterpret_cast<double (*)(double)>(epicsFindSymbol("cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
}

TEST(FindSymbol, LoadFailureIsExplained)
{
    EXPECT_EQ(epicsLoadLibrary("/nonexistent/libvexaNothing.so"), nullptr);
    const char *why = epicsLoadError();
    ASSERT_NE(why, nullptr);
    // The error text names the library that could not be loaded.
    EXPECT_NE(std::string(why).find("libvexaNothing"), std::string::npos);
    EXPECT_EQ(epicsLoadLibrary(nullptr), nullptr);
}

} // namespace
