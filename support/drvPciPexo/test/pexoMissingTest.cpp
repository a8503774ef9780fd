// Without a usable corrector board the IOC starts and runs on: the driver says so, the DAC
// write and the commands refuse, the report says what is missing.
#include <gtest/gtest.h>

#include <string>

#include "busTestUtil.h"
#include "devBusMapped.h"
#include "drvPciPexo.h"
#include "pciPexo.h"
#include "pexoTestIoc.h"

namespace {

class PexoEnv : public ::testing::Environment {
public:
    void TearDown() override { pexoIocStop(); }
    void SetUp() override { pexoIocStart(PEXO_SIM_CASE); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new PexoEnv);

TEST(PexoMissing, DriverSaysSoAndTheIocRunsOn)
{
    std::string log = pexoIocStartLog();
    EXPECT_EQ(std::string::npos, log.find("INTERNAL ERROR")) << log;
    if (std::string(PEXO_SIM_CASE) == "unmapped") {
        EXPECT_NE(std::string::npos, log.find("drvPciPexo error: Unable to register PEXO device\n"))
            << log;
        EXPECT_NE(std::string::npos,
                  log.find("drvUioPciGen: devPCIToLocalAddr failed for 04:00:0, BAR #0\n")) << log;
    } else {
        // No board at all: one calm line, and neither the driver nor iocInit calls it an error.
        EXPECT_NE(std::string::npos,
                  log.find("drvPciPexo: no PEXO corrector board found; driver idle\n")) << log;
        EXPECT_EQ(std::string::npos, log.find("rror")) << log;
        EXPECT_EQ(std::string::npos, log.find("failed")) << log;
    }
    EXPECT_EQ(nullptr, devBusMappedFind("pexo0.0"));
    // Records of the other boards work.
    EXPECT_EQ(0, getLong("X0:REG.PACT"));
    processRecord("X0:REG");
    EXPECT_EQ(0, getLong("X0:REG"));
}

TEST(PexoMissing, DacWriteRefused)
{
    EXPECT_EQ(-1, drvPciPexoVexaSetDAC(nullptr, 0, 1));
}

TEST(PexoMissing, ReportSaysWhatIsNotFound)
{
    ErrlogCapture cap;
    pexo_report(1);
    EXPECT_EQ("drvPciPexo: Pseudo driver for PCIe PEXO\n"
              "drvPciPexo error: PEXO device pexo0.0 not found.\n"
              "drvPciPexo error: PEXO (devBusMapped) pexo0.0 not found.\n",
              cap.text());
}

TEST(PexoMissing, CommandsRefuse)
{
    auto r = shell("pexoDump");
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Error: PEXO device pexo0.0 not found.\n", r.log);
    EXPECT_EQ(-1, pexoDump());
    EXPECT_EQ(-1, pexoSetAdcRange(0, 1));
}

} // namespace
