// Collects what errlog delivers to its listeners, for tests.
#ifndef INC_errlogCapture_H
#define INC_errlogCapture_H

#include <mutex>
#include <string>
#include <vector>

#include "errlog.h"

// The object registers itself, passing this as the listener argument, for its whole lifetime.
class ErrlogCapture {
public:
    ErrlogCapture() { errlogAddListener(&ErrlogCapture::listen, this); }
    ~ErrlogCapture()
    {
        // Flushing first delivers messages still queued while the object listens.
        errlogFlush();
        errlogRemoveListeners(&ErrlogCapture::listen, this);
    }
    ErrlogCapture(const ErrlogCapture &) = delete;
    ErrlogCapture &operator=(const ErrlogCapture &) = delete;

    std::vector<std::string> messages()
    {
        // Flushes so that messages logged before the call are included. The copy is taken under
        // the lock because listen may append from another thread.
        errlogFlush();
        std::lock_guard<std::mutex> g(lock);
        return received;
    }
    std::string text()
    {
        std::string all;
        for (const auto &m : messages())
            all += m;
        return all;
    }

private:
    static void listen(void *pPrivate, const char *message)
    {
        auto *self = static_cast<ErrlogCapture *>(pPrivate);
        std::lock_guard<std::mutex> g(self->lock);
        self->received.emplace_back(message);
    }
    std::mutex lock;
    std::vector<std::string> received;
};

#endif
