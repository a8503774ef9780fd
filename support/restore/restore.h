/* Value restore: channel values put back into the database from save files or from a
 * restore server, at start-up (init hooks) and from the shell. */
#ifndef INC_restore_H
#define INC_restore_H

#include <stdio.h>
#include "initHooks.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RESTORE_STATIC = 0,     /* text into the static database (dbPutString) */
    RESTORE_DBPUT = 1,      /* dbPut, no processing */
    RESTORE_DBPUTFIELD = 2  /* dbPutField, processing as a Channel Access put causes */
} restorePutType;

typedef enum {
    RESTORE_FILE = 0,
    RESTORE_SOCK = 1
} restoreType;

typedef enum {
    RESTORE_OK = 0,         /* a channel value */
    RESTORE_DONE = 1,       /* end of input */
    RESTORE_NOCHAN = 2,     /* comment or empty line */
    RESTORE_ERROR = 3
} restoreStatus;

#define RESTORE_LINE_SIZE     300
#define RESTORE_CHAN_SIZE     80
#define RESTORE_STRING_SIZE   80
#define RESTORE_VALUE_SIZE    40
#define RESTORE_TYPE_SIZE     40
#define RESTORE_NAME_SIZE     256
#define RESTORE_SOCK_BUF_SIZE 1000
#define RESTORE_DEFAULT_PORT  4567
#define RESTORE_SERVER_VERSION 2.02
#define RESTORE_FILE_MARKER   "FILE-WRITES-COMPLETED-SUCCESSFULLY"

/* The copy of the input that becomes the ".bu" backup. */
typedef struct restoreOutDef {
    FILE *outFd;
    char outFile[RESTORE_NAME_SIZE];
    char buFile[RESTORE_NAME_SIZE];
    int complete;   /* the source was read to its end: the copy may replace the backup */
    int refused;    /* the attempt failed on content that a retry would meet again */
    int overlong;   /* lines passed over as longer than the line buffer, not yet counted */
} restoreOutDef;

typedef struct restoreFileDef {
    restoreOutDef out;
    FILE *inpFd;
    char inpFile[RESTORE_NAME_SIZE];
} restoreFileDef;

typedef struct restoreSockDef {
    restoreOutDef out;
    int ioSock;
    char buffer[RESTORE_SOCK_BUF_SIZE];
    int len;
    int index;
    int selectDelay;
} restoreSockDef;

/* Settings, plain globals (settable by name from a target shell). */
extern int restore_debug;
extern int sr_restore_incomplete_sets_ok;

/* Requests; 0 for success, -1 or the failing status otherwise. */
long dbRestore(const char *source, const char *iocName, int timeAllowed, int putType,
               const char *cmd);
long dbRestoreFile(const char *source, int putType);
long dbRestoreSock(const char *source, const char *iocName, int timeAllowed, int putType,
                   const char *cmd);
long dbRestoreReport(const char *source, const char *iocName);
void dbRestoreInitHook(initHookState state);
void restore_Register(void);

/* Names: the value of the environment variable `name` when set, else `name` itself. */
const char *restoreGetEnv(const char *name);
/* The IOC name into buffer (at least 81 characters). */
char *restoreGetName(const char *iocName, char *buffer);

/* Source dispatch by type. `fd` is a file descriptor or a socket. */
int restoreGetType(const char *source);
void *restoreAlloc(int type);
void restoreFree(int type, void *obj);
int restoreGetFd(int type, void *obj);
int restoreOpen(int type, const char *source, const char *mode);
int restoreClose(int type, const char *source, int fd);
int restoreInit(int type, const char *source, int timeAllowed, void *obj, double *version,
                int withCommand);
int restoreRead(int type, void *obj, char *buffer, int len);
int restoreWrite(int type, int fd, const char *buffer, int len);
void restoreExit(int type, void *obj);

/* Save files. */
int restoreFileOK(const char *name, double *version);
int restoreFileInit(const char *name, restoreFileDef *filep, double *version);
int restoreFileRead(restoreFileDef *filep, char *buffer, int len);
void restoreFileExit(restoreFileDef *filep);
int restoreFileOpen(const char *name, const char *mode);
int restoreFileClose(const char *name, int fd);
int restoreFileWrite(int fd, const char *buffer, int len);

/* Restore server. */
int restoreSockCheck(const char *source);
int restoreSockOpen(const char *source, int timeAllowed);
int restoreSockInit(const char *source, int timeAllowed, restoreSockDef *sockp, double *version);
int restoreSockRead(restoreSockDef *sockp, char *buffer, int len);
int restoreSockWrite(int sock, const char *buffer, int len);
void restoreSockExit(restoreSockDef *sockp);
void restoreSockClose(int sock);

/* The database listing, to an open file or socket. */
long dbRestoreWrite(int type, int fd, const char *iocName);

#ifdef __cplusplus
}
#endif

#endif
