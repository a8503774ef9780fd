// What the process writes to its standard output or error (the file descriptor, so printf,
// std::cout and child processes alike) while a test captures it, kept in a file without a
// name under $TMPDIR. GoogleTest's own capture (testing::internal::CaptureStdout) makes a
// named file in /tmp whatever TMPDIR says, and leaves it there when the test fails before
// reading it back.
#ifndef INC_capturedOutput_H
#define INC_capturedOutput_H

#include <cstdio>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "testTemp.h"

namespace vexaCapturedOutputPvt {

struct Capture {
    std::FILE *file = nullptr;
    int saved = -1;
};

inline Capture &of(int fd)
{
    static Capture out, err;
    return fd == STDOUT_FILENO ? out : err;
}

inline void start(int fd)
{
    Capture &c = of(fd);
    if (c.file)
        throw std::logic_error("capturedOutput: the stream is captured already");
    std::fflush(fd == STDOUT_FILENO ? stdout : stderr);
    c.file = vexaTestTmpFile();
    c.saved = dup(fd);
    dup2(fileno(c.file), fd);
}

inline std::string take(int fd)
{
    Capture &c = of(fd);
    if (!c.file)
        throw std::logic_error("capturedOutput: the stream is not captured");
    std::fflush(fd == STDOUT_FILENO ? stdout : stderr);
    dup2(c.saved, fd);
    close(c.saved);
    std::string text = vexaTestReadBack(c.file);
    std::fclose(c.file);
    c = Capture{};
    return text;
}

} // namespace vexaCapturedOutputPvt

// In the place of GoogleTest's: start capturing, then take what came and end the capture.
inline void vexaCaptureStdout() { vexaCapturedOutputPvt::start(STDOUT_FILENO); }
inline void vexaCaptureStderr() { vexaCapturedOutputPvt::start(STDERR_FILENO); }
inline std::string vexaGetCapturedStdout() { return vexaCapturedOutputPvt::take(STDOUT_FILENO); }
inline std::string vexaGetCapturedStderr() { return vexaCapturedOutputPvt::take(STDERR_FILENO); }

// A capture ended however the test ends: a failing ASSERT between the start and the reading
// would otherwise leave the stream captured for the rest of the program.
class CapturedOutput {
public:
    enum Stream { Stdout = STDOUT_FILENO, Stderr = STDERR_FILENO };

    explicit CapturedOutput(Stream stream) : fd_(stream) { vexaCapturedOutputPvt::start(fd_); }
    ~CapturedOutput()
    {
        if (!taken_)
            vexaCapturedOutputPvt::take(fd_);
    }
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;

    // What the stream received; the capture ends. Once only.
    std::string take()
    {
        taken_ = true;
        return vexaCapturedOutputPvt::take(fd_);
    }

private:
    int fd_;
    bool taken_ = false;
};

#endif
