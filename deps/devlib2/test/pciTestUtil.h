// Output of the PCI commands, as the shell's caller sees it.
#ifndef INC_pciTestUtil_H
#define INC_pciTestUtil_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "epicsStdio.h"

// Everything printed through epicsStdout by this thread while it lives.
class StdoutCapture {
public:
    StdoutCapture() : f_(open_memstream(&buf_, &len_)), old_(epicsGetThreadStdout())
    {
        epicsSetThreadStdout(f_);
    }
    ~StdoutCapture()
    {
        epicsSetThreadStdout(old_);
        std::fclose(f_);
        std::free(buf_);
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    std::string text()
    {
        std::fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char *buf_ = nullptr;
    size_t len_ = 0;
    FILE *f_;
    FILE *old_;
};

#endif
