/* vexaCtrl: the per-magnet control state program, written against the sequencer run time as
 * the state-notation compiler would emit it.
 *
 * One instance per magnet ("seq vexaCtrl, DEV=..., name=..."). Everything an instance knows
 * lives in its vexaCtrlVars block: the variables bound to the magnet's process variables (one
 * per row of the channel table, same order as the VEXA_CTRL_CH enumeration) and the program's
 * own variables. States are tables of rows; every row's condition and action get the block.
 *
 * The states live in two units: vexaCtrl.cpp (init, dispatch, done, feedback, trim, perturb,
 * ramping and settling) and vexaCtrlSupply.cpp (standardize, degauss, turn on/off,
 * polarity). Each unit hands its states over through the vexaCtrl_*_state() functions below,
 * which vexaCtrlProgram() calls when it builds the program table.
 */
#ifndef INC_vexaCtrl_H
#define INC_vexaCtrl_H

#include "epicsTime.h"
#include "epicsTypes.h"
#include "seqCom.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXA_CTRL_MSG_SIZE 100     /* msg, cmmsg */
#define VEXA_CTRL_NAME_SIZE 40     /* device_c, NAME */
#define VEXA_CTRL_RAMP_POINTS 5000 /* soft-ramp table */

/* The variable block of one instance. */
typedef struct vexaCtrlVars {
    /* ---- bound to channels, in channel-table order ---- */
    epicsInt16 ctrlstate;
    epicsInt16 ctrlSet;
    epicsInt16 ctrl_omsl;
    epicsUInt32 ctrl;
    epicsInt16 funcSet;
    epicsInt16 unavail;
    epicsInt16 abort;
    epicsInt16 outOfService;
    epicsUInt32 ptrbdisable;
    epicsUInt32 trimdisable;
    epicsUInt32 calbdisable;
    epicsUInt32 stdzdisable;
    epicsUInt32 degaus_enb;
    epicsInt16 onoffctrl;
    epicsInt16 noanlgctrl;
    epicsInt16 fbck;
    epicsInt16 qeb;
    epicsInt16 fbckenable;
    double ides;
    double iact;
    double itolmax;
    double iramprate;
    double ictrl;
    double isetpt;
    double abs_idiff;
    double idiff;
    double irange;
    epicsUInt32 iadjust;
    epicsUInt8 idirect_proc;
    double bdes;
    double bcon;
    double bact;
    epicsInt32 outOfTol;
    epicsInt16 bdes_disv;
    epicsInt32 blimits;
    double bctrl;
    epicsInt16 bctrlgo_disv;
    epicsInt16 bctrl_omsl;
    epicsInt16 bctrl_disv;
    double bdessave;
    double bdesprevtrim;
    double btol;
    double abs_bdiff;
    epicsInt16 reset;
    epicsInt16 intlksumy;
    epicsUInt32 psType;
    epicsUInt32 polarity;
    epicsInt16 polarity_set;
    epicsInt16 turnedOff;
    epicsInt16 statesetpt;
    epicsInt16 psOn;
    double psOn_delay;
    double psOff_delay;
    epicsInt16 rampDone;
    epicsInt16 rampstate;
    double rampStart_delay;
    double rampTime;
    double rampTimeLeft;
    double imove;
    epicsInt16 softramp;
    double softsteptime;
    double trimramprate;
    epicsInt16 trimtype;
    epicsInt32 trimmaxnum;
    double trim_setl;
    char trimtod[MAX_STRING_SIZE];
    double trimdelaypct;
    epicsInt32 trimtrycnt;
    epicsInt16 trimok;
    double trimrampdelay;
    double trimstepmin;
    epicsInt16 stdzMainPs;
    epicsUInt32 stdzPsOff;
    epicsInt16 stdzok;
    char stdztod[MAX_STRING_SIZE];
    char stdzlosttod[MAX_STRING_SIZE];
    epicsInt16 stdzgo;
    epicsUInt32 stdzdirect;
    epicsInt32 stdzcyclenum;
    epicsInt32 stdzcyclecnt;
    double stdzimin;
    double stdzimax;
    double stdzifinal;
    double stdz_ictrl[21];
    epicsUInt32 stdz_nord;
    double stdzminiDelay;
    double stdzminisetpt;
    epicsUInt8 stdzminisetpt_proc;
    double stdzitolr;
    double stdzitol;
    double istdztolmax;
    epicsInt16 calbok;
    char calbtod[MAX_STRING_SIZE];
    epicsUInt16 calbstate;
    double i2vslope;
    double dacslope;
    double dacoffset;
    double calbslope;
    double calbintercept;
    double calbgoodfit;
    double calbwaittime;
    double calbimax;
    double calbimin;
    double calbifinal;
    double calbidelta;
    epicsInt32 calbstepnum;
    epicsUInt32 calb_intol;
    double calb_iratio;
    double calb_itol_offset;
    double calb_itol_slope;
    double calb_imult;
    epicsUInt16 calb_use_default;
    epicsUInt8 calb_LinSqFit_proc;
    double calb_LinSqFit_offset;
    double calb_LinSqFit_slope;
    double calb_LinSqFit_r;
    epicsUInt8 calcdac_proc;
    double calcdac;
    double dacval;
    epicsUInt16 dacval_omsl;
    double dacwf[10];
    double calbywf[10];
    double calbiactwf[10];
    double calbictrlwf[10];
    double calcdacwf[10];
    epicsUInt8 degaus_go_proc;
    char degaus_tod[MAX_STRING_SIZE];
    char degaus_losttod[MAX_STRING_SIZE];
    epicsInt16 degaus_ok;
    epicsInt16 degaus_ok_sevr;
    double degaus_time;
    double degaus_ramprate;
    double degaus_setl;
    double degaus_blimit;
    double degaus_ictrl[54];
    epicsUInt32 degaus_nord;
    epicsUInt32 degaus_nord2;
    double progress;
    char snlstatmsg[MAX_STRING_SIZE];
    epicsInt16 snldebug;
    epicsInt16 statmsg_onoff_sevr;

    /* ---- the program's own ---- */
    char device_c[VEXA_CTRL_NAME_SIZE];
    char NAME[VEXA_CTRL_NAME_SIZE];
    char msg[VEXA_CTRL_MSG_SIZE];
    char cmmsg[VEXA_CTRL_MSG_SIZE];
    epicsInt32 func;
    epicsInt32 newRequest;
    epicsInt32 itrimInd;
    double itrim;
    double iactprev;
    double idistance;
    double didt[3];
    double idelta;
    epicsInt32 doset;
    double settle;
    double ictrlprev;
    double istdznext;
    double stdzcyclemax;
    double progressinc;
    double rampdelay;
    double ramp[VEXA_CTRL_RAMP_POINTS];
    epicsInt32 num_ramp_points;
    epicsInt32 num_steps;
    epicsInt32 rampInd;
    double istepsize;
    double istep;
    epicsInt32 doSettling;
    double bdiff;
    double bdesprev;
    epicsInt32 disableSoftRamp;
    epicsInt32 dotrim;
    epicsInt32 doMiniStdz;
    epicsInt32 polarity_des;
    epicsInt32 polarity_chg;
    epicsInt32 polarity_chk;
    double degaus_itrim[3];
    double degaus_didt[3];
    double on_delay;
    double off_delay;
    epicsUInt32 i_cycle;
    double nsecs;
    /* start times */
    epicsTimeStamp rampStartTime;
    epicsTimeStamp settleStartTime;
    epicsTimeStamp onStartTime;
    epicsTimeStamp offStartTime;
    epicsTimeStamp degaussStartTime;
    /* what the supply state was when vexaCtrl_turn_on was entered */
    epicsInt16 psOnAtEntry;
    /* code tables (initial values set by the program) */
    const char *func_c[16];
    const char *status_c[21];
    const char *polarity_c[4];
    const char *ramp_c[2];
} vexaCtrlVars;

/* Channel indices (VAR_ID of seq_pvGet/seq_pvPut), in channel-table order. */
enum vexaCtrlChannel {
    CH_ctrlstate,
    CH_ctrlSet,
    CH_ctrl_omsl,
    CH_ctrl,
    CH_funcSet,
    CH_unavail,
    CH_abort,
    CH_outOfService,
    CH_ptrbdisable,
    CH_trimdisable,
    CH_calbdisable,
    CH_stdzdisable,
    CH_degaus_enb,
    CH_onoffctrl,
    CH_noanlgctrl,
    CH_fbck,
    CH_qeb,
    CH_fbckenable,
    CH_ides,
    CH_iact,
    CH_itolmax,
    CH_iramprate,
    CH_ictrl,
    CH_isetpt,
    CH_abs_idiff,
    CH_idiff,
    CH_irange,
    CH_iadjust,
    CH_idirect_proc,
    CH_bdes,
    CH_bcon,
    CH_bact,
    CH_outOfTol,
    CH_bdes_disv,
    CH_blimits,
    CH_bctrl,
    CH_bctrlgo_disv,
    CH_bctrl_omsl,
    CH_bctrl_disv,
    CH_bdessave,
    CH_bdesprevtrim,
    CH_btol,
    CH_abs_bdiff,
    CH_reset,
    CH_intlksumy,
    CH_psType,
    CH_polarity,
    CH_polarity_set,
    CH_turnedOff,
    CH_statesetpt,
    CH_psOn,
    CH_psOn_delay,
    CH_psOff_delay,
    CH_rampDone,
    CH_rampstate,
    CH_rampStart_delay,
    CH_rampTime,
    CH_rampTimeLeft,
    CH_imove,
    CH_softramp,
    CH_softsteptime,
    CH_trimramprate,
    CH_trimtype,
    CH_trimmaxnum,
    CH_trim_setl,
    CH_trimtod,
    CH_trimdelaypct,
    CH_trimtrycnt,
    CH_trimok,
    CH_trimrampdelay,
    CH_trimstepmin,
    CH_stdzMainPs,
    CH_stdzPsOff,
    CH_stdzok,
    CH_stdztod,
    CH_stdzlosttod,
    CH_stdzgo,
    CH_stdzdirect,
    CH_stdzcyclenum,
    CH_stdzcyclecnt,
    CH_stdzimin,
    CH_stdzimax,
    CH_stdzifinal,
    CH_stdz_ictrl,
    CH_stdz_nord,
    CH_stdzminiDelay,
    CH_stdzminisetpt,
    CH_stdzminisetpt_proc,
    CH_stdzitolr,
    CH_stdzitol,
    CH_istdztolmax,
    CH_calbok,
    CH_calbtod,
    CH_calbstate,
    CH_i2vslope,
    CH_dacslope,
    CH_dacoffset,
    CH_calbslope,
    CH_calbintercept,
    CH_calbgoodfit,
    CH_calbwaittime,
    CH_calbimax,
    CH_calbimin,
    CH_calbifinal,
    CH_calbidelta,
    CH_calbstepnum,
    CH_calb_intol,
    CH_calb_iratio,
    CH_calb_itol_offset,
    CH_calb_itol_slope,
    CH_calb_imult,
    CH_calb_use_default,
    CH_calb_LinSqFit_proc,
    CH_calb_LinSqFit_offset,
    CH_calb_LinSqFit_slope,
    CH_calb_LinSqFit_r,
    CH_calcdac_proc,
    CH_calcdac,
    CH_dacval,
    CH_dacval_omsl,
    CH_dacwf,
    CH_calbywf,
    CH_calbiactwf,
    CH_calbictrlwf,
    CH_calcdacwf,
    CH_degaus_go_proc,
    CH_degaus_tod,
    CH_degaus_losttod,
    CH_degaus_ok,
    CH_degaus_ok_sevr,
    CH_degaus_time,
    CH_degaus_ramprate,
    CH_degaus_setl,
    CH_degaus_blimit,
    CH_degaus_ictrl,
    CH_degaus_nord,
    CH_degaus_nord2,
    CH_progress,
    CH_snlstatmsg,
    CH_snldebug,
    CH_statmsg_onoff_sevr,
    VEXA_CTRL_NUM_CHANS
};

/* Event flags */
enum vexaCtrlEventFlag {
    vexaCtrl_ctrl_ef = 1,     /* CTRL.RVAL: a function request */
    vexaCtrl_abort_ef = 2,    /* ABORT.RVAL */
    vexaCtrl_fbck_ef = 3,     /* FBCK */
    vexaCtrl_qeb_ef = 4,      /* QEB */
    vexaCtrl_polarity_ef = 5, /* REVSWSTATE.RVAL */
    vexaCtrl_psOn_ef = 6,     /* STATE */
    VEXA_CTRL_NUM_EF = 6
};

/* States, in table order (the next-state values of the rows). */
enum vexaCtrlStateIndex {
    ST_vexaCtrl_init,
    ST_vexaCtrl_request_wait,
    ST_vexaCtrl_perturb,
    ST_vexaCtrl_trim,
    ST_vexaCtrl_trim_get_set_current,
    ST_vexaCtrl_stdz,
    ST_vexaCtrl_stdz_get_set_current,
    ST_vexaCtrl_ramp_start_wait,
    ST_vexaCtrl_ramp_wait,
    ST_vexaCtrl_softramp,
    ST_vexaCtrl_settling_wait,
    ST_vexaCtrl_turn_on,
    ST_vexaCtrl_turn_off,
    ST_vexaCtrl_feedback_on,
    ST_vexaCtrl_degauss,
    ST_vexaCtrl_degauss_set_current,
    ST_vexaCtrl_degauss_trim,
    ST_vexaCtrl_change_polarity,
    ST_vexaCtrl_done,
    VEXA_CTRL_NUM_STATES
};

/* Function codes: values of CTRL.RVAL, indices of func_c. */
enum vexaCtrlFunc {
    FUNC_READY = 0, FUNC_UNUSED = 1, FUNC_TRIM = 2, FUNC_CALB = 3, FUNC_STDZ = 4,
    FUNC_DEGAUSS = 5, FUNC_PERTURB = 6, FUNC_DACZERO = 7, FUNC_RESET = 8, FUNC_TURNON = 9,
    FUNC_TURNOFF = 10, FUNC_SAVEBDES = 11, FUNC_LOADBDES = 12, FUNC_UNDOBDES = 13,
    FUNC_FBCK = 14, FUNC_BCON2BDES = 15
};

/* Function states: values of CTRLSTATE, indices of status_c. */
enum vexaCtrlFuncState {
    CS_DONE = 0, CS_RAMPING = 1, CS_WAITING = 2, CS_MINISTDZ = 3, CS_UNAVAIL = 4,
    CS_RAMPTIMEOUT = 5, CS_ERROR = 6, CS_TIMEOUT = 7, CS_ABORT = 8, CS_DISABLED = 9,
    CS_FEEDBACK = 10, CS_SETTLING = 11, CS_CHGPOLARITY = 12, CS_TRIPPED = 13, CS_OFFWAIT = 14,
    CS_ONWAIT = 15, CS_OK = 20
};

/* ---- the program ---- */

/* The program table, built on the first call (the registrar makes that call). */
seqProgram *vexaCtrlProgram(void);
/* Registers the sequencer's shell commands and the program. */
void vexaCtrlRegistrar(void);

/* The states of vexaCtrlSupply.cpp, each a complete seqState (name, functions, rows). */
seqState vexaCtrl_stdz_state(void);
seqState vexaCtrl_stdz_get_set_current_state(void);
seqState vexaCtrl_degauss_state(void);
seqState vexaCtrl_degauss_set_current_state(void);
seqState vexaCtrl_degauss_trim_state(void);
seqState vexaCtrl_turn_on_state(void);
seqState vexaCtrl_turn_off_state(void);
seqState vexaCtrl_change_polarity_state(void);

/* ---- helpers every state uses ---- */

/* Code-table names; a code outside its table gives "Unknown". */
const char *vexaCtrlFuncName(const vexaCtrlVars *v, long code);
const char *vexaCtrlStatusName(const vexaCtrlVars *v, long code);
const char *vexaCtrlPolarityName(const vexaCtrlVars *v, long code);
const char *vexaCtrlRampName(const vexaCtrlVars *v, long code);
/* Name of the present request (CTRL.RVAL) and of the function in progress (func). */
const char *vexaCtrlRequestName(const vexaCtrlVars *v);
const char *vexaCtrlRunningName(const vexaCtrlVars *v);

/* Reporting. Each formats into msg (printf style) first.
 * Report: SNLSTATMSG gets the first 39 characters, the log line "DEV text" goes to the
 *         error log and, with DEBUG on, to the console.
 * Note:   SNLSTATMSG as a report; the log line only on the console with DEBUG on.
 * Log:    the log line alone, as a report sends it; SNLSTATMSG untouched.
 * Debug:  a console line with DEBUG on (no prefix, no newline added). */
void vexaCtrlReport(SS_ID ss, vexaCtrlVars *v, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vexaCtrlNote(SS_ID ss, vexaCtrlVars *v, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vexaCtrlLog(SS_ID ss, vexaCtrlVars *v, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vexaCtrlDebug(const vexaCtrlVars *v, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Channel access: a write sent without waiting for completion, a read that waits. */
void vexaCtrlPut(SS_ID ss, enum vexaCtrlChannel ch);
void vexaCtrlGet(SS_ID ss, enum vexaCtrlChannel ch);
/* ctrlstate = state, then CTRLSTATE written. */
void vexaCtrlWriteState(SS_ID ss, vexaCtrlVars *v, int state);
/* progress = value, then PROGRESS written. */
void vexaCtrlWriteProgress(SS_ID ss, vexaCtrlVars *v, double value);

/* The abort condition: event flag 2 set and ABORT.RVAL 1. */
seqBool vexaCtrlAbortRequested(SS_ID ss, const vexaCtrlVars *v);
/* The abort action: clears flag 2, function state 8, and reports (report != 0) or notes
 * fmt with the name of the present request. */
void vexaCtrlAbort(SS_ID ss, vexaCtrlVars *v, const char *fmt, int report);

/* Present time as "%m/%d/%Y %H:%M:%S" into a 40-character string. */
void vexaCtrlTimeOfDay(char out[MAX_STRING_SIZE]);
/* Mark standardization lost: stdzok 0, STDZLOSTTOD then STDZOK written. */
void vexaCtrlStdzLost(SS_ID ss, vexaCtrlVars *v);
/* Seconds from a start time to now; taking a start time. */
void vexaCtrlTakeTime(epicsTimeStamp *t);
double vexaCtrlSecondsSince(const epicsTimeStamp *t);

#ifdef __cplusplus
}

/* The block of a condition's or action's USER_VAR. */
inline vexaCtrlVars *vexaCtrlV(USER_VAR *p) { return reinterpret_cast<vexaCtrlVars *>(p); }
#endif

#endif /* INC_vexaCtrl_H */
