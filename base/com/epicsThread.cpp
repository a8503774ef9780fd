// Threads over POSIX threads. Every thread the IOC knows, created here or merely seen calling in
// (the main thread, foreign threads), has a record in one registry; ids are record addresses.

#include "epicsThread.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cantProceed.h"
#include "epicsExit.h"
#include "epicsStdio.h"
#include "errlog.h"

// One record per thread known to the registry. Its address is the epicsThreadId handed to callers,
// and functions that take an id check it against the registry list with knows() before using it.
struct epicsThreadOSD {
    std::string name;
    pthread_t tid{};
    // Kernel thread id from gettid. It is shown as LWP ID, and epicsThreadShow also accepts it in
    // place of an id.
    long lwpId = 0;
    // Priority on the 0..epicsThreadPriorityMax scale. ossPriority turns it into a SCHED_FIFO
    // priority only while real-time scheduling is in use.
    unsigned osiPriority = 0;
    bool implicit = false;   // not made by epicsThreadCreate
    // func and parm are set only by epicsThreadCreate and are called once by threadStart.
    EPICSTHREADFUNC func = nullptr;
    void *parm = nullptr;
    // Read and written only by the thread itself, through self().
    bool okToBlock = false;

    // suspendLock guards suspended. resumed is signalled by epicsThreadResume and waited on by
    // epicsThreadSuspendSelf.
    std::mutex suspendLock;
    std::condition_variable resumed;
    bool suspended = false;
};

namespace {

long currentLwp() { return static_cast<long>(syscall(SYS_gettid)); }

struct Registry {
    // Guards the threads list and realTime. forkPrepare also holds it across a fork.
    std::mutex lock;
    std::list<epicsThreadOSD *> threads;
    // Whether real-time scheduling is in use: 1 yes, 0 no, -1 not tried yet.
    int realTime = -1;
    // These defaults are replaced with the system's SCHED_FIFO range when the registry is built.
    int fifoMin = 1, fifoMax = 99;

    bool knows(epicsThreadOSD *t) const
    {
        // Linear search. A null id, or a pointer not in the list, counts as unknown.
        return t && std::find(threads.begin(), threads.end(), t) != threads.end();
    }
    void remove(epicsThreadOSD *t) { threads.remove(t); }
};

void forkPrepare();
void forkParent();
void forkChild();
std::mutex &onceLock();
std::condition_variable &onceCond();

// The registry is built on first use, which also reads the FIFO range and installs the fork
// handlers once.
Registry &registry()
{
    // Never destroyed: threads may still look themselves up while the process exits.
    static Registry *r = [] {
        auto *reg = new Registry;
        reg->fifoMin = sched_get_priority_min(SCHED_FIFO);
        reg->fifoMax = sched_get_priority_max(SCHED_FIFO);
        // The fork handlers hold the registry lock across fork, so the child never receives a list
        // that is half updated.
        pthread_atfork(forkPrepare, forkParent, forkChild);
        return reg;
    }();
    return *r;
}

void forkPrepare() { registry().lock.lock(); }
void forkParent() { registry().lock.unlock(); }

thread_local epicsThreadOSD *tlsSelf = nullptr;

void forkChild()
{
    // Only the forking thread lives on in the child.
    Registry &r = registry();
    // Only the pointers are unlinked; the records of threads that do not exist in the child stay
    // allocated.
    for (auto it = r.threads.begin(); it != r.threads.end();) {
        if (*it != tlsSelf)
            it = r.threads.erase(it);
        else
            ++it;
    }
    if (tlsSelf) {
        // In the child the surviving thread has a new kernel id and pthread id, so its record is
        // refreshed.
        tlsSelf->lwpId = currentLwp();
        tlsSelf->tid = pthread_self();
        tlsSelf->suspended = false;
    }
    // Threads waiting for a once-function in the parent do not exist here.
    new (&onceLock()) std::mutex;
    new (&onceCond()) std::condition_variable;
    // Releases the registry lock that was taken in forkPrepare and is still held in the child.
    r.lock.unlock();
}

// Linear map from the osi scale onto the FIFO range, with fractions truncated. osi is not offset
// by epicsThreadPriorityMin, so the top level reaches fifoMax only when that minimum is 0.
int ossPriority(const Registry &r, unsigned osi)
{
    osi = std::min(osi, unsigned(epicsThreadPriorityMax));
    double slope = double(r.fifoMax - r.fifoMin) / double(epicsThreadPriorityMax - epicsThreadPriorityMin);
    return r.fifoMin + int(double(osi) * slope);
}

// Frees the record of a foreign thread when that thread ends.
struct ImplicitReaper {
    epicsThreadOSD *rec = nullptr;
    ~ImplicitReaper()
    {
        if (!rec)
            return;
        Registry &r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        r.remove(rec);
        // Clearing tlsSelf means any later self() call during this thread's teardown builds a new
        // record rather than reusing the freed one.
        tlsSelf = nullptr;
        delete rec;
    }
};
thread_local ImplicitReaper implicitReaper;

// On Linux the main thread's kernel id equals the process id.
bool isProcessMain() { return currentLwp() == static_cast<long>(getpid()); }

epicsThreadOSD *makeImplicit()
{
    auto *t = new epicsThreadOSD;
    t->implicit = true;
    t->tid = pthread_self();
    t->lwpId = currentLwp();
    if (isProcessMain()) {
        t->name = "_main_";
    } else {
        // Foreign threads are named after their kernel id, for example "non-EPICS_4321".
        t->name = "non-EPICS_" + std::to_string(t->lwpId);
    }
    int policy = 0;
    sched_param sp{};
    if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0 && policy == SCHED_FIFO) {
        Registry &r = registry();
        // Picks the lowest osi level whose FIFO mapping reaches the thread's current FIFO
        // priority. If no level does, or the thread is not SCHED_FIFO, osiPriority stays 0.
        for (unsigned p = 0; p <= epicsThreadPriorityMax; ++p)
            if (ossPriority(r, p) >= sp.sched_priority) {
                t->osiPriority = p;
                break;
            }
    }
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        r.threads.push_back(t);
    }
    // Stored before returning, so every later self() call on this thread reuses this record.
    tlsSelf = t;
    // The main thread's record outlives it: others may still ask about it during exit.
    if (t->name != "_main_")
        implicitReaper.rec = t;
    return t;
}

epicsThreadOSD *self()
{
    // Any thread that calls in gets a record on its first call.
    if (tlsSelf)
        return tlsSelf;
    return makeImplicit();
}

// The main thread is known by name from the start.
const bool mainKnown = [] {
    // Runs during static initialisation. When that happens on the main thread, its "_main_" record
    // exists before other threads can look it up by name.
    if (isProcessMain())
        self();
    return true;
}();

void *threadStart(void *arg)
{
    auto *t = static_cast<epicsThreadOSD *>(arg);
    Registry &r = registry();
    {
        // Waits until the creator has finished filling in the record.
        std::lock_guard<std::mutex> g(r.lock);
        t->lwpId = currentLwp();
    }
    tlsSelf = t;
    // Linux limits a thread name to 16 bytes including the terminator, hence the 15 characters.
    prctl(PR_SET_NAME, t->name.substr(0, 15).c_str(), 0, 0, 0);
    try {
        t->func(t->parm);
    } catch (const std::exception &e) {
        errlogPrintf("epicsThread: thread \"%s\" ended by an uncaught exception: %s\n",
                     t->name.c_str(), e.what());
        // The thread parks instead of returning, so its record stays in the registry and shows as
        // SUSPEND. A resume only leads it into the next suspend.
        for (;;)
            epicsThreadSuspendSelf();
    } catch (...) {
        errlogPrintf("epicsThread: thread \"%s\" ended by an uncaught exception\n",
                     t->name.c_str());
        for (;;)
            epicsThreadSuspendSelf();
    }
    // Thread-exit hooks run before the record is removed, so they can still look up this thread.
    epicsExitCallAtThreadExits();
    {
        std::lock_guard<std::mutex> g(r.lock);
        r.remove(t);
        // Removing the record and clearing tlsSelf under the registry lock means no knows() check
        // in another thread can succeed once the record is deleted.
        tlsSelf = nullptr;
    }
    delete t;
    return nullptr;
}

// Once-id states: null means not started, a thread's record means that thread is running the init
// function, and onceDone (1) means it has finished. 1 is never a record address.
const epicsThreadId onceDone = reinterpret_cast<epicsThreadId>(1);
std::mutex &onceLock()
{
    // Heap-allocated and never destroyed, like the registry. forkChild rebuilds both objects in
    // place.
    static auto *m = new std::mutex;
    return *m;
}
std::condition_variable &onceCond()
{
    static auto *c = new std::condition_variable;
    return *c;
}

} // namespace

extern "C" {

unsigned int epicsThreadGetStackSize(epicsThreadStackSizeClass size)
{
    // The unit is 64 Ki pointers: with 8-byte pointers, the small, medium and big classes are 512
    // KiB, 1 MiB and 2 MiB.
    const unsigned unit = 0x10000 * sizeof(void *);
    switch (size) {
    case epicsThreadStackSmall: return unit;
    case epicsThreadStackMedium: return 2 * unit;
    case epicsThreadStackBig: return 4 * unit;
    }
    errlogPrintf("epicsThreadGetStackSize: illegal stack size class %d\n", int(size));
    // An unknown class is logged and gets the medium size.
    return 2 * unit;
}

void epicsThreadOnce(epicsThreadOnceId *id, EPICSTHREADFUNC func, void *arg)
{
    if (!id || !func) {
        errlogPrintf("epicsThreadOnce: called with a null %s\n", id ? "function" : "id");
        return;
    }
    // The acquire load pairs with the release store at the end, so a caller that sees onceDone
    // also sees everything func wrote.
    if (__atomic_load_n(id, __ATOMIC_ACQUIRE) == onceDone)
        return;
    epicsThreadOSD *me = self();
    std::unique_lock<std::mutex> lk(onceLock());
    for (;;) {
        epicsThreadId state = __atomic_load_n(id, __ATOMIC_ACQUIRE);
        if (state == onceDone)
            return;
        if (state == nullptr)
            break;
        // The id still names this thread, so func has reached epicsThreadOnce on its own id, and
        // waiting here would never end.
        if (state == me) {
            lk.unlock();
            cantProceed("epicsThreadOnce: recursive call from its own init function in thread %s\n",
                        me->name.c_str());
        }
        // Another thread is running func. The wait ends when that thread stores onceDone, or
        // resets the id to null after a throw.
        onceCond().wait(lk);
    }
    // Claiming the id before unlocking makes other callers wait instead of also running func. func
    // then runs without the lock, so it can use other once ids.
    __atomic_store_n(id, me, __ATOMIC_RELAXED);
    lk.unlock();
    try {
        func(arg);
    } catch (...) {
        lk.lock();
        // After a throw the id goes back to null so a later caller tries again. Waiters are woken,
        // and the exception passes on to this caller.
        __atomic_store_n(id, nullptr, __ATOMIC_RELAXED);
        onceCond().notify_all();
        throw;
    }
    lk.lock();
    __atomic_store_n(id, onceDone, __ATOMIC_RELEASE);
    onceCond().notify_all();
}

epicsThreadId epicsThreadCreate(const char *name, unsigned int priority, unsigned int stackSize,
                                EPICSTHREADFUNC funptr, void *parm)
{
    if (!funptr) {
        errlogPrintf("epicsThreadCreate: thread \"%s\" has no function\n", name ? name : "");
        return nullptr;
    }
    // nothrow new lets a memory shortage be logged and reported as a null result instead of an
    // exception crossing the C interface.
    auto *t = new (std::nothrow) epicsThreadOSD;
    if (!t) {
        errlogPrintf("epicsThreadCreate: no memory for thread \"%s\"\n", name ? name : "");
        return nullptr;
    }
    t->name = name ? name : "";
    t->osiPriority = std::min(priority, unsigned(epicsThreadPriorityMax));
    t->func = funptr;
    t->parm = parm;

    // The stack is at least 256 KiB and PTHREAD_STACK_MIN, so a request for 64 KiB gets 256 KiB.
    size_t stack = std::max<size_t>(stackSize, 256 * 1024);
    stack = std::max<size_t>(stack, PTHREAD_STACK_MIN);
    Registry &r = registry();

    auto attempt = [&](bool realTime) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // Detached, so nothing joins the thread; threadStart deletes the record itself.
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, stack);
        if (realTime) {
            sched_param sp{};
            sp.sched_priority = ossPriority(r, t->osiPriority);
            pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
            pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
            pthread_attr_setschedparam(&attr, &sp);
        } else {
            // Foreign real-time parents must not hand their policy on.
            sched_param sp{};
            pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
            pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
            pthread_attr_setschedparam(&attr, &sp);
        }
        int status = pthread_create(&t->tid, &attr, threadStart, t);
        pthread_attr_destroy(&attr);
        return status;
    };

    // The lock is held across pthread_create, so threadStart blocks at its first lock until the
    // registry entry and t->tid are in place.
    std::unique_lock<std::mutex> lk(r.lock);
    r.threads.push_back(t);
    int status;
    // realTime starts at -1, so the first creation tries SCHED_FIFO. After an EPERM or EINVAL
    // refusal, every later creation goes straight to normal scheduling; after a success it stays
    // 1.
    if (r.realTime != 0) {
        status = attempt(true);
        if (status == EPERM || status == EINVAL) {
            // The warning is printed only for the first refusal.
            if (r.realTime < 0)
                std::fprintf(stderr, "epicsThread: real-time scheduling is not permitted here; "
                                     "threads run with normal scheduling\n");
            r.realTime = 0;
            status = attempt(false);
        } else if (status == 0) {
            r.realTime = 1;
        }
    } else {
        status = attempt(false);
    }
    // The thread never started, so its record is unlinked and freed here.
    if (status != 0) {
        r.remove(t);
        lk.unlock();
        errlogPrintf("epicsThreadCreate: cannot create thread \"%s\": %s\n", t->name.c_str(),
                     std::strerror(status));
        delete t;
        return nullptr;
    }
    return t;
}

epicsThreadId epicsThreadMustCreate(const char *name, unsigned int priority,
                                    unsigned int stackSize, EPICSTHREADFUNC funptr, void *parm)
{
    epicsThreadId id = epicsThreadCreate(name, priority, stackSize, funptr, parm);
    if (!id)
        cantProceed("epicsThreadMustCreate: thread \"%s\" could not be created\n",
                    name ? name : "");
    return id;
}

// The predicate guards against spurious wakeups. A resume that arrives before this call has no
// lasting effect, because suspended is set true here.
void epicsThreadSuspendSelf(void)
{
    epicsThreadOSD *t = self();
    std::unique_lock<std::mutex> lk(t->suspendLock);
    t->suspended = true;
    t->resumed.wait(lk, [t] { return !t->suspended; });
}

void epicsThreadResume(epicsThreadId id)
{
    // Messages are printed after the registry is released: the logging thread may need it.
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (r.knows(id)) {
            // The suspend lock is taken while the registry lock is held, the same order showOne
            // uses through its callers.
            std::lock_guard<std::mutex> s(id->suspendLock);
            id->suspended = false;
            id->resumed.notify_all();
            return;
        }
    }
    // A null id also ends up here.
    errlogPrintf("epicsThreadResume: unknown thread %p\n", static_cast<void *>(id));
}

int epicsThreadIsSuspended(epicsThreadId id)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (!r.knows(id))
        return 0;
    std::lock_guard<std::mutex> s(id->suspendLock);
    return id->suspended ? 1 : 0;
}

unsigned int epicsThreadGetPriority(epicsThreadId id)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // A null or unknown id gives 0.
    return r.knows(id) ? id->osiPriority : 0;
}

unsigned int epicsThreadGetPrioritySelf(void) { return self()->osiPriority; }

void epicsThreadSetPriority(epicsThreadId id, unsigned int priority)
{
    Registry &r = registry();
    int status = 0;
    std::string name;
    {
        std::lock_guard<std::mutex> g(r.lock);
        if (!r.knows(id)) {
            status = ESRCH;
        } else {
            name = id->name;
            id->osiPriority = std::min(priority, unsigned(epicsThreadPriorityMax));
            // Only threads created here while real-time scheduling is on get a new FIFO priority.
            // For the others, only the stored number changes.
            if (r.realTime == 1 && !id->implicit) {
                sched_param sp{};
                sp.sched_priority = ossPriority(r, id->osiPriority);
                status = pthread_setschedparam(id->tid, SCHED_FIFO, &sp);
            }
        }
    }
    // ESRCH doubles as the marker for an unknown id; pthread_setschedparam can also return it for
    // a thread that has gone.
    if (status == ESRCH)
        errlogPrintf("epicsThreadSetPriority: unknown thread %p\n", static_cast<void *>(id));
    else if (status != 0)
        errlogPrintf("epicsThreadSetPriority: thread \"%s\": %s\n", name.c_str(),
                     std::strerror(status));
}

epicsThreadBooleanStatus epicsThreadHighestPriorityLevelBelow(unsigned int priority,
                                                              unsigned *pPriorityJustBelow)
{
    // Levels are consecutive integers, so the level just below 10 is 9, and level 0 has none below
    // it.
    if (priority == 0 || priority > epicsThreadPriorityMax || !pPriorityJustBelow)
        return epicsThreadBooleanStatusFailure;
    *pPriorityJustBelow = priority - 1;
    return epicsThreadBooleanStatusSuccess;
}

epicsThreadBooleanStatus epicsThreadLowestPriorityLevelAbove(unsigned int priority,
                                                             unsigned *pPriorityJustAbove)
{
    // There is no level above epicsThreadPriorityMax.
    if (priority >= epicsThreadPriorityMax || !pPriorityJustAbove)
        return epicsThreadBooleanStatusFailure;
    *pPriorityJustAbove = priority + 1;
    return epicsThreadBooleanStatusSuccess;
}

int epicsThreadIsEqual(epicsThreadId id1, epicsThreadId id2) { return id1 == id2; }

void epicsThreadSleep(double seconds)
{
    // The negated test also catches NaN: zero, negative or NaN times just yield the processor.
    if (!(seconds > 0.0)) {
        sched_yield();
        return;
    }
    // The cap keeps the conversion to time_t in range.
    seconds = std::min(seconds, double(INT_MAX));
    timespec req;
    req.tv_sec = static_cast<time_t>(seconds);
    // The fraction becomes nanoseconds; for example, 1.25 gives tv_sec 1 and tv_nsec 250000000.
    // Rounding can reach 1e9, which is clamped just below.
    req.tv_nsec = static_cast<long>((seconds - double(req.tv_sec)) * 1e9);
    if (req.tv_nsec >= 1000000000L)
        req.tv_nsec = 999999999L;
    timespec rem;
    // A sleep cut short by a signal restarts with the remaining time, so the whole delay passes.
    while (nanosleep(&req, &rem) == -1 && errno == EINTR)
        req = rem;
}

double epicsThreadSleepQuantum(void)
{
    long ticks = sysconf(_SC_CLK_TCK);
    // One clock tick: 100 ticks per second gives 0.01 s, and 0.01 is also the fallback.
    return ticks > 0 ? 1.0 / double(ticks) : 0.01;
}

epicsThreadId epicsThreadGetIdSelf(void) { return self(); }

epicsThreadId epicsThreadGetId(const char *name)
{
    if (!name)
        return nullptr;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // When names repeat, the first match in registry order wins.
    for (epicsThreadOSD *t : r.threads)
        if (t->name == name)
            return t;
    return nullptr;
}

int epicsThreadGetCPUs(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

// The pointer refers to the record's own name string.
const char *epicsThreadGetNameSelf(void) { return self()->name.c_str(); }

void epicsThreadGetName(epicsThreadId id, char *name, size_t size)
{
    if (!name || size == 0)
        return;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    const char *src = r.knows(id) ? id->name.c_str() : "";
    // strncpy does not terminate a truncated copy, so the last byte is set by hand. An unknown id
    // gives "".
    std::strncpy(name, src, size - 1);
    name[size - 1] = '\0';
}

int epicsThreadIsOkToBlock(void) { return self()->okToBlock ? 1 : 0; }

void epicsThreadSetOkToBlock(int isOkToBlock) { self()->okToBlock = isOkToBlock != 0; }

} // extern "C"

namespace {

void showHeader()
{
    epicsStdoutPrintf("            NAME       EPICS ID   LWP ID   OSIPRI  OSSPRI  STATE\n");
}

void showOne(const Registry &r, epicsThreadOSD *t, unsigned level)
{
    int policy = 0;
    sched_param sp{};
    int oss = 0;
    // The OS priority is read live and shows as 0 if the read fails.
    if (pthread_getschedparam(t->tid, &policy, &sp) == 0)
        oss = sp.sched_priority;
    bool suspended;
    {
        std::lock_guard<std::mutex> s(t->suspendLock);
        suspended = t->suspended;
    }
    epicsStdoutPrintf("%16.16s %14p %8ld    %3u%8d %8.8s\n", t->name.c_str(),
                      static_cast<void *>(t), t->lwpId, t->osiPriority, oss,
                      suspended ? "SUSPEND" : "OK");
    if (level > 0)
        epicsStdoutPrintf("    pthread id %#lx%s%s\n", static_cast<unsigned long>(t->tid),
                          t->implicit ? ", not created by epicsThreadCreate" : "",
                          t->okToBlock ? ", ok to block" : "");
}

} // namespace

extern "C" {

void epicsThreadShowAll(unsigned int level)
{
    // Registers the calling thread first, so it appears in the listing.
    self();
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    showHeader();
    for (epicsThreadOSD *t : r.threads)
        showOne(r, t, level);
}

void epicsThreadShow(epicsThreadId id, unsigned int level)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (!id) {
        showHeader();
        return;
    }
    if (!r.knows(id)) {
        // Base accepts a thread's number as shown by the OS as well.
        for (epicsThreadOSD *t : r.threads)
            if (t->lwpId == reinterpret_cast<long>(id)) {
                id = t;
                break;
            }
    }
    if (!r.knows(id)) {
        epicsStdoutPrintf("epicsThreadShow: no thread %p\n", static_cast<void *>(id));
        return;
    }
    showOne(r, id, level);
}

struct epicsThreadPrivateOSD {
    pthread_key_t key;
};

epicsThreadPrivateId epicsThreadPrivateCreate(void)
{
    auto *p = new (std::nothrow) epicsThreadPrivateOSD;
    if (!p) {
        errlogPrintf("epicsThreadPrivateCreate: no memory\n");
        return nullptr;
    }
    // No destructor is given, so a value left in a thread's slot is not released when that thread
    // ends.
    int status = pthread_key_create(&p->key, nullptr);
    if (status != 0) {
        errlogPrintf("epicsThreadPrivateCreate: %s\n", std::strerror(status));
        delete p;
        return nullptr;
    }
    return p;
}

void epicsThreadPrivateDelete(epicsThreadPrivateId id)
{
    if (!id)
        return;
    pthread_key_delete(id->key);
    delete id;
}

void epicsThreadPrivateSet(epicsThreadPrivateId id, void *value)
{
    if (!id) {
        errlogPrintf("epicsThreadPrivateSet: null id\n");
        return;
    }
    pthread_setspecific(id->key, value);
}

void *epicsThreadPrivateGet(epicsThreadPrivateId id)
{
    // A null id gives NULL, and so does a slot that this thread never set.
    return id ? pthread_getspecific(id->key) : nullptr;
}

} // extern "C"
