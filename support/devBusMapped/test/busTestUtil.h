// Shared by the bus-mapped tests: errlog capture and records that live in plain memory.
#ifndef INC_busTestUtil_H
#define INC_busTestUtil_H

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dbCommon.h"
#include "errlog.h"
#include "link.h"

// Collects every errlog message while the object lives; text() flushes errlog first so queued
// messages reach the listener before they are joined, and the mutex guards the list because the
// listener runs on errlog's own thread.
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
        std::lock_guard<std::mutex> g(lock_);
        std::string all;
        for (const auto &m : received_)
            all += m;
        return all;
    }

private:
    static void listen(void *p, const char *message)
    {
        auto *self = static_cast<ErrlogCapture *>(p);
        std::lock_guard<std::mutex> g(self->lock_);
        self->received_.emplace_back(message);
    }
    std::mutex lock_;
    std::vector<std::string> received_;
};

// A VME_IO link "#C<card> S<shift> @<parm>" whose text outlives the link.
struct VmeLink {
    std::string parm;
    DBLINK link{};
    VmeLink(const std::string &p, short card = 0, short shift = 0) : parm(p)
    {
        link.type = VME_IO;
        link.value.vmeio.card = card;
        link.value.vmeio.signal = shift;
        // parm points into this object's string, which is why copying is deleted: a copy's link
        // would point at the other object's buffer.
        link.value.vmeio.parm = parm.data();
    }
    VmeLink(const VmeLink &) = delete;
};

template <class Rec> void nameRecord(Rec &rec, const char *name)
{
    // The last byte is never written, so a zero-initialized record keeps its name terminated.
    std::strncpy(rec.name, name, sizeof rec.name - 1);
}

#endif
