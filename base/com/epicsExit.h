/* Orderly process end: registered handlers run once, last registered first. */
#ifndef INC_epicsExit_H
#define INC_epicsExit_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*epicsExitFunc)(void *arg);

/* Runs the exit handlers, then ends the process with status. */
#if defined(__GNUC__)
__attribute__((noreturn))
#endif
void epicsExit(int status);
/* Runs (and forgets) the handlers registered so far. */
void epicsExitCallAtExits(void);
/* Returns 0, or -1 when the handler could not be registered. */
int epicsAtExit(epicsExitFunc func, void *arg);

/* Handlers run when the calling thread (one made by epicsThreadCreate) ends. */
void epicsExitCallAtThreadExits(void);
int epicsAtThreadExit(epicsExitFunc func, void *arg);

#ifdef __cplusplus
}
#endif

#endif
