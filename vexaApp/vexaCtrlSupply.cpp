/* vexaCtrl: standardize, degauss, supply on and off, and the polarity change of a supply with
 * a reversing switch.
 *
 * Standardize cycles the current between two limits and ends on a final value; degauss steps
 * through the points of DEGAUSWF, changing the switch whenever the next point's sign needs it;
 * both move the current through the ramp and settle states of vexaCtrl.cpp. Turn On and Turn
 * Off drive STATESETPT and wait for STATE; the polarity change of a degauss chains them. */
#include <cmath>
#include <cstdio>

#include "vexaCtrl.h"

namespace {

using Vars = vexaCtrlVars;

// Each condition, action and entry function receives the instance's vexaCtrlVars block as its
// USER_VAR. This is the short form every one of them in this unit uses to reach it.
inline Vars *V(USER_VAR *p) { return vexaCtrlV(p); }

// put sends the bound variable without waiting for completion. get waits for the read, so a field
// read just after get holds the channel's current value; that is why entries and steps call get
// before testing a field.
inline void put(SS_ID ss, vexaCtrlChannel ch) { vexaCtrlPut(ss, ch); }
inline void get(SS_ID ss, vexaCtrlChannel ch) { vexaCtrlGet(ss, ch); }

// Name lookups for debug and report text. A code outside its table prints as "Unknown", so an
// unexpected ctrlstate, func or polarity never indexes past a table.
inline const char *stateName(const Vars *v) { return vexaCtrlStatusName(v, v->ctrlstate); }
inline const char *funcName(const Vars *v) { return vexaCtrlFuncName(v, v->func); }
inline const char *polName(const Vars *v, long code) { return vexaCtrlPolarityName(v, code); }
inline const char *rampName(const Vars *v) { return vexaCtrlRampName(v, v->rampstate); }
inline const char *onOff(const Vars *v) { return v->psOn ? "On" : "Off"; }

// The abort test is the first row of most tables below. Standardize notes the abort (SNLSTATMSG,
// console only with DEBUG on). Degauss, turn on, turn off and the polarity change report it, which
// also puts it in the error log.
seqBool aborted(SS_ID ss, USER_VAR *p) { return vexaCtrlAbortRequested(ss, V(p)); }
void abortNoted(SS_ID ss, USER_VAR *p) { vexaCtrlAbort(ss, V(p), "%s aborted by user", 0); }
void abortReported(SS_ID ss, USER_VAR *p) { vexaCtrlAbort(ss, V(p), "%s aborted by user", 1); }

/* Points of DEGAUSWF the degauss steps through. The degauss subroutine gives their count plus
 * one in DEGAUSSUB.VALB (0 when there are none), and the waveform holds at most 54. */
constexpr epicsUInt32 degaussWfSize = sizeof(Vars::degaus_ictrl) / sizeof(double);
// The count is capped at the waveform's 54 slots. For example, DEGAUSSUB.VALB 10 gives 9 points, 0
// gives 0, and 60 gives 54. Every index into degaus_ictrl is guarded by i_cycle < this value.
epicsUInt32 degaussPoints(const Vars *v)
{
    // The unsigned field is tested before subtracting, because 0 - 1 would wrap to a huge count.
    const epicsUInt32 n = v->degaus_nord2 > 0 ? v->degaus_nord2 - 1 : 0;
    return n < degaussWfSize ? n : degaussWfSize;
}

/* ===================================== standardize ====================================== */

void stdzEntry(SS_ID ss, USER_VAR *p)
{
    // STDZMAINPS and CALBOK are read on entry, so the rows below test fresh values. Rows are tried
    // in table order, and the first that holds wins.
    Vars *v = V(p);
    get(ss, CH_stdzMainPs);
    get(ss, CH_calbok);
    vexaCtrlDebug(v, "Entering vexaCtrl_stdz: ctrlstate=%s func=%s\n", stateName(v), funcName(v));
}

// The checks run in this order: abort, disabled, slave supply, then calibration missing. The
// calibration check applies only while calibration is enabled. The last row has no condition, so a
// request that passes every check always moves to the per-pass state.
const seqWhen stdzRows[] = {
    {aborted, abortNoted, ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->stdzdisable != 0); },
     [](SS_ID ss, USER_VAR *p) { vexaCtrlNote(ss, V(p), "Stdz function is disabled"); },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->stdzMainPs != 0); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlNote(ss, V(p), "Stdz unavailable; slave device");
         V(p)->ctrlstate = CS_UNAVAIL;
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->calbdisable == 0 && V(p)->calbok == 0); },
     [](SS_ID ss, USER_VAR *p) {
         V(p)->ctrlstate = CS_UNAVAIL;
         vexaCtrlNote(ss, V(p), "Stdz unavailabled, calibration required");
     },
     ST_vexaCtrl_done},
    {nullptr, nullptr, ST_vexaCtrl_stdz_get_set_current},
};

/* The setpoint of this pass; with the soft ramp on, the soft ramp writes it. */
void stdzSetpoint(SS_ID ss, Vars *v, double setpoint)
{
    // ictrlprev keeps the setpoint of this pass, so the next pass can measure IACT against it.
    // With the soft ramp on, ICTRL is not written here.
    v->ictrl = setpoint;
    v->ictrlprev = setpoint;
    if (!v->softramp)
        put(ss, CH_ictrl);
}

/* The limit after the one just set; stdzdirect remembers which one that was. */
void stdzOtherLimit(Vars *v)
{
    // Toggles between the limits. For example, stdzdirect 1 makes the next limit stdzimin and
    // clears the flag, so the call after that picks stdzimax again.
    if (v->stdzdirect) {
        v->istdznext = v->stdzimin;
        v->stdzdirect = 0;
    } else {
        v->istdznext = v->stdzimax;
        v->stdzdirect = 1;
    }
}

// This is the share of PROGRESS per limit reached. For example, STDZCYCLENUM 3 gives stdzcyclemax
// 6, and each step adds 100/7 ≈ 14.3.
double stdzShare(const Vars *v) { return 100.0 / (v->stdzcyclemax + 1); }

// Runs on the first pass of a request (newRequest set). It resets the counter, publishes BLIMITS 1
// and BCTRL_DISV 0, and reads the cycle parameters. It then sets the first limit and, when IACT is
// already there, counts that limit as reached at once.
void stdzFirstStep(SS_ID ss, Vars *v)
{
    v->newRequest = 0;
    v->stdzcyclecnt = 0;
    put(ss, CH_stdzcyclecnt);
    v->itrimInd = 0;
    v->blimits = 1;
    put(ss, CH_blimits);
    v->bctrl_disv = 0;
    put(ss, CH_bctrl_disv);

    get(ss, CH_stdzimin);
    get(ss, CH_stdzimax);
    get(ss, CH_stdzifinal);
    get(ss, CH_stdzdirect);
    get(ss, CH_iramprate);
    get(ss, CH_stdzcyclenum);
    // Each cycle visits both limits. For example, STDZCYCLENUM 3 gives 6 limit moves before the
    // move to stdzifinal.
    v->stdzcyclemax = 2.0 * v->stdzcyclenum;
    v->progress = stdzShare(v);
    // Fewer than one cycle leaves ctrlstate CS_ERROR before any setpoint or counter beyond zero is
    // written. The row still moves on to ramp_start_wait.
    if (v->stdzcyclenum < 1) {
        v->ctrlstate = CS_ERROR;
        return;
    }

    // Standardize ramps at the trim ramp rate. STDZGO 2 and the counter value 1 are published with
    // it.
    v->iramprate = v->trimramprate;
    v->stdzcyclecnt = 1;
    v->stdzgo = 2;
    put(ss, CH_progress);
    put(ss, CH_iramprate);
    put(ss, CH_stdzcyclecnt);
    put(ss, CH_stdzgo);

    double first;
    // STDZDIRECT picks which limit comes first. The flag is flipped here so that stdzOtherLimit
    // keeps the alternation going. For example, 1 starts at stdzimax, with stdzimin next.
    if (v->stdzdirect) {
        first = v->stdzimax;
        v->istdznext = v->stdzimin;
        v->stdzdirect = 0;
    } else {
        first = v->stdzimin;
        v->istdznext = v->stdzimax;
        v->stdzdirect = 1;
    }
    stdzSetpoint(ss, v, first);
    v->imove = v->ictrl;
    put(ss, CH_imove);

    get(ss, CH_istdztolmax);
    get(ss, CH_iact);
    // IACT is compared with the first limit just set. Within ISTDZTOLMAX, the counter goes from 1
    // to 2 and the setpoint moves straight to the other limit. With STDZCYCLENUM 1 (cyclemax 2),
    // that already makes stdzifinal the next value.
    v->idelta = std::fabs(v->iact - v->ictrlprev);
    if (v->idelta <= v->istdztolmax) {
        // Already at the first limit: it counts as reached.
        if (v->snldebug)
            vexaCtrlNote(ss, v, "At stdz cycle %f", double(v->stdzcyclecnt));
        v->stdzcyclecnt += 1;
        put(ss, CH_stdzcyclecnt);
        stdzSetpoint(ss, v, v->istdznext);
        v->imove = v->ictrl;
        put(ss, CH_imove);
        vexaCtrlWriteProgress(ss, v, v->progress + stdzShare(v));
        if (v->stdzcyclecnt == v->stdzcyclemax)
            v->istdznext = v->stdzifinal;
        else
            stdzOtherLimit(v);
    }
    get(ss, CH_rampTime);
    // The ramp delay of the first move is the supply's RAMPTIME.
    v->rampdelay = v->rampTime;
}

// Runs on each later pass. The setpoint written on the previous pass must have been reached within
// ISTDZTOLMAX; otherwise ICTRL goes to stdzifinal and the run ends with CS_ERROR.
void stdzLaterStep(SS_ID ss, Vars *v)
{
    get(ss, CH_istdztolmax);
    get(ss, CH_iact);
    v->idelta = std::fabs(v->iact - v->ictrlprev);
    vexaCtrlDebug(v, "\tidelta=%f  cycle=%ld\n", v->idelta, long(v->stdzcyclecnt));
    if (v->idelta > v->istdztolmax) {
        vexaCtrlNote(ss, v, "Out of tolerance; set to ifinal & abort");
        v->ictrl = v->stdzifinal;
        put(ss, CH_ictrl);
        v->ctrlstate = CS_ERROR;
        return;
    }

    v->stdzcyclecnt += 1;
    // STDZCYCLECNT is published only up to cyclemax + 1, the pass that sets stdzifinal. With
    // cyclemax 2 it stops at 3, and the internal count still reaches 4.
    if (v->stdzcyclecnt <= v->stdzcyclemax + 1)
        put(ss, CH_stdzcyclecnt);
    stdzSetpoint(ss, v, v->istdznext);
    // imove is the distance still to travel, from IACT to the new setpoint.
    v->idistance = std::fabs(v->iact - v->ictrl);
    v->imove = v->idistance;
    vexaCtrlWriteProgress(ss, v, v->progress + stdzShare(v));

    // Trace for cyclemax 2. Count 2 sets stdzifinal as next. Count 3 writes stdzifinal and matches
    // no branch. Count 4 (cyclemax + 2) confirms the final value, sets CS_DONE and PROGRESS 90,
    // and the next entry leaves through the ctrlstate row.
    const double count = v->stdzcyclecnt;
    if (count < v->stdzcyclemax) {
        stdzOtherLimit(v);
        put(ss, CH_imove);
    } else if (count == v->stdzcyclemax) {
        v->istdznext = v->stdzifinal;
        put(ss, CH_imove);
        get(ss, CH_rampTime);
        v->rampdelay = v->rampTime;
    } else if (count == v->stdzcyclemax + 2) {
        // The final current was reached.
        if (v->ctrlstate != CS_ERROR)
            v->ctrlstate = CS_DONE;
        vexaCtrlWriteProgress(ss, v, 90);
    }
}

void stdzStepEntry(SS_ID, USER_VAR *p)
{
    Vars *v = V(p);
    vexaCtrlDebug(v, "Entering vexaCtrl_stdz_get_set_current: ctrlstate=%s func=%s\n",
                  stateName(v), funcName(v));
    // Every standardize move settles before the next pass.
    v->doSettling = 1;
}

// The loop runs while ctrlstate stays CS_OK. A step that sets CS_DONE or CS_ERROR ends it on the
// next entry through the third row. The unconditioned last row picks the first or a later step by
// newRequest.
const seqWhen stdzStepRows[] = {
    {aborted, abortNoted, ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->unavail != 0); },
     [](SS_ID ss, USER_VAR *p) {
         V(p)->ctrlstate = CS_UNAVAIL;
         vexaCtrlNote(ss, V(p), "STDZ Aborted; device not available");
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->ctrlstate != CS_OK); }, nullptr,
     ST_vexaCtrl_done},
    {nullptr,
     [](SS_ID ss, USER_VAR *p) {
         // stdzFirstStep clears newRequest, so only one pass per request takes the first branch.
         if (V(p)->newRequest)
             stdzFirstStep(ss, V(p));
         else
             stdzLaterStep(ss, V(p));
     },
     ST_vexaCtrl_ramp_start_wait},
};

/* ======================================= degauss ======================================== */

void degaussEntry(SS_ID ss, USER_VAR *p)
{
    // Reads the waveform and both counts, then builds the three ramp rates used by each point's
    // approach. For example, DEGAUS_RAMPRATE 5 gives 5, 0.5 and 0.05.
    Vars *v = V(p);
    vexaCtrlDebug(v, "Entering vexaCtrl_degauss: ctrlstate=%s\n", stateName(v));
    get(ss, CH_degaus_nord);
    get(ss, CH_degaus_nord2);
    get(ss, CH_degaus_ictrl);
    v->degaus_didt[0] = v->degaus_ramprate;
    v->degaus_didt[1] = v->degaus_ramprate * 0.1;
    v->degaus_didt[2] = v->degaus_ramprate * 0.01;
    // Trim type 1 moves in one step, so only the first rate matters there.
    if (v->trimtype == 1)
        vexaCtrlDebug(v, "\tramp rate: %f\n", v->degaus_didt[0]);
    else
        vexaCtrlDebug(v, "\tramp rate: %f,%f,%f\n", v->degaus_didt[0], v->degaus_didt[1],
                      v->degaus_didt[2]);
}

// Prints every waveform slot with DEBUG on, then prepares the run. PROGRESS, i_cycle, BLIMITS,
// BCTRL_DISV and STDZGO are reset, and DEGAUSGO is processed.
void degaussStart(SS_ID ss, Vars *v)
{
    vexaCtrlDebug(v, "\tdegauss wf size=%ld  (%ld)\n", long(v->degaus_nord), long(v->degaus_nord2));
    for (epicsUInt32 i = 0; i < degaussWfSize; ++i)
        vexaCtrlDebug(v, "\t(%ld): %g\n", long(i), v->degaus_ictrl[i]);
    get(ss, CH_stdzok);
    get(ss, CH_degaus_ok);

    const epicsUInt32 points = degaussPoints(v);
    v->progress = 0;
    // Integer division: 9 points give 100/9 = 11 per point, and an empty waveform gives 2. The
    // 54-point cap keeps the quotient at 1 or more.
    v->progressinc = points ? double(100 / points) : 2;
    v->i_cycle = 0;
    v->blimits = 1;
    v->bctrl_disv = 0;
    v->stdzgo = 2;
    put(ss, CH_progress);
    put(ss, CH_bctrl_disv);
    put(ss, CH_blimits);
    put(ss, CH_degaus_go_proc);
    put(ss, CH_stdzgo);
    // A degauss destroys both the previous degauss and the standardization.
    if (v->degaus_ok) {
        v->degaus_ok = 0;
        put(ss, CH_degaus_ok);
    }
    if (v->stdzok) {
        v->stdzok = 0;
        put(ss, CH_stdzok);
    }
    // degaussEnd reports the elapsed time from this start.
    vexaCtrlTakeTime(&v->degaussStartTime);
}

// Checks run in order: abort, unavailable, ctrlstate not OK, disabled, then supply types 1 and 3,
// which refuse degauss. Since the disabled row catches DEGAUS_ENB 0, the last row always holds
// when it is reached.
const seqWhen degaussRows[] = {
    {aborted, abortReported, ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->unavail != 0); },
     [](SS_ID ss, USER_VAR *p) {
         Vars *v = V(p);
         vexaCtrlWriteState(ss, v, CS_UNAVAIL);
         vexaCtrlReport(ss, v, "DEGAUSS aborted, PS is %s and unavailable", onOff(v));
         vexaCtrlDebug(v, "\tDEGAUSS aborted, unavailable, PS is %s\n", onOff(v));
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->ctrlstate != CS_OK); }, nullptr,
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->degaus_enb == 0); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlWriteState(ss, V(p), CS_UNAVAIL);
         vexaCtrlReport(ss, V(p), "DEGAUSS aborted, function disabled");
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->psType == 1 || V(p)->psType == 3); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlWriteState(ss, V(p), CS_UNAVAIL);
         vexaCtrlReport(ss, V(p), "DEGAUSS aborted, function not allowed");
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->degaus_enb != 0); },
     [](SS_ID ss, USER_VAR *p) { degaussStart(ss, V(p)); }, ST_vexaCtrl_degauss_set_current},
};

void degaussPointEntry(SS_ID ss, USER_VAR *p)
{
    Vars *v = V(p);
    vexaCtrlDebug(v, "Entering vexaCtrl_degauss_set_current: ctrlstate=%s\n", stateName(v));
    v->doSettling = 0;
    v->disableSoftRamp = 0;
    vexaCtrlDebug(v, "\tdegaus_nord2=%ld  i_cycle=%ld\n", long(v->degaus_nord2), long(v->i_cycle));
    if (v->psType != 2)
        return;
    get(ss, CH_polarity_set);
    get(ss, CH_polarity);
    if (v->i_cycle < degaussPoints(v)) {
        const double next = v->degaus_ictrl[v->i_cycle];
        v->polarity_des = next < 0 ? 1 : next > 0 ? 0 : v->polarity_set;
        vexaCtrlDebug(v, "\tnext setpt=%f  last setpt=%f polarity state=%s  set=%s des=%s\n",
                      next, v->ictrl, polName(v, v->polarity), polName(v, v->polarity_set),
                      polName(v, v->polarity_des));
    }
}

// Takes point i_cycle and advances the index. For trim types other than 1 it builds three approach
// steps at 90%, 99% and 100%. For example, 10 gives 9, 9.9 and 10. itrimInd 0 makes degauss_trim
// start at the first step.
void degaussNextPoint(SS_ID ss, Vars *v)
{
    v->itrimInd = 0;
    v->trimtrycnt = 0;
    v->ictrl = v->degaus_ictrl[v->i_cycle];
    v->i_cycle += 1;
    // Any approach but the single move goes through the three steps of this point.
    if (v->trimtype != 1) {
        v->degaus_itrim[0] = v->ictrl * 0.9;
        v->degaus_itrim[1] = v->ictrl * 0.99;
        v->degaus_itrim[2] = v->ictrl;
    }
    vexaCtrlDebug(v, "\tNew setpt %g ps %s\n", v->ictrl, onOff(v));
    vexaCtrlWriteProgress(ss, v, v->progress + v->progressinc);
}

// Runs after the last point. The elapsed seconds go to the console and DEGAUS_TIME, DEGAUS_OK
// becomes 1 with a new time of day, and ctrlstate is CS_DONE. With on/off control, STATESETPT 0 is
// also written, the same command Turn Off sends.
void degaussEnd(SS_ID ss, Vars *v)
{
    v->nsecs = vexaCtrlSecondsSince(&v->degaussStartTime);
    printf("Degauss complete:  %g secs\n", v->nsecs);
    fflush(stdout);
    v->degaus_time = v->nsecs;
    put(ss, CH_degaus_time);
    v->ctrlstate = CS_DONE;
    v->degaus_ok = 1;
    if (v->onoffctrl) {
        v->statesetpt = 0;
        v->statmsg_onoff_sevr = 0;
    }
    vexaCtrlTimeOfDay(v->degaus_tod);
    put(ss, CH_degaus_tod);
    put(ss, CH_degaus_ok);
    if (v->onoffctrl) {
        put(ss, CH_statmsg_onoff_sevr);
        put(ss, CH_statesetpt);
    }
    put(ss, CH_ctrlstate);
}

// Rows in order: abort; any ctrlstate other than CS_OK ends the run as CS_DONE; a supply found off
// ends it as CS_ERROR; a point needing the other polarity goes to change_polarity; a remaining
// point goes to degauss_trim; otherwise the run ends.
const seqWhen degaussPointRows[] = {
    {aborted, abortReported, ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->ctrlstate != CS_OK); },
     [](SS_ID, USER_VAR *p) {
         V(p)->ctrlstate = CS_DONE;
         vexaCtrlDebug(V(p), "\tExiting, ctrlstate=%s\n", "Done");
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->psOn == 0 && !V(p)->polarity_chg); },
     [](SS_ID, USER_VAR *p) {
         Vars *v = V(p);
         v->ctrlstate = CS_ERROR;
         if (v->intlksumy)
             vexaCtrlDebug(v, "\t%s aborted; supply tripped\n", funcName(v));
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) {
         const Vars *v = V(p);
         return seqBool(v->psType == 2 && v->i_cycle < degaussPoints(v) &&
                        v->polarity_des != v->polarity_set);
     },
     [](SS_ID ss, USER_VAR *p) {
         Vars *v = V(p);
         // polarity_chg keeps the turn on and turn off states on the change path. polarity_chk
         // restarts at 0 so that turnOnCheck's limits apply to this change alone.
         v->polarity_chg = 1;
         // Each change counts its own failed checks.
         v->polarity_chk = 0;
         vexaCtrlWriteState(ss, v, CS_CHGPOLARITY);
     },
     ST_vexaCtrl_change_polarity},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->i_cycle < degaussPoints(V(p))); },
     [](SS_ID ss, USER_VAR *p) { degaussNextPoint(ss, V(p)); }, ST_vexaCtrl_degauss_trim},
    {nullptr, [](SS_ID ss, USER_VAR *p) { degaussEnd(ss, V(p)); }, ST_vexaCtrl_done},
};

void degaussStepEntry(SS_ID, USER_VAR *p)
{
    vexaCtrlDebug(V(p), "Entering vexaCtrl_degauss_trim: ctrlstate=%s\n", stateName(V(p)));
}

// Trim type 1 makes one move at DEGAUS_RAMPRATE and then settles. For example, ictrl 10, IACT 2
// and rate 4 give a delay of 2 s. With a type 2 supply and TRIMDELAYPCT 25, that becomes 2.5 s.
void degaussSingleMove(SS_ID ss, Vars *v)
{
    get(ss, CH_iact);
    v->iramprate = v->degaus_ramprate;
    put(ss, CH_iramprate);
    v->iactprev = v->iact;
    v->doSettling = 1;
    v->idistance = std::fabs(v->ictrl - v->iact);
    v->rampdelay = v->idistance / v->iramprate;
    if (v->psType == 2 && v->trimdelaypct > 0)
        v->rampdelay *= 1 + v->trimdelaypct / 100;
    put(ss, CH_ictrl);
    vexaCtrlDebug(v, "\tSet ictrl=%f  iramprate=%f rampdelay=%f sec distance=%f\n", v->ictrl,
                  v->iramprate, v->rampdelay, v->idistance);
}

// Takes approach step itrimInd (0 to 2) at its rate, slower each step. Only the last step (index
// 2) settles. ICTRL is not written here; the step moves on to vexaCtrl_softramp with this value.
void degaussApproachStep(SS_ID ss, Vars *v)
{
    v->doSettling = v->itrimInd == 2;
    v->ictrl = v->degaus_itrim[v->itrimInd];
    v->iramprate = v->degaus_didt[v->itrimInd];
    v->itrimInd += 1;
    put(ss, CH_iramprate);
    vexaCtrlDebug(v, "\t(%d):ictrl=%f\n", int(v->itrimInd), v->ictrl);
}

// Trim type 1 always takes the single move. Otherwise, steps are taken while itrimInd ≤ 2, and
// once it is 3 neither row holds.
const seqWhen degaussStepRows[] = {
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->trimtype == 1); },
     [](SS_ID ss, USER_VAR *p) { degaussSingleMove(ss, V(p)); }, ST_vexaCtrl_ramp_start_wait},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->itrimInd <= 2); },
     [](SS_ID ss, USER_VAR *p) { degaussApproachStep(ss, V(p)); }, ST_vexaCtrl_softramp},
};

/* ====================================== turn on ========================================= */

void turnOnEntry(SS_ID ss, USER_VAR *p)
{
    // Records the on delay and whether the supply was on at entry. Only a Turn On request resets
    // TURNEDOFF and the polarity bookkeeping, aiming for Normal (0). Inside a polarity change, the
    // fields degauss set are kept.
    Vars *v = V(p);
    vexaCtrlDebug(v, "Entering vexaCtrl_turn_on: ctrlstate=%s polarity chg=%s\n", stateName(v),
                  v->polarity_chg ? "Yes" : "No");
    v->on_delay = v->psOn_delay;
    v->psOnAtEntry = v->psOn;
    if (v->func != FUNC_TURNON)
        return;
    v->turnedOff = 0;
    put(ss, CH_turnedOff);
    v->polarity_des = 0;
    v->polarity_chg = 0;
    v->polarity_chk = 0;
    // A switch supply in Reverse is refused while on. While off, it is turned on through the
    // change path so the switch ends in Normal.
    if (v->psType == 2 && v->polarity != 0) {
        if (v->psOn)
            vexaCtrlWriteState(ss, v, CS_ERROR);  // on, in Reverse
        else
            v->polarity_chg = 1;  // the switch goes to Normal while switching on
    }
}

// For a switch supply, POLARITY_SET is written before STATESETPT 1, so the switch position is
// commanded ahead of switching on. The on timer starts and ctrlstate becomes CS_ONWAIT.
void turnOnCommand(SS_ID ss, Vars *v)
{
    if (v->psType == 2) {
        v->polarity_set = epicsInt16(v->polarity_des);
        put(ss, CH_polarity_set);
        vexaCtrlDebug(v, "\tTurning On %s polarity - ctrlstate=%s\n", polName(v, v->polarity_des),
                      stateName(v));
    } else {
        vexaCtrlDebug(v, "\tTurning On Supply, ctrlstate=%s rampstate=%s\n", stateName(v),
                      rampName(v));
    }
    vexaCtrlTakeTime(&v->onStartTime);
    v->ctrlstate = CS_ONWAIT;
    v->statesetpt = 1;
    put(ss, CH_statesetpt);
    put(ss, CH_ctrlstate);
}

// Runs each time the on delay expires in CS_ONWAIT. On with the wrong polarity during a change,
// the third such check gives CS_ERROR. Still off, the fifth check gives CS_TIMEOUT. Both share
// polarity_chk, and until a limit is hit ctrlstate stays CS_ONWAIT.
void turnOnCheck(Vars *v)
{
    const double secs = vexaCtrlSecondsSince(&v->onStartTime);
    if (v->psOn) {
        if (v->polarity_chg && long(v->polarity) != v->polarity_des) {
            v->polarity_chk += 1;
            if (v->polarity_chk > 2)
                v->ctrlstate = CS_ERROR;
            vexaCtrlDebug(v, "\tTurn On %s failed, supply on in %s polarity chk=%d\n",
                          polName(v, v->polarity_set), polName(v, v->polarity),
                          int(v->polarity_chk));
        } else {
            v->ctrlstate = CS_DONE;
            if (v->polarity_chg)
                vexaCtrlDebug(v, "\tTurn On %s successful, after %g sec\n",
                              polName(v, v->polarity_des), secs);
            else
                vexaCtrlDebug(v, "\tTurn On successful, after %g sec\n", secs);
        }
    } else {
        v->polarity_chk += 1;
        if (v->polarity_chk >= 5) {
            v->ctrlstate = CS_TIMEOUT;
            vexaCtrlDebug(v, "\ttimeout after %g sec\n", secs);
        }
    }
}

/* Turn On of a supply with a reversing switch, with the supply on. */
void turnOnSwitchDone(SS_ID ss, Vars *v)
{
    // The switch position is taken fresh: it must be the one wanted even when the supply
    // just came on.
    get(ss, CH_polarity);
    // If the supply came on in this state with the wanted polarity, the turn on is done. If it is
    // on in the wrong polarity, it is commanded off, the switch is set to the wanted position and
    // the result is CS_ERROR. Otherwise it was already on in Normal.
    if (v->psOn != v->psOnAtEntry && long(v->polarity) == v->polarity_des) {
        v->ctrlstate = CS_DONE;
        vexaCtrlDebug(v, "\tTurn On %s completed successfully\n", polName(v, v->polarity_des));
    } else if (long(v->polarity) != v->polarity_des) {
        vexaCtrlDebug(v, "\tTurn On error, Supply On in Reverse, Turning Off!");
        v->statesetpt = 0;
        v->polarity_set = epicsInt16(v->polarity_des);
        put(ss, CH_statesetpt);
        put(ss, CH_polarity_set);
        v->ctrlstate = CS_ERROR;
    } else {
        vexaCtrlDebug(v, "\tNothing done, supply already on in Normal");
        v->ctrlstate = CS_DONE;
    }
}

// Delay 0 is armed with on_delay, and the CS_ONWAIT row tests it through seq_delay.
void turnOnDelays(SS_ID ss, USER_VAR *p) { seq_delayInit(ss, 0, V(p)->on_delay); }

// A change of supply state (psOn event flag) clears the flag and re-enters this state, so the rows
// are tried again against the new STATE. Row order decides what happens: refusal, then command,
// then check, then completion.
const seqWhen turnOnRows[] = {
    {aborted,
     [](SS_ID ss, USER_VAR *p) {
         abortReported(ss, p);
         vexaCtrlDebug(V(p), "\tfunction aborted, ctrlstate=%s\n", stateName(V(p)));
     },
     ST_vexaCtrl_done},
    {[](SS_ID ss, USER_VAR *) { return seq_efTest(ss, vexaCtrl_psOn_ef); },
     [](SS_ID ss, USER_VAR *p) {
         Vars *v = V(p);
         seq_efClear(ss, vexaCtrl_psOn_ef);
         vexaCtrlDebug(v, "\tSupply %s, polarity=%s ctrlstate=%s  rampstate=%s (psOn_ef)\n",
                       onOff(v), polName(v, v->polarity), stateName(v), rampName(v));
     },
     ST_vexaCtrl_turn_on},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->outOfService != 0); },
     [](SS_ID ss, USER_VAR *p) {
         V(p)->ctrlstate = CS_UNAVAIL;
         vexaCtrlReport(ss, V(p), "Turn On aborted, Out-of-Service");
         vexaCtrlDebug(V(p), "\taborted magnet is out-of-service");
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->onoffctrl == 0); },
     [](SS_ID ss, USER_VAR *p) {
         V(p)->ctrlstate = CS_UNAVAIL;
         vexaCtrlReport(ss, V(p), "Turn On aborted, no digital ctrl");
         vexaCtrlDebug(V(p), "\taborted, no digital control");
     },
     ST_vexaCtrl_done},
    // A turn on that has failed is not commanded again: it ends below.
    {[](SS_ID, USER_VAR *p) {
         const Vars *v = V(p);
         return seqBool(v->psOn == 0 && v->ctrlstate != CS_ONWAIT &&
                        v->ctrlstate != CS_TIMEOUT && v->ctrlstate != CS_ERROR &&
                        (v->polarity_chg || v->func == FUNC_TURNON));
     },
     [](SS_ID ss, USER_VAR *p) { turnOnCommand(ss, V(p)); }, ST_vexaCtrl_turn_on},
    {[](SS_ID ss, USER_VAR *p) {
         return seqBool(V(p)->ctrlstate == CS_ONWAIT && seq_delay(ss, 0));
     },
     [](SS_ID, USER_VAR *p) { turnOnCheck(V(p)); }, ST_vexaCtrl_turn_on},
    {[](SS_ID, USER_VAR *p) {
         const Vars *v = V(p);
         // This row matches both a supply already on and one that has just come on before the
         // delay row fired. Either way, a supply without a switch ends as CS_DONE.
         return seqBool(v->psOn && v->func == FUNC_TURNON && v->psType != 2);
     },
     [](SS_ID, USER_VAR *p) {
         V(p)->ctrlstate = CS_DONE;
         vexaCtrlDebug(V(p), "\tNothing done, supply already on");
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) {
         const Vars *v = V(p);
         return seqBool(v->psOn && v->func == FUNC_TURNON && v->psType == 2);
     },
     [](SS_ID ss, USER_VAR *p) { turnOnSwitchDone(ss, V(p)); }, ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) {
         return seqBool(V(p)->ctrlstate == CS_TIMEOUT || V(p)->ctrlstate == CS_ERROR);
     },
     [](SS_ID, USER_VAR *p) {
         Vars *v = V(p);
         vexaCtrlDebug(v, "\tTurn On failed after, supply %s in %s ctrlstate=%s\n", onOff(v),
                       polName(v, v->polarity), stateName(v));
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) {
         // When a change of polarity succeeds, control goes back to change_polarity. A switch
         // readback different from POLARITY_SET turns the result into CS_ERROR, and CTRLSTATE is
         // written either way.
         return seqBool(V(p)->ctrlstate == CS_DONE && V(p)->polarity_chg);
     },
     [](SS_ID ss, USER_VAR *p) {
         Vars *v = V(p);
         if (long(v->polarity) != v->polarity_set)
             v->ctrlstate = CS_ERROR;
         put(ss, CH_ctrlstate);
     },
     ST_vexaCtrl_change_polarity},
};

/* ====================================== turn off ======================================== */

void turnOffEntry(SS_ID, USER_VAR *p)
{
    // Starts the off timer and clears the settle and set flags and the ramp delay. off_delay
    // bounds each wait for the supply to go off.
    Vars *v = V(p);
    vexaCtrlDebug(v, "Entering vexaCtrl_turn_off: ctrlstate=%s rampstate=%s\n", stateName(v),
                  rampName(v));
    vexaCtrlTakeTime(&v->offStartTime);
    v->doSettling = 0;
    v->doset = 0;
    v->rampdelay = 0;
    v->off_delay = v->psOff_delay;
    vexaCtrlDebug(v, "\tSupply is %s: doset=%d ramp delay=%f  off delay=%f\n", onOff(v),
                  int(v->doset), v->rampdelay, v->off_delay);
}

// Delay 0 is armed with off_delay for the CS_OFFWAIT row.
void turnOffDelays(SS_ID ss, USER_VAR *p) { seq_delayInit(ss, 0, V(p)->off_delay); }

// ICTRL is written to 0 before STATESETPT 0. After CS_OFFWAIT, ctrlstate returns to CS_OK and the
// state re-enters. A supply still on is then commanded off again, and one now off ends the request
// or returns to the polarity change.
const seqWhen turnOffRows[] = {
    {aborted,
     [](SS_ID ss, USER_VAR *p) {
         abortReported(ss, p);
         vexaCtrlDebug(V(p), "\tfunction aborted by user");
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->onoffctrl && V(p)->outOfService); },
     [](SS_ID ss, USER_VAR *p) {
         V(p)->ctrlstate = CS_ERROR;
         vexaCtrlReport(ss, V(p), "%s aborted; Out-of-Service", funcName(V(p)));
         vexaCtrlDebug(V(p), "\tTurn Off aborted, Out-of-Service");
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->onoffctrl == 0); },
     [](SS_ID ss, USER_VAR *p) {
         V(p)->ctrlstate = CS_ERROR;
         vexaCtrlDebug(V(p), "\tTurn Off aborted, no on/off control");
         vexaCtrlReport(ss, V(p), "%s Error; no digital ctrl", funcName(V(p)));
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->psOn == 0 && V(p)->polarity_chg); },
     [](SS_ID, USER_VAR *p) {
         V(p)->ctrlstate = CS_OK;
         vexaCtrlDebug(V(p), "\tTurn Off Successful, return to chg polarity, ctrlstate=%s\n",
                       stateName(V(p)));
     },
     ST_vexaCtrl_change_polarity},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->psOn == 0 && V(p)->func == FUNC_TURNOFF); },
     [](SS_ID ss, USER_VAR *p) {
         Vars *v = V(p);
         v->ctrlstate = CS_DONE;
         v->turnedOff = 1;
         put(ss, CH_turnedOff);
         vexaCtrlDebug(v, "\tTurn Off Successful, ctrlstate=%s\n", stateName(v));
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->psOn && V(p)->ctrlstate == CS_OK); },
     [](SS_ID ss, USER_VAR *p) {
         Vars *v = V(p);
         vexaCtrlDebug(v, "\tTurning off supply, ctrlstate=%s\n", stateName(v));
         vexaCtrlTakeTime(&v->offStartTime);
         v->ctrlstate = CS_OFFWAIT;
         v->statesetpt = 0;
         v->ictrl = 0;
         put(ss, CH_ictrl);
         put(ss, CH_statesetpt);
         put(ss, CH_ctrlstate);
     },
     ST_vexaCtrl_turn_off},
    {[](SS_ID ss, USER_VAR *) { return seq_efTest(ss, vexaCtrl_psOn_ef); },
     [](SS_ID ss, USER_VAR *p) {
         Vars *v = V(p);
         seq_efClear(ss, vexaCtrl_psOn_ef);
         vexaCtrlDebug(v, "\tPower Supply %s", onOff(v));
         vexaCtrlDebug(v, "\tSupply %s after %f secs, ctrlstate=%s", onOff(v),
                       vexaCtrlSecondsSince(&v->offStartTime), stateName(v));
     },
     ST_vexaCtrl_turn_off},
    {[](SS_ID ss, USER_VAR *p) {
         // The wait ends early once STATE reads off, or else when the off delay expires.
         return seqBool(V(p)->ctrlstate == CS_OFFWAIT && (V(p)->psOn == 0 || seq_delay(ss, 0)));
     },
     [](SS_ID, USER_VAR *p) {
         Vars *v = V(p);
         v->ctrlstate = CS_OK;
         vexaCtrlDebug(v, "\tSupply %s after %f sec, ctrlstate=%s\n", onOff(v),
                       vexaCtrlSecondsSince(&v->offStartTime), stateName(v));
     },
     ST_vexaCtrl_turn_off},
};

/* =================================== change polarity ==================================== */

void changePolarityEntry(SS_ID ss, USER_VAR *p)
{
    // CS_CHGPOLARITY becomes CS_OK, because the rows below treat anything other than CS_OK or
    // CS_DONE as an error.
    Vars *v = V(p);
    get(ss, CH_rampstate);
    vexaCtrlDebug(v, "Entering vexaCtrl_change_polarity: ctrlstate=%s rampstate=%s\n",
                  stateName(v), rampName(v));
    if (v->ctrlstate == CS_CHGPOLARITY)
        v->ctrlstate = CS_OK;
    v->doSettling = 0;
    v->doset = 0;
    v->rampdelay = 0;
}

// A degauss polarity change runs as follows. Here, the supply is on with the wrong switch setting,
// so it goes to turn_off. There, it goes off and comes back here. Here, off, so it goes to
// turn_on, which writes POLARITY_SET and STATESETPT 1 and then reaches CS_DONE. Back here, the
// readback matches, so polarity_chg is cleared and control goes to degauss_set_current.
const seqWhen changePolarityRows[] = {
    {aborted,
     [](SS_ID ss, USER_VAR *p) {
         abortReported(ss, p);
         vexaCtrlDebug(V(p), "\tfunction aborted, ctrlstate=%s\n", stateName(V(p)));
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) {
         return seqBool(V(p)->ctrlstate != CS_OK && V(p)->ctrlstate != CS_DONE);
     },
     [](SS_ID, USER_VAR *p) { vexaCtrlDebug(V(p), "\nError ctrlstate=%s\n", stateName(V(p))); },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) {
         const Vars *v = V(p);
         return seqBool(v->psOn && v->polarity_set != v->polarity_des && v->polarity_chg);
     },
     [](SS_ID, USER_VAR *p) {
         vexaCtrlDebug(V(p), "\tTurning off supply to change to %s polarity\n",
                       polName(V(p), V(p)->polarity_des));
     },
     ST_vexaCtrl_turn_off},
    {[](SS_ID, USER_VAR *p) { return seqBool(V(p)->psOn == 0 && V(p)->polarity_chg); },
     [](SS_ID, USER_VAR *p) {
         vexaCtrlDebug(V(p), "\tTurning on %s polarity\n", polName(V(p), V(p)->polarity_des));
     },
     ST_vexaCtrl_turn_on},
    {[](SS_ID, USER_VAR *p) {
         const Vars *v = V(p);
         return seqBool(v->psOn && long(v->polarity) == v->polarity_set &&
                        v->ctrlstate == CS_DONE);
     },
     [](SS_ID, USER_VAR *p) {
         V(p)->ctrlstate = CS_OK;
         V(p)->polarity_chg = 0;
     },
     ST_vexaCtrl_degauss_set_current},
};

// Fills a state record with its name, entry function, optional delay function and rows. numWhen
// comes from the array size, so a table's row count always matches its definition. Other fields
// are value-initialized.
template <size_t N>
seqState makeState(const char *name, ENTRY_FUNC entry, const seqWhen (&rows)[N],
                   DELAY_FUNC delays = nullptr)
{
    seqState s{};
    s.stateName = name;
    s.entryFunc = entry;
    s.delayFunc = delays;
    s.pWhen = rows;
    s.numWhen = N;
    return s;
}

} // namespace

extern "C" {

// Each accessor returns its state by value. The row tables are namespace-scope constants, so the
// pointers stored in the returned records stay valid for the life of the program.
seqState vexaCtrl_stdz_state(void) { return makeState("vexaCtrl_stdz", stdzEntry, stdzRows); }
seqState vexaCtrl_stdz_get_set_current_state(void)
{
    return makeState("vexaCtrl_stdz_get_set_current", stdzStepEntry, stdzStepRows);
}
seqState vexaCtrl_degauss_state(void)
{
    return makeState("vexaCtrl_degauss", degaussEntry, degaussRows);
}
seqState vexaCtrl_degauss_set_current_state(void)
{
    return makeState("vexaCtrl_degauss_set_current", degaussPointEntry, degaussPointRows);
}
seqState vexaCtrl_degauss_trim_state(void)
{
    return makeState("vexaCtrl_degauss_trim", degaussStepEntry, degaussStepRows);
}
seqState vexaCtrl_turn_on_state(void)
{
    return makeState("vexaCtrl_turn_on", turnOnEntry, turnOnRows, turnOnDelays);
}
seqState vexaCtrl_turn_off_state(void)
{
    return makeState("vexaCtrl_turn_off", turnOffEntry, turnOffRows, turnOffDelays);
}
seqState vexaCtrl_change_polarity_state(void)
{
    return makeState("vexaCtrl_change_polarity", changePolarityEntry, changePolarityRows);
}

} // extern "C"
