/* vexaCtrl: the program table, the channels, the reporting helpers and the states of
 * dispatch, completion, feedback, trim, perturb, ramping and settling. */
#include "vexaCtrl.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "epicsExport.h"
#include "errlog.h"

namespace {

#define V vexaCtrlV(p)

// ---------------------------------------------------------------------------------------
// channels

seqChan channels[] = {
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CTRLSTATE", ctrlstate, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CTRL", ctrlSet, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CTRL.OMSL", ctrl_omsl, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CTRL.RVAL", ctrl, "unsigned long", vexaCtrl_ctrl_ef, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:FUNC", funcSet, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:UNAVAIL", unavail, "short", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:ABORT.RVAL", abort, "short", vexaCtrl_abort_ef, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:OUTOFSERVICE", outOfService, "short", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:PTRBDISABLE.RVAL", ptrbdisable, "unsigned long", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:TRIMDISABLE.RVAL", trimdisable, "unsigned long", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBDISABLE.RVAL", calbdisable, "unsigned long", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZDISABLE.RVAL", stdzdisable, "unsigned long", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEGAUSENABLE.RVAL", degaus_enb, "unsigned long", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:ONOFFCTRL", onoffctrl, "short", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:NOANLGCTRL", noanlgctrl, "short", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:FBCK", fbck, "short", vexaCtrl_fbck_ef, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:QEB", qeb, "short", vexaCtrl_qeb_ef, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:FBCKENABLE", fbckenable, "short", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:IDES", ides, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:IACT", iact, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:IDELTAS.I", itolmax, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:IRAMPRATE", iramprate, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:ICTRL", ictrl, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:ISETPT", isetpt, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:IDIFF", abs_idiff, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:IDIFF", idiff, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:IRANGE", irange, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:IADJUST.RVAL", iadjust, "unsigned long", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:IDIRECT.PROC", idirect_proc, "unsigned char", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:BDES", bdes, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:BCON", bcon, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:BACT", bact, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:BDELTAS.M", outOfTol, "long", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:BDES.DISV", bdes_disv, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:BLIMITS", blimits, "long", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:BCTRL", bctrl, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:BCTRLGO.DISV", bctrlgo_disv, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:BCTRL.OMSL", bctrl_omsl, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:BCTRL.DISV", bctrl_disv, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:BDESSAVE", bdessave, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:BDESPREVTRIM", bdesprevtrim, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:TRIMBTOL", btol, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:BADIFF", abs_bdiff, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:RESET", reset, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:INTLKSUMY", intlksumy, "short", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:PSTYPE.RVAL", psType, "unsigned long", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:REVSWSTATE.RVAL", polarity, "unsigned long", vexaCtrl_polarity_ef, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:REVSWSET", polarity_set, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:TURNEDOFF", turnedOff, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STATESETPT", statesetpt, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STATE", psOn, "short", vexaCtrl_psOn_ef, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:PSONDLY", psOn_delay, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:PSOFFDLY", psOff_delay, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:RAMPDONE", rampDone, "short", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:RAMPSTATE", rampstate, "short", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:RAMPSTARTDLY", rampStart_delay, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:RAMPTIME", rampTime, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:RAMPTIME_LEFT", rampTimeLeft, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:IMOVE", imove, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:SOFTRAMP", softramp, "short", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:SOFTSTEPTIME", softsteptime, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:TRIMRAMPRATE", trimramprate, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:TRIMTYPE", trimtype, "short", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:TRIMMAXNUM", trimmaxnum, "long", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:TRIMSETL", trim_setl, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:TRIMTOD", trimtod, "string", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:TRIMDLYPCT", trimdelaypct, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:TRIMTRYCNT", trimtrycnt, "long", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:TRIMOK", trimok, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:TRIMRAMPDLY", trimrampdelay, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:TRIMSTEPMIN", trimstepmin, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZMAINPS", stdzMainPs, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZPS.RVAL", stdzPsOff, "unsigned long", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZOK", stdzok, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZTOD", stdztod, "string", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZLOSTTOD", stdzlosttod, "string", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZGO", stdzgo, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZDIRECT.RVAL", stdzdirect, "unsigned long", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZCYCLENUM", stdzcyclenum, "long", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZCYCLECNT", stdzcyclecnt, "long", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZIMIN", stdzimin, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZIMAX", stdzimax, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZIFINAL", stdzifinal, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZWF", stdz_ictrl, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZWF.NORD", stdz_nord, "unsigned long", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZMINIDLY", stdzminiDelay, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZMINISETPT", stdzminisetpt, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZMINISETPT.PROC", stdzminisetpt_proc, "unsigned char", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZITOLR", stdzitolr, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STDZITOL", stdzitol, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:IDELTAS.VAL", istdztolmax, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBOK", calbok, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBTOD", calbtod, "string", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBSTATE", calbstate, "unsigned short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALCDAC.A", i2vslope, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DACSLOPE", dacslope, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DACOFFSET", dacoffset, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBSLOPE", calbslope, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBOFFSET", calbintercept, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBGOODFIT", calbgoodfit, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBWAITTIME", calbwaittime, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBIMAX", calbimax, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBIMIN", calbimin, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBIFINAL", calbifinal, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBIDELTA", calbidelta, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBSTEPNUM", calbstepnum, "long", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBLIMITS.VALA", calb_intol, "unsigned long", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBLIMITS.VALB", calb_iratio, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBLIMITS.VALC", calb_itol_offset, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBLIMITS.VALD", calb_itol_slope, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBIMULT", calb_imult, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBUSEDEFAULT", calb_use_default, "unsigned short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBFITLSQ.PROC", calb_LinSqFit_proc, "unsigned char", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBFITLSQ.VALA", calb_LinSqFit_offset, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBFITLSQ.VALB", calb_LinSqFit_slope, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBFITLSQ.VALC", calb_LinSqFit_r, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALCDAC.PROC", calcdac_proc, "unsigned char", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALCDAC", calcdac, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DAC", dacval, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DAC.OMSL", dacval_omsl, "unsigned short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DACWF", dacwf, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBYWF", calbywf, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBIACTWF", calbiactwf, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALBICTRLWF", calbictrlwf, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:CALCDACWF", calcdacwf, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEGAUSGO.PROC", degaus_go_proc, "unsigned char", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEGAUSTOD", degaus_tod, "string", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEGAUSLOSTTOD", degaus_losttod, "string", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEGAUSOK", degaus_ok, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEGAUSOK.ZSV", degaus_ok_sevr, "short", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEGAUSTIME", degaus_time, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEGAUSRAMPRATE", degaus_ramprate, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEGAUSSETL", degaus_setl, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEGAUSBLIMIT", degaus_blimit, "double", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEGAUSWF", degaus_ictrl, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEGAUSWF.NORD", degaus_nord, "unsigned long", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEGAUSSUB.VALB", degaus_nord2, "unsigned long", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:PROGRESS", progress, "double", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:SNLSTATMSG", snlstatmsg, "string", NOEVFLAG, 0),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:DEBUG", snldebug, "short", NOEVFLAG, 1),
    SEQ_CHAN(vexaCtrlVars, "{DEV}:STATMSG.FRSV", statmsg_onoff_sevr, "short", NOEVFLAG, 0),
};
// The build stops here if a channel is added to or dropped from the table without changing
// VEXA_CTRL_NUM_CHANS. The same count is handed to the program as its number of channels, so the
// two can never disagree.
static_assert(sizeof channels / sizeof channels[0] == VEXA_CTRL_NUM_CHANS);

// This table is indexed by the func code. initialBlock copies it into func_c, and vexaCtrlFuncName
// bounds the lookup by 16. So code 2 reads "Trim", while 16 or a negative code read "Unknown".
const char *const funcNames[16] = {
    "Ready",   "Unused",  "Trim",     "Calb",      "Stdz",      "Degauss",
    "Perturb", "DAC Zero", "Reset",   "Turn On",   "Turn Off",  "Save BDES",
    "Load BDES", "Undo BDES", "Fbck", "BCON to BDES"};
// This table is indexed by ctrlstate and bounded by 21 in vexaCtrlStatusName. Codes 0 to 20 all
// have names, so 20 reads "OK", and 0 reads "Done" once exitDone has cleared the status.
const char *const statusNames[21] = {
    "Done",       "Ramping",    "Waiting",    "Mini-Stdz",       "Unavailable",
    "Ramp Timeout", "Error",    "Timeout",    "Abort",           "Disabled",
    "Feedback",   "Settling",   "Change Polarity", "Tripped",    "Off Wait",
    "On Wait",    "Invalid-16", "Invalid-17", "Invalid-18",      "Invalid-19",
    "OK"};
// This table is indexed by the REVSWSTATE raw value and bounded by 4, so a raw value of 4 or more
// reads "Unknown".
const char *const polarityNames[4] = {"Normal", "Reverse", "Moving", "Invalid"};
// This table is indexed by RAMPSTATE: 0 is "Not Ramping" and 1 is "Ramping". Any other value reads
// "Unknown" through vexaCtrlRampName.
const char *const rampNames[2] = {"Not Ramping", "Ramping"};

// The initial block: all zero but the code tables.
vexaCtrlVars *initialBlock()
{
    // This function-local static is set up by a lambda, so the block is allocated and filled only
    // on the first call. Later calls return the same pointer. The block is given to the program as
    // its initial variable values, which is why the name tables are the only fields set in it.
    static vexaCtrlVars *block = [] {
        auto *b = new vexaCtrlVars{};
        std::copy(std::begin(funcNames), std::end(funcNames), b->func_c);
        std::copy(std::begin(statusNames), std::end(statusNames), b->status_c);
        std::copy(std::begin(polarityNames), std::end(polarityNames), b->polarity_c);
        std::copy(std::begin(rampNames), std::end(rampNames), b->ramp_c);
        return b;
    }();
    return block;
}

// The result is "Unknown" for a negative code, a code equal to or past size, or a null slot, so
// any status or function code, even a garbage one, still prints. For example, lookup(status_c, 21,
// 21) gives "Unknown".
const char *lookup(const char *const *table, long size, long code)
{
    return code >= 0 && code < size && table[code] ? table[code] : "Unknown";
}

// Every put goes out through vexaCtrlPut with the DEFAULT mode. Every get goes through vexaCtrlGet
// with SYNC, so the block holds the channel's value once the get returns, and the line after a get
// can use it.
void put(SS_ID ss, vexaCtrlChannel ch) { vexaCtrlPut(ss, ch); }
void get(SS_ID ss, vexaCtrlChannel ch) { vexaCtrlGet(ss, ch); }

// There are three levels of output. A report goes to SNLSTATMSG and to the error log. A note goes
// to SNLSTATMSG only. A log goes to the error log only. All three also print on stdout while DEBUG
// is set.
enum class Say { report, note, log };

// The text is formatted once into msg and then sent to each destination by level. The device
// prefix and newline are added only to the logged line and cmmsg, so the status record shows the
// bare message.
void say(SS_ID ss, vexaCtrlVars *v, Say how, const char *fmt, va_list ap)
{
    // vsnprintf is bounded by the size of msg, so a longer message is cut rather than written past
    // the field. The status record then takes at most its first 39 characters.
    vsnprintf(v->msg, sizeof v->msg, fmt, ap);
    if (how != Say::log) {
        // The record holds 40 characters with the terminator.
        snprintf(v->snlstatmsg, sizeof v->snlstatmsg, "%.39s", v->msg);
        // The status record is written for report and note but not for log. A log therefore leaves
        // the operator's last status text in place.
        put(ss, CH_snlstatmsg);
    }
    const std::string line = std::string(v->device_c) + " " + v->msg + "\n";
    // cmmsg keeps the last full line, with the device prefix and newline, whatever the level, so
    // it always mirrors the most recent message.
    snprintf(v->cmmsg, sizeof v->cmmsg, "%s", line.c_str());
    if (how != Say::note)
        errlogPrintf("%s", line.c_str());
    // The debug echo also covers notes. Notes never reach the error log, so stdout is the only
    // place they appear outside the status record.
    if (v->snldebug) {
        fputs(line.c_str(), stdout);
        fflush(stdout);
    }
}

bool debugOn(const vexaCtrlVars *v) { return v->snldebug != 0; }

// Ramp delay of a trim step or the mini-standardize move: distance over rate, never below
// 0.5 s (nor a rate of 0.1 A/s and less), plus the TRIMDLYPCT margin.
void trimRampDelay(SS_ID ss, vexaCtrlVars *v)
{
    // Example: an idistance of 10 A at an iramprate of 2 A/s gives 5 s. With TRIMDLYPCT at 20, the
    // delay becomes 5 × 1.2 = 6 s. A rate of 0.1 A/s or less, including 0, skips the division and
    // starts from 0.5 s.
    double d = v->iramprate > 0.1 ? v->idistance / v->iramprate : 0.5;
    // A quotient of 0.1 s or less, or a NaN quotient, is replaced by 0.5 s before the margin is
    // added.
    if (!(d > 0.1))
        d = 0.5;
    v->trimrampdelay = d * (1 + v->trimdelaypct / 100);
    put(ss, CH_trimrampdelay);
    // rampdelay is what the ramp_wait state's delay function loads. This assignment therefore sets
    // how long ramp_wait waits before moving on to settling.
    v->rampdelay = v->trimrampdelay;
}

// This is true when ctrlstate equals either a or b. The wait states use it to check whether Error
// or Done has already been reached.
bool isFuncState(const vexaCtrlVars *v, int a, int b) { return v->ctrlstate == a || v->ctrlstate == b; }

// ---------------------------------------------------------------------------------------
// vexaCtrl_init

const seqWhen initRows[] = {
    {nullptr,
     [](SS_ID ss, USER_VAR *p) {
         // This row has no condition, so it runs once at start and always goes on to request_wait.
         vexaCtrlVars *v = V;
         // Either macro may be missing. A null value becomes an empty string, so device_c and NAME
         // are always terminated strings.
         const char *dev = seq_macValueGet(ss, "DEV");
         const char *name = seq_macValueGet(ss, "name");
         snprintf(v->device_c, sizeof v->device_c, "%s", dev ? dev : "");
         snprintf(v->NAME, sizeof v->NAME, "%s", name ? name : "");
         // The channels carry the whole prefix; only the program's own copies are cut.
         if (dev && strlen(dev) >= sizeof v->device_c)
             errlogPrintf("vexaCtrl %s: DEV \"%s\" is longer than %zu characters; messages "
                          "name the device \"%s\"\n",
                          v->NAME, dev, sizeof v->device_c - 1, v->device_c);
         printf("\n%s: SNL program started\n", v->NAME);
         fflush(stdout);
         // Each .PROC variable is set to 1 here, so each later put of it processes its record;
         // IDIRECT, STDZMINISETPT, DEGAUSGO and CALCDAC are triggered this way.
         v->idirect_proc = 1;
         v->stdzminisetpt_proc = 1;
         v->degaus_go_proc = 1;
         v->calcdac_proc = 1;
         // These flags start cleared, so the first trim has neither a pending mini-standardize nor
         // soft ramping turned off.
         v->dotrim = 0;
         v->doMiniStdz = 0;
         v->idelta = 0;
         v->disableSoftRamp = 0;
         v->polarity_chg = 0;
         get(ss, CH_bdesprevtrim);
         // bdesprev is seeded from the stored previous-trim BDES. When the first successful trim
         // completes, it passes this value back to BDESPREVTRIM, and that keeps Undo BDES
         // meaningful across restarts.
         v->bdesprev = v->bdesprevtrim;
         get(ss, CH_ictrl);
         v->progress = 0;
         // Status, request code and progress all start at 0 and are written out, so displays show
         // Done/Ready and 0 % before any request.
         v->ctrlstate = 0;
         v->ctrl = 0;
         put(ss, CH_progress);
         put(ss, CH_ctrlstate);
         put(ss, CH_ctrl);
         // Clearing both flags drops any CTRL or ABORT change seen before this point. Without
         // this, a stale value could start or abort a function as soon as request_wait runs.
         seq_efClear(ss, vexaCtrl_ctrl_ef);
         seq_efClear(ss, vexaCtrl_abort_ef);
     },
     ST_vexaCtrl_request_wait},
};

// ---------------------------------------------------------------------------------------
// vexaCtrl_request_wait

seqBool request(SS_ID ss, const vexaCtrlVars *v, epicsUInt32 code)
{
    // A request matches only while the CTRL flag is set and CTRL.RVAL equals the code. Each
    // matching action clears the flag, so one write starts at most one function.
    return seq_efTest(ss, vexaCtrl_ctrl_ef) && v->ctrl == code;
}

// A request that runs in states of its own.
void startFunction(SS_ID ss, vexaCtrlVars *v, int func)
{
    // startFunction is for requests carried out by states of their own. It clears the flag,
    // records the function and sets the status to OK, and the target state then refines that
    // status.
    seq_efClear(ss, vexaCtrl_ctrl_ef);
    v->func = func;
    v->ctrlstate = CS_OK;
}

// A request carried out in the transition: the function ends as Done.
void quickFunction(SS_ID ss, vexaCtrlVars *v, int func)
{
    // quickFunction is for requests carried out in the transition. The status becomes Done
    // straight away, and the done state then publishes it and resets CTRL and FUNC.
    seq_efClear(ss, vexaCtrl_ctrl_ef);
    v->func = func;
    v->ctrlstate = CS_DONE;
}

void enterRequestWait(SS_ID, USER_VAR *p)
{
    vexaCtrlVars *v = V;
    // The status is set here but not written. exitDone has already published the final status of
    // the last function.
    v->ctrlstate = CS_OK;
    v->func = 0;
    // newRequest tells the trim states that their next pass begins a fresh trim rather than
    // continuing one. trimStep clears it on the first set step.
    v->newRequest = 1;
    // The trim try count and the polarity-change flag are reset for every idle period, so no count
    // carries over between functions.
    v->trimtrycnt = 0;
    v->polarity_chg = 0;
}

// Rows are tried in order and the first one whose condition holds runs. A QEB or ABORT change
// while idle is only cleared, so it cannot fire later inside a function. A request code of 0 just
// clears the CTRL flag.
const seqWhen requestWaitRows[] = {
    // 0
    {[](SS_ID ss, USER_VAR *) { return seq_efTest(ss, vexaCtrl_qeb_ef); },
     [](SS_ID ss, USER_VAR *) { seq_efClear(ss, vexaCtrl_qeb_ef); }, ST_vexaCtrl_request_wait},
    // 1
    {[](SS_ID ss, USER_VAR *) { return seq_efTest(ss, vexaCtrl_abort_ef); },
     [](SS_ID ss, USER_VAR *) { seq_efClear(ss, vexaCtrl_abort_ef); },
     ST_vexaCtrl_request_wait},
    // 2
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, 0); },
     [](SS_ID ss, USER_VAR *) { seq_efClear(ss, vexaCtrl_ctrl_ef); }, ST_vexaCtrl_request_wait},
    // 3: flag 3 stays set for the feedback state
    {[](SS_ID ss, USER_VAR *) { return seq_efTest(ss, vexaCtrl_fbck_ef); }, nullptr,
     ST_vexaCtrl_feedback_on},
    // 4: Reset
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_RESET); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         seq_efClear(ss, vexaCtrl_ctrl_ef);
         v->func = FUNC_RESET;
         // Reset is refused while the supply is on. The function ends with Error and RESET is not
         // written.
         if (v->psOn) {
             vexaCtrlReport(ss, v, "RESET aborted, Supply is On!");
             v->ctrlstate = CS_ERROR;
         } else {
             // Writing 1 to RESET is the whole action. The function is Done as soon as the write
             // is issued.
             v->reset = 1;
             put(ss, CH_reset);
             v->ctrlstate = CS_DONE;
         }
     },
     ST_vexaCtrl_done},
    // 5
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_TURNON); },
     [](SS_ID ss, USER_VAR *p) { startFunction(ss, V, FUNC_TURNON); }, ST_vexaCtrl_turn_on},
    // 6
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_TURNOFF); },
     [](SS_ID ss, USER_VAR *p) { startFunction(ss, V, FUNC_TURNOFF); }, ST_vexaCtrl_turn_off},
    // 7: the supply switched on or off
    {[](SS_ID ss, USER_VAR *) { return seq_efTest(ss, vexaCtrl_psOn_ef); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         // On switching on, standardization is marked lost, and the time is stamped only if
         // standardizing is enabled. Otherwise, a supply that goes off while STATESETPT is still 1
         // and TURNEDOFF is 0 is reported as a trip, and any other off as a turn-off.
         seq_efClear(ss, vexaCtrl_psOn_ef);
         get(ss, CH_statesetpt);
         get(ss, CH_turnedOff);
         if (v->psOn) {
             vexaCtrlReport(ss, v, "Power Supply Turned On");
             get(ss, CH_stdzok);
             if (v->stdzok) {
                 v->stdzok = 0;
                 put(ss, CH_stdzok);
                 if (v->stdzdisable == 0) {
                     vexaCtrlTimeOfDay(v->stdzlosttod);
                     put(ss, CH_stdzlosttod);
                     char when[MAX_STRING_SIZE];
                     memcpy(when, v->stdzlosttod, sizeof when);
                     vexaCtrlReport(ss, v, "Stdz lost at %s", when);
                 }
             }
         } else if (v->statesetpt != 1 || v->turnedOff) {
             vexaCtrlReport(ss, v, "Power Supply Turned Off");
         } else {
             vexaCtrlReport(ss, v, "Power Supply Tripped Off");
         }
     },
     ST_vexaCtrl_request_wait},
    // 8: Perturb; under the per-pulse unit func keeps its value
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_PERTURB); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         seq_efClear(ss, vexaCtrl_ctrl_ef);
         // While QEB is 1, func keeps its current value. The perturb state's first row then
         // returns to waiting without a function being recorded.
         if (v->qeb != 1)
             v->func = FUNC_PERTURB;
         v->ctrlstate = CS_OK;
     },
     ST_vexaCtrl_perturb},
    // 9
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_TRIM); },
     [](SS_ID ss, USER_VAR *p) { startFunction(ss, V, FUNC_TRIM); }, ST_vexaCtrl_trim},
    // 10: calibration is refused
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_CALB); },
     [](SS_ID ss, USER_VAR *p) {
         // Calibration is refused outright. It ends as Done with a report and the magnet is not
         // touched.
         quickFunction(ss, V, FUNC_CALB);
         vexaCtrlReport(ss, V, "Calibration aborted; Not implemented");
     },
     ST_vexaCtrl_done},
    // 11
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_STDZ); },
     [](SS_ID ss, USER_VAR *p) { startFunction(ss, V, FUNC_STDZ); }, ST_vexaCtrl_stdz},
    // 12
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_DEGAUSS); },
     [](SS_ID ss, USER_VAR *p) { startFunction(ss, V, FUNC_DEGAUSS); }, ST_vexaCtrl_degauss},
    // 13: DAC zero
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_DACZERO); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         seq_efClear(ss, vexaCtrl_ctrl_ef);
         v->func = FUNC_DACZERO;
         // When the device is unavailable, the request ends with Unavailable and nothing is
         // written to the supply.
         if (v->unavail) {
             // Refused: it ends as not done, like every other refused function.
             v->ctrlstate = CS_UNAVAIL;
             vexaCtrlNote(ss, v, "DAC Zero aborted; Unavailable");
             return;
         }
         // With the supply off, the status is Error, yet IDIRECT is still processed and ICTRL is
         // still set to 0.
         v->ctrlstate = v->psOn ? CS_DONE : CS_ERROR;
         // IDIRECT is processed before ICTRL is zeroed, in the same order the perturb state uses.
         put(ss, CH_idirect_proc);
         v->ictrl = 0;
         put(ss, CH_ictrl);
         get(ss, CH_stdzok);
         // The direction read last, not read again here.
         if (v->stdzok && v->iadjust != v->stdzdirect)
             vexaCtrlStdzLost(ss, v);
     },
     ST_vexaCtrl_done},
    // 14: Save BDES
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_SAVEBDES); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         // The BDES save, load, undo and BCON-to-BDES requests are each one read and one write.
         // They end as Done and are not passed on to the supply here.
         quickFunction(ss, v, FUNC_SAVEBDES);
         get(ss, CH_bdes);
         v->bdessave = v->bdes;
         put(ss, CH_bdessave);
     },
     ST_vexaCtrl_done},
    // 15: Load BDES
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_LOADBDES); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         quickFunction(ss, v, FUNC_LOADBDES);
         get(ss, CH_bdessave);
         v->bdes = v->bdessave;
         put(ss, CH_bdes);
     },
     ST_vexaCtrl_done},
    // 16: Undo BDES
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_UNDOBDES); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         quickFunction(ss, v, FUNC_UNDOBDES);
         get(ss, CH_bdesprevtrim);
         // Undo loads BDESPREVTRIM. trimStep sets that to the BDES in effect before the last trim
         // that met its tolerance.
         v->bdes = v->bdesprevtrim;
         put(ss, CH_bdes);
     },
     ST_vexaCtrl_done},
    // 17: BCON to BDES
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_BCON2BDES); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         quickFunction(ss, v, FUNC_BCON2BDES);
         get(ss, CH_bcon);
         v->bdes = v->bcon;
         put(ss, CH_bdes);
     },
     ST_vexaCtrl_done},
    // 18: Fbck
    {[](SS_ID ss, USER_VAR *p) { return request(ss, V, FUNC_FBCK); },
     [](SS_ID ss, USER_VAR *p) {
         // This row only records and announces the request. Feedback itself starts when FBCK
         // changes, through row 3, which leaves the FBCK flag set for feedback_on to read.
         seq_efClear(ss, vexaCtrl_ctrl_ef);
         V->func = FUNC_FBCK;
         vexaCtrlNote(ss, V, "Under feedback control");
     },
     ST_vexaCtrl_request_wait},
};

// ---------------------------------------------------------------------------------------
// vexaCtrl_feedback_on

const seqWhen feedbackRows[] = {
    {[](SS_ID ss, USER_VAR *p) { return seqBool(seq_efTest(ss, vexaCtrl_fbck_ef) && V->fbck == 1); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         // When FBCK becomes 1, the function is Feedback, and BCTRL and CTRL are switched to
         // closed loop (OMSL 1), so their values follow their input links.
         seq_efClear(ss, vexaCtrl_fbck_ef);
         v->func = FUNC_FBCK;
         v->ctrlstate = CS_FEEDBACK;
         vexaCtrlNote(ss, v, "FBCK turned ON");
         v->bctrl_omsl = 1;
         put(ss, CH_bctrl_omsl);
         v->ctrl_omsl = 1;
         put(ss, CH_ctrl_omsl);
         // With QEB at 0, feedback is still turned on, and the operator is only warned.
         if (v->qeb == 0)
             vexaCtrlNote(ss, v, "Invalid - turn QEB ON!");
     },
     ST_vexaCtrl_feedback_on},
    {[](SS_ID ss, USER_VAR *p) {
         // FBCK 0 and 2 both end feedback. Only 0 announces it, and 2 leaves silently.
         return seqBool(seq_efTest(ss, vexaCtrl_fbck_ef) && (V->fbck == 0 || V->fbck == 2));
     },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         seq_efClear(ss, vexaCtrl_fbck_ef);
         // Both OMSL fields go back to supervisory (0) before returning to request_wait, undoing
         // the switch made when feedback turned on.
         v->ctrlstate = CS_OK;
         v->func = 0;
         if (v->fbck == 0)
             vexaCtrlNote(ss, v, "FBCK turned OFF; BCTRL is SUP; CTRL enabled");
         v->bctrl_omsl = 0;
         put(ss, CH_bctrl_omsl);
         v->ctrl_omsl = 0;
         put(ss, CH_ctrl_omsl);
     },
     ST_vexaCtrl_request_wait},
    {[](SS_ID ss, USER_VAR *) { return seq_efTest(ss, vexaCtrl_ctrl_ef); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         // Any CTRL request during feedback is refused. CTRL and FUNC are written back to 0 and
         // the state stays feedback_on.
         seq_efClear(ss, vexaCtrl_ctrl_ef);
         vexaCtrlNote(ss, v, "FBCK Control-Setting back to READY");
         v->ctrlSet = 0;
         put(ss, CH_ctrlSet);
         v->funcSet = 0;
         put(ss, CH_funcSet);
     },
     ST_vexaCtrl_feedback_on},
};

// ---------------------------------------------------------------------------------------
// vexaCtrl_done

void doneAction(SS_ID ss, USER_VAR *p)
{
    vexaCtrlVars *v = V;
    // This action runs as the single unconditional row of the done state. exitDone then runs as
    // the state's exit function on the way back to request_wait.
    vexaCtrlDebug(v, "\nEntering vexaCtrl_done: ctrlstate=%s\n",
                  vexaCtrlStatusName(v, v->ctrlstate));
    // A function that arrives with OK counts as Done. Every other status, such as Abort, Error,
    // Unavailable or Timeout, is kept as its final result.
    if (v->ctrlstate == CS_OK)
        v->ctrlstate = CS_DONE;
    // Only trim, calibrate, standardize, degauss and perturb move the magnet. Every other function
    // ends here with nothing more to restore.
    switch (v->func) {
    case FUNC_TRIM: case FUNC_CALB: case FUNC_STDZ: case FUNC_DEGAUSS: case FUNC_PERTURB:
        break;
    default:
        return;
    }
    // The field setpoint goes back to the magnet's field control.
    v->bctrlgo_disv = 0;
    // BCTRLGO is enabled while BCTRL is rewritten and disabled again afterwards, so copying BDES
    // into BCTRL is the one write made with it enabled.
    put(ss, CH_bctrlgo_disv);
    // BCTRL's disable value is raised only when the device is available and perturb is allowed.
    if (v->unavail == 0 && v->ptrbdisable == 0) {
        v->bctrl_disv = 1;
        put(ss, CH_bctrl_disv);
    }
    get(ss, CH_bdes);
    // BDES is read fresh, so the field setpoint matches any BDES change made while the function
    // ran.
    v->bctrl = v->bdes;
    put(ss, CH_bctrl);
    v->bctrl_omsl = 0;
    put(ss, CH_bctrl_omsl);
    v->bctrlgo_disv = 1;
    put(ss, CH_bctrlgo_disv);

    // Trim steps leave IRAMPRATE at 10 % or 1 % of TRIMRAMPRATE. Restoring it here means the next
    // move starts at the full rate.
    v->iramprate = v->trimramprate;
    put(ss, CH_iramprate);

    // trimok was set by enterTrim and trimStep. It is published only when the trim did not end as
    // Unavailable.
    if (v->func == FUNC_TRIM && v->ctrlstate != CS_UNAVAIL) {
        put(ss, CH_trimok);
    } else if (v->func == FUNC_DEGAUSS && v->ctrlstate != CS_UNAVAIL) {
        put(ss, CH_degaus_ok);
        // After a degauss, a supply that is on gets a STATESETPT of 0.
        if (v->psOn) {
            v->statesetpt = 0;
            put(ss, CH_statesetpt);
        }
    } else if (v->func == FUNC_STDZ && v->stdzdisable == 0) {
        // A standardize counts as good only when it ended as Done. Any other status marks
        // standardization lost, but only if it was marked good before.
        const bool ok = v->ctrlstate == CS_DONE;
        if (!ok) {
            vexaCtrlDebug(v, "\tStdz lost, ctrlstate=%s\n", vexaCtrlStatusName(v, v->ctrlstate));
            get(ss, CH_stdzok);
            if (v->stdzok)
                vexaCtrlStdzLost(ss, v);
        } else {
            v->stdzok = 1;
            vexaCtrlTimeOfDay(v->stdztod);
            put(ss, CH_stdztod);
            put(ss, CH_stdzok);
        }
        // STDZGO is written with 1 after every standardize that is not disabled, whether it ended
        // well or not.
        v->stdzgo = 1;
        put(ss, CH_stdzgo);
        // What follows a standardize (supply off, or a trim) follows only one that ended
        // well: after an abort or a failure the magnet is left alone.
        if (ok) {
            if (v->stdzPsOff) {
                v->statesetpt = 0;
                put(ss, CH_statesetpt);
            } else {
                // dotrim and a CTRL of 1 are left for exitDone. It skips its reset when dotrim is
                // set, so the CTRL value written here is not cleared.
                v->dotrim = 1;
                v->ctrlSet = 1;
                put(ss, CH_ctrlSet);
            }
        }
    }
}

void exitDone(SS_ID ss, USER_VAR *p)
{
    vexaCtrlVars *v = V;
    // BLIMITS is set to 1 while perturb or trim steps move the current, and cleared on every exit
    // from done.
    v->blimits = 0;
    put(ss, CH_blimits);
    // The final status, such as Done, Abort or Error, is published before progress is zeroed.
    put(ss, CH_ctrlstate);
    v->progress = 0;
    put(ss, CH_progress);
    // When a successful standardize is followed by a trim, CTRL, FUNC and the status are left in
    // place, and only the chaining flag is cleared.
    if (v->func == FUNC_STDZ && v->dotrim) {
        v->dotrim = 0;
        return;
    }
    // In every other case, CTRL, FUNC and the status go back to 0, which read as Ready and Done.
    v->ctrlSet = 0;
    v->funcSet = 0;
    v->ctrlstate = 0;
    put(ss, CH_ctrlSet);
    put(ss, CH_funcSet);
    put(ss, CH_ctrlstate);
}

// The done state has one unconditional row. doneAction runs once and the program always returns to
// request_wait.
const seqWhen doneRows[] = {{nullptr, doneAction, ST_vexaCtrl_request_wait}};

// ---------------------------------------------------------------------------------------
// vexaCtrl_perturb

const seqWhen perturbRows[] = {
    {[](SS_ID, USER_VAR *p) { return seqBool(V->qeb == 1); },
     [](SS_ID ss, USER_VAR *p) {
         // Under QEB, perturb only copies BDES into BCTRL and resets CTRL and FUNC. It returns
         // straight to waiting and does not pass through done.
         vexaCtrlVars *v = V;
         get(ss, CH_bdes);
         v->bctrl = v->bdes;
         put(ss, CH_bctrl);
         vexaCtrlNote(ss, v, "QEB ON, Perturb, READY");
         v->ctrlSet = 0;
         put(ss, CH_ctrlSet);
         v->funcSet = 0;
         put(ss, CH_funcSet);
     },
     ST_vexaCtrl_request_wait},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->unavail != 0); },
     [](SS_ID ss, USER_VAR *p) {
         V->ctrlstate = CS_UNAVAIL;
         vexaCtrlReport(ss, V, "Perturb Aborted; device unavailable");
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->ptrbdisable != 0); },
     [](SS_ID ss, USER_VAR *p) {
         V->ctrlstate = CS_ERROR;
         vexaCtrlReport(ss, V, "Perturb Aborted; function Disabled");
     },
     ST_vexaCtrl_done},
    {nullptr,
     [](SS_ID ss, USER_VAR *p) {
         // This row has no condition, so it is the fallback. It runs when QEB is not 1, the device
         // is available and perturb is enabled.
         vexaCtrlVars *v = V;
         get(ss, CH_stdzok);
         get(ss, CH_stdzdirect);
         // IDIRECT is processed and then IADJUST is read. Standardization is lost if that
         // direction differs from the one recorded at the last standardize.
         put(ss, CH_idirect_proc);
         get(ss, CH_iadjust);
         if (v->stdzok && v->stdzdisable == 0 && v->iadjust != v->stdzdirect) {
             vexaCtrlStdzLost(ss, v);
             vexaCtrlReport(ss, v, "Stdz lost during perturb");
         }
         get(ss, CH_ides);
         // ICTRL takes IDES directly, with no steps and no wait. BLIMITS is raised until exitDone
         // clears it.
         v->ictrl = v->ides;
         v->blimits = 1;
         put(ss, CH_blimits);
         put(ss, CH_ictrl);
         v->ctrlstate = CS_OK;
     },
     ST_vexaCtrl_done},
};

// ---------------------------------------------------------------------------------------
// vexaCtrl_trim

void enterTrim(SS_ID ss, USER_VAR *p)
{
    // trimok starts at 0, so any trim that ends without meeting its tolerance publishes failure in
    // doneAction.
    vexaCtrlVars *v = V;
    vexaCtrlDebug(v, "Entering vexaCtrl_trim: ctrlstate=%s\n", vexaCtrlStatusName(v, v->ctrlstate));
    v->trimok = 0;
    get(ss, CH_stdzdirect);
    get(ss, CH_iadjust);
}

// Rows are checked in order: QEB returns to waiting, a disabled trim ends as Unavailable, and a
// changed direction with standardizing enabled asks for a mini-standardize. Otherwise the trim
// goes straight to its steps with OK.
const seqWhen trimRows[] = {
    {[](SS_ID, USER_VAR *p) { return seqBool(V->qeb == 1); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         get(ss, CH_bdes);
         v->bctrl = v->bdes;
         put(ss, CH_bctrl);
         vexaCtrlNote(ss, v, "Trim (perturb)->QEB, READY");
         v->ctrlSet = 0;
         put(ss, CH_ctrlSet);
         v->funcSet = 0;
         put(ss, CH_funcSet);
     },
     ST_vexaCtrl_request_wait},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->trimdisable != 0); },
     [](SS_ID ss, USER_VAR *p) {
         V->ctrlstate = CS_UNAVAIL;
         vexaCtrlNote(ss, V, "Trim aborted; function disabled");
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->stdzdisable == 0 && V->iadjust != V->stdzdirect); },
     [](SS_ID, USER_VAR *p) { V->ctrlstate = CS_MINISTDZ; }, ST_vexaCtrl_trim_get_set_current},
    {nullptr, [](SS_ID, USER_VAR *p) { V->ctrlstate = CS_OK; }, ST_vexaCtrl_trim_get_set_current},
};

// ---------------------------------------------------------------------------------------
// vexaCtrl_trim_get_set_current

void enterTrimStep(SS_ID ss, USER_VAR *p)
{
    vexaCtrlVars *v = V;
    vexaCtrlDebug(v, "Entering vexaCtrl_trim_get_set_current: ctrlstate=%s\n",
                  vexaCtrlStatusName(v, v->ctrlstate));
    get(ss, CH_btol);
    get(ss, CH_itolmax);
    get(ss, CH_abs_bdiff);
    get(ss, CH_abs_idiff);
    get(ss, CH_outOfTol);
    get(ss, CH_iact);
    get(ss, CH_trimstepmin);
    // These flags are cleared on every entry. Each pass decides again whether it settles, whether
    // it is a mini-standardize move, and whether soft ramping is bypassed.
    v->doMiniStdz = 0;
    v->doSettling = 0;
    v->disableSoftRamp = 0;
    // didt[0] is refreshed so that a mini-standardize move, which runs before trimStep sets all
    // three rates, already sees the full rate.
    v->didt[0] = v->trimramprate;
}

void miniStdzMove(SS_ID ss, USER_VAR *p)
{
    vexaCtrlVars *v = V;
    // STDZMINISETPT is processed and then read. ICTRL is sent the value it produces, at the full
    // TRIMRAMPRATE.
    vexaCtrlNote(ss, v, "Perform Mini-stdz");
    get(ss, CH_ides);
    get(ss, CH_iact);
    put(ss, CH_stdzminisetpt_proc);
    get(ss, CH_stdzminisetpt);
    // doMiniStdz together with doSettling makes the settling wait use the mini-standardize delay,
    // which is at least 1 s, instead of TRIMSETL.
    v->doSettling = 1;
    v->doMiniStdz = 1;
    v->iactprev = v->iact;
    v->ictrl = v->stdzminisetpt;
    // The move distance is measured from IACT read here, so the ramp delay fits the distance left
    // to travel, not the distance between setpoints.
    v->idistance = std::fabs(v->stdzminisetpt - v->iact);
    v->iramprate = v->trimramprate;
    put(ss, CH_iramprate);
    // With soft ramping on, ICTRL is set but not written. The softramp state walks the supply from
    // ISETPT up to it.
    if (!v->softramp)
        put(ss, CH_ictrl);
    get(ss, CH_trimdelaypct);
    trimRampDelay(ss, v);
    // The status returns to OK, so after the move and settle the next pass through this state runs
    // trimStep with newRequest still set.
    v->ctrlstate = CS_OK;
}

void trimStep(SS_ID ss, USER_VAR *p)
{
    vexaCtrlVars *v = V;
    // Trim steps in three stages when TRIMTYPE is 0. The first step goes 90 % of the way from IACT
    // at the full rate, the second 99 % at 10 % of the rate, and the third straight to IDES at 1 %
    // with settling. Later steps add IDIFF until a limit is met.
    put(ss, CH_progress);
    // On the first pass the counters are reset, BLIMITS is raised, and the three rates are
    // derived. For example, a TRIMRAMPRATE of 5 A/s gives 5, 0.5 and 0.05 A/s.
    if (v->newRequest) {
        v->newRequest = 0;
        v->itrimInd = 0;
        v->trimtrycnt = 0;
        v->blimits = 1;
        v->doset = 1;
        vexaCtrlWriteProgress(ss, v, 20);
        put(ss, CH_blimits);
        get(ss, CH_trimtype);
        get(ss, CH_ides);
        get(ss, CH_bdes);
        v->didt[0] = v->trimramprate;
        v->didt[1] = v->trimramprate * 0.1;
        v->didt[2] = v->trimramprate * 0.01;
    } else {
        // Each later pass counts one try. The step index rises 0, 1, 2 and then stays at 2, and
        // from there the field and the current are checked.
        ++v->trimtrycnt;
        put(ss, CH_trimtrycnt);
        get(ss, CH_bact);
        v->bdiff = std::fabs(v->bdes - v->bact);
        // A TRIMTYPE other than 0 makes one move straight to IDES. The trim is Done on the pass
        // after it.
        if (v->trimtype != 0) {
            v->ctrlstate = CS_DONE;
        } else if (v->itrimInd == 2) {
            vexaCtrlDebug(v, "checking b-tol");
            // The count is 3 at the first check: a smaller limit ends the trim there.
            if (v->trimtrycnt >= v->trimmaxnum) {
                v->ctrlstate = CS_DONE;
                vexaCtrlDebug(v, "Done, reached max trys!");
            } else {
                // The trim ends only when both conditions hold: the field difference is below
                // TRIMBTOL, and the absolute IDIFF is within TRIMSTEPMIN. A good field with a
                // current still off keeps stepping.
                if (v->bdiff < v->btol) {
                    get(ss, CH_abs_idiff);
                    if (std::fabs(v->abs_idiff) <= v->trimstepmin) {
                        v->ctrlstate = CS_DONE;
                        vexaCtrlDebug(v, "Done! within tolerances  min step=%f  diff=%f\n",
                                      v->trimstepmin, v->abs_idiff);
                    } else {
                        get(ss, CH_idiff);
                        vexaCtrlDebug(v, "Try to get closer within  istep=%f  idiff=%f!!!\n",
                                      v->trimstepmin, v->idiff);
                    }
                }
                if (!(v->bdiff < v->btol))
                    vexaCtrlDebug(v, "Not within trim tolerance bdiff=%f min btol=%f\n", v->bdiff,
                                  v->btol);
            }
        } else {
            ++v->itrimInd;
        }
        // Once Done, no further setpoint is sent. The trim then passes through the wait states,
        // which see Done and go on to the done state.
        if (v->ctrlstate == CS_DONE) {
            v->doset = 0;
            v->disableSoftRamp = 0;
            v->progress = 80;
            // The trim is marked good and time-stamped only when the field is within tolerance.
            // Reaching the try limit alone still ends as Done, but with trimok at 0.
            if (v->bdiff <= v->btol) {
                // The BDES before this trim becomes the Undo value, and the current BDES becomes
                // the one the next successful trim will hand on.
                v->bdesprevtrim = v->bdesprev;
                put(ss, CH_bdesprevtrim);
                get(ss, CH_bdes);
                v->bdesprev = v->bdes;
                v->trimok = 1;
                vexaCtrlTimeOfDay(v->trimtod);
                put(ss, CH_trimtod);
            }
        }
    }

    // Example: with IACT at 0 and IDES at 100, the first setpoint is 90. If IACT then reads 90,
    // the second setpoint is 90 + 0.99 × 10 = 99.9, and the third is 100.
    if (v->doset) {
        if (v->trimtype != 0) {
            v->itrim = v->ides;
            v->doSettling = 1;
        } else {
            get(ss, CH_idiff);
            v->progressinc = 20;
            switch (v->trimtrycnt) {
            case 0:
                v->itrim = v->iact + (v->ides - v->iact) * 0.9;
                break;
            case 1:
                v->itrim = v->iact + (v->ides - v->iact) * 0.99;
                break;
            case 2:
                v->itrim = v->ides;
                v->doSettling = 1;
                break;
            default:
                // From the fourth step on, soft ramping is bypassed. These steps are small
                // corrections written directly to ICTRL.
                if (v->softramp)
                    v->disableSoftRamp = 1;
                v->itrim = v->itrim + v->idiff;
                vexaCtrlDebug(v, "Stepping ides: step size=%f  ictr=%f  ides=%f  diff=%f itolmax=%f\n",
                              v->trimstepmin, v->itrim, v->ides, v->idiff, v->itolmax);
                break;
            }
            vexaCtrlDebug(v, "3-Linear: Step=%d  Try=%d\n", int(v->itrimInd), int(v->trimtrycnt));
        }
        // The step index is clamped to 0 to 2, so didt is never read outside its three entries.
        const int ind = v->itrimInd < 0 ? 0 : v->itrimInd > 2 ? 2 : v->itrimInd;
        v->iramprate = v->didt[ind];
        put(ss, CH_iramprate);
        vexaCtrlNote(ss, v, "Trim from iact =%f", v->iact);
        vexaCtrlNote(ss, v, "Trim to ides =%f", v->ides);
        vexaCtrlNote(ss, v, "Trim to itrim=%f", v->itrim);
        vexaCtrlNote(ss, v, "Trim to ictrl=%f", v->ictrl);
        vexaCtrlNote(ss, v, "Trim iramprate=%f", v->iramprate);
        // The wait is that of the move about to be commanded.
        v->idistance = std::fabs(v->itrim - v->iact);
        trimRampDelay(ss, v);
        // iactprev keeps the current at the start of each move, alongside the new setpoint.
        v->iactprev = v->iact;
        v->ictrl = v->itrim;
        // ICTRL is written here unless soft ramping is on and not bypassed. In that case the
        // softramp state carries out the move.
        if (!(v->softramp && !v->disableSoftRamp))
            put(ss, CH_ictrl);
    }
    // Progress starts at 20 and rises by 20 each pass, so it reads 40, 60, 80 and then 100. A
    // finished trim forces 80 and then shows 100.
    vexaCtrlWriteProgress(ss, v, v->progress + v->progressinc);
    vexaCtrlDebug(v, "\tctrlstate=%s\n", vexaCtrlStatusName(v, v->ctrlstate));
}

// The abort, unavailable, already-in-tolerance and mini-standardize rows come before the step row.
// Any status other than OK, such as Unavailable from the trim state, ends the trim without a step.
const seqWhen trimStepRows[] = {
    {[](SS_ID ss, USER_VAR *p) { return vexaCtrlAbortRequested(ss, V); },
     [](SS_ID ss, USER_VAR *p) { vexaCtrlAbort(ss, V, "%s aborted by user", 1); },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->unavail != 0); },
     [](SS_ID ss, USER_VAR *p) {
         V->ctrlstate = CS_UNAVAIL;
         vexaCtrlReport(ss, V, "TRIM aborted; Unavailable");
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) {
         // The database's IDIFF is signed: a current above IDES is as far off as one below.
         return seqBool(V->outOfTol == 0 && V->newRequest &&
                        std::fabs(V->abs_idiff) <= V->trimstepmin);
     },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         v->bdesprevtrim = v->bdesprev;
         put(ss, CH_bdesprevtrim);
         get(ss, CH_bdes);
         v->bdesprev = v->bdes;
         vexaCtrlNote(ss, v, "Trim aborted; already within tolerance");
         v->ctrlstate = CS_DONE;
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->ctrlstate == CS_MINISTDZ); }, miniStdzMove,
     ST_vexaCtrl_ramp_start_wait},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->ctrlstate != CS_OK); },
     [](SS_ID, USER_VAR *p) {
         vexaCtrlDebug(V, "\tExiting due to ctrlstate=%s\n", vexaCtrlStatusName(V, V->ctrlstate));
     },
     ST_vexaCtrl_done},
    {nullptr, trimStep, ST_vexaCtrl_ramp_start_wait},
};

// ---------------------------------------------------------------------------------------
// the supply off (tripped or switched off) while a step ramps or settles

seqBool supplyOff(SS_ID, USER_VAR *p) { return seqBool(V->psOn == 0); }

// supplyOffAbort is shared by the ramp-start, ramp, softramp and settling waits. It reports a
// fault if INTLKSUMY is nonzero and a plain supply-off otherwise, and always ends with Error.
void supplyOffAbort(SS_ID ss, USER_VAR *p)
{
    vexaCtrlVars *v = V;
    const char *req = vexaCtrlRequestName(v);
    if (v->intlksumy) {
        vexaCtrlReport(ss, v, "%s aborted; due to Fault", req);
        vexaCtrlDebug(v, "\t%s aborted, Fault occurre, ctrlstate=%s rampstate=%s\n",
                      vexaCtrlRunningName(v), vexaCtrlStatusName(v, v->ctrlstate),
                      vexaCtrlRampName(v, v->rampstate));
    } else {
        vexaCtrlReport(ss, v, "%s aborted; supply Off", req);
        vexaCtrlDebug(v, "\t%s aborted, Supply off ctrlstate=%s rampstate=%s\n",
                      vexaCtrlRunningName(v), vexaCtrlStatusName(v, v->ctrlstate),
                      vexaCtrlRampName(v, v->rampstate));
    }
    v->ctrlstate = CS_ERROR;
}

// ---------------------------------------------------------------------------------------
// vexaCtrl_ramp_start_wait

void enterRampStartWait(SS_ID ss, USER_VAR *p)
{
    // On entry, Waiting replaces the running status unless Error or Done has already been reached,
    // and the status is published. The ramp start time is taken at the same point.
    vexaCtrlVars *v = V;
    vexaCtrlDebug(v, "Entering vexaCtrl_start_wait: ctrlstate=%s rampstate=%s func=%s\n",
                  vexaCtrlStatusName(v, v->ctrlstate), vexaCtrlRampName(v, v->rampstate),
                  vexaCtrlRunningName(v));
    if (!isFuncState(v, CS_ERROR, CS_DONE))
        v->ctrlstate = CS_WAITING;
    put(ss, CH_ctrlstate);
    vexaCtrlTakeTime(&v->rampStartTime);
}

// Rows are checked in order. An abort ends the function. A Done or Error already reached goes
// straight to done, so a finished trim passes through here without waiting. A supply that is off
// aborts, soft ramping goes to the softramp state, and a zero ramp rate skips straight to
// settling.
const seqWhen rampStartRows[] = {
    {[](SS_ID ss, USER_VAR *p) { return vexaCtrlAbortRequested(ss, V); },
     [](SS_ID ss, USER_VAR *p) { vexaCtrlAbort(ss, V, "%s aborted by user", 1); },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(isFuncState(V, CS_DONE, CS_ERROR)); },
     [](SS_ID ss, USER_VAR *p) {
         if (V->ctrlstate == CS_ERROR)
             vexaCtrlNote(ss, V, "Error occured during ramp wait");
     },
     ST_vexaCtrl_done},
    {supplyOff, supplyOffAbort, ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->softramp && !V->disableSoftRamp); }, nullptr,
     ST_vexaCtrl_softramp},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->iramprate == 0); },
     [](SS_ID ss, USER_VAR *p) {
         if (V->snldebug)
             vexaCtrlNote(ss, V, "ramprate=0");
     },
     ST_vexaCtrl_settling_wait},
    {[](SS_ID ss, USER_VAR *p) { return seqBool(V->rampstate != 0 || seq_delay(ss, 0)); },
     [](SS_ID, USER_VAR *p) {
         // The ramp wait starts when RAMPSTATE shows ramping, or after RAMPSTARTDLY, whichever
         // comes first.
         vexaCtrlDebug(V, "\t%s waited %f sec for ramp to begin - rampstate=%s\n",
                       vexaCtrlRunningName(V), V->rampStart_delay,
                       vexaCtrlRampName(V, V->rampstate));
     },
     ST_vexaCtrl_ramp_wait},
};

// ---------------------------------------------------------------------------------------
// vexaCtrl_ramp_wait

void enterRampWait(SS_ID ss, USER_VAR *p)
{
    // Ramping is shown only if the supply reports ramping on entry. A ramp that has not yet begun
    // leaves the status at Waiting.
    vexaCtrlVars *v = V;
    vexaCtrlDebug(v, "Entering vexaCtrl_ramp_wait: ctrlstate=%s rampstate=%s  delay=%g func=%s\n",
                  vexaCtrlStatusName(v, v->ctrlstate), vexaCtrlRampName(v, v->rampstate),
                  v->rampdelay, vexaCtrlRunningName(v));
    if (v->rampstate) {
        if (!isFuncState(v, CS_ERROR, CS_DONE))
            v->ctrlstate = CS_RAMPING;
        if (v->ctrlstate == CS_ERROR) {
            vexaCtrlNote(ss, v, "%s aborted, Error occured ramp", vexaCtrlRunningName(v));
            vexaCtrlDebug(v, "%s aborted; Error occured during ramp\n", vexaCtrlRunningName(v));
        }
        put(ss, CH_ctrlstate);
    }
}

// The wait lasts rampdelay, as set by trimRampDelay. When it runs out, the function goes on to
// settling even if the supply is still ramping, and only notes the fact.
const seqWhen rampWaitRows[] = {
    {[](SS_ID ss, USER_VAR *p) { return vexaCtrlAbortRequested(ss, V); },
     [](SS_ID ss, USER_VAR *p) { vexaCtrlAbort(ss, V, "%s aborted by user", 1); },
     ST_vexaCtrl_done},
    // A trip is not left to the end of the wait: no further setpoint goes to the supply.
    {supplyOff, supplyOffAbort, ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->unavail != 0); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlNote(ss, V, "ramp wait detected Unavailable state");
         V->ctrlstate = CS_UNAVAIL;
     },
     ST_vexaCtrl_done},
    {[](SS_ID ss, USER_VAR *) { return seq_delay(ss, 0); },
     [](SS_ID ss, USER_VAR *p) {
         // IACT and RAMPTIME_LEFT are read only for the debug line and the note. Neither affects
         // where the function goes next.
         vexaCtrlVars *v = V;
         get(ss, CH_iact);
         get(ss, CH_rampTimeLeft);
         vexaCtrlDebug(v,
                       "\t%s waited for ramp to complete %g  - ramp time left=%g  state=%s  "
                       "iact=%g  ictrl=%g\n",
                       vexaCtrlRunningName(v), v->rampdelay, v->rampTimeLeft,
                       vexaCtrlRampName(v, v->rampstate), v->iact, v->ictrl);
         if (v->rampstate) {
             vexaCtrlNote(ss, v, "still ramping after ramp %f sec, continue...", v->rampdelay);
             vexaCtrlDebug(v, "\t%s still ramping after %f sec, continue..\n",
                           vexaCtrlRunningName(v), v->rampdelay);
         }
     },
     ST_vexaCtrl_settling_wait},
};

// ---------------------------------------------------------------------------------------
// vexaCtrl_softramp

void enterSoftRamp(SS_ID ss, USER_VAR *p)
{
    vexaCtrlVars *v = V;
    vexaCtrlDebug(v, "Entering vexaCtrl_softramp: ctrlstate=%s\n",
                  vexaCtrlStatusName(v, v->ctrlstate));
    // The point count starts at 0, so an early error return leaves nothing to step through.
    v->num_ramp_points = 0;
    v->rampInd = 0;
    get(ss, CH_softsteptime);
    get(ss, CH_isetpt);
    get(ss, CH_iact);
    // Example: a SOFTSTEPTIME of 0.5 s at 2 A/s gives 1 A steps. A step size of zero or less,
    // which a zero or negative rate or time would give, is an error.
    v->istepsize = v->softsteptime * v->iramprate;
    if (!(v->istepsize > 0)) {
        v->ctrlstate = CS_ERROR;
        vexaCtrlDebug(v, "\tError - step size is negative");
        return;
    }
    // Counted in double first: a distance of billions of steps must not wrap.
    const double steps = std::trunc(std::fabs(v->ictrl - v->isetpt) / v->istepsize);
    if (!(steps < VEXA_CTRL_RAMP_POINTS)) {
        // num_steps is clamped to 2e9 for the debug print only. Any count of VEXA_CTRL_RAMP_POINTS
        // or more is an error, so ramp is never written past its size.
        v->num_steps = std::isfinite(steps) && steps < 2e9 ? epicsInt32(steps) : 2000000000;
        v->ctrlstate = CS_ERROR;
        vexaCtrlDebug(v, "\tNumber of ramp steps (%d) is too large\n", int(v->num_steps));
        return;
    }
    v->num_steps = epicsInt32(steps);
    // When ICTRL equals ISETPT, there are no points. The last row of the softramp state then leads
    // straight to settling.
    if (v->num_steps == 0 && v->ictrl != v->isetpt) {
        // Shorter than one step: the target alone, so that every ramp ends on it.
        v->num_ramp_points = 1;
        v->ramp[0] = v->ictrl;
        vexaCtrlDebug(v, "\tRamp: N_points=1  step size=%f\n\t(0): %g\n", v->istepsize,
                      v->ramp[0]);
    } else if (v->num_steps > 0) {
        // Continuing the example: 6 points, 4.5, 5.6, 6.7, 7.8, 8.9 and 10. The step is 5.5 / 5 =
        // 1.1, and the last point is set to ICTRL exactly, so rounding cannot leave the ramp
        // short.
        v->num_ramp_points = v->num_steps + 1;
        vexaCtrlDebug(v,
                      "\tictrl=%f  isetpt=%f iact=%f  iramprate=%2.1f istepsize=%f  "
                      "num_steps=%d\n",
                      v->ictrl, v->isetpt, v->iact, v->iramprate, v->istepsize,
                      int(v->num_steps));
        v->ramp[0] = v->isetpt;
        vexaCtrlDebug(v, "\tRamp: N_points=%d  step size=%f\n\t(0): %g\n",
                      int(v->num_ramp_points), v->istepsize, v->ramp[0]);
        v->istep = (v->ictrl - v->isetpt) / v->num_steps;
        for (int i = 1; i < v->num_steps; ++i) {
            v->ramp[i] = v->ramp[0] + v->istep * i;
            vexaCtrlDebug(v, "\t(%d): %g\n", i, v->ramp[i]);
        }
        v->ramp[v->num_steps] = v->ictrl;
        vexaCtrlDebug(v, "\t(%d): %g\n", int(v->num_steps), v->ramp[v->num_steps]);
    }
}

// An error from the entry function is reported first. Abort, supply off and unavailable follow,
// and only then does the next point go out.
const seqWhen softRampRows[] = {
    {[](SS_ID, USER_VAR *p) { return seqBool(V->ctrlstate == CS_ERROR); },
     [](SS_ID ss, USER_VAR *p) { vexaCtrlReport(ss, V, "%s soft ramp error", vexaCtrlRequestName(V)); },
     ST_vexaCtrl_done},
    {[](SS_ID ss, USER_VAR *p) { return vexaCtrlAbortRequested(ss, V); },
     [](SS_ID ss, USER_VAR *p) { vexaCtrlAbort(ss, V, "%s soft ramp aborted by user", 1); },
     ST_vexaCtrl_done},
    {supplyOff, supplyOffAbort, ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->unavail != 0); },
     [](SS_ID ss, USER_VAR *p) {
         V->ctrlstate = CS_UNAVAIL;
         vexaCtrlNote(ss, V, "softramp detected Unavailable state");
     },
     ST_vexaCtrl_done},
    {[](SS_ID ss, USER_VAR *p) {
         // One point goes out each time delay 0 (SOFTSTEPTIME) runs out, while points remain. The
         // state's delay function loads this delay again for each point.
         return seqBool(V->rampInd < V->num_ramp_points && seq_delay(ss, 0));
     },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         // The Ramping status is written once, when the first point is sent, not on every point.
         if (v->ctrlstate != CS_RAMPING) {
             v->ctrlstate = CS_RAMPING;
             put(ss, CH_ctrlstate);
         }
         v->ictrl = v->ramp[v->rampInd];
         put(ss, CH_ictrl);
         if (v->snldebug) {
             if (v->rampInd == 0) {
                 vexaCtrlDebug(v, "\t(%d): Ramping to %f Amps\n", int(v->rampInd),
                               v->ramp[v->num_ramp_points - 1]);
                 // The ramp start time is retaken at the first point only while DEBUG is set.
                 // Otherwise the ramp-complete debug line is not printed, so the time is not
                 // needed.
                 vexaCtrlTakeTime(&v->rampStartTime);
             }
             if (v->rampInd == v->num_ramp_points - 1)
                 vexaCtrlDebug(v, "\t(%d): Final Step %f Amps\n", int(v->rampInd), v->ictrl);
         }
         // rampInd counts the points sent. When it reaches num_ramp_points, the last row moves on
         // to settling.
         ++v->rampInd;
     },
     ST_vexaCtrl_softramp},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->rampInd >= V->num_ramp_points); },
     [](SS_ID, USER_VAR *p) {
         vexaCtrlDebug(V, "\tRamp complete:  %g secs, %d ramp steps\n",
                       vexaCtrlSecondsSince(&V->rampStartTime), int(V->num_ramp_points));
     },
     ST_vexaCtrl_settling_wait},
};

// ---------------------------------------------------------------------------------------
// vexaCtrl_settling_wait

void enterSettlingWait(SS_ID ss, USER_VAR *p)
{
    vexaCtrlVars *v = V;
    vexaCtrlDebug(v, "Entering vexaCtrl_settling_wait: ctrlstate=%s rampstate=%s doSettling=%d "
                     "func=%s\n",
                  vexaCtrlStatusName(v, v->ctrlstate), vexaCtrlRampName(v, v->rampstate),
                  int(v->doSettling), vexaCtrlRunningName(v));
    // For a trim that is not at OK, settle picks the wait for delay 1: the mini-standardize delay,
    // at least 1 s, after a mini-standardize move, or TRIMSETL after a step that asked for
    // settling.
    if (v->ctrlstate != CS_OK && v->func == FUNC_TRIM) {
        if (v->doSettling && v->doMiniStdz) {
            v->settle = v->stdzminiDelay < 1 ? 1 : v->stdzminiDelay;
            vexaCtrlNote(ss, v, "Mini-stdz settle =%2.1f sec", v->settle);
        } else if (v->doSettling) {
            v->settle = v->trim_setl;
            vexaCtrlNote(ss, v, "TRIM settle =%1.2f sec", v->settle);
        }
    }
    // Reaching this state with Error or Done turns settling off, and the second row then sends the
    // function to done.
    if (isFuncState(v, CS_ERROR, CS_DONE)) {
        v->doSettling = 0;
        vexaCtrlNote(ss, v, "Settling wait Error upon entry");
    } else if (v->doSettling) {
        v->ctrlstate = CS_SETTLING;
    }
    put(ss, CH_ctrlstate);
    // The settle start time is taken only when settling, since only a settle measures time against
    // it.
    if (v->doSettling)
        vexaCtrlTakeTime(&v->settleStartTime);
}

// The end of a settle of a trim or degauss step.
void settleEnd(SS_ID ss, vexaCtrlVars *v, double settleTime, const char *text)
{
    // Still ramping when the settle ends is reported but not fatal. The status returns to OK and
    // the function carries on.
    const double secs = vexaCtrlSecondsSince(&v->settleStartTime);
    vexaCtrlDebug(v, "\t%s settled %f sec (%f)\n", vexaCtrlRunningName(v), secs, settleTime);
    if (v->rampstate) {
        vexaCtrlReport(ss, v, text, settleTime);
        vexaCtrlDebug(v, "\t%s timeout after settling, continuing...\n", vexaCtrlRunningName(v));
    }
    v->ctrlstate = CS_OK;
}

// Four delays are used: 0 is DEGAUSSETL, 1 is settle, 2 is TRIMSETL, and 3 is a fixed 60 s. Rows
// are checked in order, so a finished or failed function leaves before any settle applies.
const seqWhen settlingRows[] = {
    {[](SS_ID ss, USER_VAR *p) { return vexaCtrlAbortRequested(ss, V); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlAbort(ss, V, "%s aborted by user", 0);
         vexaCtrlDebug(V, "\tfunction aborted");
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) {
         // Ramp Timeout also goes straight to done, along with Error and Done.
         return seqBool(V->ctrlstate == CS_ERROR || V->ctrlstate == CS_DONE ||
                        V->ctrlstate == CS_RAMPTIMEOUT);
     },
     nullptr, ST_vexaCtrl_done},
    {supplyOff, supplyOffAbort, ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->unavail != 0); },
     [](SS_ID, USER_VAR *p) {
         V->ctrlstate = CS_UNAVAIL;
         vexaCtrlDebug(V, "\t%s aborted, unavailable for settling wait\n", vexaCtrlRunningName(V));
     },
     ST_vexaCtrl_done},
    {[](SS_ID, USER_VAR *p) { return seqBool(!V->doSettling && V->func == FUNC_DEGAUSS); },
     [](SS_ID, USER_VAR *p) {
         // A degauss step with no settling goes on to degauss_trim at once. A degauss step that
         // settles returns to degauss_set_current after DEGAUSSETL.
         V->ctrlstate = CS_OK;
         vexaCtrlDebug(V, "\t%s complete, No settling\n", vexaCtrlRunningName(V));
     },
     ST_vexaCtrl_degauss_trim},
    {[](SS_ID ss, USER_VAR *p) { return seqBool(V->func == FUNC_DEGAUSS && seq_delay(ss, 0)); },
     [](SS_ID ss, USER_VAR *p) {
         settleEnd(ss, V, V->degaus_setl, "timeout after settling %f sec,continuing..");
     },
     ST_vexaCtrl_degauss_set_current},
    {[](SS_ID, USER_VAR *p) { return seqBool(!V->doSettling && V->func == FUNC_TRIM); },
     [](SS_ID, USER_VAR *p) { V->ctrlstate = CS_OK; }, ST_vexaCtrl_trim_get_set_current},
    {[](SS_ID ss, USER_VAR *p) { return seqBool(V->func == FUNC_TRIM && seq_delay(ss, 1)); },
     [](SS_ID ss, USER_VAR *p) { settleEnd(ss, V, V->settle, "timeout after settle %f sec"); },
     ST_vexaCtrl_trim_get_set_current},
    {[](SS_ID ss, USER_VAR *p) { return seqBool(V->func == FUNC_STDZ && seq_delay(ss, 2)); },
     [](SS_ID ss, USER_VAR *p) {
         // A standardize step waits TRIMSETL, whether or not it asked to settle, and then returns
         // to stdz_get_set_current with OK.
         vexaCtrlVars *v = V;
         vexaCtrlDebug(v, "\t%s settled %f sec\n", vexaCtrlRunningName(v), v->trim_setl);
         if (v->rampstate) {
             vexaCtrlNote(ss, v, "still ramping after settle %f sec", v->trim_setl);
             vexaCtrlDebug(v, "\t%s still ramping after settling %f sec, continuing...\n",
                           vexaCtrlRunningName(v), v->trim_setl);
         }
         v->ctrlstate = CS_OK;
     },
     ST_vexaCtrl_stdz_get_set_current},
    {[](SS_ID, USER_VAR *p) { return seqBool(V->ctrlstate != CS_SETTLING); },
     [](SS_ID ss, USER_VAR *p) {
         // Any other function, or a status that is no longer Settling, ends here with a note.
         vexaCtrlNote(ss, V, "Settling wait error, (not settling) ctrlstate %s",
                      vexaCtrlStatusName(V, V->ctrlstate));
         vexaCtrlDebug(V, "\tctrlstate=%s\n", vexaCtrlStatusName(V, V->ctrlstate));
     },
     ST_vexaCtrl_done},
    {[](SS_ID ss, USER_VAR *) { return seq_delay(ss, 3); },
     [](SS_ID ss, USER_VAR *p) {
         vexaCtrlVars *v = V;
         // The 60 s row is a fallback. It is reached only if none of the rows above moved on
         // first, and it ends the function with Timeout.
         v->ctrlstate = CS_TIMEOUT;
         vexaCtrlReport(ss, v, "timeout after settling %f sec", 60.0);
         vexaCtrlDebug(v, "\t%s timeout after settling %f sec (%f)\n", vexaCtrlRunningName(v),
                       vexaCtrlSecondsSince(&v->settleStartTime), 60.0);
     },
     ST_vexaCtrl_done},
};

// ---------------------------------------------------------------------------------------
// the program table

seqState states[VEXA_CTRL_NUM_STATES];
seqSS stateSets[1];
seqProgram program;

template <size_t N> seqState tableState(const char *name, const seqWhen (&rows)[N],
                                        ENTRY_FUNC entry = nullptr, DELAY_FUNC delay = nullptr,
                                        EXIT_FUNC exit = nullptr)
{
    // The row count comes from the array's size, so numWhen always matches the table passed in.
    return seqState{.stateName = name, .delayFunc = delay, .entryFunc = entry,
                    .exitFunc = exit, .pWhen = rows, .numWhen = unsigned(N)};
}

// buildProgram is run once, by vexaCtrlProgram. It fills the state array by the ST_ indexes, so
// each transition's target index points at the matching state.
void buildProgram()
{
    states[ST_vexaCtrl_init] = tableState("vexaCtrl_init", initRows);
    states[ST_vexaCtrl_request_wait] =
        tableState("vexaCtrl_request_wait", requestWaitRows, enterRequestWait);
    states[ST_vexaCtrl_perturb] = tableState(
        "vexaCtrl_perturb", perturbRows, [](SS_ID, USER_VAR *p) {
            vexaCtrlDebug(V, "Entering vexaCtrl_perturb: ctrlstate=%s\n",
                          vexaCtrlStatusName(V, V->ctrlstate));
        });
    states[ST_vexaCtrl_trim] = tableState("vexaCtrl_trim", trimRows, enterTrim);
    states[ST_vexaCtrl_trim_get_set_current] =
        tableState("vexaCtrl_trim_get_set_current", trimStepRows, enterTrimStep);
    states[ST_vexaCtrl_stdz] = vexaCtrl_stdz_state();
    states[ST_vexaCtrl_stdz_get_set_current] = vexaCtrl_stdz_get_set_current_state();
    // Each delay function loads that state's delays from the variables set beforehand. For
    // example, the entry function of ramp_wait relies on rampdelay having been set by
    // trimRampDelay.
    states[ST_vexaCtrl_ramp_start_wait] = tableState(
        "vexaCtrl_ramp_start_wait", rampStartRows, enterRampStartWait,
        [](SS_ID ss, USER_VAR *p) { seq_delayInit(ss, 0, V->rampStart_delay); });
    states[ST_vexaCtrl_ramp_wait] =
        tableState("vexaCtrl_ramp_wait", rampWaitRows, enterRampWait,
                   [](SS_ID ss, USER_VAR *p) { seq_delayInit(ss, 0, V->rampdelay); });
    states[ST_vexaCtrl_softramp] =
        tableState("vexaCtrl_softramp", softRampRows, enterSoftRamp,
                   [](SS_ID ss, USER_VAR *p) { seq_delayInit(ss, 0, V->softsteptime); });
    states[ST_vexaCtrl_settling_wait] = tableState(
        "vexaCtrl_settling_wait", settlingRows, enterSettlingWait, [](SS_ID ss, USER_VAR *p) {
            seq_delayInit(ss, 0, V->degaus_setl);
            seq_delayInit(ss, 1, V->settle);
            seq_delayInit(ss, 2, V->trim_setl);
            seq_delayInit(ss, 3, 60.0);
        });
    states[ST_vexaCtrl_turn_on] = vexaCtrl_turn_on_state();
    states[ST_vexaCtrl_turn_off] = vexaCtrl_turn_off_state();
    states[ST_vexaCtrl_feedback_on] = tableState(
        "vexaCtrl_feedback_on", feedbackRows, [](SS_ID, USER_VAR *p) {
            vexaCtrlDebug(V, "Entering vexaCtrl_feedback_on: ctrlstate=%s\n",
                          vexaCtrlStatusName(V, V->ctrlstate));
        });
    states[ST_vexaCtrl_degauss] = vexaCtrl_degauss_state();
    states[ST_vexaCtrl_degauss_set_current] = vexaCtrl_degauss_set_current_state();
    states[ST_vexaCtrl_degauss_trim] = vexaCtrl_degauss_trim_state();
    states[ST_vexaCtrl_change_polarity] = vexaCtrl_change_polarity_state();
    states[ST_vexaCtrl_done] = tableState("vexaCtrl_done", doneRows, nullptr, nullptr, exitDone);

    // The fourth value matches the settling wait's delay indexes 0 to 3, the largest set of delays
    // any state here uses.
    stateSets[0] = seqSS{"vexaCtrl", states, VEXA_CTRL_NUM_STATES, 4};
    // The program is reentrant, so each instance gets its own variable block, and V gives every
    // action that instance's block. The event flags are VEXA_CTRL_NUM_EF in all.
    program = seqProgram{.magic = MAGIC,
                         .progName = "vexaCtrl",
                         .pChan = channels,
                         .numChans = VEXA_CTRL_NUM_CHANS,
                         .pSS = stateSets,
                         .numSS = 1,
                         .varSize = sizeof(vexaCtrlVars),
                         .pParams = "",
                         .numEvFlags = VEXA_CTRL_NUM_EF,
                         .options = OPT_DEBUG | OPT_CONN | OPT_REENT | OPT_NEWEF,
                         .entryFunc = nullptr,
                         .exitFunc = nullptr,
                         .numQueues = 0,
                         .pVarInit = initialBlock()};
}

} // namespace

// ---------------------------------------------------------------------------------------
// the C interface

extern "C" {

seqProgram *vexaCtrlProgram(void)
{
    static std::once_flag once;
    // call_once builds the table the first time only, even when several threads ask at once. Later
    // calls return the same program.
    std::call_once(once, buildProgram);
    return &program;
}

void vexaCtrlRegistrar(void)
{
    // The sequencer's commands are registered, and then the program, which is built on this first
    // use.
    seqRegisterSequencerCommands();
    seqRegisterSequencerProgram(vexaCtrlProgram());
}
epicsExportRegistrar(vexaCtrlRegistrar);

const char *vexaCtrlFuncName(const vexaCtrlVars *v, long code) { return lookup(v->func_c, 16, code); }
const char *vexaCtrlStatusName(const vexaCtrlVars *v, long code) { return lookup(v->status_c, 21, code); }
const char *vexaCtrlPolarityName(const vexaCtrlVars *v, long code) { return lookup(v->polarity_c, 4, code); }
const char *vexaCtrlRampName(const vexaCtrlVars *v, long code) { return lookup(v->ramp_c, 2, code); }
// The request name reads CTRL.RVAL, the code last requested, while the running name reads func,
// the function actually recorded. The two can differ, for example under QEB.
const char *vexaCtrlRequestName(const vexaCtrlVars *v) { return vexaCtrlFuncName(v, long(v->ctrl)); }
const char *vexaCtrlRunningName(const vexaCtrlVars *v) { return vexaCtrlFuncName(v, v->func); }

// A report goes to the status record and the error log. It is used for results the operator must
// see, such as aborts, trips and refused resets.
void vexaCtrlReport(SS_ID ss, vexaCtrlVars *v, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    say(ss, v, Say::report, fmt, ap);
    va_end(ap);
}

// A note updates the status record only, so routine progress messages stay out of the error log.
void vexaCtrlNote(SS_ID ss, vexaCtrlVars *v, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    say(ss, v, Say::note, fmt, ap);
    va_end(ap);
}

// A log goes to the error log without touching the status record.
void vexaCtrlLog(SS_ID ss, vexaCtrlVars *v, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    say(ss, v, Say::log, fmt, ap);
    va_end(ap);
}

// Debug output is raw printf text with no device prefix or newline added, and nothing is formatted
// unless DEBUG is set.
void vexaCtrlDebug(const vexaCtrlVars *v, const char *fmt, ...)
{
    if (!debugOn(v))
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// VAR_ID maps the channel enum to the variable's id, so the enum order must follow the channel
// table.
void vexaCtrlPut(SS_ID ss, enum vexaCtrlChannel ch) { seq_pvPut(ss, VAR_ID(ch), DEFAULT); }
void vexaCtrlGet(SS_ID ss, enum vexaCtrlChannel ch) { seq_pvGet(ss, VAR_ID(ch), SYNC); }

// The status is set and published together, for callers that need the new status visible at once.
void vexaCtrlWriteState(SS_ID ss, vexaCtrlVars *v, int state)
{
    v->ctrlstate = epicsInt16(state);
    put(ss, CH_ctrlstate);
}

// Progress is clamped to the range 0 to 100. For example, 100 + 20 from a trim's extra steps shows
// 100, and a negative value shows 0.
void vexaCtrlWriteProgress(SS_ID ss, vexaCtrlVars *v, double value)
{
    // A trim's extra steps or a standardize's last check must not show more than 100 %.
    v->progress = value > 100 ? 100 : value < 0 ? 0 : value;
    put(ss, CH_progress);
}

// The ABORT flag is left set here. Only vexaCtrlAbort clears it, so a test that fails because
// ABORT is not 1 keeps the flag for later rows.
seqBool vexaCtrlAbortRequested(SS_ID ss, const vexaCtrlVars *v)
{
    return seq_efTest(ss, vexaCtrl_abort_ef) && v->abort == 1;
}

// The report argument chooses between report and note. The single argument passed is the requested
// function's name, which fills the %s in fmt.
void vexaCtrlAbort(SS_ID ss, vexaCtrlVars *v, const char *fmt, int report)
{
    seq_efClear(ss, vexaCtrl_abort_ef);
    v->ctrlstate = CS_ABORT;
    if (report)
        vexaCtrlReport(ss, v, fmt, vexaCtrlRequestName(v));
    else
        vexaCtrlNote(ss, v, fmt, vexaCtrlRequestName(v));
}

// The result is written as month/day/year hours:minutes:seconds. The string is cleared first, so
// if formatting fails the caller gets an empty string rather than stale text.
void vexaCtrlTimeOfDay(char out[MAX_STRING_SIZE])
{
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    out[0] = '\0';
    epicsTimeToStrftime(out, MAX_STRING_SIZE, "%m/%d/%Y %H:%M:%S", &now);
}

// Standardization is marked lost and the time is stamped and published. Callers check beforehand
// whether it was good, so an already-lost state is not stamped again.
void vexaCtrlStdzLost(SS_ID ss, vexaCtrlVars *v)
{
    v->stdzok = 0;
    vexaCtrlTimeOfDay(v->stdzlosttod);
    put(ss, CH_stdzlosttod);
    put(ss, CH_stdzok);
}

void vexaCtrlTakeTime(epicsTimeStamp *t) { epicsTimeGetCurrent(t); }

// This gives the seconds elapsed since t, as current time minus t. Settle and ramp debug lines use
// it against the start times taken on entry.
double vexaCtrlSecondsSince(const epicsTimeStamp *t)
{
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    return epicsTimeDiffInSeconds(&now, t);
}

} // extern "C"
