// General time: the provider lists, the current and event time look-ups, and the OS clock.
#include "generalTime.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "epicsStdio.h"
#include "errlog.h"

namespace {

// Providers are never removed, so a node, once linked, stays valid for good: readers that may
// not take a lock (the interrupt-safe getters) walk the list through atomic links.
struct Provider {
    // Compared exactly, together with the priority, by find; the node never changes it after
    // insertion, so pointers returned by nameOf stay valid.
    std::string name;
    // Lower numbers are asked first; insert keeps each list in ascending priority order.
    int priority = 0;
    TIMECURRENTFUN getTime = nullptr;
    TIMEEVENTFUN getEvent = nullptr;
    // Interrupt-safe getter, null until generalTimeAddIntCurrentProvider or initOnce stores one;
    // atomic because the lock-free getters read it while another thread may be setting it.
    std::atomic<TIMECURRENTFUN> getTimeInt{nullptr};
    std::atomic<TIMEEVENTFUN> getEventInt{nullptr};
    // Written only under the list lock, with a release store when a node is linked in; readers
    // load it with acquire, so they never reach a node whose fields are not yet set.
    std::atomic<Provider *> next{nullptr};
    // The last-resort event provider answers only when every other one has failed, even
    // those registered with a higher priority number (event systems use 1000 and up).
    bool lastResort = false;
};

// One provider list sorted by priority; the lock serialises insertions and the locking getters,
// while the interrupt-safe getters walk the atomic links without it.
struct ProviderList {
    // Recursive: a provider may itself ask the framework for a time.
    std::recursive_mutex lock;
    // Lowest priority number first; null until the first registration.
    std::atomic<Provider *> head{nullptr};
    std::atomic<Provider *> last{nullptr}; // gave the last time; null after a failure

    // Walks the links while the next node's priority is at most p's, so p lands after all its
    // equals and registration order holds; e.g. with 10, 20, 20, 999, a new 20 goes between the
    // second 20 and 999.
    void insert(Provider *p)
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        std::atomic<Provider *> *link = &head;
        // After every provider of the same or a better priority.
        for (Provider *cur = link->load(); cur && cur->priority <= p->priority;
             cur = link->load())
            link = &cur->next;
        // Relaxed is enough here: the release store below publishes this link together with the
        // rest of the node.
        p->next.store(link->load(), std::memory_order_relaxed);
        // Publishing last means a lock-free reader sees either the old successor or the complete
        // new node.
        link->store(p, std::memory_order_release);
    }

    // Lock-free walk; with several nodes of the same name and priority it returns the earliest
    // registered, since later ones are inserted after it.
    Provider *find(const char *name, int priority)
    {
        for (Provider *p = head.load(std::memory_order_acquire); p;
             p = p->next.load(std::memory_order_acquire))
            if (p->priority == priority && p->name == name)
                return p;
        return nullptr;
    }
};

// Process-wide state behind every entry point; reached only through gt().
struct GeneralTime {
    ProviderList current;
    ProviderList event;
    // Floor for current time: getCurrent never hands out anything earlier than this.
    epicsTimeStamp lastProvidedTime{};     // guarded by current.lock
    epicsTimeStamp lastProvidedBestTime{}; // guarded by event.lock
    // One floor per event number, read and written only while event.lock is held.
    epicsTimeStamp eventTime[NUM_TIME_EVENTS]{};
    // Counts the times a provider's stamp was below the floor and the floor was handed out
    // instead.
    std::atomic<unsigned> errorCounts{0};
};

// Never destroyed: threads may still ask for the time while the process exits.
GeneralTime &gt()
{
    // Function-local static initialisation runs once even if several threads arrive together.
    static GeneralTime *state = new GeneralTime;
    return *state;
}

// Guards initOnce so the built-in providers are registered exactly once.
std::once_flag initFlag;

// Returns epicsTimeERROR when clock_gettime fails, otherwise whatever the timespec conversion
// returns.
int osClockGetCurrent(epicsTimeStamp *pDest)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return epicsTimeERROR;
    return epicsTimeFromTimespec(pDest, &now);
}

// Ignores the event number and answers with the current time; since it runs under event.lock, it
// takes current.lock second.
int lastResortGetEvent(epicsTimeStamp *pDest, int eventNumber)
{
    return epicsTimeGetCurrent(pDest);
}

// Rejects, for example, 256 or any other negative number besides the best-time number.
bool eventNumberValid(int eventNumber)
{
    return eventNumber == epicsTimeEventBestTime ||
           (eventNumber >= 0 && eventNumber < NUM_TIME_EVENTS);
}

// Rejects an empty or null name, or no function at all, with S_time_badArgs; who names the caller
// in the message. No duplicate check: the same name and priority again adds a second node, and
// nodes are never freed.
int registerProvider(ProviderList &list, const char *who, const char *name, int priority,
                     TIMECURRENTFUN getTime, TIMEEVENTFUN getEvent, bool lastResort = false)
{
    if (!name || !*name || (!getTime && !getEvent)) {
        errlogPrintf("%s: a provider needs a name and a function (\"%s\", priority %d)\n", who,
                     name ? name : "(null)", priority);
        return S_time_badArgs;
    }
    auto *p = new Provider;
    p->name = name;
    p->priority = priority;
    p->getTime = getTime;
    p->getEvent = getEvent;
    p->lastResort = lastResort;
    list.insert(p);
    return epicsTimeOK;
}

// Asks each provider in priority order under current.lock; the first valid answer wins. With skip,
// providers of ignorePrio are passed over and last is not updated. Example: after 100.5 s was
// handed out, a provider answering 100.2 s yields 100.5 s again, one more error, and the priority
// of the provider held in last.
int getCurrent(epicsTimeStamp *pDest, int *pPrio, bool skip, int ignorePrio)
{
    if (!pDest)
        return S_time_badArgs;
    // Makes sure the OS clock is in the list before walking it.
    generalTime_Init();
    GeneralTime &g = gt();
    // Held across the provider calls; recursion lets a provider call epicsTimeGetCurrent itself.
    std::lock_guard<std::recursive_mutex> guard(g.current.lock);
    for (Provider *p = g.current.head.load(std::memory_order_acquire); p;
         p = p->next.load(std::memory_order_acquire)) {
        if (skip && p->priority == ignorePrio)
            continue;
        epicsTimeStamp ts;
        // A stamp with a second's worth of nanoseconds or more counts as a failure.
        if (p->getTime(&ts) != epicsTimeOK || !epicsTimeIsValid(&ts))
            continue;
        // An equal stamp is accepted and updates the floor without counting an error.
        if (epicsTimeGreaterThanEqual(&ts, &g.lastProvidedTime)) {
            g.lastProvidedTime = ts;
            // An excluded-priority lookup leaves the name reported by
            // generalTimeCurrentProviderName unchanged.
            if (!skip)
                g.current.last.store(p);
            if (pPrio)
                *pPrio = p->priority;
        } else {
            // The provider stepped back: hand out the last time again.
            ts = g.lastProvidedTime;
            Provider *lastP = g.current.last.load();
            if (pPrio)
                *pPrio = lastP ? lastP->priority : p->priority;
            g.errorCounts.fetch_add(1);
        }
        *pDest = ts;
        return epicsTimeOK;
    }
    // Every provider failed: the name getters return NULL until the next success.
    if (!skip)
        g.current.last.store(nullptr);
    return S_time_noProvider;
}

// Registers the OS clock as a current provider and one last-resort event provider, both at
// LAST_RESORT_PRIORITY.
void initOnce()
{
    GeneralTime &g = gt();
    registerProvider(g.current, "generalTime_Init", "OS Clock", LAST_RESORT_PRIORITY,
                     osClockGetCurrent, nullptr);
    // clock_gettime takes no lock, so the OS clock also answers where locks are forbidden.
    if (Provider *p = g.current.find("OS Clock", LAST_RESORT_PRIORITY))
        p->getTimeInt.store(osClockGetCurrent);
    registerProvider(g.event, "generalTime_Init", "Last Resort Event", LAST_RESORT_PRIORITY,
                     nullptr, lastResortGetEvent, true);
}

// The OS clock is in place from load time on, so even the interrupt-safe getters, which
// cannot run the set-up themselves, find a provider.
[[maybe_unused]] const bool initialisedAtLoad = (generalTime_Init(), true);

// Event providers in the order they are asked: by priority, the last-resort ones after all
// others.
Provider *nextInPass(Provider *p, bool lastResortPass)
{
    // Returns p itself when it belongs to the pass, otherwise the first later node that does; null
    // at the end of the list.
    for (; p; p = p->next.load(std::memory_order_acquire))
        if (p->lastResort == lastResortPass)
            return p;
    return nullptr;
}

// Starts the normal pass; if it holds no provider, starts straight in the last-resort pass.
Provider *firstEventProvider()
{
    Provider *head = gt().event.head.load(std::memory_order_acquire);
    if (Provider *p = nextInPass(head, false))
        return p;
    return nextInPass(head, true);
}

// Continues the current pass; when the normal pass ends, restarts from the head for the
// last-resort pass. Example: A at 10, last resort at 999, B at 1000 are asked A, B, then the last
// resort.
Provider *nextEventProvider(Provider *p)
{
    Provider *next = nextInPass(p->next.load(std::memory_order_acquire), p->lastResort);
    // A last-resort node with no successor in its pass ends the walk.
    if (!next && !p->lastResort)
        next = nextInPass(gt().event.head.load(std::memory_order_acquire), true);
    return next;
}

// The returned pointer stays valid for the life of the process, since providers are never freed.
const char *nameOf(const Provider *p) { return p ? p->name.c_str() : nullptr; }

// Formats into a fixed stack buffer, then copies it into the returned string.
std::string formatTime(const epicsTimeStamp &ts)
{
    char text[40];
    epicsTimeToStrftime(text, sizeof text, "%Y-%m-%d %H:%M:%S.%06f", &ts);
    return text;
}

} // namespace

extern "C" {

// The argument is unused; call_once makes concurrent first callers wait until initOnce has
// finished.
void generalTime_InitOnce(void *) { std::call_once(initFlag, initOnce); }

void generalTime_Init(void) { generalTime_InitOnce(nullptr); }

// Initialises first so the OS clock is always already in the list; a null function is rejected
// here with its own message.
int generalTimeRegisterCurrentProvider(const char *name, int priority, TIMECURRENTFUN getTime)
{
    generalTime_Init();
    if (!getTime) {
        errlogPrintf("generalTimeRegisterCurrentProvider: no time function for \"%s\"\n",
                     name ? name : "(null)");
        return S_time_badArgs;
    }
    return registerProvider(gt().current, "generalTimeRegisterCurrentProvider", name, priority,
                            getTime, nullptr);
}

// Same as the current-time registration, but into the event list.
int generalTimeRegisterEventProvider(const char *name, int priority, TIMEEVENTFUN getEvent)
{
    generalTime_Init();
    if (!getEvent) {
        errlogPrintf("generalTimeRegisterEventProvider: no event function for \"%s\"\n",
                     name ? name : "(null)");
        return S_time_badArgs;
    }
    return registerProvider(gt().event, "generalTimeRegisterEventProvider", name, priority,
                            nullptr, getEvent);
}

// Older name; identical behaviour.
int generalTimeCurrentTpRegister(const char *name, int priority, TIMECURRENTFUN getTime)
{
    return generalTimeRegisterCurrentProvider(name, priority, getTime);
}

int generalTimeEventTpRegister(const char *name, int priority, TIMEEVENTFUN getEvent)
{
    return generalTimeRegisterEventProvider(name, priority, getEvent);
}

// Attaches to the earliest node with exactly this name and priority; a later call replaces an
// earlier getter. A null name or function returns S_time_badArgs without a message.
int generalTimeAddIntCurrentProvider(const char *name, int priority, TIMECURRENTFUN getTime)
{
    generalTime_Init();
    if (!name || !getTime)
        return S_time_badArgs;
    Provider *p = gt().current.find(name, priority);
    if (!p) {
        errlogPrintf("generalTimeAddIntCurrentProvider: no current-time provider \"%s\" at "
                     "priority %d\n", name, priority);
        return S_time_noProvider;
    }
    p->getTimeInt.store(getTime);
    return epicsTimeOK;
}

// Same as the current-time version, on the event list.
int generalTimeAddIntEventProvider(const char *name, int priority, TIMEEVENTFUN getEvent)
{
    generalTime_Init();
    if (!name || !getEvent)
        return S_time_badArgs;
    Provider *p = gt().event.find(name, priority);
    if (!p) {
        errlogPrintf("generalTimeAddIntEventProvider: no event-time provider \"%s\" at "
                     "priority %d\n", name, priority);
        return S_time_noProvider;
    }
    p->getEventInt.store(getEvent);
    return epicsTimeOK;
}

// Each call adds another last-resort node at 999 after those already there, since initOnce
// registered one already.
int installLastResortEventProvider(void)
{
    generalTime_Init();
    return registerProvider(gt().event, "installLastResortEventProvider", "Last Resort Event",
                            LAST_RESORT_PRIORITY, nullptr, lastResortGetEvent, true);
}

// Reports the answering priority through pPrio and leaves the last-provider name alone.
int generalTimeGetExceptPriority(epicsTimeStamp *pDest, int *pPrio, int ignorePrio)
{
    return getCurrent(pDest, pPrio, true, ignorePrio);
}

int generalTimeGetCurrentPriority(epicsTimeStamp *pDest, int *pPrio)
{
    return getCurrent(pDest, pPrio, false, 0);
}

// The plain getter: every priority is eligible and no priority is reported.
int epicsTimeGetCurrent(epicsTimeStamp *pDest) { return getCurrent(pDest, nullptr, false, 0); }

// Checks the arguments before initialising. Asks the normal providers, then the last-resort ones,
// under event.lock; each event number, and best time, keeps its own floor. Example: event 5 last
// gave 20.0 s and now answers 19.0 s, so 20.0 s is returned and the error count rises.
int generalTimeGetEventPriority(epicsTimeStamp *pDest, int eventNumber, int *pPrio)
{
    if (!pDest)
        return S_time_badArgs;
    if (!eventNumberValid(eventNumber))
        return S_time_badEvent;
    generalTime_Init();
    GeneralTime &g = gt();
    std::lock_guard<std::recursive_mutex> guard(g.event.lock);
    for (Provider *p = firstEventProvider(); p; p = nextEventProvider(p)) {
        epicsTimeStamp ts;
        if (p->getEvent(&ts, eventNumber) != epicsTimeOK || !epicsTimeIsValid(&ts))
            continue;
        // Recorded before the floor check, so the name reflects the answering provider even when
        // its stamp is replaced.
        g.event.last.store(p);
        if (pPrio)
            *pPrio = p->priority;
        epicsTimeStamp &lastGiven =
            eventNumber == epicsTimeEventBestTime ? g.lastProvidedBestTime : g.eventTime[eventNumber];
        if (epicsTimeGreaterThanEqual(&ts, &lastGiven)) {
            lastGiven = ts;
        } else {
            ts = lastGiven;
            g.errorCounts.fetch_add(1);
        }
        *pDest = ts;
        return epicsTimeOK;
    }
    g.event.last.store(nullptr);
    return S_time_noProvider;
}

// The current-time event number goes to the current-time providers; any other number goes to the
// event list without reporting a priority.
int epicsTimeGetEvent(epicsTimeStamp *pDest, int eventNumber)
{
    if (eventNumber == epicsTimeEventCurrentTime)
        return epicsTimeGetCurrent(pDest);
    return generalTimeGetEventPriority(pDest, eventNumber, nullptr);
}

// No lock, no validity check, no floor and no error count: the first interrupt-safe getter
// returning epicsTimeOK wins. Relies on the load-time set-up so the OS clock getter is present.
int epicsTimeGetCurrentInt(epicsTimeStamp *pDest)
{
    if (!pDest)
        return S_time_badArgs;
    for (Provider *p = gt().current.head.load(std::memory_order_acquire); p;
         p = p->next.load(std::memory_order_acquire)) {
        TIMECURRENTFUN f = p->getTimeInt.load();
        if (f && f(pDest) == epicsTimeOK)
            return epicsTimeOK;
    }
    return S_time_noProvider;
}

// Same order as the locking version, including the last-resort pass, but only providers with an
// interrupt-safe getter are asked.
int epicsTimeGetEventInt(epicsTimeStamp *pDest, int eventNumber)
{
    if (eventNumber == epicsTimeEventCurrentTime)
        return epicsTimeGetCurrentInt(pDest);
    if (!pDest)
        return S_time_badArgs;
    if (!eventNumberValid(eventNumber))
        return S_time_badEvent;
    for (Provider *p = firstEventProvider(); p; p = nextEventProvider(p)) {
        TIMEEVENTFUN f = p->getEventInt.load();
        if (f && f(pDest, eventNumber) == epicsTimeOK)
            return epicsTimeOK;
    }
    return S_time_noProvider;
}

// Atomic store; no lock needed.
void generalTimeResetErrorCounts(void) { gt().errorCounts.store(0); }

// Read without a lock, so it may trail a concurrent increment.
int generalTimeGetErrorCounts(void) { return static_cast<int>(gt().errorCounts.load()); }

// NULL before the first lookup and after a failed one.
const char *generalTimeCurrentProviderName(void) { return nameOf(gt().current.last.load()); }

const char *generalTimeEventProviderName(void) { return nameOf(gt().event.last.load()); }

// The head is the lowest priority number, whether or not it currently answers.
const char *generalTimeHighestCurrentName(void)
{
    generalTime_Init();
    return nameOf(gt().current.head.load(std::memory_order_acquire));
}

const char *generalTimeCurrentTpName(void) { return generalTimeCurrentProviderName(); }

const char *generalTimeEventTpName(void) { return generalTimeEventProviderName(); }

// Prints the error count and both provider lists; with level above zero, each provider is also
// asked for its time, and event providers are asked for best time.
long generalTimeReport(int level)
{
    generalTime_Init();
    GeneralTime &g = gt();
    // Gather the text first, so no lock is held while printing.
    std::vector<std::string> lines;
    // Reused for every line; snprintf cuts anything longer than 159 characters.
    char line[160];
    std::snprintf(line, sizeof line, "Backwards time errors prevented %u times.\n",
                  g.errorCounts.load());
    lines.emplace_back(line);

    // Holds that list's lock while walking it and calling its providers.
    auto listProviders = [&](ProviderList &list, bool current) {
        std::lock_guard<std::recursive_mutex> guard(list.lock);
        Provider *p = list.head.load(std::memory_order_acquire);
        if (!p)
            lines.emplace_back("\tNo Providers registered.\n");
        for (; p; p = p->next.load(std::memory_order_acquire)) {
            std::snprintf(line, sizeof line, "    \"%s\", priority = %d\n", p->name.c_str(),
                          p->priority);
            lines.emplace_back(line);
            if (level <= 0)
                continue;
            epicsTimeStamp ts;
            // Calls the provider directly, so the floor, the error count and the last-provider
            // name are untouched.
            int status = current ? p->getTime(&ts) : p->getEvent(&ts, epicsTimeEventBestTime);
            if (status == epicsTimeOK) {
                std::snprintf(line, sizeof line, "\t%s Time is %s.\n",
                              current ? "Current" : "Best", formatTime(ts).c_str());
            } else {
                std::snprintf(line, sizeof line, "\t%s Time not available\n",
                              current ? "Current" : "Best");
            }
            lines.emplace_back(line);
        }
    };
    lines.emplace_back("Current Time Providers:\n");
    listProviders(g.current, true);
    lines.emplace_back("Event Time Providers:\n");
    listProviders(g.event, false);

    // Printing happens only after both list locks have been released.
    for (const auto &l : lines)
        epicsStdoutPrintf("%s", l.c_str());
    return epicsTimeOK;
}

} // extern "C"
