// Messages are formatted by the caller, queued, and written out by one low-priority thread, so
// a real-time caller never waits on the console. The queue is bounded in bytes; a message that
// does not fit is counted and the count is reported once there is room again.

#include "errlog.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <pthread.h>

#include "epicsInterrupt.h"
#include "epicsThread.h"
#include "errSymTbl.h"

extern "C" {
// errPrintf reads this without any lock.
int errVerbose = 0;
const char *errlogSevEnumString[] = {"info", "minor", "major", "fatal"};
}

namespace {

// errlogInit2 raises smaller requested sizes to these two floors.
constexpr size_t minBufferSize = 1280;
constexpr size_t minMessageSize = 256;
constexpr size_t defaultBufferSize = 1u << 20;
constexpr size_t defaultMessageSize = 4096;
// Appended after a too-long text is cut to maxMessageSize.
const char truncatedMark[] = "<<TRUNCATED>>\n";

// toConsole is fixed when the message is queued, combining the caller's choice with the eltc
// setting at that moment.
struct Message {
    std::string text;
    bool toConsole;
};

// removed marks a listener instead of erasing it while deliver may be iterating. It is erased once
// no deliver is in progress.
struct Listener {
    errlogListener func;
    void *pPrivate;
    bool removed;
};

struct Errlog {
    std::mutex lock;                 // queue, counters, settings
    std::condition_variable work;    // to the logging thread
    std::condition_variable done;    // to flushers
    std::deque<Message> queue;
    size_t queuedBytes = 0;
    size_t bufferSize = defaultBufferSize;
    size_t maxMessageSize = defaultMessageSize;
    // errlogFlush compares these two counters to know when everything queued before it has been
    // delivered.
    unsigned long long queuedCount = 0;   // messages ever queued
    unsigned long long writtenCount = 0;  // messages ever written out
    // Messages dropped because the buffer was full, since the logging thread last reported them.
    unsigned long discarded = 0;
    bool toConsole = true;
    errlogSevEnum sevToLog = errlogInfo;
    // 0: no thread yet, 1: thread running, -1: no thread can be had (write synchronously)
    int threadState = 0;

    // Held while listeners run, so that removing one waits for a call in progress.
    std::recursive_mutex listenerLock;
    std::list<Listener> listeners;
    // Counts deliver calls in progress under listenerLock, including nested ones when a listener
    // logs while writing is synchronous.
    int listenerDepth = 0;
};

void forkPrepare();
void forkParent();
void forkChild();
void exitFlush() { errlogFlush(); }

Errlog &state()
{
    // Never destroyed: messages may be written while the process exits.
    static Errlog *e = [] {
        auto *p = new Errlog;
        // Registered only once, on the first use of the state.
        pthread_atfork(forkPrepare, forkParent, forkChild);
        std::atexit(exitFlush);
        return p;
    }();
    return *e;
}

void forkPrepare()
{
    // Both locks are held across the fork, so the child never inherits the queue or the listener
    // list half changed. forkParent releases them in reverse order.
    state().listenerLock.lock();
    state().lock.lock();
}
void forkParent()
{
    state().lock.unlock();
    state().listenerLock.unlock();
}
void forkChild()
{
    // The logging thread stays behind in the parent, which also writes what is queued.
    Errlog &e = state();
    e.queue.clear();
    e.queuedBytes = 0;
    // Queued messages are dropped in the child, so they are counted as written to keep the
    // counters consistent for a later flush. threadState 0 makes the next message start a new
    // thread.
    e.writtenCount = e.queuedCount;
    e.threadState = 0;
    // A recursive lock taken before the fork names a thread id the child no longer has, and the
    // conditions may count waiters the child does not have: the child makes them all afresh.
    new (&e.lock) std::mutex;
    new (&e.listenerLock) std::recursive_mutex;
    new (&e.work) std::condition_variable;
    new (&e.done) std::condition_variable;
}

void deliver(Errlog &e, const Message &m)
{
    // Console text goes out before the listeners see the message, and stderr is flushed for each
    // message.
    if (m.toConsole) {
        std::fputs(m.text.c_str(), stderr);
        std::fflush(stderr);
    }
    std::lock_guard<std::recursive_mutex> g(e.listenerLock);
    ++e.listenerDepth;
    for (auto &l : e.listeners)
        if (!l.removed)
            l.func(l.pPrivate, m.text.c_str());
    // Only the outermost deliver erases marked listeners, so no iteration still in progress sees
    // an erased node.
    if (--e.listenerDepth == 0)
        e.listeners.remove_if([](const Listener &l) { return l.removed; });
}

// Lets errlogFlush recognise a call from a listener on the logging thread.
thread_local bool onLoggingThread = false;

void loggingThread(void *)
{
    onLoggingThread = true;
    Errlog &e = state();
    std::vector<Message> batch;
    for (;;) {
        unsigned long lost;
        bool toConsole;
        {
            std::unique_lock<std::mutex> lk(e.lock);
            // Also wakes when only discards are pending, so the loss is reported even when the
            // queue is empty.
            e.work.wait(lk, [&e] { return !e.queue.empty() || e.discarded; });
            // The whole queue is taken under the lock and delivered without it, so callers can
            // keep queuing while listeners run.
            batch.assign(std::make_move_iterator(e.queue.begin()),
                         std::make_move_iterator(e.queue.end()));
            e.queue.clear();
            e.queuedBytes = 0;
            lost = e.discarded;
            e.discarded = 0;
            toConsole = e.toConsole;
        }
        for (const Message &m : batch)
            deliver(e, m);
        if (lost) {
            // The loss note uses the console setting read together with this batch.
            Message note{"errlog: " + std::to_string(lost) +
                             " messages were discarded: the message buffer was full\n",
                         toConsole};
            deliver(e, note);
        }
        {
            std::lock_guard<std::mutex> g(e.lock);
            // writtenCount advances only after delivery, and flushers are woken after that, so a
            // flush cannot return before the console and listeners saw the messages.
            e.writtenCount += batch.size();
        }
        e.done.notify_all();
        batch.clear();
    }
}

// Called with e.lock held.
void startThread(Errlog &e, std::unique_lock<std::mutex> &lk)
{
    // While the lock is released during creation, other callers see -1 and write synchronously
    // instead of starting a second thread. If creation fails, the state stays -1 for good.
    e.threadState = -1; // writes synchronously while the thread is being made
    lk.unlock();
    epicsThreadId id = epicsThreadCreate("errlog", epicsThreadPriorityLow,
                                         epicsThreadGetStackSize(epicsThreadStackSmall),
                                         loggingThread, nullptr);
    lk.lock();
    if (id)
        e.threadState = 1;
}

int queueMessage(std::string text, bool toConsole)
{
    // In interrupt context, nothing is queued or locked; the text goes to
    // epicsInterruptContextMessage and 0 is returned.
    if (epicsInterruptIsInterruptContext()) {
        epicsInterruptContextMessage(text.c_str());
        return 0;
    }
    Errlog &e = state();
    // Measured before truncation, so the return value is the formatted length.
    int length = int(text.size());
    std::unique_lock<std::mutex> lk(e.lock);
    // With maxMessageSize 4096, a 5000-byte text is cut to 4096 bytes and then gets the mark.
    if (text.size() > e.maxMessageSize) {
        text.resize(e.maxMessageSize);
        text += truncatedMark;
    }
    if (e.threadState == 0)
        startThread(e, lk);
    // Whether the console sees a message is settled when it is queued.
    toConsole = toConsole && e.toConsole;
    if (e.threadState < 0) {
        ++e.queuedCount;
        lk.unlock();
        deliver(e, Message{std::move(text), toConsole});
        lk.lock();
        ++e.writtenCount;
        lk.unlock();
        e.done.notify_all();
        return length;
    }
    // A message is refused only when others are queued, so a single large message always fits. For
    // example, bufferSize 1280, 1000 bytes queued and a 300-byte message gives 1300 > 1280, so it
    // is discarded.
    if (e.queuedBytes + text.size() > e.bufferSize && !e.queue.empty()) {
        ++e.discarded;
        lk.unlock();
        // The thread is woken even on a discard so that it reports the loss.
        e.work.notify_one();
        return 0;
    }
    e.queuedBytes += text.size();
    e.queue.push_back(Message{std::move(text), toConsole});
    ++e.queuedCount;
    lk.unlock();
    e.work.notify_one();
    return length;
}

std::string formatText(const char *pformat, va_list pvar)
{
    if (!pformat)
        return {};
    // Most texts fit the stack buffer in one pass. Longer ones are formatted again into a string
    // of exactly n + 1 bytes. va_copy keeps pvar unconsumed for that second pass.
    char small[256];
    va_list copy;
    va_copy(copy, pvar);
    int n = std::vsnprintf(small, sizeof small, pformat, copy);
    va_end(copy);
    if (n < 0)
        return std::string("errlog: cannot format message \"") + pformat + "\"\n";
    if (size_t(n) < sizeof small)
        return std::string(small, size_t(n));
    std::string out(size_t(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), pformat, pvar);
    // Drops the terminator that vsnprintf needed room for.
    out.resize(size_t(n));
    return out;
}

std::string formatf(const char *pformat, ...)
{
    va_list pvar;
    va_start(pvar, pformat);
    std::string s = formatText(pformat, pvar);
    va_end(pvar);
    return s;
}

} // namespace

extern "C" {

int errlogVprintf(const char *pformat, va_list pvar)
{
    return queueMessage(formatText(pformat, pvar), true);
}

int errlogPrintf(const char *pformat, ...)
{
    va_list pvar;
    va_start(pvar, pformat);
    int n = errlogVprintf(pformat, pvar);
    va_end(pvar);
    return n;
}

int errlogVprintfNoConsole(const char *pformat, va_list pvar)
{
    return queueMessage(formatText(pformat, pvar), false);
}

int errlogPrintfNoConsole(const char *pformat, ...)
{
    va_list pvar;
    va_start(pvar, pformat);
    int n = errlogVprintfNoConsole(pformat, pvar);
    va_end(pvar);
    return n;
}

int errlogMessage(const char *message)
{
    queueMessage(message ? message : "", true);
    return 0;
}

const char *errlogGetSevEnumString(const errlogSevEnum severity)
{
    // The unsigned cast also sends negative values to "unknown".
    if (unsigned(severity) > unsigned(errlogFatal))
        return "unknown";
    return errlogSevEnumString[severity];
}

int errlogSevVprintf(const errlogSevEnum severity, const char *pformat, va_list pvar)
{
    // Messages below the threshold are dropped and return 0.
    if (severity < errlogGetSevToLog())
        return 0;
    std::string text = formatf("sevr=%s ", errlogGetSevEnumString(severity));
    text += formatText(pformat, pvar);
    return queueMessage(std::move(text), true);
}

int errlogSevPrintf(const errlogSevEnum severity, const char *pformat, ...)
{
    va_list pvar;
    va_start(pvar, pformat);
    int n = errlogSevVprintf(severity, pformat, pvar);
    va_end(pvar);
    return n;
}

void errlogSetSevToLog(const errlogSevEnum severity)
{
    Errlog &e = state();
    std::lock_guard<std::mutex> g(e.lock);
    e.sevToLog = severity;
}

errlogSevEnum errlogGetSevToLog(void)
{
    Errlog &e = state();
    std::lock_guard<std::mutex> g(e.lock);
    return e.sevToLog;
}

void errlogAddListener(errlogListener listener, void *pPrivate)
{
    if (!listener)
        return;
    Errlog &e = state();
    std::lock_guard<std::recursive_mutex> g(e.listenerLock);
    // Duplicate registrations are kept; each one is called for every message.
    e.listeners.push_back(Listener{listener, pPrivate, false});
}

} // extern "C"

namespace {
// Matching entries are marked, and erased here only if no deliver is running; otherwise deliver
// erases them. The recursive lock lets a listener remove itself from inside deliver on the same
// thread.
template <class Match> int removeListeners(Match match)
{
    Errlog &e = state();
    std::lock_guard<std::recursive_mutex> g(e.listenerLock);
    int count = 0;
    for (auto &l : e.listeners)
        if (!l.removed && match(l)) {
            l.removed = true;
            ++count;
        }
    if (e.listenerDepth == 0)
        e.listeners.remove_if([](const Listener &l) { return l.removed; });
    return count;
}
} // namespace

extern "C" {

int errlogRemoveListener(errlogListener listener)
{
    int count = removeListeners([listener](const Listener &l) { return l.func == listener; });
    if (count == 0)
        errlogPrintf("errlogRemoveListener did not find listener\n");
    return count;
}

int errlogRemoveListeners(errlogListener listener, void *pPrivate)
{
    int count = removeListeners(
        [=](const Listener &l) { return l.func == listener && l.pPrivate == pPrivate; });
    if (count == 0)
        errlogPrintf("errlogRemoveListeners: No listeners found\n");
    return count;
}

int eltc(int yesno)
{
    Errlog &e = state();
    {
        std::lock_guard<std::mutex> g(e.lock);
        e.toConsole = yesno != 0;
    }
    // Messages queued earlier keep the console setting they were queued with; the flush waits for
    // them.
    errlogFlush();
    return 0;
}

int errlogInit2(int bufsize, int maxMsgSize)
{
    Errlog &e = state();
    std::unique_lock<std::mutex> lk(e.lock);
    if (bufsize > 0)
        e.bufferSize = std::max(size_t(bufsize), minBufferSize);
    if (maxMsgSize > 0)
        e.maxMessageSize = std::max(size_t(maxMsgSize), minMessageSize);
    // A message never needs more room than the whole buffer.
    e.maxMessageSize = std::min(e.maxMessageSize, e.bufferSize - sizeof truncatedMark);
    if (e.threadState == 0)
        startThread(e, lk);
    return 0;
}

int errlogInit(int bufsize) { return errlogInit2(bufsize, 0); }

void errlogFlush(void)
{
    Errlog &e = state();
    // A listener that flushes must not wait for itself.
    if (onLoggingThread)
        return;
    std::unique_lock<std::mutex> lk(e.lock);
    // Without a running thread there is nothing to wait for: in synchronous mode messages are
    // already delivered when queueMessage returns.
    if (e.threadState != 1)
        return;
    unsigned long long target = e.queuedCount;
    e.work.notify_one();
    // Waits until every message counted at entry is written and no discard is left unreported.
    e.done.wait(lk, [&e, target] { return e.writtenCount >= target && !e.discarded; });
}

void errPrintf(long status, const char *pFileName, int lineno, const char *pformat, ...)
{
    std::string text;
    if (pFileName && errVerbose)
        text = formatf("filename=\"%s\" line number=%d\n", pFileName, lineno);
    // Only positive statuses get their text prefixed.
    if (status > 0) {
        char name[256];
        errSymLookup(status, name, sizeof name);
        text += name;
        text += ' ';
    }
    va_list pvar;
    va_start(pvar, pformat);
    text += formatText(pformat, pvar);
    va_end(pvar);
    text += '\n';
    queueMessage(std::move(text), true);
}

} // extern "C"
