// Helpers of the coupler driver's tests: couplers with terminal lists and what the process
// prints on its standard output while a test runs (waiting on conditions: mbtTestUtil.h).
#ifndef INC_bx9000TestUtil_H
#define INC_bx9000TestUtil_H

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <unistd.h>

#include "Bx9000_MBT_Common.h"
#include "mbtTestUtil.h"
#include "testTemp.h"

inline int bxAddCoupler(const std::string &name, const std::string &ip,
                        std::initializer_list<const char *> terminals)
{
    std::string n = name, a = ip;
    char none[] = "";
    if (Bx9000_Coupler_Add(n.data(), a.data(), none) != 0)
        return -1;
    unsigned short slot = 1;
    for (const char *t : terminals) {
        std::string tn = t;
        if (Bx9000_Terminal_Add(n.data(), slot++, tn.data(), none) != 0)
            return -1;
    }
    return 0;
}

// Everything written to file descriptor 1 while the object lives.
class StdoutToText {
public:
    StdoutToText() : file_(vexaTestTmpFile())
    {
        fflush(stdout);
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    ~StdoutToText()
    {
        restore();
        fclose(file_);
    }
    std::string text()
    {
        restore();
        return vexaTestReadBack(file_);
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    FILE *file_;
    int saved_ = -1;
};

#endif
