/* Init hooks: functions told each step of iocInit (iocBuild, iocRun) and iocPause. */
#ifndef INC_initHooks_H
#define INC_initHooks_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    initHookAtIocBuild = 0,         /* start of iocBuild / iocInit */
    initHookAtBeginning,
    initHookAfterCallbackInit,
    initHookAfterCaLinkInit,
    initHookAfterInitDrvSup,
    initHookAfterInitRecSup,
    initHookAfterInitDevSup,
    initHookAfterInitDatabase,
    initHookAfterFinishDevSup,
    initHookAfterScanInit,
    initHookAfterInitialProcess,
    initHookAfterCaServerInit,
    initHookAfterIocBuilt,          /* end of iocBuild */

    initHookAtIocRun,               /* start of iocRun */
    initHookAfterDatabaseRunning,
    initHookAfterCaServerRunning,
    initHookAfterIocRunning,        /* end of iocRun / iocInit */

    initHookAtIocPause,             /* start of iocPause */
    initHookAfterCaServerPaused,
    initHookAfterDatabasePaused,
    initHookAfterIocPaused,         /* end of iocPause */

    /* Announced once, at their old places, for older code. */
    initHookAfterInterruptAccept,   /* after initHookAfterDatabaseRunning */
    initHookAtEnd                   /* before initHookAfterIocRunning */
} initHookState;

typedef void (*initHookFunction)(initHookState state);

/* Functions are called in registration order, each state in turn. */
int initHookRegister(initHookFunction func);
void initHookAnnounce(initHookState state);
const char *initHookName(int state);
/* Forgets every registration (tests). */
void initHookFree(void);

#ifdef __cplusplus
}
#endif

#endif
