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

#include "testTemp.h"

struct ProgramResult {
    int status = -1;
    std::string output;
};

class ProgramTest : public testing::Test {
protected:
    VexaScratchDir scratch{"vexaProgramTest"};
    const std::filesystem::path dir = scratch.path();

    std::filesystem::path write(const char *name, const std::string &text)
    {
        return scratch.write(name, text);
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
