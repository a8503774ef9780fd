/* The soft IOC program run as a user runs it: a script argument, commands on standard input. */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Result {
    int status = -1;
    std::string output;
};

class VexaSoft : public testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/vexaSoftTest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const char *name, const std::string &text)
    {
        std::ofstream(dir / name) << text;
        return dir / name;
    }

    /* Runs vexaSoft in the test's directory with input on stdin; both output streams kept. */
    Result run(const std::string &args, const std::string &input)
    {
        auto in = write("stdin.txt", input);
        std::string cmd = "cd '" + dir.string() + "' && unset IOCSH_PS1 && '" VEXA_SOFT "' " +
                          args + " < '" + in.string() + "' 2>&1";
        Result r;
        std::FILE *p = popen(cmd.c_str(), "r");
        if (!p)
            return r;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            r.output.append(buf, n);
        int status = pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }
};

TEST_F(VexaSoft, NoArgumentAndNoInputExitsCleanly)
{
    auto r = run("", "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "epics> \n");
}

TEST_F(VexaSoft, RunsTheScriptThenTheInteractiveShell)
{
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
    auto r = run("st.cmd", "echo one\nexit\necho two\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "echo before\nbefore\nexit\nepics> one\nepics> ");
}

TEST_F(VexaSoft, MissingScriptIsReportedAndTheShellStillOpens)
{
    auto r = run("absent.cmd extra ignored", "echo 'still here'\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Can't open absent.cmd: No such file or directory\n"
                        "epics> still here\nepics> \n");
}

TEST_F(VexaSoft, DemoScriptRunsWithoutErrors)
{
    auto r = run("'" VEXA_SOURCE_DIR "/iocBoot/demo/st.cmd'", "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find("Starting vexaDemo"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("not found"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("line "), std::string::npos) << r.output;
}

} // namespace
