// Reports of the per-pulse setpoint unit: the driver report and the functions an operator
// calls by name.
#include <cstdio>

#include "epicsStdio.h"
#include "errlog.h"

#include "qebPvt.h"

using namespace qebPvt;

namespace {

// Prints one unit's settings, counters, timing figures and both match records through the error
// log. The timing figures are those the last processing pass stored.
void qebUnitReport(qeb_ts *q)
{
    const qebDebugInfo_ts *d = q->pQebDebugInfo;
    errlogPrintf("QEB  name                          : %s\n", q->name);
    errlogPrintf("     descripton                    : %s\n", q->description);
    errlogPrintf("     id                            : 0x%8.8x\n", q->id);
    errlogPrintf("     fiducial counter              : %d\n", static_cast<int>(q->fiducialCounter));
    errlogPrintf("     callback call counter         : %d\n", static_cast<int>(q->callbackCallCounter));
    errlogPrintf("     pipeline index                : %d\n", static_cast<int>(q->pipelineIdx));
    errlogPrintf("     activateQeb (1:ON, 0:OFF)     : %d\n", q->activateQeb);
    errlogPrintf("     activate user pull function   : %d\n", q->activateUsrPull);
    errlogPrintf("     activate user push function   : %d\n", q->activateUsrPush);
    errlogPrintf("     feedback mode (1:ON, 0:OFF)   : %d\n", q->fbckMode);
    errlogPrintf("     Timer resource                : %8.8p\n", static_cast<void *>(q->pQebTimer));
    errlogPrintf("     delay (usec)                  : %.3lf\n", q->delay_in_usec);
    errlogPrintf("     number of muxes               : %d\n", ellCount(&q->muxList));
    errlogPrintf("     delay for timer isr     (usec): %.3lf\n", d->delay_timerIsr_usec);
    errlogPrintf("     delay for pull function (usec): %.3lf\n", d->delay_pullFunc_usec);
    errlogPrintf("     delay for push function (usec): %.3lf\n", d->delay_pushFunc_usec);
    errlogPrintf("     delay for Diag function (usec): %.3lf\n", d->delay_diagFunc_usec);
    errlogPrintf("     spin time in fiducial   (usec): %.3lf\n", d->spinTime_fiduFunc_usec);
    errlogPrintf("     spin time for diag func (usec): %.3lf\n", d->spinTime_diagFunc_usec);
    // Timestamps print as two hex words: seconds first, then nanoseconds.
    errlogPrintf("     TimeStamp for current pattern matching: 0x%8.8x, 0x%8.8x\n",
                 q->current.timestamp.secPastEpoch, q->current.timestamp.nsec);
    errlogPrintf("                          matched data slot: %x\n", q->current.matchedDataSlot);
    errlogPrintf("                             pattern status: %8.8x\n", q->current.patternStatus);
    errlogPrintf("     TimeStamp for advance pattern matching: 0x%8.8x, 0x%8.8x\n",
                 q->advance.timestamp.secPastEpoch, q->advance.timestamp.nsec);
    errlogPrintf("                          matched data slot: %x\n", q->advance.matchedDataSlot);
    errlogPrintf("                             pattern status: %8.8x\n", q->advance.patternStatus);
}

// Prints one multiplexer. Its unit comes from pQeb, and the associated multiplexer's name follows
// on the same line only when an association is set.
void qebMuxReport(mux_ts *m)
{
    auto *q = static_cast<qeb_ts *>(m->pQeb);
    auto *assoc = static_cast<mux_ts *>(m->pAssociation);
    errlogPrintf("  MUX name (attribute)                : %s\n", m->name);
    errlogPrintf("    description                       : %s\n", m->description);
    errlogPrintf("    device name                       : %s\n", m->device);
    errlogPrintf("    qeb information                   : %s (%s)\n", q->name, q->description);
    errlogPrintf("    data pull function                : %s (%.8p)\n", m->pullFuncName,
                 reinterpret_cast<void *>(m->pPullFunc));
    errlogPrintf("    data push function                : %s (%.8p)\n", m->pushFuncName,
                 reinterpret_cast<void *>(m->pPushFunc));
    // No newline here: the branch below ends the line, either with the name or on its own.
    errlogPrintf("    associated mux                    : %.8p", static_cast<void *>(assoc));
    if (assoc)
        errlogPrintf("  mux(%s)\n", assoc->name);
    else
        errlogPrintf("\n");
    errlogPrintf("    Callback ON function              : %.8p\n", reinterpret_cast<void *>(m->pCbOnFunc));
    errlogPrintf("    Callback OFF function             : %.8p\n", reinterpret_cast<void *>(m->pCbOffFunc));
    errlogPrintf("    Callback ON Usr data              : %.8p\n", m->pCbOnUsr);
    errlogPrintf("    Callback OFF Usr data             : %.8p\n", m->pCbOffUsr);
    errlogPrintf("    spin time for pull function (usec): %.3lf\n", m->pMuxDebugInfo->spinTime_pullFunc_usec);
    errlogPrintf("    spin time for push function (usec): %.3lf\n", m->pMuxDebugInfo->spinTime_pushFunc_usec);
    errlogPrintf("    exec. counter for user pull func  : %d\n", static_cast<int>(m->pMuxDebugInfo->usrPullCounter));
    errlogPrintf("    exec. counter for user push func  : %d\n", static_cast<int>(m->pMuxDebugInfo->usrPushCounter));
    errlogPrintf("    feedback mode for mux (1:ON/0:OFF): %d\n", m->fbckMode);
    errlogPrintf("    data pointer for user pull func.  : %8.8p\n", m->pPullUsr);
    errlogPrintf("    data pointer for user push func.  : %8.8p\n", m->pPushUsr);
}

// Prints one line per data slot, with the index as a single hex digit, so slot 15 prints as F.
void qebDataReport(mux_ts *m)
{
    for (int i = 0; i < QEB_MAX_SLOTS; ++i) {
        const dataSlot_ts &d = m->dataSlot[i];
        errlogPrintf("Data slot %1X : pUsr1 (%8.8p), pUsr2 (%8.8p), pUsr3 (%8.8p), "
                     "zupaData(%.3lf), staticData(%.3lf)\n",
                     i, d.pUsr1, d.pUsr2, d.pUsr3, d.zupaData, d.staticData);
    }
}

// Words print from the highest index down to 0, each with its index.
void printMask(const evrModifier_ta mask)
{
    for (int w = EVR_MODIFIER_MAX - 1; w >= 0; --w)
        epicsStdoutPrintf("  (%d) 0x%.8x", w, mask[w]);
}

// Prints the QEB_HISTORY_LEN slot numbers of the last snapshot, oldest first. A -1 marks a pulse
// with no match or an unfilled entry.
void printHistory(const char *title, const int *history)
{
    epicsStdoutPrintf("    history of %s pattern matching:", title);
    for (int i = 0; i < QEB_HISTORY_LEN; ++i)
        epicsStdoutPrintf("%4d", history[i]);
    epicsStdoutPrintf("\n");
}

// Mixes the error log and standard output. The heading is flushed from the log before anything
// goes to standard output so that it prints first, and standard output is flushed at the end.
void qebPatternReport(qeb_ts *q)
{
    errlogPrintf("    Inclusion mask and Exclusion mask:\n");
    errlogFlush();
    // Covers all QEB_MAX_SLOTS slots, although matching uses only the first QEB_MATCH_SLOTS.
    for (int s = 0; s < QEB_MAX_SLOTS; ++s) {
        const pattern_ts &p = q->patternData[s];
        epicsStdoutPrintf("data slot %d\n", s);
        epicsStdoutPrintf("    beam code: %d, time slot: %d\n", static_cast<int>(p.beamCode),
               static_cast<int>(p.timeSlot));
        epicsStdoutPrintf("    inclusion mask:");
        printMask(p.inclusion);
        epicsStdoutPrintf("\n    exclusion mask:");
        printMask(p.exclusion);
        epicsStdoutPrintf("\n");
    }
    printHistory("current", q->current.snapshot_history);
    printHistory("advance", q->advance.snapshot_history);
    fflush(epicsGetStdout());
}

} // namespace

extern "C" {

// Reports every unit and its multiplexers. A nonzero interest adds each unit's pattern masks and
// histories and each multiplexer's data slots. qebInitOnce runs first, as it does in
// qebInitialize. Always returns 0.
long qebReport(int interest)
{
    qebInitOnce();
    // What the caller printed to standard output comes before the report.
    fflush(epicsGetStdout());
    errlogPrintf("drvQeb Report\n");
    // clock_ticks_insec is the divisor ticksToUsec uses for every timing figure printed below.
    errlogPrintf("PowerPC high-resolution tick counter: %d ticks/sec\n",
                 static_cast<int>(clock_ticks_insec));
    for (qeb_ts *q = qebFirst(); q; q = qebNext(q)) {
        qebUnitReport(q);
        if (interest)
            qebPatternReport(q);
        for (mux_ts *m = muxFirst(q); m; m = muxNext(m)) {
            qebMuxReport(m);
            if (interest)
                qebDataReport(m);
        }
    }
    // The prefix has no newline and is flushed, so the queue's own line, written to standard
    // output, follows it on the same line.
    errlogPrintf("drvQeb ");
    errlogFlush();
    epicsMessageQueueShow(qebQueue, 10);
    // The queue's line goes to standard output, the rest through the error log.
    fflush(epicsGetStdout());
    // The timer report comes after the queue's line, and the final flush pushes out whatever it
    // left in the error log.
    qebTimerReport();
    errlogFlush();
    return 0;
}

// Lists every unit and its multiplexers by name. Returns -1 with a message when no unit exists.
int drvQeb_show_list(void)
{
    if (!qebFirst()) {
        errlogPrintf("drvQeb_show_list: could not find qeb.\n");
        return -1;
    }
    for (qeb_ts *q = qebFirst(); q; q = qebNext(q)) {
        errlogPrintf("QEB: %s (%s)\n", q->name, q->description);
        for (mux_ts *m = muxFirst(q); m; m = muxNext(m))
            errlogPrintf("\tMUX: %s (%s)\n", m->name, m->description);
    }
    return 0;
}

// Looks up a unit by name and prints only its summary. A null name prints as empty in the failure
// message. Returns 0 on success and -1 when no unit matches.
int drvQeb_show_qebReport(char *name)
{
    qeb_ts *q = findQeb(name);
    if (!q) {
        errlogPrintf("drvQeb_show_qebReport: could not find matched qeb name (%s).\n", name ? name : "");
        return -1;
    }
    errlogPrintf("drvQeb_show_qebReport: find a matched qeb name (%s).\n", name);
    qebUnitReport(q);
    errlogFlush();
    return 0;
}

// Like drvQeb_show_qebReport, but prints the unit's pattern masks and histories. qebPatternReport
// flushes its own output.
int drvQeb_show_qebPatternReport(char *name)
{
    qeb_ts *q = findQeb(name);
    if (!q) {
        errlogPrintf("drvQeb_show_qebPatternReport: could not find a matched qeb name (%s).\n",
                     name ? name : "");
        return -1;
    }
    errlogPrintf("drvQeb_show_qebPatternReport: find a matched qeb name (%s).\n", name);
    qebPatternReport(q);
    return 0;
}

// Finds a multiplexer by its name alone, without its unit, and prints its summary. Returns -1 when
// no multiplexer has that name.
int drvQeb_show_muxReport(char *name)
{
    mux_ts *m = findMuxwithOnlyName(name);
    if (!m) {
        errlogPrintf("drvQeb_show_muxReport: could not fine the mux (%s)\n", name ? name : "");
        return -1;
    }
    errlogPrintf("drvQeb_show_muxReport: find the matched mux name (%s)\n", name);
    qebMuxReport(m);
    errlogFlush();
    return 0;
}

// Uses the same lookup, but prints the multiplexer's data slots instead.
int drvQeb_show_muxDataReport(char *name)
{
    mux_ts *m = findMuxwithOnlyName(name);
    if (!m) {
        errlogPrintf("drvQeb_show_muxDataReport: could not find a matched mux (%s)\n", name ? name : "");
        return -1;
    }
    errlogPrintf("drvQeb_show_muxDataReport: find a matched mux name (%s)\n", name);
    qebDataReport(m);
    errlogFlush();
    return 0;
}

} // extern "C"
