// Test helper: what errlog, or the calling thread's standard output, printed while fn ran.
#ifndef INC_comTestCapture_H
#define INC_comTestCapture_H

#include <functional>
#include <string>

std::string captureErrlog(const std::function<void()> &fn);
std::string captureStdout(const std::function<void()> &fn);
// What the whole process wrote to file descriptor 2 (stderr) while fn ran.
std::string captureStderrFd(const std::function<void()> &fn);

#endif
