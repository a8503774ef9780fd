// The registrar generated from regTestApp.dbd, this time against the real static database,
// registries and shell: what it registers can be found where the IOC looks for it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "dbStaticLib.h"
#include "epicsExport.h"
#include "iocsh.h"
#include "devSup.h"
#include "drvSup.h"
#include "recSup.h"
#include "registryFunction.h"
#include "registryRecordType.h"

#define GEN_SIZE_OFFSET
#include "regTestApp.h"
#undef GEN_SIZE_OFFSET

// Exported objects named in regTestApp.dbd. The test only compares their addresses, never their
// contents.
static rset zetaRSET;
static rset alphaRSET;
epicsExportAddress(rset, zetaRSET);
epicsExportAddress(rset, alphaRSET);

static dset devZetaSoft, devAlphaInst, devZetaInst, devAlphaSoft;
epicsExportAddress(dset, devZetaSoft);
epicsExportAddress(dset, devAlphaInst);
epicsExportAddress(dset, devZetaInst);
epicsExportAddress(dset, devAlphaSoft);

static drvet drvOne, drvTwo;
epicsExportAddress(drvet, drvOne);
epicsExportAddress(drvet, drvTwo);

// Shared by both registrars, so a value of 2 after the command means each ran once.
static int registrarRuns = 0;
static void regFirst(void) { ++registrarRuns; }
static void regSecond(void) { ++registrarRuns; }
epicsExportRegistrar(regFirst);
epicsExportRegistrar(regSecond);

static long fnA(void *) { return 1; }
static long fnB(void *) { return 2; }
epicsRegisterFunction(fnA);
epicsRegisterFunction(fnB);

// These are the variables the shell's var command may set.
static int varCount = 3;
static double varGain = 1.5;
static int varPlain = 0;
epicsExportAddress(int, varCount);
epicsExportAddress(double, varGain);
epicsExportAddress(int, varPlain);

namespace {

// Looks up a record type by name in the global pdbbase this test loads. Returns null if the type
// is absent.
dbRecordType *findType(const char *name)
{
    for (ELLNODE *n = ellFirst(&pdbbase->recordTypeList); n; n = ellNext(n)) {
        auto *prt = reinterpret_cast<dbRecordType *>(n);
        if (std::string(prt->name) == name)
            return prt;
    }
    return nullptr;
}

TEST(RegistrarLive, ShellCommandRegistersTheApplicationIntoTheLoadedDatabase)
{
    // With TOP unset, the registrar prints no TOP warning.
    unsetenv("TOP");
    ASSERT_EQ(dbReadDatabase(&pdbbase, "regTestApp.dbd",
                             VEXA_TEST_DIR ":" VEXA_SOURCE_DIR "/base/db", nullptr), 0);
    // Runs the generated registrar through the shell, passing it the database just loaded.
    ASSERT_EQ(iocshCmd("regLive_registerRecordDeviceDriver pdbbase"), 0);

    EXPECT_EQ(registrarRuns, 2);

    dbRecordType *zeta = findType("zeta");
    dbRecordType *alpha = findType("alpha");
    ASSERT_NE(zeta, nullptr);
    ASSERT_NE(alpha, nullptr);
    // Record sizes and offsets must agree with the compiled structs from regTestApp.h.
    EXPECT_EQ(zeta->rec_size, static_cast<int>(sizeof(zetaRecord)));
    EXPECT_EQ(alpha->rec_size, static_cast<int>(sizeof(alphaRecord)));
    EXPECT_EQ(zeta->papFldDes[zetaRecordVAL]->offset, offsetof(zetaRecord, val));
    EXPECT_EQ(alpha->papFldDes[alphaRecordVAL]->size, static_cast<short>(sizeof(double)));

    const recordTypeLocation *loc = registryRecordTypeFind("alpha");
    ASSERT_NE(loc, nullptr);
    // The registry must hold the address of the exported rset itself.
    EXPECT_EQ(loc->prset, &alphaRSET);

    ASSERT_NE(dbFindDevSup(zeta, "devZetaInst"), nullptr);
    EXPECT_EQ(dbFindDevSup(zeta, "devZetaInst")->pdset, &devZetaInst);
    ASSERT_NE(dbFindDevSup(alpha, "devAlphaSoft"), nullptr);
    EXPECT_EQ(dbFindDevSup(alpha, "devAlphaSoft")->pdset, &devAlphaSoft);
    ASSERT_NE(dbFindDriver(pdbbase, "drvTwo"), nullptr);
    EXPECT_EQ(dbFindDriver(pdbbase, "drvTwo")->pdrvet, &drvTwo);

    // The registry must return the exact function addresses.
    EXPECT_EQ(registryFunctionFind("fnA"), reinterpret_cast<REGISTRYFUNCTION>(&fnA));
    EXPECT_EQ(registryFunctionFind("fnB"), reinterpret_cast<REGISTRYFUNCTION>(&fnB));

    // var writes through the address the registrar registered, so the C variable itself changes.
    EXPECT_EQ(iocshCmd("var varCount 7"), 0);
    EXPECT_EQ(varCount, 7);
    EXPECT_EQ(iocshCmd("var varGain 0.25"), 0);
    EXPECT_EQ(varGain, 0.25);
}

} // namespace
