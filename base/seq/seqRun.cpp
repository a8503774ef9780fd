// Sequencer run time: programs, instances, state-set threads, event flags and delays.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "errlog.h"
#include "seqInstance.h"

using namespace seqrt;

namespace {

// Guards the program list, the instance list and the layer factory. The order is gLock before an
// instance lock, as findInstance and advanceVirtualTime take them. seq releases its instance lock
// before it takes gLock.
std::mutex gLock;  // the program list and the instance list
std::map<std::string, seqProgram *> &programs()
{
    // Built on first use and kept for the life of the process. A registered program is stored by
    // pointer, never copied.
    static std::map<std::string, seqProgram *> p;
    return p;
}

PvLayerFactory &layerFactory()
{
    // Starts as the Channel Access factory, which is empty where the client is not built. Each
    // instance's first thread reads it once at start, so setPvLayerFactory affects only instances
    // started afterwards.
    static PvLayerFactory f = channelAccessLayerFactory();
    return f;
}

// While virtualTime is set, now() returns virtualNow, which moves only through advanceVirtualTime.
std::atomic<bool> virtualTime{false};
std::atomic<double> virtualNow{0.0};

double realNow()
{
    using namespace std::chrono;
    // The steady clock is measured from the first call, so changes to the wall clock do not move
    // delay deadlines.
    static const steady_clock::time_point start = steady_clock::now();
    return duration<double>(steady_clock::now() - start).count();
}

// ---- macros ----

std::string trim(const std::string &s)
{
    // Strips spaces and tabs, then one pair of matching outer quotes. For example, ` "a b" `
    // becomes `a b`, while `"a'` keeps its quotes.
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    const auto e = s.find_last_not_of(" \t");
    std::string t = s.substr(b, e - b + 1);
    if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front())
        t = t.substr(1, t.size() - 2);
    return t;
}

void parseMacros(const char *text, std::map<std::string, std::string> &into)
{
    if (!text)
        return;
    // Items are split on every comma, with no quoting. A later item replaces an earlier one of the
    // same name, so the macroDef given to seq overrides the program's pParams. An item without '='
    // gets an empty value, and items with an empty name are skipped.
    std::string s(text);
    size_t pos = 0;
    // The `<=` comparison also handles the text after the last comma. pos then moves past the end,
    // and the loop stops.
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        if (comma == std::string::npos)
            comma = s.size();
        const std::string item = s.substr(pos, comma - pos);
        const auto eq = item.find('=');
        const std::string name = trim(item.substr(0, eq));
        if (!name.empty())
            into[name] = eq == std::string::npos ? "" : trim(item.substr(eq + 1));
        pos = comma + 1;
    }
}

// {NAME} becomes the macro's value; an unknown macro stays as written, so the channel name
// shows what is missing.
std::string expandName(const Instance &in, const char *text)
{
    std::string out;
    const std::string s(text ? text : "");
    for (size_t i = 0; i < s.size();) {
        // A '{' with no closing '}' is copied as an ordinary character.
        const size_t close = s[i] == '{' ? s.find('}', i) : std::string::npos;
        if (close == std::string::npos) {
            out += s[i++];
            continue;
        }
        // For example, with P=ioc1 the text "{P}:temp" expands to "ioc1:temp".
        const std::string name = s.substr(i + 1, close - i - 1);
        const auto it = in.macros.find(name);
        if (it != in.macros.end()) {
            out += it->second;
        } else {
            errlogPrintf("seq: %s: macro \"%s\" in channel name \"%s\" is not defined\n",
                         in.name.c_str(), name.c_str(), s.c_str());
            out += s.substr(i, close - i + 1);
        }
        i = close + 1;
    }
    return out;
}

// ---- checks of the tables ----

bool checkProgram(const seqProgram *p)
{
    // Checks run in order, and the first failing one logs and rejects the program before anything
    // is allocated.
    if (!p) {
        errlogPrintf("seq: no state program given\n");
        return false;
    }
    if (p->magic != MAGIC) {
        errlogPrintf("seq: illegal magic number %d in state program (expected %d)\n", p->magic,
                     MAGIC);
        return false;
    }
    const char *prog = p->progName ? p->progName : "(unnamed)";
    if (p->numSS == 0 || !p->pSS) {
        errlogPrintf("seq: state program %s has no state set\n", prog);
        return false;
    }
    if (p->numQueues != 0) {
        errlogPrintf("seq: state program %s: queued channels are not supported\n", prog);
        return false;
    }
    if (p->numChans && !p->pChan) {
        errlogPrintf("seq: state program %s: channel table missing\n", prog);
        return false;
    }
    for (unsigned i = 0; i < p->numChans; ++i) {
        const seqChan &c = p->pChan[i];
        const VarType *t = findVarType(c.varType);
        const char *var = c.varName ? c.varName : "?";
        if (!t) {
            errlogPrintf("seq: state program %s: variable %s has unknown type \"%s\"\n", prog,
                         var, c.varType ? c.varType : "");
            return false;
        }
        const unsigned n = c.count ? c.count : 1;
        // Uses the element size in the variable, not the wire size. For example, offset 8 with a
        // double array of count 4 needs 8 + 32 = 40 bytes, so varSize must be at least 40.
        if (c.offset + t->size * n > p->varSize) {
            errlogPrintf("seq: state program %s: variable %s lies outside the %u-byte "
                         "variable block\n", prog, var, p->varSize);
            return false;
        }
        // efId may equal numEvFlags because flag ids start at 1. The flag table built in seq has
        // numEvFlags + 1 entries.
        if (c.efId > p->numEvFlags) {
            errlogPrintf("seq: state program %s: variable %s is synced to event flag %u of %u\n",
                         prog, var, c.efId, p->numEvFlags);
            return false;
        }
        if (c.queueSize) {
            errlogPrintf("seq: state program %s: variable %s is queued; queues are not "
                         "supported\n", prog, var);
            return false;
        }
    }
    for (unsigned s = 0; s < p->numSS; ++s) {
        const seqSS &ss = p->pSS[s];
        if (ss.numStates == 0 || !ss.pStates) {
            errlogPrintf("seq: state program %s: state set %s has no state\n", prog,
                         ss.ssName ? ss.ssName : "?");
            return false;
        }
        for (unsigned k = 0; k < ss.numStates; ++k) {
            const seqState &st = ss.pStates[k];
            // A state with an event function decides its own transitions, so it needs no when
            // table.
            if (!st.eventFunc && st.numWhen && !st.pWhen) {
                errlogPrintf("seq: state program %s: state %s has no transition table\n", prog,
                             st.stateName ? st.stateName : "?");
                return false;
            }
        }
    }
    return true;
}

// ---- state sets ----

void waitAllowed(Instance &in, std::unique_lock<std::mutex> &lk, SS_ID ss, double deadline)
{
    // deadline < 0: none. Virtual time moves only on request, and wakes the sets itself.
    ss->idle = true;
    // Being idle only counts once the lock is released inside the wait, so waitIdle, notified
    // here, re-checks under that lock.
    in.idleCv.notify_all();
    // runStateSet clears wake under the lock before it evaluates. Any wakeAll that happens during
    // the evaluation therefore skips the sleep and forces another pass.
    while (!ss->wake && !in.stopping) {
        if (deadline < 0 || virtualTime) {
            in.cv.wait(lk);
        } else {
            const double left = deadline - realNow();
            if (left <= 0)
                break;
            // Spurious wake-ups go round the loop and recompute the time left against the same
            // deadline.
            if (in.cv.wait_for(lk, std::chrono::duration<double>(left)) ==
                std::cv_status::timeout)
                break;
        }
    }
    ss->idle = false;
}

double nextDeadline(SS_ID ss)
{
    // Returns the earliest absolute time among the delays set in this state, or -1 if none is set.
    // For example, entering at 100.0 with delays of 5 and 2 gives 102.0.
    double deadline = -1;
    for (double d : ss->delays) {
        if (d < 0)
            continue;
        const double at = ss->timeEntered + d;
        if (deadline < 0 || at < deadline)
            deadline = at;
    }
    return deadline;
}

bool evaluate(SS_ID ss, const seqState &st, short &trans, short &next)
{
    USER_VAR *pVar = reinterpret_cast<USER_VAR *>(ss->inst->pVar);
    // A generated event function decides on its own. Otherwise the first when in table order whose
    // condition is missing or true fires, and its index becomes trans.
    if (st.eventFunc)
        return st.eventFunc(ss, pVar, &trans, &next) != 0;
    for (unsigned i = 0; i < st.numWhen; ++i) {
        const seqWhen &w = st.pWhen[i];
        if (!w.cond || w.cond(ss, pVar)) {
            trans = short(i);
            next = w.nextState;
            return true;
        }
    }
    return false;
}

void runStateSet(SS_ID ss)
{
    Instance &in = *ss->inst;
    const seqSS &def = *ss->def;
    USER_VAR *pVar = reinterpret_cast<USER_VAR *>(in.pVar);
    // Without OPT_NEWEF, flags tested by the firing evaluation and by its action are cleared after
    // the action runs.
    const bool newef = in.prog->options & OPT_NEWEF;
    int cur = 0;
    // prev starts at -1, so the first state counts as entered from another state, and its entry
    // action and delays run.
    int prev = -1;
    for (;;) {
        const seqState &st = def.pStates[cur];
        const bool fromOther = prev != cur;
        {
            std::lock_guard lk(in.lock);
            if (in.stopping)
                break;
            ss->current = cur;
            ss->previous = prev;
        }
        if (in.debug)
            printf("seq: %s: %s: state %s\n", in.name.c_str(), ss->threadName.c_str(),
                   st.stateName);
        // Re-entering the same state runs the entry action only with OPT_DOENTRYFROMSELF.
        if ((fromOther || (st.options & OPT_DOENTRYFROMSELF)) && st.entryFunc)
            st.entryFunc(ss, pVar);
        // A self-transition under OPT_NORESETTIMERS keeps both the delays and timeEntered, so its
        // timers keep running across the transition.
        if (fromOther || !(st.options & OPT_NORESETTIMERS)) {
            std::fill(ss->delays.begin(), ss->delays.end(), -1.0);
            ss->timeEntered = now();
            // delayFunc fills in the state's delays, one seq_delayInit call per delay. Delays it
            // does not set stay at -1 and never fire.
            if (st.delayFunc)
                st.delayFunc(ss, pVar);
        }
        short trans = -1;
        short next = short(cur);
        bool fired = false;
        for (;;) {
            {
                std::lock_guard lk(in.lock);
                ss->wake = false;
                if (in.stopping)
                    break;
            }
            // Each pass starts a new list, so only flags tested by the pass that fired, and by its
            // action, are cleared later.
            ss->tested.clear();
            if (evaluate(ss, st, trans, next)) {
                fired = true;
                break;
            }
            // Flushing before sleeping sends any requests the conditions issued.
            if (in.layer)
                in.layer->flush();
            std::unique_lock lk(in.lock);
            waitAllowed(in, lk, ss, nextDeadline(ss));
        }
        // The inner loop ends without a transition only when the instance is stopping.
        if (!fired)
            break;
        if (st.eventFunc) {
            if (st.actionFunc)
                st.actionFunc(ss, pVar, trans, &next);
        } else if (st.pWhen[trans].action) {
            st.pWhen[trans].action(ss, pVar);
        }
        if (!newef) {
            std::lock_guard lk(in.lock);
            for (EV_ID ef : ss->tested)
                in.flags[ef] = 0;
        }
        if (in.layer)
            in.layer->flush();
        if (next == SEQ_EXIT_STATE) {
            seq_exit(ss);
            break;
        }
        // A transition to a state outside the table stops the whole instance, not only this state
        // set.
        if (next < 0 || unsigned(next) >= def.numStates) {
            errlogPrintf("seq: %s: state set %s, state %s: transition %d leads to state %d, "
                         "which does not exist; the instance stops\n", in.name.c_str(),
                         def.ssName, st.stateName, trans, next);
            seq_exit(ss);
            break;
        }
        // The exit action runs when leaving the state, and on a self-transition only with
        // OPT_DOEXITTOSELF.
        if ((next != cur || (st.options & OPT_DOEXITTOSELF)) && st.exitFunc)
            st.exitFunc(ss, pVar);
        prev = cur;
        cur = next;
    }
    std::lock_guard lk(in.lock);
    // done is set under the lock, and both condition variables are notified. firstThread waits
    // until every set is done, and waitIdle treats done as idle.
    ss->done = true;
    ss->idle = false;
    in.cv.notify_all();
    in.idleCv.notify_all();
}

void ssThread(void *arg)
{
    SS_ID ss = static_cast<SS_ID>(arg);
    // Per the PvLayer contract, this thread attaches before the state set issues any request.
    if (ss->inst->layer)
        ss->inst->layer->attachThread();
    runStateSet(ss);
}

// Gives the first thread its own reference, so the instance lives until that thread ends, even
// after removal from the instance list.
struct FirstThreadArg {
    std::shared_ptr<Instance> inst;
};

std::vector<std::shared_ptr<Instance>> &instances()
{
    static std::vector<std::shared_ptr<Instance>> list;
    return list;
}

void createChannels(Instance &in)
{
    for (auto &c : in.chans)
        connectChannel(in, *c);
    // All channel requests are created first and then sent with a single flush.
    in.layer->flush();
}

// Every assigned channel must be connected and, if monitored, must have received a first value.
// Unassigned channels are ignored.
bool everythingConnected(const Instance &in)
{
    for (const auto &c : in.chans) {
        if (c->name.empty())
            continue;
        if (!c->connected || (c->monitored && !c->gotMonitor))
            return false;
    }
    return true;
}

void firstThread(void *arg)
{
    std::shared_ptr<Instance> hold = std::move(static_cast<FirstThreadArg *>(arg)->inst);
    delete static_cast<FirstThreadArg *>(arg);
    Instance &in = *hold;
    const seqProgram &p = *in.prog;
    SS_ID first = in.sets[0].get();
    {
        std::lock_guard lk(in.lock);
        // Recording this thread's id also lets seqStop recognize a call coming from state set 0.
        first->tid = epicsThreadGetIdSelf();
    }

    PvLayerFactory factory;
    {
        std::lock_guard lk(gLock);
        // The factory is copied under gLock and called outside it, so creating the layer does not
        // hold the global lock.
        factory = layerFactory();
    }
    in.layer = factory ? factory() : nullptr;
    if (!in.layer && p.numChans)
        errlogPrintf("seq: %s: no channel access layer; channels stay unconnected\n",
                     in.name.c_str());
    if (in.layer)
        createChannels(in);

    bool run = true;
    if (p.options & OPT_CONN) {
        std::unique_lock lk(in.lock);
        if (in.debug)
            printf("seq: %s: waiting for %u channels to connect\n", in.name.c_str(),
                   in.assignCount());
        // Waits with no time limit until everything is connected or the instance is told to stop.
        in.cv.wait(lk, [&] { return in.stopping || everythingConnected(in); });
        // A stop during this wait skips the program entry function, every state set and the exit
        // function.
        run = !in.stopping;
    }
    if (run && p.entryFunc)
        p.entryFunc(first, reinterpret_cast<USER_VAR *>(in.pVar));
    if (run) {
        for (size_t i = 1; i < in.sets.size(); ++i) {
            SS_ID ss = in.sets[i].get();
            const epicsThreadId tid = epicsThreadCreate(ss->threadName.c_str(), in.priority,
                                                        in.stackSize, ssThread, ss);
            {
                std::lock_guard lk(in.lock);
                ss->tid = tid;
            }
            // If a thread cannot be created, the instance stops. Sets already started end, and
            // runStateSet(first) returns at once because stopping is set.
            if (!tid) {
                errlogPrintf("seq: %s: cannot create the thread of state set %s\n",
                             in.name.c_str(), ss->def->ssName);
                std::lock_guard lk(in.lock);
                ss->done = true;
                in.stopping = true;
                in.wakeAll();
            }
        }
        {
            std::lock_guard lk(in.lock);
            // waitIdle and currentState report nothing until started is set.
            in.started = true;
        }
        runStateSet(first);
    }
    {
        std::unique_lock lk(in.lock);
        first->done = true;
        // When state set 0 ends for any reason, the others are stopped too.
        in.stopping = true;
        in.wakeAll();
        in.cv.wait(lk, [&] {
            return std::all_of(in.sets.begin(), in.sets.end(),
                               [](const auto &s) { return s->done; });
        });
    }
    if (run && p.exitFunc)
        p.exitFunc(first, reinterpret_cast<USER_VAR *>(in.pVar));
    // Layer channels are destroyed only after every state set is done, and before the layer they
    // belong to.
    for (auto &c : in.chans)
        c->pv.reset();
    in.layer.reset();
    {
        std::lock_guard lk(gLock);
        auto &list = instances();
        list.erase(std::remove(list.begin(), list.end(), hold), list.end());
    }
    std::lock_guard lk(in.lock);
    // finished is what seqStop waits for, and it is set only after the instance has left the list.
    in.finished = true;
    in.cv.notify_all();
    in.idleCv.notify_all();
}

unsigned parseUnsigned(const std::map<std::string, std::string> &m, const char *key,
                       unsigned dflt)
{
    const auto it = m.find(key);
    if (it == m.end() || it->second.empty())
        return dflt;
    char *end = nullptr;
    // Base 0 accepts "256", "0x100" and "0400" alike. Trailing characters or an empty value give
    // the default.
    const unsigned long v = strtoul(it->second.c_str(), &end, 0);
    return end && *end == '\0' ? unsigned(v) : dflt;
}

} // namespace

// ---- instance helpers ----

namespace seqrt {

double now() { return virtualTime ? virtualNow.load() : realNow(); }

// Callers hold the instance lock. Setting wake on every set makes each one evaluate again even if
// it was not yet sleeping.
void Instance::wakeAll()
{
    for (auto &s : sets)
        s->wake = true;
    cv.notify_all();
}

unsigned Instance::connectCount() const
{
    return unsigned(std::count_if(chans.begin(), chans.end(),
                                  [](const auto &c) { return !c->name.empty() && c->connected; }));
}

unsigned Instance::assignCount() const
{
    return unsigned(std::count_if(chans.begin(), chans.end(),
                                  [](const auto &c) { return !c->name.empty(); }));
}

void setPvLayerFactory(PvLayerFactory factory)
{
    std::lock_guard lk(gLock);
    layerFactory() = std::move(factory);
}

void useVirtualTime(bool on)
{
    // Starting from the current real reading keeps time continuous. For example, switched on at
    // 12.5 s, now() stays 12.5 until advanced.
    if (on)
        virtualNow = realNow();
    virtualTime = on;
}

void advanceVirtualTime(double seconds)
{
    // Every state set of every instance is woken to re-check its delays against the new time.
    virtualNow = virtualNow.load() + seconds;
    std::lock_guard lk(gLock);
    for (auto &in : instances()) {
        std::lock_guard il(in->lock);
        in->wakeAll();
    }
}

namespace {
std::shared_ptr<Instance> findInstance(const char *name)
{
    if (!name)
        return nullptr;
    std::lock_guard lk(gLock);
    for (auto &in : instances()) {
        if (in->name == name)
            return in;
        char id[32];
        {
            std::lock_guard il(in->lock);
            // An instance is also found by its first thread's id, as %p prints it. When the given
            // text does not start with "0x", it is matched against that printed form without its
            // first two characters.
            snprintf(id, sizeof id, "%p", static_cast<void *>(in->firstThread));
        }
        if (strcmp(id, name) == 0 || (strncmp(name, "0x", 2) != 0 && strcmp(id + 2, name) == 0))
            return in;
    }
    return nullptr;
}
} // namespace

bool waitIdle(const char *instanceName, double timeout)
{
    auto in = findInstance(instanceName);
    if (!in)
        return false;
    std::unique_lock lk(in->lock);
    return in->idleCv.wait_for(lk, std::chrono::duration<double>(timeout), [&] {
        // A set whose wake is still true will evaluate again, so it does not count as idle yet.
        return in->started && std::all_of(in->sets.begin(), in->sets.end(), [](const auto &s) {
                   return s->done || (s->idle && !s->wake);
               });
    });
}

std::string currentState(const char *instanceName, unsigned ssIndex)
{
    auto in = findInstance(instanceName);
    if (!in)
        return "";
    std::lock_guard lk(in->lock);
    if (!in->started || ssIndex >= in->sets.size() || in->sets[ssIndex]->current < 0)
        return "";
    const auto &s = *in->sets[ssIndex];
    return s.def->pStates[s.current].stateName;
}

bool instanceRunning(const char *instanceName) { return findInstance(instanceName) != nullptr; }

// Returns a copy, so the caller can walk the list without holding gLock.
std::vector<std::shared_ptr<Instance>> listInstances()
{
    std::lock_guard lk(gLock);
    return instances();
}

std::shared_ptr<Instance> instanceByName(const char *name) { return findInstance(name); }

} // namespace seqrt

// ---- the C interface ----

extern "C" void seqRegisterSequencerProgram(seqProgram *p)
{
    if (!p || !p->progName) {
        errlogPrintf("seqRegisterSequencerProgram: program without a name\n");
        return;
    }
    std::lock_guard lk(gLock);
    // Registering a second program under the same name replaces the first.
    programs()[p->progName] = p;
}

extern "C" seqProgram *seqFindProgByName(const char *name)
{
    if (!name)
        return nullptr;
    std::lock_guard lk(gLock);
    const auto it = programs().find(name);
    return it == programs().end() ? nullptr : it->second;
}

extern "C" epicsThreadId seq(seqProgram *p, const char *macroDef, unsigned stackSize)
{
    if (!checkProgram(p))
        return nullptr;
    auto in = std::make_shared<Instance>();
    in->prog = p;
    parseMacros(p->pParams, in->macros);
    // The program's own defaults are parsed first, so the caller's macroDef overrides them.
    parseMacros(macroDef, in->macros);
    const auto nm = in->macros.find("name");
    in->name = nm != in->macros.end() && !nm->second.empty() ? nm->second : p->progName;
    // The priority comes from the macro, defaulting to epicsThreadPriorityLow, and a larger value
    // is cut to epicsThreadPriorityMax.
    in->priority = std::min(parseUnsigned(in->macros, "priority", epicsThreadPriorityLow),
                            unsigned(epicsThreadPriorityMax));
    in->stackSize = parseUnsigned(in->macros, "stack", stackSize);
    // A stack size of 0, from the argument or the macro, becomes the big default stack.
    if (in->stackSize == 0)
        in->stackSize = epicsThreadGetStackSize(epicsThreadStackBig);
    in->debug = int(parseUnsigned(in->macros, "debug", 0));

    if (p->options & OPT_REENT) {
        // A reentrant program gets its own zeroed block, at least 1 byte, filled from pVarInit
        // when that exists. A non-reentrant program uses pVarInit directly, so every instance of
        // it shares one set of variables.
        in->pVar = static_cast<char *>(std::calloc(1, p->varSize ? p->varSize : 1));
        if (!in->pVar) {
            errlogPrintf("seq: %s: no memory for %u bytes of variables\n", in->name.c_str(),
                         p->varSize);
            return nullptr;
        }
        in->ownVar = true;
        if (p->pVarInit)
            memcpy(in->pVar, p->pVarInit, p->varSize);
    } else {
        if (!p->pVarInit && p->varSize) {
            errlogPrintf("seq: %s: program is not reentrant and has no variable block\n",
                         in->name.c_str());
            return nullptr;
        }
        in->pVar = static_cast<char *>(p->pVarInit);
    }
    // Index 0 is never a valid flag. flagOk accepts 1 to numEvFlags.
    in->flags.assign(p->numEvFlags + 1, 0);
    for (unsigned i = 0; i < p->numSS; ++i) {
        auto ss = std::make_unique<state_set_control>();
        ss->inst = in.get();
        ss->index = i;
        ss->def = &p->pSS[i];
        // State set 0 runs under the instance name, and the others are named name_1, name_2 and so
        // on.
        ss->threadName = i == 0 ? in->name : in->name + "_" + std::to_string(i);
        ss->delays.assign(p->pSS[i].numDelays, -1.0);
        in->sets.push_back(std::move(ss));
    }
    for (unsigned i = 0; i < p->numChans; ++i) {
        auto c = std::make_unique<Channel>();
        c->inst = in.get();
        c->index = i;
        c->def = &p->pChan[i];
        c->type = findVarType(c->def->varType);
        c->name = expandName(*in, c->def->chName);
        c->monitored = c->def->monFlag != 0;
        c->efId = c->def->efId;
        // One Request per state set lets each set track its own get and put on this channel.
        c->req.resize(p->numSS);
        in->chans.push_back(std::move(c));
    }
    {
        std::lock_guard lk(gLock);
        instances().push_back(in);
    }
    auto *arg = new FirstThreadArg{in};
    // The instance lock keeps the first thread from tearing down before its id is known.
    std::unique_lock lk(in->lock);
    epicsThreadId tid = epicsThreadCreate(in->name.c_str(), in->priority, in->stackSize,
                                          firstThread, arg);
    if (!tid) {
        lk.unlock();
        delete arg;
        errlogPrintf("seq: %s: cannot create its thread\n", in->name.c_str());
        std::lock_guard gl(gLock);
        auto &list = instances();
        list.erase(std::remove(list.begin(), list.end(), in), list.end());
        return nullptr;
    }
    // Set while the instance lock is still held, so findInstance, which reads this under that
    // lock, sees the id once the lock is released.
    in->firstThread = tid;
    return tid;
}

extern "C" long seqStop(const char *name)
{
    auto in = instanceByName(name);
    if (!in) {
        errlogPrintf("seqStop: no state program instance named %s\n", name ? name : "(none)");
        return -1;
    }
    std::unique_lock lk(in->lock);
    // Marks the instance stopping and wakes every state set. A caller from another thread then
    // waits up to 10 seconds for finished.
    in->stopping = true;
    in->wakeAll();
    const epicsThreadId self = epicsThreadGetIdSelf();
    for (const auto &s : in->sets)
        if (s->tid == self)
            return 0;  // a state set stopping its own instance cannot wait for itself
    if (!in->cv.wait_for(lk, std::chrono::seconds(10), [&] { return in->finished; })) {
        errlogPrintf("seqStop: instance %s has not ended within 10 seconds\n", name);
        return -1;
    }
    return 0;
}

// ---- event flags ----

static bool flagOk(SS_ID ss, EV_ID ev, const char *what)
{
    // Valid ids run from 1 to numEvFlags. The message reports that count as the table size minus
    // one.
    if (ev >= 1 && ev < ss->inst->flags.size())
        return true;
    errlogPrintf("%s: %s: event flag %u does not exist (program has %zu)\n", what,
                 ss->inst->name.c_str(), ev, ss->inst->flags.size() - 1);
    return false;
}

extern "C" void seq_efSet(SS_ID ss, EV_ID ev)
{
    if (!flagOk(ss, ev, "seq_efSet"))
        return;
    std::lock_guard lk(ss->inst->lock);
    ss->inst->flags[ev] = 1;
    ss->inst->wakeAll();
}

extern "C" seqBool seq_efTest(SS_ID ss, EV_ID ev)
{
    if (!flagOk(ss, ev, "seq_efTest"))
        return 0;
    std::lock_guard lk(ss->inst->lock);
    // The id is recorded so runStateSet can clear the flag after the transition when OPT_NEWEF is
    // off.
    ss->tested.push_back(ev);
    return ss->inst->flags[ev];
}

extern "C" seqBool seq_efClear(SS_ID ss, EV_ID ev)
{
    if (!flagOk(ss, ev, "seq_efClear"))
        return 0;
    std::lock_guard lk(ss->inst->lock);
    const seqBool was = ss->inst->flags[ev];
    ss->inst->flags[ev] = 0;
    // Clearing wakes the state sets, because conditions may wait for a flag to be clear.
    // seq_efTestAndClear does not wake them.
    ss->inst->wakeAll();
    return was;
}

extern "C" seqBool seq_efTestAndClear(SS_ID ss, EV_ID ev)
{
    if (!flagOk(ss, ev, "seq_efTestAndClear"))
        return 0;
    std::lock_guard lk(ss->inst->lock);
    const seqBool was = ss->inst->flags[ev];
    ss->inst->flags[ev] = 0;
    return was;
}

// ---- delays ----

extern "C" void seq_delayInit(SS_ID ss, DELAY_ID id, double seconds)
{
    if (id >= ss->delays.size()) {
        errlogPrintf("seq_delayInit: %s: state set %s declares %zu delays; delay %u ignored\n",
                     ss->inst->name.c_str(), ss->def->ssName, ss->delays.size(), id);
        return;
    }
    // A negative delay counts as 0, which fires as soon as it is tested.
    ss->delays[id] = seconds < 0 ? 0 : seconds;
}

extern "C" seqBool seq_delay(SS_ID ss, DELAY_ID id)
{
    // A delay not set in this state (-1) or an id out of range never fires.
    if (id >= ss->delays.size() || ss->delays[id] < 0)
        return 0;
    // The same sum as the wake-up deadline: a difference of clock readings can round below
    // the delay and leave the state waiting on a deadline that has passed.
    return now() >= ss->timeEntered + ss->delays[id];
}

// ---- instance ----

extern "C" const char *seq_macValueGet(SS_ID ss, const char *name)
{
    if (!name)
        return nullptr;
    const auto it = ss->inst->macros.find(name);
    // The pointer refers to the instance's macro map, which stays unchanged once seq has built it.
    return it == ss->inst->macros.end() ? nullptr : it->second.c_str();
}

extern "C" seqBool seq_optGet(SS_ID ss, const char *opt)
{
    // "+x" is true when option x is set and "-x" is true when it is not. Any other form, or an
    // unknown letter, gives 0.
    if (!opt || strlen(opt) != 2 || (opt[0] != '+' && opt[0] != '-'))
        return 0;
    seqMask bit = 0;
    switch (opt[1]) {
    case 'a': bit = OPT_ASYNC; break;
    case 'c': bit = OPT_CONN; break;
    case 'd': bit = OPT_DEBUG; break;
    case 'e': bit = OPT_NEWEF; break;
    case 'r': bit = OPT_REENT; break;
    case 'm': bit = OPT_MAIN; break;
    default: return 0;
    }
    const bool on = ss->inst->prog->options & bit;
    return opt[0] == '+' ? on : !on;
}

extern "C" void seq_exit(SS_ID ss)
{
    std::lock_guard lk(ss->inst->lock);
    // Stops the whole instance, not only the calling state set. Each set ends at its next check of
    // stopping.
    ss->inst->stopping = true;
    ss->inst->wakeAll();
}

extern "C" USER_VAR *seq_pVar(SS_ID ss) { return reinterpret_cast<USER_VAR *>(ss->inst->pVar); }

extern "C" const char *seq_ssName(SS_ID ss) { return ss->def->ssName; }

extern "C" const char *seq_stateName(SS_ID ss)
{
    // current is -1 before the state set enters its first state, which gives "".
    return ss->current < 0 ? "" : ss->def->pStates[ss->current].stateName;
}
