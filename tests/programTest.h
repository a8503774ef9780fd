/* Running a whole program as a user does: in a directory of its own, with input on stdin and
 * both output streams kept. */
#ifndef INC_programTest_H
#define INC_programTest_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>

struct ProgramResult {
    int status = -1;
    std::string output;
};

class ProgramTest : public testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/vexaProgramTest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path write(const char *name, const std::string &text)
    {
        std::ofstream(dir / name) << text;
        return dir / name;
    }

    /* Runs the shell command line cmd in the test's directory. */
    ProgramResult runIn(const std::string &cmd, const std::string &input)
    {
        auto in = write("stdin.txt", input);
        std::string line = "cd '" + dir.string() + "' && " + cmd + " < '" + in.string() + "' 2>&1";
        ProgramResult r;
        std::FILE *p = popen(line.c_str(), "r");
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

#endif
