/* The sequencer run time: the tables a state program hands over, and the calls its states make.
 *
 * A state program is a seqProgram table with its state sets, states and channels, plus small
 * functions: a state's entry, exit and delay functions and its transitions ("when" rows: a
 * condition, an action and the next state). Programs written the way the state-notation
 * compiler emits them may give an event function and an action function per state instead of
 * the rows.
 *
 * Each running instance of a program has one thread per state set. A state set tests the
 * conditions of its current state in table order; the first true one fires its action, then the
 * state's exit function (only when the next state is another state, unless the state asks for
 * it on self-transitions too), then the next state's entry function (likewise only from another
 * state). When no condition is true the thread sleeps until an event flag changes, a monitor or
 * a completion arrives, a channel (dis)connects or a delay expires.
 *
 * Variables live in one block per instance (offsets in seqChan are offsets into it). With
 * OPT_REENT every instance gets its own block, copied from pVarInit (or zeroed when pVarInit is
 * NULL); without it every instance works on the block at pVarInit itself.
 *
 * Variable types (seqChan.varType) and the C types the block must hold for them:
 *   "short" epicsInt16, "unsigned short" epicsUInt16, "int" and "long" epicsInt32,
 *   "unsigned int" and "unsigned long" epicsUInt32, "char" epicsInt8, "unsigned char"
 *   epicsUInt8, "double" epicsFloat64, "string" char[MAX_STRING_SIZE].
 * The long types are 32 bits wide, as on the targets these programs were first written for.
 *
 * A state with its transitions side by side:
 *
 *   static const seqWhen waitRows[] = {
 *       {[](SS_ID ss, USER_VAR *) { return seq_efTestAndClear(ss, abortEf); },
 *        [](SS_ID ss, USER_VAR *v) { report(ss, V(v), "aborted"); }, ST_done},
 *       {[](SS_ID ss, USER_VAR *) { return seq_delay(ss, 0); }, nullptr, ST_timeout},
 *   };
 *   {.stateName = "wait", .delayFunc = [](SS_ID ss, USER_VAR *v) { seq_delayInit(ss, 0, 5.0); },
 *    .entryFunc = enterWait, .pWhen = waitRows, .numWhen = 2},
 *
 * A program's registrar (named in the .dbd) makes it known to the shell:
 *
 *   static void progRegistrar(void) {
 *       seqRegisterSequencerCommands();
 *       seqRegisterSequencerProgram(&prog);
 *   }
 *   epicsExportRegistrar(progRegistrar);
 */
#ifndef INC_seqCom_H
#define INC_seqCom_H

#include <stddef.h>

#include "epicsTime.h"
#include "epicsTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Layout version of the tables below. */
#define MAGIC 2001006

/* Program options */
#define OPT_DEBUG  (1u << 0) /* print what the run time does */
#define OPT_ASYNC  (1u << 1) /* pvGet without a completion type is asynchronous */
#define OPT_CONN   (1u << 2) /* state sets start when every channel is connected */
#define OPT_REENT  (1u << 3) /* each instance its own variable block */
#define OPT_NEWEF  (1u << 4) /* event flags stay set when a transition fires */
#define OPT_MAIN   (1u << 5) /* (the program has a main of its own; no effect here) */

/* State options */
#define OPT_NORESETTIMERS   (1u << 0) /* delays keep running across a transition to itself */
#define OPT_DOENTRYFROMSELF (1u << 1) /* entry function also on a transition to itself */
#define OPT_DOEXITTOSELF    (1u << 2) /* exit function also on a transition to itself */

typedef int seqBool;
typedef unsigned seqMask;
typedef struct state_set_control *SS_ID;
typedef struct UserVar USER_VAR;      /* the instance's variable block */
typedef unsigned VAR_ID;              /* index into the channel table */
typedef unsigned EV_ID;               /* event flag, 1 .. numEvFlags */
typedef unsigned DELAY_ID;            /* delay of the current state, 0 .. numDelays-1 */

#define NOEVFLAG 0

/* Completion types of pvGet and pvPut */
enum compType { DEFAULT = 0, ASYNC = 1, SYNC = 2 };

/* pvStatus values: the alarm conditions (0..21), or the run time's own failures below 0. */
typedef enum {
    pvStatOK = 0,
    pvStatERROR = -1,
    pvStatDISCONN = -2,
    pvStatTIMEOUT = -3
} pvStat;

/* pvSeverity values: the alarm severities, or pvSevrERROR for a failure of the request. */
typedef enum {
    pvSevrOK = 0,
    pvSevrMINOR = 1,
    pvSevrMAJOR = 2,
    pvSevrINVALID = 3,
    pvSevrERROR = -1
} pvSevr;

/* Next-state value that ends the whole instance (the "exit" of a transition). */
#define SEQ_EXIT_STATE (-1)

typedef void (*ACTION_FUNC)(SS_ID ssId, USER_VAR *pVar, short transNum, short *pNextState);
typedef seqBool (*EVENT_FUNC)(SS_ID ssId, USER_VAR *pVar, short *pTransNum, short *pNextState);
typedef void (*DELAY_FUNC)(SS_ID ssId, USER_VAR *pVar);
typedef void (*ENTRY_FUNC)(SS_ID ssId, USER_VAR *pVar);
typedef void (*EXIT_FUNC)(SS_ID ssId, USER_VAR *pVar);
typedef void (*PROG_FUNC)(SS_ID ssId, USER_VAR *pVar);

/* One transition of a state: when cond is true (NULL: always), run action (may be NULL) and
 * go to nextState (an index in the state set's table, or SEQ_EXIT_STATE). */
typedef seqBool (*WHEN_COND)(SS_ID ssId, USER_VAR *pVar);
typedef void (*WHEN_ACTION)(SS_ID ssId, USER_VAR *pVar);
typedef struct seqWhen {
    WHEN_COND cond;
    WHEN_ACTION action;
    short nextState;
} seqWhen;

typedef struct seqChan {
    const char *chName;   /* process-variable name; {MACRO} is replaced; "" assigns nothing */
    size_t offset;        /* of the variable in the block */
    const char *varName;  /* for reports */
    const char *varType;  /* see above */
    unsigned count;       /* elements (1 for a scalar) */
    unsigned eventNum;    /* (kept for the layout; unused) */
    EV_ID efId;           /* event flag set by each monitor update, or NOEVFLAG */
    int monFlag;          /* non-zero: monitored */
    int queueSize;        /* queued monitors are not supported: must be 0 */
    int queueIndex;
} seqChan;

typedef struct seqState {
    const char *stateName;
    ACTION_FUNC actionFunc;  /* with eventFunc: the compiler's form */
    EVENT_FUNC eventFunc;    /* NULL: the transitions are pWhen[0 .. numWhen-1] */
    DELAY_FUNC delayFunc;    /* arms the delays (seq_delayInit) after each entry; may be NULL */
    ENTRY_FUNC entryFunc;    /* may be NULL */
    EXIT_FUNC exitFunc;      /* may be NULL */
    const seqMask *eventMask;/* (kept for the layout; every event wakes the state set) */
    seqMask options;         /* OPT_NORESETTIMERS, OPT_DOENTRYFROMSELF, OPT_DOEXITTOSELF */
    const seqWhen *pWhen;
    unsigned numWhen;
} seqState;

typedef struct seqSS {
    const char *ssName;
    seqState *pStates;       /* the first one is the initial state */
    unsigned numStates;
    unsigned numDelays;      /* the most delays any of its states uses */
} seqSS;

typedef struct seqProgram {
    int magic;               /* MAGIC */
    const char *progName;
    seqChan *pChan;
    unsigned numChans;
    seqSS *pSS;
    unsigned numSS;
    unsigned varSize;        /* bytes of the variable block */
    const char *pParams;     /* default macros, "NAME=value, ..."; may be NULL */
    unsigned numEvFlags;
    seqMask options;         /* OPT_* program options */
    PROG_FUNC entryFunc;     /* once per instance, before the state sets start; may be NULL */
    PROG_FUNC exitFunc;      /* once per instance, after they all ended; may be NULL */
    unsigned numQueues;      /* must be 0 */
    void *pVarInit;          /* initial variable block (see above) */
} seqProgram;

/* ---- starting and registering ---- */

/* Starts an instance; macroDef "NAME=value, ..." adds to and overrides the program's pParams.
 * Special macros: name (instance and thread name), priority (0..99), stack, debug.
 * Returns the first state set's thread, or 0 when the instance cannot start (a message says
 * why). stackSize 0 takes the default. */
struct epicsThreadOSD *seq(seqProgram *pSeqProg, const char *macroDef, unsigned stackSize);
/* Adds a program to the list the shell's seq command searches (a later one of the same name
 * replaces it). */
void seqRegisterSequencerProgram(seqProgram *pSeqProg);
/* Registers the shell commands seq, seqShow, seqChanShow and seqStop. */
void seqRegisterSequencerCommands(void);
/* The registered program of that name, or NULL. */
seqProgram *seqFindProgByName(const char *progName);

/* ---- shell diagnostics (also callable directly) ---- */
long seqShow(const char *name);
long seqChanShow(const char *name, const char *pattern);
/* Stops the instance named (or whose first thread is given in hexadecimal) and waits for it. */
long seqStop(const char *name);

/* ---- calls made by the states ---- */

/* Event flags */
void seq_efSet(SS_ID ssId, EV_ID ev);
seqBool seq_efTest(SS_ID ssId, EV_ID ev);
seqBool seq_efClear(SS_ID ssId, EV_ID ev);          /* returns the flag's former value */
seqBool seq_efTestAndClear(SS_ID ssId, EV_ID ev);

/* Delays of the current state (delay functions arm them; conditions test them) */
void seq_delayInit(SS_ID ssId, DELAY_ID delayId, double seconds);
seqBool seq_delay(SS_ID ssId, DELAY_ID delayId);

/* Channels */
pvStat seq_pvGet(SS_ID ssId, VAR_ID varId, enum compType type);
seqBool seq_pvGetComplete(SS_ID ssId, VAR_ID varId);
pvStat seq_pvPut(SS_ID ssId, VAR_ID varId, enum compType type);
/* Puts of channels varId .. varId+length-1: *pComplete (and the result) is true when all (any,
 * with any non-zero) of them have completed. length 0 counts as 1. */
seqBool seq_pvPutComplete(SS_ID ssId, VAR_ID varId, unsigned length, seqBool any,
                          seqBool *pComplete);
pvStat seq_pvAssign(SS_ID ssId, VAR_ID varId, const char *pvName);
pvStat seq_pvMonitor(SS_ID ssId, VAR_ID varId);
pvStat seq_pvStopMonitor(SS_ID ssId, VAR_ID varId);
void seq_pvSync(SS_ID ssId, VAR_ID varId, EV_ID ev);
seqBool seq_pvConnected(SS_ID ssId, VAR_ID varId);
seqBool seq_pvAssigned(SS_ID ssId, VAR_ID varId);
unsigned seq_pvChannelCount(SS_ID ssId);
unsigned seq_pvConnectCount(SS_ID ssId);
unsigned seq_pvAssignCount(SS_ID ssId);
unsigned seq_pvCount(SS_ID ssId, VAR_ID varId);       /* elements the channel carries */
pvStat seq_pvStatus(SS_ID ssId, VAR_ID varId);
pvSevr seq_pvSeverity(SS_ID ssId, VAR_ID varId);
const char *seq_pvMessage(SS_ID ssId, VAR_ID varId);
epicsTimeStamp seq_pvTimeStamp(SS_ID ssId, VAR_ID varId);
const char *seq_pvName(SS_ID ssId, VAR_ID varId);
VAR_ID seq_pvIndex(SS_ID ssId, VAR_ID varId);
void seq_pvFlush(SS_ID ssId);

/* Instance */
const char *seq_macValueGet(SS_ID ssId, const char *name); /* NULL when not defined */
seqBool seq_optGet(SS_ID ssId, const char *opt);           /* "+d", "+r", "+c", "+a", "+e" */
void seq_exit(SS_ID ssId);                                  /* ends the instance */
USER_VAR *seq_pVar(SS_ID ssId);
const char *seq_ssName(SS_ID ssId);
const char *seq_stateName(SS_ID ssId);                      /* the current state */

#ifdef __cplusplus
}

#include <string_view>

/* Bytes of one element of a variable of that type (see the list at the top). */
constexpr size_t seqVarTypeSize(const char *type)
{
    const std::string_view t(type);
    if (t == "short" || t == "unsigned short")
        return 2;
    if (t == "char" || t == "unsigned char")
        return 1;
    if (t == "double")
        return 8;
    if (t == "string")
        return MAX_STRING_SIZE;
    return 4;
}

/* A channel-table row for member of the variable block type V; the element count follows
 * from the member's size, so arrays (and arrays of strings) need nothing more:
 *   SEQ_CHAN(Vars, "{DEV}:CTRL.RVAL", ctrl, "unsigned long", ctrl_ef, 1) */
#define SEQ_CHAN(V, pvName, member, varType, efId, monitored)                                   \
    seqChan{(pvName), offsetof(V, member), #member, (varType),                                 \
            unsigned(sizeof(static_cast<V *>(nullptr)->member) / seqVarTypeSize(varType)), 0,   \
            (efId), (monitored), 0, 0}
#endif

#endif /* INC_seqCom_H */
