/* The timing driver: fiducial functions that run in the timing task once per fiducial, after
 * the pattern reception and the pipeline advance. */
#ifndef INC_drvEvr_H
#define INC_drvEvr_H

#include "ellLib.h"

typedef void (*FIDUCIALFUNCTION)(void *arg);

typedef struct {
    ELLNODE node;
    FIDUCIALFUNCTION func;
    void *arg;
} evrFiducialFunc_ts;

#ifdef __cplusplus
extern "C" {
#endif

/* Driver initialisation: the PATTERN and FIDUCIAL slots and the fiducial-function list.
 * Once only; a failure is final. */
int evrInitialize(void);
/* Appends a fiducial function; 0, or -1 (with a message) when refused. */
int evrTimeRegister(FIDUCIALFUNCTION fiducialFunc, void *fiducialArg);

#ifdef __cplusplus
}
#endif

#endif
