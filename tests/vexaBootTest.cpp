/* The VME IOC as the boot program runs it: the object loaded, a start-up script in the target
 * shell's form, the shell on standard input. */
#include <gtest/gtest.h>

#include "programTest.h"

#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

class VexaBoot : public ProgramTest {
protected:
    ProgramResult run(const std::string &args, const std::string &input)
    {
        return runIn("unset TOP && '" VEXA_BOOT "' " + args, input);
    }
};

TEST_F(VexaBoot, RunsAScriptOfCommandsCallsAndSettings)
{
    write("test.db", "record(ao, \"BOOT:AO\") { field(VAL, \"1.5\") }\n");
    write("crate.txt", "# a board\nvmeRam am=0x39 base=0x100000 size=0x100\n");
    write("st.cmd",
          "help vexa_registerRecordDeviceDriver\n"
          "dbLoadDatabase(\"" VEXA_DBD "\")\n"
          "vexa_registerRecordDeviceDriver(pdbbase)\n"
          "devBusMappedRegister(\"card0\", 0x300000)\n"
          "devBusMappedRegister \"card1\",4096\n"
          "vexaSubFlag = 7\n"
          "noSuchFunction(1, \"x\")\n"
          "vexaSubFlag(2.5)\n"
          "vexaSubFlag(2)\n"
          // an argument left out is 0, not whatever the call before left behind
          "devBusMappedRegister \"card2\"\n"
          "dbLoadRecords(\"test.db\")\n"
          "iocInit\n");
    auto r = run("-c crate.txt '" VEXA_OBJECT "' st.cmd",
                 "vexaSubFlag\ndbior(\"devBusMapped\", 1)\ndbgf BOOT:AO\n");
    EXPECT_EQ(r.status, 0) << r.output;
    const char *expected[] = {
        // the registrar's command exists before the script has loaded anything
        "vexa_registerRecordDeviceDriver pdbbase\n",
        "vexaBoot: st.cmd line 7: unknown name 'noSuchFunction'; line not run\n",
        "vexaBoot: st.cmd line 8: vexaSubFlag: unusable argument '2.5' (neither an integer nor a "
        "string); line not run\n",
        "vexaBoot: st.cmd line 9: 'vexaSubFlag' is not a function; line not run\n",
        "iocRun: All initialization complete",
        "vexaSubFlag = 7 (0x7)\n",
        "  @0x300000: card0\n",
        "  @0x1000: card1\n",
        "  @(nil): card2\n",
        "DBF_DOUBLE:         1.5",
    };
    for (auto *e : expected)
        EXPECT_NE(r.output.find(e), std::string::npos) << "missing: " << e << "\nin:\n" << r.output;
}

// The statistics show the start-up script the boot program ran, by its full path, whatever
// INIT said before. The whole text, in a waveform: the test's folder is under $TMPDIR, whose
// path may be longer than one stringin holds.
TEST_F(VexaBoot, TheScriptItRunsIsTheStatisticsStartUpScript)
{
    write("stats.db", "record(waveform, \"BOOT:SCRIPT\") {\n"
                      "  field(DTYP, \"IOC stats\") field(INP, \"@startup_script\")\n"
                      "  field(FTVL, \"CHAR\") field(NELM, \"256\")\n}\n");
    write("st.cmd", "dbLoadDatabase(\"" VEXA_DBD "\")\n"
                    "vexa_registerRecordDeviceDriver(pdbbase)\n"
                    "dbLoadRecords(\"stats.db\")\n"
                    "iocInit\n");
    const std::string path = fs::canonical(dir / "st.cmd").string();
    ASSERT_LT(path.size(), 256u) << "beyond the waveform's text";
    auto r = runIn("unset TOP; INIT=/elsewhere/boot.cmd '" VEXA_BOOT "' '" VEXA_OBJECT "' st.cmd",
                   "dbpf BOOT:SCRIPT.PROC 1\ndbgf BOOT:SCRIPT\n");
    EXPECT_EQ(r.status, 0) << r.output;
    // dbgf shows a CHAR waveform by the codes of its characters, the text's end included.
    std::string codes;
    for (unsigned char c : path + '\0') {
        char one[16];
        std::snprintf(one, sizeof one, " %u = 0x%x", c, c);
        codes += one;
    }
    EXPECT_NE(r.output.find("DBF_CHAR:          " + codes + "\n"), std::string::npos)
        << path << "\n" << r.output;
}

TEST_F(VexaBoot, ReportsWhatItCannotLoad)
{
    auto r = run("'" VEXA_OBJECT "-missing'", "");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("vexaBoot: cannot load"), std::string::npos) << r.output;
    write("crate.txt", "vmeRam base=0x100000\nvmeRam base=0x100000\n");
    r = run("-c crate.txt '" VEXA_OBJECT "'", "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "vexaBoot: crate.txt line 2: bspSim: space already claimed by another board\n");
    r = run("'" VEXA_OBJECT "' missing.cmd", "exit\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("vexaBoot: cannot open script missing.cmd"), std::string::npos)
        << r.output;
}

/* In this program, which carries the target as the boot program does. */
TEST(VexaObject, RegistrarExistsOnceLoadedAndLoadsOnce)
{
    void *h = dlopen(VEXA_OBJECT, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "vexa_registerRecordDeviceDriver"), nullptr);
    auto find = reinterpret_cast<const void *(*)(const char *)>(dlsym(h, "iocshFindCommand"));
    ASSERT_NE(find, nullptr);
    EXPECT_NE(find("vexa_registerRecordDeviceDriver"), nullptr);
    EXPECT_NE(find("dbLoadRecords"), nullptr);
    // The target's services are the boot program's, not the object's own.
    for (const char *name : {"BSP_timer_start", "BSP_vme2local_adrs", "rtems_semaphore_create",
                             "bsp_interrupt_disable"})
        EXPECT_EQ(dlsym(h, name), nullptr) << name << " is inside the object";
    // Loading again gives the same object; its initialisers do not run twice.
    void *again = dlopen(VEXA_OBJECT, RTLD_NOW | RTLD_GLOBAL);
    EXPECT_EQ(again, h);
    dlclose(again);
}

} // namespace
