/* Starting the IOC: iocInit = iocBuild + iocRun. */
#ifndef INC_iocInit_H
#define INC_iocInit_H

#ifdef __cplusplus
extern "C" {
#endif

int iocInit(void);
int iocBuild(void);
int iocRun(void);
int iocPause(void);
/* Stops scanning, callbacks and servers and forgets the run-time state, so a new database
 * can be loaded and initialised (tests). */
int iocShutdown(void);

#ifdef __cplusplus
}
#endif

#endif
