// Sequencer run time: the shell commands seq, seqShow, seqChanShow and seqStop.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "epicsStdio.h"
#include "errlog.h"
#include "iocsh.h"
#include "seqInstance.h"

using namespace seqrt;

namespace {

// Each option bit is folded to 0 or 1 with !!, so the text shows only whether a flag is set, not
// the bit's value.
std::string options(seqMask o)
{
    char buf[96];
    snprintf(buf, sizeof buf, "async=%d, debug=%d, newef=%d, reent=%d, conn=%d, main=%d",
             !!(o & OPT_ASYNC), !!(o & OPT_DEBUG), !!(o & OPT_NEWEF), !!(o & OPT_REENT),
             !!(o & OPT_CONN), !!(o & OPT_MAIN));
    return buf;
}

void showOne(Instance &in)
{
    // The instance lock is held for the whole report, so code that takes the same lock can't
    // change the sets, channels or state indices while they are printed.
    std::lock_guard lk(in.lock);
    printf("State Program: \"%s\"\n", in.prog->progName);
    printf("  instance name = %s\n", in.name.c_str());
    printf("  initial thread id = %p\n", static_cast<void *>(in.firstThread));
    printf("  thread priority = %u\n", in.priority);
    printf("  number of state sets = %zu\n", in.sets.size());
    printf("  number of channels = %zu\n", in.chans.size());
    printf("  number of channels assigned = %u\n", in.assignCount());
    printf("  number of channels connected = %u\n", in.connectCount());
    printf("  options: %s\n", options(in.prog->options).c_str());
    // Not started means the state sets are still waiting for their channels to connect.
    if (!in.started)
        printf("  state sets not started (waiting for channels to connect)\n");
    // The clock is read once, so every state set's elapsed time is measured against the same
    // instant.
    const double t = now();
    for (const auto &s : in.sets) {
        printf("\n  State Set: \"%s\"\n", s->def->ssName);
        printf("  thread name = %s;  thread id = %p\n", s->threadName.c_str(),
               static_cast<void *>(s->tid));
        printf("  First state = \"%s\"\n", s->def->pStates[0].stateName);
        // A negative index means no state has been entered yet, so an empty name is printed.
        printf("  Current state = \"%s\"\n",
               s->current >= 0 ? s->def->pStates[s->current].stateName : "");
        printf("  Previous state = \"%s\"\n",
               s->previous >= 0 ? s->def->pStates[s->previous].stateName : "");
        // Elapsed time is only shown once a state has been entered, because timeEntered has no
        // meaning before that.
        if (s->current >= 0)
            printf("  Elapsed time since state was entered = %.1f seconds\n",
                   t - s->timeEntered);
    }
    printf("\n");
}

void showValue(const Channel &c)
{
    // A declared count of 0 means a scalar, so it is shown as one element.
    const unsigned n = c.def->count ? c.def->count : 1;
    const char *p = static_cast<const char *>(c.var());
    // At most the first 10 elements are printed. For example, a 25-element array shows elements 0
    // to 9.
    for (unsigned i = 0; i < n && i < 10; ++i) {
        // Elements are stepped by the type's size, and each one is copied out with memcpy, so the
        // variable's storage needs no particular alignment.
        const char *e = p + i * c.type->size;
        printf("  Value = ");
        switch (c.type->kind) {
        case VarKind::I16: { epicsInt16 v; memcpy(&v, e, 2); printf("%d\n", v); break; }
        case VarKind::U16: { epicsUInt16 v; memcpy(&v, e, 2); printf("%u\n", v); break; }
        case VarKind::I32: { epicsInt32 v; memcpy(&v, e, 4); printf("%d\n", v); break; }
        case VarKind::U32: { epicsUInt32 v; memcpy(&v, e, 4); printf("%u\n", v); break; }
        case VarKind::I8: { epicsInt8 v; memcpy(&v, e, 1); printf("%d\n", v); break; }
        case VarKind::U8: { epicsUInt8 v; memcpy(&v, e, 1); printf("%u\n", v); break; }
        case VarKind::F64: { double v; memcpy(&v, e, 8); printf("%g\n", v); break; }
        // String values are printed up to MAX_STRING_SIZE bytes, so an unterminated buffer can't
        // run past its element.
        case VarKind::STR: printf("%.*s\n", MAX_STRING_SIZE, e); break;
        }
    }
}

void chanShowOne(Instance &in, const char *pattern)
{
    std::lock_guard lk(in.lock);
    printf("State Program: \"%s\"\n", in.name.c_str());
    printf("Number of channels=%zu\n", in.chans.size());
    // A pattern of "-" shows only disconnected channels, and "+" shows only connected ones. Any
    // other non-empty pattern is a substring match on the expanded channel name. A null or empty
    // pattern shows every channel.
    const bool onlyDown = pattern && strcmp(pattern, "-") == 0;
    const bool onlyUp = pattern && strcmp(pattern, "+") == 0;
    const char *sub = pattern && *pattern && !onlyDown && !onlyUp ? pattern : nullptr;
    for (const auto &cp : in.chans) {
        const Channel &c = *cp;
        if ((onlyDown && c.connected) || (onlyUp && !c.connected) ||
            (sub && !strstr(c.name.c_str(), sub)))
            continue;
        // The channel index is zero-based but is printed one-based, as in "#1 of 4".
        printf("\n#%u of %zu:\n", c.index + 1, in.chans.size());
        printf("  Channel name: \"%s\"\n", c.name.c_str());
        printf("  Unexpanded (assigned) name: \"%s\"\n", c.def->chName ? c.def->chName : "");
        printf("  Variable name: \"%s\"\n", c.def->varName ? c.def->varName : "");
        printf("    type = %s\n", c.def->varType);
        printf("    count = %u\n", c.def->count ? c.def->count : 1);
        showValue(c);
        printf("  Monitor flag=%d\n", c.monitored ? 1 : 0);
        if (c.efId)
            printf("  Sync'ed to event flag %u\n", c.efId);
        // An empty expanded name is what marks a channel as not assigned.
        printf("  %s\n", c.name.empty() ? "Not assigned" : "Assigned");
        printf("  %s\n", c.connected ? "Connected" : "Not connected");
        printf("  Status = %d\n", c.status);
        printf("  Severity = %d\n", c.severity);
        printf("  Message = %s\n", c.message.c_str());
        char ts[64] = "";
        epicsTimeToStrftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S.%06f", &c.stamp);
        // A time stamp of zero seconds past the epoch is taken to mean no value has arrived yet.
        printf("  Time stamp = %s\n", c.stamp.secPastEpoch ? ts : "<undefined>");
    }
    printf("\n");
}

// ---- shell glue ----

const iocshArg seqArg0 = {"sequencer", iocshArgString};
const iocshArg seqArg1 = {"macro definitions", iocshArgString};
const iocshArg seqArg2 = {"stack size", iocshArgInt};
// These three argument descriptors are what iocsh uses to parse "seq name, macros, stacksize".
const iocshArg *const seqArgs[] = {&seqArg0, &seqArg1, &seqArg2};
const iocshFuncDef seqDef = {"seq", 3, seqArgs};

void seqCall(const iocshArgBuf *a)
{
    const char *name = a[0].sval;
    // A missing or empty name is rejected before the program lookup is attempted.
    if (!name || !*name) {
        printf("seq: no sequencer named\n");
        return;
    }
    seqProgram *p = seqFindProgByName(name);
    if (!p) {
        printf("Can't find sequencer '%s'.\n", name);
        return;
    }
    // A zero or negative stack size from the shell is passed on as 0.
    seq(p, a[1].sval, a[2].ival > 0 ? unsigned(a[2].ival) : 0);
}

const iocshArg showArg0 = {"sequencer", iocshArgString};
const iocshArg *const showArgs[] = {&showArg0};
const iocshFuncDef seqShowDef = {"seqShow", 1, showArgs};
void seqShowCall(const iocshArgBuf *a) { seqShow(a[0].sval); }

const iocshArg chanArg1 = {"channel", iocshArgString};
// The first argument reuses seqShow's descriptor, so both commands name the sequencer the same
// way.
const iocshArg *const chanArgs[] = {&showArg0, &chanArg1};
const iocshFuncDef seqChanShowDef = {"seqChanShow", 2, chanArgs};
void seqChanShowCall(const iocshArgBuf *a) { seqChanShow(a[0].sval, a[1].sval); }

// seqStop takes the same single sequencer argument as seqShow, so it shares seqShow's argument
// table.
const iocshFuncDef seqStopDef = {"seqStop", 1, showArgs};
void seqStopCall(const iocshArgBuf *a) { seqStop(a[0].sval); }

} // namespace

extern "C" long seqShow(const char *name)
{
    // With a name, the detailed report for that one instance is printed, and -1 is returned if no
    // instance has that name. Without a name, a one-line-per-state-set table of all instances is
    // printed.
    if (name && *name) {
        auto in = instanceByName(name);
        if (!in) {
            printf("seqShow: no state program instance named %s\n", name);
            return -1;
        }
        showOne(*in);
        return 0;
    }
    const auto list = listInstances();
    printf("Program Name        Thread ID           Thread Name         SS Name\n");
    printf("------------        ---------           -----------         -------\n");
    for (const auto &in : list) {
        // Each instance is locked only while its own rows are printed, not for the whole table.
        std::lock_guard lk(in->lock);
        for (const auto &s : in->sets) {
            char id[32];
            // The pointer is formatted into a string first so that it can be padded to the column
            // width.
            snprintf(id, sizeof id, "%p", static_cast<void *>(s->tid));
            // The program name appears only on the row for state set 0, so the other rows of the
            // same instance have a blank first column.
            printf("%-19s %-19s %-19s %s\n", s->index == 0 ? in->prog->progName : "", id,
                   s->threadName.c_str(), s->def->ssName);
        }
    }
    return 0;
}

extern "C" long seqChanShow(const char *name, const char *pattern)
{
    auto in = instanceByName(name);
    if (!in) {
        // A null name is printed as "(none)" rather than passing a null pointer to printf.
        printf("seqChanShow: no state program instance named %s\n", name ? name : "(none)");
        return -1;
    }
    chanShowOne(*in, pattern);
    return 0;
}

extern "C" void seqRegisterSequencerCommands(void)
{
    // All four shell commands are registered together.
    iocshRegister(&seqDef, seqCall);
    iocshRegister(&seqShowDef, seqShowCall);
    iocshRegister(&seqChanShowDef, seqChanShowCall);
    iocshRegister(&seqStopDef, seqStopCall);
}
