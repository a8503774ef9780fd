/* The soft IOC program run as a user runs it: a script argument, commands on standard input. */
#include <gtest/gtest.h>

#include "programTest.h"
#include "registrarTables.h"
#include "testPorts.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Result = ProgramResult;

// Each test writes its files with write() and runs the program through run(); both go to the
// fixture's dir, which later checks such as fs::exists(dir / "ran") read back.
class VexaSoft : public ProgramTest {
protected:
    /* Runs vexaSoft in the test's directory with input on stdin; both output streams kept. */
    Result run(const std::string &args, const std::string &input, const std::string &env = "unset TOP;")
    {
        // IOCSH_PS1 is unset so the prompt is the 'epics> ' every expected output spells out. env
        // comes before the program, so a caller can swap the default 'unset TOP;' for its own
        // exports, background jobs or a cd that must happen first.
        return runIn("unset IOCSH_PS1 && " + env + " '" VEXA_SOFT "' " + args, input);
    }
};

TEST_F(VexaSoft, NoArgumentAndNoInputExitsCleanly)
{
    // No script and empty input: the shell prints one prompt, meets end of input at once and
    // closes that line with a newline.
    auto r = run("", "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "epics> \n");
}

TEST_F(VexaSoft, RunsTheScriptThenTheInteractiveShell)
{
    // The script's lines are echoed as read, and the macro $(WHO) is already expanded to world in
    // the echoed line. The typed line then follows a prompt.
    write("st.cmd", "# start-up\nepicsEnvSet WHO world\necho \"hello $(WHO)\"\n");
    auto r = run("st.cmd", "echo typed\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output,
              "# start-up\n"
              "epicsEnvSet WHO world\n"
              "echo \"hello world\"\n"
              "hello world\n"
              "epics> typed\n"
              "epics> \n");
}

TEST_F(VexaSoft, ExitEndsTheScriptOrTheShell)
{
    write("st.cmd", "echo before\nexit\necho after\n");
    // exit in the script ends only the script: the shell still opens. exit typed at the shell ends
    // the program, so neither 'after' nor 'two' appears and the output stops at a bare prompt with
    // no newline.
    auto r = run("st.cmd", "echo one\nexit\necho two\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "echo before\nbefore\nexit\nepics> one\nepics> ");
}

TEST_F(VexaSoft, MissingScriptIsReportedAndTheShellStillOpens)
{
    // Only the first argument is taken as the script; 'extra ignored' changes nothing, and the
    // failed open does not stop the shell or its exit status.
    auto r = run("absent.cmd extra ignored", "echo 'still here'\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Can't open absent.cmd: No such file or directory\n"
                        "epics> still here\nepics> \n");
}

/* A script that loads the application's definition and runs its registrar. */
const std::string registrarScript = "dbLoadDatabase '" VEXA_SOFT_DBD "'\n"
                                    "vexaSoft_registerRecordDeviceDriver pdbbase\n";

TEST_F(VexaSoft, TopIsComparedWithTheBuildsTopDirectory)
{
    write("st.cmd", registrarScript);
    // SCOPED_TRACE tags any failure with the case name, since every case runs against the same
    // st.cmd.
    for (const auto &c : registrarTables::topCases(VEXA_BUILD_TOP)) {
        SCOPED_TRACE(c.name);
        auto r = run("st.cmd", "", c.env);
        EXPECT_EQ(r.status, 0);
        registrarTables::expectTopOutcome(c, r.output);
    }
}

TEST_F(VexaSoft, RegistrarBeforeAnyDefinitionRegistersNothing)
{
    // No dbLoadDatabase has run, so the registrar is handed a null pdbbase and must refuse it
    // rather than register anything.
    auto r = run("", "vexaSoft_registerRecordDeviceDriver pdbbase\nhelp system\n"
                     "dbLoadRecords x.db\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find(registrarTables::nullDatabaseMessage), std::string::npos) << r.output;
    /* The application's own command is not in force yet. */
    EXPECT_EQ(r.output.find("system command (shell command)"), std::string::npos) << r.output;
}

TEST_F(VexaSoft, TheApplicationsSystemCommandIsInForceAfterTheRegistrar)
{
    write("st.cmd", registrarScript);
    // The command exits with 3, yet the IOC's status must stay 0. The file 'ran' proves the
    // command really ran in the test's folder.
    auto r = run("st.cmd", "help system\nsystem 'touch ran; exit 3'\nsystem\necho done\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("system 'system command (shell command)'"), std::string::npos)
        << r.output;
    EXPECT_TRUE(fs::exists(dir / "ran"));
    /* No argument runs nothing and the shell goes on. */
    EXPECT_NE(r.output.find("epics> done\n"), std::string::npos) << r.output;
}

TEST_F(VexaSoft, DependencyLayersSayWhatThisBuildLacks)
{
    // A, S and R use asyn or stream device support, which this build has no driver for; OK has no
    // DTYP and must work normally.
    write("x.db", "record(ai, \"A\") { field(DTYP, \"asynFloat64\") field(INP, \"@asyn(P,0)\") }\n"
                  "record(bo, \"S\") { field(DTYP, \"stream\") field(OUT, \"@p.proto cmd P\") }\n"
                  "record(asyn, \"R\") { field(PORT, \"P\") }\n"
                  "record(ao, \"OK\") { field(VAL, \"1\") }\n");
    write("st.cmd", registrarScript + "dbLoadRecords x.db\n"
                    "drvAsynIPPortConfigure P 127.0.0.1:4001 0 0 0\n"
                    "drvAsynSerialPortConfigure T /dev/ttyS0\n"
                    "drvModbusAsynConfigure M P 1 3 0 8 0 100\n"
                    "devPCIShow 1\n"
                    "iocInit\n");
    // A, S and R must read INVALID severity and A.PACT must read 1, while OK takes 2 with
    // NO_ALARM. Both debug variables exist and read 0.
    auto r = run("st.cmd", "dbgf A.SEVR\ndbgf S.SEVR\ndbgf R.SEVR\ndbgf A.PACT\n"
                           "dbpf OK 2\ndbgf OK.SEVR\nvar streamDebug\nvar devPCIDebug\n");
    EXPECT_EQ(r.status, 0);
    const char *expected[] = {
        "drvAsynIPPortConfigure: this build has no asyn IP port driver; no port created\n",
        "drvAsynSerialPortConfigure: this build has no asyn serial port driver; no port created\n",
        "drvModbusAsynConfigure: this build has no Modbus port driver; no port created\n",
        "asyn: record A: device support asynAiFloat64 has no driver in this build",
        "stream: record S: device support devboStream has no driver in this build",
        "asyn: record R: device support asynRecordDevice has no driver in this build",
        "epics> DBF_STRING:         \"INVALID\"\nepics> DBF_STRING:         \"INVALID\"\n"
        "epics> DBF_STRING:         \"INVALID\"\nepics> DBF_UCHAR:          1",
        "epics> DBF_DOUBLE:         2\nepics> DBF_STRING:         \"NO_ALARM\"",
        "streamDebug = 0",
        "devPCIDebug = 0",
    };
    for (const char *e : expected)
        EXPECT_NE(r.output.find(e), std::string::npos) << e << "\n" << r.output;
}

TEST_F(VexaSoft, DemoComesUpAndItsSupplyFollowsTheSetpoint)
{
    // The demo's supply is a simulated controller; this run gets an address of its own.
    const unsigned pid = static_cast<unsigned>(getpid());
    // A loopback address of this process's own, from its pid. For example, pid 12345 gives 12345 /
    // 250 = 49, then 49 % 250 + 1 = 50, and 12345 % 250 + 2 = 97, so 127.77.50.97. The third octet
    // stays in 1..250 and the fourth in 2..251.
    const std::string ip = "127.77." + std::to_string(pid / 250 % 250 + 1) + "." + std::to_string(pid % 250 + 2);
    // The simulator runs in the background on that address, and the trap kills it when the run's
    // shell exits. The IOC's server and beacons use this process's two test ports. The cd makes
    // the demo's own st.cmd the script argument.
    std::string env = "'" PSC_SIM "' " + ip + " >/dev/null 2>&1 & sim=$!; trap 'kill $sim' EXIT;"
                      " export PSC_IP=" + ip + " VEXA_TOP='" VEXA_SOURCE_DIR "';"
                      " unset TOP; export VEXA_DBD_DIR='" VEXA_BINARY_DIR "/dbd';"
                      " export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1"
                      " EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1"
                      " EPICS_CAS_SERVER_PORT=" + std::to_string(vexaTestPorts()) +
                      " EPICS_CAS_BEACON_PORT=" + std::to_string(vexaTestPorts() + 1) + ";"
                      // its CP links reach its own records through its server
                      " export EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1:$EPICS_CAS_SERVER_PORT;"
                      " cd '" VEXA_SOURCE_DIR "/iocBoot/demo' &&";
    // The sleep gives the supply time to ramp at the set rate before the current and field are
    // read.
    auto r = run("st.cmd",
                 "dbpf DEMO:PS1:RATE 50\ndbpf DEMO:PS1:OnOff 1\ndbpf DEMO:MAG1:CurrSetpt 2\n"
                 "system 'sleep 3'\ndbgf DEMO:PS1:Curr\ndbgf DEMO:MAG1:Field\n",
                 env);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("iocRun: All initialization complete"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("not found"), std::string::npos) << r.output;
    // The demo has no corrector board: one calm line says so, and nothing fails.
    EXPECT_NE(r.output.find("drvPciPexo: no PEXO corrector board found; driver idle\n"),
              std::string::npos) << r.output;
    // 'rror' matches both 'Error' and 'error'.
    EXPECT_EQ(r.output.find("rror"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("failed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("epics> DBF_DOUBLE:         2\n"), std::string::npos) << r.output;
    // A setpoint of 2 must give a current of 2 and a field of 0.025.
    EXPECT_NE(r.output.find("epics> DBF_DOUBLE:         0.025\n"), std::string::npos) << r.output;
}

} // namespace
