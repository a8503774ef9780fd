// Recursive locks over POSIX mutexes with priority inheritance. Every lock is kept in a list
// (with where it was created and who holds it) so that epicsMutexShowAll can find them.

#include "epicsMutex.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <new>

#include <pthread.h>

#include "cantProceed.h"
#include "epicsStdio.h"
#include "epicsThread.h"
#include "errlog.h"

// The file pointer is stored, not copied, so it must stay valid for the lock's whole life; the
// __FILE__ literal passed by epicsMutexCreate does.
struct epicsMutexParm {
    pthread_mutex_t lock;
    const char *file;
    int line;
    // Maintained while the lock is held, for show and for detecting misuse.
    std::atomic<epicsThreadId> owner{nullptr};
    // Changed only by the thread that holds lock, so it needs no atomic. Show reads it without the
    // lock and may print a stale value.
    unsigned depth = 0;
};

namespace {

// Registry of every live lock. Its own std::mutex guards the list for create, destroy and ShowAll.
struct MutexList {
    std::mutex lock;
    std::list<epicsMutexParm *> all;
};

MutexList &mutexList()
{
    // Built on first use and never deleted, so the list stays usable for the rest of the process.
    static MutexList *l = [] {
        auto *p = new MutexList;
        // A forked child must not inherit the list locked by a thread it does not have.
        pthread_atfork([] { mutexList().lock.lock(); }, [] { mutexList().lock.unlock(); },
                       [] { mutexList().lock.unlock(); });
        return p;
    }();
    return *l;
}

// Example: "/src/base/x.cpp" gives "x.cpp". A path without a slash is returned whole, and null
// gives "?".
const char *baseName(const char *path)
{
    if (!path)
        return "?";
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void show(epicsMutexParm *m, unsigned level)
{
    // The owner is read once, so the locked or unlocked branch and the printed thread come from
    // the same value.
    epicsThreadId owner = m->owner.load();
    epicsStdoutPrintf("epicsMutexId %p source %s line %d\n", static_cast<void *>(m),
                      baseName(m->file), m->line);
    if (level > 0) {
        if (owner) {
            char name[64];
            epicsThreadGetName(owner, name, sizeof name);
            epicsStdoutPrintf("    locked by thread %s (%p), depth %u\n", name,
                              static_cast<void *>(owner), m->depth);
        } else {
            epicsStdoutPrintf("    unlocked\n");
        }
    }
}

// Some kernels accept a priority-inheriting mutex but fail to lock it; try one once.
bool inheritanceWorks()
{
    // The static initializer runs the probe only once per process; every later create reuses the
    // answer.
    static const bool works = [] {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        bool ok = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0;
        pthread_mutex_t probe;
        if (ok && pthread_mutex_init(&probe, &attr) == 0) {
            // Success means the kernel can actually lock and unlock a priority-inheriting
            // recursive mutex, not just that it accepts the attribute.
            ok = pthread_mutex_lock(&probe) == 0 && pthread_mutex_unlock(&probe) == 0;
            pthread_mutex_destroy(&probe);
        } else {
            ok = false;
        }
        pthread_mutexattr_destroy(&attr);
        return ok;
    }();
    return works;
}

} // namespace

extern "C" {

epicsMutexId epicsMutexOsiCreate(const char *pFileName, int lineno)
{
    // nothrow new lets an allocation failure return null with a message instead of throwing
    // through the C interface.
    auto *m = new (std::nothrow) epicsMutexParm;
    if (!m) {
        errlogPrintf("epicsMutexCreate: no memory for a lock made at %s line %d\n",
                     baseName(pFileName), lineno);
        return nullptr;
    }
    m->file = pFileName;
    m->line = lineno;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    // Without inheritance a plain recursive lock does.
    if (inheritanceWorks())
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    int status = pthread_mutex_init(&m->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (status != 0) {
        errlogPrintf("epicsMutexCreate: lock made at %s line %d: %s\n", baseName(pFileName),
                     lineno, std::strerror(status));
        delete m;
        return nullptr;
    }
    // Only a successfully initialized lock is added to the list, so ShowAll never sees a half-made
    // one.
    MutexList &l = mutexList();
    std::lock_guard<std::mutex> g(l.lock);
    l.all.push_back(m);
    return m;
}

epicsMutexId epicsMutexOsiMustCreate(const char *pFileName, int lineno)
{
    epicsMutexId id = epicsMutexOsiCreate(pFileName, lineno);
    if (!id)
        cantProceed("epicsMutexMustCreate: no lock could be made at %s line %d\n",
                    baseName(pFileName), lineno);
    return id;
}

void epicsMutexDestroy(epicsMutexId id)
{
    if (!id)
        return;
    // A held lock is reported as EBUSY without calling pthread_mutex_destroy on it.
    int status = id->owner.load() ? EBUSY : pthread_mutex_destroy(&id->lock);
    if (status != 0) {
        // Freeing a held lock would leave its holder with a dangling one; keep it instead.
        errlogPrintf("epicsMutexDestroy: lock %p made at %s line %d cannot be destroyed: %s\n",
                     static_cast<void *>(id), baseName(id->file), id->line,
                     status == EBUSY ? "it is locked" : std::strerror(status));
        return;
    }
    {
        MutexList &l = mutexList();
        std::lock_guard<std::mutex> g(l.lock);
        // Removed from the list before it is freed, so ShowAll cannot reach freed memory.
        l.all.remove(id);
    }
    delete id;
}

epicsMutexLockStatus epicsMutexLock(epicsMutexId id)
{
    if (!id)
        return epicsMutexLockError;
    int status = pthread_mutex_lock(&id->lock);
    if (status != 0)
        return epicsMutexLockError;
    // Only the first acquisition records the owner; recursive ones just raise depth. Example:
    // locking twice gives depth 2, and the owner is cleared only by the second unlock.
    if (id->depth++ == 0)
        id->owner.store(epicsThreadGetIdSelf());
    return epicsMutexLockOK;
}

void epicsMutexMustLock(epicsMutexId id)
{
    if (epicsMutexLock(id) != epicsMutexLockOK)
        cantProceed("epicsMutexMustLock: cannot lock %p\n", static_cast<void *>(id));
}

epicsMutexLockStatus epicsMutexTryLock(epicsMutexId id)
{
    if (!id)
        return epicsMutexLockError;
    int status = pthread_mutex_trylock(&id->lock);
    // EBUSY means another thread holds it. The holder's own recursive trylock succeeds and raises
    // depth.
    if (status == EBUSY)
        return epicsMutexLockTimeout;
    if (status != 0)
        return epicsMutexLockError;
    if (id->depth++ == 0)
        id->owner.store(epicsThreadGetIdSelf());
    return epicsMutexLockOK;
}

void epicsMutexUnlock(epicsMutexId id)
{
    if (!id)
        return;
    // An unlock from a thread that is not the holder only reports the mistake and leaves the lock,
    // depth and owner as they were.
    if (id->owner.load() != epicsThreadGetIdSelf()) {
        errlogPrintf("epicsMutexUnlock: thread %s does not hold lock %p made at %s line %d\n",
                     epicsThreadGetNameSelf(), static_cast<void *>(id), baseName(id->file),
                     id->line);
        return;
    }
    // owner and depth are reset before the pthread lock is released, so the next thread to take it
    // finds depth 0 and records itself.
    if (--id->depth == 0)
        id->owner.store(nullptr);
    pthread_mutex_unlock(&id->lock);
}

void epicsMutexShow(epicsMutexId id, unsigned int level)
{
    if (!id) {
        epicsStdoutPrintf("epicsMutexShow: null lock\n");
        return;
    }
    show(id, level);
}

void epicsMutexShowAll(int onlyLocked, unsigned int level)
{
    MutexList &l = mutexList();
    // The list lock is held for the whole walk, so no lock can be created or destroyed while it is
    // printed.
    std::lock_guard<std::mutex> g(l.lock);
    epicsStdoutPrintf("ellCount(&mutexList) %zu\n", l.all.size());
    for (epicsMutexParm *m : l.all) {
        if (onlyLocked && !m->owner.load())
            continue;
        show(m, level);
    }
}

} // extern "C"

epicsMutex::epicsMutex() : id(epicsMutexCreate())
{
    // C++ callers get an exception instead of the null id the C interface returns.
    if (!id)
        throw mutexCreateFailed();
}

epicsMutex::~epicsMutex() { epicsMutexDestroy(id); }

void epicsMutex::show(unsigned level) const { epicsMutexShow(id, level); }

void epicsMutex::lock()
{
    if (epicsMutexLock(id) != epicsMutexLockOK)
        throw invalidMutex();
}

void epicsMutex::unlock() { epicsMutexUnlock(id); }

// A busy lock gives false, and only a real error throws.
bool epicsMutex::tryLock()
{
    epicsMutexLockStatus status = epicsMutexTryLock(id);
    if (status == epicsMutexLockError)
        throw invalidMutex();
    return status == epicsMutexLockOK;
}
