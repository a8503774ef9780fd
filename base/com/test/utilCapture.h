// Test helpers shared by the utility tests: collect what errlog and a thread's stdout receive.
#ifndef INC_utilCapture_H
#define INC_utilCapture_H

#include <cstdio>
#include <mutex>
#include <string>

#include "epicsStdio.h"
#include "errlog.h"
#include "testTemp.h"

// Everything errlog delivers while the object lives.
class ErrlogCapture {
public:
    ErrlogCapture() { errlogAddListener(&ErrlogCapture::listen, this); }
    ~ErrlogCapture()
    {
        errlogFlush();
        errlogRemoveListeners(&ErrlogCapture::listen, this);
    }
    ErrlogCapture(const ErrlogCapture &) = delete;
    ErrlogCapture &operator=(const ErrlogCapture &) = delete;

    std::string text()
    {
        errlogFlush();
        std::lock_guard guard(lock_);
        return text_;
    }
    void clear()
    {
        errlogFlush();
        std::lock_guard guard(lock_);
        text_.clear();
    }

private:
    static void listen(void *self, const char *message)
    {
        auto *me = static_cast<ErrlogCapture *>(self);
        std::lock_guard guard(me->lock_);
        me->text_ += message;
    }
    std::mutex lock_;
    std::string text_;
};

// What the calling thread prints through epicsGetStdout() while the object lives.
class StdoutCapture {
public:
    StdoutCapture() : file_(vexaTestTmpFile()) { epicsSetThreadStdout(file_); }
    ~StdoutCapture()
    {
        epicsSetThreadStdout(nullptr);
        std::fclose(file_);
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    std::string text() { return vexaTestReadBack(file_); }

private:
    FILE *file_;
};

#endif
