// The registrar generated at build time from regTestApp.dbd, run against recording stand-ins
// of the registration calls, so what it registers and in which order can be checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "capturedOutput.h"
#include "epicsExport.h"
#include "iocsh.h"
#include "registryCommon.h"
#include "recSup.h"

using ::testing::ElementsAre;

namespace {

std::vector<std::string> &calls()
{
    static std::vector<std::string> c;
    return c;
}

// Keeps the last command given to iocshRegister, so a test can invoke it the way the shell would.
struct ShellRegistration {
    const iocshFuncDef *def = nullptr;
    iocshCallFunc func = nullptr;
};

ShellRegistration &shellCommand()
{
    static ShellRegistration r;
    return r;
}

// Calls made while the program starts, before any test clears calls().
std::vector<std::string> &startupCalls()
{
    // Unlike calls(), this is never cleared, so it keeps what was recorded before main.
    static std::vector<std::string> c;
    return c;
}

// Stands for the shell's current database, and iocshPpdbbase points at it.
DBBASE *&shellDatabase()
{
    static DBBASE *p = nullptr;
    return p;
}

std::vector<const recordTypeLocation *> seenRtl;
std::vector<const dset *> seenDevsl;
std::vector<drvet *> seenDrvsl;
const iocshVarDef *seenVars = nullptr;
DBBASE *seenBase = nullptr;

} // namespace

// Stand-ins for what the generated unit calls.
extern "C" {

// Pointing this at shellDatabase() lets a test choose which base the shell command passes on.
struct dbBase **iocshPpdbbase = &shellDatabase();

void iocshRegisterCommon(void)
{
    calls().push_back("iocshRegisterCommon");
    startupCalls().push_back("iocshRegisterCommon");
}

void iocshRegister(const iocshFuncDef *def, iocshCallFunc func)
{
    calls().push_back(std::string("iocshRegister ") + def->name);
    startupCalls().push_back(std::string("iocshRegister ") + def->name);
    // Only the latest registration is kept.
    shellCommand() = {def, func};
}

// Walks the table until an entry with a null name. Any type other than int is logged as double.
void iocshRegisterVariable(const iocshVarDef *defs)
{
    seenVars = defs;
    std::string c = "iocshRegisterVariable";
    for (const iocshVarDef *d = defs; d->name; ++d)
        c += std::string(" ") + d->name + (d->type == iocshArgInt ? ":int" : ":double");
    calls().push_back(c);
}

// Logs the n names in the order given and keeps a pointer to each location entry for later checks.
void registerRecordTypes(DBBASE *pbase, int n, const char *const *names,
                         const recordTypeLocation *rtl)
{
    seenBase = pbase;
    std::string c = "registerRecordTypes";
    for (int i = 0; i < n; ++i) {
        c += std::string(" ") + names[i];
        seenRtl.push_back(&rtl[i]);
    }
    calls().push_back(c);
}

void registerDevices(DBBASE *, int n, const char *const *names, const dset *const *devsl)
{
    std::string c = "registerDevices";
    for (int i = 0; i < n; ++i) {
        c += std::string(" ") + names[i];
        seenDevsl.push_back(devsl[i]);
    }
    calls().push_back(c);
}

void registerDrivers(DBBASE *, int n, const char *const *names, struct drvet *const *drvsl)
{
    std::string c = "registerDrivers";
    for (int i = 0; i < n; ++i) {
        c += std::string(" ") + names[i];
        seenDrvsl.push_back(drvsl[i]);
    }
    calls().push_back(c);
}

int registryFunctionAdd(const char *const name, REGISTRYFUNCTION)
{
    calls().push_back(std::string("registryFunctionAdd ") + name);
    return 1;
}

// Entry point of the unit generated from regTestApp.dbd.
int regTest_registerRecordDeviceDriver(DBBASE *pbase);

} // extern "C"

// What the modules of the test application export.
static rset zetaRSET;
static rset alphaRSET;
epicsExportAddress(rset, zetaRSET);
epicsExportAddress(rset, alphaRSET);

// zeta returns 0 and alpha returns 1, so the test can tell which function each table entry holds.
static int zetaRecordSizeOffset(dbRecordType *) { return 0; }
static int alphaRecordSizeOffset(dbRecordType *) { return 1; }
epicsExportRegistrar(zetaRecordSizeOffset);
epicsExportRegistrar(alphaRecordSizeOffset);

// These are declared in an order that differs from the registration order the tests expect.
static dset devZetaSoft, devAlphaInst, devZetaInst, devAlphaSoft;
epicsExportAddress(dset, devZetaSoft);
epicsExportAddress(dset, devAlphaInst);
epicsExportAddress(dset, devZetaInst);
epicsExportAddress(dset, devAlphaSoft);

static drvet drvOne, drvTwo;
epicsExportAddress(drvet, drvOne);
epicsExportAddress(drvet, drvTwo);

// Each registrar logs its own name, so its place among the registration calls shows when it ran.
static void regFirst(void) { calls().push_back("regFirst"); }
static void regSecond(void) { calls().push_back("regSecond"); }
epicsExportRegistrar(regFirst);
epicsExportRegistrar(regSecond);

static long fnA(void *) { return 0; }
static long fnB(void *) { return 0; }
epicsRegisterFunction(fnA);
epicsRegisterFunction(fnB);

static int varCount = 3;
static double varGain = 1.5;
static int varPlain = 0;
epicsExportAddress(int, varCount);
epicsExportAddress(double, varGain);
epicsExportAddress(int, varPlain);

namespace {

class Registrar : public ::testing::Test {
protected:
    // Saves TOP and unsets it so the registrar prints no warning, then clears every log so only
    // this test's run is seen.
    void SetUp() override
    {
        // TOP is copied at once, because the pointer getenv returns may not survive the unsetenv
        // below.
        const char *top = std::getenv("TOP");
        if (top)
            savedTop = top;
        hadTop = top != nullptr;
        unsetenv("TOP");
        calls().clear();
        seenRtl.clear();
        seenDevsl.clear();
        seenDrvsl.clear();
        seenVars = nullptr;
        seenBase = nullptr;
    }
    void TearDown() override
    {
        if (hadTop)
            setenv("TOP", savedTop.c_str(), 1);
        else
            unsetenv("TOP");
    }

    // Runs the registrar and returns what it printed.
    std::string run(DBBASE *pbase, int *status = nullptr)
    {
        // The flush moves buffered printf output into the capture before it is read.
        vexaCaptureStdout();
        int s = regTest_registerRecordDeviceDriver(pbase);
        std::fflush(stdout);
        if (status)
            *status = s;
        return vexaGetCapturedStdout();
    }

    DBBASE *fakeBase() { return reinterpret_cast<DBBASE *>(&baseStorage); }

    int baseStorage = 0;
    bool hadTop = false;
    std::string savedTop;
};

TEST_F(Registrar, RegistersEverythingItNamesInDefinitionOrder)
{
    int status = -2;
    // Empty output is expected because TOP is unset, so no warning is printed.
    EXPECT_EQ(run(fakeBase(), &status), "");
    EXPECT_EQ(status, 0);
    // Expected order is record types, then devices, drivers, registrars, functions and variables.
    // Within each group the order is the one the registrar uses, not this file's declaration
    // order; for example, drvTwo comes before drvOne.
    EXPECT_THAT(calls(), ElementsAre(
        "registerRecordTypes zeta alpha",
        "registerDevices devZetaSoft devZetaInst devAlphaInst devAlphaSoft",
        "registerDrivers drvTwo drvOne",
        "regSecond",
        "regFirst",
        "registryFunctionAdd fnB",
        "registryFunctionAdd fnA",
        "iocshRegisterVariable varCount:int varGain:double varPlain:int"));
    EXPECT_EQ(seenBase, fakeBase());
}

TEST_F(Registrar, TablesPointAtTheExportedEntries)
{
    run(fakeBase());
    ASSERT_EQ(seenRtl.size(), 2u);
    EXPECT_EQ(seenRtl[0]->prset, &zetaRSET);
    EXPECT_EQ(seenRtl[1]->prset, &alphaRSET);
    // Calling through the table shows each entry holds its own type's function: 0 for zeta, 1 for
    // alpha.
    EXPECT_EQ(seenRtl[0]->sizeOffset(nullptr), 0);
    EXPECT_EQ(seenRtl[1]->sizeOffset(nullptr), 1);
    EXPECT_THAT(seenDevsl, ElementsAre(&devZetaSoft, &devZetaInst, &devAlphaInst, &devAlphaSoft));
    EXPECT_THAT(seenDrvsl, ElementsAre(&drvTwo, &drvOne));
    ASSERT_NE(seenVars, nullptr);
    EXPECT_EQ(seenVars[0].pval, &varCount);
    EXPECT_EQ(seenVars[1].pval, &varGain);
    EXPECT_EQ(seenVars[2].pval, &varPlain);
    // The variable table ends with a null name, which the loop in iocshRegisterVariable relies on.
    EXPECT_EQ(seenVars[3].name, nullptr);
}

// With a null base the registrar prints the message, returns -1 and makes no registration call.
TEST_F(Registrar, NullDatabaseIsRefusedAndNothingRegistered)
{
    int status = 0;
    EXPECT_EQ(run(nullptr, &status), "pdbbase is NULL; you must load a DBD file first.\n");
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(calls().empty());
}

// label names the case, set says whether TOP is exported, value is what TOP is set to, and warns
// says whether the warning is expected.
struct TopCase {
    const char *label;
    bool set;
    std::string value;
    bool warns;
};

void PrintTo(const TopCase &c, std::ostream *os) { *os << c.label; }

class RegistrarTop : public Registrar, public ::testing::WithParamInterface<TopCase> {};

// Returns the build TOP with its last character changed: to y if it ends in x, otherwise to x. For
// example, abc becomes abx. An empty build TOP gives "x".
std::string oneCharDifferent()
{
    std::string t = VEXA_BUILD_TOP;
    if (t.empty())
        return "x";
    t.back() = t.back() == 'x' ? 'y' : 'x';
    return t;
}

TEST_P(RegistrarTop, WarnsOnlyWhenTopDiffersFromTheBuild)
{
    const TopCase &c = GetParam();
    // When set is false, TOP stays unset from SetUp.
    if (c.set)
        setenv("TOP", c.value.c_str(), 1);
    int status = -2;
    std::string out = run(fakeBase(), &status);
    EXPECT_EQ(status, 0);
    if (c.warns) {
        // The second line is indented so the two TOP values line up.
        EXPECT_EQ(out, "Warning: IOC is booting with TOP = \"" + c.value +
                           "\"\n          but was built with TOP = \"" VEXA_BUILD_TOP "\"\n");
    } else {
        EXPECT_EQ(out, "");
    }
    EXPECT_FALSE(calls().empty()) << "registration goes on after the warning";
}

// Prefix appends a slash, so even a path to the same directory warns, because the comparison is on
// the text.
INSTANTIATE_TEST_SUITE_P(Cases, RegistrarTop, ::testing::Values(
    TopCase{"Unset", false, "", false},
    TopCase{"Equal", true, VEXA_BUILD_TOP, false},
    TopCase{"OneCharacterDifferent", true, oneCharDifferent(), true},
    TopCase{"Prefix", true, std::string(VEXA_BUILD_TOP) + "/", true}),
    [](const ::testing::TestParamInfo<TopCase> &i) { return std::string(i.param.label); });

// Expects both messages with the warning first, and status -1.
TEST_F(Registrar, WarningComesBeforeTheNullDatabaseRefusal)
{
    setenv("TOP", oneCharDifferent().c_str(), 1);
    int status = 0;
    std::string out = run(nullptr, &status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(out, "Warning: IOC is booting with TOP = \"" + oneCharDifferent() +
                       "\"\n          but was built with TOP = \"" VEXA_BUILD_TOP
                       "\"\npdbbase is NULL; you must load a DBD file first.\n");
}

// Both calls happen during static initialisation, so only startupCalls() still holds them.
TEST(RegistrarCommand, IsKnownToTheShellBeforeMainAndPassesTheShellsDatabase)
{
    // Registered by the generated unit's static initialiser, after the common commands.
    EXPECT_THAT(startupCalls(), ElementsAre("iocshRegisterCommon",
                                            "iocshRegister regTest_registerRecordDeviceDriver"));
    ASSERT_NE(shellCommand().def, nullptr);
    const iocshFuncDef *def = shellCommand().def;
    EXPECT_STREQ(def->name, "regTest_registerRecordDeviceDriver");
    ASSERT_EQ(def->nargs, 1);
    EXPECT_STREQ(def->arg[0]->name, "pdbbase");
    EXPECT_EQ(def->arg[0]->type, iocshArgPdbbase);

    calls().clear();
    int storage = 0;
    shellDatabase() = reinterpret_cast<DBBASE *>(&storage);
    iocshArgBuf arg;
    arg.vval = nullptr; // whatever was typed, the shell's database is used
    unsetenv("TOP");
    // Calls the command function as the shell would. seenBase shows the registrar got the base
    // from iocshPpdbbase.
    shellCommand().func(&arg);
    EXPECT_EQ(seenBase, reinterpret_cast<DBBASE *>(&storage));
    // Reset so later code sees a null shell database again.
    shellDatabase() = nullptr;
}

} // namespace
